// Output sessions: the list panel, opening a session and appending to it. The history file,
// restore and the list's commands come later; sessions live in memory here.
#include <sys/time.h>

#include <ctime>

#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

std::string local_time_id() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  const time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char us[16];
  std::snprintf(us, sizeof us, ".%06ld", static_cast<long>(tv.tv_usec));
  return std::string(buf) + us;
}

}  // namespace

void DEVOZO::_setup_sessions_panel(const std::string& parent) {
  auto& t = tk();
  genai_sessions_panel = parent + ".sessions";
  t("ttk::frame", genai_sessions_panel, "-style", "Sidebar.TFrame", "-width", _side_panel_width, "-padding", 0);
  t("pack", "propagate", genai_sessions_panel, 0);
  t("grid", "propagate", genai_sessions_panel, 0);
  const std::string title = genai_sessions_panel + ".title";
  t("ttk::label", title, "-text", "Output sessions", "-style", "SidebarSection.TLabel");
  t("pack", title, "-side", "top", "-anchor", "w", "-padx", 8, "-pady", "6 4");
  sessions_surface = genai_sessions_panel + ".surface";
  t("frame", sessions_surface, "-bd", 0, "-highlightthickness", 1);
  t("pack", sessions_surface, "-fill", "both", "-expand", 1, "-padx", 6, "-pady", "0 6");
  request_listbox = sessions_surface + ".list";
  const std::string bar = sessions_surface + ".vbar";
  t("listbox", request_listbox, "-exportselection", 0, "-height", 10, "-activestyle", "none");
  t("ttk::scrollbar", bar, "-orient", "vertical", "-command", request_listbox + " yview");
  t(request_listbox, "configure", "-yscrollcommand", bar + " set");
  t("grid", request_listbox, "-row", 0, "-column", 0, "-sticky", "nsew");
  t("grid", bar, "-row", 0, "-column", 1, "-sticky", "ns");
  t("grid", "columnconfigure", sessions_surface, 0, "-weight", 1);
  t("grid", "rowconfigure", sessions_surface, 0, "-weight", 1);
  t(parent, "add", genai_sessions_panel, "-minsize", 180);
}

std::string DEVOZO::_begin_new_output_session(const std::string& header) {
  std::string id = local_time_id();
  while (_output_sessions.count(id)) id = local_time_id();
  _output_sessions[id] = header.empty() ? std::string() : header + "\n";
  _output_session_ids.insert(_output_session_ids.begin(), id);
  try {
    tk()(request_listbox, "insert", 0, header.empty() ? id : header);
    tk()(request_listbox, "selection", "clear", 0, "end");
    tk()(request_listbox, "selection", "set", 0);
  } catch (const std::exception&) {
  }
  _current_output_session_id = id;
  _show_output_session(id);
  _save_session();
  return id;
}

void DEVOZO::_append_output(const std::string& text, const std::optional<std::string>& session_id) {
  std::optional<std::string> sid = session_id ? session_id : _current_output_session_id;
  if (!sid || !_output_sessions.count(*sid)) sid = _begin_new_output_session("");
  _output_sessions[*sid] += text;
  if (sid == _viewing_output_session_id && !output_text.empty() && tk_->exists(output_text)) {
    tk()(output_text, "configure", "-state", "normal");
    tk()(output_text, "insert", "end", text);
    tk()(output_text, "see", "end");
    tk()(output_text, "configure", "-state", "disabled");
  }
  _save_session();
}

void DEVOZO::_show_output_session(const std::string& session_id) {
  _viewing_output_session_id = session_id;
  if (output_text.empty() || !tk_->exists(output_text)) return;
  tk()(output_text, "configure", "-state", "normal");
  tk()(output_text, "delete", "1.0", "end");
  tk()(output_text, "insert", "end", _output_sessions[session_id]);
  tk()(output_text, "configure", "-state", "disabled");
}

// The session file comes with the history; nothing is written or read here yet.
void DEVOZO::_save_session() {}
void DEVOZO::_load_session() {}

void DEVOZO::new_session() {
  if (_ensure_no_active_operation("New Session")) status_var.set("New Session is not available in this build yet.");
}

}  // namespace tessel::workbench
