// Regular expressions of the editors (PCRE2, Unicode-aware, Python-like iteration and templates)
// and the conversion of UTF-8 byte offsets to Tk's character offsets (UTF-16 units).
#ifndef TESSEL_TESSEL_WORKBENCH_TEXT_REGEX_H
#define TESSEL_TESSEL_WORKBENCH_TEXT_REGEX_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::workbench {

// A pattern or a replacement template that cannot be used.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Byte spans of matches (start, end).
using ByteSpan = std::pair<size_t, size_t>;

class Regex {
 public:
  // literal: the pattern is matched as plain text. Throws RegexError.
  Regex(std::string_view pattern, bool ignore_case, bool literal = false);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Every non-overlapping match from left to right, empty matches included (Python's finditer).
  std::vector<ByteSpan> finditer(std::string_view text) const;
  // The same with the spans of every group, groups() + 1 per match one after the other (group 0
  // is the whole match; a group that took no part is {npos, npos}).
  std::vector<ByteSpan> finditer_groups(std::string_view text) const;
  uint32_t groups() const;
  // The first match that starts at or after byte `from`.
  std::optional<ByteSpan> search(std::string_view text, size_t from) const;
  // Replaces matches (all when count is 0). template_: repl is a template with \1, \g<name>,
  // \n...; otherwise repl is inserted as it stands. Throws RegexError for a bad template.
  std::string sub(std::string_view text, std::string_view repl, bool template_, size_t count = 0) const;
  // Checks a template against this pattern's groups without a match (throws RegexError).
  void check_template(std::string_view repl) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Byte offset -> Tk character offset, stepping from the previous offset (forward or back):
// linear in the bytes between two calls.
class Utf16Cursor {
 public:
  explicit Utf16Cursor(std::string_view text) : text_(text) {}
  int64_t at(size_t byte);

 private:
  std::string_view text_;
  size_t byte_ = 0;
  int64_t units_ = 0;
};

// Byte offset -> Tk character offset in any order: one scan of the text, then a binary search
// over its characters of more than one byte (none in ASCII text) per conversion.
class Utf16Offsets {
 public:
  explicit Utf16Offsets(std::string_view text);
  int64_t operator()(size_t byte) const;

 private:
  // For each character of several bytes: the byte after it and the units saved up to there.
  std::vector<std::pair<size_t, int64_t>> saved_;
};

// The UTF-8 byte offset of a Tk character offset.
size_t byte_of_utf16(std::string_view text, int64_t units);
// Tk characters of a UTF-8 text.
int64_t utf16_length(std::string_view text);

}  // namespace tessel::workbench

#endif
