// Parser of data text into the data dictionary. Loops over elements, so long arrays cost no stack.
// It reads tokens one at a time, from a token list or straight from the scanner.
#include <iterator>
#include <string>
#include <vector>

#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/parser_support.h"
#include "tessel/tessel_core/scanner.h"

namespace tessel::core {

namespace {

using detail::kMaxNesting;
using detail::Lexeme;
using detail::TokKind;

// Tokens already lexed: their significant ones, seen through lexemes that point into them.
class ListSource {
 public:
  explicit ListSource(const std::vector<Token>& tokens) {
    lexemes_.reserve(tokens.size());
    for (const Token& t : tokens) {
      if (t.type == "COMMENT") continue;
      Lexeme& lx = lexemes_.emplace_back();
      lx.kind = detail::kind_of(t.type);
      lx.text = t.value;
      lx.value = t.value;
      lx.index = t.index;
      lx.lineno = t.lineno;
      lx.length = t.length;
    }
  }
  const Lexeme* peek() const { return pos_ < lexemes_.size() ? &lexemes_[pos_] : nullptr; }
  void advance() { ++pos_; }
  int64_t last_line() const { return lexemes_.empty() ? 1 : lexemes_.back().lineno; }
  // Every lexer error of the text was raised before the list existed.
  void finish() {}

 private:
  std::vector<Lexeme> lexemes_;
  size_t pos_ = 0;
};

// Tokens as the scanner finds them. Errors keep the order of lexing the whole text first: a
// parse error gives way to a lexer error later in the text (finish()).
class ScanSource {
 public:
  explicit ScanSource(std::string_view text) : scanner_(text, true) { advance(); }
  const Lexeme* peek() const { return has_ ? &cur_ : nullptr; }
  void advance() {
    do {
      has_ = false;  // a lexer error ends the text: finish() must not scan past it
      has_ = scanner_.next(cur_);
    } while (has_ && cur_.kind == TokKind::COMMENT);
    if (has_) last_line_ = cur_.lineno;
  }
  // The last significant token of the text is the last one read once the end is reached, the
  // only time this is asked.
  int64_t last_line() const { return last_line_; }
  void finish() {
    while (has_) advance();
  }

 private:
  detail::Scanner scanner_;
  Lexeme cur_;
  bool has_ = false;
  int64_t last_line_ = 1;
};

template <class Source>
class DataParser {
 public:
  explicit DataParser(Source& source) : src_(source) {}

  Value parse() {
    try {
      return parse_all();
    } catch (...) {
      src_.finish();
      throw;
    }
  }

 private:
  Source& src_;
  int nesting_ = 0;
  std::string_view assigned_;  // the name whose value is being read (source text: stays valid)
  // Elements of the lists being read, innermost last: each list is sized once, when it closes.
  std::vector<Value> stack_;

  bool at(TokKind kind) const {
    const Lexeme* t = src_.peek();
    return t != nullptr && t->kind == kind;
  }
  bool at_end() const { return src_.peek() == nullptr; }
  bool accept(TokKind kind) {
    if (!at(kind)) return false;
    src_.advance();
    return true;
  }

  Value parse_all() {
    Value data = Value::dict();
    while (!at_end()) {
      if (accept(TokKind::SEMI)) continue;
      if (!accept(TokKind::PARAM)) accept(TokKind::SET);
      const Lexeme* name = src_.peek();
      if (name == nullptr || name->kind != TokKind::NAME) error_here("expected a name");
      assigned_ = name->text;
      src_.advance();
      expect(TokKind::EQUALS, "'='");
      Value v = parse_value(true);
      expect(TokKind::SEMI, "';'");
      data.set(Value(assigned_), std::move(v));
    }
    return data;
  }

  struct Nest {
    DataParser& p;
    explicit Nest(DataParser& parser) : p(parser) {
      if (++p.nesting_ > kMaxNesting) {
        --p.nesting_;
        p.error_here("nesting deeper than " + std::to_string(kMaxNesting) + " levels is not supported");
      }
    }
    ~Nest() { --p.nesting_; }
  };

  static std::string display(const Lexeme& t) {
    return detail::token_display(t.kind == TokKind::STRING_LITERAL, t.value);
  }

  [[noreturn]] void error_here(const std::string& detail) const {
    const Lexeme* t = src_.peek();
    if (t == nullptr)
      throw SemanticError("Syntax error in .dat file at end of file" + (detail.empty() ? "" : ": " + detail),
                          Value(src_.last_line()));
    throw SemanticError("Syntax error in .dat file at or near token " + display(*t) +
                            (detail.empty() ? "" : ": " + detail),
                        Value(t->lineno));
  }
  void expect(TokKind kind, const char* what) {
    if (!at(kind)) error_here(std::string("expected ") + what);
    src_.advance();
  }

