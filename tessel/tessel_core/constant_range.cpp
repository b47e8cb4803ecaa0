// Numbers beyond the largest double written in the model, as the data file's are refused: a
// literal is refused by the lexer; here, an inline value and arithmetic on constants that come to
// infinity (1e308 * 10), which would reach the solver as an infinite bound or coefficient.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/model_tree.h"
#include "tessel/tessel_core/tessel_core.h"

namespace tessel::core {

namespace {

namespace key = model_tree::key;

// Every overflow refusal ends here. The throw unwinds the whole walk, so the first overflow met is
// the one reported.
[[noreturn]] void out_of_range(const Value& line) {
  throw SemanticError("number out of range: arithmetic on constants here comes to infinity", line);
}

// Looks through lists, tuples and the values of dicts at any depth; keys are not looked at. A
// float that is not finite counts, so NaN does as well as infinity, while integers and texts do
// not.
bool holds_infinity(const Value& v) {
  if (v.is_float()) return !std::isfinite(v.as_float());
  if (v.is_list() || v.is_tuple()) {
    for (const Value& x : v.items())
      if (holds_infinity(x)) return true;
    return false;
  }
  if (v.is_dict()) {
    for (const auto& [k, x] : v.entries())
      if (holds_infinity(x)) return true;
  }
  return false;
}

// Folds constants while walking the tree and throws SemanticError where finite numbers come to
// infinity. visit does the walk and keeps loops_ equal to the loops around the current node. Once
// data checks are on, it also hands products, sums and chains to check_overflow, which first takes
// a cheap upper bound (bound_of) and computes exact values (eval_at) for each combination of loop
// values only if that bound is not finite. The data is held by reference and must outlive the
// object.
class ConstantRange {
 public:
  // index_ is built from decls_, so decls_ has to stay declared before it. Numbers of the data are
  // stored first, because the inline values below give way to them.
  ConstantRange(const Value& ast, const Value& data)
      : data_(data), decls_(model_tree::declarations(ast)), index_(decls_) {
    if (data.is_dict())
      for (const auto& [k, v] : data.entries())
        if (k.is_str() && v.is_number() && !v.is_bool()) scalars_[k.as_str()] = v.as_float();
    if (!decls_.is_list()) return;  // an empty model has none
    for (const Value& d : decls_.items()) {
      if (!d.is_dict()) continue;
      const Value name = d.get(key::name), value = d.get(key::value);
      const std::string_view t = model_tree::type_of(d);
      // The prefix test takes in every kind whose name begins so, and it runs even where the data
      // gives the parameter another value.
      if (t.starts_with("parameter_inline") && holds_infinity(value))
        throw SemanticError("number out of range: the value of " + name.str() + " is beyond the largest real",
                            d.get("lineno"));
      // An inline number is used only if the data has no entry of that name: with n = 5 in the
      // model and n = 8 in the data, n folds to 8.
      if (t == "parameter_inline" && name.is_str() && value.is_number() && !value.is_bool() && !data.contains(name))
        scalars_[name.as_str()] = value.as_float();
      if (t == "parameter_inline" && name.is_str() && value.is_str()) text_params_.insert(name.as_str());
    }
  }

