// The column keys of a column table in column order, their texts end to end in one buffer: a
// table of a million columns makes no allocation per key, and a key costs its length and its end.
// Keys are read as views, valid until the table next changes.
#ifndef TESSEL_SCIPY_BACKEND_CORE_COLUMN_NAMES_H
#define TESSEL_SCIPY_BACKEND_CORE_COLUMN_NAMES_H

#include <algorithm>
#include <charconv>
#include <climits>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

// The decimals of a number as to_chars writes them, taken on to the next number in place.
struct Decimals {
  char digits[24] = {};
  size_t len = 0;
  explicit Decimals(int64_t v) { set(v); }
  void set(int64_t v) { len = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits); }
  // v: the number after the one written.
  void next(int64_t v) {
    if (v <= 1) return set(v);
    size_t k = len;
    while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
    if (k > 0) {
      ++digits[k - 1];
      return;
    }
    digits[0] = '1';
    digits[len++] = '0';
  }
  std::string_view text() const { return std::string_view(digits, len); }
};

// Bytes that grow without being filled first: the table writes its room before it reads it, and
// a million keys' text is not zeroed on the way.
class UnfilledBytes {
 public:
  UnfilledBytes() = default;
  UnfilledBytes(const UnfilledBytes& o) { *this = o; }
  UnfilledBytes(UnfilledBytes&& o) noexcept : p_(std::move(o.p_)), n_(std::exchange(o.n_, 0)) {}
  UnfilledBytes& operator=(const UnfilledBytes& o) {
    if (this == &o) return *this;
    p_.reset(o.n_ ? new char[o.n_] : nullptr);
    n_ = o.n_;
    if (n_) std::memcpy(p_.get(), o.p_.get(), n_);
    return *this;
  }
  UnfilledBytes& operator=(UnfilledBytes&& o) noexcept {
    p_ = std::move(o.p_);
    n_ = std::exchange(o.n_, 0);
    return *this;
  }
  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // n bytes in all (more than now), the first keep of them kept.
  void grow(size_t n, size_t keep) {
    std::unique_ptr<char[]> q(new char[n]);
    if (keep) std::memcpy(q.get(), p_.get(), keep);
    p_ = std::move(q);
    n_ = n;
  }

 private:
  std::unique_ptr<char[]> p_;
  size_t n_ = 0;
};

class ColumnNames {
 public:
  // One factor of a grid of numbered keys: the numbers lo, lo + 1, ..., lo + size - 1.
  struct NumberedDim {
    int64_t lo = 0;
    size_t size = 0;
  };
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;

