// The data section's helpers: lenient reads of the tree, range bounds in 64-bit arithmetic, and
// the text of values as the script reads them back.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/gurobi_script_backend/data_section.h"

namespace tessel::gurobi::data_detail {

bool is_param_kind(const Value& t) { return t.is_str() && model_tree::is_parameter_kind(t.as_str()); }

// A mapping entry read leniently (None when missing); a node that is no mapping has no `get`.
Value get(const Value& node, const char* k) {
  if (!node.is_dict()) throw TypeError("'" + node.type_name() + "' object has no attribute 'get'");
  return node.get(Value(k));
}

// A declaration's `dimensions`, an empty list when missing, none or empty.
Value dims_of(const Value& decl) {
  Value dims = get(decl, "dimensions");
  return dims.truthy() ? dims : Value::list();
}

std::string kind_text(const Value& node) {
  if (!node.is_dict()) throw TypeError("'" + node.type_name() + "' object has no attribute 'get'");
  const Value* t = node.find(model_tree::key::type);
  return t && t->is_str() ? t->as_str() : std::string();
}

bool has_elements(const Value& v) { return v.is_dict() && v.contains(model_tree::key::elements); }

// What iterating a value yields: the items of a list or tuple, the keys of a mapping.
std::vector<Value> iterate(const Value& v) {
  if (v.is_sequence()) return v.items();
  if (v.is_dict()) return v.keys();
  throw TypeError("'" + v.type_name() + "' object is not iterable");
}

// Lists and tuples become tuples, to any depth: the form of a set element used as a key.
Value to_key(const Value& x) {
  if (!x.is_sequence()) return x;
  std::vector<Value> out;
  out.reserve(x.size());
  for (const Value& e : x.items()) out.push_back(to_key(e));
  return Value::tuple_of(std::move(out));
}

std::vector<Value> normalize_set_elems(const Value& obj) {
  const Value elems = has_elements(obj) ? obj.at(model_tree::key::elements) : obj;
  std::vector<Value> out;
  if (elems.is_none()) return out;
  for (const Value& e : iterate(elems)) out.push_back(to_key(e));
  return out;
}

// A set element as the first component of a cell key: a list or tuple as a tuple, a scalar as it is.
Value element_key(const Value& e) { return e.is_sequence() ? Value::tuple_of(e.items()) : e; }

// ---- range bounds

namespace {

ValueError unsupported_bound(const Value& expr) {
  return ValueError("Unsupported range bound expr: " + (expr.is_dict() ? expr.repr() : expr.str()));
}

// Bounds are 64-bit: arithmetic beyond that is refused rather than wrapped.
int64_t checked(bool overflowed, int64_t result) {
  if (overflowed) throw OverflowError("integer out of 64-bit range in a range bound");
  return result;
}
int64_t add(int64_t a, int64_t b) {
  int64_t r = 0;
  const bool overflowed = __builtin_add_overflow(a, b, &r);
  return checked(overflowed, r);
}
int64_t sub(int64_t a, int64_t b) {
  int64_t r = 0;
  const bool overflowed = __builtin_sub_overflow(a, b, &r);
  return checked(overflowed, r);
}
int64_t mul(int64_t a, int64_t b) {
  int64_t r = 0;
  const bool overflowed = __builtin_mul_overflow(a, b, &r);
  return checked(overflowed, r);
}

int64_t floor_div(int64_t a, int64_t b) {
  if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
  if (a == INT64_MIN && b == -1) throw OverflowError("integer out of 64-bit range in a range bound");
  return model_tree::floor_div(a, b);
}

}  // namespace

// The number of integers of an inclusive range: a reversed range (3..1) is empty, as the language
// reads it.
int64_t range_length(int64_t start, int64_t end) { return end < start ? 0 : add(sub(end, start), 1); }

// A range bound as an integer: numbers, names of `names`, + - * and floor division.
int64_t eval_bound(const Value& expr, const Value& names, Reading reading) {
  std::string type;
  if (reading == Reading::Strict) {
    const Value& t = key(expr, "type");
    type = t.is_str() ? t.as_str() : std::string();
  } else {
    if (!expr.is_dict()) throw unsupported_bound(expr);
    const Value t = expr.get(model_tree::key::type);
    type = t.is_str() ? t.as_str() : std::string();
  }
  if (type == "number") return model_tree::bound_to_int(key(expr, "value"));
  if (type == "name") {
    const Value& name = key(expr, "value");
    if (!names.is_dict()) throw KeyError(name.repr());
    return model_tree::bound_to_int(names.at(name));
  }
  if (type == "binop") {
    const Value& op = key(expr, "op");
    const int64_t l = eval_bound(key(expr, "left"), names, reading);
    const int64_t r = eval_bound(key(expr, "right"), names, reading);
    if (op == Value("+")) return add(l, r);
    if (op == Value("-")) return sub(l, r);
    if (op == Value("*")) return mul(l, r);
    if (op == Value("/")) return floor_div(l, r);
    if (reading == Reading::Strict) throw ValueError("Unsupported binop in range bound expr: " + op.str());
    throw unsupported_bound(expr);
  }
  throw unsupported_bound(expr);
}

// The name of a dimension in messages; a literal range is shown by its bounds.
std::string dimension_label(const Value& d, const Value& data) {
  const Value name = d.is_dict() ? d.get("name") : Value();
  if (!name.is_none() || kind_text(d) != "range_index") return name.str();
  try {
    return std::to_string(eval_bound(d.at("start"), data, Reading::Strict)) + ".." +
           std::to_string(eval_bound(d.at("end"), data, Reading::Strict));
  } catch (const PyError&) {
    return name.str();
  }
}

// ---- text of values

namespace {

std::string hex_digits(uint32_t v, int width) {
  static const char* digits = "0123456789abcdef";
  std::string out(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = digits[v & 0xF];
  return out;
}

}  // namespace

// A text as a JSON string with ASCII escapes, except that a character beyond the 16-bit range is
// written \UXXXXXXXX: the script reads a surrogate-pair escape as two broken characters.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char32_t cp : utf8_decode(text)) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20) out += "\\u" + hex_digits(cp, 4);
        else if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp <= 0xFFFF) out += "\\u" + hex_digits(cp, 4);
        else out += "\\U" + hex_digits(cp, 8);
    }
  }
  return out + "\"";
}

