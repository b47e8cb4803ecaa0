// The objective: the dense vector c (one entry per column) and the constant objective_offset.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/scipy_matrix_backend/sums/accumulation_util.h"
#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using model_tree::is_text;
using accum::require_linear;

namespace {

// Only a bare sum node counts: a sum wrapped in parentheses gives false, so it goes to the general
// evaluator and writes no symbolic comment line.
bool is_sum_node(const Value& v) { return v.is_dict() && is_text(v.get(kw::type), "sum"); }

// op "+" adds, "-" subtracts, anything else writes; a key that is no column is an error.
void update_vector(const ColumnNames& names, const std::vector<CoeffMap::Entry>& entries,
                   std::vector<double>& vector, std::string_view op) {
  for (const auto& [key, coef] : entries) {
    // The limit is the current number of names, not the length of the vector: a column added after
    // the vector was sized passes here and makes it grow below.
    if (key < 0 || static_cast<size_t>(key) >= names.size()) throw accum::unknown_column_error(std::to_string(key));
    const size_t i = static_cast<size_t>(key);
    // Columns added while the objective is evaluated get their entry here.
    if (i >= vector.size()) vector.resize(i + 1, 0.0);
    // With "+" repeated updates add up, while the last branch replaces what stood there. An empty
    // op lands in that branch.
    if (op == "+") vector[i] += coef;
    else if (op == "-") vector[i] -= coef;
    else vector[i] = coef;
  }
}

// An operand outside the objective's sums, evaluated: by a compiled program where one answers
// (the evaluator's coefficients in its order, its constant), else by the evaluator. apply gets
// the coefficients and the constant's reader (a constant that is no number fails when read).
template <class Apply>
void evaluated_operand(SciPyCSCCodeGenerator& g, const Value& operand, Apply&& apply) {
  // A program that compiles may still decline in run; control then falls through to the evaluator,
  // so apply gets its coefficients from one source only.
  if (auto program = CompiledForm::compile(g, operand, {}, Value::dict(), CompiledForm::Mode::Evaluate)) {
    CompiledFrame frame;
    CompiledValue v;
    if (program->run(frame, v)) return apply(v.terms.entries(), [&] { return v.constant; });
  }
  LinearForm lf = require_linear(g._eval_expr(operand));
  apply(lf.coeffs.entries(), [&] { return accum::numeric_constant(lf.constant); });
}

}  // namespace

// Collects the coefficients in a local vector and moves it into c at the end, while the offset is
// summed directly in obj_const_offset. If the accumulation throws, c keeps its former content but
// the offset has already been reset.
void SciPyCSCCodeGenerator::_build_objective() {
  _add_code_line("# Objective vector c");
  std::vector<double> vec(var_names.size(), 0.0);
  // A model without objective minimises 0.
  const Value objective = ast.get(kw::objective);
  // The accumulation only adds to the offset, so without this reset a second call would count the
  // constant twice.
  obj_const_offset = 0.0;
  if (!objective.is_none()) {
    const Value& type = objective.at(kw::type);
    const Value& expression = objective.at(kw::expression);
    at_line_of(objective, [&] {
      _accumulate_objective(expression, vec);
      // A coefficient or constant that came to infinity would reach the solver as no number.
      bool finite = std::isfinite(obj_const_offset);
      // isfinite also refuses NaN, which for instance infinity minus infinity leaves behind.
      for (const double v : vec) finite &= std::isfinite(v);
      if (!finite) throw SemanticError("number out of range: arithmetic on constants here comes to infinity");
    });
    // Only "maximize" flips the signs, and any other type word minimises. The offset is left
    // alone: maximising 2*x + 3 gives c[x] = -2 and an offset of 3. Untouched zeros become -0.0,
    // which shows in the script.
    if (is_text(type, "maximize"))
      for (double& v : vec) v = -v;
  }
  c = std::move(vec);
  _add_section(Section::Objective);
  _add_code_line("objective_offset = " + _script_float(obj_const_offset));
}

