// The node kinds of compiled forms, each with its run over the slots of a frame: index nodes,
// value nodes (the evaluator's semantics), the loops of a sum and the accumulation nodes, and the
// state of a compiled loop. compiled_compiler.cpp makes them from a model tree; compiled_form.cpp
// runs the programs. Internal to the evaluation stage.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_EVALUATION_COMPILED_NODES_H
#define TESSEL_SCIPY_MATRIX_BACKEND_EVALUATION_COMPILED_NODES_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessel/model_tree/call_stop.h"
#include "tessel/model_tree/model_tree.h"
#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"
#include "tessel/scipy_matrix_backend/evaluation/eval_support.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/scipy_matrix_backend/sums/field_index.h"

namespace tessel::scipy {

// Base of the value nodes (the evaluator's semantics) and of the accumulation nodes.
class CompiledNode {
 public:
  virtual ~CompiledNode() = default;
  // out = the node's linear form (Evaluate) or its accumulation with sign 1.0 (Accumulate).
  virtual bool run(CompiledFrame& f, CompiledValue& out) = 0;
  bool vars = false;  // may carry coefficients
};

namespace compiled {

namespace kw = model_tree::key;
using model_tree::type_of;

inline constexpr int64_t kExactInt = int64_t{1} << 53;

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
inline bool index_of_value(const Value& v, Ix& out) {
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
    if (!t.is_sequence()) return false;
    const auto& items = t.items();
    if (pos >= items.size()) return false;
    const Value& e = items[pos];
    if (e.is_bool()) return false;
    return index_of_value(e, out);
  }
};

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
    out.terms.reset(col, 1.0);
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
  // Set when every index is a loop value over a range dimension: the slots, read directly while
  // they hold ints.
  std::vector<size_t> range_slots;
  // Set when every index is a field of a tuple loop value over a range dimension (start[p.after]):
  // the slot and the field's position, read directly while the fields hold ints.
  std::vector<std::pair<size_t, size_t>> range_fields;
  DvarRef() { vars = true; }
  void find_range_slots() {
    range_slots.clear();
    range_fields.clear();
    for (size_t i = 0; i < dims.size(); ++i) {
      const auto* s = dynamic_cast<const IdxSlot*>(dims[i].get());
      if (!s || !blk->dims[i].range) {
        range_slots.clear();
        break;
      }
      range_slots.push_back(s->slot);
    }
    for (size_t i = 0; i < dims.size(); ++i) {
      const auto* s = dynamic_cast<const IdxField*>(dims[i].get());
      if (!s || !blk->dims[i].range) {
        range_fields.clear();
        return;
      }
      range_fields.emplace_back(s->slot, s->pos);
    }
  }
  // The column that loop values over ranges name: 1 and col; -1 where one is out of its range;
  // 0 where one is no int (the general path).
  [[gnu::always_inline]] int range_column(const CompiledFrame& f, ColumnId& col) const {
    size_t offset = 0;
    for (size_t i = 0; i < range_slots.size(); ++i) {
      const Value& v = f.slots[range_slots[i]];
      const auto& d = blk->dims[i];
      if (!v.is_int() || !d.range) return 0;
      const int64_t k = v.as_int() - d.lo;
      if (k < 0 || static_cast<uint64_t>(k) >= d.size) return -1;
      offset += static_cast<size_t>(k) * d.stride;
    }
    col = blk->base + static_cast<ColumnId>(offset);
    return 1;
  }
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!range_slots.empty()) {
      ColumnId col = 0;
      if (const int r = range_column(f, col)) {
        if (r < 0) return false;
        out.terms.reset(col, 1.0);
        out.constant = 0.0;
        return true;
      }
    }
    return run_other(f, out);
  }
  // The other index kinds, apart: the loop values over ranges above need no stack frame.
  // The column that int fields of tuple loop values over ranges name, as range_column answers;
  // 0 where a field is no int (the general walk reads it).
  [[gnu::always_inline]] int field_column(const CompiledFrame& f, ColumnId& col) const {
    size_t offset = 0;
    for (size_t i = 0; i < range_fields.size(); ++i) {
      const Value& t = f.slots[range_fields[i].first];
      if (!t.is_sequence()) return 0;
      const auto& items = t.items();
      if (range_fields[i].second >= items.size()) return 0;
      const Value& v = items[range_fields[i].second];
      if (!v.is_int()) return 0;
      const auto& d = blk->dims[i];
      const int64_t k = v.as_int() - d.lo;
      if (k < 0 || static_cast<uint64_t>(k) >= d.size) return -1;
      offset += static_cast<size_t>(k) * d.stride;
    }
    col = blk->base + static_cast<ColumnId>(offset);
    return 1;
  }
  [[gnu::noinline]] bool run_other(CompiledFrame& f, CompiledValue& out) {
    if (!range_fields.empty()) {
      ColumnId col = 0;
      if (const int r = field_column(f, col)) {
        if (r < 0) return false;
        out.terms.reset(col, 1.0);
        out.constant = 0.0;
        return true;
      }
    }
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
    out.terms.reset(blk->base + static_cast<ColumnId>(offset), 1.0);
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
  // Set when every index is a loop value and every level is numbered: the slots, read directly
  // while they hold ints.
  std::vector<size_t> int_slots;
  // Set when every index is a field of a tuple loop value (d[p.before]) and every level is
  // numbered: the slot and the field's position, read directly while the fields hold ints.
  std::vector<std::pair<size_t, size_t>> int_fields;
  void find_int_slots() {
    int_slots.clear();
    int_fields.clear();
    for (size_t i = 0; i < idx.size(); ++i) {
      const auto* s = dynamic_cast<const IdxSlot*>(idx[i].get());
      if (!s || !dims[i].numbered) {
        int_slots.clear();
        break;
      }
      int_slots.push_back(s->slot);
    }
    for (size_t i = 0; i < idx.size(); ++i) {
      const auto* s = dynamic_cast<const IdxField*>(idx[i].get());
      if (!s || !dims[i].numbered) {
        int_fields.clear();
        return;
      }
      int_fields.emplace_back(s->slot, s->pos);
    }
  }
  // Straight down the data by n whole indices, index_at(i) each (nullptr: not whole): 1 with the
  // number in k, -1 no such entry (run fails), 0 an index that is not whole (the general walk of
  // run_other reads it).
  template <class IndexAt>
  [[gnu::always_inline]] int walk_whole(size_t n, IndexAt index_at, double& k) const {
    const Value* cur = &data;
    for (size_t i = 0; i < n; ++i) {
      const Value* v = index_at(i);
      if (!v) return 0;
      if (!cur->is_list()) return -1;
      const int64_t off = v->as_int() - dims[i].start;
      if (off < 0 || off >= static_cast<int64_t>(cur->size())) return -1;
      cur = &cur->items()[static_cast<size_t>(off)];
    }
    if (!cur->is_number()) return -1;
    k = cur->as_float();
    return 1;
  }
  // walk_whole by loop values.
  int read_int_slots(const CompiledFrame& f, double& k) const {
    return walk_whole(int_slots.size(), [&](size_t i) -> const Value* {
      const Value& v = f.slots[int_slots[i]];
      return v.is_int() ? &v : nullptr;
    }, k);
  }
  bool run(CompiledFrame& f, CompiledValue& out) override {
    if (!int_slots.empty()) {
      double k;
      if (const int r = read_int_slots(f, k)) {
        if (r < 0) return false;
        out.terms.clear();
        out.constant = k;
        return true;
      }
    }
    return run_other(f, out);
  }
  // The other index kinds, apart: the loop values above need no stack frame.
  [[gnu::noinline]] bool run_other(CompiledFrame& f, CompiledValue& out) {
    if (!int_fields.empty()) {
      // As the general walk below reads an int field: any other value takes that walk.
      double k;
      if (const int r = walk_whole(int_fields.size(),
                                   [&](size_t i) -> const Value* {
                                     const Value& t = f.slots[int_fields[i].first];
                                     if (!t.is_sequence()) return nullptr;
                                     const auto& items = t.items();
                                     if (int_fields[i].second >= items.size()) return nullptr;
                                     const Value& v = items[int_fields[i].second];
                                     return v.is_int() ? &v : nullptr;
                                   },
                                   k)) {
        if (r < 0) return false;
        out.terms.clear();
        out.constant = k;
        return true;
      }
    }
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
  // The field's number: false where the loop value has none.
  [[gnu::always_inline]] bool read(const CompiledFrame& f, double& k) const {
    const Value& t = f.slots[slot];
    if (!t.is_sequence()) return false;
    const auto& items = t.items();
    if (pos >= items.size()) return false;
    const Value& e = items[pos];
    if (!e.is_number()) return false;
    k = e.as_float();
    return true;
  }
  bool run(CompiledFrame& f, CompiledValue& out) override {
    double k;
    if (!read(f, k)) return false;
    out.terms.clear();
    out.constant = k;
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
    if (!v.is_sequence()) return nullptr;
    const auto& items = v.items();
    return pos < items.size() ? &items[pos] : nullptr;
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
  // The column of the loop value when it is the tuple after the last one found: 1 and col; -1
  // where the value is no tuple key (run fails); 0 otherwise (run looks it up).
  [[gnu::always_inline]] int next_column(const CompiledFrame& f, ColumnId& col) {
    const Value& t = f.slots[slot];
    if (!t.is_tuple() || (t.size() == 2 && t[0].is_dict())) return -1;
    if (!elements || next >= elements->size() || !t.is((*elements)[next])) return 0;
    col = base + static_cast<ColumnId>(next++);
    return 1;
  }
  bool run(CompiledFrame& f, CompiledValue& out) override {
    ColumnId col = 0;
    const int r = next_column(f, col);
    if (r < 0) return false;
    if (r == 0) {
      const Value& t = f.slots[slot];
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
    out.terms.reset(col, 1.0);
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

// A sum's filter that may pick elements of a set by a value (a field, the element itself): the
// enclosing loops' names and slots, from which each run takes the lookup's key, as the general
// path looks the matches up per call.
struct FieldLookup {
  SciPyCSCCodeGenerator* gen = nullptr;
  Value iterators, filter_node;
  std::vector<std::pair<Value, size_t>> enclosing;
  bool texts = false;  // the filter's texts compare with "=="
  std::optional<Narrowing> find(const CompiledFrame& f) const {
    if (!gen) return std::nullopt;
    Value env = Value::dict();
    for (const auto& [name, slot] : enclosing) env.set(name, f.slots[slot]);
    EvalMode mode = texts ? gen->_entry_mode() : EvalMode{};
    mode.allow_symbolic_bool = texts;
    return narrow_by_field(*gen, iterators, filter_node, env, mode);
  }
};

// The evaluator's sum: total[k] = total.get(k, 0.0) + v, constant + term constant.
struct EvalSum : CompiledNode {
  Loops loops;
  Node filter, body;
  CompiledValue t;
  FieldLookup lookup;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    const std::optional<Narrowing> nw = lookup.find(f);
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
    return loops.each(f, 0, term, nw ? &*nw : nullptr);
  }
};

// ---- accumulation nodes: (coefficients, const_ref) of _accumulate_sum_to_dict(expr, env, 1.0).
// A node whose result is scaled by sign into a fresh map, as the accumulation's add_scaled does.

inline void add_scaled(CompiledTerms& into, const CompiledTerms& from, double factor) {
  for (const auto& [k, v] : from.entries()) into.add(k, factor * v);
}

// A sum node: every term's entries added with sign 1.0.
struct AccSum : CompiledNode {
  Loops loops;
  Node filter, body;
  CompiledValue t;
  FieldLookup lookup;
  bool run(CompiledFrame& f, CompiledValue& out) override {
    const std::optional<Narrowing> nw = lookup.find(f);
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
    // Scaled by 1.0, the map is the operand's own: taken over, as t is scratch every run refills.
    out.terms.swap(t.terms);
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
    out.terms.swap(a.terms);  // a's entries scaled by 1.0: themselves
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

}  // namespace compiled

struct CompiledLoop::Impl {
  SciPyCSCCodeGenerator* gen = nullptr;
  Value outer;  // the enclosing loops' binding, the start of each handed-over iteration's env
  size_t columns = 0;
  std::vector<std::string> names;
  compiled::Loops loops;
  compiled::Node filter, body;
  CompiledFrame frame;
  CompiledValue value;
  // An iteration's start: Body where the summand is to run, Skip where the filter rules the
  // iteration out, General where the program cannot answer (the columns changed, the filter failed).
  enum class Admit { Body, Skip, General };
  Admit admit() {
    if (gen->var_names.size() != columns || gen->var_indices.size() != columns) return Admit::General;
    if (!filter) return Admit::Body;
    if (!filter->run(frame, value)) return Admit::General;
    return value.constant == 0.0 ? Admit::Skip : Admit::Body;
  }
  // An iteration the program cannot answer: fallback with the loop's own environment.
  void general(CompiledCounts& counts, const std::function<void(const Value& env)>& fallback) {
    ++counts.general;
    Value env = outer.copy();
    for (size_t k = 0; k < names.size(); ++k) env.set(Value(names[k]), frame.slots[loops.slots[k]]);
    fallback(env);
  }
};

struct CompiledSumLoops::Impl {
  SciPyCSCCodeGenerator* gen = nullptr;
  std::vector<std::string> scope;
  compiled::Loops loops;
  compiled::Node filter;
  CompiledValue value;
  size_t frame_size = 0;
};

}  // namespace tessel::scipy

#endif