  // The value of a constant expression (numbers and scalar parameters); nullopt for any other.
  std::optional<double> visit(const Value& node, Value line) {
    // The elements are visited for their checks and their values dropped, as a list has no value
    // of its own.
    if (node.is_list() || node.is_tuple()) {
      for (const Value& v : node.items()) visit(v, line);
      return std::nullopt;
    }
    if (!node.is_dict()) return std::nullopt;
    static const Value kLineno("lineno");
    // The nearest enclosing line number is the one reported. line is a copy, so a change here
    // reaches the children of this node but not its siblings.
    if (const Value* l = node.find(kLineno); l != nullptr && l->is_int()) line = *l;
    const std::string_view t = model_tree::type_of(node);
    if (t == model_tree::kind::number) {
      const Value v = node.get(key::value);
      if (!v.is_number() || v.is_bool()) return std::nullopt;
      // needs_data_checks reads this maximum, which is why a full visit has to come before it.
      largest_literal_ = std::max(largest_literal_, std::fabs(v.as_float()));
      return v.as_float();
    }
    if (t == model_tree::kind::string_literal) {
      // The address of the node marks the text. A caller compares it with the address of the
      // operand it has just visited, so a text deeper inside that operand does not count as the
      // operand itself.
      text_seen_ = &node;
      return std::nullopt;
    }
    if (t == model_tree::kind::name) {
      const Value id = node.get(key::value);
      // A loop index hides a scalar parameter of the same name, and its value changes with the
      // loop, so it is no constant here.
      if (!id.is_str() || in_loop(id.as_str())) return std::nullopt;
      auto it = scalars_.find(id.as_str());
      // A number in scalars_ goes first: a parameter written as a text but given a number by the
      // data is read as that number.
      if (it == scalars_.end() && !text_params_.empty() && text_params_.count(id.as_str())) text_seen_ = &node;
      return it == scalars_.end() ? std::nullopt : std::optional<double>(it->second);
    }
    if (t == model_tree::kind::parenthesized_expression) {
      const Value* inner = node.find(key::expression);
      if (inner == nullptr) return std::nullopt;
      const auto v = visit(*inner, line);
      if (text_seen_ == inner) text_seen_ = &node;  // a text in parentheses is that text
      return v;
    }
    if (t == model_tree::kind::uminus) {
      const auto v = visit(node.get(key::value), line);
      return v ? std::optional<double>(-*v) : std::nullopt;
    }
    if (t == model_tree::kind::binop) {
      const Value op = node.get(key::op);
      // Chains of + and - are taken whole from their topmost node, so that the running sum follows
      // the reading order across all their terms.
      if (op.is_str() && (op.as_str() == "+" || op.as_str() == "-")) return additive(node, line);
      const Value* left = node.find(key::left);
      const Value* right = node.find(key::right);
      if (left == nullptr || right == nullptr) return std::nullopt;
      const auto a = visit(*left, line);
      // The left operand is tested before the right one is visited, since that visit may overwrite
      // text_seen_.
      if (text_seen_ == left && op.is_str() && (op.as_str() == "*" || op.as_str() == "/")) no_text(*left, line);
      const auto b = visit(*right, line);
      if (text_seen_ == right && op.is_str() && (op.as_str() == "*" || op.as_str() == "/")) no_text(*right, line);
      if (!op.is_str()) return std::nullopt;
      // With two constant factors the multiplication below is test enough; this is for products
      // where at least one side has no single value, such as c[i] * 1e200 * x.
      if (data_checks_ && op.as_str() == "*" && (!a || !b)) product(node, line);
      if (!a || !b) return std::nullopt;
      double r = 0.0;
      // A division by zero leaves through the last branch as no constant and is not refused here.
      if (op.as_str() == "*") r = *a * *b;
      else if (op.as_str() == "/" && *b != 0.0) r = *a / *b;
      else return std::nullopt;
      // Only finite operands that give an infinite result are an overflow: 1e308 * 10 is refused,
      // while an operand that is already infinite passes its infinity on.
      if (!std::isfinite(r) && std::isfinite(*a) && std::isfinite(*b)) out_of_range(line);
      return r;
    }
    if (t == "constraint") {
      // A text compared with a decision variable's expression is no row.
      const Value* l = node.find(key::left);
      const Value* r = node.find(key::right);
      if (l != nullptr && r != nullptr) {
        if (is_text(*l) && mentions_variable(*r)) no_text(*l, line);
        if (is_text(*r) && mentions_variable(*l)) no_text(*r, line);
      }
    }
    const bool loop = t == model_tree::kind::sum || t == "forall_constraint" || t == "min" || t == "max";
    const size_t mark = loops_.size();
    // Runs before the sum's own iterators are pushed: loops_ then holds just the outer loops,
    // which check_overflow enumerates, and eval_at binds the sum's iterators itself.
    if (data_checks_ && t == model_tree::kind::sum && bound_of(node)) check_overflow({node}, line);
    if (loop) {
      // A filter may leave out the very combination that overflows. The loop is marked so that
      // check_overflow gives up on it and refuses nothing on its account.
      const bool filtered = node.find(Value("index_constraint")) != nullptr;
      const Value its = node.get(key::iterators);
      if (its.is_list())
        for (const Value& it : its.items())
          if (it.is_dict() && it.get(key::iterator).is_str())
            loops_.push_back({it.get(key::iterator).as_str(), it.get(Value("range")), filtered});
    }
    for (const auto& [k, v] : node.entries()) visit(v, line);
    // Drops the loops pushed above, so the siblings of this node see the same scope as before it.
    loops_.resize(mark);
    return std::nullopt;
  }

  // Products and sums of data are checked where some number is large enough for them to come
  // to infinity: below 1e10 every number, a product needs more than 30 factors to pass the
  // largest double and a sum more terms than any loop makes.
  bool needs_data_checks() {
    // Meaningful only after the first pass, which fills largest_literal_. The limit itself is not
    // large: the comparison is strict in each of these tests.
    if (largest_literal_ > kLarge) return true;
    if (holds_large(data_)) return true;
    if (decls_.is_list())
      for (const Value& d : decls_.items())
        if (d.is_dict() && model_tree::type_of(d).starts_with("parameter_inline") && holds_large(d.get(key::value)))
          return true;
    return false;
  }
  // Stops at the first large number. The depth limit bounds the recursion, and anything nested
  // deeper counts as not large. Integers in a list are compared in the loop, which spares a call
  // for each.
  static bool holds_large(const Value& v, int depth = 0) {
    if (v.is_int()) return std::fabs(static_cast<double>(v.as_int())) > kLarge;
    if (v.is_float()) return std::fabs(v.as_float()) > kLarge;
    if (depth > 100) return false;
    if (v.is_list() || v.is_tuple()) {
      for (const Value& x : v.items())
        if (x.is_int() ? std::fabs(static_cast<double>(x.as_int())) > kLarge : holds_large(x, depth + 1)) return true;
      return false;
    }
    if (v.is_dict())
      for (const auto& [k, x] : v.entries())
        if (holds_large(x, depth + 1)) return true;
    return false;
  }
  // Switches visit to its slower form. From then on sums, products with a part that is no
  // constant, and mixed chains are also judged by the data they read.
  void enable_data_checks() { data_checks_ = true; }

