// The work of a model's loops counted before any of it is done: the iterations of a sum or forall
// times those of every loop around it, with a decision expression counted where it is read.
#include "tessel/model_tree/loop_work.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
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

// An enclosing loop variable as the count sees it: the values it may take lie in lo..hi; `exact`
// when it takes each of its values once per run of its loop: each whole number of lo..hi (a range
// with fixed bounds), or each of `members` (a set of numbers, whole or not, in its order).
struct LoopVar {
  std::string name;
  double lo = 0.0, hi = 0.0;
  bool known = false, exact = false;
  std::shared_ptr<const std::vector<double>> members;
  double elements = -1.0;  // a set's size (of numbers or not); -1 for a range
  Value set;               // a set's elements
  double count() const {
    return members ? static_cast<double>(members->size()) : elements >= 0.0 ? elements : std::max(0.0, hi - lo) + 1.0;
  }
  double value(double i) const { return members ? (*members)[static_cast<size_t>(i)] : lo + i; }
};

// A range bound compiled once so that it can be evaluated over many values of the loop variables
// it reads without touching the tree: postfix steps over numbers and loop-variable slots.
class BoundProgram {
 public:
  enum class Op { constant, slot, add, sub, mul, div, neg, min, max };
  struct Step {
    Op op;
    double value = 0.0;  // constant; the operand count of min and max
    size_t slot = 0;
  };
  std::vector<Step> steps;

  using Interval = std::pair<double, double>;

  // Each slot's values as an interval; the bound's interval, or nullopt where it can be anything
  // (a division by an interval holding 0). `st` is scratch room.
  std::optional<Interval> interval(const std::vector<Interval>& at, std::vector<Interval>& st) const {
    st.clear();
    for (const Step& s : steps) {
      switch (s.op) {
        case Op::constant: st.push_back({s.value, s.value}); break;
        case Op::slot: st.push_back(at[s.slot]); break;
        case Op::neg: st.back() = {-st.back().second, -st.back().first}; break;
        case Op::min:
        case Op::max: {
          const size_t n = static_cast<size_t>(s.value);
          Interval r = st[st.size() - n];
          for (size_t i = st.size() - n + 1; i < st.size(); ++i) {
            const auto pick = s.op == Op::min ? [](double a, double b) { return std::min(a, b); }
                                              : [](double a, double b) { return std::max(a, b); };
            r = {pick(r.first, st[i].first), pick(r.second, st[i].second)};
          }
          st.resize(st.size() - n);
          st.push_back(r);
          break;
        }
        default: {
          const Interval b = st.back();
          st.pop_back();
          const Interval a = st.back();
          if (s.op == Op::add) {
            st.back() = {a.first + b.first, a.second + b.second};
          } else if (s.op == Op::sub) {
            st.back() = {a.first - b.second, a.second - b.first};
          } else {
            if (s.op == Op::div && b.first <= 0.0 && b.second >= 0.0) return std::nullopt;
            const auto f = [&](double x, double y) { return s.op == Op::mul ? x * y : std::floor(x / y); };
            const double c[] = {f(a.first, b.first), f(a.first, b.second), f(a.second, b.first), f(a.second, b.second)};
            st.back() = {*std::min_element(c, c + 4), *std::max_element(c, c + 4)};
          }
        }
      }
    }
    if (st.size() != 1 || std::isnan(st[0].first) || std::isnan(st[0].second)) return std::nullopt;
    // The back ends take a bound's whole part (toward zero) after reading it, non-whole values of
    // the loop variables included.
    return Interval{std::trunc(st[0].first), std::trunc(st[0].second)};
  }
};