// The JSON text of a value, in a form the script reads back as the same value: null, booleans and
// non-finite numbers are written as the script's own literals (JSON's words are no names there).
std::string json_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return "None";
    case Value::Kind::Bool: return v.as_bool() ? "True" : "False";
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Float: return script_float(v.as_float());
    case Value::Kind::Str: return json_string(v.as_str());
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += json_text(e);
      }
      return out + "]";
    }
    case Value::Kind::Dict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, val] : v.entries()) {
        if (!first) out += ", ";
        first = false;
        std::string key_text;
        if (k.is_str()) key_text = k.as_str();
        else if (k.is_bool()) key_text = k.as_bool() ? "true" : "false";
        else if (k.is_none()) key_text = "null";
        else if (k.is_int()) key_text = std::to_string(k.as_int());
        else if (k.is_float()) {
          const double d = k.as_float();
          key_text = d != d ? "NaN" : d == HUGE_VAL ? "Infinity" : d == -HUGE_VAL ? "-Infinity" : float_repr(d);
        } else {
          throw TypeError("keys must be str, int, float, bool or None, not " + k.type_name());
        }
        out += json_string(key_text) + ": " + json_text(val);
      }
      return out + "}";
    }
  }
  throw TypeError("Object of type " + v.type_name() + " is not JSON serializable");
}

namespace {

// A key of a JSON mapping line: its JSON text, except that a tuple stays a tuple (a list is no key).
std::string json_key(const Value& k) { return k.is_tuple() ? literal(k) : json_text(k); }

}  // namespace

std::string json_mapping(const Value& dict_val, bool decimal_keys) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : dict_val.entries()) {
    if (!first) out += ", ";
    first = false;
    out += (decimal_keys ? std::to_string(k.as_int()) : json_key(k)) + ": " + json_text(v);
  }
  return out + "}";
}

Labels range_labels(int64_t start, int64_t end) {
  Labels l;
  l.is_range = true;
  l.start = start;
  l.count = end >= start ? static_cast<size_t>(range_length(start, end)) : 0;
  return l;
}

// The data file's elements win over the ones written in the model.
Value typed_set_value(const Value& decl, const Value& data) {
  const Value& name = key(decl, "name");
  Value elements = data.is_dict() && data.contains(name) ? data.at(name) : get(decl, "value");
  return elements.is_none() ? Value::list() : elements;
}

std::string elements_text(const Value& value) {
  std::string out = "[";
  bool first = true;
  for (const Value& e : iterate(value)) {
    if (!first) out += ", ";
    first = false;
    out += literal(e);
  }
  return out + "]";
}

bool two_dims_set_then_range(const Value& decl) {
  const Value dims = get(decl, "dimensions");
  const Value d = dims.is_none() ? Value::list() : dims;
  return d.size() == 2 && kind_text(d[0]) == "named_set_dimension" && kind_text(d[1]) == "named_range_dimension";
}

}  // namespace tessel::gurobi::data_detail
