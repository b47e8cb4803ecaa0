// Expression-to-text emitters, declaration lookup, code lines, error builders and script text helpers.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "tessel/model_tree/model_tree.h"
#include "tessel/scipy_matrix_backend/writer/literal_text.h"
#include "tessel/scipy_matrix_backend/writer/ordered_pieces.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

namespace {

using model_tree::type_of;

bool has_type(const Value& node) { return !type_of(node).empty(); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Quoted literal of a text; plain text for any other value.
std::string quoted(const Value& v) { return v.is_str() ? str_repr(v.as_str()) : v.str(); }

// A field access on the base's text: the field's position when the base's tuple type declares the
// field, else the field by name.
std::string field_text(const std::string& b, const Value& base, const Value& field, bool has_tuple_types,
                       const Value& tuple_types) {
  if (has_tuple_types && base.is_dict()) {
    Value st = base.get(kw::sem_type);
    if (st.truthy() && tuple_types.contains(st)) {
      const Value& fields = tuple_types.at(st);
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].at(kw::name) == field) return b + "[" + std::to_string(i) + "]";
      }
    }
  }
  return b + "['" + field.str() + "']";
}

}  // namespace

// ---------------------------------------------------------------- emitters

std::string SciPyCSCCodeGenerator::_emit_python_expr(const Value& expr, const Value& env) const {
  if (!expr.is_dict()) throw TypeError("expr must be a mapping, got " + expr.class_text());
  if (!env.is_none() && !env.is_dict()) throw TypeError("env must be a mapping or None, got " + env.class_text());
  auto rec = [&](const Value& e) { return _emit_python_expr(e, env); };
  auto require_text = [](const Value& v) -> std::string {
    if (!v.is_str()) throw TypeError("expected a text, got " + v.class_text());
    return v.as_str();
  };
  if (!has_type(expr)) return expr.repr();
  const std::string_view t = type_of(expr);
  if (t == "number") return expr.at(kw::value).str();
  if (t == "name") return require_text(expr.at(kw::value));
  if (t == "binop") {
    std::string l = rec(expr.at(kw::left));
    std::string op = expr.at(kw::op).str();
    return "(" + l + " " + op + " " + rec(expr.at(kw::right)) + ")";
  }
  if (t == "uminus") return "-(" + rec(expr.at(kw::value)) + ")";
  if (t == "parenthesized_expression") return "(" + rec(expr.at(kw::expression)) + ")";
  if (t == "conditional") {
    std::string c = rec(expr.at(kw::condition));
    std::string th = rec(expr.at(kw::then_));
    std::string el = rec(expr.at(kw::else_));
    return "(" + th + " if (" + c + ") else " + el + ")";
  }
  if (t == "indexed_name") {
    std::string name = expr.at(kw::name).str();
    std::vector<std::string> parts;
    for (const Value& d : expr.at(kw::dimensions).items()) parts.push_back(rec(d));
    return name + "[" + join(parts, ", ") + "]";
  }
  if (t == "field_access") {
    const Value& base = expr.at(kw::base);
    std::string b = rec(base);
    return field_text(b, base, expr.at(kw::field), has_tuple_types, tuple_types);
  }
  if (t == "name_reference_index") {
    const Value& name = expr.at(kw::name);
    if (env.is_dict()) {
      if (const Value* v = env.find(name)) return require_text(*v);
    }
    return require_text(name);
  }
  if (t == "number_literal_index") return expr.at(kw::value).str();
  if (t == "string_literal") return quoted(expr.at(kw::value));
  if (t == "boolean_literal") return expr.get(kw::value).truthy() ? "True" : "False";
  if (t == "minl" || t == "maxl") {
    std::vector<std::string> parts;
    Value args = expr.get(kw::args);
    if (args.is_sequence())
      for (const Value& a : args.items()) parts.push_back(rec(a));
    return std::string(t == "minl" ? "min" : "max") + "(" + join(parts, ", ") + ")";
  }
  return expr.repr();  // tuple_literal and unknown kinds: the node's literal text
}

std::string SciPyCSCCodeGenerator::_emit_symbolic_expr(const Value& expr) const { return _traverse_expression(expr); }

