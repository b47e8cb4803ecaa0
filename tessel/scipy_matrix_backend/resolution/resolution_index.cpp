// Index values from text (a restricted literal and arithmetic reader, never an interpreter),
// tuple-form keys, range bounds, index normalisation, key formatting and index-node utilities.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cmath>
#include <limits>

#include "tessel/scipy_matrix_backend/evaluation/eval_support.h"
#include "tessel/model_tree/model_tree.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using namespace detail;

namespace {

// ---------------------------------------------------------------- a small Python expression reader

struct Tok {
  // End is the default kind, so a default-constructed Tok is the end marker that run() appends.
  enum Kind { Num, Str, Name, Op, End } kind = End;
  std::string text;  // operator or name or the number's literal text
  Value value;       // number or string value
  // For an imaginary literal, value holds only the coefficient; the flag is copied into the tree
  // so that both evaluators can refuse it.
  bool imag = false;
};

// Expression tree node. Unary has one kid, Bin has left then right, Dict stores keys and values
// alternately, and Tuple, List and Set hold their elements in order.
struct PNode {
  enum Kind { Const, Name, Tuple, List, Dict, Set, Unary, Bin } kind = Const;
  Value value;          // Const
  // Lets the evaluators tell 1 from True: literal_value accepts a sign only before a number, and
  // _eval_index truncates only number literals.
  bool number = false;  // Const that came from a number literal (not True/False/None/str)
  bool imag = false;
  std::string text;     // Name or operator
  std::vector<PNode> kids;
};

// Internal signal for text that cannot be read as an index. It is caught in parse_expression,
// literal_eval and _eval_index and turned into a fallback there.
struct ParseFail {};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters only: any other byte outside a quoted text matches no operator in run() and fails
// the read.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident(char c) { return is_ident_start(c) || is_digit(c); }

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Tok> run() {
    std::vector<Tok> out;
    for (;;) {
      skip_space();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      // A dot starts a number only when a digit follows, as in .5; a lone dot is not in the
      // operator table and fails.
      if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) {
        out.push_back(number());
      } else if (is_ident_start(c)) {
        size_t j = i_;
        while (j < s_.size() && is_ident(s_[j])) ++j;
        std::string word(s_.substr(i_, j - i_));
        // A quote directly after a word makes the word a string prefix; with a space between them
        // they stay two tokens, which the parser then rejects.
        if (j < s_.size() && (s_[j] == '\'' || s_[j] == '"')) {
          std::string lower;
          for (char ch : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (lower == "r" || lower == "u") {
            i_ = j;
            out.push_back(string_lit(lower == "r"));
            continue;
          }
          throw ParseFail{};  // byte and formatted texts are not index values
        }
        i_ = j;
        Tok t;
        t.kind = Tok::Name;
        t.text = word;
        out.push_back(t);
      } else if (c == '\'' || c == '"') {
        out.push_back(string_lit(false));
      } else {
        // The first match wins, so ** and // must stand before * and /; otherwise 2 ** 3 would be
        // read as two separate * tokens.
        static const char* ops[] = {"**", "//", "+", "-", "*", "/", "%", "(", ")", "[", "]", "{", "}", ",", ":", "~"};
        bool hit = false;
        for (const char* op : ops) {
          std::string_view o(op);
          if (s_.substr(i_, o.size()) == o) {
            Tok t;
            t.kind = Tok::Op;
            t.text = std::string(o);
            out.push_back(t);
            i_ += o.size();
            hit = true;
            break;
          }
        }
        if (!hit) throw ParseFail{};
      }
    }
    // The closing End token lets the parser look at the current token without a bounds check,
    // because no parser step moves past End.
    out.push_back(Tok{});
    return out;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\f' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  // digits with single underscores between them
  std::string digitpart(bool (*ok)(char)) {
    std::string out;
    if (i_ >= s_.size() || !ok(s_[i_])) throw ParseFail{};
    out += s_[i_++];
    while (i_ < s_.size()) {
      if (ok(s_[i_])) {
        out += s_[i_++];
      } else if (s_[i_] == '_' && i_ + 1 < s_.size() && ok(s_[i_ + 1])) {
        // The underscore is dropped only between two digits: 1_000 gives 1000, while in 1__0 the
        // scan stops at the underscore and the caller's trailing check fails the number.
        ++i_;
      } else {
        break;
      }
    }
    return out;
  }

  Tok number() {
    Tok t;
    t.kind = Tok::Num;
    auto dec = [](char c) { return is_digit(c); };
    if (s_[i_] == '0' && i_ + 1 < s_.size() && std::strchr("xXoObB", s_[i_ + 1])) {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_ + 1])));
      i_ += 2;
      // One underscore may follow the base prefix, so 0x_ff reads as 255.
      if (i_ < s_.size() && s_[i_] == '_') ++i_;
      int base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      bool (*ok)(char) = p == 'x' ? +[](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
                         : p == 'o' ? +[](char c) { return c >= '0' && c <= '7'; }
                                    : +[](char c) { return c == '0' || c == '1'; };
      std::string digits = digitpart(ok);
      int64_t v = 0;
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // Fails when the value does not fit in int64, since from_chars reports overflow through ec.
      if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) throw ParseFail{};
      // Catches digits of the wrong base: 0b12 stops after the 1, and the 2 left behind fails here
      // instead of becoming a second number.
      if (i_ < s_.size() && is_ident(s_[i_])) throw ParseFail{};
      t.value = Value(v);
      return t;
    }
    std::string text;
    bool is_float = false;
    if (s_[i_] != '.') text = digitpart(dec);
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      text += '.';
      ++i_;
      if (i_ < s_.size() && is_digit(s_[i_])) text += digitpart(dec);
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      // The position is saved because an e without digits is no exponent. For 2e+ the reader
      // returns to the e, and the identifier check below then rejects the text.
      size_t save = i_;
      std::string e = "e";
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) e += s_[i_++];
      if (i_ < s_.size() && is_digit(s_[i_])) {
        e += digitpart(dec);
        text += e;
        is_float = true;
      } else {
        i_ = save;
      }
    }
    if (i_ < s_.size() && (s_[i_] == 'j' || s_[i_] == 'J')) {
      ++i_;
      t.imag = true;
      // An imaginary literal goes through the double conversion even when it has no dot or
      // exponent.
      is_float = true;
    }
    if (i_ < s_.size() && is_ident(s_[i_])) throw ParseFail{};
    if (is_float) {
      double d = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), d);
      if (res.ec != std::errc() && res.ec != std::errc::result_out_of_range) throw ParseFail{};
      // from_chars leaves d unchanged when the value is out of range, so strtod supplies the limit
      // value: 1e999 becomes infinity.
      if (res.ec == std::errc::result_out_of_range) d = std::strtod(text.c_str(), nullptr);
      t.value = Value(d);
    } else {
      // Leading zeros are allowed only in a zero.
      if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos) throw ParseFail{};
      // Plain decimals must fit in int64; a larger one fails rather than turning into a float.
      int64_t v = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), v);
      if (res.ec != std::errc()) throw ParseFail{};
      t.value = Value(v);
    }
    return t;
  }

  // Reads a quoted text with i_ on the opening quote, and leaves i_ just past the closing one.
  // With raw set, escapes are kept as written.
  Tok string_lit(bool raw) {
    char q = s_[i_];
    bool triple = s_.substr(i_, 3) == std::string(3, q);
    i_ += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) throw ParseFail{};
      char c = s_[i_];
      // Inside a triple-quoted text a single quote character is content; only three in a row close
      // it.
      if (triple ? s_.substr(i_, 3) == std::string(3, q) : c == q) {
        i_ += triple ? 3 : 1;
        break;
      }
      // A bare line break may appear only in a triple-quoted text.
      if (!triple && c == '\n') throw ParseFail{};
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) throw ParseFail{};
        char n = s_[i_ + 1];
        // Both characters are copied and skipped together, so in a raw text a quote after a
        // backslash does not end the literal, and the backslash stays in the result.
        if (raw) {
          out += c;
          out += n;
          i_ += 2;
          continue;
        }
        i_ += 2;
        switch (n) {
          // A backslash before a line break joins the two lines and adds nothing to the text.
          case '\n': break;
          case '\\': out += '\\'; break;
          case '\'': out += '\''; break;
          case '"': out += '"'; break;
          case 'a': out += '\a'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'v': out += '\v'; break;
          case 'x': case 'u': case 'U': {
            // The escape letter fixes the number of hex digits, and fewer is a failure. For \x41
            // the loop computes 4 * 16 + 1 = 65, which is the letter A.
            size_t len = n == 'x' ? 2 : n == 'u' ? 4 : 8;
            if (i_ + len > s_.size()) throw ParseFail{};
            uint32_t cp = 0;
            for (size_t k = 0; k < len; ++k) {
              char h = s_[i_ + k];
              if (!std::isxdigit(static_cast<unsigned char>(h))) throw ParseFail{};
              cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
            }
            i_ += len;
            // Code points end at 0x10FFFF, but eight hex digits can express more.
            if (cp > 0x10FFFF) throw ParseFail{};
            out += utf8_encode(static_cast<char32_t>(cp));
            break;
          }
          default:
            if (n >= '0' && n <= '7') {
              uint32_t cp = static_cast<uint32_t>(n - '0');
              // Up to two more octal digits follow the first: \101 goes 1, 8, 65 and yields the
              // letter A.
              for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k)
                cp = cp * 8 + static_cast<uint32_t>(s_[i_++] - '0');
              out += utf8_encode(static_cast<char32_t>(cp));
            } else if (n == 'N') {
              throw ParseFail{};
            } else {
              // An unknown escape keeps its backslash, so \d stays two characters.
              out += '\\';
              out += n;
            }
        }
        continue;
      }
      out += c;
      ++i_;
    }
    Tok t;
    t.kind = Tok::Str;
    t.value = Value(out);
    return t;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Recursive descent over: tuple (bare or parenthesised), list, dict, set, + - * / // % **, unary
