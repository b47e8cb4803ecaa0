// The File commands: opening model and data files, Save and Save As of both editors, writing the
// editors out for operations that read files, and the export of the generated script. Every
// write renames a finished temporary file over its target, so a failed save never leaves a file
// truncated: a user's own file through core::write_text (which writes through the user's links),
// the workbench's own files (scratch files, exports, the session file) through write_replacing,
// which replaces a link planted in their place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

namespace fs = std::filesystem;

const Dialogs::FileTypes MODEL_TYPES = {{"Model files", "*.mod"}, {"All files", "*.*"}};
const Dialogs::FileTypes DATA_TYPES = {{"Data files", "*.dat"}, {"All files", "*.*"}};
const Dialogs::FileTypes PYTHON_TYPES = {{"Python files", "*.py"}, {"All files", "*.*"}};

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string strip_trailing_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::string tk_filetypes(tk::Interp& tk, const Dialogs::FileTypes& types) {
  std::vector<std::string> items;
  for (const auto& [label, pattern] : types) items.push_back(tk.merge_list({label, pattern}));
  return tk.merge_list(items);
}

// "<type>: <message>" of a failure, the detail text of the export's reports.
std::string failure_detail(const std::exception& e) {
  if (const auto* py = dynamic_cast<const PyError*>(&e)) return std::string(py->type_name()) + ": " + py->str();
  return std::string("Exception: ") + e.what();
}

std::string failure_trace(const std::string& detail) {
  return "Traceback (most recent call last):\n  File \"tessel_workbench\", in export_model\n" + detail;
}

}  // namespace

void Dialogs::showwarning(tk::Interp& tk, const std::string& title, const std::string& message) {
  tk("tk_messageBox", "-icon", "warning", "-type", "ok", "-title", title, "-message", message);
}

std::string Dialogs::askopenfilename(tk::Interp& tk, const FileTypes& filetypes) {
  return tk("tk_getOpenFile", "-filetypes", tk_filetypes(tk, filetypes));
}

std::string Dialogs::asksaveasfilename(tk::Interp& tk, const std::string& defaultextension, const FileTypes& filetypes,
                                       const std::string& initialfile) {
  std::vector<std::string> words = {"tk_getSaveFile", "-defaultextension", defaultextension, "-filetypes",
                                    tk_filetypes(tk, filetypes)};
  if (!initialfile.empty()) {
    words.push_back("-initialfile");
    words.push_back(initialfile);
  }
  return tk.call(words);
}

std::string DEVOZO::_written_form(const std::string& text_widget) {
  return strip_trailing_newlines(tk()(text_widget, "get", "1.0", "end"));
}

std::string DEVOZO::_shown_text(const std::string& text_widget) { return tk()(text_widget, "get", "1.0", "end-1c"); }

bool write_all_fd(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void write_replacing(const std::string& path, std::string_view text, unsigned mode) {
  core::check_path_text(path);
  auto os_error = [](int err, const std::string& what) {
    return OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + what + "'");
  };
  struct stat old {};
  const bool regular = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937_64 pick(seed());
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = path + ".tmp.";
    for (int i = 0; i < 6; ++i) tmp += kChars[pick() % (sizeof kChars - 1)];
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, regular ? 0600 : mode);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw os_error(errno, tmp);
  }
  (void)::flock(fd, LOCK_EX);
  auto fail = [&](const std::string& what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw os_error(err, what);
  };
  if (regular) (void)::fchmod(fd, old.st_mode & 07777);
  if (!write_all_fd(fd, text)) fail(tmp);
  if (::fsync(fd) != 0) fail(tmp);
  // Renamed while still locked: until then it is never taken for a stale one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(path);
  ::close(fd);  // the text is on disk (fsync) and in place
}

namespace {

// Whether path names a file directly in the scratch folder "tmp" of the working folder.
bool in_scratch_folder(const std::string& path) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return false;
  const fs::path p = fs::absolute(path, ec).lexically_normal();
  return !ec && p.parent_path() == (cwd / "tmp").lexically_normal();
}

}  // namespace

bool write_if_changed(const std::string& path, const std::string& text) {
  const bool own = in_scratch_folder(path);
  std::error_code ec;
  // A link in the scratch folder is always replaced: what it points to is never compared or written.
  if (!own || fs::is_regular_file(fs::symlink_status(path, ec))) {
    try {
      // Read as Open reads it: a file that differs only in its line ends shows the same text.
      if (core::read_text(path) == text) return false;
    } catch (const std::exception&) {
      // missing, unreadable or not UTF-8: written
    }
  }
  if (own) {
    write_replacing(path, text);
  } else {
    core::write_text(path, text);
  }
  return true;
}

std::string DEVOZO::_clear_output(const std::string& header) { return _begin_new_output_session(header); }

// --- opening and new model ---

namespace {
struct EditorSide {
  const char* label;
  const Dialogs::FileTypes* types;
  bool is_data;
  const char* tab_prefix;
};
const EditorSide MODEL_SIDE{"Open Model", &MODEL_TYPES, false, "Model: "};
const EditorSide DATA_SIDE{"Open Data", &DATA_TYPES, true, "Data: "};
}  // namespace

