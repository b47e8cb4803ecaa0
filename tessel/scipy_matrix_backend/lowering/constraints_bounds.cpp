// Column bounds from single-variable constraints, auxiliary binaries and big-M values.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "tessel/model_tree/iteration_limit.h"
#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/lowering/loop_domains.h"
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
                                                             const ColumnNames& /*var_names*/,
                                                             const ColumnIndex& var_indices,
                                                             const Value& constraints) {
  // New sides are floats, kept beside the table until the end: the table itself reads as it was
  // while the constraints are walked.
  const size_t n = bounds.size();
  std::vector<double> new_lo(n), new_hi(n);
  std::vector<uint8_t> set(n, 0);  // 1: new_lo holds the lower side, 2: new_hi the upper
  // The bound a row states: ">=" a lower side, "<=" an upper one, "==" both.
  enum class BoundOp : uint8_t { Lower, Upper, Both };
  auto update_bounds = [&](std::optional<int64_t> idx, BoundOp op, std::optional<double> val) {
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
    if (op == BoundOp::Lower) {
      lower([&](double lo) { return *val > lo; });
    } else if (op == BoundOp::Upper) {
      upper([&](double hi) { return *val < hi; });
    } else {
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
  // A side that names a column through arithmetic (x[i] + d, c * y[j]): its evaluation gives
  // coefficients or fails, never a constant, so it bounds nothing and is not evaluated per row.
  // shadowed(name): a loop value of that name hides the variable.
  std::function<bool(const Value&, const std::function<bool(const Value&)>&)> names_column =
      [&](const Value& side, const std::function<bool(const Value&)>& shadowed) -> bool {
    const std::string_view t = type_of(side);
    if (t == "parenthesized_expression") return names_column(lookup(side, kw::expression), shadowed);
    if (t == "uminus") return names_column(lookup(side, kw::value), shadowed);
    if (t == "binop") {
      const Value& op = side.get(kw::op);
      if (model_tree::is_text(side.get(kw::sem_type), "boolean")) return false;
      if (!model_tree::is_text(op, "+") && !model_tree::is_text(op, "-") && !model_tree::is_text(op, "*") &&
          !model_tree::is_text(op, "/"))
        return false;
      return names_column(side.get(kw::left), shadowed) || names_column(side.get(kw::right), shadowed);
    }
    if (t != "name" && t != "indexed_name") return false;
    const Value base = side.get(t == "name" ? kw::value : kw::name);
    if (!base.is_str() || shadowed(base)) return false;
    const std::string_view dk = type_of(_find_decl(base));
    return dk == "dvar" || dk == "dvar_indexed";
  };
  // What "v op e" or "e op v" may bound, read once per statement: the sides whose other side
  // must be evaluated, in the order they are tried (empty: the row bounds nothing).
  struct RowPlan {
    std::string op;
    std::vector<bool> var_left;
    // Per entry of var_left, what does not change from row to row: the two sides, a number
    // literal on the other side, and the operator as it bounds the variable.
    struct Side {
      Value var, other;
      bool present = false;  // both sides are in the node
      std::optional<double> literal;
      BoundOp bound_op = BoundOp::Both;
    };
    std::vector<Side> sides;
  };
  auto plan_row = [&](const Value& c, const std::function<bool(const Value&)>& shadowed) {
    RowPlan plan;
    const Value& op = c.get(kw::op);
    if (!model_tree::is_text(op, "<=") && !model_tree::is_text(op, ">=") && !model_tree::is_text(op, "=="))
      return plan;
    plan.op = op.as_str();
    for (const bool var_left : {true, false}) {
      const Value& var = c.get(var_left ? kw::left : kw::right);
      const Value& other = c.get(var_left ? kw::right : kw::left);
      if (!states_column_bound(var)) continue;
      // A truth value on the other side (a comparison, a logical operator) is a column to be,
      // never a constant: evaluating it here would also create its auxiliary column.
      if (holds_truth_value(other)) break;
      if (!names_column(other, shadowed)) plan.var_left.push_back(var_left);
    }
    for (const bool var_left : plan.var_left) {
      RowPlan::Side side;
      side.var = c.get(var_left ? kw::left : kw::right);
      side.other = c.get(var_left ? kw::right : kw::left);
      side.present = c.find(kw::left) != nullptr && c.find(kw::right) != nullptr;
      if (type_of(side.other) == "number" && side.other.get(kw::value).is_number())
        side.literal = side.other.get(kw::value).as_float();
      side.bound_op = plan.op == "==" ? BoundOp::Both : (plan.op == ">=") == var_left ? BoundOp::Lower : BoundOp::Upper;
      plan.sides.push_back(std::move(side));
    }
    return plan;
  };
  auto may_bound_row = [&](const Value& c, const std::function<bool(const Value&)>& shadowed) {
    return !plan_row(c, shadowed).var_left.empty();
  };
  // A constraint that may state a single-variable bound, directly or in a nested forall; scope:
  // the iterators of the enclosing loops.
  std::function<bool(const Value&, const std::vector<Value>&)> may_state_bound =
      [&](const Value& c, const std::vector<Value>& scope) -> bool {
    const std::string_view t = type_of(c);
    if (t == "constraint")
      return may_bound_row(c, [&](const Value& n) { return std::find(scope.begin(), scope.end(), n) != scope.end(); });
    if (t != "forall_constraint") return false;
    std::vector<Value> inner_scope = scope;
    if (Value its = lookup(c, kw::iterators); its.is_list())
      for (const Value& it : its.items())
        if (it.is_dict()) inner_scope.push_back(it.get(kw::iterator));
    if (c.contains(kw::constraint)) return may_state_bound(c.at(kw::constraint), inner_scope);
    Value cs = lookup(c, kw::constraints);
    return cs.is_list() && std::any_of(cs.items().begin(), cs.items().end(),
                                       [&](const Value& x) { return may_state_bound(x, inner_scope); });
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
      const Value& base = ref.at(kw::name);
      if (!base.is_str()) return std::nullopt;
      return indexed_key_column_(base.as_str(), _multi_indexed_var_name(ref, env));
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

  // "v op e" or "e op v" with v a variable and e ground under env bounds v's column. Programs
  // (the sides of the plan, then the variable's reference), where given, read the frame; an
  // iteration a program cannot answer takes the evaluator.
  struct RowPrograms {
    std::vector<std::unique_ptr<CompiledForm>> sides, refs;
  };
  CompiledValue scratch_value;
  CompiledCounts& counts = compiled_counts();
  // env_of() gives the loop's environment, made only where an evaluation reads it.
  auto tighten_planned = [&](const Value& constr, const RowPlan& plan, auto&& env_of, RowPrograms* progs,
                             CompiledFrame* frame) {
    for (size_t d = 0; d < plan.var_left.size(); ++d) {
      const RowPlan::Side& s = plan.sides[d];
      if (!s.present) {
        // A side missing from the node fails here, as reading it per row did.
        (void)constr.at(plan.var_left[d] ? kw::left : kw::right);
        (void)constr.at(plan.var_left[d] ? kw::right : kw::left);
      }
      const Value& var = s.var;
      const Value& other = s.other;
      std::optional<double> value;
      // A side or reference that is one number or one column is read without its form.
      ColumnId leaf_col = 0;
      double leaf_k = 0.0;
      CompiledForm::Leaf side_leaf = CompiledForm::Leaf::Run;
      if (!s.literal && progs && progs->sides[d]) side_leaf = progs->sides[d]->read_leaf(*frame, leaf_col, leaf_k);
      if (s.literal) {
        // What the evaluation gives, without it.
        value = s.literal;
      } else if (side_leaf == CompiledForm::Leaf::Number || side_leaf == CompiledForm::Leaf::Column) {
        ++counts.compiled;
        if (side_leaf == CompiledForm::Leaf::Number) value = leaf_k;
      } else if (side_leaf == CompiledForm::Leaf::Run && progs && progs->sides[d] &&
                 progs->sides[d]->run_linear(*frame, scratch_value)) {
        ++counts.compiled;
        if (scratch_value.terms.empty()) value = scratch_value.constant;
      } else {
        if (progs && progs->sides[d]) ++counts.general;
        try {
          LinearForm f = _eval_expr(other, env_of());
          if (f.coeffs.empty() && f.aux_var.is_none() && !f.symbolic && f.constant.is_number())
            value = f.constant.as_float();
        } catch (const PyError&) {
        }
      }
      if (!value) continue;
      std::optional<int64_t> col;
      CompiledForm::Leaf ref_leaf = CompiledForm::Leaf::Run;
      if (progs && progs->refs[d]) ref_leaf = progs->refs[d]->read_leaf(*frame, leaf_col, leaf_k);
      if (ref_leaf == CompiledForm::Leaf::Column) {
        col = leaf_col;
      } else if (ref_leaf == CompiledForm::Leaf::Run && progs && progs->refs[d] &&
                 progs->refs[d]->run_linear(*frame, scratch_value)) {
        // The reference's own column: one term of coefficient 1.
        const auto& t = scratch_value.terms.entries();
        if (t.size() == 1 && t[0].second == 1.0 && scratch_value.constant == 0.0) col = t[0].first;
      }
      if (progs && progs->refs[d]) ++(col ? counts.compiled : counts.general);
      update_bounds(col ? col : column_of_reference(var, env_of()), s.bound_op, value);
      return;
    }
  };
  auto tighten_simple_constraint = [&](const Value& constr, const Value& env) {
    tighten_planned(constr, plan_row(constr, [&](const Value& n) { return env.find(n) != nullptr; }),
                    [&]() -> const Value& { return env; }, nullptr, nullptr);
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
    // Only the constraints that may bound a column are visited: the rest would be evaluated per
    // row for nothing.
    std::vector<Value> scope;
    for (const auto& [k, v] : env.entries()) scope.push_back(k);
    for (const Value& it : iterators.items())
      if (it.is_dict()) scope.push_back(it.get(kw::iterator));
    inner.erase(std::remove_if(inner.begin(), inner.end(), [&](const Value& c) { return !may_state_bound(c, scope); }),
                inner.end());
    if (inner.empty()) return;
    // The rows' plans once, not per row: the loop's environment holds the same names every time.
    auto in_scope = [&](const Value& n) { return std::find(scope.begin(), scope.end(), n) != scope.end(); };
    std::vector<std::optional<RowPlan>> plans;
    for (const Value& c : inner)
      plans.push_back(type_of(c) == "constraint" ? std::optional<RowPlan>(plan_row(c, in_scope)) : std::nullopt);
    Value filter = lookup(constr, kw::index_constraint);

    // Rows of plans only: their sides and the filter run as programs over the loop values in
    // slots (the enclosing loops' values first), as the constraint pass runs them.
    std::vector<RowPrograms> programs;
    std::unique_ptr<CompiledForm> filter_program;
    CompiledValue filter_value;
    CompiledFrame frame;
    size_t first_slot = 0;
    bool slotted = compiled_forms_enabled() && std::all_of(plans.begin(), plans.end(), [](const auto& p) { return p.has_value(); });
    if (slotted) {
      std::vector<std::string> names;
      for (const auto& [k, v] : env.entries()) {
        if (!k.is_str()) slotted = false;
        else names.push_back(k.as_str()), frame.slots.push_back(v);
      }
      first_slot = names.size();
      for (const Value& it : iterators.items()) {
        const Value n = it.is_dict() ? it.get(kw::iterator) : Value();
        if (!n.is_str()) slotted = false;
        else names.push_back(n.as_str());
      }
      if (slotted) try {
        size_t frame_size = names.size();
        auto fit = [&](const std::unique_ptr<CompiledForm>& p) {
          if (p) frame_size = std::max(frame_size, p->frame_size());
        };
        for (size_t k = 0; k < inner.size(); ++k) {
          RowPrograms rp;
          for (const bool var_left : plans[k]->var_left) {
            rp.sides.push_back(CompiledForm::compile(*this, inner[k].at(var_left ? kw::right : kw::left), names, env,
                                                     CompiledForm::Mode::Evaluate));
            rp.refs.push_back(CompiledForm::compile(*this, inner[k].at(var_left ? kw::left : kw::right), names, env,
                                                    CompiledForm::Mode::Accumulate));
            fit(rp.sides.back());
            fit(rp.refs.back());
          }
          programs.push_back(std::move(rp));
        }
        if (!filter.is_none()) {
          filter_program = CompiledForm::compile(*this, filter, names, env, CompiledForm::Mode::Filter,
                                                 _entry_mode().allow_symbolic_bool);
          fit(filter_program);
        }
        frame.slots.resize(frame_size);
      } catch (const PyError&) {
        // whatever the programs could not read, the evaluator reads per row
        slotted = false;
        filter_program.reset();
      }
    }
    // One combination, its values in the slots when slotted.
    auto combination = [&](auto&& env_of) {
      bool admitted = false;
      if (filter_program && filter_program->run(frame, filter_value)) {
        ++compiled_counts().compiled;
        if (filter_value.constant == 0.0) return;
        admitted = true;
      } else if (filter_program) {
        ++compiled_counts().general;
      }
      if (!filter.is_none() && !admitted) {
        // A filter that cannot be decided here tightens nothing: bounds are only a head start.
        try {
          LinearForm f = _eval_expr(filter, env_of());
          if (!(f.coeffs.empty() && !f.symbolic && f.constant.truthy())) return;
        } catch (const PyError&) {
          return;
        }
      }
      for (size_t k = 0; k < inner.size(); ++k) {
        if (plans[k]) tighten_planned(inner[k], *plans[k], env_of, slotted ? &programs[k] : nullptr, &frame);
        else tighten_constraint(inner[k], env_of());
      }
    };
    // Programs for every row and the filter, and domains that follow no loop value: the values go
    // straight to the slots, and the loop's environment is made only for an evaluation.
    std::vector<IterationDomain> doms;
    const bool fast = slotted && (filter.is_none() || filter_program) && fixed_domains(*this, iterators, env, doms);
    try {
      if (fast) {
        std::vector<Value> names;
        for (const Value& it : iterators.items()) names.push_back(it.get(kw::iterator));
        Value loop_env;
        bool env_made = false;
        auto env_of = [&]() -> const Value& {
          if (!env_made) {
            loop_env = env.copy();
            for (size_t k = 0; k < names.size(); ++k) loop_env.set(names[k], frame.slots[first_slot + k]);
            env_made = true;
          }
          return loop_env;
        };
        for_each_combination(doms, frame.slots, first_slot, [&] {
          env_made = false;
          combination(env_of);
        });
      } else {
        _for_each_iteration(iterators, env, [&](const Value& env_snapshot, const std::vector<Value>& idx) {
          if (slotted)
            for (size_t k = 0; k < idx.size() && first_slot + k < frame.slots.size(); ++k)
              frame.slots[first_slot + k] = idx[k];
          // Read during the call only, as the loop's own environment is.
          combination([&]() -> const Value& { return env_snapshot; });
        });
      }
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

// ---------------------------------------------------------------------------------------------
// Bounds from the model's top-level linear rows.

namespace tessel::scipy {

namespace {

// The node kinds the plain-row test tells apart.
enum class PlainKind : uint8_t { Other, Number, Name, IndexedName, FieldAccess, Parens, Uminus, Binop, Sum, Constraint, Forall };

// One comparison of bytes per kind: told apart by length first.
PlainKind plain_kind(std::string_view t) {
  switch (t.size()) {
    case 3: return t == "sum" ? PlainKind::Sum : PlainKind::Other;
    case 4: return t == "name" ? PlainKind::Name : PlainKind::Other;
    case 5: return t == "binop" ? PlainKind::Binop : PlainKind::Other;
    case 6: return t == "number" ? PlainKind::Number : (t == "uminus" ? PlainKind::Uminus : PlainKind::Other);
    case 10: return t == "constraint" ? PlainKind::Constraint : PlainKind::Other;
    case 12:
      return t == "indexed_name" ? PlainKind::IndexedName : (t == "field_access" ? PlainKind::FieldAccess : PlainKind::Other);
    case 17: return t == "forall_constraint" ? PlainKind::Forall : PlainKind::Other;
    case 24: return t == "parenthesized_expression" ? PlainKind::Parens : PlainKind::Other;
    default: return PlainKind::Other;
  }
}

// The fields of a tree node the plain-row test reads, taken in one pass over its entries: the
// test runs over every statement before the lowering, and a find per field scans the entries
// again each time.
struct PlainFields {
  PlainKind kind = PlainKind::Other;
  std::string_view op;
  const Value *left = nullptr, *right = nullptr, *value = nullptr, *name = nullptr, *expression = nullptr,
              *constraint = nullptr, *constraints = nullptr;
  bool boolean = false;  // sem_type "boolean"
  static uint32_t word(const char* s) {
    uint32_t w;
    std::memcpy(&w, s, 4);
    return w;
  }
  explicit PlainFields(const Value& n) {
    for (const auto& [k, v] : n.entries()) {
      if (!k.is_str()) continue;
      const std::string& key = k.as_str();
      const char* d = key.data();
      auto text = [&v = v] { return v.is_str() ? std::string_view(v.as_str()) : std::string_view(); };
      // Told apart by their length and a compare of known length, not by a compare of texts.
      switch (key.size()) {
        case 2: if (d[0] == 'o' && d[1] == 'p') op = text(); break;
        case 4: {
          uint32_t w;
          std::memcpy(&w, d, 4);
          if (w == word("type")) {
            kind = plain_kind(text());
            if (kind == PlainKind::Number) return;  // a number reads no other field
          } else if (w == word("left")) {
            left = &v;
          } else if (w == word("name")) {
            name = &v;
          }
          break;
        }
        case 5:
          if (std::memcmp(d, "right", 5) == 0) right = &v;
          else if (std::memcmp(d, "value", 5) == 0) value = &v;
          break;
        case 8:
          if (std::memcmp(d, "sem_type", 8) == 0)
            boolean = v.is_str() && v.as_str().size() == 7 && std::memcmp(v.as_str().data(), "boolean", 7) == 0;
          break;
        case 10:
          if (std::memcmp(d, "expression", 10) == 0) expression = &v;
          else if (std::memcmp(d, "constraint", 10) == 0) constraint = &v;
          break;
        case 11: if (std::memcmp(d, "constraints", 11) == 0) constraints = &v; break;
        default: break;
      }
    }
  }
};

// A side of a plain linear row: numbers, data (fields of tuples too), decision variables (no
// dexpr, which may hold logic), + - * /, unary minus, parentheses and sums of such. Its lowering makes rows only.
// The declarations are read through their index (the first of a name, as _find_decl reads them):
// a model of a statement per row names a declaration at every term, most often the one before.
class PlainTest {
 public:
  explicit PlainTest(const model_tree::DeclarationIndex& g) : g_(g) {}

  bool statement(const Value& c, int depth = 0) {
    if (!c.is_dict() || depth > 50) return false;
    const PlainFields f(c);
    if (f.kind == PlainKind::Constraint) {
      if (!comparison(f.op)) return false;
      return side(f.left, 0) && side(f.right, 0);
    }
    if (f.kind != PlainKind::Forall) return false;
    if (f.constraint) return statement(*f.constraint, depth + 1);
    const Value* cs = f.constraints;
    if (cs == nullptr || !cs->is_list() || cs->size() == 0) return false;
    for (const Value& x : cs->items())
      if (!statement(x, depth + 1)) return false;
    return true;
  }

 private:
  static bool comparison(std::string_view o) {
    return o.size() == 2 && o[1] == '=' && (o[0] == '<' || o[0] == '>' || o[0] == '=');
  }
  static bool arithmetic(std::string_view o) {
    return o.size() == 1 && (o[0] == '+' || o[0] == '-' || o[0] == '*' || o[0] == '/');
  }

  bool side(const Value* n, int depth) {
    if (n == nullptr || !n->is_dict() || depth > 200) return false;
    const PlainFields f(*n);
    switch (f.kind) {
      case PlainKind::Number: return true;
      case PlainKind::FieldAccess: return true;  // a field of a tuple: data
      case PlainKind::Name:
      case PlainKind::IndexedName: {
        const Value* base = f.kind == PlainKind::Name ? f.value : f.name;
        if (base == nullptr || !base->is_str()) return false;
        return named(base->as_str(), f.kind == PlainKind::Name);
      }
      case PlainKind::Parens: return side(f.expression, depth + 1);
      case PlainKind::Uminus: return side(f.value, depth + 1);
      case PlainKind::Binop:
        if (f.boolean || !arithmetic(f.op)) return false;
        return side(f.left, depth + 1) && side(f.right, depth + 1);
      case PlainKind::Sum: return side(f.expression, depth + 1);
      default: return false;
    }
  }

  bool named(const std::string& base, bool bare) {
    if (base == last_ && bare == last_bare_) return last_verdict_;
    const Value* decl = g_.find(base);
    bool verdict;
    if (decl == nullptr || !decl->is_dict()) {
      verdict = bare;  // a loop value
    } else {
      const std::string_view dk = type_of(*decl);
      verdict = dk == "dvar" || dk == "dvar_indexed" || dk.substr(0, 9) == "parameter";
    }
    last_ = base, last_bare_ = bare, last_verdict_ = verdict;
    return verdict;
  }

  const model_tree::DeclarationIndex& g_;
  std::string last_;
  bool last_bare_ = false, last_verdict_ = false;
};

void append_rows(RowTriplets& to, const RowTriplets& from, size_t b, size_t e) {
  if (e <= b) return;
  const int64_t kb = from.row_ptr[b], ke = from.row_ptr[e];
  const int64_t shift = static_cast<int64_t>(to.cols.size()) - kb;
  to.cols.insert(to.cols.end(), from.cols.begin() + kb, from.cols.begin() + ke);
  to.data.insert(to.data.end(), from.data.begin() + kb, from.data.begin() + ke);
  for (size_t r = b + 1; r <= e; ++r) to.row_ptr.push_back(from.row_ptr[r] + shift);
  to.rhs.insert(to.rhs.end(), from.rhs.begin() + static_cast<std::ptrdiff_t>(b),
                from.rhs.begin() + static_cast<std::ptrdiff_t>(e));
}

// Whether a row of one column bounds it past its bounds (2 * y == 1.999994, which the collection
// of single-variable bounds does not read), or a row holds two columns or more: else the pass has
// nothing to do.
bool bounds_anything(const RowTriplets& t, const std::vector<ColumnBounds>& bounds) {
  for (size_t r = 0; r + 1 < t.row_ptr.size() && r < t.rhs.size(); ++r) {
    const int64_t n = t.row_ptr[r + 1] - t.row_ptr[r];
    if (n >= 2) return true;
    if (n != 1 || !t.rhs[r].is_number()) continue;
    const auto k = static_cast<size_t>(t.row_ptr[r]);
    const auto j = static_cast<size_t>(t.cols[k]);
    const double v = t.rhs[r].as_float() / t.data[k];
    if (j >= bounds.size()) continue;
    const ColumnBound& side = t.data[k] > 0 ? bounds[j].second : bounds[j].first;
    if (!side.is_number() || side.as_float() != v) return true;
  }
  return false;
}

void feed_rows(model_tree::RowBoundPass& pass, const RowTriplets& t, bool equality) {
  for (size_t r = 0; r + 1 < t.row_ptr.size() && r < t.rhs.size(); ++r) {
    if (!t.rhs[r].is_number()) continue;
    const double b = t.rhs[r].as_float();
    const auto k = static_cast<size_t>(t.row_ptr[r]);
    const auto n = static_cast<size_t>(t.row_ptr[r + 1]) - k;
    pass.add_row(t.cols.data() + k, t.data.data() + k, n, equality ? b : -model_tree::RowBoundPass::kInf, b);
  }
}

}  // namespace

bool ConstraintBuild::lower_ahead_of_row_pass(const Value& constraints, size_t k) {
  if (row_pass_decided || !constraints.is_list() || k >= constraints.size()) return false;
  const Value& c = constraints.items()[k];
  if (lower_compiled_row(c)) return true;
  // A plain row the compiled form does not take: the general path, rows only.
  if (PlainTest(self.declaration_index()).statement(c)) return false;
  derive_row_bounds(constraints, k);
  return false;
}

void ConstraintBuild::derive_row_bounds(const Value& constraints, size_t from) {
  row_pass_decided = true;
  if (!constraints.is_list()) return;
  const auto& items = constraints.items();
  // Every statement before `from` is a plain row, lowered into the store already.
  bool any_plain = !eq.rhs.empty() || !ub.rhs.empty();
  std::vector<uint8_t> plain(items.size(), 0);
  PlainTest test(self.declaration_index());
  for (size_t i = from; i < items.size(); ++i) {
    plain[i] = test.statement(items[i]) ? 1 : 0;
    any_plain = any_plain || plain[i];
  }
  if (!any_plain) return;
  const size_t n_cols = self.var_names.size(), n_walls = self.wall_rows.size();
  pre_lowered.assign(items.size(), PreLowered{});
  std::swap(eq, pre_eq);
  std::swap(ub, pre_ub);
  bool failed = false;
  for (size_t i = 0; i < items.size() && !failed; ++i) {
    if (!plain[i]) continue;
    PreLowered& p = pre_lowered[i];
    p.eq_b = eq.rhs.size(), p.ub_b = ub.rhs.size();
    const int64_t eq_idx = eq.row_idx, ub_idx = ub.row_idx;
    p.wall_b = self.wall_rows.size(), p.ub_idx0 = ub_idx;
    try {
      handle_constraint(items[i], Value::dict());
    } catch (const PyError&) {
      // The statement's error is the main pass's to report, in its place.
      failed = true;
      break;
    }
    p.eq_e = eq.rhs.size(), p.ub_e = ub.rhs.size();
    p.eq_adv = eq.row_idx - eq_idx, p.ub_adv = ub.row_idx - ub_idx;
    p.wall_e = self.wall_rows.size();
    p.done = true;
  }
  std::swap(eq, pre_eq);
  std::swap(ub, pre_ub);
  if (failed) {
    for (PreLowered& p : pre_lowered) p.done = false;
    pre_eq = RowTriplets{}, pre_ub = RowTriplets{};
    return;
  }
  // A statement that made a column or a wall is no plain row: the pass is dropped whole. The
  // rows lowered ahead stay, to be spliced in their places: a column made there is remembered
  // by its node, and lowering the statement again would find it and leave out its rows.
  if (self.var_names.size() != n_cols || self.wall_rows.size() != n_walls) {
    begin_top_constraint(Value());
    return;
  }
  begin_top_constraint(Value());
  if (!bounds_anything(eq, self.bounds) && !bounds_anything(pre_eq, self.bounds) &&
      !bounds_anything(ub, self.bounds) && !bounds_anything(pre_ub, self.bounds))
    return;
  auto pass = std::make_unique<model_tree::RowBoundPass>(n_cols);
  for (size_t j = 0; j < n_cols && j < self.bounds.size(); ++j) {
    const Bounds b = column_bounds(static_cast<ColumnKey>(j));
    pass->set_column(j, b.first, b.second, j < self.integrality.size() && self.integrality[j] == 1);
  }
  // In statement order: the store's rows come before the ones lowered ahead.
  feed_rows(*pass, eq, true);
  feed_rows(*pass, pre_eq, true);
  feed_rows(*pass, ub, false);
  feed_rows(*pass, pre_ub, false);
  if (pass->rows() == 0) return;
  pass->run();
  for (size_t j = 0; j < n_cols && j < self.bounds.size(); ++j) {
    if (!pass->tightened(j)) continue;
    ColumnBounds& cb = self.bounds[j];
    const ColumnBounds before = cb;
    if (const auto l = pass->lo(j)) cb.first = ColumnBound::of_float(*l);
    if (const auto h = pass->hi(j)) cb.second = ColumnBound::of_float(*h);
    declared_bounds.emplace_back(j, std::make_pair(before, cb));
  }
  row_pass = std::move(pass);
}

bool ConstraintBuild::splice_pre_lowered(size_t statement) {
  if (statement < pre_lowered.size() && pre_lowered[statement].moved) return true;
  if (statement >= pre_lowered.size() || !pre_lowered[statement].done) return false;
  // The plain statements all ahead of the others and nothing stored yet: their rows move over
  // whole, in their order, rather than being copied (the rows of a large model held once).
  if (statement == 0 && eq.rhs.empty() && ub.rhs.empty() && eq.row_idx == 0 && ub.row_idx == 0) {
    size_t k = 0;
    while (k < pre_lowered.size() && pre_lowered[k].done) ++k;
    bool rest_plain = false;
    for (size_t i = k; i < pre_lowered.size() && !rest_plain; ++i) rest_plain = pre_lowered[i].done;
    if (!rest_plain) {
      int64_t eq_adv = 0, ub_adv = 0;
      for (size_t i = 0; i < k; ++i) eq_adv += pre_lowered[i].eq_adv, ub_adv += pre_lowered[i].ub_adv;
      std::swap(eq, pre_eq);
      std::swap(ub, pre_ub);
      eq.row_idx = eq_adv, ub.row_idx = ub_adv;
      pre_eq = RowTriplets{}, pre_ub = RowTriplets{};
      for (size_t i = 1; i < k; ++i) pre_lowered[i].done = false, pre_lowered[i].moved = true;
      return true;
    }
  }
  const PreLowered& p = pre_lowered[statement];
  // Its walls were numbered in the rows ahead: renumber them in the store.
  const int64_t shift = ub.row_idx - p.ub_idx0;
  for (size_t k = p.wall_b; shift != 0 && k + 3 <= p.wall_e && k + 3 <= self.wall_rows.size(); k += 3)
    self.wall_rows[k] += static_cast<double>(shift);
  append_rows(eq, pre_eq, p.eq_b, p.eq_e);
  append_rows(ub, pre_ub, p.ub_b, p.ub_e);
  eq.row_idx += p.eq_adv;
  ub.row_idx += p.ub_adv;
  return true;
}

void ConstraintBuild::restore_declared_bounds() {
  auto same = [](const ColumnBound& a, const ColumnBound& b) {
    return a.kind() == b.kind() && (a.is_none() || a.as_float() == b.as_float());
  };
  // A side the lowering set itself (a column fixed by a decided comparison) stays.
  for (const auto& [j, bd] : declared_bounds) {
    if (j >= self.bounds.size()) continue;
    ColumnBounds& cb = self.bounds[j];
    if (same(cb.first, bd.second.first)) cb.first = bd.first.first;
    if (same(cb.second, bd.second.second)) cb.second = bd.first.second;
  }
  declared_bounds.clear();
  pre_eq = RowTriplets{}, pre_ub = RowTriplets{};
}

std::optional<std::pair<double, double>> ConstraintBuild::row_form_range(const Entries& coeffs) const {
  // A form of one column is bounded by the column's bounds already.
  if (!row_pass || coeffs.size() < 2 || coeffs.size() > model_tree::RowBoundPass::kFormRow) return std::nullopt;
  int32_t cols[model_tree::RowBoundPass::kFormRow];
  double vals[model_tree::RowBoundPass::kFormRow];
  size_t n = 0;
  for (const auto& [key, cf] : coeffs) {
    if (std::fabs(cf) <= kZeroTol) continue;
    if (key < 0 || key > INT32_MAX) return std::nullopt;
    size_t k = n++;
    // Insertion by column: the forms are short.
    while (k > 0 && cols[k - 1] > key) cols[k] = cols[k - 1], vals[k] = vals[k - 1], --k;
    if (k > 0 && cols[k - 1] == key) return std::nullopt;
    cols[k] = static_cast<int32_t>(key), vals[k] = cf;
  }
  if (n < 2) return std::nullopt;
  return row_pass->form_range(cols, vals, n);
}

}  // namespace tessel::scipy
