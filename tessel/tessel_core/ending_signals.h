// The signals whose default action ends the process and that a process may catch: the terminal's
// (INT, QUIT, HUP), a supervisor's (TERM, USR1, USR2), the limits' (XCPU, XFSZ), the timers' and
// the real-time ones. A stop by any of them removes temporary files and private folders first.
// The faults (SEGV, BUS, FPE, ILL, TRAP, SYS, ABRT) are left to their default action: a handler
// that returned would run the failing instruction again.
#ifndef TESSEL_TESSEL_CORE_ENDING_SIGNALS_H
#define TESSEL_TESSEL_CORE_ENDING_SIGNALS_H

#include <signal.h>

#include <vector>

namespace tessel::core {

inline const std::vector<int>& ending_signals() {
  static const std::vector<int> list = [] {
    std::vector<int> s = {SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                          SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ};
#ifdef SIGSTKFLT
    s.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    s.push_back(SIGPWR);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) s.push_back(sig);
    return s;
  }();
  return list;
}

}  // namespace tessel::core

#endif
