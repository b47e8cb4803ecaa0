/*
 * Renders a coefficient map as dict text, resolving column ids to keys only at print time.
 */
#include "tessel/scipy_matrix_backend/table/linear_form.h"

namespace tessel::scipy {

std::string CoeffMap::repr(const ColumnNames& names) const {
  std::string out = "{";
  bool first = true;
  // Entries with coefficient zero print too; an empty map gives "{}".
  for (const auto& [k, v] : entries_) {
    if (!first) out += ", ";
    first = false;
    out += str_repr(column_key_text(names, k));
    out += ": ";
    out += float_repr(v);
  }
  out += "}";
  return out;
}

}  // namespace tessel::scipy
