// The assistant side panel (modes, prompt, attachments, pending bar, submit button) and its
// derived state, the GenAI menu filled by a background model discovery, the model and method
// choice.
#include <thread>

#include "tessel/genai/genai.h"
#include "tessel/tessel_workbench/line_diff.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

const std::vector<std::pair<std::string, std::string>> kProviders = {
    {"OpenAI", "openai"}, {"Gemini", "google"}, {"Ollama", "ollama"}};

std::vector<std::string> listed(const std::function<std::vector<std::string>()>& fn) {
  try {
    return fn ? fn() : std::vector<std::string>{};
  } catch (...) {
    return {};  // a listing that fails offers nothing
  }
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

std::vector<std::string> Dialogs::askopenfilenames(tk::Interp& tk, const std::string& title,
                                                   const FileTypes& filetypes) {
  std::vector<std::string> types;
  for (const auto& [label, pattern] : filetypes) types.push_back(tk.merge_list({label, pattern}));
  return tk.split_list(tk("tk_getOpenFile", "-multiple", 1, "-title", title, "-filetypes", tk.merge_list(types)));
}

std::string DEVOZO::_genai_command(const std::string& key, std::function<void()> fn) {
  auto it = _genai_commands.find(key);
  if (it != _genai_commands.end()) return it->second;
  return _genai_commands[key] = command(std::move(fn));
}

void DEVOZO::_setup_genai_panel(const std::string& parent) {
  auto& t = tk();
  set_var(genai_prompt_title_var, "Describe the optimization problem");
  set_var(genai_submit_label_var, "Generate");
  set_var(genai_attachment_summary_var, "No images attached");
  set_var(genai_attach_output_var, "0");
  set_var(genai_pending_var, "");

  genai_panel = parent + ".genai";
  t("ttk::frame", genai_panel, "-style", "Sidebar.TFrame", "-width", _side_panel_width, "-padding", "5 10 5 10");
  t(parent, "add", genai_panel, "-minsize", 180);
  t("grid", "columnconfigure", genai_panel, 0, "-weight", 1);
  t("grid", "rowconfigure", genai_panel, 0, "-weight", 1);

  const std::string composer_panel = genai_panel + ".cp";
  t("ttk::frame", composer_panel, "-style", "Sidebar.TFrame", "-padding", 0);
  t("grid", "columnconfigure", composer_panel, 0, "-weight", 1);
  t("grid", "rowconfigure", composer_panel, 0, "-minsize", 24);
  t("grid", composer_panel, "-row", 0, "-column", 0, "-sticky", "nsew");

  genai_mode_frame = composer_panel + ".mode";
  t("ttk::frame", genai_mode_frame, "-style", "Sidebar.TFrame");
  t("grid", genai_mode_frame, "-row", 1, "-column", 0, "-sticky", "ew", "-pady", "2 10");
  t("grid", "columnconfigure", genai_mode_frame, 0, "-weight", 1, "-uniform", "genai-mode");
  t("grid", "columnconfigure", genai_mode_frame, 1, "-minsize", 4);
  t("grid", "columnconfigure", genai_mode_frame, 2, "-weight", 1, "-uniform", "genai-mode");
  const int mode_width = static_cast<int>(std::max(std::string("Generate").size(), std::string("Ask").size()));
  genai_generate_mode_button = genai_mode_frame + ".generate";
  t("ttk::button", genai_generate_mode_button, "-text", "Generate", "-style", "GenaiModeActive.TButton", "-width",
    mode_width, "-command", _genai_command("mode-generate", [this] { _set_genai_panel_mode("generate"); }));
  t("grid", genai_generate_mode_button, "-row", 0, "-column", 0, "-sticky", "ew");
  genai_ask_mode_button = genai_mode_frame + ".ask";
  t("ttk::button", genai_ask_mode_button, "-text", "Ask", "-style", "GenaiMode.TButton", "-width", mode_width,
    "-command", _genai_command("mode-ask", [this] { _set_genai_panel_mode("ask"); }));
  t("grid", genai_ask_mode_button, "-row", 0, "-column", 2, "-sticky", "ew");

  const std::string composer = composer_panel + ".composer";
  t("ttk::frame", composer, "-style", "Sidebar.TFrame");
  t("grid", composer, "-row", 3, "-column", 0, "-sticky", "nsew", "-pady", "0 0");
  t("grid", "columnconfigure", composer, 0, "-weight", 1);
  t("grid", "rowconfigure", composer_panel, 3, "-weight", 1);
  t("ttk::label", composer + ".title", "-textvariable", genai_prompt_title_var, "-style", "SidebarSection.TLabel");
  t("grid", composer + ".title", "-row", 0, "-column", 0, "-sticky", "w", "-pady", "0 4");

  genai_prompt_text = _make_scrolled_text(
      composer, {"-wrap", "word", "-height", "12", "-font",
                 tk_->merge_list({editor_font_family, std::to_string(current_font_size)}), "-relief", "flat", "-bd",
                 "0"});
  _replace_scrolled_text_vbar(genai_prompt_text);
  t("grid", _scrolled_frame(genai_prompt_text), "-row", 1, "-column", 0, "-sticky", "nsew");
  _bind_autohide_vertical_scrollbar(genai_prompt_text, vbar.count(genai_prompt_text) ? vbar[genai_prompt_text] : "",
                                    [this] { _sync_genai_mode_width(); });
  for (const std::string seq : {"<Control-Return>", "<Command-Return>"}) {
    try {
      bind(genai_prompt_text, seq, [this] { return _submit_genai_from_event(); });
    } catch (const std::exception&) {
      // a modifier this Tk build does not know
    }
  }
  bind(genai_prompt_text, "<Configure>", [this] {
    _on_genai_prompt_configure();
    return std::string();
  }, true);
  t("grid", "rowconfigure", composer, 1, "-weight", 1);

  genai_attach_output_check = composer + ".attach_output";
  t("ttk::checkbutton", genai_attach_output_check, "-text", "Attach output", "-variable", genai_attach_output_var,
    "-style", "Sidebar.TCheckbutton");
  t("grid", genai_attach_output_check, "-row", 2, "-column", 0, "-sticky", "w", "-pady", "8 0");

  const std::string attachments = composer + ".attachments";
  t("ttk::frame", attachments, "-style", "Sidebar.TFrame");
  t("grid", attachments, "-row", 3, "-column", 0, "-sticky", "ew", "-pady", "8 0");
  t("grid", "columnconfigure", attachments, 0, "-weight", 1);
  t("ttk::label", attachments + ".summary", "-textvariable", genai_attachment_summary_var, "-style",
    "SidebarSubtle.TLabel");
  t("grid", attachments + ".summary", "-row", 0, "-column", 0, "-sticky", "w");
  genai_attachment_listbox = attachments + ".list";
  t("listbox", genai_attachment_listbox, "-height", 4, "-exportselection", 0, "-activestyle", "none");
  t("grid", genai_attachment_listbox, "-row", 1, "-column", 0, "-sticky", "ew", "-pady", "4 0");

  genai_attachment_menu = ".genai_attachment_menu";
  t("menu", genai_attachment_menu, "-tearoff", 0);
  t(genai_attachment_menu, "add", "command", "-label", "Attach images...", "-command",
    _genai_command("add-images", [this] { _genai_add_images(); }));
  t(genai_attachment_menu, "add", "command", "-label", "Remove selected", "-command",
    _genai_command("remove-image", [this] { _genai_remove_selected_image(); }));
  t(genai_attachment_menu, "add", "separator");
  t(genai_attachment_menu, "add", "command", "-label", "Clear all", "-command",
    _genai_command("clear-images", [this] { _genai_clear_images(); }));
  auto right_click = [this](const tk::Args& a) {
    if (a.size() >= 4) _on_genai_attachment_right_click(std::stoi(a[0]), std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]));
    return std::string();
  };
  tk_->bind(genai_attachment_listbox, "<Button-3>", right_click, false, {"%x", "%y", "%X", "%Y"});
  tk_->bind(genai_attachment_listbox, "<Double-Button-1>", [this](const tk::Args&) {
    _genai_add_images();
    return std::string();
  });
  if (is_macos()) {
    for (const std::string seq : {"<Button-2>", "<Control-Button-1>"})
      tk_->bind(genai_attachment_listbox, seq, right_click, false, {"%x", "%y", "%X", "%Y"});
  }

  genai_pending_frame = composer_panel + ".pending";
  t("ttk::frame", genai_pending_frame, "-style", "Sidebar.TFrame");
  t("grid", genai_pending_frame, "-row", 4, "-column", 0, "-sticky", "ew", "-pady", "10 0");
  t("grid", "columnconfigure", genai_pending_frame, 0, "-weight", 1);
  genai_pending_label = genai_pending_frame + ".label";
  t("ttk::label", genai_pending_label, "-textvariable", genai_pending_var, "-style", "SidebarSection.TLabel");
  t("grid", genai_pending_label, "-row", 0, "-column", 0, "-sticky", "w");
  const std::string actions = genai_pending_frame + ".actions";
  t("ttk::frame", actions, "-style", "Sidebar.TFrame");
  t("grid", actions, "-row", 1, "-column", 0, "-sticky", "e", "-pady", "6 0");
  genai_preview_button = actions + ".review";
  t("ttk::button", genai_preview_button, "-text", "Review", "-command",
    _genai_command("review", [this] { _show_pending_genai_diff_preview(); }));
  t("grid", genai_preview_button, "-row", 0, "-column", 0);
  genai_apply_button = actions + ".apply";
  t("ttk::button", genai_apply_button, "-text", "Apply", "-command",
    _genai_command("apply", [this] { _apply_pending_genai_revisions(); }));
  t("grid", genai_apply_button, "-row", 0, "-column", 1, "-padx", "6 0");
  genai_dismiss_button = actions + ".dismiss";
  t("ttk::button", genai_dismiss_button, "-text", "Dismiss", "-command",
    _genai_command("dismiss", [this] { _clear_pending_genai_revisions(); }));
  t("grid", genai_dismiss_button, "-row", 0, "-column", 2, "-padx", "6 0");

  const std::string footer = composer_panel + ".footer";
  t("ttk::frame", footer, "-style", "Sidebar.TFrame");
  t("grid", footer, "-row", 5, "-column", 0, "-sticky", "ew", "-pady", "10 0");
  t("grid", "columnconfigure", footer, 0, "-weight", 1);
  genai_submit_button = footer + ".submit";
  t("ttk::button", genai_submit_button, "-textvariable", genai_submit_label_var, "-command",
    _genai_command("submit", [this] { _submit_genai_request(); }));
  t("grid", genai_submit_button, "-row", 0, "-column", 0, "-sticky", "e");

  // The window never opens with the pending bar; the first refresh hides "Attach output".
  _clear_pending_genai_revisions();
  _refresh_genai_panel_state();
}

