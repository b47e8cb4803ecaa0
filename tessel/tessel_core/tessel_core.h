// The model compiler core: compiles model and data texts into a solver script and runs it.
#ifndef TESSEL_TESSEL_CORE_TESSEL_CORE_H
#define TESSEL_TESSEL_CORE_TESSEL_CORE_H

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_backend_core/script_sink.h"
#include "tessel/tessel_core/solve_interrupted.h"

namespace tessel::core {

// For a process that compiles once and exits (the command's solve); a second call does nothing.
// A large model's compile touches much fresh memory, one page fault per 4 KiB: the heap is grown
// once by 1 GiB of address space (memory is used only where touched) and marked for huge pages,
// one fault per 2 MiB, and keeps what it grows to (freed memory goes back to the system only at
// exit; nothing happens off Linux and glibc or where huge pages are off). The back end's tables
// are left for the exit to free instead of being freed after the compile.
void prepare_single_compile_process();
bool is_single_compile_process();

// The triple of compile_model: model tree, whole script text, data dictionary.
struct CompileResult {
  Value ast;
  std::string code;
  Value data_dict;
  Value data_lines;  // the line of each name's assignment in the data text (a dict)
};

// A back end: turns a model tree and its data dictionary into the whole script text.
using CodeGeneratorFn = std::function<std::string(const Value& ast, const Value& data_dict)>;

// A back end that hands its script to a sink in pieces as it writes it, raising what its
// CodeGeneratorFn raises before any piece.
// It is given the data dictionary to keep: what it converts need not stay beside the original.
using CodeStreamerFn = std::function<void(const Value& ast, Value data_dict, const ScriptSink& sink)>;

using SolveResult = Value;  // the result record, a dict

// Registers (or replaces) the back end of a solver key; an empty function removes it.
// "scipy" is registered when the SciPy selector is linked in; "gurobi" is left for its back end.
void register_code_generator(const std::string& solver, CodeGeneratorFn generator);
bool has_code_generator(const std::string& solver);
// True while "scipy" is the SciPy selector's own generator (no registration replaced it).
bool scipy_generator_is_builtin();

class OPLCompiler {
 public:
  // Whether the memory estimate that may refuse a model covers running its script too.
  bool estimate_for_solve = false;

