// Compiled forms: arithmetic over loop variables, parameters and dvar columns, compiled once per
// loop and run per iteration. Every operation mirrors the general path's (the accumulation's and
// the evaluator's) so that coefficients and constants come out bit for bit the same; whatever a
// program cannot answer exactly, it hands back to the general path.
#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <string_view>
#include <unordered_map>

#include "tessel/model_tree/call_stop.h"
#include "tessel/model_tree/iteration_limit.h"
#include "tessel/model_tree/model_tree.h"
#include "tessel/scipy_matrix_backend/sums/field_index.h"
#include "tessel/scipy_matrix_backend/evaluation/eval_support.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

// The generator's typed tables, read once when a program is made.
struct CompiledAccess {
  using G = SciPyCSCCodeGenerator;
  static G::NameBinding& binding(G& g, const std::string& n) { return g.binding_(n); }
  static const Value& decl(G& g, G::NameBinding& b, const Value& name) { return g.bound_decl_(b, name); }
  static bool may_name_column(G& g, G::NameBinding& b, const std::string& n) { return g.may_name_indexed_column_(b, n); }
  static model_tree::ListNumbering numbering(G& g, G::NameBinding& b, const Value& decl, size_t i) {
    return g.list_numbering_(b, decl, i);
  }
  static const G::DvarBlock* block(const G& g, const std::string& n) {
    auto it = g.dvar_blocks_.find(n);
    return it == g.dvar_blocks_.end() ? nullptr : &it->second;
  }
  static const G::TupleBlock* tuple_block(const G& g, const std::string& n) {
    auto it = g.tuple_blocks_.find(n);
    return it == g.tuple_blocks_.end() || !it->second.elements.is_list() ? nullptr : &it->second;
  }
};

