// Light and dark themes and their palette, font sizes, scrollbars, the window icon and the
// macOS process identity and appearance.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <tuple>
#include <iostream>
#include <map>

#include "tessel/tessel_workbench/find_replace.h"
#include "tessel/tessel_workbench/icon_data.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

using Palette = std::map<std::string, std::string>;

const Palette& palette_of(const std::string& theme) {
  static const Palette light = {
      {"root_bg", "#f8f9fa"},          {"editor_bg", "#ffffff"},          {"editor_fg", "#212529"},
      {"caret_fg", "#212529"},         {"sidebar_bg", "#ffffff"},         {"output_bg", "#f8f9fa"},
      {"output_fg", "#212529"},        {"error_fg", "black"},             {"paned_bg", "#f8f9fa"},
      {"sidebar_fg", "#212529"},       {"sidebar_muted", "#6b7785"},      {"list_select_bg", "#cfe0ff"},
      {"inset_border", "#ced4da"},     {"status_bg", "#f8f9fa"},          {"status_fg", "#364152"},
      {"status_meta_fg", "#7b8794"},   {"scrollbar_thumb_bg", "#c1c9d0"}, {"scrollbar_active_bg", "#adb5bd"},
      {"scrollbar_trough_bg", "#f1f3f5"}, {"ttk_scrollbar_bg", "#c1c9d0"}, {"ttk_scrollbar_active_bg", "#adb5bd"},
      {"ttk_scrollbar_trough_bg", "#f1f3f5"},
  };
  static const Palette dark = {
      {"root_bg", "#212529"},          {"editor_bg", "#2b3035"},          {"editor_fg", "#e9ecef"},
      {"caret_fg", "#e9ecef"},         {"sidebar_bg", "#2b3035"},         {"output_bg", "#212529"},
      {"output_fg", "#e9ecef"},        {"error_fg", "white"},             {"paned_bg", "#212529"},
      {"sidebar_fg", "#e9ecef"},       {"sidebar_muted", "#aab4be"},      {"list_select_bg", "#334155"},
      {"inset_border", "#495057"},     {"status_bg", "#212529"},          {"status_fg", "#cfd6dd"},
      {"status_meta_fg", "#8f9aa3"},   {"scrollbar_thumb_bg", "#495057"}, {"scrollbar_active_bg", "#5c636a"},
      {"scrollbar_trough_bg", "#212529"}, {"ttk_scrollbar_bg", "#495057"}, {"ttk_scrollbar_active_bg", "#5c636a"},
      {"ttk_scrollbar_trough_bg", "#2b3035"},
  };
  return theme == "darkly" ? dark : light;
}

// The base look of our two ttk themes, set whenever a theme is taken into use.
void configure_theme_base(tk::Interp& t, const std::string& theme) {
  const bool dark = theme == "darkly";
  const std::string bg = dark ? "#222222" : "#ffffff";
  const std::string fg = dark ? "#ffffff" : "#212529";
  const std::string field = dark ? "#2f2f2f" : "#ffffff";
  const std::string border = dark ? "#444444" : "#ced4da";
  const std::string primary = dark ? "#375a7f" : "#2c3e50";
  t("ttk::style", "configure", ".", "-background", bg, "-foreground", fg, "-fieldbackground", field,
    "-bordercolor", border, "-lightcolor", bg, "-darkcolor", border, "-troughcolor", dark ? "#303030" : "#f1f3f5",
    "-selectbackground", primary, "-selectforeground", "#ffffff", "-insertcolor", fg, "-focuscolor", primary);
  t("ttk::style", "configure", "TButton", "-background", dark ? "#444444" : primary, "-foreground", "#ffffff",
    "-padding", "8 4");
  // A disabled button is dimmed, so that it does not look as if it could be pressed.
  t("ttk::style", "map", "TButton", "-background",
    t.merge_list({"disabled", dark ? "#303030" : "#aab4be", "active", dark ? "#555555" : "#1e2b37"}), "-foreground",
    t.merge_list({"disabled", dark ? "#7a7a7a" : "#eef1f4"}));
  t("ttk::style", "configure", "TEntry", "-fieldbackground", field, "-foreground", fg);
  t("ttk::style", "configure", "TNotebook", "-background", bg, "-bordercolor", border);
  t("ttk::style", "configure", "TNotebook.Tab", "-background", dark ? "#303030" : "#ecf0f1", "-foreground", fg,
    "-padding", "10 4");
  t("ttk::style", "map", "TNotebook.Tab", "-background", t.merge_list({"selected", dark ? "#375a7f" : "#ffffff"}),
    "-foreground", t.merge_list({"selected", dark ? "#ffffff" : "#212529"}));
}