void DEVOZO::_refresh_genai_panel_state() {
  auto& t = tk();
  const std::string mode = tk_->var_exists(genai_panel_mode_var) ? var(genai_panel_mode_var) : "generate";
  _refresh_genai_mode_buttons();
  const bool ask = mode == "ask";
  set_var(genai_prompt_title_var, ask ? "Ask about the current model and data" : "Describe the optimization problem");
  set_var(genai_submit_label_var, ask ? "Ask" : "Generate");
  if (!genai_attach_output_check.empty() && tk_->exists(genai_attach_output_check)) {
    if (ask) {
      t("grid", genai_attach_output_check);
    } else {
      t("grid", "remove", genai_attach_output_check);
    }
  }
  const size_t n = _genai_attachment_paths.size();
  set_var(genai_attachment_summary_var, n == 0   ? std::string("No images attached")
                                        : n == 1 ? std::string("1 image attached")
                                                 : std::to_string(n) + " images attached");
  if (!genai_submit_button.empty() && tk_->exists(genai_submit_button)) {
    const ForegroundOperation op = _active_operation;
    if (op && op->kind.rfind("genai", 0) == 0) {
      set_var(genai_submit_label_var, "Interrupt");
      t(genai_submit_button, "configure", "-command",
        _genai_command("interrupt", [this] { interrupt_active_operation(); }), "-state", "normal");
    } else {
      t(genai_submit_button, "configure", "-command", _genai_command("submit", [this] { _submit_genai_request(); }),
        "-state", op ? "disabled" : "normal");
    }
  }
  if (has_status_bar()) _refresh_status_context();
}

