// Column key -> column number, for tables of hundreds of thousands of columns.
// Entries live in insertion order in chunked storage (no allocation per key, stable addresses);
// an open-addressing table of entry numbers finds them. Keys are never removed.
// A key is either the index's own copy or, entered by insert_names, a text of the caller's table
// of column keys, which is read in place: a table of a million columns holds each key text once.
// While the index holds only the table's keys 0, 1, ... with their own positions as values (the
// column table entering itself), those entries are not stored at all: entry e is (names[e], e).
// Such keys that are a text and a number counting up ("x_1", "x_2", ...; "flag_c7", "flag_c8")
// form runs, found by reading the number: a run's keys take no slot and are never hashed. So do
// the keys of a grid, a text and numbers joined by '_' over a product of integer ranges ("x_1_1",
// "x_1_2", ...), entered whole by insert_grid.
#ifndef TESSEL_SCIPY_BACKEND_CORE_COLUMN_INDEX_H
#define TESSEL_SCIPY_BACKEND_CORE_COLUMN_INDEX_H

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessel/scipy_backend_core/column_names.h"

namespace tessel {

class ColumnIndex {
  struct Entry {
    int64_t value;
    uint64_t key;  // kInNames | position in names_, or position in own_keys_
  };

  template <bool Const>
  class Iter {
    using Index = std::conditional_t<Const, const ColumnIndex, ColumnIndex>;

   public:
    // What an entry reads as: the pair's first as a view of the key, its second by value (an entry
    // that is not stored has no value to refer to; at() and [] give one to assign).
    struct Ref {
      std::string_view first;
      int64_t second;
    };
    struct Arrow {
      Ref ref;
      const Ref* operator->() const { return &ref; }
    };
    using iterator_category = std::forward_iterator_tag;
    using value_type = Ref;
    using difference_type = std::ptrdiff_t;
    using reference = Ref;
    using pointer = Arrow;

    Iter() = default;
    Iter(Index* idx, size_t e) : idx_(idx), e_(e) {}
    operator Iter<true>() const { return Iter<true>(idx_, e_); }  // NOLINT: iterator to const_iterator
    Ref operator*() const { return Ref{idx_->key_text(e_), idx_->value_of(e_)}; }
    Arrow operator->() const { return Arrow{**this}; }
    Iter& operator++() {
      ++e_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++e_;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.e_ == b.e_ && a.idx_ == b.idx_; }
    friend bool operator!=(const Iter& a, const Iter& b) { return !(a == b); }

   private:
    Index* idx_ = nullptr;
    size_t e_ = 0;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  ColumnIndex() = default;
  ColumnIndex(std::initializer_list<std::pair<std::string, int64_t>> items) { *this = items; }
  ColumnIndex& operator=(std::initializer_list<std::pair<std::string, int64_t>> items) {
    clear();
    for (const auto& [k, v] : items) try_emplace(k, v);
    return *this;
  }

  size_t size() const { return implicit_ + stored_; }
  bool empty() const { return size() == 0; }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  void clear() {
    implicit_ = 0;
    entries_.clear();
    stored_ = 0;
    own_keys_.clear();
    slots_.clear();
    names_ = nullptr;
    runs_.clear();
    grids_.clear();
    run_tries_ = hashed_ = reserved_ = 0;
    leads_.clear();
  }
  // Room for n keys in all; the slots are made when keys that need them come.
  void reserve(size_t n) { reserved_ = std::max(reserved_, n); }

  iterator find(std::string_view key) { return iterator(this, found_or_end(key)); }
  const_iterator find(std::string_view key) const { return const_iterator(this, found_or_end(key)); }
  size_t count(std::string_view key) const { return locate(key) == npos ? 0 : 1; }
  int64_t& at(std::string_view key) {
    const size_t e = locate(key);
    if (e == npos) throw std::out_of_range("ColumnIndex::at");
    return stored_value(e);
  }
  int64_t at(std::string_view key) const {
    const size_t e = locate(key);
    if (e == npos) throw std::out_of_range("ColumnIndex::at");
    return value_of(e);
  }
  int64_t& operator[](std::string_view key) {
    if (const size_t e = locate(key); e != npos) return stored_value(e);
    emplace_with(key, 0, [&] { return std::string(key); });
    return stored_value(size() - 1);
  }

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
    return insert_each(n, key_at, [&](size_t i, std::string_view key) {
      own_keys_.emplace_back(key);
      push_entry(Entry{first_value + static_cast<int64_t>(i), own_keys_.size() - 1});
    });
  }

