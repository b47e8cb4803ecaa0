// State of one constraint build (_build_constraints) and the lowering operations that share it.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_CONSTRAINTS_BUILD_H
#define TESSEL_SCIPY_MATRIX_BACKEND_CONSTRAINTS_BUILD_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/model_tree/model_tree.h"
#include "tessel/model_tree/row_bounds.h"
#include "tessel/model_tree/strict_margin.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_matrix_backend/table/linear_form.h"
#include <cmath>
#include <limits>

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

namespace kw = model_tree::key;

// Coefficients and differences of at most this magnitude count as zero in the constraint rows.
inline constexpr double kZeroTol = 1e-12;

// Whether a bound of a form (its constant c included) passes 0 by more than the rounding of the
// sum can explain: 0.4 - 0.1 - 0.3 comes out as 5.6e-17, and x + y >= 0.4 holds at the bounds;
// at 5000000.004 the 0.004 is far beyond the rounding of doubles (1e-9), not within it.
inline bool surely_positive(double v, double c) { return v > 1e-6 + 1e-12 * std::fabs(c); }

// One kind of rows, compressed: row r holds the entries [row_ptr[r], row_ptr[r + 1]), entry k
// says data[k] stands in column cols[k]; rhs holds one right-hand side per row (an int stays an
// int); row_idx numbers the next row. Rows arrive in order, so an offset per row replaces a row
// number per entry, and the lists move into the script's matrices as they are.
struct RowTriplets {
  std::vector<int64_t> row_ptr{0};
  std::vector<int32_t> cols;
  std::vector<double> data;
  std::vector<Value> rhs;
  int64_t row_idx = 0;
};

// Sparse stand-in for the dense work row "[0.0] * len(var_names)": coefficients are summed per
// column in the order they come, and only the touched columns are visited.
class RowBuilder {
 public:
  void add(int64_t col, double v);
  bool empty() const { return touched_.empty(); }
  // The entries whose magnitude exceeds 1e-12, ascending by column (negated when asked); resets.
  // The list is the builder's own, valid until the next take.
  const std::vector<std::pair<int64_t, double>>& take(bool negate = false);
  void clear();

 private:
  std::vector<double> vals_;
  std::vector<char> mark_;
  std::vector<int64_t> touched_;
  std::vector<std::pair<int64_t, double>> out_;
};

class HandlerCall;
struct CompiledFrame;

// The comparison truth cache (logic_truth_keys.cpp): keys as flat token lists.
class TruthKeyTable {
 public:
  // The column under the key tokens[0, n), or -1.
  ColumnId find(const int64_t* tokens, size_t n) const { return find(tokens, n, hash_of(tokens, n)); }
  ColumnId find(const int64_t* tokens, size_t n, uint64_t hash) const;
  void insert(const int64_t* tokens, size_t n, ColumnId col) { insert(tokens, n, hash_of(tokens, n), col); }
  void insert(const int64_t* tokens, size_t n, uint64_t hash, ColumnId col);
  // find, and where it finds nothing insert(tokens, n, hash, col) at once: -1 then.
  ColumnId find_or_insert(const int64_t* tokens, size_t n, uint64_t hash, ColumnId col);
  size_t size() const { return used_; }
  size_t tokens() const { return arena_.size(); }
  // Room for this many keys and tokens in all, so that the table is sized once.
  void reserve(size_t keys, size_t tokens);
  static uint64_t hash_of(const int64_t* tokens, size_t n);
  // Fetches the place of a key ahead of its lookup.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<size_t>(hash) & (slots_.size() - 1)]);
  }

 private:
  // 16 bytes: the hash's high half tells most keys apart before the arena is read.
  struct Slot {
    uint32_t tag = 0;
    uint32_t length = 0;
    uint32_t offset = 0;
    int32_t col = -1;  // -1: empty
  };
  static uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  size_t probe(const int64_t* tokens, size_t n, uint64_t h) const;
  // The key's slot, entered with no column yet (col < 0) when it was not there; col is the
  // column it is to take, checked before a key is entered.
  Slot& enter(const int64_t* tokens, size_t n, uint64_t h, ColumnId col);
  void rehash(size_t slots);
  std::vector<int64_t> arena_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// What the logical forms keep beside the generator's caches, for as long as it lives.
struct LogicTiers {
  TruthKeyTable truths;
  // Columns of atoms whose structural cache entry holds a truth column: the column was not
  // binary when the atom was reified, so the entry differs from the column.
  std::unordered_set<ColumnId> atom_truth_columns;
};
LogicTiers& logic_tiers_of(SciPyCSCCodeGenerator& g);

// The bound pair [0, 1] of every auxiliary binary column.
inline const ColumnBounds& binary_bounds() {
  static const ColumnBounds kBinary{ColumnBound::of_int(0), ColumnBound::of_int(1)};
  return kBinary;
}

// The lowering state of one _build_constraints call. The script's names map as: eq.rows/cols/data/
// rhs/row_idx = A_eq_rows, A_eq_cols, A_eq_data, b_eq, eq_row_idx; ub.* likewise for A_ub_*.
struct ConstraintBuild {
  explicit ConstraintBuild(SciPyCSCCodeGenerator& gen);
  // Coefficients as both paths hold them: by column, in first-insertion order.
  using Entries = std::vector<CoeffMap::Entry>;

  SciPyCSCCodeGenerator& self;
  RowTriplets eq;
  RowTriplets ub;
  Value& subtree_var_cache;       // the generator's _bool_subtree_cache itself
  Value expr_memo = Value::dict();
  Value neg_cache = Value::dict();
  RowBuilder scratch;
  int depth = 0;  // nesting of handle_constraint calls

