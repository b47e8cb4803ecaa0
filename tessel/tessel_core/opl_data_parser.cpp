// Parser of data text into the data dictionary. Loops over elements, so long arrays cost no stack.
// It reads tokens one at a time, from a token list or straight from the scanner.
#include <algorithm>
#include <cmath>
#include <cstdint>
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
  // The tokens exist already: nothing is read past them.
  bool number_run(std::vector<Value>&) { return false; }
  size_t tuple_run(std::vector<Value>&) { return 0; }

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

  // Most of a large data file is lists of whole numbers and of tuples of them: those are read
  // straight from the text, with no token made for each number and each comma. Each run ends
  // with the separator after its last element taken, and the token after it current.

  // The current token, a number, and the whole numbers after it onto out; false, and nothing
  // read, when the current token is no whole number of up to 18 digits.
  bool number_run(std::vector<Value>& out) {
    int64_t v = 0;
    if (!whole(cur_.text, v)) return false;
    out.emplace_back(v);
    for (;;) {
      // A comma is a token: the end of the text after it is at its line.
      if (const int64_t comma = scanner_.skip_separator()) last_line_ = comma;
      if (!scanner_.whole_number(v)) break;
      out.emplace_back(v);
      last_line_ = scanner_.line();  // a number holds no line end
    }
    advance();
    return true;
  }

  // Tuples of whole numbers from the current token '<' on, each onto out as a list. The first
  // that is anything else is left to be read token by token, from its '<'. The number read.
  size_t tuple_run(std::vector<Value>& out) {
    constexpr size_t kMaxFields = 16;
    int64_t fields[kMaxFields];
    detail::Scanner::Mark start = scanner_.mark();  // after the current '<'
    size_t n = 0;
    for (;;) {
      const size_t k = scanner_.whole_tuple(fields, kMaxFields);
      if (k == 0) {
        if (n == 0) return 0;  // the current token is still this tuple's '<'
        scanner_.reset(start);
        break;
      }
      std::vector<Value> items;
      items.reserve(k);
      for (size_t i = 0; i < k; ++i) items.emplace_back(fields[i]);
      out.push_back(Value::list_of(std::move(items)));
      last_line_ = scanner_.line();  // the line of its '>'
      ++n;
      if (const int64_t comma = scanner_.skip_separator()) last_line_ = comma;
      start = scanner_.mark();  // before the next '<'
      if (!scanner_.take_angle('<')) break;
    }
    advance();
    return n;
  }

 private:
  static bool whole(std::string_view text, int64_t& value) {
    if (text.empty() || text.size() > 18) return false;
    uint64_t v = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    value = static_cast<int64_t>(v);
    return true;
  }

  detail::Scanner scanner_;
  Lexeme cur_;
  bool has_ = false;
  int64_t last_line_ = 1;
};

// The hint of a value that the text spells but no value holds (the syntax hint, about 'dvar' and
// 'minimize', does not apply).
constexpr std::string_view kValueHint =
    "Hint: the text is read, but no value holds it: numbers stay within about 1.8e308 (whole numbers within 64 "
    "bits), range bounds are whole numbers, and a key is a number, a text or a tuple of them.";

