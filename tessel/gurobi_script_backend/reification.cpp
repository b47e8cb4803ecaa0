// Comparisons as 0/1 values: variable bounds, interval bounds of linear expressions, big-M
// constants, the reification rows and the scoped binary terms.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <string>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/logic_rows.h"
#include "tessel/gurobi_script_backend/script_text.h"

namespace tessel::gurobi {

namespace {

using Bound = std::optional<double>;

// The loops of the foralls around a bound: each loop variable with its range node.
struct LoopContext {
  // Loops are appended from the outermost forall inwards. bound_key scans them to the end without
  // stopping, so where a name is used twice the innermost loop wins.
  std::vector<std::pair<std::string, Value>> loops;
  bool filtered = false;  // some enclosing forall has a filter (or could run over nothing)
};

// The key of one element with literal indices, such as x[1] or x['a', 2]; none otherwise.
std::optional<std::string> element_key(const Value& node) {
  const Value dims = node.get("dimensions");
  const Value name = node.get("name");
  // Bounds are stored and looked up under the text built here, so both sides must come through
  // this function for the keys to match. A reference with no dimensions has no element key.
  if (!name.is_str() || !dims.is_sequence() || dims.size() == 0) return std::nullopt;
  std::vector<std::string> parts;
  for (const Value& d : dims.items()) {
    const std::string k = kind_of(d);
    const Value v = d.get("value");
    if ((k == "number_literal_index" && v.is_number() && !v.is_bool()) || (k == "string_literal" && v.is_str()))
      parts.push_back(literal(v));
    else
      return std::nullopt;
  }
  return name.as_str() + "[" + join(parts, ",") + "]";
}

// Whether a forall's range runs over exactly the declared dimension.
bool same_domain(const Value& dim, const Value& range) {
  // The ends are compared as tree nodes and not by their evaluated numbers. A dimension 1..n
  // matches a loop over 1..n, but not one over 1..5, even where the data sets n to 5. A missed
  // match costs a bound and cannot make a wrong one.
  const std::string dk = kind_of(dim), rk = kind_of(range);
  if (rk == "range_specifier" && dim.contains("start") && dim.contains("end"))
    return (dk == "range_index" || dk == "named_range_dimension") && dim.get("start") == range.get("start") &&
           dim.get("end") == range.get("end");
  if (dk == "named_range_dimension" && rk == "named_range") return dim.get("name") == range.get("name");
  if (dk == "named_set_dimension" && rk == "named_set") return dim.get("name") == range.get("name");
  return false;
}

// The key under which a bound on this variable reference holds for every value it can take:
// a plain name, an element with literal indices, or an array whose every element the enclosing
// unfiltered foralls run over. None when the bound covers only some elements.
std::optional<std::string> bound_key(const GurobiCodeGenerator& g, const Value& var_node, const LoopContext& ctx) {
  const std::string k = kind_of(var_node);
  if (k == "name") {
    const Value v = var_node.get("value");
    // Under a filtered or possibly empty forall the row may have no instance at all, so even a
    // plain variable gets no key from it.
    if (!v.is_str() || ctx.filtered) return std::nullopt;
    for (const auto& loop : ctx.loops)
      if (loop.first == v.as_str()) return std::nullopt;  // a loop variable, not a variable
    return v.as_str();
  }
  if (k != "indexed_name") return std::nullopt;
  // Outside any forall a row speaks of one element, so literal indices are needed. Inside foralls
  // the code below wants a loop variable in each position, so x[1] written inside a loop gets no
  // key.
  if (ctx.loops.empty()) return element_key(var_node);
  if (ctx.filtered) return std::nullopt;
  const Value name = var_node.get("name");
  const Value decl = g._find_declaration_by_name(name);
  const Value decl_dims = decl.is_dict() ? decl.get("dimensions") : Value();
  const Value dims = var_node.get("dimensions");
  // The reference must give as many indices as the declaration has dimensions. Otherwise the
  // positions cannot be matched one by one against the declared domains.
  if (!name.is_str() || !decl_dims.is_sequence() || !dims.is_sequence() || dims.size() != decl_dims.size() ||
      dims.size() == 0)
    return std::nullopt;
  std::vector<std::string> used;
  for (size_t i = 0; i < dims.size(); ++i) {
    const Value& d = dims[i];
    const Value var = d.get("name");
    // A loop variable used twice, as in x[i, i], reaches the diagonal alone, so a bound on it must
    // not be taken for the whole array.
    if (kind_of(d) != "name_reference_index" || !var.is_str() || in(used, var.as_str())) return std::nullopt;
    used.push_back(var.as_str());
    const Value* range = nullptr;
    for (const auto& loop : ctx.loops)
      if (loop.first == var.as_str()) range = &loop.second;
    // The loop has to cover the declared dimension in this very position. For x declared over 1..m
    // by 1..n, a reference x[j, i] with i over 1..m and j over 1..n is refused.
    if (!range || !same_domain(decl_dims[i], *range)) return std::nullopt;
  }
  // The bare array name is the key of a bound that holds for all its elements. _linear_bounds_safe
  // applies it to any reference to that array.
  return name.as_str();
}


// Whether a declaration gives a parameter (a value from the model or its data).
bool is_parameter_decl(const Value& decl) { return kind_of(decl).starts_with("parameter_"); }

// A linear form's terms over decision variables, each keyed by bound_key under ctx (for a row
// that bounds) or by its element or plain name (ctx null), and its constant's interval; false
// for anything else (products of variables, sums, logic).
bool linear_terms(const GurobiCodeGenerator& g, const Value& n, double f, const LoopContext* ctx,
                  std::vector<GurobiCodeGenerator::KeyedTerm>& out, double& c_lo, double& c_hi, int depth) {
  // The factor f carries the product of the signs and constants met on the way down, so a
  // subtraction or a multiplication needs no second pass. The depth limit stops runaway recursion
  // on very deep trees. After a false result, the terms and constants gathered so far are partial
  // and must be dropped.
  if (!n.is_dict() || depth > 100 || !std::isfinite(f)) return false;
  const std::string k = kind_of(n);
  // Adds f times the interval [lo, hi] to the constant. A negative f swaps the ends: f = -2 over
  // [1, 3] adds [-6, -2]. An overflow to infinity makes the whole form fail.
  auto constant = [&](double lo, double hi) {
    const double a = f * lo, b = f * hi;
    c_lo += std::min(a, b), c_hi += std::max(a, b);
    return std::isfinite(c_lo) && std::isfinite(c_hi);
  };
  if (k == "number") {
    const Value v = n.get("value");
    return v.is_number() && !v.is_bool() && constant(v.as_float(), v.as_float());
  }
  if (k == "name" || k == "indexed_name") {
    const Value decl = g._declaration_of_reference(n);
    const std::string dk = kind_of(decl);
    if (dk == "dvar" || dk == "dvar_indexed") {
      std::optional<std::string> key;
      // Single tells whether the key names one variable. Two terms under "x[1]" are the same
      // variable and may be added up, but two under the array key "x" may be x[i] and x[j].
      bool single = k == "name";
      if (ctx) {
        key = bound_key(g, n, *ctx);
      } else if (k == "name") {
        key = n.get("value").is_str() ? std::optional<std::string>(n.get("value").as_str()) : std::nullopt;
      } else {
        key = element_key(n);
        // Without a loop context, an element with non-literal indices falls back to the array's
        // name. That suits a search for bounds, since an array's bounds hold for its elements, but
        // it does not identify the element.
        if (!key && n.get("name").is_str()) key = n.get("name").as_str(), single = false;
      }
      if (!key) return false;
      if (k == "indexed_name") single = key->find('[') != std::string::npos;
      out.push_back({*key, f, n, single});
      return true;
    }
    if (!is_parameter_decl(decl)) return false;
    // An indexed parameter has no single number in _data_number, so it enters as the interval of
    // all its data. The constant then covers each instance of the row, whatever index it uses.
    if (const auto v = g._data_number(n)) return constant(*v, *v);
    if (const auto r = g._parameter_range(n)) return constant(r->first, r->second);
    return false;
  }
  if (k == "parenthesized_expression") return linear_terms(g, n.get("expression"), f, ctx, out, c_lo, c_hi, depth + 1);
  if (k == "uminus") return linear_terms(g, n.get("value"), -f, ctx, out, c_lo, c_hi, depth + 1);
  // A binary operation of boolean type is logic and not arithmetic, so it cannot be split into
  // terms.
  if (k != "binop" || model_tree::is_text(n.get("sem_type"), "boolean")) return false;
  const Value op = n.get("op"), l = n.get("left"), r = n.get("right");
  if (op == Value("+")) return linear_terms(g, l, f, ctx, out, c_lo, c_hi, depth + 1) && linear_terms(g, r, f, ctx, out, c_lo, c_hi, depth + 1);
  if (op == Value("-")) return linear_terms(g, l, f, ctx, out, c_lo, c_hi, depth + 1) && linear_terms(g, r, -f, ctx, out, c_lo, c_hi, depth + 1);
  if (op == Value("*")) {
    // One factor must be a fixed number, since a term has a single coefficient. A parameter that
    // varies over its index, multiplied by a variable, makes the form fail, as does a product of
    // two variables.
    if (const auto d = g._data_number(l)) return linear_terms(g, r, f * *d, ctx, out, c_lo, c_hi, depth + 1);
    if (const auto d = g._data_number(r)) return linear_terms(g, l, f * *d, ctx, out, c_lo, c_hi, depth + 1);
    return false;
  }
  if (op == Value("/")) {
    const auto d = g._data_number(r);
    return d && *d != 0.0 && linear_terms(g, l, f / *d, ctx, out, c_lo, c_hi, depth + 1);
  }
  return false;
}


// The smallest and largest number among the leaves of a data value (lists, tuples, mappings).
std::optional<std::pair<double, double>> leaf_range(const Value& v) {
  // Stays empty when the data holds no leaf, so an empty list gives no range and not [0, 0]. One
  // leaf that is not a finite number spoils the whole result.
  std::optional<std::pair<double, double>> out;
  bool bad = false;
  std::function<void(const Value&)> visit = [&](const Value& x) {
    if (bad) return;
    if (x.is_number()) {
      const double d = x.as_float();
      if (!std::isfinite(d)) {
        bad = true;
        return;
      }
      out = out ? std::make_pair(std::min(out->first, d), std::max(out->second, d)) : std::make_pair(d, d);
    } else if (x.is_dict()) {
      // Only the values of a mapping are visited; its keys are indices and say nothing about the
      // parameter's size.
      for (const auto& [k, item] : x.entries()) visit(item);
    } else if (x.is_sequence()) {
      for (const Value& item : x.items()) visit(item);
    } else {
      bad = true;
    }
  };
  visit(v);
  if (bad) return std::nullopt;
  return out;
}

}  // namespace

// The interval a parameter reference takes over its data: a scalar's value, or the smallest and
// largest value of an indexed one (whatever its indices). None where it is not a numeric parameter.
std::optional<std::pair<double, double>> GurobiCodeGenerator::_parameter_range(const Value& node) const {
  const std::string k = kind_of(node);
  const Value name = k == "name" ? node.get("value") : k == "indexed_name" ? node.get("name") : Value();
  if (!name.is_str()) return std::nullopt;
  const Value decl = _find_declaration_by_name(name);
  if (!is_parameter_decl(decl)) return std::nullopt;
  // The data file's values, else those the model gives inline.
  const Value* v = data_dict.find(name);
  // The data file wins over a value written in the model, so the inline value is read only when
  // the data has no entry. This local must live as long as the pointer v, which may point at it
  // below.
  const Value written = v ? Value() : decl.get("value");
  if (!v && written.is_none()) return std::nullopt;
  if (!v) v = &written;
  // A bare name has to stand for a scalar. An array named without indices is refused here, where
  // leaf_range alone would accept it.
  if (k == "name" && !v->is_number()) return std::nullopt;
  return leaf_range(*v);
}

// The value of an expression over numbers and data parameters alone, when it has one.
std::optional<double> GurobiCodeGenerator::_data_number(const Value& node) const {
  // Folds the tree from the leaves up and gives up as soon as one part is not fixed. An indexed
  // parameter matches none of the cases, so it yields nothing here, even if all its values are
  // equal.
  const std::string k = kind_of(node);
  if (k == "number") {
    const Value v = node.get("value");
    if (v.is_number() && std::isfinite(v.as_float())) return v.as_float();
    return std::nullopt;
  }
  if (k == "name") {
    const auto r = _parameter_range(node);
    if (r && r->first == r->second) return r->first;
    return std::nullopt;
  }
  if (k == "parenthesized_expression") return _data_number(node.get("expression"));
  if (k == "uminus") {
    const auto v = _data_number(node.get("value"));
    if (v) return -*v;
    return std::nullopt;
  }
  if (k == "binop") {
    const auto l = _data_number(node.get("left")), r = _data_number(node.get("right"));
    if (!l || !r) return std::nullopt;
    const Value op = node.get("op");
    if (op == Value("+")) return *l + *r;
    if (op == Value("-")) return *l - *r;
    if (op == Value("*")) return *l * *r;
    // A division by zero falls through to the empty result at the end, so callers see an
    // expression without a value and not an infinity.
    if (op == Value("/") && *r != 0.0) return *l / *r;
  }
  return std::nullopt;
}

// Whether a loop's range surely holds a member: a forall over nothing states no bound.
bool GurobiCodeGenerator::_range_surely_nonempty(const Value& rng) const {
  const std::string k = kind_of(rng);
  // Both ends must be known numbers. If either is unknown the answer is false, and
  // _collect_variable_bounds then treats the loop as filtered and takes no bound from it.
  auto bounds_nonempty = [&](const Value& start, const Value& end) {
    const auto s = _data_number(start), e = _data_number(end);
    return s && e && *e >= *s;
  };
  if (k == "range_specifier") return bounds_nonempty(rng.get("start"), rng.get("end"));
  const Value name = rng.get("name");
  if (!name.is_str()) return false;
  const Value decl = _find_declaration_by_name(name);
  const std::string dk = kind_of(decl);
  if (dk == "range_declaration_inline") return bounds_nonempty(decl.get("start"), decl.get("end"));
  // Members written in the declaration come before those in the data. _range_size looks them up in
  // the same order, and the two must agree on which members a range has.
  Value members = decl.is_dict() ? decl.get("value") : Value();
  if (!members.truthy()) members = data_dict.get(name);
  if (members.is_dict() && members.contains("elements")) members = members.get("elements");
  return members.is_sequence() && members.size() > 0;
}

// The number of members of a loop's range, when the model and data fix it.
std::optional<int64_t> GurobiCodeGenerator::_range_size(const Value& rng) const {
  const std::string k = kind_of(rng);
  auto count = [&](const Value& start, const Value& end) -> std::optional<int64_t> {
    const auto s = _data_number(start), e = _data_number(end);
    // The limit keeps the cast to int64_t in range and stays below 2^53, up to which a double
    // holds whole numbers exactly.
    if (!s || !e || std::fabs(*s) > 9.0e15 || std::fabs(*e) > 9.0e15) return std::nullopt;
    const int64_t a = static_cast<int64_t>(std::trunc(*s)), b = static_cast<int64_t>(std::trunc(*e));
    // Both ends belong to the range: 2..5 has 5 - 2 + 1 = 4 members, and 5..2 has none. Zero is a
    // real answer here, unlike the empty result, which means the size is not known.
    return b < a ? 0 : b - a + 1;
  };
  if (k == "range_specifier") return count(rng.get("start"), rng.get("end"));
  const Value name = rng.get("name");
  if (!name.is_str()) return std::nullopt;
  const Value decl = _find_declaration_by_name(name);
  if (kind_of(decl) == "range_declaration_inline") return count(decl.get("start"), decl.get("end"));
  Value members = decl.is_dict() ? decl.get("value") : Value();
  if (!members.truthy()) members = data_dict.get(name);
  if (members.is_dict() && members.contains("elements")) members = members.get("elements");
  if (!members.is_sequence()) return std::nullopt;
  return static_cast<int64_t>(members.size());
}

// ---- variable bounds

Value GurobiCodeGenerator::_declaration_of_reference(const Value& node) const {
  const std::string k = kind_of(node);
  if (k == "name") return _find_declaration_by_name(node.get("value"));
  if (k == "indexed_name") return _find_declaration_by_name(node.get("name"));
  return Value();
}

// These bounds follow from the declared type alone. What the constraints add is merged in by
// _linear_bounds_safe, so a caller that wants the tightest interval should ask there.
std::pair<Bound, Bound> GurobiCodeGenerator::_var_bounds_safe(const Value& var_node) const {
  const Value decl = _declaration_of_reference(var_node);
  if (!decl.is_dict()) return {};
  const Value t = decl.get("var_type");
  if (t == Value("boolean")) return {0.0, 1.0};
  if (t == Value("int+") || t == Value("float+")) return {0.0, std::nullopt};
  return {};
}

// Works in two stages. The walk records bounds from rows with one variable on one side and data on
// the other, and also collects each linear row it can key. _derive_row_bounds then runs over those
// rows, starting from the recorded bounds, so it has to come last.
void GurobiCodeGenerator::_collect_variable_bounds(const Value& constraints) {
  // The two maps are created together, which is why _linear_bounds_safe can test the lower one
  // alone to learn whether bounds have been collected yet.
  if (_collected_lbs.is_none()) {
    _collected_lbs = Value::dict();
    _collected_ubs = Value::dict();
  }
  auto record = [&](const std::string& k, const std::string& op, double v) {
    // Of several bounds of one key the weakest is kept.
    if (op == ">=" || op == "==") {
      const Value cur = _collected_lbs.get(k);
      if (cur.is_none() || v < cur.as_float()) _collected_lbs.set(k, Value(v));
    }
    if (op == "<=" || op == "==") {
      const Value cur = _collected_ubs.get(k);
      if (cur.is_none() || v > cur.as_float()) _collected_ubs.set(k, Value(v));
    }
  };
  // Every linear row, keyed by the bound keys of its variables: terms and the interval its
  // terms' sum lies in for each of its instances (the constant's least and greatest value).
  std::vector<KeyedRow> rows;
  // Keeps one reference node per key, the first one met, so that _derive_row_bounds can get from a
  // key back to the declaration and the starting bounds.
  std::unordered_map<std::string, Value> key_nodes;
  auto linear_row = [&](const Value& l, const Value& r, const std::string& op, const LoopContext& ctx) {
    std::vector<KeyedTerm> terms;
    double c_lo = 0.0, c_hi = 0.0;
    // The right side goes in with factor -1, so the row reads left - right op 0 and both sides
    // share one list of terms and one constant.
    if (!linear_terms(*this, l, 1.0, &ctx, terms, c_lo, c_hi, 0) || !linear_terms(*this, r, -1.0, &ctx, terms, c_lo, c_hi, 0))
      return;
    std::vector<std::pair<std::string, double>> merged;
    for (const KeyedTerm& t : terms) {
      bool found = false;
      for (auto& [k, v] : merged)
        if (k == t.key) {
          // Two terms under one array key may be two elements (x[i] + x[j]): no row then.
          if (!t.single) return;
          v += t.coef, found = true;
        }
      if (!found) merged.emplace_back(t.key, t.coef);
      key_nodes.emplace(t.key, t.node);
    }
    // Terms that cancel, as in x + y <= x + 3, leave the row. If nothing remains, the row says
    // nothing about any variable and is dropped.
    std::erase_if(merged, [](const auto& kv) { return kv.second == 0.0; });
    if (merged.empty()) return;
    // terms + c op 0 for each instance's c in [c_lo, c_hi].
    constexpr double kInf = model_tree::RowBoundPass::kInf;
    // The loosest limit over all instances is taken, so the row holds for each of them. For x + y
    // <= cap with cap between 3 and 7, c lies in [-7, -3] and the upper limit is 7; with >= the
    // lower limit would be 3. An equality sets both ends, giving [3, 7].
    const double lo = op == "<=" ? -kInf : -c_hi, hi = op == ">=" ? kInf : -c_lo;
    rows.emplace_back(std::move(merged), std::make_pair(lo, hi));
  };
  std::function<void(const Value&, const LoopContext&)> walk = [&](const Value& node, const LoopContext& ctx) {
    if (!node.is_dict()) return;
    const std::string k = kind_of(node);
    if (k == "forall_constraint") {
      // A copy, so that loops and the filter mark reach the constraints nested below but not the
      // siblings of this forall.
      LoopContext inner = ctx;
      const Value its = node.get("iterators");
      if (!node.get("index_constraint").is_none()) inner.filtered = true;
      if (its.is_sequence())
        for (const Value& it : its.items()) {
          if (it.is_dict() && it.get("iterator").is_str())
            inner.loops.emplace_back(it.get("iterator").as_str(), it.get("range"));
          // A loop that may have no members is marked like a filtered one, because a row that is
          // never stated bounds nothing.
          if (!it.is_dict() || !_range_surely_nonempty(it.get("range"))) inner.filtered = true;
        }
      if (const Value* c = node.find("constraint")) walk(*c, inner);
      if (const Value* cs = node.find("constraints"))
        for (const Value& c : cs->items()) walk(c, inner);
      return;
    }
    // Nodes of other kinds are not entered. A comparison nested in one of them may hold only under
    // a condition, so it must not count as a bound.
    if (k != "constraint") return;
    const Value op = node.get("op");
    if (!(op == Value(">=") || op == Value("<=") || op == Value("=="))) return;
    const Value l = node.get("left"), r = node.get("right");
    if (!l.is_dict() || !r.is_dict()) return;
    // The row is kept for the later pass before the tests below, which return early for rows that
    // are not a plain bound on one variable.
    linear_row(l, r, op.as_str(), ctx);
    auto is_var = [](const Value& n) { return kind_of(n) == "name" || kind_of(n) == "indexed_name"; };
    // The bound side is a number or data: a parameter indexed by the loops bounds each element
    // by its own value, so the whole array is bounded by the parameter's extremes.
    auto data_side = [&](const Value& n) -> std::optional<std::pair<double, double>> {
      // A side that contains a decision variable has no fixed value. Such a row can still help
      // through linear_row above.
      if (_expr_depends_on_decision_var(n)) return std::nullopt;
      if (const auto v = _data_number(n)) return std::make_pair(*v, *v);
      const Value u = unwrap_parens(n);
      if (kind_of(u) == "indexed_name") return _parameter_range(u);
      return std::nullopt;
    };
    auto is_declared_var = [&](const Value& n) { return is_var(n); };
    Value var;
    std::optional<std::pair<double, double>> side;
    std::string rel = op.as_str();
    if (is_declared_var(l) && (side = data_side(r))) {
      var = l;
    } else if (is_declared_var(r) && (side = data_side(l))) {
      var = r;
      // The relation is turned round so that the variable stands on the left: 3 <= x is recorded
      // as x >= 3. An equality stays as it is.
      rel = rel == ">=" ? "<=" : rel == "<=" ? ">=" : rel;
    } else {
      return;
    }
    auto key_text = bound_key(*this, var, ctx);
    if (!key_text) return;
    // A lower bound takes the smallest data value and an upper bound the largest. For x[i] <=
    // cap[i] with cap values 4 and 9, the whole array gets the upper bound 9, which is loose for
    // the first element but true for both.
    if (rel == ">=" || rel == "==") record(*key_text, ">=", side->first);
    if (rel == "<=" || rel == "==") record(*key_text, "<=", side->second);
  };
  const LoopContext top;
  for (const Value& c : constraints.items()) walk(c, top);
  _derive_row_bounds(rows, key_nodes);
}

void GurobiCodeGenerator::_derive_row_bounds(const std::vector<KeyedRow>& rows,
                                             const std::unordered_map<std::string, Value>& key_nodes) {
  // The old column numbers and the old pass go together, since the pass is addressed by these
  // numbers. With no rows both stay empty, and _difference_bounds skips its lookup of forms.
  _row_keys.clear();
  _row_pass.reset();
  if (rows.empty()) return;
  // Numbers the keys in the order they are first met; a key seen again keeps its number. The
  // column of an array key stands for any one element of the array, which works because bound_key
  // gives that key only to rows covering the whole array.
  for (const auto& [terms, range] : rows)
    for (const auto& [key, coef] : terms) _row_keys.emplace(key, static_cast<int32_t>(_row_keys.size()));
  auto pass = std::make_shared<model_tree::RowBoundPass>(_row_keys.size());
  for (const auto& [key, j] : _row_keys) {
    const auto it = key_nodes.find(key);
    if (it == key_nodes.end()) continue;
    // The columns start from the declared type and the bounds recorded by the walk, so the pass
    // begins with all that is known so far.
    const auto [lo, hi] = _linear_bounds_safe(it->second);
    const Value decl = _declaration_of_reference(it->second);
    const Value t = decl.is_dict() ? decl.get("var_type") : Value();
    pass->set_column(static_cast<size_t>(j), lo, hi, t == Value("boolean") || t == Value("int") || t == Value("int+"));
  }
  std::vector<std::pair<int32_t, double>> row;
  std::vector<int32_t> cols;
  std::vector<double> vals;
  for (const auto& [terms, range] : rows) {
    row.clear();
    for (const auto& [key, coef] : terms) row.emplace_back(_row_keys.at(key), coef);
    // The terms are sorted by column number. _difference_bounds sorts its form in the same way
    // before it asks the pass for a matching row, so a change to one order must be made in both.
    std::sort(row.begin(), row.end());
    cols.clear(), vals.clear();
    for (const auto& [c, v] : row) cols.push_back(c), vals.push_back(v);
    pass->add_row(cols.data(), vals.data(), cols.size(), range.first, range.second);
  }
  pass->run();
  for (const auto& [key, j] : _row_keys) {
    // Columns the pass did not improve are left alone. For the others the stronger bound wins, the
    // opposite of the rule in the walk: a recorded lower bound of 0 gives way to a derived 2, but
    // a recorded 3 would stay.
    if (!pass->tightened(static_cast<size_t>(j))) continue;
    const Value k(key);
    if (const auto lo = pass->lo(static_cast<size_t>(j))) {
      const Value cur = _collected_lbs.get(k);
      if (cur.is_none() || *lo > cur.as_float()) _collected_lbs.set(k, Value(*lo));
    }
    if (const auto hi = pass->hi(static_cast<size_t>(j))) {
      const Value cur = _collected_ubs.get(k);
      if (cur.is_none() || *hi < cur.as_float()) _collected_ubs.set(k, Value(*hi));
    }
  }
  // The pass is kept after its bounds have been read, because _difference_bounds later asks it for
  // the range of whole forms by the numbers in _row_keys.
  _row_pass = std::move(pass);
}

// Bounds left - right from up to three sources and keeps the tightest end of each: the two sides'
// intervals, the sum term by term, and a collected row of the same form. When mag is given it
// grows by the sizes of the numbers used, so the caller must set it to a starting value first.
std::pair<Bound, Bound> GurobiCodeGenerator::_difference_bounds(const Value& left, const Value& right,
                                                                double* mag) const {
  const auto [lL, lU] = _linear_bounds_safe(left);
  const auto [rL, rU] = _linear_bounds_safe(right);
  if (mag)
    for (const Bound& b : {lL, lU, rL, rU})
      if (b && std::isfinite(*b)) *mag = std::max(*mag, std::fabs(*b));
  Bound lo, hi;
  // Each end needs just one end from each side, so a difference may be bounded on one side only.
  if (lL && rU) lo = *lL - *rU;
  if (lU && rL) hi = *lU - *rL;
  // Term by term, each side on its own: 2 * y over y >= 0 is at least 0 with no upper bound.
  std::vector<KeyedTerm> terms;
  double c_lo = 0.0, c_hi = 0.0;
  if (!linear_terms(*this, left, 1.0, nullptr, terms, c_lo, c_hi, 0) ||
      !linear_terms(*this, right, -1.0, nullptr, terms, c_lo, c_hi, 0))
    return {lo, hi};
  // The sum starts from the constant, and each end is followed on its own. For x - 2 * y with x in
  // [0, 5] and y at least 1 with no upper bound, the lower end is lost but the upper end is 5 - 2
  // * 1 = 3, which the intervals of the two sides do not give.
  double tlo = c_lo, thi = c_hi;
  bool has_lo = true, has_hi = true;
  for (const KeyedTerm& t : terms) {
    const auto [vl, vu] = _linear_bounds_safe(t.node);
    // A positive coefficient reaches its least value at the variable's lower bound, a negative one
    // at its upper bound.
    const Bound& for_lo = t.coef > 0 ? vl : vu;
    const Bound& for_hi = t.coef > 0 ? vu : vl;
    // Once a variable lacks the needed bound, this end stays unknown for the rest of the loop, and
    // the partial sum in tlo is not used.
    if (has_lo) has_lo = for_lo.has_value(), tlo += has_lo ? t.coef * *for_lo : 0.0;
    if (has_hi) has_hi = for_hi.has_value(), thi += has_hi ? t.coef * *for_hi : 0.0;
    if (mag) *mag += (for_lo ? std::fabs(t.coef * *for_lo) : 0.0) + (for_hi ? std::fabs(t.coef * *for_hi) : 0.0);
  }
  if (mag) *mag += std::fabs(c_lo) + std::fabs(c_hi);
  if (has_lo && std::isfinite(tlo)) lo = lo ? std::max(*lo, tlo) : tlo;
  if (has_hi && std::isfinite(thi)) hi = hi ? std::min(*hi, thi) : thi;
  // A row of the same form: x + y == 0.999997 pins x + y.
  if (_row_pass && !terms.empty() && terms.size() <= model_tree::RowBoundPass::kFormRow && c_lo == c_hi) {
    std::vector<std::pair<int32_t, double>> form;
    bool keyed = true;
    for (const KeyedTerm& t : terms) {
      // A key that stands for a whole array cannot be matched, as the form does not tell which
      // element is meant. One such term, or a key that appears in no row, ends the attempt.
      const auto it = t.single ? _row_keys.find(t.key) : _row_keys.end();
      if (it == _row_keys.end()) {
        keyed = false;
        break;
      }
      bool merged = false;
      for (auto& [c, v] : form)
        if (c == it->second) v += t.coef, merged = true;
      if (!merged) form.emplace_back(it->second, t.coef);
    }
    if (keyed) {
      std::sort(form.begin(), form.end());
      std::vector<int32_t> cols;
      std::vector<double> vals;
      for (const auto& [c, v] : form)
        if (v != 0.0) cols.push_back(c), vals.push_back(v);
      if (const auto r = _row_pass->form_range(cols.data(), vals.data(), cols.size())) {
        // The row bounds the terms without their constant, so the constant is added back. This is
        // why the test above asks for a constant with a single value. For x + y against 1 with the
        // row x + y == 0.999997, the constant is -1 and both ends become -0.000003.
        if (std::isfinite(r->first)) lo = lo ? std::max(*lo, r->first + c_lo) : r->first + c_lo;
        if (std::isfinite(r->second)) hi = hi ? std::min(*hi, r->second + c_lo) : r->second + c_lo;
      }
    }
  }
  return {lo, hi};
}

// ---- interval bounds

std::pair<Bound, Bound> GurobiCodeGenerator::_linear_bounds_safe(const Value& node) const {
  // None for the whole interval and (None, None) are both "no usable bounds" to every caller.
  std::function<std::optional<std::pair<Bound, Bound>>(const Value&)> rec =
      [&](const Value& n) -> std::optional<std::pair<Bound, Bound>> {
    if (!n.is_dict()) return std::nullopt;
    const std::string k = kind_of(n);
    if (k == "name" || k == "indexed_name") {
      // Parameters are tried first, so a name that has numeric data takes the range of that data
      // and not the bounds of a variable.
      if (const auto p = _parameter_range(n)) return std::make_pair(Bound(p->first), Bound(p->second));
      auto [vL, vU] = _var_bounds_safe(n);
      if (_collected_lbs.is_none()) return std::make_pair(vL, vU);
      // Narrows the current interval with the bounds stored under one key. All of them hold at
      // once, so the larger lower bound and the smaller upper bound are kept.
      auto tighten = [&, &vL = vL, &vU = vU](const Value& key_v) {
        if (!key_v.is_str()) return;
        const Value lb = _collected_lbs.get(key_v), ub = _collected_ubs.get(key_v);
        if (!lb.is_none()) vL = vL ? std::max(*vL, lb.as_float()) : lb.as_float();
        if (!ub.is_none()) vU = vU ? std::min(*vU, ub.as_float()) : ub.as_float();
      };
      // The array's bounds apply first and then those of the single element. With x at most 10 as
      // an array and x[1] at most 4, the reference x[1] gets 4 and x[2] keeps 10.
      tighten(k == "name" ? n.get("value") : n.get("name"));
      if (k == "indexed_name")
        if (auto e = element_key(n)) tighten(Value(*e));
      return std::make_pair(vL, vU);
    }
    if (k == "parenthesized_expression") return rec(n.get("expression"));
    // Either alternative of a conditional: the interval holds both.
    if (k == "conditional") {
      const auto t = rec(n.get("then")), e = rec(n.get("else"));
      if (!t || !e) return std::nullopt;
      // If any of the four ends is unknown the whole interval is given up, even where one end
      // could still be worked out.
      if (!t->first || !t->second || !e->first || !e->second) return std::make_pair(Bound(), Bound());
      return std::make_pair(Bound(std::min(*t->first, *e->first)), Bound(std::max(*t->second, *e->second)));
    }
    if (k == "uminus") {
      const auto inner = rec(n.get("value"));
      if (!inner) return std::nullopt;
      Bound lo, hi;
      // Negation swaps the ends: [2, 5] becomes [-5, -2], and an open upper end turns into an open
      // lower one.
      if (inner->second) lo = -*inner->second;
      if (inner->first) hi = -*inner->first;
      return std::make_pair(lo, hi);
    }
    // A truth value used as a number is 0 or 1.
    if (is_truth_node(n)) return std::make_pair(Bound(0.0), Bound(1.0));
    if (k == "number") {
      // A number node without a value counts as 0, while a value that is not a number raises an
      // error instead of giving a wrong interval.
      const Value v = n.contains("value") ? n.at("value") : Value(0);
      if (!v.is_number()) throw TypeError("float() argument must be a string or a real number, not '" +
                                          v.type_name() + "'");
      return std::make_pair(Bound(v.as_float()), Bound(v.as_float()));
    }
    if (k == "binop") {
      const auto lB = rec(n.get("left"));
      const auto rB = rec(n.get("right"));
      if (!lB || !rB) return std::nullopt;
      const Value op = n.get("op");
      // Sums, differences and products need all four ends, so y + 3 with y at least 0 has no
      // bounds here. _difference_bounds recovers such one-sided cases for linear forms.
      const bool all = lB->first && lB->second && rB->first && rB->second;
      if (op == Value("+")) {
        if (!all) return std::make_pair(Bound(), Bound());
        return std::make_pair(Bound(*lB->first + *rB->first), Bound(*lB->second + *rB->second));
      }
      if (op == Value("-")) {
        if (!all) return std::make_pair(Bound(), Bound());
        // The lowest difference pairs the left's lower end with the right's upper end: [1, 3] -
        // [2, 5] is [-4, 1].
        return std::make_pair(Bound(*lB->first - *rB->second), Bound(*lB->second - *rB->first));
      }
      if (op == Value("*")) {
        // The product's interval lies between the products of the ends.
        if (!all) return std::make_pair(Bound(), Bound());
        // With mixed signs the extremes can fall on any pair of ends, so all four are formed. For
        // [-2, 3] * [4, 5] they are -8, -10, 12 and 15, which gives [-10, 15].
        const double p[] = {*lB->first * *rB->first, *lB->first * *rB->second, *lB->second * *rB->first,
                            *lB->second * *rB->second};
        return std::make_pair(Bound(*std::min_element(p, p + 4)), Bound(*std::max_element(p, p + 4)));
      }
      if (op == Value("/") && rB->first && rB->second && *rB->first == *rB->second && *rB->first != 0.0) {
        if (!lB->first || !lB->second) return std::make_pair(Bound(), Bound());
        // Only a fixed divisor other than zero gets this far. A negative one reverses the ends,
        // hence the min and max: [2, 6] / -2 gives -1 and -3, so the interval is [-3, -1].
        const double a = *lB->first / *rB->first, b = *lB->second / *rB->first;
        return std::make_pair(Bound(std::min(a, b)), Bound(std::max(a, b)));
      }
      return std::nullopt;
    }
    // The larger (smaller) of the arguments lies between the larger (smaller) of their ends.
    if (k == "maxl" || k == "minl") {
      const Value args = n.get("args");
      if (!args.is_sequence() || args.size() == 0) return std::nullopt;
      Bound lo, hi;
      bool first = true;
      for (const Value& a : args.items()) {
        const auto b = rec(a);
        if (!b) return std::nullopt;
        if (!b->first || !b->second) return std::make_pair(Bound(), Bound());
        const bool up = k == "maxl";
        // The first argument sets both ends, and the later ones move them together. For [1, 4] and
        // [2, 3] the maximum lies in [2, 4] and the minimum in [1, 3].
        lo = first ? *b->first : (up ? std::max(*lo, *b->first) : std::min(*lo, *b->first));
        hi = first ? *b->second : (up ? std::max(*hi, *b->second) : std::min(*hi, *b->second));
        first = false;
      }
      return std::make_pair(lo, hi);
    }
    if (k == "sum") {
      const auto inner = rec(n.get("expression"));
      if (!inner) return std::nullopt;
      if (!inner->first || !inner->second) return std::make_pair(Bound(), Bound());
      // The number of terms is the product of the ranges' sizes, and the body's interval is scaled
      // by it. A body in [-1, 3] summed over 1..4 gives [-4, 12].
      int64_t count = 1;
      const Value its = n.get("iterators");
      for (const Value& it : its.is_none() ? std::vector<Value>{} : its.items()) {
        const auto width = _range_size(key(it, "range"));
        if (!width) return std::make_pair(Bound(), Bound());
        // One range without members makes the whole sum empty, so its value is exactly 0.
        // Returning here also keeps the division in the next test from dividing by zero.
        if (*width == 0) return std::make_pair(Bound(0.0), Bound(0.0));
        // Tests for overflow before multiplying, since signed overflow is undefined in C++. A sum
        // too large to count is treated as unbounded.
        if (count > INT64_MAX / *width) return std::make_pair(Bound(), Bound());
        count *= *width;
      }
      const double c = static_cast<double>(count);
      const double lo = *inner->first * c, hi = *inner->second * c;
      // A filter may drop any number of terms: the interval must also hold the empty sum.
      if (!n.get("index_constraint").is_none())
        return std::make_pair(Bound(std::min(0.0, lo)), Bound(std::max(0.0, hi)));
      return std::make_pair(Bound(lo), Bound(hi));
    }
    return std::nullopt;
  };
  const auto r = rec(node);
  if (!r) return {};
  return *r;
}

// ---- big-M

std::optional<double> GurobiCodeGenerator::_estimate_bigM_for_difference(const Value& left, const Value& right) const {
  const auto [lL, lU] = _linear_bounds_safe(left);
  const auto [rL, rU] = _linear_bounds_safe(right);
  // A finite M needs all four ends. Without one the result is empty, and _emit_reify_comparison
  // then writes indicator rows, while _estimate_M falls back to 1e6.
  if (!lL || !lU || !rL || !rU) return std::nullopt;
  const double diff_lower = *lL - *rU, diff_upper = *lU - *rL;
  // M is the largest size the difference can reach. With the left in [0, 10] and the right fixed
  // at 3, the difference lies in [-3, 7] and M is 7.
  double m = std::fabs(diff_lower);
  if (std::fabs(diff_upper) > m) m = std::fabs(diff_upper);
  // Keeps M above zero when both sides are fixed and equal.
  if (1e-9 > m) m = 1e-9;
  return m;
}

double GurobiCodeGenerator::_estimate_M(const Value& left, const Value& right) const {
  return _estimate_bigM_for_difference(left, right).value_or(1e6);
}

// ---- reification rows

std::string GurobiCodeGenerator::_emit_reify_comparison(const Value& left_node, const Value& right_node,
                                                        const std::string& L, const std::string& R,
                                                        const std::string& op_in, const std::string& A_name) {
  // Returns the text of the rows that tie the binary to the comparison in both directions, without
  // declaring the binary; the callers write that line first. L and R are pasted as they stand into
  // texts such as L - R, so a sum in R must arrive in parentheses.
  const std::optional<double> derived = _estimate_bigM_for_difference(left_node, right_node);
  if (!(op_in == ">=" || op_in == ">" || op_in == "<=" || op_in == "<" || op_in == "==" || op_in == "!="))
    throw NotImplementedError("Comparison operator " + str_repr(op_in) +
                              " cannot be reified by the Gurobi code generator.");
  // "!=" is the complement of "==": its binary stands where 1 minus the equality's would.
  const std::string op = op_in == "!=" ? "==" : op_in;
  // For "!=" the rows of the equality are written with 1 minus the binary in its place. A binary
  // of 1 therefore switches the equality off and switches on the rows that keep the two sides
  // apart.
  const std::string A = op_in == "!=" ? "(1 - " + A_name + ")" : A_name;
  // The false side keeps the strict step of the difference (its lattice's, else the margin).
  Iterators active;
  for (const auto& entry : _active_iterator_ranges) active.push_back(entry.first);
  const double step = _strict_step(left_node, right_node, active);
  const auto [E, Ea] = _strict_gap_texts(left_node, right_node, active, L, R);
  const std::string T = number_text(EQ_TOL);
  // Big-M rows need a derived M. They are also passed over when _flag_hides_gap reports that, with
  // this M, the gap for this operator would be lost.
  if (!derived || _flag_hides_gap(*derived, left_node, right_node, active, flag_gap_side(op))) {
    std::vector<std::string> lines = {"# Reify (" + L + " " + op_in + " " + R + ") -> " + A_name + " by indicators"};
    const auto named = [&](const std::string& tag) { return _format_name_expr("aux", tag + A_name); };
    // The number passed after the name is the binary's value at which the equality or inequality
    // holds: 0 for "!=", whose rows are those of "==", and 1 otherwise.
    for (std::string& l : reify_indicator_lines(A_name, op_in == "!=" ? 0 : 1, op, L + " - " + R, E, Ea, T, "_reify_", named))
      lines.push_back(std::move(l));
    return join(lines, "\n");
  }
  const double bigM = *derived;
  const std::string M = number_text(bigM);
  std::vector<std::string> lines = {"# Reify (" + L + " " + op_in + " " + R + ") -> " + A_name + " with M=" + M};
  // Rows that carry the strict gap need a larger constant, or they would still bite when switched
  // off. With a difference of at most 7 and a gap of 1, the row d <= -1 + Ms * A must allow 7 at A
  // = 1, so Ms has to be at least 8.
  const std::string Ms = number_text(bigM + _widest_gap(left_node, right_node, active, step));
  auto row = [&](const std::string& ineq, const std::string& tag) {
    lines.push_back("model.addConstr(" + ineq + ", name=" + _format_name_expr("aux", tag + A_name) + " )");
  };
  const std::string d = L + " - " + R, rd = R + " - " + L;
  if (op == ">=") {
    // At A = 1 this row demands d >= 0 and the next one is slack. At A = 0 this one relaxes to d
    // >= -M, while the next forces d to -E or less, so the comparison is truly false.
    row(d + " >= 0 - " + M + " * (1 - " + A + ")", "_reify_ge1_");
    row(d + " <= -" + E + " + " + Ms + " * " + A, "_reify_ge2_");
  } else if (op == ">") {
    // Here the gap sits on the true side: A = 1 forces d up to at least Ea, and A = 0 forces d to
    // 0 or below through the second row.
    row(d + " >= " + Ea + " - " + Ms + " * (1 - " + A + ")", "_reify_gt1_");
    row(d + " <= 0 + " + M + " * " + A, "_reify_gt2_");
  } else if (op == "<=") {
    row(d + " <= 0 + " + M + " * (1 - " + A + ")", "_reify_le1_");
    row(d + " >= " + Ea + " - " + Ms + " * " + A, "_reify_le2_");
  } else if (op == "<") {
    // The mirror of ">": A = 1 forces d down to -E or less, and A = 0 forces d to 0 or above.
    row(d + " <= -" + E + " + " + Ms + " * (1 - " + A + ")", "_reify_lt1_");
    row(d + " >= 0 - " + M + " * " + A, "_reify_lt2_");
  } else {
    // At A = 1 these rows hold the difference within T of zero on both sides, and at A = 0 they
    // widen by M. They do not by themselves stop the sides from being equal at A = 0; the two rows
    // further down do that.
    row(d + " <= " + T + " + " + M + " * (1 - " + A + ")", "_reify_eq1_");
    row(rd + " <= " + T + " + " + M + " * (1 - " + A + ")", "_reify_eq2_");
    row(d + " >= -" + T + " - " + M + " * (1 - " + A + ")", "_reify_eq3_");
    row(rd + " >= -" + T + " - " + M + " * (1 - " + A + ")", "_reify_eq4_");
    // A = 0 must mean "not equal": the difference keeps a margin on one side or the other.
    lines.push_back(side_binary_line());
    const auto [below, above] = not_equal_rows(d, A, Ms, E, Ea);
    row(below, "_reify_eq5_");
    row(above, "_reify_eq6_");
  }
  return join(lines, "\n");
}

// ---- comparisons as terms

std::string GurobiCodeGenerator::_reify_scoped_comparison(const Value& comp_node, const Iterators& its) {
  const Value node = unwrap_parens(comp_node);
  if (!is_comparison(node)) return plain_text(_traverse_expression(node, its));
  // A comparison over data alone needs no binary. It becomes a Python conditional that yields 1 or
  // 0 when the script runs.
  if (!_expr_depends_on_decision_var(node))
    return "(1 if (" + plain_text(_emit_index_condition(node, its)) + ") else 0)";
  // The counter is shared with _reify_truth_relation and _truth_term, which build names with the
  // same prefix, so it must go up before each new name.
  _comparison_expr_counter += 1;
  const std::string aux_name = "_cmp_expr_" + std::to_string(_comparison_expr_counter);
  // The scope: active iterators that no loop written around this point binds. A forall's own
  // loop variables hold their values here; a sum's variables exist only inside its text.
  auto [scope_vars, scope_ranges] = _unwritten_scope_iterators(its);
  const Value& left_node = key(node, "left");
  const Value& right_node = key(node, "right");
  const std::string op = plain_text(key(node, "op"));
  if (scope_vars.empty()) {
    _add_code_line(aux_name + " = model.addVar(vtype=GRB.BINARY, name=" + literal(aux_name) + ")");
    // Building the text of a side can itself write lines, for example the binary of a comparison
    // nested in it. Both sides are therefore built before the rows that use them are added.
    const std::string l = _value_text(left_node, its);
    const std::string r = _value_text(right_node, its);
    _add_code_lines(_emit_reify_comparison(left_node, right_node, l, r, op, aux_name));
    return aux_name;
  }
  // Inside a sum one binary is needed per index. They are made in loops written ahead of the
  // expression and stored in a mapping, and the returned text picks the right entry, such as
  // _cmp_expr_1[(i,)].
  _add_code_line(aux_name + " = {}");
  Restore<int> indent(indent_level);
  _open_loops(scope_vars, scope_ranges);
  const std::string aux_ref = aux_name + "[" + _format_scope_key_expr(scope_vars, scope_vars) + "]";
  _add_code_line(aux_ref + " = model.addVar(vtype=GRB.BINARY, name=" + literal(aux_name) + ")");
  std::string l, r;
  {
    Restore<RangeScope> ranges(_active_iterator_ranges);
    RangeScope inner;
    // The loops just opened bind the scope's variables, so they leave the active ranges while the
    // sides are built; otherwise a nested comparison would see them as still unbound. The full
    // ranges are back before the rows are emitted, where the strict step is worked out from them.
    for (const auto& entry : _active_iterator_ranges)
      if (!in(scope_vars, entry.first)) inner.push_back(entry);
    _active_iterator_ranges = inner;
    // Loop variables stand for themselves, so the scope's loop binds the names the sides use.
    l = _value_text(left_node, its);
    r = _value_text(right_node, its);
  }
  _add_code_lines(_emit_reify_comparison(left_node, right_node, l, r, op, aux_ref));
  return aux_name + "[" + _format_scope_key_expr(scope_vars, its) + "]";
}

// Each side is reified and a binary is tied to their exclusive or by four rows; `==` is its
// complement. Inside a sum the binary would need the sum's index, which is not written here.
std::string GurobiCodeGenerator::_reify_truth_relation(const Value& node, const Iterators& its) {
  // Every active loop variable must already be bound by a written loop, as the single binary made
  // here has no index. _truth_term meets this by opening the loops and marking their variables
  // before it calls this method.
  const Value& l = key(node, "left");
  const Value& r = key(node, "right");
  for (const auto& v : _active_scope_iterators(its).first)
    if (!in(_materialized_loop_vars, v))
      throw NotImplementedError("A comparison of truth values inside a sum is not supported by the Gurobi code "
                                "generator.");
  const std::string a = _truth_term(l, its);
  const std::string b = _truth_term(r, its);
  _comparison_expr_counter += 1;
  const std::string t = "_cmp_expr_" + std::to_string(_comparison_expr_counter);
  _add_code_line(t + " = model.addVar(vtype=GRB.BINARY, name=" + literal(t) + ")");
  // For 0/1 values these rows leave t one choice. With a = 1 and b = 0 the first row forces t to
  // 1, with both 1 the fourth gives t <= 0, and with both 0 the third does.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {t + " >= " + a + " - " + b, "_xor1_"},
      {t + " >= " + b + " - " + a, "_xor2_"},
      {t + " <= " + a + " + " + b, "_xor3_"},
      {t + " <= 2 - " + a + " - " + b, "_xor4_"}};
  for (const auto& [ineq, tag] : rows)
    _add_code_line("model.addConstr(" + ineq + ", name=" + _format_name_expr("aux", tag + t) + " )");
  return plain_text(key(node, "op")) == "!=" ? t : "(1 - " + t + ")";
}

