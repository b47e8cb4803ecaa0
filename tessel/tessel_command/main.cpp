// The `tessel` program: binds the parts of this build and runs the command.
#include <iostream>
#include <string>
#include <vector>

#include "tessel/tessel_command/tessel_command.h"
#include "tessel/tessel_core/tessel_core.h"
#ifdef TESSEL_HAVE_WORKBENCH
// Declares tessel::workbench::command_workbench_factory() -> tessel::command::WorkbenchFactory.
#include "tessel/tessel_workbench/command_entry.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A solve compiles once and exits.
  if (!args.empty() && args[0] == "solve") tessel::core::prepare_single_compile_process();
  tessel::command::Bindings bindings;
#ifdef TESSEL_HAVE_WORKBENCH
  bindings.DEVOZO = tessel::workbench::command_workbench_factory();
#endif
  return tessel::command::main(args, std::cout, std::cerr, bindings);
}
