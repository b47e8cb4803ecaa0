// Constraint emission: the section's driver, row names and labels, comparison rows and their
// special forms, forall loops with their ranges and filters.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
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
    _current_line = node.is_dict() ? node.get("lineno") : Value();
    at_line_of(node, [&] { _generate_single_constraint(node, prefix, {}); });
  }
  _current_line = Value();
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

// A name the solver takes as it is is written as it is; one that may hold any data text (a
// label over loop values that are not whole numbers) or pass the solver's 255 characters goes
// through _solver_name, suffix and all.
namespace {
constexpr size_t kLongestName = 255;
constexpr std::string_view kSolverName = "_solver_name(";
}  // namespace

std::string GurobiCodeGenerator::_format_name_expr(const std::string& base_prefix, const std::string& suffix) const {
  if (_active_label_name_expr && !_active_label_name_expr->empty()) {
    const std::string& label = *_active_label_name_expr;
    if (label.starts_with(kSolverName)) {
      if (suffix.empty()) return label;
      const std::string inner = label.substr(kSolverName.size(), label.size() - kSolverName.size() - 1);
      return std::string(kSolverName) + "(" + inner + " + " + literal(std::string_view(suffix)) + "))";
    }
    const std::string whole = suffix.empty() ? label : "(" + label + " + " + literal(std::string_view(suffix)) + ")";
    return label.size() + suffix.size() <= kLongestName ? whole : std::string(kSolverName) + whole + ")";
  }
  const std::string text = literal(std::string_view(base_prefix + suffix));
  return base_prefix.size() + suffix.size() <= kLongestName ? text : std::string(kSolverName) + text + ")";
}

std::string GurobiCodeGenerator::_compute_label_expr(const Value& label_template) const {
  if (!label_template.is_dict())
    throw TypeError("A label template must be a mapping, not " + label_template.type_name() + ".");
  const Value base = label_template.contains("name") ? label_template.at("name") : Value("ct");
  const Value names = label_template.get("iterators");
  if (!names.is_sequence() || names.size() == 0) return literal(base);
  std::vector<std::string> vars;
  size_t longest = literal(base).size() + 2;
  bool whole_values = true;  // every loop value is a whole number, whose text is short and ASCII
  for (const Value& n : names.items()) {
    if (!n.is_str()) throw TypeError("sequence item: expected str instance, " + n.type_name() + " found");
    vars.push_back(_script_name(n));
    bool over_range = false;
    for (const auto& [name, text] : _active_iterator_ranges)
      if (name == n.as_str()) over_range = text.starts_with("range(");
    whole_values = whole_values && over_range;
    longest += 21;
  }
  const std::string label = "(" + literal(base) + " + '[' + ','.join(str(v) for v in [" + join(vars, ", ") + "]) + ']')";
  return whole_values && longest <= kLongestName ? label : std::string(kSolverName) + label + ")";
}

// ---- comparison constraints

