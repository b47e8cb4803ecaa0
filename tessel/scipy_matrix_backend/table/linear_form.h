// Linear forms of the SciPy back end: coefficients by column id, in first-insertion order, and a constant.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_LINEAR_FORM_H
#define TESSEL_SCIPY_MATRIX_BACKEND_LINEAR_FORM_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_backend_core/column_names.h"

namespace tessel::scipy {

// A column's position in the column table (var_names); its key text lives only there.
using ColumnId = int64_t;

// Column id -> coefficient, kept in first-insertion order (zero entries stay). Small maps are
// searched in place; a hash index is built once a map grows past a few entries.
class CoeffMap {
 public:
  using Entry = std::pair<ColumnId, double>;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  void reserve(size_t n) { entries_.reserve(n); }

  const double* find(ColumnId key) const {
    long p = position(key);
    return p < 0 ? nullptr : &entries_[static_cast<size_t>(p)].second;
  }
  bool contains(ColumnId key) const { return position(key) >= 0; }
  double get(ColumnId key, double def = 0.0) const {
    const double* p = find(key);
    return p ? *p : def;
  }
  // d[key] = value
  void set(ColumnId key, double value) {
    long p = position(key);
    if (p >= 0) entries_[static_cast<size_t>(p)].second = value;
    else append(key, value);
  }
  // d[key] = d.get(key, 0) + value
  void add(ColumnId key, double value) {
    long p = position(key);
    if (p >= 0) entries_[static_cast<size_t>(p)].second += value;
    else append(key, value);
  }
  void scale(double f) {
    for (auto& e : entries_) e.second *= f;
  }
  // {'x_1': 1.0, ...} as Python prints the dict, with the keys of the column table.
  std::string repr(const ColumnNames& names) const;

 private:
  static constexpr size_t kScan = 8;
  long position(ColumnId key) const {
    if (entries_.size() <= kScan) {
      for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return static_cast<long>(i);
      return -1;
    }
    auto it = index_.find(key);
    return it == index_.end() ? -1 : static_cast<long>(it->second);
  }
  void append(ColumnId key, double value) {
    entries_.emplace_back(key, value);
    if (entries_.size() > kScan) {
      if (index_.empty())
        for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
      else
        index_.emplace(key, entries_.size() - 1);
    }
  }
  std::vector<Entry> entries_;
  std::unordered_map<ColumnId, size_t> index_;
};

// The key text of a column id in the column table (the id itself when out of range).
inline std::string column_key_text(const ColumnNames& names, ColumnId id) {
  if (id >= 0 && static_cast<size_t>(id) < names.size()) return std::string(names[static_cast<size_t>(id)]);
  return std::to_string(id);
}

// (coeffs, constant): the constant is a number, a tuple, or the text of a symbolic expression.
struct LinearForm {
  CoeffMap coeffs;
  Value constant = Value(0.0);
  // The constant is a text the evaluator built for a part that stays non-ground (a comparison,
  // boolean operator or arithmetic on text), as opposed to a text of the model or its data.
  bool symbolic = false;
  // Set only by "!=" between two truth-valued operands: the node {"type": "aux_var", "name": key,
  // "sem_type": "boolean"} that stands where the coefficient map would (coeffs then empty).
  Value aux_var;
};

}  // namespace tessel::scipy

#endif
