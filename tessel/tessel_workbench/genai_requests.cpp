// Generate and Ask requests: the prompt input, the strategy module of the chosen method, one
// worker thread per request whose progress lines, log records, result and error reach the event
// loop only as posted calls; Solve & Explain's start; submission and shortcuts.
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "tessel/genai/genai.h"
#include "tessel/pylog/pylog.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_workbench/line_diff.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {

namespace fs = std::filesystem;

// The method used when the method variable is missing or empty, and again when the chosen key
// cannot be loaded.
const char* kDefaultMethod = "tessel_generative";

// A string is taken as it stands; other values go through str(), so a strategy may return
// something other than text and it can still be shown.
std::string text_form(const Value& v) { return v.is_str() ? v.as_str() : v.str(); }

// Local time in the shape 2024-01-31 12:00:00, used when a session has no recorded time stamp. Its
// 19 characters and closing zero fit the 32-byte buffer.
std::string local_now() {
  const time_t now = std::time(nullptr);
  // localtime_r fills this local struct, whereas localtime would hand out a static one that other
  // threads can overwrite.
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Turns 2024-01-31 12:00:00 into 2024-01-31_12-00-00, so that the stamp can be part of a file
// name.
std::string file_safe(std::string ts) {
  for (auto& c : ts) {
    if (c == ':') c = '-';
  }
  for (auto& c : ts) {
    if (c == ' ') c = '_';
  }
  return ts;
}

// The kind and text of an error as the user sees them (Python's class name and str()).
struct ErrorReport {
  std::string kind, text;
};

// A PyError brings its own class name and text, a filesystem_error is reported as OSError, and
// what is left becomes RuntimeError. The casts need the caught object itself, so callers pass the
// reference from their catch clause and not a copy.
ErrorReport report_of(const std::exception& e) {
  if (const auto* py = dynamic_cast<const PyError*>(&e)) return {py->type_name(), py->str()};
  if (dynamic_cast<const fs::filesystem_error*>(&e)) return {"OSError", e.what()};
  return {"RuntimeError", e.what()};
}

// Raised when an Ask strategy returns something that is not a mapping. The override supplies the
// kind that report_of() reads.
class AttributeError : public PyError {
 public:
  using PyError::PyError;
  const char* type_name() const noexcept override { return "AttributeError"; }
};

// Forwards every record of a strategy's logger, rendered as its bare message, to a request.
class ProgressLogHandler : public logging::Handler {
 public:
  // The format has neither time nor level, so a log record looks like a progress line. The
  // handler's own level is DEBUG too; a higher one would drop records although the logger lets
  // them through.
  explicit ProgressLogHandler(std::function<void(const std::string&)> progress)
      : Handler("%(message)s"), progress_(std::move(progress)) {
    level = logging::DEBUG;
  }

 protected:
  // If passing on the rendered line throws, the record's raw message is tried instead, so a record
  // that renders badly still leaves a trace.
  void emit(const std::string& line, const logging::LogRecord& r) override {
    try {
      progress_(line);
    } catch (const std::exception&) {
      progress_(r.message);
    }
  }

 private:
  std::function<void(const std::string&)> progress_;
};

// A logger lowered to DEBUG while any relay is on it; the level from before the first relay
// comes back when the last one leaves, whatever order overlapping requests end in.
// Never destroyed: a worker still waiting on a service when the program exits may use them last.
std::mutex& relay_mutex = *new std::mutex;
auto& relay_levels = *new std::map<std::string, std::pair<int, int>>;  // logger -> (relays, level before)

class RelayGuard {
 public:
  // With on false no handler is made, and the missing handler later tells the destructor that
  // there is nothing to undo.
  RelayGuard(const std::string& logger, bool on, std::function<void(const std::string&)> progress)
      : name_(logger) {
    if (!on) return;
    handler_ = std::make_shared<ProgressLogHandler>(std::move(progress));
    std::lock_guard<std::mutex> g(relay_mutex);
    logging::Logger& log = logging::getLogger(name_);
    auto& [count, before] = relay_levels[name_];
    // The level is read before it is lowered, and by the first relay alone. With the logger at 20,
    // relay A stores (1, 20) and relay B makes it (2, 20); had B stored the level it found, DEBUG
    // would become the level to restore.
    if (count++ == 0) before = log.level;
    log.addHandler(handler_);
    log.setLevel(logging::DEBUG);
  }
  // The handler is removed by its own pointer, so an overlapping request keeps its relay. In the
  // example of 20 above, the first to leave brings the count to 1 and the level stays DEBUG; the
  // second brings it to 0, and 20 comes back. Exceptions are swallowed because one that leaves a
  // destructor ends the program.
  ~RelayGuard() {
    if (!handler_) return;
    try {
      std::lock_guard<std::mutex> g(relay_mutex);
      logging::Logger& log = logging::getLogger(name_);
      log.removeHandler(handler_);
      auto it = relay_levels.find(name_);
      if (it != relay_levels.end() && --it->second.first == 0) {
        log.setLevel(it->second.second);
        // The entry goes with the last relay, so the next request records the logger's level
        // afresh, even if it was changed in between.
        relay_levels.erase(it);
      }
    } catch (...) {
    }
  }
  // A copy would run the destructor twice for one count and restore the level too early.
  RelayGuard(const RelayGuard&) = delete;
  RelayGuard& operator=(const RelayGuard&) = delete;

 private:
  std::string name_;
  std::shared_ptr<ProgressLogHandler> handler_;
};

// Generated file pairs handed to running strategies: a cancelled request still writing its
// files keeps its names from a new request of the same second.
std::mutex& reserved_mutex = *new std::mutex;
std::set<std::string>& reserved_paths = *new std::set<std::string>;

// Holds one pair of names from take() until destruction, so take() is meant to be called once per
// object. The mutex covers both the search and the insertion, which keeps two workers from
// choosing the same pair.
class Reservation {
 public:
  Reservation() = default;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // The first free pair base[_n].mod / base[_n].dat.
  std::pair<std::string, std::string> take(const std::string& base) {
    std::lock_guard<std::mutex> g(reserved_mutex);
    auto taken = [](const std::string& p) {
      std::error_code ec;
      // symlink_status looks at the link itself. A link whose target is missing therefore counts
      // as taken, and a strategy is not made to write through it.
      return reserved_paths.count(p) > 0 || fs::exists(fs::symlink_status(p, ec));
    };
    std::string m = base + ".mod", d = base + ".dat";
    // Both names share one suffix: if only base.dat exists, the pair becomes base_1.mod and
    // base_1.dat, so model and data can be matched by name.
    for (int i = 1; taken(m) || taken(d); ++i) {
      m = base + "_" + std::to_string(i) + ".mod";
      d = base + "_" + std::to_string(i) + ".dat";
    }
    // Noted before the insertions, so that the destructor releases the names even if one of the
    // insertions throws.
    paths_ = {m, d};
    reserved_paths.insert(m);
    reserved_paths.insert(d);
    return {m, d};
  }
  ~Reservation() {
    std::lock_guard<std::mutex> g(reserved_mutex);
    for (const auto& p : paths_) reserved_paths.erase(p);
  }

 private:
  std::vector<std::string> paths_;
};

}  // namespace