// The step of the lattice an expression's values lie on (model_tree::LatticeStep's rule): integer
// and boolean variables, comparisons and loop variables over ranges step by 1, numbers and data by
// the common step of their values, and sums, products, divisions by data and conditionals combine
// their parts' (y / 0.5 steps by 2, x * 2 / 3 by 2/3, x * pi - x * pi / 2 by pi / 2). None where
// a part has none (a float variable, a division by a column or by data whose inverses have no
// common step, a form it cannot read).
std::optional<model_tree::RealStep> GurobiCodeGenerator::_lattice(const Value& top, const Iterators& its) const {
  using model_tree::Fraction;
  using model_tree::RealStep;
  using Step = std::optional<RealStep>;
  const RealStep unit{Fraction{1, 1}, 1.0, 1.0};
  const Step one = unit;
  auto combine = [](const Step& a, const Step& b) -> Step {
    if (!a || !b) return std::nullopt;
    return model_tree::common_step(*a, *b);
  };
  auto inverse = [](const Step& f) -> Step { return f ? model_tree::inverse_step(*f) : std::nullopt; };
  // The common step of every number in some data (of their inverses, for a divisor).
  std::function<Step(const Value&, bool)> data_step = [&](const Value& x, bool inverted) -> Step {
    if (x.is_number()) {
      const Step f = RealStep::of(x.as_float());
      return inverted ? inverse(f) : f;
    }
    Step acc = RealStep{Fraction{0, 1}, 0.0, 0.0};
    if (x.is_dict()) {
      for (const auto& [kk, item] : x.entries())
        if (!(acc = combine(acc, data_step(item, inverted)))) return acc;
      return acc;
    }
    if (x.is_sequence()) {
      for (const Value& item : x.items())
        if (!(acc = combine(acc, data_step(item, inverted)))) return acc;
      return acc;
    }
    return std::nullopt;
  };
  // The data of a declared name: the data file's, else the model's own.
  auto data_of = [&](const Value& n, const Value& decl) -> Value {
    if (const Value* v = data_dict.find(n)) return *v;
    return decl.is_dict() ? decl.get("value") : Value();
  };
  // The step of 1 / d for a divisor d of numbers and data: a number, a data expression of one
  // value, or a parameter (the common step of its values' inverses).
  auto divisor_step = [&](const Value& d) -> Step {
    if (const auto v = _data_number(d)) return inverse(RealStep::of(*v));
    const Value u = unwrap_parens(d);
    const std::string k = kind_of(u);
    if (k != "name" && k != "indexed_name") return std::nullopt;
    const Value n = k == "name" ? u.get("value") : u.get("name");
    if (k == "name" && n.is_str() && in(its, n.as_str())) return std::nullopt;
    const Value decl = _find_declaration_by_name(n);
    if (!kind_of(decl).starts_with("parameter_")) return std::nullopt;
    const Value v = data_of(n, decl);
    return v.is_none() ? std::nullopt : data_step(v, true);
  };
  // The loop variables' steps: those over ranges step by 1, those over sets of numbers by the
  // common step of the elements.
  std::vector<std::pair<std::string, RealStep>> loop_steps;
  for (const auto& [name, text] : _active_iterator_ranges) {
    if (!in(its, name)) continue;
    if (text.starts_with("range(")) {
      loop_steps.emplace_back(name, *one);
      continue;
    }
    const Value decl = _find_declaration_by_name(Value(text));
    const std::string dk = kind_of(decl);
    if (dk.starts_with("range_declaration")) {
      loop_steps.emplace_back(name, *one);
      continue;
    }
    if (dk.find("set") == std::string::npos) continue;
    const Value elems = data_of(Value(text), decl);
    if (elems.is_none()) continue;
    if (const Step st = data_step(elems, false)) loop_steps.emplace_back(name, *st);
  }
  using Steps = std::vector<std::pair<std::string, RealStep>>;
  auto step_of = [](const Steps& steps, const std::string& n) -> Step {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
      if (it->first == n) return it->second;
    return std::nullopt;
  };
  std::function<Step(const Value&, const Steps&)> rec = [&](const Value& node, const Steps& ls) -> Step {
    const std::string k = kind_of(node);
    if (k == "number") {
      const Value v = node.get("value");
      return v.is_number() ? RealStep::of(v.as_float()) : std::nullopt;
    }
    if (k == "boolean_literal") return one;
    if (k == "name" || k == "indexed_name") {
      const Value n = k == "name" ? node.get("value") : node.get("name");
      if (k == "name" && n.is_str()) {
        if (const Step st = step_of(ls, n.as_str())) return st;
        if (in(its, n.as_str())) return std::nullopt;
      }
      const Value decl = _find_declaration_by_name(n);
      const std::string dk = kind_of(decl);
      if (dk == "dvar" || dk == "dvar_indexed") {
        const Value t = decl.get("var_type");
        if (t == Value("boolean") || t == Value("int") || t == Value("int+")) return one;
        return std::nullopt;
      }
      if (!dk.starts_with("parameter_")) return std::nullopt;
      const Value v = data_of(n, decl);
      return v.is_none() ? std::nullopt : data_step(v, false);
    }
    if (k == "conditional") return combine(rec(node.get("then"), ls), rec(node.get("else"), ls));
    if (is_truth_node(node)) return one;
    if (k == "parenthesized_expression") return rec(node.get("expression"), ls);
    if (k == "uminus") return rec(node.get("value"), ls);
    if (k == "binop") {
      const Value op = node.get("op");
      if (op == Value("/")) {
        const Step l = rec(node.get("left"), ls), d = divisor_step(node.get("right"));
        if (!l || !d) return std::nullopt;
        return model_tree::product_step(*l, *d);
      }
      const Step l = rec(node.get("left"), ls), r = rec(node.get("right"), ls);
      if (!l || !r) return std::nullopt;
      if (op == Value("+") || op == Value("-")) return model_tree::common_step(*l, *r);
      if (op == Value("*")) return model_tree::product_step(*l, *r);
      return std::nullopt;
    }
    if (k == "sum") {
      Steps inner = ls;
      const Value its_v = node.get("iterators");
      for (const Value& it : its_v.is_sequence() ? its_v.items() : std::vector<Value>{}) {
        const std::string rk = kind_of(it.get("range"));
        const Value var = it.get("iterator");
        if (var.is_str() && (rk == "range_specifier" || rk == "named_range")) inner.emplace_back(var.as_str(), *one);
      }
      return rec(node.get("expression"), inner);
    }
    return std::nullopt;
  };
  return rec(top, loop_steps);
}

