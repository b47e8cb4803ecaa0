// The assistant side panel, the GenAI menu filled by a background model discovery, and the
// model and method choice. The panel's requests come later: its shortcuts open the panel.
#include <thread>

#include "tessel/genai/genai.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

const std::vector<std::pair<std::string, std::string>> kProviders = {
    {"openai", "OpenAI"}, {"google", "Gemini"}, {"ollama", "Ollama"}};

std::vector<std::string> listed(const std::function<std::vector<std::string>()>& fn) {
  try {
    return fn ? fn() : std::vector<std::string>{};
  } catch (...) {
    return {};  // a listing that fails offers nothing
  }
}

}  // namespace

void DEVOZO::_setup_genai_panel(const std::string& parent) {
  auto& t = tk();
  genai_panel = parent + ".genai";
  t("ttk::frame", genai_panel, "-style", "Sidebar.TFrame", "-width", _side_panel_width);
  t("pack", "propagate", genai_panel, 0);
  t("grid", "propagate", genai_panel, 0);
  const std::string title = genai_panel + ".title";
  t("ttk::label", title, "-text", "Describe the optimization problem", "-style", "SidebarSection.TLabel");
  t("pack", title, "-side", "top", "-anchor", "w", "-padx", 8, "-pady", "6 4");
  const std::string area = genai_panel + ".prompt";
  t("ttk::frame", area, "-style", "Sidebar.TFrame");
  t("pack", area, "-fill", "both", "-expand", 1, "-padx", 6, "-pady", "0 6");
  genai_prompt_text = _make_scrolled_text(
      area, {"-wrap", "word", "-height", "12", "-font", tk_->merge_list({editor_font_family, std::to_string(current_font_size)}),
             "-relief", "flat", "-bd", "0"});
  _replace_scrolled_text_vbar(genai_prompt_text);
  t("pack", _scrolled_frame(genai_prompt_text), "-fill", "both", "-expand", 1);
  t(parent, "add", genai_panel, "-minsize", 180);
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
  // The worker touches nothing of the window: its result is posted to the event loop.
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
  for (const auto& [key, label] : kProviders) any = any || !models_of(key).empty();
  if (any) {
    for (const auto& [key, label] : kProviders) {
      if (models_of(key).empty()) continue;
      const std::string sub = genai_menu + "." + key;
      if (!tk_->exists(sub)) t("menu", sub, "-tearoff", 0);
      t(sub, "delete", 0, "end");
      for (const auto& m : models_of(key)) {
        t(sub, "add", "radiobutton", "-label", m, "-variable", genai_selection_var, "-value", key + "|" + m,
          "-command", command([this, key, m] { _on_select_genai_model(key, m); }));
      }
      t(genai_menu, "add", "cascade", "-label", label, "-menu", sub);
    }
    const std::string method_menu = genai_menu + ".method";
    if (!tk_->exists(method_menu)) t("menu", method_menu, "-tearoff", 0);
    t(method_menu, "delete", 0, "end");
    for (const auto& [label, key] : _genai_methods) {
      t(method_menu, "add", "radiobutton", "-label", label, "-variable", genai_method_var, "-value", key, "-command",
        command([this, key] { _on_select_genai_method(key); }));
    }
    t(genai_menu, "add", "separator");
    t(genai_menu, "add", "cascade", "-label", "Method", "-menu", method_menu);
    t(genai_menu, "add", "checkbutton", "-label", "Show GenAI Panel", "-variable", show_genai_panel_var, "-command",
      command([this] { _toggle_genai_panel_visibility(); }));
    if (_active_operation) {
      t(genai_menu, "add", "command", "-label", "Interrupt " + _active_operation->label, "-command",
        command([this] { interrupt_active_operation(); }));
    } else {
      t(genai_menu, "add", "command", "-label", "Solve & Explain", "-accelerator", _accel("E"), "-command",
        command([this] { _genai_solve_and_explain(); }));
    }
  } else if (_active_operation) {
    t(genai_menu, "add", "command", "-label", "Interrupt " + _active_operation->label, "-command",
      command([this] { interrupt_active_operation(); }));
  } else {
    t(genai_menu, "add", "command", "-label", "No models available", "-state", "disabled");
  }
  if (debug) {
    t(genai_menu, "add", "separator");
    t(genai_menu, "add", "checkbutton", "-label", "Verbose LLM progress logs", "-variable", verbose_llm_var,
      "-onvalue", 1, "-offvalue", 0, "-command", command([this] { _save_settings(); }));
  }
  try {
    t(menubar, "entryconfigure", "GenAI", "-state", any || _active_operation || debug ? "normal" : "disabled");
  } catch (const std::exception&) {
  }
  auto listed_for = [&](const std::optional<std::string>& p, const std::optional<std::string>& m) {
    if (!p || !m) return false;
    const auto& v = models_of(*p);
    return std::find(v.begin(), v.end(), *m) != v.end();
  };
  if (listed_for(genai_provider, genai_model)) return;
  if (_desired_genai_provider && _desired_genai_model && listed_for(_desired_genai_provider, _desired_genai_model)) {
    _on_select_genai_model(*_desired_genai_provider, *_desired_genai_model);
    return;
  }
  if (!genai_provider || !genai_model) {
    for (const auto& [key, label] : kProviders) {
      if (!models_of(key).empty()) {
        _on_select_genai_model(key, models_of(key).front());
        return;
      }
    }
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

void DEVOZO::_refresh_genai_panel_state() {
  if (has_status_bar()) _refresh_status_context();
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

void DEVOZO::_toggle_genai_panel_visibility() { _set_genai_panel_visible(var(show_genai_panel_var) == "1"); }

void DEVOZO::_sync_genai_mode_width() {}

void DEVOZO::_open_genai_panel(const std::string& mode) {
  _set_genai_panel_visible(true);
  set_var(genai_panel_mode_var, mode);
  _refresh_genai_panel_state();
  if (!genai_prompt_text.empty()) tk()("focus", genai_prompt_text);
}

void DEVOZO::genai_generate() { _open_genai_panel("generate"); }

void DEVOZO::genai_feedback() { _open_genai_panel("ask"); }

void DEVOZO::_genai_solve_and_explain() {
  if (_ensure_no_active_operation("Solve & Explain")) status_var.set("Solve & Explain is not available in this build yet.");
}

std::string DEVOZO::_genai_generate_shortcut() {
  genai_generate();
  return "break";
}

std::string DEVOZO::_genai_feedback_shortcut() {
  genai_feedback();
  return "break";
}

std::string DEVOZO::_genai_solve_and_explain_shortcut() {
  _genai_solve_and_explain();
  return "break";
}

}  // namespace tessel::workbench
