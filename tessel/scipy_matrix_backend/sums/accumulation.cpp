// Linear accumulation of expressions that hold sums over iterators into coefficient maps.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/scipy_matrix_backend/sums/accumulation_util.h"
#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"
#include "tessel/scipy_matrix_backend/evaluation/eval_support.h"
#include "tessel/scipy_matrix_backend/sums/field_index.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using model_tree::is_text;
using accum::require_linear;
using accum::numeric_constant;
using accum::unknown_column_error;

namespace {

// A factor of -1 turns the merge into a subtraction; the source map is left as it was.
void add_scaled(CoeffMap& into, const CoeffMap& from, double factor) {
  for (const auto& [k, v] : from) into.add(k, factor * v);
}

// Python's float() of a number node's value.
double number_value(const Value& v) {
  // A number node without a value counts as zero instead of failing in the conversion.
  if (v.is_none()) return 0.0;
  return detail::to_float(v);
}

}  // namespace

// Returns the form with sign already applied. Nested calls pass 1.0 and the sign is applied to
// their results here, so it acts once per level. For 3 - x with sign -1, the left gives constant 3
// and the right x: 1; the result is x: -1 * -1 = 1 with constant -3.
LinearForm SciPyCSCCodeGenerator::_accumulate_sum_to_dict(const Value& expr, const Value& env, double sign) {
  CoeffMap coef_dict;
  double const_ref = 0.0;
  const Value& type = expr.at(kw::type);

  auto operand_is_sum = [](const Value& operand) { return operand.is_dict() && is_text(operand.get(kw::type), "sum"); };

  // The order of the branches matters: a binop with a sum directly under it must be caught before
  // the general plus and minus branch. A sum inside parentheses is not a direct operand, so it is
  // reached by recursion instead.
  if (is_text(type, "sum")) {
    _accumulate_sum_expr(expr, env, coef_dict, sign, const_ref);
  } else if (is_text(type, "binop") && (operand_is_sum(expr.at(kw::left)) || operand_is_sum(expr.at(kw::right)))) {
    _accumulate_binop_with_sum(expr, env, coef_dict, sign, const_ref);
  } else if (is_text(type, "indexed_name")) {
    LinearForm lf = _eval_expr(expr, env);
    require_linear(lf);
    add_scaled(coef_dict, lf.coeffs, sign);
    const_ref += sign * numeric_constant(lf.constant);
  } else if (is_text(type, "name")) {
    // An unresolvable plain name is an error (the lookup raises), never a vanishing term.
    LookupResult r = _lookup_var_or_param(expr.get(kw::value), Value(), env);
    // A name ends up as a column with coefficient 1, as a symbolic value, which is refused, or as
    // a number that goes into the constant.
    if (r.is_variable) {
      coef_dict.add(r.column, sign * 1.0);
    } else if (r.is_symbolic) {
      throw SemanticError("Name '" + expr.get(kw::value).str() + "' does not evaluate to a number in a linear expression.");
    } else {
      const_ref += sign * numeric_constant(r.value_or_varname);
    }
  } else if (is_text(type, "number")) {
    const_ref += sign * number_value(expr.get(kw::value));
  } else if (is_text(type, "binop") && (is_text(expr.get(kw::op), "+") || is_text(expr.get(kw::op), "-"))) {
    // Both sides are accumulated with sign 1.0; the operator's own sign enters only through
    // factor, for the right side.
    LinearForm l = _accumulate_sum_to_dict(expr.at(kw::left), env, 1.0);
    LinearForm r = _accumulate_sum_to_dict(expr.at(kw::right), env, 1.0);
    add_scaled(coef_dict, l.coeffs, sign);
    double factor = is_text(expr.get(kw::op), "+") ? 1.0 : -1.0;
    add_scaled(coef_dict, r.coeffs, sign * factor);
    const_ref += sign * (l.constant.as_float() + factor * r.constant.as_float());
  } else if (is_text(type, "parenthesized_expression")) {
    LinearForm inner = _accumulate_sum_to_dict(expr.at(kw::expression), env, 1.0);
    add_scaled(coef_dict, inner.coeffs, sign);
    const_ref += sign * inner.constant.as_float();
  } else {
    // Remaining kinds, such as products, are left to the evaluator, and the result is accepted
    // only if it is linear.
    LinearForm lf = _eval_operand(expr, env);
    require_linear(lf);
    add_scaled(coef_dict, lf.coeffs, sign);
    const_ref += sign * numeric_constant(lf.constant);
  }
  LinearForm result;
  result.coeffs = std::move(coef_dict);
  // The constant is stored as a double, which is what lets the recursive branches above read it
  // with as_float() without a check.
  result.constant = Value(const_ref);
  return result;
}