  // Stores one row: entries ascending by column, the right-hand side, and (unless the caller
  // advances it) the row counter.
  static void store_row(RowTriplets& kind, const std::vector<std::pair<int64_t, double>>& entries, Value rhs,
                        bool advance = true);
  // The same for the n terms term(0), ..., term(n - 1) (pairs of column and coefficient, the
  // columns ascending): the rows of one column and a flag are stored without a list between.
  template <class Term>
  static void store_row_of(RowTriplets& kind, size_t n, const Term& term, Value rhs, bool advance = true) {
    if (n && term(n - 1).first > INT32_MAX) too_many_columns();
    // One capacity step for both lists, not one check per entry and list.
    // The lists grow together: one capacity tells for both.
    if (kind.cols.size() + n > kind.cols.capacity()) grow_row_lists(kind, n);
    double largest = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const std::pair<int64_t, double> t = term(i);
      kind.cols.push_back(static_cast<int32_t>(t.first));
      kind.data.push_back(t.second);
      largest = std::max(largest, std::fabs(t.second));
    }
    end_row(kind, n, largest, rhs, advance);
  }
  // A row's end once its n entries are in (largest: their largest magnitude).
  [[gnu::always_inline]] static void end_row(RowTriplets& kind, size_t n, double largest, Value& rhs, bool advance) {
    // A coefficient that came to infinity would reach the solver as no number (the right-hand
    // sides are checked where the rows of the model are made).
    if (!(largest <= std::numeric_limits<double>::max())) [[unlikely]]
      infinite_row();
    // HiGHS holds a row to an absolute tolerance (1e-6): a row over coefficients of 1e-6 means
    // nothing to it (3 * 1e-6 <= 2.5e-6 passed, 2e-6 ended in a solve error). Such a row is scaled
    // by a power of two, exactly, to a largest coefficient between 1 and 2 (one of noise, below
    // 1e-9, is left as it is).
    if (model_tree::highs_row_scaled(largest) && rhs.is_number()) scale_last_row(kind, n, largest, rhs);
    kind.row_ptr.push_back(static_cast<int64_t>(kind.cols.size()));
    kind.rhs.push_back(std::move(rhs));
    if (advance) ++kind.row_idx;
  }
  // store_row_of for two terms c1 < c2, both columns, both nonzero: a column and a flag.
  static void store_two(RowTriplets& kind, int64_t c1, double v1, int64_t c2, double v2, Value rhs) {
    if (c2 > INT32_MAX) too_many_columns();
    if (kind.cols.size() + 2 > kind.cols.capacity()) grow_row_lists(kind, 2);
    kind.cols.push_back(static_cast<int32_t>(c1));
    kind.cols.push_back(static_cast<int32_t>(c2));
    kind.data.push_back(v1);
    kind.data.push_back(v2);
    end_row(kind, 2, std::max(std::max(0.0, std::fabs(v1)), std::fabs(v2)), rhs, true);
  }
  [[noreturn]] static void too_many_columns();
  [[noreturn]] static void infinite_row();
  static void grow_row_lists(RowTriplets& kind, size_t n);
  static void scale_last_row(RowTriplets& kind, size_t n, double largest, Value& rhs);
  // Whether the n terms at t ascend by column, each a column of the table and beyond after (a
  // column is beyond -1), each coefficient (times f) past kZeroTol: a row store_row_of takes as
  // it is.
  bool plain_terms(const std::pair<int64_t, double>* t, size_t n, double f = 1.0, int64_t after = -1) const {
    const auto cols = static_cast<int64_t>(self.var_names.size());
    for (size_t i = 0; i < n; ++i) {
      if (t[i].first <= after || t[i].first >= cols || !(std::fabs(f * t[i].second) > kZeroTol)) return false;
      after = t[i].first;
    }
    return true;
  }
  // The column of a coefficient-map key, nullopt when it names none (a nonzero term there is an
  // error for the caller); the text form looks a column key up in the column table.
  std::optional<ColumnId> column_of(ColumnId key) const {
    if (key < 0 || static_cast<size_t>(key) >= self.var_names.size()) return std::nullopt;
    return key;
  }
  std::optional<ColumnId> column_of(const std::string& key) const;
  // Whether a name or indexed name reads a declared parameter (never a column, whatever its key spells).
  bool names_parameter(const Value& node) const;
  // Adds a 0/1 column under base (made free by appending the first free counter); its id.
  ColumnId add_binary_column(const std::string& base);
  // The column's entries once its key is in var_indices.
  ColumnId push_binary_column(std::string key);

  // The row "lhs op rhs" of a plain linear comparison (coefficients in insertion order, numeric
  // constants), stored as the general constraint row stores it.
  void linear_row(const std::string& op, const std::vector<CoeffMap::Entry>& lhs, const Value& lhs_const,
                  const std::vector<CoeffMap::Entry>& rhs, const Value& rhs_const);
  // linear_row for the sides of a compiled row: float constants, op one of "==", "<=", ">=", "<"
  // and ">" read once by the caller (RowOp). The same rows without the per-row conversions.
  enum class RowOp : uint8_t { Eq, Le, Ge, Lt, Gt };
  static RowOp row_op(std::string_view op);
  void number_row(RowOp op, const std::string& op_text, const Entries& lhs, double lhs_const, const Entries& rhs,
                  double rhs_const, bool dbg);
  // Could a reference to name stand for an integer column (its key is name, or starts with name
  // and "_" or "[")? Scanned once per column, per name.
  bool may_name_integer_column(const std::string& name);
  struct KeyScan {
    size_t seen = 0;
    bool hit = false;
  };
  std::unordered_map<std::string, KeyScan> integer_key_scan;

  // Per-constraint handler (created per call as a HandlerCall).
  void handle_constraint(const Value& constr, const Value& env, const Value& constr_name_prefix = Value());

  // Truth columns of comparisons.
  LogicTiers& tiers;
  // The comparison truth cache; its size numbers the next truth column.
  std::optional<ColumnId> truth_find(const std::vector<int64_t>& key) const;
  void truth_put(const std::vector<int64_t>& key, ColumnId col);
  size_t truth_size() const;
  // The key of the comparison "d . x + c op 0" (op "<=", ">=", "==", "!=", "<" or ">"): what it
  // means, whichever text or path made it. The key of "every one of truths holds" beside them.
  void comparison_key(const std::string& op, const Entries& d, double c, std::vector<int64_t>& out);
  // The same with the operator's code (comparison_code) read once.
  void comparison_key(int64_t code, const Entries& d, double c, std::vector<int64_t>& out);
  static int64_t comparison_code(const std::string& op);
  void conjunction_key(std::vector<ColumnId> truths, std::vector<int64_t>& out);
  std::vector<int64_t> key_scratch;
  Entries key_terms;
  // A comment line of the script (none when no script is written).
  void comment_line(std::string_view line);
  // A new truth column "cmp_flag_<n>" (n from the cache size, pushed past taken keys).
  ColumnId new_truth_column();
  // m of them at once, named as m calls of new_truth_column name them while the cache grows by
  // one entry between calls from n0 entries; the first one's id.
  ColumnId new_truth_columns(size_t m, int64_t n0);
  // Rows making bkey the truth of "e . x + e0 op 0" (op "<=", ">=", "==" or "!=") with big-M M.
  // The big-M of each side of a difference d: up with d <= up, dn with d >= -dn wherever the
  // columns may go. A side without a finite bound takes BIG_M_DEFAULT beyond the constant, with the
  // warning, and is a wall.
  struct SideMs {
    double up = 0.0, dn = 0.0;
    bool up_wall = false, dn_wall = false;
  };
  SideMs big_m_sides(const Entries& d, double c);
  // The rows of the truth column bkey, its big-M sides from the bounds of "e . x + e0".
  void truth_rows(const std::string& op, ColumnId bkey, const Entries& e, double e0);
  // truth_rows of a one-column "<=" (le) or ">=" form like the last one; false (nothing done) otherwise.
  bool single_truth_rows(bool le, ColumnId bkey, const CoeffMap::Entry& t, double e0);
  // What truth_rows reads of a form (each nonzero term's coefficient, its column's bounds and
  // whether the column is whole, and the constant), bit for bit, and what it made of them: the
  // truth columns of one statement mostly repeat their forms' numbers. Kept only where making
  // them logged nothing.
  struct FormTerm {
    uint64_t coef = 0, lo = 0, hi = 0;
    uint32_t flags = 0;
    bool operator==(const FormTerm&) const = default;
  };
  struct TruthForm {
    std::vector<FormTerm> terms;
    uint64_t constant = 0;
    bool used = false;
    std::pair<std::optional<double>, std::optional<double>> bounds;  // a Bounds (declared further on)
    SideMs Ms;
    double gap = 0.0, gap_neg = 0.0;
    size_t hits = 0, misses = 0;
  };
  TruthForm truth_form_memo;
  FormTerm form_term(ColumnId key, double coef) const {
    FormTerm t;
    std::memcpy(&t.coef, &coef, sizeof coef);
    if (key < 0 || static_cast<size_t>(key) >= self.var_names.size()) return t;
    const auto c = static_cast<size_t>(key);
    t.flags = 1;
    if (c < self.integrality.size() && self.integrality[c] == 1) t.flags |= 2;
    if (c < self.bounds.size()) {
      const auto& [lo, hi] = self.bounds[c];
      if (lo.is_number())
        if (const double v = lo.as_float(); std::isfinite(v)) t.flags |= 4, std::memcpy(&t.lo, &v, sizeof v);
      if (hi.is_number())
        if (const double v = hi.as_float(); std::isfinite(v)) t.flags |= 8, std::memcpy(&t.hi, &v, sizeof v);
    }
    return t;
  }
  void view_form(const Entries& e, std::vector<FormTerm>& out) const {
    out.clear();
    for (const auto& [key, coef] : e)
      if (std::fabs(coef) > kZeroTol) out.push_back(form_term(key, coef));
  }
  bool same_form(const Entries& e, const std::vector<FormTerm>& terms) const {
    const FormTerm* t = terms.data();
    const FormTerm* const end = t + terms.size();
    for (const auto& [key, coef] : e) {
      if (std::fabs(coef) <= kZeroTol) continue;
      if (t == end || !(form_term(key, coef) == *t)) return false;
      ++t;
    }
    return t == end;
  }
  // left - right of a comparison node under env: (coefficients, constant).
  std::pair<CoeffMap, double> truth_difference(const Value& node, const Value& env);
  // The truth column of "d . x + c op 0" (op as comparison_key takes it), from the cache or made.
  ColumnId truth_of(const std::string& op, const Entries& d, double c);
  ColumnId _comparison_truth_var(const Value& node, const Value& env);
  void add_ub(const CoeffMap& row_coef_dict, Value rhs);
  std::optional<double> _ground_numeric_value(const Value& expr_node, const Value& env_local);
  static double _coerce_numeric(const Value& v);
  std::optional<std::vector<ColumnId>> _sum_comparison_truth_vars(const Value& sum_node, const Value& env_local);

  // ---- boolean-expression reification and the logical forms (logic_*.cpp) ----
  // A column as the lowering names it (the type _comparison_truth_var returns).
  using ColKey = ColumnId;
  // Text of a column for messages.
  std::string key_text(ColKey key) const { return column_key_text(self.var_names, key); }
  // The column of a variable reference under env, -1 when it names none.
  ColKey var_key(const Value& node, const Value& env);

  // Reification: a binary column equal to the truth of a boolean expression under env.
  ColKey _bool_expr_var(const Value& node, const Value& env);
  Value struct_key(const Value& n, const Value& env);
  std::pair<ColKey, int> _atomic_bool(const Value& node, const Value& env);
  ColKey _new_aux();
  int reify_depth = 0;
  // Linking rows over binary columns.
  void link_row(RowTriplets& kind, std::initializer_list<std::pair<ColKey, double>> terms, double rhs) {
    // Two terms in column order, the commonest link, go to the store at once.
    const std::pair<ColKey, double>* t = terms.begin();
    if (terms.size() == 2 && plain_terms(t, 2)) return store_two(kind, t[0].first, t[0].second, t[1].first, t[1].second, Value(rhs));
    terms_row(kind, t, terms.size(), Value(rhs));
  }
  void terms_row(RowTriplets& kind, const std::vector<std::pair<ColKey, double>>& terms, Value rhs);
  void terms_row(RowTriplets& kind, const std::pair<ColKey, double>* terms, size_t n, Value rhs);
  // Stores the terms of row_terms (columns, in arrival order) as the scratch builder gives them:
  // ascending by column, a repeated column summed in arrival order, |coefficient| > kZeroTol. A
  // short row is sorted in place, without the builder's arrays over every column.
  std::vector<std::pair<int64_t, double>> row_terms;
  void store_terms(RowTriplets& kind, Value rhs, bool advance = true);
  // row_terms so ordered, summed and sifted (negated when asked, after the sum): the list to
  // store, valid until the next row.
  const std::vector<std::pair<int64_t, double>>& merged_terms(bool negate = false);
  void link_xor(const ColKey& z, const ColKey& x, const ColKey& y);
  void link_and(const ColKey& z, const ColKey& l, const ColKey& r);
  void link_or(const ColKey& z, const ColKey& l, const ColKey& r);
  // The negation column of x (one per column and build).
  ColKey negate_column(const ColKey& x);
  // A column fixed to the truth value v (one per value and build).
  ColKey _fixed_truth(bool v);
  ColKey fixed_truths[2] = {-1, -1};
  // Truth column of an implication side: comparisons written as constraint nodes (strict ones
  // included) and comparisons with true/false too.
  ColKey reify_side(const Value& node, const Value& env);
  // While the build lives, the evaluator's "!=" between truth values is linked through it, and a
  // truth value over decision variables used as a number is reified through it.
  struct XorLink {
    explicit XorLink(ConstraintBuild& b);
    ~XorLink();
    XorLink(const XorLink&) = delete;
    XorLink& operator=(const XorLink&) = delete;
    SciPyCSCCodeGenerator& g;
  } xor_link{*this};

  // The constraint branch's view of one node: later forms see what earlier forms changed.
  struct Branch {
    HandlerCall& call;
    Value constr;
    Value env;
    Value left;
    Value right;
    Value op_sym_top;
    std::string op() const;  // the node's own op now, as text
  };
  // "1 == E", "lit != E", "(E) != (lit)", ... with E a logical operator: written as "E op lit"
  // with both sides bare, the shape the forms below read.
  static void literal_side_right(Value& constr);
  // Forms before the constraint branch; true when the form ended the call.
  bool form_bool_tree_literal(const Value& constr, const Value& env);
  // "E == F" or "E != F" with a logical operator on a side and no literal on either: both sides'
  // truth columns tied, or a linear side equal to the other's truth column.
  bool form_truth_equation(const Value& constr, const Value& env);
  void form_bool_inequation_prepass(const Value& constr, const Value& env);
  bool form_implies_literal(const Value& constr, const Value& env);
  void implication_branch(HandlerCall& call, const Value& constr, const Value& env);
  // A comparison between two expressions (not truth values), written as a constraint node.
  static bool is_comparison_constraint(const Value& n);
  // Forms of the constraint branch in their order; true when the form ended the call.
  bool form_weighted_sum_early(Branch& b);
  bool form_count_indicators(Branch& b);
  bool form_var_eq_count(Branch& b);
  bool form_bool_relations(Branch& b);
  bool form_var_eq_bool_expr(Branch& b);
  bool form_var_eq_sum_threshold(Branch& b);
  bool form_tree_vs_literal(Branch& b);
  bool form_bool_var_relation(Branch& b);
  bool form_weighted_sum(Branch& b);
  bool form_count_vs_number(Branch& b);
  bool form_var_eq_count_threshold(Branch& b);
  bool form_and_or_atoms(Branch& b);
  bool form_and_or_linear(Branch& b);
  // Shared by the counting and weighted-sum forms.
  std::vector<ColKey> count_truth_columns(const Value& sum_node, const Value& env);
  // A counted term reified as a whole: a logical operator, or "==" / "!=" between truth values.
  bool truth_count_term(const Value& inner) const;
  void count_threshold_rows(const ColKey& b, const std::vector<ColKey>& zs, double k);
  bool count_threshold_form(Branch& b, const Value& var_node, const Value& cmp_expr);
  void weighted_sum_rows(const Value& sum_node, const Value& weight_node, const Value& bool_node, const std::string& op,
                         double rhs, const Value& env);


  // ---- Logical lowering services: bounds and big-M, implication rows, boolean-structure and
  // counting helpers (logic_*.cpp). Helpers that a handler call nests take that call's env (and
  // rel_op where it matters) as arguments. ----

  // A column key, whatever type CoeffMap keys its entries by.
  using ColumnKey = std::remove_cvref_t<decltype(std::declval<const CoeffMap::Entry&>().first)>;
  // A bound pair (lower, upper); a side is absent when unbounded or unknown.
  using Bounds = std::pair<std::optional<double>, std::optional<double>>;
  // Linear form of an implication side: coefficients by column key and a constant.
  struct LinDiff {
    CoeffMap coeffs;
    double constant = 0.0;
  };
  // Answer of _detect_sum_of_comparisons (is_sum false: nothing else set).
  struct SumOfComparisons {
    bool is_sum = false;
    Value inner_cmp;
    Value k_val;
    std::vector<std::string> loop_vars;
    std::vector<std::vector<Value>> loop_ranges;
  };
  // Answer of _collect_sum: distinct boolean columns (first-seen order), how often each is
  // summed, and the constant.
  struct BoolSum {
    std::vector<ColumnKey> vars;
    std::vector<double> counts;
    Value c_off = Value(0);
  };
  // Answer of the weighted boolean sum recognisers.
  struct WeightedBoolSum {
    Value sum_node;
    Value weight_node;
    Value bool_node;
  };

  // Bounds the model's top-level linear rows imply (model_tree::RowBoundPass): the plain linear
  // statements are lowered ahead into pre_eq / pre_ub, their rows bound the columns, and every
  // big-M and margin reads the columns' bounds with those in. The statements' rows join the
  // store in their own place (splice_pre_lowered); the script keeps the declared bounds
  // (restore_declared_bounds). The pass waits for the first statement that may size anything
  // (lower_ahead_of_row_pass): the plain statements before it are lowered where they stand and
  // their rows read from the store, so that a model of plain rows alone is never classified.
  std::unique_ptr<model_tree::RowBoundPass> row_pass;
  struct PreLowered {
    size_t eq_b = 0, eq_e = 0, ub_b = 0, ub_e = 0;
    int64_t eq_adv = 0, ub_adv = 0;
    // The walls it made (wall_rows[wall_b, wall_e)), numbered from ub_idx0 in the rows ahead.
    size_t wall_b = 0, wall_e = 0;
    int64_t ub_idx0 = 0;
    bool done = false;
    bool moved = false;  // its rows came over with the whole store of statement 0's
  };
  std::vector<PreLowered> pre_lowered;
  RowTriplets pre_eq, pre_ub;
  std::vector<std::pair<size_t, std::pair<ColumnBounds, ColumnBounds>>> declared_bounds;  // (column, (before, derived))
  // The pass from statement `from` on, over the store's rows and the plain statements from there.
  void derive_row_bounds(const Value& constraints, size_t from = 0);
  // Before the pass: lowers statement k where it is a plain row (true), or runs the pass when it
  // may size something (false: the caller lowers it). After the pass: false.
  bool lower_ahead_of_row_pass(const Value& constraints, size_t k);
  bool row_pass_decided = false;
  // A top-level comparison without a margin stored through its compiled row: rows only.
  bool lower_compiled_row(const Value& constr);
  Value compiled_refused;  // the statement whose compiled form was tried and refused
  bool splice_pre_lowered(size_t statement);
  void restore_declared_bounds();
  // The interval a top-level row states for the form coeffs . x (no constant), where one of the
  // same columns with proportional coefficients was given.
  std::optional<std::pair<double, double>> row_form_range(const Entries& coeffs) const;
  // b intersected with row_form_range(coeffs) moved by constant.
  Bounds with_row_range(Bounds b, const Entries& coeffs, double constant) const;

  // The top-level constraint being lowered; big-M warnings name it, once per constraint.
  Value top_constraint;
  bool big_m_warned = false;
  void begin_top_constraint(const Value& constr);
  // Logs the one WARNING line of the current constraint: BIG_M_DEFAULT stands for an unbounded side.
  void note_big_m_default();
  // A big-M past 1e9 lets the solver's tolerances accept points that break the row: one WARNING
  // line of the current constraint says so. Returns M.
  bool big_m_large_warned = false;
  double note_big_m_size(double M);

  // Bounds of one column: its bounds entry, declared and narrowed by the single-variable bounds
  // the model states (_tighten_bounds_from_constraints, the one collection of them).
  Bounds column_bounds(const ColumnKey& key) const {
    if (key < 0 || static_cast<size_t>(key) >= self.var_names.size() || static_cast<size_t>(key) >= self.bounds.size())
      return {};
    const auto& [lo, hi] = self.bounds[static_cast<size_t>(key)];
    Bounds b;
    // An infinity recorded as a bound is no bound.
    if (lo.is_number())
      if (const double v = lo.as_float(); std::isfinite(v)) b.first = v;
    if (hi.is_number())
      if (const double v = hi.as_float(); std::isfinite(v)) b.second = v;
    return b;
  }
  // The bound of column key that caps cf * x from above (its upper bound for cf > 0, else its
  // lower) in u; false where that side is open.
  bool capping_bound(ColumnId key, double cf, double& u) const {
    u = 0.0;
    if (key < 0 || static_cast<size_t>(key) >= std::min(self.var_names.size(), self.bounds.size())) return false;
    const auto& [lo, hi] = self.bounds[static_cast<size_t>(key)];
    const ColumnBound& side = cf > 0 ? hi : lo;
    if (!side.is_number()) return false;
    u = side.as_float();
    return std::isfinite(u);
  }
  // Integer column whose bounds lie within [0, 1].
  bool is_binary_column(const ColumnKey& key) const {
    if (key < 0 || static_cast<size_t>(key) >= self.var_names.size()) return false;
    const auto c = static_cast<size_t>(key);
    if (c >= self.integrality.size() || self.integrality[c] != 1 || c >= self.bounds.size()) return false;
    const auto& [lo, hi] = self.bounds[c];
    // Whole sides compare as they are (as doubles they are finite and keep their order).
    const bool lo_ok = lo.is_int() ? lo.as_int() >= 0 : lo.is_number() && std::isfinite(lo.as_float()) && lo.as_float() >= 0.0;
    return lo_ok && (hi.is_int() ? hi.as_int() <= 1 : hi.is_number() && std::isfinite(hi.as_float()) && hi.as_float() <= 1.0);
  }
  // Interval of coeffs . x + constant over the column bounds (terms of magnitude <= 1e-12 skipped).
  Bounds form_bounds(const Entries& coeffs, double constant) const;
  Bounds form_bounds(const CoeffMap& coeffs, double constant) const { return form_bounds(coeffs.entries(), constant); }
  // An M with coeffs . x + constant <= M wherever the columns may go (0.0 at least); BIG_M_DEFAULT
  // with the warning when that side is unbounded.
  // sign -1 takes the form -coeffs . x + constant, as a negated copy of coeffs would.
  double upper_big_m(const Entries& coeffs, double constant, double sign = 1.0);
  double upper_big_m(const CoeffMap& coeffs, double constant) { return upper_big_m(coeffs.entries(), constant); }
  // Whether the last upper_big_m stood for a side without a finite bound.
  bool last_big_m_default = false;
  // After a ub row relaxed by a flag term of magnitude M whose last upper_big_m had no finite
  // bound: records it as a wall (rhs = rm * M + ...), as truth_rows records its sides.
  void note_wall_of_last_ub(double M, double rm) {
    if (last_big_m_default && ub.row_idx > 0)
      self.wall_rows.insert(self.wall_rows.end(), {static_cast<double>(ub.row_idx - 1), M, rm});
  }
  // The step between the values coeffs . x takes (model_tree::LatticeStep; 0: none).
  double lattice_step(const Entries& coeffs) const;
  // The last forms' steps: the forms of one statement repeat their coefficients row after row.
  struct LatticeMemo {
    std::vector<double> coeffs;  // the nonzero coefficients, in order
    double step = 0.0;
    bool used = false;
  };
  mutable LatticeMemo lattice_memo[16];
  mutable size_t lattice_last = 0;  // the memo the last form answered from
  mutable std::vector<double> lattice_coeffs;
  // Margin m of a strict comparison "s * coeffs . x + constant < 0" as "... + m <= 0" (s = sign,
  // +1 or -1): exact on the form's lattice, else model_tree::strict_gap, scaled to the row and
  // held within the room the bounds leave. For "coeffs . x + k > 0" take (coeffs, -k, -1).
  // flagged: the row stands beside a flag's big-M (model_tree::flag_gap_floor, held to half the
  // plain margin where the bounds leave room); false for a row of its own.
  double strict_margin(const Entries& coeffs, double constant, double sign = 1.0, bool flagged = true) const;
  double strict_margin(const CoeffMap& coeffs, double constant, double sign = 1.0, bool flagged = true) const {
    return strict_margin(coeffs.entries(), constant, sign, flagged);
  }
  // The same with the form's lattice step known; zero_bounds, when given, caches the bounds of
  // the form without its constant, which a margin off the lattice reads. side_m: the M of a
  // truth column that picks the side, where the bounds size it; the gap then outgrows what that
  // M hides (model_tree::side_flag_floor, held to ten plain margins where the bounds leave
  // room), since rounding such a column picks a side the point may not meet.
  double strict_margin_at(double step, const Entries& coeffs, double constant, double sign,
                          std::optional<Bounds>* zero_bounds = nullptr, bool flagged = true,
                          double side_m = 0.0) const;
  // The big-M of a difference whose bounds are lo_hi (both sides finite), with its warning.
  double big_m_of_bounds(double lo, double hi);
  SideMs big_m_sides(const Entries& d, double c, const Bounds& b);
  // The row "entries . x < r" (or "> r" when above) closed: r less (more) its gap.
  double strict_bound(const std::vector<std::pair<int64_t, double>>& entries, double r, bool above) const;

  // Bounds of a decision variable's declared type, or of a number literal.
  Bounds _var_bounds_safe(const Value& node) const;
  // Interval of a restricted linear expression (variable, number, unary minus, + and -, number
  // times variable); variable references resolve under env.
  Bounds _linear_bounds_safe(const Value& node, const Value& env = Value());
  // Big-M of a comparison {left, right} under env, from column bounds; BIG_M_DEFAULT with the
  // warning when a side is unbounded or the sides cannot be evaluated.
  double _big_m_for_comparison(const Value& comp, const Value& env = Value());
  // The same from the difference left - right: coefficients d and constant c.
  double big_m_of_difference(const Entries& d, double c);
  Bounds _infer_var_bounds(const ColumnKey& vname) const;
  static bool _is_linear_comparison(const Value& node);
  static std::vector<Value> _flatten_bool(const Value& node, std::string_view target_type);
  // flag = 1 forces the comparison (any of "<=", ">=", "==", "<", ">", "!=") under env.
  void _flagged_comparison_rows(const Value& comparison, const ColumnKey& flag, const Value& env);
  // At least one of the flags is 1.
  void _at_least_one_row(const std::vector<ColumnKey>& flags);
  // Rows of the disjunction / conjunction of comparisons, into the row store.
  void _linearize_or(const std::vector<Value>& comparisons, const Value& env = Value());
  void _expand_and(const std::vector<Value>& comparisons, const Value& env = Value());

  // Side columns of equation antecedents are numbered by this counter (a probe from 0 each time
  // would make n of them cost n squared).
  int64_t implication_sides = 0;
  // Implication flag "implication_flag_c<n>" (n from _impl_counter, pushed on past taken keys).
  ColumnKey _new_implication_flag();
  // Bounds of an implication side under env; (absent, absent) when it cannot be bounded.
  Bounds _bounds_expr(const Value& expr, const Value& env);
  // Implication normalization; conjuncts of a conjunctive antecedent are not asserted.
  std::pair<Value, Value> _normalize_implication_nodes(const Value& ant, const Value& cons, const Value& env);
  static Value _unwrap_bool_eq_true(const Value& node);
  static bool _is_true(const Value& x);
  // Linear forms of implication sides (sums and differences of variables and numbers).
  LinDiff _lin_imp(const Value& expr, const Value& env);
  LinDiff _diff_imp(const Value& left, const Value& right, const Value& env);
  // Consequent oriented to "form <= 0"; a strict consequent carries its margin in the constant.
  LinDiff _emit_consequent(const Value& cons_node, const std::string& op, const Value& env);
  LinDiff _diff_eq(const Value& left, const Value& right, const Value& env) { return _diff_imp(left, right, env); }
  // Antecedent rows: flag = 1 exactly where "left op right" holds (op "==", ">=", ">", "<=", "<"),
  // the boundary included; "==" gets two side binaries that force the flag where the sides meet.
  void _antecedent_rows(const ColumnKey& flag, const std::string& op, const Value& left, const Value& right,
                        const Value& env);
  // The same from the antecedent's difference a . x + k (left - right for "==", ">=" and ">",
  // right - left for "<=" and "<"), as both paths compute it.
  void antecedent_rows(const ColumnKey& flag, const std::string& op, const Entries& a, double k);
  // Consequent row from the oriented consequent "d . x + c <= 0" (the margin already in c).
  void consequent_row(const ColumnKey& flag, const Entries& d, double c);
  Entries negated_scratch;  // -a of antecedent_rows
  // The implication flag of an antecedent, with its rows: a linear comparison ("constraint" node,
  // as _antecedent_rows) or a conjunction of comparisons (flag = 1 where all of them hold).
  ColumnKey _antecedent_flag(const Value& ant, const Value& env);
  // Consequent row: flag = 1 forces the consequent; M is the upper bound of the whole difference.
  void _consequent_row(const ColumnKey& flag, const Value& cons_node, const std::string& op, const Value& env);
  // The comparison {type: binop, op, left, right, sem_type: boolean} that truth columns take.
  static Value comparison_node(const Value& op, const Value& left, const Value& right);
  // Puts coeffs into the scratch row; SemanticError for a nonzero term that names no column.
  void place_terms(const CoeffMap& coeffs);
  // One "<=" row coef_dict . x + flag_coef * flag <= rhs, counter advanced.
  // The one row adder of implications: coef_dict . x + flag_coef * flag <= rhs, every key checked
  // before anything is stored; advance false leaves the row counter to the caller.
  void _flag_row(const CoeffMap& coef_dict, const ColumnKey& flag, double flag_coef, Value rhs, bool advance = true) {
    _flag_row(coef_dict.entries(), flag, flag_coef, std::move(rhs), advance);
  }
  // The same over sign * coef_dict (sign 1 or -1).
  void signed_flag_row(const Entries& coef_dict, double sign, const ColumnKey& flag, double flag_coef, double rhs) {
    // One column before the flag, both terms nonzero: the row goes to the store at once.
    if (coef_dict.size() == 1) {
      const auto& [c, v] = coef_dict.front();
      if (c >= 0 && c < flag && flag < static_cast<ColumnKey>(self.var_names.size()) && std::fabs(v) > kZeroTol &&
          std::fabs(flag_coef) > kZeroTol)
        return store_two(ub, c, sign * v, flag, flag_coef, Value(rhs));
    }
    flag_row_of(coef_dict, sign, flag, flag_coef, Value(rhs), true);
  }
  // _flag_row over sign * coef_dict (sign 1 or -1).
  void flag_row_of(const Entries& coef_dict, double sign, const ColumnKey& flag, double flag_coef, Value rhs,
                   bool advance);
  // upper_big_m's answer for the upper side hi of a form (has: the side is bounded), with its
  // warnings.
  double upper_big_m_of(double hi, bool has);
  void _flag_row(const Entries& coef_dict, const ColumnKey& flag, double flag_coef, Value rhs, bool advance = true);

  // Operand predicates and single-variable patterns.
  static bool _is_var(const Value& n);
  static bool _is_num(const Value& n);
  static bool _is_zero_number(const Value& n);
  // The column of a variable reference under env (SemanticError "Variable '<key>' not indexed"
  // when it names none), and the key text it resolves to.
  ColumnKey _var_key(const Value& node, const Value& env);
  std::string _var_key_text(const Value& node, const Value& env);
  static Value _extract_var_eq_val(const Value& node, double val);
  static Value _is_var_eq_one(const Value& cnode);
  // Only strict forms (x > 0, 0 < x): x >= 0 holds at x = 0 and takes the general path.
  static Value _is_single_var_gt_zero(const Value& cnode);

  // Boolean-tree predicates.
  static Value _unwrap(Value node);
  static bool is_bool_lit(const Value& node);
  static bool _is_number_01(const Value& node);
  static bool is_num01(const Value& x) { return _is_number_01(x); }
  static bool _is_number_literal(const Value& node, std::initializer_list<double> vals);
  static bool is_var(const Value& x) { return _is_var(x); }
  static bool _is_atomic_bool(const Value& node);
  static bool _is_bool_tree(const Value& node);
  static bool is_bool_expr(const Value& e);
  // A truth value as an operand: a boolean expression or a boolean variable, also in parentheses.
  bool truth_operand(const Value& n) const;
  static bool _is_tautology_bool_aux(const std::string& op, const Value& r);

  // Boolean decision variables: by declaration, and by column (integer, bounds within [0, 1]).
  bool _is_boolean_var_node(const Value& node) const;
  bool _is_boolean_var(const Value& node) const { return _is_boolean_var_node(node); }
  bool _is_bool_dvar(const Value& n) const { return _is_boolean_var_node(n); }
  bool _is_decl_bool_var(const Value& node, const Value& env);
  // _bool_expr_var of node, or nothing when the expression cannot be reified (a SemanticError);
  // defined beside _bool_expr_var, with the reification.
  std::optional<ColumnKey> _try_expr(const Value& node, const Value& env);
  // The truth column of a name or indexed name (a boolean column, a 0/1 datum); nothing where it
  // is no truth value.
  std::optional<ColumnKey> name_truth_column(const Value& node, const Value& env);
  // True when _bool_expr_var refuses node at once, before it adds a column, a row or a cache
  // entry: a kind it never reifies (a number, arithmetic, "<=" between terms...) or an
  // AND, OR or NOT made only of such. Read from the node kinds alone; false when unsure.
  static bool reify_refuses(const Value& node);

  // Sums and counts of comparisons.
  static bool _is_simple_comparison(const Value& n);
  static bool _is_comparison(const Value& n);
  static bool _sum_of_comparisons(const Value& node);
  // "sum(...) (comparison) >= number" or "== number": the shape of a count of comparisons.
  static bool _is_count_of_comparisons(const Value& left, const Value& right, const Value& op);
  SumOfComparisons _detect_sum_of_comparisons(const Value& left, const Value& right, const Value& op_sym_top,
                                              const Value& env);
  std::optional<BoolSum> _collect_sum(const Value& node) const;
  // Binary column equal to the truth of any comparison ("<" and ">" as the complement of ">=" and
  // "<="), cached like the truth columns.
  ColumnKey _comparison_truth_column(const Value& node, const Value& env);

  // Weighted boolean sums.
  static std::optional<WeightedBoolSum> _weighted_bool_sum_early(const Value& node);
  static std::optional<WeightedBoolSum> _weighted_bool_sum(const Value& node);
  static bool _is_composite_boolean(const Value& expr_node);

  // Boolean relation emitters.
  static bool is_and_or(const Value& node);
  static std::vector<Value> flatten(const Value& op_node, std::string_view op_type);
  // (column key, polarity 1 or -1) of an atom v == 0/1; a column that is not binary is refused.
  std::pair<ColumnKey, int> resolve_var_and_polarity(const Value& atom, const Value& env);
  // The same without the error: nothing when the atom has no binary column (why, when asked,
  // receives the message resolve_var_and_polarity raises).
  std::optional<std::pair<ColumnKey, int>> var_and_polarity(const Value& atom, const Value& env,
                                                             std::string* why = nullptr);
  // One row relating two boolean columns under rel_op; "eq" or "ub" (the caller advances that counter).
  std::string _emit_bool_relation(const std::string& rel_op, const ColumnKey& lhs_var, const ColumnKey& rhs_var);
  void _emit_conj(const Value& node, const Value& env);
  std::vector<std::vector<Value>> _disjuncts(const Value& node_or) const;
};

