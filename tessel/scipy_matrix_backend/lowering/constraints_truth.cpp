// Binary truth columns of comparisons: cache keys, big-M rows, counted comparisons.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"

namespace tessel::scipy {

using model_tree::is_kind;
using model_tree::lookup;
using model_tree::type_of;

namespace {

bool str_in(const Value& v, std::initializer_list<const char*> options) {
  if (!v.is_str()) return false;
  for (const char* o : options)
    if (v.as_str() == o) return true;
  return false;
}

// Fixed rank for kinds that Python cannot order against each other.
int kind_rank(const Value& v) {
  if (v.is_none()) return 0;
  if (v.is_number()) return 1;
  if (v.is_str()) return 2;
  if (v.is_tuple() || v.is_list()) return 3;
  return 4;
}

}  // namespace

int compare_key(const Value& a, const Value& b) {
  int ra = kind_rank(a), rb = kind_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0:
      return 0;
    case 1: {
      if ((a.is_int() || a.is_bool()) && (b.is_int() || b.is_bool())) {
        int64_t x = a.as_int(), y = b.as_int();
        return x < y ? -1 : (x > y ? 1 : 0);
      }
      double x = a.as_float(), y = b.as_float();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 2:
      return a.as_str().compare(b.as_str()) < 0 ? -1 : (a.as_str() == b.as_str() ? 0 : 1);
    case 3: {
      const auto& xs = a.items();
      const auto& ys = b.items();
      for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        int c = compare_key(xs[i], ys[i]);
        if (c) return c;
      }
      return xs.size() < ys.size() ? -1 : (xs.size() > ys.size() ? 1 : 0);
    }
    default: {
      std::string x = a.repr(), y = b.repr();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Rows and operand coercion.

void ConstraintBuild::place_terms(const CoeffMap& coeffs) {
  scratch.clear();
  for (const auto& [key, coef] : coeffs) {
    auto col = column_of(key);
    if (col) {
      scratch.add(*col, coef);
    } else if (std::fabs(coef) > kZeroTol) {
      scratch.clear();
      throw SemanticError("Comparison term '" + column_key_text(self.var_names, key) + "' names no decision variable");
    }
  }
}

void ConstraintBuild::add_ub(const CoeffMap& row_coef_dict, Value rhs) {
  place_terms(row_coef_dict);
  store_row(ub, scratch.take(), std::move(rhs));
}

Value ConstraintBuild::comparison_node(const Value& op, const Value& left, const Value& right) {
  return Value::dict({{Value("type"), Value("binop")},
                      {Value("op"), op},
                      {Value("left"), left},
                      {Value("right"), right},
                      {Value("sem_type"), Value("boolean")}});
}

std::optional<double> ConstraintBuild::_ground_numeric_value(const Value& expr_node, const Value& env_local) {
  LinearForm f = self._eval_expr(expr_node, env_local.is_dict() ? env_local.copy() : Value::dict());
  if (!f.coeffs.empty()) return std::nullopt;
  if (f.constant.is_bool()) return f.constant.as_bool() ? 1.0 : 0.0;
  if (f.constant.is_int() || f.constant.is_float()) return f.constant.as_float();
  return std::nullopt;
}

double ConstraintBuild::_coerce_numeric(const Value& v) {
  if (v.is_number()) return v.as_float();
  if (v.is_str()) {
    if (auto d = try_py_float(v.as_str())) return *d;
    throw SemanticError("Non-numeric term '" + v.as_str() + "' in linear comparison; cannot linearize");
  }
  throw SemanticError("Unsupported constant type " + v.class_text() + " in linear comparison");
}

std::optional<std::vector<ColumnId>> ConstraintBuild::_sum_comparison_truth_vars(const Value& sum_node_in,
                                                                                 const Value& env_local) {
  Value sum_node = _unwrap(sum_node_in);
  if (!is_kind(sum_node, "sum")) return std::nullopt;
  Value inner_cmp = _unwrap(lookup(sum_node, kw::expression));
  if (!_is_simple_comparison(inner_cmp)) return std::nullopt;
  Value iterators = lookup(sum_node, kw::iterators);
  if (iterators.is_none()) iterators = Value::list();
  Value filter = lookup(sum_node, kw::index_constraint);
  std::vector<ColumnId> z_names;
  // Later ranges may depend on earlier iterators and on the enclosing loops.
  const Value outer = env_local.is_dict() ? env_local : Value::dict();
  self._for_each_iteration(iterators, outer, [&](const Value& env2, const std::vector<Value>&) {
    if (!filter.is_none() && !self._sum_filter_admits(filter, env2)) return;
    Value comp_inst = comparison_node(lookup(inner_cmp, kw::op), lookup(inner_cmp, kw::left), lookup(inner_cmp, kw::right));
    z_names.push_back(_comparison_truth_column(comp_inst, env2));
  });
  return z_names;
}

// ---------------------------------------------------------------------------------------------
// Truth column of one comparison.

namespace {

// "cmp_flag_<n>" in a buffer of its own: no string is made for a key that is taken.
struct TruthName {
  char buf[32] = "cmp_flag_";
  std::string_view operator()(int64_t n) {
    const auto r = std::to_chars(buf + 9, buf + sizeof buf, n);
    return {buf, static_cast<size_t>(r.ptr - buf)};
  }
};

}  // namespace

ColumnId ConstraintBuild::new_truth_column() {
  // The key counts the cached comparisons; a declared column of that name pushes it on.
  int64_t n = static_cast<int64_t>(truth_size());
  const ColumnId col = static_cast<ColumnId>(self.var_names.size());
  TruthName name;
  while (!self.var_indices.try_emplace(name(n), col).second) ++n;
  return push_binary_column(std::string(name(n)));
}

ColumnId ConstraintBuild::new_truth_columns(size_t m, int64_t n0) {
  const auto first = static_cast<ColumnId>(self.var_names.size());
  const auto at = static_cast<size_t>(first);
  TruthName name;
  // Each key is written where it stays and enters the index without being read again; the first
  // taken one leaves the table again and ends the run.
  size_t placed = 0;
  for (; placed < m; ++placed) {
    const int64_t n = n0 + static_cast<int64_t>(placed);
    self.var_names.push_numbered("cmp_flag_", n);
    if (self.var_indices.insert_pushed(self.var_names, "cmp_flag_", n) == 0) {
      self.var_names.pop_back();
      break;
    }
  }
  // The rest of each placed column as push_binary_column makes it, in one step for all of them:
  // c gains a 0.0 for each column it does not reach yet.
  if (placed > 0) {
    // One entry after another: a few columns a call, where a fill's call would cost more.
    for (size_t k = 0; k < placed; ++k) {
      self.bounds.push_back(binary_bounds());
      self.integrality.push_back(1);
    }
    self.has_integrality = true;
    const size_t c0 = self.c.size();
    const size_t c1 = c0 <= at ? c0 + placed : std::max(c0, at + placed);
    while (self.c.size() < c1) self.c.push_back(0.0);
  }
  for (size_t k = placed; k < m; ++k) {
    int64_t n = n0 + static_cast<int64_t>(k);
    const ColumnId col = static_cast<ColumnId>(self.var_names.size());
    while (!self.var_indices.try_emplace(name(n), col).second) ++n;
    push_binary_column(std::string(name(n)));
  }
  return first;
}

std::pair<CoeffMap, double> ConstraintBuild::truth_difference(const Value& node, const Value& env) {
  LinearForm lhs = self._eval_expr(node.at(kw::left), env.is_dict() ? env.copy() : Value::dict());
  LinearForm rhs = self._eval_expr(node.at(kw::right), env.is_dict() ? env.copy() : Value::dict());
  const double lc = _coerce_numeric(lhs.constant);
  const double rc = _coerce_numeric(rhs.constant);
  CoeffMap e = std::move(lhs.coeffs);
  for (const auto& [k, v] : rhs.coeffs) e.set(k, e.get(k, 0.0) - v);
  return {std::move(e), lc - rc};
}

ColumnId ConstraintBuild::_comparison_truth_var(const Value& node, const Value& env) {
  if (!(node.is_dict() && is_kind(node, "binop") && model_tree::is_text(lookup(node, kw::sem_type), "boolean") &&
        str_in(lookup(node, kw::op), {"<=", ">=", "!=", "=="})))
    throw SemanticError("Not a supported comparison binop for truth var");
  const std::string op = lookup(node, kw::op).as_str();

  if (op == "==") {
    auto lres = _sum_comparison_truth_vars(lookup(node, kw::left), env);
    auto rres = _sum_comparison_truth_vars(lookup(node, kw::right), env);
    if (lres || rres) {
      const std::vector<ColumnId>& z_names = lres ? *lres : *rres;
      Value other = lres ? lookup(node, kw::right) : lookup(node, kw::left);
      auto k_value = _ground_numeric_value(other, env);
      if (k_value && std::fabs(*k_value - static_cast<double>(z_names.size())) < kZeroTol) {
        conjunction_key(z_names, key_scratch);
        if (auto hit = truth_find(key_scratch)) return *hit;
        const ColumnId bkey = new_truth_column();
        for (ColumnId z : z_names) {
          scratch.clear();
          scratch.add(bkey, 1.0);
          scratch.add(z, -1.0);
          store_row(ub, scratch.take(), Value(0.0));
        }
        scratch.clear();
        for (ColumnId z : z_names) scratch.add(z, 1.0);
        scratch.add(bkey, -1.0);
        store_row(ub, scratch.take(), Value(static_cast<double>(z_names.size()) - 1.0));
        conjunction_key(z_names, key_scratch);
        truth_put(key_scratch, bkey);
        self._add_code_line("# comparison truth var for conjunction of sum-comparisons");
        return bkey;
      }
    }
  }
  auto [e, e0] = truth_difference(node, env);
  return truth_of(op, e.entries(), e0);
}

ColumnId ConstraintBuild::truth_of(const std::string& op, const Entries& e, double e0) {
  comparison_key(op, e, e0, key_scratch);
  if (auto hit = truth_find(key_scratch)) return *hit;
  if (op == "<" || op == ">") {
    // A strict comparison is the complement of the non-strict one the other way round.
    const ColumnId t = truth_of(op == "<" ? ">=" : "<=", e, e0);
    const ColumnId n = new_truth_column();
    scratch.clear();
    scratch.add(n, 1.0);
    scratch.add(t, 1.0);
    store_row(eq, scratch.take(), Value(1.0));  // n = 1 - t
    comparison_key(op, e, e0, key_scratch);
    truth_put(key_scratch, n);
    comment_line("# comparison truth var for " + op);
    return n;
  }
  const ColumnId bkey = new_truth_column();
  truth_rows(op, bkey, e, e0);
  comparison_key(op, e, e0, key_scratch);
  truth_put(key_scratch, bkey);
  comment_line("# comparison truth var for " + op);
  return bkey;
}

bool ConstraintBuild::single_truth_rows(bool le, ColumnId bkey, const CoeffMap::Entry& t, double e0) {
  // What truth_rows below makes of "v * x + e0 <= 0" (or ">= 0") whose numbers are the last
  // form's: the same two rows and the same decided value, without its general steps.
  TruthForm& memo = truth_form_memo;
  const auto [c, v] = t;
  if (!memo.used || memo.terms.size() != 1 || memo.misses > 4 * memo.hits + 16) return false;
  uint64_t e0_bits;
  std::memcpy(&e0_bits, &e0, sizeof e0_bits);
  if (memo.constant != e0_bits || !(std::fabs(v) > kZeroTol) || c < 0 || bkey <= c ||
      bkey >= static_cast<ColumnId>(self.var_names.size()) || !(form_term(c, v) == memo.terms.front()))
    return false;
  const SideMs& Ms = memo.Ms;
  const double widen = std::max(0.0, std::max(memo.gap, memo.gap_neg) - 1.0);
  // "<=": b = 1 -> d <= 0 (f = 1), b = 0 -> d >= gap (f = -1); ">=" the other way round.
  const double f = le ? 1.0 : -1.0;
  const double M1 = (f > 0 ? Ms.up : Ms.dn) + widen, M2 = (f > 0 ? Ms.dn : Ms.up) + widen;
  const double b1 = 1.0 * M1, b2 = -1.0 * M2;
  if (!(std::fabs(b1) > kZeroTol) || !(std::fabs(b2) > kZeroTol)) return false;
  ++memo.hits;
  if (f > 0 ? Ms.up_wall : Ms.dn_wall) self.wall_rows.insert(self.wall_rows.end(), {static_cast<double>(ub.row_idx), M1, 1.0});
  store_two(ub, c, f * v, bkey, b1, Value((1.0 * M1 + (le ? -e0 : e0)) - 0.0));
  if (f > 0 ? Ms.dn_wall : Ms.up_wall) self.wall_rows.insert(self.wall_rows.end(), {static_cast<double>(ub.row_idx), M2, 0.0});
  store_two(ub, c, -f * v, bkey, b2, Value(le ? e0 - memo.gap : -e0 - memo.gap_neg));
  const auto& [lo, hi] = memo.bounds;
  std::optional<bool> decided;
  if (le) {
    if (hi && *hi <= 0.0) decided = true;
    else if (lo && surely_positive(*lo, e0)) decided = false;
  } else {
    if (lo && *lo >= 0.0) decided = true;
    else if (hi && surely_positive(-*hi, e0)) decided = false;
  }
  if (decided) {
    const ColumnBound b = ColumnBound::of_int(*decided ? 1 : 0);
    self.bounds[static_cast<size_t>(bkey)] = ColumnBounds{b, b};
  }
  return true;
}

void ConstraintBuild::truth_rows(const std::string& op, ColumnId bkey, const Entries& e, double e0) {
  using Entry = CoeffMap::Entry;
  // The operator read once: this runs per truth column.
  // Two characters compared as they are: a call to compare texts costs more than the test.
  const bool two = op.size() == 2 && op[1] == '=';
  const bool le = two && op[0] == '<', ge = two && op[0] == '>', eq = two && op[0] == '=';
  if ((le || ge) && e.size() == 1 && single_truth_rows(le, bkey, e.front(), e0)) return;
  // The form's bounds, its big-M sides and its lattice step are read once for all its rows.
  TruthForm& memo = truth_form_memo;
  uint64_t e0_bits;
  std::memcpy(&e0_bits, &e0, sizeof e0_bits);
  // Forms whose numbers rarely repeat are not compared at all after a while (a statement at most).
  const bool compared = memo.misses <= 4 * memo.hits + 16;
  if (compared && memo.used && memo.constant == e0_bits && same_form(e, memo.terms)) {
    ++memo.hits;
  } else {
    memo.used = false;
    if (compared) ++memo.misses;
    const Bounds b = form_bounds(e, e0);
    const SideMs m = big_m_sides(e, e0, b);
    // The gaps of the false side, d > 0 and d < 0, as every strict form takes them.
    const double step = lattice_step(e);
    std::optional<Bounds> zero_bounds;
    const double side_m = m.up_wall || m.dn_wall ? 0.0 : std::max(m.up, m.dn);
    memo.gap = strict_margin_at(step, e, -e0, -1.0, &zero_bounds, true, side_m);
    memo.gap_neg = strict_margin_at(step, e, e0, 1.0, &zero_bounds, true, side_m);
    memo.bounds = b;
    memo.Ms = m;
    // Answers that logged a warning are made again, so that each statement logs its own.
    if (compared && b.first && b.second && m.up <= 1e9 && m.dn <= 1e9) {
      view_form(e, memo.terms);
      memo.constant = e0_bits;
      memo.used = true;
    }
  }
  const Bounds bounds = memo.bounds;
  const SideMs Ms = memo.Ms;
  const double gap = memo.gap, gap_neg = memo.gap_neg;
  // A lattice step past 1 widens M by as much, so that the row of the other side stays slack.
  const double widen = std::max(0.0, std::max(gap, gap_neg) - 1.0);
  // One row f * e . x + M * (bm * b + sm * s) <= M * rm + rc, M the big-M of the side f bounds
  // (d <= ... for f = 1, -d <= ... for f = -1); every term must name a column.
  // The right-hand side is (M * rm + rc) - rc2, as the rows were always summed.
  // Every row takes e (times 1 or -1, which keeps its terms nonzero) first.
  const size_t n = e.size();
  const Entry* d = e.data();
  const bool plain = plain_terms(d, n);
  auto row = [&](double f, double bm, double rm, double rc, ColumnId skey = -1, double sm = 0.0, double rc2 = 0.0) {
    const double M = (f > 0 ? Ms.up : Ms.dn) + widen;
    if (f > 0 ? Ms.up_wall : Ms.dn_wall)
      self.wall_rows.insert(self.wall_rows.end(), {static_cast<double>(ub.row_idx), M, rm});
    Value rhs(rm == 0.0 ? rc : (rm * M + rc) - rc2);
    // Terms that ascend to the truth column (and its side), all nonzero, go to the store as they are.
    const Entry bt(bkey, bm * M), st(skey, sm * M);
    if (plain && plain_terms(&bt, 1, 1.0, n ? d[n - 1].first : -1) && (skey < 0 || plain_terms(&st, 1, 1.0, bkey))) {
      return store_row_of(ub, n + (skey >= 0 ? 2 : 1), [d, n, f, &bt, &st](size_t i) {
        return i < n ? Entry(d[i].first, f * d[i].second) : i == n ? bt : st;
      }, std::move(rhs));
    }
    row_terms.clear();
    for (const auto& [key, v] : e) {
      const double coef = f * v;
      if (auto col = column_of(key)) {
        row_terms.emplace_back(*col, coef);
      } else if (std::fabs(coef) > kZeroTol) {
        throw SemanticError("Comparison term '" + column_key_text(self.var_names, key) + "' names no decision variable");
      }
    }
    row_terms.emplace_back(bkey, bm * M);
    if (skey >= 0) row_terms.emplace_back(skey, sm * M);
    store_terms(ub, rhs);
  };

  // One column against the truth column, the commonest form: two terms a row, stored as they are.
  const bool single = plain && n == 1 && bkey > d[0].first && bkey < static_cast<ColumnId>(self.var_names.size());
  auto pair_row = [&](double f, double bm, double rm, double rc) {
    const double M = (f > 0 ? Ms.up : Ms.dn) + widen;
    const double bc = bm * M;
    if (!single || !(std::fabs(bc) > kZeroTol)) return row(f, bm, rm, rc);
    if (f > 0 ? Ms.up_wall : Ms.dn_wall)
      self.wall_rows.insert(self.wall_rows.end(), {static_cast<double>(ub.row_idx), M, rm});
    store_two(ub, d[0].first, f * d[0].second, bkey, bc, Value(rm == 0.0 ? rc : (rm * M + rc) - 0.0));
  };
  if (le) {
    pair_row(1.0, 1.0, 1.0, -e0);          // b = 1 -> d <= 0
    pair_row(-1.0, -1.0, 0.0, e0 - gap);   // b = 0 -> d >= gap
  } else if (ge) {
    pair_row(-1.0, 1.0, 1.0, e0);              // b = 1 -> d >= 0
    pair_row(1.0, -1.0, 0.0, -e0 - gap_neg);  // b = 0 -> d <= -gap_neg
  } else {
    // Both directions: a truth column must be 1 exactly when the comparison holds. A side
    // column s picks the sign of a nonzero difference.
    const ColumnId skey = add_binary_column(std::string(self.var_names[static_cast<size_t>(bkey)]) + "_side");
    if (eq) {
      row(1.0, 1.0, 1.0, -e0);   // b = 1 -> d <= 0
      row(-1.0, 1.0, 1.0, e0);  // b = 1 -> d >= 0
      // b = 0, s = 1 -> d >= gap;  b = 0, s = 0 -> d <= -gap_neg
      row(-1.0, -1.0, 1.0, e0, skey, 1.0, gap);
      row(1.0, -1.0, 0.0, -e0 - gap_neg, skey, -1.0);
    } else {  // "!="
      row(1.0, -1.0, 0.0, -e0);   // b = 0 -> d <= 0
      row(-1.0, -1.0, 0.0, e0);   // b = 0 -> d >= 0
      // b = 1, s = 1 -> d >= gap;  b = 1, s = 0 -> d <= -gap_neg
      row(-1.0, 1.0, 2.0, e0, skey, 1.0, gap);
      row(1.0, 1.0, 1.0, -e0, skey, -1.0, gap_neg);
    }
  }
  // A comparison that the bounds decide has its column held at that value: a truth column is
  // whole only within the solver's tolerance, and beside a big M that tolerance would let it
  // take the other value (z <= 2e6 with b = (z >= 2000001) gave b = 0.9999995). A difference
  // ruled out must be so beyond rounding; one the rows rule out already needs no margin.
  const auto& [lo, hi] = bounds;
  const bool positive = lo && surely_positive(*lo, e0), negative = hi && surely_positive(-*hi, e0);
  std::optional<bool> decided;
  if (le) {
    if (hi && *hi <= 0.0) decided = true;
    else if (positive) decided = false;
  } else if (ge) {
    if (lo && *lo >= 0.0) decided = true;
    else if (negative) decided = false;
  } else if (positive || negative) {
    decided = op == "!=";
  } else if (lo && hi && *lo == 0.0 && *hi == 0.0) {
    decided = eq;
  }
  if (decided) {
    const ColumnBound v = ColumnBound::of_int(*decided ? 1 : 0);
    self.bounds[static_cast<size_t>(bkey)] = ColumnBounds{v, v};
  }
}

}  // namespace tessel::scipy