  // data_text: nullopt, or text that holds only blanks, gives an empty data dictionary.
  // Raises SemanticError for model and data faults, ValueError for an unknown solver key,
  // RuntimeError when the key's back end is not part of this build.
  CompileResult compile_model(std::string_view model_text, const std::optional<std::string>& data_text,
                              const std::string& solver = "scipy") const;
  // The same, the script handed to `sink` in pieces as the back end writes it (code stays empty):
  // a script of hundreds of megabytes is never held whole. Raises what compile_model raises,
  // before any piece; only the sink's own faults can come after one.
  // The data text is let go once it is read, and the back end is given the data dictionary
  // (data_dict of the result stays empty).
  CompileResult compile_model_to(std::string_view model_text, std::optional<std::string> data_text,
                                 const std::string& solver, const ScriptSink& sink) const;
};

// Refuses, with a SemanticError, data that cannot mean what the model declares: an external
// parameter, set or range that the data does not give (at the declaration's line), a fraction,
// a truth value or a text for an int parameter (a whole float such as 3.0 is an int), a truth
// value or a text for a float parameter, and an element of an {int} set that is not whole (at
// the line of the data file that assigns it, when data_lines gives one).
void check_data(const Value& ast, const Value& data_dict, const Value& data_lines = Value());
// Refuses ("number out of range", at the statement's line) an inline value beyond the largest
// real and arithmetic on constants (numbers, scalar parameters) that comes to infinity.
void check_constant_range(const Value& ast, const Value& data_dict);

// The declaration that a back end's message begins with ("Parameter 'c' has 3 items ..."); None
// when it names none.
Value declaration_named_by(const std::string& message, const Value& ast);

// Runs a back end over `ast`: a fault in a parameter's data that it reports without a line is
// shown at the line of the data file that assigns the parameter (data_lines), else at the
// parameter's declaration.
template <class Fn>
decltype(auto) at_parameter_line(const Value& ast, Fn&& fn, const Value& data_lines = Value()) {
  try {
    return fn();
  } catch (const SemanticError& e) {
    const Value decl = declaration_named_by(e.message(), ast);
    if (!e.lineno().truthy() && decl.is_dict() && data_lines.is_dict())
      if (const Value* line = data_lines.find(decl.get("name")); line != nullptr && line->truthy())
        throw SemanticError::in_data_file(e.message(), *line);
    at_line_of(decl, [] { throw; });
    throw;
  }
}

// The model tree and checked data dictionary of compile_model, without a script (code stays empty).
CompileResult parse_model_and_data(std::string_view model_text, const std::optional<std::string>& data_text);

using CompileFn = std::function<CompileResult(const std::string& model_text,
                                              const std::optional<std::string>& data_text,
                                              const std::string& solver)>;

struct SolveOptions {
  CompileFn compile;                      // empty: OPLCompiler().compile_model
  std::string python;                     // empty: $TESSEL_PYTHON, else the project's .venv, else /usr/bin/python3
  std::optional<double> timeout_seconds;  // nullopt: $TESSEL_SOLVE_TIMEOUT, else 600
};

class PrivateDir;

// A child process run under our control (the script path and the binary path share it).
struct ChildProcess {
  std::vector<std::string> argv;         // argv[0]: a path, or a bare name looked up on PATH
  std::vector<std::string> env;          // the whole environment of the child
  std::string stdin_path = "/dev/null";  // opened read-only
  std::string stdout_path, stderr_path;  // created (0600) or truncated
  double timeout_seconds = 600;
  std::string name;                      // what the program is, for "Cannot start <name> '<argv[0]>'"
  // When set and it turns true: the group gets SIGTERM (so a child that runs children of its
  // own ends them), up to a second later SIGKILL, and run_child returns with stopped set.
  const std::atomic<bool>* stop = nullptr;
  // While set and true, the time limit does not run (a child started early waits for its input).
  const std::atomic<bool>* clock_held = nullptr;
  // When set: the child's private folder. Removed or replaced from outside, the child cannot
  // finish (it may wait for a file there for ever): the group is killed and RuntimeError raised.
  const PrivateDir* folder = nullptr;
};

struct ChildExit {
  int status = 0;          // the wait status (WIFEXITED/WTERMSIG apply)
  bool timed_out = false;  // the time limit ended it
  bool stopped = false;    // ChildProcess::stop ended it
};


// Runs the child in a process group of its own and waits for it. On the time limit, or on
// SIGINT/SIGTERM/SIGHUP to this process, the whole group (a wrapper's own children too) is
// killed; a signal then raises SolveInterrupted, a stop of the thread's call (call_stop.h)
// CallStopped, once the group is gone. Whatever the child leaves running in its
// group after it exits is ended too. Raises OSError when the program cannot be started.
ChildExit run_child(const ChildProcess& child);

// This process's environment without the language-model credentials: no child needs them.
std::vector<std::string> child_environment();

// A private (0700) temporary directory, removed with everything in it when this goes, and by a
// stop at a signal's default action (ending_signals.h). It is marked and locked while this lives;
// the first one of a process in a folder removes the marked folders there that were left by
// killed runs.
class PrivateDir {
 public:
  static constexpr std::string_view kSolvePrefix = "tessel_solve_";  // a solve's files
  static constexpr std::string_view kTextPrefix = "tmp";             // texts a server was given
  // Under base, else $TMPDIR, else /tmp; raises OSError.
  explicit PrivateDir(std::string_view prefix = kSolvePrefix, std::string base = {});
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::string& path() const { return path_; }
  // False once the folder was removed or replaced from outside.
  bool intact() const;

