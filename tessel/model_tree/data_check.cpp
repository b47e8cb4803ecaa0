// Checks of the data dictionary against the model's declarations, before any back end runs:
// a model is solved as written, or refused.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/data_check.h"
#include "tessel/model_tree/model_tree.h"

namespace tessel::model_tree {

namespace {

[[noreturn]] void refuse(const Value& decl, const std::string& message) {
  throw SemanticError(message, decl.get("lineno"));
}

// A fault in the data given for `key`: at the data file's line that assigns it, where known.
[[noreturn]] void refuse_data(const Value& decl, const Value& data_lines, const Value& key, const std::string& message) {
  if (const Value* line = data_lines.is_dict() ? data_lines.find(key) : nullptr; line != nullptr && line->truthy())
    throw SemanticError::in_data_file(message, *line);
  refuse(decl, message);
}

// The first value of the data (leaves of lists and mapping values) that `fits` rejects.
template <class Fits>
const Value* first_misfit(const Value& v, const Fits& fits) {
  if (v.is_list() || v.is_tuple()) {
    for (const Value& x : v.items())
      if (const Value* bad = first_misfit(x, fits)) return bad;
    return nullptr;
  }
  if (v.is_dict()) {
    for (const auto& [k, x] : v.entries())
      if (const Value* bad = first_misfit(x, fits)) return bad;
    return nullptr;
  }
  return fits(v) ? nullptr : &v;
}

bool is_number(const Value& v) { return v.is_int() || v.is_float(); }
bool is_whole(const Value& v) {
  if (v.is_int()) return true;
  return v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::floor(v.as_float());
}
// A truth value: true or false, or the number 0 or 1.
bool is_truth(const Value& v) {
  if (v.is_bool()) return true;
  if (v.is_int()) return v.as_int() == 0 || v.as_int() == 1;
  return v.is_float() && (v.as_float() == 0.0 || v.as_float() == 1.0);
}

// Numbers of an int or float parameter, elements of an {int} set.
void check_kind(const Value& decl, const std::string& name, const Value& data, const Value& data_lines,
                const Value& key) {
  auto refuse = [&](const Value& d, const std::string& message) { refuse_data(d, data_lines, key, message); };
  const std::string type = decl.get("type").is_str() ? decl.get("type").as_str() : "";
  const Value param_type = decl.get("param_type");
  if (type.starts_with("parameter_") && param_type.is_str()) {
    const std::string& pt = param_type.as_str();
    if (pt != "int" && pt != "float" && pt != "boolean") return;
    const Value* bad = pt == "int"       ? first_misfit(data, is_whole)
                       : pt == "boolean" ? first_misfit(data, is_truth)
                                         : first_misfit(data, is_number);
    if (bad) refuse(decl, "Parameter '" + name + "' is declared " + pt + " but its data holds " + bad->repr() + ".");
    return;
  }
  if (type == "typed_set_external" || type == "typed_set") {
    const Value et = decl.get("element_type");
    if (!et.is_str() || et.as_str() != "int" || !data.is_list()) return;
    for (const Value& x : data.items())
      if (!is_whole(x)) refuse(decl, "Set '" + name + "' is declared {int} but its data holds " + x.repr() + ".");
  }
}

// A range from the data is a range record: two whole numbers a..b.
void check_range_data(const Value& decl, const std::string& name, const Value& data, const Value& data_lines) {
  if (data.is_dict() && data.get("type") == Value("range_data") && data.get("start").is_int() && data.get("end").is_int())
    return;
  std::string shown = data.is_dict() && data.get("type") == Value("range_data") ? std::string("a range record")
                                                                                : data.repr();
  if (shown.size() > 80) shown = shown.substr(0, 76) + " ...";
  refuse_data(decl, data_lines, Value(name),
              "Range '" + name + "' takes two whole numbers (a..b) from the data, but its data hold " + shown + ".");
}

bool is_set_kind(const std::string& type) {
  return type == "typed_set" || type == "typed_set_external" || type == "set" || type == "set_declaration" ||
         type == "set_of_tuples" || type == "set_of_tuples_external";
}

// A set names each element once: a repeated one would be counted once by one reader and twice
// by another.
// A set's element as to_tuple_recursive reads it, hashed and compared in place: a list or tuple
// is the tuple of its items. Only an element holding a dict is converted first.
bool plain_element(const Value& v) {
  if (v.is_dict()) return false;
  if (v.is_list() || v.is_tuple())
    return std::all_of(v.items().begin(), v.items().end(), [](const Value& x) { return plain_element(x); });
  return true;
}

size_t element_hash(const Value& v) {
  if (!v.is_list() && !v.is_tuple()) return v.hash();
  size_t h = 0x345678u + v.size();
  for (const Value& x : v.items()) h = (h ^ element_hash(x)) * 1000003u;
  return h;
}

// element_hash of an element that plain_element accepts, found in the same walk; false for one
// that it refuses.
bool plain_hash(const Value& v, size_t& hash) {
  if (v.is_int()) {
    hash = std::hash<int64_t>()(v.as_int());  // as Value::hash, inline: most leaves are whole numbers
    return true;
  }
  if (v.is_dict()) return false;
  if (!v.is_list() && !v.is_tuple()) {
    hash = v.hash();
    return true;
  }
  size_t h = 0x345678u + v.size();
  for (const Value& x : v.items()) {
    size_t hx = 0;
    if (x.is_int()) hx = std::hash<int64_t>()(x.as_int());
    else if (!plain_hash(x, hx)) return false;
    h = (h ^ hx) * 1000003u;
  }
  hash = h;
  return true;
}

bool element_equal(const Value& a, const Value& b) {
  const bool sa = a.is_list() || a.is_tuple(), sb = b.is_list() || b.is_tuple();
  if (sa != sb) return false;
  if (!sa) return a == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!element_equal(a.items()[i], b.items()[i])) return false;
  return true;
}

void check_distinct_elements(const Value& decl, const std::string& name, const Value& given, const Value& data_lines,
                             bool from_data) {
  const Value* elems = &given;
  if (given.is_dict()) elems = given.find(key::elements);
  if (elems == nullptr || !elems->is_sequence()) return;
  // Open addressing in one array of positions (plus one; 0 is free): a node per element cost more
  // than the check itself, and a large set's table is fresh memory, so its slots are small.
  size_t capacity = 16;
  while (capacity < 2 * elems->size()) capacity <<= 1;
  std::vector<uint32_t> seen(capacity, 0);
  const size_t mask = capacity - 1;
  auto slot_of = [&](size_t h) { return (h * 0x9E3779B97F4A7C15ull) >> 20 & mask; };
  std::vector<size_t> hashes;
  std::vector<const Value*> elements;  // by position; only when some element had to be converted
  auto element_at = [&](size_t k) { return elements.empty() ? &elems->items()[k] : elements[k]; };
  // Enters element k (hashes[k] known); false when an equal one is in already.
  auto insert = [&](size_t k) {
    const size_t h = hashes[k];
    for (size_t i = slot_of(h);; i = (i + 1) & mask) {
      const uint32_t e = seen[i];
      if (e == 0) {
        seen[i] = static_cast<uint32_t>(k + 1);
        return true;
      }
      if (hashes[e - 1] == h && element_equal(*element_at(e - 1), *element_at(k))) return false;
    }
  };
  auto refuse_repeat = [&](const Value& element) {
    const Value shown = to_tuple_recursive(element);
    const std::string message = "Set '" + name + "' holds the element " + shown.repr() + " more than once.";
    if (from_data) refuse_data(decl, data_lines, Value(name), message);
    refuse(decl, message);
  };
  const std::vector<Value>& items = elems->items();
  // Plain elements (the usual case): the hashes first, in order, so that each probe's slot is
  // fetched ahead of its turn; a large set's table is far bigger than the cache.
  hashes.reserve(items.size());
  for (const Value& e : items) {
    size_t h = 0;
    if (!plain_hash(e, h)) break;
    hashes.push_back(h);
  }
  if (hashes.size() == items.size()) {
    constexpr size_t kAhead = 16;
    for (size_t k = 0; k < items.size(); ++k) {
      if (k + kAhead < items.size()) __builtin_prefetch(&seen[slot_of(hashes[k + kAhead])]);
      if (!insert(k)) refuse_repeat(items[k]);
    }
    return;
  }
  hashes.clear();
  elements.reserve(items.size());
  std::deque<Value> converted;
  // A mapping has no hash: it is no element, alone or inside a tuple.
  std::function<bool(const Value&)> holds_map = [&](const Value& v) {
    if (v.is_dict()) return true;
    if (v.is_list() || v.is_tuple())
      for (const Value& x : v.items())
        if (holds_map(x)) return true;
    return false;
  };
  for (const Value& e : items) {
    const Value* element = &e;
    if (!plain_element(e)) element = &converted.emplace_back(to_tuple_recursive(e));
    if (holds_map(*element)) {
      std::string shown = e.repr();
      if (shown.size() > 80) shown = shown.substr(0, 76) + " ...";
      const std::string message = "Set '" + name + "' holds " + shown + ": a mapping cannot be an element.";
      if (from_data) refuse_data(decl, data_lines, Value(name), message);
      refuse(decl, message);
    }
    elements.push_back(element);
    hashes.push_back(element_hash(*element));
    if (!insert(elements.size() - 1)) refuse_repeat(*element);
  }
}

// Columns beyond this many cannot be built in memory; refusing them early beats bad_alloc or a
// machine that swaps for minutes.
constexpr double kMaxColumns = 1e8;

// The value of a bound that needs nothing but numbers, parameters and + - *; none otherwise.
std::optional<double> bound_value(const Value& node, const Value& decls, const Value& data, int depth = 0) {
  if (!node.is_dict() || depth > 50) return std::nullopt;
  const Value type = node.get("type");
  if (!type.is_str()) return std::nullopt;
  const std::string& t = type.as_str();
  if (t == "number") {
    const Value v = node.get("value");
    return is_number(v) ? std::optional<double>(v.is_int() ? static_cast<double>(v.as_int()) : v.as_float())
                        : std::nullopt;
  }
  if (t == "name") {
    const Value name = node.get("value");
    if (!name.is_str()) return std::nullopt;
    if (const Value* v = data.find(name); v != nullptr)
      return is_number(*v) ? std::optional<double>(v->is_int() ? static_cast<double>(v->as_int()) : v->as_float())
                           : std::nullopt;
    for (const Value& d : decls.items())
      if (d.is_dict() && d.get("name") == name && d.get("type") == Value("parameter_inline"))
        return bound_value(Value::dict({{"type", "number"}, {"value", d.get("value")}}), decls, data, depth + 1);
    return std::nullopt;
  }
  if (t == "parenthesized_expression") return bound_value(node.get("expression"), decls, data, depth + 1);
  if (t == "uminus") {
    auto v = bound_value(node.get("value"), decls, data, depth + 1);
    return v ? std::optional<double>(-*v) : std::nullopt;
  }
  if (t == "binop") {
    const Value op = node.get("op");
    auto l = bound_value(node.get("left"), decls, data, depth + 1);
    auto r = bound_value(node.get("right"), decls, data, depth + 1);
    if (!l || !r || !op.is_str()) return std::nullopt;
    if (op.as_str() == "+") return *l + *r;
    if (op.as_str() == "-") return *l - *r;
    if (op.as_str() == "*") return *l * *r;
  }
  return std::nullopt;
}

std::optional<double> span(std::optional<double> start, std::optional<double> end) {
  if (!start || !end) return std::nullopt;
  return std::max(0.0, std::trunc(*end) - std::trunc(*start) + 1);
}

// How many index values a dimension of a dvar has, where the model and data tell it plainly.
std::optional<double> dimension_size(const Value& dim, const Value& decls, const Value& data) {
  const Value type = dim.get("type");
  if (!type.is_str()) return std::nullopt;
  if (dim.find(Value("start")) != nullptr && dim.find(Value("end")) != nullptr)
    return span(bound_value(dim.get("start"), decls, data), bound_value(dim.get("end"), decls, data));
  const Value name = dim.get("name");
  if (!name.is_str()) return std::nullopt;
  const Value* given = data.find(name);
  if (given == nullptr) return std::nullopt;
  if (given->is_list()) return static_cast<double>(given->size());
  if (given->is_dict() && given->get("type") == Value("range_data")) {
    const Value a = given->get("start"), b = given->get("end");
    if (a.is_int() && b.is_int()) return span(static_cast<double>(a.as_int()), static_cast<double>(b.as_int()));
  }
  return std::nullopt;
}

void check_column_count(const Value& decls, const Value& data) {
  double total = 0;
  for (const Value& decl : decls.items()) {
    if (!decl.is_dict() || decl.get("type") != Value("dvar_indexed")) continue;
    const Value dims = decl.get("dimensions");
    if (!dims.is_list()) continue;
    double columns = 1;
    for (const Value& d : dims.items()) {
      const std::optional<double> n = d.is_dict() ? dimension_size(d, decls, data) : std::nullopt;
      if (!n) {
        columns = 0;  // not plain: the back end counts it
        break;
      }
      columns *= *n;
    }
    total += columns;
    if (total > kMaxColumns) {
      const Value name = decl.get("name");
      auto count = [](double n) {
        return n < 9e18 ? std::to_string(static_cast<long long>(n)) : float_repr(n);
      };
      refuse(decl, "Variable " + (name.is_str() ? str_repr(name.as_str()) : name.repr()) + " needs " + count(columns) +
                       " columns, more than the " + count(kMaxColumns) + " that a model may have in all.");
    }
  }
}

}  // namespace

