// tessel-solve-child MODEL DATA SOLVER OUT: the workbench's solve child.
#include <iostream>

#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_workbench/solve_child.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: tessel-solve-child MODEL DATA SOLVER OUT" << std::endl;
    return 2;
  }
  try {
    tessel::workbench::_solve_wrapper(argv[1], argv[2], argv[3], argv[4]);
  } catch (const tessel::core::SolveInterrupted& s) {
    return s.exit_status();  // the solver's group has been ended
  } catch (const std::exception& e) {
    std::cerr << "tessel-solve-child: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
