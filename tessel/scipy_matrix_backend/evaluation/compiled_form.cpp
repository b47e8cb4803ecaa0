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
  if (gen_->var_names.size() != columns_ || gen_->var_indices.size() != columns_) return false;
  if (frame.slots.size() < frame_size_) frame.slots.resize(frame_size_);
  return root_->run(frame, out);
}

}  // namespace tessel::scipy
