// Revisions proposed by an Ask answer: the pending record and bar, the review window with one
// line-diff tab per revised text, and applying them to new copies under tmp.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "tessel/tessel_workbench/line_diff.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

namespace fs = std::filesystem;

// Marks belong to one text widget, so the model and data tabs can both use this name at the same
// time.
const char* const kDiffEndMark = "diff_end";
const char* const kDiffWaitText = "Comparing the texts...";

// A missing key or a None value comes back as the empty string, and a value that is not a string
// is converted with str(). Callers therefore read "" as "not given": no revision for that text, or
// no path recorded.
std::string text_of(const Value& record, const char* key) {
  const Value v = record.get(key);
  if (v.is_none()) return "";
  return v.is_str() ? v.as_str() : v.str();
}

// Tk hands out a text widget's content up to "end" with one newline more than was put in. Removing
// the whole run of newlines makes the result independent of that, at the cost of blank lines at
// the end of the text.
std::string without_trailing_newlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Creates a new file base<ext>, else base_1<ext>, base_2<ext>, ... and writes text to it. The
// name is taken by the creation itself, and a link or a file already there is never written
// through: a user's file is never overwritten.
std::string write_new_copy(const std::string& base, const std::string& ext, const std::string& text) {
  // With base "a" and ext ".mod" the names tried are a.mod, a_1.mod, a_2.mod and so on. Only
  // EEXIST moves on to the next number; another error, such as a missing directory, would come
  // back for every name and so is thrown at once.
  for (int n = 0;; ++n) {
    const std::string path = n == 0 ? base + ext : base + "_" + std::to_string(n) + ext;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path + "'");
    }
    if (!write_all_fd(fd, text)) {
      // close and unlink may change errno, so the cause of the failed write is kept first. The
      // partial file is removed, so a truncated copy does not stay behind under a name that looks
      // finished.
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
    }
    // A write error can surface as late as close, so the path is returned only once close has
    // succeeded too.
    if (::close(fd) != 0) throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path + "'");
    return path;
  }
}

}  // namespace

// --- pending record and bar ---

void DEVOZO::_set_pending_genai_revisions(const Value& pending) {
  // Must be stored before the preview call at the end, which reads this member and not the
  // argument.
  _genai_pending_revisions = pending;
  std::vector<std::string> labels;
  if (pending.get("revised_model").truthy()) labels.push_back("model");
  if (pending.get("revised_data").truthy()) labels.push_back("data");
  std::string joined;
  for (size_t i = 0; i < labels.size(); ++i) joined += (i ? " and " : "") + labels[i];
  set_var(genai_pending_var, "Pending revised " + joined + " from Ask");
  // A plain grid call brings the bar back with the row, column and options it had, because Tk
  // remembers them after the "grid remove" used when the record is cleared.
  if (!genai_pending_frame.empty() && tk_->exists(genai_pending_frame)) tk()("grid", genai_pending_frame);
  _show_pending_genai_diff_preview();
}

void DEVOZO::_clear_pending_genai_revisions() {
  _genai_pending_revisions.reset();
  set_var(genai_pending_var, "");
  if (!genai_pending_frame.empty() && tk_->exists(genai_pending_frame)) tk()("grid", "remove", genai_pending_frame);
  _close_pending_genai_diff_preview();
}

// --- applying ---

void DEVOZO::_record_genai_artifacts(const std::string& session_id, const std::string& model,
                                     const std::string& data) {
  // A session deleted meanwhile gets no snapshot: it would live on unseen in the session file.
  if (std::find(_output_session_ids.begin(), _output_session_ids.end(), session_id) == _output_session_ids.end())
    return;
  _record_output_session_artifacts(session_id, model, data);
}