// Sends a bare sum to the loop over its terms and a binop to the split by operands. Anything else,
// parentheses included, is evaluated whole and its terms are added to vec.
void SciPyCSCCodeGenerator::_accumulate_objective(const Value& expr, std::vector<double>& vec) {
  if (expr.is_dict() && is_text(expr.get(kw::type), "sum")) {
    _accumulate_objective_sum(expr, vec, 1.0);
    return;
  }
  if (expr.is_dict() && is_text(expr.get(kw::type), "binop")) {
    _accumulate_objective_binop(expr, vec);
    return;
  }
  evaluated_operand(*this, expr, [&](const std::vector<CoeffMap::Entry>& coeffs, auto constant) {
    update_vector(var_names, coeffs, vec, "+");
    obj_const_offset += constant();
  });
}

// Columns absent from the map keep their value in the vector, even when op overwrites.
void SciPyCSCCodeGenerator::_update_vector_from_coef_dict(const CoeffMap& coef_dict, std::vector<double>& vector,
                                                          std::string_view op) {
  update_vector(var_names, coef_dict.entries(), vector, op);
}

// Writes the sum as a comment line, then adds the terms of each admitted binding to vec and
// obj_const_offset. The sign scales coefficients and constants alike, so a subtracted sum needs no
// second pass.
void SciPyCSCCodeGenerator::_accumulate_objective_sum(const Value& expr, std::vector<double>& vec, double sign) {
  const Value& iterators = expr.at(kw::iterators);
  Value self_env = Value::dict();
  std::string ranges;
  bool first = true;
  for (const Value& it : iterators.items()) {
    const Value& name = it.at(kw::iterator);
    // Binding each iterator to its own name makes the emitted expression show the loop variable
    // itself, as in y[i], where a value would otherwise be needed.
    self_env.set(name, name);
    const Value& rng = it.at(kw::range);
    if (!first) ranges += ", ";
    first = false;
    if (is_text(rng.at(kw::type), "range_specifier")) {
      // The model's ranges include their end and Python's do not, hence the + 1: 1..3 is written
      // as range(1, 3 + 1).
      ranges += name.str() + " in range(" + _emit_symbolic_expr(rng.at(kw::start)) + ", " +
                _emit_symbolic_expr(rng.at(kw::end)) + " + 1)";
    } else {
      ranges += name.str() + " in " + rng.at(kw::name).str();
    }
  }
  const Value& expression = expr.at(kw::expression);
  _add_code_line(accum::one_line("# Symbolic objective: sum(" + _emit_python_expr(expression, self_env) + " for " +
                                 ranges + ")"));

  const Value index_constraint = expr.get(kw::index_constraint);
  // Bindings that reach the same column add up there. The vector grows on demand because an
  // evaluated term may bring a column created after vec was sized.
  auto add_term = [&](const auto& coeffs, double constant) {
    for (const auto& [col, coef] : coeffs) {
      const size_t i = static_cast<size_t>(col);
      if (i >= vec.size()) vec.resize(i + 1, 0.0);
      vec[i] += sign * coef;
    }
    obj_const_offset += constant * sign;
  };
  // A comparison or logical expression over decision variables counts 1 where it holds, through
  // a 0/1 column tied to its truth when the constraints are lowered; a weight may scale it.
  const Value core = model_tree::unwrap_parens(expression);
  // Both stay None unless the body is a truth expression or a product with one; the None tests in
  // general_term rely on that.
  Value truth_term, weight;
  auto is_truth = [&](const Value& n) {
    const Value t = n.get(kw::type);
    if (is_text(t, "constraint") || is_text(t, "and") || is_text(t, "or") || is_text(t, "not") || is_text(t, "implies"))
      return true;
    return is_text(t, "binop") && model_tree::is_any_comparison_op(n.get(kw::op));
  };
  if (core.is_dict() && is_truth(core)) {
    truth_term = core;
  } else if (core.is_dict() && is_text(core.get(kw::type), "binop") && is_text(core.get(kw::op), "*")) {
    // The left factor is tried first, so with a truth on both sides the left one gets the column
    // and the right one becomes the weight.
    const Value l = model_tree::unwrap_parens(core.get(kw::left)), r = model_tree::unwrap_parens(core.get(kw::right));
    if (l.is_dict() && is_truth(l)) truth_term = l, weight = core.get(kw::right);
    else if (r.is_dict() && is_truth(r)) truth_term = r, weight = core.get(kw::left);
  }
  // Handles one binding of the iterators, and serves both the compiled loop, which receives it as
  // an argument, and the plain enumeration.
  auto general_term = [&](const Value& env) {
    // The filter comes before any evaluation, so a rejected binding neither evaluates the body nor
    // creates a column.
    if (!index_constraint.is_none() && !_sum_filter_admits(index_constraint, env)) return;
    // A truth expression that mentions no decision variable under this binding needs no column and
    // is evaluated below like any other term.
    if (!truth_term.is_none() && _mentions_decision_variable(truth_term, env)) {
      double w = 1.0;
      if (!weight.is_none()) {
        // The weight is evaluated per binding and may follow the loop: cost[i] with data 10, 20,
        // 30 gives three different weights. It must come to a plain number, without columns or an
        // auxiliary variable.
        const LinearForm wf = _eval_expr(weight, env);
        if (!wf.coeffs.empty() || !wf.aux_var.is_none() || !wf.constant.is_number())
          throw SemanticError("Weighted boolean sums require numeric weights");
        w = wf.constant.as_float();
      }
      // This column is newer than vec, so add_term has to extend the vector for it. The recorded
      // entry keeps column, expression and binding together for the later lowering.
      const ColumnId col = _ensure_aux_binary("objective_truth");
      objective_truths_.push_back({col, truth_term, env.copy()});  // the loop reuses its env
      CoeffMap one;
      one.add(col, w);
      add_term(one.entries(), 0.0);
      return;
    }
    LinearForm lf = _eval_sum_term(expression, env);
    add_term(lf.coeffs, accum::numeric_constant(lf.constant));
  };
  if (auto loop = CompiledLoop::compile(*this, iterators, index_constraint, expression, Value::dict())) {
    loop->add_each(vec, sign, obj_const_offset, general_term);  // add_term's sums, in the loop
    return;
  }
  _for_each_iteration(iterators, Value::dict(), [&](const Value& env, const std::vector<Value>&) { general_term(env); });
}

