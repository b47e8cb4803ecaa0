// The data section of the gurobipy script: tuple sets, typed sets, tuple arrays and the parameters
// whose data becomes a mapping literal, with the checks of parameter data against the declared
// dimensions. Runs once per script, before the model is created.
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/script_text.h"
#include "tessel/model_tree/model_tree.h"

namespace tessel::gurobi {

namespace {

using NameSet = std::unordered_set<Value>;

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

enum class Reading { Strict, Lenient };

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
// end - start + 1, the number of integers of an inclusive range (zero or less when end < start).
int64_t range_length(int64_t start, int64_t end) { return add(sub(end, start), 1); }

int64_t floor_div(int64_t a, int64_t b) {
  if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
  if (a == INT64_MIN && b == -1) throw OverflowError("integer out of 64-bit range in a range bound");
  return model_tree::floor_div(a, b);
}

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

// ---- text of values

std::string hex_digits(uint32_t v, int width) {
  static const char* digits = "0123456789abcdef";
  std::string out(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = digits[v & 0xF];
  return out;
}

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

// A key of a JSON mapping line: its JSON text, except that a tuple stays a tuple (a list is no key).
std::string json_key(const Value& k) { return k.is_tuple() ? literal(k) : json_text(k); }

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

// The labels of one dimension: a run of integers, or a list of elements.
struct Labels {
  bool is_range = false;
  int64_t start = 0;
  size_t count = 0;
  std::vector<Value> elems;
  size_t size() const { return is_range ? count : elems.size(); }
  Value at(size_t j) const { return is_range ? Value(static_cast<long long>(start + static_cast<int64_t>(j))) : elems[j]; }
};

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

// The parameter was not taken by a path: the next path is tried (internal, never leaves the section).
struct PassOn {};
// Data that no path may take, found inside a path whose other errors are swallowed.
struct Refusal {
  std::string message;
};

class DataSection {
 public:
  DataSection(GurobiCodeGenerator& gen, Value& data) : g_(gen), data_(data) {}
  void run();

 private:
  GurobiCodeGenerator& g_;
  Value& data_;  // the generator's own data dictionary, rewritten in place
  Value working_data_ = Value::dict();
  Value working_data_pref_ = Value::dict();
  Value param_decl_map_ = Value::dict();
  NameSet already_emitted_;

  Value decls() const { return model_tree::declarations(g_.ast); }
  Value find_decl(const Value& name, std::initializer_list<std::string_view> kinds) const {
    const std::vector<std::string_view> types(kinds);
    return g_._find_declaration_by_name(name, &types);
  }
  void line(const Value& name, const std::string& rhs) { g_._add_code_line(g_._script_name(name) + " = " + rhs); }
  // A script name made from a model name; the model must not declare it itself.
  std::string derived_name(const std::string& base, const char* suffix, const char* what) const {
    const std::string n = base + suffix;
    if (!g_._find_declaration_by_name(Value(n)).is_none())
      throw SemanticError("The name " + str_repr(n) + " cannot be used in the generated Gurobi script (it holds the " +
                          what + " of '" + base + "'); rename it in the model.");
    return n;
  }
  void typed_set_lines(const Value& name, const Value& elements) {
    const std::string text = elements_text(elements);
    const std::string n = g_._script_name(name);
    g_._add_code_line(n + " = " + text);
    g_._add_code_line(derived_name(n, "_index", "positions") + " = {v:i for i,v in enumerate(" + n + ")}");
  }
  void record(const Value& name) { g_.dict_params.insert(name.str()); }
  static void info(const char* strategy, const Value& name, size_t entries) {
    logger().log(logging::INFO, [&] {
      return std::string("Emitting ") + strategy + " for '" + name.str() + "' with " + std::to_string(entries) +
             " entries";
    });
  }

  void normalize_tuple_sets();
  void shape_check_pass();
  void check_shape(const Value& param_data, const Value& dims, size_t first, const Value& data,
                   const Value& param_name, int dim);
  std::optional<int64_t> expected_length(const Value& d, const Value& data) const;
  std::optional<std::vector<Value>> dimension_values(const Value& d, size_t count) const;
  void declaration_pre_pass(bool first_run);
  void emit_tuple_array(const Value& decl);
  void build_working_data();
  void build_param_decl_map();
  void scalar_per_key_check();
  void first_pass();
  bool flattened_dict(const Value& name, const Value& value);
  void second_pass();
  bool key_mapping(const Value& name, const Value& value, const Value& pdecl);
  bool labelled_flatten(const Value& name, const Value& value, const Value& pdecl);
  void third_pass();
  bool mapped_rows(const Value& name, const Value& value, const Value& decl);
  bool list_layouts(const Value& name, const Value& value, const Value& decl);
  void one_dimensional(const Value& name, const Value& value, const Value& decl);
  bool named_set_path(const Value& name, const Value& value, const Value& decl);
  std::pair<int64_t, int64_t> get_range_bounds(const Value& rng_dim) const;
  std::pair<int64_t, int64_t> range_bounds(const Value& rng_dim, const Value& names) const;
};

void DataSection::run() {
  logger().debug("Entering _generate_data_declarations");
  normalize_tuple_sets();
  shape_check_pass();
  declaration_pre_pass(true);
  build_working_data();
  g_._add_code_line("# Data from .dat file");
  build_param_decl_map();
  scalar_per_key_check();
  build_param_decl_map();
  first_pass();
  second_pass();
  declaration_pre_pass(false);
  build_param_decl_map();
  third_pass();
}

// ---- tuple sets, typed sets, tuple arrays

void DataSection::normalize_tuple_sets() {
  const Value ds = decls();
  for (const Value& d : ds.items()) {
    const std::string k = kind_text(d);
    if (k != "set_of_tuples" && k != "set_of_tuples_external") continue;
    const Value name = get(d, "name");
    const Value* entry = data_.is_dict() ? data_.find(name) : nullptr;
    if (entry && entry->is_list()) data_.set(name, Value::dict({{"elements", *entry}}));
  }
}

void DataSection::declaration_pre_pass(bool first_run) {
  if (first_run) g_.dict_params.clear();
  if (!g_.ast.is_dict() || !g_.ast.contains(model_tree::key::declarations)) return;
  const Value ds = decls();
  for (const Value& d : ds.items()) {
    const std::string k = kind_text(d);
    if (k == "tuple_type") {
      g_.tuple_types[key(d, "name").str()] = key(d, "fields");
    } else if (k == "set_of_tuples" || k == "set_of_tuples_external") {
      const Value& name = key(d, "name");
      // An empty set is written too: loops and sums over it run zero times.
      line(name, literal(TupleSetHelper::get_tuple_set(name, g_.ast, data_)));
      // Arrays over the set given as rows are read at a member's position.
      const std::string n = g_._script_name(name);
      g_._add_code_line(derived_name(n, "_index", "positions") + " = {v:i for i,v in enumerate(" + n + ")}");
    } else if (k == "typed_set" || k == "typed_set_external") {
      typed_set_lines(key(d, "name"), typed_set_value(d, data_));
    } else if (k == "tuple_array" || k == "tuple_array_external") {
      emit_tuple_array(d);
    }
  }
}

// The records of a tuple array, keyed by the elements of its index set in order. The rows must
// match the index set one to one and the tuple type field for field: zip would silently drop or
// shift records, and a short row would lose fields.
void DataSection::emit_tuple_array(const Value& d) {
  const Value& arr_name = key(d, "name");
  const Value& tuple_type = key(d, "tuple_type");
  const Value& index_set = key(d, "index_set");
  Value entry = data_.is_dict() ? data_.get(arr_name) : Value();
  if (entry.is_none()) entry = get(d, "value");  // written in the model
  if (entry.is_none()) return;
  auto tt = g_.tuple_types.find(tuple_type.str());
  if (!tuple_type.is_str() || tt == g_.tuple_types.end()) return;
  const Value dims = get(d, "dimensions");
  if (dims.is_sequence() && dims.size() > 1)
    throw NotImplementedError("Tuple array '" + arr_name.str() +
                              "' over more than one dimension is not supported by the Gurobi code generator.");
  std::vector<std::string> field_names;
  for (const Value& f : iterate(tt->second)) field_names.push_back(key(f, "name").str());

  // The index set's elements: their count and the script text that runs over them.
  std::string index_text;
  std::optional<size_t> count;
  std::string index_label = index_set.is_none() ? std::string() : index_set.str();
  auto as_range = [&](int64_t s, int64_t e) {
    index_text = "range(" + std::to_string(s) + ", " + std::to_string(e) + " + 1)";
    count = e >= s ? static_cast<size_t>(range_length(s, e)) : 0;
  };
  if (index_set.is_none()) {
    const Value first = dims.is_sequence() && dims.size() == 1 ? dims[0] : Value();
    const int64_t s = eval_bound(key(first, "start"), data_, Reading::Lenient);
    const int64_t e = eval_bound(key(first, "end"), data_, Reading::Lenient);
    as_range(s, e);
    index_label = std::to_string(s) + ".." + std::to_string(e);
  } else {
    const Value set_decl = find_decl(index_set, {"typed_set", "typed_set_external", "set_of_tuples",
                                                 "set_of_tuples_external", "range_declaration_inline",
                                                 "set_declaration", "set"});
    const std::string sk = set_decl.is_none() ? std::string() : kind_text(set_decl);
    if (sk == "set")  // refused as a declaration; said before the tuple array reads it
      throw NotImplementedError("Declaration type 'set' is not supported by the Gurobi code generator.");
    if (sk == "set_declaration") {
      // The set's own script line comes later: its elements from the data are written here.
      const Value* given = data_.is_dict() ? data_.find(index_set) : nullptr;
      if (!given || given->is_none())
        throw SemanticError(*model_tree::missing_data_message("set_declaration", index_set.str()));
      const std::vector<Value> elems = normalize_set_elems(*given);
      count = elems.size();
      index_text = "[";
      for (size_t i = 0; i < elems.size(); ++i) index_text += (i ? ", " : "") + literal(elems[i]);
      index_text += "]";
    } else if (sk == "typed_set" || sk == "typed_set_external") {
      count = iterate(typed_set_value(set_decl, data_)).size();
      index_text = g_._script_name(index_set);
    } else if (sk == "set_of_tuples" || sk == "set_of_tuples_external") {
      const Value members = TupleSetHelper::get_tuple_set(index_set, g_.ast, data_);
      count = members.size();
      index_text = members.truthy() ? g_._script_name(index_set) : literal(members);
    } else if (sk == "range_declaration_inline") {
      as_range(eval_bound(key(set_decl, "start"), data_, Reading::Strict),
               eval_bound(key(set_decl, "end"), data_, Reading::Strict));
    } else if (const Value rec = data_.is_dict() ? data_.get(index_set) : Value();
               rec.is_dict() && rec.get("type") == Value("range_data")) {
      as_range(model_tree::bound_to_int(key(rec, "start")), model_tree::bound_to_int(key(rec, "end")));
    } else {
      throw SemanticError("Tuple array '" + arr_name.str() + "' is indexed by '" + index_set.str() +
                          "', whose elements are not known before the model is built.");
    }
  }

  const std::vector<Value> rows = iterate(entry);
  if (count && rows.size() != *count)
    throw SemanticError("Tuple array '" + arr_name.str() + "' has " + std::to_string(rows.size()) +
                        " rows but its index set '" + index_label + "' has " + std::to_string(*count) + " elements.");
  std::string records = "[";
  for (size_t r = 0; r < rows.size(); ++r) {
    const Value row = has_elements(rows[r]) ? rows[r].at(model_tree::key::elements) : rows[r];
    if (row.size() != field_names.size())
      throw SemanticError("Tuple array '" + arr_name.str() + "' row " + std::to_string(r + 1) + " has " +
                          std::to_string(row.size()) + " values but tuple type '" + tuple_type.str() + "' has " +
                          std::to_string(field_names.size()) + " fields.");
    if (r) records += ", ";
    records += "{";
    for (size_t i = 0; i < field_names.size(); ++i) {
      if (i) records += ", ";
      records += json_string(field_names[i]) + ": " + json_text(row[i]);
    }
    records += "}";
  }
  records += "]";
  const std::string n = g_._script_name(arr_name);
  const std::string data_name = derived_name(n, "_data", "records");
  g_._add_code_line(data_name + " = " + records);
  g_._add_code_line(n + " = {idx: rec for idx, rec in zip(" + index_text + ", " + data_name + ")}");
}

void DataSection::build_working_data() {
  working_data_ = data_.is_dict() ? data_.copy() : Value::dict();
  const Value ds = decls();
  for (const Value& d : ds.items()) {
    const std::string k = kind_text(d);
    const bool typed = k == "typed_set" || k == "typed_set_external";
    const bool inline_param = k == "parameter_inline" || k == "parameter_inline_indexed";
    if (!typed && !inline_param) continue;
    const Value& name = key(d, "name");
    const Value v = get(d, "value");
    if (!working_data_.contains(name) && !v.is_none()) working_data_.set(name, v);
  }
  working_data_pref_ = working_data_.copy();
  for (const auto& [name, v] : working_data_.entries()) {
    if (!name.is_str() || !name.as_str().ends_with("__map")) continue;
    const std::string& n = name.as_str();
    working_data_pref_.set(Value(n.substr(0, n.size() - 5)), v);
  }
}

void DataSection::build_param_decl_map() {
  param_decl_map_ = Value::dict();
  const Value ds = g_.ast.is_dict() ? g_.ast.get(model_tree::key::declarations) : Value();
  if (!ds.truthy()) return;
  for (const Value& d : iterate(ds))
    if (is_param_kind(get(d, "type"))) param_decl_map_.set(key(d, "name"), d);
}

// ---- shape checks

std::optional<int64_t> DataSection::expected_length(const Value& d, const Value& data) const {
  const std::string type = kind_text(d);
  if (type == "named_range_dimension") {
    const Value rd = find_decl(key(d, "name"), {"range_declaration_inline"});
    if (rd.is_none()) return std::nullopt;
    const int64_t s = eval_bound(key(rd, "start"), data, Reading::Strict);
    const int64_t e = eval_bound(key(rd, "end"), data, Reading::Strict);
    return range_length(s, e);
  }
  if (type == "named_set_dimension") {
    Value v = data.is_dict() ? data.get(key(d, "name")) : Value();
    if (v.is_none()) {  // a set written in the model
      const Value sd = find_decl(key(d, "name"), {"set_of_tuples", "typed_set"});
      if (kind_text(sd.is_none() ? Value::dict() : sd) == "set_of_tuples")
        v = TupleSetHelper::get_tuple_set(key(d, "name"), g_.ast, data);
      else if (!sd.is_none())
        v = get(sd, "value");
    }
    if (v.is_none()) return std::nullopt;
    if (has_elements(v)) return static_cast<int64_t>(v.at(model_tree::key::elements).size());
    return static_cast<int64_t>(v.size());
  }
  if (type == "range_index") {
    // Literal bounds are checked too: a short row would leave cells that read as missing.
    try {
      const int64_t s = eval_bound(key(d, "start"), data, Reading::Strict);
      const int64_t e = eval_bound(key(d, "end"), data, Reading::Strict);
      return range_length(s, e);
    } catch (const PyError&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The index values of a one-dimensional parameter's dimension when it has `count` of them;
// nullopt when it has another number or they are not known.
std::optional<std::vector<Value>> DataSection::dimension_values(const Value& d, size_t count) const {
  try {
    const std::string type = kind_text(d);
    if (type == "named_set_dimension") {
      const Value v = data_.is_dict() ? data_.get(key(d, "name")) : Value();
      std::vector<Value> elems;
      if (!v.is_none()) {
        elems = normalize_set_elems(v);
      } else {
        const Value sd = find_decl(key(d, "name"), {"typed_set"});
        if (sd.is_none()) return std::nullopt;
        elems = normalize_set_elems(get(sd, "value"));
      }
      if (elems.size() != count) return std::nullopt;
      return elems;
    }
    if (type != "named_range_dimension" && type != "range_index") return std::nullopt;
    // Read before the working data exist: bounds over parameters come from the data dictionary.
    const auto [s, e] = range_bounds(d, data_);
    return model_tree::range_values_of_length(s, e, count);
  } catch (const PyError&) {
    return std::nullopt;
  }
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

void DataSection::check_shape(const Value& param_data, const Value& dims, size_t first, const Value& data,
                              const Value& param_name, int dim) {
  const size_t remaining = dims.is_sequence() && dims.size() > first ? dims.size() - first : 0;
  if (remaining == 0) {
    logger().log(logging::DEBUG, [&] {
      return "shape " + param_name.str() + ": reached scalar at dim " + std::to_string(dim);
    });
    return;
  }
  const Value& d = dims[first];
  const std::optional<int64_t> expected = expected_length(d, data);
  logger().log(logging::DEBUG, [&] {
    return "shape " + param_name.str() + ": dim " + std::to_string(dim + 1) + " expected_len=" +
           (expected ? std::to_string(*expected) : "None") + " actual=" +
           (param_data.is_sequence() ? std::to_string(param_data.size()) : "scalar") + " dim_type=" +
           get(d, "type").str() + " dim_name=" + get(d, "name").str();
  });
  if (!expected) return;
  if (!param_data.is_sequence()) {
    logger().log(logging::DEBUG, [&] {
      return "shape error " + param_name.str() + ": expected " + std::to_string(remaining) +
             "D array, got scalar at dim " + std::to_string(dim + 1);
    });
    throw SemanticError("Parameter '" + param_name.str() + "' expected a " + std::to_string(remaining) +
                        "D array, got scalar at dimension " + std::to_string(dim + 1) + ".");
  }
  if (static_cast<int64_t>(param_data.size()) != *expected) {
    const std::string dname = dimension_label(d, data);
    logger().log(logging::DEBUG, [&] {
      return "shape error " + param_name.str() + ": data length " + std::to_string(param_data.size()) +
             " does not match declared dimension '" + dname + "' length " + std::to_string(*expected) +
             " at dim " + std::to_string(dim + 1);
    });
    throw SemanticError("Parameter '" + param_name.str() + "' data length " + std::to_string(param_data.size()) +
                        " does not match declared dimension '" + dname + "' of length " +
                        std::to_string(*expected) + " at dimension " + std::to_string(dim + 1) + ".");
  }
  // A row given as a pair <key, cells> is keyed by its first item, not laid out by position.
  auto keyed_pair = [&](const Value& sub) {
    return remaining == 2 && sub.is_sequence() && sub.size() == 2 && sub[1].is_sequence() && !sub[0].is_sequence();
  };
  if (remaining > 1)
    for (const Value& sub : param_data.items())
      if (!keyed_pair(sub)) check_shape(sub, dims, first + 1, data, param_name, dim + 1);
}

void DataSection::shape_check_pass() {
  if (!g_.ast.is_dict() || !g_.ast.contains(model_tree::key::declarations)) return;
  const Value ds = decls();
  for (const Value& node : ds.items()) {
    if (!is_param_kind(get(node, "type")) || !get(node, "dimensions").truthy()) continue;
    const Value& name = key(node, "name");
    const Value param_data = data_.is_dict() ? data_.get(name) : Value();
    if (name == Value("Capacity") && data_.contains(Value("Stores"))) {
      logger().log(logging::DEBUG, [&] {
        const Value& stores = data_.at(Value("Stores"));
        const bool sized = stores.is_sequence() || stores.is_dict() || stores.is_str();
        return "[data_dict] Stores: " + stores.str() + " len=" + std::to_string(sized ? stores.size() : 0);
      });
    }
    std::optional<std::vector<Value>> index_values;
    const Value& pd = node.at("dimensions");
    if (pd.size() == 1 && param_data.is_list() && param_data.size() % 2 == 0)
      index_values = dimension_values(pd[0], param_data.size() / 2);
    if (Value mapping = model_tree::flat_kv_mapping(param_data, index_values ? &*index_values : nullptr);
        !mapping.is_none()) {
      data_.set(name, mapping);
      continue;
    }
    if (param_data.is_sequence()) check_shape(param_data, node.at("dimensions"), 0, data_, name, 0);
    // A mapping over the first dimension: the lists under its keys span the other dimensions.
    // (Rows over a named range have their own check where they are written.)
    const Value& pdims = node.at("dimensions");
    if (param_data.is_dict() && pdims.size() > 1 &&
        !(pdims.size() == 2 && kind_text(pdims[1]) == "named_range_dimension"))
      for (const auto& [k, rows] : param_data.entries())
        if (rows.is_sequence() && !k.is_tuple()) check_shape(rows, node.at("dimensions"), 1, data_, name, 1);
  }
}

void DataSection::scalar_per_key_check() {
  for (const auto& [name, decl] : param_decl_map_.entries()) {
    const Value dims = dims_of(decl);
    if (dims.size() != 1) continue;
    const std::string t = kind_text(dims[0]);
    if (t != "named_set_dimension" && t != "named_range_dimension") continue;
    const Value val = working_data_pref_.get(name);
    if (!val.is_dict()) continue;
    for (const auto& [k, v] : val.entries()) {
      if (!v.is_sequence() && !v.is_dict()) continue;
      const Value dim_name = dims[0].get("name");
      throw SemanticError("Parameter '" + name.str() + "' declared as 1-D over '" +
                          (dim_name.is_none() ? std::string() : dim_name.str()) +
                          "' expects scalar values per key, but data provides an array for key " + literal(k) +
                          ". Use scalar values (e.g., 2.0), not [2.0].");
    }
  }
}

// ---- first pass: positional nested lists over two or more dimensions

// Cells of nested lists with their positions, outermost level first.
void flatten_positions(const Value& arr, std::vector<size_t>& pos,
                       const std::function<void(const std::vector<size_t>&, const Value&)>& cell) {
  if (arr.is_sequence()) {
    const auto& items = arr.items();
    bool nested = false;
    for (const Value& e : items)
      if (e.is_sequence()) {
        nested = true;
        break;
      }
    for (size_t i = 0; i < items.size(); ++i) {
      pos.push_back(i);
      if (nested) flatten_positions(items[i], pos, cell);
      else cell(pos, items[i]);
      pos.pop_back();
    }
    return;
  }
  cell(pos, arr);
}

void DataSection::first_pass() {
  already_emitted_.clear();
  for (const auto& [name, value] : working_data_pref_.entries())
    if (flattened_dict(name, value)) {
      record(name);
      already_emitted_.insert(name);
    }
}

bool DataSection::flattened_dict(const Value& name, const Value& value) {
  const Value* decl = param_decl_map_.find(name);
  if (!decl || !value.is_sequence()) return false;
  const Value dims = dims_of(*decl);
  if (dims.size() < 2) return false;
  std::vector<Labels> keys_per_dim;
  try {
    for (const Value& dim : dims.items()) {
      const std::string t = kind_text(dim);
      if (t == "named_range_dimension" || t == "range_index") {
        const int64_t s = eval_bound(key(dim, "start"), working_data_, Reading::Lenient);
        const int64_t e = eval_bound(key(dim, "end"), working_data_, Reading::Lenient);
        keys_per_dim.push_back(range_labels(s, e));
      } else if (t == "named_set_dimension") {
        const Value& set_name = key(dim, "name");
        // A set of tuples written in the model has no data entry: its members come from the tree.
        const Value entry = working_data_.contains(set_name) || find_decl(set_name, {"set_of_tuples"}).is_none()
                                ? working_data_.get(set_name, Value::list())
                                : TupleSetHelper::get_tuple_set(set_name, g_.ast, working_data_);
        Labels l;
        l.elems = normalize_set_elems(entry);
        keys_per_dim.push_back(std::move(l));
      } else {
        return false;
      }
    }
  } catch (const PyError&) {
    return false;
  }
  // When the labels of every dimension are distinct no two cells share a key, and the line is
  // written cell by cell without a mapping of all keys.
  bool distinct = true;
  try {
    for (const Labels& l : keys_per_dim) {
      if (l.is_range) continue;
      std::unordered_set<Value> seen;
      for (const Value& e : l.elems)
        if (!seen.insert(e).second) {
          distinct = false;
          break;
        }
    }
  } catch (const PyError&) {
    distinct = false;  // an unhashable label fails where a key is made of it
  }
  std::vector<size_t> pos;
  bool fits = true;
  if (distinct) {
    std::vector<std::vector<std::string>> texts(keys_per_dim.size());
    for (size_t i = 0; i < keys_per_dim.size(); ++i)
      for (const Value& e : keys_per_dim[i].elems) texts[i].push_back(literal(e));
    std::string text = "{";
    size_t count = 0;
    flatten_positions(value, pos, [&](const std::vector<size_t>& p, const Value& cell) {
      if (!fits) return;
      if (p.size() != keys_per_dim.size()) {
        fits = false;
        return;
      }
      for (size_t i = 0; i < p.size(); ++i)
        if (p[i] >= keys_per_dim[i].size()) {
          fits = false;
          return;
        }
      if (count++) text += ", ";
      text += "(";
      for (size_t i = 0; i < p.size(); ++i) {
        if (i) text += ", ";
        const Labels& l = keys_per_dim[i];
        text += l.is_range ? std::to_string(l.start + static_cast<int64_t>(p[i])) : texts[i][p[i]];
      }
      text += "): " + literal(cell);
    });
    if (!fits) return false;
    line(name, text + "}");
    info("flattened dict", name, count);
    return true;
  }
  Value flat = Value::dict();
  flatten_positions(value, pos, [&](const std::vector<size_t>& p, const Value& cell) {
    if (!fits) return;
    if (p.size() != keys_per_dim.size()) {
      fits = false;  // depth mismatch: another path may take the data
      return;
    }
    std::vector<Value> k;
    k.reserve(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] >= keys_per_dim[i].size()) {
        fits = false;  // out of bounds
        return;
      }
      k.push_back(keys_per_dim[i].at(p[i]));
    }
    flat.set(Value::tuple_of(std::move(k)), cell);
  });
  if (!fits) return false;
  line(name, literal(flat));
  info("flattened dict", name, flat.size());
  return true;
}

// ---- second pass: mapping data

void DataSection::second_pass() {
  for (const auto& [name, value] : working_data_pref_.entries()) {
    if (already_emitted_.count(name)) continue;
    const Value* found = param_decl_map_.find(name);
    const Value pdecl = found ? *found : Value();
    if (key_mapping(name, value, pdecl) || labelled_flatten(name, value, pdecl)) {
      record(name);
      already_emitted_.insert(name);
      continue;
    }
    // A value written in the model over one set of tuples is checked, with its own message,
    // where its declaration is written.
    const bool inline_over_set =
        !data_.contains(name) && kind_text(pdecl.is_none() ? Value::dict() : pdecl) == "parameter_inline_indexed" &&
        dims_of(pdecl).size() == 1 && kind_text(dims_of(pdecl)[0]) == "named_set_dimension" &&
        !find_decl(key(dims_of(pdecl)[0], "name"), {"set_of_tuples"}).is_none();
    if (!value.is_none() && value.is_sequence() && !pdecl.is_none() && !inline_over_set)
      check_shape(value, dims_of(pdecl), 0, working_data_, name, 0);
  }
}

bool DataSection::key_mapping(const Value& name, const Value& value, const Value& pdecl) {
  if (pdecl.is_none() || !value.is_dict()) return false;
  bool any_seq = false;
  for (const auto& [k, _] : value.entries()) any_seq = any_seq || k.is_sequence();
  if (!any_seq) return false;
  const Value dims = dims_of(pdecl);
  auto wants_tuple = [&](const Value& dim) {
    if (kind_text(dim) != "named_set_dimension") return false;
    const Value sd = g_._find_declaration_by_name(get(dim, "name"));
    const std::string sk = sd.truthy() ? kind_text(sd) : std::string();
    return sk == "set_of_tuples" || sk == "set_of_tuples_external";
  };
  // Rows keyed by the members of a set of tuples: a member is one index, whatever its length.
  bool member_rows = dims.size() >= 2 && wants_tuple(dims[0]) && value.size() > 0;
  for (const auto& [k, v] : value.entries()) {
    if (!member_rows) break;
    bool flat = k.is_sequence();
    if (flat)
      for (const Value& part : k.items()) flat = flat && !part.is_sequence();
    member_rows = flat && (v.is_sequence() || v.is_dict());
  }
  std::optional<size_t> key_length;
  for (const auto& [k, _] : value.entries()) {
    const size_t len = k.is_sequence() ? k.size() : 1;
    if (key_length && *key_length != len) return false;
    key_length = len;
  }
  if (!key_length || *key_length != dims.size()) return false;
  auto normalized = [&] {
    Value norm = Value::dict();
    for (const auto& [k, v] : value.entries())
      norm.set(k.is_tuple() ? k : k.is_list() ? Value::tuple_of(k.items()) : Value::tuple({k}), v);
    return norm;
  };
  try {
    bool has_list_vals = false;
    for (const auto& [_, v] : value.entries()) has_list_vals = has_list_vals || v.is_sequence();
    auto is_full_key = [&](const Value& k) {
      if (!k.is_sequence() || k.size() != dims.size()) return false;
      for (size_t i = 0; i < dims.size(); ++i)
        if (k[i].is_sequence() != wants_tuple(dims[i])) return false;
      return true;
    };
    bool all_full = true;
    for (const auto& [k, _] : value.entries())
      if (!is_full_key(k)) {
        all_full = false;
        break;
      }
    if (!has_list_vals && all_full) {
      const Value norm = normalized();
      line(name, literal(norm));
      info("normalized scalar mapping", name, norm.size());
      return true;
    }
    if (has_list_vals && !all_full && dims.size() == 2 && kind_text(dims[0]) == "named_set_dimension" &&
        kind_text(dims[1]) == "named_set_dimension") {
      Value set1;
      try {
        set1 = TupleSetHelper::get_tuple_set(get(dims[1], "name"), g_.ast, working_data_);
      } catch (const PyError&) {
        set1 = Value();
      }
      if (set1.truthy()) {
        std::vector<Value> labels;
        for (const Value& e : iterate(set1)) labels.push_back(element_key(e));
        Value flat = Value::dict();
        bool ok = true;
        for (const auto& [k, row] : value.entries()) {
          const Value key_obj = k.is_tuple() ? k : Value::tuple_of(k.items());
          if (!row.is_sequence() || row.size() != labels.size()) {
            ok = false;
            break;
          }
          for (size_t i = 0; i < labels.size(); ++i) flat.set(Value::tuple({key_obj, labels[i]}), row[i]);
        }
        if (ok) {
          line(name, literal(flat));
          info("expanded flat mapping", name, flat.size());
          return true;
        }
      }
    }
    // Keys that are elements of a set of tuples, with a mapping or a row under each: read level
    // by level, with the labels of the later dimensions, not as whole index tuples.
    if (member_rows) return false;
    for (const auto& [_, v] : value.entries())
      if (v.is_dict()) return false;
    const Value norm = normalized();
    line(name, literal(norm));
    info("fallback normalized mapping", name, norm.size());
    return true;
  } catch (const PyError&) {
    return false;
  }
}

// Mapping data nested over two or more dimensions, keyed by full index tuples: mapping levels
// give their keys, list levels the labels of their dimension.
bool DataSection::labelled_flatten(const Value& name, const Value& value, const Value& pdecl) {
  if (pdecl.is_none() || !value.is_dict()) return false;
  const Value dims = dims_of(pdecl);
  if (dims.size() < 2) return false;
  try {
    std::vector<std::optional<Labels>> labels;
    for (const Value& dim : dims.items()) {
      const std::string t = kind_text(dim);
      if (t == "named_set_dimension") {
        const Value& set_name = key(dim, "name");
        Value set_value = working_data_.get(set_name);
        if (set_value.is_none()) {
          const Value sd = find_decl(set_name, {"typed_set", "typed_set_external", "set_declaration", "set_of_tuples",
                                                "set_of_tuples_external"});
          // A set of tuples keeps what the model writes under `elements`.
          const std::string sk = sd.is_none() ? std::string() : kind_text(sd);
          if (sk == "set_of_tuples" || sk == "set_of_tuples_external")
            set_value = TupleSetHelper::get_tuple_set(set_name, g_.ast, working_data_);
          else if (!sd.is_none())
            set_value = get(sd, "value");
        }
        if (set_value.is_none()) {
          labels.emplace_back();
        } else {
          Labels l;
          l.elems = normalize_set_elems(set_value);
          labels.emplace_back(std::move(l));
        }
      } else if (t == "named_range_dimension" || t == "range_index") {
        // A named range is read through its declaration or the data's range record when the
        // dimension carries no bounds of its own.
        const auto [s, e] = get_range_bounds(dim);
        labels.emplace_back(range_labels(s, e));
      } else {
        labels.emplace_back();
      }
    }
    Value dict_val = Value::dict();
    const size_t last = dims.size() - 1;
    std::vector<Value> prefix;
    std::function<void(const Value&, size_t)> flatten = [&](const Value& node, size_t d) {
      auto step = [&](const Value& component, const Value& child) {
        prefix.push_back(component);
        if (d == last) dict_val.set(Value::tuple_of(prefix), child);
        else flatten(child, d + 1);
        prefix.pop_back();
      };
      auto label = [&](size_t j, size_t provided) -> Value {
        const auto& l = labels[d];
        if (l && l->is_range) {
          // A list over a range must cover it exactly; labels past its end would be wrong keys.
          // Rows of a set over a named range are checked, with their keys, by the mapped rows.
          if (provided != l->size()) {
            if (two_dims_set_then_range(pdecl)) throw PassOn{};
            throw Refusal{"Parameter '" + name.str() + "' data length " + std::to_string(provided) +
                          " does not match declared dimension '" + dimension_label(dims[d], working_data_) +
                          "' of length " + std::to_string(l->size()) + " at dimension " + std::to_string(d + 1) +
                          "."};
          }
          return l->at(j);
        }
        if (l && l->size() == provided) return l->at(j);
        if (l && l->size() > 0)  // a row that does not cover its set would be read at the wrong keys
          throw Refusal{"Parameter '" + name.str() + "' data length " + std::to_string(provided) +
                        " does not match declared dimension '" + dimension_label(dims[d], working_data_) +
                        "' of length " + std::to_string(l->size()) + " at dimension " + std::to_string(d + 1) + "."};
        return Value(static_cast<long long>(j + 1));
      };
      if (node.is_dict()) {
        for (const auto& [k, v] : node.entries()) step(to_key(k), v);
      } else if (node.is_sequence()) {
        const auto& items = node.items();
        for (size_t j = 0; j < items.size(); ++j) step(label(j, items.size()), items[j]);
      } else {
        const auto& l = labels[d];
        step(l && l->is_range && l->size() > 0 ? l->at(0) : label(0, 1), node);
      }
    };
    flatten(value, 0);
    if (dict_val.size() == 0) return false;
    line(name, literal(dict_val));
    return true;
  } catch (const PyError&) {
    return false;
  } catch (const PassOn&) {
    return false;
  } catch (const Refusal& r) {
    throw SemanticError(r.message);
  }
}

// ---- third pass

std::pair<int64_t, int64_t> DataSection::get_range_bounds(const Value& rng_dim) const {
  return range_bounds(rng_dim, working_data_);
}

std::pair<int64_t, int64_t> DataSection::range_bounds(const Value& rng_dim, const Value& names) const {
  const Value start = get(rng_dim, "start");
  const Value end = get(rng_dim, "end");
  if (start.is_dict() && end.is_dict())
    return {eval_bound(start, names, Reading::Lenient), eval_bound(end, names, Reading::Lenient)};
  const Value name = get(rng_dim, "name");
  const Value rd = find_decl(name, {"range_declaration_inline"});
  if (rd.is_dict()) {
    const int64_t s = eval_bound(key(rd, "start"), names, Reading::Lenient);
    return {s, eval_bound(key(rd, "end"), names, Reading::Lenient)};
  }
  const Value rec = names.get(name);
  if (rec.is_dict() && rec.get("type") == Value("range_data"))
    return {model_tree::bound_to_int(key(rec, "start")), model_tree::bound_to_int(key(rec, "end"))};
  throw SemanticError("Named range '" + name.str() + "' has no bounds.");
}

void DataSection::third_pass() {
  for (const auto& [name, value] : working_data_pref_.entries()) {
    if (already_emitted_.count(name)) continue;
    const Value* decl = param_decl_map_.find(name);
    if (decl && (mapped_rows(name, value, *decl) || list_layouts(name, value, *decl))) {
      record(name);
      continue;
    }
    if (decl)
      logger().log(logging::DEBUG, [&, &name = name] {
        return "_generate_data_declarations: Emitting parameter " + name.str() + " type=" + get(*decl, "type").str() +
               " dims=" + get(*decl, "dimensions").str();
      });
    if (!find_decl(name, {"typed_set", "typed_set_external"}).is_none()) {
      typed_set_lines(name, value);
      continue;
    }
    if (decl) one_dimensional(name, value, *decl);
  }
}


bool DataSection::mapped_rows(const Value& name, const Value& value, const Value& decl) {
  if (!value.is_dict() || !two_dims_set_then_range(decl)) return false;
  for (const auto& [_, row] : value.entries())
    if (!row.is_sequence()) return false;
  const auto [start, end] = get_range_bounds(decl.at("dimensions")[1]);
  const int64_t expected_len = range_length(start, end);
  Value dict_val = Value::dict();
  for (const auto& [k, row] : value.entries()) {
    if (static_cast<int64_t>(row.size()) != expected_len)
      throw SemanticError("Parameter '" + name.str() + "' row for key " + k.str() + " has length " +
                          std::to_string(row.size()) + "; expected " + std::to_string(expected_len) + ".");
    const Value key_obj = k.is_sequence() ? Value::tuple_of(k.items()) : k;
    for (size_t j = 0; j < row.size(); ++j)
      dict_val.set(Value::tuple({key_obj, Value(static_cast<long long>(start + static_cast<int64_t>(j)))}), row[j]);
  }
  line(name, literal(dict_val));
  return true;
}

bool DataSection::list_layouts(const Value& name, const Value& value, const Value& decl) {
  if (!is_param_kind(get(decl, "type")) || !value.is_list() || value.size() == 0 || !two_dims_set_then_range(decl))
    return false;
  const Value& dims = decl.at("dimensions");
  const Value members = TupleSetHelper::get_tuple_set(key(dims[0], "name"), g_.ast, working_data_);
  std::vector<Value> set_elems;
  if (members.truthy())
    for (const Value& e : iterate(members)) set_elems.push_back(element_key(e));
  const auto [start, end] = get_range_bounds(dims[1]);
  const int64_t expected_len = range_length(start, end);
  const auto& rows = value.items();

  bool pairs = true;
  for (const Value& item : rows) pairs = pairs && item.is_sequence() && item.size() == 2;
  if (pairs) {
    Value dict_val = Value::dict();
    bool stored = true;
    for (const Value& item : rows) {
      const Value& key_raw = item[0];
      const Value& row = item[1];
      const Value key_obj = key_raw.is_sequence() ? Value::tuple_of(key_raw.items()) : key_raw;
      if (!row.is_sequence() || static_cast<int64_t>(row.size()) != expected_len) {
        stored = false;
        break;
      }
      for (size_t i = 0; i < row.size(); ++i)
        dict_val.set(Value::tuple({key_obj, Value(static_cast<long long>(start + static_cast<int64_t>(i)))}), row[i]);
    }
    if (stored && dict_val.size() > 0) {
      line(name, literal(dict_val));
      info("tuple-range flattened dict", name, dict_val.size());
      return true;
    }
  }

  if (set_elems.size() != rows.size()) return false;
  for (const Value& row : rows)
    if (!row.is_sequence() || static_cast<int64_t>(row.size()) != expected_len) return false;
  Value dict_val = Value::dict();
  for (size_t i = 0; i < set_elems.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j)
      dict_val.set(Value::tuple({set_elems[i], Value(static_cast<long long>(start + static_cast<int64_t>(j)))}),
                   rows[i][j]);
  line(name, literal(dict_val));
  info("row-major flattened dict", name, dict_val.size());
  return true;
}

// One-dimensional list data over a named range (a typed set of the data, or an inline range
// declaration) or over a named set.
void DataSection::one_dimensional(const Value& name, const Value& value, const Value& decl) {
  const bool list_entry = is_param_kind(get(decl, "type")) && value.is_list() && value.size() > 0;
  const Value dims = list_entry ? dims_of(decl) : Value::list();
  if (dims.size() != 1) return;
  const std::string dim_type = kind_text(dims[0]);
  if (dim_type == "named_range_dimension") {
    const Value& range_name = key(dims[0], "name");
    const Value set_decl = find_decl(range_name, {"typed_set", "typed_set_external"});
    if (set_decl.truthy() && data_.contains(range_name)) {
      const Value& set_elems = data_.at(range_name);
      if (set_elems.size() != value.size())
        throw SemanticError("Parameter '" + name.str() + "' has " + std::to_string(value.size()) +
                            " items but declared set '" + range_name.str() + "' has " +
                            std::to_string(set_elems.size()) + " elements.");
      Value dict_val = Value::dict();
      const std::vector<Value> elems = iterate(set_elems);
      for (size_t i = 0; i < elems.size(); ++i) dict_val.set(elems[i], value[i]);
      line(name, json_mapping(dict_val, false));
      record(name);
      return;
    }
    const Value range_decl = find_decl(range_name, {"range_declaration_inline"});
    if (!range_decl.truthy()) return;
    const int64_t s = eval_bound(key(range_decl, "start"), working_data_, Reading::Strict);
    const int64_t e = eval_bound(key(range_decl, "end"), working_data_, Reading::Strict);
    const int64_t expected_len = range_length(s, e);
    if (static_cast<int64_t>(value.size()) != expected_len)
      throw SemanticError("Parameter '" + name.str() + "' has " + std::to_string(value.size()) +
                          " items but declared range '" + range_name.str() + "' expects " +
                          std::to_string(expected_len) + ".");
    Value dict_val = Value::dict();
    for (size_t j = 0; j < value.size(); ++j) dict_val.set(Value(static_cast<long long>(s + static_cast<int64_t>(j))), value[j]);
    line(name, json_mapping(dict_val, true));
    record(name);
    return;
  }
  if (dim_type == "named_set_dimension") {
    if (named_set_path(name, value, decl)) record(name);
    else g_._add_code_line("");
  }
}

bool DataSection::named_set_path(const Value& name, const Value& value, const Value& decl) {
  const Value& set_name = key(decl.at("dimensions")[0], "name");
  auto unwrap = [](const Value& v) { return has_elements(v) ? v.at(model_tree::key::elements) : v; };
  auto positional = [&](const Value& set_elems) {
    Value dict_val = Value::dict();
    const std::vector<Value> elems = iterate(set_elems);
    for (size_t i = 0; i < elems.size(); ++i) dict_val.set(elems[i], value[i]);
    return dict_val;
  };
  const Value set_decl = find_decl(set_name, {"set_of_tuples", "set_of_tuples_external", "typed_set",
                                              "typed_set_external", "set_declaration"});
  if (!set_decl.is_none()) {
    const std::string sk = kind_text(set_decl);
    Value set_elems;
    if (sk == "set_of_tuples" || sk == "set_of_tuples_external") {
      set_elems = TupleSetHelper::get_tuple_set(set_name, g_.ast, data_);
      if (!set_elems.truthy()) set_elems = Value::list();
    } else {
      set_elems = data_.contains(set_name) ? data_.at(set_name) : get(set_decl, "value");
      if (set_elems.is_none()) set_elems = Value::list();
    }
    set_elems = unwrap(set_elems);
    if (!set_elems.is_none() && set_elems.size() == value.size()) {
      line(name, literal(positional(set_elems)));
      return true;
    }
  }
  if (!data_.contains(set_name)) return false;
  const Value set_elems = unwrap(data_.at(set_name));
  if (set_elems.size() != value.size()) return false;
  line(name, json_mapping(positional(set_elems), false));
  return true;
}

}  // namespace

void GurobiCodeGenerator::_generate_data_declarations(const Value& data) {
  // A Value shares its mapping: the section rewrites the very data it is given (the generator's own).
  Value target = data;
  DataSection(*this, target).run();
}

}  // namespace tessel::gurobi