std::string SciPyCSCCodeGenerator::_traverse_expression(const Value& expr) const {
  if (!expr.is_dict()) return expr.str();
  auto rec = [&](const Value& e) { return _traverse_expression(e); };
  auto list_texts = [&](const Value& v) {
    std::vector<std::string> parts;
    if (v.is_sequence())
      for (const Value& e : v.items()) parts.push_back(rec(e));
    return parts;
  };
  if (!has_type(expr)) return "";
  const std::string_view t = type_of(expr);
  if (t == "number") return expr.get(kw::value).str();
  if (t == "name") {
    Value v = expr.get(kw::value);
    return v.is_none() ? "" : v.str();
  }
  if (t == "binop")
    return "(" + rec(expr.get(kw::left)) + " " + expr.get(kw::op).str() + " " + rec(expr.get(kw::right)) + ")";
  if (t == "uminus") return "-(" + rec(expr.get(kw::value)) + ")";
  if (t == "parenthesized_expression") return "(" + rec(expr.get(kw::expression)) + ")";
  if (t == "conditional")
    return "(" + rec(expr.get(kw::then_)) + " if (" + rec(expr.get(kw::condition)) + ") else " + rec(expr.get(kw::else_)) +
           ")";
  if (t == "indexed_name") return expr.get(kw::name).str() + "[" + join(list_texts(expr.get(kw::dimensions)), ", ") + "]";
  if (t == "field_access") {
    Value base = expr.get(kw::base);
    std::string b = rec(base);
    return field_text(b, base, expr.get(kw::field), has_tuple_types, tuple_types);
  }
  if (t == "name_reference_index" || t == "number_literal_index") {
    if (const Value* v = expr.find(kw::value)) return v->str();
    if (const Value* n = expr.find(kw::name)) return n->str();
    return expr.repr();
  }
  if (t == "string_literal") return quoted(expr.get(kw::value));
  if (t == "boolean_literal") return "";
  if (t == "tuple_literal") return "(" + join(list_texts(expr.get(kw::elements)), ", ") + ")";
  if (t == "minl" || t == "maxl")
    return std::string(t == "minl" ? "min" : "max") + "(" + join(list_texts(expr.get(kw::args)), ", ") + ")";
  return "";
}

// ---------------------------------------------------------------- declaration lookup

const model_tree::DeclarationIndex& SciPyCSCCodeGenerator::declaration_index() const {
  const Value* decls = ast.find(model_tree::key::declarations);
  if (!decls) throw KeyError("'declarations'");
  if (!decl_index_.covers(*decls)) decl_index_ = model_tree::DeclarationIndex(*decls);
  return decl_index_;
}

Value SciPyCSCCodeGenerator::_find_decl(const Value& name, const Value& decl_type) const {
  const Value& decls = ast.at(kw::declarations);
  auto matches = [&](const Value& d) {
    return d.get(kw::name) == name && (decl_type.is_none() || d.get(kw::type) == decl_type);
  };
  if (name.is_str() && decls.is_list()) {
    for (const Value* d : declaration_index().find_all(name.as_str()))
      if (matches(*d)) return *d;
    return Value();
  }
  for (const Value& d : decls.items())
    if (matches(d)) return d;
  return Value();
}

std::vector<Value> SciPyCSCCodeGenerator::_find_decls(const Value& name, const Value& decl_type) const {
  if (!name.is_str()) throw TypeError("name must be a text, got " + name.class_text());
  if (!decl_type.is_none() && !decl_type.is_str())
    throw TypeError("decl_type must be a text or None, got " + decl_type.class_text());
  std::vector<Value> out;
  if (!ast.contains(kw::declarations)) return out;
  if (!ast.at(kw::declarations).is_list()) {
    for (const Value& d : ast.at(kw::declarations).items())
      if (d.get(kw::name) == name && (decl_type.is_none() || d.get(kw::type) == decl_type)) out.push_back(d);
    return out;
  }
  for (const Value* d : declaration_index().find_all(name.as_str()))
    if (decl_type.is_none() || d->get(kw::type) == decl_type) out.push_back(*d);
  return out;
}

std::string SciPyCSCCodeGenerator::_indent() const {
  return indent_level > 0 ? std::string(static_cast<size_t>(indent_level) * 4, ' ') : std::string();
}

void SciPyCSCCodeGenerator::_add_code_line(std::string_view line) {
  if (!write_script) return;
  if (indent_level <= 0) {
    scipy_code_lines.push_back(line);
    return;
  }
  std::string s = _indent();
  s += line;
  scipy_code_lines.push_back(std::move(s));
}

void SciPyCSCCodeGenerator::_add_owned_line(std::string line) {
  if (!write_script) return;
  if (indent_level > 0) line.insert(0, _indent());
  scipy_code_lines.push_back(std::move(line));
}

void SciPyCSCCodeGenerator::_add_section(Section s, size_t count) {
  if (s == Section::Objective) objective_built_ = true;
  if (!write_script) return;
  sections_.push_back(SectionMark{scipy_code_lines.size(), s, count, false});
  scipy_code_lines.emplace_back();
}

// ---------------------------------------------------------------- error builders

SemanticError SciPyCSCCodeGenerator::_not_found_error(const Value& what, const Value& name) const {
  return SemanticError("Not found: " + what.str() + " '" + name.str() + "'");
}

