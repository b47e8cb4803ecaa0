// Compiled forms: arithmetic over loop variables, parameters and dvar columns, compiled once per
// loop and run per iteration. Every operation mirrors the general path's (the accumulation's and
// the evaluator's) so that coefficients and constants come out bit for bit the same; whatever a
// program cannot answer exactly, it hands back to the general path.
// The node kinds are in compiled_nodes.h and their compiler in compiled_compiler.cpp; here are the
// switches, the coefficient lists and the runs of the programs.
#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "tessel/scipy_matrix_backend/evaluation/compiled_nodes.h"

namespace tessel::scipy {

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

constexpr size_t kScan = 8;  // CompiledTerms::kScanMax

size_t slot_of(int64_t key, size_t mask) {
  uint64_t h = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (h >> 29)) & mask;
}

}  // namespace

void CompiledTerms::clear_index() {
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

void CompiledTerms::add_slow(ColumnId key, double v) {
  long p = position(key);
  if (p >= 0) entries_[static_cast<size_t>(p)].second += v;
  else append(key, v);
}

void CompiledTerms::set(ColumnId key, double v) {
  long p = position(key);
  if (p >= 0) entries_[static_cast<size_t>(p)].second = v;
  else append(key, v);
}

void CompiledTerms::reset_slow(ColumnId key, double v) {
  clear();
  entries_.emplace_back(key, v);
  max_key_ = key > -1 ? key : -1;
  negative_ = key < 0;
}

void CompiledTerms::append_scan(ColumnId key, double v) {
  entries_.emplace_back(key, v);
  max_key_ = key > max_key_ ? key : max_key_;
  negative_ = negative_ || key < 0;
}

void CompiledTerms::combine_slow(ColumnId key, double v, bool sub) {
  long p = position(key);
  if (p >= 0) {
    double& cur = entries_[static_cast<size_t>(p)].second;
    cur = sub ? cur - v : cur + v;
  } else {
    append(key, sub ? 0.0 - v : 0.0 + v);
  }
}

double CompiledTerms::get(ColumnId key) const {
  long p = position(key);
  return p >= 0 ? entries_[static_cast<size_t>(p)].second : 0.0;
}

void CompiledTerms::assign(const CompiledTerms& o) {
  clear();
  for (const auto& [k, v] : o.entries_) append(k, v);
}

// The plan of run_linear: the tree's accumulation sums, columns, scaled columns and numbers as
// steps that do the nodes' operations in their order, the common leaves read in place; any other
// node is run as it is.
struct CompiledForm::Linear {
  enum class Res { Done, Failed, Other };  // Other: only the tree's run answers
  struct Step {
    enum Kind : uint8_t { Sum, Column, Scaled, Number, Node } kind = Node;
    // How a column is read: a DvarRef by loop values or by int fields of a tuple loop value over
    // range dimensions, a TupleDvarRef's next tuple, else its node's run.
    enum ColumnKind : uint8_t { BySlots, ByFields, ByTuple, ByRun } column = ByRun;
    // How a number is read: a literal, data by loop values, a tuple loop value's field, else its
    // node's run.
    enum NumberKind : uint8_t { Literal, ByParam, ByField, ByValue } number = ByValue;
    bool acc = false;        // accumulated (AccEval, AccConst): the constant is 0.0 + 1.0 * the node's
    bool num_first = false;  // Scaled: the number is Mul's left operand
    double factor = 1.0;     // Sum (AccAddSub): the right operand's factor
    size_t l = 0, r = 0;     // Sum: the operands' steps
    CompiledNode* col = nullptr;
    compiled::DvarRef* ref = nullptr;
    compiled::TupleDvarRef* tuple = nullptr;
    CompiledNode* num = nullptr;
    const compiled::ParamRef* param = nullptr;
    const compiled::FieldNum* field = nullptr;
    double value = 0.0;        // Literal
    CompiledNode* node = nullptr;  // Node: run as it is
    CompiledValue col_value, num_value, value_of_r;
  };
  std::vector<Step> steps;
  size_t root = 0;

  static bool is_column_node(CompiledNode* n) {
    return dynamic_cast<compiled::DvarRef*>(n) || dynamic_cast<compiled::TupleDvarRef*>(n) ||
           dynamic_cast<compiled::Column*>(n);
  }
  size_t add(Step s) {
    steps.push_back(std::move(s));
    return steps.size() - 1;
  }
  static void column_of(Step& s, CompiledNode* n) {
    s.col = n;
    if (auto* d = dynamic_cast<compiled::DvarRef*>(n)) {
      s.ref = d;
      // As DvarRef::run tries them: loop values over ranges, else int fields of tuple loop values.
      if (!d->range_slots.empty()) s.column = Step::BySlots;
      else if (!d->range_fields.empty()) s.column = Step::ByFields;
    } else if (auto* t = dynamic_cast<compiled::TupleDvarRef*>(n)) {
      s.tuple = t;
      s.column = Step::ByTuple;
    }
  }
  static void number_of(Step& s, CompiledNode* n) {
    s.num = n;
    if (auto* k = dynamic_cast<compiled::Num*>(n)) {
      s.number = Step::Literal;
      s.value = k->v;
    } else if (auto* p = dynamic_cast<compiled::ParamRef*>(n); p && !p->int_slots.empty()) {
      s.number = Step::ByParam;
      s.param = p;
    } else if (auto* f = dynamic_cast<compiled::FieldNum*>(n)) {
      s.number = Step::ByField;
      s.field = f;
    }
  }
  size_t leaf(Step::Kind kind, CompiledNode* n, bool acc) {
    Step s;
    s.kind = kind;
    s.acc = acc;
    if (kind == Step::Column) column_of(s, n);
    else number_of(s, n);
    return add(std::move(s));
  }
  // The step of a node (each node kind has one meaning, whichever mode made it).
  size_t make(CompiledNode* n) {
    if (auto* a = dynamic_cast<compiled::AccAddSub*>(n)) {
      Step s;
      s.kind = Step::Sum;
      s.factor = a->factor;
      s.l = make(a->l.get());
      s.r = make(a->r.get());
      return add(std::move(s));
    }
    if (dynamic_cast<compiled::DvarRef*>(n)) return leaf(Step::Column, n, false);
    if (dynamic_cast<compiled::Num*>(n) || dynamic_cast<compiled::ParamRef*>(n)) return leaf(Step::Number, n, false);
    if (auto* c = dynamic_cast<compiled::AccConst*>(n)) return leaf(Step::Number, c->v.get(), true);
    if (auto* e = dynamic_cast<compiled::AccEval*>(n)) {
      CompiledNode* v = e->v.get();
      if (!v->vars) return leaf(Step::Number, v, true);
      if (is_column_node(v)) return leaf(Step::Column, v, true);
      if (auto* m = dynamic_cast<compiled::Mul*>(v)) {
        const bool num_first = !m->l->vars && is_column_node(m->r.get());
        if (num_first || (!m->r->vars && is_column_node(m->l.get()))) {
          Step s;
          s.kind = Step::Scaled;
          s.acc = true;
          s.num_first = num_first;
          column_of(s, num_first ? m->r.get() : m->l.get());
          number_of(s, num_first ? m->l.get() : m->r.get());
          return add(std::move(s));
        }
      }
    }
    Step s;
    s.node = n;
    return add(std::move(s));
  }

  // The column node's one entry and constant, as its run gives them.
  [[gnu::always_inline]] static Res column(Step& s, CompiledFrame& f, ColumnId& col, double& coef, double& c) {
    coef = 1.0;
    c = 0.0;
    switch (s.column) {
      case Step::BySlots:
        if (const int r = s.ref->range_column(f, col)) return r > 0 ? Res::Done : Res::Failed;
        break;
      case Step::ByFields:
        if (const int r = s.ref->field_column(f, col)) return r > 0 ? Res::Done : Res::Failed;
        break;
      case Step::ByTuple:
        if (const int r = s.tuple->next_column(f, col)) return r > 0 ? Res::Done : Res::Failed;
        break;
      case Step::ByRun: break;
    }
    if (!s.col->run(f, s.col_value)) return Res::Failed;
    const auto& e = s.col_value.terms.entries();
    if (e.size() != 1) return Res::Other;
    col = e[0].first;
    coef = e[0].second;
    c = s.col_value.constant;
    return Res::Done;
  }
  // The number node's value, as its run gives it.
  [[gnu::always_inline]] static Res number(Step& s, CompiledFrame& f, double& k) {
    switch (s.number) {
      case Step::Literal: k = s.value; return Res::Done;
      case Step::ByParam: {
        // ParamRef::read_int_slots, in place.
        const compiled::ParamRef& p = *s.param;
        const int got = p.walk_whole(p.int_slots.size(), [&](size_t i) -> const Value* {
          const Value& v = f.slots[p.int_slots[i]];
          return v.is_int() ? &v : nullptr;
        }, k);
        if (got) return got > 0 ? Res::Done : Res::Failed;
        break;
      }
      case Step::ByField: return s.field->read(f, k) ? Res::Done : Res::Failed;
      case Step::ByValue: break;
    }
    if (!s.num->run(f, s.num_value)) return Res::Failed;
    if (!s.num_value.terms.empty()) return Res::Other;
    k = s.num_value.constant;
    return Res::Done;
  }
  [[gnu::always_inline]] static double accumulated(double c) {
    double const_ref = 0.0;
    const_ref += 1.0 * c;
    return const_ref;
  }
  // A Column, Number or Scaled step: term tells whether it has its one entry.
  [[gnu::always_inline]] static Res small(Step& s, CompiledFrame& f, bool& term, ColumnId& col, double& coef,
                                          double& c) {
    if (s.kind == Step::Number) {
      term = false;
      double k = 0.0;
      const Res r = number(s, f, k);
      c = s.acc ? accumulated(k) : k;
      return r;
    }
    term = true;
    if (s.kind == Step::Column) {
      const Res r = column(s, f, col, coef, c);
      if (s.acc) c = accumulated(c);
      return r;
    }
    // Scaled: Mul's operands in their order, the column's entry and constant scaled by the number.
    double k = 0.0;
    if (s.num_first)
      if (const Res r = number(s, f, k); r != Res::Done) return r;
    if (const Res r = column(s, f, col, coef, c); r != Res::Done) return r;
    if (!s.num_first)
      if (const Res r = number(s, f, k); r != Res::Done) return r;
    coef = coef * k;
    c = accumulated(c * k);
    return Res::Done;
  }
  // A step that is no Sum, into out.
  [[gnu::always_inline]] static Res leaf(Step& s, CompiledFrame& f, CompiledValue& out) {
    if (s.kind == Step::Node) return s.node->run(f, out) ? Res::Done : Res::Failed;
    bool term = false;
    ColumnId col = 0;
    double coef = 0.0, c = 0.0;
    if (const Res r = small(s, f, term, col, coef, c); r != Res::Done) return r;
    if (term) out.terms.reset(col, coef);
    else out.terms.clear();
    out.constant = c;
    return Res::Done;
  }
  Res eval(size_t i, CompiledFrame& f, CompiledValue& out) {
    Step& s = steps[i];
    if (s.kind != Step::Sum) return leaf(s, f, out);
    bool term = false;
    ColumnId col = 0;
    double coef = 0.0, c = 0.0;
    // AccAddSub: the left's map, the right's entries added scaled by 1.0 * factor.
    const double factor = s.factor, scale = 1.0 * factor;
    Step& ls = steps[s.l];
    Step& rs = steps[s.r];
    if (ls.kind != Step::Sum && ls.kind != Step::Node && rs.kind != Step::Sum && rs.kind != Step::Node) {
      // Two leaves: both read, then the map of their one or two entries made at once.
      bool term2 = false;
      ColumnId col2 = 0;
      double coef2 = 0.0, c2 = 0.0;
      if (const Res r = small(ls, f, term, col, coef, c); r != Res::Done) return r;
      if (const Res r = small(rs, f, term2, col2, coef2, c2); r != Res::Done) return r;
      if (term && term2 && col != col2) out.terms.reset(col, coef, col2, scale * coef2);
      else if (term && term2) out.terms.reset(col, coef + scale * coef2);
      else if (term) out.terms.reset(col, coef);
      else if (term2) out.terms.reset(col2, scale * coef2);
      else out.terms.clear();
      out.constant = accumulated(c + factor * c2);
      return Res::Done;
    }
    if (const Res r = eval(s.l, f, out); r != Res::Done) return r;
    const double lc = out.constant;
    if (rs.kind == Step::Sum || rs.kind == Step::Node) {
      if (const Res r = eval(s.r, f, s.value_of_r); r != Res::Done) return r;
      for (const auto& [k, v] : s.value_of_r.terms.entries()) out.terms.add(k, scale * v);
      c = s.value_of_r.constant;
    } else {
      if (const Res r = small(rs, f, term, col, coef, c); r != Res::Done) return r;
      if (term) out.terms.add(col, scale * coef);
    }
    out.constant = accumulated(lc + factor * c);
    return Res::Done;
  }
};

void CompiledForm::make_linear() {
  linear_made_ = true;
  auto plan = std::make_unique<Linear>();
  plan->root = plan->make(root_.get());
  // A plan of one node is the run itself.
  if (plan->steps[plan->root].kind != Linear::Step::Node) linear_ = std::move(plan);
  if (linear_) {
    Linear::Step& s = linear_->steps[linear_->root];
    leaf_ = s.kind == Linear::Step::Column || s.kind == Linear::Step::Number;
  }
}

bool CompiledForm::literal(double& k) {
  if (!linear_made_) make_linear();
  if (!linear_) return false;
  const Linear::Step& s = linear_->steps[linear_->root];
  if (s.kind != Linear::Step::Number || s.number != Linear::Step::Literal) return false;
  k = s.acc ? Linear::accumulated(s.value) : s.value;
  return true;
}

bool CompiledForm::number() {
  if (!linear_made_) make_linear();
  return linear_ && linear_->steps[linear_->root].kind == Linear::Step::Number;
}

bool CompiledForm::holds() const {
  return gen_->var_names.size() == columns_ && gen_->var_indices.size() == columns_;
}

bool CompiledForm::composite() {
  if (!linear_made_) make_linear();
  if (!linear_) return false;
  const auto kind = linear_->steps[linear_->root].kind;
  return kind == Linear::Step::Sum || kind == Linear::Step::Scaled;
}

bool CompiledForm::run_linear(CompiledFrame& frame, CompiledValue& out) {
  if (!linear_made_) make_linear();
  if (!linear_) return run(frame, out);
  if (!holds()) return false;
  if (frame.slots.size() < frame_size_) frame.slots.resize(frame_size_);
  Linear::Step& s = linear_->steps[linear_->root];
  switch (s.kind == Linear::Step::Sum ? linear_->eval(linear_->root, frame, out) : Linear::leaf(s, frame, out)) {
    case Linear::Res::Done: return true;
    case Linear::Res::Failed: return false;
    case Linear::Res::Other: break;
  }
  return root_->run(frame, out);
}

CompiledForm::Leaf CompiledForm::read_leaf(CompiledFrame& frame, ColumnId& col, double& k) {
  if (!linear_made_) make_linear();
  if (!leaf_) return Leaf::Run;
  Linear::Step* s = &linear_->steps[linear_->root];
  if (!holds()) return Leaf::Failed;
  if (frame.slots.size() < frame_size_) return Leaf::Run;
  Linear::Res r;
  if (s->kind == Linear::Step::Number) {
    r = Linear::number(*s, frame, k);
    if (r == Linear::Res::Done) {
      if (s->acc) k = Linear::accumulated(k);
      return Leaf::Number;
    }
  } else {
    double coef = 0.0, c = 0.0;
    r = Linear::column(*s, frame, col, coef, c);
    // The form of one term at 1.0 and constant 0.0 is a reference's own column.
    if (r == Linear::Res::Done) return coef == 1.0 && (s->acc ? Linear::accumulated(c) : c) == 0.0 ? Leaf::Column : Leaf::Run;
  }
  return r == Linear::Res::Failed ? Leaf::Failed : Leaf::Run;
}

CompiledForm::CompiledForm() = default;
CompiledForm::~CompiledForm() = default;

CompiledLoop::CompiledLoop() = default;
CompiledLoop::~CompiledLoop() = default;

void CompiledLoop::each(const std::function<void(const CompiledValue&)>& fn,
                        const std::function<void(const Value& env)>& fallback) {
  Impl& m = *impl_;
  CompiledCounts& counts = compiled_counts();
  auto visit = [&] {
    const Impl::Admit a = m.admit();
    if (a == Impl::Admit::Skip) {
      ++counts.compiled;
      return true;
    }
    if (a == Impl::Admit::Body && m.body->run(m.frame, m.value)) {
      ++counts.compiled;
      fn(m.value);
      return true;
    }
    m.general(counts, fallback);
    return true;
  };
  m.loops.each(m.frame, 0, visit);
}

namespace {

// The summands whose columns add_each reads without the runs of their nodes: a column reference
// by loop values over ranges, alone or times a number, and the sum or difference of two such.
// Each step does the operations of the nodes' runs in their order, so that the coefficients and
// constants are theirs bit for bit.
struct FastTerm {
  enum Kind { Ref, Scaled, Pair } kind = Ref;
  const compiled::DvarRef* ref = nullptr;
  CompiledNode* factor = nullptr;  // Scaled: the number's node
  const compiled::ParamRef* param = nullptr;  // the factor when it reads data by loop values
  bool factor_first = false;       // Scaled: the number is the left operand
  bool sub = false;                // Pair: a difference
  std::unique_ptr<FastTerm> l, r;  // Pair
  CompiledValue scratch;           // Scaled: the number's value
};

// One column with its coefficient, and the constant, of a Ref or Scaled summand.
struct OneColumn {
  ColumnId col = 0;
  double coef = 0.0, constant = 0.0;
};

// Failed: the node's run fails (the iteration takes the general path); Other: the node's own run
// answers (a loop value that is no int).
enum class Step { Done, Failed, Other };

const compiled::DvarRef* range_ref(CompiledNode* n) {
  const auto* d = dynamic_cast<const compiled::DvarRef*>(n);
  return d && !d->range_slots.empty() ? d : nullptr;
}

std::unique_ptr<FastTerm> fast_term(CompiledNode* n, bool pair_allowed) {
  auto t = std::make_unique<FastTerm>();
  if ((t->ref = range_ref(n))) return t;
  if (auto* m = dynamic_cast<compiled::Mul*>(n)) {
    t->kind = FastTerm::Scaled;
    if ((t->ref = range_ref(m->r.get())) && !m->l->vars) {
      t->factor = m->l.get();
      t->factor_first = true;
    } else if ((t->ref = range_ref(m->l.get())) && !m->r->vars) {
      t->factor = m->r.get();
    } else {
      return nullptr;
    }
    const auto* p = dynamic_cast<const compiled::ParamRef*>(t->factor);
    if (p && !p->int_slots.empty()) t->param = p;
    return t;
  }
  if (auto* a = dynamic_cast<compiled::AddSub*>(n); a && pair_allowed) {
    t->kind = FastTerm::Pair;
    t->sub = a->sub;
    t->l = fast_term(a->l.get(), false);
    t->r = fast_term(a->r.get(), false);
    if (t->l && t->r) return t;
  }
  return nullptr;
}

// DvarRef::run's reading of loop values over ranges.
[[gnu::always_inline]] inline Step ref_column(const compiled::DvarRef& r, const CompiledFrame& f, ColumnId& col) {
  const int got = r.range_column(f, col);
  return got > 0 ? Step::Done : got < 0 ? Step::Failed : Step::Other;
}

// A Ref (DvarRef::run: the column at 1.0, constant 0.0) or Scaled (Mul::run: both operands in
// their order, the column's 1.0 scaled by the number k, the constant 0.0 * k).
[[gnu::always_inline]] inline Step one_column(FastTerm& t, CompiledFrame& f, OneColumn& out) {
  if (t.kind == FastTerm::Ref) {
    if (const Step s = ref_column(*t.ref, f, out.col); s != Step::Done) return s;
    out.coef = 1.0;
    out.constant = 0.0;
    return Step::Done;
  }
  // The number as its node's run gives it (read here where it is data by loop values); Other
  // where the run gives coefficients.
  double k = 0.0;
  auto number = [&]() __attribute__((always_inline)) -> Step {
    if (t.param)
      if (const int r = t.param->read_int_slots(f, k)) return r > 0 ? Step::Done : Step::Failed;
    if (!t.factor->run(f, t.scratch)) return Step::Failed;
    if (!t.scratch.terms.empty()) return Step::Other;
    k = t.scratch.constant;
    return Step::Done;
  };
  if (t.factor_first)
    if (const Step s = number(); s != Step::Done) return s;
  if (const Step s = ref_column(*t.ref, f, out.col); s != Step::Done) return s;
  if (!t.factor_first)
    if (const Step s = number(); s != Step::Done) return s;
  out.coef = 1.0 * k;
  out.constant = 0.0 * k;
  return Step::Done;
}

}  // namespace

void CompiledLoop::add_each(std::vector<double>& vec, double sign, double& offset,
                            const std::function<void(const Value& env)>& fallback) {
  Impl& m = *impl_;
  CompiledCounts& counts = compiled_counts();
  const std::unique_ptr<FastTerm> fast = fast_term(m.body.get(), true);
  auto add = [&](ColumnId col, double coef) __attribute__((always_inline)) {
    const size_t i = static_cast<size_t>(col);
    if (i >= vec.size()) vec.resize(i + 1, 0.0);
    vec[i] += sign * coef;
  };
  // The summand's columns added straight away: Failed or Other where its nodes must run.
  auto fast_add = [&]() __attribute__((always_inline)) -> Step {
    if (fast->kind != FastTerm::Pair) {
      OneColumn c;
      if (const Step s = one_column(*fast, m.frame, c); s != Step::Done) return s;
      add(c.col, c.coef);
      offset += c.constant * sign;
      return Step::Done;
    }
    // AddSub::run: the left's entry, then the right's combined into it (one lookup).
    OneColumn a, b;
    if (const Step s = one_column(*fast->l, m.frame, a); s != Step::Done) return s;
    if (const Step s = one_column(*fast->r, m.frame, b); s != Step::Done) return s;
    const bool sub = fast->sub;
    if (b.col == a.col) {
      add(a.col, sub ? a.coef - b.coef : a.coef + b.coef);
    } else {
      add(a.col, a.coef);
      add(b.col, sub ? 0.0 - b.coef : 0.0 + b.coef);
    }
    offset += (sub ? a.constant - b.constant : a.constant + b.constant) * sign;
    return Step::Done;
  };
  auto visit = [&] {
    const Impl::Admit a = m.admit();
    if (a == Impl::Admit::Skip) {
      ++counts.compiled;
      return true;
    }
    if (a == Impl::Admit::Body) {
      const Step s = fast ? fast_add() : Step::Other;
      if (s == Step::Done) {
        ++counts.compiled;
        return true;
      }
      if (s == Step::Other && m.body->run(m.frame, m.value)) {
        ++counts.compiled;
        for (const auto& [col, coef] : m.value.terms.entries()) add(col, coef);
        offset += m.value.constant * sign;
        return true;
      }
    }
    m.general(counts, fallback);
    return true;
  };
  m.loops.each(m.frame, 0, visit);
}

void CompiledForm::adopt_columns() {
  if (gen_->var_names.size() == gen_->var_indices.size()) columns_ = gen_->var_names.size();
}

CompiledSumLoops::CompiledSumLoops() = default;
CompiledSumLoops::~CompiledSumLoops() = default;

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
  if (!holds()) return false;
  if (frame.slots.size() < frame_size_) frame.slots.resize(frame_size_);
  return root_->run(frame, out);
}

}  // namespace tessel::scipy