// --- prompt input ---

Value DEVOZO::_collect_genai_prompt_input() {
  // None means that there is nothing to send: the prompt widget does not exist, or there is
  // neither text nor attachment. The caller turns it into a status message.
  if (genai_prompt_text.empty() || !tk_->exists(genai_prompt_text)) return Value();
  // Reading up to "end" includes the newline that Tk keeps after the last character; stripping the
  // right side removes it with other trailing white space and leaves leading space alone.
  const std::string text(py_rstrip(tk()(genai_prompt_text, "get", "1.0", "end")));
  Value input;
  // With attachments the input is a mapping even if the text is empty, since an image alone is a
  // valid request. Without them it is a plain string.
  if (!_genai_attachment_paths.empty()) {
    Value images = Value::list();
    for (const auto& p : _genai_attachment_paths) images.append(Value::dict({{"path", p}}));
    input = Value::dict({{"text", text}, {"images", images}});
  } else if (text.empty()) {
    return Value();
  } else {
    input = Value(text);
  }
  // A variable that does not exist counts as off, and the session output is added in Ask mode
  // alone, even if the switch was left on for Generate.
  const std::string attach = tk_->var_exists(genai_attach_output_var) ? var(genai_attach_output_var) : "0";
  if (var(genai_panel_mode_var) == "ask" && !(attach.empty() || attach == "0" || attach == "false"))
    input = _append_output_to_prompt_input(input, _get_selected_output_session_text());
  return input;
}

