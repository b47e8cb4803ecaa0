/*
 * Reads declarations out of the model tree and fills a data dictionary with inline parameter
 * values. The other functions get their list through declarations(), so a missing list is handled
 * in one place, and data_copy_with_inline runs the merge on a copy.
 */
#include "tessel/diagnostic_hints/model_tree.h"

#include <string>

namespace tessel::model_tree {

namespace {
void require_mapping(const Value& v) {
  if (!v.is_dict()) throw TypeError("'" + v.type_name() + "' object has no attribute 'get'");
}
}  // namespace

Value declarations(const Value& ast) {
  require_mapping(ast);
  Value decls = ast.get("declarations");
  // A missing, None or empty entry becomes a fresh empty list, so callers can loop without a
  // check.
  return decls.truthy() ? decls : Value::list();
}

Value find_declaration(const Value& ast, std::string_view name, std::initializer_list<std::string_view> kinds) {
  Value decls = declarations(ast);
  Value key(name);
  for (const Value& d : decls.items()) {
    require_mapping(d);
    if (d.get("name") != key) continue;
    if (kinds.size() == 0) return d;
    Value type = d.get("type");
    // A type that is not text matches no kind, and the search goes on.
    if (!type.is_str()) continue;
    for (std::string_view k : kinds)
      if (type.as_str() == k) return d;
  }
  return Value();
}

void merge_inline_parameters(const Value& ast, Value& data, MissingInlineValue missing) {
  Value decls = declarations(ast);
  const Value inline_kind("parameter_inline");
  for (const Value& d : decls.items()) {
    require_mapping(d);
    if (d.get("type") != inline_kind) continue;
    const Value& name = d.at("name");
    // `data` grows during the loop, so this test also skips a second inline declaration of the
    // same name.
    if (data.contains(name)) continue;
    data.set(name, missing == MissingInlineValue::Raise ? d.at("value") : d.get("value"));
  }
}

Value data_copy_with_inline(const Value& ast, const Value& data_dict, MissingInlineValue missing) {
  Value copy = data_dict.truthy() ? data_dict.copy() : Value::dict();
  // Any falsy input has become an empty dictionary by now, so only a non-empty value of another
  // kind is refused.
  if (!copy.is_dict()) throw TypeError("data dictionary must be a mapping, not " + data_dict.type_name());
  merge_inline_parameters(ast, copy, missing);
  return copy;
}

}  // namespace tessel::model_tree
