// The window's modal text dialogs: one line, several lines, and a prompt with image attachments.
// Each waits in a nested event loop until its window is destroyed.
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

int dialog_serial = 0;

struct TextBoxDialog {
  std::string dlg, frm, txt;
};

// The resizable modal dialog with a prompt above a scrolled text box of the editor font,
// placed 40 pixels from the window's corner, the box holding the keyboard focus.
TextBoxDialog text_box_dialog(DEVOZO& w, const std::string& prefix, const std::string& title,
                              const std::string& prompt, const std::string& initial_text, int height) {
  auto& t = w.tk();
  const std::string dlg = prefix + std::to_string(++dialog_serial);
  t("toplevel", dlg);
  t("wm", "title", dlg, title);
  t("wm", "transient", dlg, ".");
  t("grab", "set", dlg);
  t("wm", "resizable", dlg, 1, 1);
  try {
    t.update_idletasks();
    const int x = std::stoi(t("winfo", "rootx", ".")) + 40, y = std::stoi(t("winfo", "rooty", ".")) + 40;
    t("wm", "geometry", dlg, "+" + std::to_string(x) + "+" + std::to_string(y));
  } catch (const std::exception&) {
  }
  const std::string frm = dlg + ".frm";
  t("ttk::frame", frm, "-padding", 8);
  t("grid", frm, "-sticky", "nsew");
  t("grid", "rowconfigure", dlg, 0, "-weight", 1);
  t("grid", "columnconfigure", dlg, 0, "-weight", 1);
  t("grid", "columnconfigure", frm, 0, "-weight", 1);
  t("grid", "rowconfigure", frm, 1, "-weight", 1);
  t("ttk::label", frm + ".prompt", "-text", prompt, "-anchor", "w", "-style", "TLabel");
  t("grid", frm + ".prompt", "-row", 0, "-column", 0, "-sticky", "ew", "-pady", "0 6");
  const std::string txt = w._make_scrolled_text(
      frm, {"-wrap", "word", "-width", "100", "-height", std::to_string(height), "-font",
            t.merge_list({w.editor_font_family, std::to_string(w.current_font_size)})});
  w._replace_scrolled_text_vbar(txt);
  t("grid", w._scrolled_frame(txt), "-row", 1, "-column", 0, "-sticky", "nsew");
  if (!initial_text.empty()) t(txt, "insert", "1.0", initial_text);
  t("focus", txt);
  return {dlg, frm, txt};
}

// OK left of Cancel at the lower right; Escape cancels, Control/Command-Return confirm.
void ok_cancel_row(DEVOZO& w, const std::string& btns, const std::string& ok_cmd, const std::string& cancel_cmd,
                   const std::string& dlg) {
  auto& t = w.tk();
  t("ttk::button", btns + ".ok", "-text", "OK", "-command", ok_cmd);
  t("ttk::button", btns + ".cancel", "-text", "Cancel", "-command", cancel_cmd);
  t("grid", btns + ".cancel", "-row", 0, "-column", 1, "-padx", "6 0");
  t("grid", btns + ".ok", "-row", 0, "-column", 0);
  t("bind", dlg, "<Escape>", cancel_cmd);
  for (const std::string seq : {"<Control-Return>", "<Command-Return>"}) {
    try {
      t("bind", dlg, seq, ok_cmd);
    } catch (const std::exception&) {
      // a modifier this Tk build does not know
    }
  }
}

}  // namespace

