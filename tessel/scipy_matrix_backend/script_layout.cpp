// Expression-to-text emitters, declaration lookup, code lines, error builders and script text helpers.
#include <cmath>
#include <unordered_set>

#include "tessel/model_tree/model_tree.h"
#include "tessel/scipy_matrix_backend/accumulation_util.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

namespace {

using model_tree::type_of;

// Both emitters ask this before they compare kinds. A mapping without a type then comes out as its
// literal text in _emit_python_expr and as an empty text in _traverse_expression.
bool has_type(const Value& node) { return !type_of(node).empty(); }

// The separator goes in front of each part but the first, so no parts give an empty text and "i",
// "j" with ", " give "i, j".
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
  // Access by position needs the base node's sem_type to be a key of tuple_types. If the declared
  // fields are a and b, field b on the text t gives t[1]; without a known type or a matching field
  // it gives t['b'].
  if (has_tuple_types && base.is_dict()) {
    Value st = base.get(kw::sem_type);
    if (st.truthy() && tuple_types.contains(st)) {
      const Value& fields = tuple_types.at(st);
      for (size_t i = 0; i < fields.size(); ++i) {
        // The index is the field's place in the declaration, so the emitted access holds only
        // while the script's tuples keep their fields in declared order.
        if (fields[i].at(kw::name) == field) return b + "[" + std::to_string(i) + "]";
      }
    }
  }
  return b + "['" + field.str() + "']";
}

}  // namespace

// ---------------------------------------------------------------- emitters