 private:
  static constexpr double kLarge = 1e10;
  bool data_checks_ = false;
  // Compared by address only, and not cleared between nodes.
  const Value* text_seen_ = nullptr;  // the last text visit met (a literal, a text parameter)
  std::unordered_set<std::string> text_params_;  // scalar parameters written as texts
  double largest_literal_ = 0.0;
  struct Loop {
    std::string name;
    Value range;
    bool filtered = false;
  };
  const Value& data_;
  Value decls_;
  model_tree::DeclarationIndex index_;
  std::unordered_map<std::string, double> scalars_;
  // Outermost first. innermost searches from the back, so an inner loop hides an outer one of the
  // same name.
  std::vector<Loop> loops_;
  // Filled on first request by largest and kept, as neither the data nor the declarations change
  // during the walk.
  std::unordered_map<std::string, double> largest_;  // the largest magnitude among a parameter's numbers

  // A text where a number belongs (an operand of arithmetic, a side of a row) is refused here,
  // before either back end writes it.
  bool is_text(const Value& n) const {
    // Judges the node by its form and its declaration, without visiting it. Parentheses are looked
    // through, and a loop index is no text even if a text parameter shares its name.
    const std::string_view t = model_tree::type_of(n);
    if (t == model_tree::kind::parenthesized_expression) return is_text(n.at(key::expression));
    if (t == model_tree::kind::string_literal) return true;
    if (t != model_tree::kind::name) return false;
    const Value* id = n.find(key::value);
    if (id == nullptr || !id->is_str() || in_loop(id->as_str())) return false;
    const Value* d = index_.find(id->as_str());
    return d != nullptr && model_tree::type_of(*d) == "parameter_inline" && d->get(key::value).is_str();
  }

  // Throws only when the text itself can be found, because the message quotes it; for other nodes
  // it returns and the walk goes on.
  void no_text(const Value& n, const Value& line) const {
    const std::string_view t = model_tree::type_of(n);
    if (t == model_tree::kind::parenthesized_expression) return no_text(n.get(key::expression), line);
    std::optional<std::string> text;
    if (t == model_tree::kind::string_literal && n.get(key::value).is_str()) text = n.get(key::value).as_str();
    if (t == model_tree::kind::name) {
      const Value id = n.get(key::value);
      if (id.is_str() && !in_loop(id.as_str()))
        if (const Value* d = index_.find(id.as_str()); d != nullptr && model_tree::type_of(*d) == "parameter_inline" &&
                                                      d->get(key::value).is_str())
          text = d->get(key::value).as_str();
    }
    if (text)
      throw SemanticError("Expression does not evaluate to a number in a linear expression: " + *text, line);
  }

  // Searches every entry below the node, subscripts included. A declared expression (dexpr) counts
  // as a variable without a look at its body, and a name bound by a loop in scope does not count.
  bool mentions_variable(const Value& n, int depth = 0) const {
    if (depth > 200) return false;
    if (n.is_list() || n.is_tuple()) {
      for (const Value& x : n.items())
        if (mentions_variable(x, depth + 1)) return true;
      return false;
    }
    if (!n.is_dict()) return false;
    const std::string_view t = model_tree::type_of(n);
    if (t == model_tree::kind::name || t == "indexed_name") {
      const Value id = n.get(t == model_tree::kind::name ? key::value : key::name);
      if (id.is_str() && !in_loop(id.as_str()))
        if (const Value* d = index_.find(id.as_str())) {
          const std::string_view dt = model_tree::type_of(*d);
          if (dt == "dvar" || dt == "dvar_indexed" || dt == "dexpr" || dt == "dexpr_indexed") return true;
        }
    }
    for (const auto& [k, v] : n.entries())
      if (mentions_variable(v, depth + 1)) return true;
    return false;
  }

  bool in_loop(const std::string& name) const {
    for (const Loop& l : loops_)
      if (l.name == name) return true;
    return false;
  }

