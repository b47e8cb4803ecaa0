// Loops over a tuple set filtered by one field, `it.field == expr` as a conjunct of the filter of a
// sum or a forall: the tuples whose field equals expr's value are looked up in an index of the set
// by that field, built once per set and field, instead of testing every tuple. The caller still
// tests its whole filter on every combination it is given; a combination left out is one whose
// filter evaluates to false without error and without effect, so the outcome is the scan's.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_FIELD_INDEX_H
#define TESSEL_SCIPY_MATRIX_BACKEND_FIELD_INDEX_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"
#include "tessel/scipy_matrix_backend/evaluation/eval_mode.h"

namespace tessel::scipy {

class SciPyCSCCodeGenerator;

// False when TESSEL_FIELD_INDEX=0 (read once): every filtered loop then tests every combination.
bool field_index_enabled();
// TESSEL_FIELD_INDEX=count: filtered loops that were narrowed and that tested every combination
// are counted, and the constraint build writes the counts to stderr.
struct FieldIndexCounts {
  size_t narrowed = 0, scanned = 0;
};
bool field_index_counting();
FieldIndexCounts& field_index_counts();

// Iterator `iterator` of a list takes only the elements at `positions` (ascending) of `domain`.
struct Narrowing {
  size_t iterator = 0;
  const IterationDomain* domain = nullptr;
  const std::vector<uint32_t>* positions = nullptr;
};

// The narrowing of an iterator list under outer_env by its filter, evaluated in mode; nothing when
// no conjunct can be looked up or when a left-out combination might not simply be rejected. What
// it points to lives as long as the generator's indexes.
std::optional<Narrowing> narrow_by_field(SciPyCSCCodeGenerator& g, const Value& iterators, const Value& filter,
                                         const Value& outer_env, EvalMode mode);

using IterationFn = std::function<void(const Value& env_snapshot, const std::vector<Value>& idx)>;

// _for_each_iteration's enumeration, the narrowed iterator (when given) taking its matches only.
void for_each_iteration_narrowed(SciPyCSCCodeGenerator& g, const Value& iterators, const Value& outer_env,
                                 const Narrowing* narrowing, const IterationFn& fn);

// The combinations a loop's filter may admit, in _for_each_iteration's order: all of them, or the
// narrowed ones. The caller tests the filter on each.
void for_each_candidate(SciPyCSCCodeGenerator& g, const Value& iterators, const Value& filter,
                        const Value& outer_env, EvalMode mode, const IterationFn& fn);

// The generator's domains of tuple sets and their columns (the value of one expression of the
// iterator for every tuple), made on first use.
class FieldIndexes;
struct FieldIndexesDeleter {
  void operator()(FieldIndexes* p) const;
};
using FieldIndexesPtr = std::unique_ptr<FieldIndexes, FieldIndexesDeleter>;

}  // namespace tessel::scipy

#endif
