// Parser of data text into the data dictionary. Loops over elements, so long arrays cost no stack.
#include <string>
#include <vector>

#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/parser_support.h"

namespace tessel::core {

namespace {

using detail::kMaxNesting;
using detail::TokenCursor;

class DataParser {
 public:
  explicit DataParser(const std::vector<Token>& tokens) : cur_(tokens) {}

  Value parse() {
    Value data = Value::dict();
    while (!cur_.at_end()) {
      if (cur_.accept("SEMI")) continue;
      if (!cur_.accept("PARAM")) cur_.accept("SET");
      const Token* name = cur_.peek();
      if (name == nullptr || name->type != "NAME") error_here("expected a name");
      cur_.next();
      assigned_ = name;
      expect("EQUALS", "'='");
      Value v = parse_value(true);
      expect("SEMI", "';'");
      data.set(name->value, v);
    }
    return data;
  }

 private:
  TokenCursor cur_;
  int nesting_ = 0;
  const Token* assigned_ = nullptr;  // the name whose value is being read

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

  [[noreturn]] void error_here(const std::string& detail) const {
    const Token* t = cur_.peek();
    if (t == nullptr)
      throw SemanticError("Syntax error in .dat file at end of file" + (detail.empty() ? "" : ": " + detail),
                          Value(cur_.last_line()));
    throw SemanticError("Syntax error in .dat file at or near token " + detail::token_display(*t) +
                            (detail.empty() ? "" : ": " + detail),
                        Value(t->lineno));
  }
  const Token* expect(const char* type, const char* what) {
    if (!cur_.at(type)) error_here(std::string("expected ") + what);
    return cur_.next();
  }

  static Value as_key(const Value& v) {
    if (!v.is_list()) return v;
    std::vector<Value> items;
    items.reserve(v.size());
    for (const Value& x : v.items()) items.push_back(as_key(x));
    return Value::tuple_of(std::move(items));
  }

  // Elements up to `close`; commas between them are optional, a trailing one is allowed.
  Value sequence(const char* close, bool tuple) {
    std::vector<Value> items;
    // The outermost list of an assignment may hold millions of entries: size it once.
    if (nesting_ == 1) items.reserve(count_elements());
    while (!cur_.accept(close)) {
      if (cur_.at_end()) error_here(std::string("expected ") + (tuple ? "'>'" : "a value"));
      // Plain numbers are most of a large array: take them without the general dispatch.
      const Token* t = cur_.peek();
      if (t->type == "NUMBER") {
        std::optional<Value> v = detail::number_value(t->value);
        if (!v) error_here("number out of range");
        cur_.next();
        items.push_back(std::move(*v));
      } else {
        items.push_back(parse_value(false));
      }
      cur_.accept("COMMA");
    }
    return Value::list_of(std::move(items));
  }

  // An upper bound of the elements of the list that starts at the cursor (its opening token
  // already taken): the tokens at its own level, separators excluded.
  size_t count_elements() const {
    size_t count = 0;
    int depth = 0;
    for (size_t k = 0;; ++k) {
      const Token* t = cur_.peek(k);
      if (t == nullptr) break;
      const std::string& ty = t->type;
      if (ty == "LBRACKET" || ty == "LBRACE" || ty == "LT" || ty == "HASH_LBRACKET") {
        if (depth == 0) ++count;
        ++depth;
      } else if (ty == "RBRACKET" || ty == "RBRACE" || ty == "GT" || ty == "RBRACKET_HASH") {
        if (depth == 0) break;
        --depth;
      } else if (depth == 0 && ty != "COMMA") {
        ++count;
      }
    }
    return count;
  }

  Value parse_value(bool top) {
    Nest nest(*this);
    const Token* t = cur_.peek();
    if (t == nullptr) error_here("expected a value");
    if (cur_.accept("LBRACKET")) return sequence("RBRACKET", false);
    if (cur_.accept("LBRACE")) return sequence("RBRACE", false);
    if (cur_.accept("LT")) return sequence("GT", true);
    if (cur_.accept("HASH_LBRACKET")) {
      Value map = Value::dict();
      while (!cur_.accept("RBRACKET_HASH")) {
        if (cur_.at_end()) error_here("expected ']#'");
        const Token* key_token = cur_.peek();
        Value key = as_key(parse_value(false));
        // A second value for a key would silently replace the first.
        if (map.find(key) != nullptr)
          throw SemanticError("Duplicate key " + key.repr() + " in the data of '" + assigned_->value + "'",
                              Value(key_token->lineno));
        expect("COLON", "':'");
        Value v = parse_value(false);
        map.set(key, v);
        cur_.accept("COMMA");
      }
      return map;
    }
    if (t->type == "STRING_LITERAL") {
      cur_.next();
      return Value(t->value);
    }
    if (t->type == "BOOLEAN_LITERAL") {
      cur_.next();
      return Value(t->value == "true");
    }
    Value number = parse_number();
    if (top && cur_.at("DOTDOT")) {
      const Token* dots = cur_.next();
      Value end = parse_number();
      if (!number.is_int() || !end.is_int())
        throw SemanticError("Syntax error in .dat file at or near token " + detail::token_display(*dots) +
                                ": range bounds must be whole numbers",
                            Value(dots->lineno));
      return Value::dict({{"type", "range_data"}, {"start", number}, {"end", end}});
    }
    return number;
  }

  Value parse_number() {
    bool negative = false;
    while (cur_.at("MINUS") || cur_.at("UMINUS") || cur_.at("PLUS")) {
      if (cur_.next()->type != "PLUS") negative = !negative;
    }
    const Token* t = cur_.peek();
    if (t == nullptr || t->type != "NUMBER") error_here("expected a value");
    std::optional<Value> v = detail::number_value(negative ? "-" + t->value : t->value);
    if (!v) error_here("number out of range");
    cur_.next();
    return *v;
  }
};

}  // namespace

Value OPLDataParser::parse(const std::vector<Token>& tokens, const OPLDataLexer* lexer) const {
  (void)lexer;  // the tokens carry everything the parser needs
  return DataParser(tokens).parse();
}

}  // namespace tessel::core