  // A chain of + and - is summed as the back ends sum it, left to right: constants that come to
  // infinity there are refused, also among terms that are no constants (x + 1e308 + 1e308).
  // "+" or "-" of a binop node; 0 for any other node.
  static char additive_op(const Value& n) {
    if (!n.is_dict() || model_tree::type_of(n) != model_tree::kind::binop) return 0;
    const Value* op = n.find(key::op);
    if (op == nullptr || !op->is_str()) return 0;
    const std::string& o = op->as_str();
    return o == "+" ? '+' : o == "-" ? '-' : 0;
  }

  // One operand of a flattened chain: node points into the tree, and value is empty when the
  // operand is no constant.
  struct Term {
    const Value* node;
    double sign;
    std::optional<double> value;
  };

  void flatten_terms(const Value& n, double sign, const Value& line, std::vector<Term>& terms) {
    // Only a bare + or - node is opened; a parenthesized group stays one term with its own value.
    // In 10 - 4 + 3, read as (10 - 4) + 3, the terms are 10 with sign 1, 4 with sign -1 and 3 with
    // sign 1. A minus flips the sign handed to its right side only.
    if (const char op = additive_op(n)) {
      flatten_terms(n.at(key::left), sign, line, terms);
      flatten_terms(n.at(key::right), op == '-' ? -sign : sign, line, terms);
      return;
    }
    terms.push_back({&n, sign, visit(n, line)});
    if (text_seen_ == &n) no_text(n, line);
  }

  // The chain summed as it is read, without the terms kept (no data checks to make).
  void sum_chain(const Value& n, double sign, const Value& line, double& sum, bool& all, bool& written_infinity) {
    // Adds in reading order, so the order decides: 1e308 + 1e308 - 1e308 is refused at its second
    // term although the total would fit, and 1e308 - 1e308 + 1e308 passes. For x + 1e308 + 1e308,
    // x clears all, yet the two constants are still added and refused.
    if (const char op = additive_op(n)) {
      sum_chain(n.at(key::left), sign, line, sum, all, written_infinity);
      sum_chain(n.at(key::right), op == '-' ? -sign : sign, line, sum, all, written_infinity);
      return;
    }
    const std::optional<double> v = visit(n, line);
    if (text_seen_ == &n) no_text(n, line);
    if (!v) {
      all = false;
      return;
    }
    if (!std::isfinite(*v)) written_infinity = true;
    // After an infinity written as such the sum is left alone, but the later terms are still
    // visited for the checks inside them.
    if (written_infinity) return;
    sum += sign * *v;
    if (!std::isfinite(sum)) out_of_range(line);
  }

  std::optional<double> additive(const Value& node, const Value& line) {
    // Without data checks no list of terms is built. The result is empty if a term is no constant
    // or is itself infinite.
    if (!data_checks_) {
      double sum = 0.0;
      bool all = true, written_infinity = false;
      sum_chain(node, 1.0, line, sum, all, written_infinity);
      return all && !written_infinity ? std::optional<double>(sum) : std::nullopt;
    }
    std::vector<Term> terms;
    flatten_terms(node, 1.0, line, terms);
    bool all = true;
    for (const Term& t : terms) all = all && t.value.has_value();
    if (!all && data_checks_) {
      // The terms of data among them may come to infinity together: summed per combination of
      // the loop values they read, where their bounds say they may.
      double bound = 0.0;
      bool any_data = false;
      // Adds up bounds only for terms without a fixed value. If their total is finite, the terms
      // of data cannot overflow among themselves and the exact check is left out.
      for (const Term& t : terms)
        if (!t.value)
          if (const auto b = bound_of(*t.node)) {
            bound += *b;
            any_data = true;
          }
      if (any_data && !std::isfinite(bound)) {
        Value chain;
        for (const Term& t : terms) {
          // Terms without a bound, such as variables, are left out. The constants do have one, so
          // they join the chain in their place among the terms of data.
          if (!bound_of(*t.node)) continue;
          // The chain is joined with + alone, so a subtracted term is wrapped in a minus. Nesting
          // to the left keeps the reading order: a - b + c becomes (a + -b) + c.
          const Value term = t.sign < 0 ? Value::dict({{"type", "uminus"}, {"value", *t.node}}) : *t.node;
          chain = chain.is_none() ? term : Value::dict({{"type", "binop"}, {"op", "+"}, {"left", chain}, {"right", term}});
        }
        check_overflow({chain}, line);
      }
    }
    double sum = 0.0;
    for (const Term& t : terms) {
      if (!t.value) continue;
      if (!std::isfinite(*t.value)) return std::nullopt;  // an infinity written as such is no overflow here
      sum += t.sign * *t.value;
      if (!std::isfinite(sum)) out_of_range(line);
    }
    return all ? std::optional<double>(sum) : std::nullopt;
  }

