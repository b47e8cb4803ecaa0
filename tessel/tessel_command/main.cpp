// The `tessel` program: binds the parts of this build and runs the command.
#include <iostream>
#include <string>
#include <vector>

#include "tessel/tessel_command/tessel_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tessel::command::Bindings bindings;
  // A workbench or generative package of this build is bound here when it is linked in.
  return tessel::command::main(args, std::cout, std::cerr, bindings);
}