void DEVOZO::_refresh_genai_mode_buttons() {
  const std::string mode = tk_->var_exists(genai_panel_mode_var) ? var(genai_panel_mode_var) : "generate";
  if (!genai_generate_mode_button.empty() && tk_->exists(genai_generate_mode_button))
    tk()(genai_generate_mode_button, "configure", "-style",
         mode == "generate" ? "GenaiModeActive.TButton" : "GenaiMode.TButton");
  if (!genai_ask_mode_button.empty() && tk_->exists(genai_ask_mode_button))
    tk()(genai_ask_mode_button, "configure", "-style", mode == "ask" ? "GenaiModeActive.TButton" : "GenaiMode.TButton");
}

void DEVOZO::_set_genai_panel_mode(const std::string& mode) {
  if (mode != "generate" && mode != "ask") return;
  set_var(genai_panel_mode_var, mode);
  _refresh_genai_panel_state();
}

void DEVOZO::_build_genai_model_menus_async() {
  if (_genai_loading) return;
  _genai_loading = true;
  try {
    tk()(genai_menu, "delete", 0, "end");
  } catch (const std::exception&) {
  }
  tk()(genai_menu, "add", "command", "-label", "Loading models...", "-state", "disabled");
  try {
    tk()(menubar, "entryconfigure", "GenAI", "-state", "normal");
  } catch (const std::exception&) {
  }
  ModelListings l;
  if (options_.listings) {
    l = *options_.listings;
  } else {
    l.openai = [] { return genai::list_openai_models(); };
    l.google = [] { return genai::list_gemini_models(); };
    l.ollama = [] { return genai::list_ollama_models(); };
  }
  // The worker touches nothing of the window: its result is posted to the event loop, which
  // drops it once the window is gone.
  tk::Poster poster = tk_->poster();
  std::thread([this, poster, l] {
    std::map<std::string, std::vector<std::string>> models = {
        {"openai", listed(l.openai)}, {"google", listed(l.google)}, {"ollama", listed(l.ollama)}};
    poster.post([this, models] {
      _genai_loading = false;
      _populate_genai_model_menus(models);
    });
  }).detach();
}

