// Small readers of the model tree and the data dictionary that both back ends share.
#ifndef TESSEL_DIAGNOSTIC_HINTS_MODEL_TREE_H
#define TESSEL_DIAGNOSTIC_HINTS_MODEL_TREE_H

#include <initializer_list>
#include <string_view>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::model_tree {

// The root's `declarations`, or an empty list when the tree has none. A root that is not a
// mapping raises TypeError.
Value declarations(const Value& ast);

// The first declaration (in source order) whose `name` is `name` and, when kinds are given, whose
// `type` is one of them; None when there is none. Declarations are read with `get`.
Value find_declaration(const Value& ast, std::string_view name, std::initializer_list<std::string_view> kinds = {});

// What the merge does with a `parameter_inline` declaration that has no `value`.
enum class MissingInlineValue {
  Raise,      // KeyError, as the SciPy back end reads it
  StoreNone,  // store None, as the Gurobi back end reads it
};

// Adds, to `data`, the `value` of every `parameter_inline` declaration whose `name` the data does
// not hold yet (the data file's value and the first inline declaration win). Indexed inline
// parameters are left out. A declaration without `name` raises KeyError.
void merge_inline_parameters(const Value& ast, Value& data, MissingInlineValue missing = MissingInlineValue::Raise);

// The data dictionary a back end works on: a shallow copy of `data_dict` (empty for None or an
// empty mapping) with the non-indexed inline parameters merged in. The caller's mapping is not
// changed; the copy's entries are the caller's value objects.
Value data_copy_with_inline(const Value& ast, const Value& data_dict,
                            MissingInlineValue missing = MissingInlineValue::Raise);

}  // namespace tessel::model_tree

#endif