namespace {

std::string_view switch_text() {
  const char* v = std::getenv("TESSEL_COMPILED_FORMS");
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

bool compiled_forms_enabled() {
  static const bool on = switch_text() != "0";
  return on;
}

bool compiled_forms_counting() {
  static const bool on = switch_text() == "count";
  return on;
}

CompiledCounts& compiled_counts() {
  static CompiledCounts c;
  return c;
}

// ---------------------------------------------------------------------------------------------
// Coefficient lists.

namespace {

constexpr size_t kScan = 8;
constexpr int64_t kExactInt = int64_t{1} << 53;

size_t slot_of(int64_t key, size_t mask) {
  uint64_t h = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (h >> 29)) & mask;
}

}  // namespace

void CompiledTerms::clear() {
  if (index_ == Index::Dense) {
    for (const auto& e : entries_) slots_[static_cast<size_t>(e.first)] = 0;
  } else if (index_ == Index::Hash) {
    const size_t mask = slots_.size() - 1;
    if (slots_.size() <= 16 * entries_.size()) {
      std::fill(slots_.begin(), slots_.end(), 0u);
    } else {
      // A table grown by an earlier, larger map: only this map's slots are freed.
      for (size_t i = 0; i < entries_.size(); ++i) {
        size_t h = slot_of(entries_[i].first, mask);
        while (slots_[h] != i + 1) h = (h + 1) & mask;
        slots_[h] = 0;
      }
    }
  }
  index_ = Index::Scan;
  max_key_ = -1;
  negative_ = false;
  entries_.clear();
}

long CompiledTerms::position(ColumnId key) const {
  switch (index_) {
    case Index::Scan:
      for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return static_cast<long>(i);
      return -1;
    case Index::Dense:
      if (key < 0 || static_cast<size_t>(key) >= slots_.size()) return -1;
      return static_cast<long>(slots_[static_cast<size_t>(key)]) - 1;
    case Index::Hash: break;
  }
  const size_t mask = slots_.size() - 1;
  for (size_t h = slot_of(key, mask); slots_[h] != 0; h = (h + 1) & mask)
    if (entries_[slots_[h] - 1].first == key) return static_cast<long>(slots_[h] - 1);
  return -1;
}

// Every entry into a free table: by key when the keys span at most four slots an entry, else
// hashed into four slots an entry or more.
void CompiledTerms::index_all() {
  const size_t n = entries_.size();
  const bool dense = !negative_ && static_cast<uint64_t>(max_key_) + 1 <= 4 * n;
  if (dense) {
    const size_t need = static_cast<size_t>(max_key_) + 1;
    if (slots_.size() < need) slots_.resize(std::max(need, 2 * slots_.size()), 0u);
    for (size_t i = 0; i < n; ++i) slots_[static_cast<size_t>(entries_[i].first)] = static_cast<uint32_t>(i + 1);
    index_ = Index::Dense;
    return;
  }
  const size_t size = slots_.size();
  if (size < 4 * n || (size & (size - 1)) != 0) {
    size_t cap = 64;
    while (cap < 4 * n) cap *= 2;
    std::vector<uint32_t>(cap, 0u).swap(slots_);
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < n; ++i) {
    size_t h = slot_of(entries_[i].first, mask);
    while (slots_[h] != 0) h = (h + 1) & mask;
    slots_[h] = static_cast<uint32_t>(i + 1);
  }
  index_ = Index::Hash;
}

void CompiledTerms::append(ColumnId key, double v) {
  entries_.emplace_back(key, v);
  max_key_ = std::max(max_key_, key);
  negative_ = negative_ || key < 0;
  const size_t n = entries_.size();
  if (n <= kScan) return;
  switch (index_) {
    case Index::Scan:
      // The table is free while not indexed: one big enough already serves.
      index_all();
      return;
    case Index::Dense:
      if (key >= 0 && static_cast<size_t>(key) < slots_.size()) {
        slots_[static_cast<size_t>(key)] = static_cast<uint32_t>(n);
        return;
      }
      if (key >= 0 && static_cast<uint64_t>(key) + 1 <= 4 * n) {
        slots_.resize(std::max(static_cast<size_t>(key) + 1, 2 * slots_.size()), 0u);
        slots_[static_cast<size_t>(key)] = static_cast<uint32_t>(n);
        return;
      }
      // Keys too far apart for slots by key: hashed from here on.
      std::vector<uint32_t>().swap(slots_);
      index_all();
      return;
    case Index::Hash: break;
  }
  if (n * 2 > slots_.size()) {
    std::vector<uint32_t>().swap(slots_);
    index_all();
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t h = slot_of(key, mask);
  while (slots_[h] != 0) h = (h + 1) & mask;
  slots_[h] = static_cast<uint32_t>(n);
}

void CompiledTerms::add(ColumnId key, double v) {
  long p = position(key);
  if (p >= 0) entries_[static_cast<size_t>(p)].second += v;
  else append(key, v);
}

void CompiledTerms::set(ColumnId key, double v) {
  long p = position(key);
  if (p >= 0) entries_[static_cast<size_t>(p)].second = v;
  else append(key, v);
}

void CompiledTerms::combine(ColumnId key, double v, bool sub) {
  long p = position(key);
  if (p >= 0) {
    double& cur = entries_[static_cast<size_t>(p)].second;
    cur = sub ? cur - v : cur + v;
  } else {
    append(key, sub ? 0.0 - v : 0.0 + v);
  }
}

void CompiledTerms::swap(CompiledTerms& o) noexcept {
  entries_.swap(o.entries_);
  slots_.swap(o.slots_);
  std::swap(index_, o.index_);
  std::swap(max_key_, o.max_key_);
  std::swap(negative_, o.negative_);
}

double CompiledTerms::get(ColumnId key) const {
  long p = position(key);
  return p >= 0 ? entries_[static_cast<size_t>(p)].second : 0.0;
}

void CompiledTerms::assign(const CompiledTerms& o) {
  clear();
  for (const auto& [k, v] : o.entries_) append(k, v);
}

// ---------------------------------------------------------------------------------------------
// Program nodes.

namespace {

namespace kw = model_tree::key;
using model_tree::type_of;

// An evaluated index: an integer or a text (the slot's own string, alive during the iteration).
struct Ix {
  bool is_int = true;
  int64_t i = 0;
  const std::string* s = nullptr;
  const Value* v = nullptr;  // the int or text value itself when one holds it
};

struct IdxNode {
  virtual ~IdxNode() = default;
  virtual bool ix(const CompiledFrame& f, Ix& out) const = 0;
};

// A loop value as _eval_index_expr reads it (whole reals as ints); other kinds need the general path.
bool index_of_value(const Value& v, Ix& out) {
  switch (v.kind()) {
    case Value::Kind::Int:
      out.is_int = true;
      out.i = v.as_int();
      out.v = &v;
      return true;
    case Value::Kind::Str:
      out.is_int = false;
      out.s = &v.as_str();
      out.v = &v;
      return true;
    case Value::Kind::Float: {
      Value n = detail::normalise_whole(v);
      if (!n.is_int()) return false;
      out.is_int = true;
      out.i = n.as_int();
      out.v = nullptr;
      return true;
    }
    default:
      return false;
  }
}

struct IdxSlot : IdxNode {
  size_t slot;
  explicit IdxSlot(size_t s) : slot(s) {}
  bool ix(const CompiledFrame& f, Ix& out) const override { return index_of_value(f.slots[slot], out); }
};

struct IdxConst : IdxNode {
  Value v;
  explicit IdxConst(Value c) : v(std::move(c)) {}
  bool ix(const CompiledFrame&, Ix& out) const override { return index_of_value(v, out); }
};

struct IdxBin : IdxNode {
  char op;
  std::unique_ptr<IdxNode> l, r;
  bool ix(const CompiledFrame& f, Ix& out) const override {
    Ix a, b;
    if (!l->ix(f, a) || !r->ix(f, b) || !a.is_int || !b.is_int) return false;
    const long double x = static_cast<long double>(a.i), y = static_cast<long double>(b.i);
    const long double res = op == '+' ? x + y : op == '-' ? x - y : x * y;
    if (res > static_cast<long double>(std::numeric_limits<int64_t>::max()) ||
        res < static_cast<long double>(std::numeric_limits<int64_t>::min()))
      return false;
    out.is_int = true;
    out.i = static_cast<int64_t>(res);
    out.v = nullptr;
    return true;
  }
};

struct IdxNeg : IdxNode {
  std::unique_ptr<IdxNode> v;
  bool ix(const CompiledFrame& f, Ix& out) const override {
    if (!v->ix(f, out) || !out.is_int || out.i == std::numeric_limits<int64_t>::min()) return false;
    out.i = -out.i;
    out.v = nullptr;
    return true;
  }
};

// A field of a tuple loop value used as an index (its position in the recorded tuple type).
struct IdxField : IdxNode {
  size_t slot, pos;
  IdxField(size_t s, size_t p) : slot(s), pos(p) {}
  bool ix(const CompiledFrame& f, Ix& out) const override {
    const Value& t = f.slots[slot];
    if (!t.is_sequence() || pos >= t.size()) return false;
    const Value& e = t[pos];
    if (e.is_bool()) return false;
    return index_of_value(e, out);
  }
};

// Names in scope, innermost last; the slot of name, or -1.
long find_slot(const std::vector<std::string>& scope, const Value& name) {
  if (!name.is_str()) return -1;
  for (size_t i = scope.size(); i-- > 0;)
    if (scope[i] == name.as_str()) return static_cast<long>(i);
  return -1;
}

// The index expressions that read the same as _eval_index_expr: literals, loop variables, + - *
// of integers, unary minus and parentheses.
std::optional<std::pair<size_t, size_t>> tuple_field(SciPyCSCCodeGenerator& g, const Value& e,
                                                    const std::vector<std::string>& scope);

std::unique_ptr<IdxNode> compile_index(const Value& d, const std::vector<std::string>& scope,
                                       SciPyCSCCodeGenerator* g = nullptr) {
  if (!d.is_dict()) return nullptr;
  const std::string_view t = type_of(d);
  if (g && (t == "field_access" || t == "field_access_index")) {
    auto p = tuple_field(*g, d, scope);
    if (!p) return nullptr;
    return std::make_unique<IdxField>(p->first, p->second);
  }
  if (t == "number_literal_index" || t == "number") {
    Value v = detail::normalise_whole(d.get(kw::value));
    if (!v.is_int()) return nullptr;
    return std::make_unique<IdxConst>(v);
  }
  if (t == "string_literal") {
    Value v = d.get(kw::value);
    if (!v.is_str()) return nullptr;
    return std::make_unique<IdxConst>(v);
  }
  if (t == "name_reference_index" || t == "name") {
    long s = find_slot(scope, d.get(t == "name" ? kw::value : kw::name));
    if (s < 0) return nullptr;
    return std::make_unique<IdxSlot>(static_cast<size_t>(s));
  }
  if (t == "parenthesized_expression") return compile_index(d.get(kw::expression), scope, g);
  if (t == "uminus") {
    auto n = std::make_unique<IdxNeg>();
    n->v = compile_index(d.get(kw::value), scope, g);
    if (!n->v) return nullptr;
    return n;
  }
  if (t == "binop") {
    const Value op = d.get(kw::op);
    if (!op.is_str() || (op.as_str() != "+" && op.as_str() != "-" && op.as_str() != "*")) return nullptr;
    auto n = std::make_unique<IdxBin>();
    n->op = op.as_str()[0];
    n->l = compile_index(d.get(kw::left), scope, g);
    n->r = compile_index(d.get(kw::right), scope, g);
    if (!n->l || !n->r) return nullptr;
    return n;
  }
  return nullptr;
}

}  // namespace

// Base of the value nodes (the evaluator's semantics) and of the accumulation nodes.
class CompiledNode {
 public:
  virtual ~CompiledNode() = default;
  // out = the node's linear form (Evaluate) or its accumulation with sign 1.0 (Accumulate).
  virtual bool run(CompiledFrame& f, CompiledValue& out) = 0;
  bool vars = false;  // may carry coefficients
};

namespace {

using Node = std::unique_ptr<CompiledNode>;

struct Num : CompiledNode {
  double v;
  explicit Num(double d) : v(d) {}
  bool run(CompiledFrame&, CompiledValue& out) override {
    out.terms.clear();
    out.constant = v;
    return true;
  }
};

// A loop variable read as a number (an int becomes its float).
struct SlotNum : CompiledNode {
  size_t slot;
  explicit SlotNum(size_t s) : slot(s) {}
  bool run(CompiledFrame& f, CompiledValue& out) override {
    const Value& v = f.slots[slot];
    if (!v.is_number()) return false;
    // An int a float cannot hold exactly compares by its own value where it stands in a filter.
    if (v.is_int() && (v.as_int() > kExactInt || v.as_int() < -kExactInt)) return false;
    out.terms.clear();
    out.constant = v.as_float();
    return true;
  }
};

// A filter's comparison of two numbers, and AND, OR and NOT of such truth values: 1.0 or 0.0.
struct Truth : CompiledNode {
  enum Op { Eq, Ne, Lt, Gt, Le, Ge, And, Or, Not } op;
  Node l, r;
  CompiledValue a, b;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!l->run(f, a) || (r && !r->run(f, b))) return false;
    const double x = a.constant, y = r ? b.constant : 0.0;
    bool v = false;
    switch (op) {
      case Eq: v = x == y; break;
      case Ne: v = x != y; break;  // a NaN differs from everything
      case Lt: v = x < y; break;
      case Gt: v = x > y; break;
      case Le: v = x <= y; break;
      case Ge: v = x >= y; break;
      case And: v = x != 0.0 && y != 0.0; break;
      case Or: v = x != 0.0 || y != 0.0; break;
      case Not: v = x == 0.0; break;
    }
    out.terms.clear();
    out.constant = v ? 1.0 : 0.0;
    return true;
  }
};

// A fixed column (a scalar dvar).
struct Column : CompiledNode {
  ColumnId col;
  explicit Column(ColumnId c) : col(c) { vars = true; }
  bool run(CompiledFrame&, CompiledValue& out) override {
    out.terms.clear();
    out.terms.set(col, 1.0);
    out.constant = 0.0;
    return true;
  }
};

// A column of a dvar block, by the positions of its indices.
struct DvarRef : CompiledNode {
  const SciPyCSCCodeGenerator::DvarBlock* blk;
  std::vector<std::unique_ptr<IdxNode>> dims;
  std::string text;
  // Per dimension by texts, the last text found and its position (held: its identity stays).
  std::vector<std::pair<Value, size_t>> memo;
  DvarRef() { vars = true; }
  bool run(CompiledFrame& f, CompiledValue& out) override {
    size_t offset = 0;
    if (memo.size() != dims.size()) memo.assign(dims.size(), {Value(), 0});
    for (size_t i = 0; i < dims.size(); ++i) {
      Ix x;
      if (!dims[i]->ix(f, x)) return false;
      const auto& d = blk->dims[i];
      size_t pos;
      if (d.range) {
        if (!x.is_int) return false;
        const int64_t k = x.i - d.lo;
        if (k < 0 || static_cast<uint64_t>(k) >= d.size) return false;
        pos = static_cast<size_t>(k);
      } else if (!x.is_int && x.v && memo[i].first.is(*x.v)) {
        pos = memo[i].second;
      } else if (!x.is_int && x.v && memo[i].second + 1 < d.values.size() && d.values[memo[i].second + 1].is(*x.v)) {
        pos = memo[i].second + 1;
        memo[i] = {*x.v, pos};
      } else if (!x.is_int && x.v && !d.values.empty() && d.values[0].is(*x.v)) {
        pos = 0;
        memo[i] = {*x.v, pos};
      } else {
        const std::string* t = x.s;
        if (x.is_int) {
          text = std::to_string(x.i);
          t = &text;
        }
        auto p = d.by_text.find(*t);
        if (p == d.by_text.end()) return false;
        pos = p->second;
        if (!x.is_int && x.v) memo[i] = {*x.v, pos};
      }
      offset += pos * d.stride;
    }
    out.terms.clear();
    out.terms.set(blk->base + static_cast<ColumnId>(offset), 1.0);
    out.constant = 0.0;
    return true;
  }
};

// A number of a parameter's list data, read level by level as the typed binding reads it.
struct ParamRef : CompiledNode {
  struct Dim {
    // Texts stand for their 1-based positions among the set's elements (first occurrence).
    const std::unordered_map<std::string_view, size_t>* positions = nullptr;
    bool numbered = false;  // counted from start (a list over a set of numbers is not covered)
    int64_t start = 1;
  };
  Value data;
  std::vector<std::unique_ptr<IdxNode>> idx;
  std::vector<Dim> dims;
  std::vector<std::unique_ptr<std::unordered_map<std::string_view, size_t>>> owned_positions;
  std::vector<Value> held_sets;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    const Value* cur = &data;
    for (size_t i = 0; i < idx.size(); ++i) {
      Ix x;
      if (!idx[i]->ix(f, x)) return false;
      const Dim& d = dims[i];
      int64_t pos;
      if (!x.is_int) {
        if (!d.positions) return false;
        auto p = d.positions->find(*x.s);
        if (p == d.positions->end()) return false;
        pos = static_cast<int64_t>(p->second);
      } else {
        pos = x.i;
      }
      if (!cur->is_list() || !d.numbered) return false;
      const int64_t off = pos - d.start;
      if (off < 0 || off >= static_cast<int64_t>(cur->size())) return false;
      cur = &cur->items()[static_cast<size_t>(off)];
    }
    if (!cur->is_number()) return false;
    out.terms.clear();
    out.constant = cur->as_float();
    return true;
  }
};

