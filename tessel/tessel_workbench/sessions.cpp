// Output sessions: the store, the list panel, opening and showing a session, appending to it,
// the session file (one coalesced idle-time write) and its restore at start-up.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "tessel/genai/genai.h"
#include "tessel/pylog/pylog.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

namespace fs = std::filesystem;

// The fraction of a second is cut off here, so callers that need it append it themselves. The
// formatted result must fit in 64 bytes with its terminator; the session timestamp format takes 19
// characters.
std::string local_time(int64_t micros, const char* format) {
  const time_t secs = static_cast<time_t>(micros / 1000000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// This is wall-clock time, which can step backwards when the clock is adjusted, so code that needs
// rising values must enforce that itself, as _begin_new_output_session does. The seconds are
// widened to 64 bits before the multiplication so that the product does not overflow.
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
  // A whole second is written without a fraction, and otherwise six digits are padded with zeros:
  // 42 microseconds past the second gives ".000042+00:00", an exact second just "+00:00".
  if (micros % 1000000 != 0) {
    char us[16];
    std::snprintf(us, sizeof us, ".%06lld", static_cast<long long>(micros % 1000000));
    out += us;
  }
  return out + "+00:00";
}

// An absent id stays distinct from an empty one in the saved record.
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

logging::Logger& log() { return logging::getLogger("tessel_workbench"); }

// Names of global Tcl commands. _setup_sessions_panel registers them and
// _populate_request_context_menu puts them into the menu entries, so both sides must use the same
// constant or the entry calls a command that does not exist.
const char* const kPreviewCmd = "::tessel_session_preview";
const char* const kDiffCmd = "::tessel_session_diff";
const char* const kRestoreCmd = "::tessel_session_restore";
const char* const kRenameCmd = "::tessel_session_rename";
const char* const kDeleteCmd = "::tessel_session_delete";

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which gives one per
// character: "é" is the two bytes C3 A9 and counts as 1. Input that is valid UTF-8 is assumed.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Tk's text widget keeps a newline of its own at the end, and a "get 1.0 end" returns it. The loop
// takes off the whole run of newlines, so blank lines at the end of an editor are not part of a
// snapshot either.
std::string without_trailing_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// v with every text in it (a dict's keys too) passed through the key mask.
Value without_keys(const Value& v) {
  // Recurses through lists and dicts and builds new containers, leaving v itself untouched. Values
  // of other kinds fall through to the end and come back unchanged.
  if (v.is_str()) return Value(genai::scrub_secrets(v.as_str()));
  if (v.is_list()) {
    Value out = Value::list();
    for (const Value& item : v.items()) out.append(without_keys(item));
    return out;
  }
  if (v.is_dict()) {
    Value out = Value::dict();
    for (const auto& [k, item] : v.entries()) out.set(without_keys(k), without_keys(item));
    return out;
  }
  return v;
}

// Tk lays a wrapped line out from its start again for every display line it passes while it
// scrolls, so one line of 100,000 characters stalls the window for minutes. The output pane
// therefore shows a longer line in rows of at most this many characters; the session keeps the
// text as it was written.
constexpr size_t kShownLineLimit = 4000;

// text as the pane shows it, when the pane's last line already holds `column` characters.
std::string shown_output(std::string_view text, size_t column) {
  // The column is counted in characters and carried in from the pane, so a line that arrives in
  // several pieces is broken at the same places as one that arrives whole. With column 3990 and 20
  // more characters, 10 complete the row, a newline follows, and the other 10 start the next row.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Continuation bytes are copied without being counted or tested against the limit, so a row
    // break cannot fall inside a multi-byte character.
    const bool starts_char = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (c == '\n') {
      column = 0;
    } else if (starts_char) {
      // The test comes before the character is added, so a row of exactly 4000 characters gets its
      // break only once a further character follows. If the text's own newline comes next instead,
      // it resets the column and no blank row appears.
      if (column == kShownLineLimit) {
        out += '\n';
        column = 0;
      }
      ++column;
    }
    out += c;
  }
  return out;
}

// Puts text into the output pane, after what it shows or in place of it, and scrolls to its end.
// A key is never shown, also one stored by an older version.
void put_output(tk::Interp& t, const std::string& pane, const std::string& text, bool replace) {
  // A disabled text widget ignores insert and delete, even from the program, so the pane is
  // enabled for the change and locked again at the end.
  t(pane, "configure", "-state", "normal");
  size_t column = 0;
  if (replace) {
    t(pane, "delete", "1.0", "end");
  } else {
    // "end-1c" is the position before Tk's own final newline, so this counts the characters
    // already on the last line. After a replace the pane is empty and the column stays 0.
    column = static_cast<size_t>(std::stoll(t(pane, "count", "-chars", "end-1c linestart", "end-1c")));
  }
  // The key mask must run before the text is split into rows: a row break placed inside a key
  // would keep the mask from recognising it.
  t(pane, "insert", "end", shown_output(genai::scrub_secrets(text), column));
  t(pane, "see", "end");
  t(pane, "configure", "-state", "disabled");
}