// Adds into the caller's map and constant instead of returning a form. Each sum is first gathered
// with sign 1.0 into a scratch map and merged afterwards, so an unsupported operator raises before
// the caller's totals are touched.
void SciPyCSCCodeGenerator::_accumulate_binop_with_sum(const Value& expr, const Value& env, CoeffMap& coef_dict,
                                                       double sign, double& const_ref) {
  const Value op = expr.get(kw::op);
  const Value left = expr.get(kw::left);
  const Value right = expr.get(kw::right);
  const bool left_sum = left.is_dict() && is_text(left.get(kw::type), "sum");
  const bool right_sum = right.is_dict() && is_text(right.get(kw::type), "sum");

  auto merge = [&](const CoeffMap& temp, double factor) {
    for (const auto& [k, v] : temp) coef_dict.add(k, (sign * factor) * v);
  };
  auto add_const = [&](const Value& val, double factor) {
    const_ref += (sign * factor) * numeric_constant(val);
  };
  // A term of a non-sum operand counts only when it names a column.
  auto fold = [&](const LinearForm& lf, bool subtracted) {
    // For a sum minus (x + 2) with sign 1, this adds -1 to the coefficient of x and -2 to the
    // constant.
    require_linear(lf);
    for (const auto& [k, v] : lf.coeffs) coef_dict.add(k, subtracted ? sign * (-v) : sign * v);
    add_const(lf.constant, subtracted ? -1.0 : 1.0);
  };
  auto accumulate_sum = [&](const Value& operand, CoeffMap& temp, double& box) {
    _accumulate_sum_expr(operand, env, temp, 1.0, box);
  };
  const bool plus = is_text(op, "+");
  const bool minus = is_text(op, "-");

  if (left_sum && right_sum) {
    CoeffMap temp_left, temp_right;
    double left_box = 0.0, right_box = 0.0;
    accumulate_sum(left, temp_left, left_box);
    accumulate_sum(right, temp_right, right_box);
    // The operator is tested after the operands are evaluated, so an error inside an operand is
    // reported ahead of an unsupported operator.
    if (!plus && !minus) throw _unsupported_operator_error("binop-with-sum", op);
    merge(temp_left, 1.0);
    add_const(Value(left_box), 1.0);
    merge(temp_right, plus ? 1.0 : -1.0);
    add_const(Value(right_box), plus ? 1.0 : -1.0);
  } else if (left_sum) {
    CoeffMap temp_left;
    double left_box = 0.0;
    accumulate_sum(left, temp_left, left_box);
    LinearForm r = _eval_operand(right, env);
    if (!plus && !minus) throw _unsupported_operator_error("binop-with-sum", op);
    merge(temp_left, 1.0);
    add_const(Value(left_box), 1.0);
    fold(r, minus);
  } else if (right_sum) {
    CoeffMap temp_right;
    double right_box = 0.0;
    // The sum is evaluated before the left operand here, so its error comes first if both fail.
    // Only the right side takes the operator's sign.
    accumulate_sum(right, temp_right, right_box);
    LinearForm l = _eval_operand(left, env);
    if (!plus && !minus) throw _unsupported_operator_error("binop-with-sum", op);
    fold(l, false);
    merge(temp_right, plus ? 1.0 : -1.0);
    add_const(Value(right_box), plus ? 1.0 : -1.0);
  } else {
    // With no sum directly below, the whole node is evaluated at once, operator included, so the
    // limit to plus and minus does not apply.
    fold(_eval_expr(expr, env), false);
  }
}