static void open_into(DEVOZO& w, const EditorSide& side, const std::string& editor, const std::string& page,
                      std::optional<std::string>& remembered) {
  if (!w._ensure_no_active_operation(side.label)) return;
  if (!w._keep_unkept_edits({side.is_data ? "Data" : "Model"}, side.is_data ? "opening other data" : "opening another model"))
    return;
  const std::string path = w.dialogs().askopenfilename(w.tk(), *side.types);
  if (path.empty()) return;
  // Read and decode before the editor is touched: a file that cannot be read or is not UTF-8
  // leaves the editor's text as it was. The failure reaches the event loop's report.
  const std::string text = core::read_text(path);
  w._set_editor_text(editor, text);
  // The undo history is the old file's: undone here it would be saved into the new one.
  w.tk()(editor, "edit", "reset");
  remembered = path;
  w.highlight(editor, side.is_data);
  w.tk()(w.editor_notebook, "tab", page, "-text", side.tab_prefix + base_name(path));
  w.tk()(w.editor_notebook, "select", page);
  w.on_tab_changed();
}

void DEVOZO::open_model() { open_into(*this, MODEL_SIDE, model_text, model_frame, model_file); }

void DEVOZO::open_data() { open_into(*this, DATA_SIDE, data_text, data_frame, data_file); }

void DEVOZO::new_model() {
  if (!_ensure_no_active_operation("New Model")) return;
  if (!_keep_unkept_edits({"Model", "Data"}, "starting a new model")) return;
  auto& t = tk();
  _set_editor_text(model_text, "");
  _set_editor_text(data_text, "");
  t(model_text, "edit", "reset");
  t(data_text, "edit", "reset");
  model_file.reset();
  data_file.reset();
  t(editor_notebook, "tab", model_frame, "-text", "Model");
  t(editor_notebook, "tab", data_frame, "-text", "Data");
  t(editor_notebook, "select", model_frame);
  highlight(model_text, false);
  highlight(data_text, true);
  const std::string msg = "New model created. Ready.";
  status_var.set(msg);
  t(output_text, "configure", "-state", "normal");
  t(output_text, "delete", "1.0", "end");
  t(output_text, "insert", "end", msg + "\n");
  t(output_text, "configure", "-state", "disabled");
}

// --- saving ---

namespace {
bool has_path(const std::optional<std::string>& p) { return p && !p->empty(); }
}  // namespace

static void finish_save(DEVOZO& w, const std::string& page, const char* prefix, const std::string& path) {
  try {
    w.tk()(w.editor_notebook, "tab", page, "-text", prefix + base_name(path));
  } catch (const std::exception&) {
  }
  try {
    w._save_session();
  } catch (const std::exception&) {
  }
}

// One save of one editor. ask_always: Save As; otherwise the dialog only when there is no file.
// Every save writes the text as the editor shows it, and only when the file does not already
// read as that text (as the write-back before a solve): an unedited file keeps its bytes, and an
// edited one its final line feed. The chosen path becomes the editor's file only once the file
// is written: a failed save is shown and leaves the editor bound to its old file.
// The file of the other editor is never written over (by any spelling of its path).
static bool save_editor(DEVOZO& w, bool ask_always, const std::string& ext, const Dialogs::FileTypes& types,
                        const std::string& editor, const std::string& page, const char* prefix,
                        std::optional<std::string>& file, const std::optional<std::string>& other_file,
                        const char* other_role) {
  std::string path = file.value_or("");
  if (ask_always || !has_path(file)) {
    path = w.dialogs().asksaveasfilename(w.tk(), ext, types);
    if (path.empty()) return false;
  }
  try {
    if (has_path(other_file) && core::same_file(path, *other_file))
      throw OSError(std::string("it is the ") + other_role + " file of the other editor; nothing was written");
    write_if_changed(path, w._shown_text(editor));
  } catch (const std::exception& e) {
    const std::string detail = failure_detail(e);
    w.status_var.set("Error: Save failed: " + detail);
    w.dialogs().showerror(w.tk(), "Save Error", "Failed to save " + path + ":\n" + detail);
    return false;
  }
  file = path;
  finish_save(w, page, prefix, path);
  return true;
}

bool DEVOZO::save_model() {
  return save_editor(*this, false, ".mod", MODEL_TYPES, model_text, model_frame, "Model: ", model_file, data_file,
                     "data");
}

bool DEVOZO::save_model_as() {
  return save_editor(*this, true, ".mod", MODEL_TYPES, model_text, model_frame, "Model: ", model_file, data_file,
                     "data");
}

bool DEVOZO::save_data() {
  return save_editor(*this, false, ".dat", DATA_TYPES, data_text, data_frame, "Data: ", data_file, model_file,
                     "model");
}

bool DEVOZO::save_data_as() {
  return save_editor(*this, true, ".dat", DATA_TYPES, data_text, data_frame, "Data: ", data_file, model_file,
                     "model");
}

