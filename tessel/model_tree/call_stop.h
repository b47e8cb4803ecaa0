// A stop asked for the call that a thread runs (a server call its client cancelled, or whose
// client went away): the long loops of a compile and the wait for a solver look at it and end the
// call by throwing CallStopped, so that its solver and its folders go at once.
#ifndef TESSEL_MODEL_TREE_CALL_STOP_H
#define TESSEL_MODEL_TREE_CALL_STOP_H

#include <atomic>

namespace tessel {

// Not a std::exception: no handler of faults takes it for one, and it reaches the caller.
struct CallStopped {};

namespace detail {
inline thread_local const std::atomic<bool>* call_stop = nullptr;
}

// The flag of the call on this thread; nullptr where nobody can stop it.
inline const std::atomic<bool>* current_call_stop() { return detail::call_stop; }

inline bool call_stop_requested() {
  const std::atomic<bool>* flag = detail::call_stop;
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

inline void throw_if_call_stopped() {
  if (call_stop_requested()) throw CallStopped{};
}

// Makes `flag` the current thread's for the life of the scope.
class CallStopScope {
 public:
  explicit CallStopScope(const std::atomic<bool>* flag) : saved_(detail::call_stop) { detail::call_stop = flag; }
  ~CallStopScope() { detail::call_stop = saved_; }
  CallStopScope(const CallStopScope&) = delete;
  CallStopScope& operator=(const CallStopScope&) = delete;

 private:
  const std::atomic<bool>* saved_;
};

}  // namespace tessel

#endif