// A number of a parameter's keyed data (mappings, one level per index; no key of the top level
// is a tuple, so the probe by the whole index tuple never hits).
struct KeyedParamRef : CompiledNode {
  Value data;
  std::vector<std::unique_ptr<IdxNode>> idx;
  // Per level, the last lookup: an outer loop's key repeats over the inner loop's iterations.
  struct Memo {
    const Value* parent = nullptr;
    Value key;  // held: the identity compared stays this value's
    const Value* hit = nullptr;
    size_t at = SIZE_MAX;  // hit's entry position, SIZE_MAX when a hash lookup found it
  };
  std::vector<Memo> memo;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    const Value* hit = &data;
    if (memo.size() != idx.size()) memo.assign(idx.size(), Memo{});
    for (size_t k = 0; k < idx.size(); ++k) {
      Ix x;
      if (!idx[k]->ix(f, x) || !hit->is_dict()) return false;
      if (x.v) {
        Memo& m = memo[k];
        if (m.parent == hit && m.key.is(*x.v)) {
          hit = m.hit;
        } else {
          // The entry after the last one found, else the first: loops read keyed data in its
          // order, and a key equal to an entry's is that entry's (no two keys of a dict are
          // equal). Equal, not identical: the data's keys are texts of their own.
          const Value* parent = hit;
          const auto& es = parent->entries();
          size_t n = m.parent == parent ? m.at + 1 : 0;
          if (n < es.size() && es[n].first == *x.v) {
            hit = &es[n].second;
          } else if (n != 0 && !es.empty() && es[0].first == *x.v) {
            n = 0;
            hit = &es[0].second;
          } else {
            n = SIZE_MAX;
            hit = parent->find(*x.v);
          }
          if (hit) m = Memo{parent, *x.v, hit, n};
        }
      } else {
        hit = hit->find(Value(static_cast<long long>(x.i)));
      }
      if (!hit) return false;
    }
    if (!hit->is_number()) return false;
    out.terms.clear();
    out.constant = hit->as_float();
    return true;
  }
};

// l + r and l - r as the evaluator's add_or_sub: the left's map, then the right's entries.
struct AddSub : CompiledNode {
  bool sub;
  Node l, r;
  CompiledValue a, b;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!l->run(f, a) || !r->run(f, b)) return false;
    // The left's map is taken over, not copied: a is scratch that every run refills.
    out.terms.swap(a.terms);
    for (const auto& [k, v] : b.terms.entries()) out.terms.combine(k, v, sub);
    out.constant = sub ? a.constant - b.constant : a.constant + b.constant;
    return true;
  }
};

struct Mul : CompiledNode {
  Node l, r;
  CompiledValue a, b;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!l->run(f, a) || !r->run(f, b)) return false;
    const bool lvar = !a.terms.empty(), rvar = !b.terms.empty();
    if (lvar && rvar) return false;
    if (lvar) {
      const double k = b.constant;
      out.terms.swap(a.terms);
      out.terms.scale(k);
      out.constant = a.constant * k;
    } else if (rvar) {
      const double k = a.constant;
      out.terms.swap(b.terms);
      out.terms.scale(k);
      out.constant = b.constant * k;
    } else {
      out.terms.clear();
      out.constant = a.constant * b.constant;
    }
    return true;
  }
};

struct Div : CompiledNode {
  Node l, r;
  CompiledValue a, b;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!l->run(f, a) || !r->run(f, b)) return false;
    if (!b.terms.empty()) return false;
    const double divisor = b.constant;
    if (std::fabs(divisor) < 1e-12) return false;
    const double inv = 1.0 / divisor;
    out.terms.swap(a.terms);
    out.terms.scale(inv);
    out.constant = a.constant * inv;
    return true;
  }
};

struct Neg : CompiledNode {
  Node v;
  CompiledValue a;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!v->run(f, a)) return false;
    out.terms.clear();
    for (const auto& [k, c] : a.terms.entries()) out.terms.set(k, -c);
    out.constant = -a.constant;
    return true;
  }
};

// A field of a tuple loop value, by the field's position in its recorded tuple type; a number.
struct FieldNum : CompiledNode {
  size_t slot, pos;
  FieldNum(size_t s, size_t p) : slot(s), pos(p) {}
  bool run(CompiledFrame& f, CompiledValue& out) override {
    const Value& t = f.slots[slot];
    if (!t.is_sequence() || pos >= t.size()) return false;
    const Value& e = t[pos];
    if (!e.is_number()) return false;
    out.terms.clear();
    out.constant = e.as_float();
    return true;
  }
};

