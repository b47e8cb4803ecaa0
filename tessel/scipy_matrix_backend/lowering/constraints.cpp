// Constraint-matrix driver, sparse row store and the constraint lowering frame.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <numeric>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/iteration_limit.h"
#include "tessel/scipy_matrix_backend/sums/accumulation_util.h"
#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"
#include "tessel/model_tree/strict_margin.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/lowering/loop_domains.h"
#include "tessel/scipy_matrix_backend/sums/field_index.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using model_tree::lookup;
using model_tree::type_of;

namespace {

constexpr int kMaxDepth = 1000;

// a - b with Python's kinds: int stays int, anything with a float is a float.
Value num_sub(const Value& a, const Value& b) {
  if ((a.is_int() || a.is_bool()) && (b.is_int() || b.is_bool())) {
    int64_t r;
    if (__builtin_sub_overflow(a.as_int(), b.as_int(), &r)) return Value(a.as_float() - b.as_float());
    return Value(r);
  }
  return Value(a.as_float() - b.as_float());
}

Value num_neg(const Value& a) {
  if (a.is_int() || a.is_bool()) {
    if (a.as_int() == INT64_MIN) return Value(-a.as_float());
    return Value(-a.as_int());
  }
  return Value(-a.as_float());
}

Value require_number(const Value& v) {
  if (v.is_number()) return v;
  throw SemanticError("Non-numeric term '" + v.str() + "' in linear comparison; cannot linearize");
}

// A column as the row store keeps it. Two billion columns would take far more memory than a
// compile has, but a wrapped index would silently move an entry, so it is refused.
int32_t narrow_column(int64_t col) {
  if (col > INT32_MAX) ConstraintBuild::too_many_columns();
  return static_cast<int32_t>(col);
}

// The store is compressed already: its lists move over as they are.
SciPyCSCCodeGenerator::SparseRows to_sparse(RowTriplets&& t) {
  SciPyCSCCodeGenerator::SparseRows out;
  out.row_ptr = std::move(t.row_ptr);
  out.cols = std::move(t.cols);
  out.data = std::move(t.data);
  return out;
}

// A row without columns holds or fails whatever the solution: one that holds is dropped, one
// that fails makes the model infeasible (said before the solver, since some HiGHS releases end
// with an unknown status on such a row). Returns whether one fails. walls: (row, M, rm) triples
// of t, renumbered with it (a wall left pointing one row on relaxed a row of another statement).
bool drop_empty_rows(RowTriplets& t, bool equality, std::vector<double>* walls = nullptr) {
  const size_t n_rows = t.rhs.size();
  std::vector<int64_t>& ptr = t.row_ptr;
  bool infeasible = false, any = false;
  for (size_t r = 0; r < n_rows; ++r) {
    if (ptr[r + 1] != ptr[r] || !t.rhs[r].is_number()) continue;
    any = true;
    const double b = t.rhs[r].as_float();
    if (equality ? !(std::fabs(b) <= 1e-9) : !(b >= -1e-9)) infeasible = true;
  }
  if (!any) return false;
  // A dropped row holds no entries: only its offset and right-hand side go.
  std::vector<int64_t> renumbered(n_rows, -1);
  size_t kept = 0;
  int64_t begin = ptr[0];
  for (size_t r = 0; r < n_rows; ++r) {
    const int64_t end = ptr[r + 1];
    const bool empty = end == begin;
    begin = end;
    if (empty && t.rhs[r].is_number()) continue;
    renumbered[r] = static_cast<int64_t>(kept);
    if (kept != r) t.rhs[kept] = std::move(t.rhs[r]);
    ptr[kept + 1] = end;
    ++kept;
  }
  t.rhs.resize(kept);
  ptr.resize(kept + 1);
  t.row_idx = static_cast<int64_t>(kept);
  if (walls) {
    size_t w = 0;
    for (size_t k = 0; k + 2 < walls->size(); k += 3) {
      const auto r = static_cast<size_t>((*walls)[k]);
      if (r >= n_rows || renumbered[r] < 0) continue;
      (*walls)[w] = static_cast<double>(renumbered[r]);
      (*walls)[w + 1] = (*walls)[k + 1];
      (*walls)[w + 2] = (*walls)[k + 2];
      w += 3;
    }
    walls->resize(w);
  }
  return infeasible;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Finished rows on the generator.

void SciPyCSCCodeGenerator::SparseRows::append_row(const std::vector<std::pair<int64_t, double>>& entries) {
  for (const auto& [col, v] : entries) {
    cols.push_back(narrow_column(col));
    data.push_back(v);
  }
  row_ptr.push_back(static_cast<int64_t>(cols.size()));
}

double SciPyCSCCodeGenerator::SparseRows::at(size_t r, int64_t col) const {
  if (r + 1 >= row_ptr.size()) return 0.0;
  auto b = cols.begin() + row_ptr[r], e = cols.begin() + row_ptr[r + 1];
  auto it = std::lower_bound(b, e, col);
  return (it != e && *it == col) ? data[static_cast<size_t>(it - cols.begin())] : 0.0;
}

// ---------------------------------------------------------------------------------------------
// Row store.

void RowBuilder::add(int64_t col, double v) {
  auto c = static_cast<size_t>(col);
  if (c >= vals_.size()) {
    // Rows over ever higher columns grow the arrays in steps, not by one column a row.
    const size_t n = std::max(c + 1, 2 * vals_.size());
    vals_.resize(n, 0.0);
    mark_.resize(n, 0);
  }
  if (!mark_[c]) {
    mark_[c] = 1;
    vals_[c] = 0.0;
    touched_.push_back(col);
  }
  vals_[c] += v;
}

const std::vector<std::pair<int64_t, double>>& RowBuilder::take(bool negate) {
  std::sort(touched_.begin(), touched_.end());
  std::vector<std::pair<int64_t, double>>& out = out_;
  out.clear();
  for (int64_t col : touched_) {
    auto c = static_cast<size_t>(col);
    double v = negate ? -vals_[c] : vals_[c];
    if (std::fabs(v) > kZeroTol) out.emplace_back(col, v);
    mark_[c] = 0;
  }
  touched_.clear();
  return out;
}

void RowBuilder::clear() {
  for (int64_t col : touched_) mark_[static_cast<size_t>(col)] = 0;
  touched_.clear();
}

ConstraintBuild::ConstraintBuild(SciPyCSCCodeGenerator& gen)
    : self(gen),
      subtree_var_cache(gen._bool_subtree_cache),
      tiers(logic_tiers_of(gen)) {}

void ConstraintBuild::store_row(RowTriplets& kind, const std::vector<std::pair<int64_t, double>>& entries, Value rhs,
                                bool advance) {
  const auto* e = entries.data();
  store_row_of(kind, entries.size(), [e](size_t i) { return e[i]; }, std::move(rhs), advance);
}

void ConstraintBuild::too_many_columns() {
  throw SemanticError("The model has more than " + std::to_string(INT32_MAX) +
                      " columns; the constraint matrices hold at most that many");
}

void ConstraintBuild::infinite_row() {
  throw SemanticError("number out of range: arithmetic on constants here comes to infinity");
}

void ConstraintBuild::grow_row_lists(RowTriplets& kind, size_t n) {
  const size_t cap = std::max(kind.cols.size() + n, 2 * kind.cols.capacity());
  kind.cols.reserve(cap);
  kind.data.reserve(cap);
}

void ConstraintBuild::scale_last_row(RowTriplets& kind, size_t n, double largest, Value& rhs) {
  const double f = std::ldexp(1.0, -std::ilogb(largest));
  for (size_t k = kind.data.size() - n; k < kind.data.size(); ++k) kind.data[k] *= f;
  rhs = Value(rhs.as_float() * f);
}

std::optional<ColumnId> ConstraintBuild::column_of(const std::string& key) const {
  auto it = self.var_indices.find(key);
  if (it == self.var_indices.end()) return std::nullopt;
  return it->second;
}

// A run of equal comment lines shares one text in the stored lines.
void ConstraintBuild::comment_line(std::string_view line) {
  if (self.write_script) self._add_code_line(line);
}

ColumnId ConstraintBuild::add_binary_column(const std::string& base) {
  const ColumnId col = static_cast<ColumnId>(self.var_names.size());
  std::string key = base;
  for (int i = 1; !self.var_indices.try_emplace(key, col).second; ++i) key = base + "_" + std::to_string(i);
  return push_binary_column(std::move(key));
}

ColumnId ConstraintBuild::push_binary_column(std::string key) {
  const ColumnId col = static_cast<ColumnId>(self.var_names.size());
  self.var_names.push_back(std::move(key));
  self.bounds.push_back(binary_bounds());
  self.integrality.push_back(1);
  self.has_integrality = true;
  if (self.c.size() < self.var_names.size()) self.c.push_back(0.0);
  return col;
}

// ---------------------------------------------------------------------------------------------
// The driver.

void SciPyCSCCodeGenerator::_build_constraints() {
  _add_code_line("# Constraints (sparse)");
  module_logger().debug("[SciPyCSCCodeGenerator] Entering _build_constraints");
  bool prev_sym = _allow_symbolic_bool.value_or(false);
  _allow_symbolic_bool = true;
  struct Restore {
    SciPyCSCCodeGenerator& g;
    bool v;
    ~Restore() { g._allow_symbolic_bool = v; }
  };

  ConstraintBuild build(*this);
  {
    Restore restore{*this, prev_sym};
    aux_created.emplace();
    const Value& constraints = ast.at(kw::constraints);
    // A truth value in the objective is sized before any statement.
    if (!objective_truths_.empty()) build.derive_row_bounds(constraints);
    for (const ObjectiveTruth& t : objective_truths_) {
      const ColumnId z = build.reify_side(t.term, t.env);
      if (z != t.col) build.link_row(build.eq, {{t.col, 1.0}, {z, -1.0}}, 0.0);
    }
    size_t statement = 0;
    for (const Value& constr : constraints.items()) {
      const size_t k = statement++;
      if (build.splice_pre_lowered(k) || build.lower_ahead_of_row_pass(constraints, k)) continue;
      build.handle_constraint(constr, Value::dict());
      build.compiled_refused = Value();
    }
    build.restore_declared_bounds();
  }

  const bool eq_fails = drop_empty_rows(build.eq, true);
  const bool ub_fails = drop_empty_rows(build.ub, false, &wall_rows);
  empty_row_fails = eq_fails || ub_fails;
  size_t n_vars = var_names.size();
  const size_t n_eq = build.eq.rhs.size(), n_ub = build.ub.rhs.size();
  A_eq_rows_sparse = to_sparse(std::move(build.eq));
  A_ub_rows_sparse = to_sparse(std::move(build.ub));
  eq_rows_in_script = A_eq_rows_sparse.n_rows();
  // The rows live in A_eq_rows_sparse / A_ub_rows_sparse only; the base's A_eq and A_ub stay empty.
  A_eq = Value::list();
  A_ub = Value::list();
  b_eq = Value::list_of(std::move(build.eq.rhs));
  b_ub = Value::list_of(std::move(build.ub.rhs));

  _add_code_line("from scipy.sparse import csr_matrix");
  _add_section(Section::Rows, eq_rows_in_script);
  _add_code_line("A_eq = csr_matrix((A_eq_data, (A_eq_rows, A_eq_cols)), shape=(" + std::to_string(n_eq) + ", " +
                 std::to_string(n_vars) + ")) if len(b_eq) > 0 else None");
  _add_code_line("A_ub = csr_matrix((A_ub_data, (A_ub_rows, A_ub_cols)), shape=(" + std::to_string(n_ub) + ", " +
                 std::to_string(n_vars) + ")) if len(b_ub) > 0 else None");
  // c covers the columns the lowering added.
  if (objective_built_) c.resize(var_names.size(), 0.0);
  // The tuples the loops visited are not read again: their memory serves the script text.
  tuple_sets_.clear();
  tuple_blocks_.clear();
  if (compiled_forms_counting()) {
    const CompiledCounts& n = compiled_counts();
    std::fprintf(stderr, "compiled forms: %zu compiled, %zu general\n", n.compiled, n.general);
  }
  if (field_index_counting()) {
    const FieldIndexCounts& n = field_index_counts();
    std::fprintf(stderr, "field index: %zu narrowed, %zu scanned\n", n.narrowed, n.scanned);
  }
}

// ---------------------------------------------------------------------------------------------
// The handler frame.

namespace {

// One statement's frame: the constraint a big-M belongs to, the nesting depth, and the line its
// errors carry.
template <class Fn>
void in_statement_frame(ConstraintBuild& b, const Value& constr, Fn&& fn) {
  if (b.depth == 0) b.begin_top_constraint(constr);
  ++b.depth;
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{b.depth};
  at_line_of(constr, std::forward<Fn>(fn));
}

}  // namespace

void ConstraintBuild::handle_constraint(const Value& constr, const Value& env, const Value& /*constr_name_prefix*/) {
  if (depth >= kMaxDepth) throw SemanticError("Constraint nesting too deep to lower");
  HandlerCall call(*this, constr, env);
  in_statement_frame(*this, constr, [&] { call.run(); });
}

bool ConstraintBuild::lower_compiled_row(const Value& constr) {
  // Only rows that compare without a margin: a strict row's margin is sized from the bounds.
  if (depth != 0 || type_of(constr) != "constraint" || !compiled_forms_enabled()) return false;
  const Value& op = constr.get(kw::op);
  if (!model_tree::is_text(op, "<=") && !model_tree::is_text(op, ">=") && !model_tree::is_text(op, "=="))
    return false;
  HandlerCall call(*this, constr, Value::dict());
  bool stored = false;
  in_statement_frame(*this, constr, [&] { stored = call.compiled_statement(); });
  if (!stored) compiled_refused = constr;
  return stored;
}

HandlerCall::HandlerCall(ConstraintBuild& build, Value constr, Value env)
    : b_(build), self_(build.self), constr_(std::move(constr)), env_(env.is_dict() ? env : Value::dict()) {}

void HandlerCall::run() {
  const std::string_view type = type_of(constr_);
  // A statement outside loops that is a plain linear row runs as a forall's rows do.
  if (type == "constraint" && b_.depth == 1 && !constr_.is(b_.compiled_refused) && compiled_forms_enabled() &&
      compiled_statement())
    return;
  // Missing-data guard, before any form sees the node.
  if (type == "constraint") {
    if (_is_unbound_param_node(lookup(constr_, kw::left)) || _is_unbound_param_node(lookup(constr_, kw::right)))
      throw SemanticError("Constraint references parameter with no data provided");
  }
  if (type == "constraint") ConstraintBuild::literal_side_right(constr_);
  if (b_.form_bool_tree_literal(constr_, env_)) return;
  module_logger().debug([&] { return "[SciPyCSCCodeGenerator] handle_constraint: " + constr_.str(); });

  // Best effort: a failure here never stops the node.
  if (type == "constraint") {
    try {
      b_.form_bool_inequation_prepass(constr_, env_);
    } catch (const PyError&) {
    }
  }

  if (b_.form_implies_literal(constr_, env_)) return;
  if (type == "implication_constraint") return b_.implication_branch(*this, constr_, env_);

  const Value& kind = constr_.at(kw::type);
  if (kind.is_str() && kind.as_str() == "constraint") return constraint_branch();
  if (kind.is_str() && kind.as_str() == "forall_constraint") return forall();
  // Nothing may vanish from the model without a word.
  throw SemanticError("Unsupported constraint form: constraint type '" + kind.str() + "'");
}

bool HandlerCall::_is_unbound_param_node(const Value& node) const {
  if (!node.is_dict()) return false;
  std::string_view t = type_of(node);
  if (t != "name" && t != "indexed_name") return false;
  Value ident = lookup(node, t == "name" ? kw::value : kw::name);
  if (ident.is_none()) return false;
  Value decl = self_._find_decl(ident);
  if (!decl.is_dict()) return false;
  std::string_view dt = type_of(decl);
  static const char* kParamKinds[] = {"parameter_inline",
                                      "parameter_inline_indexed",
                                      "parameter_external",
                                      "parameter_external_indexed",
                                      "parameter_external_explicit",
                                      "parameter_external_explicit_indexed"};
  if (std::none_of(std::begin(kParamKinds), std::end(kParamKinds), [&](const char* k) { return dt == k; }))
    return false;
  if ((dt == "parameter_inline" || dt == "parameter_inline_indexed") && !lookup(decl, kw::value).is_none()) return false;
  if (!self_.data_dict.get(ident).is_none()) return false;
  // The map companion is data too: name resolution reads it first.
  if (ident.is_str() && !self_.data_dict.get(Value(ident.as_str() + "__map")).is_none()) return false;
  return true;
}

void HandlerCall::_add_row(const CoeffMap& coef_dict, double flag_coef, Value rhs) {
  b_._flag_row(coef_dict, flag_name, flag_coef, std::move(rhs), /*advance=*/false);
}

void HandlerCall::_add_le(const CoeffMap& coef_dict, double flag_coef, Value rhs) {
  _add_row(coef_dict, flag_coef, std::move(rhs));
}

// ---------------------------------------------------------------------------------------------
// Constraint branch: the forms in their fixed order; what one form changes, the next sees.

void HandlerCall::constraint_branch() {
  ConstraintBuild::Branch br{*this, constr_, env_, constr_.at(kw::left), constr_.at(kw::right), lookup(constr_, kw::op)};
  if (b_.form_weighted_sum_early(br) || b_.form_count_indicators(br) || b_.form_var_eq_count(br)) return;

  // Parentheses around a side are removed in the node itself; later readers see the bare side.
  while (type_of(br.left) == "parenthesized_expression" && lookup(br.left, kw::expression).is_dict()) {
    br.left = lookup(br.left, kw::expression);
    constr_.set(kw::left, br.left);
  }
  while (type_of(br.right) == "parenthesized_expression" && lookup(br.right, kw::expression).is_dict()) {
    br.right = lookup(br.right, kw::expression);
    constr_.set(kw::right, br.right);
  }

  if (b_.form_bool_relations(br) || b_.form_var_eq_bool_expr(br) || b_.form_var_eq_sum_threshold(br) ||
      b_.form_tree_vs_literal(br) || b_.form_bool_var_relation(br))
    return;
  br.left = ConstraintBuild::_unwrap(br.left);
  br.right = ConstraintBuild::_unwrap(br.right);
  if (b_.form_weighted_sum(br) || b_.form_count_vs_number(br) || b_.form_var_eq_count_threshold(br) ||
      b_.form_and_or_atoms(br) || b_.form_and_or_linear(br))
    return;
  general_row(br.left, br.right);
}

void HandlerCall::general_row(const Value& left, const Value& right) {
  logging::Logger& log = module_logger();
  const bool dbg = log.isEnabledFor(logging::DEBUG);
  LinearForm lhs = self_._accumulate_sum_to_dict(left, env_, 1.0);
  LinearForm rhs = self_._accumulate_sum_to_dict(right, env_, 1.0);
  if (dbg) {
    log.debug("[SciPyCSCCodeGenerator] lhs_dict: " + lhs.coeffs.repr(self_.var_names) + ", lhs_const: " +
              lhs.constant.str());
    log.debug("[SciPyCSCCodeGenerator] rhs_dict: " + rhs.coeffs.repr(self_.var_names) + ", rhs_const: " +
              rhs.constant.str());
  }
  const Value& op = lookup(constr_, kw::op);
  b_.linear_row(op.is_str() ? op.as_str() : op.str(), lhs.coeffs.entries(), lhs.constant, rhs.coeffs.entries(),
                rhs.constant);
}

void ConstraintBuild::linear_row(const std::string& op, const std::vector<CoeffMap::Entry>& lhs,
                                 const Value& lhs_const, const std::vector<CoeffMap::Entry>& rhs,
                                 const Value& rhs_const) {
  logging::Logger& log = module_logger();
  const bool dbg = log.isEnabledFor(logging::DEBUG);
  // A short row's terms in arrival order, ordered and summed by merged_terms without the
  // builder's arrays over every column; a long one goes to the builder as it comes.
  const bool short_row = lhs.size() + rhs.size() <= 16;
  row_terms.clear();
  scratch.clear();
  // The column table does not change while the row is placed.
  const auto n_cols = static_cast<ColumnId>(self.var_names.size());
  auto place = [&](auto&& put, const std::vector<CoeffMap::Entry>& m, double sign, const char* side) {
    for (const auto& [vname, coef] : m) {
      const bool is_column = vname >= 0 && vname < n_cols;
      if (dbg)
        log.debug(std::string("[SciPyCSCCodeGenerator] ") + side + " vname: " + column_key_text(self.var_names, vname) +
                  ", coef: " + float_repr(coef) +
                  ", idx: " + (is_column ? std::to_string(vname) : std::string("None")));
      if (is_column) {
        put(vname, sign * coef);
      } else if (std::fabs(coef) > kZeroTol) {
        // Dropping the term would change the constraint without a word.
        scratch.clear();
        throw SemanticError("Constraint term '" + column_key_text(self.var_names, vname) +
                            "' names no decision variable");
      }
    }
  };
  if (short_row) {
    auto put = [&](int64_t col, double v) { row_terms.emplace_back(col, v); };
    place(put, lhs, 1.0, "LHS");
    place(put, rhs, -1.0, "RHS");
  } else {
    auto put = [&](int64_t col, double v) { scratch.add(col, v); };
    place(put, lhs, 1.0, "LHS");
    place(put, rhs, -1.0, "RHS");
  }
  Value rhs_value = num_sub(require_number(rhs_const), require_number(lhs_const));
  if (rhs_value.is_float() && !std::isfinite(rhs_value.as_float())) infinite_row();
  // Read by its characters once: this runs per row.
  const std::string_view o = op;
  const char o0 = o.empty() ? '\0' : o[0];
  const bool closed = o.size() == 2 && o[1] == '=', strict = o.size() == 1;
  const bool equation = closed && o0 == '=';
  const bool side = o0 == '<' || o0 == '>';

  const bool negate = o0 == '>' && (closed || strict);
  const auto& entries = short_row ? merged_terms(negate) : scratch.take(negate);
  if (dbg) {
    std::string dense = "[";
    std::vector<double> d(self.var_names.size(), 0.0);
    for (const auto& [col, v] : entries) d[static_cast<size_t>(col)] = negate ? -v : v;
    for (size_t j = 0; j < d.size(); ++j) dense += (j ? ", " : "") + float_repr(d[j]);
    log.debug("[SciPyCSCCodeGenerator] Final constraint row: " + dense + "], rhs_value: " + rhs_value.str());
  }

  if (equation) {
    store_row(eq, entries, rhs_value);
  } else if (closed && side) {
    store_row(ub, entries, negate ? num_neg(rhs_value) : rhs_value);
  } else if (strict && side) {
    // A strict row closes on the lattice of its form, or with the margin of every strict form.
    Value bound = negate ? num_neg(rhs_value) : rhs_value;
    const double r = strict_bound(entries, bound.as_float(), /*above=*/false);
    const bool whole = r == std::floor(r) && std::fabs(r) < 9e15;
    Value tightened = (bound.is_int() || bound.is_bool()) && whole ? Value(static_cast<int64_t>(r)) : Value(r);
    store_row(ub, entries, tightened);
  } else {
    throw SemanticError("Unsupported constraint form: operator '" + op + "'");
  }
}

ConstraintBuild::RowOp ConstraintBuild::row_op(std::string_view o) {
  if (o == "==") return RowOp::Eq;
  if (o == "<=") return RowOp::Le;
  if (o == ">=") return RowOp::Ge;
  return o == "<" ? RowOp::Lt : RowOp::Gt;
}

void ConstraintBuild::number_row(RowOp op, const std::string& op_text, const Entries& lhs, double lhs_const,
                                 const Entries& rhs, double rhs_const, bool dbg) {
  // Debug lines, long rows and keys that are no column (an error, or a zero term dropped) are
  // linear_row's.
  auto general = [&] { linear_row(op_text, lhs, Value(lhs_const), rhs, Value(rhs_const)); };
  const size_t n = lhs.size() + rhs.size();
  if (dbg || n > 16) return general();
  std::vector<std::pair<int64_t, double>>& t = row_terms;
  t.clear();
  const auto n_cols = static_cast<ColumnId>(self.var_names.size());
  for (const auto& [col, coef] : lhs) {
    if (col < 0 || col >= n_cols) return general();
    t.emplace_back(col, 1.0 * coef);
  }
  for (const auto& [col, coef] : rhs) {
    if (col < 0 || col >= n_cols) return general();
    t.emplace_back(col, -1.0 * coef);
  }
  // As merged_terms: stably by column, a column's terms summed in arrival order from 0.0, negated
  // after the sum, the zeros dropped.
  const bool negate = op == RowOp::Ge || op == RowOp::Gt;
  if (n == 1) {
    // One term: its sum from 0.0, kept unless it is zero.
    double v = 0.0;
    v += t[0].second;
    if (negate) v = -v;
    if (std::fabs(v) > kZeroTol) t[0].second = v;
    else t.clear();
  } else {
    for (size_t i = 1; i < n; ++i) {
      const auto x = t[i];
      size_t j = i;
      for (; j > 0 && t[j - 1].first > x.first; --j) t[j] = t[j - 1];
      t[j] = x;
    }
    size_t out = 0;
    for (size_t i = 0; i < n;) {
      const int64_t col = t[i].first;
      double v = 0.0;
      for (; i < n && t[i].first == col; ++i) v += t[i].second;
      if (negate) v = -v;
      if (std::fabs(v) > kZeroTol) t[out++] = {col, v};
    }
    t.resize(out);
  }
  // Both constants are floats: the right-hand side is one, as num_sub and num_neg make it.
  const double r = rhs_const - lhs_const;
  if (!std::isfinite(r)) [[unlikely]]
    infinite_row();
  switch (op) {
    case RowOp::Eq: return store_row(eq, t, Value(r));
    case RowOp::Le: return store_row(ub, t, Value(r));
    case RowOp::Ge: return store_row(ub, t, Value(-r));
    case RowOp::Lt:
    case RowOp::Gt: return store_row(ub, t, Value(strict_bound(t, negate ? -r : r, /*above=*/false)));
  }
}

bool ConstraintBuild::may_name_integer_column(const std::string& name) {
  KeyScan& k = integer_key_scan[name];
  if (k.hit) return true;
  const auto& names = self.var_names;
  if (names.size() < k.seen) k.seen = 0;
  for (; k.seen < names.size(); ++k.seen) {
    const std::string_view key = names[k.seen];
    if (key.compare(0, name.size(), name) != 0) continue;
    if (key.size() != name.size() && key[name.size()] != '_' && key[name.size()] != '[') continue;
    if (k.seen < self.integrality.size() && self.integrality[k.seen] == 1) {
      k.hit = true;
      return true;
    }
  }
  return false;
}

struct HandlerCall::CompiledRow {
  std::string op;
  ConstraintBuild::RowOp kind = ConstraintBuild::RowOp::Eq;
  bool dbg = false;  // debug lines are on (read once per row program)
  // Sides that are sums or scaled columns run by their plans (run_linear); a column or a number
  // alone by its node.
  bool left_linear = false, right_linear = false;
  // A side that is a number literal: its form, the same every run while the program holds.
  bool left_literal = false, right_literal = false;
  double left_k = 0.0, right_k = 0.0;
  // A side that is some other number (data, a field): read without its nodes' runs.
  bool left_number = false, right_number = false;
  std::unique_ptr<CompiledForm> left, right;
  CompiledValue l, r;
  // A name beside a boolean column (x[i] <= y[i]): where the name reads as a truth value (a 0/1
  // column or datum) the relation between truth values is the general path's; else the row is
  // linear. 0: the left side, 1: the right one, -1: no such name.
  int truth_guard = -1;
  // Sides compiled bare: the first row removes their parentheses in the node, as the constraint
  // branch does.
  Value node, bare_left, bare_right;
  void bare_sides() {
    if (node.is_none()) return;
    if (!bare_left.is_none()) node.set(kw::left, bare_left);
    if (!bare_right.is_none()) node.set(kw::right, bare_right);
    node = Value();
  }
};

namespace {

// Whether a text in node is one of names.
bool mentions(const Value& node, const std::vector<std::string>& names) {
  if (node.is_str()) return std::find(names.begin(), names.end(), node.as_str()) != names.end();
  if (node.is_dict()) {
    for (const auto& [k, v] : node.entries())
      if (mentions(v, names)) return true;
  } else if (node.is_sequence()) {
    for (const Value& v : node.items())
      if (mentions(v, names)) return true;
  }
  return false;
}

}  // namespace

// The domains of a loop's iterators when none reads a loop value of its own list and no name is
// bound twice: the general enumeration then visits exactly their product, in order. False where
// a domain cannot be taken here or the loop runs too often (the enumeration says so where it is).
bool fixed_domains(SciPyCSCCodeGenerator& g, const Value& iterators, const Value& outer,
                   std::vector<IterationDomain>& doms) {
  if (!iterators.is_list() || !outer.is_dict()) return false;
  std::vector<std::string> names;
  for (const Value& it : iterators.items()) {
    const Value n = it.is_dict() ? it.get(kw::iterator) : Value();
    if (!n.is_str() || outer.contains(n) || std::find(names.begin(), names.end(), n.as_str()) != names.end())
      return false;
    names.push_back(n.as_str());
  }
  doms = std::vector<IterationDomain>(names.size());  // filled in place: a domain may point into itself
  double combinations = 1;
  for (size_t k = 0; k < names.size(); ++k) {
    const Value& it = iterators[k];
    const Value rng = it.get(kw::range);
    if (!rng.is_dict() || mentions(rng, names)) return false;
    try {
      iteration_domain(g, it, outer, doms[k]);
    } catch (const PyError&) {
      return false;
    }
    const IterationDomain& d = doms[k];
    combinations *= d.is_range ? model_tree::span_count(d.lo, d.hi) : static_cast<double>(d.elems->size());
  }
  return !(combinations > model_tree::kMaxIterations);
}

std::unique_ptr<HandlerCall::CompiledRow> HandlerCall::compile_row(const Value& inner,
                                                                   const std::vector<std::string>& scope) {
  if (type_of(inner) != "constraint") return nullptr;
  const Value op = lookup(inner, kw::op);
  if (!op.is_str()) return nullptr;
  const std::string& o = op.as_str();
  if (o != "==" && o != "<=" && o != ">=" && o != "<" && o != ">") return nullptr;
  const Value left = lookup(inner, kw::left), right = lookup(inner, kw::right);
  if (!left.is_dict() || !right.is_dict()) return nullptr;
  // A side in parentheses (a dexpr's body) is compiled bare: no form before the constraint
  // branch's removal of them reads it otherwise, and the checks below hold for the bare sides.
  auto bare = [](Value side) {
    while (type_of(side) == "parenthesized_expression" && lookup(side, kw::expression).is_dict())
      side = lookup(side, kw::expression);
    return side;
  };
  if (const Value bl = bare(left), br = bare(right); !bl.is(left) || !br.is(right)) {
    Value stripped = inner.copy();
    stripped.set(kw::left, bl);
    stripped.set(kw::right, br);
    auto row = compile_row(stripped, scope);
    if (!row) return nullptr;
    row->node = inner;
    if (!bl.is(left)) row->bare_left = bl;
    if (!br.is(right)) row->bare_right = br;
    return row;
  }
  const bool var_left = ConstraintBuild::_is_var(left) && type_of(right) == "number";
  const bool bound_row = var_left || (ConstraintBuild::_is_var(right) && type_of(left) == "number");
  int truth_guard = -1;
  for (const Value* side : {&left, &right}) {
    // The constraint branch removes these parentheses in the node itself.
    if (type_of(*side) == "parenthesized_expression") return nullptr;
    if (_is_unbound_param_node(*side)) return nullptr;
    // A boolean variable on one side is a relation between truth values, unless the other side
    // is plainly no truth value: then it is a column like any other. A name there is decided per
    // row by its value.
    if (b_._is_boolean_var_node(*side)) {
      const Value& other = side == &left ? right : left;
      if (b_._is_boolean_var_node(other)) return nullptr;
      if (!ConstraintBuild::reify_refuses(other)) {
        const std::string_view ot = type_of(other);
        if ((ot != "name" && ot != "indexed_name") || (o != "<=" && o != ">=")) return nullptr;
        truth_guard = side == &left ? 1 : 0;
      }
    }
    // "x == e" with x a 0/1 column ties x to the truth of e; a number is no truth value.
    if (o == "==" && ConstraintBuild::_is_var(*side) && !bound_row) {
      const Value n = lookup(*side, type_of(*side) == "name" ? kw::value : kw::name);
      if (!n.is_str() || b_.may_name_integer_column(n.as_str())) return nullptr;
    }
  }
  if (ConstraintBuild::_weighted_bool_sum_early(left)) return nullptr;
  auto row = std::make_unique<CompiledRow>();
  row->op = o;
  row->kind = ConstraintBuild::row_op(o);
  row->dbg = module_logger().isEnabledFor(logging::DEBUG);
  row->truth_guard = truth_guard;
  row->left = CompiledForm::compile(self_, left, scope, env_, CompiledForm::Mode::Accumulate);
  if (!row->left) return nullptr;
  row->right = CompiledForm::compile(self_, right, scope, env_, CompiledForm::Mode::Accumulate);
  if (!row->right) return nullptr;
  row->left_linear = row->left->composite();
  row->right_linear = row->right->composite();
  row->left_literal = row->left->literal(row->left_k);
  row->right_literal = row->right->literal(row->right_k);
  row->left_number = row->left->number();
  row->right_number = row->right->number();
  return row;
}

// Runs a compiled row on the frame and stores it with every effect the general path has; false
// (nothing changed) where the iteration needs the general path.
bool HandlerCall::store_compiled_row(CompiledRow& row, CompiledFrame& frame) {
  auto side = [&](CompiledForm& f, CompiledValue& v, bool linear, bool literal, bool number, double k) {
    if (literal) {
      if (!f.holds()) return false;
      v.terms.clear();
      v.constant = k;
      return true;
    }
    if (number) {
      ColumnId col = 0;
      switch (f.read_leaf(frame, col, k)) {
        case CompiledForm::Leaf::Number:
          v.terms.clear();
          v.constant = k;
          return true;
        case CompiledForm::Leaf::Failed: return false;
        default: break;
      }
    }
    return linear ? f.run_linear(frame, v) : f.run(frame, v);
  };
  if (!side(*row.left, row.l, row.left_linear, row.left_literal, row.left_number, row.left_k) ||
      !side(*row.right, row.r, row.right_linear, row.right_literal, row.right_number, row.right_k))
    return false;
  if (row.truth_guard >= 0) {
    // What the relation between truth values would read as one: a 0/1 column, 0 or 1.
    const CompiledValue& v = row.truth_guard == 0 ? row.l : row.r;
    const auto& terms = v.terms.entries();
    if (terms.size() == 1 && terms[0].second == 1.0 && v.constant == 0.0 && b_.is_binary_column(terms[0].first))
      return false;
    if (terms.empty() && (v.constant == 0.0 || v.constant == 1.0)) return false;
  }
  row.bare_sides();
  b_.number_row(row.kind, row.op, row.l.terms.entries(), row.l.constant, row.r.terms.entries(), row.r.constant,
                row.dbg);
  return true;
}

bool HandlerCall::compiled_statement() {
  std::unique_ptr<CompiledRow> row;
  try {
    row = compile_row(constr_, {});
  } catch (const PyError&) {
    // whatever the checks could not read, the general path reads and reports
  }
  if (!row) return false;
  CompiledFrame frame;
  frame.slots.resize(std::max(row->left->frame_size(), row->right->frame_size()));
  if (!store_compiled_row(*row, frame)) {
    ++compiled_counts().general;
    return false;
  }
  ++compiled_counts().compiled;
  return true;
}

void HandlerCall::forall() {
  Value iterators = lookup(constr_, kw::iterators);
  Value index_constraint = lookup(constr_, kw::index_constraint);
  if (iterators.is_none()) throw self_._unsupported_type_error(Value("forall_constraint"), Value("missing iterators"));
  std::vector<Value> inner_constraints;
  if (constr_.contains(kw::constraint)) {
    inner_constraints.push_back(constr_.at(kw::constraint));
  } else if (constr_.contains(kw::constraints)) {
    inner_constraints = constr_.at(kw::constraints).items();
  } else {
    throw self_._unsupported_type_error(Value("forall_constraint"), Value("missing constraint(s)"));
  }
  // Later ranges may depend on earlier iterators and on the enclosing loops.
  const Value outer = env_.is_dict() ? env_ : Value::dict();

  // Rows of plain linear comparisons run as compiled programs; the enclosing loops' values and
  // this loop's iterators are the slots, in that order.
  std::vector<std::unique_ptr<CompiledRow>> compiled(inner_constraints.size());
  std::vector<std::unique_ptr<LogicProgram>> logic(inner_constraints.size());
  std::unique_ptr<CompiledForm> compiled_filter;
  CompiledValue filter_value;
  CompiledFrame frame;
  size_t first_slot = 0;
  bool any_compiled = false;
  if (compiled_forms_enabled() && iterators.is_list() && b_.depth + 1 < kMaxDepth) {
    std::vector<std::string> scope;
    bool names_ok = true;
    for (const auto& [k, v] : outer.entries()) {
      if (!k.is_str()) names_ok = false;
      else scope.push_back(k.as_str()), frame.slots.push_back(v);
    }
    first_slot = scope.size();
    for (const Value& it : iterators.items()) {
      const Value name = it.is_dict() ? it.get(kw::iterator) : Value();
      if (!name.is_str()) names_ok = false;
      else scope.push_back(name.as_str());
    }
    if (names_ok) {
      for (size_t i = 0; i < inner_constraints.size(); ++i) {
        try {
          compiled[i] = compile_row(inner_constraints[i], scope);
        } catch (const PyError&) {
          // whatever the checks could not read, the general path reads and reports
        }
        if (!compiled[i]) logic[i] = compile_logic(b_, inner_constraints[i], scope, outer);
        any_compiled = any_compiled || compiled[i] || logic[i];
      }
      if (!index_constraint.is_none())
        compiled_filter = CompiledForm::compile(self_, index_constraint, scope, outer, CompiledForm::Mode::Filter,
                                                self_._entry_mode().allow_symbolic_bool);
    }
    for (const auto& row : compiled)
      if (row) frame.slots.resize(std::max({frame.slots.size(), row->left->frame_size(), row->right->frame_size()}));
    for (const auto& p : logic)
      if (p) frame.slots.resize(std::max(frame.slots.size(), p->frame_size()));
    if (compiled_filter) frame.slots.resize(std::max(frame.slots.size(), compiled_filter->frame_size()));
  }
  const size_t n_its = iterators.is_list() ? iterators.size() : 0;
  const bool slotted = (any_compiled || compiled_filter) && first_slot + n_its <= frame.slots.size();
  // Runs with this loop's values in their slots.
  auto compiled_row = [&](CompiledRow& row) { return store_compiled_row(row, frame); };

  // One combination, its values in the slots when slotted; env_of() is the loop's environment.
  auto combination = [&](auto&& env_of) {
    bool decided = false;
    if (compiled_filter && slotted) {
      if (compiled_filter->run(frame, filter_value)) {
        ++compiled_counts().compiled;
        if (filter_value.constant == 0.0) return;
        decided = true;
      } else {
        ++compiled_counts().general;
      }
    }
    if (!decided && !index_constraint.is_none()) {
      const Value& env2 = env_of();
      // Comparisons over columns evaluate to text without their columns: the names tell it.
      if (self_._mentions_decision_variable(index_constraint, env2))
        throw SemanticError("Forall filter may not reference decision variables");
      // A filter that cannot be decided from data would silently widen or narrow the family.
      LinearForm cond = self_._eval_expr(index_constraint, env2);
      if (!cond.coeffs.empty()) throw SemanticError("Forall filter may not reference decision variables");
      if (cond.symbolic) throw SemanticError("Forall filter could not be evaluated: " + cond.constant.str());
      if (!cond.constant.truthy()) return;
    }
    for (size_t i = 0; i < inner_constraints.size(); ++i) {
      // An iteration the program cannot answer takes the general path from the start.
      if (any_compiled && compiled[i] && slotted) {
        if (compiled_row(*compiled[i])) {
          ++compiled_counts().compiled;
          continue;
        }
        ++compiled_counts().general;
      }
      if (any_compiled && logic[i] && slotted) {
        if (logic[i]->run(frame)) {
          ++compiled_counts().compiled;
          continue;
        }
        ++compiled_counts().general;
      }
      b_.handle_constraint(inner_constraints[i], env_of());
    }
  };
  auto general = [&](const Value& env2, const std::vector<Value>& idx) {
    if (slotted)
      for (size_t k = 0; k < idx.size(); ++k) frame.slots[first_slot + k] = idx[k];
    combination([&]() -> const Value& { return env2; });
  };

  // The combinations a filter may admit, as for_each_candidate gives them.
  const EvalMode mode = self_._entry_mode();
  if (auto n = narrow_by_field(self_, iterators, index_constraint, outer, mode)) {
    for_each_iteration_narrowed(self_, iterators, outer, &*n, general);
    return;
  }
  bool fast = slotted && (index_constraint.is_none() || compiled_filter);
  for (size_t i = 0; i < compiled.size(); ++i) fast = fast && (compiled[i] || logic[i]);
  std::vector<IterationDomain> doms;
  if (fast) fast = fixed_domains(self_, iterators, outer, doms);
  if (!fast) {
    self_._for_each_iteration(iterators, outer, general);
    return;
  }
  // Every program made and no domain following a loop value: the values go straight to the slots,
  // and the loop's environment is made only for an iteration that takes the general path.
  std::vector<Value> names;
  for (const Value& it : iterators.items()) names.push_back(it.get(kw::iterator));
  Value env;
  bool env_made = false;
  auto env_of = [&]() -> const Value& {
    if (!env_made) {
      env = outer.copy();
      for (size_t k = 0; k < n_its; ++k) env.set(names[k], frame.slots[first_slot + k]);
      env_made = true;
    }
    return env;
  };
  size_t runs = 1;
  for (const IterationDomain& d : doms)
    runs *= d.is_range ? static_cast<size_t>(model_tree::span_count(d.lo, d.hi)) : d.elems->size();
  bool any_logic = false;
  for (const auto& p : logic)
    if (p) p->expect(runs), any_logic = true;
  // A logic program reserves for the loop itself; rows alone are reserved here.
  GrowthReserve growth;
  for_each_combination(doms, frame.slots, first_slot, [&] {
    if (!any_logic) growth.step(b_, runs);
    env_made = false;
    combination(env_of);
  });
}

}  // namespace tessel::scipy