template <class Source>
class DataParser {
 public:
  DataParser(Source& source, Value* lines) : src_(source), lines_(lines) {}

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
  Value* lines_;  // when given: the line of each name's assignment
  int nesting_ = 0;
  std::string_view assigned_;  // the name whose value is being read (source text: stays valid)
  // Elements of the lists being read, innermost last: each list is sized once, when it closes.
  std::vector<Value> stack_;
  static constexpr size_t kHandOver = 4096;  // elements of an outermost list that keeps the stack's storage
  // Entries of the mappings being read, innermost last, with the hashes of their keys: each
  // mapping is sized once, when it closes, and keeps the hashes.
  std::vector<std::pair<Value, Value>> entry_stack_;
  std::vector<size_t> hash_stack_;
  // For each open mapping, innermost last, the table that finds a repeated key: entry positions
  // (from the mapping's first entry, plus one; 0 is free) by hash, at most half full. A table
  // serves the mappings that follow at its depth.
  std::vector<std::vector<uint32_t>> key_tables_;
  size_t open_maps_ = 0;
  // The last mapping and the last tuple closed at each nesting depth. Rows of keyed data and
  // tuples of a set repeat their key and field texts position by position: an equal text at the
  // same position there is shared, not made again.
  std::vector<Value> last_map_, last_tuple_;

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
      const int64_t line = name->lineno;
      src_.advance();
      expect(TokKind::EQUALS, "'='");
      Value v = parse_value(true);
      expect(TokKind::SEMI, "';'");
      data.set(Value(assigned_), std::move(v));
      if (lines_ != nullptr) lines_->set(Value(assigned_), Value(line));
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
      throw SemanticError::in_data_file(
          "Syntax error in .dat file at end of file" + (detail.empty() ? "" : ": " + detail), Value(src_.last_line()));
    throw SemanticError::in_data_file(
        "Syntax error in .dat file at or near token " + display(*t) + (detail.empty() ? "" : ": " + detail),
        Value(t->lineno));
  }
  void expect(TokKind kind, const char* what) {
    if (!at(kind)) error_here(std::string("expected ") + what);
    src_.advance();
  }

  // A list read as a key becomes a tuple (its lists too). The list was just read and is
  // referenced nowhere else: its items move into the tuple.
  static Value as_key(Value v) {
    if (!v.is_list()) return v;
    std::vector<Value> items = std::move(v.mutable_items());
    for (Value& x : items)
      if (x.is_list()) x = as_key(std::move(x));
    return Value::tuple_of(std::move(items));
  }

  static Value& at_depth(std::vector<Value>& last, int depth) {
    if (last.size() <= static_cast<size_t>(depth)) last.resize(static_cast<size_t>(depth) + 1);
    return last[static_cast<size_t>(depth)];
  }
  // The string literal here, as the text at `position` of `last` (a mapping's keys or a tuple's
  // items) when that is the same text.
  Value text_here(const Value& last, size_t position) {
    const std::string_view s = src_.peek()->value;
    const Value* prev = nullptr;
    if (last.is_dict()) {
      if (position < last.entries().size()) prev = &last.entries()[position].first;
    } else if (last.is_sequence()) {
      if (position < last.items().size()) prev = &last.items()[position];
    }
    Value v = prev != nullptr && prev->is_str() && prev->as_str() == s ? *prev : Value(s);
    src_.advance();  // after the copy: the view may not outlive the token
    return v;
  }

  // ---- the table of the keys of the mapping being read
  static size_t home_slot(size_t hash, size_t mask) {
    return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  static bool same_key(const Value& a, const Value& b) {
    if (a.is_str() && b.is_str()) return a.as_str() == b.as_str();
    return a == b;
  }
  bool has_key(const std::vector<uint32_t>& table, size_t base, const Value& key, size_t hash) const {
    if (table.empty()) return false;
    const size_t mask = table.size() - 1;
    for (size_t s = home_slot(hash, mask);; s = (s + 1) & mask) {
      const uint32_t e = table[s];
      if (e == 0) return false;
      if (hash_stack_[base + e - 1] == hash && same_key(entry_stack_[base + e - 1].first, key)) return true;
    }
  }
  // Enters the last entry of the stack.
  void add_key(std::vector<uint32_t>& table, size_t base) {
    const size_t n = entry_stack_.size() - base;
    if (2 * n > table.size()) {
      size_t cap = std::max<size_t>(16, table.size());
      while (2 * n > cap) cap *= 2;
      table.assign(cap, 0);
      for (size_t i = 0; i + 1 < n; ++i) put(table, hash_stack_[base + i], i);
    }
    put(table, hash_stack_.back(), n - 1);
  }
  static void put(std::vector<uint32_t>& table, size_t hash, size_t position) {
    const size_t mask = table.size() - 1;
    size_t s = home_slot(hash, mask);
    while (table[s] != 0) s = (s + 1) & mask;
    table[s] = static_cast<uint32_t>(position + 1);
  }
  // Empties the table for the next mapping at its depth, in time of the entries it held.
  void clear_keys(std::vector<uint32_t>& table, size_t base) const {
    const size_t n = entry_stack_.size() - base;
    if (table.size() <= 64 || table.size() <= 8 * n) {
      std::fill(table.begin(), table.end(), 0);
      return;
    }
    const size_t mask = table.size() - 1;
    for (size_t i = 0; i < n; ++i) {
      size_t s = home_slot(hash_stack_[base + i], mask);
      while (table[s] != i + 1) s = (s + 1) & mask;
      table[s] = 0;
    }
  }

  Value mapping() {
    const size_t base = entry_stack_.size();
    const size_t level = open_maps_++;
    if (key_tables_.size() <= level) key_tables_.emplace_back();
    const int depth = nesting_;
    // Keys read here sit one level deeper; a text read straight must not pass the nesting limit.
    const bool direct_texts = nesting_ < kMaxNesting;
    while (!accept(TokKind::RBRACKET_HASH)) {
      if (at_end()) error_here("expected ']#'");
      const int64_t key_line = src_.peek()->lineno;
      const Lexeme key_start = *src_.peek();  // shown only when it opens a mapping or a tuple
      Value key;
      if (direct_texts && key_start.kind == TokKind::STRING_LITERAL) {
        key = text_here(at_depth(last_map_, depth), entry_stack_.size() - base);
      } else {
        key = as_key(parse_value(false));
        if (key.is_tuple() && direct_texts) at_depth(last_tuple_, depth + 1) = key;
      }
      // A mapping (alone or inside a tuple) is no key: it has no hash.
      if (holds_map(key))
        throw SemanticError::in_data_file(
            "Syntax error in .dat file at or near token " + display(key_start) + ": a key cannot be a mapping " +
                std::string(kValueHint),
            Value(key_line));
      const size_t hash = key.hash();
      // A second value for a key would silently replace the first.
      if (has_key(key_tables_[level], base, key, hash))
        throw SemanticError::in_data_file(
            "Duplicate key " + key.repr() + " in the data of '" + std::string(assigned_) + "'", Value(key_line));
      expect(TokKind::COLON, "':'");
      Value v = parse_value(false);
      entry_stack_.emplace_back(std::move(key), std::move(v));
      hash_stack_.push_back(hash);
      add_key(key_tables_[level], base);
      accept(TokKind::COMMA);
    }
    clear_keys(key_tables_[level], base);
    --open_maps_;
    const auto first = entry_stack_.begin() + static_cast<std::ptrdiff_t>(base);
    std::vector<std::pair<Value, Value>> entries(std::make_move_iterator(first),
                                                 std::make_move_iterator(entry_stack_.end()));
    std::vector<size_t> hashes;
    if (entries.size() > DictObj::kScanLimit)
      hashes.assign(hash_stack_.begin() + static_cast<std::ptrdiff_t>(base), hash_stack_.end());
    entry_stack_.resize(base);
    hash_stack_.resize(base);
    Value map = Value::dict_of(std::move(entries), std::move(hashes));
    at_depth(last_map_, depth) = map;
    return map;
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
    // A real beyond the largest double would reach the solver as an infinite bound or value.
    if (!v || (v->is_float() && std::isinf(v->as_float()))) error_here("number out of range " + std::string(kValueHint));
    src_.advance();
    return std::move(*v);
  }

  // Elements up to `close`; commas between them are optional, a trailing one is allowed.
  Value sequence(TokKind close, bool tuple) {
    const size_t base = stack_.size();
    const int depth = nesting_;
    // Items read here sit one level deeper; a text read straight must not pass the nesting limit.
    const bool direct_texts = tuple && nesting_ < kMaxNesting;
    while (!accept(close)) {
      const Lexeme* t = src_.peek();
      if (t == nullptr) error_here(std::string("expected ") + (tuple ? "'>'" : "a value"));
      // Plain numbers are most of a large array: take them without the general dispatch.
      if (t->kind == TokKind::NUMBER) {
        if (src_.number_run(stack_)) continue;  // its separators taken
        stack_.push_back(number_here(false));
      } else if (t->kind == TokKind::LT && nesting_ < kMaxNesting && src_.tuple_run(stack_) > 0) {
        // As each tuple read on its own would have left it: the last one at its depth.
        if (nesting_ + 1 < kMaxNesting) at_depth(last_tuple_, nesting_ + 1) = stack_.back();
        continue;
      } else if (direct_texts && t->kind == TokKind::STRING_LITERAL) {
        Value v = text_here(at_depth(last_tuple_, depth), stack_.size() - base);
        stack_.push_back(std::move(v));
      } else {
        Value v = parse_value(false);
        stack_.push_back(std::move(v));
      }
      accept(TokKind::COMMA);
    }
    Value list;
    if (base == 0 && stack_.size() >= kHandOver) {
      // An outermost long list takes the stack's storage as it stands: a copy would touch as much
      // fresh memory again. Its spare room is never written.
      list = Value::list_of(std::move(stack_));
      stack_ = std::vector<Value>();
    } else {
      std::vector<Value> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                               std::make_move_iterator(stack_.end()));
      stack_.resize(base);
      list = Value::list_of(std::move(items));
    }
    if (direct_texts) at_depth(last_tuple_, depth) = list;
    return list;
  }

  Value parse_value(bool top) {
    Nest nest(*this);
    const Lexeme* t = src_.peek();
    if (t == nullptr) error_here("expected a value");
    if (accept(TokKind::LBRACKET)) return sequence(TokKind::RBRACKET, false);
    if (accept(TokKind::LBRACE)) return sequence(TokKind::RBRACE, false);
    if (accept(TokKind::LT)) return sequence(TokKind::GT, true);
    if (accept(TokKind::HASH_LBRACKET)) return mapping();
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
        throw SemanticError::in_data_file("Syntax error in .dat file at or near token " + display(dots) +
                                ": range bounds must be whole numbers " + std::string(kValueHint),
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
  return DataParser<ListSource>(source, nullptr).parse();
}

Value OPLDataParser::parse_text(std::string_view text, Value* assignment_lines) const {
  ScanSource source(text);
  if (assignment_lines != nullptr && !assignment_lines->is_dict()) *assignment_lines = Value::dict();
  return DataParser<ScanSource>(source, assignment_lines).parse();
}

}  // namespace tessel::core