// An operand of "==" or "!=" as the comparison takes it: a loop value, a field of a tuple loop
// value or a literal (number or text).
struct Operand {
  enum Kind { Slot, Field, Literal } kind = Literal;
  size_t slot = 0, pos = 0;
  Value literal;
  const Value* get(const CompiledFrame& f) const {
    if (kind == Literal) return &literal;
    const Value& v = f.slots[slot];
    if (kind == Slot) return &v;
    if (!v.is_sequence() || pos >= v.size()) return nullptr;
    return &v[pos];
  }
};

// "==" and "!=" between numbers or between texts (texts equal by their characters); "==" between
// a text and a number is false where the mode lets texts compare at all.
struct Equality : CompiledNode {
  bool negate = false, texts = false;
  Operand l, r;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    const Value* a = l.get(f);
    const Value* b = r.get(f);
    if (!a || !b) return false;
    bool eq;
    if (a->is_str() && b->is_str()) {
      if (!negate && !texts) return false;
      eq = a->as_str() == b->as_str();
    } else if (a->is_number() && b->is_number()) {
      for (const Value* v : {a, b})
        if (v->is_int() && (v->as_int() > kExactInt || v->as_int() < -kExactInt)) return false;
      eq = a->as_float() == b->as_float();
    } else if ((a->is_str() && b->is_number()) || (a->is_number() && b->is_str())) {
      if (negate || !texts) return false;
      eq = false;
    } else {
      return false;
    }
    out.terms.clear();
    out.constant = eq != negate ? 1.0 : 0.0;
    return true;
  }
};

// The column of a dvar over a set of tuples, named by the tuple's text as the tuple-indexed
// access names it. A loop over the dvar's own set visits the very tuples its columns were made
// from, mostly in their order: the tuple after the last one found is tried first, by identity.
struct TupleDvarRef : CompiledNode {
  const ColumnIndex* columns;
  size_t slot;
  std::string prefix, key;
  const std::vector<Value>* elements = nullptr;  // of the dvar's tuple block: element k is column base + k
  ColumnId base = 0;
  size_t next = 0;
  TupleDvarRef() { vars = true; }
  bool run(CompiledFrame& f, CompiledValue& out) override {
    const Value& t = f.slots[slot];
    if (!t.is_tuple() || (t.size() == 2 && t[0].is_dict())) return false;
    ColumnId col;
    if (elements && next < elements->size() && t.is((*elements)[next])) {
      col = base + static_cast<ColumnId>(next++);
    } else {
      key.assign(prefix);
      key += t.repr();
      key += ']';
      auto it = columns->find(key);
      if (it == columns->end()) return false;
      col = it->second;
      if (elements && col >= base && static_cast<size_t>(col - base) < elements->size() &&
          t.is((*elements)[static_cast<size_t>(col - base)]))
        next = static_cast<size_t>(col - base) + 1;
    }
    out.terms.clear();
    out.terms.set(col, 1.0);
    out.constant = 0.0;
    return true;
  }
};

// cond ? a : b over data: the branch the condition's truth picks.
struct Conditional : CompiledNode {
  Node c, t, e;
  CompiledValue cv;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!c->run(f, cv) || !cv.terms.empty()) return false;
    return (cv.constant != 0.0 ? t : e)->run(f, out);
  }
};

// The slot and field position of tuple_var.field, the field found in the recorded tuple type
// that the access names.
std::optional<std::pair<size_t, size_t>> tuple_field(SciPyCSCCodeGenerator& g, const Value& e,
                                                    const std::vector<std::string>& scope) {
  const Value base = e.get(kw::base);
  const Value field = e.get(kw::field);
  if (!base.is_dict() || type_of(base) != "name") return std::nullopt;
  const long s = find_slot(scope, base.get(kw::value));
  const Value sem = base.get(kw::sem_type);
  if (s < 0 || !sem.truthy() || !g.has_tuple_types || !g.tuple_types.is_dict()) return std::nullopt;
  const Value* fields = g.tuple_types.find(sem);
  if (!fields || !fields->is_sequence()) return std::nullopt;
  const auto& fs = fields->items();
  for (size_t i = 0; i < fs.size(); ++i) {
    const Value* n = fs[i].is_dict() ? fs[i].find(kw::name) : nullptr;
    if (!n) return std::nullopt;
    if (*n == field) return std::make_pair(static_cast<size_t>(s), i);
  }
  return std::nullopt;
}

// The loops of one sum: one slot per iterator, domains taken when the program is made.
struct Loops {
  std::vector<size_t> slots;
  std::vector<const IterationDomain*> domains;
  std::vector<std::unique_ptr<IterationDomain>> owned;
  // A narrowed loop visits these positions of its domain only.
  std::vector<const std::vector<uint32_t>*> only;
  template <class Fn>
  bool each(CompiledFrame& f, size_t k, Fn& fn, const Narrowing* nw = nullptr) {
    if (k == slots.size()) {
      throw_if_call_stopped();  // a cancelled call ends here, not after all its iterations
      return fn();
    }
    const bool narrowed = nw && nw->iterator == k;
    const IterationDomain& dom = narrowed ? *nw->domain : *domains[k];
    Value& slot = f.slots[slots[k]];
    if (const std::vector<uint32_t>* pick = narrowed ? nw->positions : only[k]) {
      for (uint32_t p : *pick) {
        slot = (*dom.elems)[p];
        if (!each(f, k + 1, fn, nw)) return false;
      }
      return true;
    }
    if (dom.is_range) {
      if (dom.hi < dom.lo) return true;
      for (int64_t i = dom.lo;; ++i) {
        slot = Value(static_cast<long long>(i));
        if (!each(f, k + 1, fn, nw)) return false;
        if (i == dom.hi) break;
      }
      return true;
    }
    for (const Value& v : *dom.elems) {
      slot = v;
      if (!each(f, k + 1, fn, nw)) return false;
    }
    return true;
  }
};

// The evaluator's sum: total[k] = total.get(k, 0.0) + v, constant + term constant.
struct EvalSum : CompiledNode {
  Loops loops;
  Node filter, body;
  CompiledValue t;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    out.terms.clear();
    out.constant = 0.0;
    auto term = [&] {
      if (filter) {
        if (!filter->run(f, t)) return false;
        if (t.constant == 0.0) return true;
      }
      if (!body->run(f, t)) return false;
      for (const auto& [k, v] : t.terms.entries()) out.terms.combine(k, v, false);
      out.constant = out.constant + t.constant;
      return true;
    };
    return loops.each(f, 0, term);
  }
};

// ---- accumulation nodes: (coefficients, const_ref) of _accumulate_sum_to_dict(expr, env, 1.0).
// A node whose result is scaled by sign into a fresh map, as the accumulation's add_scaled does.

void add_scaled(CompiledTerms& into, const CompiledTerms& from, double factor) {
  for (const auto& [k, v] : from.entries()) into.add(k, factor * v);
}

// A sum node: every term's entries added with sign 1.0.
struct AccSum : CompiledNode {
  Loops loops;
  Node filter, body;
  CompiledValue t;
  // A filter that may pick tuples by a field: the enclosing loops' names and slots, from which
  // each run takes the lookup's key (the general path looks the matches up per call as well).
  SciPyCSCCodeGenerator* gen = nullptr;
  Value iterators, filter_node;
  std::vector<std::pair<Value, size_t>> enclosing;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    std::optional<Narrowing> nw;
    if (gen) {
      Value env = Value::dict();
      for (const auto& [name, slot] : enclosing) env.set(name, f.slots[slot]);
      EvalMode mode = gen->_entry_mode();
      mode.allow_symbolic_bool = true;
      nw = narrow_by_field(*gen, iterators, filter_node, env, mode);
    }
    out.terms.clear();
    double const_ref = 0.0;
    auto term = [&] {
      if (filter) {
        if (!filter->run(f, t)) return false;
        if (t.constant == 0.0) return true;
      }
      if (!body->run(f, t)) return false;
      for (const auto& [col, v] : t.terms.entries()) out.terms.add(col, 1.0 * v);
      const_ref += 1.0 * t.constant;
      return true;
    };
    if (!loops.each(f, 0, term, nw ? &*nw : nullptr)) return false;
    out.constant = const_ref;
    return true;
  }
};