// The steps of a range bound, the loop variables it reads added to `slots` (indices into `loops`);
// nullopt for a bound the count cannot follow (a name that is no number, a form no bound takes).
std::optional<BoundProgram> compile_bound(const Value& expr, const std::vector<LoopVar>& loops, const Value& data,
                                          const std::unordered_map<std::string, Value>& decls,
                                          std::vector<size_t>& slots) {
  BoundProgram p;
  using Op = BoundProgram::Op;
  std::function<bool(const Value&)> rec = [&](const Value& e) -> bool {
    if (!e.is_dict()) return false;
    const std::string_view t = type_of(e);
    if (t == kind::number) {
      const Value v = e.get(key::value);
      if (!v.is_number()) return false;
      p.steps.push_back({Op::constant, std::trunc(v.as_float())});
      return true;
    }
    if (t == kind::name) {
      const Value id = e.get(key::value);
      if (!id.is_str()) return false;
      for (size_t i = loops.size(); i-- > 0;) {
        if (loops[i].name != id.as_str()) continue;
        if (!loops[i].known) return false;
        const size_t slot = std::find(slots.begin(), slots.end(), i) - slots.begin();
        if (slot == slots.size()) slots.push_back(i);
        p.steps.push_back({Op::slot, 0.0, slot});
        return true;
      }
      if (const Value* v = data.find(id); v && v->is_number()) {
        p.steps.push_back({Op::constant, std::trunc(v->as_float())});
        return true;
      }
      auto d = decls.find(id.as_str());  // an inline range's name stands for its end
      if (d == decls.end() || type_of(d->second) != kind::range_declaration_inline) return false;
      try {
        p.steps.push_back({Op::constant, static_cast<double>(bound_to_int(eval_bound(d->second.at(key::end), Value(), data)))});
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }
    if (t == kind::binop) {
      const Value op = e.get(key::op);
      if (!rec(e.get(key::left)) || !rec(e.get(key::right))) return false;
      if (is_text(op, "+")) p.steps.push_back({Op::add});
      else if (is_text(op, "-")) p.steps.push_back({Op::sub});
      else if (is_text(op, "*")) p.steps.push_back({Op::mul});
      else if (is_text(op, "/")) p.steps.push_back({Op::div});
      else return false;
      return true;
    }
    if (t == kind::uminus) {
      if (!rec(e.get(key::value))) return false;
      p.steps.push_back({Op::neg});
      return true;
    }
    if (t == kind::parenthesized_expression) return rec(e.get(key::expression));
    if (t == kind::minl || t == kind::maxl) {
      const Value args = e.get(key::args);
      if (!args.is_sequence() || args.size() == 0) return false;
      for (const Value& a : args.items())
        if (!rec(a)) return false;
      p.steps.push_back({t == kind::minl ? Op::min : Op::max, static_cast<double>(args.size())});
      return true;
    }
    return false;
  };
  if (!rec(expr)) return std::nullopt;
  return p;
}

// Above this many values of the loop variables that a range's bounds read, the range is counted
// at the widest span its bounds allow instead of value by value. Loops with fixed bounds past it
// are past the iteration limit themselves, so the count costs at most what the loops around it
// would (about 50 ns a value); only loops over sets of numbers spread wider than their size reach
// the wider count.
constexpr double kMaxBoundValues = 1e8;

// The length of a column's name that the costs of a column already hold (x_1_23, x_a_b).
constexpr double kPlainNameBytes = 16.0;

// The longest row name that a label in a constraint makes: the label and, per loop variable in
// its brackets, a member's text (counted as 8 bytes; long members weigh in the columns' names).
double label_name_bytes(const Value& node) {
  double longest = 0.0;
  if (node.is_list() || node.is_tuple()) {
    for (const Value& v : node.items()) longest = std::max(longest, label_name_bytes(v));
    return longest;
  }
  if (!node.is_dict()) return 0.0;
  // Labels stand on statements; only a forall's body holds more of them, never an expression.
  static const Value kLabel("label"), kTemplate("label_template"), kBody("constraints"), kOne("constraint");
  if (const Value* v = node.find(kLabel); v && v->is_str())
    longest = static_cast<double>(v->as_str().size());
  if (const Value* v = node.find(kTemplate); v && v->is_dict() && v->get("name").is_str())
    longest = std::max(longest, static_cast<double>(v->get("name").as_str().size()) + 2.0 +
                                    9.0 * static_cast<double>(v->get("iterators").is_sequence() ? v->get("iterators").size() : 0));
  for (const Value* key : {&kBody, &kOne})
    if (const Value* v = node.find(*key)) longest = std::max(longest, label_name_bytes(*v));
  return longest;
}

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
      const Value name = d.get(key::name);
      double key_bytes = name.is_str() ? static_cast<double>(name.as_str().size()) : 1.0;
      for (const Value& dim : iterate(d.get(key::dimensions, Value::list()))) {
        const Domain size = fixed_domain(dim);
        columns *= size.size;
        const bool range = size.var.exact && size.var.elements < 0.0;
        key_bytes += (range ? size.text_bytes : set_text_bytes(dim)) + 1.0;
      }
      StatementSize s{d.get("lineno"), columns, 0.0, 0.0};
      s.name_bytes = columns * std::max(0.0, key_bytes - kPlainNameBytes);
      sizes.push_back(std::move(s));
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
      StatementSize s{c.get("lineno"), 0.0, tally_.rows, tally_.terms};
      s.label_bytes = tally_.rows * label_name_bytes(c);
      sizes.push_back(std::move(s));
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
  std::vector<LoopVar> loops_;  // the loops around the node walked, outermost first
  double total_work_ = 0.0;     // the model's iterations so far
  int costing_ = 0;             // inside the count of a decision expression's own loops

  // Iterations of one loop domain with fixed bounds, and the values its variable takes; 1 (and
  // values unknown) where they cannot be read here: the compile reports what is missing.
  // Dimensions of a declaration count the same way.
  struct Domain {
    double size = 1.0;
    LoopVar var;
    double text_bytes = 1.0;  // a range's longest number, as a column key holds it
  };
  static double digits(int64_t v) {
    double n = v < 0 ? 2.0 : 1.0;
    for (uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); u >= 10; u /= 10) n += 1.0;
    return n;
  }
  static double text_length(const Value& v) {
    if (v.is_str()) return static_cast<double>(v.as_str().size());
    if (v.is_int() && !v.is_bool()) return digits(v.as_int());
    if (v.is_list() || v.is_tuple()) {
      double n = 1.0;
      // Fields are mostly whole numbers: those without a call each.
      for (const Value& x : v.items()) n += (x.is_int() ? digits(x.as_int()) : text_length(x)) + 1.0;
      return n;
    }
    return static_cast<double>(v.repr().size());
  }
  Domain fixed_range(int64_t lo, int64_t hi) const {
    Domain d{span_count(lo, hi), {}, std::max(digits(lo), digits(hi))};
    d.var.lo = static_cast<double>(lo);
    d.var.hi = static_cast<double>(hi);
    d.var.known = d.var.exact = true;
    return d;
  }
  // The most members that share one value.
  static double largest_share(const std::vector<double>& members) {
    std::vector<double> m = members;
    std::sort(m.begin(), m.end());
    double best = m.empty() ? 0.0 : 1.0, run = 1.0;
    for (size_t i = 1; i < m.size(); ++i) {
      run = m[i] == m[i - 1] ? run + 1.0 : 1.0;
      best = std::max(best, run);
    }
    return best;
  }
  // Of a set's texts or numbers; -1 where an element is neither (a tuple) or for a range.
  static double largest_share(const LoopVar& v) {
    if (v.members) return largest_share(*v.members);
    if (!v.set.is_list() && !v.set.is_tuple()) return -1.0;
    std::unordered_map<std::string_view, double> seen;
    double best = 0.0;
    for (const Value& x : v.set.items()) {
      if (!x.is_str()) return -1.0;
      best = std::max(best, ++seen[x.as_str()]);
    }
    return best;
  }
  // A set's size and, where its members are numbers, the values its loop variable takes.
  Domain set_domain(const Value& elements) const {
    const Value e = elements_of(elements);
    Domain d{static_cast<double>(e.size()), {}};
    d.var.lo = std::numeric_limits<double>::infinity();
    d.var.hi = -d.var.lo;
    auto members = std::make_shared<std::vector<double>>();
    members->reserve(e.items().size());
    d.var.elements = d.size;
    d.var.exact = !e.items().empty();  // each element once per run of its loop
    d.var.set = e;
    for (const Value& v : e.items()) {
      if (!v.is_number()) return d;
      const double x = v.as_float();
      members->push_back(x);
      if (std::isnan(x)) continue;
      d.var.lo = std::min(d.var.lo, x);
      d.var.hi = std::max(d.var.hi, x);
    }
    d.var.known = d.var.lo <= d.var.hi;
    if (d.var.known) d.var.members = std::move(members);
    return d;
  }
  Domain fixed_domain(const Value& range) const {
    try {
      const std::string_view t = type_of(range);
      if (t == "range_specifier" || t == kind::range_index) return span(range.at(key::start), range.at(key::end));
      const Value name = range.get(key::name);
      if (!name.is_str()) return {};
      if (t == kind::named_range_dimension && range.contains(key::start) && range.contains(key::end))
        return span(range.at(key::start), range.at(key::end));
      if (t == kind::named_range || t == kind::named_range_dimension) {
        auto d = decls_.find(name.as_str());
        if (d == decls_.end()) return {};
        if (d->second.contains(key::start) && d->second.contains(key::end))
          return span(d->second.at(key::start), d->second.at(key::end));
        const Value* r = data_.find(name);
        if (r && r->is_dict() && r->contains(key::start) && r->contains(key::end))
          return fixed_range(bound_to_int(r->at(key::start)), bound_to_int(r->at(key::end)));
        return {};
      }
      if (t == kind::named_set || t == kind::named_set_dimension) {
        if (const Value* v = data_.find(name)) return set_domain(*v);
        auto d = decls_.find(name.as_str());
        if (d == decls_.end()) return {};
        if (const Value* e = d->second.find(key::elements)) return set_domain(*e);
        if (const Value* e = d->second.find(key::value)) return set_domain(*e);
      }
    } catch (const std::exception&) {
    }
    return {};
  }
  // The average length of the texts of a set dimension's elements.
  double set_text_bytes(const Value& dim) const {
    const Value name = dim.get(key::name);
    if (!name.is_str()) return 1.0;
    const Value* v = data_.find(name);
    if (v == nullptr) {
      auto d = decls_.find(name.as_str());
      if (d == decls_.end()) return 1.0;
      v = d->second.find(key::elements);
      if (v == nullptr) v = d->second.find(key::value);
      if (v == nullptr) return 1.0;
    }
    const Value e = elements_of(*v);
    double text = 0.0;
    for (const Value& x : e.items()) text += text_length(x);
    return e.items().empty() ? 1.0 : text / static_cast<double>(e.items().size());
  }

  // A loop domain inside the loops of loops_: a range whose bounds read their variables counts,
  // over all their values, its average size where they are ranges with fixed bounds (the body
  // then runs exactly that often), else its largest; values by value up to kMaxBoundValues of
  // them, past that at the widest span the bounds' intervals allow.
  Domain loop_domain(const Value& range) {
    if (type_of(range) != "range_specifier" || loops_.empty()) return fixed_domain(range);
    std::vector<size_t> slots;
    const std::optional<BoundProgram> lo = compile_bound(range.get(key::start), loops_, data_, decls_, slots);
    const std::optional<BoundProgram> hi =
        lo ? compile_bound(range.get(key::end), loops_, data_, decls_, slots) : std::nullopt;
    if (!lo || !hi || slots.empty()) return fixed_domain(range);
    std::vector<BoundProgram::Interval> at, scratch;
    double values = 1.0;
    bool exact = true;
    for (size_t s : slots) {
      at.push_back({loops_[s].lo, loops_[s].hi});
      values *= loops_[s].count();
      exact = exact && loops_[s].exact;
    }
    Domain d;
    d.var.known = true;
    if (values > kMaxBoundValues) {
      const auto a = lo->interval(at, scratch), b = hi->interval(at, scratch);
      if (!a || !b) return {};
      d.size = std::max(0.0, b->second - a->first + 1.0);
      d.var.lo = a->first;
      d.var.hi = b->second;
      return d;
    }
    std::vector<BoundProgram::Interval> point(slots.size());
    std::vector<double> turn(slots.size(), 0.0);  // each slot's value's position
    for (size_t i = 0; i < slots.size(); ++i) point[i].first = point[i].second = loops_[slots[i]].value(0.0);
    double total = 0.0, largest = 0.0;
    d.var.lo = std::numeric_limits<double>::infinity();
    d.var.hi = -d.var.lo;
    for (double done = 0.0; done < values; ++done) {
      const auto a = lo->interval(point, scratch);
      const auto b = a ? hi->interval(point, scratch) : std::nullopt;
      // A division by zero or a bound that is no finite number: the compile reports it there.
      if (b && std::isfinite(a->first) && std::isfinite(b->first)) {
        const double n = std::max(0.0, b->first - a->first + 1.0);
        total += n;
        largest = std::max(largest, n);
        if (n > 0.0) {
          d.var.lo = std::min(d.var.lo, a->first);
          d.var.hi = std::max(d.var.hi, b->first);
        }
      }
      for (size_t i = 0; i < point.size(); ++i) {  // the next values, as an odometer turns
        const LoopVar& v = loops_[slots[i]];
        turn[i] = turn[i] + 1.0 < v.count() ? turn[i] + 1.0 : 0.0;
        point[i].first = point[i].second = v.value(turn[i]);
        if (turn[i] != 0.0) break;
      }
    }
    d.size = exact ? total / values : largest;
    if (d.var.lo > d.var.hi) d.var.lo = d.var.hi = 0.0;
    return d;
  }
  static Value elements_of(const Value& v) {
    if (v.is_dict()) {
      if (const Value* e = v.find(key::elements)) return elements_of(*e);
      if (const Value* e = v.find(key::value)) return elements_of(*e);
      return Value::list();
    }
    return v.is_list() || v.is_tuple() ? v : Value::list();
  }
  Domain span(const Value& start, const Value& end) const {
    return fixed_range(bound_to_int(eval_bound(start, Value(), data_)), bound_to_int(eval_bound(end, Value(), data_)));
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
  // Node kinds a filter's operand may hold for the SciPy back end to look its matches up: values
  // without effect (no column made).
  static bool lookup_kinds(const Value& node) {
    static const std::unordered_set<std::string_view> kinds = {
        "number", "string_literal", "boolean_literal", "name", "indexed_name", "field_access",
        "field_access_index", "name_reference_index", "number_literal_index", kind::parenthesized_expression,
        kind::binop, "and", "or", "not", kind::uminus, "conditional"};
    if (node.is_list() || node.is_tuple()) {
      for (const Value& v : node.items())
        if (!lookup_kinds(v)) return false;
      return true;
    }
    if (!node.is_dict()) return true;
    if (kinds.count(type_of(node)) == 0) return false;
    for (const auto& [k, v] : node.entries())
      if ((v.is_dict() || v.is_list()) && !lookup_kinds(v)) return false;
    return true;
  }
  // Whether e gives another value for every value of the loop variable `v` it reads (a name, its
  // negation, a sum with what reads no loop, a product with a number other than 0).
  // `loops`: the names of the loops that K may read (a sum with one of them is not one to one).
  static bool one_to_one(const Value& e, const std::string& v, const std::unordered_set<std::string>& loops) {
    const Value& c = unwrap_parens(e);
    const std::string_view t = type_of(c);
    if (t == kind::name) return is_text(c.get(key::value), v);
    if (t == kind::uminus) return one_to_one(c.get(key::value), v, loops);
    if (t != kind::binop) return false;
    const Value op = c.get(key::op);
    const Value left = c.get(key::left), right = c.get(key::right);
    const Value& l = unwrap_parens(left);
    const Value& r = unwrap_parens(right);
    const bool lr = reads_any(l, loops), rr = reads_any(r, loops);
    if (lr == rr) return false;
    const Value& other = lr ? r : l;
    if (is_text(op, "+") || is_text(op, "-")) return one_to_one(lr ? l : r, v, loops);
    const bool number = type_of(other) == kind::number && other.get(key::value).is_number() &&
                        other.get(key::value).as_float() != 0.0;
    return number && (is_text(op, "*") || (is_text(op, "/") && lr)) && one_to_one(lr ? l : r, v, loops);
  }
  std::unordered_set<std::string> loop_names(size_t first) const {
    std::unordered_set<std::string> names;
    for (size_t i = 0; i < first; ++i) names.insert(loops_[i].name);
    return names;
  }

  // The work of a loop over sets whose filter has a conjunct T == K (T reading one iterator of a
  // set and no other loop, K none of the loop's iterators; T + V == K and T - V == K with V
  // reading none of them as well): the SciPy back end looks the matching elements up by K's value
  // and runs the other iterators over each match. nullopt where it scans. `domains`: the loop's
  // own iterators' domains; the first `outer` of loops_ are the loops around it.
  std::optional<double> looked_up_work(const Value& node, const std::vector<Domain>& domains, size_t outer,
                                       double times) const {
    const std::vector<Value>& its = iterate(node.get(key::iterators, Value::list()));
    std::unordered_set<std::string> own;
    for (const Value& it : its) {
      const Value name = it.get(key::iterator);
      if (!name.is_str() || !own.insert(name.as_str()).second) return std::nullopt;
    }
    const Value filter = node.get(key::index_constraint);
    if (!lookup_kinds(filter) || reads_any(filter, dvars_)) return std::nullopt;
    std::unordered_set<std::string> around = loop_names(outer);
    std::vector<Value> parts, pending = {filter};
    while (!pending.empty()) {
      const Value c = unwrap_parens(pending.back());
      pending.pop_back();
      if (type_of(c) == "and") {
        pending.push_back(c.get(key::right));
        pending.push_back(c.get(key::left));
      } else {
        parts.push_back(c);
      }
    }
    for (size_t ci = 0; ci < parts.size(); ++ci) {
      const Value& c = parts[ci];
      if (type_of(c) != kind::binop || !is_text(c.get(key::op), "==")) continue;
      const auto rest_clean = [&](size_t iterator) {
        for (size_t o = 0; o < parts.size(); ++o)
          if (o != ci && !clean_truth(parts[o], its, iterator, around)) return false;
        return true;
      };
      for (int side = 0; side < 2; ++side) {
        Value t = c.get(side == 0 ? key::left : key::right);
        std::vector<Value> key_parts = {c.get(side == 0 ? key::right : key::left)};
        if (reads_any(key_parts[0], own)) continue;
        // The iterator T reads, alone, after the parts that read none are moved to the key.
        std::optional<size_t> hit;
        for (int depth = 0; depth <= 4; ++depth) {
          size_t reads = 0;
          for (size_t i = 0; i < its.size(); ++i)
            if (reads_any(t, {its[i].get(key::iterator).as_str()})) hit = i, ++reads;
          if (reads == 1 && !reads_any(t, around)) break;
          hit.reset();
          const Value core = unwrap_parens(t);
          if (type_of(core) != kind::binop || !(is_text(core.get(key::op), "+") || is_text(core.get(key::op), "-")))
            break;
          const Value l = core.get(key::left), r = core.get(key::right);
          if (!reads_any(r, own)) key_parts.push_back(r), t = l;
          else if (!reads_any(l, own)) key_parts.push_back(l), t = r;
          else break;
        }
        if (!hit) continue;
        const std::string_view range = type_of(its[*hit].get(key::range));
        if (range != kind::named_set && range != kind::named_set_dimension) continue;
        const std::string name = its[*hit].get(key::iterator).as_str();
        // A moved key is looked up where the lookup finds what "==" admits: a difference with
        // 0, or whole numbers that add exactly.
        if (key_parts.size() > 1) {
          const Value& k = unwrap_parens(key_parts[0]);
          const bool zero = key_parts.size() == 2 && type_of(k) == kind::number && k.get(key::value).is_number() &&
                            k.get(key::value).as_float() == 0.0;
          const Value& core = unwrap_parens(t);
          const bool exact = type_of(core) == kind::name && domains[*hit].var.members &&
                             small_whole(*domains[*hit].var.members) &&
                             std::all_of(key_parts.begin(), key_parts.end(),
                                         [&](const Value& p) { return small_whole(p, outer); });
          if (!zero && !exact) continue;
        }
        if (!rest_clean(*hit)) continue;
        double others = 1.0;
        for (size_t i = 0; i < domains.size(); ++i)
          if (i != *hit) others *= domains[i].size;
        // How often T's lookups find each element: once for every run of the loop around it whose
        // variable, read one to one by K, tells the keys apart; else each lookup may find as
        // many elements as share one value of T.
        std::optional<double> visits;
        std::vector<size_t> read;
        for (size_t l = 0; l < outer; ++l)
          for (const Value& k : key_parts)
            if (reads_any(k, {loops_[l].name}) && std::find(read.begin(), read.end(), l) == read.end())
              read.push_back(l);
        if (read.size() == 1 && loops_[read[0]].exact) {
          const LoopVar& v = loops_[read[0]];
          size_t reading = 0;
          bool injective = true;
          for (const Value& k : key_parts)
            if (reads_any(k, {v.name})) ++reading, injective = injective && one_to_one(k, v.name, around);
          if (reading == 1 && injective && v.count() > 0.0)
            visits = times / v.count() * domains[*hit].size;
        }
        if (!visits) {
          const double share = one_to_one(t, name, {name}) ? largest_share(domains[*hit].var) : -1.0;
          visits = times * (share >= 0.0 ? share : domains[*hit].size);
        }
        return std::max(times, *visits * others);
      }
    }
    return std::nullopt;
  }
  // A conjunct beside the looked-up one that the SciPy back end evaluates cleanly for the elements
  // it leaves out (then it looks up): comparisons of literals, of what reads the looked-up
  // iterator alone or no iterator of the list, and of the list's iterators over ranges.
  static bool clean_truth(const Value& e, const std::vector<Value>& its, size_t looked_up,
                          const std::unordered_set<std::string>& around) {
    const Value& c = unwrap_parens(e);
    const std::string_view t = type_of(c);
    if (t == "and" || t == "or")
      return clean_truth(c.get(key::left), its, looked_up, around) && clean_truth(c.get(key::right), its, looked_up, around);
    if (t == "not") return clean_truth(c.get(key::value), its, looked_up, around);
    if (t != kind::binop || !is_any_comparison_op(c.get(key::op))) return false;
    for (const Value& side : {c.get(key::left), c.get(key::right)}) {
      const Value& o = unwrap_parens(side);
      const std::string_view k = type_of(o);
      if (k == "and" || k == "or" || k == "not" || k == "boolean_literal" ||
          (k == kind::binop && is_any_comparison_op(o.get(key::op))))
        return false;
      size_t reads = 0;
      bool other = false;
      for (size_t i = 0; i < its.size(); ++i) {
        const Value name = its[i].get(key::iterator);
        if (!reads_any(o, {name.as_str()})) continue;
        ++reads;
        const bool range = type_of(its[i].get(key::range)) == "range_specifier";
        other = other || (i != looked_up && !(range && k == kind::name));
      }
      if (other || (reads > 0 && k != kind::name && reads_any(o, around))) return false;
    }
    return true;
  }

  // Whole numbers that the SciPy back end adds exactly, few of them together.
  static constexpr double kSmallWhole = 0x1p40;
  static bool small_whole(double d) { return d == std::trunc(d) && std::fabs(d) < kSmallWhole; }
  static bool small_whole(const std::vector<double>& members) {
    return std::all_of(members.begin(), members.end(), [](double d) { return small_whole(d); });
  }
  // Whether e is a sum of such numbers: whole literals, loop variables among the first `outer`
  // of loops_ and whole data, added, subtracted or negated.
  bool small_whole(const Value& e, size_t outer) const {
    const Value& c = unwrap_parens(e);
    const std::string_view t = type_of(c);
    if (t == kind::number) return c.get(key::value).is_number() && small_whole(c.get(key::value).as_float());
    if (t == kind::uminus) return small_whole(c.get(key::value), outer);
    if (t == kind::binop)
      return (is_text(c.get(key::op), "+") || is_text(c.get(key::op), "-")) && small_whole(c.get(key::left), outer) &&
             small_whole(c.get(key::right), outer);
    if (t != kind::name) return false;
    const Value id = c.get(key::value);
    for (size_t i = outer; i-- > 0;) {
      if (!is_text(id, loops_[i].name)) continue;
      const LoopVar& v = loops_[i];
      return v.known && (v.members ? small_whole(*v.members) : small_whole(v.lo) && small_whole(v.hi));
    }
    const Value* d = data_.find(id);
    return d && d->is_number() && small_whole(d->as_float());
  }


  // One loop's iterations, held to the limit alone and added to the model's total (once where
  // they are run: a decision expression's own loops count where it is read).
  void add_work(double work, const Value& line) {
    try {
      if (work > kMaxIterations) check_iterations(work);
      if (costing_ != 0) return;
      total_work_ += work;
      check_total_iterations(total_work_);
    } catch (SemanticError& e) {
      if (!line.is_none()) throw SemanticError(e.message(), line);
      throw;
    }
  }

  Tally dexpr_cost(const std::string& name) {
    auto known = dexpr_cost_.find(name);
    if (known != dexpr_cost_.end()) return known->second;
    if (open_dexprs_.count(name) != 0) return Tally();
    open_dexprs_.insert(name);
    const Tally outer = tally_;
    std::vector<LoopVar> outer_loops = std::move(loops_);
    loops_.clear();
    tally_ = Tally();
    ++costing_;
    walk(dexprs_.at(name).get(key::expression), 1.0, dexprs_.at(name).get("lineno"));
    --costing_;
    const Tally cost = tally_;
    tally_ = outer;
    loops_ = std::move(outer_loops);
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
      const size_t outer = loops_.size();
      std::vector<Domain> domains;
      for (const Value& it : iterate(node.get(key::iterators, Value::list()))) {
        Domain d = loop_domain(it.get(key::range));
        n *= d.size;
        const Value name = it.get(key::iterator);
        d.var.name = name.is_str() ? name.as_str() : std::string();
        domains.push_back(d);
        loops_.push_back(std::move(d.var));
      }
      // A filter answered from an index of a set's elements by the value the loops around it fix
      // visits the matches only.
      std::optional<double> looked_up;
      if (indexed_filters_ && node.contains(key::index_constraint))
        looked_up = looked_up_work(node, domains, outer, times);
      const double work = looked_up ? std::min(*looked_up, times * n) : times * n;
      tally_.work += work;
      add_work(work, line);
      for (const auto& [k, v] : node.entries())
        if (k != key::iterators) walk(v, work, line);
      loops_.resize(outer);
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
