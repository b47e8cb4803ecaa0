// Hand-written lexers of model and data text: one pass, offsets counted in code points.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/parser_support.h"

namespace tessel::core {

namespace {

enum class Mode { Model, Data };

const std::unordered_map<std::string_view, const char*>& model_keywords() {
  static const std::unordered_map<std::string_view, const char*> table = {
      {"dvar", "DVAR"},         {"dexpr", "DEXPR"},       {"int", "INT"},
      {"float", "FLOAT"},       {"boolean", "BOOLEAN"},   {"string", "STRING"},
      {"range", "RANGE"},       {"param", "PARAM"},       {"set", "SET"},
      {"tuple", "TUPLE"},       {"minimize", "MINIMIZE"}, {"maximize", "MAXIMIZE"},
      {"constraints", "CONSTRAINTS"}, {"sum", "SUM"},     {"forall", "FORALL"},
      {"in", "IN"},             {"true", "BOOLEAN_LITERAL"}, {"false", "BOOLEAN_LITERAL"},
      {"minl", "MINL"},         {"maxl", "MAXL"},
  };
  return table;
}

const std::unordered_map<std::string_view, const char*>& data_keywords() {
  static const std::unordered_map<std::string_view, const char*> table = {
      {"param", "PARAM"}, {"set", "SET"}, {"true", "BOOLEAN_LITERAL"}, {"false", "BOOLEAN_LITERAL"},
  };
  return table;
}

bool is_ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Token types after which a '-' is binary; after anything else it is a sign.
bool ends_operand(const std::string& type) {
  return type == "NUMBER" || type == "NAME" || type == "RPAREN" || type == "RBRACKET" ||
         type == "STRING_LITERAL" || type == "BOOLEAN_LITERAL" || type == "RBRACKET_HASH";
}

// At least the number of tokens of a text (a hint: a rare undercount only costs growth). A token
// starts at a byte that is not blank; letters and digits run together, every other byte may
// start one of its own.
size_t token_bound(std::string_view text) {
  size_t n = 0;
  bool in_word = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ident_char(c)) {
      n += !in_word;
      in_word = true;
    } else {
      n += !(c == ' ' || c == '\n' || c == '\t' || c == '\r');
      in_word = false;
    }
  }
  return n + 1;
}