std::function<void()> DEVOZO::_make_select_model_cmd(const std::string& provider_key, const std::string& model_name) {
  return [this, provider_key, model_name] { _on_select_genai_model(provider_key, model_name); };
}

std::function<void()> DEVOZO::_make_select_genai_method_cmd(const std::string& key) {
  return [this, key] { _on_select_genai_method(key); };
}

void DEVOZO::_populate_genai_model_menus(const std::map<std::string, std::vector<std::string>>& provider_models) {
  if (_shutting_down) return;
  auto& t = tk();
  try {
    t(genai_menu, "delete", 0, "end");
  } catch (const std::exception&) {
  }
  _genai_provider_models = provider_models;
  auto models_of = [&](const std::string& p) -> const std::vector<std::string>& {
    static const std::vector<std::string> none;
    auto it = provider_models.find(p);
    return it == provider_models.end() ? none : it->second;
  };
  bool any = false;
  for (const auto& [key, list] : provider_models) any = any || !list.empty();
  const ForegroundOperation op = _active_operation;
  auto interrupt_entry = [&] {
    t(genai_menu, "add", "command", "-label", "Interrupt " + op->label, "-command",
      _genai_command("interrupt", [this] { interrupt_active_operation(); }));
  };
  if (!any) {
    if (op) {
      interrupt_entry();
    } else {
      t(genai_menu, "add", "command", "-label", "No models available", "-state", "disabled");
    }
    try {
      t(menubar, "entryconfigure", "GenAI", "-state", op ? "normal" : "disabled");
    } catch (const std::exception&) {
    }
    return;
  }
  auto add_provider_menu = [&](const std::string& label, const std::string& key, std::vector<std::string> models) {
    const std::string sub = genai_menu + "." + key;
    if (!tk_->exists(sub)) t("menu", sub, "-tearoff", 0);
    t(sub, "delete", 0, "end");
    std::sort(models.begin(), models.end());  // byte order of UTF-8 is code-point order
    for (const auto& m : models) {
      t(sub, "add", "radiobutton", "-label", m, "-variable", genai_selection_var, "-value", key + "|" + m, "-command",
        _genai_command("model|" + key + "|" + m, _make_select_model_cmd(key, m)));
    }
    t(genai_menu, "add", "cascade", "-label", label, "-menu", sub);
  };
  for (const auto& [label, key] : kProviders) {
    if (!models_of(key).empty()) add_provider_menu(label, key, models_of(key));
  }
  t(genai_menu, "add", "separator");
  const std::string method_menu = genai_menu + ".method";
  if (!tk_->exists(method_menu)) t("menu", method_menu, "-tearoff", 0);
  t(method_menu, "delete", 0, "end");
  for (const auto& [label, key] : _genai_methods) {
    t(method_menu, "add", "radiobutton", "-label", label, "-variable", genai_method_var, "-value", key, "-command",
      _genai_command("method|" + key, _make_select_genai_method_cmd(key)));
  }
  t(genai_menu, "add", "cascade", "-label", "Method", "-menu", method_menu);
  t(genai_menu, "add", "checkbutton", "-label", "Show GenAI Panel", "-variable", show_genai_panel_var, "-onvalue", 1,
    "-offvalue", 0, "-command", _genai_command("toggle-panel", [this] { _toggle_genai_panel_visibility(); }));
  t(genai_menu, "add", "separator");
  if (op) {
    interrupt_entry();
  } else {
    t(genai_menu, "add", "command", "-label", "Solve & Explain", "-accelerator", _accel("E"), "-command",
      _genai_command("solve-explain", [this] { _genai_solve_and_explain(); }));
  }
  if (debug) {
    t(genai_menu, "add", "separator");
    t(genai_menu, "add", "checkbutton", "-label", "Verbose LLM progress logs", "-variable", verbose_llm_var,
      "-onvalue", 1, "-offvalue", 0, "-command", _genai_command("verbose", [this] { _save_settings(); }));
  }
  try {
    t(menubar, "entryconfigure", "GenAI", "-state", "normal");
  } catch (const std::exception&) {
  }

  // The selection: the pair in effect, else the remembered one, else a first listed model.
  auto offered = [&](const std::optional<std::string>& p, const std::optional<std::string>& m) {
    if (!non_empty(p) || !non_empty(m)) return false;
    const auto& v = models_of(*p);
    return std::find(v.begin(), v.end(), *m) != v.end();
  };
  try {
    if (offered(genai_provider, genai_model)) {
      set_var(genai_selection_var, *genai_provider + "|" + *genai_model);
      return;
    }
    if (offered(_desired_genai_provider, _desired_genai_model)) {
      const std::string p = *_desired_genai_provider, m = *_desired_genai_model;
      set_var(genai_selection_var, p + "|" + m);
      _on_select_genai_model(p, m);
      return;
    }
  } catch (const std::exception&) {
  }
  if (non_empty(genai_provider) && non_empty(genai_model)) return;
  for (const auto& [label, key] : kProviders) {
    if (models_of(key).empty()) continue;
    const std::string m = models_of(key).front();
    set_var(genai_selection_var, key + "|" + m);
    if (non_empty(_desired_genai_provider) && non_empty(_desired_genai_model)) {
      // The remembered model is missing at this start only (a service offline, a key unset):
      // use the first offered one now, but keep the user's choice for the next start.
      genai_provider = key;
      genai_model = m;
      _genai_selection_automatic = true;
      _refresh_genai_panel_state();
      _save_settings();
    } else {
      _on_select_genai_model(key, m);
    }
    return;
  }
}

