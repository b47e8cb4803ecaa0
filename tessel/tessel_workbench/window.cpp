// The window's construction in its fixed order, the program's event loop and the default dialogs.
#include <cmath>
#include <iostream>

#include "tessel/genai/genai.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

const std::vector<std::pair<std::string, std::string>> TOKEN_COLORS = {
    {"DVAR", "#56b6c2"},      {"INT", "#61afef"},      {"FLOAT", "#61afef"},       {"INT_POS", "#61afef"},
    {"FLOAT_POS", "#61afef"}, {"BOOLEAN", "#e5c07b"},  {"BOOLEAN_LITERAL", "#e5c07b"}, {"RANGE", "#c678dd"},
    {"PARAM", "#e5c07b"},     {"SET", "#e5c07b"},      {"SUBJECT_TO", "#a1c181"},  {"MINIMIZE", "#a1c181"},
    {"MAXIMIZE", "#a1c181"},  {"SUM", "#a1c181"},      {"FORALL", "#c678dd"},      {"IN", "#c678dd"},
    {"LE", "#e06c75"},        {"GE", "#e06c75"},       {"EQ", "#e06c75"},          {"NEQ", "#e06c75"},
    {"NUMBER", "#d19a66"},    {"NAME", "#abb2bf"},     {"ELLIPSIS", "#5c6370"},    {"DOTDOT", "#5c6370"},
    {"DOT", "#5c6370"},       {"STRING_LITERAL", "#98c379"}, {"STRING", "#98c379"}, {"UMINUS", "#e06c75"},
    {"TUPLE", "#c678dd"},     {"COMMENT", "#5c6370"},
};

// The generative package's own table, so the menu and the package never disagree.
const std::vector<std::pair<std::string, std::string>>& GENAI_METHODS = genai::methods();

namespace {

// Settled when compiling; a target that is neither Apple nor Windows counts as "linux". A platform
// given in the options takes precedence over this.
std::string build_platform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  return "linux";
#endif
}

// int() of a stored "font-size": numbers cut toward zero, booleans 1 and 0, whole-number text.
std::optional<int64_t> font_size_of(const Value& v) {
  if (v.is_bool() || v.is_int()) return v.as_int();
  if (v.is_float()) {
    const double d = v.as_float();
    // Converting infinity or NaN to an integer is undefined, so they count as unreadable and the
    // caller keeps its current size.
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_str()) return try_py_int(v.as_str());
  return std::nullopt;
}

}  // namespace

// Tk's message box returns once the user has dismissed it; with a single button, the answer is of
// no interest.
void Dialogs::showinfo(tk::Interp& tk, const std::string& title, const std::string& message) {
  tk("tk_messageBox", "-icon", "info", "-type", "ok", "-title", title, "-message", message);
}

void Dialogs::showerror(tk::Interp& tk, const std::string& title, const std::string& message) {
  tk("tk_messageBox", "-icon", "error", "-type", "ok", "-title", title, "-message", message);
}