// + - ~, numbers, texts and names. Anything else fails.
class Parser {
 public:
  explicit Parser(std::vector<Tok> toks) : t_(std::move(toks)) {}

  PNode top() {
    PNode n = tuple_or_expr({""});
    // The whole text must be used up; 1 2 parses the 1 and then fails here.
    if (t_[p_].kind != Tok::End) throw ParseFail{};
    return n;
  }

 private:
  bool is_op(const char* o) const { return t_[p_].kind == Tok::Op && t_[p_].text == o; }
  void expect(const char* o) {
    if (!is_op(o)) throw ParseFail{};
    ++p_;
  }
  // Tells a trailing comma from one that is followed by another element.
  bool at_close() const { return is_op(")") || is_op("]") || is_op("}") || t_[p_].kind == Tok::End; }

  PNode tuple_or_expr(std::initializer_list<const char*>) {
    PNode first = expr();
    // The comma makes the tuple, not the parentheses: (3) is the number 3, (3,) is a tuple of one,
    // and a bare 1, 2 is a tuple of two.
    if (!is_op(",")) return first;
    PNode tup;
    tup.kind = PNode::Tuple;
    tup.kids.push_back(std::move(first));
    while (is_op(",")) {
      ++p_;
      if (at_close()) break;
      tup.kids.push_back(expr());
    }
    return tup;
  }