// Removes the temporary files of session saves that never finished (the writer was killed):
// those of write_replacing's pattern whose lock nobody holds.
void remove_stale_temps(const std::string& path) {
  const fs::path p(path);
  const std::string prefix = p.filename().string() + ".tmp.";
  std::error_code ec;
  // The error-code forms of the iterator are used so that an unreadable directory ends the sweep
  // quietly instead of stopping start-up.
  for (fs::directory_iterator it(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name must be the prefix plus exactly six more characters. For ".tessel_session" the
    // prefix ".tessel_session.tmp." has 20 characters, so names of 26 qualify and other files
    // beside it are left alone.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code kind_ec;
    if (!fs::is_regular_file(it->symlink_status(kind_ec))) continue;
    // The entry may have been swapped since the check above: O_NOFOLLOW refuses a link, and
    // O_NONBLOCK keeps the open from hanging on a FIFO.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A writer still at work holds the lock, so the non-blocking attempt fails and its file stays.
    // The lock of a killed process is released by the system, which is how an abandoned file is
    // told apart. The name is removed while the lock is held here, and closing the descriptor
    // gives the lock up.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
    ::close(fd);
  }
}

}  // namespace

// Builds the widgets from the outside in, since Tk needs a parent to exist before its children,
// and stores their paths in members that the other session methods use. Those methods assume that
// row i of the listbox shows the session _output_session_ids[i].
void DEVOZO::_setup_sessions_panel(const std::string& parent) {
  auto& t = tk();
  genai_sessions_panel = parent + ".sessions";
  t("ttk::frame", genai_sessions_panel, "-style", "Sidebar.TFrame", "-width", _side_panel_width, "-padding", 0);
  // Without this the frame would resize itself to fit the listbox and its requested width would
  // have no effect.
  t("grid", "propagate", genai_sessions_panel, 0);
  t(parent, "add", genai_sessions_panel, "-minsize", 180);
  t("grid", "columnconfigure", genai_sessions_panel, 0, "-weight", 1);
  t("grid", "rowconfigure", genai_sessions_panel, 0, "-weight", 1);
  sessions_surface = genai_sessions_panel + ".surface";
  t("frame", sessions_surface, "-bd", 0, "-highlightthickness", 1);
  t("grid", sessions_surface, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 5, "-pady", 5);
  t("grid", "columnconfigure", sessions_surface, 0, "-weight", 1);
  t("grid", "rowconfigure", sessions_surface, 0, "-weight", 1);
  request_listbox = sessions_surface + ".list";
  const std::string bar = sessions_surface + ".vbar";
  // With exportselection on, selecting text in another widget would clear the selected row, and
  // the session commands read that row to find their target.
  t("listbox", request_listbox, "-exportselection", 0, "-height", 10, "-activestyle", "none");
  t("ttk::scrollbar", bar, "-orient", "vertical", "-command", request_listbox + " yview");
  t("grid", request_listbox, "-row", 0, "-column", 0, "-sticky", "nsew");
  t("grid", bar, "-row", 0, "-column", 1, "-sticky", "ns");
  // The scrollbar shows only while some rows are out of view.
  _bind_autohide_vertical_scrollbar(request_listbox, bar);
  bind(request_listbox, "<<ListboxSelect>>", [this] {
    _on_request_select();
    return std::string();
  });
  request_context_menu = ".request_context_menu";
  t("menu", request_context_menu, "-tearoff", 0);
  std::vector<std::string> sequences = {"<Button-3>"};
  // On macOS the right button can arrive as button 2, and a control-click also stands for a right
  // click.
  if (is_macos()) sequences.insert(sequences.end(), {"<Button-2>", "<Control-Button-1>"});
  for (const auto& seq : sequences) {
    // The arguments arrive in the order of the substitution list at the end of this call: y within
    // the listbox, which finds the row, then the screen x and y, which place the menu. The two
    // orders must be changed together.
    tk_->bind(request_listbox, seq, [this](const tk::Args& a) {
      ListClick click;
      click.y = std::stoi(a.at(0));
      click.x_root = std::stoi(a.at(1));
      click.y_root = std::stoi(a.at(2));
      _on_request_right_click(click);
      return std::string();
    }, false, {"%y", "%X", "%Y"});
  }
  // The menu's commands are made once: the menu is rebuilt on every right click.
  tk_->create_command_named(kPreviewCmd, [this](const tk::Args&) { _show_session_model_preview(); return std::string(); });
  tk_->create_command_named(kDiffCmd, [this](const tk::Args&) { _show_session_model_diff(); return std::string(); });
  tk_->create_command_named(kRestoreCmd, [this](const tk::Args&) { _restore_session_model(); return std::string(); });
  tk_->create_command_named(kRenameCmd, [this](const tk::Args&) { _rename_selected_request(); return std::string(); });
  tk_->create_command_named(kDeleteCmd, [this](const tk::Args&) { _delete_selected_request(); return std::string(); });
  _clear_pending_genai_revisions();
  _refresh_genai_panel_state();
}

void DEVOZO::_on_request_select() {
  try {
    const auto sel = tk_->split_list(tk()(request_listbox, "curselection"));
    // The event also fires when the selection is cleared. The pane then keeps the session it was
    // showing.
    if (sel.empty()) return;
    const int index = std::stoi(sel.front());
    if (index < 0 || index >= static_cast<int>(_output_session_ids.size())) return;
    const std::string id = _output_session_ids[index];
    _viewing_output_session_id = id;
    _show_output_session(id);
  } catch (const std::exception&) {
  }
}

std::optional<std::string> DEVOZO::_get_selected_request_session_id() {
  std::optional<int> index;
  try {
    const auto sel = tk_->split_list(tk()(request_listbox, "curselection"));
    if (!sel.empty()) index = std::stoi(sel.front());
  } catch (const std::exception&) {
  }
  // The row of the last right click stands in only when nothing is selected or the selection could
  // not be read. That remembered row can outlive a list that has since become shorter, hence the
  // range check that follows for both sources.
  if (!index) index = _last_request_popup_index;
  if (!index || *index < 0 || *index >= static_cast<int>(_output_session_ids.size())) return std::nullopt;
  return _output_session_ids[*index];
}