std::optional<std::string> DEVOZO::_ask_short_text(const std::string& title, const std::string& prompt,
                                                   const std::string& initial_text) {
  auto& t = tk();
  const std::string dlg = ".short_text" + std::to_string(++dialog_serial);
  const std::string text_var = "::" + dlg.substr(1) + "_value";
  t("toplevel", dlg);
  t("wm", "title", dlg, title);
  t("wm", "transient", dlg, ".");
  t("grab", "set", dlg);
  t("wm", "resizable", dlg, 0, 0);
  const std::string frm = dlg + ".frm";
  t("ttk::frame", frm, "-padding", 12);
  t("grid", frm, "-row", 0, "-column", 0, "-sticky", "nsew");
  t("grid", "columnconfigure", dlg, 0, "-weight", 1);
  t("grid", "rowconfigure", dlg, 0, "-weight", 1);
  t("grid", "columnconfigure", frm, 0, "-weight", 1);
  t("ttk::label", frm + ".prompt", "-text", prompt, "-anchor", "w", "-style", "TLabel");
  t("grid", frm + ".prompt", "-row", 0, "-column", 0, "-sticky", "ew", "-pady", "0 6");
  set_var(text_var, initial_text);
  const std::string entry = frm + ".entry";
  t("ttk::entry", entry, "-textvariable", text_var, "-width", 48);
  t("grid", entry, "-row", 1, "-column", 0, "-sticky", "ew");
  t("focus", entry);
  t(entry, "selection", "range", 0, "end");
  const std::string btns = frm + ".btns";
  t("ttk::frame", btns);
  t("grid", btns, "-row", 2, "-column", 0, "-sticky", "e", "-pady", "10 0");
  auto result = std::make_shared<std::optional<std::string>>();
  auto on_ok = [this, dlg, text_var, result] {
    *result = var(text_var);
    tk()("destroy", dlg);
  };
  auto on_cancel = [this, dlg, result] {
    result->reset();
    tk()("destroy", dlg);
  };
  const std::string ok_cmd = command(on_ok), cancel_cmd = command(on_cancel);
  t("ttk::button", btns + ".ok", "-text", "OK", "-command", ok_cmd);
  t("ttk::button", btns + ".cancel", "-text", "Cancel", "-command", cancel_cmd);
  t("grid", btns + ".cancel", "-row", 0, "-column", 1, "-padx", "6 0");
  t("grid", btns + ".ok", "-row", 0, "-column", 0);
  t("bind", dlg, "<Return>", ok_cmd);
  t("bind", dlg, "<Escape>", cancel_cmd);
  t("tkwait", "window", dlg);
  for (const std::string& c : {ok_cmd, cancel_cmd}) tk_->delete_command(c);
  try {
    t("unset", text_var);
  } catch (const std::exception&) {
  }
  return *result;
}

std::optional<std::string> DEVOZO::_ask_multiline(const std::string& title, const std::string& prompt,
                                                  const std::string& initial_text) {
  auto& t = tk();
  const auto [dlg, frm, txt] = text_box_dialog(*this, ".multiline", title, prompt, initial_text, 20);
  const std::string btns = frm + ".btns";
  t("ttk::frame", btns);
  t("grid", btns, "-row", 2, "-column", 0, "-sticky", "e", "-pady", "8 0");
  auto result = std::make_shared<std::optional<std::string>>();
  const std::string ok_cmd = command([this, dlg, txt, result] {
    *result = std::string(py_rstrip(tk()(txt, "get", "1.0", "end")));
    tk()("destroy", dlg);
  });
  const std::string cancel_cmd = command([this, dlg, result] {
    result->reset();
    tk()("destroy", dlg);
  });
  ok_cancel_row(*this, btns, ok_cmd, cancel_cmd, dlg);
  t("tkwait", "window", dlg);
  for (const std::string& c : {ok_cmd, cancel_cmd}) tk_->delete_command(c);
  vbar.erase(txt);
  return *result;
}