  PNode expr() {
    PNode l = term();
    // Looping instead of recursing makes the operators group from the left: 7 - 2 - 1 becomes (7 -
    // 2) - 1, which is 4.
    while (is_op("+") || is_op("-")) {
      std::string op = t_[p_++].text;
      PNode r = term();
      l = bin(op, std::move(l), std::move(r));
    }
    return l;
  }

  PNode term() {
    PNode l = factor();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      std::string op = t_[p_++].text;
      PNode r = factor();
      l = bin(op, std::move(l), std::move(r));
    }
    return l;
  }

  // Nesting deeper than any index needs is refused rather than risking the stack.
  struct Depth {
    // Refers to the parser's depth_, so signs, powers and brackets, which all recurse through
    // factor(), count against one shared limit.
    int& d;
    explicit Depth(int& x) : d(x) {
      if (++d > 200) throw ParseFail{};
    }
    ~Depth() { --d; }
  };

  // A sign takes a whole factor, so it binds more loosely than a power on its right: -2 ** 2 is
  // -(2 ** 2).
  PNode factor() {
    Depth guard(depth_);
    if (is_op("-") || is_op("+") || is_op("~")) {
      PNode u;
      u.kind = PNode::Unary;
      u.text = t_[p_++].text;
      u.kids.push_back(factor());
      return u;
    }
    PNode a = atom();
    if (is_op("**")) {
      ++p_;
      // The exponent is read as a factor, which allows 2 ** -1 and groups from the right: 2 ** 3
      // ** 2 is 2 ** (3 ** 2).
      PNode r = factor();
      return bin("**", std::move(a), std::move(r));
    }
    return a;
  }

  static PNode bin(std::string op, PNode l, PNode r) {
    PNode b;
    b.kind = PNode::Bin;
    b.text = std::move(op);
    b.kids.push_back(std::move(l));
    b.kids.push_back(std::move(r));
    return b;
  }

  PNode atom() {
    // The reference stays valid while p_ moves on, because the token vector is not changed during
    // parsing.
    const Tok& t = t_[p_];
    PNode n;
    switch (t.kind) {
      case Tok::Num:
        ++p_;
        n.kind = PNode::Const;
        n.value = t.value;
        n.number = true;
        n.imag = t.imag;
        return n;
      case Tok::Str:
        ++p_;
        n.kind = PNode::Const;
        n.value = t.value;
        return n;
      case Tok::Name:
        ++p_;
        if (t.text == "True" || t.text == "False" || t.text == "None") {
          n.kind = PNode::Const;
          n.value = t.text == "None" ? Value() : Value(t.text == "True");
          return n;
        }
        // Calls and subscripts are refused here, so f(x) and x[0] do not parse and no name is ever
        // invoked.
        if (is_op("(") || is_op("[") || is_op(".")) throw ParseFail{};
        n.kind = PNode::Name;
        n.text = t.text;
        return n;
      case Tok::Op:
        if (t.text == "(") {
          ++p_;
          // Empty parentheses need their own case, because tuple_or_expr demands at least one
          // expression.
          if (is_op(")")) {
            ++p_;
            n.kind = PNode::Tuple;
            return n;
          }
          PNode inner = tuple_or_expr({")"});
          expect(")");
          return inner;
        }
        if (t.text == "[") {
          ++p_;
          n.kind = PNode::List;
          // Testing for the bracket at the top of the loop accepts both an empty list and a
          // trailing comma.
          while (!is_op("]")) {
            n.kids.push_back(expr());
            if (!is_op(",")) break;
            ++p_;
          }
          expect("]");
          return n;
        }
        if (t.text == "{") {
          ++p_;
          n.kind = PNode::Dict;
          bool first = true;
          while (!is_op("}")) {
            PNode k = expr();
            // The first entry decides between dict and set, and {} stays a dict. Mixed forms fail:
            // {1: 2, 3} lacks its colon, and {1, 2: 3} meets a colon where a comma or brace must
            // stand.
            if (first && !is_op(":")) n.kind = PNode::Set;
            first = false;
            if (n.kind == PNode::Dict) {
              expect(":");
              n.kids.push_back(std::move(k));
              n.kids.push_back(expr());
            } else {
              n.kids.push_back(std::move(k));
            }
            if (!is_op(",")) break;
            ++p_;
          }
          expect("}");
          return n;
        }
        throw ParseFail{};
      case Tok::End:
        throw ParseFail{};
    }
    throw ParseFail{};
  }

  std::vector<Tok> t_;
  size_t p_ = 0;
  int depth_ = 0;
};

