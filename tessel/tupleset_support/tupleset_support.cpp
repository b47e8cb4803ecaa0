#include "tessel/tupleset_support/tupleset_support.h"

#include <string>
#include <vector>

namespace tessel {

namespace {

// The items Python's iteration yields: sequence items, dict keys, or the characters of a text.
std::vector<Value> iterate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Tuple: return v.items();
    case Value::Kind::Dict: return v.keys();
    case Value::Kind::Str: {
      std::vector<Value> out;
      for (char32_t cp : utf8_decode(v.as_str())) out.emplace_back(utf8_encode(cp));
      return out;
    }
    default: throw TypeError("'" + v.type_name() + "' object is not iterable");
  }
}

Value converted_list(const Value& items) {
  std::vector<Value> out;
  for (const Value& t : iterate(items)) out.push_back(TupleSetHelper::_to_tuple_recursive(t));
  return Value::list_of(std::move(out));
}

const Value& mapping(const Value& v) {
  if (!v.is_dict()) throw TypeError("'" + v.type_name() + "' object has no attribute 'get'");
  return v;
}

}  // namespace

Value TupleSetHelper::_to_tuple_recursive(const Value& val) {
  const Value* source = nullptr;
  if (val.is_dict()) {
    source = val.find("elements");
    if (!source) return val;
  } else if (val.is_sequence()) {
    source = &val;
  } else {
    return val;
  }
  std::vector<Value> out;
  for (const Value& e : iterate(*source)) out.push_back(_to_tuple_recursive(e));
  return Value::tuple_of(std::move(out));
}

Value TupleSetHelper::get_tuple_set(const Value& set_name, const Value& ast, const Value& data_dict) {
  if (data_dict.contains(set_name)) {
    const Value& tuple_set = data_dict.at(set_name);
    if (tuple_set.is_dict()) {
      if (const Value* e = tuple_set.find("elements")) return converted_list(*e);
      if (const Value* v = tuple_set.find("value")) return converted_list(*v);
    } else if (tuple_set.is_list()) {
      return converted_list(tuple_set);
    }
  }
  const Value decls = mapping(ast).get("declarations", Value::list());
  for (const Value& decl : iterate(decls)) {
    mapping(decl);
    if (decl.get("name") != set_name) continue;
    Value type = decl.get("type");
    if (type != Value("set") && type != Value("set_of_tuples")) continue;
    if (const Value* e = decl.find("elements")) return converted_list(*e);
    if (const Value* v = decl.find("value")) return converted_list(*v);
  }
  return Value::list();
}

}  // namespace tessel