// An evaluated operand (indexed names and the fallback kinds): its map scaled by 1.0.
struct AccEval : CompiledNode {
  Node v;
  CompiledValue t;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!v->run(f, t)) return false;
    out.terms.clear();
    add_scaled(out.terms, t.terms, 1.0);
    double const_ref = 0.0;
    const_ref += 1.0 * t.constant;
    out.constant = const_ref;
    return true;
  }
};

// A number or a loop variable: const_ref = 0.0 + 1.0 * value.
struct AccConst : CompiledNode {
  Node v;
  CompiledValue t;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!v->run(f, t)) return false;
    out.terms.clear();
    double const_ref = 0.0;
    const_ref += 1.0 * t.constant;
    out.constant = const_ref;
    return true;
  }
};

// A scalar dvar named by itself.
struct AccColumn : CompiledNode {
  ColumnId col;
  explicit AccColumn(ColumnId c) : col(c) { vars = true; }
  bool run(CompiledFrame&, CompiledValue& out) override {
    out.terms.clear();
    out.terms.add(col, 1.0 * 1.0);
    out.constant = 0.0;
    return true;
  }
};

// l + r and l - r: both accumulated with sign 1.0, then merged scaled by 1.0 and by the factor.
struct AccAddSub : CompiledNode {
  double factor;
  Node l, r;
  CompiledValue a, b;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!l->run(f, a) || !r->run(f, b)) return false;
    out.terms.clear();
    add_scaled(out.terms, a.terms, 1.0);
    add_scaled(out.terms, b.terms, 1.0 * factor);
    double const_ref = 0.0;
    const_ref += 1.0 * (a.constant + factor * b.constant);
    out.constant = const_ref;
    return true;
  }
};

// l + r and l - r where an operand is a sum node itself: the sums accumulated into maps of their
// own, the other operand evaluated, merged in the written order as _accumulate_binop_with_sum does.
struct AccBinSum : CompiledNode {
  bool plus = true, lsum = false, rsum = false;
  Node l, r;
  CompiledValue a, b;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!l->run(f, a) || !r->run(f, b)) return false;
    const double sign = 1.0;
    out.terms.clear();
    double const_ref = 0.0;
    auto merge = [&](const CompiledValue& t, double factor) {
      for (const auto& [k, v] : t.terms.entries()) out.terms.add(k, (sign * factor) * v);
      const_ref += (sign * factor) * t.constant;
    };
    auto fold = [&](const CompiledValue& t, bool subtracted) {
      for (const auto& [k, v] : t.terms.entries()) out.terms.add(k, subtracted ? sign * (-v) : sign * v);
      const_ref += (sign * (subtracted ? -1.0 : 1.0)) * t.constant;
    };
    if (lsum && rsum) {
      merge(a, 1.0);
      merge(b, plus ? 1.0 : -1.0);
    } else if (lsum) {
      merge(a, 1.0);
      fold(b, !plus);
    } else {
      fold(a, false);
      merge(b, plus ? 1.0 : -1.0);
    }
    out.constant = const_ref;
    return true;
  }
};

// ---- the compiler

class Compiler {
 public:
  Compiler(SciPyCSCCodeGenerator& g, const Value& env, std::vector<std::string> scope)
      : g_(g), env_(env), scope_(std::move(scope)), max_scope_(scope_.size()) {}

  size_t frame_size() const { return max_scope_; }

  Node accumulate(const Value& e) {
    if (!e.is_dict()) return nullptr;
    const std::string_view t = type_of(e);
    auto is_sum = [](const Value& o) { return o.is_dict() && type_of(o) == "sum"; };
    if (t == "sum") return sum<AccSum>(e);
    if (t == "binop" && (is_sum(e.get(kw::left)) || is_sum(e.get(kw::right)))) {
      const Value op = e.get(kw::op);
      if (!op.is_str() || (op.as_str() != "+" && op.as_str() != "-")) return nullptr;
      auto n = std::make_unique<AccBinSum>();
      n->plus = op.as_str() == "+";
      n->lsum = is_sum(e.get(kw::left));
      n->rsum = is_sum(e.get(kw::right));
      // A sum operand is accumulated (sign 1.0), any other operand evaluated.
      n->l = n->lsum ? sum<AccSum>(e.get(kw::left)) : evaluate(e.get(kw::left));
      n->r = n->rsum ? sum<AccSum>(e.get(kw::right)) : evaluate(e.get(kw::right));
      if (!n->l || !n->r) return nullptr;
      n->vars = n->l->vars || n->r->vars;
      return n;
    }
    if (t == "indexed_name") return wrap_eval(evaluate(e));
    if (t == "name") {
      const Value n = e.get(kw::value);
      if (find_slot(scope_, n) >= 0) return wrap_const(evaluate(e));
      if (auto col = scalar_column(n)) return std::make_unique<AccColumn>(*col);
      if (auto v = scalar_parameter(n)) return wrap_const(std::make_unique<Num>(*v));
      return nullptr;
    }
    if (t == "number") {
      const Value v = e.get(kw::value);
      if (!v.is_number()) return nullptr;
      return wrap_const(std::make_unique<Num>(v.as_float()));
    }
    if (t == "binop") {
      const Value op = e.get(kw::op);
      if (op.is_str() && (op.as_str() == "+" || op.as_str() == "-")) {
        auto n = std::make_unique<AccAddSub>();
        n->factor = op.as_str() == "+" ? 1.0 : -1.0;
        n->l = accumulate(e.get(kw::left));
        n->r = accumulate(e.get(kw::right));
        if (!n->l || !n->r) return nullptr;
        n->vars = n->l->vars || n->r->vars;
        return n;
      }
    }
    if (t == "parenthesized_expression") {
      // Scaled by 1.0 into a fresh map: the same as the evaluated inner accumulation.
      Node inner = accumulate(e.get(kw::expression));
      if (!inner) return nullptr;
      auto n = std::make_unique<AccEval>();
      n->vars = inner->vars;
      n->v = std::move(inner);
      return n;
    }
    return wrap_eval(evaluate(e));
  }

  Node evaluate(const Value& e) {
    if (!e.is_dict()) return nullptr;
    const std::string_view t = type_of(e);
    if (t == "number") {
      const Value v = e.get(kw::value);
      if (!v.is_number()) return nullptr;
      return std::make_unique<Num>(v.as_float());
    }
    if (t == "parenthesized_expression") return evaluate(e.get(kw::expression));
    if (t == "uminus") {
      auto n = std::make_unique<Neg>();
      n->v = evaluate(e.get(kw::value));
      if (!n->v) return nullptr;
      n->vars = n->v->vars;
      return n;
    }
    if (t == "binop") return binop(e);
    if (t == "sum") return sum<EvalSum>(e);
    if (t == "indexed_name") return reference(e);
    if (t == "field_access") {
      auto p = field_position(e);
      if (!p) return nullptr;
      return std::make_unique<FieldNum>(p->first, p->second);
    }
    if (t == "conditional") return conditional(e);
    if (t == "name") {
      const Value n = e.get(kw::value);
      if (long s = find_slot(scope_, n); s >= 0) return std::make_unique<SlotNum>(static_cast<size_t>(s));
      if (auto col = scalar_column(n)) return std::make_unique<Column>(*col);
      if (auto v = scalar_parameter(n)) return std::make_unique<Num>(*v);
      return nullptr;
    }
    return nullptr;
  }

 private:
  Node wrap_eval(Node v) {
    if (!v) return nullptr;
    auto n = std::make_unique<AccEval>();
    n->vars = v->vars;
    n->v = std::move(v);
    return n;
  }
  Node wrap_const(Node v) {
    if (!v || v->vars) return nullptr;
    auto n = std::make_unique<AccConst>();
    n->v = std::move(v);
    return n;
  }