double GurobiCodeGenerator::_strict_step(const Value& left, const Value& right, const Iterators& its) const {
  // A constant on the lattice to rounding leaves a gap a hair above one step.
  if (const auto s = _script_constant_step(left, right, its)) return 2.0 * s->first;
  const auto l = _lattice(left, its), r = _lattice(right, its);
  if (!l || !r) return 0.0;
  if (const auto s = model_tree::common_step(*l, *r)) return s->value > 0.0 ? s->usable() : 1.0;
  if (const auto g = _constant_gaps(left, right, its)) return std::max(g->first, g->second);
  return 0.0;
}

// A constant off the lattice of the other side (1000.00000001 * x < 3000) leaves the difference
// on none, yet that side closes on its own lattice: form < r is form <= strict_below(r, step).
std::optional<std::pair<double, double>> GurobiCodeGenerator::_constant_gaps(const Value& left, const Value& right,
                                                                            const Iterators& its) const {
  const bool constant_left = _data_number(left).has_value();
  const auto r = _data_number(constant_left ? left : right);
  if (!r || _data_number(constant_left ? right : left)) return std::nullopt;
  const auto form = _lattice(constant_left ? right : left, its);
  const double step = form ? form->usable() : 0.0;
  if (!(step > 0.0)) return std::nullopt;
  const double below = *r - model_tree::strict_below(*r, step), above = model_tree::strict_above(*r, step) - *r;
  // The gaps of "left < right" and of "left > right".
  return constant_left ? std::make_pair(above, below) : std::make_pair(below, above);
}

std::optional<std::pair<double, bool>> GurobiCodeGenerator::_script_constant_step(const Value& left,
                                                                                   const Value& right,
                                                                                   const Iterators& its) const {
  const bool form_left = _expr_depends_on_decision_var(left);
  if (form_left == _expr_depends_on_decision_var(right)) return std::nullopt;
  if (_data_number(form_left ? right : left)) return std::nullopt;
  const auto lat_l = _lattice(left, its), lat_r = _lattice(right, its);
  if (lat_l && lat_r && model_tree::common_step(*lat_l, *lat_r)) return std::nullopt;
  const auto form = form_left ? lat_l : lat_r;
  const double step = form ? form->usable() : 0.0;
  if (!(step > 0.0)) return std::nullopt;
  return std::make_pair(step, form_left);
}