  // insert_run of the keys names[first], ..., names[first + n - 1], read where they are instead of
  // copied: names must be the same table at every call, its texts at these positions unchanged
  // while the index is in use (a position that the table no longer has matches no key).
  size_t insert_names(const ColumnNames& names, size_t first, size_t n, int64_t first_value) {
    auto key_at = [&](size_t i) -> std::string_view { return names[first + i]; };
    if (names_ && names_ != &names) return insert_run(n, first_value, key_at);
    names_ = &names;
    if (n == 1) return insert_name(names[first], first, first_value) ? 1 : 0;
    return insert_each(n, key_at,
                       [&](size_t i, std::string_view) { add_name(first + i, first_value + static_cast<int64_t>(i)); });
  }

  // insert_names(names, first, n, first) of keys known to be head followed by the decimals of
  // n0, n0 + 1, ... (as to_chars writes them): these go into a run where one can take them.
  size_t insert_numbered(const ColumnNames& names, std::string_view head, int64_t n0, size_t first, size_t n) {
    if (names_ && names_ != &names) return insert_names(names, first, n, static_cast<int64_t>(first));
    names_ = &names;
    for (size_t i = 0; i < n; ++i) {
      const size_t pos = first + i;
      int64_t num;
      if (__builtin_add_overflow(n0, static_cast<int64_t>(i), &num) || pos >= names.size() ||
          !is_numbered(names[pos], head, num))
        return i + insert_names(names, pos, n - i, static_cast<int64_t>(pos));
      Run* r = last_run_ < runs_.size() ? &runs_[last_run_] : nullptr;
      if (!(r && entries_.empty() && pos == implicit_ && r->first + r->count == pos && r->head == head &&
            r->n0 + static_cast<int64_t>(r->count) == num))
        r = nullptr;
      if (r) {
        if (r->shared && shared_holds(*r, num)) return i;
        ++r->count;
        ++implicit_;
        // What made r the run of this key holds for the next one but the key itself.
        // (A key that fails here is looked at again from the start.) While the number is above 0,
        // its decimals are counted up as text: the key must be head and just these.
        if (i + 1 == n) continue;
        Decimals d(num);
        for (; i + 1 < n; ++i) {
          const size_t next = first + i + 1;
          if (__builtin_add_overflow(num, int64_t{1}, &num) || next >= names.size()) break;
          d.next(num);
          const std::string_view key = names[next];
          if (key.size() != head.size() + d.len || key.substr(head.size()) != d.text() || !key.starts_with(head) ||
              (r->shared && shared_holds(*r, num)))
            break;
          ++r->count;
          ++implicit_;
        }
        continue;
      }
      if (locate(names[pos]) != npos) return i;
      if (!start_run(head, num, pos)) insert_name(names[pos], pos, static_cast<int64_t>(pos));
    }
    return n;
  }

  // insert_numbered(names, head, n, names.size() - 1, 1) of the key that push_numbered(head, n)
  // has just appended: where it is the next key of the run that grew last, it goes in with no
  // more reading of it.
  size_t insert_pushed(const ColumnNames& names, std::string_view head, int64_t n) {
    const size_t pos = names.size() - 1;
    if (names_ == &names && entries_.empty() && pos == implicit_ && last_run_ < runs_.size()) {
      Run& r = runs_[last_run_];
      if (r.first + r.count == pos && !r.shared && n >= r.n0 &&
          static_cast<uint64_t>(n) - static_cast<uint64_t>(r.n0) == r.count && r.head == head) {
        ++r.count;
        ++implicit_;
        return 1;
      }
    }
    return insert_numbered(names, head, n, pos, 1);
  }

