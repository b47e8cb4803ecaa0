// State of one constraint build (_build_constraints) and the lowering operations that share it.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_CONSTRAINTS_BUILD_H
#define TESSEL_SCIPY_MATRIX_BACKEND_CONSTRAINTS_BUILD_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/model_tree/model_tree.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_matrix_backend/linear_form.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

namespace kw = model_tree::key;

// One kind of rows as coordinate triplets: entry k says data[k] stands in row rows[k], column
// cols[k]; rhs holds one right-hand side per row (an int stays an int); row_idx numbers the next row.
struct RowTriplets {
  std::vector<int64_t> rows;
  std::vector<int64_t> cols;
  std::vector<double> data;
  std::vector<Value> rhs;
  int64_t row_idx = 0;
};

// Sparse stand-in for the dense work row "[0.0] * len(var_names)": coefficients are summed per
// column in the order they come, and only the touched columns are visited.
class RowBuilder {
 public:
  void add(int64_t col, double v);
  bool empty() const { return touched_.empty(); }
  // The entries whose magnitude exceeds 1e-12, ascending by column (negated when asked); resets.
  std::vector<std::pair<int64_t, double>> take(bool negate = false);
  void clear();

 private:
  std::vector<double> vals_;
  std::vector<char> mark_;
  std::vector<int64_t> touched_;
};

class HandlerCall;

// The bound pair [0, 1] of every auxiliary binary column.
inline const std::pair<Value, Value>& binary_bounds() {
  static const std::pair<Value, Value> kBinary{Value(0), Value(1)};
  return kBinary;
}

// The lowering state of one _build_constraints call. The spec's names map as: eq.rows/cols/data/
// rhs/row_idx = A_eq_rows, A_eq_cols, A_eq_data, b_eq, eq_row_idx; ub.* likewise for A_ub_*.
struct ConstraintBuild {
  explicit ConstraintBuild(SciPyCSCCodeGenerator& gen);

  SciPyCSCCodeGenerator& self;
  RowTriplets eq;
  RowTriplets ub;
  Value& comparison_truth_cache;  // the generator's _comparison_truth_cache itself
  Value& subtree_var_cache;       // the generator's _bool_subtree_cache itself
  Value expr_memo = Value::dict();
  Value neg_cache = Value::dict();
  RowBuilder scratch;
  int depth = 0;  // nesting of handle_constraint calls

  // Stores one row: entries ascending by column, the right-hand side, and (unless the caller
  // advances it) the row counter.
  static void store_row(RowTriplets& kind, const std::vector<std::pair<int64_t, double>>& entries, Value rhs,
                        bool advance = true);
  // The column of a coefficient-map key, nullopt when it names none (a nonzero term there is an
  // error for the caller); the text form looks a column key up in the column table.
  std::optional<ColumnId> column_of(ColumnId key) const;
  std::optional<ColumnId> column_of(const std::string& key) const;
  // Adds a 0/1 column under base (made free by appending the first free counter); its id.
  ColumnId add_binary_column(const std::string& base);

  // Per-constraint handler (created per call as a HandlerCall).
  void handle_constraint(const Value& constr, const Value& env, const Value& constr_name_prefix = Value());

  // Truth columns of comparisons.
  Value _comparison_key(const Value& node, const Value& env);
  Value _bound_key(const Value& part, const Value& env);
  ColumnId _comparison_truth_var(const Value& node, const Value& env);
  void add_ub(const CoeffMap& row_coef_dict, Value rhs);
  std::optional<double> _ground_numeric_value(const Value& expr_node, const Value& env_local);
  static double _coerce_numeric(const Value& v);
  static Value _local_unwrap_paren(Value expr_node);
  static bool _local_is_simple_comparison(const Value& expr_node);
  std::optional<std::vector<ColumnId>> _sum_comparison_truth_vars(const Value& sum_node, const Value& env_local);

  // Whole-number test used for the strict and "!=" margins: every coefficient integral on an
  // integer column, and the constant integral.
  bool integral_form(const CoeffMap& coeffs, double constant) const;
};

// One call of handle_constraint: its node, environment and implication flag.
class HandlerCall {
 public:
  HandlerCall(ConstraintBuild& build, Value constr, Value env);
  void run();

  // Missing-data guard.
  bool _is_unbound_param_node(const Value& node) const;
  // Collected single-variable bounds.
  void _tighten_lower_bound(const std::string& symbol, double val);
  void _tighten_upper_bound(const std::string& symbol, double val);
  void _tighten_bounds(const std::string& symbol, double val);
  std::string _var_name(const Value& node);
  // Implication row adders: one "<=" row coef_dict . x + flag_coef * flag <= rhs; the caller
  // advances ub_row_idx.
  void _add_row(const CoeffMap& coef_dict, double flag_coef, Value rhs);
  void _add_le(const CoeffMap& coef_dict, double flag_coef, Value rhs);

  ColumnId flag_name = -1;  // the implication's flag column
  std::string rel_op;

 private:
  void collect_single_variable_bound();
  void constraint_branch();
  void general_row(const Value& left, const Value& right);
  void forall();

  ConstraintBuild& b_;
  SciPyCSCCodeGenerator& self_;
  Value constr_;
  Value env_;
};

// Python-like total order of key elements (numbers by value, texts by code point, tuples
// element-wise; kinds that do not compare ordered by a fixed kind rank).
int compare_key(const Value& a, const Value& b);

// True when an expression holds boolean or logical structure (and/or/not/implies, comparisons,
// constraint nodes, truth columns) outside sum filters and conditions.
bool has_boolean_structure(const Value& expr);

}  // namespace tessel::scipy

#endif