std::optional<std::pair<double, double>> GurobiCodeGenerator::_coef_scale(const Value& top, std::vector<ColumnTerm>* columns,
                                                                          int top_sign, double* least_moving) const {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  struct S {
    double k, c, a;  // the magnitude of the constant part, of the coefficients that move the row
                     // (model_tree::MarginScale), and of every coefficient
    double m = kNone;  // the least coefficient of a moving column
  };
  // A least coefficient times a factor's magnitude; no term (infinity) stays none.
  auto times_least = [](double m, double k) { return std::isinf(m) || std::isinf(k) || k == 0.0 ? kNone : m * k; };
  // A data factor: its sign (0: not known) and the least and greatest magnitude it can take;
  // nothing where it holds a variable or is not known.
  struct Factor {
    int sign;
    double lo, hi;
  };
  std::function<std::optional<Factor>(const Value&)> factor_of = [&](const Value& node) -> std::optional<Factor> {
    const std::string k = kind_of(node);
    if (k == "number") {
      const Value v = node.get("value");
      if (!v.is_number() || !std::isfinite(v.as_float())) return std::nullopt;
      const double x = v.as_float();
      return Factor{x > 0.0 ? 1 : x < 0.0 ? -1 : 0, std::fabs(x), std::fabs(x)};
    }
    if (k == "name" || k == "indexed_name") {
      const auto p = _parameter_range(node);
      if (!p) return std::nullopt;
      const int sg = p->first > 0.0 ? 1 : p->second < 0.0 ? -1 : 0;
      const double big = std::max(std::fabs(p->first), std::fabs(p->second));
      return Factor{sg, sg == 0 ? 0.0 : std::min(std::fabs(p->first), std::fabs(p->second)), big};
    }
    if (k == "parenthesized_expression") return factor_of(node.get("expression"));
    if (k == "uminus") {
      auto f = factor_of(node.get("value"));
      if (f) f->sign = -f->sign;
      return f;
    }
    if (k == "binop") {
      const Value op = node.get("op");
      const auto l = factor_of(node.get("left")), r = factor_of(node.get("right"));
      if (!l || !r) return std::nullopt;
      if (op == Value("*")) return Factor{l->sign * r->sign, l->lo * r->lo, l->hi * r->hi};
      if (op == Value("/") && r->lo > 0.0) return Factor{l->sign * r->sign, l->lo / r->hi, l->hi / r->lo};
    }
    return std::nullopt;
  };
  // `f` is the node's factor in the whole form (its sign 0 where not known), `mult` how many
  // times the sums around it can repeat one term, `alone` whether it stands outside any sum or
  // alternative: so that a variable met twice with one sign is told from one whose terms may
  // cancel, and how far they can.
  std::function<std::optional<S>(const Value&, Factor, double, bool)> rec =
      [&](const Value& node, Factor f, double mult, bool alone) -> std::optional<S> {
    if (!node.is_dict()) return std::nullopt;
    const std::string k = kind_of(node);
    if (k == "number") {
      const Value v = node.get("value");
      if (!v.is_number() || !std::isfinite(v.as_float())) return std::nullopt;
      return S{std::fabs(v.as_float()), 0.0, 0.0};
    }
    if (k == "boolean_literal") return S{1.0, 0.0, 0.0};
    if (is_truth_node(node)) return S{0.0, 0.0, 1.0};
    if (k == "name" || k == "indexed_name") {
      if (const auto p = _parameter_range(node)) return S{std::max(std::fabs(p->first), std::fabs(p->second)), 0.0, 0.0};
      const Value decl = _declaration_of_reference(node);
      const std::string dk = kind_of(decl);
      if (dk == "dvar" || dk == "dvar_indexed") {
        const Value t = decl.get("var_type");
        const bool whole = t == Value("boolean") || t == Value("int") || t == Value("int+");
        const auto [lo, hi] = _linear_bounds_safe(node);
        const bool moving = !whole && model_tree::MarginScale::moves(lo, hi);
        if (columns && moving) columns->push_back({decl, f.sign, f.lo, f.hi, mult, alone});
        return S{0.0, moving ? 1.0 : 0.0, 1.0, moving ? 1.0 : kNone};
      }
      return std::nullopt;
    }
    constexpr double kAny = std::numeric_limits<double>::infinity();
    if (k == "parenthesized_expression") return rec(node.get("expression"), f, mult, alone);
    if (k == "uminus") return rec(node.get("value"), Factor{-f.sign, f.lo, f.hi}, mult, alone);
    if (k == "sum") {
      double count = 1.0;
      const Value its = node.get("iterators");
      for (const Value& it : its.is_none() ? std::vector<Value>{} : its.items()) {
        const auto width = _range_size(key(it, "range"));
        count = width ? count * static_cast<double>(*width) : kAny;
      }
      return rec(node.get("expression"), f, mult * count, false);
    }
    if (k == "conditional") {
      const auto t = rec(node.get("then"), f, mult, false), e = rec(node.get("else"), f, mult, false);
      if (!t || !e) return std::nullopt;
      return S{std::max(t->k, e->k), std::max(t->c, e->c), std::max(t->a, e->a), std::min(t->m, e->m)};
    }
    if (k == "binop") {
      const Value op = node.get("op");
      const Value left = node.get("left");
      const Value right = node.get("right");
      auto times = [&](const std::optional<Factor>& g) {
        return g ? Factor{f.sign * g->sign, f.lo * g->lo, f.hi * g->hi} : Factor{0, 0.0, kAny};
      };
      if (op == Value("/")) {
        const auto d = _data_number(right);
        if (!d || *d == 0.0) return std::nullopt;
        const double m = std::fabs(*d);
        const auto l = rec(left, Factor{*d > 0.0 ? f.sign : -f.sign, f.lo / m, f.hi / m}, mult, alone);
        if (!l) return std::nullopt;
        return S{l->k / m, l->c / m, l->a / m, l->m / m};
      }
      const bool product = op == Value("*");
      const auto l = rec(left, product ? times(factor_of(right)) : f, mult, alone);
      if (!l) return std::nullopt;
      const auto r = rec(right, product ? times(factor_of(left)) : op == Value("-") ? Factor{-f.sign, f.lo, f.hi} : f,
                         mult, alone);
      if (!r) return std::nullopt;
      if (op == Value("+") || op == Value("-"))
        return S{std::max(l->k, r->k), std::max(l->c, r->c), std::max(l->a, r->a), std::min(l->m, r->m)};
      if (product)
        return S{l->k * r->k, std::max(l->k * r->c, l->c * r->k), std::max(l->k * r->a, l->a * r->k),
                 std::min(times_least(r->m, l->k), times_least(l->m, r->k))};
    }
    return std::nullopt;
  };
  const auto s = rec(top, Factor{top_sign, 1.0, 1.0}, 1.0, true);
  if (!s) return std::nullopt;
  if (least_moving) *least_moving = std::min(*least_moving, s->m);
  return std::make_pair(s->c, s->a);
}