 private:
  std::string path_;
  int lock_fd_ = -1;
  int signal_slot_ = -1;  // among what a stop by a signal removes
};

// What one script run gave: the record, and the script's own output kept apart from it.
struct ScriptRun {
  Value record;
  std::string script_stdout;
  std::string script_stderr;
};

// The interpreter and time limit that a solve would use with these options.
std::string python_executable(const SolveOptions& options = {});
double solve_timeout_seconds(const SolveOptions& options = {});

// Runs a whole script in a private temporary directory with an isolated Python; the runner
// gives it `results_container` and returns the record stored under "<solver>_output".
ScriptRun run_script(const std::string& code, const std::string& solver, const SolveOptions& options = {});

// The solver's licence does not cover the model's size (the size-limited Gurobi licence); the
// text says what counts, and how the model can be solved.
class LicenceLimit : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The message of a record whose status is LICENCE_LIMIT.
std::string licence_limit_text(const Value& record);

// Reads both files, compiles and solves; returns the result record (a dict). A SciPy model with
// columns goes to the solver as binary arrays (fast_solve.h) unless TESSEL_SOLVE_PATH=script or
// options.compile is set; the record is the one its script would store.
Value solve(const std::string& model_path, const std::optional<std::string>& data_path,
            const std::string& solver = "scipy", const SolveOptions& options = {});

// UTF-8 text of a file with universal newlines ("\r\n" and "\r" become "\n"); a byte-order
// mark stays. Raises OSError ("[Errno n] <reason>: '<path>'"; "Not a regular file: '<path>'" for
// a FIFO, a device or a socket, which are never read) or ValueError for bytes that are not UTF-8,
// with Python's wording.
std::string read_text(const std::string& path);
// Raises ValueError "embedded null byte" for a path holding a NUL, which the system would cut.
void check_path_text(const std::string& path);
// What read_text refuses, without reading: a NUL in the path, a missing file, a directory,
// anything but a regular file, and the made-up files of /proc, /sys and their kin ("Not a regular
// file: '<path>'"). For every front end that opens a file the user names.
void check_input_path(const std::string& path);
// Whether two paths name one file, as a write would find it: each path's chain of symbolic links is
// followed to its end (a dangling link names the file a write through it makes), then the ends are
// the same device and inode, or, where neither exists yet, the same name in the same folder once
// the folder's links are resolved.
// Every front end that writes a file the user names compares it with its inputs by this.
bool same_file(const std::string& a, const std::string& b);
// read_text of a model or data file (role: "model" or "data"); bytes that are not UTF-8 raise
// ValueError naming the file: "data file 'x.dat': 'utf-8' codec can't decode ...".
std::string read_input(const std::string& path, std::string_view role);
// Writes the text exactly (no newline added). A symbolic link is written through to its target
// and stays. A regular file is replaced by a temporary file of its own folder renamed over it
// (mode and owner kept), so that a failed write leaves the old text whole; where that folder
// takes no new files, the space is reserved before the file is rewritten in place. Anything
// else (a FIFO, a terminal, /dev/null) is opened and written as it is. A missing directory, a
// link loop or a target that cannot be opened raises OSError.
void write_text(const std::string& path, std::string_view text);

// write_text for a text that arrives in pieces: the same checks, files and messages. The file is
// opened at the first piece, and pieces are written on a thread of their own while the next ones
// are made. Only finish() replaces the file; a writer dropped without it leaves it as it was.
class TextFileWriter {
 public:
  explicit TextFileWriter(std::string path);
  ~TextFileWriter();
  TextFileWriter(const TextFileWriter&) = delete;
  TextFileWriter& operator=(const TextFileWriter&) = delete;
  // Takes the piece's text and leaves `piece` empty (perhaps with a buffer written before).
  void put(std::string& piece);
  void finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The runner shipped inside the binary.
std::string_view runner_source();

}  // namespace tessel::core

#endif
