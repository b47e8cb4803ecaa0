// Helper threads for work split into parts.
#ifndef TESSEL_PYVALUE_THREADS_H
#define TESSEL_PYVALUE_THREADS_H

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>

#ifdef __linux__
#include <sched.h>
#endif

namespace tessel {

// The cores this process may run on, at most `most`.
inline size_t usable_cores(size_t most) {
  size_t cores = 0;
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(CPU_COUNT(&set));
#endif
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, most);
}

// A thread that takes no signals: a stop stays the main thread's to handle, where it may be held
// off while a temporary file is registered for removal.
template <class F>
std::thread quiet_thread(F&& f) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  struct Restore {
    sigset_t& old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore{old};
  return std::thread(std::forward<F>(f));
}

}  // namespace tessel

#endif