  std::optional<ColumnId> scalar_column(const Value& n) const {
    if (!n.is_str()) return std::nullopt;
    auto it = g_.var_indices.find(n.as_str());
    if (it == g_.var_indices.end()) return std::nullopt;
    return it->second;
  }

  // A scalar parameter whose data is a number (or a truth value), read as the name resolution
  // reads it: its map companion first, then its own entry; nothing for any other kind of datum.
  std::optional<double> scalar_parameter(const Value& n) const {
    if (!n.is_str() || g_.var_indices.count(n.as_str())) return std::nullopt;
    if (g_.data_dict.find(Value(n.as_str() + "__map"))) return std::nullopt;
    const Value* v = g_.data_dict.find(n);
    if (!v || !(v->is_int() || v->is_float() || v->is_bool())) return std::nullopt;
    return v->as_float();
  }

  Node binop(const Value& e) {
    const Value op = e.get(kw::op);
    if (!op.is_str()) return nullptr;
    const std::string& o = op.as_str();
    if (o != "+" && o != "-" && o != "*" && o != "/") return nullptr;
    Node l = evaluate(e.get(kw::left));
    if (!l) return nullptr;
    Node r = evaluate(e.get(kw::right));
    if (!r) return nullptr;
    if (o == "+" || o == "-") {
      auto n = std::make_unique<AddSub>();
      n->sub = o == "-";
      n->vars = l->vars || r->vars;
      n->l = std::move(l);
      n->r = std::move(r);
      return n;
    }
    // Products of two forms with columns, and divisions by one, are the general path's errors.
    if (l->vars && r->vars) return nullptr;
    if (o == "/" && r->vars) return nullptr;
    if (o == "*") {
      auto n = std::make_unique<Mul>();
      n->vars = l->vars || r->vars;
      n->l = std::move(l);
      n->r = std::move(r);
      return n;
    }
    auto n = std::make_unique<Div>();
    n->vars = l->vars;
    n->l = std::move(l);
    n->r = std::move(r);
    return n;
  }

  // Does a bound expression read any name in scope (then its value changes with the loops)?
  bool reads_scope(const Value& node) const {
    if (node.is_dict()) {
      for (const auto& [k, v] : node.entries()) {
        if (v.is_str() && find_slot(scope_, v) >= 0) return true;
        if ((v.is_dict() || v.is_list()) && reads_scope(v)) return true;
      }
    } else if (node.is_list()) {
      for (const Value& v : node.items())
        if (reads_scope(v)) return true;
    }
    return false;
  }

  template <class SumNode>
  Node sum(const Value& e) {
    auto n = std::make_unique<SumNode>();
    const size_t depth = scope_.size();
    struct Restore {
      std::vector<std::string>& s;
      size_t d;
      ~Restore() { s.resize(d); }
    } restore{scope_, depth};
    if constexpr (std::is_same_v<SumNode, AccSum>) {
      const Value its = e.get(kw::iterators);
      const Value f = e.get(kw::index_constraint);
      if (f.is_dict() && field_index_enabled() && its.is_list()) {
        for (const Value& it : its.items()) {
          const Value rng = it.is_dict() ? it.get(kw::range) : Value();
          if (!rng.is_dict() || type_of(rng) == "range_specifier") continue;
          n->gen = &g_;
          n->iterators = its;
          n->filter_node = f;
          for (size_t k = 0; k < depth; ++k) n->enclosing.emplace_back(Value(scope_[k]), k);
          break;
        }
      }
    }
    if (!loops(e.get(kw::iterators), n->loops)) return nullptr;
    if (const Value f = e.get(kw::index_constraint); !f.is_none()) {
      // The accumulation's filters let texts compare; the evaluator's sums follow their mode.
      n->filter = filter(f, std::is_same_v<SumNode, AccSum>);
      if (!n->filter) return nullptr;
    }
    n->body = term(e.get(kw::expression));
    if (!n->body) return nullptr;
    n->vars = n->body->vars;
    return n;
  }

 public:
  // The loops of an iterator list, their variables pushed on the scope; false when a domain is
  // not fixed for the whole program or cannot be taken.
  bool loops(const Value& its, Loops& out, const Narrowing* narrowing = nullptr) {
    if (!its.is_list() || its.size() == 0) return false;
    for (const Value& it : its.items()) {
      if (!it.is_dict()) return false;
      const Value name = it.get(kw::iterator);
      const Value rng = it.get(kw::range);
      if (!name.is_str() || !rng.is_dict()) return false;
      // A range bound that follows a loop variable is taken per iteration by the general path.
      if (type_of(rng) == "range_specifier" && reads_scope(rng)) return false;
      if (narrowing && narrowing->iterator == out.slots.size()) {
        out.domains.push_back(narrowing->domain);
        out.only.push_back(narrowing->positions);
      } else {
        auto dom = std::make_unique<IterationDomain>();
        try {
          iteration_domain(g_, it, env_, *dom);
        } catch (const PyError&) {
          return false;
        }
        out.domains.push_back(dom.get());
        out.owned.push_back(std::move(dom));
        out.only.push_back(nullptr);
      }
      out.slots.push_back(scope_.size());
      scope_.push_back(name.as_str());
      max_scope_ = std::max(max_scope_, scope_.size());
    }
    double combinations = 1;
    for (const auto& d : out.domains)
      combinations *= d->is_range ? model_tree::span_count(d->lo, d->hi) : static_cast<double>(d->elems->size());
    model_tree::check_iterations(combinations);
    return true;
  }

  // A sum's filter over numbers (no decision variable, no truth value compared with "!=",
  // which would get a column of its own): its truth as 1.0 or 0.0.
  Node filter(const Value& f, bool texts) {
    Value bound = Value::dict();
    for (const std::string& n : scope_) bound.set(Value(n), Value());
    if (g_._mentions_decision_variable(f, bound)) return nullptr;
    const bool outer = texts_;
    texts_ = texts;
    Node n = truth(f);
    texts_ = outer;
    return n;
  }

  Node truth(const Value& e) {
    if (!e.is_dict()) return nullptr;
    const std::string_view t = type_of(e);
    if (t == "parenthesized_expression") return truth(e.get(kw::expression));
    auto n = std::make_unique<Truth>();
    if (t == "not") {
      n->op = Truth::Not;
      n->l = truth(e.get(kw::value));
      return n->l ? std::move(n) : nullptr;
    }
    if (t == "and" || t == "or") {
      n->op = t == "and" ? Truth::And : Truth::Or;
      n->l = truth(e.get(kw::left));
      n->r = truth(e.get(kw::right));
      return n->l && n->r ? std::move(n) : nullptr;
    }
    if (t != "binop") return nullptr;
    const Value op = e.get(kw::op);
    if (!op.is_str()) return nullptr;
    static const std::pair<const char*, Truth::Op> kOps[] = {{"==", Truth::Eq}, {"!=", Truth::Ne}, {"<", Truth::Lt},
                                                            {">", Truth::Gt},   {"<=", Truth::Le}, {">=", Truth::Ge}};
    const auto* hit = std::find_if(std::begin(kOps), std::end(kOps), [&](const auto& p) { return op.as_str() == p.first; });
    if (hit == std::end(kOps)) return nullptr;
    if (hit->second == Truth::Eq || hit->second == Truth::Ne) {
      if (Node q = equality(e.get(kw::left), e.get(kw::right), hit->second == Truth::Ne)) return q;
    }
    n->op = hit->second;
    // Operands are numbers: never a truth value (a comparison, a literal) themselves.
    for (const Value& side : {e.get(kw::left), e.get(kw::right)}) {
      const Value* core = &side;
      while (core && core->is_dict() && type_of(*core) == "parenthesized_expression") core = core->find(kw::expression);
      if (!core || !core->is_dict() || core->get(kw::sem_type) == Value("boolean")) return nullptr;
    }
    n->l = evaluate(e.get(kw::left));
    n->r = evaluate(e.get(kw::right));
    if (!n->l || !n->r || n->l->vars || n->r->vars) return nullptr;
    return n;
  }

