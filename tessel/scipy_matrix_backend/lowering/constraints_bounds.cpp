// Column bounds from single-variable constraints, auxiliary binaries and big-M values.
#include <algorithm>
#include <cmath>
#include <functional>

#include "tessel/model_tree/iteration_limit.h"
#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using model_tree::lookup;
using model_tree::type_of;

namespace {


// The node, under parentheses, is a truth value of decision variables or a logical operator.
bool holds_truth_value(const Value& node) {
  const Value& e = model_tree::unwrap_parens(node);
  const std::string_view t = type_of(e);
  if (t == "and" || t == "or" || t == "not" || t == "implies" || t == "constraint") return true;
  return t == "binop" && model_tree::is_text(e.get(kw::sem_type), "boolean");
}

}  // namespace

void SciPyCSCCodeGenerator::_tighten_bounds_from_constraints(std::vector<ColumnBounds>& bounds,
                                                             const std::vector<std::string>& /*var_names*/,
                                                             const ColumnIndex& var_indices,
                                                             const Value& constraints) {
  // New sides are floats, kept beside the table until the end: the table itself reads as it was
  // while the constraints are walked.
  const size_t n = bounds.size();
  std::vector<double> new_lo(n), new_hi(n);
  std::vector<uint8_t> set(n, 0);  // 1: new_lo holds the lower side, 2: new_hi the upper
  auto update_bounds = [&](std::optional<int64_t> idx, const std::string& op, std::optional<double> val) {
    if (!idx || !val || *idx < 0 || static_cast<size_t>(*idx) >= n) return;
    auto i = static_cast<size_t>(*idx);
    const ColumnBound& lo0 = bounds[i].first;
    const ColumnBound& hi0 = bounds[i].second;
    auto lower = [&](auto pred) {
      const bool open = !(set[i] & 1) && lo0.is_none();
      if (open || pred((set[i] & 1) ? new_lo[i] : lo0.as_float())) {
        new_lo[i] = *val;
        set[i] |= 1;
      }
    };
    auto upper = [&](auto pred) {
      const bool open = !(set[i] & 2) && hi0.is_none();
      if (open || pred((set[i] & 2) ? new_hi[i] : hi0.as_float())) {
        new_hi[i] = *val;
        set[i] |= 2;
      }
    };
    if (op == ">=") {
      lower([&](double lo) { return *val > lo; });
    } else if (op == "<=") {
      upper([&](double hi) { return *val < hi; });
    } else if (op == "==") {
      // Fixes the column inside its domain; outside it the bounds cross (infeasible) instead of
      // widening the declared domain.
      lower([&](double lo) { return *val >= lo; });
      upper([&](double hi) { return *val <= hi; });
    }
  };
  auto column = [&](const std::string& key) -> std::optional<int64_t> {
    auto it = var_indices.find(key);
    if (it == var_indices.end()) return std::nullopt;
    return it->second;
  };

  // A side that names a decision variable.
  auto states_column_bound = [&](const Value& side) {
    const std::string_view t = type_of(side);
    if (t != "name" && t != "indexed_name") return false;
    const std::string_view dk = type_of(_find_decl(side.at(t == "name" ? kw::value : kw::name)));
    return dk == "dvar" || dk == "dvar_indexed";
  };
  // A constraint that may state a single-variable bound, directly or in a nested forall.
  std::function<bool(const Value&)> may_state_bound = [&](const Value& c) -> bool {
    const std::string_view t = type_of(c);
    if (t == "constraint") return states_column_bound(c.get(kw::left)) || states_column_bound(c.get(kw::right));
    if (t != "forall_constraint") return false;
    if (c.contains(kw::constraint)) return may_state_bound(c.at(kw::constraint));
    Value cs = lookup(c, kw::constraints);
    return cs.is_list() && std::any_of(cs.items().begin(), cs.items().end(), may_state_bound);
  };

  // The column of a variable reference under env; nothing where it names none.
  auto column_of_reference = [&](const Value& ref, const Value& env) -> std::optional<int64_t> {
    const Value& lt = ref.at(kw::type);
    if (lt.is_str() && lt.as_str() == "name") {
      const Value& ident = ref.at(kw::value);
      if (!ident.is_str() || env.find(ident)) return std::nullopt;
      return column(ident.as_str());
    }
    if (!(lt.is_str() && lt.as_str() == "indexed_name")) return std::nullopt;
    try {
      return column(_multi_indexed_var_name(ref, env));
    } catch (const PyError&) {
    }
    // Second way, errors not caught: the same reference fails the lowering anyway.
    std::vector<Value> idx_vals;
    for (const Value& dim : ref.at(kw::dimensions).items()) {
      const Value& dt = dim.at(kw::type);
      std::string t = dt.is_str() ? dt.as_str() : std::string();
      Value v;
      if (t == "name_reference_index") {
        const Value* bound = env.find(dim.at(kw::name));
        v = bound ? *bound : Value();
      } else if (t == "number_literal_index") {
        v = dim.at(kw::value);
      } else {
        v = _eval_index_expr(dim, env).constant;
      }
      if (v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::trunc(v.as_float()) &&
          std::fabs(v.as_float()) < 9e15)
        v = Value(static_cast<int64_t>(v.as_float()));
      idx_vals.push_back(v);
    }
    LookupResult r = _lookup_var_or_param(ref.at(kw::name), Value::list_of(idx_vals), env);
    if (r.is_variable && r.value_or_varname.is_str()) return column(r.value_or_varname.as_str());
    return std::nullopt;
  };

  // "v op e" or "e op v" with v a variable and e ground under env bounds v's column.
  auto tighten_simple_constraint = [&](const Value& constr, const Value& env) {
    const Value& op_v = constr.at(kw::op);
    std::string op = op_v.is_str() ? op_v.as_str() : std::string();
    if (op != "<=" && op != ">=" && op != "==") return;
    for (const bool var_left : {true, false}) {
      const Value& var = constr.at(var_left ? kw::left : kw::right);
      const Value& other = constr.at(var_left ? kw::right : kw::left);
      if (!states_column_bound(var)) continue;
      // A truth value on the other side (a comparison, a logical operator) is a column to be,
      // never a constant: evaluating it here would also create its auxiliary column.
      if (holds_truth_value(other)) return;
      std::optional<double> value;
      try {
        LinearForm f = _eval_expr(other, env);
        if (f.coeffs.empty() && f.aux_var.is_none() && !f.symbolic && f.constant.is_number())
          value = f.constant.as_float();
      } catch (const PyError&) {
      }
      if (!value) continue;
      const std::string side = op == "==" ? op : ((op == ">=") == var_left ? ">=" : "<=");
      update_bounds(column_of_reference(var, env), side, value);
      return;
    }
  };

  std::function<void(const Value&, const Value&)> tighten_constraint;

  // Every forall that runs, over any range or set, bounds its columns; one whose domain or filter
  // cannot be read here bounds nothing (the lowering reports it).
  auto tighten_forall_constraint = [&](const Value& constr, const Value& env_in) {
    Value env = env_in.is_dict() ? env_in : Value::dict();
    Value iterators = lookup(constr, kw::iterators);
    if (!iterators.is_list() || iterators.size() == 0) return;
    std::vector<Value> inner;
    if (constr.contains(kw::constraint)) inner.push_back(constr.at(kw::constraint));
    else if (Value cs = lookup(constr, kw::constraints); cs.is_list()) inner = cs.items();
    if (std::none_of(inner.begin(), inner.end(), [&](const Value& c) { return may_state_bound(c); })) return;
    Value filter = lookup(constr, kw::index_constraint);
    try {
      _for_each_iteration(iterators, env, [&](const Value& env_snapshot, const std::vector<Value>&) {
        const Value env2 = env_snapshot.copy();
        if (!filter.is_none()) {
          // A filter that cannot be decided here tightens nothing: bounds are only a head start.
          try {
            LinearForm f = _eval_expr(filter, env2);
            if (!(f.coeffs.empty() && !f.symbolic && f.constant.truthy())) return;
          } catch (const PyError&) {
            return;
          }
        }
        for (const Value& c : inner) tighten_constraint(c, env2);
      });
    } catch (const PyError&) {
    }
  };

  tighten_constraint = [&](const Value& constr, const Value& env_in) {
    Value env = env_in.is_dict() ? env_in : Value::dict();
    const Value& type = constr.at(kw::type);
    if (!type.is_str()) return;
    if (type.as_str() == "constraint") tighten_simple_constraint(constr, env);
    else if (type.as_str() == "forall_constraint") tighten_forall_constraint(constr, env);
  };

  if (constraints.is_list())
    for (const Value& node : constraints.items()) tighten_constraint(node, Value::dict());

  for (size_t i = 0; i < n; ++i) {
    if (set[i] & 1) bounds[i].first = ColumnBound::of_float(new_lo[i]);
    if (set[i] & 2) bounds[i].second = ColumnBound::of_float(new_hi[i]);
  }
}

ColumnId SciPyCSCCodeGenerator::_ensure_aux_binary(const std::string& base_name) {
  // The first free name of base, base_1, base_2, ...: columns are never taken away, so the probe
  // of the next call for the same base starts after the name this one takes.
  int64_t& start = aux_probe_start_[base_name];
  std::string name = start == 0 ? base_name : base_name + "_" + std::to_string(start);
  int64_t i = start;
  while (var_indices.count(name)) name = base_name + "_" + std::to_string(++i);
  start = i + 1;
  const ColumnId col = static_cast<ColumnId>(var_names.size());
  var_indices[name] = col;
  var_names.push_back(name);
  bounds.push_back(binary_bounds());
  integrality.push_back(1);
  has_integrality = true;
  c.push_back(0.0);
  if (!aux_created) aux_created.emplace();
  aux_created->push_back(name);
  return col;
}

double SciPyCSCCodeGenerator::_big_m_for_comparison(const Value& comp, const Value& env) {
  // One big-M rule: the one the constraint lowering uses.
  ConstraintBuild build(*this);
  return build._big_m_for_comparison(comp, env);
}

}  // namespace tessel::scipy