SemanticError SciPyCSCCodeGenerator::_unsupported_type_error(const Value& context, const Value& typ) const {
  return SemanticError("Unsupported " + context.str() + " type: " + typ.str());
}

SemanticError SciPyCSCCodeGenerator::_unsupported_operator_error(const Value& context, const Value& op) const {
  return SemanticError("Unsupported operator in " + context.str() + ": " + op.str());
}

std::unordered_set<std::string> SciPyCSCCodeGenerator::_get_tuple_set_names(const Value& iterators) const {
  std::unordered_set<std::string> out;
  if (!iterators.is_sequence()) return out;
  for (const Value& it : iterators.items()) {
    Value rng = it.get(kw::range);
    if (!rng.is_dict() || !(rng.get(kw::type) == Value("named_set"))) continue;
    Value decl = _find_decl(rng.get(kw::name));
    if (!decl.is_dict()) continue;
    Value t = decl.get(kw::type);
    if (t == Value("set_of_tuples") || t == Value("set_of_tuples_external")) out.insert(it.get(kw::iterator).str());
  }
  return out;
}

// ---------------------------------------------------------------- script text helpers

std::string SciPyCSCCodeGenerator::_script_float(double d) { return script_float(d); }

std::string SciPyCSCCodeGenerator::_script_literal(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Float:
      return _script_float(v.as_float());
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      std::string out = v.is_list() ? "[" : "(";
      const auto& items = v.items();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += _script_literal(items[i]);
      }
      if (v.is_tuple() && items.size() == 1) out += ",";
      out += v.is_list() ? "]" : ")";
      return out;
    }
    case Value::Kind::Dict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, val] : v.entries()) {
        if (!first) out += ", ";
        first = false;
        out += _script_literal(k);
        out += ": ";
        out += _script_literal(val);
      }
      return out + "}";
    }
    default:
      return v.repr();  // None, bool, int, str (through str_repr)
  }
}

namespace {

using literal_text::append_literal;
using literal_text::append_text;

// Text that needs no escape in a quoted literal or a comment line.
bool plain_ascii(std::string_view s) {
  for (char ch : s)
    if (ch < 0x20 || ch > 0x7e) return false;
  return true;
}

// The buffer a piece of the script is written into.
struct ScriptOut {
  std::string& s;
};

// A list's text formatted at a raw pointer into a scratch chunk and appended a chunk at a time:
// growing the string by the most an item could take would zero-fill several times the bytes
// written, and an append per item costs more than formatting it. A chunk of a few KiB stays in
// the first-level cache with the data it is made of, and its copy stays a vector loop (larger
// copies become a string instruction, a step per byte). A loop keeps its write pointer in a local
// (a store through a char pointer could change any member) and flushes at limit(room); the last
// flush is the caller's: the append may throw, and a destructor must not.
class ChunkOut {
 public:
  static constexpr size_t kSize = 4000;
  explicit ChunkOut(ScriptOut& o) : o_(o) {}
  ChunkOut(const ChunkOut&) = delete;
  ChunkOut& operator=(const ChunkOut&) = delete;
  char* start() { return buf_; }
  // Past this pointer fewer than `room` bytes (at most kSize / 4) are left.
  char* limit(size_t room) { return buf_ + kSize - room; }
  // Keeps what was written up to p; where writing goes on.
  char* flush(char* p) {
    o_.s.append(buf_, static_cast<size_t>(p - buf_));
    return buf_;
  }
  // The script's buffer itself, for an item that does not fit a chunk; writing goes on at start().
  std::string& direct(char* p) {
    flush(p);
    return o_.s;
  }