  // A summand: comparisons and truth values counted as terms are the general path's.
  Node term(const Value& body) {
    const Value* core = &body;
    while (core && core->is_dict() && type_of(*core) == "parenthesized_expression") core = core->find(kw::expression);
    if (!core || !core->is_dict()) return nullptr;
    return evaluate(body);
  }

 private:
  // The slot and field position of tuple_var.field, the field found in the recorded tuple type
  // that the access names.
  std::optional<std::pair<size_t, size_t>> field_position(const Value& e) const { return tuple_field(g_, e, scope_); }

  bool operand(const Value& side, Operand& out) const {
    if (!side.is_dict()) return false;
    const std::string_view t = type_of(side);
    if (t == "name") {
      const long s = find_slot(scope_, side.get(kw::value));
      if (s < 0) return false;
      out.kind = Operand::Slot;
      out.slot = static_cast<size_t>(s);
      return true;
    }
    if (t == "field_access") {
      auto p = field_position(side);
      if (!p) return false;
      out.kind = Operand::Field;
      out.slot = p->first;
      out.pos = p->second;
      return true;
    }
    if (t == "string_literal" || t == "number") {
      const Value v = side.get(kw::value);
      if (t == "string_literal" ? !v.is_str() : !v.is_number()) return false;
      out.kind = Operand::Literal;
      out.literal = t == "number" ? Value(v.as_float()) : v;
      return true;
    }
    return false;
  }

  // "==" / "!=" of loop values, tuple fields and literals, numbers or texts.
  Node equality(const Value& left, const Value& right, bool negate) {
    auto n = std::make_unique<Equality>();
    if (!operand(left, n->l) || !operand(right, n->r)) return nullptr;
    if (n->l.kind == Operand::Literal && n->r.kind == Operand::Literal) return nullptr;
    n->negate = negate;
    n->texts = texts_;
    return n;
  }

  Node conditional(const Value& e) {
    auto n = std::make_unique<Conditional>();
    // The condition is evaluated in the caller's mode, in which texts may not compare.
    const bool outer = texts_;
    texts_ = false;
    const Value cond = e.get(kw::condition);
    n->c = truth(cond);
    if (!n->c) n->c = evaluate(cond);
    texts_ = outer;
    if (!n->c || n->c->vars) return nullptr;
    n->t = evaluate(e.get(kw::then_));
    n->e = evaluate(e.get(kw::else_));
    if (!n->t || !n->e) return nullptr;
    n->vars = n->t->vars || n->e->vars;
    return n;
  }

  // x[t] for a dvar over a set of tuples and a tuple loop value t.
  Node tuple_reference(const Value& e, const std::string& n, const Value& dims) {
    if (CompiledAccess::block(g_, n) || dims.size() != 1) return nullptr;
    const Value& d = dims[0];
    const std::string_view dt = type_of(d);
    if (dt != "name_reference_index" && dt != "name") return nullptr;
    const long s = find_slot(scope_, d.get(dt == "name" ? kw::value : kw::name));
    if (s < 0) return nullptr;
    const Value decl = g_._find_decl(e.get(kw::name));
    if (!decl.is_dict() || !decl.truthy() || type_of(decl) != model_tree::kind::dvar_indexed) return nullptr;
    const Value ddims = decl.get(kw::dimensions);
    if (!ddims.is_sequence() || ddims.size() != 1 || type_of(ddims[0]) != "named_set_dimension") return nullptr;
    const Value set_decl = g_._find_decl(ddims[0].get(kw::name));
    if (!set_decl.is_dict() || !set_decl.truthy()) return nullptr;
    const std::string_view st = type_of(set_decl);
    if (st != model_tree::kind::set_of_tuples && st != model_tree::kind::set_of_tuples_external) return nullptr;
    auto r = std::make_unique<TupleDvarRef>();
    r->columns = &g_.var_indices;
    r->slot = static_cast<size_t>(s);
    r->prefix = e.get(kw::name).str() + "[";
    if (const auto* tb = CompiledAccess::tuple_block(g_, n);
        tb && tb->decl.is(decl) && static_cast<size_t>(tb->base) + tb->elements.size() <= g_.var_names.size()) {
      r->elements = &tb->elements.items();
      r->base = tb->base;
    }
    return r;
  }

  Node reference(const Value& e) {
    const Value name = e.get(kw::name);
    const Value dims = e.get(kw::dimensions);
    if (!name.is_str() || !dims.is_list() || dims.size() == 0) return nullptr;
    if (g_.var_names.size() != g_.var_indices.size()) return nullptr;
    const std::string& n = name.as_str();
    if (Node t = tuple_reference(e, n, dims)) return t;
    std::vector<std::unique_ptr<IdxNode>> idx;
    for (const Value& d : dims.items()) {
      auto x = compile_index(d, scope_, &g_);
      if (!x) return nullptr;
      idx.push_back(std::move(x));
    }
    auto& b = CompiledAccess::binding(g_, n);
    const Value& decl = CompiledAccess::decl(g_, b, name);
    if (!decl.is_dict()) return nullptr;
    const std::string_view kind = type_of(decl);
    if (kind == model_tree::kind::dvar_indexed) {
      const auto* blk = CompiledAccess::block(g_, n);
      if (!blk || blk->dims.empty() || !blk->decl.is(decl) || blk->dims.size() != idx.size()) return nullptr;
      if (static_cast<size_t>(blk->base) + blk->count() > g_.var_names.size()) return nullptr;
      auto r = std::make_unique<DvarRef>();
      r->blk = blk;
      r->dims = std::move(idx);
      return r;
    }
    if (kind.substr(0, 9) != "parameter") return nullptr;
    if (CompiledAccess::may_name_column(g_, b, n)) return nullptr;
    const Value* val = g_.data_dict.find(Value(n + "__map"));
    if (!val) val = g_.data_dict.find(name);
    if (!val) return nullptr;
    const bool keyed = val->is_dict();
    if (!keyed && (!val->is_list() || !detail::mapping_of_pairs(*val).is_none())) return nullptr;
    const Value* ddims = decl.find(kw::dimensions);
    const bool remap = ddims && ddims->is_sequence() && ddims->size() == idx.size();
    if (ddims && ddims->is_sequence() && ddims->size() == 1 &&
        type_of((*ddims)[0]) == model_tree::kind::named_set_dimension) {
      const Value set_name = (*ddims)[0].get(kw::name);
      if (!set_name.is_str()) return nullptr;
      const std::string_view set_kind =
          type_of(CompiledAccess::decl(g_, CompiledAccess::binding(g_, set_name.as_str()), set_name));
      if (set_kind == model_tree::kind::set_of_tuples || set_kind == model_tree::kind::set_of_tuples_external)
        return nullptr;
    }
    if (keyed) {
      for (const auto& [k, v] : val->entries())
        if (k.is_tuple()) return nullptr;
      auto r = std::make_unique<KeyedParamRef>();
      r->data = *val;
      r->idx = std::move(idx);
      return r;
    }
    auto r = std::make_unique<ParamRef>();
    r->data = *val;
    r->idx = std::move(idx);
    r->dims.resize(r->idx.size());
    for (size_t i = 0; i < r->idx.size(); ++i) {
      ParamRef::Dim& d = r->dims[i];
      try {
        model_tree::ListNumbering num = CompiledAccess::numbering(g_, b, decl, i);
        if (!num.numeric_set.is_list()) {
          d.numbered = true;
          d.start = num.start;
        }
      } catch (const PyError&) {
        // a level read by an index the general path reads: it stays the general path's
      }
      if (!remap) continue;
      const Value& dd = (*ddims)[i];
      if (type_of(dd) != model_tree::kind::named_set_dimension) continue;
      const Value* elements = g_.data_dict.find(dd.get(kw::name));
      if (!elements || !elements->is_list()) continue;
      auto pos = std::make_unique<std::unordered_map<std::string_view, size_t>>();
      const auto& items = elements->items();
      for (size_t k = 0; k < items.size(); ++k)
        if (items[k].is_str()) pos->try_emplace(items[k].as_str(), k + 1);
      d.positions = pos.get();
      r->owned_positions.push_back(std::move(pos));
      r->held_sets.push_back(*elements);
    }
    return r;
  }

