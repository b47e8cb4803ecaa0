#include "tessel/scipy_matrix_backend/writer/ordered_pieces.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "tessel/pyvalue/threads.h"

namespace tessel::scipy {

size_t piece_threads(size_t items) {
  // Below this a thread's start costs about what it saves.
  constexpr size_t kParallelItems = size_t{1} << 17;
  // One core stays for the thread that writes the text out.
  return items < kParallelItems ? 1 : std::max<size_t>(1, usable_cores(9) - 1);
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
  const size_t window = 2 * threads;
  struct Slot {
    std::string text;
    std::exception_ptr error;
    bool done = false;
  };
  std::vector<Slot> slots(window);
  // Room made here, in this thread's heap, so that a helper's texts do not each touch fresh
  // memory of a heap of its own, nor grow a piece from nothing.
  constexpr size_t kRoom = size_t{1} << 19;
  for (Slot& slot : slots) slot.text.reserve(kRoom);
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
  try {
    for (size_t t = 1; t < threads; ++t)
      pool.push_back(quiet_thread([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
          changed.wait(lock, [&] { return stop || next >= n || claimable(); });
          if (stop || next >= n) return;
          run(next++, lock);
        }
      }));
  } catch (const std::system_error&) {
    // Fewer helpers than asked for: this thread takes on the rest.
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
    // take may have swapped in a smaller buffer: room again, from memory freed before.
    if (slot.text.capacity() < kRoom) {
      slot.text.clear();
      slot.text.reserve(kRoom);
    }
    std::lock_guard<std::mutex> lock(mutex);
    slot.done = false;
    ++taken;
    changed.notify_all();
  }
}

}  // namespace tessel::scipy