// Turns a ParseFail from either the lexer or the parser into an empty result, so callers need no
// handler for this step.
std::optional<PNode> parse_expression(std::string_view text) {
  try {
    Lexer lx(text);
    Parser ps(lx.run());
    return ps.top();
  } catch (const ParseFail&) {
    return std::nullopt;
  }
}

// ast.literal_eval over the parsed tree; complex numbers and sets are not index values.
Value literal_value(const PNode& n) {
  switch (n.kind) {
    case PNode::Const:
      if (n.imag) throw ParseFail{};
      return n.value;
    case PNode::Tuple:
    case PNode::List: {
      std::vector<Value> items;
      for (const PNode& k : n.kids) items.push_back(literal_value(k));
      return n.kind == PNode::Tuple ? Value::tuple_of(std::move(items)) : Value::list_of(std::move(items));
    }
    case PNode::Dict: {
      Value d = Value::dict();
      // Steps by two because keys and values alternate in kids.
      for (size_t i = 0; i + 1 < n.kids.size(); i += 2) {
        Value k = literal_value(n.kids[i]);
        try {
          d.set(k, literal_value(n.kids[i + 1]));
        } catch (const PyError&) {
          // A key the dict refuses counts as unreadable text, so literal_eval returns empty
          // instead of letting the PyError out.
          throw ParseFail{};
        }
      }
      return d;
    }
    case PNode::Unary:
      // Only a single sign directly on a real number is a literal: -3 passes, while -True and --3
      // fail here.
      if ((n.text == "-" || n.text == "+") && n.kids[0].kind == PNode::Const && n.kids[0].number && !n.kids[0].imag) {
        const Value& v = n.kids[0].value;
        if (n.text == "+") return v;
        if (v.is_int()) {
          // The smallest int64 has no positive counterpart, so negating it would overflow.
          if (v.as_int() == std::numeric_limits<int64_t>::min()) throw ParseFail{};
          return Value(-v.as_int());
        }
        return Value(-v.as_float());
      }
      throw ParseFail{};
    default:
      throw ParseFail{};
  }
}

