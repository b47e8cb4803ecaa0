// Small tests on boolean nodes shared by the reification and the logical constraint forms.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_LOGIC_PREDICATES_H
#define TESSEL_SCIPY_MATRIX_BACKEND_LOGIC_PREDICATES_H

#include <string_view>

#include "tessel/model_tree/model_tree.h"
#include "tessel/pyvalue/pyvalue.h"

namespace tessel::scipy::logic {

namespace kw = model_tree::key;
using model_tree::lookup;
using model_tree::type_of;

inline bool str_is(const Value& v, std::string_view s) { return v.is_str() && v.as_str() == s; }

inline bool is_var(const Value& x) {
  std::string_view t = type_of(x);
  return t == "name" || t == "indexed_name";
}

// A number node whose value equals 0 or 1 (0.0, 1.0 and the truth values included).
inline bool is_num01(const Value& x) {
  if (type_of(x) != "number") return false;
  Value v = lookup(x, kw::value);
  return v.is_number() && (v == Value(0) || v == Value(1));
}

inline bool is_boolean_marked(const Value& x) { return str_is(lookup(x, kw::sem_type), "boolean"); }

inline Value unwrap(Value n) {
  while (type_of(n) == "parenthesized_expression") n = lookup(n, kw::expression);
  return n;
}

// A variable compared by "==" with 0 or 1, written as a constraint node, either way round.
inline bool is_atomic_bool(const Value& n) {
  if (type_of(n) != "constraint" || !str_is(lookup(n, kw::op), "==")) return false;
  Value l = lookup(n, kw::left), r = lookup(n, kw::right);
  return (is_var(l) && is_num01(r)) || (is_var(r) && is_num01(l));
}

// An and/or/not tree whose leaves are atoms.
inline bool is_bool_tree(const Value& n, int depth = 0) {
  if (depth > 1000) return false;
  std::string_view t = type_of(n);
  if (t == "and" || t == "or") return is_bool_tree(lookup(n, kw::left), depth + 1) && is_bool_tree(lookup(n, kw::right), depth + 1);
  if (t == "not") return is_bool_tree(lookup(n, kw::value), depth + 1);
  return is_atomic_bool(n);
}

// A truth-valued expression: literal, boolean binop, "==" constraint with a variable side, and/or/not.
inline bool is_bool_expr(const Value& e) {
  std::string_view t = type_of(e);
  if (t == "boolean_literal" || (t == "binop" && is_boolean_marked(e))) return true;
  if (t == "constraint" && str_is(lookup(e, kw::op), "=="))
    return is_var(lookup(e, kw::left)) || is_var(lookup(e, kw::right));
  return t == "and" || t == "or" || t == "not";
}

inline bool is_comparison_op(const Value& op) {
  return str_is(op, "<=") || str_is(op, ">=") || str_is(op, "==") || str_is(op, "<") || str_is(op, ">");
}

// A boolean binop comparison other than "!=" (the body of a count).
inline bool is_simple_comparison(const Value& n) {
  Value u = unwrap(n);
  return type_of(u) == "binop" && is_boolean_marked(u) && is_comparison_op(lookup(u, kw::op));
}

inline bool is_sum_of_comparisons(const Value& n) {
  return type_of(n) == "sum" && type_of(unwrap(lookup(n, kw::expression))) == "binop" &&
         is_comparison_op(lookup(unwrap(lookup(n, kw::expression)), kw::op));
}

// The value 0/1 of a truth literal or a 0/1 number node, else -1.
inline int literal01(const Value& n) {
  if (type_of(n) == "boolean_literal") {
    Value v = lookup(n, kw::value);
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    return -1;
  }
  if (is_num01(n)) return lookup(n, kw::value) == Value(1) ? 1 : 0;
  return -1;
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

}  // namespace tessel::scipy::logic

#endif