// The order carries the safety here: the copies are written first, then the editors, paths and tab
// titles change, and the pending record goes last. If write_new_copy throws, the editors, the
// bound paths and the record are still as they were, so the user can apply again.
void DEVOZO::_apply_pending_genai_revisions() {
  if (!_genai_pending_revisions || (_genai_pending_revisions->is_dict() && _genai_pending_revisions->size() == 0))
    return;
  // While an operation runs the editors are read-only: the copies would be written and bound
  // while the editors kept the old text, which the next save would write over the revision.
  if (!_ensure_no_active_operation("Apply revisions")) return;
  // Held in a local because _clear_pending_genai_revisions resets the member before this method
  // ends.
  const Value record = *_genai_pending_revisions;
  const std::string revised_model = text_of(record, "revised_model");
  const std::string revised_data = text_of(record, "revised_data");
  std::string model_path = text_of(record, "model_path");
  // A record without a path falls back to the file now bound to the editor, and to an empty path
  // if there is none.
  if (model_path.empty()) model_path = model_file.value_or("");
  std::string data_path = text_of(record, "data_path");
  if (data_path.empty()) data_path = data_file.value_or("");
  std::string safe_ts = text_of(record, "safe_ts");
  // The stamp in the record wins; local time is used only when it is missing, None or empty. The
  // format has no colons or slashes, so it can stand inside a file name.
  if (!record.contains("safe_ts") || record.get("safe_ts").is_none() || safe_ts.empty()) {
    const time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    safe_ts = buf;
  }
  const bool had_data_file = record.get("had_data_file").truthy();
  const Value session = record.get("session_id");
  // Only None means "no session". An empty string still counts as an id and goes through the
  // lookup in _record_genai_artifacts.
  const std::optional<std::string> session_id =
      session.is_none() ? std::nullopt : std::optional<std::string>(session.is_str() ? session.as_str() : session.str());

  const fs::path tmp_dir = fs::current_path() / "tmp";
  fs::create_directories(tmp_dir);
  auto [m_stem, m_ext] = split_extension(base_name(model_path));
  if (m_ext.empty()) m_ext = ".mod";
  const std::string m_base_name = strip_ts_suffix(m_stem);
  // A model copy is written even when only the data was revised. It then holds the editor's
  // present text, and model_file moves to it below, so model and data end up as a pair of files in
  // tmp.
  const std::string model_content = !revised_model.empty() ? revised_model : tk()(model_text, "get", "1.0", "end");
  const std::string model_tgt = write_new_copy((tmp_dir / (m_base_name + "_" + safe_ts)).string(), m_ext, model_content);
  // Stays unset when no data was revised; data_file and the data tab's title are then left alone.
  std::optional<std::string> data_tgt;
  if (!revised_data.empty()) {
    // Without an earlier data file the data copy borrows the model's name: a model base of "plan"
    // and a stamp S give plan_S.mod and plan_S.dat. With one, the data file's own stem and
    // extension are used, and ".dat" only fills in for an empty extension.
    std::string d_base_name = m_base_name, d_ext = ".dat";
    if (had_data_file) {
      auto [d_stem, ext] = split_extension(base_name(data_path));
      d_base_name = d_stem;
      d_ext = ext.empty() ? ".dat" : ext;
    }
    d_base_name = strip_ts_suffix(d_base_name);
    data_tgt = write_new_copy((tmp_dir / (d_base_name + "_" + safe_ts)).string(), d_ext, revised_data);
  }
  if (!revised_model.empty()) _set_editor_text(model_text, revised_model);
  if (!revised_data.empty()) _set_editor_text(data_text, revised_data);
  model_file = model_tgt;
  if (data_tgt) data_file = data_tgt;
  // Both texts are read back from the widgets after the update, so the snapshot also holds the
  // text that was not revised.
  if (session_id)
    _record_genai_artifacts(*session_id, without_trailing_newlines(tk()(model_text, "get", "1.0", "end")),
                            without_trailing_newlines(tk()(data_text, "get", "1.0", "end")));
  tk()(editor_notebook, "tab", model_frame, "-text", "Model: " + base_name(model_file.value_or("")));
  if (data_tgt) tk()(editor_notebook, "tab", data_frame, "-text", "Data: " + base_name(data_file.value_or("")));
  highlight(model_text, false);
  highlight(data_text, true);
  _append_output("\nRevisions applied to editors.\n", session_id);
  status_var.set("GenAI: revisions applied");
  _clear_pending_genai_revisions();
  // By now the copies are on disk and the editors show them, so a failed session save does not
  // turn the apply into an error.
  try {
    _save_session();
  } catch (const std::exception&) {
  }
}