    const_iterator() = default;
    const_iterator(const ColumnNames* t, size_t i) : t_(t), i_(i) {}
    std::string_view operator*() const { return (*t_)[i_]; }
    std::string_view operator[](difference_type d) const { return (*t_)[static_cast<size_t>(static_cast<difference_type>(i_) + d)]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    const_iterator& operator--() {
      --i_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --i_;
      return old;
    }
    const_iterator& operator+=(difference_type d) {
      i_ = static_cast<size_t>(static_cast<difference_type>(i_) + d);
      return *this;
    }
    const_iterator& operator-=(difference_type d) { return *this += -d; }
    friend const_iterator operator+(const_iterator a, difference_type d) { return a += d; }
    friend const_iterator operator+(difference_type d, const_iterator a) { return a += d; }
    friend const_iterator operator-(const_iterator a, difference_type d) { return a -= d; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const ColumnNames* t_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;
  using size_type = size_t;

  ColumnNames() = default;
  ColumnNames(std::initializer_list<std::string_view> keys) { *this = keys; }
  ColumnNames& operator=(std::initializer_list<std::string_view> keys) {
    clear();
    for (std::string_view k : keys) push_back(k);
    return *this;
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  size_t capacity() const { return ends_.capacity(); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  std::string_view operator[](size_t i) const {
    const size_t b = i ? static_cast<size_t>(ends_[i - 1]) : 0;
    return std::string_view(text_.data() + b, static_cast<size_t>(ends_[i]) - b);
  }
  std::string_view at(size_t i) const {
    if (i >= size()) throw std::out_of_range("ColumnNames::at");
    return (*this)[i];
  }
  std::string_view back() const { return (*this)[size() - 1]; }

  void push_back(std::string_view key) {
    // A key of this table itself is read before the text may move.
    if (inside(key.data())) return push_back(std::string(key));
    std::memcpy(room(key.size()), key.data(), key.size());
    ends_.push_back(used() + key.size());
  }
  void emplace_back(std::string_view key) { push_back(key); }
  // Where a key of at most max bytes may be written after the last key; push_written then takes
  // it. A key formatted in place is not built apart and copied.
  char* key_room(size_t max) { return room(max); }
  // Appends the key written from key_room()'s answer up to end (the table unchanged in between).
  [[gnu::flatten]] void push_written(const char* end) { ends_.push_back(static_cast<uint64_t>(end - text_.data())); }
  // Appends the key head followed by the decimal digits of n. A loop numbering its keys one
  // after another has its digits counted up, not written anew.
  void push_numbered(std::string_view head, int64_t n) {
    if (inside(head.data())) return push_numbered(std::string(head), n);
    if (numbered_set_ && n != INT64_MIN && n - 1 == last_number_) numbered_.next(n);
    else numbered_.set(n);
    last_number_ = n;
    numbered_set_ = true;
    char* out = room(head.size() + sizeof numbered_.digits);
    std::memcpy(out, head.data(), head.size());
    std::memcpy(out + head.size(), numbered_.digits, sizeof numbered_.digits);  // a fixed size: no call
    ends_.push_back(used() + head.size() + numbered_.len);
  }
  // Appends head followed by the decimals of (i0, i1, ...) joined by '_', for every element of the
  // product of dims in order, the last factor fastest: x_1_1, x_1_2, ... (one factor: x_1, x_2).
  // The texts are laid out at once: no key is built apart and copied.
  void push_grid(std::string_view head, std::span<const NumberedDim> dims) {
    const size_t nd = dims.size();
    if (nd == 0) return;
    size_t count = 1;
    for (const NumberedDim& d : dims) {
      if (d.size == 0) return;
      if (__builtin_mul_overflow(count, d.size, &count)) throw std::length_error("ColumnNames::push_grid");
    }
    // Each key: head, nd - 1 separators and one number per factor; a factor's numbers each come
    // count / size times.
    size_t len = 0;
    if (__builtin_mul_overflow(count, head.size() + nd - 1, &len)) throw std::length_error("ColumnNames::push_grid");
    for (const NumberedDim& d : dims) {
      size_t sum = 0;
      Decimals x(d.lo);
      for (size_t k = 0; k < d.size; ++k) {
        if (k) x.next(d.lo + static_cast<int64_t>(k));
        sum += x.len;
      }
      if (__builtin_add_overflow(len, count / d.size * sum, &len)) throw std::length_error("ColumnNames::push_grid");
    }
    // The current key, with room to copy it eight bytes at a time.
    std::vector<char> cur(head.size() + nd * 25 + 8);
    std::vector<size_t> start(nd), pos(nd, 0);
    std::vector<Decimals> dec;
    dec.reserve(nd);
    std::memcpy(cur.data(), head.data(), head.size());
    size_t n = head.size();
    for (size_t i = 0; i < nd; ++i) {
      if (i) cur[n++] = '_';
      start[i] = n;
      dec.emplace_back(dims[i].lo);
      std::memcpy(cur.data() + n, dec[i].digits, dec[i].len);
      n += dec[i].len;
    }
    const size_t text0 = used(), key0 = ends_.size();
    room(len);
    ends_.resize(key0 + count);
    char* out = text_.data() + text0;
    uint64_t* end = ends_.data() + key0;
    for (size_t k = 0;; ++k) {
      for (size_t b = 0; b < n; b += 8) std::memcpy(out + b, cur.data() + b, 8);
      out += n;
      end[k] = static_cast<uint64_t>(out - text_.data());
      if (k + 1 == count) break;
      size_t i = nd - 1;
      if (++pos[i] < dims[i].size) {
        // Most keys: only the last factor moved.
        dec[i].next(dims[i].lo + static_cast<int64_t>(pos[i]));
        std::memcpy(cur.data() + start[i], dec[i].digits, sizeof dec[i].digits);
        n = start[i] + dec[i].len;
        continue;
      }
      while (pos[i] == dims[i].size) {
        pos[i] = 0;
        dec[i].set(dims[i].lo);
        --i;  // the last key broke the loop above: some factor still counts up
        ++pos[i];
      }
      dec[i].next(dims[i].lo + static_cast<int64_t>(pos[i]));
      n = start[i];
      for (size_t j = i; j < nd; ++j) {
        if (j > i) {
          cur[n++] = '_';
          start[j] = n;
        }
        std::memcpy(cur.data() + n, dec[j].digits, sizeof dec[j].digits);  // a fixed size: no call
        n += dec[j].len;
      }
    }
  }
  void pop_back() { resize(size() - 1); }
  // Keeps the first n keys (n at most size()).
  void resize(size_t n) {
    if (n >= size()) return;
    ends_.resize(n);
  }
  void clear() {
    ends_.clear();  // the text's room stays
  }
  // Room for n keys, their texts at the mean length of the keys so far.
  void reserve(size_t n) {
    if (n <= ends_.capacity()) return;
    if (!ends_.empty()) room(used() / ends_.size() * n + n - used());
    ends_.reserve(n);
  }

  // Room for n more bytes of keys' text.
  void reserve_text(size_t n) { room(n); }

  std::vector<std::string> strings() const { return std::vector<std::string>(begin(), end()); }

  friend bool operator==(const ColumnNames& a, const ColumnNames& b) {
    return a.ends_ == b.ends_ && std::string_view(a.text_.data(), a.used()) == std::string_view(b.text_.data(), b.used());
  }
  friend bool operator==(const ColumnNames& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

 private:
  bool inside(const char* p) const {
    return !text_.empty() && std::less_equal<>()(text_.data(), p) && std::less<>()(p, text_.data() + text_.size());
  }
  static constexpr size_t kSlack = 32;  // bytes past any key's end that may be written over
  size_t used() const { return ends_.empty() ? 0 : static_cast<size_t>(ends_.back()); }
  // Where the next k bytes of text go, with kSlack more bytes writable after them (the bytes
  // past the keys are not part of the table).
  char* room(size_t k) {
    const size_t at = used();
    if (at + k + kSlack > text_.size()) text_.grow(std::max(2 * text_.size(), at + k + kSlack), at);
    return text_.data() + at;
  }
  // text_[0, used()) holds the keys' texts; the rest is room to write into.
  UnfilledBytes text_;
  std::vector<uint64_t> ends_;  // ends_[i]: where key i's text ends in text_
  Decimals numbered_{0};  // push_numbered's last number
  int64_t last_number_ = 0;
  bool numbered_set_ = false;
};

}  // namespace tessel

#endif