std::string DEVOZO::_label_for_method(const std::string& key) const {
  for (const auto& [label, k] : _genai_methods) {
    if (k == key) return label;
  }
  return "Tendril";
}

void DEVOZO::_on_select_genai_model(const std::string& provider_key, const std::string& model_name) {
  if (_shutting_down) return;
  genai_provider = provider_key;
  genai_model = model_name;
  _desired_genai_provider = provider_key;
  _desired_genai_model = model_name;
  _genai_selection_automatic = false;
  try {
    set_var(genai_selection_var, provider_key + "|" + model_name);
  } catch (const std::exception&) {
  }
  _refresh_genai_panel_state();
  _save_settings();
}

void DEVOZO::_on_select_genai_method(const std::string& method_key) {
  if (_shutting_down) return;
  try {
    set_var(genai_method_var, method_key);
  } catch (const std::exception&) {
  }
  _refresh_genai_panel_state();
  _save_settings();
}

void DEVOZO::_set_genai_panel_visible(bool visible) {
  set_var(show_genai_panel_var, visible ? "1" : "0");
  if (visible == _genai_panel_visible) return;
  _genai_panel_visible = visible;
  try {
    if (visible) {
      tk()(top_row_paned, "add", genai_panel, "-minsize", 180);
      tk_->update_idletasks();
      _sync_side_panel_width(_side_panel_width);
    } else {
      tk()(top_row_paned, "forget", genai_panel);
    }
  } catch (const std::exception&) {
  }
}