std::string font_of(tk::Interp& t, const std::string& family, int size, const std::string& style = "") {
  std::vector<std::string> f = {family, std::to_string(size)};
  if (!style.empty()) f.push_back(style);
  return t.merge_list(f);
}

std::string base64(const unsigned char* data, size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    const unsigned v = (data[i] << 16) | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < n ? abc[v & 63] : '=';
  }
  return out;
}

// The installed icon: share/tessel/icon next to the program, else the source tree's copy.
std::string icon_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto p = exe.parent_path().parent_path() / "share" / "tessel" / "icon" / "rirodod.png";
    if (std::filesystem::exists(p, ec)) return p.string();
  }
  return TESSEL_ICON_SOURCE_PATH;
}

}  // namespace

std::vector<std::string> _strip_focus_from_ttk_layout(tk::Interp& t, const std::vector<std::string>& layout) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < layout.size()) {
    const std::string name = layout[i++];
    std::vector<std::string> options;
    std::optional<std::vector<std::string>> children;
    while (i + 1 < layout.size() && !layout[i].empty() && layout[i][0] == '-') {
      if (layout[i] == "-children") {
        children = t.split_list(layout[i + 1]);
      } else {
        options.push_back(layout[i]);
        options.push_back(layout[i + 1]);
      }
      i += 2;
    }
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool focus = lower == "focus" || (lower.size() >= 6 && lower.compare(lower.size() - 6, 6, ".focus") == 0);
    if (focus) {
      if (children) {
        const auto kept = _strip_focus_from_ttk_layout(t, *children);
        out.insert(out.end(), kept.begin(), kept.end());
      }
      continue;
    }
    out.push_back(name);
    out.insert(out.end(), options.begin(), options.end());
    if (children) {
      out.push_back("-children");
      out.push_back(t.merge_list(_strip_focus_from_ttk_layout(t, *children)));
    }
  }
  return out;
}

void DEVOZO::_create_style(const std::string& theme) {
  auto& t = tk();
  const auto names = t.split_list(t("ttk::style", "theme", "names"));
  for (const std::string n : {"flatly", "darkly"}) {
    if (std::find(names.begin(), names.end(), n) == names.end()) t("ttk::style", "theme", "create", n, "-parent", "clam");
  }
  t("ttk::style", "theme", "use", theme);
  configure_theme_base(t, theme);
  style_theme = theme;
}

void DEVOZO::_configure_macos_application_identity(const std::string& app_name) {
  if (!is_macos()) return;
  try {
    tk()("tk", "appname", app_name);
  } catch (const std::exception&) {
  }
  // The process and bundle names through the object runtime; every failure is dropped.
  void* lib = ::dlopen("/usr/lib/libobjc.A.dylib", RTLD_NOW);
  if (!lib) return;
  using GetClass = void* (*)(const char*);
  using RegSel = void* (*)(const char*);
  auto get_class = reinterpret_cast<GetClass>(::dlsym(lib, "objc_getClass"));
  auto sel = reinterpret_cast<RegSel>(::dlsym(lib, "sel_registerName"));
  void* send = ::dlsym(lib, "objc_msgSend");
  if (!get_class || !sel || !send) return;
  using A = void* (*)(void*, void*);
  using B = void* (*)(void*, void*, const char*);
  using C = void* (*)(void*, void*, void*);
  using D = void* (*)(void*, void*, void*, void*);
  void* info = reinterpret_cast<A>(send)(get_class("NSProcessInfo"), sel("processInfo"));
  void* name = reinterpret_cast<B>(send)(get_class("NSString"), sel("stringWithUTF8String:"), app_name.c_str());
  reinterpret_cast<C>(send)(info, sel("setProcessName:"), name);
  void* bundle = reinterpret_cast<A>(send)(get_class("NSBundle"), sel("mainBundle"));
  if (!bundle) return;
  void* dict = reinterpret_cast<A>(send)(bundle, sel("infoDictionary"));
  for (const char* key : {"CFBundleName", "CFBundleDisplayName"}) {
    void* k = reinterpret_cast<B>(send)(get_class("NSString"), sel("stringWithUTF8String:"), key);
    reinterpret_cast<D>(send)(dict, sel("setObject:forKey:"), name, k);
  }
}

