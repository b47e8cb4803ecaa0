// The three paned windows, the output pane and the one width of the two side panels.
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

const std::vector<std::string> kPanedOptions = {"-sashrelief", "flat", "-bd",         "0",     "-bg", "#e9ecef",
                                                "-sashwidth",  "6",    "-showhandle", "0",     "-relief", "flat"};

std::vector<std::string> paned_words(const std::string& path, const std::string& orient) {
  std::vector<std::string> w = {"panedwindow", path, "-orient", orient};
  w.insert(w.end(), kPanedOptions.begin(), kPanedOptions.end());
  return w;
}

}  // namespace

void DEVOZO::_setup_panes() {
  auto& t = tk();
  editor_output_paned = ".eo";
  t.call(paned_words(editor_output_paned, "vertical"));
  t("pack", editor_output_paned, "-fill", "both", "-expand", 1, "-padx", 5, "-pady", 5);
  top_row_paned = editor_output_paned + ".top";
  t.call(paned_words(top_row_paned, "horizontal"));
  t(editor_output_paned, "add", top_row_paned, "-stretch", "always");
  bottom_row_paned = editor_output_paned + ".bottom";
  t.call(paned_words(bottom_row_paned, "horizontal"));
  t(editor_output_paned, "add", bottom_row_paned, "-minsize", 150);
  _setup_editors(top_row_paned);
  _setup_genai_panel(top_row_paned);
  _setup_output(bottom_row_paned);
  _setup_sessions_panel(bottom_row_paned);
  bind(top_row_paned, "<Configure>", [this] { _on_main_paned_configure(); return std::string(); }, true);
  bind(top_row_paned, "<ButtonRelease-1>", [this] { _sync_side_panel_width_from_top(); return std::string(); }, true);
  bind(bottom_row_paned, "<ButtonRelease-1>", [this] { _sync_side_panel_width_from_bottom(); return std::string(); },
       true);
}

std::string DEVOZO::_make_scrolled_text(const std::string& parent, const std::vector<std::string>& options) {
  auto& t = tk();
  const std::string frame = parent + ".st";
  const std::string text = frame + ".text";
  const std::string bar = frame + ".vbar";
  t("frame", frame);
  t("scrollbar", bar, "-orient", "vertical", "-command", text + " yview");
  std::vector<std::string> w = {"text", text, "-yscrollcommand", bar + " set"};
  w.insert(w.end(), options.begin(), options.end());
  t.call(w);
  t("pack", bar, "-side", "right", "-fill", "y");
  t("pack", text, "-side", "left", "-fill", "both", "-expand", 1);
  vbar[text] = bar;
  return text;
}

std::string DEVOZO::_scrolled_frame(const std::string& text_widget) {
  return text_widget.substr(0, text_widget.rfind('.'));
}

void DEVOZO::_setup_output(const std::string& parent) {
  auto& t = tk();
  output_frame = parent + ".output";
  t("ttk::frame", output_frame, "-relief", "flat", "-borderwidth", 0);
  const std::string container = output_frame + ".c";
  t("ttk::frame", container);
  t("pack", container, "-fill", "both", "-expand", 1, "-padx", 5, "-pady", 5);
  t("grid", "columnconfigure", container, 0, "-weight", 1);
  t("grid", "rowconfigure", container, 0, "-weight", 1);
  const std::string left = container + ".left";
  t("ttk::frame", left);
  t("grid", left, "-row", 0, "-column", 0, "-sticky", "nsew");
  output_text = _make_scrolled_text(
      left, {"-wrap", "word", "-height", "12", "-font", tk_->merge_list({editor_font_family, std::to_string(current_font_size - 1)}),
             "-state", "disabled", "-bg", "#f8f9fa", "-fg", "#212529", "-relief", "flat", "-bd", "0"});
  _replace_scrolled_text_vbar(output_text);
  t("pack", _scrolled_frame(output_text), "-fill", "both", "-expand", 1);
  t(parent, "add", output_frame, "-minsize", 150);
}