void DEVOZO::_toggle_genai_panel_visibility() {
  const std::string v = var(show_genai_panel_var);
  _set_genai_panel_visible(!(v.empty() || v == "0" || v == "false"));
}

void DEVOZO::_sync_genai_mode_width() {
  if (genai_mode_frame.empty() || genai_prompt_text.empty()) return;
  try {
    const int prompt_width = std::stoi(tk()("winfo", "width", genai_prompt_text));
    int scrollbar_width = 0;
    auto it = vbar.find(genai_prompt_text);
    if (it != vbar.end() && tk_->exists(it->second)) {
      scrollbar_width = std::max(std::stoi(tk()("winfo", "reqwidth", it->second)),
                                 std::stoi(tk()("winfo", "width", it->second)));
    }
    const int gap = ((prompt_width - 4) % 2 != 0) ? 5 : 4;
    tk()("grid", "columnconfigure", genai_mode_frame, 1, "-minsize", gap);
    tk()("grid", "configure", genai_mode_frame, "-padx", tk_->merge_list({"0", std::to_string(scrollbar_width)}));
  } catch (const std::exception&) {
  }
}

void DEVOZO::_on_genai_prompt_configure() {
  tk_->after_idle([this] { _sync_genai_mode_width(); });
}

void DEVOZO::_open_genai_panel(const std::string& mode, const std::string& initial_text) {
  const std::string m = mode == "ask" ? "ask" : "generate";
  _set_genai_panel_visible(true);
  set_var(genai_panel_mode_var, m);
  _refresh_genai_panel_state();
  if (!initial_text.empty() && !genai_prompt_text.empty()) {
    tk()(genai_prompt_text, "delete", "1.0", "end");
    tk()(genai_prompt_text, "insert", "1.0", initial_text);
  }
  if (!genai_prompt_text.empty()) tk()("focus", genai_prompt_text);
}