void DEVOZO::_apply_macos_theme_appearance(const std::string& theme_name) {
  if (!is_macos()) return;
  void* lib = ::dlopen("/usr/lib/libobjc.A.dylib", RTLD_NOW);
  if (!lib) return;
  using GetClass = void* (*)(const char*);
  using RegSel = void* (*)(const char*);
  auto get_class = reinterpret_cast<GetClass>(::dlsym(lib, "objc_getClass"));
  auto sel = reinterpret_cast<RegSel>(::dlsym(lib, "sel_registerName"));
  void* send = ::dlsym(lib, "objc_msgSend");
  if (!get_class || !sel || !send) return;
  void* app_class = get_class("NSApplication");
  void* appearance_class = get_class("NSAppearance");
  void* string_class = get_class("NSString");
  if (!app_class || !appearance_class || !string_class) return;
  using A = void* (*)(void*, void*);
  using B = void* (*)(void*, void*, const char*);
  using C = void* (*)(void*, void*, void*);
  void* app = reinterpret_cast<A>(send)(app_class, sel("sharedApplication"));
  if (!app) return;
  const char* name = theme_name == "darkly" ? "NSAppearanceNameDarkAqua" : "NSAppearanceNameAqua";
  void* ns_name = reinterpret_cast<B>(send)(string_class, sel("stringWithUTF8String:"), name);
  if (!ns_name) return;
  void* appearance = reinterpret_cast<C>(send)(appearance_class, sel("appearanceNamed:"), ns_name);
  reinterpret_cast<C>(send)(app, sel("setAppearance:"), appearance);
}

void DEVOZO::_set_icon() {
  if (!options_.image_reader) {
    std::cout << "Pillow not installed. Cannot set application icon." << std::endl;
    return;
  }
  auto& t = tk();
  try {
    const std::string photo = t("image", "create", "photo", "-data", base64(kIconPng, kIconPngSize));
    t("wm", "iconphoto", ".", photo);
    return;
  } catch (const std::exception&) {
    // the embedded copy failed: try the installed file
  }
  try {
    const std::string photo = t("image", "create", "photo", "-file", icon_path());
    t("wm", "iconphoto", ".", photo);
  } catch (const std::exception& e) {
    std::cout << "Error loading icon: " << e.what() << std::endl;
  }
}

void DEVOZO::_configure_tk_scrollbar(const std::string& scrollbar, const std::string& thumb_bg,
                                     const std::string& active_bg, const std::string& trough_bg,
                                     const std::string& border_color) {
  if (scrollbar.empty() || !tk_->exists(scrollbar)) return;
  try {
    tk()(scrollbar, "configure", "-bg", thumb_bg, "-activebackground", active_bg, "-troughcolor", trough_bg, "-relief",
         "flat", "-bd", 0, "-highlightthickness", 0, "-highlightbackground", border_color, "-highlightcolor",
         border_color, "-elementborderwidth", 0, "-activerelief", "flat");
  } catch (const std::exception&) {
    // a themed scrollbar has none of these options
  }
}

void DEVOZO::_replace_scrolled_text_vbar(const std::string& text_widget) {
  try {
    if (text_widget.empty() || !tk_->exists(text_widget)) return;
    auto it = vbar.find(text_widget);
    if (it == vbar.end() || it->second.empty() || !tk_->exists(it->second)) return;
    if (tk()("winfo", "class", it->second) == "TScrollbar") return;
    tk()("destroy", it->second);
    const std::string bar = text_widget + ".vbar";
    tk()("ttk::scrollbar", bar, "-orient", "vertical", "-command", text_widget + " yview");
    tk()("pack", bar, "-side", "right", "-fill", "y");
    tk()(text_widget, "configure", "-yscrollcommand", bar + " set");
    it->second = bar;
  } catch (const std::exception&) {
  }
}

