/*
 * Supplies parser tokens either from a ready vector or by scanning text on demand, and turns
 * number text into values. Both routes fill toks_ and kinds_ in step, with comments dropped, so
 * one index serves both. A non-negative stream_depth_limit_ marks the scanning route, where scan()
 * also tracks nesting and the last line as lexemes pass. There fill() pulls tokens as needed,
 * release() drops consumed ones, and finish() runs the scanner to the end.
 */
#include "tessel/tessel_core/parser_support.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace tessel::core::detail {

void advise_huge_pages(void* data, size_t bytes) {
#ifdef __linux__
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  // The start rounds up and the end down, so the advice stays inside the caller's block. With data
  // at 3 MiB and 8 MiB of bytes, it covers 4 to 10 MiB.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

TokenCursor::TokenCursor(const std::vector<Token>& tokens) {
  toks_.reserve(tokens.size());
  kinds_.reserve(tokens.size());
  advise_huge_pages(toks_.data(), toks_.capacity() * sizeof(const Token*));
  for (const Token& t : tokens) {
    if (t.type == "COMMENT") continue;
    // Only the address is kept, so the caller's vector must outlive the cursor and not reallocate.
    toks_.push_back(&t);
    kinds_.push_back(kind_of(t.type));
  }
}

namespace {

bool opens(const std::string& ty) { return ty == "LPAREN" || ty == "LBRACKET" || ty == "LBRACE"; }
bool closes(const std::string& ty) { return ty == "RPAREN" || ty == "RBRACKET" || ty == "RBRACE"; }

void to_token(const Lexeme& lx, Token& t, bool with_type = true) {
  if (with_type) t.type = kind_name(lx.kind);
  t.value.assign(lx.value);
  t.index = lx.index;
  t.lineno = lx.lineno;
  t.length = lx.length;
}

}  // namespace

TokenCursor::TokenCursor(std::string_view text)
    : scanner_(std::make_unique<Scanner>(text, false)), stream_depth_limit_(kMaxNesting) {}

bool TokenCursor::scan(Lexeme& lx) const {
  bool more = false;
  try {
    more = scanner_->next(lx);
  } catch (const SemanticError&) {
    lexical_error_ = true;
    throw;
  }
  if (!more) {
    // Dropping the scanner makes the end permanent: fill() and finish() test for null before
    // scanning again.
    scanner_.reset();
    return false;
  }
  // Returning here keeps a trailing comment from moving the last line.
  if (lx.kind == TokKind::COMMENT) return true;
  stream_last_line_ = lx.lineno;
  if (lx.kind == TokKind::LPAREN || lx.kind == TokKind::LBRACKET || lx.kind == TokKind::LBRACE) {
    // Only the first token past the limit is copied, with its type, since it may never enter
    // toks_.
    if (++stream_depth_ > stream_depth_limit_ && !stream_too_deep_) to_token(lx, stream_too_deep_.emplace());
  } else if ((lx.kind == TokKind::RPAREN || lx.kind == TokKind::RBRACKET || lx.kind == TokKind::RBRACE) &&
             stream_depth_ > 0) {
    --stream_depth_;
  }
  return true;
}

const Token* TokenCursor::fill(size_t index) const {
  Lexeme lx;
  while (toks_.size() <= index) {
    if (!scanner_ || !scan(lx)) return nullptr;
    if (lx.kind == TokKind::COMMENT) continue;
    // The type stays unset here; kinds_ carries it, which is why display() searches by address.
    to_token(lx, buffer_.emplace_back(), false);
    toks_.push_back(&buffer_.back());
    kinds_.push_back(lx.kind);
  }
  return toks_[index];
}

// Scans the rest without storing tokens, so depth, last line and lexical errors cover the whole
// text.
void TokenCursor::finish() {
  Lexeme lx;
  while (scanner_ && scan(lx)) {
  }
}

int64_t TokenCursor::last_line() const {
  if (stream_depth_limit_ >= 0) return stream_last_line_;
  return toks_.empty() ? 1 : toks_.back()->lineno;
}

const Token* TokenCursor::first_deeper_than(int max_depth) const {
  if (stream_depth_limit_ >= 0) {
    // The scan counted against one limit and kept one token, so it can't answer for another.
    if (max_depth != stream_depth_limit_) throw RuntimeError("nesting limit differs from the scan's");
    return stream_too_deep_ ? &*stream_too_deep_ : nullptr;
  }
  int depth = 0;
  for (const Token* t : toks_) {
    if (opens(t->type)) {
      if (++depth > max_depth) return t;
    } else if (closes(t->type) && depth > 0) {
      --depth;
    }
  }
  return nullptr;
}

// Invalidates pointers to the consumed tokens and restarts indices at zero: with five buffered and
// pos_ at 3, the old index 3 becomes 0.
void TokenCursor::release() {
  if (stream_depth_limit_ < 0 || pos_ == 0) return;
  toks_.erase(toks_.begin(), toks_.begin() + static_cast<std::ptrdiff_t>(pos_));
  kinds_.erase(kinds_.begin(), kinds_.begin() + static_cast<std::ptrdiff_t>(pos_));
  for (size_t k = 0; k < pos_; ++k) buffer_.pop_front();
  pos_ = 0;
}

std::string TokenCursor::display(const Token* t) const {
  if (!streaming()) return token_display(*t);
  for (size_t i = toks_.size(); i-- > 0;)
    if (toks_[i] == t) return token_display(kinds_[i] == TokKind::STRING_LITERAL, t->value);
  // Reached by the saved too-deep token when it isn't buffered; its own type is filled in.
  return token_display(*t);
}

std::string token_display(const Token& t) { return token_display(t.type == "STRING_LITERAL", t.value); }

std::string token_display(bool string_literal, std::string_view value) {
  if (string_literal) return str_repr("\"" + std::string(value) + "\"");
  return str_repr(value);
}

std::optional<Value> number_value(std::string_view text) {
  bool is_float = text.find_first_of(".eE") != std::string_view::npos;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!is_float) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    // Text left over or a value beyond int64_t gives no result.
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return Value(v);
  }
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // An underflowing literal is 0.0 with its sign, as Python reads it; an overflowing one would
    // reach the solver as an infinite bound or coefficient, and is out of range.
    size_t e = text.find_first_of("eE");
    bool negative_exponent = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    // So 1e-400 becomes 0.0, while 1e400 gives no result.
    if (!negative_exponent) return std::nullopt;
    return Value(text.starts_with("-") ? -0.0 : 0.0);
  }
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return Value(d);
}

std::optional<Value> number_value(std::string_view text, bool negative) {
  // Most numbers of a large data file are short whole numbers: up to 18 digits always fit.
  if (!text.empty() && text.size() <= 18) {
    int64_t v = 0;
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
    // Text such as 1.5 stops at the point and falls through to the general parser.
    if (i == text.size()) return Value(negative ? -v : v);
  }
  // Negating afterwards would lose 9223372036854775808, which fits int64_t only with its minus
  // sign.
  if (!negative) return number_value(text);
  // The sign is read with the digits, as Python reads a negative literal's text.
  char buf[64];
  if (text.size() < sizeof buf) {
    buf[0] = '-';
    text.copy(buf + 1, text.size());
    return number_value(std::string_view(buf, text.size() + 1));
  }
  return number_value("-" + std::string(text));
}

}  // namespace tessel::core::detail
