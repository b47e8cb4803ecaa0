// Small node tests and pseudo nodes of the reification and the logical constraint forms (the
// shared predicates of boolean trees are ConstraintBuild's).
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_LOGIC_PREDICATES_H
#define TESSEL_SCIPY_MATRIX_BACKEND_LOGIC_PREDICATES_H

#include <cmath>
#include <string>
#include <string_view>

#include "tessel/model_tree/model_tree.h"
#include "tessel/pyvalue/pyvalue.h"

namespace tessel::scipy::logic {

namespace kw = model_tree::key;
using model_tree::is_comparison_op;
using model_tree::is_text;
using model_tree::lookup;
using model_tree::type_of;


inline bool is_boolean_marked(const Value& x) { return is_text(lookup(x, kw::sem_type), "boolean"); }

// The node's `op` when it is text, else empty.
inline std::string op_of(const Value& node) {
  Value op = lookup(node, kw::op);
  return op.is_str() ? op.as_str() : std::string();
}


// The value 0/1 of a truth literal or a 0/1 number node, else -1.
inline int literal01(const Value& n) {
  if (type_of(n) == "boolean_literal") {
    Value v = lookup(n, kw::value);
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    return -1;
  }
  if (type_of(n) != "number") return -1;
  Value v = lookup(n, kw::value);
  if (!v.is_number()) return -1;
  if (v == Value(1)) return 1;
  return v == Value(0) ? 0 : -1;
}

inline Value pseudo_binop(const Value& op, const Value& left, const Value& right) {
  return Value::dict({{kw::type, Value("binop")},
                      {kw::op, op},
                      {kw::left, left},
                      {kw::right, right},
                      {kw::sem_type, Value("boolean")}});
}

inline Value pseudo_constraint(const Value& op, const Value& left, const Value& right) {
  return Value::dict({{kw::type, Value("constraint")}, {kw::op, op}, {kw::left, left}, {kw::right, right}});
}

inline Value bool_literal(bool v) {
  return Value::dict({{kw::type, Value("boolean_literal")}, {kw::value, Value(v)}, {kw::sem_type, Value("boolean")}});
}

// A count "sum >= k" over whole indicators: the bound moved to the whole number it means.
inline double count_bound(const std::string& op, double k) {
  if (op == ">") return std::floor(k + 1e-9) + 1.0;
  if (op == "<") return std::ceil(k - 1e-9) - 1.0;
  if (op == ">=") return std::ceil(k - 1e-9);
  if (op == "<=") return std::floor(k + 1e-9);
  return k;
}

}  // namespace tessel::scipy::logic

#endif