 private:
  ScriptOut& o_;
  char buf_[kSize];
};

// On an item's writer: inlined into the list's loop, where a call per item would cost about what
// the item does.
#define TESSEL_ITEM_INLINE __attribute__((always_inline))

// Items [a, b) of the list "head[item, item, ...]" of n items, each of at most max_item bytes and
// written by write(p, i): the head with the first, the bracket with the last.
template <typename Write>
void write_list(ScriptOut& o, std::string_view head, size_t n, size_t a, size_t b, size_t max_item, Write write) {
  if (a == 0) {
    o.s += head;
    o.s += '[';
  }
  if (a < b) {
    ChunkOut c(o);
    char* p = c.start();
    char* const lim = c.limit(max_item + 2);
    size_t i = a;
    if (i == 0) p = write(p, i++);
    for (; i < b; ++i) {
      if (p > lim) p = c.flush(p);
      std::memcpy(p, ", ", 2);
      p = write(p + 2, i);
    }
    c.flush(p);
  }
  if (b == n) o.s += ']';
}

char* write_int(char* p, int64_t v) { return literal_text::put_int(p, v); }

template <typename Int>
void append_ints(ScriptOut& out, std::string_view head, const std::vector<Int>& xs, size_t n, size_t a, size_t b) {
  const Int* x = xs.data();
  write_list(out, head, n, a, b, 20,
             [x](char* p, size_t i) TESSEL_ITEM_INLINE { return literal_text::put_int(p, x[i]); });
}

void append_floats(ScriptOut& out, std::string_view head, const std::vector<double>& xs, size_t n, size_t a,
                   size_t b) {
  const double* x = xs.data();
  write_list(out, head, n, a, b, kFloatReprMax,
             [x](char* p, size_t i) TESSEL_ITEM_INLINE { return literal_text::put_float(p, x[i]); });
}

// Items [a, b) of a list of n items: one that quick(p, i) writes at p (at most kScalarMax bytes)
// is written at once, any other through slow(out, i).
template <class Quick, class Slow>
void append_items(ScriptOut& o, std::string_view head, size_t n, size_t a, size_t b, Quick quick, Slow slow) {
  if (a == 0) {
    o.s += head;
    o.s += '[';
  }
  if (a < b) {
    ChunkOut c(o);
    char* p = c.start();
    char* const lim = c.limit(2 + literal_text::kScalarMax);
    for (size_t i = a; i < b; ++i) {
      if (p > lim) p = c.flush(p);
      if (i) std::memcpy(p, ", ", 2), p += 2;
      if (char* end = quick(p, i)) {
        p = end;
        continue;
      }
      slow(c.direct(p), i);
      p = c.start();
    }
    c.flush(p);
  }
  if (b == n) o.s += ']';
}

// A list of texts: a short plain one is written at once, any other through append_text.
void append_texts(ScriptOut& o, std::string_view head, const ColumnNames& xs, size_t n, size_t a, size_t b) {
  if (a < b) {
    // The keys of a table lie end to end in one buffer: [a, b) is one run of text, checked for a
    // byte to escape at once, and a key may be copied by whole words up to the run's end.
    const char* const from = xs[a].data();
    const std::string_view last = xs[b - 1];
    const char* const to = last.data() + last.size();
    if (!literal_text::needs_escape(std::string_view(from, static_cast<size_t>(to - from)))) {
      if (a == 0) {
        o.s += head;
        o.s += '[';
      }
      ChunkOut c(o);
      constexpr size_t kWide = 32;  // copied in two 16-byte words
      char* p = c.start();
      char* const lim = c.limit(4 + kWide);
      for (size_t i = a; i < b; ++i) {
        const std::string_view t = xs[i];
        const size_t len = t.size();
        if (len > kWide) {
          std::string& s = c.direct(p);
          if (i) s += ", ";
          s += '\'';
          s += t;
          s += '\'';
          p = c.start();
          continue;
        }
        if (p > lim) p = c.flush(p);
        if (i) std::memcpy(p, ", ", 2), p += 2;
        *p++ = '\'';
        if (t.data() + kWide <= to) {
          std::memcpy(p, t.data(), 16);
          std::memcpy(p + 16, t.data() + 16, 16);
        } else {
          std::memcpy(p, t.data(), len);
        }
        p += len;
        *p++ = '\'';
      }
      c.flush(p);
      if (b == n) o.s += ']';
      return;
    }
  }
  append_items(
      o, head, n, a, b,
      [&xs](char* p, size_t i) TESSEL_ITEM_INLINE { return literal_text::write_short_text(p, xs[i]); },
      [&xs](std::string& out, size_t i) { append_text(out, xs[i]); });
}

// A list of values: numbers, truth values and short texts at once, anything else through
// append_literal.
void append_values(ScriptOut& o, std::string_view head, const Value& xs, size_t n, size_t a, size_t b) {
  const Value* items = xs.items().data();
  append_items(
      o, head, n, a, b,
      [items](char* p, size_t i) TESSEL_ITEM_INLINE { return literal_text::write_scalar(p, items[i]); },
      [items](std::string& out, size_t i) { append_literal(out, items[i]); });
}

char* write_text(char* p, std::string_view t) {
  for (char ch : t) *p++ = ch;
  return p;
}

char* write_bound(char* p, const ColumnBound& b) {
  switch (b.kind()) {
    case ColumnBound::Kind::None: return write_text(p, "None");
    case ColumnBound::Kind::Int: return write_int(p, b.as_int());
    case ColumnBound::Kind::Float: return literal_text::put_float(p, b.as_float());
    case ColumnBound::Kind::Bool: return write_text(p, b.as_int() ? "True" : "False");
  }
  return p;
}

// Rows [r0, r1) of the list of the row number of every entry of the first n rows, in entry order.
// Each row's number is the last one's text counted up by one, and is copied once per entry of the
// row.
void append_row_numbers(ScriptOut& o, std::string_view head, const SciPyCSCCodeGenerator::SparseRows& rows,
                        size_t n, size_t r0, size_t r1) {
  if (r0 == 0) {
    o.s += head;
    o.s += '[';
  }
  {
    ChunkOut c(o);
    // ", " and the digits of r, right-aligned in the first kText bytes of text; an entry copies
    // kText bytes from there and keeps as many as it needs.
    constexpr size_t kText = 24;
    char text[2 * kText] = {};
    char digits[20];
    const auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, r0);
    (void)ec;
    const size_t nd = static_cast<size_t>(digits_end - digits);
    size_t start = kText - nd;
    std::memcpy(text + start, digits, nd);
    text[start - 2] = ',', text[start - 1] = ' ';
    char* p = c.start();
    char* const lim = c.limit(kText);
    const int64_t* ptr = rows.row_ptr.data();
    // The list's first entry has no ", " before it.
    bool first = ptr[r0] == 0;
    for (size_t r = r0; r < r1; ++r) {
      if (r > r0) {
        size_t k = kText - 1;
        while (k >= start && text[k] == '9') text[k--] = '0';
        if (k >= start) {
          ++text[k];
        } else {
          text[--start] = '1';
          text[start - 2] = ',', text[start - 1] = ' ';
        }
      }
      const size_t len = kText - start;
      auto e = ptr[r + 1] - ptr[r];
      if (e > 0 && first) {
        if (p > lim) p = c.flush(p);
        std::memcpy(p, text + start, kText);
        p += len;
        first = false;
        --e;
      }
      const char* const from = text + start - 2;
      for (; e > 0; --e) {
        if (p > lim) p = c.flush(p);
        std::memcpy(p, from, kText);
        p += len + 2;
      }
    }
    c.flush(p);
  }
  if (r1 == n) o.s += ']';
}

