// The services of implications and reification that the expression and constraint emitters use.
// Comparisons of decision variables used as 0/1 values, implications and interval bounds are not
// lowered yet: they end with "not supported" errors, and the entry points below are where their
// lowering goes.
#include <string>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/script_text.h"

namespace tessel::gurobi {

namespace {

void collect_bounds(const Value& node, Value& lbs, Value& ubs) {
  const std::string k = kind_of(node);
  if (k == "forall_constraint") {
    if (const Value* c = node.find("constraint")) collect_bounds(*c, lbs, ubs);
    if (const Value* cs = node.find("constraints"); cs && cs->is_sequence())
      for (const Value& c : cs->items()) collect_bounds(c, lbs, ubs);
    return;
  }
  if (k != "constraint") return;
  const Value op = node.get("op");
  if (!(op == Value(">=") || op == Value("<=") || op == Value("=="))) return;
  auto var_name = [](const Value& n) {
    const std::string vk = kind_of(n);
    return vk == "name" ? n.get("value") : vk == "indexed_name" ? n.get("name") : Value();
  };
  const Value l = node.get("left"), r = node.get("right");
  Value var = var_name(l), number;
  std::string rel = op.as_str();
  if (!var.is_none() && kind_of(r) == "number") {
    number = r.get("value");
  } else if (kind_of(l) == "number" && !(var = var_name(r)).is_none()) {
    number = l.get("value");
    rel = rel == ">=" ? "<=" : rel == "<=" ? ">=" : rel;
  } else {
    return;
  }
  if (!number.is_number() || !var.is_str()) return;
  if (rel == ">=" || rel == "==") lbs.set(var, number);
  if (rel == "<=" || rel == "==") ubs.set(var, number);
}

}  // namespace

void GurobiCodeGenerator::_collect_variable_bounds(const Value& constraints) {
  if (_collected_lbs.is_none()) {
    _collected_lbs = Value::dict();
    _collected_ubs = Value::dict();
  }
  for (const Value& c : constraints.items()) collect_bounds(c, _collected_lbs, _collected_ubs);
}

std::string GurobiCodeGenerator::_reify_scoped_comparison(const Value& comp_node, const Iterators& its) {
  const Value node = unwrap_paren(comp_node);
  if (!is_comparison(node)) return plain_text(_traverse_expression(node, its));
  key(node, "left");
  key(node, "right");
  if (!_expr_depends_on_decision_var(node))
    return "(1 if (" + plain_text(_emit_index_condition(node, its)) + ") else 0)";
  const std::string left = plain_text(_traverse_expression(node.at("left"), its));
  const std::string right = plain_text(_traverse_expression(node.at("right"), its));
  _comparison_expr_counter += 1;
  const std::string aux = "_cmp_expr_" + std::to_string(_comparison_expr_counter);
  // The rows come before the declaration line so that a refusal leaves nothing behind.
  const std::string rows = _emit_reify_comparison(node.at("left"), node.at("right"), left, right,
                                                  plain_text(node.at("op")), aux);
  _add_code_line(aux + " = model.addVar(vtype=GRB.BINARY)");
  _add_code_lines(rows);
  return aux;
}

std::string GurobiCodeGenerator::_emit_reify_comparison(const Value&, const Value&, const std::string& left_expr,
                                                        const std::string& right_expr, const std::string& op,
                                                        const std::string&) {
  throw NotImplementedError("A comparison of decision variables used as a 0/1 value (" + left_expr + " " + op + " " +
                            right_expr + ") is not supported by the Gurobi code generator.");
}

std::pair<std::string, std::optional<std::string>> GurobiCodeGenerator::_comparison_sum_accessors(
    const ComparisonSum& meta, const Iterators& its) const {
  if (!meta.scope_vars.empty()) {
    const std::string k = _format_scope_key_expr(meta.scope_vars, its);
    std::optional<std::string> len;
    if (meta.len_name) len = *meta.len_name + "[" + k + "]";
    return {meta.list_name + "[" + k + "]", len};
  }
  return {meta.list_name, meta.len_var};
}

std::string GurobiCodeGenerator::_format_scope_key_expr(const std::vector<std::string>& scope_vars,
                                                        const Iterators&) const {
  // Every loop variable stands for itself in the script.
  if (scope_vars.size() == 1) return "(" + scope_vars[0] + ",)";
  return "(" + join(scope_vars, ", ") + ")";
}

std::pair<std::optional<double>, std::optional<double>> GurobiCodeGenerator::_linear_bounds_safe(const Value&) const {
  return {std::nullopt, std::nullopt};
}

void GurobiCodeGenerator::_constraint_implication_constraint(const Value&, const std::string&, const Iterators&) {
  throw NotImplementedError("Constraint type 'implication_constraint' is not supported by the Gurobi code generator.");
}

}  // namespace tessel::gurobi