  SciPyCSCCodeGenerator& g_;
  Value env_;
  std::vector<std::string> scope_;
  size_t max_scope_;
  bool texts_ = false;  // texts may compare with "==" (the mode keeps symbolic truths)
};

}  // namespace

CompiledForm::~CompiledForm() = default;

std::unique_ptr<CompiledForm> CompiledForm::compile(SciPyCSCCodeGenerator& g, const Value& expr,
                                                    const std::vector<std::string>& scope, const Value& env,
                                                    Mode mode, bool texts) {
  if (!compiled_forms_enabled()) return nullptr;
  // Trace lines come from the general path only.
  if (module_logger().isEnabledFor(logging::DEBUG)) return nullptr;
  if (g.var_names.size() != g.var_indices.size()) return nullptr;
  Compiler c(g, env.is_dict() ? env : Value::dict(), scope);
  Node root;
  try {
    if (mode == Mode::Filter) {
      root = c.filter(expr, texts);
      if (!root) {
        // A filter that is a number (a parameter, arithmetic) admits where it is not zero.
        Value bound = Value::dict();
        for (const std::string& n : scope) bound.set(Value(n), Value());
        if (!g._mentions_decision_variable(expr, bound)) root = c.evaluate(expr);
        if (root && root->vars) root = nullptr;
      }
    } else {
      root = mode == Mode::Accumulate ? c.accumulate(expr) : c.evaluate(expr);
    }
  } catch (const PyError&) {
    return nullptr;
  }
  if (!root) return nullptr;
  std::unique_ptr<CompiledForm> f(new CompiledForm());
  f->root_ = std::move(root);
  f->frame_size_ = c.frame_size();
  f->gen_ = &g;
  f->columns_ = g.var_names.size();
  return f;
}

struct CompiledLoop::Impl {
  SciPyCSCCodeGenerator* gen = nullptr;
  Value outer;  // the enclosing loops' binding, the start of each handed-over iteration's env
  size_t columns = 0;
  std::vector<std::string> names;
  Loops loops;
  Node filter, body;
  CompiledFrame frame;
  CompiledValue value;
};

CompiledLoop::CompiledLoop() = default;
CompiledLoop::~CompiledLoop() = default;

std::unique_ptr<CompiledLoop> CompiledLoop::compile(SciPyCSCCodeGenerator& g, const Value& iterators,
                                                    const Value& filter, const Value& body, const Value& outer_env,
                                                    const Narrowing* narrowing) {
  if (!compiled_forms_enabled() || module_logger().isEnabledFor(logging::DEBUG)) return nullptr;
  if (g.var_names.size() != g.var_indices.size() || !iterators.is_list() || !outer_env.is_dict()) return nullptr;
  auto impl = std::make_unique<Impl>();
  std::vector<std::string> scope;
  for (const auto& [k, v] : outer_env.entries()) {
    if (!k.is_str()) return nullptr;
    scope.push_back(k.as_str());
    impl->frame.slots.push_back(v);
  }
  for (const Value& it : iterators.items()) {
    const Value name = it.is_dict() ? it.get(kw::iterator) : Value();
    if (!name.is_str()) return nullptr;
    // A name bound twice moves in the loop's environment as it is rebound.
    if (std::find(scope.begin(), scope.end(), name.as_str()) != scope.end()) return nullptr;
    for (const std::string& n : impl->names)
      if (n == name.as_str()) return nullptr;
    impl->names.push_back(name.as_str());
  }
  Compiler c(g, outer_env, scope);
  try {
    if (!c.loops(iterators, impl->loops, narrowing)) return nullptr;
    if (!filter.is_none()) {
      impl->filter = c.filter(filter, true);
      if (!impl->filter) return nullptr;
    }
    impl->body = c.term(body);
  } catch (const PyError&) {
    return nullptr;
  }
  if (!impl->body) return nullptr;
  impl->gen = &g;
  impl->columns = g.var_names.size();
  impl->outer = outer_env;
  impl->frame.slots.resize(c.frame_size());
  std::unique_ptr<CompiledLoop> out(new CompiledLoop());
  out->impl_ = std::move(impl);
  return out;
}

void CompiledLoop::each(const std::function<void(const CompiledValue&)>& fn,
                        const std::function<void(const Value& env)>& fallback) {
  Impl& m = *impl_;
  auto visit = [&] {
    const bool same = m.gen->var_names.size() == m.columns && m.gen->var_indices.size() == m.columns;
    if (same) {
      const bool decided = !m.filter || m.filter->run(m.frame, m.value);
      if (decided && m.filter && m.value.constant == 0.0) {
        ++compiled_counts().compiled;
        return true;
      }
      if (decided && m.body->run(m.frame, m.value)) {
        ++compiled_counts().compiled;
        fn(m.value);
        return true;
      }
    }
    ++compiled_counts().general;
    Value env = m.outer.copy();
    for (size_t k = 0; k < m.names.size(); ++k) env.set(Value(m.names[k]), m.frame.slots[m.loops.slots[k]]);
    fallback(env);
    return true;
  };
  m.loops.each(m.frame, 0, visit);
}

void CompiledForm::adopt_columns() {
  if (gen_->var_names.size() == gen_->var_indices.size()) columns_ = gen_->var_names.size();
}

struct CompiledSumLoops::Impl {
  SciPyCSCCodeGenerator* gen = nullptr;
  std::vector<std::string> scope;
  Loops loops;
  Node filter;
  CompiledValue value;
  size_t frame_size = 0;
};

CompiledSumLoops::CompiledSumLoops() = default;
CompiledSumLoops::~CompiledSumLoops() = default;

std::unique_ptr<CompiledSumLoops> CompiledSumLoops::compile(SciPyCSCCodeGenerator& g, const Value& iterators,
                                                            const Value& filter, const std::vector<std::string>& scope,
                                                            const Value& env) {
  if (!compiled_forms_enabled() || module_logger().isEnabledFor(logging::DEBUG)) return nullptr;
  if (!iterators.is_list()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->scope = scope;
  for (const Value& it : iterators.items()) {
    const Value name = it.is_dict() ? it.get(kw::iterator) : Value();
    if (!name.is_str()) return nullptr;
    // A name bound twice moves in the loop's environment as it is rebound.
    if (std::find(impl->scope.begin(), impl->scope.end(), name.as_str()) != impl->scope.end()) return nullptr;
    impl->scope.push_back(name.as_str());
  }
  Compiler c(g, env.is_dict() ? env : Value::dict(), scope);
  try {
    if (!c.loops(iterators, impl->loops)) return nullptr;
    if (!filter.is_none()) {
      impl->filter = c.filter(filter, true);
      if (!impl->filter) return nullptr;
    }
  } catch (const PyError&) {
    return nullptr;
  }
  impl->gen = &g;
  impl->frame_size = c.frame_size();
  std::unique_ptr<CompiledSumLoops> out(new CompiledSumLoops());
  out->impl_ = std::move(impl);
  return out;
}

bool CompiledSumLoops::each(CompiledFrame& frame, const std::function<bool()>& fn) {
  Impl& m = *impl_;
  if (frame.slots.size() < m.frame_size) frame.slots.resize(m.frame_size);
  auto visit = [&] {
    if (m.filter) {
      if (!m.filter->run(frame, m.value)) return false;
      if (m.value.constant == 0.0) return true;
    }
    return fn();
  };
  return m.loops.each(frame, 0, visit);
}

size_t CompiledSumLoops::frame_size() const { return impl_->frame_size; }

const std::vector<std::string>& CompiledSumLoops::inner_scope() const { return impl_->scope; }

bool CompiledForm::run(CompiledFrame& frame, CompiledValue& out) {
  if (gen_->var_names.size() != columns_ || gen_->var_indices.size() != columns_) return false;
  if (frame.slots.size() < frame_size_) frame.slots.resize(frame_size_);
  return root_->run(frame, out);
}

}  // namespace tessel::scipy