  // The numbers a parameter holds, at their largest magnitude (0 when it holds none).
  double largest(const std::string& name) {
    // Only the first request for a name walks its value. The entry starts at 0 and the walk raises
    // it, so a parameter with values -7 and 3 gives 7.
    auto [it, fresh] = largest_.try_emplace(name, 0.0);
    if (fresh) {
      std::function<void(const Value&)> walk = [&](const Value& v) {
        if (v.is_number() && !v.is_bool()) it->second = std::max(it->second, std::fabs(v.as_float()));
        else if (v.is_list() || v.is_tuple())
          for (const Value& x : v.items()) walk(x);
        else if (v.is_dict())
          for (const auto& [k, x] : v.entries()) walk(x);
      };
      walk(value_of(name));
    }
    return it->second;
  }

  // The first hit wins: the data's entry under the name with __map added, then its entry under the
  // plain name, then the inline value. With none of these the result is None, in which largest
  // finds no number.
  Value value_of(const std::string& name) const {
    if (const Value* m = data_.find(Value(name + "__map"))) return *m;
    if (const Value* v = data_.find(Value(name))) return *v;
    if (const Value* d = index_.find(name); d != nullptr && model_tree::type_of(*d).starts_with("parameter_inline"))
      return d->get(key::value);
    return Value();
  }

  bool is_parameter(const Value& name) const {
    if (!name.is_str()) return false;
    const Value* d = index_.find(name.as_str());
    return d != nullptr && model_tree::is_parameter_kind(model_tree::type_of(*d));
  }

  using Env = std::unordered_map<std::string, Value>;

  // An upper bound of the magnitude of a constant expression (numbers, scalar and indexed
  // parameters, loop values, + - *, sums of such); nullopt for any other expression.
  std::optional<double> bound_of(const Value& n, int depth = 0) {
    // Deeper nodes get no bound, and without one check_overflow refuses nothing.
    if (depth > 50) return std::nullopt;
    const std::string_view t = model_tree::type_of(n);
    if (t == model_tree::kind::parenthesized_expression) return bound_of(n.get(key::expression), depth + 1);
    if (t == model_tree::kind::uminus) return bound_of(n.get(key::value), depth + 1);
    if (t == "indexed_name") {
      const Value name = n.get(key::name);
      // The subscripts are ignored: whichever element is read, its magnitude is at most the
      // largest in the parameter.
      return is_parameter(name) ? std::optional<double>(largest(name.as_str())) : std::nullopt;
    }
    if (t == model_tree::kind::binop) {
      const Value op = n.get(key::op);
      // Division is left out, since a large divisor bound says nothing about how small the divisor
      // may be.
      if (op != Value("+") && op != Value("-") && op != Value("*")) return std::nullopt;
      const auto a = bound_of(n.get(key::left), depth + 1), b = bound_of(n.get(key::right), depth + 1);
      if (!a || !b) return std::nullopt;
      // A difference adds its bounds too, because |a - b| is at most |a| + |b|.
      return op == Value("*") ? *a * *b : *a + *b;
    }
    if (t == model_tree::kind::sum) {
      const Value its = n.get(key::iterators);
      // The size of a filtered sum is not known from its ranges, so it gets no bound.
      if (!its.is_list() || n.find(Value("index_constraint"))) return std::nullopt;
      double count = 1;
      for (const Value& it : its.items()) {
        const auto size = domain_size(it.get(Value("range")));
        if (!size) return std::nullopt;
        // Iterators multiply: ranges of 3 and 4 values give 12 terms, and with a body of at most 5
        // the bound is 60.
        count *= *size;
      }
      const auto body = bound_of(n.get(Value("expression")), depth + 1);
      return body ? std::optional<double>(count * *body) : std::nullopt;
    }
    if (t == model_tree::kind::name) {
      const Value id = n.get(key::value);
      if (id.is_str() && in_loop(id.as_str())) return std::nullopt;  // an index value: exact below
    }
    const auto v = value_no_visit(n);
    return v ? std::optional<double>(std::fabs(*v)) : std::nullopt;
  }