// Puts the session output in a tagged block after the prompt, two newlines apart, or makes it the
// whole text when the prompt is empty. Output of nothing but white space returns the input
// unchanged, so that no empty block is sent.
Value DEVOZO::_append_output_to_prompt_input(const Value& prompt_input, const std::string& session_output) {
  const std::string output(py_rstrip(session_output));
  if (output.empty()) return prompt_input;
  const std::string block = "<session_output>\n" + output + "\n</session_output>";
  if (prompt_input.is_dict()) {
    // The text is replaced in a copy, because the caller may still hold the collected mapping.
    Value copy = prompt_input.copy();
    const Value t = copy.get("text");
    const std::string base(py_rstrip(t.is_none() ? std::string() : text_form(t)));
    copy.set("text", base.empty() ? block : base + "\n\n" + block);
    return copy;
  }
  const std::string base(py_rstrip(text_form(prompt_input)));
  return Value(base.empty() ? block : base + "\n\n" + block);
}

// Builds the echo for the output pane. Text and paths are trimmed for display only; empty text and
// blank paths are left out, and the block ends in a blank line that sets it apart from what
// follows.
std::string DEVOZO::_format_prompt_for_output(const std::string& label, const Value& prompt_input) {
  if (!prompt_input.is_dict()) return "\n" + label + ":\n" + std::string(py_strip(text_form(prompt_input))) + "\n\n";
  std::string out = "\n" + label + ":\n";
  const Value t = prompt_input.get("text");
  const std::string text(py_strip(t.is_none() ? std::string() : text_form(t)));
  if (!text.empty()) out += text + "\n";
  const Value images = prompt_input.get("images");
  if (images.is_sequence() && images.size() > 0) {
    out += "Attachments:\n";
    for (const Value& img : images.items()) {
      const Value p = img.is_dict() ? img.get("path") : Value();
      const std::string path(py_strip(p.is_none() ? std::string() : text_form(p)));
      if (!path.empty()) out += "- " + path + "\n";
    }
  }
  return out + "\n";
}

// --- strategy module ---

DEVOZO::GenerationStrategy DEVOZO::_import_selected_genai_module() {
  // Reads Tk variables and may set one, so this runs on the UI thread before the worker starts.
  std::string key = tk_->var_exists(genai_method_var) ? var(genai_method_var) : std::string();
  if (key.empty()) key = kDefaultMethod;
  auto load = [](const std::string& k) {
    const genai::Strategy s = genai::strategy(k);
    // Adapts a strategy that takes an options struct to the flat argument list of
    // GenerationStrategy. The function is captured by value, as the result outlives this call.
    auto wrap = [](genai::GenerateFn fn) {
      return [fn](const Value& prompt, const std::string& model_file, const std::string& data_file,
                  const std::optional<std::string>& model_name, const std::optional<std::string>& provider,
                  const std::function<void(const std::string&)>& progress) {
        genai::GenerateOptions o;
        o.model_name = model_name;
        o.llm_provider = provider;
        o.progress = progress;
        return fn(prompt, model_file, data_file, o);
      };
    };
    // The name doubles as the logger name to which RelayGuard attaches a verbose request.
    return GenerationStrategy{"tessel.genai." + k, wrap(s.generative_solve), wrap(s.generative_feedback)};
  };
  try {
    return load(key);
  } catch (const std::exception& e) {
    logging::getLogger("tessel_workbench")
        .warning("Falling back to tessel_generative due to import error: " + report_of(e).text);
    try {
      // The variable follows the fallback, so the method shown is the one that runs. A failure to
      // set it does not stop the request.
      set_var(genai_method_var, kDefaultMethod);
    } catch (const std::exception&) {
    }
    // This load has no further fallback; if it throws too, the caller gets the exception.
    return load(kDefaultMethod);
  }
}

// --- requests ---

