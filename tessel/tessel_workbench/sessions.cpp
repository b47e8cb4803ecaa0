// Output sessions: the store, the list panel, opening and showing a session, appending to it,
// the session file (one coalesced idle-time write) and its restore at start-up.
#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "tessel/pylog/pylog.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

namespace fs = std::filesystem;

std::string local_time(int64_t micros, const char* format) {
  const time_t secs = static_cast<time_t>(micros / 1000000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

int64_t now_micros() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::string utc_iso_now() {
  const int64_t micros = now_micros();
  const time_t secs = static_cast<time_t>(micros / 1000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros % 1000000 != 0) {
    char us[16];
    std::snprintf(us, sizeof us, ".%06lld", static_cast<long long>(micros % 1000000));
    out += us;
  }
  return out + "+00:00";
}

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

logging::Logger& log() { return logging::getLogger("tessel_workbench"); }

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

std::string DEVOZO::_label_for_output_session(const std::string& header) const {
  std::string h = header;
  h.erase(0, h.find_first_not_of(" \t\n\r\f\v"));
  h.erase(h.find_last_not_of(" \t\n\r\f\v") + 1);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::vector<std::pair<std::string, std::string>> rules = {{"genai: generating", "Generate"},
                                                                         {"genai: requesting feedback", "Ask"},
                                                                         {"solve:", "Solve"},
                                                                         {"export model", "Export"},
                                                                         {"genai:", "GenAI"}};
  for (const auto& [prefix, label] : rules)
    if (h.rfind(prefix, 0) == 0) return label;
  return "Session";
}

std::string DEVOZO::_make_output_session_display(const std::string& timestamp, const std::string& label,
                                                 const std::optional<std::string>& exclude_session_id) const {
  const std::string base = timestamp + " \u2022 " + label;
  std::set<std::string> taken;
  for (const auto& [id, row] : _output_session_display)
    if (id != exclude_session_id) taken.insert(row);
  if (!taken.count(base)) return base;
  for (int n = 2;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")";
    if (!taken.count(candidate)) return candidate;
  }
}

void DEVOZO::_snapshot_output_session_artifacts(const std::string& session_id) {
  Value snap = Value::dict();
  try {
    snap.set("model_text", tk()(model_text, "get", "1.0", "end-1c"));
    snap.set("data_text", tk()(data_text, "get", "1.0", "end-1c"));
  } catch (const std::exception&) {
  }
  _output_session_artifacts[session_id] = snap;
}

std::string DEVOZO::_begin_new_output_session(const std::string& header) {
  // Ids strictly increase, also for two sessions within one clock tick.
  const int64_t micros = std::max(now_micros(), _last_session_micros + 1);
  _last_session_micros = micros;
  const std::string timestamp = local_time(micros, "%Y-%m-%d %H:%M:%S");
  char us[16];
  std::snprintf(us, sizeof us, ".%06lld", static_cast<long long>(micros % 1000000));
  const std::string id = timestamp + us;
  const std::string label = _label_for_output_session(header);
  const std::string row = _make_output_session_display(timestamp, label);
  _output_sessions[id] = header.empty() ? std::string() : header + "\n";
  _output_session_display[id] = row;
  _output_session_label[id] = label;
  _output_session_timestamp[id] = timestamp;
  _snapshot_output_session_artifacts(id);
  _output_session_ids.insert(_output_session_ids.begin(), id);
  try {
    tk()(request_listbox, "insert", 0, row);
    tk()(request_listbox, "selection", "clear", 0, "end");
    tk()(request_listbox, "selection", "set", 0);
    tk()(request_listbox, "activate", 0);
  } catch (const std::exception&) {
  }
  _current_output_session_id = id;
  _viewing_output_session_id = id;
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
  if (!_current_output_session_id) _current_output_session_id = session_id;
  if (!output_text.empty() && tk_->exists(output_text)) {
    const auto it = _output_sessions.find(session_id);
    tk()(output_text, "configure", "-state", "normal");
    tk()(output_text, "delete", "1.0", "end");
    tk()(output_text, "insert", "end", it == _output_sessions.end() ? std::string() : it->second);
    tk()(output_text, "configure", "-state", "disabled");
  }
  _save_session();
}

std::string DEVOZO::_session_file_path() const {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".tessel_session") : (cwd / ".tessel_session").string();
}

void DEVOZO::_save_session() {
  // Many appends in one turn of the event loop become one write of the latest state.
  if (_session_save_pending) return;
  _session_save_pending = true;
  try {
    tk_->after_idle([this] { _write_session_file(); });
  } catch (const std::exception&) {
    _write_session_file();
  }
}

void DEVOZO::_write_session_file() {
  _session_save_pending = false;
  try {
    const std::string path = _session_file_path();
    const std::string tmp = path + ".tmp";
    // Maps in the order the sessions were opened (the list is newest first).
    std::vector<std::string> order(_output_session_ids.rbegin(), _output_session_ids.rend());
    auto text_map = [&](const std::map<std::string, std::string>& m) {
      Value d = Value::dict();
      for (const auto& id : order)
        if (auto it = m.find(id); it != m.end()) d.set(id, it->second);
      for (const auto& [id, v] : m)
        if (!d.contains(id)) d.set(id, v);
      return d;
    };
    Value ids = Value::list();
    for (const auto& id : _output_session_ids) ids.append(id);
    Value artifacts = Value::dict();
    for (const auto& id : order)
      if (auto it = _output_session_artifacts.find(id); it != _output_session_artifacts.end()) artifacts.set(id, it->second);
    Value record = Value::dict();
    record.set("output_sessions", text_map(_output_sessions));
    record.set("output_session_ids", ids);
    record.set("output_session_display", text_map(_output_session_display));
    record.set("output_session_label", text_map(_output_session_label));
    record.set("output_session_timestamp", text_map(_output_session_timestamp));
    record.set("output_session_artifacts", artifacts);
    record.set("current_output_session_id", optional_text(_current_output_session_id));
    record.set("viewing_output_session_id", optional_text(_viewing_output_session_id));
    record.set("model_file", model_file && !model_file->empty() ? Value(*model_file) : Value());
    record.set("data_file", data_file && !data_file->empty() ? Value(*data_file) : Value());
    record.set("saved_at", utc_iso_now());
    json::DumpOptions opts;
    opts.indent = 2;
    opts.ensure_ascii = false;
    const std::string body = json::dumps(record, opts);
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << body;
      out.flush();
      if (!out) throw OSError("[Errno 28] cannot write: '" + tmp + "'");
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
      fs::remove(path, ec);
      fs::rename(tmp, path, ec);
    }
  } catch (const std::exception& e) {
    log().error(std::string("Failed to save .tessel_session\n") + e.what());
  }
}

