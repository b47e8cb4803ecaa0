// The work of a model's loops counted before any of it is done: the iterations of a sum or forall
// times those of every loop around it, with a decision expression counted where it is read.
#include "tessel/model_tree/loop_work.h"

#include <algorithm>
#include <string>
#include <vector>
#include <unordered_map>
#include <unordered_set>

#include "tessel/model_tree/iteration_limit.h"
#include "tessel/model_tree/model_tree.h"

namespace tessel::model_tree {

namespace {

const std::vector<Value>& iterate(const Value& v) {
  static const std::vector<Value> none;
  return v.is_list() || v.is_tuple() ? v.items() : none;
}
// A temporary (a default of get) ends before the loop over it runs: its items are copied.
std::vector<Value> iterate(Value&& v) { return iterate(static_cast<const Value&>(v)); }

class LoopWork {
 public:
  LoopWork(const Value& ast, const Value& data, bool indexed_filters)
      : ast_(ast), data_(data), indexed_filters_(indexed_filters) {
    for (const Value& d : iterate(ast.get(key::declarations, Value::list()))) {
      if (!d.is_dict()) continue;
      const Value name = d.get(key::name);
      if (!name.is_str()) continue;
      const std::string_view t = type_of(d);
      if (t == "dexpr" || t == "dexpr_indexed") dexprs_[name.as_str()] = d;
      if (t == kind::dvar || t == kind::dvar_indexed) dvars_.insert(name.as_str());
      decls_.emplace(name.as_str(), d);
    }
  }

  std::vector<StatementSize> check() {
    std::vector<StatementSize> sizes;
    for (const Value& d : iterate(ast_.get(key::declarations, Value::list()))) {
      if (!d.is_dict() || (type_of(d) != kind::dvar && type_of(d) != kind::dvar_indexed)) continue;
      double columns = 1.0;
      for (const Value& dim : iterate(d.get(key::dimensions, Value::list()))) columns *= domain_size(dim);
      sizes.push_back({d.get("lineno"), columns, 0.0, 0.0});
    }
    const Value obj = ast_.get(key::objective);
    if (obj.is_dict()) {
      tally_ = Tally();
      walk(obj.get(key::expression), 1.0, Value());
      sizes.push_back({obj.get("lineno"), 0.0, 0.0, 0.0, tally_.terms});
    }
    for (const Value& c : iterate(ast_.get(key::constraints, Value::list()))) {
      tally_ = Tally();
      walk(c, 1.0, c.get("lineno"));
      sizes.push_back({c.get("lineno"), 0.0, tally_.rows, tally_.terms});
    }
    return sizes;
  }

 private:
  const Value& ast_;
  const Value& data_;
  const bool indexed_filters_;
  std::unordered_map<std::string, Value> decls_;
  std::unordered_map<std::string, Value> dexprs_;
  std::unordered_set<std::string> dvars_;
  // Iterations, rows and terms of decision variables found since the count was last reset.
  struct Tally {
    double work = 0.0, rows = 0.0, terms = 0.0;
  };
  std::unordered_map<std::string, Tally> dexpr_cost_;  // per evaluation, outside any loop
  std::unordered_set<std::string> open_dexprs_;          // being counted (a cycle counts once)
  Tally tally_;

  // Iterations of one loop domain; 1 where they depend on an enclosing loop or on data that the
  // compile itself reports missing (the loop's own check then stands).
  // Dimensions of a declaration count the same way.
  double domain_size(const Value& range) const {
    try {
      const std::string_view t = type_of(range);
      if (t == "range_specifier" || t == kind::range_index) return span(range.at(key::start), range.at(key::end));
      const Value name = range.get(key::name);
      if (!name.is_str()) return 1.0;
      if (t == kind::named_range_dimension && range.contains(key::start) && range.contains(key::end))
        return span(range.at(key::start), range.at(key::end));
      if (t == kind::named_range || t == kind::named_range_dimension) {
        auto d = decls_.find(name.as_str());
        if (d == decls_.end()) return 1.0;
        if (d->second.contains(key::start) && d->second.contains(key::end))
          return span(d->second.at(key::start), d->second.at(key::end));
        const Value* r = data_.find(name);
        if (r && r->is_dict() && r->contains(key::start) && r->contains(key::end))
          return span_count(bound_to_int(r->at(key::start)), bound_to_int(r->at(key::end)));
        return 1.0;
      }
      if (t == kind::named_set || t == kind::named_set_dimension) {
        if (const Value* v = data_.find(name)) return static_cast<double>(elements_of(*v).size());
        auto d = decls_.find(name.as_str());
        if (d == decls_.end()) return 1.0;
        if (const Value* e = d->second.find(key::elements)) return static_cast<double>(elements_of(*e).size());
        if (const Value* e = d->second.find(key::value)) return static_cast<double>(elements_of(*e).size());
      }
    } catch (const std::exception&) {
    }
    return 1.0;
  }
  static Value elements_of(const Value& v) {
    if (v.is_dict()) {
      if (const Value* e = v.find(key::elements)) return elements_of(*e);
      if (const Value* e = v.find(key::value)) return elements_of(*e);
      return Value::list();
    }
    return v.is_list() || v.is_tuple() ? v : Value::list();
  }
  double span(const Value& start, const Value& end) const {
    return span_count(bound_to_int(eval_bound(start, Value(), data_)), bound_to_int(eval_bound(end, Value(), data_)));
  }

