// The `tessel` command: solve, export, ide and genai.
#ifndef TESSEL_TESSEL_COMMAND_TESSEL_COMMAND_H
#define TESSEL_TESSEL_COMMAND_TESSEL_COMMAND_H

#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_command/argparse.h"
#include "tessel/tessel_core/tessel_core.h"

namespace tessel::command {

// The workbench window as the command uses it: DEVOZO(debug) builds it, mainloop() runs it.
class WorkbenchWindow {
 public:
  virtual ~WorkbenchWindow() = default;
  virtual void mainloop() = 0;
};
using WorkbenchFactory = std::function<std::unique_ptr<WorkbenchWindow>(bool debug)>;

using SolveFn = std::function<Value(const std::string& model_path, const std::optional<std::string>& data_path,
                                    const std::string& solver)>;

// The operations the branches call, bound once when the command starts.
struct Bindings {
  SolveFn solve;                  // empty: the package's solve
  core::CompileFn compile_model;  // empty: OPLCompiler().compile_model
  WorkbenchFactory DEVOZO;        // empty: the workbench is not part of this build
  std::function<std::time_t()> now;  // empty: the clock
};

// The generation method table: label and strategy module key.
extern const std::vector<std::pair<std::string, std::string>> METHODS;

// The argument grammar of the command.
const argparse::ArgumentParser& command_parser();

// The exit status of `tessel` for the arguments (without the program name).
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
         const Bindings& bindings = {});
int main(const std::vector<std::string>& argv);

// Script helpers, shared by the generative commands.
std::string _read_text(const std::string& path);
void _write_text(const std::string& path, const std::string& text);
Value _run_solve(const std::string& model_path, const std::optional<std::string>& data_path,
                 const std::string& solver_key, const Bindings& bindings = {});
std::string _export_py(const std::string& model_path, const std::optional<std::string>& data_path,
                       const std::string& solver_key, const Bindings& bindings = {});
// _export_py written to a file as emit writes it, the script handed to the file while it is
// written instead of held whole (with bindings.compile_model set, that text is written).
void _export_py_to_file(const std::string& model_path, const std::optional<std::string>& data_path,
                        const std::string& solver_key, const std::string& out_path, const Bindings& bindings = {});

// A path's text as pathlib renders it ("./a//b/" -> "a/b").
std::string render_path(const std::string& path);
// json.dumps(value, indent=2, sort_keys=True, default=str)
std::string json_text(const Value& value);
// The working pair of `genai insight` under dir: gen_tessel_<stamp>[_n].mod/.dat, both free.
std::pair<std::string, std::string> insight_pair(const std::string& dir, std::time_t when);

}  // namespace tessel::command

#endif