// The parts of the alias comment "# Alias: x['1_2']" of a key "x_1_2" whose part after the first
// '_' is letters, digits and '_'; false for any other key.
bool alias_parts(std::string_view key, std::string_view& base, std::string_view& rest) {
  size_t us = key.find('_');
  if (us == std::string_view::npos || key.find('[') != std::string_view::npos) return false;
  base = key.substr(0, us);
  rest = key.substr(us + 1);
  if (base.empty() || rest.empty()) return false;
  bool any = false;
  for (char ch : rest) {
    if (ch == '_') continue;
    any = true;
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return false;
  }
  return any;
}

constexpr std::string_view kAliasHead = "# Alias: ";

void append_alias(std::string& out, std::string_view base, std::string_view rest) {
  if (plain_ascii(base)) {
    out += kAliasHead;
    out += base;
  } else {
    out += SciPyCSCCodeGenerator::_comment_text("# Alias: " + std::string(base));
  }
  out += "['";
  out += rest;
  out += "']";
}

// What a key's byte may be in an alias line.
enum : uint8_t { kAlnum = 1, kUnderscore = 2, kBracket = 4, kPrintable = 8 };
constexpr auto kAliasClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = kPrintable;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kAlnum;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kAlnum;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kAlnum;
  t['_'] |= kUnderscore;
  t['['] |= kBracket;
  return t;
}();

// The alias line of key (after a line break if `newline`) written at p as alias_parts and
// append_alias make it, in one pass over the key (at most key.size() + 13 bytes); nullptr for a
// key without an alias line, or for one whose base needs the comment's escapes (`plain` false).
char* write_alias_line(char* p, std::string_view key, bool newline, bool& plain) {
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const size_t n = key.size();
  *p = '\n';
  p += newline;
  std::memcpy(p, kAliasHead.data(), kAliasHead.size());
  p += kAliasHead.size();
  size_t i = 0;
  uint8_t base = kPrintable;
  for (; i < n && k[i] != '_'; ++i) {
    const uint8_t f = kAliasClass[k[i]];
    if (f & kBracket) return nullptr;
    base &= f;
    *p++ = static_cast<char>(k[i]);
  }
  if (i == 0 || i + 1 >= n) return nullptr;  // no base, no '_' or nothing after it
  *p++ = '[', *p++ = '\'';
  uint8_t any = 0;
  for (++i; i < n; ++i) {
    const uint8_t f = kAliasClass[k[i]];
    if (!(f & (kAlnum | kUnderscore))) return nullptr;
    any |= f;
    *p++ = static_cast<char>(k[i]);
  }
  if (!(any & kAlnum)) return nullptr;
  *p++ = '\'', *p++ = ']';
  plain = base != 0;
  return p;
}