// Splits on which operands are bare sums, so that those are walked term by term and only the rest
// goes to the evaluator.
void SciPyCSCCodeGenerator::_accumulate_objective_binop(const Value& expr, std::vector<double>& vec) {
  const Value& left = expr.at(kw::left);
  const Value& right = expr.at(kw::right);
  const bool left_sum = is_sum_node(left);
  const bool right_sum = is_sum_node(right);

  if (left_sum && right_sum) {
    const Value& op = expr.at(kw::op);
    if (is_text(op, "+")) {
      _accumulate_objective_sum(left, vec, 1.0);
      _accumulate_objective_sum(right, vec, 1.0);
    } else if (is_text(op, "-")) {
      _accumulate_objective_sum(left, vec, 1.0);
      _accumulate_objective_sum(right, vec, -1.0);
    } else {
      throw _unsupported_operator_error("objective binop", op);
    }
  } else if (left_sum) {
    _accumulate_objective_sum(left, vec, 1.0);
    // The operator is looked at only once the operand has been evaluated, so a faulty operand is
    // reported before an unsupported operator.
    evaluated_operand(*this, right, [&](const std::vector<CoeffMap::Entry>& coeffs, auto constant) {
      const Value& op = expr.at(kw::op);
      if (is_text(op, "+")) {
        update_vector(var_names, coeffs, vec, "+");
        obj_const_offset += constant();
      } else if (is_text(op, "-")) {
        update_vector(var_names, coeffs, vec, "-");
        obj_const_offset -= constant();
      } else {
        throw _unsupported_operator_error("objective binop", op);
      }
    });
  } else if (right_sum) {
    // Here the operator must be known first, since it gives the sum its sign. For 10 - sum(y[i])
    // the sum enters with -1 and the 10 is added to the offset unchanged.
    const Value& op = expr.at(kw::op);
    double sign;
    if (is_text(op, "+")) sign = 1.0;
    else if (is_text(op, "-")) sign = -1.0;
    else throw _unsupported_operator_error("objective binop", op);
    _accumulate_objective_sum(right, vec, sign);
    evaluated_operand(*this, left, [&](const std::vector<CoeffMap::Entry>& coeffs, auto constant) {
      update_vector(var_names, coeffs, vec, "+");
      obj_const_offset += constant();
    });
  } else {
    evaluated_operand(*this, expr, [&](const std::vector<CoeffMap::Entry>& coeffs, auto constant) {
      // The empty op writes the coefficients instead of adding them. The evaluated form already
      // merges both operands, so x + x arrives as one entry of 2.
      update_vector(var_names, coeffs, vec, {});
      obj_const_offset += constant();
    });
  }
}

}  // namespace tessel::scipy