// A forall's constraint of a logical form (an implication, a count of comparisons) decided once
// from its node kinds and run per iteration on typed data (logic_compiled.cpp). run is false,
// before anything was added, where the iteration must take the general path.
class LogicProgram {
 public:
  virtual ~LogicProgram() = default;
  virtual bool run(CompiledFrame& frame) = 0;
  size_t frame_size() const { return frame_size_; }
  // The number of runs the loop will make at most, told before the first (0: unknown).
  void expect(size_t runs) { expected_runs_ = runs; }

 protected:
  size_t frame_size_ = 0;
  size_t expected_runs_ = 0;
};
// Nothing when the constraint is no form the programs cover; scope: the enclosing loops' names
// and the forall's iterators, in slot order; env: the enclosing loops' binding.
std::unique_ptr<LogicProgram> compile_logic(ConstraintBuild& b, const Value& inner, const std::vector<std::string>& scope,
                                            const Value& env);

// One call of handle_constraint: its node, environment and implication flag.
class HandlerCall {
  friend class ConstraintBuild;  // lower_compiled_row runs a statement's compiled form alone

 public:
  HandlerCall(ConstraintBuild& build, Value constr, Value env);
  void run();

  // Missing-data guard.
  bool _is_unbound_param_node(const Value& node) const;
  // Implication row adders: one "<=" row coef_dict . x + flag_coef * flag <= rhs; the caller
  // advances ub_row_idx.
  void _add_row(const CoeffMap& coef_dict, double flag_coef, Value rhs);
  void _add_le(const CoeffMap& coef_dict, double flag_coef, Value rhs);

