// Linear forms of the SciPy back end: coefficients by column key, in first-insertion order, and a constant.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_LINEAR_FORM_H
#define TESSEL_SCIPY_MATRIX_BACKEND_LINEAR_FORM_H

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::scipy {

// Column key -> coefficient, kept in first-insertion order (zero entries stay) with a hash index.
class CoeffMap {
 public:
  using Entry = std::pair<std::string, double>;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  const double* find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  double get(std::string_view key, double def = 0.0) const {
    const double* p = find(key);
    return p ? *p : def;
  }
  // d[key] = value
  void set(const std::string& key, double value) {
    auto [it, fresh] = index_.try_emplace(key, entries_.size());
    if (fresh) entries_.emplace_back(key, value);
    else entries_[it->second].second = value;
  }
  // d[key] = d.get(key, 0) + value
  void add(const std::string& key, double value) {
    auto [it, fresh] = index_.try_emplace(key, entries_.size());
    if (fresh) entries_.emplace_back(key, value);
    else entries_[it->second].second += value;
  }
  void scale(double f) {
    for (auto& e : entries_) e.second *= f;
  }
  // {'x_1': 1.0, ...} as Python prints the dict.
  std::string repr() const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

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