class Scanner {
 public:
  Scanner(std::string_view text, Mode mode) : text_(text), mode_(mode) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    // Room for every token up front spares copying millions of them while the vector grows;
    // capacity that is never written costs no memory.
    out.reserve(token_bound(text_));
    detail::advise_huge_pages(out.data(), out.capacity() * sizeof(Token));
    bool prev_operand = false;
    // A byte-order mark at the start is not text (editors on some platforms write one).
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
      pos_ = 3;
      cp_ = 1;
    }
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '\n') {
        advance_byte();
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        advance_byte();
        continue;
      }
      start_pos_ = pos_;
      start_cp_ = cp_;
      start_line_ = line_;
      out.emplace_back();
      slot_ = &out.back();
      if (c == '/' && peek(1) == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') advance_char();
        make("COMMENT");
      } else if (c == '/' && peek(1) == '*') {
        advance_byte();
        advance_byte();
        bool closed = false;
        while (pos_ < text_.size()) {
          if (text_[pos_] == '*' && peek(1) == '/') {
            advance_byte();
            advance_byte();
            closed = true;
            break;
          }
          advance_char();
        }
        if (!closed) fail_unterminated("comment");
        make("COMMENT");
      } else if (is_ident_start(c)) {
        while (pos_ < text_.size() && is_ident_char(static_cast<unsigned char>(text_[pos_]))) advance_byte();
        word();
      } else if (is_digit(c) || (c == '.' && is_digit(static_cast<unsigned char>(peek(1))))) {
        number();
      } else if (c == '"') {
        string_literal();
      } else {
        punct(c, prev_operand);
      }
      if (slot_->type != "COMMENT") prev_operand = ends_operand(slot_->type);
    }
    return out;
  }

 private:
  std::string_view text_;
  Mode mode_;
  size_t pos_ = 0;
  int64_t cp_ = 0;
  int64_t line_ = 1;
  size_t start_pos_ = 0;
  int64_t start_cp_ = 0;
  int64_t start_line_ = 1;
  Token* slot_ = nullptr;

  char peek(size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void advance_byte() {
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
    ++cp_;
  }
  // One code point: a lead byte and its continuation bytes. Stray continuation bytes count one each.
  void advance_char() {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '\n') ++line_;
    ++pos_;
    ++cp_;
    if (c >= 0xC0) {
      while (pos_ < text_.size() && (static_cast<unsigned char>(text_[pos_]) & 0xC0) == 0x80) ++pos_;
    }
  }

  // Fills the token that run() has just added.
  void make(const char* type, std::string value) {
    Token& t = *slot_;
    t.type = type;
    t.value = std::move(value);
    t.index = start_cp_;
    t.lineno = start_line_;
    t.length = cp_ - start_cp_;
  }
  void make(const char* type) {
    Token& t = *slot_;
    t.type = type;
    t.value.assign(text_.data() + start_pos_, pos_ - start_pos_);
    t.index = start_cp_;
    t.lineno = start_line_;
    t.length = cp_ - start_cp_;
  }

  [[noreturn]] void fail_unterminated(const char* what) const {
    if (mode_ == Mode::Data)
      throw SemanticError("Syntax error in .dat file at end of file: unterminated " + std::string(what) +
                              " starting on line " + std::to_string(start_line_),
                          Value(start_line_));
    throw SemanticError("Syntax error at end of file: unterminated " + std::string(what) + " starting on line " +
                            std::to_string(start_line_),
                        Value(start_line_));
  }

  void word() {
    std::string_view w = text_.substr(start_pos_, pos_ - start_pos_);
    if (mode_ == Mode::Data) {
      auto it = data_keywords().find(w);
      return make(it == data_keywords().end() ? "NAME" : it->second);
    }
    if (w == "int" || w == "float") {
      if (peek(0) == '+') {
        advance_byte();
        return make(w == "int" ? "INT_POS" : "FLOAT_POS");
      }
    }
    if (w == "subject") {
      // "subject to" is one keyword; any blanks or line breaks may stand between the words.
      size_t p = pos_;
      while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\r' || text_[p] == '\n')) ++p;
      if (p > pos_ && p + 2 <= text_.size() && text_.substr(p, 2) == "to" &&
          (p + 2 == text_.size() || !is_ident_char(static_cast<unsigned char>(text_[p + 2])))) {
        while (pos_ < p + 2) advance_byte();
        return make("SUBJECT_TO");
      }
      return make("NAME");
    }
    auto it = model_keywords().find(w);
    return make(it == model_keywords().end() ? "NAME" : it->second);
  }

  void number() {
    while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) advance_byte();
    // A point followed by another point is the range operator, not a fraction.
    if (peek(0) == '.' && peek(1) != '.') {
      advance_byte();
      while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) advance_byte();
    }
    if (peek(0) == 'e' || peek(0) == 'E') {
      size_t k = 1;
      if (peek(1) == '+' || peek(1) == '-') k = 2;
      if (is_digit(static_cast<unsigned char>(peek(k)))) {
        for (size_t i = 0; i < k; ++i) advance_byte();
        while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) advance_byte();
      }
    }
    return make("NUMBER");
  }

  void string_literal() {
    advance_byte();  // opening quote
    std::string value;
    while (true) {
      if (pos_ >= text_.size()) fail_unterminated("string");
      char c = text_[pos_];
      if (c == '"') {
        advance_byte();
        break;
      }
      if (c == '\n') fail_unterminated("string");
      if (c == '\\') {
        char n = peek(1);
        if (n == '\0' && pos_ + 1 >= text_.size()) fail_unterminated("string");
        char out = n;
        switch (n) {
          case 'n': out = '\n'; break;
          case 't': out = '\t'; break;
          case 'r': out = '\r'; break;
          case '"': out = '"'; break;
          case '\\': out = '\\'; break;
          case '\'': out = '\''; break;
          default: out = '\0'; break;
        }
        if (out == '\0') {
          // Unknown escapes stay as written.
          value.push_back('\\');
          advance_byte();
          continue;
        }
        value.push_back(out);
        advance_byte();
        advance_byte();
        continue;
      }
      size_t before = pos_;
      advance_char();
      value.append(text_.substr(before, pos_ - before));
    }
    return make("STRING_LITERAL", std::move(value));
  }

  void punct(unsigned char c, bool prev_operand) {
    auto two = [&](char second) { return peek(1) == second; };
    auto take = [&](size_t n, const char* type) {
      for (size_t i = 0; i < n; ++i) advance_byte();
      return make(type);
    };
    switch (c) {
      case '.':
        if (two('.') && peek(2) == '.') return take(3, "ELLIPSIS");
        if (two('.')) return take(2, "DOTDOT");
        return take(1, "DOT");
      case '<':
        if (two('=')) return take(2, "LE");
        return take(1, "LT");
      case '>':
        if (two('=')) return take(2, "GE");
        return take(1, "GT");
      case '=':
        if (two('=')) return take(2, "EQ");
        if (two('>')) return take(2, "IMPLIES");
        return take(1, "EQUALS");
      case '!':
        if (two('=')) return take(2, "NEQ");
        return take(1, "NOT");
      case '&':
        if (two('&')) return take(2, "AND");
        break;
      case '|':
        if (two('|')) return take(2, "OR");
        break;
      case '+': return take(1, "PLUS");
      case '-':
        return take(1, prev_operand ? "MINUS" : "UMINUS");
      case '*': return take(1, "TIMES");
      case '/': return take(1, "DIVIDE");
      case '(': return take(1, "LPAREN");
      case ')': return take(1, "RPAREN");
      case '[': return take(1, "LBRACKET");
      case ']':
        if (two('#')) return take(2, "RBRACKET_HASH");
        return take(1, "RBRACKET");
      case '{': return take(1, "LBRACE");
      case '}': return take(1, "RBRACE");
      case ',': return take(1, "COMMA");
      case ';': return take(1, "SEMI");
      case ':': return take(1, "COLON");
      case '?': return take(1, "QUESTION");
      case '#':
        if (two('[')) return take(2, "HASH_LBRACKET");
        break;
      default: break;
    }
    illegal();
  }

  [[noreturn]] void illegal() {
    size_t before = pos_;
    advance_char();
    std::string ch(text_.substr(before, pos_ - before));
    std::string shown;
    if (utf8_valid(ch)) {
      shown = Value(ch).repr();
    } else {
      static const char* hex = "0123456789abcdef";
      unsigned char b = static_cast<unsigned char>(ch[0]);
      shown = std::string("byte 0x") + hex[b >> 4] + hex[b & 15];
    }
    if (mode_ == Mode::Data)
      throw SemanticError("Illegal character in .dat file: " + shown + " on line " + std::to_string(start_line_),
                          Value(start_line_));
    throw SemanticError("Illegal character " + shown + " on line " + std::to_string(start_line_),
                        Value(start_line_));
  }
};

}  // namespace

std::vector<Token> OPLLexer::tokenize(std::string_view text) const { return Scanner(text, Mode::Model).run(); }

std::vector<Token> OPLDataLexer::tokenize(std::string_view text) const { return Scanner(text, Mode::Data).run(); }

}  // namespace tessel::core