// --- review window ---

void DEVOZO::_show_pending_genai_diff_preview() {
  if (!_genai_pending_revisions || (_genai_pending_revisions->is_dict() && _genai_pending_revisions->size() == 0))
    return;
  const Value pending = *_genai_pending_revisions;
  auto& t = tk();
  try {
    // The window is built once and then reused: closing it only withdraws it, so it still exists
    // here. Only after it was destroyed is a new one made, under a fresh number.
    if (_genai_diff_preview_window.empty() || !tk_->exists(_genai_diff_preview_window)) {
      static int serial = 0;
      const std::string window = ".genai_review" + std::to_string(++serial);
      t("toplevel", window);
      t("wm", "title", window, "Review Ask Changes");
      t("wm", "geometry", window, "980x700");
      t("wm", "transient", window, ".");
      t("grid", "rowconfigure", window, 0, "-weight", 1);
      t("grid", "columnconfigure", window, 0, "-weight", 1);
      const std::string notebook = window + ".notebook";
      t("ttk::notebook", notebook);
      t("grid", notebook, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 10, "-pady", "10 8");
      const std::string footer = window + ".footer";
      t("ttk::frame", footer);
      t("grid", footer, "-row", 1, "-column", 0, "-sticky", "ew", "-padx", 10, "-pady", "0 10");
      // Column 0 of the footer holds no widget and takes all the spare width, which pushes both
      // buttons to the right edge.
      t("grid", "columnconfigure", footer, 0, "-weight", 1);
      // Withdrawing hides the window but keeps the revisions pending; the title bar's close button
      // does the same through WM_DELETE_WINDOW.
      t("ttk::button", footer + ".close", "-text", "Close", "-command", "wm withdraw " + window);
      t("grid", footer + ".close", "-row", 0, "-column", 1);
      t("ttk::button", footer + ".apply", "-text", "Apply revisions", "-command",
        _genai_command("apply", [this] { _apply_pending_genai_revisions(); }));
      t("grid", footer + ".apply", "-row", 0, "-column", 2, "-padx", "6 0");
      t("wm", "protocol", window, "WM_DELETE_WINDOW", "wm withdraw " + window);
      // Set only after the whole window is built. A failure on the way leaves both members
      // untouched, and the next call starts again with another number.
      _genai_diff_preview_window = window;
      _genai_diff_preview_notebook = notebook;
    }
    const std::string notebook = _genai_diff_preview_notebook;
    if (_genai_diff_preview_window.empty() || notebook.empty()) return;
    // "forget" only takes the page out of the notebook; the frame and its children live on until
    // they are destroyed. The list of tabs is fetched before the loop, so removing pages does not
    // disturb it.
    for (const std::string& tab : tk_->split_list(t(notebook, "tabs"))) {
      t(notebook, "forget", tab);
      t("destroy", tab);
    }
    struct Tab {
      const char* label;
      std::string original, revised;
    };
    std::vector<Tab> tabs;
    const std::string rm = text_of(pending, "revised_model"), rd = text_of(pending, "revised_data");
    // The left side of the comparison is the text stored in the record, not what the editor holds
    // now. Later edits therefore do not show up in the diff.
    if (!rm.empty()) tabs.push_back({"Model", text_of(pending, "current_model"), rm});
    if (!rd.empty()) tabs.push_back({"Data", text_of(pending, "current_data"), rd});
    // Page numbers are never reused while the program runs. A worker still comparing for an older
    // page finds that widget gone, and cannot put its lines into the page that replaced it.
    static int page = 0;
    for (const Tab& tab : tabs) {
      const std::string frame = notebook + ".page" + std::to_string(++page);
      t("ttk::frame", frame, "-padding", "0 0 0 0");
      const std::string text_widget = _create_diff_preview_text(frame);
      _populate_diff_preview_text(text_widget, tab.original, tab.revised);
      t(notebook, "add", frame, "-text", tab.label);
    }
  } catch (const std::exception&) {
    // The window is not raised when its pages could not be built.
    return;
  }
  try {
    t("wm", "deiconify", _genai_diff_preview_window);
    t("raise", _genai_diff_preview_window);
    t("focus", "-force", _genai_diff_preview_window);
  } catch (const std::exception&) {
  }
}

