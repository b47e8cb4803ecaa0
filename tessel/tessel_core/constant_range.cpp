// Numbers beyond the largest double written in the model, as the data file's are refused: a
// literal is refused by the lexer; here, an inline value and arithmetic on constants that come to
// infinity (1e308 * 10), which would reach the solver as an infinite bound or coefficient.
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/model_tree.h"
#include "tessel/tessel_core/tessel_core.h"

namespace tessel::core {

namespace {

namespace key = model_tree::key;

[[noreturn]] void out_of_range(const Value& line) {
  throw SemanticError("number out of range: arithmetic on constants here comes to infinity", line);
}

bool holds_infinity(const Value& v) {
  if (v.is_float()) return !std::isfinite(v.as_float());
  if (v.is_list() || v.is_tuple()) {
    for (const Value& x : v.items())
      if (holds_infinity(x)) return true;
    return false;
  }
  if (v.is_dict()) {
    for (const auto& [k, x] : v.entries())
      if (holds_infinity(x)) return true;
  }
  return false;
}

class ConstantRange {
 public:
  ConstantRange(const Value& ast, const Value& data) {
    if (data.is_dict())
      for (const auto& [k, v] : data.entries())
        if (k.is_str() && v.is_number() && !v.is_bool()) scalars_[k.as_str()] = v.as_float();
    const Value declarations = model_tree::declarations(ast);
    if (!declarations.is_list()) return;  // an empty model has none
    for (const Value& d : declarations.items()) {
      if (!d.is_dict()) continue;
      const Value name = d.get(key::name), value = d.get(key::value);
      const std::string_view t = model_tree::type_of(d);
      if (t.starts_with("parameter_inline") && holds_infinity(value))
        throw SemanticError("number out of range: the value of " + name.str() + " is beyond the largest real",
                            d.get("lineno"));
      if (t == "parameter_inline" && name.is_str() && value.is_number() && !value.is_bool() && !data.contains(name))
        scalars_[name.as_str()] = value.as_float();
    }
  }

  // The value of a constant expression (numbers and scalar parameters); nullopt for any other.
  std::optional<double> visit(const Value& node, Value line) {
    if (node.is_list() || node.is_tuple()) {
      for (const Value& v : node.items()) visit(v, line);
      return std::nullopt;
    }
    if (!node.is_dict()) return std::nullopt;
    if (const Value* l = node.find(Value("lineno")); l != nullptr && l->is_int()) line = *l;
    const std::string_view t = model_tree::type_of(node);
    if (t == model_tree::kind::number) {
      const Value v = node.get(key::value);
      return v.is_number() && !v.is_bool() ? std::optional<double>(v.as_float()) : std::nullopt;
    }
    if (t == model_tree::kind::name) {
      const Value id = node.get(key::value);
      auto it = id.is_str() ? scalars_.find(id.as_str()) : scalars_.end();
      return it == scalars_.end() ? std::nullopt : std::optional<double>(it->second);
    }
    if (t == model_tree::kind::parenthesized_expression) return visit(node.get(key::expression), line);
    if (t == model_tree::kind::uminus) {
      const auto v = visit(node.get(key::value), line);
      return v ? std::optional<double>(-*v) : std::nullopt;
    }
    if (t == model_tree::kind::binop) {
      const auto a = visit(node.get(key::left), line), b = visit(node.get(key::right), line);
      const Value op = node.get(key::op);
      if (!a || !b || !op.is_str()) return std::nullopt;
      double r = 0.0;
      if (op.as_str() == "+") r = *a + *b;
      else if (op.as_str() == "-") r = *a - *b;
      else if (op.as_str() == "*") r = *a * *b;
      else if (op.as_str() == "/" && *b != 0.0) r = *a / *b;
      else return std::nullopt;
      if (!std::isfinite(r) && std::isfinite(*a) && std::isfinite(*b)) out_of_range(line);
      return r;
    }
    for (const auto& [k, v] : node.entries()) visit(v, line);
    return std::nullopt;
  }

 private:
  std::unordered_map<std::string, double> scalars_;
};

}  // namespace

void check_constant_range(const Value& ast, const Value& data_dict) {
  if (!ast.is_dict()) return;
  ConstantRange check(ast, data_dict);
  for (const char* part : {"declarations", "objective", "constraints"}) check.visit(ast.get(part), Value());
}

}  // namespace tessel::core
