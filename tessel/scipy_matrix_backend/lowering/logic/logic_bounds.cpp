// Bounds of columns and linear forms, big-M values, and the direct rows of disjunctions and
// conjunctions of comparisons.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/strict_margin.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"

namespace tessel::scipy {

using model_tree::lookup;
using model_tree::type_of;

namespace {

const Value kAntecedent{"antecedent"};
const Value kConsequent{"consequent"};
const Value kLineno{"lineno"};
const Value kLabel{"label"};

std::string op_text(const Value& node) {
  Value op = lookup(node, kw::op);
  return op.is_str() ? op.as_str() : op.str();
}

// One-line description of a constraint for a log line.
std::string describe(const SciPyCSCCodeGenerator& g, const Value& node, int depth = 0) {
  std::string_view t = type_of(node);
  if (depth < 4) {
    // A connective of truth values: its operands' texts (the expression text of one is empty).
    if (t == "and" || t == "or")
      return "(" + describe(g, lookup(node, kw::left), depth + 1) + ") " + (t == "and" ? "&&" : "||") + " (" +
             describe(g, lookup(node, kw::right), depth + 1) + ")";
    if (t == "not") return "!(" + describe(g, lookup(node, Value("value")), depth + 1) + ")";
    if (t == "constraint" && op_text(node) == "==" && type_of(lookup(node, kw::right)) == "boolean_literal") {
      const std::string_view lt = type_of(lookup(node, kw::left));
      if (lt == "and" || lt == "or" || lt == "not") return describe(g, lookup(node, kw::left), depth + 1);
    }
    if (t == "parenthesized_expression") return describe(g, lookup(node, Value("expression")), depth + 1);
    if (t == "constraint" || t == "binop")
      return g._traverse_expression(lookup(node, kw::left)) + " " + op_text(node) + " " +
             g._traverse_expression(lookup(node, kw::right));
    if (t == "implication_constraint")
      return describe(g, lookup(node, kAntecedent), depth + 1) + " => " +
             describe(g, lookup(node, kConsequent), depth + 1);
    if (t == "forall_constraint") {
      Value inner = lookup(node, kw::constraint);
      if (inner.is_none()) {
        Value list = lookup(node, kw::constraints);
        if (list.is_list() && list.size() > 0) inner = list.items().front();
      }
      return "forall ... " + describe(g, inner, depth + 1);
    }
  }
  return g._traverse_expression(node);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The constraint a big-M belongs to.

void ConstraintBuild::begin_top_constraint(const Value& constr) {
  top_constraint = constr;
  big_m_warned = false;
  big_m_large_warned = false;
  truth_form_memo.hits = truth_form_memo.misses = 0;
}

namespace {

std::string constraint_text(SciPyCSCCodeGenerator& self, const Value& top_constraint) {
  std::string what = top_constraint.is_none() ? std::string("(no constraint)") : describe(self, top_constraint);
  Value label = lookup(top_constraint, kLabel);
  if (label.is_str()) what = label.as_str() + ": " + what;
  Value line = lookup(top_constraint, kLineno);
  if (line.truthy()) what += " (line " + line.str() + ")";
  return what;
}

}  // namespace

void ConstraintBuild::note_big_m_default() {
  if (big_m_warned) return;
  big_m_warned = true;
  module_logger().warning(SciPyCSCCodeGenerator::_comment_text(
      "Big-M of constraint " + constraint_text(self, top_constraint) + " uses BIG_M_DEFAULT = " +
      float_repr(BIG_M_DEFAULT) + ": a side is unbounded; declare bounds on its variables if they may reach that size"));
}

double ConstraintBuild::note_big_m_size(double M) {
  if (M > 1e9 && !big_m_large_warned) {
    big_m_large_warned = true;
    module_logger().warning(SciPyCSCCodeGenerator::_comment_text(
        "Big-M of constraint " + constraint_text(self, top_constraint) + " is " + float_repr(M) +
        ", above 1e9: the solver's tolerances may accept a point that breaks it; tighten the bounds of its variables"));
  }
  return M;
}

// ---------------------------------------------------------------------------------------------
// Column and form bounds.

ConstraintBuild::Bounds ConstraintBuild::form_bounds(const Entries& coeffs, double constant) const {
  // Plain doubles and flags: the form's sides, each gone for good at its first open column side.
  double lo = constant, hi = constant;
  bool has_lo = true, has_hi = true;
  const size_t n_cols = std::min(self.var_names.size(), self.bounds.size());
  for (const auto& [key, cf] : coeffs) {
    if (std::fabs(cf) <= kZeroTol) continue;
    double l = 0.0, u = 0.0;
    bool has_l = false, has_u = false;
    if (key >= 0 && static_cast<size_t>(key) < n_cols) {
      const auto& [bl, bu] = self.bounds[static_cast<size_t>(key)];
      if (bl.is_number()) l = bl.as_float(), has_l = std::isfinite(l);
      if (bu.is_number()) u = bu.as_float(), has_u = std::isfinite(u);
    }
    if (cf > 0) {
      if (has_lo) has_lo = has_l, lo += cf * l;
      if (has_hi) has_hi = has_u, hi += cf * u;
    } else {
      if (has_lo) has_lo = has_u, lo += cf * u;
      if (has_hi) has_hi = has_l, hi += cf * l;
    }
    if (!has_lo && !has_hi) break;
  }
  Bounds out;
  if (has_lo && std::isfinite(lo)) out.first = lo;
  if (has_hi && std::isfinite(hi)) out.second = hi;
  return with_row_range(out, coeffs, constant);
}

ConstraintBuild::Bounds ConstraintBuild::with_row_range(Bounds b, const Entries& coeffs, double constant) const {
  // A row that states this very form bounds it as a whole: x + y == 0.999997 pins x + y.
  if (const auto r = row_form_range(coeffs)) {
    if (std::isfinite(r->first)) b.first = b.first ? std::max(*b.first, r->first + constant) : r->first + constant;
    if (std::isfinite(r->second)) b.second = b.second ? std::min(*b.second, r->second + constant) : r->second + constant;
  }
  return b;
}

double ConstraintBuild::upper_big_m(const Entries& coeffs, double constant, double sign) {
  // The upper side of form_bounds alone, summed in its order.
  double hi = constant;
  bool has_hi = true;
  for (const auto& [key, v] : coeffs) {
    const double cf = sign * v;
    if (std::fabs(cf) <= kZeroTol) continue;
    double u;
    has_hi = capping_bound(key, cf, u);
    hi += cf * u;
    if (!has_hi) break;
  }
  return upper_big_m_of(hi, has_hi);
}

double ConstraintBuild::upper_big_m_of(double hi, bool has) {
  last_big_m_default = !(has && std::isfinite(hi));
  if (last_big_m_default) {
    note_big_m_default();
    return BIG_M_DEFAULT;
  }
  return note_big_m_size(std::max(0.0, hi));
}

double ConstraintBuild::lattice_step(const Entries& coeffs) const {
  // The forms of one statement mostly repeat the last coefficients: those are compared as they
  // are read, before any list or hash is made.
  {
    const LatticeMemo& last = lattice_memo[lattice_last];
    const size_t m = last.coeffs.size();
    bool same = last.used;
    size_t j = 0;
    for (const auto& [key, coef] : coeffs) {
      if (std::fabs(coef) <= kZeroTol) continue;
      const auto col = column_of(key);
      if (!col || static_cast<size_t>(*col) >= self.integrality.size() || self.integrality[static_cast<size_t>(*col)] != 1)
        return 0.0;
      same = same && j < m && last.coeffs[j] == coef;
      ++j;
    }
    if (same && j == m) return last.step;
  }
  // A nonzero term over a column that is not integer leaves no lattice, whatever the rest.
  std::vector<double>& cs = lattice_coeffs;
  cs.clear();
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (const auto& [key, coef] : coeffs) {
    if (std::fabs(coef) <= kZeroTol) continue;
    const auto col = column_of(key);
    if (!col || static_cast<size_t>(*col) >= self.integrality.size() || self.integrality[static_cast<size_t>(*col)] != 1)
      return 0.0;
    cs.push_back(coef);
    uint64_t bits;
    std::memcpy(&bits, &coef, sizeof bits);
    h = (h ^ bits) * 0xBF58476D1CE4E5B9ull;
  }
  // The step depends on the coefficients alone: the last forms of this hash answer again.
  lattice_last = (h ^ (h >> 29)) & 15;
  LatticeMemo& m = lattice_memo[lattice_last];
  if (m.used && m.coeffs == cs) return m.step;
  model_tree::LatticeStep step;
  for (const double c : cs) step.add(c);
  m.coeffs.assign(cs.begin(), cs.end());
  m.step = step.step();
  m.used = true;
  return m.step;
}

double ConstraintBuild::strict_margin(const Entries& coeffs, double constant, double sign, bool flagged) const {
  return strict_margin_at(lattice_step(coeffs), coeffs, constant, sign, nullptr, flagged);
}

double ConstraintBuild::strict_margin_at(double step, const Entries& coeffs, double constant, double sign,
                                         std::optional<Bounds>* zero_bounds, bool flagged, double side_m) const {
  // "form + constant < 0" is "form <= the value below -constant".
  if (step > 0.0) return -constant - model_tree::strict_below(-constant, step);
  model_tree::MarginScale scale;
  double largest = 0.0, coef_sum = 0.0;
  for (const auto& [key, cf] : coeffs) {
    if (std::fabs(cf) <= kZeroTol) continue;
    const auto col = column_of(key);
    const bool whole = col && static_cast<size_t>(*col) < self.integrality.size() && self.integrality[static_cast<size_t>(*col)] == 1;
    auto [l, u] = column_bounds(key);
    scale.add(cf, whole, l, u);
    largest = std::max(largest, std::fabs(cf));
    coef_sum += std::fabs(cf);
  }
  std::optional<Bounds> own;
  std::optional<Bounds>& zb = zero_bounds ? *zero_bounds : own;
  if (!zb) zb = form_bounds(coeffs, 0.0);
  auto [lo, hi] = *zb;
  if (sign < 0.0) {
    const Bounds b = lo && hi ? Bounds{-*hi, -*lo} : Bounds{hi ? std::optional<double>(-*hi) : std::nullopt,
                                                              lo ? std::optional<double>(-*lo) : std::nullopt};
    lo = b.first, hi = b.second;
  }
  // Beside a flag whose M the bounds size, the gap outgrows what M times the integrality
  // tolerance hides (a side at the default M keeps the margin: it is a wall). Where the bounds
  // leave room, the floor cuts feasible points off (an M of 4e6 asked 8): a flag that only
  // switches the row on keeps it to 5e-6 (rounded, the flag holds the row and the rest is solved
  // again); a truth column that picks the side keeps it to ten plain margins, which covers an M
  // up to about 100.
  double floor = 0.0, room_cap = std::numeric_limits<double>::infinity();
  if (flagged && lo && hi) {
    if (side_m > 0.0) {
      floor = model_tree::side_flag_floor(side_m, model_tree::kHighsTolerances);
      room_cap = 10.0 * model_tree::kStrictMargin;
    } else {
      floor = model_tree::flag_gap_floor(std::max(std::fabs(*lo + constant), std::fabs(*hi + constant)),
                                         model_tree::kHighsTolerances);
      room_cap = model_tree::kStrictMargin / 2.0;
    }
  }
  return model_tree::strict_gap(-constant, 0.0, scale.value(), lo, hi, floor,
                                model_tree::highs_no_room_gap(largest, coef_sum), room_cap);
}

double ConstraintBuild::strict_bound(const std::vector<std::pair<int64_t, double>>& entries, double r, bool above) const {
  model_tree::LatticeStep step;
  model_tree::MarginScale scale;
  std::optional<double> lo = 0.0, hi = 0.0;
  double largest = 0.0, mag = 0.0, coef_sum = 0.0;
  for (const auto& [col, cf] : entries) {
    if (std::fabs(cf) <= kZeroTol) continue;
    const auto c = static_cast<size_t>(col);
    const bool whole = c < self.integrality.size() && self.integrality[c] == 1;
    if (!whole) step.fractional_column();
    step.add(cf);
    largest = std::max(largest, std::fabs(cf));
    coef_sum += std::fabs(cf);
    auto [l, u] = column_bounds(ColumnKey(col));
    scale.add(cf, whole, l, u);
    const std::optional<double>& for_lo = cf > 0 ? l : u;
    const std::optional<double>& for_hi = cf > 0 ? u : l;
    if (lo) lo = for_lo ? std::optional<double>(*lo + cf * *for_lo) : std::nullopt;
    if (hi) hi = for_hi ? std::optional<double>(*hi + cf * *for_hi) : std::nullopt;
    if (for_lo) mag += std::fabs(cf * *for_lo);
    if (for_hi) mag += std::fabs(cf * *for_hi);
  }
  const double s = step.step();
  const Bounds b = with_row_range({lo, hi}, entries, 0.0);
  lo = b.first, hi = b.second;
  // Where the bounds leave the row no room, HiGHS must find it empty on the row as scaled and
  // past its columns' bounds.
  const double visible = model_tree::highs_no_room_gap(largest, coef_sum);
  const double inf = std::numeric_limits<double>::infinity();
  if (above) return r + model_tree::strict_gap_above(r, s, scale.value(), lo, hi, 0.0, visible, inf, mag);
  return r - model_tree::strict_gap(r, s, scale.value(), lo, hi, 0.0, visible, inf, mag);
}

// ---------------------------------------------------------------------------------------------
// Bounds of variables and restricted linear expressions.

ConstraintBuild::Bounds ConstraintBuild::_var_bounds_safe(const Value& node) const {
  std::string_view t = type_of(node);
  if (t == "name" || t == "indexed_name") {
    Value ident = lookup(node, t == "name" ? kw::value : kw::name);
    if (ident.is_none()) return {};
    for (const Value& decl : self._find_decls(ident)) {
      std::string_view dt = type_of(decl);
      if (dt != "dvar" && dt != "dvar_indexed") continue;
      Value vt = lookup(decl, kw::var_type);
      if (!vt.is_str()) continue;
      const std::string& v = vt.as_str();
      if (v == "boolean") return {0.0, 1.0};
      if (v == "int+" || v == "float+") return {0.0, std::nullopt};
      if (v == "int" || v == "float") return {};
    }
    return {};
  }
  if (t == "number") {
    Value v = lookup(node, kw::value);
    double d = v.is_none() ? 0.0 : v.as_float();
    return {d, d};
  }
  return {};
}

ConstraintBuild::Bounds ConstraintBuild::_linear_bounds_safe(const Value& node_in, const Value& env) {
  Value node = _unwrap(node_in);
  if (!node.is_dict()) return {};
  std::string_view t = type_of(node);
  if (t == "name" || t == "indexed_name") {
    // The element the reference denotes under env: its own column bounds, never another element's.
    std::optional<std::string> key;
    try {
      key = _var_key_text(node, env);
    } catch (const PyError&) {
    }
    if (key)
      if (auto col = column_of(*key)) return column_bounds(*col);
    return _var_bounds_safe(node);
  }
  if (t == "number") return _var_bounds_safe(node);
  auto negate = [](Bounds b) -> Bounds {
    if (!b.first || !b.second) return {};
    return {-*b.second, -*b.first};
  };
  if (t == "uminus") return negate(_linear_bounds_safe(lookup(node, kw::value), env));
  if (t == "unaryop") {
    if (op_text(node) != "-") return {};
    Value operand = lookup(node, kw::value);
    if (!operand.is_dict()) return {};
    return negate(_linear_bounds_safe(operand, env));
  }
  if (t == "binop") {
    const std::string op = op_text(node);
    Value left = lookup(node, kw::left), right = lookup(node, kw::right);
    if (!left.is_dict() || !right.is_dict()) return {};
    if (op == "+" || op == "-") {
      auto [l1, u1] = _linear_bounds_safe(left, env);
      auto [l2, u2] = _linear_bounds_safe(right, env);
      if (!l1 || !u1 || !l2 || !u2) return {};
      if (op == "+") return {*l1 + *l2, *u1 + *u2};
      return {*l1 - *u2, *u1 - *l2};
    }
    if (op == "*") {
      Value k_node, other;
      if (type_of(_unwrap(left)) == "number") k_node = _unwrap(left), other = right;
      else if (type_of(_unwrap(right)) == "number") k_node = _unwrap(right), other = left;
      else return {};
      Value kv = lookup(k_node, kw::value);
      double k = kv.is_none() ? 0.0 : kv.as_float();
      auto [l, u] = _linear_bounds_safe(other, env);
      if (!l || !u) return {};
      if (k >= 0) return {k * *l, k * *u};
      return {k * *u, k * *l};
    }
    return {};
  }
  return {};
}

ConstraintBuild::Bounds ConstraintBuild::_infer_var_bounds(const ColumnKey& vname) const {
  // Declared bounds intersected with what this element's own constraints collected; never the
  // bounds of another element that shares a name prefix.
  return column_bounds(vname);
}

double ConstraintBuild::_big_m_for_comparison(const Value& comp, const Value& env_in) {
  if (!comp.is_dict()) throw TypeError("comp must be a mapping");
  if (!env_in.is_none() && !env_in.is_dict()) throw TypeError("env must be a mapping or None");
  Value env = env_in.is_dict() ? env_in : Value::dict();
  CoeffMap d;
  double c = 0.0;
  try {
    LinearForm l = self._eval_expr(lookup(comp, kw::left), env);
    Value right = lookup(comp, kw::right);
    LinearForm r;
    if (right.is_dict()) r = self._eval_expr(right, env);
    else r.constant = right.is_number() ? right : Value(0.0);
    d = l.coeffs;
    for (const auto& [k, v] : r.coeffs) d.add(k, -v);
    c = _coerce_numeric(l.constant) - _coerce_numeric(r.constant);
  } catch (const PyError&) {
    note_big_m_default();
    return BIG_M_DEFAULT;
  }
  return big_m_of_difference(d.entries(), c);
}

double ConstraintBuild::big_m_of_difference(const Entries& d, double c) {
  auto [lo, hi] = form_bounds(d, c);
  if (!lo || !hi) {
    note_big_m_default();
    return BIG_M_DEFAULT;
  }
  return big_m_of_bounds(*lo, *hi);
}

double ConstraintBuild::big_m_of_bounds(double lo, double hi) {
  double M = std::max({std::fabs(lo), std::fabs(hi), std::fabs(hi - lo)}) + 1.0;
  return note_big_m_size(std::max(M, 1.0));
}

ConstraintBuild::SideMs ConstraintBuild::big_m_sides(const Entries& d, double c) {
  return big_m_sides(d, c, form_bounds(d, c));
}

ConstraintBuild::SideMs ConstraintBuild::big_m_sides(const Entries& /*d*/, double c, const Bounds& b) {
  const auto& [lo, hi] = b;
  SideMs m;
  if (lo && hi) {
    m.up = m.dn = big_m_of_bounds(*lo, *hi);
    return m;
  }
  // The known side needs its own bound (x != 2999999 over int+ x: 2999999, not the default, which
  // held x above 1999999 whatever the flag); the other one lies beyond the constant by the default.
  note_big_m_default();
  const double wall = BIG_M_DEFAULT + std::fabs(c);
  m.up = hi ? note_big_m_size(std::max(0.0, *hi) + 1.0) : wall;
  m.dn = lo ? note_big_m_size(std::max(0.0, -*lo) + 1.0) : wall;
  m.up_wall = !hi;
  m.dn_wall = !lo;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Boolean flattening.

bool ConstraintBuild::_is_linear_comparison(const Value& node) {
  if (!node.is_dict() || type_of(node) != "binop") return false;
  Value sem = lookup(node, kw::sem_type);
  if (!sem.is_str() || sem.as_str() != "boolean") return false;
  Value op = lookup(node, kw::op);
  if (!op.is_str()) return false;
  const std::string& o = op.as_str();
  return o == "<=" || o == ">=" || o == "==" || o == "!=";
}

std::vector<Value> ConstraintBuild::_flatten_bool(const Value& node, std::string_view target_type) {
  std::vector<Value> leaves;
  std::vector<Value> stack{node};
  while (!stack.empty()) {
    Value n = std::move(stack.back());
    stack.pop_back();
    if (n.is_dict() && type_of(n) == target_type) {
      stack.push_back(lookup(n, kw::right));
      stack.push_back(lookup(n, kw::left));
    } else {
      leaves.push_back(std::move(n));
    }
  }
  return leaves;
}

// ---------------------------------------------------------------------------------------------
// Rows of comparisons under a flag, disjunctions and conjunctions.

namespace {

// left - right of a comparison as (coefficients, constant); a right side that is a plain number
// is the constant, any other non-node counts as 0.
std::pair<CoeffMap, double> comparison_difference(ConstraintBuild& b, const Value& comparison, const Value& env,
                                                  bool accumulate) {
  auto eval = [&](const Value& side) -> std::pair<CoeffMap, double> {
    if (accumulate) {
      LinearForm f = b.self._accumulate_sum_to_dict(side, env, 1.0);
      return {f.coeffs, ConstraintBuild::_coerce_numeric(f.constant)};
    }
    LinearForm f = b.self._eval_expr(side, env);
    return {f.coeffs, ConstraintBuild::_coerce_numeric(f.constant)};
  };
  auto [coef, c] = eval(comparison.at(kw::left));
  Value right = comparison.at(kw::right);
  if (right.is_dict()) {
    auto [rc, rk] = eval(right);
    for (const auto& [k, v] : rc) coef.add(k, -v);
    c -= rk;
  } else if (right.is_number()) {
    c -= right.as_float();
  }
  return {coef, c};
}

CoeffMap scaled(const CoeffMap& m, double f) {
  CoeffMap out;
  for (const auto& [k, v] : m) out.add(k, f * v);
  return out;
}

}  // namespace

void ConstraintBuild::_flagged_comparison_rows(const Value& comparison, const ColumnKey& flag, const Value& env_in) {
  Value env = env_in.is_dict() ? env_in : Value::dict();
  const std::string op = op_text(comparison);
  if (op == "!=") {
    // Two alternatives of their own: the truth column of the inequation carries them.
    ColumnKey t = _comparison_truth_var(comparison_node(Value("!="), comparison.at(kw::left), comparison.at(kw::right)), env);
    CoeffMap row;
    row.add(flag, 1.0);
    row.add(t, -1.0);
    add_ub(row, Value(0.0));  // flag <= truth
    return;
  }
  if (op != "<=" && op != ">=" && op != "==" && op != "<" && op != ">")
    throw SemanticError("Unsupported comparison operator '" + op + "' in a disjunction");
  auto [a, k] = comparison_difference(*this, comparison, env, false);
  // flag = 1 forces form <= 0: form + M * flag <= M with M the form's upper bound.
  auto force = [&](const CoeffMap& coeffs, double constant) {
    double M = upper_big_m(coeffs, constant);
    CoeffMap row = coeffs;
    row.add(flag, M);
    add_ub(row, Value(M - constant));
    note_wall_of_last_ub(M, 1.0);
  };
  if (op == "<=" || op == "==") force(a, k);
  if (op == ">=" || op == "==") force(scaled(a, -1.0), -k);
  if (op == "<") force(a, k + strict_margin(a, k));
  if (op == ">") force(scaled(a, -1.0), -k + strict_margin(a, -k, -1.0));
}

void ConstraintBuild::_at_least_one_row(const std::vector<ColumnKey>& flags) {
  if (flags.empty()) return;
  CoeffMap row;
  for (const ColumnKey& f : flags) row.add(f, -1.0);
  add_ub(row, Value(-1.0));
}

void ConstraintBuild::_linearize_or(const std::vector<Value>& comparisons, const Value& env_in) {
  Value env = env_in.is_dict() && env_in.size() > 0 ? env_in : Value::dict();
  std::vector<ColumnKey> flags;
  for (const Value& comparison : comparisons) {
    ColumnKey f = self._ensure_aux_binary("or_flag");
    flags.push_back(f);
    _flagged_comparison_rows(comparison, f, env);
  }
  _at_least_one_row(flags);
}

void ConstraintBuild::_expand_and(const std::vector<Value>& comparisons, const Value& env_in) {
  Value env = env_in.is_dict() && env_in.size() > 0 ? env_in : Value::dict();
  for (const Value& comparison : comparisons) {
    auto [a, k] = comparison_difference(*this, comparison, env, true);
    const std::string op = comparison.at(kw::op).is_str() ? comparison.at(kw::op).as_str() : std::string();
    if (op == "!=") {
      ColumnKey t = _comparison_truth_var(comparison_node(Value("!="), comparison.at(kw::left), comparison.at(kw::right)), env);
      scratch.clear();
      scratch.add(t, 1.0);
      store_row(eq, scratch.take(), Value(1.0));
      continue;
    }
    // Every term must land in the row: a key that is no column is an error, not a dropped term.
    place_terms(a);
    if (op == "==") {
      store_row(eq, scratch.take(), Value(-k));
    } else if (op == "<=") {
      store_row(ub, scratch.take(), Value(-k));
    } else if (op == ">=") {
      store_row(ub, scratch.take(/*negate=*/true), Value(k));
    } else if (op == "<") {
      store_row(ub, scratch.take(), Value(-k - strict_margin(a, k, 1.0, false)));
    } else if (op == ">") {
      store_row(ub, scratch.take(/*negate=*/true), Value(k - strict_margin(a, -k, -1.0, false)));
    } else {
      scratch.clear();
      throw SemanticError("Unsupported comparison operator '" + op + "' in a conjunction");
    }
  }
}

}  // namespace tessel::scipy
