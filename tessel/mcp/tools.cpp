// The tool table: registration, argument binding with the declared kinds, input schemas.
#include <cmath>
#include <unordered_set>

#include "tessel/mcp/mcp.h"

namespace tessel::mcp {

FastMCP::FastMCP(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

void FastMCP::tool(Tool t) {
  for (auto& existing : tools_) {
    if (existing.name == t.name) {
      existing = std::move(t);
      return;
    }
  }
  tools_.push_back(std::move(t));
}

const Tool* FastMCP::find_tool(std::string_view name) const {
  for (const auto& t : tools_)
    if (t.name == name) return &t;
  return nullptr;
}

namespace {

std::string kind_text(ParamKind k) {
  switch (k) {
    case ParamKind::Text: return "str";
    case ParamKind::OptionalText: return "str or None";
    case ParamKind::Integer: return "int";
  }
  return "object";
}

[[noreturn]] void refuse(const Tool& t, const Param& p, const Value& v) {
  throw TypeError(t.name + "(): argument '" + p.name + "' must be " + kind_text(p.kind) + ", not " +
                  v.type_name());
}

Value check_kind(const Tool& t, const Param& p, const Value& v) {
  switch (p.kind) {
    case ParamKind::Text:
      if (!v.is_str()) refuse(t, p, v);
      return v;
    case ParamKind::OptionalText:
      if (!v.is_str() && !v.is_none()) refuse(t, p, v);
      return v;
    case ParamKind::Integer:
      if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
      if (v.is_int()) return v;
      if (v.is_float()) {
        const double d = std::trunc(v.as_float());
        if (!std::isfinite(d)) throw OverflowError("cannot convert float " + float_repr(v.as_float()) + " to integer");
        // Python's int is unbounded; ours holds 64 bits.
        if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
          throw OverflowError(t.name + "(): argument '" + p.name + "' is out of range: " + float_repr(v.as_float()));
        return Value(static_cast<long long>(d));
      }
      refuse(t, p, v);
  }
  return v;
}

std::string result_kind_text(ResultKind k) { return k == ResultKind::Mapping ? "dict" : k == ResultKind::List ? "list" : "str"; }

}  // namespace

Value FastMCP::call_tool(std::string_view name, const Value& arguments) const {
  const Tool* t = find_tool(name);
  if (t == nullptr) throw ValueError("Unknown tool: " + std::string(name));
  if (!arguments.is_none() && !arguments.is_dict())
    throw TypeError(t->name + "() arguments must be an object, not " + arguments.type_name());
  if (arguments.is_dict()) {
    for (const auto& [k, v] : arguments.entries()) {
      bool known = false;
      for (const auto& p : t->params) known = known || (k.is_str() && k.as_str() == p.name);
      if (!known) throw TypeError(t->name + "() got an unexpected keyword argument " + k.repr());
    }
  }
  std::vector<Value> args;
  args.reserve(t->params.size());
  std::vector<std::string> missing;
  for (const auto& p : t->params) {
    const Value* given = arguments.is_dict() ? arguments.find(Value(p.name)) : nullptr;
    if (given == nullptr) {
      if (!p.default_value) {
        missing.push_back(p.name);
        args.emplace_back();
      } else {
        args.push_back(*p.default_value);
      }
      continue;
    }
    args.push_back(*given);
  }
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) names += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      names += "'" + missing[i] + "'";
    }
    throw TypeError(t->name + "() missing " + std::to_string(missing.size()) + " required argument" +
                    (missing.size() > 1 ? "s" : "") + ": " + names);
  }
  for (size_t i = 0; i < args.size(); ++i) args[i] = check_kind(*t, t->params[i], args[i]);
  Value result = t->fn(args);
  const bool ok = t->result == ResultKind::Any || result.is_none() ||
                  (t->result == ResultKind::Text && result.is_str()) ||
                  (t->result == ResultKind::Mapping && result.is_dict()) ||
                  (t->result == ResultKind::List && result.is_list());
  if (!ok)
    throw TypeError("Expected " + result_kind_text(t->result) + " result from " + t->name + "(), got " +
                    result.type_name());
  return result;
}

Value FastMCP::input_schema(const Tool& t) {
  Value props = Value::dict();
  Value required = Value::list();
  for (const auto& p : t.params) {
    Value prop = Value::dict();
    switch (p.kind) {
      case ParamKind::Text: prop.set("type", "string"); break;
      case ParamKind::OptionalText:
        prop.set("anyOf", Value::list({Value::dict({{"type", "string"}}), Value::dict({{"type", "null"}})}));
        break;
      case ParamKind::Integer: prop.set("type", "integer"); break;
    }
    if (p.default_value) prop.set("default", *p.default_value);
    else required.append(Value(p.name));
    props.set(Value(p.name), prop);
  }
  Value schema = Value::dict({{"type", "object"}, {"properties", props}});
  if (required.size() > 0) schema.set("required", required);
  return schema;
}

}  // namespace tessel::mcp
