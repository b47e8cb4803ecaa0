// The model compiler core: compiles model and data texts into a solver script and runs it.
#ifndef TESSEL_TESSEL_CORE_TESSEL_CORE_H
#define TESSEL_TESSEL_CORE_TESSEL_CORE_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/pyvalue/pyvalue.h"

namespace tessel::core {

// The triple of compile_model: model tree, whole script text, data dictionary.
struct CompileResult {
  Value ast;
  std::string code;
  Value data_dict;
};

// A back end: turns a model tree and its data dictionary into the whole script text.
using CodeGeneratorFn = std::function<std::string(const Value& ast, const Value& data_dict)>;

using SolveResult = Value;  // the result record, a dict

// Registers (or replaces) the back end of a solver key; an empty function removes it.
// "scipy" is registered when the SciPy selector is linked in; "gurobi" is left for its back end.
void register_code_generator(const std::string& solver, CodeGeneratorFn generator);
bool has_code_generator(const std::string& solver);

class OPLCompiler {
 public:
  // data_text: nullopt, or text that holds only blanks, gives an empty data dictionary.
  // Raises SemanticError for model and data faults, ValueError for an unknown solver key,
  // RuntimeError when the key's back end is not part of this build.
  CompileResult compile_model(std::string_view model_text, const std::optional<std::string>& data_text,
                              const std::string& solver = "scipy") const;
};

using CompileFn = std::function<CompileResult(const std::string& model_text,
                                              const std::optional<std::string>& data_text,
                                              const std::string& solver)>;

struct SolveOptions {
  CompileFn compile;                      // empty: OPLCompiler().compile_model
  std::string python;                     // empty: $TESSEL_PYTHON, else /usr/bin/python3
  std::optional<double> timeout_seconds;  // nullopt: $TESSEL_SOLVE_TIMEOUT, else 600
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

// Reads both files, compiles and runs the script; returns the result record (a dict).
Value solve(const std::string& model_path, const std::optional<std::string>& data_path,
            const std::string& solver = "scipy", const SolveOptions& options = {});

// UTF-8 text of a file with universal newlines ("\r\n" and "\r" become "\n"); a byte-order
// mark stays. Raises OSError ("[Errno n] <reason>: '<path>'") or ValueError for bytes that are
// not UTF-8, with Python's wording.
std::string read_text(const std::string& path);
// Writes the text exactly (no newline added). A missing directory raises OSError.
void write_text(const std::string& path, std::string_view text);

// The runner shipped inside the binary.
std::string_view runner_source();

}  // namespace tessel::core

#endif