// Picks the session in three steps: the selected row, then the session in the pane, then the one
// receiving output. Unlike _get_selected_request_session_id it does not use the last right-clicked
// row. An id with no stored text gives an empty string, and trailing whitespace is stripped from
// the result.
std::string DEVOZO::_get_selected_output_session_text() {
  std::optional<std::string> id;
  try {
    const auto sel = tk_->split_list(tk()(request_listbox, "curselection"));
    if (!sel.empty()) {
      const int i = std::stoi(sel.front());
      if (i >= 0 && i < static_cast<int>(_output_session_ids.size())) id = _output_session_ids[i];
    }
  } catch (const std::exception&) {
  }
  if (!id || id->empty()) id = _viewing_output_session_id;
  if (!id || id->empty()) id = _current_output_session_id;
  if (!id || id->empty()) return "";
  const auto it = _output_sessions.find(*id);
  return it == _output_sessions.end() ? std::string() : std::string(py_rstrip(it->second));
}

void DEVOZO::_on_request_right_click(const std::optional<ListClick>& event) {
  if (!event) return;
  // A failure is held back so that the menu's grab is released first. A grab left behind would
  // keep sending mouse events to the menu and make the window seem frozen.
  std::exception_ptr failure;
  try {
    // "nearest" returns the closest row even for a click below the last one, and -1 when the list
    // is empty.
    const int row = std::stoi(tk()(request_listbox, "nearest", event->y));
    tk()(request_listbox, "selection", "clear", 0, "end");
    if (row >= 0) {
      tk()(request_listbox, "selection", "set", row);
      tk()(request_listbox, "activate", row);
      _last_request_popup_index = row;
    } else {
      _last_request_popup_index.reset();
    }
    // The selection has to be set before this call, because the session id looked up here comes
    // from it and decides which entries are enabled.
    _populate_request_context_menu(_get_selected_request_session_id());
    tk()("tk_popup", request_context_menu, event->x_root, event->y_root);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    tk()("grab", "release", request_context_menu);
  } catch (const std::exception&) {
  }
  if (failure) std::rethrow_exception(failure);
}

void DEVOZO::_populate_request_context_menu(const std::optional<std::string>& session_id) {
  auto& t = tk();
  try {
    t(request_context_menu, "delete", 0, "end");
  } catch (const std::exception&) {
  }
  const Value artifacts = _get_output_session_artifacts(session_id);
  // One stored half is enough to enable Preview, Diff and Restore, as each of them copes with a
  // missing model or data text. A session whose mapping is still empty gets them greyed out.
  const bool has = artifacts.contains("model_text") || artifacts.contains("data_text");
  const std::string state = has ? "normal" : "disabled";
  t(request_context_menu, "add", "command", "-label", "Preview", "-state", state, "-command", kPreviewCmd);
  t(request_context_menu, "add", "command", "-label", "Diff", "-state", state, "-command", kDiffCmd);
  t(request_context_menu, "add", "command", "-label", "Restore", "-state", state, "-command", kRestoreCmd);
  t(request_context_menu, "add", "separator");
  t(request_context_menu, "add", "command", "-label", "Change label", "-command", kRenameCmd);
  t(request_context_menu, "add", "command", "-label", "Delete Session", "-command", kDeleteCmd);
}

std::string DEVOZO::_label_for_output_session(const std::string& header) const {
  std::string h = header;
  // For a header of nothing but whitespace the search returns npos, so this erases the whole
  // string. The next search then also returns npos, npos + 1 wraps to 0, and erasing from 0 in an
  // empty string is valid.
  h.erase(0, h.find_first_not_of(" \t\n\r\f\v"));
  h.erase(h.find_last_not_of(" \t\n\r\f\v") + 1);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The first matching prefix wins, so the bare "genai:" must stay after the two longer rules that
  // begin with it. "GenAI: Generating model" is lowercased and becomes "Generate", while "GenAI:
  // other work" reaches the last rule and becomes "GenAI".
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
  // Rows are made unique because sessions can start within the same second with the same label. A
  // rename passes its own id to be left out, so that a session does not collide with its present
  // row; with no id given, each stored row counts as taken.
  const std::string base = timestamp + " \u2022 " + label;
  std::set<std::string> taken;
  for (const auto& [id, row] : _output_session_display)
    if (id != exclude_session_id) taken.insert(row);
  if (!taken.count(base)) return base;
  // Numbering starts at 2, since the row without a number is the first: "10:00:00 • Solve" is
  // followed by "10:00:00 • Solve (2)". The loop ends because the set of taken rows is finite.
  for (int n = 2;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")";
    if (!taken.count(candidate)) return candidate;
  }
}

Value DEVOZO::_get_output_session_artifacts(const std::optional<std::string>& session_id) const {
  // Returns a fresh dict in each case. A missing id, an unknown id and an entry that is not a dict
  // all give an empty one, so callers can go straight to contains and find. Pointers obtained from
  // find belong to this copy, and the caller must keep it while using them.
  Value out = Value::dict();
  if (!session_id || session_id->empty()) return out;
  const auto it = _output_session_artifacts.find(*session_id);
  if (it == _output_session_artifacts.end() || !it->second.is_dict()) return out;
  for (const auto& [k, v] : it->second.entries()) out.set(k, v);
  return out;
}