namespace {

// One auto-hide binding: the scrollbar shows only while part of the widget's content is out of
// view. Its state lives here, in the widget's yscrollcommand, and nowhere else.
struct AutohideBinding {
  DEVOZO* window;
  std::string scrollbar, manager;
  std::optional<std::pair<std::string, std::string>> pack_restore_kwargs;  // side, fill
  bool is_visible = true;
  std::function<void()> on_toggle;

  void _set_visibility(const std::string& first, const std::string& last) {
    auto& t = window->tk();
    try {
      t(scrollbar, "set", first, last);  // the slider follows the view also while hidden
    } catch (const std::exception&) {
    }
    const std::optional<double> lo = try_py_float(first), hi = try_py_float(last);
    const bool should_show = lo && hi && !(*lo <= 0.0 && *hi >= 1.0);
    if (should_show == is_visible) return;
    if (manager == "grid") {
      if (should_show) {
        t("grid", scrollbar);
      } else {
        t("grid", "remove", scrollbar);
      }
    } else if (manager == "pack") {
      if (should_show) {
        t("pack", scrollbar, "-side", pack_restore_kwargs->first, "-fill", pack_restore_kwargs->second);
      } else {
        t("pack", "forget", scrollbar);
      }
    }
    is_visible = should_show;
    if (on_toggle) {
      try {
        window->tk().after_idle(on_toggle);
      } catch (const std::exception&) {
      }
    }
  }
};

}  // namespace

void DEVOZO::_bind_autohide_vertical_scrollbar(const std::string& widget, const std::string& scrollbar,
                                               std::function<void()> on_toggle) {
  if (widget.empty() || scrollbar.empty()) return;
  try {
    auto binding = std::make_shared<AutohideBinding>();
    binding->window = this;
    binding->scrollbar = scrollbar;
    binding->manager = tk()("winfo", "manager", scrollbar);
    if (binding->manager == "pack") {
      std::string side = "right", fill = "y";
      try {
        const auto info = tk_->split_list(tk()("pack", "info", scrollbar));
        for (size_t i = 0; i + 1 < info.size(); i += 2) {
          if (info[i] == "-side") side = info[i + 1];
          if (info[i] == "-fill") fill = info[i + 1];
        }
      } catch (const std::exception&) {
      }
      binding->pack_restore_kwargs = std::pair(side, fill);
    }
    binding->on_toggle = std::move(on_toggle);
    const std::string update = tk_->create_command(
        [binding](const tk::Args& a) {
          binding->_set_visibility(a.size() > 0 ? a[0] : "", a.size() > 1 ? a[1] : "");
          return std::string();
        },
        "autohide");
    tk()(widget, "configure", "-yscrollcommand", update);
    tk_->after_idle([this, widget, update] {
      const auto view = tk_->split_list(tk()(widget, "yview"));
      if (view.size() == 2) tk()(update, view[0], view[1]);
    });
  } catch (const std::exception&) {
  }
}