// The alias lines of columns [a, b), each after a line break but for the script's first line.
void write_aliases(ScriptOut& o, const ColumnNames& names, size_t a, size_t b, bool& first) {
  constexpr size_t kLine = 1024;  // keys up to about this long are written into the chunk at once
  if (a >= b) return;
  ChunkOut c(o);
  char* p = c.start();
  char* const lim = c.limit(kLine);
  for (size_t i = a; i < b; ++i) {
    const std::string_view key = names[i];
    if (key.size() + 14 <= kLine) {
      if (p > lim) p = c.flush(p);
      bool plain = false;
      char* const end = write_alias_line(p, key, !first, plain);
      if (!end) continue;
      if (plain) {
        p = end;
        first = false;
        continue;
      }
    }
    std::string_view base, rest;
    if (!alias_parts(key, base, rest)) continue;
    std::string& out = c.direct(p);
    if (!first) out += '\n';
    append_alias(out, base, rest);
    p = c.start();
    first = false;
  }
  c.flush(p);
}

}  // namespace

namespace {

void write_bounds(ScriptOut& o, const std::vector<ColumnBounds>& bounds, size_t a, size_t b) {
  const ColumnBounds* x = bounds.data();
  write_list(o, "bounds = ", bounds.size(), a, b, 2 * kFloatReprMax + 4,
             [x](char* p, size_t i) TESSEL_ITEM_INLINE {
               *p++ = '[';
               p = write_bound(p, x[i].first);
               *p++ = ',', *p++ = ' ';
               p = write_bound(p, x[i].second);
               *p++ = ']';
               return p;
             });
}

void write_integrality(ScriptOut& o, const std::vector<int>& integrality, size_t a, size_t b) {
  const int* x = integrality.data();
  write_list(o, "integrality = ", integrality.size(), a, b, 20,
             [x](char* p, size_t i) TESSEL_ITEM_INLINE { return literal_text::put_int(p, x[i]); });
}

// Calls piece(r0, r1) on consecutive row ranges that cover the first n rows, of about
// kPieceItems entries each, once for no rows.
template <class Piece>
void split_rows(const SciPyCSCCodeGenerator::SparseRows& rows, size_t n, Piece piece) {
  const auto& ptr = rows.row_ptr;
  size_t r0 = 0;
  do {
    const int64_t limit = ptr[r0] + static_cast<int64_t>(kPieceItems);
    size_t r1 = static_cast<size_t>(std::upper_bound(ptr.begin() + static_cast<std::ptrdiff_t>(r0) + 1,
                                                     ptr.begin() + static_cast<std::ptrdiff_t>(n) + 1, limit) -
                                    ptr.begin()) - 1;
    r1 = std::min(n, std::max(r1, r0 + 1));
    piece(r0, r1);
    r0 = r1;
  } while (r0 < n);
}

}  // namespace

std::string SciPyCSCCodeGenerator::_var_names_line() const {
  std::string out;
  size_t need = 16;
  for (std::string_view k : var_names) need += k.size() + 4;
  out.reserve(need);
  ScriptOut o{out};
  append_texts(o, "var_names = ", var_names, var_names.size(), 0, var_names.size());
  return out;
}

std::string SciPyCSCCodeGenerator::_bounds_line() const {
  std::string out;
  out.reserve(bounds.size() * 12 + 16);
  ScriptOut o{out};
  write_bounds(o, bounds, 0, bounds.size());
  return out;
}

std::string SciPyCSCCodeGenerator::_integrality_line() const {
  std::string out;
  out.reserve(integrality.size() * 3 + 16);
  ScriptOut o{out};
  write_integrality(o, integrality, 0, integrality.size());
  return out;
}

// ---------------------------------------------------------------- the writer

