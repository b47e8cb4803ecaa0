// Implications: normalization of their sides, linear forms, the flag column and its big-M rows,
// operand predicates and single-variable patterns.
#include <cmath>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/lowering/logic/logic_predicates.h"

namespace tessel::scipy {

using logic::op_of;
using model_tree::is_any_comparison_op;
using model_tree::lookup;
using model_tree::type_of;

namespace {

// Depth limit for lin_form, which recurses through parentheses and both sides of a sum or
// difference: the outermost expression has depth 0, and depth 1001 raises a SemanticError instead
// of running on towards the end of the stack.
constexpr int kMaxNesting = 1000;

// Gives a rewritten comparison the "constraint" type that _antecedent_flag and the pattern
// recognisers below test for; a bare "binop" comparison is refused there.
Value constraint_node(const Value& op, const Value& left, const Value& right) {
  return Value::dict({{Value("type"), Value("constraint")}, {Value("op"), op}, {Value("left"), left}, {Value("right"), right}});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operand predicates and single-variable patterns.

bool ConstraintBuild::_is_var(const Value& n) {
  // The node's own type is tested without unwrapping, so a variable in parentheses does not count
  // as one here.
  std::string_view t = type_of(n);
  return t == "name" || t == "indexed_name";
}

bool ConstraintBuild::_is_num(const Value& n) { return type_of(n) == "number"; }

// Zero up to a tolerance, with a strict comparison: -1e-13 counts as zero, 1e-12 no longer does.
// Parentheses are not looked through, and a node that is no number gives false.
bool ConstraintBuild::_is_zero_number(const Value& n) {
  if (!_is_num(n)) return false;
  Value v = lookup(n, kw::value);
  // A number node that holds no numeric value is an error, not a "no": callers would otherwise
  // take it for a nonzero number.
  if (!v.is_number()) throw TypeError("bad operand type for abs(): '" + v.class_text() + "'");
  return std::fabs(v.as_float()) < kZeroTol;
}

// Spells the text by which column_of finds a variable. An indexed name is resolved with the loop
// values in env, so v[i] with i = 2 gives "v_2"; a plain name is its own text.
std::string ConstraintBuild::_var_key_text(const Value& node, const Value& env) {
  if (type_of(node) == "indexed_name") return self._multi_indexed_var_name(node, env.is_dict() ? env : Value::dict());
  const Value& v = node.at(kw::value);
  return v.is_str() ? v.as_str() : v.str();
}

// True when the base name is declared as something other than a column. Both _var_key and lin_form
// ask this before column_of, so that a parameter is not mistaken for a column whose key has the
// same text.
bool ConstraintBuild::names_parameter(const Value& node) const {
  // The base name sits under a different key in the two node types: "name" for an indexed name,
  // "value" for a plain one. A node that is no dict ends as false.
  const Value base = node.is_dict() ? node.get(type_of(node) == "indexed_name" ? kw::name : kw::value) : Value();
  return base.is_str() && self._declared_non_column(base.as_str());
}

// Strict counterpart of the name branch in lin_form: a parameter or an unknown name raises here,
// whereas lin_form goes on to evaluate it as a number.
ConstraintBuild::ColumnKey ConstraintBuild::_var_key(const Value& node, const Value& env) {
  const std::string text = _var_key_text(node, env);
  auto col = names_parameter(node) ? std::nullopt : column_of(text);
  if (!col) throw SemanticError("Variable '" + text + "' not indexed");
  return *col;
}

// Recognises "variable == val" in either order and returns the variable's own node, or an empty
// Value when the pattern does not match. The node must be a "constraint"; a binop with the same
// content does not match.
Value ConstraintBuild::_extract_var_eq_val(const Value& node, double val) {
  if (type_of(node) != "constraint" || op_of(node) != "==") return Value();
  const Value& left = node.at(kw::left);
  const Value& right = node.at(kw::right);
  // Exact equality, without the tolerance of _is_zero_number: 1e-13 does not match a val of 0,
  // while -0.0 does.
  auto is_val = [&](const Value& n) {
    Value v = lookup(n, kw::value);
    return _is_num(n) && v.is_number() && v.as_float() == val;
  };
  if (_is_var(left) && is_val(right)) return left;
  if (_is_var(right) && is_val(left)) return right;
  return Value();
}

Value ConstraintBuild::_is_var_eq_one(const Value& cnode) {
  if (type_of(cnode) != "constraint" || op_of(cnode) != "==") return Value();
  Value left = lookup(cnode, kw::left), right = lookup(cnode, kw::right);
  auto is_one = [](const Value& n) {
    Value v = lookup(n, kw::value);
    return _is_num(n) && v.is_number() && v.as_float() == 1.0;
  };
  if (_is_var(left) && is_one(right)) return left;
  if (_is_var(right) && is_one(left)) return right;
  return Value();
}

// Matches x > 0 and its mirror 0 < x, and returns the variable. x >= 0 is left out on purpose,
// because it also holds at x = 0. The zero may be off by the tolerance of _is_zero_number.
Value ConstraintBuild::_is_single_var_gt_zero(const Value& cnode) {
  if (type_of(cnode) != "constraint") return Value();
  Value left = lookup(cnode, kw::left), right = lookup(cnode, kw::right);
  const std::string op = op_of(cnode);
  if (op == ">" && _is_var(left) && _is_zero_number(right)) return left;
  if (op == "<" && _is_var(right) && _is_zero_number(left)) return right;
  return Value();
}

// ---------------------------------------------------------------------------------------------
// Normalization.

bool ConstraintBuild::_is_true(const Value& x) {
  // Just the boolean literal counts: the number 1 is not taken for true, so "(x <= 5) == 1" is not
  // unwrapped.
  if (type_of(x) != "boolean_literal") return false;
  Value v = lookup(x, kw::value);
  return v.is_bool() && v.as_bool();
}

// Turns "(x <= 5) == true", in either order, into the plain constraint x <= 5. Whatever does not
// fit the pattern comes back as the node that was passed in, so callers can use the result without
// a check.
Value ConstraintBuild::_unwrap_bool_eq_true(const Value& node) {
  if (type_of(node) != "constraint" || op_of(node) != "==") return node;
  Value left = lookup(node, kw::left), right = lookup(node, kw::right);
  Value expr_side;
  // With true on both sides the right literal becomes the expression side, fails the type test
  // below, and the node is returned unchanged.
  if (_is_true(left)) expr_side = right;
  else if (_is_true(right)) expr_side = left;
  else return node;
  std::string_view t = type_of(expr_side);
  if (t != "parenthesized_expression" && t != "binop") return node;
  // One layer of parentheses is peeled. Under a second layer the inner type is still
  // "parenthesized_expression", and the node stays as it was.
  Value inner = t == "parenthesized_expression" ? lookup(expr_side, kw::expression) : expr_side;
  if (type_of(inner) != "binop") return node;
  return constraint_node(lookup(inner, kw::op), lookup(inner, kw::left), lookup(inner, kw::right));
}

// Rewrites the two sides independently and returns them as antecedent, consequent. It builds nodes
// and adds neither rows nor columns. A conjunction compared with true gets extra treatment on the
// antecedent side alone, since _antecedent_flag can lower an "and" node and _emit_consequent
// cannot.
std::pair<Value, Value> ConstraintBuild::_normalize_implication_nodes(const Value& ant, const Value& cons,
                                                                      const Value& /*env*/) {
  Value ant_unwrapped = _unwrap_bool_eq_true(ant);
  Value cons_unwrapped = _unwrap_bool_eq_true(cons);
  if (type_of(ant) == "constraint" && op_of(ant) == "==") {
    Value left = _unwrap(lookup(ant, kw::left)), right = _unwrap(lookup(ant, kw::right));
    // Puts the conjunction on the left, so that "true == (a and b)" and "(a and b) == true" share
    // the code below.
    if (type_of(right) == "and" && _is_true(left)) std::swap(left, right);
    if (type_of(left) == "and" && _is_true(right)) {
      // A conjunction of comparisons stays the antecedent: its conjuncts hold only together with
      // the consequent, never on their own.
      bool all_comparisons = true;
      // One conjunct that is not a marked comparison is enough to keep the whole antecedent as it
      // was; a conjunction is not taken apart halfway.
      for (const Value& leaf : _flatten_bool(left, "and")) {
        Value e = _unwrap(leaf);
        if (!(type_of(e) == "binop" && is_any_comparison_op(lookup(e, kw::op)) && logic::is_boolean_marked(e))) {
          all_comparisons = false;
          break;
        }
      }
      // The "and" node itself, free of its parentheses and of the comparison with true, is what
      // _antecedent_flag recognises by type.
      if (all_comparisons) ant_unwrapped = left;
    }
  }
  return {ant_unwrapped, cons_unwrapped};
}

// ---------------------------------------------------------------------------------------------
// Linear forms of implication sides.

namespace {

// Reduces an expression to coefficients per column plus a constant. Names, numbers, parentheses, +
// and - are worked out here by recursion; sums, negations, products and quotients go to the
// evaluator. For example (x - 3) + 5 gives x with coefficient 1 and constant 2. Anything that does
// not end as such a form raises a SemanticError.
ConstraintBuild::LinDiff lin_form(ConstraintBuild& b, const Value& expr, const Value& env, int depth) {
  if (!expr.is_dict()) throw SemanticError("Unsupported expression in implication linearization");
  if (depth > kMaxNesting) throw SemanticError("Expression nesting too deep in implication linearization");
  std::string_view t = type_of(expr);
  if (t == "parenthesized_expression") return lin_form(b, lookup(expr, kw::expression), env, depth + 1);
  if (t == "name" || t == "indexed_name") {
    ConstraintBuild::LinDiff f;
    std::string text;
    // An index that cannot be resolved is not final for an indexed name: its base name serves as
    // the text for the lookup and for the message below. A plain name has no such fallback, so its
    // error goes on.
    try {
      text = b._var_key_text(expr, env);
    } catch (const SemanticError&) {
      if (t == "name") throw;
      text = lookup(expr, kw::name).str();
    }
    // A name declared as a parameter is its value, whatever column key its text spells.
    if (auto col = b.names_parameter(expr) ? std::nullopt : b.column_of(text)) {
      f.coeffs.set(*col, 1.0);
      return f;
    }
    // Not a column: a parameter (or a loop value) stands for its number.
    LinearForm v;
    try {
      v = b.self._eval_expr(expr, env.is_dict() ? env : Value::dict());
    } catch (const SemanticError&) {
      // A parameter's datum the data lack is reported as such.
      const Value decl = b.self._find_decl(lookup(expr, t == "name" ? kw::value : kw::name));
      if (model_tree::is_parameter_kind(type_of(decl))) throw;
      throw SemanticError("Variable '" + text + "' not indexed");
    }
    // A non-column name has to come out as a bare number. A result with columns, an auxiliary
    // variable or a symbolic part would lose that part if the constant alone were used.
    if (!v.coeffs.empty() || !v.aux_var.is_none() || v.symbolic || !v.constant.is_number())
      throw SemanticError("Variable '" + text + "' not indexed");
    f.constant = v.constant.as_float();
    return f;
  }
  if (t == "number") {
    Value v = lookup(expr, kw::value);
    ConstraintBuild::LinDiff f;
    // A number node without a value counts as 0.
    f.constant = v.is_none() ? 0.0 : v.as_float();
    return f;
  }
  const std::string op = op_of(expr);
  if (t == "binop" && (op == "+" || op == "-")) {
    ConstraintBuild::LinDiff l = lin_form(b, lookup(expr, kw::left), env, depth + 1);
    ConstraintBuild::LinDiff r = lin_form(b, lookup(expr, kw::right), env, depth + 1);
    const double s = op == "+" ? 1.0 : -1.0;
    // Folds the right side into the left, so a column that occurs on both sides gets the combined
    // coefficient.
    for (const auto& [k, v] : r.coeffs) l.coeffs.add(k, s * v);
    l.constant += s * r.constant;
    return l;
  }
  // Any other linear expression (a sum over data, a product with a number, a negation) is what
  // the evaluator makes of it.
  if (t == "sum" || t == "uminus" || (t == "binop" && (op == "*" || op == "/"))) {
    LinearForm v;
    try {
      v = b.self._eval_expr(expr, env.is_dict() ? env : Value::dict());
    } catch (const SemanticError&) {
      // Replaces the evaluator's own message by the one this lowering uses for all forms it cannot
      // take.
      throw SemanticError("Unsupported linear expression form in implication");
    }
    // A result that still needs an auxiliary variable, or is symbolic, is not a plain linear form
    // and falls through to the refusal below.
    if (v.aux_var.is_none() && !v.symbolic && v.constant.is_number()) {
      ConstraintBuild::LinDiff f;
      f.coeffs = std::move(v.coeffs);
      f.constant = v.constant.as_float();
      return f;
    }
  }
  throw SemanticError("Unsupported linear expression form in implication");
}

}  // namespace

ConstraintBuild::LinDiff ConstraintBuild::_lin_imp(const Value& expr, const Value& env) {
  return lin_form(*this, expr, env, 0);
}

// Computes left - right, so that "left <= right" reads d <= 0. Cancelled columns stay in the map:
// x - x gives x with coefficient 0.
ConstraintBuild::LinDiff ConstraintBuild::_diff_imp(const Value& left, const Value& right, const Value& env) {
  LinDiff l = _lin_imp(left, env);
  LinDiff r = _lin_imp(right, env);
  for (const auto& [k, v] : r.coeffs) l.coeffs.add(k, -v);
  l.constant -= r.constant;
  return l;
}

// Orients the consequent so that it reads d <= 0, whichever way it was written: x >= 5 becomes 5 -
// x. The direction comes from op, not from the node's own operator. Equality is refused because a
// single row of this form cannot state it.
ConstraintBuild::LinDiff ConstraintBuild::_emit_consequent(const Value& cons_node, const std::string& op,
                                                           const Value& env) {
  if (op == "==") throw SemanticError("Equality consequent not yet supported");
  LinDiff d;
  if (op == "<=" || op == "<") d = _diff_imp(lookup(cons_node, kw::left), lookup(cons_node, kw::right), env);
  else if (op == ">=" || op == ">") d = _diff_imp(lookup(cons_node, kw::right), lookup(cons_node, kw::left), env);
  else throw SemanticError("Unsupported consequent operator");
  // A strict consequent holds with a margin: d < 0 becomes d + margin <= 0.
  if (op == "<" || op == ">") d.constant += strict_margin(d.coeffs, d.constant);
  return d;
}

// Bounds for callers that can go on without them: an error while bounding the expression yields
// default Bounds instead of propagating.
ConstraintBuild::Bounds ConstraintBuild::_bounds_expr(const Value& expr, const Value& env) {
  try {
    return _linear_bounds_safe(expr, env);
  } catch (const PyError&) {
    return {};
  }
}

// ---------------------------------------------------------------------------------------------
// The flag column and its rows.

ConstraintBuild::ColumnKey ConstraintBuild::_new_implication_flag() {
  // The counter is where the search for a free name starts, not the number the flag ends up with:
  // if a model column already holds implication_flag_c0, the first flag becomes
  // implication_flag_c1.
  int64_t n = self._impl_counter.value_or(0);
  self._impl_counter = n + 1;
  static const std::string kBase = "implication_flag_c";
  return self._append_free_binary_column(kBase, n);
}

void ConstraintBuild::_flag_row(const Entries& coef_dict, const ColumnKey& flag, double flag_coef, Value rhs,
                                bool advance) {
  flag_row_of(coef_dict, 1.0, flag, flag_coef, std::move(rhs), advance);
}

// Stores the row sign * form + flag_coef * flag <= rhs. The sign lets a caller write the negated
// form without building a negated copy.
void ConstraintBuild::flag_row_of(const Entries& coef_dict, double sign, const ColumnKey& flag, double flag_coef,
                                  Value rhs, bool advance) {
  // Terms that ascend to the flag, all nonzero, go to the store as they are.
  const size_t n = coef_dict.size();
  const CoeffMap::Entry* e = coef_dict.data();
  const CoeffMap::Entry last(flag, flag_coef);
  // The flag is tested against the last key of the form, or against -1 when the form is empty. A
  // flag that does not come after the other columns takes the checked path below.
  if (plain_terms(e, n) && plain_terms(&last, 1, 1.0, n ? e[n - 1].first : -1)) {
    return store_row_of(ub, n + 1, [e, n, sign, &last](size_t i) {
      return i < n ? CoeffMap::Entry(e[i].first, sign * e[i].second) : last;
    }, std::move(rhs), advance);
  }
  // Every key is checked before anything is stored (row_terms is scratch).
  row_terms.clear();
  for (const auto& [key, coef] : coef_dict) {
    const auto col = column_of(key);
    if (!col) throw SemanticError("Variable '" + column_key_text(self.var_names, key) + "' not indexed");
    row_terms.emplace_back(*col, sign * coef);
  }
  auto flag_col = column_of(flag);
  if (!flag_col) throw SemanticError("Variable '" + column_key_text(self.var_names, flag) + "' not indexed");
  row_terms.emplace_back(*flag_col, flag_coef);
  store_terms(ub, std::move(rhs), advance);
}

void ConstraintBuild::_antecedent_rows(const ColumnKey& flag, const std::string& op, const Value& left,
                                       const Value& right, const Value& env) {
  // Checked before the sides are expanded, because the orientation below would treat an unknown
  // operator like ">=".
  if (op != "==" && op != ">=" && op != ">" && op != "<=" && op != "<")
    throw SemanticError("Unsupported implication comparison operator");
  // Oriented so that the antecedent reads d >= 0 (d > 0 when strict); "==" as written.
  LinDiff d = (op == "<=" || op == "<") ? _diff_imp(right, left, env) : _diff_imp(left, right, env);
  antecedent_rows(flag, op, d.coeffs.entries(), d.constant);
}

// Ties the flag to d = a * x + k in both directions. The consequent row binds at flag = 1 alone,
// so without the rows for flag = 0 a solver could set the flag to 0 while the antecedent holds and
// escape the consequent. Inequalities arrive already oriented, so ">" and "<" are handled alike
// here.
void ConstraintBuild::antecedent_rows(const ColumnKey& flag, const std::string& op, const Entries& a, double k) {
  if (op == "==") {
    Entries& na = negated_scratch;
    na.clear();
    for (const auto& [key, v] : a) na.emplace_back(key, -v);
    // flag = 1 -> d <= 0 and d >= 0.
    double m_up = upper_big_m(a, k);
    _flag_row(a, flag, m_up, m_up - k);
    // Follows directly on the row it concerns. The second argument is the value of the binary at
    // which that row binds: 1 here, 0 for the last row of the inequality case.
    note_wall_of_last_ub(m_up, 1.0);
    double m_dn = upper_big_m(na, -k);
    _flag_row(na, flag, m_dn, m_dn + k);
    note_wall_of_last_ub(m_dn, 1.0);
    // flag = 0 -> d <= -gap (side g) or d >= gap (side h): where the sides meet, the flag is 1.
    const double gap = strict_margin(a, k), gap_up = strict_margin(a, -k, -1.0);
    auto side = [&] {
      return self._append_free_binary_column("implication_side_", implication_sides++);
    };
    const ColumnKey g = side();
    const ColumnKey h = side();
    // Side g = 1 forces d + gap <= 0. For x == 2 over integers with gap 1 and an M of 3 the row is
    // x + 3 * g <= 4, so g = 1 means x <= 1; side h likewise means x >= 3.
    double m_g = upper_big_m(a, k + gap);
    _flag_row(a, g, m_g, m_g - k - gap);
    note_wall_of_last_ub(m_g, 1.0);
    double m_h = upper_big_m(na, -k + gap_up);
    _flag_row(na, h, m_h, m_h + k - gap_up);
    note_wall_of_last_ub(m_h, 1.0);
    // States flag + g + h >= 1, negated to fit a <= row. At x = 2 neither side can be 1, which
    // leaves the flag; away from 2 the flag is barred and one side must take over.
    CoeffMap any;
    any.add(flag, -1.0);
    any.add(g, -1.0);
    any.add(h, -1.0);
    add_ub(any, Value(-1.0));
    return;
  }
  const bool strict = op == ">" || op == "<";
  // The margins first (they read no state the rows change), then both upper sides in one pass:
  // -d + k - need for the first row, d + k + slack for the second, each summed as upper_big_m sums it.
  const double need = strict ? strict_margin(a, -k, -1.0) : 0.0;
  const double slack = strict ? 0.0 : strict_margin(a, k);
  double hn = -k + need, hp = k + slack;
  bool has_n = true, has_p = true;
  // Adds up the largest value of -d in hn and of d in hp, term by term. Negligible coefficients
  // are skipped, so an unbounded column with such a coefficient does not cost the side its bound.
  // A side stops at its first term without a bound, and the loop ends when both have stopped.
  for (const auto& [key, v] : a) {
    if (std::fabs(v) <= kZeroTol) continue;
    if (has_n) {
      const double cf = -1.0 * v;
      double x;
      has_n = capping_bound(key, cf, x);
      hn += cf * x;
    }
    if (has_p) {
      double x;
      has_p = capping_bound(key, v, x);
      hp += v * x;
    }
    if (!has_n && !has_p) break;
  }
  // flag = 1 -> the antecedent holds: -d (+ its margin when strict) <= 0.
  const double m1 = upper_big_m_of(hn, has_n);
  // For w >= 5 with w in [0, 10], k is -5 and M is 5, and the row is -w + 5 * flag <= 0: flag = 1
  // demands w >= 5, flag = 0 demands nothing beyond w >= 0.
  signed_flag_row(a, -1.0, flag, m1, m1 + k - need);
  note_wall_of_last_ub(m1, 1.0);
  // flag = 0 -> the antecedent fails: d <= 0 when strict, d + m <= 0 otherwise; so the flag is 1
  // wherever the antecedent holds, its boundary included.
  const double u = upper_big_m_of(hp, has_p);
  // In the same example over integers the slack is 1 and M is 6, giving w - 6 * flag <= 4: flag =
  // 0 demands w <= 4, so at w = 5 the flag must be 1.
  signed_flag_row(a, 1.0, flag, -u, -k - slack);
  note_wall_of_last_ub(u, 0.0);
}

// The flag must come from _antecedent_flag, called first for the same implication. An operator
// that _emit_consequent refuses raises before any row is written.
void ConstraintBuild::_consequent_row(const ColumnKey& flag, const Value& cons_node, const std::string& op,
                                      const Value& env) {
  LinDiff dc = _emit_consequent(cons_node, op, env);
  consequent_row(flag, dc.coeffs.entries(), dc.constant);
}

// Writes d + c <= M * (1 - flag). For x + y <= 3 with both in [0, 10], M is 17 and the stored row
// is x + y + 17 * flag <= 20, which at flag = 0 admits the largest sum.
void ConstraintBuild::consequent_row(const ColumnKey& flag, const Entries& d, double c) {
  double mc = upper_big_m(d, c);
  _flag_row(d, flag, mc, mc - c);
  note_wall_of_last_ub(mc, 1.0);
  // A consequent that the bounds rule out holds the flag at 0 by a row of its own: beside the big
  // M, the integrality tolerance would let the flag sit at 0.9999995.
  if (const auto lo = form_bounds(d, c).first; lo && surely_positive(*lo, c)) _flag_row(Entries{}, flag, 1.0, Value(0.0));
}

// Returns a binary column that must be 1 wherever the antecedent holds. A single comparison gets
// rows in both directions. A conjunction gets just "all true -> flag = 1": the flag may also be 1
// elsewhere, which merely enforces the consequent needlessly, so do not read it as the truth value
// of the conjunction.
ConstraintBuild::ColumnKey ConstraintBuild::_antecedent_flag(const Value& ant_in, const Value& env) {
  Value ant = _unwrap(ant_in);
  if (type_of(ant) == "and") {
    std::vector<ColumnKey> truths;
    // Conjuncts through any parentheses, left to right.
    std::vector<Value> leaves, stack{ant};
    while (!stack.empty()) {
      Value n = _unwrap(std::move(stack.back()));
      stack.pop_back();
      if (type_of(n) == "and") {
        // The right side is pushed first, so that the left one is popped first and the conjuncts
        // keep their written order.
        stack.push_back(lookup(n, kw::right));
        stack.push_back(lookup(n, kw::left));
      } else {
        leaves.push_back(std::move(n));
      }
    }
    for (const Value& e : leaves) {
      // Conjuncts may use any comparison, "!=" included, because each gets a truth column of its
      // own; a lone antecedent with "!=" is refused further down.
      if (!is_any_comparison_op(lookup(e, kw::op)) || (type_of(e) != "binop" && type_of(e) != "constraint"))
        throw SemanticError("Implication antecedent must be boolean var == 1 or linear constraint");
      truths.push_back(_comparison_truth_column(comparison_node(lookup(e, kw::op), e.at(kw::left), e.at(kw::right)), env));
    }
    ColumnKey flag = _new_implication_flag();
    // Every conjunct true -> flag = 1.
    CoeffMap row;
    for (const ColumnKey& t : truths) row.add(t, 1.0);
    row.add(flag, -1.0);
    // With three conjuncts the row is t1 + t2 + t3 - flag <= 2, which forces the flag when all
    // three are 1. If two conjuncts share a column, its coefficient becomes 2 and the row still
    // works.
    add_ub(row, Value(static_cast<double>(truths.size()) - 1.0));
    return flag;
  }
  if (type_of(ant) != "constraint")
    throw SemanticError("Implication antecedent must be boolean var == 1 or linear constraint");
  const std::string op = op_of(ant);
  // Refused before the flag is created, so an unsupported operator leaves no stray column or
  // counter step behind.
  if (op != ">=" && op != ">" && op != "<=" && op != "<" && op != "==")
    throw SemanticError("Unsupported implication comparison operator");
  ColumnKey flag = _new_implication_flag();
  _antecedent_rows(flag, op, lookup(ant, kw::left), lookup(ant, kw::right), env);
  return flag;
}

}  // namespace tessel::scipy
