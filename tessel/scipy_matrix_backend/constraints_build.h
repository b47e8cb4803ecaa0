// State of one constraint build (_build_constraints) and the lowering operations that share it.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_CONSTRAINTS_BUILD_H
#define TESSEL_SCIPY_MATRIX_BACKEND_CONSTRAINTS_BUILD_H

#include <cstdint>
#include <optional>
#include <unordered_set>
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

  // ---- boolean-expression reification and the logical forms (logic_*.cpp) ----
  // A column as the lowering names it (the type _comparison_truth_var returns).
  using ColKey = ColumnId;
  // Text of a column for messages.
  std::string key_text(ColKey key) const { return column_key_text(self.var_names, key); }
  // Binary column: integral, bounds inside [0, 1].
  bool is_binary_column(const ColKey& key) const;
  // Column key text of a variable reference (name or indexed_name) under env, and its column
  // (-1 when it names none).
  std::string var_text(const Value& node, const Value& env);
  ColKey var_key(const Value& node, const Value& env);

  // Reification: a binary column equal to the truth of a boolean expression under env.
  ColKey _bool_expr_var(const Value& node, const Value& env);
  Value struct_key(const Value& n, const Value& env);
  std::pair<ColKey, int> _atomic_bool(const Value& node, const Value& env);
  ColKey _new_aux();
  // Linking rows over binary columns.
  void link_row(RowTriplets& kind, std::initializer_list<std::pair<ColKey, double>> terms, double rhs);
  void terms_row(RowTriplets& kind, const std::vector<std::pair<ColKey, double>>& terms, Value rhs);
  // One row over the terms of a linear form plus extra columns: sign * form + extras <= rhs.
  void form_row(RowTriplets& kind, const CoeffMap& form, double sign,
                std::initializer_list<std::pair<ColKey, double>> extras, double rhs);
  void link_xor(const ColKey& z, const ColKey& x, const ColKey& y);
  void link_and(const ColKey& z, const ColKey& l, const ColKey& r);
  void link_or(const ColKey& z, const ColKey& l, const ColKey& r);
  // The reified column or nothing when the expression cannot be reified (what was added stays).
  std::optional<ColKey> _try_expr(const Value& node, const Value& env);
  // The negation column of x (one per column and build).
  ColKey negate_column(const ColKey& x);
  // Truth column of an implication side or any boolean statement: comparisons written as
  // constraint nodes and comparisons with true/false included.
  ColKey reify_side(const Value& node, const Value& env);
  // Declared boolean decision variable (by its declaration).
  bool is_declared_boolean(const Value& node) const;
  // Hands every conjunct of an AND tree to handle_constraint.
  void emit_conj(const Value& node, const Value& env);
  int reify_depth = 0;

  // The constraint branch's view of one node: later forms see what earlier forms changed.
  struct Branch {
    HandlerCall& call;
    Value constr;
    Value env;
    Value left;
    Value right;
    Value op_sym_top;
    std::string op() const;  // the node's own op now, as text
  };
  // Forms before the constraint branch; true when the form ended the call.
  bool form_bool_tree_literal(const Value& constr, const Value& env);
  void form_bool_inequation_prepass(const Value& constr, const Value& env);
  bool form_implies_literal(const Value& constr, const Value& env);
  void implication_branch(HandlerCall& call, const Value& constr, const Value& env);
  // Forms of the constraint branch in their order; true when the form ended the call.
  bool form_weighted_sum_early(Branch& b);
  bool form_count_indicators(Branch& b);
  bool form_var_eq_count(Branch& b);
  bool form_bool_relations(Branch& b);
  bool form_var_eq_bool_expr(Branch& b);
  bool form_var_eq_sum_threshold(Branch& b);
  bool form_tree_vs_literal(Branch& b);
  bool form_bool_var_relation(Branch& b);
  bool form_weighted_sum(Branch& b);
  bool form_count_vs_number(Branch& b);
  bool form_var_eq_count_threshold(Branch& b);
  bool form_and_or_atoms(Branch& b);
  bool form_and_or_linear(Branch& b);
  // Counting helpers shared by the counting forms.
  std::vector<ColKey> count_indicator_columns(const Value& sum_node, const Value& env, const Value& constr);
  void count_threshold_rows(const ColKey& b, const std::vector<ColKey>& zs, double k);
  bool count_threshold_form(Branch& b, const Value& var_node, const Value& cmp_expr);
  void weighted_sum_rows(const Value& sum_node, const Value& weight_node, const Value& bool_node, const std::string& op,
                         double rhs, const Value& env);
  // A big-M from a bound; BIG_M_DEFAULT with one warning naming the constraint when it is open.
  double bound_or_default(std::optional<double> v, const Value& constr);
  std::unordered_set<std::string> big_m_warned;  // constraints already warned about
  // Rows that make the binary z equal to the truth of d op 0 (op one of >= > <= < ==), big-Ms
  // from the range of d; "==" adds a side column.
  void truth_rows(const ColKey& z, const std::string& op, const CoeffMap& d, double d0, const Value& constr);
  // Implication with a comparison antecedent: flag column and big-M rows.
  void implication_rows(HandlerCall& call, const Value& constr, const Value& ant, const Value& cons, const Value& env);
  // Range of a linear form over the column bounds (declared and collected); nullopt when open.
  std::pair<std::optional<double>, std::optional<double>> form_range(const CoeffMap& coeffs, double constant);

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

}  // namespace tessel::scipy

#endif
