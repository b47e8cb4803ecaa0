// The comparison truth cache: a comparison is keyed by what it means under the current bindings
// (its operator and the difference of its sides as columns, coefficients and constant), never by
// how it is written, so that two written forms share a column only where they say the same.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"

namespace tessel::scipy {

namespace {

int64_t cmp_code(const std::string& op) {
  static const char* kOps[] = {"<=", ">=", "==", "!=", "<", ">"};
  for (int64_t i = 0; i < 6; ++i)
    if (op == kOps[i]) return i + 1;
  return 0;
}

// The code of "every one of these truth columns holds", beside the comparison codes (all below 8).
constexpr int64_t kAllOf = 7;
constexpr int64_t kEqCode = 3, kNeCode = 4;

// A number's bits, with -0.0 read as 0.0 so that equal values give equal keys.
int64_t bits_of(double d) {
  if (d == 0.0) d = 0.0;
  int64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The table.

uint64_t TruthKeyTable::hash_of(const int64_t* tokens, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<uint64_t>(tokens[i]) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
  }
  return h ^ (h >> 31);
}

size_t TruthKeyTable::probe(const int64_t* tokens, size_t n, uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = tag_of(h);
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.col < 0) return i;
    if (s.tag == tag && s.length == n && std::equal(tokens, tokens + n, arena_.data() + s.offset)) return i;
  }
}

ColumnId TruthKeyTable::find(const int64_t* tokens, size_t n, uint64_t hash) const {
  if (slots_.empty()) return -1;
  return slots_[probe(tokens, n, hash)].col;
}

