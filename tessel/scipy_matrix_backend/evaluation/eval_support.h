// Small helpers shared by the evaluator and the resolution files (internal to the back end).
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_EVAL_SUPPORT_H
#define TESSEL_SCIPY_MATRIX_BACKEND_EVAL_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_matrix_backend/table/linear_form.h"

namespace tessel::scipy::detail {

inline void require_dict(const Value& v, const char* arg) {
  if (!v.is_dict()) throw TypeError(std::string(arg) + " must be a dict, not " + v.type_name());
}

inline void require_dict_or_none(const Value& v, const char* arg) {
  if (!v.is_dict() && !v.is_none()) throw TypeError(std::string(arg) + " must be a dict or None, not " + v.type_name());
}

// float(v) for numbers; the other kinds cannot be converted.
inline double to_real(const Value& v) {
  if (v.is_number()) return v.as_float();
  throw TypeError("float() argument must be a string or a real number, not '" + v.type_name() + "'");
}

// Python's float() of a number or a numeric text; the other kinds cannot be converted.
inline double to_float(const Value& v) {
  if (v.is_number()) return v.as_float();
  if (v.is_str()) return py_float(v.as_str());
  throw TypeError("float() argument must be a string or a real number, not '" + v.type_name() + "'");
}

inline bool is_text_or_tuple(const Value& v) { return v.is_str() || v.is_tuple(); }

// The form carries variables: a coefficient entry (whatever its value) or the aux-variable node.
inline bool carries_variables(const LinearForm& f) { return !f.coeffs.empty() || !f.aux_var.is_none(); }

inline LinearForm constant_form(Value c) {
  LinearForm f;
  f.constant = std::move(c);
  return f;
}

inline LinearForm symbolic_form(std::string text, CoeffMap coeffs = {}) {
  LinearForm f;
  f.coeffs = std::move(coeffs);
  f.constant = Value(std::move(text));
  f.symbolic = true;
  return f;
}

// The pair as Python prints it: ({'x_1': 1.0}, 0.0).
inline std::string map_repr(const LinearForm& f, const ColumnNames& names) {
  return f.aux_var.is_none() ? f.coeffs.repr(names) : f.aux_var.repr();
}

inline std::string form_repr(const LinearForm& f, const ColumnNames& names) {
  return "(" + map_repr(f, names) + ", " + f.constant.repr() + ")";
}

// A real with a whole value becomes the int of that value; everything else is unchanged.
inline Value normalise_whole(const Value& v) {
  if (v.is_float()) {
    double d = v.as_float();
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18 && d == std::trunc(d))
      return Value(static_cast<int64_t>(d));
  }
  return v;
}

// Flat key/value lists (["a", 1, "b", 2]) and lists of pairs with text, tuple or list keys as the
// mapping they stand for; None for any other list.
Value mapping_of_pairs(const Value& list);

}  // namespace tessel::scipy::detail

#endif