// Reads the text as a pure literal, skipping leading spaces and tabs first. An empty result means
// it is not one, and the caller decides what to do next.
std::optional<Value> literal_eval(std::string_view text) {
  size_t k = 0;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  auto tree = parse_expression(text.substr(k));
  if (!tree) return std::nullopt;
  try {
    return literal_value(*tree);
  } catch (const ParseFail&) {
    return std::nullopt;
  }
}

// The range test comes before the cast because converting a floating value that does not fit the
// integer type is undefined in C++. The throw makes _eval_index fall back to its later steps.
int64_t checked_int(long double r) {
  if (r > static_cast<long double>(std::numeric_limits<int64_t>::max()) ||
      r < static_cast<long double>(std::numeric_limits<int64_t>::min()))
    throw ParseFail{};
  return static_cast<int64_t>(r);
}

}  // namespace

// ---------------------------------------------------------------- index values from text

Value SciPyCSCCodeGenerator::_eval_index(const Value& idx, const Value& env) const {
  require_dict(env, "env");
  if (!idx.is_str()) return idx;
  const std::string& text = idx.as_str();
  // Literals win over arithmetic, so 2.5 alone stays 2.5. In 2.5 + 1 the literal reader fails, and
  // the evaluator below truncates 2.5 to 2 and gives 3.
  if (auto v = literal_eval(text)) return *v;

  // Small integer arithmetic over loop variables and numeric data.
  std::function<Value(const PNode&)> ev = [&](const PNode& n) -> Value {
    switch (n.kind) {
      case PNode::Const:
        if (n.number) {
          if (n.imag) throw ParseFail{};
          if (n.value.is_int()) return n.value;
          double d = n.value.as_float();
          if (!std::isfinite(d)) throw ParseFail{};
          return Value(checked_int(std::trunc(d)));
        }
        if (n.value.is_bool()) return Value(n.value.as_int());
        throw ParseFail{};
      case PNode::Name: {
        Value key(n.text);
        Value v;
        // Names in env hide entries of the same name in data_dict. A name found in neither ends
        // the arithmetic, as does one bound to a text or a container.
        if (const Value* p = env.find(key)) v = *p;
        else if (const Value* q = data_dict.find(key)) v = *q;
        else throw ParseFail{};
        if (v.is_bool()) return Value(v.as_int());
        if (v.is_int()) return v;
        if (v.is_float()) return normalise_whole(v);
        throw ParseFail{};
      }
      case PNode::Unary: {
        // A plus sign or ~ is parsed but not evaluated here.
        if (n.text != "-") throw ParseFail{};
        Value v = ev(n.kids[0]);
        if (v.is_int()) {
          if (v.as_int() == std::numeric_limits<int64_t>::min()) throw ParseFail{};
          return Value(-v.as_int());
        }
        if (v.is_float()) return Value(-v.as_float());
        throw ParseFail{};
      }
      case PNode::Bin: {
        // The parser also accepts /, % and **, but text that uses them is not evaluated and falls
        // through to the last steps.
        if (n.text != "+" && n.text != "-" && n.text != "*" && n.text != "//") throw ParseFail{};
        Value l = ev(n.kids[0]);
        Value r = ev(n.kids[1]);
        // Tuples can be results but not operands, so (1, 2) + 3 stops here.
        if (!l.is_number() || !r.is_number()) throw ParseFail{};
        if (l.is_int() && r.is_int()) {
          // Computing in long double lets an oversized result reach checked_int, where int64
          // arithmetic would overflow with undefined behaviour.
          long double a = static_cast<long double>(l.as_int()), b = static_cast<long double>(r.as_int());
          if (n.text == "+") return Value(checked_int(a + b));
          if (n.text == "-") return Value(checked_int(a - b));
          if (n.text == "*") return Value(checked_int(a * b));
          if (r.as_int() == 0) throw ParseFail{};
          // This one quotient, 2 to the power 63, does not fit in int64.
          if (l.as_int() == std::numeric_limits<int64_t>::min() && r.as_int() == -1) throw ParseFail{};
          return Value(model_tree::floor_div(l.as_int(), r.as_int()));
        }
        double a = l.as_float(), b = r.as_float();
        if (n.text == "+") return Value(a + b);
        if (n.text == "-") return Value(a - b);
        if (n.text == "*") return Value(a * b);
        if (b == 0.0) throw ParseFail{};
        // Rounds down, not toward zero: -7.5 // 2.0 is -3.75 and gives -4.
        return Value(std::floor(a / b));
      }
      case PNode::Tuple: {
        std::vector<Value> items;
        // Elements are evaluated separately, so (i, i + 1) with i = 2 gives (2, 3).
        for (const PNode& k : n.kids) items.push_back(ev(k));
        return Value::tuple_of(std::move(items));
      }
      default:
        throw ParseFail{};
    }
  };
  // Text that starts with a space or tab skips the arithmetic step. A padded literal has already
  // been read by literal_eval, which strips that padding itself.
  if (!text.empty() && text[0] != ' ' && text[0] != '\t') {
    if (auto tree = parse_expression(text)) {
      try {
        return normalise_whole(ev(*tree));
      } catch (const ParseFail&) {
      }
    }
  }
  // Last attempt at a whole number; after it the text is returned unchanged, so an index that
  // cannot be evaluated raises no error here.
  if (auto i = try_py_int(text)) return Value(*i);
  return idx;
}

