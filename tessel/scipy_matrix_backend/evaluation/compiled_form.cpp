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

void CompiledTerms::combine(ColumnId key, double v, bool sub) {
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
