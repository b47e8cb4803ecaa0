#include "tessel/scipy_matrix_backend/writer/ordered_pieces.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>

#ifdef __linux__
#include <sched.h>
#endif

namespace tessel::scipy {

size_t piece_threads(size_t items) {
  // Below this a thread's start costs about what it saves.
  constexpr size_t kParallelItems = size_t{1} << 17;
  if (items < kParallelItems) return 1;
  size_t cores = 0;
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(CPU_COUNT(&set));
#endif
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 8);
}

void run_ordered_pieces(const std::vector<PieceJob>& jobs, size_t threads,
                        const std::function<void(std::string&)>& take) {
  const size_t n = jobs.size();
  if (threads <= 1 || n < 2) {
    std::string text;
    for (const PieceJob& job : jobs) {
      text.clear();
      job(text);
      take(text);
    }
    return;
  }
  threads = std::min(threads, n);
  // Job j writes into slot j % window, free again once text j - window was taken.
  const size_t window = 4 * threads;
  struct Slot {
    std::string text;
    std::exception_ptr error;
    bool done = false;
  };
  std::vector<Slot> slots(window);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0, taken = 0;
  bool stop = false;

  auto claimable = [&] { return !stop && next < n && next < taken + window; };
  // Runs job j with the lock released; the lock is held again on return.
  auto run = [&](size_t j, std::unique_lock<std::mutex>& lock) {
    Slot& slot = slots[j % window];
    lock.unlock();
    std::exception_ptr error;
    try {
      slot.text.clear();
      jobs[j](slot.text);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    slot.error = error;
    slot.done = true;
    changed.notify_all();
  };

  std::vector<std::thread> pool;
  struct Stopper {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    std::vector<std::thread>& pool;
    ~Stopper() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
      }
      changed.notify_all();
      for (std::thread& t : pool) t.join();
    }
  } stopper{mutex, changed, stop, pool};
  pool.reserve(threads - 1);
  // The helpers take no signals: a stop is this thread's to handle, where it may be held off
  // while a temporary file is being registered for removal.
  {
    sigset_t all;
    sigfillset(&all);
    struct Masked {
      sigset_t old;
      explicit Masked(const sigset_t& all) { pthread_sigmask(SIG_SETMASK, &all, &old); }
      ~Masked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    } masked(all);
    for (size_t t = 1; t < threads; ++t)
      pool.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
          changed.wait(lock, [&] { return stop || next >= n || claimable(); });
          if (stop || next >= n) return;
          run(next++, lock);
        }
      });
  }

  for (size_t i = 0; i < n; ++i) {
    Slot& slot = slots[i % window];
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (!slot.done) {
        // This thread works too, rather than wait for the others.
        if (claimable()) {
          run(next++, lock);
          continue;
        }
        changed.wait(lock);
      }
    }
    if (slot.error) std::rethrow_exception(slot.error);
    take(slot.text);
    std::lock_guard<std::mutex> lock(mutex);
    slot.done = false;
    ++taken;
    changed.notify_all();
  }
}

}  // namespace tessel::scipy