Value DEVOZO::_ask_prompt_with_images(const std::string& title, const std::string& prompt,
                                      const std::string& initial_text) {
  auto& t = tk();
  const auto [dlg, frm, txt] = text_box_dialog(*this, ".prompt_images", title, prompt, initial_text, 16);
  t("ttk::label", frm + ".attached", "-text", "Attached images:", "-anchor", "w", "-style", "TLabel");
  t("grid", frm + ".attached", "-row", 2, "-column", 0, "-sticky", "ew", "-pady", "8 4");
  const std::string attachments = frm + ".attachments";
  t("ttk::frame", attachments);
  t("grid", attachments, "-row", 3, "-column", 0, "-sticky", "ew");
  t("grid", "columnconfigure", attachments, 0, "-weight", 1);
  const std::string file_list = attachments + ".list", yscroll = attachments + ".yscroll";
  t("listbox", file_list, "-height", 4, "-exportselection", 0);
  t("ttk::scrollbar", yscroll, "-orient", "vertical", "-command", file_list + " yview");
  t(file_list, "configure", "-yscrollcommand", yscroll + " set");
  t("grid", file_list, "-row", 0, "-column", 0, "-sticky", "ew");
  t("grid", yscroll, "-row", 0, "-column", 1, "-sticky", "ns");

  struct State {
    std::vector<std::string> selected_paths;
    std::optional<int> last_popup_index;
    Value result;  // None until OK
  };
  auto st = std::make_shared<State>();
  auto refresh_list = [this, file_list, st] {
    try {
      tk()(file_list, "delete", 0, "end");
      for (const auto& p : st->selected_paths) tk()(file_list, "insert", "end", p);
    } catch (const std::exception&) {
    }
  };
  const std::string ctx = dlg + ".ctx";
  std::vector<std::string> cmds;
  auto cmd = [&](std::function<void()> fn) {
    cmds.push_back(command(std::move(fn)));
    return cmds.back();
  };
  t("menu", ctx, "-tearoff", 0);
  t(ctx, "add", "command", "-label", "Attach Images...", "-command", cmd([this, st, refresh_list] {
      if (_choose_image_paths(st->selected_paths)) refresh_list();
    }));
  t(ctx, "add", "command", "-label", "Remove Selected", "-command", cmd([this, st, file_list, refresh_list] {
      try {
        const auto sel = tk_->split_list(tk()(file_list, "curselection"));
        std::optional<int> idx = sel.empty() ? st->last_popup_index : std::optional<int>(std::stoi(sel.front()));
        if (!idx) return;
        if (*idx >= 0 && *idx < static_cast<int>(st->selected_paths.size()))
          st->selected_paths.erase(st->selected_paths.begin() + *idx);
        st->last_popup_index.reset();
        refresh_list();
      } catch (const std::exception&) {
      }
    }));
  t(ctx, "add", "separator");
  t(ctx, "add", "command", "-label", "Clear All", "-command", cmd([st, refresh_list] {
      st->selected_paths.clear();
      st->last_popup_index.reset();
      refresh_list();
    }));
  auto popup = [this, st, file_list, ctx](const tk::Args& a) {
    if (a.size() < 3) return std::string();
    struct Release {
      DEVOZO* w;
      std::string menu;
      ~Release() {
        try {
          w->tk()("grab", "release", menu);
        } catch (const std::exception&) {
        }
      }
    } release{this, ctx};
    const int size = std::stoi(tk()(file_list, "size"));
    st->last_popup_index.reset();
    tk()(file_list, "selection", "clear", 0, "end");
    if (size > 0) {
      const int idx = std::stoi(tk()(file_list, "nearest", a[0]));
      if (idx >= 0 && idx < size) {
        tk()(file_list, "selection", "set", idx);
        tk()(file_list, "activate", idx);
        st->last_popup_index = idx;
      }
    }
    try {
      tk()(ctx, "entryconfigure", "Remove Selected", "-state", st->last_popup_index ? "normal" : "disabled");
      tk()(ctx, "entryconfigure", "Clear All", "-state", st->selected_paths.empty() ? "disabled" : "normal");
    } catch (const std::exception&) {
    }
    tk()("tk_popup", ctx, a[1], a[2]);
    return std::string();
  };
  std::vector<std::string> seqs = {"<Button-3>"};
  if (is_macos()) seqs.insert(seqs.end(), {"<Button-2>", "<Control-Button-1>"});
  for (const auto& w : {file_list, attachments})
    for (const auto& seq : seqs) tk_->bind(w, seq, popup, false, {"%y", "%X", "%Y"});

  const std::string btns = frm + ".btns";
  t("ttk::frame", btns);
  t("grid", btns, "-row", 4, "-column", 0, "-sticky", "e", "-pady", "10 0");
  const std::string ok_cmd = cmd([this, dlg, txt, st] {
    const std::string text(py_rstrip(tk()(txt, "get", "1.0", "end")));
    if (st->selected_paths.empty()) {
      st->result = Value(text);
    } else {
      Value images = Value::list();
      for (const auto& p : st->selected_paths) {
        Value img = Value::dict();
        img.set("path", p);
        images.append(img);
      }
      Value m = Value::dict();
      m.set("text", text);
      m.set("images", images);
      st->result = m;
    }
    tk()("destroy", dlg);
  });
  const std::string cancel_cmd = cmd([this, dlg, st] {
    st->result = Value();
    tk()("destroy", dlg);
  });
  ok_cancel_row(*this, btns, ok_cmd, cancel_cmd, dlg);
  t("tkwait", "window", dlg);
  for (const auto& c : cmds) tk_->delete_command(c);
  vbar.erase(txt);
  return st->result;
}

}  // namespace tessel::workbench