void DEVOZO::_apply_theme_colors() {
  auto& t = tk();
  const std::string theme = var(theme_var);
  _apply_macos_theme_appearance(theme);
  const Palette& p = palette_of(theme);
  auto c = [&](const char* k) { return p.at(k); };
  try {
    t(".", "configure", "-bg", c("root_bg"));
  } catch (const std::exception&) {
  }
  for (const std::string& pw : {editor_output_paned, top_row_paned, bottom_row_paned}) {
    if (pw.empty() || !tk_->exists(pw)) continue;
    try {
      t(pw, "configure", "-bg", c("paned_bg"), "-bd", 0, "-relief", "flat", "-sashrelief", "flat");
    } catch (const std::exception&) {
    }
  }
  for (const std::string& w : {model_text, data_text}) {
    if (w.empty()) continue;
    t(w, "configure", "-bg", c("editor_bg"), "-fg", c("editor_fg"), "-insertbackground", c("caret_fg"), "-relief",
      "flat", "-bd", 0, "-highlightbackground", c("inset_border"), "-highlightcolor", c("inset_border"));
  }
  if (!output_text.empty()) {
    t(output_text, "configure", "-bg", c("output_bg"), "-fg", c("output_fg"), "-relief", "flat", "-bd", 0,
      "-highlightbackground", c("inset_border"), "-highlightcolor", c("inset_border"));
  }
  try {
    auto style = [&](std::vector<std::string> w) {
      w.insert(w.begin(), "ttk::style");
      t.call(w);
    };
    style({"configure", "Editor.TFrame", "-background", c("editor_bg")});
    style({"configure", "Sidebar.TFrame", "-background", c("sidebar_bg")});
    style({"configure", "SidebarSection.TLabel", "-background", c("sidebar_bg"), "-foreground", c("sidebar_fg"),
           "-font", font_of(t, interface_font_family, 10, "bold")});
    style({"configure", "SidebarSubtle.TLabel", "-background", c("sidebar_bg"), "-foreground", c("sidebar_muted"),
           "-font", font_of(t, interface_font_family, 9)});
    for (const auto& [name, bg, fg] : {std::tuple{"GenaiMode.TButton", "root_bg", "sidebar_muted"},
                                       std::tuple{"GenaiModeActive.TButton", "list_select_bg", "sidebar_fg"}}) {
      style({"configure", name, "-background", c(bg), "-foreground", c(fg), "-borderwidth", "0", "-focusthickness",
             "0", "-padding", "10 5", "-font", interface_button_font});
      style({"map", name, "-background",
             t.merge_list({"active", c("list_select_bg"), "pressed", c("list_select_bg")})});
    }
    const auto button_layout = t.merge_list(_strip_focus_from_ttk_layout(t, t.split_list(t("ttk::style", "layout", "TButton"))));
    for (const std::string s : {"TButton", "GenaiMode.TButton", "GenaiModeActive.TButton"}) {
      style({"layout", s, button_layout});
    }
    style({"configure", "StatusBar.TFrame", "-background", c("status_bg")});
    style({"configure", "StatusBar.TLabel", "-background", c("status_bg"), "-foreground", c("status_fg"), "-font",
           interface_button_font});
    style({"configure", "StatusBarMeta.TLabel", "-background", c("status_bg"), "-foreground", c("status_meta_fg"),
           "-font", interface_button_font});
    style({"configure", "TScrollbar", "-background", c("ttk_scrollbar_bg"), "-troughcolor",
           c("ttk_scrollbar_trough_bg"), "-bordercolor", c("ttk_scrollbar_trough_bg"), "-darkcolor",
           c("ttk_scrollbar_bg"), "-lightcolor", c("ttk_scrollbar_bg"), "-arrowcolor", c("editor_fg"), "-gripcount",
           "0"});
    style({"map", "TScrollbar", "-background",
           t.merge_list({"active", c("ttk_scrollbar_active_bg"), "pressed", c("ttk_scrollbar_active_bg")}),
           "-arrowcolor", t.merge_list({"disabled", c("sidebar_muted"), "active", c("editor_fg")})});
  } catch (const std::exception&) {
  }
  if (has_status_bar()) {
    try {
      t(status_bar, "configure", "-style", "StatusBar.TFrame");
    } catch (const std::exception&) {
    }
  }
  if (!editor_notebook.empty()) {
    try {
      t(editor_notebook, "configure", "-style", "TNotebook", "-padding", 0);
    } catch (const std::exception&) {
    }
  }
  for (size_t i = 0; i < status_bar_labels.size(); ++i) {
    try {
      t(status_bar_labels[i], "configure", "-style", i == 0 ? "StatusBar.TLabel" : "StatusBarMeta.TLabel");
    } catch (const std::exception&) {
    }
  }
  const auto classic = [&](const std::string& bar) {
    _configure_tk_scrollbar(bar, c("scrollbar_thumb_bg"), c("scrollbar_active_bg"), c("scrollbar_trough_bg"),
                            c("inset_border"));
  };
  if (!genai_prompt_text.empty()) {
    t(genai_prompt_text, "configure", "-bg", c("editor_bg"), "-fg", c("editor_fg"), "-insertbackground",
      c("caret_fg"), "-relief", "flat", "-bd", 0, "-highlightbackground", c("inset_border"), "-highlightcolor",
      c("inset_border"));
    classic(vbar.count(genai_prompt_text) ? vbar[genai_prompt_text] : "");
  }
  if (!genai_attachment_listbox.empty()) {
    t(genai_attachment_listbox, "configure", "-bg", c("sidebar_bg"), "-fg", c("sidebar_fg"), "-selectbackground",
      c("list_select_bg"), "-selectforeground", c("sidebar_fg"), "-relief", "flat", "-bd", 0, "-highlightthickness",
      0);
  }
  if (!sessions_surface.empty()) {
    t(sessions_surface, "configure", "-bg", c("inset_border"), "-highlightbackground", c("inset_border"),
      "-highlightcolor", c("inset_border"));
    for (const auto& child : t.split_list(t("winfo", "children", sessions_surface))) {
      const std::string cls = t("winfo", "class", child);
      if (cls == "Scrollbar" || cls == "TScrollbar") classic(child);
    }
  }
  if (!request_listbox.empty()) {
    t(request_listbox, "configure", "-bg", c("sidebar_bg"), "-fg", c("sidebar_fg"), "-selectbackground",
      c("list_select_bg"), "-selectforeground", c("sidebar_fg"), "-relief", "flat", "-bd", 0, "-highlightthickness",
      0);
  }
  for (const std::string& w : {model_text, data_text, output_text, genai_prompt_text}) {
    if (!w.empty() && vbar.count(w)) classic(vbar[w]);
  }
  for (const std::string& w : {model_text, data_text}) {
    if (w.empty()) continue;
    t(w, "tag", "configure", "ERROR", "-background", "#e06c75", "-foreground", c("error_fg"));
    if (!t.split_list(t(w, "tag", "ranges", "find_match")).empty())
      t(w, "tag", "configure", "find_match", "-foreground", theme == "darkly" ? "#212529" : "");
  }
  for (const auto& dialog : _find_dialogs) {
    if (tk_->exists(dialog->dlg)) t(dialog->dlg, "configure", "-background", t("ttk::style", "lookup", ".", "-background"));
  }
}

