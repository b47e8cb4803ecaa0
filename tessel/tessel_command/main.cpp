// The `tessel` program: binds the parts of this build and runs the command.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tessel/tessel_command/tessel_command.h"
#include "tessel/tessel_command/workbench_launch.h"
#include "tessel/tessel_core/tessel_core.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A solve compiles once and exits.
  if (!args.empty() && args[0] == "solve") tessel::core::prepare_single_compile_process();
  std::optional<std::string> built;
#ifdef TESSEL_BUILT_WORKBENCH
  built = TESSEL_BUILT_WORKBENCH;
#endif
  tessel::command::Bindings bindings;
  bindings.DEVOZO = tessel::command::external_workbench_factory(built);
  return tessel::command::main(args, std::cout, std::cerr, bindings);
}