void DEVOZO::_close_pending_genai_diff_preview() {
  // The path is copied and the members cleared before the destroy, so even if that fails the next
  // preview builds a new window.
  const std::string window = _genai_diff_preview_window;
  _genai_diff_preview_notebook.clear();
  _genai_diff_preview_window.clear();
  if (window.empty()) return;
  try {
    if (tk_->exists(window)) tk()("destroy", window);
  } catch (const std::exception&) {
  }
}

// --- line diff view ---

std::string DEVOZO::_create_diff_preview_text(const std::string& parent) {
  auto& t = tk();
  const std::string container = parent + ".diff";
  t("ttk::frame", container);
  t("pack", container, "-fill", "both", "-expand", 1);
  // Text and scrollbars are tied both ways: the text reports its position through the scroll
  // commands, and the bars move it through yview and xview. Lines are not wrapped, so long ones
  // need the horizontal bar.
  const std::string text = container + ".text", ys = container + ".ys", xs = container + ".xs";
  // One less than the editor's size but not below 10: 14 gives 13, while 10 stays 10.
  const int size = std::max(10, current_font_size - 1);
  // merge_list quotes the family, so a font name with spaces remains one element of the font list.
  t("text", text, "-wrap", "none", "-font", tk_->merge_list({editor_font_family, std::to_string(size)}), "-relief",
    "flat", "-bd", 0, "-padx", 8, "-pady", 8, "-yscrollcommand", ys + " set", "-xscrollcommand", xs + " set");
  t("ttk::scrollbar", ys, "-orient", "vertical", "-command", text + " yview");
  t("ttk::scrollbar", xs, "-orient", "horizontal", "-command", text + " xview");
  t("grid", text, "-row", 0, "-column", 0, "-sticky", "nsew");
  t("grid", ys, "-row", 0, "-column", 1, "-sticky", "ns");
  t("grid", xs, "-row", 1, "-column", 0, "-sticky", "ew");
  t("grid", "columnconfigure", container, 0, "-weight", 1);
  t("grid", "rowconfigure", container, 0, "-weight", 1);
  return text;
}

void DEVOZO::_configure_diff_preview_tags(const std::string& text_widget) {
  // The variable's existence is checked before it is read; a missing variable or any theme other
  // than "darkly" gives the light colours.
  const bool dark = tk_->var_exists(theme_var) && var(theme_var) == "darkly";
  auto& t = tk();
  const std::string fg = dark ? "#e6edf3" : "#24292f";
  t(text_widget, "configure", "-bg", dark ? "#1f2329" : "#ffffff", "-fg", fg, "-insertbackground", fg);
  t(text_widget, "tag", "configure", "diff_header", "-foreground", dark ? "#8b949e" : "#57606a");
  t(text_widget, "tag", "configure", "diff_wait", "-foreground", dark ? "#8b949e" : "#57606a");
  t(text_widget, "tag", "configure", "diff_add", "-background", dark ? "#12261b" : "#e6ffec", "-foreground",
    dark ? "#7ee787" : "#1a7f37");
  t(text_widget, "tag", "configure", "diff_remove", "-background", dark ? "#30151b" : "#ffebe9", "-foreground",
    dark ? "#ffa198" : "#cf222e");
  t(text_widget, "tag", "configure", "diff_context", "-foreground", fg);
}