  // The value of a constant expression with the loop values of env, summed and multiplied in the
  // back ends' order; nullopt where some part has no number (the back end says why).
  std::optional<double> eval_at(const Value& n, Env& env, int depth = 0) {
    // Unlike bound_of this gives the signed value, for the one binding held in env. check_overflow
    // calls it only for expressions that bound_of has accepted.
    if (depth > 50) return std::nullopt;
    const std::string_view t = model_tree::type_of(n);
    if (t == model_tree::kind::parenthesized_expression) return eval_at(n.get(key::expression), env, depth + 1);
    if (t == model_tree::kind::uminus) {
      const auto v = eval_at(n.get(key::value), env, depth + 1);
      return v ? std::optional<double>(-*v) : std::nullopt;
    }
    if (t == model_tree::kind::name) {
      const Value id = n.get(key::value);
      // The bindings of env come first. value_no_visit would turn away a name that is a loop index
      // in loops_.
      if (id.is_str())
        if (auto it = env.find(id.as_str()); it != env.end())
          return it->second.is_number() ? std::optional<double>(it->second.as_float()) : std::nullopt;
      return value_no_visit(n);
    }
    if (t == model_tree::kind::number) return value_no_visit(n);
    if (t == "indexed_name") {
      const Value name = n.get(key::name), dims = n.get(key::dimensions);
      if (!is_parameter(name) || !dims.is_list()) return std::nullopt;
      std::vector<Value> idx;
      for (const Value& d : dims.items()) {
        const std::string_view dt = model_tree::type_of(d);
        // A subscript may be a literal or a name bound in env. For anything else, such as i + 1,
        // the element is not computed and the combination goes unjudged.
        if (dt == model_tree::kind::number || dt == "number_literal_index") {
          idx.push_back(d.get(key::value));
          continue;
        }
        const Value id = d.get(dt == model_tree::kind::name ? key::value : key::name);
        if ((dt != model_tree::kind::name && dt != "name_reference_index") || !id.is_str()) return std::nullopt;
        auto it = env.find(id.as_str());
        if (it == env.end()) return std::nullopt;
        idx.push_back(it->second);
      }
      try {
        const Value v = model_tree::read_by_shape(value_of(name.as_str()), idx, name, *index_.find(name.as_str()),
                                                  data_, index_);
        return v.is_number() && !v.is_bool() ? std::optional<double>(v.as_float()) : std::nullopt;
      } catch (const PyError&) {
        return std::nullopt;  // no datum there: the back end says so
      }
    }
    if (t == model_tree::kind::binop) {
      const Value op = n.get(key::op);
      const auto a = eval_at(n.get(key::left), env, depth + 1);
      if (!a) return std::nullopt;
      const auto b = eval_at(n.get(key::right), env, depth + 1);
      if (!b) return std::nullopt;
      if (op == Value("+")) return *a + *b;
      if (op == Value("-")) return *a - *b;
      if (op == Value("*")) return *a * *b;
      return std::nullopt;
    }
    if (t == model_tree::kind::sum) {
      const Value its = n.get(key::iterators);
      // A filter on the sum is not looked at here; bound_of has already turned such a sum away.
      if (!its.is_list()) return std::nullopt;
      double total = 0;
      for_each_binding(its.items(), 0, env, [&] {
        // a term without a number adds nothing here: the back end reports it
        if (const auto v = eval_at(n.get(Value("expression")), env, depth + 1)) total += *v;
      });
      return total;
    }
    return std::nullopt;
  }

  // Calls f with env holding every combination of the iterators' values.
  template <class F>
  void for_each_binding(const std::vector<Value>& its, size_t k, Env& env, const F& f) {
    // With no iterators left f runs once. That also covers an expression that reads no loop value:
    // check_overflow passes an empty list and it is evaluated a single time.
    if (k == its.size()) return f();
    const Value name = its[k].get(key::iterator);
    const auto dom = domain_values(its[k].get(Value("range")));
    if (!name.is_str() || !dom) return;
    // An inner iterator may reuse an outer name. The outer value is put back after the loop, so
    // the terms that follow read the right binding.
    const auto saved = env.find(name.as_str()) != env.end() ? std::optional<Value>(env[name.as_str()]) : std::nullopt;
    for (const Value& v : *dom) {
      env[name.as_str()] = v;
      for_each_binding(its, k + 1, env, f);
    }
    if (saved) env[name.as_str()] = *saved;
    else env.erase(name.as_str());
  }

  // The loop values in scope that `n` reads, innermost binding per name.
  void loop_names(const Value& n, std::vector<std::string>& out, int depth = 0) const {
    if (depth > 200) return;
    if (n.is_list() || n.is_tuple()) {
      for (const Value& x : n.items()) loop_names(x, out, depth + 1);
      return;
    }
    if (!n.is_dict()) return;
    // A name node keeps its identifier under value and a name_reference_index under name, so both
    // keys are tried. Each name is listed once, or its loop would be enumerated twice.
    for (const Value* k : {&key::value, &key::name}) {
      const Value id = n.get(*k);
      if (id.is_str() && in_loop(id.as_str()) && std::find(out.begin(), out.end(), id.as_str()) == out.end() &&
          (model_tree::type_of(n) == model_tree::kind::name || model_tree::type_of(n) == "name_reference_index"))
        out.push_back(id.as_str());
    }
    for (const auto& [k, v] : n.entries()) loop_names(v, out, depth + 1);
  }

