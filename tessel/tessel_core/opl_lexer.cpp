// Hand-written lexers of model and data text: one pass, offsets counted in code points.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/parser_support.h"
#include "tessel/tessel_core/scanner.h"

namespace tessel::core {

namespace detail {

namespace {

// The position of a name is the numeric value of its TokKind, so the order here must follow the
// enumeration exactly. Position 0 holds an empty name, which kind_of leaves out of its reverse
// table.
constexpr const char* kKindNames[] = {
    "", "COMMENT", "NAME", "NUMBER", "STRING_LITERAL", "BOOLEAN_LITERAL",
    "DVAR", "DEXPR", "INT", "FLOAT", "BOOLEAN", "STRING", "RANGE", "PARAM", "SET", "TUPLE", "MINIMIZE", "MAXIMIZE",
    "CONSTRAINTS", "SUM", "FORALL", "IN", "MINL", "MAXL", "INT_POS", "FLOAT_POS", "SUBJECT_TO",
    "ELLIPSIS", "DOTDOT", "DOT", "LE", "LT", "GE", "GT", "EQ", "IMPLIES", "EQUALS", "NEQ", "NOT", "AND", "OR", "PLUS",
    "MINUS", "UMINUS", "TIMES", "DIVIDE", "LPAREN", "RPAREN", "LBRACKET", "RBRACKET", "RBRACKET_HASH", "LBRACE",
    "RBRACE", "COMMA", "SEMI", "COLON", "QUESTION", "HASH_LBRACKET",
};
// This compares the count of names with the value of one kind, not the order: two swapped names
// would still compile and label tokens wrongly. A new kind needs its name at the matching
// position.
static_assert(std::size(kKindNames) == static_cast<size_t>(TokKind::HASH_LBRACKET) + 1);

// Words that give a kind by themselves. "int+", "float+" and "subject to" are absent because
// word() finds them by looking past the word. Both truth values share one kind, so a reader of the
// token tells them apart by its text.
const std::unordered_map<std::string_view, TokKind>& model_keywords() {
  static const std::unordered_map<std::string_view, TokKind> table = {
      {"dvar", TokKind::DVAR},         {"dexpr", TokKind::DEXPR},       {"int", TokKind::INT},
      {"float", TokKind::FLOAT},       {"boolean", TokKind::BOOLEAN},   {"string", TokKind::STRING},
      {"range", TokKind::RANGE},       {"param", TokKind::PARAM},       {"set", TokKind::SET},
      {"tuple", TokKind::TUPLE},       {"minimize", TokKind::MINIMIZE}, {"maximize", TokKind::MAXIMIZE},
      {"constraints", TokKind::CONSTRAINTS}, {"sum", TokKind::SUM},     {"forall", TokKind::FORALL},
      {"in", TokKind::IN},             {"true", TokKind::BOOLEAN_LITERAL}, {"false", TokKind::BOOLEAN_LITERAL},
      {"minl", TokKind::MINL},         {"maxl", TokKind::MAXL},
  };
  return table;
}

// Data text reserves just these four words; "sum" or "range", keywords in a model, are ordinary
// names here.
TokKind data_keyword(std::string_view w) {
  if (w == "param") return TokKind::PARAM;
  if (w == "set") return TokKind::SET;
  if (w == "true" || w == "false") return TokKind::BOOLEAN_LITERAL;
  return TokKind::NAME;
}

bool is_ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Token kinds after which a '-' is binary; after anything else it is a sign.
bool ends_operand(TokKind k) {
  return k == TokKind::NUMBER || k == TokKind::NAME || k == TokKind::RPAREN || k == TokKind::RBRACKET ||
         k == TokKind::STRING_LITERAL || k == TokKind::BOOLEAN_LITERAL || k == TokKind::RBRACKET_HASH;
}

}  // namespace

// The index is not checked, so the kind must have an entry in the table. The result points to a
// string constant and needs no freeing.
const char* kind_name(TokKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

// The reverse table is built from kKindNames on the first call, so the two directions cannot drift
// apart. Its keys view string constants and stay valid for the whole run.
TokKind kind_of(std::string_view name) {
  static const std::unordered_map<std::string_view, TokKind> table = [] {
    std::unordered_map<std::string_view, TokKind> t;
    for (size_t i = 1; i < std::size(kKindNames); ++i) t.emplace(kKindNames[i], static_cast<TokKind>(i));
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? TokKind::Other : it->second;
}

// The scanner keeps a view, not a copy, so the text must outlive it and the lexemes that point
// into it.
Scanner::Scanner(std::string_view text, bool data) : text_(text), data_(data) {
  // A byte-order mark at the start is not text (editors on some platforms write one).
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
    pos_ = 3;
    // The mark is three bytes but one code point: a token right after it has index 1, not 0.
    cp_ = 1;
  }
}

// A token starts at a byte that is not blank; letters and digits run together, every other byte
// may start one of its own.
size_t Scanner::token_bound() const {
  size_t n = 0;
  bool in_word = false;
  for (const char ch : text_.substr(pos_)) {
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

// One code point: a lead byte and its continuation bytes. Stray continuation bytes count one each.
void Scanner::advance_char() {
  // The byte is read without a bounds check, so a caller must make sure that pos_ is inside the
  // text.
  unsigned char c = static_cast<unsigned char>(text_[pos_]);
  if (at_line_end()) ++line_;
  ++pos_;
  ++cp_;
  // A two-byte letter such as "é" moves pos_ by 2 and cp_ by 1, which keeps the reported offsets
  // independent of the encoding.
  if (c >= 0xC0) {
    while (pos_ < text_.size() && (static_cast<unsigned char>(text_[pos_]) & 0xC0) == 0x80) ++pos_;
  }
}

// Skips blanks, then lets the first byte choose how one lexeme is read. Comments are handed out as
// lexemes too. At the end of the text the result is false and out keeps its old content; lexical
// errors are thrown.
bool Scanner::next(Lexeme& out) {
  while (pos_ < text_.size()) {
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == ' ') {  // most blanks: no line end to look for
      ++pos_;
      ++cp_;
      continue;
    }
    if (c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      advance_byte();
      continue;
    }
    // The start is saved before anything is consumed: the token's text, index and length are
    // measured from it, and an unterminated string or comment is reported on the line where it
    // opened.
    start_pos_ = pos_;
    start_cp_ = cp_;
    start_line_ = line_;
    TokKind kind;
    bool literal = false;
    if (c == '/' && peek(1) == '/') {
      while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') advance_char();
      kind = TokKind::COMMENT;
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
      kind = TokKind::COMMENT;
    } else if (is_ident_start(c)) {
      while (pos_ < text_.size() && is_ident_char(static_cast<unsigned char>(text_[pos_]))) advance_byte();
      kind = word();
    } else if (is_digit(c) || (c == '.' && is_digit(static_cast<unsigned char>(peek(1))))) {
      kind = number();
    } else if (c == '"') {
      string_literal(out);
      kind = TokKind::STRING_LITERAL;
      literal = true;
    } else {
      kind = punct(c);
    }
    out.kind = kind;
    // The text is cut only now because word() may have moved pos_ past the word itself, as for
    // "int+" or "subject to".
    out.text = std::string_view(text_.data() + start_pos_, pos_ - start_pos_);
    // For a string literal, string_literal() has already set the value without its quotes; the
    // text still includes them.
    if (!literal) out.value = out.text;
    out.index = start_cp_;
    out.lineno = start_line_;
    // Length is in code points while the text view is in bytes: the literal "é" with its quotes
    // has length 3 and takes 4 bytes.
    out.length = cp_ - start_cp_;
    if (kind != TokKind::COMMENT) prev_operand_ = ends_operand(kind);
    return true;
  }
  return false;
}

[[noreturn]] void Scanner::fail_unterminated(const char* what) const {
  if (data_)
    throw SemanticError::in_data_file("Syntax error in .dat file at end of file: unterminated " + std::string(what) +
                            " starting on line " + std::to_string(start_line_),
                        Value(start_line_));
  throw SemanticError("Syntax error at end of file: unterminated " + std::string(what) + " starting on line " +
                          std::to_string(start_line_),
                      Value(start_line_));
}

// Classifies the word that next() has just consumed, from start_pos_ to pos_. In a model it may
// consume more when the following characters belong to the same keyword.
TokKind Scanner::word() {
  std::string_view w = text_.substr(start_pos_, pos_ - start_pos_);
  if (data_) return data_keyword(w);
  if (w == "int" || w == "float") {
    // The plus must touch the word: "int+" is one token, "int +" is INT followed by PLUS.
    if (peek(0) == '+') {
      advance_byte();
      return w == "int" ? TokKind::INT_POS : TokKind::FLOAT_POS;
    }
  }
  if (w == "subject") {
    // "subject to" is one keyword; any blanks or line breaks may stand between the words.
    size_t p = pos_;
    while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\r' || text_[p] == '\n')) ++p;
    // At least one blank is required, and "to" must end there: in "subject total" the "t" after
    // "to" shows a longer word, so "subject" stays a name and pos_ has not moved.
    if (p > pos_ && p + 2 <= text_.size() && text_.substr(p, 2) == "to" &&
        (p + 2 == text_.size() || !is_ident_char(static_cast<unsigned char>(text_[p + 2])))) {
      while (pos_ < p + 2) advance_byte();
      return TokKind::SUBJECT_TO;
    }
    return TokKind::NAME;
  }
  // Keywords are two to eleven lower-case letters: most names are no candidate.
  if (w.size() < 2 || w.size() > 11 || !std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return TokKind::NAME;
  auto it = model_keywords().find(w);
  return it == model_keywords().end() ? TokKind::NAME : it->second;
}

// Digits, line breaks excluded, so only the offsets move.
TokKind Scanner::number() {
  auto digits = [&] {
    while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
      ++cp_;
    }
  };
  digits();
  // A point followed by another point is the range operator, not a fraction.
  if (peek(0) == '.' && peek(1) != '.') {
    advance_byte();
    digits();
  }
  if (peek(0) == 'e' || peek(0) == 'E') {
    // k counts the characters before the exponent's digits, 1 for "e" and 2 for "e+" or "e-". They
    // are consumed only if a digit follows: "2e-3" is one number, while "2e" gives the number "2"
    // and the name "e".
    size_t k = 1;
    if (peek(1) == '+' || peek(1) == '-') k = 2;
    if (is_digit(static_cast<unsigned char>(peek(k)))) {
      for (size_t i = 0; i < k; ++i) advance_byte();
      digits();
    }
  }
  return TokKind::NUMBER;
}

// A literal without escapes is returned as a view of the source text. At the first backslash the
// part read so far is copied to unescaped_, and the rest is built there. That buffer is reused by
// the next escaped literal, so a caller must copy the value before scanning on.
void Scanner::string_literal(Lexeme& out) {
  advance_byte();  // opening quote
  const size_t content = pos_;
  bool escaped = false;
  while (true) {
    if (pos_ >= text_.size()) fail_unterminated("string");
    char c = text_[pos_];
    if (c == '"') break;
    if (c == '\n' || c == '\r') fail_unterminated("string");
    if (c == '\\') {
      if (!escaped) unescaped_.assign(text_.data() + content, pos_ - content);
      escaped = true;
      char n = peek(1);
      // A zero byte may be real text, so the position is tested as well before the literal is
      // called unterminated.
      if (n == '\0' && pos_ + 1 >= text_.size()) fail_unterminated("string");
      char esc = n;
      switch (n) {
        case 'n': esc = '\n'; break;
        case 't': esc = '\t'; break;
        case 'r': esc = '\r'; break;
        case '"': esc = '"'; break;
        case '\\': esc = '\\'; break;
        case '\'': esc = '\''; break;
        default: esc = '\0'; break;
      }
      if (esc == '\0') {
        // Unknown escapes stay as written.
        unescaped_.push_back('\\');
        // Only the backslash is consumed; the next round reads the character after it as ordinary
        // text, so a line break there still ends in an error.
        advance_byte();
        continue;
      }
      unescaped_.push_back(esc);
      advance_byte();
      advance_byte();
      continue;
    }
    size_t before = pos_;
    advance_char();
    if (escaped) unescaped_.append(text_.data() + before, pos_ - before);
  }
  out.value = escaped ? std::string_view(unescaped_) : text_.substr(content, pos_ - content);
  advance_byte();  // closing quote
}

// Longer operators are tried before their prefixes: "..." before ".." before ".". A lone "&", "|"
// or "#" breaks out of the switch and ends in illegal(), as does an unlisted character.
TokKind Scanner::punct(unsigned char c) {
  auto two = [&](char second) { return peek(1) == second; };
  auto take = [&](size_t n, TokKind kind) {
    for (size_t i = 0; i < n; ++i) advance_byte();
    return kind;
  };
  switch (c) {
    case '.':
      if (two('.') && peek(2) == '.') return take(3, TokKind::ELLIPSIS);
      if (two('.')) return take(2, TokKind::DOTDOT);
      return take(1, TokKind::DOT);
    case '<':
      if (two('=')) return take(2, TokKind::LE);
      return take(1, TokKind::LT);
    case '>':
      if (two('=')) return take(2, TokKind::GE);
      return take(1, TokKind::GT);
    case '=':
      if (two('=')) return take(2, TokKind::EQ);
      if (two('>')) return take(2, TokKind::IMPLIES);
      return take(1, TokKind::EQUALS);
    case '!':
      if (two('=')) return take(2, TokKind::NEQ);
      return take(1, TokKind::NOT);
    case '&':
      if (two('&')) return take(2, TokKind::AND);
      break;
    case '|':
      if (two('|')) return take(2, TokKind::OR);
      break;
    case '+': return take(1, TokKind::PLUS);
    // In "a - -b" the first minus follows a name and becomes MINUS; the second follows an operator
    // and becomes UMINUS.
    case '-': return take(1, prev_operand_ ? TokKind::MINUS : TokKind::UMINUS);
    case '*': return take(1, TokKind::TIMES);
    case '/': return take(1, TokKind::DIVIDE);
    case '(': return take(1, TokKind::LPAREN);
    case ')': return take(1, TokKind::RPAREN);
    case '[': return take(1, TokKind::LBRACKET);
    case ']':
      if (two('#')) return take(2, TokKind::RBRACKET_HASH);
      return take(1, TokKind::RBRACKET);
    case '{': return take(1, TokKind::LBRACE);
    case '}': return take(1, TokKind::RBRACE);
    case ',': return take(1, TokKind::COMMA);
    case ';': return take(1, TokKind::SEMI);
    case ':': return take(1, TokKind::COLON);
    case '?': return take(1, TokKind::QUESTION);
    case '#':
      if (two('[')) return take(2, TokKind::HASH_LBRACKET);
      break;
    default: break;
  }
  illegal();
}

[[noreturn]] void Scanner::illegal() {
  size_t before = pos_;
  // The whole code point is taken so that the message can show the character; for invalid UTF-8 it
  // shows the first byte in hexadecimal, for example "byte 0xff".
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
  if (data_)
    throw SemanticError::in_data_file("Illegal character in .dat file: " + shown + " on line " + std::to_string(start_line_),
                        Value(start_line_));
  throw SemanticError("Illegal character " + shown + " on line " + std::to_string(start_line_),
                      Value(start_line_));
}

}  // namespace detail

namespace {

std::vector<Token> collect(std::string_view text, bool data) {
  detail::Scanner scanner(text, data);
  std::vector<Token> out;
  // Room for every token up front spares copying them while the vector grows; capacity that is
  // never written costs no memory.
  out.reserve(scanner.token_bound());
  detail::advise_huge_pages(out.data(), out.capacity() * sizeof(Token));
  detail::Lexeme lx;
  while (scanner.next(lx)) {
    Token& t = out.emplace_back();
    t.type = detail::kind_name(lx.kind);
    // The text is copied because the value may view the scanner's own buffer, which a later
    // literal overwrites.
    t.value.assign(lx.value);
    t.index = lx.index;
    t.lineno = lx.lineno;
    t.length = lx.length;
  }
  return out;
}

}  // namespace

std::vector<Token> OPLLexer::tokenize(std::string_view text) const { return collect(text, false); }

std::vector<Token> OPLDataLexer::tokenize(std::string_view text) const { return collect(text, true); }

}  // namespace tessel::core
