// Expression translation: every expression node becomes the text of a Python expression.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "tessel/model_tree/model_tree.h"
#include "tessel/gurobi_script_backend/data_section.h"
#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/script_text.h"

namespace tessel::gurobi {

namespace {

Iterators with(Iterators its, const std::string& name) {
  if (!in(its, name)) its.push_back(name);
  return its;
}

bool is_arith(const std::string& op) { return op == "+" || op == "-" || op == "*" || op == "/"; }

// Operators are the only tree text written as code; anything else is refused.
const std::string& checked_op(const Value& op) {
  static const std::unordered_set<std::string> allowed = {"+", "-", "*", "/", "==", "!=", "<=", ">=", "<", ">"};
  if (!op.is_str() || !allowed.count(op.as_str()))
    throw NotImplementedError("Operator " + (op.is_str() ? str_repr(op.as_str()) : op.repr()) +
                              " is not supported by the Gurobi code generator.");
  return op.as_str();
}

// The items of a list or tuple (none for anything else), owned by the caller's loop.
std::vector<Value> items_or_empty(const Value& v) { return v.is_sequence() ? v.items() : std::vector<Value>{}; }

const void* identity(const Value& node) { return static_cast<const void*>(&node.entries()); }

}  // namespace

const std::unordered_map<std::string, GurobiCodeGenerator::ExprHandler>& GurobiCodeGenerator::expr_handlers() {
  static const std::unordered_map<std::string, ExprHandler> table = {
      {"number", &GurobiCodeGenerator::_expr_number},
      {"boolean_literal", &GurobiCodeGenerator::_expr_boolean_literal},
      {"string_literal", &GurobiCodeGenerator::_expr_string_literal},
      {"name", &GurobiCodeGenerator::_expr_name},
      {"indexed_name", &GurobiCodeGenerator::_expr_indexed_name},
      {"binop", &GurobiCodeGenerator::_expr_binop},
      {"uminus", &GurobiCodeGenerator::_expr_uminus},
      {"not", &GurobiCodeGenerator::_expr_not},
      {"parenthesized_expression", &GurobiCodeGenerator::_expr_parenthesized_expression},
      {"and", &GurobiCodeGenerator::_expr_and},
      {"or", &GurobiCodeGenerator::_expr_or},
      {"conditional", &GurobiCodeGenerator::_expr_conditional},
      {"funcall", &GurobiCodeGenerator::_expr_funcall},
      {"field_access", &GurobiCodeGenerator::_expr_field_access},
      {"minl", &GurobiCodeGenerator::_expr_minl},
      {"maxl", &GurobiCodeGenerator::_expr_maxl},
      {"sum", &GurobiCodeGenerator::_expr_sum},
  };
  return table;
}

Value GurobiCodeGenerator::_traverse_expression(const Value& expr_node, const Iterators& its, bool symbolic) {
  const Value& type = key(expr_node, "type");
  const std::string kind = plain_text(type);
  // Forms the parser leaves inside expressions without a translator of their own: a comparison
  // node (in a connective), an implication, a tuple literal (an expanded decision expression).
  if (type.is_str() && (kind == "constraint" || kind == "implies") && is_truth_node(expr_node)) {
    if (_expr_depends_on_decision_var(expr_node)) return Value(_truth_term(expr_node, its));
    const std::string l = plain_text(_traverse_expression(key(expr_node, "left"), its));
    const std::string r = plain_text(_traverse_expression(key(expr_node, "right"), its));
    if (kind == "implies") return Value("((not (" + l + ")) or (" + r + "))");
    return Value("(" + l + " " + checked_op(key(expr_node, "op")) + " " + r + ")");
  }
  if (type.is_str() && kind == "tuple_literal") return Value(tuple_text(expr_node, its, symbolic));
  auto it = expr_handlers().find(type.is_str() ? kind : std::string("\x01"));
  if (it == expr_handlers().end())
    throw NotImplementedError("Expression type '" + kind + "' is not supported by the Gurobi code generator.");
  return (this->*(it->second))(expr_node, its, symbolic);
}

// ---- literals and names

Value GurobiCodeGenerator::_expr_number(const Value& node, const Iterators&, bool) {
  const Value& v = key(node, "value");
  if (!v.is_number() || v.is_bool()) throw TypeError("A number node holds " + v.repr() + ", not a number.");
  return v;
}

Value GurobiCodeGenerator::_expr_boolean_literal(const Value& node, const Iterators&, bool) {
  return Value(key(node, "value").truthy() ? 1 : 0);
}

Value GurobiCodeGenerator::_expr_string_literal(const Value& node, const Iterators&, bool) {
  const Value* v = node.find("value");
  return Value(v ? literal(*v) : std::string("None"));
}

Value GurobiCodeGenerator::_expr_name(const Value& node, const Iterators& its, bool symbolic) {
  const Value& name = key(node, "value");
  const std::string text = plain_text(name);
  if (name.is_str() && in(its, text)) return Value(text);
  if (auto it = gurobi_var_map.find(text); name.is_str() && it != gurobi_var_map.end()) {
    // The whole family is no number: the script would fail on it.
    if (kind_of(_find_declaration_by_name(name)) == "dvar_indexed")
      throw SemanticError("Indexed variable '" + text + "' is used without its indices.", _current_line);
    return Value(it->second);
  }
  // A name that nothing declares would be a Python NameError in the script.
  if (symbolic && (data_dict.contains(name) || !_find_declaration_by_name(name).is_none()))
    return Value(_script_name(name));
  if (symbolic) throw SemanticError("Undeclared name '" + text + "'.", _current_line);
  // A whole array or set is no number: the script would fail on it.
  if (const std::string k = kind_of(_find_declaration_by_name(name));
      k.ends_with("_indexed") || k.starts_with("tuple_array") || k.starts_with("set") || k.starts_with("typed_set"))
    throw SemanticError("'" + text + "' is a whole " + (k.starts_with("set") || k.starts_with("typed_set") ? "set" : "array") +
                            ", used where one value is read.",
                        _current_line);
  if (data_dict.contains(name)) return Value(_script_name(name));
  const Value decls = model_tree::declarations(ast);
  for (const Value& d : decls.items()) {
    const std::string k = kind_of(d);
    if ((k == "parameter_external" || k == "parameter_external_indexed" || k == "parameter_external_explicit" ||
         k == "parameter_external_explicit_indexed") &&
        key(d, "name") == name)
      throw ValueError("Parameter '" + text +
                       "' is declared as external in the model but no value was provided in the data file.");
  }
  throw ValueError("Undeclared variable or unhandled context: " + text);
}

// ---- operators

Value GurobiCodeGenerator::_expr_binop(const Value& node, const Iterators& its, bool symbolic) {
  const std::string& op = checked_op(key(node, "op"));
  if (is_arith(op)) _check_linear_operands(node);
  if (op == "/") _check_divisor(key(node, "right"), its);
  std::string left, right;
  if (!symbolic && is_arith(op)) {
    const Value& l = key(node, "left");
    const Value& r = key(node, "right");
    // A truth value in arithmetic must become a 0/1 expression; Python's own comparisons and
    // connectives on the solver's objects give a bool, or fail, when the script runs.
    auto term = [&](const Value& side) {
      const Value n = unwrap_parens(side);
      if (is_comparison(n) && !_is_truth_relation(n)) return _reify_scoped_comparison(side, its);
      if (is_truth_node(n)) return _value_text(side, its);
      return plain_text(_traverse_expression(side, its, symbolic));
    };
    left = term(l);
    right = term(r);
  } else {
    // A comparison over decision variables read as a value (the objective `x <= w`) is its 0/1
    // term: Python's comparison of the solver's objects is a constraint, no number.
    if (!symbolic && !is_arith(op) && _expr_depends_on_decision_var(node)) return Value(_truth_term(node, its));
    left = plain_text(_traverse_expression(key(node, "left"), its, symbolic));
    right = plain_text(_traverse_expression(key(node, "right"), its, symbolic));
  }
  return Value("(" + left + " " + op + " " + right + ")");
}

Value GurobiCodeGenerator::_expr_uminus(const Value& node, const Iterators& its, bool) {
  return Value("-(" + plain_text(_traverse_expression(key(node, "value"), its)) + ")");
}

Value GurobiCodeGenerator::_expr_not(const Value& node, const Iterators& its, bool) {
  if (_expr_depends_on_decision_var(node)) return Value(_truth_term(node, its));
  // Parenthesised whole: a bare "not" cannot stand as an operand of arithmetic.
  return Value("(not (" + plain_text(_traverse_expression(key(node, "value"), its)) + "))");
}

namespace {

// Whether a text is one parenthesised whole, "(...)" with its first parenthesis closed last.
bool one_parenthesised_whole(const std::string& text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return false;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\'' || ch == '"') {
      for (++i; i < text.size() && text[i] != ch; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (ch == '(') ++depth;
    if (ch == ')' && --depth == 0) return i + 1 == text.size();
  }
  return false;
}

}  // namespace

// The model's own parentheses around what is a number or a parenthesised whole already add
// nothing but depth, which Python limits.
Value GurobiCodeGenerator::_expr_parenthesized_expression(const Value& node, const Iterators& its, bool) {
  const Value inner = _traverse_expression(key(node, "expression"), its);
  if (inner.is_number() && !inner.is_bool()) return inner;
  const std::string text = plain_text(inner);
  return Value(one_parenthesised_whole(text) ? text : "(" + text + ")");
}

Value GurobiCodeGenerator::_expr_and(const Value& node, const Iterators& its, bool) {
  if (_expr_depends_on_decision_var(node)) return Value(_truth_term(node, its));
  const std::string l = plain_text(_traverse_expression(key(node, "left"), its));
  const std::string r = plain_text(_traverse_expression(key(node, "right"), its));
  return Value("((" + l + ") and (" + r + "))");
}

Value GurobiCodeGenerator::_expr_or(const Value& node, const Iterators& its, bool) {
  if (_expr_depends_on_decision_var(node)) return Value(_truth_term(node, its));
  const std::string l = plain_text(_traverse_expression(key(node, "left"), its));
  const std::string r = plain_text(_traverse_expression(key(node, "right"), its));
  return Value("((" + l + ") or (" + r + "))");
}

Value GurobiCodeGenerator::_expr_conditional(const Value& node, const Iterators& its, bool symbolic) {
  // The condition is read for every index; reads in the alternatives may be skipped for some
  // ("?": so may reads of no loop variable).
  const bool on_variables = _expr_depends_on_decision_var(key(node, "condition"));
  const Value c = on_variables ? Value() : _traverse_expression(key(node, "condition"), its, symbolic);
  Restore<std::vector<std::string>> guarded(_guarded_loop_vars);
  for (const auto& v : its) _guarded_loop_vars.push_back(v);
  _guarded_loop_vars.push_back("?");
  // A condition over decision variables is its 0/1 term: the value moves from one alternative
  // to the other with it, which is linear only while both alternatives are data.
  if (on_variables) {
    if (_expr_depends_on_decision_var(key(node, "then")) || _expr_depends_on_decision_var(key(node, "else")))
      throw SemanticError("A conditional expression whose condition reads decision variables must have alternatives "
                          "without decision variables in the Gurobi code generator.",
                          _current_line);
    const std::string t = plain_text(_traverse_expression(key(node, "then"), its, symbolic));
    const std::string e = plain_text(_traverse_expression(key(node, "else"), its, symbolic));
    const std::string c = _truth_term(key(node, "condition"), its);
    return Value("((" + e + ") + ((" + t + ") - (" + e + ")) * " + c + ")");
  }
  const std::string t = plain_text(_traverse_expression(key(node, "then"), its, symbolic));
  const std::string e = plain_text(_traverse_expression(key(node, "else"), its, symbolic));
  std::string cond = plain_text(c);
  if (c.is_str() && cond.size() >= 2 && cond.front() == '(' && cond.back() == ')') cond = cond.substr(1, cond.size() - 2);
  return Value(t + " if (" + cond + ") else " + e);
}

Value GurobiCodeGenerator::_expr_funcall(const Value& node, const Iterators& its, bool symbolic) {
  const Value name = node.get("name");
  const std::vector<Value> args = items_or_empty(node.get("args"));
  if (name == Value("sqrt") && args.size() == 1 && _expr_depends_on_decision_var(args[0]))
    throw SemanticError("sqrt() of a decision variable is not supported by the Gurobi code generator: the model "
                        "must stay linear.",
                        _current_line);
  if (name == Value("sqrt") && args.size() == 1) _check_sqrt_argument(args[0], its);
  if (name == Value("sqrt") && args.size() == 1)
    return Value("math.sqrt(" + plain_text(_traverse_expression(args[0], its, symbolic)) + ")");
  throw NotImplementedError("Unsupported function call '" + plain_text(name) + "' in expression.");
}

std::string GurobiCodeGenerator::call_text(const char* function, const Value& node, const Iterators& its,
                                           bool symbolic) {
  std::vector<std::string> parts;
  const Value args = node.get("args");
  if (!args.is_none() && !args.is_sequence()) throw TypeError("'" + args.type_name() + "' object is not iterable");
  for (const Value& a : items_or_empty(args)) parts.push_back(plain_text(_traverse_expression(a, its, symbolic)));
  return std::string(function) + "(" + join(parts, ", ") + ")";
}

// The script's min and max take numbers only: over decision variables they are refused here.
static void refuse_over_variables(const GurobiCodeGenerator& g, const char* what, const Value& node,
                                  const Value& line) {
  for (const Value& a : items_or_empty(node.get("args")))
    if (g._expr_depends_on_decision_var(a))
      throw SemanticError(std::string(what) + "() of decision variables is not supported by the Gurobi code "
                          "generator: write the bound on each argument instead.",
                          line);
}

Value GurobiCodeGenerator::_expr_minl(const Value& node, const Iterators& its, bool symbolic) {
  refuse_over_variables(*this, "minl", node, _current_line);
  if (items_or_empty(node.get("args")).empty()) throw SemanticError("minl() requires at least one argument", _current_line);
  return Value(call_text("min", node, its, symbolic));
}

Value GurobiCodeGenerator::_expr_maxl(const Value& node, const Iterators& its, bool symbolic) {
  refuse_over_variables(*this, "maxl", node, _current_line);
  if (items_or_empty(node.get("args")).empty()) throw SemanticError("maxl() requires at least one argument", _current_line);
  return Value(call_text("max", node, its, symbolic));
}

// ---- tuple fields

// The tuple type of a record: the base's own type when it names one, else the type of the set of
// tuples that the iterator runs over.
std::optional<std::string> GurobiCodeGenerator::record_type_of(const Value& base, const Iterators& its) const {
  if (!base.is_dict()) return std::nullopt;
  const Value sem = base.get("sem_type");
  if (sem.is_str() && !sem.as_str().empty() && tuple_types.count(sem.as_str())) return sem.as_str();
  if (kind_of(base) != "name") return std::nullopt;
  const Value var = base.get("value");
  if (!var.is_str() || !in(its, var.as_str())) return std::nullopt;
  for (auto it = _active_iterator_ranges.rbegin(); it != _active_iterator_ranges.rend(); ++it) {
    if (it->first != var.as_str()) continue;
    static const std::vector<std::string_view> kinds = {"set_of_tuples", "set_of_tuples_external"};
    const Value decl = _find_declaration_by_name(Value(it->second), &kinds);
    const Value type = decl.is_none() ? Value() : decl.get("tuple_type");
    if (type.is_str() && tuple_types.count(type.as_str())) return type.as_str();
    return std::nullopt;
  }
  return std::nullopt;
}

Value GurobiCodeGenerator::_expr_field_access(const Value& node, const Iterators& its, bool) {
  const Value& base = key(node, "base");
  // A field of a tuple literal is the literal's element at the field's place.
  if (const Value lit = unwrap_parens(base); kind_of(lit) == "tuple_literal") {
    if (auto type = record_type_of(lit, its)) {
      const std::vector<Value> fields = items_or_empty(tuple_types.at(*type));
      const std::vector<Value> elements = items_or_empty(lit.get("elements"));
      for (size_t idx = 0; idx < fields.size() && idx < elements.size(); ++idx)
        if (key(fields[idx], "name") == key(node, "field")) {
          const Value& e = elements[idx];
          if (kind_of(e) == "boolean_literal") return Value(e.get("value").truthy() ? "True" : "False");
          return e.is_dict() ? Value("(" + plain_text(_traverse_expression(e, its)) + ")") : Value(literal(e));
        }
    }
    // Without its tuple type the field has no place to be read at.
    throw NotImplementedError("Expression type 'tuple_literal' is not supported by the Gurobi code generator.");
  }
  const Value& field = key(node, "field");
  // A parameter of numbers or texts has no fields: the script would index a number.
  if (const std::string bk = kind_of(base); bk == "name" || bk == "indexed_name") {
    const Value n = base.get(bk == "name" ? "value" : "name");
    const Value decl = n.is_str() && !in(its, n.as_str()) ? _find_declaration_by_name(n) : Value();
    const Value ptype = decl.is_dict() ? decl.get("param_type") : Value();
    if (model_tree::is_parameter_kind(kind_of(decl)) && ptype.is_str() && !tuple_types.count(ptype.as_str()))
      throw SemanticError("'" + n.str() + "' holds values of type " + ptype.as_str() + ", which have no field '" +
                              plain_text(field) + "'.",
                          _current_line);
  }
  const std::string base_str = plain_text(_traverse_expression(base, its));
  const std::string keyed = base_str + "[" + literal(Value(plain_text(field))) + "]";
  if (auto type = record_type_of(base, its)) {
    const Value& fields = tuple_types.at(*type);
    size_t idx = 0;
    std::vector<std::string> names;
    for (const Value& f : items_or_empty(fields)) {
      if (key(f, "name") == field)
        return Value("(" + keyed + " if isinstance(" + base_str + ", dict) else " + base_str + "[" +
                     std::to_string(idx) + "])");
      names.push_back(plain_text(key(f, "name")));
      ++idx;
    }
    throw SemanticError("Tuple type '" + *type + "' has no field '" + plain_text(field) + "' (its fields: " +
                            join(names, ", ") + ").",
                        _current_line);
  }
  return Value(keyed);
}

// ---- indexed names

std::string GurobiCodeGenerator::tuple_text(const Value& tuple_node, const Iterators& its, bool symbolic) {
  std::vector<std::string> parts;
  for (const Value& e : items_or_empty(tuple_node.get("elements"))) {
    if (kind_of(e) == "boolean_literal")
      parts.push_back(e.get("value").truthy() ? "True" : "False");
    else if (e.is_dict())
      parts.push_back(plain_text(_traverse_expression(e, its, symbolic)));
    else
      parts.push_back(literal(e));
  }
  if (parts.size() == 1) return "(" + parts[0] + ",)";
  return "(" + join(parts, ", ") + ")";
}

std::string GurobiCodeGenerator::emit_index_expr(const Value& dim, const Iterators& its, bool symbolic) {
  const std::string kind = kind_of(dim);
  if (!dim.is_dict()) throw TypeError("'" + dim.type_name() + "' object is not subscriptable");
  if (kind == "field_access_index" || kind == "field_access") return plain_text(_expr_field_access(dim, its, symbolic));
  if (kind == "number_literal_index") return plain_text(key(dim, "value"));
  if (kind == "name_reference_index") {
    const Value& name = key(dim, "name");
    if (name.is_str() && in(its, name.as_str())) return name.as_str();
    _check_index_name(name);
    return _script_name(name);
  }
  if (kind == "string_literal") return literal(key(dim, "value"));
  if (kind == "binop") {
    // A comparison names no index, and a quotient is no whole number: the other back end refuses both.
    const std::string& op = checked_op(key(dim, "op"));
    if (op != "+" && op != "-" && op != "*")
      throw SemanticError("Unsupported operator in index: " + op, _current_line);
    const std::string l = emit_index_expr(key(dim, "left"), its, symbolic);
    const std::string r = emit_index_expr(key(dim, "right"), its, symbolic);
    return "(" + l + " " + op + " " + r + ")";
  }
  if (kind == "uminus") return "-(" + emit_index_expr(key(dim, "value"), its, symbolic) + ")";
  if (kind == "parenthesized_expression") return "(" + emit_index_expr(key(dim, "expression"), its, symbolic) + ")";
  if (kind == "tuple_literal") return tuple_text(dim, its, symbolic);
  // minl/maxl of loop values and data: Python's min/max of the same terms.
  if (kind == "minl" || kind == "maxl") return plain_text(_traverse_expression(dim, its, symbolic));
  // Other kinds: a number is written as it is, a name must be a loop variable or a script name.
  for (const char* k : {"value", "name"}) {
    if (const Value* v = dim.find(k)) {
      if (v->is_number()) return plain_text(*v);
      if (v->is_str() && in(its, v->as_str())) return v->as_str();
      _check_index_name(*v);
      return _script_name(*v);
    }
  }
  throw ValueError("Unsupported index expr type: " + (dim.contains("type") ? dim.at("type").str() : "None"));
}

// Whether an index may be a real when the script runs: a real literal, a real of the data, a loop
// variable over a set that holds one, a tuple's field.
bool GurobiCodeGenerator::_index_may_be_real(const Value& dim, const Iterators& its) const {
  const std::string k = kind_of(dim);
  if (k == "number_literal_index" || k == "number") return dim.get("value").is_float();
  if (k == "name_reference_index" || k == "name") {
    const Value n = dim.get(k == "name" ? "value" : "name");
    if (!n.is_str()) return false;
    if (in(its, n.as_str())) {
      for (auto it = _active_iterator_ranges.rbegin(); it != _active_iterator_ranges.rend(); ++it) {
        if (it->first != n.as_str()) continue;
        if (it->second.starts_with("range(")) return false;
        const auto members = _set_members(it->second);
        if (!members) return false;  // tuples, or a set not known here
        for (const Value& m : *members)
          if (m.is_float()) return true;
        return false;
      }
      return false;
    }
    const Value* d = data_dict.find(n);
    if (d) return d->is_float();
    const Value decl = _find_declaration_by_name(n);
    return kind_of(decl) == "parameter_inline" && decl.get("value").is_float();
  }
  if (k == "field_access_index" || k == "field_access") {
    // A field declared int, string or boolean is no real; a float field or one not known may be.
    const auto type = record_type_of(unwrap_parens(dim.get("base")), its);
    if (!type) return true;
    for (const Value& f : items_or_empty(tuple_types.at(*type)))
      if (f.is_dict() && f.get("name") == dim.get("field")) return !(f.get("field_type") == Value("int") ||
                                                                      f.get("field_type") == Value("string") ||
                                                                      f.get("field_type") == Value("boolean"));
    return true;
  }
  if (k == "binop") return _index_may_be_real(dim.get("left"), its) || _index_may_be_real(dim.get("right"), its);
  if (k == "uminus") return _index_may_be_real(dim.get("value"), its);
  if (k == "parenthesized_expression") return _index_may_be_real(dim.get("expression"), its);
  return false;
}

bool GurobiCodeGenerator::is_tuple_indexed(const Value& decl) const {
  if (!decl.is_dict()) return false;
  const Value dims = decl.get("dimensions");
  if (!dims.is_sequence() || dims.size() != 1 || kind_of(dims[0]) != "named_set_dimension") return false;
  const Value set_decl = _find_declaration_by_name(dims[0].get("name"));
  const std::string k = kind_of(set_decl);
  return k == "set_of_tuples" || k == "set_of_tuples_external";
}

// The 0-based position of an index: through the typed set's position map, or the index less the
// declared start of its range (1 when nothing declares one).
std::string GurobiCodeGenerator::position_text(const Value& decl, size_t k, const std::string& index_text,
                                               bool real) {
  const Value dims = decl.is_dict() ? decl.get("dimensions") : Value();
  // A whole real (2.0) reads the place of its whole number, as the other back end reads it.
  const bool set_dimension = dims.is_sequence() && k < dims.size() && kind_of(dims[k]) == "named_set_dimension";
  const std::string e = real && !set_dimension ? "int(" + index_text + ")" : index_text;
  if (dims.is_sequence() && k < dims.size() && dims[k].is_dict() && dims[k].size() > 0) {
    const Value& dim = dims[k];
    const std::string kind = kind_of(dim);
    if (kind == "named_set_dimension") return _script_name(dim.get("name")) + "_index[" + e + "]";
    Value start = dim.get("start");
    if (kind == "named_range_dimension" && start.is_none()) {
      static const std::vector<std::string_view> kinds = {"range_declaration_inline"};
      const Value range = _find_declaration_by_name(dim.get("name"), &kinds);
      if (!range.is_none()) start = range.get("start");
    }
    if (start.is_dict() && !(kind_of(start) == "number" && start.get("value") == Value(1) &&
                             start.get("value").is_int())) {
      const std::string s = plain_text(_traverse_expression(start, {}, true));
      if (s != "1") return "((" + e + ") - (" + s + "))";
    }
  }
  return "((" + e + ") - 1)";
}

Value GurobiCodeGenerator::_expr_indexed_name(const Value& node, const Iterators& its, bool symbolic) {
  const Value& name_v = key(node, "name");
  if (name_v.is_str() && in(its, name_v.as_str()))
    throw SemanticError("The loop value '" + name_v.as_str() + "' is read with indices; it has none.", _current_line);
  const std::string B = _script_name(name_v);
  const Value decl = _find_declaration_by_name(name_v);

  if (is_tuple_indexed(decl)) {
    const Value& dims = key(node, "dimensions");
    if (dims.size() == 0) throw IndexError("list index out of range");
    // The value read: the data file's, else the one written in the model.
    const Value* V = data_dict.find(name_v);
    if (!V && kind_of(decl) == "parameter_inline_indexed") V = decl.find(Value("value"));
    if (V && V->is_dict() && kind_of(decl).starts_with("parameter_"))
      _check_mapping_read(node, *V, its);
    else
      _check_domain_read(node, decl, its);
    const Value& idx = dims[0];
    const std::string k = kind_of(idx);
    if (k == "name_reference_index" || k == "name") {
      const Value& n = key(idx, "name");
      return Value(B + "[" + (n.is_str() && in(its, n.as_str()) ? n.as_str() : _script_name(n)) + "]");
    }
    if (k == "tuple_literal") {
      const std::string tuple_expr = tuple_text(idx, its, symbolic);
      std::string list_access = B;
      for (const Value& e : items_or_empty(idx.get("elements"))) {
        const std::string q = e.is_dict() ? plain_text(_traverse_expression(e, its, symbolic)) : literal(e);
        list_access += "[((" + q + ") - 1)]";
      }
      return Value("(" + B + "[" + tuple_expr + "] if isinstance(" + B + ", dict) else " + list_access + ")");
    }
    throw ValueError("Unsupported index expr type: " + (k.empty() ? std::string("None") : k));
  }

  if (gurobi_var_map.count(B)) {
    _check_domain_read(node, decl, its);
    const Value& dims = key(node, "dimensions");
    std::vector<std::string> texts;
    for (const Value& d : dims.items()) texts.push_back(emit_index_expr(d, its, symbolic));
    if (texts.size() == 1) return Value(B + "[" + texts[0] + "]");
    return Value(B + "[(" + join(texts, ", ") + ")]");
  }

  const std::string dk = kind_of(decl);
  if (dk.starts_with("set") || dk.starts_with("typed_set") || dk.starts_with("range_declaration"))
    throw SemanticError("'" + name_v.str() + "' is a " + (dk.starts_with("range") ? "range" : "set") +
                            ", which is not read with indices.",
                        _current_line);
  if (dk == "tuple_array" || dk == "tuple_array_external") {
    _check_domain_read(node, decl, its);
    std::string out = B;
    for (const Value& d : key(node, "dimensions").items()) out += "[" + emit_index_expr(d, its, symbolic) + "]";
    return Value(out);
  }

  std::vector<Value> index_list = items_or_empty(node.get("dimensions"));
  if (index_list.size() == 1 && kind_of(index_list[0]) == "tuple_literal")
    index_list = items_or_empty(index_list[0].get("elements"));
  const Value* V = data_dict.find(name_v);
  const bool is_dict_param = dict_params.count(B) || (V && V->is_dict());
  // The value read: the data file's, else the one written in the model.
  const Value* read = V ? V : (dk == "parameter_inline_indexed" ? decl.find(Value("value")) : nullptr);
  if (read && read->is_dict() && dk.starts_with("parameter_")) _check_mapping_read(node, *read, its);
  else if (read && read->is_list() && dk.starts_with("parameter_")) _check_domain_read(node, decl, its);
  bool has_tuple_keys = false;
  if (V && V->is_dict())
    for (const auto& [k, _] : V->entries())
      if (k.is_tuple()) {
        has_tuple_keys = true;
        break;
      }
  std::vector<std::string> raw;
  std::vector<bool> real;
  for (const Value& d : index_list) {
    raw.push_back(emit_index_expr(d, its, symbolic));
    real.push_back(_index_may_be_real(d, its));
  }
  auto positions = [&] {
    std::string out = B;
    for (size_t k = 0; k < raw.size(); ++k) out += "[" + position_text(decl, k, raw[k], real[k]) + "]";
    return out;
  };
  if (is_dict_param && (has_tuple_keys || raw.size() > 1)) {
    if (raw.empty()) throw IndexError("list index out of range");
    const std::string T = "(" + join(raw, ", ") + ")";
    const std::string LA = positions();
    const std::string& R0 = raw[0];
    const std::string F =
        raw.size() >= 2 ? position_text(decl, 1, raw[1], real[1]) : position_text(decl, 0, raw[0], real[0]);
    return Value("(" + B + "[" + T + "] if isinstance(" + B + ", dict) and (" + T + ") in " + B + " else (" + B + "[" +
                 R0 + "][" + F + "] if isinstance(" + B + ", dict) and " + R0 + " in " + B + " and isinstance(" + B +
                 "[" + R0 + "], (list,tuple)) else " + LA + "))");
  }
  if (is_dict_param) {
    if (raw.empty()) throw IndexError("list index out of range");
    return Value("(" + B + "[" + raw[0] + "] if isinstance(" + B + ", dict) else " + B + "[" +
                 position_text(decl, 0, raw[0], real[0]) + "])");
  }
  return Value(positions());
}

// The tuples of a set of tuples as values, read once per script: every read over the set checks them.
const std::vector<Value>& GurobiCodeGenerator::_tuple_members(const std::string& set_name) const {
  auto it = _tuple_members_cache.find(set_name);
  if (it != _tuple_members_cache.end()) return it->second;
  std::vector<Value> out;
  const Value tuples = TupleSetHelper::get_tuple_set(Value(set_name), ast, data_dict);
  if (tuples.is_sequence())
    for (const Value& t : tuples.items()) out.push_back(model_tree::to_tuple_recursive(t));
  return _tuple_members_cache.emplace(set_name, std::move(out)).first->second;
}

// The members of a set by name, as the model or its data gives them; none when not known here.
std::optional<std::vector<Value>> GurobiCodeGenerator::_set_members(const std::string& set_name) const {
  const Value decl = _find_declaration_by_name(Value(set_name));
  const std::string k = kind_of(decl);
  if (!(k == "typed_set" || k == "typed_set_external" || k == "set_declaration")) return std::nullopt;
  Value members = data_dict.contains(Value(set_name)) ? data_dict.get(Value(set_name)) : decl.get("value");
  if (members.is_dict() && members.contains("elements")) members = members.get("elements");
  if (!members.is_sequence()) return std::nullopt;
  return members.items();
}

namespace {

// The whole numbers lo..hi of a loop written "range(lo, hi + 1)", each bound a number or the
// name of a whole number of the data; nullopt for any other text.
std::optional<std::pair<int64_t, int64_t>> literal_range(const std::string& text, const Value& data) {
  if (!text.starts_with("range(") || !text.ends_with(" + 1)")) return std::nullopt;
  const std::string inner = text.substr(6, text.size() - 6 - 5);
  const size_t comma = inner.find(", ");
  if (comma == std::string::npos) return std::nullopt;
  auto bound = [&](std::string t) -> std::optional<int64_t> {
    if (t.starts_with("int(") && t.ends_with(")")) t = t.substr(4, t.size() - 5);
    if (const Value* v = data.is_dict() ? data.find(Value(t)) : nullptr) {
      if (auto pos = model_tree::list_position(*v); pos && !v->is_bool()) return pos;
      return std::nullopt;
    }
    try {
      size_t used = 0;
      const int64_t n = std::stoll(t, &used);
      if (used != t.size()) return std::nullopt;
      return n;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const auto lo = bound(inner.substr(0, comma)), hi = bound(inner.substr(comma + 2));
  if (!lo || !hi) return std::nullopt;
  return std::make_pair(*lo, *hi);
}

constexpr size_t kMaxCheckedReads = 100000;

}  // namespace

// The index values a reference surely reaches, dimension by dimension: literal indices, and loop
// variables over whole sets or ranges with known bounds and no filter or condition in the way.
// False when some dimension cannot be told.
bool GurobiCodeGenerator::_reached_indices(const Value& node, const Iterators& its,
                                           std::vector<std::vector<Value>>& per_dim) const {
  std::vector<Value> dims = items_or_empty(node.get("dimensions"));
  if (dims.size() == 1 && kind_of(dims[0]) == "tuple_literal") dims = items_or_empty(dims[0].get("elements"));
  // The values of one index: a literal, a loop variable, or one of them plus or minus a whole number.
  std::function<std::optional<std::vector<Value>>(const Value&)> values = [&](const Value& d)
      -> std::optional<std::vector<Value>> {
    const std::string k = kind_of(d);
    if (k == "number_literal_index" || k == "string_literal" || k == "number")
      return std::vector<Value>{d.get("value")};
    if (k == "name_reference_index" || k == "name") {
      const Value n = d.get(k == "name" ? "value" : "name");
      if (n.is_str() && !in(its, n.as_str())) {  // a scalar of the data
        const Value* v = data_dict.find(n);
        // A fraction too: it names no index of a range, and is refused here rather than in the script.
        const bool fraction = v && v->is_float() && v->as_float() != std::floor(v->as_float());
        if (v && (v->is_str() || v->is_int() || v->is_float()) &&
            kind_of(_find_declaration_by_name(n)).starts_with("parameter_")) {
          // A whole real reads its whole number.
          if (!fraction && v->is_float())
            if (const auto w = model_tree::list_position(*v)) return std::vector<Value>{Value(static_cast<long long>(*w))};
          return std::vector<Value>{*v};
        }
        return std::nullopt;
      }
      if (!n.is_str()) return std::nullopt;
      // Under a filter of its own loop over data alone, the members it keeps; under any other
      // filter or a condition, not known.
      const Value* own_filter = nullptr;
      if (in(_guarded_loop_vars, n.as_str())) {
        if (in(_guarded_loop_vars, "?")) return std::nullopt;
        for (const auto& [vars, f] : _loop_filters)
          if (in(vars, n.as_str())) own_filter = &f;
        if (!own_filter) return std::nullopt;
      }
      std::optional<std::vector<Value>> members;
      for (auto it = _active_iterator_ranges.rbegin(); it != _active_iterator_ranges.rend(); ++it)
        if (it->first == n.as_str()) {
          auto r = literal_range(it->second, data_dict);
          if (auto known = _known_ranges.find(it->second); !r && known != _known_ranges.end()) r = known->second;
          if (r) {
            if (r->second >= r->first && static_cast<uint64_t>(r->second - r->first) >= kMaxCheckedReads) {
              // A long range: its two ends are reached (under a filter, the first and the last
              // member it keeps), and the reads below are monotone in them.
              if (!own_filter)
                return std::vector<Value>{Value(static_cast<long long>(r->first)),
                                          Value(static_cast<long long>(r->second))};
              std::vector<Value> ends;
              for (const int64_t step : {int64_t{1}, int64_t{-1}}) {
                int64_t v = step > 0 ? r->first : r->second;
                for (size_t tried = 0; tried < kMaxCheckedReads; ++tried, v += step) {
                  const auto holds = _filter_holds(*own_filter, Value::dict({{n, Value(static_cast<long long>(v))}}));
                  if (!holds) return std::nullopt;
                  if (*holds) {
                    ends.emplace_back(static_cast<long long>(v));
                    break;
                  }
                }
              }
              if (ends.empty()) return std::nullopt;
              return ends;
            }
            members.emplace();
            for (int64_t v = r->first; v <= r->second; ++v) members->emplace_back(static_cast<long long>(v));
          } else if (!(members = _set_members(it->second))) {
            // The tuples of a set of tuples.
            static const std::vector<std::string_view> tuple_sets = {"set_of_tuples", "set_of_tuples_external"};
            if (!_find_declaration_by_name(Value(it->second), &tuple_sets).is_none()) {
              members = _tuple_members(it->second);
            }
          }
          break;
        }
      if (!members) return std::nullopt;
      for (const Value& m : *members)
        if (m.is_list() || m.is_dict()) return std::nullopt;
      if (own_filter) {
        std::vector<Value> kept;
        for (const Value& m : *members) {
          const auto holds = _filter_holds(*own_filter, Value::dict({{n, m}}));
          if (!holds) return std::nullopt;
          if (*holds) kept.push_back(m);
        }
        return kept;
      }
      return members;
    }
    if (k == "field_access" || k == "field_access_index") {
      // A field of a loop variable over a set of tuples: that field of each tuple.
      const Value base = unwrap_parens(d.get("base"));
      const auto type = record_type_of(base, its);
      if (!type) return std::nullopt;
      std::optional<size_t> at;
      const std::vector<Value> fields = items_or_empty(tuple_types.at(*type));
      for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].is_dict() && fields[i].get("name") == d.get("field")) at = i;
      auto tuples = at ? values(base) : std::nullopt;
      if (!tuples) return std::nullopt;
      std::vector<Value> out;
      for (const Value& t : *tuples) {
        if (!t.is_tuple() || *at >= t.size()) return std::nullopt;
        const Value& v = t[*at];
        if (v.is_sequence() || v.is_dict()) return std::nullopt;
        out.push_back(v);
      }
      return out;
    }
    if (k == "tuple_literal") {  // of literals only
      std::vector<Value> parts;
      for (const Value& e : items_or_empty(d.get("elements"))) {
        const std::string ek = kind_of(e);
        if (ek != "number" && ek != "string_literal" && ek != "number_literal_index") return std::nullopt;
        parts.push_back(e.get("value"));
      }
      return std::vector<Value>{Value::tuple_of(std::move(parts))};
    }
    if (k == "minl" || k == "maxl") {
      // maxl(i - 1, 1): one argument over the loop values, the others single whole numbers.
      std::optional<std::vector<Value>> varying;
      std::vector<int64_t> fixed;
      for (const Value& a : items_or_empty(d.get("args"))) {
        auto vs = values(a);
        if (!vs || vs->empty()) return std::nullopt;
        for (const Value& v : *vs)
          if (!v.is_int() || v.is_bool()) return std::nullopt;
        if (vs->size() == 1) {
          fixed.push_back((*vs)[0].as_int());
        } else {
          if (varying) return std::nullopt;
          varying = std::move(vs);
        }
      }
      if (!varying && fixed.empty()) return std::nullopt;
      std::vector<Value> out;
      for (const Value& v : varying ? *varying : std::vector<Value>{Value(static_cast<long long>(fixed[0]))}) {
        int64_t r = v.as_int();
        for (int64_t f : fixed) r = k == "minl" ? std::min(r, f) : std::max(r, f);
        out.emplace_back(static_cast<long long>(r));
      }
      return out;
    }
    const Value op = d.get("op");
    if (k == "binop" && (op == Value("+") || op == Value("-") || op == Value("*"))) {
      // One side a whole number of the model or its data, the other the values: i + 1, 1 + i,
      // i + n, i - 1, 3 - i, 2 * i, i * 2.
      auto whole = [&](const Value& n) -> std::optional<int64_t> {
        const std::string nk = kind_of(n);
        if (nk == "number" || nk == "number_literal_index") {
          // A whole real (2.0) is its whole number here, as the read takes it.
          const Value v = n.get("value");
          if (v.is_int()) return v.as_int();
          return v.is_float() ? model_tree::list_position(v) : std::nullopt;
        }
        const auto v = _data_value_at(n, Value::dict());
        if (!v || *v != std::trunc(*v) || std::fabs(*v) > 9.0e15) return std::nullopt;
        return static_cast<int64_t>(*v);
      };
      const Value l = d.get("left"), r = d.get("right");
      const std::optional<int64_t> right_c = whole(r), left_c = right_c ? std::nullopt : whole(l);
      if (!right_c && !left_c) return std::nullopt;
      auto vals = values(right_c ? l : r);
      if (!vals) return std::nullopt;
      const int64_t c = right_c ? *right_c : *left_c;
      const bool plus = op == Value("+"), minus = op == Value("-");
      for (Value& v : *vals) {
        if ((v.is_str() || v.is_tuple()) && right_c && op != Value("*")) {
          // Arithmetic on a text or a tuple names no element, as the other back end reads it.
          v = Value("(" + v.str() + (plus ? " + " : " - ") + std::to_string(c) + ")");
          continue;
        }
        if (v.is_float())
          if (const auto w = model_tree::list_position(v)) v = Value(static_cast<long long>(*w));
        // Within these sizes no sum or product leaves 64 bits.
        if (!v.is_int() || std::abs(c) > (int64_t{1} << (op == Value("*") ? 20 : 40)) ||
            std::abs(v.as_int()) > (int64_t{1} << 40))
          return std::nullopt;
        const int64_t x = v.as_int();
        v = Value(static_cast<long long>(plus ? x + c : minus ? (right_c ? x - c : c - x) : x * c));
      }
      return vals;
    }
    return std::nullopt;
  };
  size_t total = 1;
  for (const Value& d : dims) {
    auto v = values(d);
    if (!v) return false;
    per_dim.push_back(std::move(*v));
    total *= std::max<size_t>(per_dim.back().size(), 1);
    if (total > kMaxCheckedReads) return false;
  }
  for (const auto& members : per_dim)
    if (members.empty()) return false;
  return !per_dim.empty();
}

// A mapping parameter read by keys the model surely reaches must hold each of them: the read
// would otherwise fail inside the script.
void GurobiCodeGenerator::_check_mapping_read(const Value& node, const Value& mapping, const Iterators& its) const {
  std::vector<Value> dims = items_or_empty(node.get("dimensions"));
  if (dims.size() == 1 && kind_of(dims[0]) == "tuple_literal") dims = items_or_empty(dims[0].get("elements"));
  bool tuple_keys = false, nested = false;
  for (const auto& [k, v] : mapping.entries()) {
    tuple_keys = tuple_keys || k.is_tuple();
    nested = nested || v.is_dict();
  }
  std::vector<std::vector<Value>> per_dim;
  if (!_reached_indices(node, its, per_dim)) return;
  // A mapping of mappings holds the key when each level holds its part; a list level is read by
  // position and not checked here.
  auto holds = [&](const std::vector<Value>& parts, const Value& tuple) {
    if (mapping.contains(tuple) || (parts.size() == 1 && mapping.contains(parts[0]))) return true;
    // rows under the first parts of the key: the rest is read by position
    for (size_t n = 1; n < parts.size(); ++n) {
      const Value* row = mapping.find(n == 1 ? parts[0] : Value::tuple_of({parts.begin(), parts.begin() + n}));
      if (row && row->is_sequence()) return true;
    }
    if (!nested) return false;
    const Value* cur = &mapping;
    for (const Value& part : parts) {
      if (!cur->is_dict()) return true;
      cur = cur->find(part);
      if (!cur) return false;
    }
    return true;
  };
  std::vector<size_t> at(per_dim.size(), 0);
  while (true) {
    std::vector<Value> parts;
    for (size_t i = 0; i < per_dim.size(); ++i) parts.push_back(per_dim[i][at[i]]);
    const Value tuple = Value::tuple_of(parts);
    if (!holds(parts, tuple))
      throw SemanticError("Parameter '" + node.get("name").str() + "' has no data for the index " +
                              (parts.size() == 1 ? literal(parts[0]) : literal(tuple)) + " that the model reads.",
                          _current_line);
    size_t i = per_dim.size();
    while (i > 0) {
      --i;
      if (++at[i] < per_dim[i].size()) break;
      at[i] = 0;
      if (i == 0) return;
    }
  }
}

// A variable, or a parameter whose data are lists, read at an index outside its declared
// dimension: refused here, as the other back end refuses it, instead of a KeyError in the script.
void GurobiCodeGenerator::_check_domain_read(const Value& node, const Value& decl, const Iterators& its) const {
  const Value ddims = decl.is_dict() ? decl.get("dimensions") : Value();
  std::vector<std::vector<Value>> per_dim;
  if (!ddims.is_sequence() || !_reached_indices(node, its, per_dim) || per_dim.size() != ddims.size()) return;
  const bool variable = kind_of(decl).starts_with("dvar");
  for (size_t i = 0; i < per_dim.size(); ++i) {
    const Value& dim = ddims[i];
    const std::string k = kind_of(dim);
    std::optional<std::pair<int64_t, int64_t>> range;
    std::optional<std::vector<Value>> members;
    try {
      if (k == "range_index") {
        range.emplace(model_tree::bound_to_int(model_tree::eval_bound(dim.at("start"), Value(), data_dict)),
                      model_tree::bound_to_int(model_tree::eval_bound(dim.at("end"), Value(), data_dict)));
      } else if (k == "named_range_dimension") {
        static const std::vector<std::string_view> kinds = {"range_declaration_inline"};
        const Value rd = _find_declaration_by_name(dim.get("name"), &kinds);
        if (rd.is_none()) continue;
        try {
          range.emplace(model_tree::bound_to_int(model_tree::eval_bound(rd.at("start"), Value(), data_dict)),
                        model_tree::bound_to_int(model_tree::eval_bound(rd.at("end"), Value(), data_dict)));
        } catch (const SemanticError&) {
          // "/" in a bound, floor division as the script writes it
          using data_detail::Reading;
          range.emplace(data_detail::eval_bound(rd.at("start"), data_dict, Reading::Lenient),
                        data_detail::eval_bound(rd.at("end"), data_dict, Reading::Lenient));
        }
      } else if (k == "named_set_dimension" && dim.get("name").is_str()) {
        members = _set_members(dim.get("name").as_str());
        static const std::vector<std::string_view> tuple_sets = {"set_of_tuples", "set_of_tuples_external"};
        if (!members && !_find_declaration_by_name(dim.get("name"), &tuple_sets).is_none()) {
          members = _tuple_members(dim.get("name").as_str());
        }
      }
    } catch (const PyError&) {
      continue;  // bounds not known here: the script reads them
    }
    if (!range && !members) continue;
    std::unordered_set<Value> member_set;
    if (members) member_set.insert(members->begin(), members->end());
    for (const Value& v : per_dim[i]) {
      // A whole real reads its whole number.
      const auto whole = v.is_float() ? model_tree::list_position(v) : std::nullopt;
      const bool whole_value = whole.has_value();
      const long long whole_number = whole.value_or(0);
      const bool inside = range ? (whole_value || v.is_int() || v.is_bool()) &&
                                      (whole_value ? whole_number : v.as_int()) >= range->first &&
                                      (whole_value ? whole_number : v.as_int()) <= range->second
                                : member_set.count(v) > 0 || (whole_value && member_set.count(Value(whole_number)));
      if (inside) continue;
      std::vector<Value> shown;
      for (size_t j = 0; j < per_dim.size(); ++j) shown.push_back(j == i ? v : per_dim[j][0]);
      if (!variable)
        throw SemanticError("Parameter '" + node.get("name").str() + "' has no data for the index " +
                                (shown.size() == 1 ? literal(shown[0]) : literal(Value::tuple_of(shown))) +
                                " that the model reads.",
                            _current_line);
      const std::string where = range ? "[" + std::to_string(range->first) + ".." + std::to_string(range->second) + "]"
                                      : dim.get("name").str();
      throw SemanticError("Index " + Value::list_of(shown).repr() + " for '" + node.get("name").str() +
                              "' is out of declared domain (" + v.str() + " not in " + where + ")",
                          _current_line);
    }
  }
}

bool GurobiCodeGenerator::_expr_depends_on_decision_var(const Value& node) const {
  if (!node.is_dict()) return false;
  const std::string k = kind_of(node);
  auto declared_var = [&](const Value& name) {
    const std::string dk = kind_of(_find_declaration_by_name(name));
    return dk == "dvar" || dk == "dvar_indexed";
  };
  if (k == "name") return declared_var(node.get("value"));
  if (k == "indexed_name") return declared_var(node.get("name"));
  if (k == "field_access") return _expr_depends_on_decision_var(node.get("base"));
  if (k == "parenthesized_expression") return _expr_depends_on_decision_var(node.get("expression"));
  if (k == "binop" || k == "constraint" || k == "and" || k == "or" || k == "implies")
    return _expr_depends_on_decision_var(node.get("left")) || _expr_depends_on_decision_var(node.get("right"));
  if (k == "not" || k == "uminus") return _expr_depends_on_decision_var(node.get("value"));
  if (k == "minl" || k == "maxl" || k == "funcall") {
    for (const Value& a : items_or_empty(node.get("args")))
      if (_expr_depends_on_decision_var(a)) return true;
    return false;
  }
  if (k == "conditional")
    return _expr_depends_on_decision_var(node.get("condition")) || _expr_depends_on_decision_var(node.get("then")) ||
           _expr_depends_on_decision_var(node.get("else"));
  if (k == "sum" || k == "min_agg" || k == "max_agg")
    return _expr_depends_on_decision_var(node.get("expression")) ||
           _expr_depends_on_decision_var(node.get("index_constraint"));
  if (k == "tuple_literal") {
    const Value elements = node.get("elements");
    if (!elements.is_none() && !elements.is_sequence())
      throw TypeError("'" + elements.type_name() + "' object is not iterable");
    for (const Value& e : items_or_empty(elements))
      if (_expr_depends_on_decision_var(e)) return true;
  }
  return false;
}

// ---- sums

std::string GurobiCodeGenerator::_bound_text(const Value& node, const Iterators& its, bool symbolic, bool per_leaf,
                                             bool& real) {
  const std::string k = kind_of(node);
  auto refuse_name = [&](const Value& n) {
    throw SemanticError("Unsupported name in index bound type: " + plain_text(n), _current_line);
  };
  if (k == "number") {
    const Value& v = key(node, "value");
    if (v.is_float() && per_leaf && std::isfinite(v.as_float()) && std::fabs(v.as_float()) < 9.0e15)
      return std::to_string(static_cast<long long>(std::trunc(v.as_float())));
    if (v.is_float()) real = true;
    return plain_text(_traverse_expression(node, its, symbolic));
  }
  if (k == "name") {
    const Value& n = key(node, "value");
    const std::string text = plain_text(_traverse_expression(node, its, symbolic));
    if (n.is_str() && in(its, n.as_str())) {
      // A loop variable: whole over a range or a set of whole numbers.
      for (auto it = _active_iterator_ranges.rbegin(); it != _active_iterator_ranges.rend(); ++it) {
        if (it->first != n.as_str()) continue;
        if (it->second.starts_with("range(")) return text;
        if (const auto members = _set_members(it->second)) {
          bool whole = true;
          for (const Value& m : *members) {
            if (m.is_str()) refuse_name(n);
            whole = whole && (m.is_int() || m.is_bool());
          }
          if (whole) return text;
        }
        break;
      }
      if (per_leaf) return "int(" + text + ")";
      real = true;
      return text;
    }
    if (_expr_depends_on_decision_var(node)) refuse_name(n);
    const Value* d = data_dict.find(n);
    const Value decl = _find_declaration_by_name(n);
    const Value inline_value = decl.is_dict() && kind_of(decl) == "parameter_inline" ? decl.get("value") : Value();
    const Value& v = d ? *d : inline_value;
    if (v.is_str() || v.is_sequence() || (v.is_dict() && !v.contains("type"))) refuse_name(n);
    if (v.is_float() || (!v.is_int() && !v.is_bool() && model_tree::is_parameter_kind(kind_of(decl)))) {
      if (per_leaf) return "int(" + text + ")";
      real = true;
    }
    return text;
  }
  if (k == "parenthesized_expression") return "(" + _bound_text(key(node, "expression"), its, symbolic, per_leaf, real) + ")";
  if (k == "uminus") return "-(" + _bound_text(key(node, "value"), its, symbolic, per_leaf, real) + ")";
  if (k == "binop") {
    const std::string& op = checked_op(key(node, "op"));
    if (op != "+" && op != "-" && op != "*" && op != "/")
      throw SemanticError("Unsupported operator in index bound binop: " + op, _current_line);
    if (op == "/") _check_divisor(key(node, "right"), its);
    const std::string l = _bound_text(key(node, "left"), its, symbolic, per_leaf, real);
    const std::string r = _bound_text(key(node, "right"), its, symbolic, per_leaf, real);
    return "(" + l + (op == "/" ? " // " : " " + op + " ") + r + ")";
  }
  if (const auto text = _static_kind(node); _expr_depends_on_decision_var(node) || (text && text->first == "text"))
    throw SemanticError("Unsupported expr in index bound type: " + k, _current_line);
  const std::string text = plain_text(_traverse_expression(node, its, symbolic));
  if (per_leaf) return "int(" + text + ")";
  real = true;
  return text;
}

// The range text of an iterator of a sum or a forall.
std::string GurobiCodeGenerator::range_text(const Value& rng, const Iterators& its, const char* what) {
  const std::string type = plain_text(key(rng, "type"));
  if (type == "range_specifier") {
    bool real = false;
    const std::string start = _bound_text(key(rng, "start"), its, true, true, real);
    const std::string end = _bound_text(key(rng, "end"), its, true, true, real);
    const std::string text = "range(" + start + ", " + end + " + 1)";
    // Bounds over data alone are known now, as the other back end computes them, for the checks
    // of the reads in the loop.
    std::function<bool(const Value&)> reads_loop = [&](const Value& n) -> bool {
      if (n.is_sequence()) {
        for (const Value& item : n.items())
          if (reads_loop(item)) return true;
        return false;
      }
      if (!n.is_dict()) return false;
      if (kind_of(n) == "name" && n.get("value").is_str() && in(its, n.get("value").as_str())) return true;
      for (const auto& [k, child] : n.entries())
        if (reads_loop(child)) return true;
      return false;
    };
    if (!reads_loop(rng)) try {
      if (!decl_index_.covers(model_tree::declarations(ast)))
        decl_index_ = model_tree::DeclarationIndex(model_tree::declarations(ast));
      _known_ranges.emplace(text, std::make_pair(model_tree::eval_bound_dynamic(key(rng, "start"), Value::dict(), data_dict, decl_index_),
                                                 model_tree::eval_bound_dynamic(key(rng, "end"), Value::dict(), data_dict, decl_index_)));
    } catch (const PyError&) {
    }
    return text;
  }
  if (type == "named_range") {
    const Value& name = key(rng, "name");
    try {
      const std::string text = _emit_range_from_declaration(name, its, true);
      static const std::vector<std::string_view> kinds = {"range_declaration_inline"};
      const Value decl = _find_declaration_by_name(name, &kinds);
      try {
        _known_ranges.emplace(text, std::make_pair(model_tree::bound_to_int(model_tree::eval_bound(key(decl, "start"), Value(), data_dict)),
                                                   model_tree::bound_to_int(model_tree::eval_bound(key(decl, "end"), Value(), data_dict))));
      } catch (const PyError&) {
      }
      return text;
    } catch (const SemanticError&) {
      if (auto set = _emit_set_name_if_declared(name); set && !set->empty()) return *set;
      throw ValueError("Range or set '" + plain_text(name) + "' not found in declarations.");
    }
  }
  if (type == "named_set" || type == "named_set_dimension") {
    const Value& name = key(rng, "name");
    if (auto set = _emit_set_name_if_declared(name); set && !set->empty()) return *set;
    throw ValueError("Set '" + plain_text(name) + "' not found in declarations.");
  }
  throw ValueError(std::string("Unsupported range type for ") + what + ": " + type);
}

// The structural key of a sum of comparisons, or none. The range texts of the sum's own loops and
// of the enclosing scope are part of the key: equal bodies over other ranges count other terms.
std::optional<std::string> GurobiCodeGenerator::_struct_key(const Value& sum_node, const Iterators& its) {
  if (kind_of(sum_node) != "sum") return std::nullopt;
  const Value body = unwrap_parens(sum_node.get("expression"));
  if (!is_comparison(body)) return std::nullopt;
  std::vector<Value> names;
  Iterators context = its;
  for (const Value& it : items_or_empty(sum_node.get("iterators"))) {
    const Value& name = key(it, "iterator");
    names.push_back(name);
    context = with(context, plain_text(name));
  }
  // A side holding a sum or a comparison writes its own lines when translated: no key then, as
  // the key's translation would write them outside the loops that must hold them.
  std::function<bool(const Value&)> writes = [&](const Value& n) -> bool {
    if (n.is_sequence()) {
      for (const Value& item : n.items())
        if (writes(item)) return true;
      return false;
    }
    if (!n.is_dict()) return false;
    if (kind_of(n) == "sum" || is_comparison(n)) return true;
    for (const auto& [k, child] : n.entries())
      if (writes(child)) return true;
    return false;
  };
  if (writes(body.get("left")) || writes(body.get("right"))) return std::nullopt;
  std::string left, right;
  try {
    left = plain_text(_traverse_expression(key(body, "left"), context, true));
    right = plain_text(_traverse_expression(key(body, "right"), context, true));
  } catch (const PyError&) {
    return std::nullopt;
  }
  std::string filter = "None";
  const Value f = sum_node.get("index_constraint");
  if (!f.is_none()) {
    try {
      filter = plain_text(_traverse_expression(f, context, true));
    } catch (const PyError&) {
      return std::nullopt;  // an untranslatable filter must not merge distinct sums
    }
  }
  return "cmp_sum|" + literal(Value::tuple_of(names)) + "|" + plain_text(body.get("op")) + "|" + left + "|" + right +
         "|" + filter;
}

Value GurobiCodeGenerator::_expr_sum(const Value& node, const Iterators& its, bool) {
  const Value& iterators = key(node, "iterators");
  const Value& body = key(node, "expression");
  const Value filter = node.get("index_constraint");

  if (auto it = _comparison_sum_meta.find(identity(node));
      it != _comparison_sum_meta.end() && !_local_sums.count(identity(node))) {
    bool all_in = true;
    for (const auto& v : it->second.scope_vars) all_in = all_in && in(its, v);
    if (all_in) return Value("gp.quicksum(" + _comparison_sum_accessors(it->second, its).first + ")");
  }

  logger().log(logging::DEBUG, [&] {
    return "[GurobiCodeGen] SUM: iterators=" + iterators.repr() + ", index_constraint=" + filter.repr() +
           ", inner_expression=" + body.repr();
  });
  Iterators context = its;
  std::vector<std::string> loop_vars, loop_ranges;
  {
    // A later iterator's range may read an earlier one, whose range is then known.
    Restore<RangeScope> earlier(_active_iterator_ranges);
    for (const Value& it : iterators.items()) {
      const Value& name = key(it, "iterator");
      const Value& rng = key(it, "range");
      logger().log(logging::DEBUG, [&] { return "[GurobiCodeGen] SUM iterator: " + it.repr(); });
      loop_ranges.push_back(range_text(rng, context, "sum"));
      const std::string var = _script_name(name);
      loop_vars.push_back(var);
      context = with(context, var);
      extend_scope(_active_iterator_ranges, {var}, {loop_ranges.back()});
    }
  }
  const Iterators extended = context;
  logger().log(logging::DEBUG, [&] {
    return "[GurobiCodeGen] SUM loop_vars=" + Value::list_of({loop_vars.begin(), loop_vars.end()}).repr() +
           ", loop_ranges=" + Value::list_of({loop_ranges.begin(), loop_ranges.end()}).repr();
  });
  // Loops the script already runs around this point are not looped over again: their variables
  // hold the current values, and the list is rebuilt in each pass.
  std::vector<std::string> scope_vars, scope_ranges;
  {
    auto [vars, ranges] = _active_scope_iterators(its, loop_vars);
    for (size_t k = 0; k < vars.size(); ++k) {
      if (std::find(_materialized_loop_vars.begin(), _materialized_loop_vars.end(), vars[k]) !=
          _materialized_loop_vars.end())
        continue;
      scope_vars.push_back(vars[k]);
      scope_ranges.push_back(ranges[k]);
    }
  }

  const Value comparison = unwrap_parens(body);
  // A relation of truth values is a term of its own (one binary per index), not a count.
  const bool counted = is_comparison(comparison) && !_is_truth_relation(comparison);
  std::optional<std::string> skey;
  if (counted) {
    skey = _struct_key(node, its);
    if (skey) {
      *skey += "|" + join(loop_ranges, ";") + "|" + join(scope_ranges, ";");
      if (auto it = _comparison_sum_key_map.find(*skey); it != _comparison_sum_key_map.end()) {
        bool all_in = true;
        for (const auto& v : it->second.scope_vars) all_in = all_in && in(its, v);
        if (it->second.scope_vars == scope_vars && all_in)
          return Value("gp.quicksum(" + _comparison_sum_accessors(it->second, its).first + ")");
      }
    }
  }

  Restore<RangeScope> restore(_active_iterator_ranges);
  extend_scope(_active_iterator_ranges, loop_vars, loop_ranges);
  // The filter itself is read for every index; only the body is guarded by it.
  std::string cond;
  if (!filter.is_none() && !counted) {
    // Read as the forall's filter is: a sum in it is a number of the data, not a solver expression.
    Restore<bool> sum_filter(_in_sum_filter);
    _in_sum_filter = true;
    cond = plain_text(_emit_index_condition(filter, extended));
    logger().log(logging::DEBUG, [&] { return "[GurobiCodeGen] SUM cond_str: " + cond; });
  }
  Restore<std::vector<std::string>> guarded(_guarded_loop_vars);
  Restore<std::vector<std::pair<std::vector<std::string>, Value>>> filters(_loop_filters);
  if (!filter.is_none()) {
    for (const auto& v : loop_vars) _guarded_loop_vars.push_back(v);
    _loop_filters.emplace_back(loop_vars, filter);
  }

  if (counted)
    return sum_of_comparisons(node, comparison, its, extended, loop_vars, loop_ranges, scope_vars, scope_ranges, skey,
                              filter);

  const std::string body_text = _value_text(body, extended);
  logger().log(logging::DEBUG, [&] { return "[GurobiCodeGen] SUM inner_expr_str: " + body_text; });
  std::vector<std::string> clauses;
  for (size_t k = 0; k < loop_vars.size(); ++k) clauses.push_back("for " + loop_vars[k] + " in " + loop_ranges[k]);
  std::string gen = body_text + " " + join(clauses, " ");
  if (!filter.is_none()) gen += " if " + cond;
  logger().log(logging::DEBUG, [&] { return "[GurobiCodeGen] SUM generated quicksum: gp.quicksum(" + gen + ")"; });
  // A sum of data is a number of the script, so that min(), max() and == read it as one.
  if (!_expr_depends_on_decision_var(node)) return Value("sum(" + gen + ")");
  return Value("gp.quicksum(" + gen + ")");
}

// A sum whose body is a comparison: one binary per term, collected in a script list.
Value GurobiCodeGenerator::sum_of_comparisons(const Value& node, const Value& comparison, const Iterators& its,
                                              const Iterators& extended, const std::vector<std::string>& loop_vars,
                                              const std::vector<std::string>& loop_ranges,
                                              const std::vector<std::string>& scope_vars,
                                              const std::vector<std::string>& scope_ranges,
                                              const std::optional<std::string>& skey, const Value& filter) {
  // A failure leaves no half-written block behind: lines, level and records are taken back.
  const size_t lines_before = gurobi_code_lines.size();
  Restore<int> indent(indent_level);
  const int counter_before = _sum_cmp_counter;
  const void* id = identity(node);
  try {
    _sum_cmp_counter += 1;
    const std::string list_name = "_cmp_sum_list_" + std::to_string(_sum_cmp_counter);
    ComparisonSum entry;
    entry.list_name = list_name;
    entry.scope_vars = scope_vars;
    _comparison_sum_meta[id] = entry;
    std::string target = list_name;
    const int L = indent_level;
    if (!scope_vars.empty()) {
      _add_code_line(list_name + " = {}  # scoped auxiliaries for sum of comparisons");
      _add_code_line(list_name + "_len = {}");
      entry.len_name = list_name + "_len";
      _open_loops(scope_vars, scope_ranges);
      const std::string k = _format_scope_key_expr(scope_vars, scope_vars);
      _add_code_line(list_name + "[" + k + "] = []");
      target = list_name + "[" + k + "]";
    } else {
      _add_code_line(list_name + " = []  # auxiliaries for sum of comparisons");
    }
    const int M = indent_level;
    _open_loops(loop_vars, loop_ranges);
    // The loops just written bind their variables: a comparison or count nested in the term is
    // built inside them, once per pass, and must not loop over those variables again.
    std::string left, right;
    {
      Restore<std::vector<std::string>> written(_materialized_loop_vars);
      for (const auto& v : scope_vars) _materialized_loop_vars.push_back(v);
      for (const auto& v : loop_vars) _materialized_loop_vars.push_back(v);
      if (!filter.is_none()) {
        Restore<bool> sum_filter(_in_sum_filter);
        _in_sum_filter = true;
        _add_code_line("if " + plain_text(_emit_index_condition(filter, extended)) + ":");
        indent_level += 1;
      }
      left = _value_text(key(comparison, "left"), extended);
      right = _value_text(key(comparison, "right"), extended);
    }
    const Value& left_node = key(comparison, "left");
    const Value& right_node = key(comparison, "right");
    const std::string& op = checked_op(key(comparison, "op"));
    const std::string aux = "cmp_aux_" + std::to_string(_sum_cmp_counter) + "_" + join(loop_vars, "_");
    _add_code_line(aux + " = model.addVar(vtype=GRB.BINARY, name=" + solver_name_arg(aux) + ")  # reified (" + left + " " + op +
                   " " + right + ")");
    _add_code_lines(_emit_reify_comparison(left_node, right_node, left, right, op, aux));
    _add_code_line(target + ".append(" + aux + ")");
    indent_level = M;
    if (!scope_vars.empty()) {
      _add_code_line(list_name + "_len[" + _format_scope_key_expr(scope_vars, scope_vars) + "] = len(" + target +
                     ")  # cardinality of comparison terms");
    } else {
      _add_code_line(list_name + "_len = len(" + list_name + ")  # cardinality of comparison terms");
      entry.len_var = list_name + "_len";
    }
    indent_level = L;
    _comparison_sum_meta[id] = entry;
    if (!_materialized_loop_vars.empty()) _local_sums.insert(id);
    // A list rebuilt inside a written loop is only valid there: no reuse by key elsewhere.
    if (skey && _materialized_loop_vars.empty()) _comparison_sum_key_map[*skey] = entry;
    return Value("gp.quicksum(" + _comparison_sum_accessors(entry, its).first + ")");
  } catch (...) {
    gurobi_code_lines.resize(lines_before);
    _comparison_sum_meta.erase(id);
    _sum_cmp_counter = counter_before;
    throw;
  }
}

}  // namespace tessel::gurobi