std::string SciPyCSCCodeGenerator::_emit_python_expr(const Value& expr, const Value& env) const {
  // This is the strict emitter: a node that is not a mapping raises here, and since rec comes back
  // through this method, the same check covers nested nodes.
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
    // The left operand is rendered in its own statement, so its error is raised first when both
    // operands fail. The outer parentheses preserve the tree's grouping whatever Python's
    // precedence: a times the sum of b and c gives (a * (b + c)).
    std::string l = rec(expr.at(kw::left));
    std::string op = expr.at(kw::op).str();
    return "(" + l + " " + op + " " + rec(expr.at(kw::right)) + ")";
  }
  // The parentheses keep the minus over the whole operand; a sum brings its own pair as well,
  // giving -((a + b)).
  if (t == "uminus") return "-(" + rec(expr.at(kw::value)) + ")";
  if (t == "parenthesized_expression") return "(" + rec(expr.at(kw::expression)) + ")";
  if (t == "conditional") {
    // The parts are rendered in the order condition, then, else, but Python's form puts the
    // then-value first: (x if (c) else y).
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
    // Of the kinds handled here, only this one consults env. An index name i bound to the text "3"
    // is emitted as 3, and an unbound one as itself. A bound value that is not a text raises, so
    // callers must bind texts, not numbers.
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

// This is the lenient counterpart of _emit_python_expr. It takes no environment, turns a
// non-mapping into its plain text instead of raising, and gives an empty text for kinds it does
// not know, so a caller cannot rely on an exception to notice an unsupported node.
std::string SciPyCSCCodeGenerator::_traverse_expression(const Value& expr) const {
  if (!expr.is_dict()) return expr.str();
  auto rec = [&](const Value& e) { return _traverse_expression(e); };
  auto list_texts = [&](const Value& v) {
    std::vector<std::string> parts;
    // Anything but a sequence counts as an empty list, so an indexed name without dimensions
    // becomes name[] and does not raise.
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
    // A value wins over a name when the node carries both; with neither, the node's literal text
    // is used.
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
  // The index is cached and rebuilt only when it does not cover the present declarations value.
  // The returned reference is to the cached member, so a later call that rebuilds changes what an
  // earlier caller is looking at.
  if (!decl_index_.covers(*decls)) decl_index_ = model_tree::DeclarationIndex(*decls);
  return decl_index_;
}

// Returns the first declaration with this name, or a None value when there is none. A decl_type of
// None accepts a declaration of whatever type.
Value SciPyCSCCodeGenerator::_find_decl(const Value& name, const Value& decl_type) const {
  const Value& decls = ast.at(kw::declarations);
  auto matches = [&](const Value& d) {
    return d.get(kw::name) == name && (decl_type.is_none() || d.get(kw::type) == decl_type);
  };
  // The index is keyed by text and built over a list, so other names or containers take the linear
  // scan below. The index narrows by name only, which is why matches still has to test the type.
  if (name.is_str() && decls.is_list()) {
    for (const Value* d : declaration_index().find_all(name.as_str()))
      if (matches(*d)) return *d;
    return Value();
  }
  for (const Value& d : decls.items())
    if (matches(d)) return d;
  return Value();
}

// Unlike _find_decl, this insists on a text name and a text or None type, and it collects all
// matches.
std::vector<Value> SciPyCSCCodeGenerator::_find_decls(const Value& name, const Value& decl_type) const {
  if (!name.is_str()) throw TypeError("name must be a text, got " + name.class_text());
  if (!decl_type.is_none() && !decl_type.is_str())
    throw TypeError("decl_type must be a text or None, got " + decl_type.class_text());
  std::vector<Value> out;
  // A model without declarations gives an empty result here, before declaration_index() could
  // raise a KeyError for it.
  if (!ast.contains(kw::declarations)) return out;
  if (!ast.at(kw::declarations).is_list()) {
    for (const Value& d : ast.at(kw::declarations).items())
      if (d.get(kw::name) == name && (decl_type.is_none() || d.get(kw::type) == decl_type)) out.push_back(d);
    return out;
  }
  // The results are stored as Values, not as the index's pointers, so they stay usable after the
  // index is rebuilt.
  for (const Value* d : declaration_index().find_all(name.as_str()))
    if (decl_type.is_none() || d->get(kw::type) == decl_type) out.push_back(*d);
  return out;
}

// Four spaces per level, so level 2 gives eight. The test for a positive level also keeps a
// negative one from turning into a huge size_t in the cast.
std::string SciPyCSCCodeGenerator::_indent() const {
  return indent_level > 0 ? std::string(static_cast<size_t>(indent_level) * 4, ' ') : std::string();
}

// The indentation is put once at the front, so a line break inside the text starts an unindented
// line in the script.
void SciPyCSCCodeGenerator::_add_code_line(std::string_view line) {
  std::string s = _indent();
  s += line;
  scipy_code_lines.push_back(std::move(s));
}

// Takes over the caller's string: at level zero the text is moved into the list without being
// copied, which matters for long lines.
void SciPyCSCCodeGenerator::_add_owned_line(std::string line) {
  if (indent_level > 0) line.insert(0, _indent());
  scipy_code_lines.push_back(std::move(line));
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

// Collects the iterators that run over a declared set of tuples. Other ranges and undeclared set
// names are skipped without an error. _should_include_sum_term takes such a set to decide which
// list values become tuples.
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

std::string SciPyCSCCodeGenerator::_script_float(double d) { return accum::script_float(d); }

// Containers are walked here rather than printed through repr(), so that floats at whatever depth
// go through _script_float. Dictionary keys are treated the same way as values.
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
      // Python reads (5) as the number 5, so a one-element tuple needs the trailing comma: (5,).
      // An empty tuple stays ().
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

std::string SciPyCSCCodeGenerator::_var_names_line() const {
  std::string out = "var_names = [";
  // Four extra characters per name cover two quotes and a separator. For x and y this reserves 13
  // + 1 + 5 + 5 = 24 where the line takes 22. Escapes can make a name longer; the string then
  // simply grows.
  size_t need = out.size() + 1;
  for (const std::string& k : var_names) need += k.size() + 4;
  out.reserve(need);
  for (size_t i = 0; i < var_names.size(); ++i) {
    if (i) out += ", ";
    out += str_repr(var_names[i]);
  }
  out += ']';
  return out;
}

std::string SciPyCSCCodeGenerator::_bounds_line() const {
  std::string out = "bounds = [";
  // This only sets the starting capacity; longer bounds make the string grow and are not cut.
  out.reserve(out.size() + bounds.size() * 12 + 1);
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (i) out += ", ";
    out += '[';
    // Each pair becomes a two-element list, and a missing limit held as None is written as
    // Python's None.
    out += _script_literal(bounds[i].first);
    out += ", ";
    out += _script_literal(bounds[i].second);
    out += ']';
  }
  out += ']';
  return out;
}

std::string SciPyCSCCodeGenerator::_integrality_line() const {
  std::string out = "integrality = [";
  for (size_t i = 0; i < integrality.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(integrality[i]);
  }
  out += ']';
  return out;
}

// Makes a text fit on one line by writing line breaks and control characters as visible escapes; a
// tab becomes \x09. Backslashes already in the text are left alone, so the result cannot be turned
// back unambiguously: a real line break and a typed \n look the same.
std::string SciPyCSCCodeGenerator::_comment_text(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and pass the test
    // for control characters below.
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else if (ch < 0x20 || ch == 0x7f) {
      out += "\\x";
      // The high four bits come first, then the low four: byte 0x1b gives \x1b.
      out += hex[ch >> 4];
      out += hex[ch & 15];
    } else if (ch == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // The character takes two bytes in UTF-8, c2 85. The length is tested before the second byte
      // is read, and the extra step of i keeps that byte from being copied on its own.
      out += "\\x85";  // NEL
      ++i;
    } else if (ch == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // The line and paragraph separators are e2 80 a8 and e2 80 a9 in UTF-8, so only the last
      // byte tells them apart, and two more bytes have to be skipped.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      // Other bytes pass unchanged, which keeps the remaining multi-byte UTF-8 characters whole.
      out += static_cast<char>(ch);
    }
  }
  return out;
}

// A name qualifies when it is a Python identifier and not in the list. The comparison is exact, so
// time is refused while Time passes.
bool SciPyCSCCodeGenerator::_is_safe_script_name(std::string_view name) {
  // The set is built once, on the first call; its views point at string literals, which live as
  // long as the program. A new global name in the script must be added here too, or a model name
  // could overwrite it.
  static const std::unordered_set<std::string_view> reserved = {
      // names the script defines or reads
      "np", "time", "linprog", "csr_matrix", "results_container", "sense", "c", "objective_offset", "A_eq", "b_eq",
      "A_ub", "b_ub", "var_names", "bounds", "integrality", "results", "start_time", "res", "end_time",
      "status_map", "status_str", "solution", "objective_value", "stats", "e", "i", "name", "v", "idx", "rec",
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
