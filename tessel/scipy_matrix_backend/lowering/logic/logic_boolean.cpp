// Boolean structure and counting: tree predicates, boolean decision variables, sums and counts of
// comparisons, weighted boolean sums and the emitters that relate boolean columns.
#include <algorithm>
#include <cmath>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/lowering/logic/logic_predicates.h"

namespace tessel::scipy {

using logic::is_boolean_marked;
using logic::op_of;
using model_tree::is_comparison_op;
using model_tree::lookup;
using model_tree::type_of;

namespace {

// The node stating that `node` is true.
Value is_true_constraint(const Value& node) {
  // `_emit_conj` wraps `not` and `or` nodes in this `node == true` form, because
  // `handle_constraint` is handed constraint nodes there and not bare boolean ones.
  Value lit = Value::dict({{Value("type"), Value("boolean_literal")}, {Value("value"), Value(true)},
                           {Value("sem_type"), Value("boolean")}});
  return Value::dict({{Value("type"), Value("constraint")}, {Value("op"), Value("==")}, {Value("left"), node},
                      {Value("right"), lit}});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Boolean-tree predicates.

Value ConstraintBuild::_unwrap(Value node) { return model_tree::unwrap_parens(node); }

// Matches the node type alone, so `false` passes as well as `true`; the value has to be read
// separately.
bool ConstraintBuild::is_bool_lit(const Value& node) { return type_of(node) == "boolean_literal"; }

bool ConstraintBuild::_is_number_01(const Value& node) { return _is_number_literal(node, {0.0, 1.0}); }

bool ConstraintBuild::_is_number_literal(const Value& node, std::initializer_list<double> vals) {
  if (type_of(node) != "number") return false;
  Value v = lookup(node, kw::value);
  if (!v.is_number()) return false;
  double d = v.as_float();
  return std::any_of(vals.begin(), vals.end(), [&](double x) { return d == x; });
}

// Accepts `v == 0` or `v == 1` with the sides in either order. Nothing is unwrapped, so a
// parenthesised variable fails. The column behind `v` is not looked at either: `var_and_polarity`
// checks that it is really 0/1.
bool ConstraintBuild::_is_atomic_bool(const Value& node) {
  if (type_of(node) != "constraint" || op_of(node) != "==") return false;
  Value left = lookup(node, kw::left), right = lookup(node, kw::right);
  return (is_var(left) && _is_number_01(right)) || (is_var(right) && _is_number_01(left));
}

// True when each leaf under the and/or/not operators is an atom by `_is_atomic_bool`. Parentheses
// are not unwrapped, so a parenthesised atom makes the whole tree fail.
bool ConstraintBuild::_is_bool_tree(const Value& node) {
  // An explicit stack: a model can nest its operators deeper than the call stack allows.
  std::vector<Value> stack{node};
  while (!stack.empty()) {
    Value n = std::move(stack.back());
    stack.pop_back();
    // A missing operand is looked up as none and ends here, so an `and` with only a left side is
    // no boolean tree.
    if (!n.is_dict()) return false;
    std::string_view t = type_of(n);
    if (t == "and" || t == "or") {
      stack.push_back(lookup(n, kw::right));
      stack.push_back(lookup(n, kw::left));
    } else if (t == "not") {
      stack.push_back(lookup(n, kw::value));
    } else if (!_is_atomic_bool(n)) {
      return false;
    }
  }
  return true;
}

// A shallow test on the top node, looser than `_is_bool_tree`: `x == 2` passes, and so does an
// `or` whose operands are not boolean at all. Callers that need well-formed leaves must check the
// tree too.
bool ConstraintBuild::is_bool_expr(const Value& e) {
  if (!e.is_dict()) return false;
  std::string_view t = type_of(e);
  if (t == "boolean_literal") return true;
  // A comparison written as a binop counts only if it carries the boolean mark; its operator is
  // not examined.
  if (t == "binop") return is_boolean_marked(e);
  if (t == "constraint") {
    if (op_of(e) != "==") return false;
    return _is_var(lookup(e, kw::left)) || _is_var(lookup(e, kw::right));
  }
  return t == "and" || t == "or" || t == "not";
}

bool ConstraintBuild::truth_operand(const Value& n) const {
  // The three tests below look at the outermost node type, so the parentheses have to come off
  // first. The last one reads the declarations, which covers a plain variable reference that has
  // no boolean mark.
  const Value u = _unwrap(n);
  return is_boolean_marked(u) || is_bool_expr(u) || _is_boolean_var_node(u);
}

// For a column that stays within [0, 1], `z >= 0` and `z <= 1` hold whatever its value and so say
// nothing. `z >= 1` and `z <= 0` fix the column and must not be taken for tautologies.
bool ConstraintBuild::_is_tautology_bool_aux(const std::string& op, const Value& r) {
  if (op == ">=") return _is_number_literal(r, {0.0});
  if (op == "<=") return _is_number_literal(r, {1.0});
  return false;
}

// ---------------------------------------------------------------------------------------------
// Boolean decision variables.

bool ConstraintBuild::_is_boolean_var_node(const Value& node) const {
  // Answers from the declarations and not from the columns. The subscripts play no part: with `bs`
  // declared boolean over 1..2, `bs[9]` still counts. `_is_decl_bool_var` is the test that asks
  // for an existing column.
  std::string_view t = type_of(node);
  if (t != "name" && t != "indexed_name") return false;
  // A plain name keeps its text under `value`, an indexed one keeps its base under `name`.
  Value base = lookup(node, t == "name" ? kw::value : kw::name);
  if (base.is_none()) return false;
  // One base can have several declarations. Those that are not decision variables are passed over,
  // and a single boolean one is enough.
  for (const Value& decl : self._find_decls(base)) {
    std::string_view dt = type_of(decl);
    if (dt != "dvar" && dt != "dvar_indexed") continue;
    Value vt = lookup(decl, kw::var_type);
    if (vt.is_str() && vt.as_str() == "boolean") return true;
  }
  return false;
}

bool ConstraintBuild::_is_decl_bool_var(const Value& node, const Value& env) {
  // Resolves the reference to its actual column under `env` and judges that column, so the
  // declared type does not matter: an `int` column with bounds 0 and 1 passes, a `float` one with
  // the same bounds does not.
  std::string_view t = type_of(node);
  if (t != "name" && t != "indexed_name") return false;
  if (t == "name" && !lookup(node, kw::value).is_str()) return false;
  // Most references name no integer column at all: answered without the key text.
  if (t == "indexed_name") {
    // The shortcut may only say no. A base that itself contains `[` is left to the full lookup
    // below, as is any base that might name an integer column.
    const Value* base = node.find(kw::name);
    if (base && base->is_str() && base->as_str().find('[') == std::string::npos &&
        !may_name_integer_column(base->as_str()))
      return false;
  }
  // An integer column from 0 with no upper bound (int+) counts as well: set equal to a truth
  // column it can take no other value.
  auto col = column_of(_var_key_text(node, env));
  if (!col) return false;
  if (is_binary_column(*col)) return true;
  // Not a binary column by type, so it must be integer with lower bound exactly 0 and upper bound
  // 1 or none. An integer column in [0, 5] is refused. The size checks keep a column without
  // stored integrality or bounds from being read past the end.
  const auto c = static_cast<size_t>(*col);
  if (c >= self.integrality.size() || self.integrality[c] != 1 || c >= self.bounds.size()) return false;
  const auto& [lo, hi] = self.bounds[c];
  return lo.is_number() && lo.as_float() == 0.0 && (hi.is_none() || (hi.is_number() && hi.as_float() == 1.0));
}

// ---------------------------------------------------------------------------------------------
// Sums and counts of comparisons.

bool ConstraintBuild::_is_simple_comparison(const Value& n) {
  // Stricter than `_is_comparison`, which neither unwraps nor asks for the boolean mark.
  Value e = _unwrap(n);
  return type_of(e) == "binop" && is_comparison_op(lookup(e, kw::op)) && is_boolean_marked(e);
}

bool ConstraintBuild::_is_comparison(const Value& n) { return type_of(n) == "binop" && is_comparison_op(lookup(n, kw::op)); }

bool ConstraintBuild::_sum_of_comparisons(const Value& node) {
  // The sum itself must come without parentheses, while its body may have them.
  if (type_of(node) != "sum") return false;
  return _is_comparison(_unwrap(lookup(node, kw::expression)));
}

// Recognises `sum(comparison) >= k` and `sum(comparison) == k` with a literal `k` on the right.
// The mirrored form `k <= sum(...)` is not turned round, and `<=`, `<` and `>` are refused.
bool ConstraintBuild::_is_count_of_comparisons(const Value& left, const Value& right, const Value& op) {
  const Value lu_left = _unwrap(left), lu_right = _unwrap(right);
  if (type_of(lu_left) != "sum" || type_of(lu_right) != "number") return false;
  if (!op.is_str() || (op.as_str() != ">=" && op.as_str() != "==")) return false;
  return _is_simple_comparison(lookup(lu_left, kw::expression));
}

ConstraintBuild::SumOfComparisons ConstraintBuild::_detect_sum_of_comparisons(const Value& left, const Value& right,
                                                                             const Value& op_sym_top,
                                                                             const Value& env) {
  SumOfComparisons out;
  // When nothing matches, the default result goes back with `is_sum` unset, so callers must test
  // that flag before using the other fields.
  if (!_is_count_of_comparisons(left, right, op_sym_top)) return out;
  Value lu_left = _unwrap(left), lu_right = _unwrap(right);
  Value inner_cmp = _unwrap(lookup(lu_left, kw::expression));
  Value iterators = lookup(lu_left, kw::iterators);
  // A sum without iterators is unrolled over an empty list instead of none.
  if (iterators.is_none()) iterators = Value::list();
  // Errors of the ranges (an unknown set, say) reach the caller: nothing is counted over a guess.
  auto [vars, ranges] = self._unroll_iterators(iterators, env.is_dict() ? env : Value::dict());
  // Set only after the unrolling has succeeded, so a result marked as a sum has its loop variables
  // and ranges filled in.
  out.is_sum = true;
  out.inner_cmp = inner_cmp;
  out.k_val = lookup(lu_right, kw::value);
  out.loop_vars = std::move(vars);
  out.loop_ranges = std::move(ranges);
  return out;
}

// Flattens a `+` tree of boolean names and number literals into columns, their counts and a
// constant. `vars` and `counts` run in parallel. For example `b1 + b1 + 2` gives one column with
// count 2 and `c_off` 2. One unsupported term makes the whole result empty, so no partial sum gets
// out.
std::optional<ConstraintBuild::BoolSum> ConstraintBuild::_collect_sum(const Value& node) const {
  std::string_view t = type_of(node);
  if (t == "name" && _is_boolean_var(node)) {
    BoolSum s;
    const Value& v = node.at(kw::value);
    auto col = column_of(v.is_str() ? v.as_str() : v.str());
    if (!col) return std::nullopt;
    s.vars.push_back(*col);
    s.counts.push_back(1.0);
    return s;
  }
  if (t == "binop" && op_of(node) == "+") {
    auto l = _collect_sum(node.at(kw::left));
    if (!l) return std::nullopt;
    auto r = _collect_sum(node.at(kw::right));
    if (!r) return std::nullopt;
    // A column summed twice counts twice.
    for (size_t i = 0; i < r->vars.size(); ++i) {
      // The columns stay in order of first appearance, left operand before right.
      const auto at = std::find(l->vars.begin(), l->vars.end(), r->vars[i]);
      if (at == l->vars.end()) {
        l->vars.push_back(r->vars[i]);
        l->counts.push_back(r->counts[i]);
      } else {
        l->counts[static_cast<size_t>(at - l->vars.begin())] += r->counts[i];
      }
    }
    const Value& a = l->c_off;
    const Value& b = r->c_off;
    int64_t sum;
    // The constant stays an integer as long as both parts are integers or booleans and their sum
    // fits 64 bits: 2 + 3 gives 5. Otherwise, as with 2 + 0.5 or on overflow, it is added as
    // doubles.
    if ((a.is_int() || a.is_bool()) && (b.is_int() || b.is_bool()) && !__builtin_add_overflow(a.as_int(), b.as_int(), &sum))
      l->c_off = Value(sum);
    else
      l->c_off = Value(a.as_float() + b.as_float());
    return l;
  }
  if (t == "number") {
    BoolSum s;
    Value v = lookup(node, kw::value);
    // A number node without a value contributes the default constant; a value that is not a number
    // rejects the sum.
    if (!v.is_none()) {
      if (!v.is_number()) return std::nullopt;
      s.c_off = v;
    }
    return s;
  }
  // Subtraction, products, indexed names and parenthesised terms all end here.
  return std::nullopt;
}

ConstraintBuild::ColumnKey ConstraintBuild::_comparison_truth_column(const Value& node, const Value& env) {
  // Strict comparisons are built here from their difference, with the operator passed on, so that
  // `x < 2` does not get the truth column of `x <= 2`. The other operators go through
  // `_comparison_truth_var`.
  const std::string op = op_of(node);
  if (op != "<" && op != ">") return _comparison_truth_var(node, env);
  auto [d, c] = truth_difference(node, env);
  return truth_of(op, d.entries(), c);
}

// ---------------------------------------------------------------------------------------------
// Weighted boolean sums.

bool ConstraintBuild::_is_composite_boolean(const Value& expr_node) {
  if (!expr_node.is_dict()) return false;
  // Anything but a bare variable reference is composite. Parentheses also count, so callers unwrap
  // first, as `split_weighted` does.
  std::string_view t = type_of(expr_node);
  return t != "name" && t != "indexed_name";
}

namespace {

std::optional<ConstraintBuild::WeightedBoolSum> split_weighted(const Value& sum_node) {
  if (type_of(sum_node) != "sum") return std::nullopt;
  Value inner = ConstraintBuild::_unwrap(lookup(sum_node, kw::expression));
  if (type_of(inner) != "binop" || op_of(inner) != "*") return std::nullopt;
  // The left factor is tried as the weight first. If both factors are comparisons, as in `(c) *
  // (c2)`, the weight is therefore `(c)` and the boolean term is `c2`.
  const Value splits[2][2] = {{lookup(inner, kw::left), lookup(inner, kw::right)},
                              {lookup(inner, kw::right), lookup(inner, kw::left)}};
  for (const auto& [weight, term_in] : splits) {
    Value term = ConstraintBuild::_unwrap(term_in);
    // The term must be marked boolean and be more than a variable reference, so `w[i] * b[i]` is
    // not split. The weight is returned as written, parentheses included, while the term is
    // returned unwrapped.
    if (term.is_dict() && is_boolean_marked(term) && ConstraintBuild::_is_composite_boolean(term))
      return ConstraintBuild::WeightedBoolSum{sum_node, weight, term};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ConstraintBuild::WeightedBoolSum> ConstraintBuild::_weighted_bool_sum_early(const Value& node) {
  // Also accepts a sum inside parentheses; `_weighted_bool_sum` below wants the bare sum node.
  return split_weighted(_unwrap(node));
}

std::optional<ConstraintBuild::WeightedBoolSum> ConstraintBuild::_weighted_bool_sum(const Value& node) {
  return split_weighted(node);
}

// ---------------------------------------------------------------------------------------------
// Boolean relation emitters.

bool ConstraintBuild::is_and_or(const Value& node) {
  std::string_view t = type_of(node);
  return t == "and" || t == "or";
}

// Lists the operands of a chain of one operator from left to right: `(a and b) and c` gives a, b,
// c. A node of another type, a parenthesised one included, is kept whole as a leaf, so a root of
// another type comes back as the only element.
std::vector<Value> ConstraintBuild::flatten(const Value& op_node, std::string_view op_type) {
  std::vector<Value> out;
  std::vector<Value> stack{op_node};
  while (!stack.empty()) {
    Value n = std::move(stack.back());
    stack.pop_back();
    if (n.is_dict() && type_of(n) == op_type) {
      // `at` throws a KeyError when an operand is missing, unlike the `lookup` used by the tree
      // predicates.
      stack.push_back(n.at(kw::right));
      stack.push_back(n.at(kw::left));
    } else {
      out.push_back(std::move(n));
    }
  }
  return out;
}

std::optional<std::pair<ConstraintBuild::ColumnKey, int>> ConstraintBuild::var_and_polarity(const Value& atom,
                                                                                           const Value& env,
                                                                                           std::string* why) {
  // The message is built only if the caller passed `why`, so a mere probe costs no string work.
  auto refuse = [&](auto&& message) -> std::optional<std::pair<ColumnKey, int>> {
    if (why) *why = message();
    return std::nullopt;
  };
  if (type_of(atom) != "constraint" || op_of(atom) != "==")
    return refuse([] { return std::string("Unsupported atomic boolean term for SciPy AND/OR linearization"); });
  const Value& left = atom.at(kw::left);
  const Value& right = atom.at(kw::right);
  Value var, val;
  // Exactly one side is the variable and the other the 0/1 literal; the order is free.
  if (is_var(left) && _is_number_01(right)) var = left, val = right.at(kw::value);
  else if (_is_number_01(left) && is_var(right)) var = right, val = left.at(kw::value);
  else return refuse([] { return std::string("Unsupported comparison in boolean linearization (expected v == 0/1)"); });
  const std::string text = _var_key_text(var, env);
  auto key = column_of(text);
  if (!key) return refuse([&] { return "Variable '" + text + "' not found for boolean linearization"; });
  // The column stands for the atom only when it can take no value but 0 and 1.
  if (!is_binary_column(*key))
    return refuse([&] { return "Variable '" + text + "' is not a 0/1 column for boolean linearization"; });
  // Polarity 1 means the atom is the column itself, -1 means its negation: `b == 1` gives (b, 1)
  // and `b == 0` gives (b, -1).
  return std::make_pair(*key, val.as_float() == 1.0 ? 1 : -1);
}

std::pair<ConstraintBuild::ColumnKey, int> ConstraintBuild::resolve_var_and_polarity(const Value& atom,
                                                                                      const Value& env) {
  // The throwing form of `var_and_polarity`, with the refusal text as the error message.
  std::string why;
  auto lit = var_and_polarity(atom, env, &why);
  if (!lit) throw SemanticError(why);
  return *lit;
}

std::string ConstraintBuild::_emit_bool_relation(const std::string& rel_op, const ColumnKey& lhs_var,
                                                 const ColumnKey& rhs_var) {
  // Both columns are resolved before the row is begun, so an unknown one throws with the matrices
  // unchanged.
  auto l = column_of(lhs_var);
  if (!l) throw KeyError(str_repr(column_key_text(self.var_names, lhs_var)));
  auto r = column_of(rhs_var);
  if (!r) throw KeyError(str_repr(column_key_text(self.var_names, rhs_var)));
  scratch.clear();
  // The right side is 0 in each case. `l <= r` becomes `l - r <= 0` and `l == r` becomes `l - r =
  // 0`. An operator other than these two is written as `l >= r`, that is `-l + r <= 0`.
  if (rel_op == "==" || rel_op == "<=") {
    scratch.add(*l, 1.0);
    scratch.add(*r, -1.0);
  } else {
    scratch.add(*l, -1.0);
    scratch.add(*r, 1.0);
  }
  const bool is_eq = rel_op == "==";
  // The row is stored but the row counter is not moved. The caller has to advance it, and the
  // returned name tells which of the two matrices received the row.
  store_row(is_eq ? eq : ub, scratch.take(), Value(0.0), /*advance=*/false);
  return is_eq ? "eq" : "ub";
}

// Asserts each conjunct separately, from left to right. Rows are written along the way, so when a
// later leaf is refused, those of the earlier conjuncts remain.
void ConstraintBuild::_emit_conj(const Value& node, const Value& env) {
  std::vector<Value> stack{node};
  while (!stack.empty()) {
    Value n = _unwrap(std::move(stack.back()));
    stack.pop_back();
    // Missing operands are skipped without an error, so an empty `and` adds nothing.
    if (!n.is_dict()) continue;
    std::string_view t = type_of(n);
    if (t == "and") {
      stack.push_back(lookup(n, kw::right));
      stack.push_back(lookup(n, kw::left));
    } else if (t == "not" || t == "or") {
      handle_constraint(is_true_constraint(n), env);
    } else if (_is_linear_comparison(n)) {
      // Rebuilt as a constraint node that carries over only the operator and the two sides.
      handle_constraint(Value::dict({{Value("type"), Value("constraint")},
                                     {Value("op"), n.at(kw::op)},
                                     {Value("left"), n.at(kw::left)},
                                     {Value("right"), n.at(kw::right)}}),
                        env);
    } else {
      throw self._unsupported_type_error(Value("boolean leaf"), n);
    }
  }
}

// Returns one inner list for each disjunct, holding the comparisons that must hold together: `(a
// and b) or c` gives two lists, the first with a and b, the second with c.
std::vector<std::vector<Value>> ConstraintBuild::_disjuncts(const Value& node_or) const {
  std::vector<std::vector<Value>> out;
  // Disjuncts left to right through an explicit stack of pending "or" operands.
  std::vector<Value> pending{node_or};
  while (!pending.empty()) {
    Value node = _unwrap(std::move(pending.back()));
    pending.pop_back();
    if (!node.is_dict()) continue;
    std::string_view t = type_of(node);
    if (t == "or") {
      pending.push_back(lookup(node, kw::right));
      pending.push_back(lookup(node, kw::left));
    } else if (t == "and") {
      std::vector<Value> comparisons;
      std::vector<Value> stack{node};
      while (!stack.empty()) {
        Value n = _unwrap(std::move(stack.back()));
        stack.pop_back();
        if (!n.is_dict()) continue;
        if (type_of(n) == "and") {
          // Left is pushed before right here, so the comparisons of one conjunction come out right
          // to left: `(a and b) and c` yields c, b, a.
          stack.push_back(lookup(n, kw::left));
          stack.push_back(lookup(n, kw::right));
        } else if (_is_linear_comparison(n)) {
          comparisons.push_back(n);
        } else {
          // An `or` below an `and` is refused here too; it is not distributed over the
          // conjunction.
          throw self._unsupported_type_error(Value("boolean leaf"), n);
        }
      }
      // Added even when the `and` held no operands, which gives an empty list and not a missing
      // entry.
      out.push_back(std::move(comparisons));
    } else if (_is_linear_comparison(node)) {
      out.push_back({node});
    } else {
      throw self._unsupported_type_error(Value("boolean leaf"), node);
    }
  }
  return out;
}

}  // namespace tessel::scipy