// ---------------------------------------------------------------- tuple-form column names

std::optional<int64_t> SciPyCSCCodeGenerator::_resolve_tuple_index_varname(const std::string& vname) const {
  auto not_found = [&] { return SemanticError("Variable '" + vname + "' not found in environment."); };
  size_t b = vname.find('[');
  // Needs a base name before a bracket; a name that starts with a quote is treated as not found.
  if (b == std::string::npos || (!vname.empty() && vname[0] == '\'')) throw not_found();
  std::string base = vname.substr(0, b);
  std::string idx = vname.substr(b + 1);
  while (!idx.empty() && idx.back() == ']') idx.pop_back();
  // With the closing brackets removed, x[(1, 2)] leaves (1, 2); anything not in parentheses is no
  // tuple key.
  if (idx.empty() || idx.front() != '(' || idx.back() != ')') throw not_found();
  auto v = literal_eval(idx);
  // Two outcomes to keep apart: a key that cannot be read gives an empty result, while a readable
  // key without a variable throws.
  if (!v) return std::nullopt;
  // The lookup key is rebuilt from the parsed value, so spacing in vname does not matter. It must
  // match the bracketed form that _format_varname builds for tuple-indexed names.
  auto it = var_indices.find(base + "[" + v->repr() + "]");
  if (it == var_indices.end()) throw not_found();
  return it->second;
}

