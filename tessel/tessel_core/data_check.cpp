// Checks of the data dictionary against the model's declarations, before any back end runs:
// a model is solved as written, or refused.
#include <cmath>
#include <string>
#include <string_view>

#include "tessel/model_tree/model_tree.h"
#include "tessel/tessel_core/tessel_core.h"

namespace tessel::core {

namespace {

// The text of an external declaration that finds no data, by declaration kind.
struct ExternalKind {
  std::string_view type;
  const char* message;  // "{}" stands for the name
};

constexpr ExternalKind kExternal[] = {
    {"parameter_external",
     "Parameter '{}' declared in .mod but not found in .dat file. Add '= ...;' to explicitly declare it as "
     "external if intended."},
    {"parameter_external_indexed",
     "Parameter '{}' declared in .mod but not found in .dat file. Add '= ...;' to explicitly declare it as "
     "external if intended."},
    {"parameter_external_explicit", "Parameter '{}' declared with '= ...' in .mod but not found in .dat file."},
    {"parameter_external_explicit_indexed", "Parameter '{}' declared with '= ...' in .mod but not found in .dat file."},
    {"tuple_array_external", "Parameter '{}' declared with '= ...' in .mod but not found in .dat file."},
    {"typed_set_external", "Set '{}' declared with '= ...' in .mod but not found in .dat file."},
    {"set_of_tuples_external", "Set '{}' declared with '= ...' in .mod but not found in .dat file."},
    {"set_declaration", "Set '{}' declared in .mod but not found in .dat file."},
    {"range_declaration_external", "Range '{}' declared with '= ...' in .mod but not found in .dat file."},
};

std::string with_name(const char* message, const std::string& name) {
  std::string text = message;
  text.replace(text.find("{}"), 2, name);
  return text;
}

[[noreturn]] void refuse(const Value& decl, const std::string& message) {
  throw SemanticError(message, decl.get("lineno"));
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

// Numbers of an int or float parameter, elements of an {int} set.
void check_kind(const Value& decl, const std::string& name, const Value& data) {
  const std::string type = decl.get("type").is_str() ? decl.get("type").as_str() : "";
  const Value param_type = decl.get("param_type");
  if (type.starts_with("parameter_") && param_type.is_str()) {
    const std::string& pt = param_type.as_str();
    if (pt != "int" && pt != "float") return;
    const Value* bad = pt == "int" ? first_misfit(data, is_whole) : first_misfit(data, is_number);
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

}  // namespace

void check_data(const Value& ast, const Value& data_dict) {
  if (!ast.is_dict() || !data_dict.is_dict()) return;
  const Value declarations = model_tree::declarations(ast);
  if (!declarations.is_list()) return;
  for (const Value& decl : declarations.items()) {
    if (!decl.is_dict()) continue;
    const Value type = decl.get("type"), name = decl.get("name");
    if (!type.is_str() || !name.is_str()) continue;
    const Value* given = data_dict.find(name);
    const Value* map = data_dict.find(Value(name.as_str() + "__map"));
    if (given == nullptr && map == nullptr) {
      for (const ExternalKind& k : kExternal) {
        // A set declared with its elements in the model needs no data.
        if (k.type == type.as_str() && !(k.type == "set_declaration" && decl.find(Value("value")) != nullptr))
          refuse(decl, with_name(k.message, name.as_str()));
      }
      continue;
    }
    if (given != nullptr) check_kind(decl, name.as_str(), *given);
    if (map != nullptr) check_kind(decl, name.as_str(), *map);
  }
}

}  // namespace tessel::core