  static Value as_key(const Value& v) {
    if (!v.is_list()) return v;
    std::vector<Value> items;
    items.reserve(v.size());
    for (const Value& x : v.items()) items.push_back(as_key(x));
    return Value::tuple_of(std::move(items));
  }

  static bool holds_map(const Value& v) {
    if (v.is_dict()) return true;
    if (!v.is_tuple()) return false;
    for (const Value& x : v.items())
      if (holds_map(x)) return true;
    return false;
  }

  Value number_here(bool negative) {
    std::optional<Value> v = detail::number_value(src_.peek()->text, negative);
    if (!v) error_here("number out of range");
    src_.advance();
    return std::move(*v);
  }

  // Elements up to `close`; commas between them are optional, a trailing one is allowed.
  Value sequence(TokKind close, bool tuple) {
    const size_t base = stack_.size();
    while (!accept(close)) {
      const Lexeme* t = src_.peek();
      if (t == nullptr) error_here(std::string("expected ") + (tuple ? "'>'" : "a value"));
      // Plain numbers are most of a large array: take them without the general dispatch.
      if (t->kind == TokKind::NUMBER) {
        stack_.push_back(number_here(false));
      } else {
        Value v = parse_value(false);
        stack_.push_back(std::move(v));
      }
      accept(TokKind::COMMA);
    }
    std::vector<Value> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                             std::make_move_iterator(stack_.end()));
    stack_.resize(base);
    return Value::list_of(std::move(items));
  }

  Value parse_value(bool top) {
    Nest nest(*this);
    const Lexeme* t = src_.peek();
    if (t == nullptr) error_here("expected a value");
    if (accept(TokKind::LBRACKET)) return sequence(TokKind::RBRACKET, false);
    if (accept(TokKind::LBRACE)) return sequence(TokKind::RBRACE, false);
    if (accept(TokKind::LT)) return sequence(TokKind::GT, true);
    if (accept(TokKind::HASH_LBRACKET)) {
      Value map = Value::dict();
      while (!accept(TokKind::RBRACKET_HASH)) {
        if (at_end()) error_here("expected ']#'");
        const int64_t key_line = src_.peek()->lineno;
        const Lexeme key_start = *src_.peek();  // shown only when it opens a mapping or a tuple
        Value key = as_key(parse_value(false));
        // A mapping (alone or inside a tuple) is no key: it has no hash.
        if (holds_map(key))
          throw SemanticError("Syntax error in .dat file at or near token " + display(key_start) +
                                  ": a key cannot be a mapping",
                              Value(key_line));
        // A second value for a key would silently replace the first.
        if (map.find(key) != nullptr)
          throw SemanticError("Duplicate key " + key.repr() + " in the data of '" + std::string(assigned_) + "'",
                              Value(key_line));
        expect(TokKind::COLON, "':'");
        Value v = parse_value(false);
        map.set(key, std::move(v));
        accept(TokKind::COMMA);
      }
      return map;
    }
    if (t->kind == TokKind::STRING_LITERAL) {
      Value s(t->value);  // before advancing: the view may not outlive the token
      src_.advance();
      return s;
    }
    if (t->kind == TokKind::BOOLEAN_LITERAL) {
      const bool b = t->value == "true";
      src_.advance();
      return Value(b);
    }
    Value number = parse_number();
    if (top && at(TokKind::DOTDOT)) {
      const Lexeme dots = *src_.peek();  // not a string literal: its views last
      src_.advance();
      Value end = parse_number();
      if (!number.is_int() || !end.is_int())
        throw SemanticError("Syntax error in .dat file at or near token " + display(dots) +
                                ": range bounds must be whole numbers",
                            Value(dots.lineno));
      return Value::dict({{"type", "range_data"}, {"start", number}, {"end", end}});
    }
    return number;
  }

  Value parse_number() {
    bool negative = false;
    while (at(TokKind::MINUS) || at(TokKind::UMINUS) || at(TokKind::PLUS)) {
      if (src_.peek()->kind != TokKind::PLUS) negative = !negative;
      src_.advance();
    }
    if (!at(TokKind::NUMBER)) error_here("expected a value");
    return number_here(negative);
  }
};

}  // namespace

Value OPLDataParser::parse(const std::vector<Token>& tokens, const OPLDataLexer* lexer) const {
  (void)lexer;  // the tokens carry everything the parser needs
  ListSource source(tokens);
  return DataParser<ListSource>(source).parse();
}

Value OPLDataParser::parse_text(std::string_view text) const {
  ScanSource source(text);
  return DataParser<ScanSource>(source).parse();
}

}  // namespace tessel::core