// ---------------------------------------------------------------- range bounds

int64_t SciPyCSCCodeGenerator::_bound_to_int(const Value& v) { return model_tree::bound_to_int(v); }

Value SciPyCSCCodeGenerator::_eval_bound(const Value& expr, const Value& env) const {
  return model_tree::eval_bound(expr, env, data_dict);
}

int64_t SciPyCSCCodeGenerator::_eval_bound_dynamic(const Value& expr, const Value& env) const {
  // Unlike _eval_bound, this also passes the declaration index to the evaluator.
  return model_tree::eval_bound_dynamic(expr, env, data_dict, declaration_index());
}

// ---------------------------------------------------------------- index normalisation and key formatting

Value SciPyCSCCodeGenerator::normalize_index(const Value& idx) {
  // Lists become tuples at each level: [1, [2, 3]] turns into (1, (2, 3)). Dicts and scalars pass
  // through unchanged.
  if (idx.is_sequence()) {
    std::vector<Value> out;
    out.reserve(idx.size());
    for (const Value& v : idx.items()) out.push_back(normalize_index(v));
    return Value::tuple_of(std::move(out));
  }
  return idx;
}

std::string SciPyCSCCodeGenerator::_format_varname(const std::string& base, const Value& indices,
                                                   bool is_tuple_indexed) const {
  if (!indices.is_sequence()) throw TypeError("'" + indices.type_name() + "' object is not iterable");
  // Only the first index is used, because a tuple-indexed variable has a single dimension whose
  // value is the whole tuple.
  if (is_tuple_indexed) {
    if (indices.size() == 0) throw IndexError("list index out of range");
    return base + "[" + indices[0].repr() + "]";
  }
  auto element = [](const Value& v) -> std::string {
    if (v.is_bool() || v.is_int()) return v.str();
    if (v.is_float()) {
      double d = v.as_float();
      // A whole float is written like an integer, so 3.0 and 3 produce the same name, and negative
      // zero becomes 0.
      if (std::isfinite(d) && d == std::trunc(d)) {
        // The largest double has 309 digits before the point, so the buffer holds any finite value
        // with its sign.
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.0f", d);
        std::string s(buf);
        return s == "-0" ? "0" : s;
      }
      return v.str();
    }
    std::string s = v.str();
    std::string out;
    // Spaces become underscores and quotes are dropped: New York gives New_York.
    for (char ch : s) {
      if (ch == ' ') out += '_';
      else if (ch == '\'' || ch == '"') continue;
      else out += ch;
    }
    return out;
  };
  std::vector<std::string> parts;
  for (const Value& v : indices.items()) {
    // A tuple index is flattened by one level, so base x with indices (1, 2) and 3 becomes
    // x_1_2_3.
    if (v.is_tuple()) {
      std::string p;
      for (size_t i = 0; i < v.size(); ++i) p += (i ? "_" : "") + element(v[i]);
      parts.push_back(p);
    } else {
      parts.push_back(element(v));
    }
  }
  std::string out = base + "_";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "_" : "") + parts[i];
  return out;
}

// ---------------------------------------------------------------- index-node predicates and extractors

bool SciPyCSCCodeGenerator::_is_field_access_index(const Value& dim) const {
  return dim.is_dict() && dim.get(kw::type) == Value("field_access_index");
}