void DEVOZO::_record_output_session_artifacts(const std::optional<std::string>& session_id,
                                              const std::optional<std::string>& model_text,
                                              const std::optional<std::string>& data_text) {
  if (!session_id || session_id->empty()) return;
  // A new mapping each time: one handed out earlier never changes.
  Value snap = _get_output_session_artifacts(session_id);
  // An absent argument leaves the stored half as it was, so model and data can be recorded
  // separately. An empty string is a real value and replaces the earlier text.
  if (model_text) snap.set("model_text", *model_text);
  if (data_text) snap.set("data_text", *data_text);
  _output_session_artifacts[*session_id] = snap;
}

void DEVOZO::_snapshot_output_session_artifacts(const std::string& session_id) {
  // The widget paths are empty until the editors have been built, and a session begun before that
  // simply has no snapshot.
  if (session_id.empty() || model_text.empty() || data_text.empty()) return;
  _record_output_session_artifacts(session_id, without_trailing_newlines(tk()(model_text, "get", "1.0", "end")),
                                   without_trailing_newlines(tk()(data_text, "get", "1.0", "end")));
}

std::string DEVOZO::_begin_new_output_session(const std::string& header) {
  // Ids strictly increase, also for two sessions within one clock tick.
  const int64_t micros = std::max(now_micros(), _last_session_micros + 1);
  _last_session_micros = micros;
  const std::string timestamp = local_time(micros, "%Y-%m-%d %H:%M:%S");
  char us[16];
  // Zero padding keeps the fraction six digits wide: 42 microseconds gives ".000042". The id is
  // the displayed timestamp plus this fraction, so two sessions in one second share the timestamp
  // but not the id.
  std::snprintf(us, sizeof us, ".%06lld", static_cast<long long>(micros % 1000000));
  const std::string id = timestamp + us;
  const std::string label = _label_for_output_session(header);
  // The row must be computed before it is stored below, or the new session would find its own row
  // taken and be numbered (2).
  const std::string row = _make_output_session_display(timestamp, label);
  _output_sessions[id] = header.empty() ? std::string() : genai::scrub_secrets(header) + "\n";
  _output_session_display[id] = row;
  _output_session_label[id] = label;
  _output_session_timestamp[id] = timestamp;
  if (!_output_session_artifacts.count(id)) _output_session_artifacts[id] = Value::dict();
  _snapshot_output_session_artifacts(id);
  // The id goes to the front here and the row to index 0 of the listbox below, which keeps list
  // positions and ids in step with the newest session on top.
  _output_session_ids.insert(_output_session_ids.begin(), id);
  try {
    tk()(request_listbox, "insert", 0, row);
    tk()(request_listbox, "selection", "clear", 0, "end");
    tk()(request_listbox, "selection", "set", 0);
    tk()(request_listbox, "activate", 0);
  } catch (const std::exception&) {
  }
  // The current session receives output appended without an explicit id, and the viewed session is
  // the one in the pane. A new session takes both roles; selecting another row later moves just
  // the viewed one.
  _current_output_session_id = id;
  _viewing_output_session_id = id;
  _show_output_session(id);
  _save_session();
  return id;
}

void DEVOZO::_append_output(const std::string& text, const std::optional<std::string>& session_id) {
  const std::optional<std::string> sid = session_id && !session_id->empty() ? session_id : _current_output_session_id;
  // Without a session the text is dropped; so is late output of a session that was deleted, which
  // would otherwise live on unseen in the file.
  const bool listed = sid && (_output_sessions.count(*sid) ||
                              std::find(_output_session_ids.begin(), _output_session_ids.end(), *sid) !=
                                  _output_session_ids.end());
  if (listed) {
    const std::string kept = genai::scrub_secrets(text);
    // Output for a session that is not in the pane is still collected here and appears when that
    // session is shown. If the id is in the list but has no text yet, the index operator creates
    // an empty entry first.
    _output_sessions[*sid] += kept;
    if (sid == _viewing_output_session_id && !output_text.empty() && tk_->exists(output_text)) {
      put_output(tk(), output_text, kept, false);
    }
  }
  _save_session();
}

void DEVOZO::_show_output_session(const std::string& session_id) {
  if (!output_text.empty() && tk_->exists(output_text)) {
    const auto it = _output_sessions.find(session_id);
    // The text is put in place of the pane's old content, and an id without stored text empties
    // the pane.
    put_output(tk(), output_text, it == _output_sessions.end() ? std::string() : it->second, true);
  }
  _viewing_output_session_id = session_id;
  // Looking at an older session does not redirect running output to it. The shown session becomes
  // the receiver only when there is none, for example after the current one was deleted.
  if (!_current_output_session_id || _current_output_session_id->empty()) _current_output_session_id = session_id;
  _save_session();
}

// The path is worked out anew on each call, so the file follows the process's working directory.
// If that directory cannot be determined, the bare relative name is used.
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
    // If the idle callback cannot be scheduled, the state is written at once. That call also
    // clears the pending flag, which would otherwise block later saves.
    _write_session_file();
  }
}

