// The linear-program table of one compile, filled by the generator's phases without any script text.
#include <cmath>

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

namespace {

double bound_value(const ColumnBound& v, double open) { return v.is_none() ? open : v.as_float(); }

// The first n_rows rows in triplet form; the values move out of from, the columns widen.
void take_rows(SciPyCSCCodeGenerator::SparseRows& from, const Value& rhs, size_t n_rows, TripletRows& to) {
  const auto nnz = static_cast<size_t>(from.row_ptr[n_rows]);
  to.rows.reserve(nnz);
  for (size_t r = 0; r < n_rows; ++r)
    to.rows.insert(to.rows.end(), static_cast<size_t>(from.row_ptr[r + 1] - from.row_ptr[r]), static_cast<int64_t>(r));
  to.cols.assign(from.cols.begin(), from.cols.begin() + static_cast<std::ptrdiff_t>(nnz));
  std::vector<int32_t>().swap(from.cols);
  to.data = std::move(from.data);
  to.data.resize(nnz);
  to.rhs.reserve(n_rows);
  for (size_t r = 0; r < n_rows; ++r) to.rhs.push_back(rhs[r].as_float());
}

}  // namespace

LinearProgram build_linear_program(const Value& ast, const Value& data_dict) {
  SciPyCSCCodeGenerator gen(ast, data_dict);
  gen.write_script = false;
  gen._build_table();
  LinearProgram lp;
  const Value obj = gen.ast.get(kw::objective);
  lp.maximize = obj.is_dict() && obj.get(kw::type) == Value("maximize");
  // No columns, or a row without columns that fails: the script says so without a solver.
  if (gen.var_names.empty() || gen.empty_row_fails) return lp;
  const size_t n = gen.var_names.size();
  lp.var_names = std::move(gen.var_names);
  lp.c = std::move(gen.c);
  lp.c.resize(n, 0.0);
  lp.objective_offset = gen.obj_const_offset;
  lp.lower.reserve(n);
  lp.upper.reserve(n);
  for (const auto& [lo, up] : gen.bounds) {
    lp.lower.push_back(bound_value(lo, -INFINITY));
    lp.upper.push_back(bound_value(up, INFINITY));
  }
  lp.integrality.assign(gen.integrality.begin(), gen.integrality.end());
  for (uint8_t f : lp.integrality)
    if (f) lp.pass_integrality = true;
  take_rows(gen.A_ub_rows_sparse, gen.b_ub, gen.A_ub_rows_sparse.n_rows(), lp.ub);
  take_rows(gen.A_eq_rows_sparse, gen.b_eq, gen.eq_rows_in_script, lp.eq);
  lp.wall_rows = std::move(gen.wall_rows);
  return lp;
}

}  // namespace tessel::scipy