bool SciPyCSCCodeGenerator::_is_number_literal_index(const Value& dim) const {
  return dim.is_dict() && dim.get(kw::type) == Value("number_literal_index");
}

// True only for a declaration with exactly one dimension that names a set declared as a set of
// tuples; missing dimensions count as none.
bool SciPyCSCCodeGenerator::_is_tuple_indexed(const Value& decl) const {
  if (decl.is_none()) return false;
  require_dict(decl, "decl");
  Value dims = decl.get(kw::dimensions);
  if (dims.is_none()) dims = Value::list();
  if (!dims.is_sequence()) throw TypeError("dimensions must be a list");
  if (dims.size() != 1) return false;
  const Value& d = dims[0];
  require_dict(d, "dimension");
  if (d.get(kw::type) != Value("named_set_dimension")) return false;
  Value sd = _find_decl(d.get(kw::name));
  // A set without a usable declaration counts as not tuple-indexed rather than as an error.
  if (!sd.is_dict() || !sd.truthy()) return false;
  Value st = sd.get(kw::type);
  return st == Value("set_of_tuples") || st == Value("set_of_tuples_external");
}

Value SciPyCSCCodeGenerator::_extract_normal_index(const Value& dim, const Value& env) {
  Value v = _eval_expr(dim, env).constant;
  // A text result may itself be a name, so it is looked up in env and then in data_dict; if
  // neither has it, the text is the index value.
  if (v.is_str()) {
    require_dict(env, "env");
    if (const Value* p = env.find(v)) return *p;
    if (const Value* q = data_dict.find(v)) return *q;
  }
  return v;
}

Value SciPyCSCCodeGenerator::_extract_tuple_index(const Value& dim, const Value& env) {
  if (const Value* els = dim.is_dict() ? dim.find(kw::elements) : nullptr) {
    std::vector<Value> out;
    for (const Value& e : els->items()) {
      // Plain texts are taken as they stand, without a lookup, unlike the named elements below.
      if (e.is_str()) {
        out.push_back(e);
      } else if (e.is_dict() && e.contains(kw::name)) {
        require_dict(env, "env");
        const Value& n = e.at(kw::name);
        const Value* p = env.find(n);
        // Only env is consulted here, not data_dict; an unbound name stands for itself.
        out.push_back(p ? *p : n);
      } else {
        out.push_back(_eval_expr(e, env).constant);
      }
    }
    return Value::tuple_of(std::move(out));
  }
  return _eval_expr(dim, env).constant;
}

Value SciPyCSCCodeGenerator::_extract_field_access_index(const Value& dim, const Value& env) {
  const Value& base = dim.at(kw::base);
  const Value& field = dim.at(kw::field);
  Value bv;
  if (base.at(kw::type) == Value("name")) {
    require_dict(env, "env");
    const Value& id = base.at(kw::value);
    const Value* p = env.find(id);
    // An unbound base name is used as its own value, so it then matches neither the sequence nor
    // the dict case unless the identifier is one.
    bv = p ? *p : id;
  } else {
    bv = _eval_expr(base, env).constant;
  }
  if (bv.is_sequence()) {
    Value st = base.get(kw::sem_type);
    if (has_tuple_types && tuple_types.is_dict()) {
      // The declared field order gives the position: with fields a and b, asking for b finds i = 1
      // and returns the second element.
      if (const Value* fields = tuple_types.find(st)) {
        const auto& fs = fields->items();
        for (size_t i = 0; i < fs.size(); ++i) {
          if (fs[i].at(kw::name) == field) {
            // The value may be shorter than its declared type, so the position is checked before
            // it is read.
            if (i >= bv.size()) throw IndexError("tuple index out of range");
            return bv[i];
          }
        }
      }
    }
    // Without a declared type or a matching field the first element is used, or none when the
    // sequence is empty.
    return bv.size() ? bv[0] : Value();
  }
  // A dict base is read by field name directly; any other kind of value gives none.
  if (bv.is_dict()) return bv.get(field);
  return Value();
}

}  // namespace tessel::scipy