  // A constant expression whose magnitude may come to infinity (a product of large data, a sum
  // of many): refused where some combination of the loop values in scope makes it so.
  void check_overflow(const std::vector<Value>& parts, const Value& line) {
    // The parts are factors of one product. With a = [1e200, 1] and b = [1, 1e200], the bound of
    // a[i] * b[i] is 1e200 * 1e200, which is infinite, so each i is tried; both products are 1e200
    // and nothing is refused. With b = [1e200, 1] the first i overflows and is refused.
    double bound = 1.0;
    for (const Value& p : parts) {
      const auto b = bound_of(p);
      if (!b) return;
      bound *= *b;
    }
    if (std::isfinite(bound)) return;
    std::vector<std::string> names;
    for (const Value& p : parts) loop_names(p, names);
    std::vector<Value> its;
    double combinations = 1;
    for (const std::string& nm : names) {
      const Loop* loop = innermost(nm);
      // Values that a filter might exclude must not cause a refusal.
      if (loop == nullptr || loop->filtered) return;
      const auto dom = domain_values(loop->range);
      if (!dom) return;
      combinations *= static_cast<double>(dom->size());
      // Caps the work: beyond a million combinations the expression is let through without exact
      // values.
      if (combinations > 1e6) return;
      its.push_back(Value::dict({{"iterator", nm}, {"range", loop->range}}));
    }
    Env env;
    for_each_binding(its, 0, env, [&] {
      double v = 1.0;
      for (const Value& p : parts) {
        const auto x = eval_at(p, env);
        // A combination without a number is passed over, and the others are still tried.
        if (!x) return;
        v *= *x;
      }
      // NaN is refused as well, for instance when two infinite intermediate results cancel.
      if (!std::isfinite(v)) out_of_range(line);
    });
  }

  const Loop* innermost(const std::string& name) const {
    for (size_t k = loops_.size(); k-- > 0;)
      if (loops_[k].name == name) return &loops_[k];
    return nullptr;
  }

  // The bound of the product's constant factors (through * and parentheses), others counted 1.
  double factor_bound(const Value& n, int depth = 0) {
    // Counting a variable as 1 lets the constants on both sides of it be judged together: 1e200 *
    // x * 1e200 gives an infinite bound although x has none.
    const std::string_view t = model_tree::type_of(n);
    if (depth < 200 && t == model_tree::kind::parenthesized_expression) return factor_bound(n.at(key::expression), depth + 1);
    if (depth < 200 && t == model_tree::kind::binop) {
      const Value* op = n.find(key::op);
      if (op != nullptr && op->is_str() && op->as_str() == "*")
        return factor_bound(n.at(key::left), depth + 1) * factor_bound(n.at(key::right), depth + 1);
    }
    const auto b = bound_of(n);
    return b ? *b : 1.0;
  }

  void collect_factors(const Value& n, std::vector<Value>& factors) {
    // Takes the same path through * and parentheses as factor_bound, left before right, so the
    // factors are later multiplied in reading order. A factor without a bound is dropped: 1e200 *
    // x * c[i] leaves 1e200 and c[i].
    const std::string_view t = model_tree::type_of(n);
    if (t == model_tree::kind::parenthesized_expression) return collect_factors(n.at(key::expression), factors);
    if (t == model_tree::kind::binop) {
      const Value* op = n.find(key::op);
      if (op != nullptr && op->is_str() && op->as_str() == "*") {
        collect_factors(n.at(key::left), factors);
        collect_factors(n.at(key::right), factors);
        return;
      }
    }
    if (bound_of(n)) factors.push_back(n);
  }

  // A product whose constant factors may come to infinity together.
  void product(const Value& node, const Value& line) {
    // visit comes here for nested products too, so this cheap test spares most of them the copying
    // of factors.
    if (std::isfinite(factor_bound(node))) return;
    std::vector<Value> factors;
    collect_factors(node, factors);
    if (!factors.empty()) check_overflow(factors, line);
  }

  // visit's value of a constant, without its checks (they ran in visit already).
  std::optional<double> value_no_visit(const Value& n) {
    // Folds only a number, a scalar name and a minus before either; parentheses and operators are
    // left to the callers. It touches neither text_seen_ nor largest_literal_.
    const std::string_view t = model_tree::type_of(n);
    if (t == model_tree::kind::number) {
      const Value v = n.get(key::value);
      return v.is_number() && !v.is_bool() ? std::optional<double>(v.as_float()) : std::nullopt;
    }
    if (t == model_tree::kind::name) {
      const Value id = n.get(key::value);
      if (!id.is_str() || in_loop(id.as_str())) return std::nullopt;
      auto it = scalars_.find(id.as_str());
      return it == scalars_.end() ? std::nullopt : std::optional<double>(it->second);
    }
    if (t == model_tree::kind::uminus) return value_no_visit(n.get(key::value));
    return std::nullopt;
  }