  // insert_names(names, first, n, first) of the n keys that names.push_grid(head, dims) has just
  // appended at first on (the caller's word: they are not read). Where no key of the index can
  // have their form, they go in whole as a run or a grid, else one by one.
  size_t insert_grid(const ColumnNames& names, std::string_view head, std::span<const ColumnNames::NumberedDim> dims,
                     size_t first) {
    size_t n = dims.empty() ? 0 : 1;
    for (const auto& d : dims) n *= d.size;
    if (n == 0) return 0;
    if (dims.size() == 1) {
      // A head another run has already keeps its numbers apart key by key.
      bool same = false;
      for (const Run& r : runs_) same = same || r.head == head;
      if (same || (names_ && names_ != &names)) return insert_numbered(names, head, dims[0].lo, first, n);
      names_ = &names;
      if (!start_run(head, dims[0].lo, first)) return insert_names(names, first, n, static_cast<int64_t>(first));
      runs_.back().count = n;
      implicit_ += n - 1;
      return n;
    }
    if (names_ && names_ != &names) return insert_names(names, first, n, static_cast<int64_t>(first));
    names_ = &names;
    if (!start_grid(head, dims, first, n)) return insert_names(names, first, n, static_cast<int64_t>(first));
    return n;
  }

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);
  static constexpr uint64_t kInNames = uint64_t{1} << 63;
  // Keys are short texts: read eight bytes at a time (the last word overlapping), then mixed so
  // that the high half, which picks the slot, depends on every byte.
  static uint64_t hash_of(std::string_view key) {
    const char* p = key.data();
    const size_t n = key.size();
    uint64_t h = 0x9e3779b97f4a7c15ull ^ (n * 0xff51afd7ed558ccdull);
    auto load8 = [](const char* q) {
      uint64_t w;
      std::memcpy(&w, q, 8);
      return w;
    };
    if (n >= 8) {
      for (size_t i = 0; i + 8 < n; i += 8) h = std::rotl((h ^ load8(p + i)) * 0xbf58476d1ce4e5b9ull, 31);
      h ^= load8(p + n - 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      h ^= (uint64_t{a} << 32) | b;
    } else if (n > 0) {
      h ^= static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
           static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
           static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdull;
    h = (h ^ (h >> 33)) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
  }
  // The first two bytes of every key in the slots, one bit per pair: a run or a grid whose head
  // no key starts like need not read the slots' keys.
  void note_lead(std::string_view key) {
    if (key.size() < 2) return;
    if (leads_.empty()) leads_.assign(1024, 0);
    const unsigned pair = lead_pair(key);
    leads_[pair >> 6] |= uint64_t{1} << (pair & 63);
  }
  // Whether some key in the slots may start with head.
  bool lead_taken(std::string_view head) const {
    if (head.size() < 2) return !slots_.empty();
    if (leads_.empty()) return false;
    const unsigned pair = lead_pair(head);
    return (leads_[pair >> 6] >> (pair & 63)) & 1;
  }
  static unsigned lead_pair(std::string_view s) {
    return static_cast<unsigned>(static_cast<unsigned char>(s[0])) << 8 | static_cast<unsigned char>(s[1]);
  }

  // A slot holds the hash's high half above the entry number + 1; 0 is an empty slot. The high
  // half also picks the home slot, so that a larger table is laid out from the slots alone.
  static uint64_t tag_of(uint64_t h) { return h >> 32; }
  static uint64_t slot_of(size_t e, uint64_t tag) { return (tag << 32) | (e + 1); }

  // Keys head + the decimals of n0 + i at entries first + i (i < count), all of them entries that are
  // not stored. No key in the slots is head and a number: none was when the run started, and a run
  // grows only at the last entry, so that no key came since.
  struct Run {
    std::string head;
    int64_t n0 = 0;
    size_t first = 0, count = 0;
    bool shared = false;  // another run has this head: their numbers stay apart
  };
  static constexpr size_t kMaxRuns = 16;  // runs and grids tried at most (each looks at every slot once)
  // Keys head + the decimals of (lo_0 + p_0, lo_1 + p_1, ...) joined by '_' at entries first +
  // sum p_d * stride_d, all of them entries that are not stored; at least two factors. No other
  // key of the index has this form: none had when the grid was made, and no run or grid that came
  // after has a head that could start one.
  struct Grid {
    std::string head;
    std::vector<ColumnNames::NumberedDim> dims;
    std::vector<size_t> strides;
    size_t first = 0;
  };
  // Whether a key of heads a and b with numbers after them may be a key of both (different
  // factor counts aside): the heads are one text, or one starts the other and a number's start
  // follows there.
  static bool heads_meet(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const std::string_view shorter = a.size() < b.size() ? a : b, longer = a.size() < b.size() ? b : a;
    if (!longer.starts_with(shorter)) return false;
    const char c = longer[shorter.size()];
    return c == '-' || (c >= '0' && c <= '9');
  }
  // The numbers of t, a key's text after a head, as nd decimals joined by '_'; false where t has
  // another form. Each number goes to at(d, v), which may refuse it.
  template <typename At>
  static bool read_decimals(std::string_view t, size_t nd, At at) {
    for (size_t d = 0; d < nd; ++d) {
      const size_t cut = d + 1 < nd ? t.find('_') : t.size();
      if (cut == std::string_view::npos) return false;
      int64_t v;
      if (!read_decimal(t.substr(0, cut), v) || !at(d, v)) return false;
      t.remove_prefix(d + 1 < nd ? cut + 1 : cut);
    }
    return true;
  }
  size_t grid_entry(std::string_view key) const {
    for (const Grid& g : grids_) {
      if (!key.starts_with(g.head)) continue;
      size_t offset = 0;
      const bool in = read_decimals(key.substr(g.head.size()), g.dims.size(), [&](size_t d, int64_t v) {
        const auto& dim = g.dims[d];
        if (v < dim.lo || static_cast<uint64_t>(v) - static_cast<uint64_t>(dim.lo) >= dim.size) return false;
        offset += static_cast<size_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(dim.lo)) * g.strides[d];
        return true;
      });
      if (in && key_is(g.first + offset, key)) return g.first + offset;
    }
    return npos;
  }
  // A grid of the n keys from pos on, entries yet to come that are not stored; false where none
  // may be made (the keys then take slots).
  bool start_grid(std::string_view head, std::span<const ColumnNames::NumberedDim> dims, size_t pos, size_t n) {
    if (!(entries_.empty() && pos == implicit_) || run_tries_ >= kMaxRuns || dims.size() > 32) return false;
    for (const Run& r : runs_)
      if (heads_meet(r.head, head)) return false;
    for (const Grid& g : grids_)
      if (heads_meet(g.head, head)) return false;
    ++run_tries_;
    for (const uint64_t s : lead_taken(head) ? std::span<const uint64_t>(slots_) : std::span<const uint64_t>()) {
      if (s == 0) continue;
      const std::string_view k = key_text(static_cast<size_t>(s & 0xffffffffull) - 1);
      if (k.starts_with(head) && read_decimals(k.substr(head.size()), dims.size(), [](size_t, int64_t) { return true; }))
        return false;
    }
    Grid g{std::string(head), std::vector<ColumnNames::NumberedDim>(dims.begin(), dims.end()),
           std::vector<size_t>(dims.size(), 1), pos};
    for (size_t i = dims.size() - 1; i-- > 0;) g.strides[i] = g.strides[i + 1] * dims[i + 1].size;
    grids_.push_back(std::move(g));
    implicit_ += n;
    return true;
  }

  // The number that t writes as to_chars writes it (no sign but '-', no leading zero).
  static bool read_decimal(std::string_view t, int64_t& v) {
    const bool neg = !t.empty() && t[0] == '-';
    const size_t i = neg ? 1 : 0;
    if (t.size() == i || t.size() > i + 19 || (t[i] == '0' && t.size() > i + 1)) return false;
    uint64_t u = 0;
    for (size_t k = i; k < t.size(); ++k) {
      const unsigned d = static_cast<unsigned char>(t[k]) - unsigned{'0'};
      if (d > 9) return false;
      u = u * 10 + d;  // 19 digits do not overflow
    }
    if (neg ? (u == 0 || u > uint64_t{1} << 63) : u > uint64_t{INT64_MAX}) return false;
    v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return true;
  }
  static bool is_numbered(std::string_view key, std::string_view head, int64_t n) {
    int64_t v;
    return key.starts_with(head) && read_decimal(key.substr(head.size()), v) && v == n;
  }
  static bool run_holds(const Run& r, int64_t v) {
    return v >= r.n0 && static_cast<uint64_t>(v) - static_cast<uint64_t>(r.n0) < r.count;
  }
  bool shared_holds(const Run& r, int64_t v) const {
    for (const Run& o : runs_)
      if (&o != &r && o.head == r.head && run_holds(o, v)) return true;
    return false;
  }
  // The entry of key in a run, or npos.
  size_t run_entry(std::string_view key) const {
    for (const Run& r : runs_) {
      int64_t v;
      if (!key.starts_with(r.head) || !read_decimal(key.substr(r.head.size()), v) || !run_holds(r, v)) continue;
      const size_t e = r.first + static_cast<size_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(r.n0));
      if (key_is(e, key)) return e;
    }
    return npos;
  }
  // A run of head from the key head + n at pos, an entry yet to come that is not stored; false
  // where no run may start (the key then takes a slot).
  bool start_run(std::string_view head, int64_t n, size_t pos) {
    if (!(entries_.empty() && pos == implicit_) || run_tries_ >= kMaxRuns) return false;
    bool shared = false;
    for (const Run& r : runs_) {
      if (r.head == head) {
        shared = true;
        continue;
      }
      // One head a start of the other, the rest a number's start: a key could be in both.
      const std::string_view a = head, b = r.head;
      const std::string_view& shorter = a.size() < b.size() ? a : b;
      const std::string_view& longer = a.size() < b.size() ? b : a;
      if (longer.starts_with(shorter)) {
        const char c = longer[shorter.size()];
        if (c == '-' || (c >= '0' && c <= '9')) return false;
      }
    }
    for (const Grid& g : grids_)
      if (heads_meet(g.head, head)) return false;
    ++run_tries_;
    int64_t v;
    for (const uint64_t s : lead_taken(head) ? std::span<const uint64_t>(slots_) : std::span<const uint64_t>()) {
      if (s == 0) continue;
      const std::string_view k = key_text(static_cast<size_t>(s & 0xffffffffull) - 1);
      if (k.starts_with(head) && read_decimal(k.substr(head.size()), v)) return false;
    }
    if (shared)
      for (Run& r : runs_)
        if (r.head == head) r.shared = true;
    runs_.push_back(Run{std::string(head), n, pos, 1, shared});
    last_run_ = runs_.size() - 1;
    ++implicit_;
    return true;
  }
  // Slots for k more keys besides those in them, and for the keys reserve() told of that are yet
  // to come. At most three slots in four taken: a probe stays within a cache line or two, and the
  // table of a million keys doubles once less often than at one in two.
  void make_room(size_t k) {
    size_t n = hashed_ + k;
    if (reserved_ > size() + k) n += reserved_ - size() - k;
    const size_t want = n + n / 3 + 1;
    if (want > slots_.size()) rehash(want);
  }