namespace {

// One request's state, shared by the UI side, its worker and the calls the worker posts.
struct Request {
  ForegroundOperation operation;
  // Taken on the UI thread; through it the worker hands calls to the event loop without touching
  // Tk itself.
  tk::Poster poster;
  Value prompt_input;
  DEVOZO::GenerationStrategy module;
  std::string safe_ts;
  std::optional<std::string> provider, model;  // copies taken on the UI thread
  bool verbose = false;
  std::string model_path, data_path;
  // Whether a bound data file existed before Ask saved the editors; afterwards this could no
  // longer be told.
  bool had_data_file = false;
  // results
  Value assessment;
  // Written by the worker before it posts its final call and read inside that call, so the post is
  // the handover. Generate fills the code fields, Ask the feedback and the revisions.
  std::string model_code, data_code;
  Value feedback, revised_model, revised_data;
};

// The progress callable: one line per call into the request's own session, nothing once the
// request was interrupted, and no harm when the window is gone.
std::function<void(const std::string&)> make_progress(DEVOZO* w, const std::shared_ptr<Request>& r) {
  // The callable copies the operation and the poster, so it does not depend on the caller's
  // reference to the request.
  const ForegroundOperation op = r->operation;
  const tk::Poster poster = r->poster;
  return [w, op, poster](const std::string& msg) {
    if (op->cancel_requested) return;
    std::string line = msg;
    // Adds a newline where one is missing; an empty message becomes a blank line.
    if (line.empty() || line.back() != '\n') line += "\n";
    const std::string sid = op->session_id;
    poster.post([w, line, sid] { w->_append_output(line, sid); });
  };
}

bool truthy_opt(const std::optional<std::string>& s) { return s && !s->empty(); }

// What both requests do once their operation has started: the echo, the end of earlier pending
// revisions, the time stamp of the file names and the copies the worker reads.
void begin_request(DEVOZO& w, Request& r, const std::string& label, const Value& prompt_input) {
  // The session id comes from the operation, so this may run only after the operation has started.
  w._append_output(DEVOZO::_format_prompt_for_output(label, prompt_input), r.operation->session_id);
  w._clear_pending_genai_revisions();
  auto ts = w._output_session_timestamp.find(r.operation->session_id);
  r.safe_ts = file_safe(ts != w._output_session_timestamp.end() ? ts->second : local_now());
  r.prompt_input = prompt_input;
  r.poster = w.tk().poster();
  // The worker must not read the window's own members, which the user can change while the request
  // runs.
  r.provider = w.genai_provider;
  r.model = w.genai_model;
  const std::string v = w.var(w.verbose_llm_var);
  r.verbose = !(v.empty() || v == "0" || v == "false");
}

// The error report, unless the request was interrupted: the operation ends first, then the box
// (Generate names the error's kind, Ask gives its text), the session line and the status.
void post_error(DEVOZO* w, const std::shared_ptr<Request>& r, const std::exception& e, bool box_names_kind) {
  // The report is made here because the exception is gone once the worker's catch block ends,
  // which may be before the posted call runs.
  const ErrorReport err = report_of(e);
  r->poster.post([w, r, err, box_names_kind] {
    const ForegroundOperation op = r->operation;
    if (op->cancel_requested) return;
    w->_finish_foreground_operation(op);
    w->dialogs().showerror(w->tk(), "GenAI Error", box_names_kind ? err.kind : err.text);
    w->_append_output("\nGenAI Error: " + err.text + "\n", op->session_id);
    w->status_var.set("GenAI: error");
  });
}

}  // namespace

