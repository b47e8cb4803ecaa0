// Faults that the script would raise while it builds the model, found at compile time with the
// model's line: a division by zero or the square root of a negative number at the loop values
// the model surely reaches, a text compared with a number in a filter, minl()/maxl() of nothing,
// a field of a value that is no tuple, and more nested parentheses than Python reads.
#include <cmath>
#include <string>
#include <vector>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/script_text.h"

namespace tessel::gurobi {

namespace {

constexpr double kZeroDivisor = 1e-12;  // the other back end's test for a zero divisor

// The loop variables (of its) that a node reads, each once.
void loop_vars_read(const Value& node, const Iterators& its, std::vector<std::string>& out) {
  if (node.is_sequence()) {
    for (const Value& item : node.items()) loop_vars_read(item, its, out);
    return;
  }
  if (!node.is_dict()) return;
  const std::string k = kind_of(node);
  const Value n = k == "name" ? node.get("value") : k == "name_reference_index" ? node.get("name") : Value();
  if (n.is_str() && in(its, n.as_str()) && !in(out, n.as_str())) out.push_back(n.as_str());
  for (const auto& [key_v, child] : node.entries())
    if (child.is_dict() || child.is_sequence()) loop_vars_read(child, its, out);
}

Value whole_if_integral(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return Value(static_cast<long long>(v));
  return Value(v);
}

}  // namespace

// The number a data expression has with the loop variables at the values of env; none where a
// part is not data or cannot be read here.
std::optional<double> GurobiCodeGenerator::_data_value_at(const Value& node, const Value& env) const {
  const std::string k = kind_of(node);
  auto number = [](const Value& v) -> std::optional<double> {
    if (v.is_number() && std::isfinite(v.as_float())) return v.as_float();
    return std::nullopt;
  };
  if (k == "number" || k == "number_literal_index") return number(node.get("value"));
  if (k == "boolean_literal") return node.get("value").truthy() ? 1.0 : 0.0;
  if (k == "parenthesized_expression") return _data_value_at(node.get("expression"), env);
  if (k == "uminus") {
    const auto v = _data_value_at(node.get("value"), env);
    return v ? std::optional<double>(-*v) : std::nullopt;
  }
  if (k == "name" || k == "name_reference_index") {
    const Value n = node.get(k == "name" ? "value" : "name");
    if (const Value* v = env.find(n)) return number(*v);
    if (!model_tree::is_parameter_kind(kind_of(_find_declaration_by_name(n)))) return std::nullopt;
    const Value* d = data_dict.find(n);
    return d ? number(*d) : std::nullopt;
  }
  if (k == "indexed_name") {
    const Value n = node.get("name");
    const Value decl = _find_declaration_by_name(n);
    if (!model_tree::is_parameter_kind(kind_of(decl))) return std::nullopt;
    const Value* data = data_dict.find(n);
    const Value value = data ? *data : decl.get("value");
    if (!value.is_sequence() && !value.is_dict()) return std::nullopt;
    std::vector<Value> indices;
    const Value dims = node.get("dimensions");
    if (!dims.is_sequence()) return std::nullopt;
    for (const Value& dim : dims.items()) {
      const std::string dk = kind_of(dim);
      if (dk == "string_literal") {
        indices.push_back(dim.get("value"));
        continue;
      }
      if (dk == "name_reference_index" || dk == "name") {
        const Value nn = dim.get(dk == "name" ? "value" : "name");
        if (const Value* v = env.find(nn)) {
          indices.push_back(v->is_float() ? whole_if_integral(v->as_float()) : *v);
          continue;
        }
      }
      const auto v = _data_value_at(dim, env);
      if (!v) return std::nullopt;
      indices.push_back(whole_if_integral(*v));
    }
    try {
      if (!decl_index_.covers(model_tree::declarations(ast))) decl_index_ = model_tree::DeclarationIndex(model_tree::declarations(ast));
      return number(model_tree::read_by_shape(value, indices, n, decl, data_dict, decl_index_));
    } catch (const PyError&) {
      return std::nullopt;  // a read the other checks report, or one this reader does not know
    }
  }
  if (k == "minl" || k == "maxl") {
    const Value args = node.get("args");
    if (!args.is_sequence() || args.size() == 0) return std::nullopt;
    std::optional<double> best;
    for (const Value& a : args.items()) {
      const auto v = _data_value_at(a, env);
      if (!v) return std::nullopt;
      if (!best || (k == "minl" ? *v < *best : *v > *best)) best = v;
    }
    return best;
  }
  if (k == "binop") {
    const Value op = node.get("op");
    const auto l = _data_value_at(node.get("left"), env), r = _data_value_at(node.get("right"), env);
    if (!l || !r) return std::nullopt;
    if (op == Value("+")) return *l + *r;
    if (op == Value("-")) return *l - *r;
    if (op == Value("*")) return *l * *r;
    if (op == Value("/") && std::fabs(*r) >= kZeroDivisor) return *l / *r;
  }
  return std::nullopt;
}

std::optional<bool> GurobiCodeGenerator::_filter_holds(const Value& filter, const Value& env) const {
  const Value n = unwrap_parens(filter);
  const std::string k = kind_of(n);
  if (k == "and" || k == "or") {
    const auto a = _filter_holds(n.get("left"), env);
    if (a && *a == (k == "or")) return a;
    const auto b = _filter_holds(n.get("right"), env);
    if (!a || !b) return std::nullopt;
    return b;
  }
  if (k == "not") {
    const auto a = _filter_holds(n.get("value"), env);
    return a ? std::optional<bool>(!*a) : std::nullopt;
  }
  if (!is_comparison(n)) return std::nullopt;
  const auto a = _data_value_at(n.get("left"), env), b = _data_value_at(n.get("right"), env);
  if (!a || !b) return std::nullopt;
  const std::string o = n.get("op").str();
  return o == "==" ? *a == *b : o == "!=" ? *a != *b : o == "<=" ? *a <= *b : o == ">=" ? *a >= *b
         : o == "<" ? *a < *b : o == ">" ? *a > *b : std::optional<bool>();
}

// The numbers a data expression takes at the loop values the model surely reaches (those it
// can read); none when the reached values cannot be told (a filter or a condition in the way, a
// range known only when the script runs).
std::optional<std::vector<double>> GurobiCodeGenerator::_reached_data_values(const Value& node,
                                                                             const Iterators& its) const {
  std::vector<std::string> vars;
  loop_vars_read(node, its, vars);
  std::vector<double> out;
  if (vars.empty()) {
    if (!_guarded_loop_vars.empty()) return std::nullopt;  // under a filter or a condition
    if (const auto v = _data_value_at(node, Value::dict())) out.push_back(*v);
    return out;
  }
  Value probe = Value::dict();
  std::vector<Value> dims;
  for (const auto& v : vars) dims.push_back(Value::dict({{"type", "name_reference_index"}, {"name", v}}));
  probe.set("dimensions", Value::list_of(std::move(dims)));
  std::vector<std::vector<Value>> per_dim;
  if (!_reached_indices(probe, its, per_dim) || per_dim.size() != vars.size()) return std::nullopt;
  std::vector<size_t> at(per_dim.size(), 0);
  while (true) {
    Value env = Value::dict();
    for (size_t i = 0; i < vars.size(); ++i) env.set(Value(vars[i]), per_dim[i][at[i]]);
    if (const auto v = _data_value_at(node, env)) out.push_back(*v);
    size_t i = per_dim.size();
    while (i > 0) {
      --i;
      if (++at[i] < per_dim[i].size()) break;
      at[i] = 0;
      if (i == 0) return out;
    }
  }
}

void GurobiCodeGenerator::_check_divisor(const Value& divisor, const Iterators& its) const {
  if (_expr_depends_on_decision_var(divisor)) return;
  const auto values = _reached_data_values(divisor, its);
  if (!values) return;
  for (double v : *values)
    if (std::fabs(v) < kZeroDivisor) throw SemanticError("Division by zero", _current_line);
}

void GurobiCodeGenerator::_check_sqrt_argument(const Value& arg, const Iterators& its) const {
  const auto values = _reached_data_values(arg, its);
  if (!values) return;
  for (double v : *values)
    if (v < 0)
      throw SemanticError("sqrt() of a negative number (" + Value(v).str() + ") has no real value.", _current_line);
}

// What an operand of a filter's comparison holds, when the compile can tell: "text" or "number",
// with a first value to show.
std::optional<std::pair<std::string, Value>> GurobiCodeGenerator::_static_kind(const Value& node) const {
  const std::string k = kind_of(node);
  auto of = [](const Value& v) -> std::optional<std::pair<std::string, Value>> {
    if (v.is_str()) return std::make_pair(std::string("text"), v);
    if (v.is_number()) return std::make_pair(std::string("number"), v);
    return std::nullopt;
  };
  if (k == "parenthesized_expression") return _static_kind(node.get("expression"));
  if (k == "string_literal" || k == "number") return of(node.get("value"));
  if (k == "indexed_name") {
    // A parameter whose data are all numbers or all texts (a few thousand read at most).
    const Value n = node.get("name");
    const Value decl = _find_declaration_by_name(n);
    if (!model_tree::is_parameter_kind(kind_of(decl))) return std::nullopt;
    const Value* d = data_dict.find(n);
    const Value value = d ? *d : decl.get("value");
    std::optional<std::pair<std::string, Value>> first;
    size_t seen = 0;
    std::vector<Value> todo = {value};
    while (!todo.empty()) {
      const Value v = todo.back();
      todo.pop_back();
      if (++seen > 4096) return std::nullopt;
      // In reverse, so that the first value comes first off the stack.
      if (v.is_sequence()) {
        for (auto it = v.items().rbegin(); it != v.items().rend(); ++it) todo.push_back(*it);
        continue;
      }
      if (v.is_dict()) {
        for (auto it = v.entries().rbegin(); it != v.entries().rend(); ++it) todo.push_back(it->second);
        continue;
      }
      const auto here = of(v);
      if (!here || (first && first->first != here->first)) return std::nullopt;
      if (!first) first = here;
    }
    return first;
  }
  if (k != "name") return std::nullopt;
  const Value n = node.get("value");
  if (!n.is_str()) return std::nullopt;
  for (auto it = _active_iterator_ranges.rbegin(); it != _active_iterator_ranges.rend(); ++it) {
    if (it->first != n.as_str()) continue;
    if (it->second.starts_with("range(")) return std::make_pair(std::string("number"), Value());
    const auto members = _set_members(it->second);
    if (!members || members->empty()) return std::nullopt;
    const auto first = of((*members)[0]);
    if (!first) return std::nullopt;
    for (const Value& m : *members)
      if (!of(m) || of(m)->first != first->first) return std::nullopt;
    return first;
  }
  if (!model_tree::is_parameter_kind(kind_of(_find_declaration_by_name(n)))) return std::nullopt;
  const Value* d = data_dict.find(n);
  return d ? of(*d) : std::nullopt;
}

// An order comparison of a text with a number, which Python refuses, in a filter.
void GurobiCodeGenerator::_check_filter_comparison(const Value& node) const {
  const Value op = node.get("op");
  if (!(op == Value("<") || op == Value("<=") || op == Value(">") || op == Value(">="))) return;
  const auto l = _static_kind(node.get("left")), r = _static_kind(node.get("right"));
  if (!l || !r || l->first == r->first) return;
  // A first value as the other back end shows it; a loop variable over a range by its name.
  auto shown = [](const std::pair<std::string, Value>& side, const Value& operand) {
    if (side.second.is_none()) return unwrap_parens(operand).get("value").str();
    return side.second.is_str() ? side.second.as_str() : Value(side.second.as_float()).str();
  };
  const std::string text = "(" + shown(*l, node.get("left")) + ") " + op.as_str() + " (" +
                           shown(*r, node.get("right")) + ")";
  throw SemanticError(std::string(_in_sum_filter ? "Index constraint of a sum does not evaluate to a constant truth "
                                                   "value: "
                                                 : "Forall filter could not be evaluated: ") +
                          text,
                      _current_line);
}

namespace {

// A model's text shown in a message: characters that cannot be printed as \xNN.
std::string shown_text(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) {
      out += "\\x";
      out += hex[ch >> 4];
      out += hex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

}  // namespace

void GurobiCodeGenerator::_check_index_name(const Value& name) const {
  if (!name.is_str()) return;
  const Value decl = _find_declaration_by_name(name);
  // A name that nothing declares would be a Python NameError in the script.
  if (decl.is_none() && !data_dict.contains(name))
    throw SemanticError("Undeclared name '" + name.as_str() + "'.", _current_line);
  const std::string k = kind_of(decl);
  const char* what = nullptr;
  if (k == "dvar" || k == "dvar_indexed") {
    throw SemanticError("The decision variable '" + name.as_str() +
                            "' is used as an index: an index must be data or a loop variable.",
                        _current_line);
  }
  if (k.ends_with("_indexed") || k.starts_with("tuple_array")) what = "array";
  else if (k.starts_with("set") || k.starts_with("typed_set")) what = "set";
  else if (k.starts_with("range_declaration")) what = "range";
  if (what)
    throw SemanticError("'" + name.as_str() + "' is a whole " + what + ", used as an index where one value is read.",
                        _current_line);
}

void GurobiCodeGenerator::_check_number_operand(const Value& operand) const {
  // Only a literal, a name or a read can hold a text; arithmetic checks its own operands.
  const Value& n = unwrap_parens(operand);
  const std::string_view k = model_tree::type_of(n);
  if (k != "string_literal" && k != "name" && k != "indexed_name") return;
  const auto kind = _static_kind(n);
  if (kind && kind->first == "text")
    throw SemanticError("Expression does not evaluate to a number in a linear expression: " +
                            shown_text(kind->second.is_str() ? kind->second.as_str() : kind->second.str()),
                        _current_line);
}

void GurobiCodeGenerator::_check_linear_operands(const Value& node) const {
  const Value& op = key(node, "op");
  const Value& l = key(node, "left");
  const Value& r = key(node, "right");
  _check_number_operand(l);
  _check_number_operand(r);
  if (op == Value("/") && _expr_depends_on_decision_var(r))
    throw SemanticError("Unsupported nonlinear term type: division by variable", _current_line);
  if (op == Value("*") && _expr_depends_on_decision_var(l) && _expr_depends_on_decision_var(r))
    throw SemanticError("Unsupported nonlinear term type: variable * variable", _current_line);
}

// Python's parser reads at most 199 nested parentheses, brackets and braces on a line.
void GurobiCodeGenerator::_check_nesting(std::string_view line) const {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (ch == '\'' || ch == '"') {
      for (++i; i < line.size() && line[i] != ch; ++i)
        if (line[i] == '\\') ++i;
      continue;
    }
    if (ch == '#') break;
    if (ch == '(' || ch == '[' || ch == '{') deepest = std::max(deepest, ++depth);
    if (ch == ')' || ch == ']' || ch == '}') --depth;
  }
  if (deepest >= 200)
    throw SemanticError("The expression nests " + std::to_string(deepest) +
                            " levels of parentheses as the Gurobi script writes it, more than Python reads "
                            "(199); write it with fewer levels.",
                        _current_line);
}

}  // namespace tessel::gurobi