void SciPyCSCCodeGenerator::_accumulate_sum_expr(const Value& expr, const Value& env, CoeffMap& coef_dict,
                                                 double sign, double& const_ref) {
  const Value& iterators = expr.at(kw::iterators);
  const Value index_constraint = expr.get(kw::index_constraint);
  // None and an empty mapping both become a fresh empty environment, so the loops below always
  // start from a usable one.
  const Value outer = (env.is_none() || (env.is_dict() && env.size() == 0)) ? Value::dict() : env;

  auto general_term = [&](const Value& env2) {
    LinearForm lf = _eval_sum_term(expr.at(kw::expression), env2);
    for (const auto& [col, vcoef] : lf.coeffs) coef_dict.add(col, sign * vcoef);
    const_ref += sign * numeric_constant(lf.constant);
  };
  auto filtered_term = [&](const Value& env2) {
    // The filter is tested before the summand is evaluated. With a filter i != 0, a summand that
    // divides by i is never evaluated for i = 0.
    if (!index_constraint.is_none() && !_sum_filter_admits(index_constraint, env2)) return;
    general_term(env2);
  };
  // Tuples picked by a field come from the set's index; the filter still decides each of them.
  EvalMode filter_mode = _entry_mode();
  // This is the same mode that _sum_filter_admits uses, so narrowing and filtering read the
  // constraint alike.
  filter_mode.allow_symbolic_bool = true;
  const std::optional<Narrowing> narrowing = narrow_by_field(*this, iterators, index_constraint, outer, filter_mode);
  // The pointer refers into the local optional, which therefore has to stay alive until the
  // iteration below has ended.
  const Narrowing* narrowed = narrowing ? &*narrowing : nullptr;
  // The summand is read per iteration: a sum over nothing needs none.
  if (auto loop = CompiledLoop::compile(*this, iterators, index_constraint, expr.get(kw::expression), outer, narrowed)) {
    // This callback adds its value without testing the filter, which was handed to compile(). The
    // other callback, filtered_term, tests it per environment. Both add into the same totals with
    // the same sign.
    auto compiled_term = [&](const CompiledValue& v) {
      for (const auto& [col, vcoef] : v.terms.entries()) coef_dict.add(col, sign * vcoef);
      const_ref += sign * v.constant;
    };
    loop->each(compiled_term, filtered_term);
    return;
  }
  // When no compiled loop is available, each iteration is evaluated through its own environment.
  for_each_iteration_narrowed(*this, iterators, outer, narrowed,
                              [&](const Value& env2, const std::vector<Value>&) { filtered_term(env2); });
}

// Decides whether one iteration belongs to the sum. Decision variables are refused twice: by name
// before evaluation, and by the coefficients or auxiliary variable in the result.
bool SciPyCSCCodeGenerator::_sum_filter_admits(const Value& index_constraint, const Value& env) {
  if (_mentions_decision_variable(index_constraint, env))
    throw SemanticError("Index constraint of a sum may not reference decision variables.");
  // With no decision variable in it, a symbolic comparison can only be one between texts,
  // which the evaluator decides for "==" and "!=" in this mode.
  EvalMode mode = _entry_mode();
  mode.allow_symbolic_bool = true;
  const LinearForm f = _eval_expr(index_constraint, env, mode);
  if (!f.coeffs.empty() || !f.aux_var.is_none())
    throw SemanticError("Index constraint of a sum may not reference decision variables.");
  // A non-empty text would count as true below, so a comparison left undecided would admit every
  // iteration; it has to be an error instead.
  if (f.constant.is_str())
    throw SemanticError("Index constraint of a sum does not evaluate to a constant truth value: " +
                        f.constant.as_str());
  return f.constant.truthy();
}

LinearForm SciPyCSCCodeGenerator::_eval_sum_term(const Value& term, const Value& env) {
  // Parentheses are looked through only to classify the term, so (i < j) is treated as boolean
  // just like i < j.
  const Value& core = model_tree::unwrap_parens(term);
  bool boolean = false;
  Value node = term;
  if (core.is_dict()) {
    const Value t = core.get(kw::type);
    if (is_text(t, "constraint")) {
      // A comparison written as a constraint node evaluates like the same comparison as a binop.
      node = Value::dict({{"type", "binop"}, {"op", core.at(kw::op)}, {"left", core.at(kw::left)},
                          {"right", core.at(kw::right)}, {"sem_type", "boolean"}});
      boolean = true;
    } else if (is_text(t, "binop")) {
      // Only comparison operators make a binop boolean; arithmetic ones stay on the linear path.
      boolean = model_tree::is_any_comparison_op(core.get(kw::op));
    } else {
      boolean = is_text(t, "and") || is_text(t, "or") || is_text(t, "not") || is_text(t, "implies");
    }
  }
  if (!boolean) {
    LinearForm lf = _eval_expr(node, env);
    require_linear(lf);
    return lf;
  }

  // Emitting the term can itself throw, for instance on a bound value that is not a text. The
  // detail then stands in, so that the refusal is what gets reported.
  auto refuse = [&](const std::string& detail) -> SemanticError {
    std::string text;
    try {
      text = _emit_python_expr(term, env);
    } catch (const std::exception&) {
      text = detail;
    }
    return SemanticError("Non-ground boolean term inside a sum cannot be added as a linear term: " +
                         accum::one_line(std::move(text)));
  };
  if (_mentions_decision_variable(node, env)) {
    // A truth value that depends on decision variables is admitted only while _truth_term is set,
    // and its result is returned without the checks applied to a ground comparison.
    if (_truth_term) return _eval_operand(node, env);
    throw refuse("comparison over decision variables");
  }
  LinearForm lf = _eval_expr(node, env);
  // Even with no decision variable named, the result must be a bare number. A text left by an
  // undecided comparison is refused here and serves as the fallback detail.
  if (!lf.coeffs.empty() || !lf.aux_var.is_none() || !lf.constant.is_number()) throw refuse(lf.constant.str());
  return lf;
}