bool GurobiCodeGenerator::_truth_valued(const Value& node) const {
  const Value n = unwrap_parens(node);
  return is_truth_node(n) || kind_of(n) == "boolean_literal" || is_bool_dvar_node(n);
}

bool GurobiCodeGenerator::_is_truth_relation(const Value& node) const {
  const Value n = unwrap_parens(node);
  const Value op = n.get("op");
  if (!is_comparison(n) || !(op == Value("==") || op == Value("!="))) return false;
  const Value l = unwrap_parens(key(n, "left")), r = unwrap_parens(key(n, "right"));
  // At least one side must be a logical expression. Two plain boolean variables, or one against a
  // literal, already have 0/1 values in the script and are handled as an atom or an ordinary
  // comparison.
  return _truth_valued(l) && _truth_valued(r) && (is_truth_node(l) || is_truth_node(r));
}

std::string GurobiCodeGenerator::_value_text(const Value& node, const Iterators& its) {
  const Value n = unwrap_parens(node);
  // A truth value is a 0/1 number here, over data too (the solver takes no bool in a row).
  if (is_truth_node(n)) return _truth_term(n, its);
  // The original node is traversed and not the unwrapped one, so parentheses written in the model
  // are still seen when its text is made.
  return plain_text(_traverse_expression(node, its));
}

