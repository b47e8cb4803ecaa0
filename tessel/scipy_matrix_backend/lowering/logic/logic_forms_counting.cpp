// Weighted sums of truth values and counts of comparisons, against numbers and as the truth of
// a threshold tied to a binary variable.
#include <cmath>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/strict_margin.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/lowering/logic/logic_predicates.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using namespace logic;

// ---------------------------------------------------------------------------------------------
// Weighted sums of truth values.

void ConstraintBuild::weighted_sum_rows(const Value& sum_node, const Value& weight_node, const Value& bool_node,
                                        const std::string& op, double rhs, const Value& env) {
  // One term comes from each iteration the filter admits; the weight and the truth expression are
  // both read under that iteration's environment, so the weight may depend on the loop values.
  Value iterators = lookup(sum_node, kw::iterators);
  if (iterators.is_none()) iterators = Value::list();
  Value filter = lookup(sum_node, kw::index_constraint);
  std::vector<std::pair<ColKey, double>> terms;
  self._for_each_iteration(iterators, env, [&](const Value& env2, const std::vector<Value>&) {
    if (!filter.is_none() && !self._sum_filter_admits(filter, env2)) return;
    LinearForm w = self._eval_expr(weight_node, env2);
    // A weight must reduce to a plain number: one that carries a column would make the term a
    // product of two unknowns, which a linear row cannot hold.
    if (!w.coeffs.empty() || !w.aux_var.is_none() || !w.constant.is_number())
      throw SemanticError("Weighted boolean sums require numeric weights");
    const double weight = w.constant.as_float();
    terms.emplace_back(_bool_expr_var(bool_node, env2), weight);
  });
  // Over 0/1 columns the sum lies on the lattice of its weights: a strict bound is its next point.
  double bound = rhs;
  // The step comes from the weights just collected, so this has to follow the loop. With weights
  // of 1 and a bound of 3, "> 3" becomes "at least 4" and "< 3" becomes "at most 2".
  if (op == ">" || op == "<") {
    model_tree::LatticeStep step;
    for (const auto& t : terms) step.add(t.second);
    bound = op == ">" ? model_tree::strict_above(rhs, step.step()) : model_tree::strict_below(rhs, step.step());
  }
  // Rows in ub read "sum <= bound", so a lower bound is negated on both sides: 2a + 3b >= 4 is
  // stored as -2a - 3b <= -4.
  if (op == ">=" || op == ">") {
    for (auto& t : terms) t.second = -t.second;
    terms_row(ub, terms, Value(-bound));
  } else {
    terms_row(op == "==" ? eq : ub, terms, Value(bound));
  }
}

// Accepts a right side that is any expression evaluating to a number, where form_weighted_sum
// takes only a number node. Each refusal comes before weighted_sum_rows, so a false return leaves
// no row from here.
bool ConstraintBuild::form_weighted_sum_early(Branch& b) {
  auto wb = _weighted_bool_sum_early(b.left);
  if (!wb) return false;
  const std::string op = b.op_sym_top.is_str() ? b.op_sym_top.as_str() : std::string();
  if (op != ">=" && op != "==" && op != "<=" && op != ">" && op != "<") return false;
  LinearForm r;
  try {
    // A right side that fails to evaluate only means this form does not apply. The rows are built
    // outside the try, so the error for a non-numeric weight still reaches the caller.
    r = self._eval_expr(b.right, b.env.copy());
  } catch (const PyError&) {
    return false;
  }
  if (!r.coeffs.empty() || !r.aux_var.is_none() || !r.constant.is_number()) return false;
  weighted_sum_rows(wb->sum_node, wb->weight_node, wb->bool_node, op, r.constant.as_float(), b.env);
  return true;
}