void DEVOZO::_write_session_file() {
  // The flag is cleared before the work starts, so a change made after this point schedules
  // another write, and a failed write does not stop later ones.
  _session_save_pending = false;
  try {
    const std::string path = _session_file_path();
    // Maps in the order the sessions were opened (the list is newest first).
    std::vector<std::string> order(_output_session_ids.rbegin(), _output_session_ids.rend());
    // Every text is stored through the key mask: what a service echoed, in whatever piece of
    // the session it landed, is never written.
    auto text_map = [&](const std::map<std::string, std::string>& m) {
      Value d = Value::dict();
      for (const auto& id : order)
        if (auto it = m.find(id); it != m.end()) d.set(id, genai::scrub_secrets(it->second));
      // Entries whose id is missing from the list are kept too, after the listed ones, so a
      // mismatch between list and maps loses no text.
      for (const auto& [id, v] : m)
        if (!d.contains(id)) d.set(id, genai::scrub_secrets(v));
      return d;
    };
    // Unlike the maps, this list keeps the panel's newest-first order, and _load_session fills the
    // listbox from it unchanged.
    Value ids = Value::list();
    for (const auto& id : _output_session_ids) ids.append(id);
    Value artifacts = Value::dict();
    for (const auto& id : order)
      if (auto it = _output_session_artifacts.find(id); it != _output_session_artifacts.end())
        artifacts.set(id, without_keys(it->second));
    for (const auto& [id, v] : _output_session_artifacts)
      if (!artifacts.contains(id)) artifacts.set(id, without_keys(v));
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
    // The whole body is built in memory before the file is touched, so an exception while masking
    // or serialising leaves the existing file as it was.
    const std::string body = json::dumps(record, opts);
    // A link in its place is replaced, never written through; the file is private.
    write_replacing(path, body, 0600);
  } catch (const std::exception& e) {
    // The error ends here because this normally runs from an idle callback, where no caller could
    // handle it. The sessions stay in memory and the next save tries again.
    log().error(std::string("Failed to save .tessel_session\n") + e.what());
  }
}

namespace {

// Keeps an unusable session file under a new name, so that the next save cannot destroy it.
void set_aside(const std::string& path) {
  // A link is set aside as it is: the next save would replace it.
  if (const auto aside = set_aside_unreadable(path, true)) log().warning("Unreadable .tessel_session kept as " + *aside);
}

// A member counts when present and true in Python's sense.
const Value* given(const Value& doc, const char* key) {
  // An empty string, an empty list and null therefore count the same as a missing member. The
  // returned pointer refers into doc and is valid only while doc lives unchanged.
  const Value* v = doc.find(key);
  return v && v->truthy() ? v : nullptr;
}

std::map<std::string, std::string> text_map(const Value& doc, const char* key) {
  std::map<std::string, std::string> m;
  if (const Value* v = given(doc, key)) {
    for (const auto& [k, val] : v->entries()) {
      // One bad entry rejects the whole map instead of being skipped. The exception reaches
      // _load_session, which then takes nothing over and sets the file aside. A missing member
      // just gives an empty map.
      if (!k.is_str() || !val.is_str()) throw TypeError(std::string("'") + key + "' holds a value that is not text");
      m[k.as_str()] = val.as_str();
    }
  }
  return m;
}

}  // namespace

