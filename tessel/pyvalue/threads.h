// Helper threads for work split into independent parts.
#ifndef TESSEL_PYVALUE_THREADS_H
#define TESSEL_PYVALUE_THREADS_H

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// body(i) for every i in [0, n), on `threads` threads (this one among them). The first exception
// is rethrown once every part has ended.
template <class Body>
void parallel_for(size_t n, size_t threads, Body body) {
  threads = std::min(threads, n);
  std::vector<std::exception_ptr> errors(n);
  auto part = [&](size_t i) {
    try {
      body(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) part(i);
  } else {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) part(i);
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
      for (size_t t = 1; t < threads; ++t) pool.push_back(quiet_thread(work));
    } catch (const std::system_error&) {
      // Fewer helpers than asked for: the rest is done here.
    }
    work();
    for (std::thread& t : pool) t.join();
  }
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace tessel

#endif