std::optional<std::string> GurobiCodeGenerator::_boolean_atom(const Value& node_in, const Iterators& its) {
  const Value node = unwrap_parens(node_in);
  const Value op = node.get("op");
  if (!is_comparison(node) || !(op == Value("==") || op == Value("!="))) return std::nullopt;
  const Value l = unwrap_parens(key(node, "left")), r = unwrap_parens(key(node, "right"));
  // Tries the variable on either side, so b == 1 and 1 == b give the same text.
  for (const auto& [var, other] : {std::pair<const Value&, const Value&>{l, r}, {r, l}}) {
    if (!is_bool_dvar_node(var)) continue;
    const std::string ok = kind_of(other);
    const Value v = other.get("value");
    double d;
    if (ok == "number" && v.is_number() && !v.is_bool())
      d = v.as_float();
    else if (ok == "boolean_literal")
      d = v.truthy() ? 1.0 : 0.0;
    else
      continue;
    // Against any number other than 0 or 1 there is no shortcut, and _truth_term goes on to the
    // general reification.
    if (d != 0.0 && d != 1.0) return std::nullopt;
    // The variable itself serves for b == 1 and b != 0, and its complement for b == 0 and b != 1.
    // No new binary or row is needed in these cases.
    const bool positive = (d == 1.0) == (op == Value("=="));
    const std::string text = plain_text(_traverse_expression(var, its));
    return positive ? text : "(1 - " + text + ")";
  }
  return std::nullopt;
}