void DEVOZO::_load_session() {
  const std::string path = _session_file_path();
  // The sweep runs before the check for the session file, so leftovers go even when no session was
  // ever completed.
  remove_stale_temps(path);
  std::error_code ec;
  // This check follows links, so a link whose target is missing counts as no session file and
  // start-up goes on with an empty list.
  if (!fs::exists(path, ec)) return;
  Value doc;
  try {
    doc = json::loads(core::read_text(path));
  } catch (const std::exception& e) {
    log().error(std::string("Failed to read .tessel_session\n") + e.what());
    set_aside(path);
    return;
  }
  // Everything is read and checked first, then taken over at once: a half-read file never
  // leaves the list out of step with the ids, and is kept aside rather than overwritten.
  std::map<std::string, std::string> outputs, display, labels, stamps;
  std::vector<std::string> ids;
  std::map<std::string, Value> artifacts;
  // Starting from the present values means that a file without these members leaves them as they
  // are.
  std::optional<std::string> current = _current_output_session_id, viewing = _viewing_output_session_id;
  try {
    if (!doc.is_dict()) throw TypeError("the session file holds " + doc.type_name() + ", not an object");
    outputs = text_map(doc, "output_sessions");
    if (const Value* v = given(doc, "output_session_ids")) {
      for (const auto& id : v->items()) {
        if (!id.is_str()) throw TypeError("'output_session_ids' holds a value that is not text");
        ids.push_back(id.as_str());
      }
    }
    display = text_map(doc, "output_session_display");
    labels = text_map(doc, "output_session_label");
    stamps = text_map(doc, "output_session_timestamp");
    if (const Value* a = given(doc, "output_session_artifacts")) {
      for (const auto& [k, v] : a->entries()) {
        // Snapshots are read more leniently than the texts and ids: an entry that is not a dict is
        // dropped without rejecting the file.
        if (!v.is_dict()) continue;
        Value snap = Value::dict();
        for (const char* part : {"model_text", "data_text"}) {
          // A stored half that is empty or null becomes an empty string, and a value of another
          // type is turned into text. A half that is absent stays absent, so it gets no tab in the
          // preview.
          if (const Value* t = v.find(part)) snap.set(part, !t->truthy() ? "" : t->is_str() ? t->as_str() : t->str());
        }
        artifacts[k.str()] = snap;
      }
    }
    for (const char* key : {"current_output_session_id", "viewing_output_session_id"}) {
      if (const Value* v = given(doc, key)) {
        if (!v->is_str()) throw TypeError(std::string("'") + key + "' is not text");
        (std::string(key) == "current_output_session_id" ? current : viewing) = v->as_str();
      }
    }
    const std::string sep = " \u2022 ";
    // Fills in timestamps and labels the file lacks by splitting the row at the first bullet:
    // "10:00:00 • Solve" gives the timestamp "10:00:00" and the label "Solve". A row without a
    // bullet serves as both, and a session without a row uses its id as the row.
    for (const auto& id : ids) {
      const auto d = display.find(id);
      const std::string row = d != display.end() ? d->second : id;
      if (!stamps.count(id)) {
        const auto at = row.find(sep);
        stamps[id] = at == std::string::npos ? row : row.substr(0, at);
      }
      if (!labels.count(id)) {
        // The timestamp exists by now, either from the file or from the step above. It is tried as
        // a prefix first, so a timestamp that itself contains a bullet is still removed whole;
        // otherwise the label begins after the first bullet.
        const std::string& t = stamps[id];
        const auto at = row.find(sep);
        labels[id] = !t.empty() && row.rfind(t + sep, 0) == 0 ? row.substr(t.size() + sep.size())
                     : at != std::string::npos                ? row.substr(at + sep.size())
                                                              : row;
      }
    }
  } catch (const std::exception& e) {
    log().error(std::string("Failed to restore session state from .tessel_session\n") + e.what());
    set_aside(path);
    return;
  }
  // From here on the file has been accepted. The remaining steps only bring the widgets into line,
  // each in its own try block, so a failure in one does not undo the restored state or stop the
  // others.
  _output_sessions = std::move(outputs);
  _output_session_ids = std::move(ids);
  _output_session_display = std::move(display);
  _output_session_label = std::move(labels);
  _output_session_timestamp = std::move(stamps);
  _output_session_artifacts = std::move(artifacts);
  _current_output_session_id = current;
  _viewing_output_session_id = viewing;
  try {
    tk()(request_listbox, "delete", 0, "end");
    for (const auto& id : _output_session_ids) {
      const auto d = _output_session_display.find(id);
      tk()(request_listbox, "insert", "end", d != _output_session_display.end() ? d->second : id);
    }
    const auto viewed = _viewing_output_session_id ? std::find(_output_session_ids.begin(), _output_session_ids.end(),
                                                               *_viewing_output_session_id)
                                                   : _output_session_ids.end();
    if (!_output_session_ids.empty()) {
      // The viewed session may be absent from the list, in which case the newest row, index 0, is
      // selected.
      const auto row = viewed != _output_session_ids.end() ? viewed - _output_session_ids.begin() : 0;
      tk()(request_listbox, "selection", "clear", 0, "end");
      tk()(request_listbox, "selection", "set", row);
      tk()(request_listbox, "activate", row);
    }
  } catch (const std::exception&) {
  }
  try {
    std::optional<std::string> show = _viewing_output_session_id;
    if (!show && !_output_session_ids.empty()) show = _output_session_ids.front();
    if (show && !output_text.empty() && tk_->exists(output_text)) {
      if (!_current_output_session_id) _current_output_session_id = show;
      _viewing_output_session_id = show;
      const auto it = _output_sessions.find(*show);
      // The pane is filled directly instead of through _show_output_session, so showing the
      // restored text does not itself schedule a save.
      put_output(tk(), output_text, it != _output_sessions.end() ? it->second : std::string(), true);
    }
  } catch (const std::exception&) {
  }
  try {
    auto reopen = [&](const char* key, std::optional<std::string>& file, const std::string& editor) {
      if (const Value* f = given(doc, key)) {
        // The path is set before reading and dropped again if the file can no longer be read. The
        // tab title and later saves then do not name a file whose text is not in the editor. Since
        // reading comes before the editor is changed, a failed read leaves its content alone.
        file = f->str();
        try {
          const std::string text = core::read_text(*file);
          _set_editor_text(editor, text);
          tk()(editor, "edit", "reset");  // as Open: the start has nothing to undo
          highlight(editor, editor == data_text);
        } catch (const std::exception&) {
          file.reset();
        }
      }
    };
    reopen("model_file", model_file, model_text);
    reopen("data_file", data_file, data_text);
    auto title = [&](const std::string& page, const std::string& name, const std::optional<std::string>& file) {
      try {
        // The tab carries only the file's last path component, as in "Model: plan.mod", or the
        // plain name when no file is open.
        tk()(editor_notebook, "tab", page, "-text", file ? name + ": " + fs::path(*file).filename().string() : name);
      } catch (const std::exception&) {
      }
    };
    if (!editor_notebook.empty()) {
      title(model_frame, "Model", model_file);
      title(data_frame, "Data", data_file);
    }
  } catch (const std::exception&) {
  }
}

void DEVOZO::new_session() {
  if (!_ensure_no_active_operation("New Session")) return;
  if (!dialogs().askyesno(tk(), "New Session",
                          "Are you sure you want to proceed? This will clear the current editors and session history.")) {
    return;
  }
  // Each widget step gets its own guard, so a missing or destroyed widget cannot prevent the
  // session maps from being cleared and the file from being removed.
  auto guarded = [](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception&) {
    }
  };
  try {
    guarded([&] { _set_editor_text(model_text, ""); });
    guarded([&] { _set_editor_text(data_text, ""); });
    model_file.reset();
    data_file.reset();
    guarded([&] {
      tk()(editor_notebook, "tab", model_frame, "-text", "Model");
      tk()(editor_notebook, "tab", data_frame, "-text", "Data");
      tk()(editor_notebook, "select", model_frame);
    });
    guarded([&] {
      highlight(model_text, false);
      highlight(data_text, true);
    });
    // These containers and the two ids describe the same sessions and must be emptied together. An
    // id left in the list without its maps would show up as a row with no text.
    _output_sessions.clear();
    _output_session_ids.clear();
    _output_session_display.clear();
    _output_session_label.clear();
    _output_session_timestamp.clear();
    _output_session_artifacts.clear();
    _current_output_session_id.reset();
    _viewing_output_session_id.reset();
    try {
      const std::string path = _session_file_path();
      std::error_code ec;
      // symlink_status looks at the link itself, so a dangling link is found as well. The removal
      // then deletes the link and not the file it points to.
      if (fs::exists(fs::symlink_status(path, ec))) {
        // remove also returns false when the file is already gone, which is no failure. Only a set
        // error code is reported, and the handler below logs it without stopping the reset.
        if (!fs::remove(path, ec) && ec) throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + path + "'");
      }
    } catch (const std::exception& e) {
      log().error(std::string("Failed to remove .tessel_session file during new_session\n") + e.what());
    }
    if (!request_listbox.empty()) guarded([&] { tk()(request_listbox, "delete", 0, "end"); });
    guarded([&] {
      if (output_text.empty() || !tk_->exists(output_text)) return;
      tk()(output_text, "configure", "-state", "normal");
      tk()(output_text, "delete", "1.0", "end");
      // This message goes straight into the widget because no session exists at this point; it
      // belongs to no stored text.
      tk()(output_text, "insert", "end", "Session cleared.\n");
      tk()(output_text, "configure", "-state", "disabled");
    });
    guarded([&] { status_var.set("Session cleared."); });
  } catch (const std::exception& e) {
    log().error(std::string("Error while creating new session\n") + e.what());
    try {
      dialogs().showerror(tk(), "Session Error", std::string("Failed to clear session: ") + e.what());
    } catch (const std::exception&) {
    }
  }
}

