// What a stop signal during a solve raises; a header of its own so that front-end layers can
// catch it without linking the compiler.
#ifndef TESSEL_TESSEL_CORE_SOLVE_INTERRUPTED_H
#define TESSEL_TESSEL_CORE_SOLVE_INTERRUPTED_H

namespace tessel::core {

// Thrown when SIGINT, SIGTERM or SIGHUP reaches this process while a child runs, after the
// child's whole process group has been ended. Deliberately not a std::exception, so that no
// generic handler swallows it: the front end exits with 128 + signal_number.
struct SolveInterrupted {
  int signal_number = 0;
  int exit_status() const { return 128 + signal_number; }
};

}  // namespace tessel::core

#endif