std::string GurobiCodeGenerator::_truth_term(const Value& node_in, const Iterators& its) {
  const Value node = unwrap_parens(node_in);
  // The cases run from cheapest to dearest: literals, boolean variables and atoms reuse existing
  // text, and only what is left gets new binaries and rows. The atom test must come before the
  // comparison test, which would otherwise add a binary for b == 1.
  if (kind_of(node) == "boolean_literal") return node.get("value").truthy() ? "1" : "0";
  if (is_bool_dvar_node(node)) return plain_text(_traverse_expression(node, its));
  if (auto atom = _boolean_atom(node, its)) return *atom;
  const bool relation = _is_truth_relation(node);
  // Ordinary comparisons leave here because _reify_scoped_comparison opens loops for the scope by
  // itself. Relations between truth values and logical expressions do not, so the loops are opened
  // for them below.
  if (is_comparison(node) && !relation) return _reify_scoped_comparison(node, its);
  if (!_expr_depends_on_decision_var(node))
    return "(1 if (" + plain_text(_emit_index_condition(node, its)) + ") else 0)";
  auto lower = [&] { return relation ? _reify_truth_relation(node, its) : _logical_binary(node, its); };
  // Loop variables that no written loop binds here (a sum's own): one binary per index, made in
  // loops of their own and kept in a mapping keyed by the index.
  auto [scope_vars, scope_ranges] = _unwritten_scope_iterators(its);
  if (scope_vars.empty()) return lower();
  _comparison_expr_counter += 1;
  const std::string aux_name = "_cmp_expr_" + std::to_string(_comparison_expr_counter);
  _add_code_line(aux_name + " = {}");
  {
    Restore<int> indent(indent_level);
    Restore<std::vector<std::string>> written(_materialized_loop_vars);
    _open_loops(scope_vars, scope_ranges);
    // Marking the variables as bound lets calls made inside lower() use them directly instead of
    // opening the same loops again, and it satisfies the check in _reify_truth_relation. The mark
    // is undone when the block ends.
    for (const auto& v : scope_vars) _materialized_loop_vars.push_back(v);
    // Runs before the assignment is written, because it adds the lines that create the binary the
    // assignment stores.
    const std::string inner = lower();
    _add_code_line(aux_name + "[" + _format_scope_key_expr(scope_vars, scope_vars) + "] = " + inner);
  }
  return aux_name + "[" + _format_scope_key_expr(scope_vars, its) + "]";
}

std::pair<std::string, std::optional<std::string>> GurobiCodeGenerator::_comparison_sum_accessors(
    const ComparisonSum& meta, const Iterators& its) const {
  // With scope variables, the list and its length are mappings read at the current index; without
  // them, they are plain names. The length stays empty in the scoped case when no name was
  // recorded for it.
  if (!meta.scope_vars.empty()) {
    const std::string k = _format_scope_key_expr(meta.scope_vars, its);
    std::optional<std::string> len;
    if (meta.len_name && !meta.len_name->empty()) len = *meta.len_name + "[" + k + "]";
    return {meta.list_name + "[" + k + "]", len};
  }
  return {meta.list_name, meta.len_var};
}

// Mappings are filled and read through this one format, so their keys match. A single variable
// gets a trailing comma because Python reads (i) as plain i, while (i,) is a tuple like the keys
// with several variables.
std::string GurobiCodeGenerator::_format_scope_key_expr(const std::vector<std::string>& scope_vars,
                                                        const Iterators&) const {
  // Every loop variable stands for itself in the script.
  if (scope_vars.size() == 1) return "(" + scope_vars[0] + ",)";
  return "(" + join(scope_vars, ", ") + ")";
}

}  // namespace tessel::gurobi