std::string DEVOZO::_open_session_model_window(bool diff) {
  const Value artifacts = _get_output_session_artifacts(_get_selected_request_session_id());
  const Value* model = artifacts.find("model_text");
  const Value* data = artifacts.find("data_text");
  if (!model && !data) {
    dialogs().showinfo(tk(), "Models", "No saved model/data pair is associated with the selected session.");
    return "";
  }
  // The counter gives each window a path of its own, so several previews and diffs can be open
  // side by side without a name clash.
  const std::string win = ".session_model_" + std::to_string(++_session_window_count);
  try {
    auto& t = tk();
    t("toplevel", win);
    t("wm", "title", win, diff ? "Diff Against Current Model" : "Preview Session Model");
    t("wm", "geometry", win, "980x700");
    t("wm", "transient", win, ".");
    t("grid", "rowconfigure", win, 0, "-weight", 1);
    t("grid", "columnconfigure", win, 0, "-weight", 1);
    const std::string book = win + ".book";
    t("ttk::notebook", book);
    t("grid", book, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 10, "-pady", "10 8");
    std::string current_model, current_data;
    if (diff) {
      current_model = t(model_text, "get", "1.0", "end");
      current_data = t(data_text, "get", "1.0", "end");
    }
    // The current texts are held by pointer to the locals above, which must outlive this table. In
    // preview mode they stay empty and are not used.
    const std::vector<std::tuple<const Value*, std::string, const std::string*>> parts = {
        {model, "Model", &current_model}, {data, "Data", &current_data}};
    int n = 0;
    for (const auto& [snapshot, title, current] : parts) {
      // A missing half gets no tab, and the tab number rises only for tabs that are made: with
      // data alone, its frame is ".tab0".
      if (!snapshot) continue;
      const std::string frame = book + ".tab" + std::to_string(n++);
      t("ttk::frame", frame, "-padding", 0);
      const std::string text = _create_diff_preview_text(frame);
      const std::string stored = snapshot->is_str() ? snapshot->as_str() : snapshot->str();
      if (diff) {
        _populate_diff_preview_text(text, stored, *current);
      } else {
        t(text, "configure", "-state", "normal");
        t(text, "delete", "1.0", "end");
        t(text, "insert", "end", stored);
        t(text, "configure", "-state", "disabled");
      }
      t(book, "add", frame, "-text", title);
    }
    const std::string close = win + ".close";
    // The command is built as a Tcl list so that the window path reaches destroy as a single
    // argument.
    t("ttk::button", close, "-text", "Close", "-command", tk_->merge_list({"destroy", win}));
    t("grid", close, "-row", 1, "-column", 0, "-sticky", "e", "-padx", 10, "-pady", "0 10");
  } catch (const std::exception&) {
  }
  // If building the window fails partway, the path is still returned along with whatever was
  // built.
  return win;
}

void DEVOZO::_show_session_model_preview() { _open_session_model_window(false); }

void DEVOZO::_show_session_model_diff() { _open_session_model_window(true); }

void DEVOZO::_restore_session_model() {
  const Value artifacts = _get_output_session_artifacts(_get_selected_request_session_id());
  const Value* model = artifacts.find("model_text");
  const Value* data = artifacts.find("data_text");
  if (!model && !data) {
    dialogs().showinfo(tk(), "Models", "No saved model/data pair is associated with the selected session.");
    return;
  }
  // The editors are locked while an operation runs: a restore then would change nothing and
  // still report success.
  if (!_ensure_no_active_operation("Restore Model")) return;
  if (!dialogs().askyesno(tk(), "Restore Model", "Restore the selected model/data pair into the editors?")) return;
  auto text = [](const Value* v) { return v->is_str() ? v->as_str() : v->str(); };
  if (model) {
    _set_editor_text(model_text, text(model));
    // The editor no longer holds that file's text, so the path is forgotten. A half without a
    // snapshot keeps its text, its path and its tab title.
    model_file.reset();
  }
  if (data) {
    _set_editor_text(data_text, text(data));
    data_file.reset();
  }
  if (model) tk()(editor_notebook, "tab", model_frame, "-text", "Model: session snapshot");
  if (data) tk()(editor_notebook, "tab", data_frame, "-text", "Data: session snapshot");
  highlight(model_text, false);
  highlight(data_text, true);
  status_var.set("Model restored from session");
}