void DEVOZO::_run_genai_generate(const Value& prompt_input) {
  if (!truthy_opt(genai_provider) || !truthy_opt(genai_model)) {
    dialogs().showwarning(tk(), "GenAI", "No GenAI model selected.");
    return;
  }
  auto r = std::make_shared<Request>();
  // Loaded before the status text is built, since a fallback changes the method variable that the
  // text names.
  r->module = _import_selected_genai_module();
  if (r->module.name.empty()) r->module.name = "tessel.genai.tessel_generative";
  const std::string status = "GenAI: generating with " + *genai_provider + " \xE2\x80\xA2 " + *genai_model +
                             " \xE2\x80\xA2 method=" + _label_for_method(var(genai_method_var)) + " ...";
  r->operation = _start_foreground_operation("genai-generate", "Generate Model & Data",
                                             "GenAI: Generating model and data...", status);
  // No operation was started, so there is nothing to release.
  if (!r->operation) return;
  try {
    begin_request(*this, *r, "Prompt", prompt_input);
    // The worker passes the window pointer on to posted calls and does not use it itself. The
    // shared pointer keeps the request alive until both the worker and those calls are done with
    // it.
    std::thread([this, r] {
      const std::function<void(const std::string&)> progress = make_progress(this, r);
      // Declared outside the try block so that the names stay reserved until the worker returns,
      // after the files were read or the error was posted.
      Reservation names;
      try {
        // Inside the try block, so the logger is restored before the result or the error is
        // posted.
        RelayGuard relay(r->module.name, r->verbose, progress);
        const fs::path tmp_dir = fs::current_path() / "tmp";
        fs::create_directories(tmp_dir);
        std::tie(r->model_path, r->data_path) = names.take((tmp_dir / ("gen_tessel_" + r->safe_ts)).string());
        r->assessment = r->module.generative_solve(r->prompt_input, r->model_path, r->data_path, r->model,
                                                   r->provider, progress);
        // The two files are the result; the returned value is merely an assessment. If the
        // strategy left one out, the read throws and the request ends as an error before any
        // editor was changed.
        r->model_code = core::read_text(r->model_path);
        r->data_code = core::read_text(r->data_path);
      } catch (const std::exception& e) {
        post_error(this, r, e, true);
        return;
      }
      if (r->operation->cancel_requested) return;
      r->poster.post([this, r] {
        const ForegroundOperation op = r->operation;
        // Checked again on the UI thread, because an interrupt may come between the post and this
        // call.
        if (op->cancel_requested) return;
        // Ending the operation unlocks the editors; Tk ignores insertions into a disabled text
        // widget, so this has to come before the new texts.
        _finish_foreground_operation(op);
        _set_editor_text(model_text, r->model_code);
        _set_editor_text(data_text, r->data_code);
        model_file = r->model_path;
        data_file = r->data_path;
        _record_genai_artifacts(op->session_id, r->model_code, r->data_code);
        tk()(editor_notebook, "tab", model_frame, "-text", "Model: " + base_name(r->model_path));
        tk()(editor_notebook, "tab", data_frame, "-text", "Data: " + base_name(r->data_path));
        highlight(model_text, false);
        highlight(data_text, true);
        _append_output("\nGenAI: Generation complete.\n", op->session_id);
        if (r->assessment.truthy()) _append_output("\nAssessment:\n" + text_form(r->assessment) + "\n", op->session_id);
        status_var.set("GenAI: generation complete");
        _clear_genai_composer();
        // A session file that cannot be written does not turn a finished generation into an error.
        try {
          _save_session();
        } catch (const std::exception&) {
        }
      });
    }).detach();
  } catch (...) {
    // A failure before the worker runs must not leave the editors locked.
    _finish_foreground_operation(r->operation);
    throw;
  }
}