void DEVOZO::_place_side_panel_width(const std::string& paned, int side_width) {
  int total = 0;
  try {
    total = std::stoi(tk()("winfo", "width", paned));
  } catch (const std::exception&) {
    return;
  }
  if (total <= 1) return;
  int sash = 0;
  try {
    sash = std::stoi(tk()(paned, "cget", "-sashwidth"));
  } catch (const std::exception&) {
    sash = 0;
  }
  const int left = std::max(200, total - side_width - sash);
  try {
    tk()(paned, "sash", "place", 0, left, 0);
  } catch (const std::exception&) {
  }
}

void DEVOZO::_sync_side_panel_width(int side_width) {
  if (side_width <= 1) return;
  _side_panel_width = side_width;
  if (_genai_panel_visible && !top_row_paned.empty() && tk_->exists(top_row_paned)) {
    _place_side_panel_width(top_row_paned, _side_panel_width);
  }
  if (!bottom_row_paned.empty() && tk_->exists(bottom_row_paned)) {
    _place_side_panel_width(bottom_row_paned, _side_panel_width);
  }
}

void DEVOZO::_sync_side_panel_width_from_top() {
  try {
    if (!_genai_panel_visible || genai_panel.empty()) return;
    tk_->update_idletasks();
    _sync_side_panel_width(std::stoi(tk()("winfo", "width", genai_panel)));
  } catch (const std::exception&) {
  }
}

void DEVOZO::_sync_side_panel_width_from_bottom() {
  try {
    if (genai_sessions_panel.empty()) return;
    tk_->update_idletasks();
    _sync_side_panel_width(std::stoi(tk()("winfo", "width", genai_sessions_panel)));
  } catch (const std::exception&) {
  }
}

void DEVOZO::_stabilize_initial_side_panel_width(int attempts) {
  int top = _initial_genai_panel_width;
  int bottom = _initial_genai_panel_width;
  try {
    tk_->update_idletasks();
    _sync_side_panel_width(_initial_genai_panel_width);
    if (!genai_panel.empty()) top = std::stoi(tk()("winfo", "width", genai_panel));
    if (!genai_sessions_panel.empty()) bottom = std::stoi(tk()("winfo", "width", genai_sessions_panel));
  } catch (const std::exception&) {
    return;
  }
  if (attempts <= 0) return;
  if (top != _initial_genai_panel_width || bottom != _initial_genai_panel_width) {
    tk_->after(10, [this, attempts] { _stabilize_initial_side_panel_width(attempts - 1); });
  }
}

void DEVOZO::_on_main_paned_configure() {
  if (!_initial_main_pane_ratio_applied) _apply_initial_main_pane_ratio();
}

void DEVOZO::_apply_initial_main_pane_ratio() {
  if (top_row_paned.empty() || !tk_->exists(top_row_paned)) return;
  int top = 0, bottom = 0;
  try {
    tk_->update_idletasks();
    top = std::stoi(tk()("winfo", "width", top_row_paned));
    bottom = bottom_row_paned.empty() ? top : std::stoi(tk()("winfo", "width", bottom_row_paned));
  } catch (const std::exception&) {
    return;
  }
  if (top <= 1 || bottom <= 1) return;
  try {
    _sync_side_panel_width(_initial_genai_panel_width);
    _initial_main_pane_ratio_applied = true;
    tk_->after_idle([this] { _stabilize_initial_side_panel_width(); });
  } catch (const std::exception&) {
  }
}

void DEVOZO::_on_window_resize(const std::optional<std::string>& widget) {
  if (widget && *widget != ".") return;
  if (_panel_resize_after_id) {
    try {
      tk_->after_cancel(*_panel_resize_after_id);
    } catch (const std::exception&) {
    }
  }
  _panel_resize_after_id = tk_->after(10, [this] { _apply_panel_resize_sync(); });
}

void DEVOZO::_apply_panel_resize_sync() {
  _panel_resize_after_id.reset();
  try {
    tk_->update_idletasks();
    _sync_side_panel_width(_side_panel_width);
    _sync_genai_mode_width();
  } catch (const std::exception&) {
  }
}

}  // namespace tessel::workbench
