// The linear program of one SciPy compile, as the script's linprog call receives it.
// The script writer prints it; the fast solve path hands it to HiGHS as binary arrays.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_LINEAR_PROGRAM_H
#define TESSEL_SCIPY_MATRIX_BACKEND_LINEAR_PROGRAM_H

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/scipy_backend_core/column_names.h"

namespace tessel::scipy {

// Rows in triplet form, as the script's <name>_rows / _cols / _data lists: row numbers ascending,
// columns ascending within a row.
struct TripletRows {
  std::vector<int64_t> rows;
  std::vector<int64_t> cols;
  std::vector<double> data;
  std::vector<double> rhs;  // one per row: the script's b_ub / b_eq
  size_t n_rows() const { return rhs.size(); }
};

struct LinearProgram {
  bool maximize = false;          // the script's sense == 'maximize'
  std::vector<double> c;          // as the script writes it (already negated when maximising)
  double objective_offset = 0.0;  // added to the solver's objective after the sign fix
  TripletRows ub;                 // A_ub x <= b_ub
  TripletRows eq;                 // A_eq x == b_eq
  // Column bounds; an open side is -inf / +inf (the script's None).
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<uint8_t> integrality;  // 0 or 1 per column
  bool pass_integrality = false;     // the script's linprog call has integrality=integrality
  ColumnNames var_names;               // column keys in column order: the result's solution keys
  std::vector<double> wall_rows;       // (row of ub, M, multiple of M in its rhs) triples: the script's walls
  size_t n_cols() const { return c.size(); }
};

}  // namespace tessel::scipy

#endif
