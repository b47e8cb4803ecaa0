// The column keys of a column table in column order, their texts end to end in one buffer: a
// table of a million columns makes no allocation per key, and a key costs its length and its end.
// Keys are read as views, valid until the table next changes.
#ifndef TESSEL_SCIPY_BACKEND_CORE_COLUMN_NAMES_H
#define TESSEL_SCIPY_BACKEND_CORE_COLUMN_NAMES_H

#include <charconv>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

class ColumnNames {
 public:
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
    text_.append(key);
    ends_.push_back(text_.size());
  }
  void emplace_back(std::string_view key) { push_back(key); }
  // Appends the key head followed by the decimal digits of n.
  void push_numbered(std::string_view head, int64_t n) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text_.append(head);
    text_.append(digits, static_cast<size_t>(end - digits));
    ends_.push_back(text_.size());
  }
  void pop_back() { resize(size() - 1); }
  // Keeps the first n keys (n at most size()).
  void resize(size_t n) {
    if (n >= size()) return;
    text_.resize(n ? static_cast<size_t>(ends_[n - 1]) : 0);
    ends_.resize(n);
  }
  void clear() {
    text_.clear();
    ends_.clear();
  }
  // Room for n keys, their texts at the mean length of the keys so far.
  void reserve(size_t n) {
    if (n <= ends_.capacity()) return;
    if (!ends_.empty()) text_.reserve(text_.size() / ends_.size() * n + n);
    ends_.reserve(n);
  }

  std::vector<std::string> strings() const { return std::vector<std::string>(begin(), end()); }

  friend bool operator==(const ColumnNames& a, const ColumnNames& b) {
    return a.ends_ == b.ends_ && a.text_ == b.text_;
  }
  friend bool operator==(const ColumnNames& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

 private:
  std::string text_;
  std::vector<uint64_t> ends_;  // ends_[i]: where key i's text ends in text_
};

}  // namespace tessel

#endif