bool ConstraintBuild::form_weighted_sum(Branch& b) {
  const std::string op = b.op();
  if (op != ">=" && op != "==" && op != "<=" && op != ">" && op != "<") return false;
  auto wb = _weighted_bool_sum(b.left);
  if (!wb || type_of(b.right) != "number") return false;
  weighted_sum_rows(wb->sum_node, wb->weight_node, wb->bool_node, op, b.right.at(kw::value).as_float(), b.env);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Counts of comparisons: one truth column per element (strict comparisons included).

bool ConstraintBuild::truth_count_term(const Value& inner) const {
  // Decides how count_truth_columns reifies an element: true sends the whole expression to
  // _bool_expr_var, false sends its operator and two sides to _comparison_truth_column.
  const std::string_view t = type_of(inner);
  if (t == "and" || t == "or" || t == "not" || t == "implies") return true;
  if (t != "binop" || !is_boolean_marked(inner) || !(is_text(lookup(inner, kw::op), "==") || is_text(lookup(inner, kw::op), "!=")))
    return false;
  const Value l = _unwrap(lookup(inner, kw::left)), r = _unwrap(lookup(inner, kw::right));
  // An equation between two variables is left to the comparison path even when both are truth
  // operands.
  return truth_operand(l) && truth_operand(r) && !(_is_var(l) && _is_var(r));
}

// Returns one entry per admitted iteration, in iteration order and without merging repeats.
// Callers rely on this: the length of the list is the largest value the count can reach.
std::vector<ConstraintBuild::ColKey> ConstraintBuild::count_truth_columns(const Value& sum_node, const Value& env) {
  Value inner = _unwrap(lookup(sum_node, kw::expression));
  Value iterators = lookup(sum_node, kw::iterators);
  if (iterators.is_none()) iterators = Value::list();
  Value filter = lookup(sum_node, kw::index_constraint);
  std::vector<ColKey> zs;
  self._for_each_iteration(iterators, env, [&](const Value& env2, const std::vector<Value>&) {
    if (!filter.is_none() && !self._sum_filter_admits(filter, env2)) return;
    // A logical operator, or an equation between truth values, is reified as a whole.
    if (truth_count_term(inner)) zs.push_back(_bool_expr_var(inner, env2));
    else zs.push_back(_comparison_truth_column(pseudo_binop(lookup(inner, kw::op), lookup(inner, kw::left), lookup(inner, kw::right)), env2));
  });
  return zs;
}

void ConstraintBuild::count_threshold_rows(const ColKey& bvar, const std::vector<ColKey>& zs, double k) {
  // b = 1 exactly when at least k of the indicators are 1.
  const double n = static_cast<double>(zs.size());
  // Worked case with n = 3 and k = 2: the rows are 2b - sum <= 0 and sum - 2b <= 1. With b = 1 the
  // sum must be at least 2; with b = 0 it may be at most 1. k must be whole: at 1.5 a sum of 1
  // would fit neither value of b. A k of 0 or less forces b to 1 and a k above n forces it to 0,
  // so neither needs a case of its own.
  std::vector<std::pair<ColKey, double>> row_a{{bvar, k}}, row_b;
  for (const ColKey& z : zs) {
    row_a.emplace_back(z, -1.0);
    row_b.emplace_back(z, 1.0);
  }
  // This coefficient is the smallest that frees the row when b = 1: the limit becomes (k - 1) + (n
  // - k + 1) = n, which the sum cannot exceed.
  row_b.emplace_back(bvar, -(n - k + 1.0));
  terms_row(ub, row_a, Value(0.0));  // k*b - sum(z) <= 0
  terms_row(ub, row_b, Value(k - 1.0));  // sum(z) - (n - k + 1)*b <= k - 1
}

bool ConstraintBuild::form_count_indicators(Branch& b) {
  if (!_is_count_of_comparisons(b.left, b.right, b.op_sym_top)) return false;
  Value left = _unwrap(b.left), right = _unwrap(b.right);
  const std::string op = b.op_sym_top.as_str();
  auto zs = count_truth_columns(left, b.env);
  const double k = count_bound(op, right.at(kw::value).as_float());
  std::vector<std::pair<ColKey, double>> row;
  // Only ">=" gets an inequality; whatever else _is_count_of_comparisons admits becomes an
  // equality. Letting another operator through that test needs a branch here as well.
  for (const ColKey& z : zs) row.emplace_back(z, op == ">=" ? -1.0 : 1.0);
  if (op == ">=") terms_row(ub, row, Value(-k));
  else terms_row(eq, row, Value(k));
  return true;
}

// Shared by the two forms that tie a variable to "count >= k" or "count > k". The count must be on
// the left of the comparison and a number node on the right; otherwise it returns false before
// adding anything.
bool ConstraintBuild::count_threshold_form(Branch& b, const Value& var_node, const Value& cmp_expr) {
  if (type_of(cmp_expr) != "binop" || !(is_text(lookup(cmp_expr, kw::op), ">=") || is_text(lookup(cmp_expr, kw::op), ">")))
    return false;
  Value sum_side = lookup(cmp_expr, kw::left), k_node = lookup(cmp_expr, kw::right);
  if (!_sum_of_comparisons(_unwrap(sum_side)) || type_of(k_node) != "number") return false;
  ColKey bvar = var_key(var_node, b.env);
  // A name that is no binary column would change what the constraint says.
  if (!is_binary_column(bvar))
    throw SemanticError("Variable '" + _var_key_text(var_node, b.env) +
                        "' set equal to a count must be a boolean decision variable");
  auto zs = count_truth_columns(_unwrap(sum_side), b.env);
  count_threshold_rows(bvar, zs, count_bound(lookup(cmp_expr, kw::op).as_str(), k_node.at(kw::value).as_float()));
  return true;
}

// Takes only a plain name on the left; form_var_eq_count_threshold accepts the variable on either
// side.
bool ConstraintBuild::form_var_eq_count(Branch& b) {
  if (!is_text(b.op_sym_top, "==") || type_of(b.left) != "name") return false;
  return count_threshold_form(b, b.left, _unwrap(b.right));
}

bool ConstraintBuild::form_count_vs_number(Branch& b) {
  std::string op = b.op();
  if (op != ">=" && op != "==" && op != ">" && op != "<=" && op != "<") return false;
  // A count of comparisons, "!=" among them.
  auto counted = [&](const Value& n) {
    if (_sum_of_comparisons(n)) return true;
    const Value e = type_of(n) == "sum" ? _unwrap(lookup(n, kw::expression)) : Value();
    return (type_of(e) == "binop" && is_boolean_marked(e) && is_text(lookup(e, kw::op), "!=")) || truth_count_term(e);
  };
  Value sum = b.left, bound = b.right;
  // The sides are exchanged only when the left one is no count. If both are counts, the right one
  // stays the bound and has to reduce to a number below.
  if (!counted(sum) && counted(bound)) {
    std::swap(sum, bound);
    // Mirrors the operator and keeps any "=": "3 <= count" becomes "count >= 3".
    if (op != "==") op = op[0] == '<' ? ">" + op.substr(1) : "<" + op.substr(1);
  }
  if (!counted(sum)) return false;
  // The bound is a number, or data and loop values that give one.
  std::optional<double> bound_value;
  if (type_of(bound) == "number") {
    bound_value = bound.at(kw::value).as_float();
  } else {
    try {
      bound_value = _ground_numeric_value(bound, b.env);
    } catch (const PyError&) {
      // Refusing here, before count_truth_columns runs, avoids creating truth columns for a
      // constraint this form does not take.
      return false;
    }
  }
  if (!bound_value) return false;
  auto zs = count_truth_columns(sum, b.env);
  const double k = count_bound(op, *bound_value);
  // Strict and non-strict operators share the same row, so strictness is carried by k alone:
  // "count > 2" has to arrive here as k = 3, giving -z1 - z2 - z3 <= -3 over three elements.
  const bool at_least = op == ">=" || op == ">";
  std::vector<std::pair<ColKey, double>> row;
  for (const ColKey& z : zs) row.emplace_back(z, at_least ? -1.0 : 1.0);
  if (op == "==") terms_row(eq, row, Value(k));
  else terms_row(ub, row, Value(at_least ? -k : k));
  return true;
}

bool ConstraintBuild::form_var_eq_count_threshold(Branch& b) {
  if (b.op() != "==" || !(is_var(b.left) || is_var(b.right))) return false;
  // The sides are exchanged only for this form: a plain equation keeps its written orientation.
  const bool swap = is_var(b.right);
  // The exchange is made in the arguments only; b keeps its sides as written when this returns
  // false.
  return count_threshold_form(b, swap ? b.right : b.left, _unwrap(swap ? b.left : b.right));
}

}  // namespace tessel::scipy
