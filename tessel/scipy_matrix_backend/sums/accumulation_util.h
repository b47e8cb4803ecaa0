// Small node tests and script-text helpers shared by the accumulation and constraint files.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_ACCUMULATION_UTIL_H
#define TESSEL_SCIPY_MATRIX_BACKEND_ACCUMULATION_UTIL_H

#include <string>
#include <string_view>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/model_tree.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_matrix_backend/table/linear_form.h"

namespace tessel::scipy::accum {

using model_tree::is_text;

// Comment payloads stay on one script line.
inline std::string one_line(std::string text) {
  for (char& ch : text)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return text;
}

// The truth column of "!=" between two truth values is linked by no row; as a linear term it
// would stand for an unconstrained binary.
inline const LinearForm& require_linear(const LinearForm& f) {
  if (!f.aux_var.is_none())
    throw SemanticError("Non-ground boolean != between truth values cannot be added as a linear term.");
  return f;
}

// The constant of a linear form as a number. A text or tuple left over from an evaluation that
// could not finish must not vanish from a row or the objective.
inline double numeric_constant(const Value& c) {
  if (c.is_number()) return c.as_float();
  if (c.is_none()) return 0.0;
  throw SemanticError("Expression does not evaluate to a number in a linear expression: " + c.str());
}

// A coefficient whose key names no column would silently vanish from its row.
inline SemanticError unknown_column_error(const std::string& key) {
  return SemanticError("Unknown decision variable '" + key + "' in a linear expression.");
}

}  // namespace tessel::scipy::accum

#endif