void TruthKeyTable::rehash(size_t want) {
  size_t cap = 64;
  while (cap < want) cap *= 2;
  if (cap <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(cap, Slot{});
  const size_t mask = cap - 1;
  for (const Slot& s : old) {
    if (s.col < 0) continue;
    const uint64_t h = hash_of(arena_.data() + s.offset, s.length);
    size_t i = static_cast<size_t>(h) & mask;
    while (slots_[i].col >= 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void TruthKeyTable::reserve(size_t keys, size_t tokens) {
  if (keys * 2 > slots_.size()) rehash(keys * 2);
  if (tokens > arena_.capacity()) arena_.reserve(tokens);
}

TruthKeyTable::Slot& TruthKeyTable::enter(const int64_t* tokens, size_t n, uint64_t h, ColumnId col) {
  // The table grows first, so that the slot found is the one filled.
  if ((used_ + 1) * 2 > slots_.size()) rehash(std::max<size_t>(64, slots_.size() * 2));
  Slot& s = slots_[probe(tokens, n, h)];
  if (s.col >= 0) return s;
  if (col < 0 || col > INT32_MAX || arena_.size() + n > UINT32_MAX)
    throw RuntimeError("comparison truth cache: column " + std::to_string(col) + " out of range");
  ++used_;
  s.tag = tag_of(h);
  s.offset = static_cast<uint32_t>(arena_.size());
  s.length = static_cast<uint32_t>(n);
  // A key is a few tokens: pushed one by one rather than through a range insert's call.
  for (size_t i = 0; i < n; ++i) arena_.push_back(tokens[i]);
  return s;
}

void TruthKeyTable::insert(const int64_t* tokens, size_t n, uint64_t h, ColumnId col) {
  if (col < 0 || col > INT32_MAX || arena_.size() + n > UINT32_MAX)
    throw RuntimeError("comparison truth cache: column " + std::to_string(col) + " out of range");
  enter(tokens, n, h, col).col = static_cast<int32_t>(col);
}

ColumnId TruthKeyTable::find_or_insert(const int64_t* tokens, size_t n, uint64_t h, ColumnId col) {
  Slot& s = enter(tokens, n, h, col);
  if (s.col >= 0) return s.col;
  s.col = static_cast<int32_t>(col);
  return -1;
}

LogicTiers& logic_tiers_of(SciPyCSCCodeGenerator& g) {
  if (!g.logic_tiers_) g.logic_tiers_ = std::make_shared<LogicTiers>();
  return *g.logic_tiers_;
}

// ---------------------------------------------------------------------------------------------
// Keys.

int64_t ConstraintBuild::comparison_code(const std::string& op) {
  const int64_t code = cmp_code(op);
  if (!code) throw SemanticError("Unsupported comparison operator '" + op + "'");
  return code;
}

void ConstraintBuild::comparison_key(const std::string& op, const Entries& d, double c, std::vector<int64_t>& out) {
  comparison_key(comparison_code(op), d, c, out);
}

void ConstraintBuild::comparison_key(int64_t code, const Entries& d, double c, std::vector<int64_t>& out) {
  // Nonzero terms over ascending columns, as most differences come, are the key's terms as they
  // are: sorting and summing them changes nothing.
  size_t nz = 0;
  int64_t last = 0;
  bool ascending = true;
  double lead = c;
  for (const auto& [col, v] : d) {
    if (!(std::fabs(v) > kZeroTol)) continue;
    if (nz && col <= last) {
      ascending = false;
      break;
    }
    if (!nz) lead = v;
    last = col;
    ++nz;
  }
  if (ascending) {
    const double sign = (code == kEqCode || code == kNeCode) && lead < 0 ? -1.0 : 1.0;
    out.resize(2 + 2 * nz);
    int64_t* o = out.data();
    *o++ = code | static_cast<int64_t>(nz) << 3;
    *o++ = bits_of(sign * c);
    for (const auto& [col, v] : d) {
      if (!(std::fabs(v) > kZeroTol)) continue;
      *o++ = col;
      *o++ = bits_of(sign * v);
    }
    return;
  }
  out.clear();
  key_terms.clear();
  for (const auto& [col, v] : d)
    if (std::fabs(v) > kZeroTol) key_terms.emplace_back(col, v);
  if (key_terms.size() > 1) {
    std::sort(key_terms.begin(), key_terms.end());
    // A column named twice is one term.
    size_t n = 0;
    for (size_t i = 0; i < key_terms.size(); ++i) {
      if (n && key_terms[n - 1].first == key_terms[i].first) key_terms[n - 1].second += key_terms[i].second;
      else key_terms[n++] = key_terms[i];
    }
    key_terms.resize(n);
  }
  // "d == 0" and "-d == 0" say the same: the first coefficient (else the constant) is made positive.
  double sign = 1.0;
  if (code == kEqCode || code == kNeCode) {
    const double lead = key_terms.empty() ? c : key_terms.front().second;
    if (lead < 0) sign = -1.0;
  }
  // The operator and the number of terms share the first token.
  out.resize(2 + 2 * key_terms.size());
  int64_t* o = out.data();
  *o++ = code | static_cast<int64_t>(key_terms.size()) << 3;
  *o++ = bits_of(sign * c);
  for (const auto& [col, v] : key_terms) {
    *o++ = col;
    *o++ = bits_of(sign * v);
  }
}

void ConstraintBuild::conjunction_key(std::vector<ColumnId> truths, std::vector<int64_t>& out) {
  std::sort(truths.begin(), truths.end());
  truths.erase(std::unique(truths.begin(), truths.end()), truths.end());
  out.clear();
  out.push_back(kAllOf | static_cast<int64_t>(truths.size()) << 3);
  out.insert(out.end(), truths.begin(), truths.end());
}

// ---------------------------------------------------------------------------------------------
// The cache.

std::optional<ColumnId> ConstraintBuild::truth_find(const std::vector<int64_t>& key) const {
  const ColumnId col = tiers.truths.find(key.data(), key.size());
  if (col >= 0) return col;
  return std::nullopt;
}

void ConstraintBuild::truth_put(const std::vector<int64_t>& key, ColumnId col) {
  tiers.truths.insert(key.data(), key.size(), col);
}

size_t ConstraintBuild::truth_size() const { return tiers.truths.size(); }

}  // namespace tessel::scipy