void DEVOZO::_clear_genai_composer() {
  if (!genai_prompt_text.empty() && tk_->exists(genai_prompt_text)) tk()(genai_prompt_text, "delete", "1.0", "end");
  _genai_attachment_paths.clear();
  _refresh_genai_attachment_list();
}

bool DEVOZO::_choose_image_paths(std::vector<std::string>& paths) {
  std::vector<std::string> chosen;
  try {
    chosen = dialogs().askopenfilenames(
        tk(), "Attach images",
        {{"Image files", "*.png *.jpg *.jpeg *.webp *.bmp *.gif *.tif *.tiff"}, {"All files", "*.*"}});
  } catch (const std::exception&) {
    chosen.clear();  // a failing dialog counts as no choice
  }
  if (chosen.empty()) return false;
  for (const std::string& p : chosen) {
    if (!p.empty() && std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  }
  return true;
}

void DEVOZO::_genai_add_images() {
  if (_choose_image_paths(_genai_attachment_paths)) _refresh_genai_attachment_list();
}

void DEVOZO::_genai_remove_selected_image() {
  if (genai_attachment_listbox.empty() || !tk_->exists(genai_attachment_listbox)) return;
  const auto sel = tk_->split_list(tk()(genai_attachment_listbox, "curselection"));
  if (sel.empty()) return;
  const long idx = std::stol(sel.front());
  if (idx >= 0 && idx < static_cast<long>(_genai_attachment_paths.size()))
    _genai_attachment_paths.erase(_genai_attachment_paths.begin() + idx);
  _refresh_genai_attachment_list();
}

void DEVOZO::_genai_clear_images() {
  _genai_attachment_paths.clear();
  _refresh_genai_attachment_list();
}

void DEVOZO::_refresh_genai_attachment_list() {
  if (!genai_attachment_listbox.empty() && tk_->exists(genai_attachment_listbox)) {
    tk()(genai_attachment_listbox, "delete", 0, "end");
    for (const std::string& p : _genai_attachment_paths) tk()(genai_attachment_listbox, "insert", "end", base_name(p));
  }
  _refresh_genai_panel_state();
}

void DEVOZO::_on_genai_attachment_right_click(int x, int y, int x_root, int y_root) {
  if (genai_attachment_listbox.empty() || !tk_->exists(genai_attachment_listbox)) return;
  auto& t = tk();
  struct Release {
    DEVOZO* w;
    ~Release() {
      try {
        w->tk()("grab", "release", w->genai_attachment_menu);
      } catch (const std::exception&) {
      }
    }
  } release{this};
  const int size = std::stoi(t(genai_attachment_listbox, "size"));
  t(genai_attachment_listbox, "selection", "clear", 0, "end");
  std::optional<int> selected;
  if (size > 0) {
    const int idx = std::stoi(t(genai_attachment_listbox, "nearest", y));
    const auto box = tk_->split_list(t(genai_attachment_listbox, "bbox", idx));
    if (box.size() == 4) {
      const int x1 = std::stoi(box[0]), y1 = std::stoi(box[1]), w = std::stoi(box[2]), h = std::stoi(box[3]);
      if (y1 <= y && y <= y1 + h && x1 <= x && x <= x1 + w) {
        t(genai_attachment_listbox, "selection", "set", idx);
        t(genai_attachment_listbox, "activate", idx);
        selected = idx;
      }
    }
  }
  t(genai_attachment_menu, "entryconfigure", "Remove selected", "-state", selected ? "normal" : "disabled");
  t(genai_attachment_menu, "entryconfigure", "Clear all", "-state",
    _genai_attachment_paths.empty() ? "disabled" : "normal");
  t("tk_popup", genai_attachment_menu, x_root, y_root);
}

}  // namespace tessel::workbench