  // Entry e's key (kInNames | position, or a position in own_keys_) and value.
  uint64_t key_of(size_t e) const { return e < implicit_ ? kInNames | e : entries_[e - implicit_].key; }
  int64_t value_of(size_t e) const {
    return e < implicit_ ? static_cast<int64_t>(e) : entries_[e - implicit_].value;
  }
  // Entry e's value where it can be assigned: the entries not stored are stored from here on.
  int64_t& stored_value(size_t e) {
    if (e < implicit_) {
      std::deque<Entry> all;
      for (size_t i = 0; i < implicit_; ++i) all.push_back(Entry{static_cast<int64_t>(i), kInNames | i});
      all.insert(all.end(), entries_.begin(), entries_.end());
      entries_.swap(all);
      stored_ = entries_.size();
      implicit_ = 0;
    }
    return entries_[e - implicit_].value;
  }
  void push_entry(const Entry& entry) {
    entries_.push_back(entry);
    ++stored_;
  }

  std::string_view key_text(size_t e) const {
    const uint64_t k = key_of(e);
    if (!(k & kInNames)) return own_keys_[static_cast<size_t>(k)];
    const size_t pos = static_cast<size_t>(k & ~kInNames);
    return names_ && pos < names_->size() ? (*names_)[pos] : std::string_view();
  }
  bool key_is(size_t e, std::string_view key) const {
    const uint64_t k = key_of(e);
    if (!(k & kInNames)) return own_keys_[static_cast<size_t>(k)] == key;
    const size_t pos = static_cast<size_t>(k & ~kInNames);
    return names_ && pos < names_->size() && (*names_)[pos] == key;
  }