void DEVOZO::set_theme(const std::string& theme_name) {
  if (theme_name != "flatly" && theme_name != "darkly") return;
  set_var(theme_var, theme_name);
  try {
    tk()("ttk::style", "theme", "use", theme_name);
    configure_theme_base(tk(), theme_name);
    style_theme = theme_name;
  } catch (const std::exception&) {
    _create_style(theme_name);
  }
  _apply_theme_colors();
  try {
    tk_->update_idletasks();
  } catch (const std::exception&) {
  }
  highlight(model_text, false);
  highlight(data_text, true);
  _save_settings();
}

std::function<void()> DEVOZO::_make_theme_cmd(const std::string& theme) {
  return [this, theme] { tk_->after_idle([this, theme] { set_theme(theme); }); };
}

void DEVOZO::_change_font_size(int size) {
  current_font_size = size;
  try {
    set_var(font_size_var, std::to_string(size));
  } catch (const std::exception&) {
  }
  auto& t = tk();
  const std::string editor_font = font_of(t, editor_font_family, size);
  const std::string output_font = font_of(t, editor_font_family, size > 10 ? size - 1 : size);
  t(model_text, "configure", "-font", editor_font);
  t(data_text, "configure", "-font", editor_font);
  t(output_text, "configure", "-font", output_font);
  if (!genai_prompt_text.empty()) t(genai_prompt_text, "configure", "-font", editor_font);
  t(model_text, "tag", "configure", "COMMENT", "-font", font_of(t, editor_font_family, size, "italic"));
  _update_caret_position(_get_active_editor());  // the fields of the editor in view
  _apply_theme_colors();
  _sync_genai_mode_width();
  _save_settings();
}

std::function<void()> DEVOZO::_make_change_font_cmd(int size) {
  return [this, size] { _change_font_size(size); };
}

}  // namespace tessel::workbench
