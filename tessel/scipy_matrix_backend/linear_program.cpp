// The linear-program table of one compile.
#include <cmath>

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

namespace {

// Runs the generator for its side effects and copies the resulting columns and rows into a
// LinearProgram; the script text is dropped. An open bound (None) becomes an infinity, and sparse
// rows become triplets with one right-hand side per row.
double bound_value(const Value& v, double open) { return v.is_none() ? open : v.as_float(); }

void copy_rows(const SciPyCSCCodeGenerator::SparseRows& from, const Value& rhs, size_t n_rows, TripletRows& to) {
  for (size_t r = 0; r < n_rows; ++r) {
    for (auto k = from.row_ptr[r]; k < from.row_ptr[r + 1]; ++k) {
      to.rows.push_back(static_cast<int64_t>(r));
      to.cols.push_back(from.cols[static_cast<size_t>(k)]);
      to.data.push_back(from.data[static_cast<size_t>(k)]);
    }
    to.rhs.push_back(rhs[r].as_float());
  }
}

}  // namespace

LinearProgram build_linear_program(const Value& ast, const Value& data_dict) {
  SciPyCSCCodeGenerator gen(ast, data_dict);
  gen.generate_code();
  LinearProgram lp;
  const Value obj = gen.ast.get(kw::objective);
  lp.maximize = obj.is_dict() && obj.get(kw::type) == Value("maximize");
  // Without columns only the sense is filled in; rows and offset keep their defaults.
  if (gen.var_names.empty()) return lp;
  lp.var_names = gen.var_names;
  lp.c = gen.c;
  // Columns that have no entry in the objective vector get the cost 0, so c matches var_names in
  // length.
  lp.c.resize(lp.var_names.size(), 0.0);
  lp.objective_offset = gen.obj_const_offset;
  const size_t n = lp.var_names.size();
  lp.lower.reserve(n);
  lp.upper.reserve(n);
  for (const auto& [lo, up] : gen.bounds) {
    lp.lower.push_back(bound_value(lo, -INFINITY));
    lp.upper.push_back(bound_value(up, INFINITY));
  }
  lp.integrality.assign(gen.integrality.begin(), gen.integrality.end());
  for (uint8_t f : lp.integrality)
    if (f) lp.pass_integrality = true;
  copy_rows(gen.A_ub_rows_sparse, gen.b_ub, gen.A_ub_rows_sparse.n_rows(), lp.ub);
  // Equality rows stop at eq_rows_in_script, not at n_rows(), so rows the generator holds beyond
  // that count stay out.
  copy_rows(gen.A_eq_rows_sparse, gen.b_eq, gen.eq_rows_in_script, lp.eq);
  return lp;
}

}  // namespace tessel::scipy