  // Whether `node` reads the name of one of `names` anywhere.
  static bool reads_any(const Value& node, const std::unordered_set<std::string>& names) {
    if (node.is_list() || node.is_tuple()) {
      for (const Value& v : node.items())
        if (reads_any(v, names)) return true;
      return false;
    }
    if (!node.is_dict()) return false;
    if (type_of(node) == kind::name) {
      const Value id = node.get(key::value);
      if (id.is_str() && names.count(id.as_str()) != 0) return true;
    }
    for (const auto& [k, v] : node.entries())
      if (reads_any(v, names)) return true;
    return false;
  }
  // A loop over sets whose filter has a conjunct T == K, T reading the loop's iterators and K none
  // of them: the SciPy back end looks the matching elements up by K's value.
  static bool answered_from_index(const Value& node) {
    std::unordered_set<std::string> own;
    for (const Value& it : iterate(node.get(key::iterators, Value::list()))) {
      if (type_of(it.get(key::range)) != kind::named_set) return false;
      const Value name = it.get(key::iterator);
      if (name.is_str()) own.insert(name.as_str());
    }
    std::vector<Value> pending = {node.get(key::index_constraint)};
    while (!pending.empty()) {
      const Value c = unwrap_parens(pending.back());
      pending.pop_back();
      if (type_of(c) == "and") {
        pending.push_back(c.get(key::left));
        pending.push_back(c.get(key::right));
        continue;
      }
      if (type_of(c) != kind::binop || !is_text(c.get(key::op), "==")) continue;
      const bool l = reads_any(c.get(key::left), own), r = reads_any(c.get(key::right), own);
      if (l != r) return true;
    }
    return false;
  }

  void add_work(double work, const Value& line) {
    if (work > kMaxIterations) {
      try {
        check_iterations(work);
      } catch (SemanticError& e) {
        if (!line.is_none()) throw SemanticError(e.message(), line);
        throw;
      }
    }
  }

  Tally dexpr_cost(const std::string& name) {
    auto known = dexpr_cost_.find(name);
    if (known != dexpr_cost_.end()) return known->second;
    if (open_dexprs_.count(name) != 0) return Tally();
    open_dexprs_.insert(name);
    const Tally outer = tally_;
    tally_ = Tally();
    walk(dexprs_.at(name).get(key::expression), 1.0, dexprs_.at(name).get("lineno"));
    const Tally cost = tally_;
    tally_ = outer;
    open_dexprs_.erase(name);
    dexpr_cost_[name] = cost;
    return cost;
  }

  // `times`: how often the enclosing loops run this node.
  void walk(const Value& node, double times, const Value& line) {
    if (node.is_list() || node.is_tuple()) {
      for (const Value& v : node.items()) walk(v, times, line);
      return;
    }
    if (!node.is_dict()) return;
    const std::string_view t = type_of(node);
    if (t == kind::sum || t == kind::forall_constraint) {
      double n = 1.0;
      for (const Value& it : iterate(node.get(key::iterators, Value::list()))) n *= domain_size(it.get(key::range));
      // A loop over a set answered from an index of its elements by the value the loops around it
      // fix visits each element about once in all, not once for every run of those loops.
      const double work = indexed_filters_ && answered_from_index(node) ? std::max(times, n) : times * n;
      tally_.work += work;
      add_work(work, line);
      for (const auto& [k, v] : node.entries())
        if (k != key::iterators) walk(v, work, line);
      return;
    }
    if (t == kind::constraint || t == kind::implication_constraint) tally_.rows += times;
    if (t == kind::name || t == kind::indexed_name) {
      const Value name = t == kind::name ? node.get(key::value) : node.get(key::name);
      if (name.is_str() && dexprs_.count(name.as_str()) != 0) {
        const Tally cost = dexpr_cost(name.as_str());
        const double work = times * cost.work;
        add_work(work, line);
        tally_.work += work;
        tally_.terms += times * cost.terms;
      } else if (name.is_str() && dvars_.count(name.as_str()) != 0) {
        tally_.terms += times;
      }
    }
    for (const auto& [k, v] : node.entries()) walk(v, times, line);
  }
};

}  // namespace

std::vector<StatementSize> check_loop_work(const Value& ast, const Value& data, bool indexed_filters) {
  if (!ast.is_dict()) return {};
  const Value resolved = with_external_ranges_resolved(ast, data);
  return LoopWork(resolved, data_copy_with_inline(resolved, data, MissingInlineValue::StoreNone), indexed_filters)
      .check();
}

}  // namespace tessel::model_tree
