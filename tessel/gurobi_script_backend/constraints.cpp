// Constraint emission: the section's driver, row names and labels, comparison rows and their
// special forms, forall loops with their ranges and filters.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/logic_rows.h"
#include "tessel/gurobi_script_backend/script_text.h"

namespace tessel::gurobi {

namespace {

// The bound of a count of comparisons after a strict or fractional bound is made exact on the
// integer count: > k is >= floor(k)+1, >= k is >= ceil(k), < k is <= ceil(k)-1, <= k is <= floor(k).
// A whole bound keeps its kind (2 stays 2, 2.0 stays 2.0).
Value count_bound(const Value& k, const std::string& op) {
  if (k.is_int() || k.is_bool()) {
    const int64_t v = k.as_int();
    if (op == ">") return Value(static_cast<long long>(v + 1));
    if (op == "<") return Value(static_cast<long long>(v - 1));
    return Value(static_cast<long long>(v));
  }
  const double v = k.as_float();
  if (op == ">") return Value(std::floor(v) + 1.0);
  if (op == ">=") return Value(std::ceil(v));
  if (op == "<") return Value(std::ceil(v) - 1.0);
  if (op == "<=") return Value(std::floor(v));
  return k;
}

}  // namespace

const std::unordered_map<std::string, GurobiCodeGenerator::ConstraintHandler>&
GurobiCodeGenerator::constraint_handlers() {
  static const std::unordered_map<std::string, ConstraintHandler> table = {
      {"constraint", &GurobiCodeGenerator::_constraint_constraint},
      {"forall_constraint", &GurobiCodeGenerator::_constraint_forall_constraint},
      {"implication_constraint", &GurobiCodeGenerator::_constraint_implication_constraint},
  };
  return table;
}

void GurobiCodeGenerator::_generate_constraints(const Value& constraints) {
  _add_code_line("# Constraints");
  size_t i = 0;
  for (const Value& node : constraints.items()) {
    const std::string prefix = "c" + std::to_string(i++);
    // The name of the constraint in a warning on its big-M.
    _current_constraint_text = prefix;
    if (node.is_dict() && node.get("label").is_str()) _current_constraint_text = node.get("label").as_str();
    _current_line = node.is_dict() ? node.get("lineno") : Value();
    if (_current_line.truthy()) _current_constraint_text += " (line " + _current_line.str() + ")";
    _big_m_warned = false;
    at_line_of(node, [&] { _generate_single_constraint(node, prefix, {}); });
  }
  _current_constraint_text.clear();
  _current_line = Value();
  _big_m_warned = false;
  _add_code_line("");
}

void GurobiCodeGenerator::_generate_single_constraint(const Value& node, const std::string& prefix,
                                                      const Iterators& its) {
  Restore<std::optional<std::string>> restore(_active_label_name_expr);
  if (node.is_dict() && node.contains("label") && (!_active_label_name_expr || _active_label_name_expr->empty()))
    _active_label_name_expr = literal(node.at("label"));
  const Value& type = key(node, "type");
  auto it = type.is_str() ? constraint_handlers().find(type.as_str()) : constraint_handlers().end();
  if (it == constraint_handlers().end())
    throw NotImplementedError("Constraint type '" + plain_text(type) +
                              "' is not supported by the Gurobi code generator.");
  (this->*(it->second))(node, prefix, its);
}

std::string GurobiCodeGenerator::_format_name_expr(const std::string& base_prefix, const std::string& suffix) const {
  if (_active_label_name_expr && !_active_label_name_expr->empty()) {
    if (suffix.empty()) return *_active_label_name_expr;
    return "(" + *_active_label_name_expr + " + " + literal(std::string_view(suffix)) + ")";
  }
  return literal(std::string_view(base_prefix + suffix));
}

std::string GurobiCodeGenerator::_compute_label_expr(const Value& label_template) const {
  if (!label_template.is_dict())
    throw TypeError("A label template must be a mapping, not " + label_template.type_name() + ".");
  const Value base = label_template.contains("name") ? label_template.at("name") : Value("ct");
  const Value names = label_template.get("iterators");
  if (!names.is_sequence() || names.size() == 0) return literal(base);
  std::vector<std::string> vars;
  for (const Value& n : names.items()) {
    if (!n.is_str()) throw TypeError("sequence item: expected str instance, " + n.type_name() + " found");
    vars.push_back(_script_name(n));
  }
  return "(" + literal(base) + " + '[' + ','.join(str(v) for v in [" + join(vars, ", ") + "]) + ']')";
}

// ---- comparison constraints

// Whether an expression takes whole values only: integer and boolean variables, whole numbers
// and data, loop variables over ranges, comparisons, and sums and products of such.
bool GurobiCodeGenerator::_whole_valued(const Value& top, const Iterators& its) const {
  auto whole_number = [](double d) { return std::isfinite(d) && d == std::floor(d); };
  // The loop variables that stand for whole numbers: those running over ranges.
  Iterators whole_vars;
  for (const auto& [name, text] : _active_iterator_ranges)
    if (in(its, name) && text.starts_with("range(")) whole_vars.push_back(name);
  std::function<bool(const Value&, const Iterators&)> rec = [&](const Value& node, const Iterators& wv) -> bool {
    const std::string k = kind_of(node);
    if (k == "number") {
      const Value v = node.get("value");
      return v.is_number() && whole_number(v.as_float());
    }
    if (k == "boolean_literal") return true;
    if (k == "name" || k == "indexed_name") {
      const Value n = k == "name" ? node.get("value") : node.get("name");
      if (k == "name" && n.is_str() && in(wv, n.as_str())) return true;
      if (k == "name" && n.is_str() && in(its, n.as_str())) return false;
      const Value decl = _find_declaration_by_name(n);
      const std::string dk = kind_of(decl);
      if (dk == "dvar" || dk == "dvar_indexed") {
        const Value t = decl.get("var_type");
        return t == Value("boolean") || t == Value("int") || t == Value("int+");
      }
      if (!dk.starts_with("parameter_")) return false;
      const Value* v = data_dict.find(n);
      if (!v) return false;
      bool all = true;
      std::function<void(const Value&)> visit = [&](const Value& x) {
        if (!all) return;
        if (x.is_number())
          all = whole_number(x.as_float());
        else if (x.is_dict())
          for (const auto& [kk, item] : x.entries()) visit(item);
        else if (x.is_sequence())
          for (const Value& item : x.items()) visit(item);
        else
          all = false;
      };
      visit(*v);
      return all;
    }
    if (is_comparison(node)) return true;
    if (k == "parenthesized_expression") return rec(node.get("expression"), wv);
    if (k == "uminus") return rec(node.get("value"), wv);
    if (k == "binop") {
      const Value op = node.get("op");
      if (!(op == Value("+") || op == Value("-") || op == Value("*"))) return false;
      return rec(node.get("left"), wv) && rec(node.get("right"), wv);
    }
    if (k == "sum") {
      Iterators inner = wv;
      const Value its_v = node.get("iterators");
      for (const Value& it : its_v.is_sequence() ? its_v.items() : std::vector<Value>{}) {
        const std::string rk = kind_of(it.get("range"));
        const Value var = it.get("iterator");
        if (var.is_str() && (rk == "range_specifier" || rk == "named_range")) inner.push_back(var.as_str());
      }
      return rec(node.get("expression"), inner);
    }
    return false;
  };
  return rec(top, whole_vars);
}

bool GurobiCodeGenerator::is_bool_dvar_node(const Value& node) const {
  const Value decl = _declaration_of_reference(node);
  return decl.is_dict() && decl.get("var_type") == Value("boolean");
}

void GurobiCodeGenerator::_constraint_constraint(const Value& node, const std::string& prefix,
                                                 const Iterators& its) {
  Value op_v = key(node, "op");
  Value left_node = key(node, "left");
  Value right_node = key(node, "right");
  Value L = unwrap_parens(left_node), R = unwrap_parens(right_node);
  auto is_true = [](const Value& n) {
    if (kind_of(n) != "boolean_literal") return false;
    const Value v = n.get("value");
    return v.is_bool() && v.as_bool();
  };
  // and, or, not compared with a truth value: the expression's binary is fixed.
  for (const auto& [logic, other] : {std::pair<const Value&, const Value&>{L, R}, {R, L}}) {
    const std::string lk = kind_of(logic);
    if (op_v == Value("==") && (lk == "and" || lk == "or" || lk == "not") && kind_of(other) == "boolean_literal" &&
        other.get("value").is_bool()) {
      _emit_logical_constraint(logic, other.get("value").as_bool(), prefix, its);
      return;
    }
  }
  // A comparison stated false is its negation; two truth values stated equal or different tie
  // their binaries.
  auto is_false = [](const Value& n) {
    if (kind_of(n) != "boolean_literal") return false;
    const Value v = n.get("value");
    return v.is_bool() && !v.as_bool();
  };
  if (op_v == Value("==") || op_v == Value("!=")) {
    const bool eq = op_v == Value("==");
    for (const auto& [cmp, lit] : {std::pair<const Value&, const Value&>{L, R}, {R, L}}) {
      if (!is_comparison(cmp) || !(is_true(lit) || is_false(lit))) continue;
      if (eq == is_true(lit)) {
        op_v = key(cmp, "op");
      } else {
        static const std::unordered_map<std::string, std::string> negation = {
            {"<=", ">"}, {">=", "<"}, {"<", ">="}, {">", "<="}, {"==", "!="}, {"!=", "=="}};
        op_v = Value(negation.at(key(cmp, "op").as_str()));
      }
      Value l = key(cmp, "left"), r = key(cmp, "right");
      Value stated = Value::dict({{"type", "constraint"}, {"op", op_v}, {"left", l}, {"right", r}});
      if (node.contains("label")) stated.set("label", node.at("label"));
      _constraint_constraint(stated, prefix, its);
      return;
    }
    if (is_comparison(L) && is_comparison(R) && _expr_depends_on_decision_var(node)) {
      const std::string a = _reify_scoped_comparison(L, its);
      const std::string b = _reify_scoped_comparison(R, its);
      _add_code_line("model.addConstr(" + a + (eq ? " == " + b : " + " + b + " == 1") +
                     ", name=" + _format_name_expr(prefix) + ")");
      return;
    }
  }
  if (op_v == Value("==") && is_true(R) && is_comparison(L)) {
    op_v = key(L, "op");
    left_node = key(L, "left");
    right_node = key(L, "right");
  } else if (op_v == Value("==") && is_true(L) && is_comparison(R)) {
    op_v = key(R, "op");
    left_node = key(R, "left");
    right_node = key(R, "right");
  }
  L = unwrap_parens(left_node);
  R = unwrap_parens(right_node);
  const std::string op = plain_text(op_v);
  const bool non_strict = op == "==" || op == "<=" || op == ">=";

  if (non_strict && is_bool_dvar_node(left_node) && is_comparison(R)) {
    const std::string var = plain_text(_traverse_expression(left_node, its));
    const std::string truth = _reify_scoped_comparison(R, its);
    _add_code_line("model.addConstr(" + var + " " + op + " " + truth + ", name=" + _format_name_expr(prefix) + ")");
    return;
  }
  if (non_strict && is_bool_dvar_node(right_node) && is_comparison(L)) {
    const std::string var = plain_text(_traverse_expression(right_node, its));
    const std::string truth = _reify_scoped_comparison(L, its);
    _add_code_line("model.addConstr(" + truth + " " + op + " " + var + ", name=" + _format_name_expr(prefix) + ")");
    return;
  }
  if (cardinality_case(op, left_node, right_node, prefix, its)) return;
  if (op == "==" && reified_cardinality_case(left_node, right_node, prefix, its)) return;
  if (op == "!=") {
    not_equal_case(left_node, right_node, prefix, its);
    return;
  }
  const std::string left = plain_text(_traverse_expression(left_node, its));
  const std::string right = plain_text(_traverse_expression(right_node, its));
  static const std::unordered_set<std::string> row_ops = {"==", "<=", ">=", "<", ">"};
  if (!row_ops.count(op))
    throw NotImplementedError("Operator " + str_repr(op) + " is not supported by the Gurobi code generator.");
  if (op == "<" || op == ">") {
    // The solver takes no strict rows: a whole-valued row moves by the integer step, any other
    // by a small margin.
    const bool whole = _whole_valued(left_node, its) && _whole_valued(right_node, its);
    const std::string step = whole ? "1" : number_text(STRICT_EPS);
    const std::string row = op == "<" ? left + " <= " + right + " - " + step : left + " >= " + right + " + " + step;
    _add_code_line("model.addConstr(" + row + ", name=" + _format_name_expr(prefix) + ")");
    return;
  }
  _add_code_line("model.addConstr(" + left + " " + op + " " + right + ", name=" + _format_name_expr(prefix) + ")");
}

// The record of a sum of comparisons translated at this point (translating it when needed).
// Translation errors pass on: a half-translated count must not leave a block behind.
const ComparisonSum* GurobiCodeGenerator::translate_sum_for_record(const Value& sum_node, const Iterators& its) {
  const void* id = static_cast<const void*>(&sum_node.entries());
  auto it = _comparison_sum_meta.find(id);
  if (it == _comparison_sum_meta.end() || _local_sums.count(id)) {
    _comparison_sum_meta.erase(id);
    _local_sums.erase(id);
    _traverse_expression(sum_node, its);
    it = _comparison_sum_meta.find(id);
  }
  return it == _comparison_sum_meta.end() ? nullptr : &it->second;
}

bool GurobiCodeGenerator::cardinality_case(const std::string& op, const Value& left_node, const Value& right_node,
                                           const std::string& prefix, const Iterators& its) {
  if (!(op == ">" || op == ">=" || op == "==" || op == "<=" || op == "<")) return false;
  if (kind_of(right_node) != "number") return false;
  const Value sum_node = unwrap_parens(left_node);
  if (kind_of(sum_node) != "sum" || !is_comparison(unwrap_parens(sum_node.get("expression")))) return false;
  const Value k_val = right_node.get("value");
  if (!k_val.is_number()) throw TypeError("A number node holds " + k_val.repr() + ", not a number.");
  const Value bound = count_bound(k_val, op);
  const ComparisonSum* meta = translate_sum_for_record(sum_node, its);
  if (!meta) return false;
  const std::string list = _comparison_sum_accessors(*meta, its).first;
  const std::string rel = (op == ">" || op == ">=") ? ">=" : op == "==" ? "==" : "<=";
  _add_code_line("model.addConstr(gp.quicksum(" + list + ") " + rel + " " + plain_text(bound) +
                 ", name=" + _format_name_expr(prefix, "_card") + ")");
  return true;
}

bool GurobiCodeGenerator::reified_cardinality_case(const Value& left_node, const Value& right_node,
                                                   const std::string& prefix, const Iterators& its) {
  if (!right_node.is_dict()) return false;
  const Value r = unwrap_parens(right_node);
  if (!r.is_dict()) return false;
  for (const char* form : {"constraint", "binop"}) {
    if (kind_of(r) != form) continue;
    const Value inner_op = r.get("op");
    if (!(inner_op == Value(">=") || inner_op == Value(">"))) continue;
    const Value rl = r.get("left"), rr = r.get("right");
    if (!rl.is_dict() || !rr.is_dict() || kind_of(rr) != "number") continue;
    const Value sum_node = unwrap_parens(rl);
    if (kind_of(sum_node) != "sum") continue;
    const Value k = count_bound(key(rr, "value"), inner_op.as_str() == ">" ? ">" : ">=");
    const ComparisonSum* meta = translate_sum_for_record(sum_node, its);
    const std::string lk = kind_of(left_node);
    if (!meta || !(lk == "name" || lk == "indexed_name")) continue;
    auto [list, len] = _comparison_sum_accessors(*meta, its);
    const std::string bin = plain_text(_traverse_expression(left_node, its));
    const std::string kt = plain_text(k);
    _add_code_line(std::string(form == std::string("constraint") ? "# Reified cardinality: "
                                                                 : "# Reified cardinality (binop): ") +
                   bin + " == (sum(comparisons) >= " + kt + ")");
    const std::string len_text = len && !len->empty() ? *len : "len(" + list + ")";
    _add_code_line("model.addConstr(" + kt + " * " + bin + " - gp.quicksum(" + list +
                   ") <= 0, name=" + _format_name_expr(prefix, "_reif_card1") + ")");
    _add_code_line("model.addConstr(gp.quicksum(" + list + ") - (" + kt + "-1) - (" + len_text + " - " + kt +
                   " + 1) * " + bin + " <= 0, name=" + _format_name_expr(prefix, "_reif_card2") + ")");
    return true;
  }
  return false;
}

void GurobiCodeGenerator::not_equal_case(const Value& left_node, const Value& right_node, const std::string& prefix,
                                         const Iterators& its) {
  const std::string left = plain_text(_traverse_expression(left_node, its));
  const std::string right = plain_text(_traverse_expression(right_node, its));
  if (is_bool_dvar_node(left_node) && is_bool_dvar_node(right_node)) {
    _add_code_line("model.addConstr(" + left + " + " + right + " == 1, name=" + literal(prefix + "_xor") + ")");
    return;
  }
  const std::string flag = "neq_flag_" + prefix;
  if (its.empty())
    _add_code_line(flag + " = model.addVar(vtype=GRB.BINARY, name=" + literal(flag) + ")");
  else
    _add_code_line(flag + " = model.addVar(vtype=GRB.BINARY)");
  std::optional<double> derived;
  const auto [lL, lU] = _linear_bounds_safe(left_node);
  const auto [rL, rU] = _linear_bounds_safe(right_node);
  if (lL && lU && rL && rU) derived = std::max({1.0 + (*rU - *lL), 1.0 + (*lU - *rL), 1.0});
  const double M = _big_m_or_default(derived);
  const std::string m = plain_text(Value(M));
  _add_code_line("model.addConstr(" + left + " - " + right + " + " + m + " * " + flag +
                 " >= 1, name=" + _format_name_expr(prefix, "_neq1") + ")");
  _add_code_line("model.addConstr(" + right + " - " + left + " + " + m + " * (1 - " + flag +
                 ") >= 1, name=" + _format_name_expr(prefix, "_neq2") + ")");
}

// ---- forall loops

std::string GurobiCodeGenerator::_forall_range_expr(const Value& rng, const Iterators& its) {
  return range_text(rng, its, "forall");
}

std::pair<std::vector<std::string>, std::vector<std::string>> GurobiCodeGenerator::_active_scope_iterators(
    const Iterators& its, const std::vector<std::string>& local_loop_vars) const {
  std::vector<std::string> vars, ranges;
  for (const auto& [name, text] : _active_iterator_ranges) {
    if (std::find(local_loop_vars.begin(), local_loop_vars.end(), name) != local_loop_vars.end()) continue;
    if (!in(its, name)) continue;
    vars.push_back(name);
    ranges.push_back(text);
  }
  return {vars, ranges};
}

std::string GurobiCodeGenerator::_construct_loop_header(const std::vector<std::string>& loop_vars,
                                                        const std::vector<std::string>& loop_ranges) {
  if (loop_vars.size() == 1) return "for " + loop_vars[0] + " in " + loop_ranges[0] + ":";
  _add_code_line("import itertools  # needed for multi-index forall");
  return "for " + join(loop_vars, ", ") + " in itertools.product(" + join(loop_ranges, ", ") + "):";
}

// Loop headers over the variables, the level raised once per header. A range that reads an
// earlier variable cannot stand in one product: such loops are written nested, one per variable.
void GurobiCodeGenerator::_open_loops(const std::vector<std::string>& vars, const std::vector<std::string>& ranges) {
  bool dependent = false;
  for (size_t k = 1; k < vars.size() && !dependent; ++k)
    for (size_t e = 0; e < k && !dependent; ++e) dependent = mentions_word(ranges[k], vars[e]);
  if (!dependent) {
    _add_code_line(_construct_loop_header(vars, ranges));
    indent_level += 1;
    return;
  }
  for (size_t k = 0; k < vars.size(); ++k) {
    _add_code_line("for " + vars[k] + " in " + ranges[k] + ":");
    indent_level += 1;
  }
}

void GurobiCodeGenerator::_constraint_forall_constraint(const Value& node, const std::string& prefix,
                                                        const Iterators& its) {
  const Value& iterators = key(node, "iterators");
  const Value index_constraint = node.get("index_constraint");
  std::vector<std::string> loop_vars, loop_ranges;
  for (const Value& it : iterators.items()) {
    const Value& name = key(it, "iterator");
    const Value& rng = key(it, "range");
    loop_vars.push_back(_script_name(name));
    loop_ranges.push_back(_forall_range_expr(rng, its));
  }
  if (loop_vars.empty()) throw ValueError("Forall constraint node has no iterators.");
  // The level, the active ranges and the loop depth are back as they were on every way out.
  Restore<int> indent(indent_level);
  Restore<RangeScope> ranges(_active_iterator_ranges);
  Restore<int> depth(_materialized_loop_depth);
  Restore<std::vector<std::string>> written(_materialized_loop_vars);
  _open_loops(loop_vars, loop_ranges);
  Iterators new_iterators = its;
  for (const auto& v : loop_vars)
    if (!in(new_iterators, v)) new_iterators.push_back(v);
  extend_scope(_active_iterator_ranges, loop_vars, loop_ranges);
  Restore<std::vector<std::string>> guarded(_guarded_loop_vars);
  if (!index_constraint.is_none()) {
    _add_code_line("if " + plain_text(_emit_index_condition(index_constraint, new_iterators)) + ":");
    indent_level += 1;
    for (const auto& v : loop_vars) _guarded_loop_vars.push_back(v);
  }
  _materialized_loop_depth += 1;
  for (const auto& v : loop_vars) _materialized_loop_vars.push_back(v);
  _emit_forall_inner_constraints(node, prefix, loop_vars, new_iterators);
}

void GurobiCodeGenerator::_emit_forall_inner_constraints(const Value& node, const std::string& prefix,
                                                         const std::vector<std::string>& loop_vars,
                                                         const Iterators& new_iterators) {
  const std::string base = prefix + "_" + join(loop_vars, "_");
  auto with_label_context = [&](const Value& child, const std::string& child_prefix) {
    Restore<std::optional<std::string>> restore(_active_label_name_expr);
    if (child.is_dict() && child.contains("label_template"))
      _active_label_name_expr = _compute_label_expr(child.at("label_template"));
    _generate_single_constraint(child, child_prefix, new_iterators);
  };
  if (node.contains("constraint")) {
    with_label_context(node.at("constraint"), base);
  } else if (node.contains("constraints")) {
    size_t i = 0;
    for (const Value& inner : node.at("constraints").items()) with_label_context(inner, base + "_" + std::to_string(i++));
  } else {
    throw ValueError("Forall constraint node missing 'constraint' or 'constraints' key.");
  }
}

// ---- index conditions

Value GurobiCodeGenerator::_emit_index_condition(const Value& node, const Iterators& its) {
  if (!node.is_dict()) return Value(literal(node));
  const std::string k = kind_of(node);
  auto sub = [&](const char* key_name) { return plain_text(_emit_index_condition(node.get(key_name), its)); };
  if (k == "boolean_literal") return Value(node.get("value").truthy() ? "True" : "False");
  if (k == "number") return Value(plain_text(node.get("value")));
  if (k == "string_literal") return Value(literal(node.get("value")));
  if (k == "name") {
    const Value v = node.get("value");
    if (v.is_str() && in(its, v.as_str())) return v;
    return v.is_none() ? v : Value(_script_name(v));
  }
  if (k == "indexed_name") {
    const std::string dk = kind_of(_find_declaration_by_name(node.get("name")));
    if (dk == "dvar" || dk == "dvar_indexed") throw ValueError("Index constraint may not reference decision variables.");
    return _expr_indexed_name(node, its, false);
  }
  if (k == "parenthesized_expression") return Value("(" + sub("expression") + ")");
  if (k == "not") return Value("(not (" + sub("value") + "))");
  if (k == "and" || k == "or") {
    const std::string l = sub("left");
    // The right side is not evaluated for every index.
    Restore<std::vector<std::string>> guarded(_guarded_loop_vars);
    for (const auto& v : its) _guarded_loop_vars.push_back(v);
    const std::string r = sub("right");
    return Value("((" + l + ") " + k + " (" + r + "))");
  }
  if (k == "binop") {
    const std::string l = sub("left");
    const std::string r = sub("right");
    static const std::unordered_set<std::string> ops = {"+", "-", "*", "/", "==", "!=", "<=", ">=", "<", ">"};
    const Value op = node.get("op");
    if (!op.is_str() || !ops.count(op.as_str()))
      throw NotImplementedError("Operator " + op.repr() + " is not supported by the Gurobi code generator.");
    return Value("(" + l + " " + op.as_str() + " " + r + ")");
  }
  if (k == "sum") {
    Iterators local = its;
    std::vector<std::string> gens;
    const Value iterators = node.get("iterators");
    for (const Value& it : iterators.is_sequence() ? iterators.items() : std::vector<Value>{}) {
      const Value& name = key(it, "iterator");
      const Value& rng = key(it, "range");
      const std::string var = _script_name(name);
      gens.push_back("for " + var + " in " + _forall_range_expr(rng, local));
      if (!in(local, var)) local.push_back(var);
    }
    // The counted expression sees the sum's own loop variables.
    const std::string counted = plain_text(_emit_index_condition(node.get("expression"), local));
    std::string guard;
    const Value filter = node.get("index_constraint");
    if (!filter.is_none()) guard = " if " + plain_text(_emit_index_condition(filter, local));
    return Value("sum((1 if (" + counted + ") else 0) " + join(gens, " ") + guard + ")");
  }
  return _traverse_expression(node, its, true);
}

}  // namespace tessel::gurobi