void check_data(const Value& ast, const Value& data_dict, const Value& data_lines) {
  if (!ast.is_dict() || !data_dict.is_dict()) return;
  const Value decls = declarations(ast);
  if (!decls.is_list()) return;
  for (const Value& decl : decls.items()) {
    if (!decl.is_dict()) continue;
    const Value type = decl.get("type"), name = decl.get("name");
    if (!type.is_str() || !name.is_str()) continue;
    const Value* given = data_dict.find(name);
    const Value* map = data_dict.find(Value(name.as_str() + "__map"));
    if (is_set_kind(type.as_str())) {
      // The data file's elements win over the model's own.
      const Value* written = decl.find(Value("value"));
      if (written == nullptr) written = decl.find(key::elements);
      if (given != nullptr) check_distinct_elements(decl, name.as_str(), *given, data_lines, true);
      else if (written != nullptr) check_distinct_elements(decl, name.as_str(), *written, data_lines, false);
    }
    if (given == nullptr && map == nullptr) {
      // A set declared with its elements in the model needs no data.
      if (type.as_str() == "set_declaration" && decl.find(Value("value")) != nullptr) continue;
      if (auto message = missing_data_message(type.as_str(), name.as_str())) refuse(decl, *message);
      continue;
    }
    if (given != nullptr && (type.as_str() == "range_declaration_external" || type.as_str() == "range_declaration_inline"))
      check_range_data(decl, name.as_str(), *given, data_lines);
    if (given != nullptr) {
      // A flat key/value list of an indexed parameter is read as its mapping: its keys are texts.
      const Value mapping = decl.get("dimensions").truthy() ? flat_kv_mapping(*given) : Value();
      check_kind(decl, name.as_str(), mapping.is_none() ? *given : mapping, data_lines, name);
    }
    if (map != nullptr) check_kind(decl, name.as_str(), *map, data_lines, Value(name.as_str() + "__map"));
  }
  check_column_count(decls, data_dict);
  check_data_shapes(ast, data_dict, data_lines);
}

}  // namespace tessel::model_tree
