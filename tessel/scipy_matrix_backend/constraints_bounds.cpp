// Column bounds from single-variable constraints, auxiliary binaries and big-M values.
#include <algorithm>
#include <cmath>
#include <functional>

#include "tessel/model_tree/iteration_limit.h"
#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/constraints_build.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using model_tree::lookup;
using model_tree::type_of;

namespace {


// A bound taken from a range node's start/end: the literal's value, else the node itself.
Value literal_of(const Value& node) {
  if (node.is_dict() && node.contains(kw::value)) return node.at(kw::value);
  return node;
}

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

  auto tighten_simple_constraint = [&](const Value& constr, const Value& env) {
    const Value& left = constr.at(kw::left);
    const Value& right = constr.at(kw::right);
    const Value& op_v = constr.at(kw::op);
    std::string op = op_v.is_str() ? op_v.as_str() : std::string();
    std::optional<double> rhs;
    // A truth value on the right (a comparison, a logical operator) is a column to be, never a
    // constant: evaluating it here would also create its auxiliary column.
    if (!holds_truth_value(right)) {
      try {
        LinearForm f = _eval_expr(right, env);
        if (f.coeffs.empty() && f.aux_var.is_none() && !f.symbolic && f.constant.is_number())
          rhs = f.constant.as_float();
      } catch (const PyError&) {
      }
    }
    const Value& lt = left.at(kw::type);
    if (lt.is_str() && lt.as_str() == "name") {
      const Value& ident = left.at(kw::value);
      update_bounds(ident.is_str() ? column(ident.as_str()) : std::nullopt, op, rhs);
      return;
    }
    if (!(lt.is_str() && lt.as_str() == "indexed_name")) return;
    std::string key;
    bool resolved = false;
    try {
      key = _multi_indexed_var_name(left, env);
      resolved = true;
    } catch (const PyError&) {
    }
    if (resolved) {
      update_bounds(column(key), op, rhs);
      return;
    }
    // Second way, errors not caught: the same reference fails the lowering anyway.
    std::vector<Value> idx_vals;
    for (const Value& dim : left.at(kw::dimensions).items()) {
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
    LookupResult r = _lookup_var_or_param(left.at(kw::name), Value::list_of(idx_vals), env);
    if (r.is_variable && r.value_or_varname.is_str()) update_bounds(column(r.value_or_varname.as_str()), op, rhs);
  };

  std::function<void(const Value&, const Value&)> tighten_constraint;

  // Resolves a range node to integer bounds; nullopt when it is not a literal range.
  auto literal_range = [&](const Value& range) -> std::optional<std::pair<int64_t, int64_t>> {
    if (!range.is_dict()) return std::nullopt;
    Value start, end;
    if (range.contains(kw::start) && range.contains(kw::end)) {
      start = literal_of(range.at(kw::start));
      end = literal_of(range.at(kw::end));
    } else if (range.contains(kw::name)) {
      Value decl = _find_decl(range.at(kw::name), Value("range_declaration_inline"));
      if (!decl.is_dict()) return std::nullopt;
      start = literal_of(decl.at(kw::start));
      end = literal_of(decl.at(kw::end));
    } else {
      return std::nullopt;
    }
    try {
      return std::make_pair(_bound_to_int(start), _bound_to_int(end));
    } catch (const PyError&) {
      return std::nullopt;
    }
  };

  auto tighten_forall_constraint = [&](const Value& constr, const Value& env_in) {
    Value env = env_in.is_dict() ? env_in : Value::dict();
    Value iterators = lookup(constr, kw::iterators);
    if (!iterators.is_list() || iterators.size() == 0) return;
    std::vector<Value> names;
    for (const Value& it : iterators.items()) names.push_back(it.at(kw::iterator));
    // Every iterator must run over a literal integer range; otherwise the forall gives nothing.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const Value& it : iterators.items()) {
      Value range = lookup(it, kw::range);
      if (range.is_none()) return;
      auto r = literal_range(range);
      if (!r) return;
      if (r->second < r->first) return;
      ranges.push_back(*r);
    }
    // Past the iteration limit the constraint pass refuses the loop, with its line.
    double combinations = 1;
    for (const auto& r : ranges) combinations *= model_tree::span_count(r.first, r.second);
    if (combinations > model_tree::kMaxIterations) return;
    Value filter = lookup(constr, kw::index_constraint);
    std::vector<Value> inner;
    if (constr.contains(kw::constraint)) inner.push_back(constr.at(kw::constraint));
    else if (Value cs = lookup(constr, kw::constraints); cs.is_list()) inner = cs.items();

    std::vector<int64_t> t(ranges.size());
    for (size_t k = 0; k < ranges.size(); ++k) t[k] = ranges[k].first;
    while (true) {
      Value env2 = env.copy();
      for (size_t k = 0; k < names.size(); ++k) env2.set(names[k], Value(t[k]));
      bool admitted = true;
      if (!filter.is_none()) {
        // A filter that cannot be decided here tightens nothing: bounds are only a head start.
        try {
          LinearForm f = _eval_expr(filter, env2);
          admitted = f.coeffs.empty() && !f.symbolic && f.constant.truthy();
        } catch (const PyError&) {
          admitted = false;
        }
      }
      if (admitted)
        for (const Value& c : inner) tighten_constraint(c, env2);
      size_t k = t.size();
      bool done = true;
      while (k > 0) {
        --k;
        if (++t[k] <= ranges[k].second) {
          done = false;
          break;
        }
        t[k] = ranges[k].first;
      }
      if (done) return;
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