bool SciPyCSCCodeGenerator::_mentions_decision_variable(const Value& node, const Value& env) const {
  // The names are gathered once, on the first call, and kept; the declarations must be complete by
  // then, since later additions are not seen.
  if (!dvar_decl_names_) {
    dvar_decl_names_.emplace();
    const Value decls = ast.is_dict() ? ast.get(kw::declarations) : Value();
    if (decls.is_list()) {
      for (const Value& d : decls.items()) {
        if (!d.is_dict()) continue;
        const Value t = d.get(kw::type);
        const Value n = d.get(kw::name);
        if ((is_text(t, "dvar") || is_text(t, "dvar_indexed")) && n.is_str()) dvar_decl_names_->insert(n.as_str());
      }
    }
  }
  auto is_dvar_name = [&](const Value& name) {
    if (!name.is_str()) return false;
    const std::string& s = name.as_str();
    // A name counts if it is declared as a decision variable, or if it has a column index and is
    // not declared as something else.
    return dvar_decl_names_->count(s) > 0 || (var_indices.count(s) > 0 && !_declared_non_column(s));
  };
  // A binding in env hides a decision variable of the same name, so an iterator x is not mistaken
  // for a variable x.
  auto bound_in_env = [&](const Value& name) { return env.is_dict() && env.contains(name); };

  if (node.is_dict()) {
    const Value t = node.get(kw::type);
    if (is_text(t, "aux_var")) return true;
    if (is_text(t, "name")) {
      const Value n = node.get(kw::value);
      return !bound_in_env(n) && is_dvar_name(n);
    }
    // When the indexed name itself is no variable, the search goes on into its children, so a
    // parameter indexed by a decision variable is still found.
    if (is_text(t, "indexed_name") && is_dvar_name(node.get(kw::name)) && !bound_in_env(node.get(kw::name))) return true;
    for (const auto& [k, v] : node.entries())
      if ((v.is_dict() || v.is_list()) && _mentions_decision_variable(v, env)) return true;
    return false;
  }
  if (node.is_list()) {
    for (const Value& v : node.items())
      if (_mentions_decision_variable(v, env)) return true;
  }
  return false;
}

std::pair<Value, bool> SciPyCSCCodeGenerator::_should_include_sum_term(
    const std::vector<std::string>& loop_vars, const Value& idx_tuple,
    const std::unordered_set<std::string>& tuple_set_names, const Value& env, const Value& index_constraint,
    const Value&, const Value&) {
  // The bindings go into a copy, so the caller's environment stays unchanged. The new environment
  // is returned even when the term is excluded.
  Value env2 = (env.is_dict() && env.size() > 0) ? env.copy() : Value::dict();
  const std::vector<Value>& vals = idx_tuple.items();
  // Names and values are paired up to the shorter of the two; surplus ones are ignored.
  for (size_t i = 0; i < loop_vars.size() && i < vals.size(); ++i) {
    Value v = vals[i];
    // An element of a tuple set that arrives as a list is bound as a tuple: [1, 2] becomes (1, 2).
    // Lists for other iterators stay lists.
    if (tuple_set_names.count(loop_vars[i]) && v.is_list()) v = Value::tuple_of(v.items());
    env2.set(Value(loop_vars[i]), v);
  }
  bool include = index_constraint.is_none() || _sum_filter_admits(index_constraint, env2);
  return {env2, include};
}

// Turns the map into a row sorted by column, with one entry per column. With five names, the
// entries (4, 1), (1, 2), (4, 3) give (1, 2), (4, 4).
std::vector<std::pair<int64_t, double>> SciPyCSCCodeGenerator::_make_constraint_row(const CoeffMap& coef_dict) const {
  std::unordered_map<int64_t, size_t> pos;
  std::vector<std::pair<int64_t, double>> row;
  for (const auto& [k, v] : coef_dict) {
    // Keys that are not a position in var_names are dropped without an error.
    if (k < 0 || static_cast<size_t>(k) >= var_names.size()) continue;
    // The map remembers where each column sits in row. Those positions hold only until the sort,
    // so merging has to be finished first.
    auto [p, fresh] = pos.try_emplace(k, row.size());
    if (fresh) row.emplace_back(k, v);
    else row[p->second].second += v;
  }
  std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return row;
}

}  // namespace tessel::scipy