// Save and Save As act on the selected tab's editor only; a failed save of it never falls back
// to the other editor. Both are saved only when the notebook cannot tell which tab is selected.
std::string DEVOZO::save_current_buffer() {
  int index = 0;
  try {
    index = std::stoi(tk()(editor_notebook, "index", tk()(editor_notebook, "select")));
  } catch (const std::exception&) {
    if (save_model()) save_data();
    return "break";
  }
  if (index == 0) {
    save_model();
  } else {
    save_data();
  }
  return "break";
}

std::string DEVOZO::save_current_buffer_as() {
  int index = 0;
  try {
    index = std::stoi(tk()(editor_notebook, "index", tk()(editor_notebook, "select")));
  } catch (const std::exception&) {
    return "break";
  }
  if (index == 0) {
    save_model_as();
  } else {
    save_data_as();
  }
  return "break";
}

void DEVOZO::_refuse_same_file(const std::string& model_path, const std::string& data_path) {
  if (model_path == data_path || core::same_file(model_path, data_path)) {
    throw OSError("the model and the data are the same file: '" + data_path + "'");
  }
}

std::pair<std::optional<std::string>, std::optional<std::string>> DEVOZO::_ensure_model_data_saved(
    const std::optional<std::string>& model_target, const std::optional<std::string>& data_target) {
  try {
    const fs::path scratch = fs::current_path() / "tmp";
    fs::create_directories(scratch);
    const std::string model_path = has_path(model_target) ? *model_target
                                   : has_path(model_file) ? *model_file
                                                          : (scratch / "temp_model.mod").string();
    const std::string data_path = has_path(data_target) ? *data_target
                                  : has_path(data_file) ? *data_file
                                                        : (scratch / "temp_data.dat").string();
    _refuse_same_file(model_path, data_path);
    write_if_changed(model_path, _shown_text(model_text));
    write_if_changed(data_path, _shown_text(data_text));
    return {model_path, data_path};
  } catch (const std::exception& e) {
    dialogs().showerror(tk(), "Save Error", std::string("Failed to write temp files: ") + e.what());
    return {std::nullopt, std::nullopt};
  }
}

// --- export ---

namespace {

// The script without its last line (the one that stores the result record).
std::string script_without_last_line(const std::string& code) {
  const std::string text = strip_trailing_newlines(code);
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? std::string() : text.substr(0, nl);
}

std::string suggested_export_name(const std::optional<std::string>& model_file, const std::string& key) {
  const std::string suffix = key == "gurobi" ? "gurobi" : "scipy";
  if (!model_file || model_file->empty()) return "model_" + suffix + ".py";
  std::string name = base_name(*model_file);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && name.find_first_not_of('.') < dot) name.resize(dot);
  return name + "_" + suffix + ".py";
}

}  // namespace

void DEVOZO::export_model() {
  if (!_ensure_no_active_operation("Export model")) return;
  try {
    _clear_output("Export model...");
    const std::string model = _written_form(model_text);
    const std::string data = _written_form(data_text);
    if (blank(model)) {
      dialogs().showwarning(tk(), "Export model", "Model editor is empty.");
      return;
    }
    const std::string key = tk_->var_exists(solver) ? var(solver) : "gurobi";
    std::string code;
    try {
      code = core::OPLCompiler().compile_model(model, blank(data) ? std::nullopt : std::optional(data), key).code;
      if (code.empty()) throw RuntimeError("Compiler returned no generated code.");
    } catch (const std::exception& e) {
      const std::string detail = failure_detail(e);
      _append_output("\nExport failed:\n" + detail + "\n\n" + failure_trace(detail) + "\n");
      status_var.set("Error: Export failed: " + detail);
      dialogs().showerror(tk(), "Export model", "Export failed:\n" + detail);
      return;
    }
    const std::string path =
        dialogs().asksaveasfilename(tk(), ".py", PYTHON_TYPES, suggested_export_name(model_file, key));
    if (path.empty()) return;
    for (const auto& [input, role] : {std::pair{&model_file, "model"}, std::pair{&data_file, "data"}}) {
      if (!has_path(*input) || !core::same_file(path, **input)) continue;
      const std::string detail = path + " is the " + role + " file of the editor; nothing was written";
      status_var.set("Error: Export failed: " + detail);
      dialogs().showerror(tk(), "Export model", "Export failed:\n" + detail);
      return;
    }
    // A link at the chosen name is replaced: the script never lands in what it points to.
    write_replacing(path, script_without_last_line(code));
    status_var.set("Exported model to " + path);
  } catch (const std::exception& e) {
    const std::string detail = failure_detail(e);
    _append_output("\nUnexpected export error:\n" + detail + "\n\n" + failure_trace(detail) + "\n");
    status_var.set("Unexpected error during export: " + detail);
    dialogs().showerror(tk(), "Export model", "Unexpected error:\n" + detail);
    status_var.set("Export failed: " + detail);
  }
}

}  // namespace tessel::workbench