void DEVOZO::_rename_selected_request() {
  const std::optional<std::string> id = _get_selected_request_session_id();
  if (!id || id->empty()) return;
  const auto ts = _output_session_timestamp.find(*id);
  // The id begins with the timestamp, so it still makes a usable row when no timestamp is stored.
  const std::string timestamp = ts != _output_session_timestamp.end() ? ts->second : *id;
  std::string offered;
  if (const auto l = _output_session_label.find(*id); l != _output_session_label.end() && !l->second.empty()) {
    offered = l->second;
  } else {
    const auto d = _output_session_display.find(*id);
    const std::string row = d != _output_session_display.end() ? d->second : std::string();
    const std::string prefix = timestamp + " \u2022 ";
    // Without a stored label, the part of the row after the timestamp is offered, so "10:00:00 •
    // Solve" offers "Solve". A row in another form is offered whole, and a missing one becomes
    // "Session".
    offered = row.rfind(prefix, 0) == 0 ? row.substr(prefix.size()) : row.empty() ? std::string("Session") : row;
  }
  const std::optional<std::string> answer =
      _ask_short_text("Change label", "Enter a short label (max 50 characters):", offered);
  // No answer means the dialog was cancelled, which differs from an empty label: that one gets an
  // error message.
  if (!answer) return;
  const std::string label(py_strip(*answer));
  if (label.empty()) {
    dialogs().showerror(tk(), "Change label", "The session label cannot be empty.");
    return;
  }
  // The limit applies to characters, not bytes: 50 times "é" takes 100 bytes and is accepted.
  if (code_points(label) > 50) {
    dialogs().showerror(tk(), "Change label", "The session label cannot exceed 50 characters.");
    return;
  }
  // Passing the id leaves this session's own row out of the comparison, so confirming the same
  // label does not turn the row into "(2)". Such a number is part of the row only; the label is
  // stored without it.
  const std::string row = _make_output_session_display(timestamp, label, id);
  _output_session_label[*id] = label;
  _output_session_display[*id] = row;
  const auto at = std::find(_output_session_ids.begin(), _output_session_ids.end(), *id);
  if (at == _output_session_ids.end()) return;
  const auto index = at - _output_session_ids.begin();
  try {
    // A listbox row cannot be edited in place, so it is deleted and inserted again at the same
    // index. Deleting it also drops its selection, which is why the row is selected again
    // afterwards.
    tk()(request_listbox, "delete", index);
    tk()(request_listbox, "insert", index, row);
    tk()(request_listbox, "selection", "clear", 0, "end");
    tk()(request_listbox, "selection", "set", index);
    tk()(request_listbox, "activate", index);
  } catch (const std::exception&) {
  }
  try {
    _save_session();
  } catch (const std::exception&) {
  }
}

void DEVOZO::_delete_selected_request() {
  std::optional<int> index;
  const auto sel = tk_->split_list(tk()(request_listbox, "curselection"));
  index = !sel.empty() ? std::optional<int>(std::stoi(sel.front())) : _last_request_popup_index;
  if (!index || *index < 0 || *index >= static_cast<int>(_output_session_ids.size())) return;
  // The id is copied because the erase below moves or destroys the element, and the maps are still
  // cleaned up by this id afterwards.
  const std::string sid = _output_session_ids[*index];
  // A running operation still has this session as its target, and _append_output drops text for a
  // session that no longer exists.
  if (_active_operation && _active_operation->session_id == sid) {
    try {
      dialogs().showinfo(tk(), "Delete Session",
                         "The active output session cannot be deleted while its operation is running.");
    } catch (const std::exception&) {
    }
    return;
  }
  if (!dialogs().askyesno(tk(), "Delete Session", "Delete the selected session?")) return;
  _output_session_ids.erase(_output_session_ids.begin() + *index);
  _output_sessions.erase(sid);
  _output_session_display.erase(sid);
  _output_session_label.erase(sid);
  _output_session_timestamp.erase(sid);
  _output_session_artifacts.erase(sid);
  // Both roles are released if they pointed to the deleted session. When another session remains,
  // _show_output_session below makes it the receiver of output if there is none.
  if (_current_output_session_id == sid) _current_output_session_id.reset();
  if (_viewing_output_session_id == sid) _viewing_output_session_id.reset();
  try {
    tk()(request_listbox, "delete", *index);
  } catch (const std::exception&) {
  }
  const int count = std::stoi(tk()(request_listbox, "size"));
  if (count > 0) {
    // The row that moved up into the gap is selected, or the new last row if the last one was
    // deleted. With three rows, deleting index 2 leaves a count of 2 and selects min(2, 1) = 1,
    // while deleting index 0 selects 0.
    const int next = std::min(*index, count - 1);
    tk()(request_listbox, "selection", "clear", 0, "end");
    tk()(request_listbox, "selection", "set", next);
    tk()(request_listbox, "activate", next);
    _viewing_output_session_id = _output_session_ids.at(next);
    _show_output_session(_output_session_ids.at(next));
  } else {
    _viewing_output_session_id.reset();
    if (!output_text.empty() && tk_->exists(output_text)) {
      tk()(output_text, "configure", "-state", "normal");
      tk()(output_text, "delete", "1.0", "end");
      tk()(output_text, "configure", "-state", "disabled");
    }
  }
  status_var.set("Session deleted.");
}

bool Dialogs::askyesno(tk::Interp& tk, const std::string& title, const std::string& message) {
  // The call returns once the user has answered, with the name of the chosen button. An answer
  // other than "yes" counts as a refusal.
  return tk("tk_messageBox", "-icon", "question", "-type", "yesno", "-title", title, "-message", message) == "yes";
}

}  // namespace tessel::workbench