std::pair<double, double> GurobiCodeGenerator::_strict_gaps(const Value& left, const Value& right,
                                                           const Iterators& its, bool flagged) const {
  const auto lat_l = _lattice(left, its), lat_r = _lattice(right, its);
  if (lat_l && lat_r) {
    if (const auto s = model_tree::common_step(*lat_l, *lat_r)) {
      const double step = s->value > 0.0 ? s->usable() : 1.0;
      if (step > 0.0) return {step, step};
    } else if (const auto g = _constant_gaps(left, right, its)) {
      return *g;
    }
  }
  // The script holds rows to 1e-9, but Gurobi's presolve can call a row over coefficients in the
  // millions infeasible at a margin of 1e-8: the margin keeps the row's scale where it can.
  // A continuous variable met twice with opposite signs (or a sign not known) may cancel
  // (-x + x / 2 is 0.5 * x): its terms' largest coefficient then overstates the row's. The
  // margin then takes the least the row's coefficients can come to: a term standing alone less
  // every other term of its variable at its largest (500000 * z[-1] - sum(j in R) z[j] keeps
  // 500000 - |R|), else the least scale. Met twice with one sign, its coefficient is at least the
  // largest term's. A whole variable met twice keeps the scale: the solver met a margin of 1e-8
  // over whole columns with a column at 1e-8.
  std::vector<ColumnTerm> columns;
  double least_moving = std::numeric_limits<double>::infinity();
  const auto l = _coef_scale(left, &columns, 1, &least_moving), r = _coef_scale(right, &columns, -1, &least_moving);
  bool cancels = false;
  for (size_t i = 0; i < columns.size() && !cancels; ++i)
    for (size_t j = 0; j < i && !cancels; ++j)
      cancels = columns[i].decl == columns[j].decl && (columns[i].sign == 0 || columns[i].sign != columns[j].sign);
  double least = 0.0;  // what the largest coefficient of the row comes to at least, where terms may cancel
  if (cancels)
    for (size_t i = 0; i < columns.size(); ++i) {
      double rest = 0.0;
      for (size_t j = 0; j < columns.size(); ++j)
        if (j != i && columns[j].decl == columns[i].decl) rest += columns[j].hi * columns[j].mult;
      // Only a term that surely stands in the row counts: a sum may be empty.
      if (columns[i].alone) least = std::max(least, columns[i].lo - rest);
    }
  const double moving = l && r ? std::max(l->first, r->first) : 0.0;
  // The one rule of model_tree::MarginScale: the margin in the units of the moving column that
  // moves least per unit of the row.
  const double scale =
      !l || !r  ? 1.0
      : cancels ? std::clamp(least, 1e-3, 1.0)
                : model_tree::MarginScale::of(moving > 0.0 ? moving : std::max(l->second, r->second),
                                              std::isfinite(least_moving) ? least_moving : 0.0);
  double mag = 0.0;
  const auto [lo, hi] = _difference_bounds(left, right, &mag);
  // Beside a big-M flag the gap outgrows what M times the integrality tolerance hides; a side
  // without a bound is kept apart by indicators, exactly.
  double floor = 0.0;
  if (flagged && lo && hi)
    floor = model_tree::flag_gap_floor(std::max(std::fabs(*lo), std::fabs(*hi)), model_tree::kGurobiScriptTolerances);
  // The script's rows are held to 1e-9 as written (0.000001 * x < 0.000003 beside x >= 3 at a
  // margin of 1e-11 was met): the gap is at least ten times that, unless the bounds leave less.
  const double visible = 10.0 * model_tree::kGurobiScriptTolerances.feasibility;
  // Where the bounds leave room, the floor is held to half the plain margin of a row of unit
  // coefficients (5e-6): at the script's integrality tolerance that covers an M up to 2500, and
  // the full floor at an M in the millions cuts feasible points off.
  const double room_cap = model_tree::kStrictMargin / 2.0;
  return {model_tree::strict_gap(0.0, 0.0, scale, lo, hi, floor, visible, room_cap, mag),
          model_tree::strict_gap_above(0.0, 0.0, scale, lo, hi, floor, visible, room_cap, mag)};
}

