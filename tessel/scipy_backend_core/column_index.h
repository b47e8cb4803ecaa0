// Column key -> column number, for tables of hundreds of thousands of columns.
// Entries live in insertion order in chunked storage (no allocation per key, stable addresses);
// an open-addressing table of entry numbers finds them. Keys are never removed.
#ifndef TESSEL_SCIPY_BACKEND_CORE_COLUMN_INDEX_H
#define TESSEL_SCIPY_BACKEND_CORE_COLUMN_INDEX_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

class ColumnIndex {
 public:
  using value_type = std::pair<const std::string, int64_t>;
  using iterator = std::deque<value_type>::iterator;
  using const_iterator = std::deque<value_type>::const_iterator;

  ColumnIndex() = default;
  ColumnIndex(std::initializer_list<std::pair<std::string, int64_t>> items) { *this = items; }
  ColumnIndex& operator=(std::initializer_list<std::pair<std::string, int64_t>> items) {
    clear();
    for (const auto& [k, v] : items) try_emplace(k, v);
    return *this;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  void clear() {
    entries_.clear();
    hashes_.clear();
    slots_.clear();
  }
  void reserve(size_t n) {
    if (n * 2 > slots_.size()) rehash(n * 2);
  }

  iterator find(std::string_view key) {
    const size_t e = locate(key, hash_of(key));
    return e == npos ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(e);
  }
  const_iterator find(std::string_view key) const {
    const size_t e = locate(key, hash_of(key));
    return e == npos ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(e);
  }
  size_t count(std::string_view key) const { return locate(key, hash_of(key)) == npos ? 0 : 1; }
  int64_t& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("ColumnIndex::at");
    return it->second;
  }
  const int64_t& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("ColumnIndex::at");
    return it->second;
  }
  int64_t& operator[](std::string_view key) { return try_emplace(key, 0).first->second; }

  // Inserts (key, value) unless key is present; the iterator names the key's entry either way.
  std::pair<iterator, bool> try_emplace(std::string_view key, int64_t value) {
    return emplace_with(key, value, [&] { return std::string(key); });
  }
  std::pair<iterator, bool> try_emplace(std::string&& key, int64_t value) {
    const std::string_view k(key);
    return emplace_with(k, value, [&] { return std::move(key); });
  }
  std::pair<iterator, bool> try_emplace(const std::string& key, int64_t value) {
    return try_emplace(std::string_view(key), value);
  }
  std::pair<iterator, bool> try_emplace(const char* key, int64_t value) {
    return try_emplace(std::string_view(key), value);
  }

  // Inserts key_at(i) -> first_value + i for i = 0, 1, ..., n - 1 in that order and stops at the first
  // key present already: returns its i (the keys before it are in), or n. The slots of the next keys
  // are fetched ahead, so a long run does not wait on each probe.
  template <typename KeyAt>
  size_t insert_run(size_t n, int64_t first_value, KeyAt key_at) {
    reserve(entries_.size() + n);
    if (slots_.empty()) return n;
    constexpr size_t kAhead = 16;
    const size_t mask = slots_.size() - 1;
    uint64_t h[kAhead];
    for (size_t base = 0; base < n; base += kAhead) {
      const size_t m = std::min(kAhead, n - base);
      for (size_t j = 0; j < m; ++j) {
        h[j] = hash_of(key_at(base + j));
        __builtin_prefetch(&slots_[static_cast<size_t>(h[j]) & mask]);
      }
      for (size_t j = 0; j < m; ++j) {
        const std::string_view key = key_at(base + j);
        if (locate(key, h[j]) != npos) return base + j;
        entries_.emplace_back(std::string(key), first_value + static_cast<int64_t>(base + j));
        hashes_.push_back(h[j]);
        place(entries_.size() - 1);
      }
    }
    return n;
  }

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);
  static uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // A slot holds the entry number + 1 in its low half and the hash's high half above it, so that a
  // probe reads an entry only when the hash halves agree. 0 is an empty slot.
  static uint64_t slot_of(size_t e, uint64_t h) { return (h & 0xffffffff00000000ull) | (e + 1); }

  size_t locate(std::string_view key, uint64_t h) const {
    if (slots_.empty()) return npos;
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = h & 0xffffffff00000000ull;
    for (size_t s = static_cast<size_t>(h) & mask;; s = (s + 1) & mask) {
      const uint64_t v = slots_[s];
      if (v == 0) return npos;
      if ((v & 0xffffffff00000000ull) == tag) {
        const size_t e = static_cast<size_t>(v & 0xffffffffull) - 1;
        if (hashes_[e] == h && entries_[e].first == key) return e;
      }
    }
  }

  template <typename MakeKey>
  std::pair<iterator, bool> emplace_with(std::string_view key, int64_t value, MakeKey make_key) {
    const uint64_t h = hash_of(key);
    if (const size_t e = locate(key, h); e != npos) return {entries_.begin() + static_cast<std::ptrdiff_t>(e), false};
    if ((entries_.size() + 1) * 2 > slots_.size()) rehash((entries_.size() + 1) * 2);
    entries_.emplace_back(make_key(), value);
    hashes_.push_back(h);
    place(entries_.size() - 1);
    return {entries_.end() - 1, true};
  }

  void place(size_t e) {
    const size_t mask = slots_.size() - 1;
    size_t s = static_cast<size_t>(hashes_[e]) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = slot_of(e, hashes_[e]);
  }

  void rehash(size_t want) {
    size_t cap = 16;
    while (cap < want) cap *= 2;
    if (cap <= slots_.size()) return;
    slots_.assign(cap, 0);
    for (size_t e = 0; e < entries_.size(); ++e) place(e);
  }

  std::deque<value_type> entries_;
  std::vector<uint64_t> hashes_;
  std::vector<uint64_t> slots_;  // see slot_of; size a power of two
};

}  // namespace tessel

#endif