// The order of steps matters. The interpreter comes first because variables, fonts and bindings
// all go through tk_; defaults are set before the settings are read, so a missing entry leaves a
// usable value; a stored theme waits until the widgets have been set up.
DEVOZO::DEVOZO(Options options) : options_(std::move(options)) {
  // 1-5: the Tk root window, debug flag, title, macOS identity, size.
  tk_ = std::make_unique<tk::Interp>();
  dialogs_ = options_.dialogs ? options_.dialogs : std::make_shared<Dialogs>();
  debug = options_.debug;
  platform = options_.platform.empty() ? build_platform() : options_.platform;
  tk()("wm", "title", ".", "Corvid");
  _configure_macos_application_identity("Corvid");
  tk()("wm", "geometry", ".", "1150x700");

  // 6: the shared state with its defaults.
  editor_font_family = tk()("font", "actual", "TkFixedFont", "-family");
  // Asks Tk which real family its named font resolves to on this machine, as the line above does
  // for the fixed-width font.
  interface_font_family = tk()("font", "actual", "TkDefaultFont", "-family");
  set_var(solver, "gurobi");
  set_var(theme_var, "flatly");
  set_var(show_genai_panel_var, "1");
  set_var(genai_selection_var, "");
  set_var(genai_panel_mode_var, "generate");

  // 7-12: the settings file.
  _init_settings_storage();
  const Value settings = _load_settings();
  std::optional<std::string> desired_theme;
  // Each entry is read by itself: one unreadable value never costs the user the others.
  if (settings.contains(Value("font-size"))) {
    if (auto n = font_size_of(settings.get(Value("font-size")))) current_font_size = static_cast<int>(*n);
  }
  // Only remembered for now; the name is compared with the known themes further down.
  if (const Value t = settings.get(Value("theme")); t.is_str()) desired_theme = t.as_str();
  // A stored entry wins even when it is false; only without one does logging follow the debug
  // flag.
  const bool verbose =
      settings.contains(Value("verbose-llm-logs")) ? settings.get(Value("verbose-llm-logs")).truthy() : debug;
  set_var(verbose_llm_var, verbose ? "1" : "0");
  set_var(font_size_var, std::to_string(current_font_size));
  _genai_methods = GENAI_METHODS;
  const Value method = settings.get(Value("genai-method"));
  // A missing, empty or non-text entry falls back to the default method. Other names are taken as
  // stored, without a look at _genai_methods.
  set_var(genai_method_var, method.is_str() && !method.as_str().empty() ? method.as_str() : "tessel_generative");
  try {
    const Value sel = settings.get(Value("genai-selection"));
    // The selection is accepted in two forms, a "provider|model" text or a dictionary with both
    // keys.
    if (sel.is_str()) {
      const std::string s = sel.as_str();
      const auto bar = s.find('|');
      // Both sides of the first bar must be non-empty: "p|" and "|m" are ignored, while "p|m|x"
      // gives provider "p" and model "m|x".
      if (bar != std::string::npos && bar > 0 && bar + 1 < s.size()) {
        _desired_genai_provider = s.substr(0, bar);
        _desired_genai_model = s.substr(bar + 1);
        set_var(genai_selection_var, s);
      }
    } else if (sel.is_dict()) {
      const Value p = sel.get(Value("provider"));
      const Value m = sel.get(Value("model"));
      if (p.truthy() && m.truthy()) {
        _desired_genai_provider = p.str();
        _desired_genai_model = m.str();
        // Joins the pair into the text form, so the variable has one format whichever way it was
        // stored.
        set_var(genai_selection_var, *_desired_genai_provider + "|" + *_desired_genai_model);
      }
    }
  } catch (const std::exception&) {
    // Provider and model are cleared together, so a failure halfway never leaves one without the
    // other.
    _desired_genai_provider.reset();
    _desired_genai_model.reset();
  }

  // 13: the widget style, always on the light theme first.
  _create_style("flatly");

  // 14-20: icon, menus, discovery, panes, status bar, tags, palette.
  _set_icon();
  _setup_menu();
  _build_genai_model_menus_async();
  _setup_panes();
  _setup_status_bar();
  _setup_tag_configs();
  _apply_theme_colors();

  // 21: a stored dark theme.
  if (desired_theme && (*desired_theme == "flatly" || *desired_theme == "darkly") && *desired_theme != var(theme_var)) {
    // While theme_var still holds "flatly", only "darkly" gets this far, so the light theme is not
    // applied a second time.
    set_theme(*desired_theme);
  }

  // 22-27: session, caret status, shortcuts, close handler, side-panel settling, resize.
  try {
    // A session that fails to load is dropped, and the window still opens.
    _load_session();
  } catch (const std::exception&) {
  }
  _update_caret_position(model_text);
  _bind_shortcuts();
  // Replaces Tk's default of destroying the window, so closing is up to _on_close. This callback
  // and the ones below capture this, so the object must outlive any event that tk_ can still
  // deliver.
  tk()("wm", "protocol", ".", "WM_DELETE_WINDOW", command([this] { _on_close(); }));
  // Queued for the event loop, so it runs after construction rather than in the middle of it.
  tk_->after(0, [this] { _stabilize_initial_side_panel_width(); });
  tk_->bind(
      ".", "<Configure>",
      [this](const tk::Args& a) {
        // A binding on the toplevel also fires for the widgets inside it; the %W path tells the
        // handler which one changed.
        _on_window_resize(a.empty() ? std::nullopt : std::optional<std::string>(a[0]));
        return std::string();
      },
      true, {"%W"});
}

DEVOZO::~DEVOZO() = default;

void DEVOZO::mainloop() { tk_->mainloop(); }

std::string DEVOZO::var(const std::string& name) { return tk_->get_var(name); }

void DEVOZO::set_var(const std::string& name, std::string_view value) { tk_->set_var(name, value); }

// Drops Tk's event arguments, for handlers that need none, and passes the handler's result string
// on.
void DEVOZO::bind(const std::string& tag, const std::string& sequence, std::function<std::string()> fn, bool add) {
  tk_->bind(tag, sequence, [fn = std::move(fn)](const tk::Args&) { return fn(); }, add);
}

// Wraps a plain action as a Tcl command and returns what create_command gives, ready to be put
// into a Tk call. The action has no result, so Tcl receives an empty string.
std::string DEVOZO::command(std::function<void()> fn) {
  return tk_->create_command([fn = std::move(fn)](const tk::Args&) {
    fn();
    return std::string();
  });
}

}  // namespace tessel::workbench

namespace tessel::workbench {

// Keeps only the first line of the reason, so the message stays on one line: "no display" followed
// by a newline and details ends after "no display".
std::string window_failure_text(const std::exception& e) {
  std::string why = e.what();
  if (auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
  return "cannot open the workbench window: " + why;
}

}  // namespace tessel::workbench