void DEVOZO::_populate_diff_preview_text(const std::string& text_widget, const std::string& original,
                                         const std::string& revised) {
  _configure_diff_preview_tags(text_widget);
  auto& t = tk();
  // A disabled Tk text ignores inserts and deletes from code as well as from the keyboard, so each
  // change is wrapped in normal and disabled.
  t(text_widget, "configure", "-state", "normal");
  t(text_widget, "delete", "1.0", "end");
  t(text_widget, "insert", "end", "--- Historical\n", "diff_header");
  t(text_widget, "insert", "end", "+++ Current\n\n", "diff_header");
  // The waiting note stays after the lines until the last of them is in; they go in at this
  // mark, which moves on with them.
  t(text_widget, "insert", "end", kDiffWaitText, "diff_wait");
  t(text_widget, "mark", "set", kDiffEndMark, "end-1c linestart");
  t(text_widget, "configure", "-state", "disabled");
  // The comparison of large texts takes a while: a worker computes it, and the event loop
  // receives its lines (the window stays answering meanwhile).
  tk::Poster poster = tk_->poster();
  // The worker owns copies of both texts and makes no Tk calls itself; it only posts the result.
  // Nobody waits for it, so _insert_diff_lines has to check that the widget still exists.
  std::thread([this, poster, text_widget, original, revised] {
    // Shared and constant, so each later turn copies a pointer and not the lines.
    auto lines = std::make_shared<const std::vector<std::string>>(ndiff_lines(split_lines(original), split_lines(revised)));
    poster.post([this, text_widget, lines] { _insert_diff_lines(text_widget, lines, 0); });
  }).detach();
}

void DEVOZO::_insert_diff_lines(const std::string& text_widget,
                                const std::shared_ptr<const std::vector<std::string>>& lines, size_t from) {
  if (_shutting_down || !tk_->exists(text_widget)) return;  // the window was closed meanwhile
  auto& t = tk();
  // One insert per piece of about 64 KB keeps each turn of the event loop short.
  std::vector<std::string> words = {text_widget, "insert", kDiffEndMark};
  size_t bytes = 0, k = from;
  // The size is tested before a line is added, so a line longer than the limit still goes in whole
  // and each turn makes progress. With lines of 100 bytes including the newline, 655 give 65500,
  // below 65536, so a 656th is added and the next turn starts at index 656.
  for (; k < lines->size() && bytes < 64 * 1024; ++k) {
    const std::string& line = (*lines)[k];
    // The two-character prefix decides the colour; lines with neither prefix, whatever they hold,
    // are shown as context.
    const char* tag = line.rfind("+ ", 0) == 0 ? "diff_add" : line.rfind("- ", 0) == 0 ? "diff_remove" : "diff_context";
    words.push_back(line + "\n");
    words.push_back(tag);
    bytes += line.size() + 1;
  }
  t(text_widget, "configure", "-state", "normal");
  // Tk's insert takes text and tag in pairs, so the whole piece is one command. The first three
  // words are the command itself; with no lines to add it is skipped.
  if (words.size() > 3) t.call(words);
  // Reached in the first turn when the comparison yields no lines, so the waiting note goes away
  // then too. The mark now sits right after the last line, and what follows it is the note.
  if (k == lines->size()) {
    t(text_widget, "delete", kDiffEndMark, "end-1c");
    t(text_widget, "mark", "unset", kDiffEndMark);
  }
  t(text_widget, "configure", "-state", "disabled");
  // The rest waits for a new turn, which lets pending events run in between. The window may be
  // closed in that gap, and the check at the top then ends the chain.
  if (k < lines->size()) tk_->after(1, [this, text_widget, lines, k] { _insert_diff_lines(text_widget, lines, k); });
}

}  // namespace tessel::workbench
