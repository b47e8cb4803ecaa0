// Loop values of iterator lists: the dynamic enumeration (ranges may depend on earlier iterators)
// and the unrolling into one value list per iterator.
#include <memory>
#include <string>
#include <unordered_set>

#include "tessel/model_tree/iteration_limit.h"
#include "tessel/scipy_matrix_backend/sums/accumulation_util.h"
#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"
#include "tessel/scipy_matrix_backend/sums/field_index.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/tupleset_support/tupleset_support.h"

namespace tessel::scipy {

using model_tree::is_text;

namespace {

// The elements of a set value as the data or a declaration holds it: a list or tuple as it
// stands, a mapping's "elements" entry, else the mapping's keys.
std::vector<Value> set_elements(const Value& v, const Value& set_name) {
  if (v.is_sequence()) return v.items();
  if (v.is_dict()) {
    if (const Value* e = v.find(kw::elements)) return set_elements(*e, set_name);
    return v.keys();
  }
  throw SemanticError("Set '" + set_name.str() + "' does not hold a list of elements (got " + v.class_text() + ")");
}

std::vector<Value> int_range(int64_t start, int64_t end) {
  std::vector<Value> out;
  if (end < start) return out;
  model_tree::check_iterations(model_tree::span_count(start, end));
  out.reserve(static_cast<size_t>(end - start) + 1);
  for (int64_t i = start;; ++i) {
    out.emplace_back(static_cast<long long>(i));
    if (i == end) break;
  }
  return out;
}

// First loop variable of `names` that the bound expression reads as a plain name.
const std::string* names_loop_var(const Value& node, const std::unordered_set<std::string>& names) {
  if (node.is_dict()) {
    if (is_text(node.get(kw::type), "name")) {
      const Value n = node.get(kw::value);
      if (n.is_str()) {
        auto it = names.find(n.as_str());
        if (it != names.end()) return &*it;
      }
    }
    for (const auto& [k, v] : node.entries())
      if (const std::string* hit = names_loop_var(v, names)) return hit;
  } else if (node.is_list()) {
    for (const Value& v : node.items())
      if (const std::string* hit = names_loop_var(v, names)) return hit;
  }
  return nullptr;
}

}  // namespace

Value tuple_set_list(SciPyCSCCodeGenerator& g, const Value& set_name) {
  const Value* d = g.data_dict.find(set_name);
  if (!d || !d->is_list() || !set_name.is_str()) return TupleSetHelper::get_tuple_set(set_name, g.ast, g.data_dict);
  SciPyCSCCodeGenerator::TupleSetCache& c = g.tuple_sets_[set_name.as_str()];
  if (c.source.is(*d) && c.size == d->size()) return c.list;
  // Elements that are lists or tuples of plain values convert to the tuples of those values (a
  // tuple among them equal to itself): made here directly, the data's own list when all are tuples.
  // A tuple shares its list's items: nothing changes the data's lists once they are read.
  // A list of the data's lists is converted in the pass that checks it (the kinds from List on
  // hold other values); a list that starts with a tuple is converted after, where it needs to be.
  bool flat = true, tuples = true;
  const std::vector<Value>& items = d->items();
  const bool lists = !items.empty() && items[0].is_list();
  std::vector<Value> out;
  if (lists) out.reserve(items.size());
  for (const Value& t : items) {
    if (!t.is_sequence()) {
      flat = false;
      break;
    }
    for (const Value& x : t.items()) flat &= x.kind() < Value::Kind::List;
    if (!flat) break;
    tuples = tuples && t.is_tuple();
    if (!lists) continue;
    if (t.is_tuple()) out.push_back(t);
    else out.emplace_back(Value::tuple_sharing(t));
  }
  if (!flat) {
    c.list = TupleSetHelper::get_tuple_set(set_name, g.ast, g.data_dict);
  } else if (tuples) {
    c.list = *d;
  } else {
    if (!lists) {
      out.reserve(items.size());
      for (const Value& t : items) out.push_back(t.is_tuple() ? t : Value::tuple_sharing(t));
    }
    c.list = Value::list_of(std::move(out));
  }
  c.source = *d;
  c.size = d->size();
  return c.list;
}

void iteration_domain(SciPyCSCCodeGenerator& g, const Value& it, const Value& env, IterationDomain& dom) {
  Value rng = it.is_dict() ? it.get(kw::range) : Value();
  if (!rng.is_dict() || rng.size() == 0) rng = Value::dict();
  const Value rt = rng.get(kw::type);
  auto from_inline_range = [&](const Value& decl) {
    dom.is_range = true;
    dom.lo = SciPyCSCCodeGenerator::_bound_to_int(g._eval_bound(decl.at(kw::start)));
    dom.hi = SciPyCSCCodeGenerator::_bound_to_int(g._eval_bound(decl.at(kw::end)));
    model_tree::check_iterations(model_tree::span_count(dom.lo, dom.hi));
  };
  if (is_text(rt, "range_specifier")) {
    dom.is_range = true;
    dom.lo = g._eval_bound_dynamic(rng.get(kw::start), env);
    dom.hi = g._eval_bound_dynamic(rng.get(kw::end), env);
    model_tree::check_iterations(model_tree::span_count(dom.lo, dom.hi));
    return;
  }
  const bool named_range = is_text(rt, "named_range");
  if (!named_range && !is_text(rt, "named_set") && !is_text(rt, "named_set_dimension"))
    throw g._unsupported_type_error("iterator range type", rt);
  const Value set_name = rng.get(kw::name);
  if (named_range) {
    Value decl = g._find_decl(set_name, Value("range_declaration_inline"));
    if (!decl.is_none()) {
      from_inline_range(decl);
      return;
    }
  }
  Value decl = g._find_decl(set_name);
  const Value t = decl.is_dict() ? decl.get(kw::type) : Value();
  // Iterating a range needs its inline declaration, as in the unrolling.
  if (is_text(t, "range_declaration_external")) throw g._not_found_error("range or set", set_name);
  // Tuple elements become tuple values whether the data or the declaration holds them.
  if (is_text(t, "set_of_tuples") || is_text(t, "set_of_tuples_external")) {
    dom.hold = tuple_set_list(g, set_name);
    dom.elems = &dom.hold.items();
    return;
  }
  // A parameter, variable or expression is no domain, whatever values its data hold.
  if (decl.is_dict() && !is_text(t, "typed_set") && !is_text(t, "typed_set_external") &&
      !is_text(t, "set_declaration") && !is_text(t, "set") && !is_text(t, "range_declaration_inline"))
    throw g._not_found_error("range or set", set_name);
  // A set: the data's value first, then the declaration.
  if (const Value* data = g.data_dict.find(set_name); data && !data->is_none()) {
    if (data->is_sequence()) {
      dom.hold = *data;
      dom.elems = &dom.hold.items();
    } else {
      dom.owned = set_elements(*data, set_name);
      dom.elems = &dom.owned;
    }
    return;
  }
  if (is_text(t, "typed_set") || is_text(t, "typed_set_external")) {
    const Value v = decl.get(kw::value);
    if (!v.is_none() && v.truthy()) dom.owned = set_elements(v, set_name);
  } else if (is_text(t, "set_declaration") || is_text(t, "set")) {
    // An untyped set keeps the elements written in the model under `elements`.
    const Value v = decl.contains(kw::elements) ? decl.get(kw::elements) : decl.get(kw::value);
    if (!v.is_none()) dom.owned = set_elements(v, set_name);
  } else if (is_text(t, "range_declaration_inline")) {
    from_inline_range(decl);
    return;
  } else {
    // Neither data nor a set or range of that name: an empty sum would hide the fault.
    throw g._not_found_error("range or set", set_name);
  }
  dom.elems = &dom.owned;
}

std::pair<std::vector<std::string>, std::vector<std::vector<Value>>> SciPyCSCCodeGenerator::_unroll_iterators(
    const Value& iterators, const Value& env) {
  if (!iterators.is_list())
    throw TypeError("iterators must be a list, got " + iterators.class_text());
  std::vector<std::string> loop_vars;
  std::vector<std::vector<Value>> loop_ranges;
  std::unordered_set<std::string> earlier;
  const Value bound_env = env.is_dict() ? env : Value::dict();

  auto inline_range = [&](const Value& decl) {
    int64_t start = _bound_to_int(_eval_bound(decl.at(kw::start)));
    int64_t end = _bound_to_int(_eval_bound(decl.at(kw::end)));
    return int_range(start, end);
  };

  for (const Value& entry : iterators.items()) {
    const Value& name = entry.at(kw::iterator);
    const Value& rng = entry.at(kw::range);
    const Value& rtype = rng.at(kw::type);
    if (is_text(rtype, "range_specifier")) {
      const Value& s = rng.at(kw::start);
      const Value& e = rng.at(kw::end);
      // These ranges are computed once per list, so a bound cannot follow an earlier iterator.
      for (const Value* b : {&s, &e}) {
        if (const std::string* dep = names_loop_var(*b, earlier))
          throw SemanticError("Range of iterator '" + name.str() + "' depends on the loop variable '" + *dep +
                              "' of the same iterator list, which is not supported here.");
      }
      int64_t start = _bound_to_int(_eval_bound(s, bound_env));
      int64_t end = _bound_to_int(_eval_bound(e, bound_env));
      loop_ranges.push_back(int_range(start, end));
    } else if (is_text(rtype, "named_range") || is_text(rtype, "named_set")) {
      const Value& rname = rng.at(kw::name);
      const Value& decls = ast.at(kw::declarations);
      const Value* found = nullptr;
      for (const Value& d : decls.items()) {
        if (is_text(d.at(kw::type), "range_declaration_inline") && d.at(kw::name) == rname) {
          found = &d;
          break;
        }
      }
      if (found) {
        loop_ranges.push_back(inline_range(*found));
      } else {
        for (const Value& d : decls.items()) {
          const Value& t = d.at(kw::type);
          const bool typed = is_text(t, "typed_set") || is_text(t, "typed_set_external");
          if (!(typed || is_text(t, "set_of_tuples") || is_text(t, "set_of_tuples_external") ||
                is_text(t, "set_declaration")))
            continue;
          if (typed ? d.get(kw::name) != rname : d.at(kw::name) != rname) continue;
          found = &d;
          break;
        }
        if (!found) throw _not_found_error("range or set", rname);
        const Value& t = found->at(kw::type);
        if (is_text(t, "set_of_tuples") || is_text(t, "set_of_tuples_external")) {
          loop_ranges.push_back(TupleSetHelper::get_tuple_set(rname, ast, data_dict).items());
        } else if (is_text(t, "set_declaration")) {
          const Value data = data_dict.get(rname);
          const Value v = !data.is_none() ? data : found->get(kw::value, Value::list());
          loop_ranges.push_back(set_elements(v, rname));
        } else {
          const Value* data = data_dict.find(rname);
          if (data) {
            loop_ranges.push_back(set_elements(*data, rname));
          } else {
            const Value v = found->get(kw::value);
            loop_ranges.push_back(v.is_none() || !v.truthy() ? std::vector<Value>{} : set_elements(v, rname));
          }
        }
      }
    } else {
      throw _unsupported_type_error("iterator range type", rtype);
    }
    loop_vars.push_back(name.as_str());
    earlier.insert(name.as_str());
  }
  double combinations = 1;
  for (const auto& r : loop_ranges) combinations *= static_cast<double>(r.size());
  model_tree::check_iterations(combinations);
  return {std::move(loop_vars), std::move(loop_ranges)};
}

void SciPyCSCCodeGenerator::_for_each_iteration(
    const Value& iterators, const Value& outer_env,
    const std::function<void(const Value& env_snapshot, const std::vector<Value>& idx)>& fn) {
  for_each_iteration_narrowed(*this, iterators, outer_env, nullptr, fn);
}

void for_each_iteration_narrowed(SciPyCSCCodeGenerator& g, const Value& iterators, const Value& outer_env,
                                 const Narrowing* narrowing, const IterationFn& fn) {
  if (!iterators.is_list()) throw TypeError("iterators must be a list, got " + iterators.class_text());
  if (!outer_env.is_dict()) throw TypeError("outer_env must be a dict, got " + outer_env.class_text());
  const std::vector<Value>& its = iterators.items();

  Value env = outer_env.copy();
  std::vector<std::unique_ptr<IterationDomain>> fixed(its.size());
  std::vector<Value> acc;
  acc.reserve(its.size());

  // The callback sees the loop's own environment; it reads it during the call only (a nested
  // loop starts from a copy), so no snapshot is made per iteration.
  // The loops whose domains follow no loop variable of this list run their product of times at
  // least (an empty inner domain is still visited): past the limit the sum or forall is refused
  // before it starts. The leaves are counted as well, for domains that follow loop variables.
  {
    std::unordered_set<std::string> names;
    for (const Value& it : its)
      if (it.is_dict() && it.get(kw::iterator).is_str()) names.insert(it.get(kw::iterator).as_str());
    double independent = 1;
    for (const Value& it : its) {
      const Value rng = it.is_dict() ? it.get(kw::range) : Value();
      if (!rng.is_dict() || names_loop_var(rng, names) != nullptr) continue;
      IterationDomain d;
      try {
        iteration_domain(g, it, env, d);
      } catch (const PyError&) {
        continue;  // reported, if ever reached, where the loop takes it
      }
      independent *= d.is_range ? model_tree::span_count(d.lo, d.hi) : static_cast<double>(d.elems->size());
    }
    model_tree::check_iterations(independent);
  }
  double visited = 0;
  std::function<void(size_t)> rec = [&](size_t idx) {
    if (idx == its.size()) {
      model_tree::check_iterations(++visited);
      fn(env, acc);
      return;
    }
    const Value& it = its[idx];
    const Value it_name = it.is_dict() ? it.get(kw::iterator) : Value();
    // Only a range_specifier can depend on the loop values; other domains are taken once per call.
    IterationDomain local;
    const IterationDomain* domp = &local;
    const std::vector<uint32_t>* only = nullptr;
    const Value rng = it.is_dict() ? it.get(kw::range) : Value();
    if (narrowing && narrowing->iterator == idx) {
      domp = narrowing->domain;
      only = narrowing->positions;
    } else if (rng.is_dict() && !is_text(rng.get(kw::type), "range_specifier")) {
      if (!fixed[idx]) {
        fixed[idx] = std::make_unique<IterationDomain>();
        iteration_domain(g, it, env, *fixed[idx]);
      }
      domp = fixed[idx].get();
    } else {
      iteration_domain(g, it, env, local);
    }
    const IterationDomain& dom = *domp;
    // A fresh loop variable keeps its place while it takes each value and leaves at the end; one
    // that shadows an enclosing binding is set and removed per value, which moves it last.
    const bool shadows = env.contains(it_name);
    bool bound = false;
    auto visit = [&](const Value& v) {
      env.set(it_name, v);
      bound = true;
      acc.push_back(v);
      rec(idx + 1);
      acc.pop_back();
      if (shadows) {
        env.erase(it_name);
        bound = false;
      }
    };
    struct Unbind {
      Value& env;
      const Value& name;
      bool& bound;
      ~Unbind() {
        if (bound) env.erase(name);
      }
    } unbind{env, it_name, bound};
    if (dom.is_range) {
      if (dom.hi < dom.lo) return;
      for (int64_t i = dom.lo;; ++i) {
        visit(Value(static_cast<long long>(i)));
        if (i == dom.hi) break;
      }
    } else if (only) {
      for (uint32_t p : *only) visit((*dom.elems)[p]);
    } else {
      for (const Value& v : *dom.elems) visit(v);
    }
  };
  rec(0);
}

std::vector<std::pair<Value, Value>> SciPyCSCCodeGenerator::_iterate_iterators_dynamic(const Value& iterators,
                                                                                      const Value& outer_env) {
  std::vector<std::pair<Value, Value>> results;
  _for_each_iteration(iterators, outer_env, [&](const Value& env, const std::vector<Value>& idx) {
    results.emplace_back(env.copy(), Value::tuple_of(idx));
  });
  return results;
}

}  // namespace tessel::scipy
