// The one scanner of model and data text, token by token: the lexers collect its tokens, the
// data parser reads them as they come so that a large data file never exists as a token list.
#ifndef TESSEL_TESSEL_CORE_SCANNER_H
#define TESSEL_TESSEL_CORE_SCANNER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel::core::detail {

enum class TokKind : uint8_t {
  Other,  // a type no scanner produces (tokens built by hand)
  COMMENT, NAME, NUMBER, STRING_LITERAL, BOOLEAN_LITERAL,
  DVAR, DEXPR, INT, FLOAT, BOOLEAN, STRING, RANGE, PARAM, SET, TUPLE, MINIMIZE, MAXIMIZE, CONSTRAINTS, SUM,
  FORALL, IN, MINL, MAXL, INT_POS, FLOAT_POS, SUBJECT_TO,
  ELLIPSIS, DOTDOT, DOT, LE, LT, GE, GT, EQ, IMPLIES, EQUALS, NEQ, NOT, AND, OR, PLUS, MINUS, UMINUS, TIMES,
  DIVIDE, LPAREN, RPAREN, LBRACKET, RBRACKET, RBRACKET_HASH, LBRACE, RBRACE, COMMA, SEMI, COLON, QUESTION,
  HASH_LBRACKET,
};

// The token type's name, as Token::type spells it ("" for Other).
const char* kind_name(TokKind kind);
// The kind of a type name; Other for a name no scanner produces.
TokKind kind_of(std::string_view name);

struct Lexeme {
  TokKind kind = TokKind::Other;
  std::string_view text;   // the source text of the token
  // The text, except for a string literal: its content unescaped. That view may point into the
  // scanner, so it lasts until the next token only; `text` lasts as long as the source.
  std::string_view value;
  int64_t index = 0;   // 0-based offset in code points
  int64_t lineno = 1;
  int64_t length = 0;  // source length in code points
};

class Scanner {
 public:
  Scanner(std::string_view text, bool data);
  // The next token, comments included; false at the end. Illegal or unterminated text raises
  // SemanticError.
  bool next(Lexeme& out);
  // At least the number of tokens left (a sizing hint).
  size_t token_bound() const;

  // Straight from the bytes, for long data lists of whole numbers and of tuples of them: each
  // step moves the scanner exactly as next() would over the same tokens, without a lexeme.
  struct Mark {
    size_t pos;
    int64_t cp, line;
    bool prev_operand;
  };
  int64_t line() const { return line_; }
  Mark mark() const { return {pos_, cp_, line_, prev_operand_}; }
  void reset(const Mark& m) {
    pos_ = m.pos;
    cp_ = m.cp;
    line_ = m.line;
    prev_operand_ = m.prev_operand;
  }
  void skip_blanks() {
    while (pos_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ') return;  // most bytes here: digits and punctuation
      if (c == ' ') {
        ++pos_;
        ++cp_;
      } else if (c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        advance_byte();
      } else {
        return;
      }
    }
  }
  // Blanks, then at most one comma and the blanks after it.
  // The line of the comma taken, 0 when there was none.
  int64_t skip_separator() {
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      ++cp_;
      prev_operand_ = false;
      const int64_t comma = line_;
      skip_blanks();
      return comma;
    }
    return 0;
  }
  // A number token of up to 18 digits and no fraction or exponent here: its value, and the
  // scanner moves past it. Otherwise false, and nothing moves.
  bool whole_number(int64_t& value) {
    const char* const s = text_.data();
    const size_t end = text_.size();
    const size_t stop = std::min(end, pos_ + 19);
    size_t p = pos_;
    uint64_t v = 0;
    for (unsigned d; p < stop && (d = static_cast<unsigned char>(s[p]) - unsigned{'0'}) < 10; ++p) v = v * 10 + d;
    const size_t n = p - pos_;
    if (n == 0 || n > 18) return false;
    if (p < end && (s[p] == '.' || (s[p] | 0x20) == 'e')) return false;
    value = static_cast<int64_t>(v);
    pos_ = p;
    cp_ += static_cast<int64_t>(n);
    prev_operand_ = true;
    return true;
  }
  // After a tuple's '<': its fields when they are whole numbers as whole_number() reads them, at
  // most `max`, each after blanks or a separator, up to the closing '>' (after a last separator).
  // The scanner moves past the '>'. Otherwise 0, and nothing moves.
  size_t whole_tuple(int64_t* fields, size_t max) {
    const char* const s = text_.data();
    const size_t end = text_.size();
    size_t p = pos_;
    int64_t line = line_;
    // Blanks as next() skips them, line ends counted.
    auto blanks = [&] {
      while (p < end) {
        const unsigned char c = static_cast<unsigned char>(s[p]);
        if (c > ' ') return;
        if (c == '\n' || (c == '\r' && !(p + 1 < end && s[p + 1] == '\n'))) ++line;
        else if (c != ' ' && c != '\r' && c != '\t' && c != '\f' && c != '\v') return;
        ++p;
      }
    };
    blanks();
    size_t k = 0;
    while (k < max) {
      const size_t first = p, stop = std::min(end, p + 19);
      uint64_t v = 0;
      for (unsigned d; p < stop && (d = static_cast<unsigned char>(s[p]) - unsigned{'0'}) < 10; ++p) v = v * 10 + d;
      if (p == first || p - first > 18 || (p < end && (s[p] == '.' || (s[p] | 0x20) == 'e'))) return 0;
      fields[k++] = static_cast<int64_t>(v);
      blanks();
      if (p < end && s[p] == ',') {
        ++p;
        blanks();
      }
      if (p < end && s[p] == '>') {
        if (p + 1 < end && s[p + 1] == '=') return 0;
        ++p;
        cp_ += static_cast<int64_t>(p - pos_);  // every byte read is ASCII
        pos_ = p;
        line_ = line;
        prev_operand_ = false;
        return k;
      }
    }
    return 0;
  }
  // The one-byte token '<' or '>' (not the start of "<=" or ">=") here: the scanner moves past it.
  bool take_angle(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c || peek(1) == '=') return false;
    ++pos_;
    ++cp_;
    prev_operand_ = false;
    return true;
  }

 private:
  std::string_view text_;
  bool data_;
  bool prev_operand_ = false;  // decides whether a '-' is binary
  size_t pos_ = 0;
  int64_t cp_ = 0;
  int64_t line_ = 1;
  size_t start_pos_ = 0;
  int64_t start_cp_ = 0;
  int64_t start_line_ = 1;
  std::string unescaped_;  // content of the last string literal that had escapes

  char peek(size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  // A line ends at LF, and at a CR that no LF follows (CR LF ends one line).
  bool at_line_end() const { return text_[pos_] == '\n' || (text_[pos_] == '\r' && peek(1) != '\n'); }
  void advance_byte() {
    if (at_line_end()) ++line_;
    ++pos_;
    ++cp_;
  }
  void advance_char();
  TokKind word();
  TokKind number();
  TokKind punct(unsigned char c);
  void string_literal(Lexeme& out);
  [[noreturn]] void fail_unterminated(const char* what) const;
  [[noreturn]] void illegal();
};

}  // namespace tessel::core::detail

#endif
