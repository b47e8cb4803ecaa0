// The one scanner of model and data text, token by token: the lexers collect its tokens, the
// data parser reads them as they come so that a large data file never exists as a token list.
#ifndef TESSEL_TESSEL_CORE_SCANNER_H
#define TESSEL_TESSEL_CORE_SCANNER_H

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