  size_t found_or_end(std::string_view key) const {
    const size_t e = locate(key);
    return e == npos ? size() : e;
  }

  size_t locate(std::string_view key) const {
    if (!runs_.empty())
      if (const size_t e = run_entry(key); e != npos) return e;
    if (!grids_.empty())
      if (const size_t e = grid_entry(key); e != npos) return e;
    return slots_.empty() ? npos : in_slots(key, hash_of(key));
  }
  size_t locate(std::string_view key, uint64_t h) const {
    if (!runs_.empty())
      if (const size_t e = run_entry(key); e != npos) return e;
    if (!grids_.empty())
      if (const size_t e = grid_entry(key); e != npos) return e;
    return slots_.empty() ? npos : in_slots(key, h);
  }
  size_t in_slots(std::string_view key, uint64_t h) const {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = tag_of(h);
    for (size_t s = static_cast<size_t>(tag) & mask;; s = (s + 1) & mask) {
      const uint64_t v = slots_[s];
      if (v == 0) return npos;
      if ((v >> 32) == tag) {
        const size_t e = static_cast<size_t>(v & 0xffffffffull) - 1;
        if (key_is(e, key)) return e;
      }
    }
  }

  template <typename MakeKey>
  std::pair<iterator, bool> emplace_with(std::string_view key, int64_t value, MakeKey make_key) {
    const uint64_t h = hash_of(key);
    if (const size_t e = locate(key, h); e != npos) return {iterator(this, e), false};
    make_room(1);
    note_lead(key);
    own_keys_.push_back(make_key());
    push_entry(Entry{value, own_keys_.size() - 1});
    place(size() - 1, tag_of(h));
    ++hashed_;
    return {iterator(this, size() - 1), true};
  }