  ColumnId flag_name = -1;  // the implication's flag column
  std::string rel_op;

 private:
  void constraint_branch();
  void general_row(const Value& left, const Value& right);
  void forall();
  // The program of a forall's inner constraint when it is a plain linear comparison that no
  // earlier form would claim; nothing otherwise.
  struct CompiledRow;
  std::unique_ptr<CompiledRow> compile_row(const Value& inner, const std::vector<std::string>& scope);
  // A statement outside loops stored through its compiled row; false: the general path takes it.
  bool compiled_statement();
  bool store_compiled_row(CompiledRow& row, CompiledFrame& frame);

  ConstraintBuild& b_;
  SciPyCSCCodeGenerator& self_;
  Value constr_;
  Value env_;
};

// Python-like total order of key elements (numbers by value, texts by code point, tuples
// element-wise; kinds that do not compare ordered by a fixed kind rank).
int compare_key(const Value& a, const Value& b);

// What a loop adds to the table. After its first runs the rest of the loop is reserved at the
// rate they grew, so that no list doubles its way to its size (touching about twice that).
class GrowthReserve {
 public:
  void step(ConstraintBuild& b, size_t expected_runs) {
    if (runs_ > kProbe) return;
    if (runs_ == 0) at_start_ = sizes(b);
    if (runs_ == kProbe && expected_runs > 2 * kProbe) reserve(b, sizes(b), expected_runs - kProbe);
    ++runs_;
  }
  // Room, in the first run before it adds anything, for a loop whose runs each add about this
  // much: tables sized to what the earlier loops made would double at the first run's additions
  // and again at the probe.
  void ahead(ConstraintBuild& b, size_t expected_runs, size_t columns_per_run, size_t ub_rows_per_run,
             size_t ub_entries_per_run) {
    if (runs_ != 1 || expected_runs <= 2 * kProbe) return;
    const size_t most = std::max({columns_per_run, ub_rows_per_run, ub_entries_per_run});
    if (most == 0 || expected_runs > kMaxGrowth / most) return;
    SciPyCSCCodeGenerator& g = b.self;
    if (columns_per_run) columns(g, g.var_names.size(), g.var_names.size() + expected_runs * columns_per_run);
    rows(b.ub, b.ub.cols.size() + expected_runs * ub_entries_per_run, b.ub.rhs.size() + expected_runs * ub_rows_per_run);
  }