double GurobiCodeGenerator::_widest_gap(const Value& left, const Value& right, const Iterators& its, double step) const {
  const auto [below, above] = _strict_gaps(left, right, its);
  return std::max({step, EPS, below, above});
}

// The room the bounds leave a side is read over every value of a loop's indices, so a side that
// only its own iteration's bounds close (x[j] > u[j] beside x[j] <= u[j], u up to 2e6) keeps the
// margin of 1e-5, which a flag 5e-12 off its value meets through an M of 2e6. A lattice's side
// moves by whole steps.
bool GurobiCodeGenerator::_flag_hides_gap(double m, const Value& left, const Value& right, const Iterators& its,
                                          int side) const {
  const double floor = model_tree::flag_gap_floor(m, model_tree::kGurobiScriptTolerances);
  if (!(floor > 0.0)) return false;
  if (const double step = _strict_step(left, right, its); step > 0.0) return floor > step;
  const auto [below, above] = _strict_gaps(left, right, its);
  return floor > (side < 0 ? below : side > 0 ? above : std::min(below, above));
}

std::pair<std::string, std::string> GurobiCodeGenerator::_strict_gap_texts(const Value& left, const Value& right,
                                                                          const Iterators& its,
                                                                          const std::string& left_text,
                                                                          const std::string& right_text,
                                                                          bool flagged) const {
  // The loop's values reach the constant only when the script runs: it finds the lattice point.
  if (const auto s = _script_constant_step(left, right, its)) {
    _uses_lattice_gap = true;
    const auto [step, form_left] = *s;
    const std::string r = form_left ? right_text : left_text, st = number_text(step);
    const std::string below = "_lattice_gap(" + r + ", " + st + ")", above = "_lattice_gap(-(" + r + "), " + st + ")";
    // The gaps of "left < right" and of "left > right".
    return form_left ? std::make_pair(below, above) : std::make_pair(above, below);
  }
  const auto [below, above] = _strict_gaps(left, right, its, flagged);
  auto text = [](double g) { return g == 1.0 ? std::string("1") : number_text(g); };
  return {text(below), text(above)};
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
  // A row over data alone is decided here when its sides are known numbers; otherwise the
  // solver gets it as a row without columns.
  // A row compares numbers: a text on either side is refused, over data alone too.
  if (is_comparison(node)) {
    _check_number_operand(left_node);
    _check_number_operand(right_node);
  }
  if (is_comparison(node) && !_expr_depends_on_decision_var(node)) {
    _constant_row(node, prefix, its);
    return;
  }
  // and, or, not, => compared with a truth value: the expression's binary is fixed.
  for (const auto& [logic, other] : {std::pair<const Value&, const Value&>{L, R}, {R, L}}) {
    const std::string lk = kind_of(logic);
    if (op_v == Value("==") && (lk == "and" || lk == "or" || lk == "not" || lk == "implies") &&
        kind_of(other) == "boolean_literal" &&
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
    if (_is_truth_relation(node) && _expr_depends_on_decision_var(node)) {
      const std::string a = _truth_term(L, its);
      const std::string b = _truth_term(R, its);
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
  const std::string left = _value_text(left_node, its);
  const std::string right = _value_text(right_node, its);
  static const std::unordered_set<std::string> row_ops = {"==", "<=", ">=", "<", ">"};
  if (!row_ops.count(op))
    throw NotImplementedError("Operator " + str_repr(op) + " is not supported by the Gurobi code generator.");
  if (op == "<" || op == ">") {
    // The solver takes no strict rows: a whole-valued row moves by the integer step, any other
    // by a small margin.
    const auto [below, above] = _strict_gap_texts(left_node, right_node, its, left, right, false);
    const std::string row = op == "<" ? left + " <= " + right + " - " + below : left + " >= " + right + " + " + above;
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
  const Value body = unwrap_parens(sum_node.get("expression"));
  if (kind_of(sum_node) != "sum" || !is_comparison(body) || _is_truth_relation(body)) return false;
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
  const std::string left = _value_text(left_node, its);
  const std::string right = _value_text(right_node, its);
  if (is_bool_dvar_node(left_node) && is_bool_dvar_node(right_node)) {
    _add_code_line("model.addConstr(" + left + " + " + right + " == 1, name=" + solver_name_arg(prefix + "_xor") + ")");
    return;
  }
  const std::string flag = "neq_flag_" + prefix;
  _add_code_line(flag + " = model.addVar(vtype=GRB.BINARY, name=" + solver_name_arg(flag) + ")");
  // The sides keep the step of their lattice apart, the strict margin where they have none.
  const auto [gap_below, gap] = _strict_gap_texts(left_node, right_node, its, left, right);
  const double g = std::max(1.0, _strict_step(left_node, right_node, its));
  std::optional<double> derived;
  const auto [lL, lU] = _linear_bounds_safe(left_node);
  const auto [rL, rU] = _linear_bounds_safe(right_node);
  if (lL && lU && rL && rU) derived = std::max({g + (*rU - *lL), g + (*lU - *rL), g});
  if (!derived || _flag_hides_gap(*derived, left_node, right_node, its, 0)) {
    // No finite bound to size a big-M, or one whose flag hides the gap: indicators keep the sides
    // apart exactly.
    _add_code_line(indicator_line(flag, 0, left + " - " + right + " >= " + gap, _format_name_expr(prefix, "_neq1")));
    _add_code_line(indicator_line(flag, 1, right + " - " + left + " >= " + gap_below, _format_name_expr(prefix, "_neq2")));
    return;
  }
  const std::string m = plain_text(Value(*derived));
  _add_code_line("model.addConstr(" + left + " - " + right + " + " + m + " * " + flag + " >= " + gap +
                 ", name=" + _format_name_expr(prefix, "_neq1") + ")");
  _add_code_line("model.addConstr(" + right + " - " + left + " + " + m + " * (1 - " + flag + ") >= " + gap_below +
                 ", name=" + _format_name_expr(prefix, "_neq2") + ")");
}

// A comparison without decision variables. Known numbers on both sides decide it now: true
// states nothing, false makes the model infeasible. Otherwise the script's values go into a row
// without columns, which the solver decides the same way.
void GurobiCodeGenerator::_constant_row(const Value& node, const std::string& prefix, const Iterators& its) {
  const std::string op = plain_text(key(node, "op"));
  const Value& left_node = key(node, "left");
  const Value& right_node = key(node, "right");
  const std::string infeasible = "model.addConstr(gp.quicksum([]) >= 1, name=" + _format_name_expr(prefix) + ")";
  // The value of a side over numbers and scalar data; a truth value is 0 or 1.
  std::function<std::optional<double>(const Value&)> value = [&](const Value& side) -> std::optional<double> {
    const Value n = unwrap_parens(side);
    const std::string k = kind_of(n);
    if (k == "boolean_literal") return n.get("value").truthy() ? 1.0 : 0.0;
    if (k == "not") {
      const auto v = value(n.get("value"));
      return v ? std::optional<double>(*v == 0.0 ? 1.0 : 0.0) : std::nullopt;
    }
    if (k == "and" || k == "or" || k == "implies") {
      const auto a = value(n.get("left")), b = value(n.get("right"));
      if (!a || !b) return std::nullopt;
      const bool x = *a != 0.0, y = *b != 0.0;
      return (k == "and" ? x && y : k == "or" ? x || y : !x || y) ? 1.0 : 0.0;
    }
    if (is_comparison(n)) {
      const auto a = value(n.get("left")), b = value(n.get("right"));
      if (!a || !b) return std::nullopt;
      const std::string o = n.get("op").str();
      const bool holds = o == "==" ? *a == *b : o == "!=" ? *a != *b : o == "<=" ? *a <= *b : o == ">=" ? *a >= *b
                         : o == "<" ? *a < *b : *a > *b;
      return holds ? 1.0 : 0.0;
    }
    return _data_number(n);
  };
  if (const auto holds = value(node)) {
    if (*holds == 0.0) _add_code_line(infeasible);
    return;
  }
  if (op == "!=") {
    not_equal_case(left_node, right_node, prefix, its);
    return;
  }
  const std::string left = _value_text(left_node, its), right = _value_text(right_node, its);
  const std::string diff = "gp.quicksum([(" + left + ") - (" + right + ")])";
  std::string row;
  if (op == "<" || op == ">") {
    const auto [below, above] = _strict_gap_texts(left_node, right_node, its, left, right, false);
    row = op == "<" ? diff + " <= -" + below : diff + " >= " + above;
  } else {
    row = diff + " " + op + " 0";
  }
  _add_code_line("model.addConstr(" + row + ", name=" + _format_name_expr(prefix) + ")");
}

// ---- forall loops

std::string GurobiCodeGenerator::_forall_range_expr(const Value& rng, const Iterators& its) {
  return range_text(rng, its, "forall");
}

std::pair<std::vector<std::string>, std::vector<std::string>> GurobiCodeGenerator::_unwritten_scope_iterators(
    const Iterators& its) const {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  auto [vars, ranges] = _active_scope_iterators(its);
  for (size_t k = 0; k < vars.size(); ++k) {
    if (in(_materialized_loop_vars, vars[k])) continue;
    out.first.push_back(vars[k]);
    out.second.push_back(ranges[k]);
  }
  return out;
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
  // A later iterator's range may read an earlier one, whose range is then known.
  Restore<RangeScope> earlier(_active_iterator_ranges);
  Iterators earlier_its = its;
  for (const Value& it : iterators.items()) {
    const Value& name = key(it, "iterator");
    const Value& rng = key(it, "range");
    loop_vars.push_back(_script_name(name));
    loop_ranges.push_back(_forall_range_expr(rng, earlier_its));
    extend_scope(_active_iterator_ranges, {loop_vars.back()}, {loop_ranges.back()});
    if (!in(earlier_its, loop_vars.back())) earlier_its.push_back(loop_vars.back());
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
  Restore<std::vector<std::pair<std::vector<std::string>, Value>>> filters(_loop_filters);
  if (!index_constraint.is_none()) {
    _add_code_line("if " + plain_text(_emit_index_condition(index_constraint, new_iterators)) + ":");
    indent_level += 1;
    for (const auto& v : loop_vars) _guarded_loop_vars.push_back(v);
    _loop_filters.emplace_back(loop_vars, index_constraint);
  }
  _materialized_loop_depth += 1;
  for (const auto& v : loop_vars) _materialized_loop_vars.push_back(v);
  const size_t body_start = gurobi_code_lines.size();
  _emit_forall_inner_constraints(node, prefix, loop_vars, new_iterators);
  // A body whose constraints all hold (or write nothing) still needs a statement.
  if (gurobi_code_lines.size() == body_start) _add_code_line("pass");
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
    _guarded_loop_vars.push_back("?");
    const std::string r = sub("right");
    return Value("((" + l + ") " + k + " (" + r + "))");
  }
  if (k == "implies") {
    const std::string l = sub("left");
    Restore<std::vector<std::string>> guarded(_guarded_loop_vars);
    for (const auto& v : its) _guarded_loop_vars.push_back(v);
    _guarded_loop_vars.push_back("?");
    const std::string r = sub("right");
    return Value("((not (" + l + ")) or (" + r + "))");
  }
  if (k == "binop" || (k == "constraint" && is_comparison(node))) {
    if (node.get("op") == Value("/")) _check_divisor(node.get("right"), its);
    _check_filter_comparison(node);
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
    Restore<bool> sum_filter(_in_sum_filter);
    _in_sum_filter = true;
    if (!filter.is_none()) guard = " if " + plain_text(_emit_index_condition(filter, local));
    // A truth-valued body is counted; any other is summed as it stands.
    const Value body = unwrap_parens(node.get("expression"));
    const std::string term = is_truth_node(body) || kind_of(body) == "boolean_literal"
                                 ? "(1 if (" + counted + ") else 0)"
                                 : "(" + counted + ")";
    return Value("sum(" + term + " " + join(gens, " ") + guard + ")");
  }
  return _traverse_expression(node, its, true);
}

}  // namespace tessel::gurobi