void DEVOZO::_load_session() {
  const std::string path = _session_file_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  Value doc;
  try {
    doc = json::loads(core::read_text(path));
  } catch (const std::exception& e) {
    log().error(std::string("Failed to read .tessel_session\n") + e.what());
    // Set aside, never overwritten unread: the next save starts a new file.
    std::string aside = path + ".corrupt";
    for (int n = 2; fs::exists(aside, ec); ++n) aside = path + ".corrupt-" + std::to_string(n);
    fs::rename(path, aside, ec);
    if (!ec) log().warning("Unreadable .tessel_session kept as " + aside);
    return;
  }
  try {
    auto texts = [&](const char* key) {
      std::map<std::string, std::string> m;
      const Value v = doc.at(key);
      for (const auto& [k, val] : v.entries()) m[k.str()] = val.str();
      return m;
    };
    auto outputs = texts("output_sessions");
    std::vector<std::string> ids;
    for (const auto& v : doc.at("output_session_ids").items()) ids.push_back(v.str());
    auto display = texts("output_session_display");
    auto labels = texts("output_session_label");
    auto stamps = texts("output_session_timestamp");
    std::map<std::string, Value> artifacts;
    if (const Value* a = doc.find("output_session_artifacts"); a && !a->is_none()) {
      for (const auto& [k, v] : a->entries()) {
        if (!v.is_dict()) continue;
        Value snap = Value::dict();
        for (const char* part : {"model_text", "data_text"})
          if (v.contains(part)) snap.set(part, v.at(part).is_none() ? Value("") : Value(v.at(part).str()));
        artifacts[k.str()] = snap;
      }
    }
    _output_sessions = std::move(outputs);
    _output_session_ids = ids;
    _output_session_display = std::move(display);
    _output_session_label = std::move(labels);
    _output_session_timestamp = std::move(stamps);
    _output_session_artifacts = std::move(artifacts);
    if (const Value* c = doc.find("current_output_session_id"); c && !c->is_none()) _current_output_session_id = c->str();
    if (const Value* v = doc.find("viewing_output_session_id"); v && !v->is_none()) _viewing_output_session_id = v->str();
    const std::string sep = " \u2022 ";
    for (const auto& id : _output_session_ids) {
      const std::string row = _output_session_display.count(id) ? _output_session_display[id] : id;
      if (!_output_session_timestamp.count(id)) {
        const auto at = row.find(sep);
        _output_session_timestamp[id] = at == std::string::npos ? row : row.substr(0, at);
      }
      if (!_output_session_label.count(id)) {
        const std::string& t = _output_session_timestamp[id];
        const auto at = row.find(sep);
        _output_session_label[id] = !t.empty() && row.rfind(t + sep, 0) == 0 ? row.substr(t.size() + sep.size())
                                    : at != std::string::npos                ? row.substr(at + sep.size())
                                                                             : row;
      }
    }
    try {
      tk()(request_listbox, "delete", 0, "end");
      for (const auto& id : _output_session_ids)
        tk()(request_listbox, "insert", "end", _output_session_display.count(id) ? _output_session_display[id] : id);
      const auto viewed = _viewing_output_session_id
                              ? std::find(_output_session_ids.begin(), _output_session_ids.end(), *_viewing_output_session_id)
                              : _output_session_ids.end();
      if (viewed != _output_session_ids.end() || !_output_session_ids.empty()) {
        const auto row = viewed != _output_session_ids.end() ? viewed - _output_session_ids.begin() : 0;
        tk()(request_listbox, "selection", "clear", 0, "end");
        tk()(request_listbox, "selection", "set", row);
        tk()(request_listbox, "activate", row);
      }
    } catch (const std::exception&) {
    }
    std::optional<std::string> show = _viewing_output_session_id;
    if (!show && !_output_session_ids.empty()) show = _output_session_ids.front();
    if (show && tk_->exists(output_text)) {
      if (!_current_output_session_id) _current_output_session_id = show;
      _viewing_output_session_id = show;
      tk()(output_text, "configure", "-state", "normal");
      tk()(output_text, "delete", "1.0", "end");
      tk()(output_text, "insert", "end", _output_sessions.count(*show) ? _output_sessions[*show] : std::string());
      tk()(output_text, "see", "end");
      tk()(output_text, "configure", "-state", "disabled");
    }
    auto reopen = [&](const char* key, std::optional<std::string>& file, const std::string& editor,
                      const std::string& page, const std::string& title) {
      if (const Value* f = doc.find(key); f && !f->is_none()) {
        file = f->str();
        try {
          const std::string text = core::read_text(*file);
          tk()(editor, "delete", "1.0", "end");
          tk()(editor, "insert", "end", text);
        } catch (const std::exception&) {
          file.reset();
        }
      }
      try {
        const std::string name = file ? file->substr(file->find_last_of('/') == std::string::npos
                                                         ? 0
                                                         : file->find_last_of('/') + 1)
                                      : std::string();
        tk()(editor_notebook, "tab", page, "-text", file ? title + ": " + name : title);
      } catch (const std::exception&) {
      }
    };
    reopen("model_file", model_file, model_text, model_frame, "Model");
    reopen("data_file", data_file, data_text, data_frame, "Data");
  } catch (const std::exception& e) {
    log().error(std::string("Failed to restore session state from .tessel_session\n") + e.what());
  }
}

void DEVOZO::new_session() {
  if (_ensure_no_active_operation("New Session")) status_var.set("New Session is not available in this build yet.");
}

}  // namespace tessel::workbench