void DEVOZO::_run_genai_feedback(const Value& prompt_input) {
  if (!truthy_opt(genai_provider) || !truthy_opt(genai_model)) {
    dialogs().showwarning(tk(), "GenAI", "No GenAI model selected.");
    return;
  }
  // Refused before the editors are written: a running solve may be reading those files.
  if (!_ensure_no_active_operation("Ask")) return;
  auto r = std::make_shared<Request>();
  {
    // Read before the save below, which may create a data file for editors that had none. The
    // error code overload keeps a failed check from throwing.
    std::error_code ec;
    r->had_data_file = truthy_opt(data_file) && fs::exists(*data_file, ec);
  }
  const auto [mp, dp] = _ensure_model_data_saved();
  // Without a saved model there is nothing to ask about; a missing data path goes on as an empty
  // string.
  if (!mp || mp->empty()) return;
  r->model_path = *mp;
  r->data_path = dp ? *dp : std::string();
  r->module = _import_selected_genai_module();
  if (r->module.name.empty()) r->module.name = "tessel.genai.tessel_generative";
  r->operation = _start_foreground_operation("genai-feedback", "Ask", "GenAI: Requesting feedback...",
                                             "GenAI: requesting feedback...");
  if (!r->operation) return;
  r->operation->model_file = r->model_path;
  r->operation->data_file = r->data_path;
  try {
    begin_request(*this, *r, "Question", prompt_input);
    // Inside the try block, so a directory that cannot be made also ends the operation.
    fs::create_directories(fs::current_path() / "tmp");
    std::thread([this, r] {
      const std::function<void(const std::string&)> progress = make_progress(this, r);
      try {
        Value result;
        {
          RelayGuard relay(r->module.name, r->verbose, progress);
          result = r->module.generative_feedback(r->prompt_input, r->model_path, r->data_path, r->model,
                                                 r->provider, progress);
        }
        if (!result.is_dict())
          throw AttributeError("'" + result.type_name() + "' object has no attribute 'get'");
        // The default stands in for a missing key only; a feedback entry that is present is shown
        // whatever it holds.
        r->feedback = result.contains("feedback") ? result.get("feedback") : Value("No feedback returned.");
        r->revised_model = result.get("revised_model", Value(""));
        r->revised_data = result.get("revised_data", Value(""));
      } catch (const std::exception& e) {
        post_error(this, r, e, false);
        return;
      }
      if (r->operation->cancel_requested) return;
      r->poster.post([this, r] {
        const ForegroundOperation op = r->operation;
        if (op->cancel_requested) return;
        _finish_foreground_operation(op);
        _append_output("\nFeedback:\n" + text_form(r->feedback) + "\n", op->session_id);
        // Revisions become pending if at least one half is not empty; plain feedback leaves the
        // editors and the pending bar alone.
        if (r->revised_model.truthy() || r->revised_data.truthy()) {
          Value pending = Value::dict();
          pending.set("revised_model", r->revised_model);
          pending.set("revised_data", r->revised_data);
          // The editors as they are when the answer arrives, read to "end" and so with Tk's
          // closing newline.
          pending.set("current_model", tk()(model_text, "get", "1.0", "end"));
          pending.set("current_data", tk()(data_text, "get", "1.0", "end"));
          pending.set("model_path", r->model_path);
          pending.set("data_path", r->data_path);
          pending.set("safe_ts", r->safe_ts);
          pending.set("had_data_file", r->had_data_file);
          pending.set("session_id", op->session_id);
          _set_pending_genai_revisions(pending);
        }
        _clear_genai_composer();
        status_var.set("GenAI: feedback complete");
        try {
          _save_session();
        } catch (const std::exception&) {
        }
      });
    }).detach();
  } catch (...) {
    _finish_foreground_operation(r->operation);
    throw;
  }
}

void DEVOZO::_genai_solve_and_explain() {
  // Refused before the editors are written: a running solve may be reading those files.
  if (_solver_process && _solver_process->is_alive()) {
    dialogs().showinfo(tk(), "Solve Model", "Model is already running.");
    return;
  }
  if (!_ensure_no_active_operation("Solve Model")) return;
  const auto [model_path, data_path] = _ensure_model_data_saved();
  if (!model_path || model_path->empty()) return;
  try {
    model_file = model_path;
    data_file = data_path;
    // Tab titles and highlighting are decoration; if they fail, the solve still starts.
    try {
      tk()(editor_notebook, "tab", model_frame, "-text", "Model: " + base_name(model_file.value_or("")));
      tk()(editor_notebook, "tab", data_frame, "-text", "Data: " + base_name(data_file.value_or("")));
    } catch (const std::exception&) {
    }
    try {
      highlight(model_text, false);
      highlight(data_text, true);
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
  }
  // The leading true marks the operation so that an explanation is requested once the solve is
  // done.
  run_model(true, model_path, data_path);
}

// --- submission and entry points ---

void DEVOZO::_submit_genai_request() {
  // Tested before the prompt is collected, so a missing model is reported even when the prompt is
  // empty.
  if (!truthy_opt(genai_provider) || !truthy_opt(genai_model)) {
    dialogs().showwarning(tk(), "GenAI", "No GenAI model selected.");
    return;
  }
  const Value prompt_input = _collect_genai_prompt_input();
  if (prompt_input.is_none()) {
    status_var.set("GenAI: enter a prompt or attach an image");
    return;
  }
  // Any mode other than "ask" is treated as Generate.
  if (var(genai_panel_mode_var) == "ask") {
    _run_genai_feedback(prompt_input);
  } else {
    _run_genai_generate(prompt_input);
  }
}

// Returning "break" stops Tk from running further bindings for the key, such as the text widget's
// own newline.
std::string DEVOZO::_submit_genai_from_event() {
  _submit_genai_request();
  return "break";
}

// Opens the panel in the given mode; a request goes out only on submission.
void DEVOZO::genai_generate() { _open_genai_panel("generate"); }

void DEVOZO::genai_feedback() { _open_genai_panel("ask"); }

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