size_t SciPyCSCCodeGenerator::_plan_section(const SectionMark& m, bool& first, std::vector<PieceJob>& jobs) const {
  size_t items = 0;
  // A list on a line of its own, a line break before it but on the script's first line; piece
  // (o, a, b) writes its items [a, b).
  auto list = [&](size_t n, auto piece, auto split) {
    const bool newline = !first;
    first = false;
    items += n;
    split(n, [&](size_t a, size_t b) {
      jobs.push_back([piece, a, b, newline = newline && a == 0](std::string& text) {
        if (newline) text += '\n';
        ScriptOut o{text};
        piece(o, a, b);
      });
    });
  };
  auto by_items = [](size_t n, auto piece) { split_items(n, piece); };
  switch (m.what) {
    case Section::VarNames:
      list(var_names.size(), [this](ScriptOut& o, size_t a, size_t b) {
        append_texts(o, "var_names = ", var_names, var_names.size(), a, b);
      }, by_items);
      break;
    case Section::Aliases: {
      const size_t n = std::min(m.count, var_names.size());
      items += n;
      if (first) {
        // The script's first line among them: one piece, and the lines after know where it ended.
        jobs.push_back([this, n](std::string& text) {
          ScriptOut o{text};
          bool at_first = true;
          write_aliases(o, var_names, 0, n, at_first);
        });
        std::string_view base, rest;
        for (size_t i = 0; i < n && first; ++i) first = !alias_parts(var_names[i], base, rest);
        break;
      }
      split_items(n, [&](size_t a, size_t b) {
        jobs.push_back([this, a, b](std::string& text) {
          ScriptOut o{text};
          bool at_first = false;
          write_aliases(o, var_names, a, b, at_first);
        });
      });
      break;
    }
    case Section::Bounds:
      list(bounds.size(), [this](ScriptOut& o, size_t a, size_t b) { write_bounds(o, bounds, a, b); }, by_items);
      break;
    case Section::Integrality:
      list(integrality.size(), [this](ScriptOut& o, size_t a, size_t b) { write_integrality(o, integrality, a, b); },
           by_items);
      break;
    case Section::Objective:
      list(c.size(), [this](ScriptOut& o, size_t a, size_t b) { append_floats(o, "c = ", c, c.size(), a, b); },
           by_items);
      break;
    case Section::Rows: {
      const SparseRows& eq = A_eq_rows_sparse;
      const SparseRows& ub = A_ub_rows_sparse;
      const size_t n_eq = std::min(m.count, eq.n_rows());
      const size_t eq_nnz = static_cast<size_t>(eq.row_ptr[n_eq]);
      const size_t n_ub = ub.n_rows();
      auto by_rows = [](const SparseRows& rows) {
        return [&rows](size_t n, auto piece) { split_rows(rows, n, piece); };
      };
      list(n_eq, [&eq, n_eq](ScriptOut& o, size_t a, size_t b) {
        append_row_numbers(o, "A_eq_rows = ", eq, n_eq, a, b);
      }, by_rows(eq));
      list(eq_nnz, [&eq, eq_nnz](ScriptOut& o, size_t a, size_t b) {
        append_ints(o, "A_eq_cols = ", eq.cols, eq_nnz, a, b);
      }, by_items);
      list(eq_nnz, [&eq, eq_nnz](ScriptOut& o, size_t a, size_t b) {
        append_floats(o, "A_eq_data = ", eq.data, eq_nnz, a, b);
      }, by_items);
      const size_t n_beq = std::min(n_eq, b_eq.is_sequence() ? b_eq.size() : 0);
      list(n_beq, [this, n_beq](ScriptOut& o, size_t a, size_t b) { append_values(o, "b_eq = ", b_eq, n_beq, a, b); },
           by_items);
      list(n_ub, [&ub, n_ub](ScriptOut& o, size_t a, size_t b) {
        append_row_numbers(o, "A_ub_rows = ", ub, n_ub, a, b);
      }, by_rows(ub));
      list(ub.cols.size(), [&ub](ScriptOut& o, size_t a, size_t b) {
        append_ints(o, "A_ub_cols = ", ub.cols, ub.cols.size(), a, b);
      }, by_items);
      list(ub.data.size(), [&ub](ScriptOut& o, size_t a, size_t b) {
        append_floats(o, "A_ub_data = ", ub.data, ub.data.size(), a, b);
      }, by_items);
      const size_t n_bub = b_ub.is_sequence() ? b_ub.size() : 0;
      list(n_bub, [this, n_bub](ScriptOut& o, size_t a, size_t b) { append_values(o, "b_ub = ", b_ub, n_bub, a, b); },
           by_items);
      break;
    }
  }
  return items;
}

void SciPyCSCCodeGenerator::_write_section(const SectionMark& m, std::string& text, bool& first) const {
  std::vector<PieceJob> jobs;
  _plan_section(m, first, jobs);
  for (const PieceJob& job : jobs) job(text);
}

std::vector<PieceJob> SciPyCSCCodeGenerator::_script_pieces(size_t& items) const {
  // Code lines a piece at most: a run of short lines is cheap to join, a data line may be long.
  constexpr size_t kPieceLines = 4096;
  std::vector<PieceJob> jobs;
  items = 0;
  bool first = true;
  size_t m = 0;
  const size_t n = scipy_code_lines.size();
  for (size_t i = 0; i < n;) {
    if (m < sections_.size() && sections_[m].line == i) {
      if (!sections_[m].dropped) items += _plan_section(sections_[m], first, jobs);
      ++m;
      ++i;
      continue;
    }
    size_t end = m < sections_.size() && sections_[m].line > i ? sections_[m].line : n;
    end = std::min(end, i + kPieceLines);
    jobs.push_back([this, i, end, newline = !first](std::string& text) {
      for (size_t k = i; k < end; ++k) {
        if (k > i || newline) text += '\n';
        text += scipy_code_lines[k];
      }
    });
    items += end - i;
    first = false;
    i = end;
  }
  return jobs;
}

