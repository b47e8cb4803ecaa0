// Helpers shared by the model and the data parser.
#ifndef TESSEL_TESSEL_CORE_PARSER_SUPPORT_H
#define TESSEL_TESSEL_CORE_PARSER_SUPPORT_H

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/scanner.h"

namespace tessel::core::detail {

// Deepest bracket or parenthesis nesting the parsers accept; beyond it they raise instead of
// recursing further, so no input can exhaust the stack.
inline constexpr int kMaxNesting = 300;
// Deepest tree a parser builds (long operator chains grow trees without recursion).
inline constexpr int kMaxTreeDepth = 1000;

// A cursor over the significant tokens of one text (comments dropped): over a token list, or
// straight from the scanner of the text, holding only the tokens since the last release().
class TokenCursor {
 public:
  explicit TokenCursor(const std::vector<Token>& tokens);
  // Reads the text as the parser asks for tokens: a model of a million statements never exists
  // as a token list. What a list gives before the parse starts (lexical errors, the last line,
  // the first bracket nested too deep) is known once the scan has reached the end: see finish().
  explicit TokenCursor(std::string_view text);

  const Token* peek(size_t ahead = 0) const {
    if (pos_ + ahead < toks_.size()) return toks_[pos_ + ahead];
    return scanner_ ? fill(pos_ + ahead) : nullptr;
  }
  // The kind of a token ahead (Other past the end): the parser decides on kinds, not type texts.
  TokKind kind(size_t ahead = 0) const { return peek(ahead) != nullptr ? kinds_[pos_ + ahead] : TokKind::Other; }
  bool at(TokKind k, size_t ahead = 0) const { return peek(ahead) != nullptr && kinds_[pos_ + ahead] == k; }
  bool at_end() const { return peek() == nullptr; }
  const Token* next() {
    const Token* t = peek();
    if (t != nullptr) ++pos_;
    return t;
  }
  bool accept(TokKind k) {
    if (!at(k)) return false;
    ++pos_;
    return true;
  }
  int64_t last_line() const;
  int64_t current_line() const { return at_end() ? last_line() : toks_[pos_]->lineno; }
  // The text a syntax error shows for a token of this cursor (a streamed token carries no type
  // text: its kind says whether it is a string literal).
  std::string display(const Token* t) const;
  // The first opening bracket, parenthesis or brace nested deeper than max_depth, or nothing
  // (over a streamed text: of the part scanned so far).
  const Token* first_deeper_than(int max_depth) const;
  // A streamed text: the scan runs to its end, tokens unkept (a lexical error there raises).
  bool streaming() const { return stream_depth_limit_ >= 0; }
  void finish();
  // The scan of a streamed text raised a lexical error.
  bool lexical_error() const { return lexical_error_; }
  // The tokens before the current one are no longer referenced (a streamed text drops them).
  void release();

 private:
  mutable std::vector<const Token*> toks_;
  mutable std::vector<TokKind> kinds_;  // kinds_[i]: the kind of toks_[i]
  size_t pos_ = 0;
  // Streaming: the scanner, the tokens it has given (stable addresses), what the first scan saw.
  mutable std::unique_ptr<Scanner> scanner_;
  mutable std::deque<Token> buffer_;
  mutable int64_t stream_last_line_ = 1;
  mutable std::optional<Token> stream_too_deep_;
  int stream_depth_limit_ = -1;
  mutable int stream_depth_ = 0;
  mutable bool lexical_error_ = false;
  const Token* fill(size_t index) const;
  // The next lexeme of the streamed text, its line and nesting noted; false at the end.
  bool scan(Lexeme& lx) const;
};

// The text a syntax error shows for a token: its source form, quoted.
std::string token_display(const Token& t);
// The same from a token's value (a string literal's value is its content).
std::string token_display(bool string_literal, std::string_view value);

// Large buffers filled once (token lists) are mostly first-touch page faults; asking for huge
// pages cuts their number. A hint only: does nothing where unsupported.
void advise_huge_pages(void* data, size_t bytes);

// Numeric value of a NUMBER token: int when it has no point or exponent, else float.
// Returns nothing when an integer does not fit in 64 bits or a real is beyond the largest double.
std::optional<Value> number_value(std::string_view text);
// The value of the text with a minus sign before it when `negative`.
std::optional<Value> number_value(std::string_view text, bool negative);

}  // namespace tessel::core::detail

#endif
