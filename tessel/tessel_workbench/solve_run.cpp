// Solve runs: the start, the child program run through core::run_child on a watcher thread,
// the 100 ms poll of its one message, the elapsed-time field, the result report and Stop.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "tessel/genai/genai.h"
#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_workbench/solve_child.h"
#include "tessel/tessel_workbench/tessel_workbench.h"
#include "tessel/tessel_workbench/text_regex.h"

namespace tessel::workbench {

namespace fs = std::filesystem;

// Runs a solve in a child program and brings its outcome back to the window. run_model checks the
// editors' texts, writes them to files and creates a queue and a ChildRun, whose watcher thread
// puts at most one message in that queue. _poll_solver takes the message on the event loop and
// passes it to _report_solver_message, which prints the result and then finishes the operation or
// leaves that to _run_feedback's worker. stop_model drops the same two handles, so a poll step
// booked earlier must check them and the active operation before it acts.
struct DEVOZO::SolverQueue {
  std::mutex mutex;
  std::optional<_SolverQueueMessage> message;
  std::optional<_SolverQueueMessage> get_nowait() {
    std::lock_guard<std::mutex> lock(mutex);
    auto m = std::move(message);
    // A moved-from optional still counts as filled, so without the reset the next call would hand
    // out a hollow message instead of nothing.
    message.reset();
    return m;
  }
};

namespace {

// A file that cannot be opened reads as the empty string, which unframe_message refuses, so a
// child that wrote no message ends up as a run without one.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One child run: a thread waits in core::run_child (which owns the process group, its end and
// the reaping); the child's framed file becomes the queue's message once the child has ended.
class ChildRun : public DEVOZO::SolverProcess {
 public:
  // The child receives the caller's arguments followed by the path where it must write its
  // message. The thread is started last, once the child's description is complete.
  ChildRun(std::vector<std::string> argv, std::shared_ptr<DEVOZO::SolverQueue> queue, tk::Poster poster)
      : queue_(std::move(queue)) {
    // The watcher's lambda shares ownership of the directory, which therefore outlasts this
    // constructor and is still there when the message is read.
    auto dir = std::make_shared<core::PrivateDir>();
    core::ChildProcess child;
    child.argv = std::move(argv);
    child.argv.push_back(dir->path() + "/message");
    child.env = core::child_environment();
    child.stdout_path = dir->path() + "/stdout";
    child.stderr_path = dir->path() + "/stderr";
    child.timeout_seconds = std::numeric_limits<double>::infinity();  // the solve keeps its own limit
    child.name = "the solve child";
    // The lambda copies child, but this pointer still refers to the member, so the ChildRun must
    // outlive its watcher; the join in terminate sees to that.
    child.stop = &stop_;
    thread_ = std::thread([this, child, dir, poster] {
      try {
        core::run_child(child);
        if (auto m = unframe_message(read_whole(dir->path() + "/message"))) {
          std::lock_guard<std::mutex> lock(queue_->mutex);
          queue_->message = std::move(m);
        }
      } catch (const core::SolveInterrupted& s) {
        // A stop signal reached the workbench itself: the solver's group is gone; leave too.
        const int code = s.exit_status();
        // Posted so that the exit happens on the event loop's thread; _Exit runs no destructors or
        // atexit handlers.
        poster.post([code] { std::_Exit(code); });
      } catch (const std::exception&) {
      }
      // Set after the message is stored, and also after a caught failure. _poll_solver relies on
      // this order: once is_alive is false, a message is either in the queue already or will not
      // come.
      done_ = true;
    });
  }
  // Destroying a std::thread that is still joinable would end the whole program, so the destructor
  // must join.
  ~ChildRun() override { terminate(); }
  bool is_alive() override { return !done_; }
  // Blocks the caller until run_child has returned and the watcher is finished. The joinable test
  // lets the destructor call it again after an explicit stop.
  void terminate() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<DEVOZO::SolverQueue> queue_;
  // Each flag crosses threads: stop_ is set by the owner and handed to run_child by pointer, done_
  // is set by the watcher and read by the owner.
  std::atomic<bool> stop_{false}, done_{false};
  std::thread thread_;
};

// Names declared "= ..." (external data) in the model text: scalar declarations, and indexed ones
// whose brackets close on the line where they open. Linear in the text, whatever its lines: the
// patterns are bounded, and the shortest bracket run is found among the qualifying closings.
std::set<std::string> declared_external_names(const std::string& model) {
  // White space must follow the type word, so "int n = ...;" gives n while "float+ x = ...;" gives
  // nothing. Comments are not skipped: "// int k = ...;" gives k.
  static const Regex scalar(R"(\b(?:int|float|boolean|set)\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*\.\.\.)", false);
  static const Regex indexed_head(R"(\b(?:int|float|boolean|set)\s+([A-Za-z_][A-Za-z0-9_]*)\s*\[)", false);
  static const Regex external_close(R"(\]\s*=\s*\.\.\.)", false);
  std::set<std::string> names;
  auto text_of = [&](const ByteSpan& g) { return model.substr(g.first, g.second - g.first); };
  // The spans come in one flat list, two for each match, hence the steps of two here and below.
  const std::vector<ByteSpan> scalars = scalar.finditer_groups(model);  // whole match, name
  for (size_t i = 0; i < scalars.size(); i += 2) names.insert(text_of(scalars[i + 1]));
  // Heads cannot overlap one another, nor closings: each indexed match is a head and the first
  // closing after it on the same line; the next match starts after that closing's end.
  const std::vector<ByteSpan> closes = external_close.finditer(model);
  // Positions are collected in ascending order, as the binary search below requires.
  std::vector<size_t> newlines;
  for (size_t i = model.find('\n'); i != std::string::npos; i = model.find('\n', i + 1)) newlines.push_back(i);
  size_t resume = 0;
  const std::vector<ByteSpan> heads = indexed_head.finditer_groups(model);  // whole match, name
  for (size_t i = 0; i < heads.size(); i += 2) {
    const ByteSpan head[2] = {heads[i], heads[i + 1]};
    // In "int a[ int b[1] = ...;" the head of a takes the text up to the end of "...", so the head
    // of b, which starts inside that stretch, is skipped and only a is reported.
    if (head[0].first < resume) continue;
    const size_t open_end = head[0].second;
    const auto close = std::lower_bound(closes.begin(), closes.end(), open_end,
                                        [](const ByteSpan& c, size_t b) { return c.first < b; });
    // Later heads open further right, so if no closing follows this one, none follows them either.
    if (close == closes.end()) break;
    const auto nl = std::lower_bound(newlines.begin(), newlines.end(), open_end);
    // Only a line break before the "]" rules the head out, as in "float c[1..\n3] = ...;". One
    // between the "]" and the "=" is accepted by the closing pattern.
    if (nl != newlines.end() && *nl < close->first) continue;
    names.insert(text_of(head[1]));
    resume = close->second;
  }
  return names;
}

// Names given a value in the data text: a whole word, then optional white space, then "=" or
// "[". One scan, whatever the number of names asked about.
std::set<std::string> assigned_data_names(const std::string& data) {
  // The word is matched whole and must be followed directly by the sign: "nn = 3" gives nn and not
  // n, and "n := 3" gives nothing. A commented "// n = 3" does count as giving n.
  static const Regex assigned(R"(\b(\w+)\s*[=\[])", false);
  std::set<std::string> names;
  const std::vector<ByteSpan> words = assigned.finditer_groups(data);  // whole match, word
  for (size_t i = 1; i < words.size(); i += 2) names.insert(data.substr(words[i].first, words[i].second - words[i].first));
  return names;
}

// A non-empty solution is enough, whatever the status says; otherwise the status decides, without
// regard to case, so "OPTIMAL" passes. A result that is not a dict, or one that throws while being
// read, counts as unsuccessful.
bool successful_solution(const Value& result) {
  try {
    if (!result.is_dict()) return false;
    const Value solution = result.get("solution");
    if (!solution.is_none() && solution.truthy()) return true;
    const Value status = result.get("status");
    std::string s = status.is_none() && !result.contains("status") ? "" : status.str();
    // The cast matters because std::tolower is undefined for negative char values, which bytes
    // outside ASCII can be.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "optimal" || s == "feasible" || s == "optimal solution" || s == "feasible solution" || s == "success";
  } catch (const std::exception&) {
    return false;
  }
}

// Pads but never cuts: 5 gives "05" and 123 gives "123". It expects n to be zero or more, which
// the timer ensures.
std::string two_digits(long long n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

}  // namespace

// The overrides change only where the texts are written; what is solved is still the editors'
// content. Once the operation has started, each early return goes through fail, so that the
// operation is finished.
void DEVOZO::run_model(bool explain_after_solve, const std::optional<std::string>& model_file_override,
                       const std::optional<std::string>& data_file_override) {
  if (_solver_process && _solver_process->is_alive()) {
    dialogs().showinfo(tk(), "Solve Model", "Model is already running.");
    return;
  }
  // Both texts are taken once, so the checks and the written files see the same content.
  const std::string model = _shown_text(model_text);
  const std::string data = _shown_text(data_text);
  const std::string key = tk_->var_exists(solver) ? var(solver) : "gurobi";
  const ForegroundOperation op =
      _start_foreground_operation("solve", "Solve Model", "Solve: Solving model...", "Solving model...");
  if (!op) return;
  op->solver_choice = key;
  op->model_file = model_file_override;
  op->data_file = data_file_override;
  op->explain_after_solve = explain_after_solve;
  // Finishing comes last, after the error has been added to the operation's own session.
  auto fail = [&](const std::string& text) {
    status_var.set(text);
    _append_output("\n" + text + "\n", op->session_id);
    _finish_foreground_operation(op);
  };
  auto has = [](const std::optional<std::string>& p) { return p && !p->empty(); };
  std::error_code ec;
  // The check needs a named data file that exists, but it parses the editor's text, not the file's
  // content. With ec, exists reports trouble as false instead of throwing.
  if (has(data_file) && fs::exists(*data_file, ec)) {
    try {
      core::OPLDataParser().parse_text(data);
    } catch (const std::exception& e) {
      return fail(std::string("Error: Data file failed to parse: ") + e.what());
    }
  }
  std::string missing;
  const std::set<std::string> assigned = assigned_data_names(data);
  // With "int n = ...;" and "float c[1..n] = ...;" in the model and only "c = [1];" in the data,
  // missing becomes "n". Several names come out in sorted order, because they are held in a set.
  for (const std::string& name : declared_external_names(model)) {
    if (!assigned.count(name)) missing += (missing.empty() ? "" : ", ") + name;
  }
  // Refusing here, before the scratch directory is made, leaves the disk untouched.
  if (!missing.empty()) return fail("Error: Data missing for: " + missing);
  std::string model_path, data_path;
  try {
    const fs::path scratch = fs::current_path() / "tmp";
    fs::create_directories(scratch);
    // An override wins over the opened file, and the scratch file serves only when neither is
    // given. The data path follows the same order.
    model_path = has(model_file_override) ? *model_file_override
                 : has(model_file)        ? *model_file
                                          : (scratch / "temp_model.mod").string();
    data_path = has(data_file_override) ? *data_file_override
                : has(data_file)        ? *data_file
                                        : (scratch / "temp_data.dat").string();
    // Must precede both writes: with one shared path, the data would overwrite the model just
    // written.
    _refuse_same_file(model_path, data_path);
    // A file that already holds the editor's text is left alone.
    write_if_changed(model_path, model);
    write_if_changed(data_path, data);
  } catch (const std::exception& e) {
    return fail(std::string("Error saving temp files: ") + e.what());
  }
  _current_solver_choice = key;
  // The paths actually used replace the overrides, because _run_feedback later passes them on with
  // its request.
  op->model_file = model_path;
  op->data_file = data_path;
  try {
    // Each run gets a fresh queue. A watcher holds its own reference to the queue it was given, so
    // it cannot put a message into a later run's queue.
    _solver_queue = std::make_shared<SolverQueue>();
    _solver_process = std::make_shared<ChildRun>(
        std::vector<std::string>{solve_child_program(), model_path, data_path, key}, _solver_queue, tk_->poster());
  } catch (const std::exception& e) {
    _solver_process.reset();
    _solver_queue.reset();
    return fail(std::string("Error starting solve: ") + e.what());
  }
  _set_run_menu_running(true);
  // Must follow the creation of the process, since the first tick stops the timer if it finds no
  // live child.
  _start_run_timer("Solving model...");
  tk_->after(100, [this, op] { _poll_solver(op); });
}

// Runs on the event loop and never waits: each step either books the next one or ends the run.
void DEVOZO::_poll_solver(const ForegroundOperation& operation) {
  if (!_solver_process || !_solver_queue) return;
  // A step left over from a stopped run must not take the message of the run after it.
  if (operation != _active_operation) return;
  const std::optional<std::string> sid = operation ? std::optional(operation->session_id) : std::nullopt;
  std::optional<_SolverQueueMessage> message = _solver_queue->get_nowait();
  if (!message) {
    if (_solver_process->is_alive()) {
      tk_->after(100, [this, operation] { _poll_solver(operation); });
      return;
    }
    // The message is put before the watcher ends: one more look settles the race.
    message = _solver_queue->get_nowait();
    // Reached when the child ended without a complete message, for example after a crash or when
    // run_child threw.
    if (!message) {
      _set_run_menu_running(false);
      _append_output("\nError: Solver process terminated unexpectedly.\n", sid);
      _stop_run_timer();
      status_var.set("Error: Solver process terminated.");
      _cleanup_solver_ipc(true);
      _finish_foreground_operation(operation);
      return;
    }
  }
  // No second message will come, so the handles go before the report. The message is held by this
  // step and does not depend on the queue.
  _cleanup_solver_ipc(false);
  _set_run_menu_running(false);
  _stop_run_timer();
  try {
    _report_solver_message(*message, operation);
  } catch (const std::exception& e) {
    // A failure while reporting must not leave the operation (and the locked editors) behind.
    try {
      _append_output(std::string("\nError:\n") + e.what() + "\n", sid);
      status_var.set("Error running model");
    } catch (const std::exception&) {
    }
    _finish_foreground_operation(operation);
  }
}

// The kind "success" means only that the child delivered a result; whether that holds a usable
// solution is judged by successful_solution. Any other kind is shown as an error, with the payload
// as its text.
void DEVOZO::_report_solver_message(const _SolverQueueMessage& m, const ForegroundOperation& operation) {
  const std::optional<std::string> sid = operation ? std::optional(operation->session_id) : std::nullopt;
  const auto* message = &m;
  if (message->kind == "success") {
    // Stands outside the inner try, so a failure here reaches _poll_solver, which prints it and
    // finishes the operation.
    _display_solve_results(message->payload, sid, operation ? operation->solver_choice : std::nullopt);
    try {
      if (operation && operation->explain_after_solve) {
        if (successful_solution(message->payload)) {
          // The explanation finishes the operation.
          _run_feedback(operation, message->payload);
          return;
        }
        try {
          _append_output("\n[GenAI] Skipping explanation because solve did not produce a successful solution.\n", sid);
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
    }
    // Also reached when _run_feedback throws before its worker starts, so the operation does not
    // stay open.
    _finish_foreground_operation(operation);
    return;
  }
  _append_output("\nError:\n" + message->payload.str() + "\n", sid);
  status_var.set("Error running model");
  _finish_foreground_operation(operation);
}

// The request is made on a detached worker, so the window stays responsive. The worker owns a copy
// of the payload, because the message dies when the poll step returns, and it changes the window
// only through posted steps.
void DEVOZO::_run_feedback(const ForegroundOperation& operation, const Value& payload) {
  if (!operation) return;
  // The worker reads the model choice through the event loop, so that it never races the UI
  // thread's writes; a window gone meanwhile breaks the promise and the worker gives up.
  const tk::Poster poster = tk_->poster();
  // Call this only from the worker: on the event loop's thread, get would wait for a step that
  // could never run.
  auto read_choice = [this, poster] {
    auto promise = std::make_shared<std::promise<std::pair<std::optional<std::string>, std::optional<std::string>>>>();
    auto future = promise->get_future();
    poster.post([this, promise]() mutable {
      auto nonempty = [](const std::optional<std::string>& s) { return s && !s->empty() ? s : std::nullopt; };
      promise->set_value({nonempty(genai_provider), nonempty(genai_model)});
      promise.reset();
    });
    // Drops the worker's own reference. Otherwise the promise would stay alive here if the posted
    // step were discarded, and get would wait forever instead of throwing.
    promise.reset();
    return future.get();
  };
  std::thread([this, poster, operation, payload = payload.copy(), read_choice] {
    const std::string sid = operation->session_id;
    // A refused post becomes an exception, which takes the worker out through the handlers below.
    auto append = [this, poster, sid](const std::string& text) {
      if (!poster.post([this, sid, text] { _append_output(text, sid); })) throw RuntimeError("the window is gone");
    };
    auto finish = [this, poster, operation] {
      if (!poster.post([this, operation] { _finish_foreground_operation(operation); }))
        throw RuntimeError("the window is gone");
    };
    try {
      if (operation->cancel_requested) return;
      json::DumpOptions opts;
      opts.indent = 2;
      opts.sort_keys = true;
      opts.default_str = true;
      std::string solution;
      try {
        solution = json::dumps(payload, opts);
      } catch (const std::exception&) {
        // The plain text form stands in when the payload cannot be written as JSON.
        solution = payload.str();
      }
      const std::string prompt =
          "Translate the following optimization solution into clear, non-technical language targeting a lay user. "
          "Include key findings and suggested next steps.\n\nSolution:\n" +
          solution;
      const std::string model_path = operation->model_file.value_or("");
      const std::string data_path = operation->data_file.value_or("");
      if (operation->cancel_requested) return;
      append("\n[GenAI] Requesting explanation...\n");
      Value answer;
      try {
        // Inside the try, so a broken promise is handled like a failed request.
        const auto [provider, model] = read_choice();
        genai::GenerateOptions request;
        request.llm_provider = provider;
        request.model_name = model;
        answer = genai::generative_feedback(Value(prompt), model_path, data_path, request);
      } catch (const std::exception&) {
        append("\n[GenAI] Error requesting explanation:\n");
        finish();
        return;
      }
      // Cancelling does not interrupt a request under way; its answer is dropped here once it
      // arrives.
      if (operation->cancel_requested) {
        finish();
        return;
      }
      Value shown;
      try {
        if (answer.is_dict()) {
          const Value feedback = answer.get("feedback");
          // A dict without usable feedback is shown whole, as JSON, rather than as nothing.
          shown = !feedback.is_none() && feedback.truthy() ? feedback : Value(json::dumps(answer, opts));
        } else {
          shown = answer.is_str() ? answer : Value(answer.str());
        }
      } catch (const std::exception&) {
        shown = Value(answer.str());
      }
      // Feedback that is not a string, such as a list, ends in the "Explanation failed." branch.
      if (!shown.is_str()) throw TypeError("can only concatenate str (not \"" + shown.type_name() + "\") to str");
      append("\n[GenAI] Explanation:\n" + shown.as_str() + "\n");
      if (!poster.post([this] { status_var.set("GenAI: explanation complete"); })) throw RuntimeError("the window is gone");
      finish();
    } catch (const std::exception&) {
      // The two steps are guarded separately so that a failed append does not skip finish. An
      // exception leaving the thread's function would end the program.
      try {
        append("\n[GenAI] Explanation failed.\n");
      } catch (const std::exception&) {
      }
      try {
        finish();
      } catch (const std::exception&) {
      }
    }
  }).detach();
}

void DEVOZO::_display_solve_results(const Value& results, const std::optional<std::string>& session_id,
                                    const std::optional<std::string>& solver_choice) {
  const std::string key = solver_choice && !solver_choice->empty() ? *solver_choice
                          : _current_solver_choice                 ? *_current_solver_choice
                                                                   : "gurobi";
  // The report is built whole and appended once: a 10,000-variable result is one insert.
  std::string report = "\nSolver: " + key + "\n";
  report += "\nStatus: " + (results.contains("status") ? results.at("status").str() : std::string("UNKNOWN")) + "\n";
  const Value objective = results.get("objective_value");
  // Only None is left out, so an objective of 0 is still printed.
  if (!objective.is_none()) report += "Objective: " + objective.str() + "\n";
  const Value solution = results.get("solution");
  if (!solution.is_none() && solution.truthy()) {
    report += "Solution:\n";
    for (const auto& [name, value] : solution.entries()) report += "  " + name.str() + ": " + value.str() + "\n";
  }
  const Value stats = results.get("stats");
  if (!stats.is_none() && stats.truthy()) {
    report += "\nSolver Statistics (from 'stats' field):\n";
    if (stats.is_dict()) {
      for (const auto& [name, value] : stats.entries()) report += "  " + name.str() + ": " + value.str() + "\n";
    } else {
      report += stats.str() + "\n";
    }
  } else {
    report += "\nNo detailed solver statistics available from tessel.solve.\n";
  }
  // Printed whenever the key is present, even if empty; the status bar below takes the message
  // only when it is non-empty, then falls back to the status and finally to "Done".
  if (results.contains("message")) report += "Message: " + results.at("message").str() + "\n";
  _append_output(report, session_id && !session_id->empty() ? session_id : std::nullopt);
  const Value message = results.get("message");
  if (!message.is_none() && message.truthy()) {
    status_var.set(message.str());
  } else if (results.contains("status")) {
    status_var.set(results.at("status").str());
  } else {
    status_var.set("Done");
  }
}

void DEVOZO::_start_run_timer(const std::string& base_msg) {
  // Cancels a tick left from an earlier run, which would otherwise keep a second chain of ticks
  // going.
  _stop_run_timer();
  _run_status_base = base_msg;
  set_var(status_runtime_var, "Elapsed 00:00:00");
  try {
    _run_started_at = std::stod(tk()("clock", "seconds"));
  } catch (const std::exception&) {
    _run_started_at = static_cast<double>(std::time(nullptr));
  }
  _tick_run_timer();
}

// Elapsed time is worked out afresh from the clock at each tick, so late ticks do not add up to an
// error.
void DEVOZO::_tick_run_timer() {
  if (!_solver_process || !_solver_process->is_alive()) {
    _stop_run_timer();
    return;
  }
  double now = 0;
  try {
    now = std::stod(tk()("clock", "seconds"));
  } catch (const std::exception&) {
    now = static_cast<double>(std::time(nullptr));
  }
  const double started = _run_started_at && *_run_started_at != 0 ? *_run_started_at : now;
  // Clamped at zero in case the clock is set back during the run.
  const long long total = static_cast<long long>(now - started > 0 ? now - started : 0);
  // For 3725 seconds this gives 3725 / 3600 = 1, 125 / 60 = 2 and 3725 % 60 = 5, shown as "Elapsed
  // 01:02:05".
  set_var(status_runtime_var, "Elapsed " + two_digits(total / 3600) + ":" + two_digits(total % 3600 / 60) + ":" +
                                  two_digits(total % 60));
  // The id is kept so that _stop_run_timer can cancel the tick still to come.
  _run_timer_after_id = tk_->after(1000, [this] { _tick_run_timer(); });
}

// May be called with no timer running, and from within a tick, when the stored id belongs to an
// event that has already fired.
void DEVOZO::_stop_run_timer() {
  if (_run_timer_after_id) {
    try {
      tk_->after_cancel(*_run_timer_after_id);
    } catch (const std::exception&) {
    }
  }
  _run_timer_after_id.reset();
  _run_started_at.reset();
  try {
    set_var(status_runtime_var, "");
  } catch (const std::exception&) {
  }
}

// The argument has no effect. Releasing the last reference to a ChildRun runs its destructor,
// which stops the child and joins the watcher.
void DEVOZO::_cleanup_solver_ipc(bool /*cancel_queue_thread*/) {
  // The watcher thread never waits on the window, so dropping both handles never blocks on it
  // beyond the child's own end (a live child is ended first by stop_model).
  _solver_process.reset();
  _solver_queue.reset();
}

void DEVOZO::stop_model() {
  // The local copy keeps the process object alive throughout terminate, whatever happens to the
  // member.
  if (const auto p = _solver_process; p && p->is_alive()) {
    try {
      p->terminate();
    } catch (const std::exception&) {
    }
  }
  // Any message that arrived just before the stop goes with the queue, so no result is reported
  // after the stop text.
  _cleanup_solver_ipc(true);
  _stop_run_timer();
  // Held in a local so that the session id and the final call refer to the same operation.
  const ForegroundOperation active = _active_operation;
  _append_output("\nExecution stopped by user.\n", active ? std::optional(active->session_id) : std::nullopt);
  status_var.set("Execution stopped.");
  _set_run_menu_running(false);
  _finish_foreground_operation(active);
}

}  // namespace tessel::workbench