std::string SciPyCSCCodeGenerator::_script_text(const ScriptSink* sink) const {
  constexpr size_t kWholePiece = size_t{1} << 16;
  size_t items = 0;
  const std::vector<PieceJob> jobs = _script_pieces(items);
  std::string out;
  if (sink) {
    // What gathers before it goes to the sink: the short pieces up to kWholePiece, and one more.
    out.reserve(2 * kWholePiece);
  } else {
    // Room for every line and a guess at the table sections, so the buffer grows about once.
    size_t need = 0;
    for (std::string_view l : scipy_code_lines) need += l.size() + 1;
    for (std::string_view k : var_names) need += 2 * k.size() + 20;
    need += c.size() * 8 + bounds.size() * 12;
    need += (A_eq_rows_sparse.cols.size() + A_ub_rows_sparse.cols.size()) * 24;
    need += (A_eq_rows_sparse.n_rows() + A_ub_rows_sparse.n_rows()) * 8;
    out.reserve(need);
  }
  run_ordered_pieces(jobs, piece_threads(items), [&](std::string& piece) {
    if (!sink) {
      out += piece;
      return;
    }
    // A large piece goes to the sink as it is, which takes its buffer and hands back a spare.
    if (out.empty() && piece.size() >= kWholePiece) return (*sink)(piece);
    out += piece;
    if (out.size() >= kWholePiece) {
      (*sink)(out);
      if (out.capacity() < 2 * kWholePiece) out.reserve(2 * kWholePiece);
    }
  });
  if (sink && !out.empty()) (*sink)(out);
  return out;
}

void SciPyCSCCodeGenerator::write_code(const ScriptSink& sink) {
  _build_table();
  _script_text(&sink);
}

std::vector<std::string> SciPyCSCCodeGenerator::_script_lines() const {
  std::vector<std::string> lines;
  size_t m = 0;
  for (size_t i = 0; i < scipy_code_lines.size(); ++i) {
    if (m < sections_.size() && sections_[m].line == i) {
      if (!sections_[m].dropped) {
        std::string text;
        bool first = true;
        _write_section(sections_[m], text, first);
        if (!first) {
          size_t start = 0;
          for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
          lines.push_back(text.substr(start));
        }
      }
      ++m;
      continue;
    }
    lines.emplace_back(scipy_code_lines[i]);
  }
  return lines;
}

std::string SciPyCSCCodeGenerator::_comment_text(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else if (ch < 0x20 || ch == 0x7f) {
      out += "\\x";
      out += hex[ch >> 4];
      out += hex[ch & 15];
    } else if (ch == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\x85";  // NEL
      ++i;
    } else if (ch == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

bool SciPyCSCCodeGenerator::_is_safe_script_name(std::string_view name) {
  static const std::unordered_set<std::string_view> reserved = {
      // names the script defines or reads
      "np", "time", "linprog", "csr_matrix", "results_container", "sense", "c", "objective_offset", "A_eq", "b_eq",
      "A_ub", "b_ub", "var_names", "bounds", "integrality", "results", "start_time", "res", "end_time",
      "status_map", "status_str", "confirm", "probe", "first", "point_holds", "held_answer", "fixed_answer", "away_answer", "better", "walls", "past_walls", "script_solve", "solve_deadline", "solution", "objective_value", "stats", "e", "i", "name", "v", "idx", "rec",
      "opl_data", "numpy", "scipy",
      // builtins
      "abs", "all", "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes", "callable", "chr",
      "classmethod", "compile", "complex", "copyright", "credits", "delattr", "dict", "dir", "divmod", "enumerate",
      "eval", "exec", "exit", "filter", "float", "format", "frozenset", "getattr", "globals", "hasattr", "hash",
      "help", "hex", "id", "input", "int", "isinstance", "issubclass", "iter", "len", "license", "list", "locals",
      "map", "max", "memoryview", "min", "next", "object", "oct", "open", "ord", "pow", "print", "property",
      "quit", "range", "repr", "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod", "str",
      "sum", "super", "tuple", "type", "vars", "zip", "Exception", "BaseException", "NameError", "KeyError",
      "ValueError", "TypeError", "ArithmeticError", "ZeroDivisionError", "RuntimeError", "ImportError",
      "NotImplemented", "Ellipsis"};
  return is_python_identifier(name) && reserved.count(name) == 0;
}

}  // namespace tessel::scipy
