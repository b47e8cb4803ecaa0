// Implications: an implication compared with a literal, and the implication constraint with its
// single-variable forms, its linear antecedents and its boolean sides.
#include <cmath>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/lowering/logic/logic_predicates.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using namespace logic;

namespace {

const Value kAntecedent{"antecedent"};
const Value kConsequent{"consequent"};

CoeffMap one_term(ColumnId col, double coef) {
  CoeffMap m;
  m.add(col, coef);
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool ConstraintBuild::is_comparison_constraint(const Value& n) {
  if (type_of(n) != "constraint" || _is_atomic_bool(n)) return false;
  Value op = lookup(n, kw::op);
  if (!is_comparison_op(op) && !is_text(op, "!=")) return false;
  for (const Value& side : {_unwrap(lookup(n, kw::left)), _unwrap(lookup(n, kw::right))})
    if (is_bool_expr(side) || type_of(side) == "implies") return false;
  return true;
}

bool ConstraintBuild::form_implies_literal(const Value& constr, const Value& env) {
  if (type_of(constr) != "constraint") return false;
  Value left = lookup(constr, kw::left);
  if (type_of(left) != "implies") return false;
  ColKey aux = _bool_expr_var(left, env);
  module_logger().debug([&] { return "[DEBUG] Created auxiliary " + key_text(aux) + " for implies expr: " + left.str(); });
  const int v = literal01(lookup(constr, kw::right));
  if (v < 0) return false;
  const std::string op = lookup(constr, kw::op).is_str() ? lookup(constr, kw::op).as_str() : std::string();
  // A truth value against 0/1: fixed, or always true.
  if (op == "==") link_row(eq, {{aux, 1.0}}, v);
  else if (op == "!=") link_row(eq, {{aux, 1.0}}, 1.0 - v);
  else if (op == ">=" && v == 1) link_row(eq, {{aux, 1.0}}, 1.0);
  else if (op == "<=" && v == 0) link_row(eq, {{aux, 1.0}}, 0.0);
  else if (op != ">=" && op != "<=") return false;
  return true;
}

void ConstraintBuild::implication_branch(HandlerCall& call, const Value& constr, const Value& env) {
  auto [ant, cons] = _normalize_implication_nodes(constr.at(kAntecedent), constr.at(kConsequent), env);
  ant = _unwrap(ant);
  cons = _unwrap(cons);
  auto is_num = [](const Value& n) { return type_of(n) == "number"; };
  // A value (a name, a number, arithmetic) states nothing that could be implied.
  {
    const std::string_view ct = type_of(cons);
    if (ct != "constraint" && ct != "and" && ct != "or" && ct != "not" && ct != "implies" && ct != "aux_var" &&
        !(ct == "binop" && is_boolean_marked(cons)))
      throw SemanticError("Implication consequent must be a constraint");
  }

  // Antecedent x == 0 with x binary: y <= c or y == 0 where x is 0.
  Value ant_eq_zero = _extract_var_eq_val(ant, 0);
  if (!ant_eq_zero.is_none() && type_of(cons) == "constraint" && is_binary_column(var_key(ant_eq_zero, env))) {
    Value op_c = lookup(cons, kw::op), lc = lookup(cons, kw::left), rc = lookup(cons, kw::right);
    const bool le = is_text(op_c, "<=") && _is_var(lc) && is_num(rc);
    const bool eq0 = is_text(op_c, "==") && _is_var(lc) && is_num(rc) && _is_zero_number(rc);
    if (le || eq0) {
      const ColKey x = var_key(ant_eq_zero, env), y = var_key(lc, env);
      if (y < 0) throw SemanticError("Implication variables not indexed properly");
      const double c = le ? rc.get(kw::value, Value(0.0)).as_float() : 0.0;
      const double M = upper_big_m(one_term(y, 1.0), -c);
      link_row(ub, {{y, 1.0}, {x, -M}}, c);  // y - M*x <= c
      note_wall_of_last_ub(M, 0.0);
      // y == 0 holds from both sides where y can be negative.
      auto [ylo, yhi] = column_bounds(y);
      if (eq0 && !(ylo && *ylo >= 0.0)) {
        const double Mn = upper_big_m(one_term(y, -1.0), 0.0);
        link_row(ub, {{y, -1.0}, {x, -Mn}}, 0.0);
        note_wall_of_last_ub(Mn, 0.0);
      }
      return;
    }
  }

  // Antecedent x > 0, consequent y == 1 with y binary: x - M*y <= 0.
  Value x_node = _is_single_var_gt_zero(ant), y_node = _is_var_eq_one(cons);
  if (!x_node.is_none() && !y_node.is_none()) {
    const ColKey x = var_key(x_node, env), y = var_key(y_node, env);
    if (x < 0 || y < 0) throw SemanticError("Implication variables not indexed properly");
    if (is_binary_column(y)) {
      const double M = upper_big_m(one_term(x, 1.0), 0.0);
      link_row(ub, {{x, 1.0}, {y, -M}}, 0.0);
      note_wall_of_last_ub(M, 0.0);
      return;
    }
  }

  const bool ant_cmp = is_comparison_constraint(ant), cons_cmp = is_comparison_constraint(cons);
  if (ant_cmp && cons_cmp) {
    // Linear comparisons: the flag is 1 exactly where the antecedent holds and forces the consequent.
    if (!is_comparison_op(lookup(cons, kw::op))) throw SemanticError("Unsupported implication comparison operator");
    const ColKey f = _antecedent_flag(ant, env);
    call.flag_name = f;
    _consequent_row(f, cons, lookup(cons, kw::op).as_str(), env);
    return;
  }

  // Antecedent x == 1 with x and y binary: one row between the two columns.
  Value ant_var_node = _extract_var_eq_val(ant, 1);
  if (cons_cmp && !ant_var_node.is_none() && is_binary_column(var_key(ant_var_node, env))) {
    const ColKey x = var_key(ant_var_node, env);
    Value op_c = lookup(cons, kw::op), lc = lookup(cons, kw::left), rc = lookup(cons, kw::right);
    const bool y_var = _is_var(lc) && is_num(rc) && is_binary_column(var_key(lc, env));
    if (y_var && is_text(op_c, ">=") && lookup(rc, kw::value) == Value(1)) {
      link_row(ub, {{x, 1.0}, {var_key(lc, env), -1.0}}, 0.0);  // x - y <= 0
      return;
    }
    if (y_var && is_text(op_c, "<=") && lookup(rc, kw::value) == Value(0)) {
      link_row(ub, {{x, 1.0}, {var_key(lc, env), 1.0}}, 1.0);  // x + y <= 1
      return;
    }
    if (is_text(op_c, "==")) throw SemanticError("Unsupported implication consequent form");
  }

  // Truth values on a side: the antecedent's column may be 1 only where the consequent holds.
  const ColKey a = type_of(ant) == "and" && !_is_bool_tree(ant) ? _antecedent_flag(ant, env)
                   : ant_cmp                                     ? _antecedent_flag(ant, env)
                                                                 : reify_side(ant, env);
  if (cons_cmp && is_comparison_op(lookup(cons, kw::op))) {
    _consequent_row(a, cons, lookup(cons, kw::op).as_str(), env);
    return;
  }
  link_row(ub, {{a, 1.0}, {reify_side(cons, env), -1.0}}, 0.0);
}

}  // namespace tessel::scipy
