// The bound on the iterations of a model's sums and foralls, one loop and all of them together: the
// bound on a model's columns. Loops past it would hold a compile (and a server's worker) for hours
// term by term.
#ifndef TESSEL_MODEL_TREE_ITERATION_LIMIT_H
#define TESSEL_MODEL_TREE_ITERATION_LIMIT_H

#include <cmath>
#include <string>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/call_stop.h"

namespace tessel::model_tree {

inline constexpr double kMaxIterations = 1e8;

// The number of whole numbers from lo to hi, as a double (no overflow).
inline double span_count(long long lo, long long hi) {
  return hi < lo ? 0.0 : static_cast<double>(hi) - static_cast<double>(lo) + 1.0;
}

// Raises SemanticError when a loop would run more than kMaxIterations times; the statement's
// line is added where the statement is compiled.
inline void check_iterations(double count) {
  throw_if_call_stopped();  // called at every loop and iteration: where a stopped call notices
  if (!(count > kMaxIterations)) return;
  const std::string n = count < 9e18 ? std::to_string(static_cast<long long>(count)) : std::to_string(count);
  throw SemanticError("A sum or forall would run " + n + " times, more than the 100000000 iterations that a model "
                      "may have.");
}

// Raises SemanticError when the loops of a model would run more than kMaxIterations times in all.
inline void check_total_iterations(double count) {
  if (!(count > kMaxIterations)) return;
  const std::string n = count < 9e18 ? std::to_string(static_cast<long long>(count)) : std::to_string(count);
  throw SemanticError("The sums and foralls of the model would run " + n +
                      " times in all, more than the 100000000 iterations that a model may have.");
}

}  // namespace tessel::model_tree

#endif
