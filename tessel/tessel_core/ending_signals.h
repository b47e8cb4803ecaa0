// The signals whose default action ends the process and that a process may catch: the terminal's
// (INT, QUIT, HUP), a supervisor's (TERM, USR1, USR2), the limits' (XCPU, XFSZ), the timers' and
// the real-time ones. A stop by any of them removes temporary files and private folders first.
// The faults (fault_signals()) are not among them: a handler that noted one and returned would
// run the failing instruction again.
#ifndef TESSEL_TESSEL_CORE_ENDING_SIGNALS_H
#define TESSEL_TESSEL_CORE_ENDING_SIGNALS_H

#include <signal.h>
#include <sys/types.h>

#include <string>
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

// The signals whose default action dumps core for a fault (also when another process sends them).
// A handler may only clear up and hand the signal back to its default action (temporary files do):
// the core and the exit status stay.
inline const std::vector<int>& fault_signals() {
  static const std::vector<int> list = {SIGSYS, SIGTRAP, SIGABRT, SIGBUS, SIGSEGV, SIGILL, SIGFPE};
  return list;
}

// What a stop by one of these signals (at its default action) clears before the process ends, as
// it removes the temporary files of write_text: a private folder with what it holds, the process
// group of a running child (killed). Each answers a slot for release_for_signals, or -1 when all
// are taken (then only the owner clears it). A group must be released before its leader is reaped,
// so that a reused id is never killed.
int hold_folder_for_signals(const std::string& path);
int hold_group_for_signals(pid_t group);
void release_for_signals(int slot);

}  // namespace tessel::core

#endif
