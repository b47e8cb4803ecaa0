// Implications: an implication compared with a literal, and the implication constraint with its
// single-variable forms, its linear antecedents and its boolean sides.
#include <cmath>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/constraints_build.h"
#include "tessel/scipy_matrix_backend/logic_predicates.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using namespace logic;

namespace {

// Turns implications into linear rows over 0/1 columns. implication_branch() tries the
// single-variable forms first, then truth columns for boolean sides, then one row between two
// binaries; what remains goes to implication_rows(), which adds a flag column. A form that applies
// writes its rows and returns, so the order of the tests decides the encoding. The big-M constants
// are taken from the range of the form concerned, with bound_or_default() covering an open end.
const Value kAntecedent{"antecedent"};
const Value kConsequent{"consequent"};

bool is_true_literal(const Value& x) {
  return type_of(x) == "boolean_literal" && lookup(x, kw::value).is_bool() && lookup(x, kw::value).as_bool();
}

// E == true (either way round) with E a comparison becomes the comparison as a constraint node.
Value unwrap_bool_eq_true(const Value& node) {
  // (x >= 3) == true becomes x >= 3, with one pair of parentheses removed if present. A node that
  // does not fit is returned unchanged, so callers need no separate test.
  if (type_of(node) != "constraint" || !str_is(lookup(node, kw::op), "==")) return node;
  Value left = lookup(node, kw::left), right = lookup(node, kw::right);
  Value expr_side;
  if (is_true_literal(left)) expr_side = right;
  else if (is_true_literal(right)) expr_side = left;
  else return node;
  Value inner = type_of(expr_side) == "parenthesized_expression" ? lookup(expr_side, kw::expression) : expr_side;
  if (type_of(inner) != "binop") return node;
  return pseudo_constraint(lookup(inner, kw::op), lookup(inner, kw::left), lookup(inner, kw::right));
}

// The variable of "v == val" (either way round), or None.
Value extract_var_eq_val(const Value& node, int val) {
  if (type_of(node) != "constraint" || !str_is(lookup(node, kw::op), "==")) return Value();
  Value l = node.at(kw::left), r = node.at(kw::right);
  auto is_val = [&](const Value& n) { return type_of(n) == "number" && lookup(n, kw::value) == Value(val); };
  if (is_var(l) && is_val(r)) return l;
  if (is_var(r) && is_val(l)) return r;
  return Value();
}

bool is_number_node(const Value& n) { return type_of(n) == "number"; }

// A comparison between two expressions (not truth values), written as a constraint node.
bool is_linear_comparison(const Value& n) {
  if (type_of(n) != "constraint" || is_atomic_bool(n)) return false;
  Value op = lookup(n, kw::op);
  if (!is_comparison_op(op) && !str_is(op, "!=")) return false;
  for (const Value& side : {lookup(n, kw::left), lookup(n, kw::right)}) {
    std::string_view t = type_of(side);
    // A comparison of truth values has no linear difference to work with, so such a side sends the
    // implication to the truth columns instead.
    if (is_bool_expr(side) || t == "implies") return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool ConstraintBuild::form_implies_literal(const Value& constr, const Value& env) {
  if (type_of(constr) != "constraint") return false;
  Value left = lookup(constr, kw::left);
  if (type_of(left) != "implies") return false;
  ColKey aux = _bool_expr_var(left, env);
  module_logger().debug([&] { return "[DEBUG] Created auxiliary " + key_text(aux) + " for implies expr: " + left.str(); });
  // A negative result means the right side is not a 0/1 literal, and the constraint is left to
  // other handlers.
  const int v = literal01(lookup(constr, kw::right));
  if (v < 0) return false;
  const std::string op = lookup(constr, kw::op).is_str() ? lookup(constr, kw::op).as_str() : std::string();
  // A truth value against 0/1: fixed, or always true.
  if (op == "==") link_row(eq, {{aux, 1.0}}, v);
  else if (op == "!=") link_row(eq, {{aux, 1.0}}, 1.0 - v);
  else if (op == ">=" && v == 1) link_row(eq, {{aux, 1.0}}, 1.0);
  else if (op == "<=" && v == 0) link_row(eq, {{aux, 1.0}}, 0.0);
  else if (op != ">=" && op != "<=") return false;
  // ">= 0" and "<= 1" hold for either truth value and arrive here without a row. "!= 1" has been
  // fixed to 1 - 1 = 0 above.
  return true;
}

void ConstraintBuild::implication_branch(HandlerCall& call, const Value& constr, const Value& env) {
  // Both sides are unwrapped first, so the pattern tests below see bare comparisons.
  Value ant = unwrap_bool_eq_true(unwrap(constr.at(kAntecedent)));
  Value cons = unwrap_bool_eq_true(unwrap(constr.at(kConsequent)));

  // Antecedent x == 0 with x binary: y <= c or y == 0 where x is 0.
  Value ant_eq_zero = extract_var_eq_val(ant, 0);
  // x has to be binary: the row below is tight at x = 0 and released at x = 1, and values in
  // between would release it partly.
  if (!ant_eq_zero.is_none() && type_of(cons) == "constraint" && is_binary_column(var_key(ant_eq_zero, env))) {
    Value op_c = lookup(cons, kw::op), lc = lookup(cons, kw::left), rc = lookup(cons, kw::right);
    const bool le = str_is(op_c, "<=") && is_var(lc) && is_number_node(rc);
    const bool eq0 = str_is(op_c, "==") && is_var(lc) && is_number_node(rc) &&
                     std::fabs(rc.get(kw::value, Value(0.0)).as_float()) < 1e-12;
    if (le || eq0) {
      ColKey x = var_key(ant_eq_zero, env), y = var_key(lc, env);
      if (!column_of(y)) throw SemanticError("Implication variables not indexed properly");
      const double c = le ? rc.get(kw::value, Value(0.0)).as_float() : 0.0;
      CoeffMap yf;
      yf.add(y, 1.0);
      auto [ylo, yhi] = form_range(yf, 0.0);
      // M is the least value that frees y when x is 1. With y at most 10 and c = 4, M is 6: x = 0
      // gives y <= 4, x = 1 gives y <= 10. If y cannot exceed c, M is 0.
      const double M = std::max(0.0, bound_or_default(yhi ? std::optional<double>(*yhi - c) : std::nullopt, constr));
      link_row(ub, {{y, 1.0}, {x, -M}}, c);  // y - M*x <= c
      // y == 0 also needs a lower side unless y cannot be negative. With y at least -3, M2 is 3: x
      // = 0 gives y >= 0, x = 1 gives y >= -3.
      if (eq0 && !(ylo && *ylo >= 0.0)) {
        const double M2 = std::max(0.0, bound_or_default(ylo ? std::optional<double>(-*ylo) : std::nullopt, constr));
        link_row(ub, {{y, -1.0}, {x, -M2}}, 0.0);  // -y - M2*x <= 0
      }
      return;
    }
  }

  // Antecedent x > 0, consequent y == 1 with y binary: x - M*y <= 0.
  if (type_of(ant) == "constraint" && str_is(lookup(ant, kw::op), ">") && is_var(lookup(ant, kw::left)) &&
      is_number_node(lookup(ant, kw::right)) && std::fabs(lookup(lookup(ant, kw::right), kw::value).as_float()) < 1e-12) {
    Value y_node = extract_var_eq_val(cons, 1);
    if (!y_node.is_none()) {
      ColKey x = var_key(lookup(ant, kw::left), env), y = var_key(y_node, env);
      if (!column_of(x) || !column_of(y)) throw SemanticError("Implication variables not indexed properly");
      // If y is not binary nothing is written here and the general forms below take over.
      if (is_binary_column(y)) {
        CoeffMap xf;
        xf.add(x, 1.0);
        // With x at most 8 the row is x - 8*y <= 0: y = 0 forces x <= 0, so a positive x needs y =
        // 1, which allows x up to 8.
        const double M = std::max(0.0, bound_or_default(form_range(xf, 0.0).second, constr));
        link_row(ub, {{x, 1.0}, {y, -M}}, 0.0);
        return;
      }
    }
  }

  // Sides that are truth values rather than comparisons: the antecedent's truth column may be 1
  // only where the consequent's is.
  const bool rows_form = is_linear_comparison(cons) && (is_linear_comparison(ant) || is_atomic_bool(ant));
  if (!rows_form) {
    ColKey a = reify_side(ant, env);
    ColKey c = reify_side(cons, env);
    // Of the four 0/1 pairs only a = 1, c = 0 breaks the row, since 1 - 0 > 0. That is the one
    // case in which an implication is false.
    link_row(ub, {{a, 1.0}, {c, -1.0}}, 0.0);
    return;
  }

  // Antecedent x == 1 with x and y binary: one row between the two columns.
  Value ant_var_node = extract_var_eq_val(ant, 1);
  if (!ant_var_node.is_none() && is_binary_column(var_key(ant_var_node, env))) {
    ColKey x = var_key(ant_var_node, env);
    Value op_c = lookup(cons, kw::op), lc = lookup(cons, kw::left), rc = lookup(cons, kw::right);
    // On a binary y, y >= 1 means the same as y == 1 and y <= 0 the same as y == 0; the two tests
    // below add those spellings.
    Value on = extract_var_eq_val(cons, 1), off = extract_var_eq_val(cons, 0);
    if (on.is_none() && (str_is(op_c, ">=") || str_is(op_c, "==")) && is_var(lc) && is_number_node(rc) &&
        lookup(rc, kw::value) == Value(1))
      on = lc;
    if (off.is_none() && (str_is(op_c, "<=") || str_is(op_c, "==")) && is_var(lc) && is_number_node(rc) &&
        lookup(rc, kw::value) == Value(0))
      off = lc;
    if (!on.is_none() && is_binary_column(var_key(on, env))) {
      link_row(ub, {{x, 1.0}, {var_key(on, env), -1.0}}, 0.0);  // x - y <= 0
      return;
    }
    if (on.is_none() && !off.is_none() && is_binary_column(var_key(off, env))) {
      link_row(ub, {{x, 1.0}, {var_key(off, env), 1.0}}, 1.0);  // x + y <= 1
      return;
    }
  }
  implication_rows(call, constr, ant, cons, env);
}

void ConstraintBuild::implication_rows(HandlerCall& call, const Value& constr, const Value& ant, const Value& cons_in,
                                       const Value& env) {
  if (type_of(ant) != "constraint" || type_of(cons_in) != "constraint")
    throw SemanticError("Implication antecedent must be boolean var == 1 or linear constraint");
  Value cons = cons_in;
  // y == 1 and y == 0 on a binary y are y >= 1 and y <= 0.
  if (str_is(lookup(cons, kw::op), "==")) {
    // The rewrite has to come before the operator checks, because an equality that is still there
    // further down is refused.
    for (int val : {1, 0}) {
      Value y = extract_var_eq_val(cons, val);
      if (!y.is_none() && is_binary_column(var_key(y, env))) {
        cons = pseudo_constraint(Value(val == 1 ? ">=" : "<="), y, Value::dict({{kw::type, Value("number")}, {kw::value, Value(val)}}));
        break;
      }
    }
  }
  const Value ant_op = lookup(ant, kw::op), cons_op = lookup(cons, kw::op);
  if (!is_comparison_op(ant_op) || !is_comparison_op(cons_op)) throw SemanticError("Unsupported implication comparison operator");
  const std::string aop = ant_op.as_str(), cop = cons_op.as_str();

  // Linear form of left - right.
  auto diff = [&](const Value& l, const Value& r) {
    // Each side is evaluated with its own copy of the environment, so bindings made for one cannot
    // reach the other.
    LinearForm fl = self._eval_expr(l, env.copy());
    LinearForm fr = self._eval_expr(r, env.copy());
    CoeffMap d = fl.coeffs;
    // Subtracting term by term merges shared columns: 2x + 3 against x + 5 gives x with the
    // constant -2.
    for (const auto& [k, v] : fr.coeffs) d.add(k, -v);
    return std::make_pair(d, _coerce_numeric(fl.constant) - _coerce_numeric(fr.constant));
  };

  auto [da, da0] = diff(ant.at(kw::left), ant.at(kw::right));

  // The counter belongs to the generator and runs on across implications, which keeps the flag
  // names distinct.
  if (!self._impl_counter) self._impl_counter = 0;
  std::string name = "implication_flag_c" + std::to_string(*self._impl_counter);
  // A model column of that name pushes the counter on.
  while (column_of(name)) name = "implication_flag_c" + std::to_string(++*self._impl_counter);
  // Moves past the name just taken. If implication_flag_c0 is already a column, the flag is
  // implication_flag_c1 and the counter ends at 2.
  ++*self._impl_counter;
  const ColKey f = add_binary_column(name);
  call.flag_name = f;

  // Ties the flag to the antecedent, so the consequent's row below has to deal with f alone.
  truth_rows(f, aop, da, da0, constr);

  // Consequent oriented to hold when dc <= 0 (< 0 when strict); f = 1 enforces it.
  if (cop == "==") throw SemanticError("Equality consequent not yet supported");
  // Swapping the sides lets one row shape serve both directions: y >= 3 becomes 3 - y <= 0.
  const bool flip_c = cop == ">=" || cop == ">";
  auto [dc, dc0] = flip_c ? diff(cons.at(kw::right), cons.at(kw::left)) : diff(cons.at(kw::left), cons.at(kw::right));
  // Mc is the largest value the difference can take, so f = 0 leaves the row slack. For y >= 3
  // with y in 0 to 10, Mc is 3 and the row is -y + 3f <= 0: f = 1 gives y >= 3, f = 0 gives y >=
  // 0.
  const double Mc = std::max(0.0, bound_or_default(form_range(dc, dc0).second, constr));
  if (cop == "<" || cop == ">") {
    // A form with integral values is below 0 exactly when it is at most -1; other forms use the
    // small BOOL_EPS. For y < 5 with integer y up to 10, Mc is 5 and the row is y + 6f <= 10, so f
    // = 1 gives y <= 4.
    const double gap_c = integral_form(dc, dc0) ? 1.0 : BOOL_EPS;
    form_row(ub, dc, 1.0, {{f, Mc + gap_c}}, Mc - dc0);  // f = 1 -> dc <= -gap
  } else {
    form_row(ub, dc, 1.0, {{f, Mc}}, Mc - dc0);  // f = 1 -> dc <= 0
  }
}

}  // namespace tessel::scipy