  // insert_names of one key, the table's key at pos: a loop that adds a column per row asks this.
  bool insert_name(std::string_view key, size_t pos, int64_t value) {
    const uint64_t h = hash_of(key);
    if (locate(key, h) != npos) return false;
    make_room(1);
    note_lead(key);
    add_name(pos, value);
    place(size() - 1, tag_of(h));
    ++hashed_;
    return true;
  }
  void add_name(size_t pos, int64_t value) {
    if (entries_.empty() && pos == implicit_ && value == static_cast<int64_t>(pos)) ++implicit_;
    else push_entry(Entry{value, kInNames | pos});
  }

  // The run of insert_run and insert_names; add(i, key) appends the entry of key_at(i).
  template <typename KeyAt, typename Add>
  size_t insert_each(size_t n, KeyAt& key_at, Add add) {
    make_room(n);
    if (slots_.empty()) return n;
    constexpr size_t kAhead = 16;
    const size_t mask = slots_.size() - 1;
    uint64_t h[kAhead];
    // The keys' texts stay where they are while they go in: each is looked up once.
    std::string_view keys[kAhead];
    for (size_t base = 0; base < n; base += kAhead) {
      const size_t m = std::min(kAhead, n - base);
      for (size_t j = 0; j < m; ++j) {
        keys[j] = key_at(base + j);
        h[j] = hash_of(keys[j]);
        __builtin_prefetch(&slots_[static_cast<size_t>(tag_of(h[j])) & mask]);
      }
      for (size_t j = 0; j < m; ++j) {
        const std::string_view key = keys[j];
        if (locate(key, h[j]) != npos) return base + j;
        note_lead(key);
        add(base + j, key);
        place(size() - 1, tag_of(h[j]));
        ++hashed_;
      }
    }
    return n;
  }

  void place(size_t e, uint64_t tag) {
    const size_t mask = slots_.size() - 1;
    size_t s = static_cast<size_t>(tag) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = slot_of(e, tag);
  }

  void rehash(size_t want) {
    size_t cap = 16;
    while (cap < want) cap *= 2;
    if (cap <= slots_.size()) return;
    std::vector<uint64_t> old(cap, 0);
    old.swap(slots_);
    const size_t mask = cap - 1;
    for (const uint64_t v : old) {
      if (v == 0) continue;
      size_t s = static_cast<size_t>(v >> 32) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = v;
    }
  }

  size_t implicit_ = 0;  // entries 0 .. implicit_ - 1, not stored: (names_[e], e)
  std::deque<Entry> entries_;  // entries implicit_, implicit_ + 1, ...
  size_t stored_ = 0;          // entries_.size(), which a deque counts the long way; size() is asked per iteration
  std::deque<std::string> own_keys_;
  std::vector<uint64_t> slots_;  // see slot_of; size a power of two
  const ColumnNames* names_ = nullptr;  // the table that insert_names reads
  std::vector<Run> runs_;
  std::vector<Grid> grids_;
  size_t last_run_ = 0;   // the run that grew last
  size_t run_tries_ = 0;  // runs tried so far
  size_t hashed_ = 0;     // keys in the slots
  size_t reserved_ = 0;   // keys in all that reserve() told of
  std::vector<uint64_t> leads_;  // see note_lead; empty while no key of two bytes or more is in the slots
};

}  // namespace tessel

#endif
