// The menu bar, the Solve entry's run/stop switch, the help links and the keyboard shortcuts.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tessel/tessel_workbench/tessel_workbench.h"

extern char** environ;

namespace tessel::workbench {

const std::string DEVOZO::USER_GUIDE_URL =
    "https://github.com/tessel-opt/corvid/blob/main/docs/Tessel%20user%20guide.md";
const std::string DEVOZO::EXAMPLES_URL =
    "https://github.com/tessel-opt/corvid/blob/main/docs/Tessel%20examples%20overview.md";
const std::string DEVOZO::SITE_URL = "https://tessel-opt.github.io/corvid/";

void Dialogs::open_url(const std::string& url) {
  // An argument vector, never a shell: the address cannot become a command.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) throw OSError("[Errno " + std::to_string(rc) + "] " + std::strerror(rc) + ": 'xdg-open'");
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

std::string DEVOZO::_accel(const std::string& key) const { return std::string(is_macos() ? "Cmd" : "Ctrl") + "+" + key; }

void DEVOZO::_setup_menu() {
  auto& t = tk();
  menubar = ".menubar";
  t("menu", menubar);
  auto cmd = [&](const std::string& m, const std::string& label, std::function<void()> fn,
                 const std::string& accel = "") {
    std::vector<std::string> w = {m, "add", "command", "-label", label, "-command", command(std::move(fn))};
    if (!accel.empty()) {
      w.push_back("-accelerator");
      w.push_back(accel);
    }
    t.call(w);
  };
  auto sep = [&](const std::string& m) { t(m, "add", "separator"); };
  auto submenu = [&](const std::string& path) { t("menu", path, "-tearoff", "0"); };

  const std::string file = menubar + ".file";
  submenu(file);
  cmd(file, "New Model", [this] { new_model(); }, _accel("N"));
  cmd(file, "New Session", [this] { new_session(); });
  sep(file);
  cmd(file, "Open Model...", [this] { open_model(); });
  cmd(file, "Open Data...", [this] { open_data(); });
  sep(file);
  cmd(file, "Save", [this] { save_current_buffer(); }, _accel("S"));
  cmd(file, "Save As...", [this] { save_current_buffer_as(); });
  cmd(file, "Export model...", [this] { export_model(); });
  sep(file);
  cmd(file, "Exit", [this] { _on_close(); });
  t(menubar, "add", "cascade", "-label", "File", "-menu", file);

  const std::string edit = menubar + ".edit";
  submenu(edit);
  cmd(edit, "Undo", [this] { _undo(); }, _accel("Z"));
  cmd(edit, "Redo", [this] { _redo(); }, "Shift+" + _accel("Z"));
  sep(edit);
  cmd(edit, "Find...", [this] { _open_find_replace_dialog(); }, _accel("F"));
  cmd(edit, "Replace...", [this] { _open_find_replace_dialog(true); });
  t(menubar, "add", "cascade", "-label", "Edit", "-menu", edit);

  run_menu = menubar + ".solve";
  submenu(run_menu);
  cmd(run_menu, "Solve Model", [this] { run_model(); }, _accel("R"));
  const std::string solver_menu = run_menu + ".solver";
  submenu(solver_menu);
  const std::string refresh = command([this] { _refresh_status_context(); });
  t(solver_menu, "add", "radiobutton", "-label", "Gurobi", "-variable", solver, "-value", "gurobi", "-command",
    refresh);
  t(solver_menu, "add", "radiobutton", "-label", "Scipy (HiGHS)", "-variable", solver, "-value", "scipy",
    "-command", refresh);
  t(run_menu, "add", "cascade", "-label", "Solver", "-menu", solver_menu);
  t(menubar, "add", "cascade", "-label", "Solve", "-menu", run_menu);

  genai_menu = menubar + ".genai";
  submenu(genai_menu);
  t(genai_menu, "add", "command", "-label", "Loading models...", "-state", "disabled");
  t(menubar, "add", "cascade", "-label", "GenAI", "-menu", genai_menu);

  const std::string settings = menubar + ".settings";
  submenu(settings);
  const std::string font = settings + ".font";
  submenu(font);
  const std::vector<std::pair<int, std::string>> sizes = {
      {10, "Small (10)"}, {12, "Medium (12)"}, {14, "Large (14)"}, {16, "Extra Large (16)"}};
  for (const auto& [size, label] : sizes) {
    t(font, "add", "radiobutton", "-label", label, "-variable", font_size_var, "-value", size, "-command",
      command(_make_change_font_cmd(size)));
  }
  t(settings, "add", "cascade", "-label", "Font Size", "-menu", font);
  const std::string theme = settings + ".theme";
  submenu(theme);
  t(theme, "add", "radiobutton", "-label", "Light (Flatly)", "-variable", theme_var, "-value", "flatly", "-command",
    command(_make_theme_cmd("flatly")));
  t(theme, "add", "radiobutton", "-label", "Dark (Darkly)", "-variable", theme_var, "-value", "darkly", "-command",
    command(_make_theme_cmd("darkly")));
  t(settings, "add", "cascade", "-label", "Theme", "-menu", theme);
  t(menubar, "add", "cascade", "-label", "Settings", "-menu", settings);

  const std::string help = menubar + ".help";
  submenu(help);
  cmd(help, "User Guide", [this] { _open_url(USER_GUIDE_URL); });
  cmd(help, "Examples", [this] { _open_url(EXAMPLES_URL); });
  cmd(help, "GitHub", [this] { _open_url(SITE_URL); });
  sep(help);
  cmd(help, "About", [this] { show_about(); });
  t(menubar, "add", "cascade", "-label", "Help", "-menu", help);

  t(".", "configure", "-menu", menubar);
}

std::optional<int> DEVOZO::_find_run_stop_menu_index() {
  if (run_menu.empty()) return std::nullopt;
  try {
    const std::string end = tk()(run_menu, "index", "end");
    if (end == "none" || end.empty()) return std::nullopt;
    const int last = std::stoi(end);
    for (int i = 0; i <= last; ++i) {
      std::string label;
      try {
        label = tk()(run_menu, "entrycget", i, "-label");
      } catch (const tk::TclError&) {
        continue;  // separators and tear-offs have no label
      }
      if (label == "Solve Model" || label == "Stop Model") return i;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void DEVOZO::_set_run_menu_running(bool running) {
  const auto idx = _find_run_stop_menu_index();
  if (!idx) return;
  // One command each for the window's life: a switch per solve must not add Tcl commands.
  if (run_model_cmd_.empty()) run_model_cmd_ = command([this] { run_model(); });
  if (stop_model_cmd_.empty()) stop_model_cmd_ = command([this] { stop_model(); });
  if (running) {
    tk()(run_menu, "entryconfigure", *idx, "-label", "Stop Model", "-command", stop_model_cmd_, "-accelerator", "");
  } else {
    tk()(run_menu, "entryconfigure", *idx, "-label", "Solve Model", "-command", run_model_cmd_, "-accelerator",
         _accel("R"));
  }
}

void DEVOZO::_open_url(const std::string& url) {
  try {
    dialogs().open_url(url);
  } catch (const std::exception& e) {
    const auto* py = dynamic_cast<const PyError*>(&e);
    const std::string type = py ? py->type_name() : "Error";
    dialogs().showerror(tk(), "Open URL", "Failed to open URL:\n" + url + "\n\n" + type);
  }
}

void DEVOZO::_bind_shortcuts() {
  const std::vector<std::pair<std::string, std::function<std::string()>>> keys = {
      {"s", [this] { return save_current_buffer(); }},
      {"n", [this] { return _new_model_shortcut(); }},
      {"r", [this] { return _run_model_shortcut(); }},
      {"g", [this] { return _genai_generate_shortcut(); }},
      {"i", [this] { return _genai_feedback_shortcut(); }},
      {"e", [this] { return _genai_solve_and_explain_shortcut(); }},
      {"f", [this] { return _find_shortcut(); }},
  };
  // The "all" tag runs after a widget's class tag, and the Text class acts on some of these keys
  // (Ctrl+I inserts a Tab), so the text widgets get the shortcuts on their class tag, before its
  // own bindings, ending the key press there.
  std::vector<std::string> modifiers = {"Control"};
  if (is_macos()) modifiers.push_back("Command");
  for (const std::string& mod : modifiers) {
    for (const auto& [key, fn] : keys) {
      bind("all", "<" + mod + "-" + key + ">", fn);
      bind("Text", "<" + mod + "-" + key + ">", [fn] {
        fn();
        return std::string("break");
      });
    }
  }
}

std::string DEVOZO::_new_model_shortcut() {
  new_model();
  return "break";
}

std::string DEVOZO::_run_model_shortcut() {
  if (!(_solver_process && _solver_process->is_alive())) run_model();
  return "break";
}

std::string DEVOZO::_find_shortcut() {
  _open_find_replace_dialog(false);
  return "break";
}

std::string DEVOZO::_undo_shortcut() {
  _undo();
  return "break";
}

std::string DEVOZO::_redo_shortcut() {
  _redo();
  return "break";
}

}  // namespace tessel::workbench