  // How many values a loop takes over `range`, without making them.
  std::optional<double> domain_size(const Value& range) {
    // While the flag is set, domain_values answers with a single float holding the count. The flag
    // must be cleared right after, or the next loop would run over that count as if it were its
    // one value.
    sizing_ = true;
    const auto dom = domain_values(range);
    sizing_ = false;
    if (!dom) return std::nullopt;
    return dom->size() == 1 && dom->front().is_float() ? dom->front().as_float() : static_cast<double>(dom->size());
  }
  bool sizing_ = false;  // domain_values gives the count of a span as its one value

  // The values a loop takes over `range`, where the model and data tell them plainly.
  std::optional<std::vector<Value>> domain_values(const Value& range) {
    {
      const std::string_view t = model_tree::type_of(range);
      Value start, end;
      if (t == "range_specifier") {
        start = range.get(key::start);
        end = range.get(key::end);
      } else if (t == model_tree::kind::named_range) {
        const Value rn = range.get(key::name);
        if (!rn.is_str()) return std::nullopt;
        // A range record in the data goes before the declaration in the model, and it is used only
        // when both of its ends are integers.
        if (const Value* rec = data_.find(rn); rec != nullptr && rec->is_dict()) {
          if (!rec->get(key::start).is_int() || !rec->get(key::end).is_int()) return std::nullopt;
          return whole_span(static_cast<double>(rec->get(key::start).as_int()),
                            static_cast<double>(rec->get(key::end).as_int()));
        }
        const Value* d = index_.find(rn.as_str(), model_tree::kind::range_declaration_inline);
        if (d == nullptr) return std::nullopt;
        start = d->get(key::start);
        end = d->get(key::end);
      } else if (t == model_tree::kind::named_set) {
        const Value sn = range.get(key::name);
        if (!sn.is_str()) return std::nullopt;
        // The data's elements go before those of the declaration. Either may be the list itself or
        // a dict that keeps the list under elements.
        const Value* elems = data_.find(sn);
        const Value* d = index_.find(sn.as_str());
        if (elems == nullptr && d != nullptr) elems = d->find(key::value);
        if (elems != nullptr && elems->is_dict()) elems = elems->find(key::elements);
        if (elems == nullptr || !elems->is_list()) return std::nullopt;
        if (sizing_) return std::vector<Value>{Value(static_cast<double>(elems->size()))};
        return elems->items();
      } else {
        return std::nullopt;
      }
      // The ends of a range may be small expressions on scalars, such as n - 1; an end that does
      // not fold leaves the domain unknown.
      const std::optional<double> a = value_no_visit_bound(start), b = value_no_visit_bound(end);
      if (!a || !b) return std::nullopt;
      return whole_span(*a, *b);
    }
  }

  // Adds parentheses and + - * to what value_no_visit folds: with n = 5, (n + 1) * 2 gives 12.
  // Division is not folded.
  std::optional<double> value_no_visit_bound(const Value& n) {
    const std::string_view t = model_tree::type_of(n);
    if (t == model_tree::kind::parenthesized_expression) return value_no_visit_bound(n.get(key::expression));
    if (t == model_tree::kind::binop) {
      const auto a = value_no_visit_bound(n.get(key::left)), b = value_no_visit_bound(n.get(key::right));
      const Value op = n.get(key::op);
      if (!a || !b || !op.is_str()) return std::nullopt;
      if (op.as_str() == "+") return *a + *b;
      if (op.as_str() == "-") return *a - *b;
      if (op.as_str() == "*") return *a * *b;
      return std::nullopt;
    }
    return value_no_visit(n);
  }

  std::optional<std::vector<Value>> whole_span(double a, double b) const {
    if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
    // Both ends are cut toward zero and both belong to the span: 1.9 to 4.2 becomes 1 to 4, four
    // values. When the end lies below the start the count is held at 0 and the list is empty.
    const double lo = std::trunc(a), hi = std::trunc(b);
    if (sizing_) return std::vector<Value>{Value(std::max(0.0, hi - lo + 1))};
    // Longer spans are not listed, though their count is still given above while sizing.
    if (hi - lo > 1e6) return std::nullopt;
    std::vector<Value> out;
    for (double v = lo; v <= hi; ++v) out.emplace_back(static_cast<int64_t>(v));
    return out;
  }
};

}  // namespace

void check_constant_range(const Value& ast, const Value& data_dict) {
  if (!ast.is_dict()) return;
  ConstantRange check(ast, data_dict);
  // The first pass folds constants everywhere, declarations included, and records the largest
  // literal on its way. The line starts as None until a node with its own number is reached.
  for (const char* part : {"declarations", "objective", "constraints"}) check.visit(ast.get(part), Value());
  // Again with the checks of data products and sums, where some number is large.
  if (!check.needs_data_checks()) return;
  // The same object is used again: its scalars stay valid, and loops_ is empty once the first pass
  // has ended. The declarations are not walked a second time.
  check.enable_data_checks();
  for (const char* part : {"objective", "constraints"}) check.visit(ast.get(part), Value());
}

}  // namespace tessel::core