 private:
  static constexpr size_t kProbe = 8;
  // An estimate of more new elements than this reserves nothing.
  static constexpr size_t kMaxGrowth = size_t{1} << 25;
  struct Sizes {
    size_t eq_entries = 0, eq_rows = 0, ub_entries = 0, ub_rows = 0, columns = 0, lines = 0, truths = 0, tokens = 0;
  };
  static Sizes sizes(const ConstraintBuild& b) {
    const SciPyCSCCodeGenerator& g = b.self;
    return {b.eq.cols.size(), b.eq.rhs.size(), b.ub.cols.size(), b.ub.rhs.size(), g.var_names.size(),
            g.scipy_code_lines.size(), b.tiers.truths.size(), b.tiers.truths.tokens()};
  }
  // now plus the growth of the probe runs scaled to the runs left; 0 for no reservation.
  static size_t target(size_t start, size_t now, size_t left) {
    if (now <= start) return 0;
    const size_t per = now - start;
    if (left / kProbe > kMaxGrowth / per) return 0;
    return now + (per * left + kProbe - 1) / kProbe;
  }
  template <class V>
  static void grow(V& v, size_t want) {
    if (want > v.capacity()) v.reserve(std::max(want, v.capacity() + v.capacity() / 2));
  }
  static void rows(RowTriplets& r, size_t entries, size_t count) {
    grow(r.cols, entries);
    grow(r.data, entries);
    grow(r.rhs, count);
    if (count) grow(r.row_ptr, count + 1);
  }
  static void columns(SciPyCSCCodeGenerator& g, size_t now, size_t cols) {
    grow(g.var_names, cols);
    grow(g.bounds, cols);
    if (g.has_integrality) grow(g.integrality, cols);
    if (g.c.size() >= now) grow(g.c, cols);
    g.var_indices.reserve(cols);
  }
  void reserve(ConstraintBuild& b, const Sizes& now, size_t left) {
    SciPyCSCCodeGenerator& g = b.self;
    const Sizes& s = at_start_;
    rows(b.eq, target(s.eq_entries, now.eq_entries, left), target(s.eq_rows, now.eq_rows, left));
    rows(b.ub, target(s.ub_entries, now.ub_entries, left), target(s.ub_rows, now.ub_rows, left));
    if (const size_t cols = target(s.columns, now.columns, left)) columns(g, now.columns, cols);
    if (g.write_script) grow(g.scipy_code_lines, target(s.lines, now.lines, left));
    b.tiers.truths.reserve(target(s.truths, now.truths, left), target(s.tokens, now.tokens, left));
  }
  size_t runs_ = 0;
  Sizes at_start_;
};

}  // namespace tessel::scipy

#endif
