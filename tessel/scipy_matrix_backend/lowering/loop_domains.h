// Loops whose iterators' domains stay fixed while they run: their combinations are visited with
// the values straight in a frame's slots, without the loop's environment.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_LOWERING_LOOP_DOMAINS_H
#define TESSEL_SCIPY_MATRIX_BACKEND_LOWERING_LOOP_DOMAINS_H

#include <cstddef>
#include <vector>

#include "tessel/model_tree/iteration_limit.h"
#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"

namespace tessel::scipy {

// The domains of a loop's iterators when none reads a loop value of its own list and no name is
// bound twice: the general enumeration then visits exactly their product, in order. False where
// a domain cannot be taken here or the loop runs too often (the enumeration says so where it is).
bool fixed_domains(SciPyCSCCodeGenerator& g, const Value& iterators, const Value& outer,
                   std::vector<IterationDomain>& doms);

// Every combination of doms in the enumeration's order (the last fastest), its values written to
// slots[first + k] as they change.
template <class Fn>
void for_each_combination(const std::vector<IterationDomain>& doms, std::vector<Value>& slots, size_t first, Fn&& fn) {
  const size_t n = doms.size();
  std::vector<size_t> pos(n, 0), size(n);
  for (size_t k = 0; k < n; ++k) {
    const IterationDomain& d = doms[k];
    size[k] = d.is_range ? static_cast<size_t>(model_tree::span_count(d.lo, d.hi)) : d.elems->size();
    if (size[k] == 0) return;
  }
  auto value = [&](size_t k) {
    const IterationDomain& d = doms[k];
    return d.is_range ? Value(static_cast<long long>(d.lo + static_cast<int64_t>(pos[k]))) : (*d.elems)[pos[k]];
  };
  for (size_t k = 0; k < n; ++k) slots[first + k] = value(k);
  for (;;) {
    fn();
    size_t k = n;
    for (;;) {
      if (k == 0) return;
      --k;
      if (++pos[k] < size[k]) break;
      pos[k] = 0;
    }
    for (size_t j = k; j < n; ++j) slots[first + j] = value(j);
  }
}

}  // namespace tessel::scipy

#endif
