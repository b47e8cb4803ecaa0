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

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/model_tree.h"
#include "tessel/tessel_core/tessel_core.h"

namespace tessel::core {

namespace {

namespace key = model_tree::key;

[[noreturn]] void out_of_range(const Value& line) {
  throw SemanticError("number out of range: arithmetic on constants here comes to infinity", line);
}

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

class ConstantRange {
 public:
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
      if (t.starts_with("parameter_inline") && holds_infinity(value))
        throw SemanticError("number out of range: the value of " + name.str() + " is beyond the largest real",
                            d.get("lineno"));
      if (t == "parameter_inline" && name.is_str() && value.is_number() && !value.is_bool() && !data.contains(name))
        scalars_[name.as_str()] = value.as_float();
    }
  }

  // The value of a constant expression (numbers and scalar parameters); nullopt for any other.
  std::optional<double> visit(const Value& node, Value line) {
    if (node.is_list() || node.is_tuple()) {
      for (const Value& v : node.items()) visit(v, line);
      return std::nullopt;
    }
    if (!node.is_dict()) return std::nullopt;
    if (const Value* l = node.find(Value("lineno")); l != nullptr && l->is_int()) line = *l;
    const std::string_view t = model_tree::type_of(node);
    if (t == model_tree::kind::number) {
      const Value v = node.get(key::value);
      return v.is_number() && !v.is_bool() ? std::optional<double>(v.as_float()) : std::nullopt;
    }
    if (t == model_tree::kind::name) {
      const Value id = node.get(key::value);
      if (!id.is_str() || in_loop(id.as_str())) return std::nullopt;
      auto it = scalars_.find(id.as_str());
      return it == scalars_.end() ? std::nullopt : std::optional<double>(it->second);
    }
    if (t == model_tree::kind::parenthesized_expression) return visit(node.get(key::expression), line);
    if (t == model_tree::kind::uminus) {
      const auto v = visit(node.get(key::value), line);
      return v ? std::optional<double>(-*v) : std::nullopt;
    }
    if (t == model_tree::kind::binop) {
      const Value op = node.get(key::op);
      if (op.is_str() && (op.as_str() == "+" || op.as_str() == "-")) return additive(node, line);
      const auto a = visit(node.get(key::left), line), b = visit(node.get(key::right), line);
      if (!op.is_str()) return std::nullopt;
      if (op.as_str() == "*" && (!a || !b)) product(node, line);
      if (!a || !b) return std::nullopt;
      double r = 0.0;
      if (op.as_str() == "*") r = *a * *b;
      else if (op.as_str() == "/" && *b != 0.0) r = *a / *b;
      else return std::nullopt;
      if (!std::isfinite(r) && std::isfinite(*a) && std::isfinite(*b)) out_of_range(line);
      return r;
    }
    const bool loop = t == model_tree::kind::sum || t == "forall_constraint" || t == "min" || t == "max";
    const size_t mark = loops_.size();
    if (loop) {
      const bool filtered = node.find(Value("index_constraint")) != nullptr;
      const Value its = node.get(key::iterators);
      if (its.is_list())
        for (const Value& it : its.items())
          if (it.is_dict() && it.get(key::iterator).is_str())
            loops_.push_back({it.get(key::iterator).as_str(), it.get(Value("range")), filtered});
    }
    for (const auto& [k, v] : node.entries()) visit(v, line);
    loops_.resize(mark);
    return std::nullopt;
  }

 private:
  struct Loop {
    std::string name;
    Value range;
    bool filtered = false;
  };
  const Value& data_;
  Value decls_;
  model_tree::DeclarationIndex index_;
  std::unordered_map<std::string, double> scalars_;
  std::vector<Loop> loops_;
  std::unordered_map<std::string, double> largest_;  // the largest magnitude among a parameter's numbers

  bool in_loop(const std::string& name) const {
    for (const Loop& l : loops_)
      if (l.name == name) return true;
    return false;
  }

  // A chain of + and - is summed as the back ends sum it, left to right: constants that come to
  // infinity there are refused, also among terms that are no constants (x + 1e308 + 1e308).
  std::optional<double> additive(const Value& node, const Value& line) {
    std::vector<std::pair<double, std::optional<double>>> terms;  // sign, value
    bool all = true;
    std::function<void(const Value&, double)> flatten = [&](const Value& n, double sign) {
      const Value op = n.is_dict() ? n.get(key::op) : Value();
      if (model_tree::type_of(n) == model_tree::kind::binop && op.is_str() && (op.as_str() == "+" || op.as_str() == "-")) {
        flatten(n.get(key::left), sign);
        flatten(n.get(key::right), op.as_str() == "-" ? -sign : sign);
        return;
      }
      const std::optional<double> v = visit(n, line);
      all = all && v.has_value();
      terms.emplace_back(sign, v);
    };
    flatten(node, 1.0);
    double sum = 0.0;
    for (const auto& [sign, v] : terms) {
      if (!v) continue;
      if (!std::isfinite(*v)) return std::nullopt;  // an infinity written as such is no overflow here
      sum += sign * *v;
      if (!std::isfinite(sum)) out_of_range(line);
    }
    return all ? std::optional<double>(sum) : std::nullopt;
  }

  // The numbers a parameter holds, at their largest magnitude (0 when it holds none).
  double largest(const std::string& name) {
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

  // A product of constants and indexed parameters whose numbers may come to infinity: refused
  // where some index that its loops read makes it so.
  void product(const Value& node, const Value& line) {
    std::vector<Value> factors;
    std::function<void(const Value&)> flatten = [&](const Value& n) {
      const std::string_view t = model_tree::type_of(n);
      if (t == model_tree::kind::parenthesized_expression) return flatten(n.get(key::expression));
      if (t == model_tree::kind::binop && n.get(key::op) == Value("*")) {
        flatten(n.get(key::left));
        flatten(n.get(key::right));
        return;
      }
      factors.push_back(n);
    };
    flatten(node);
    double bound = 1.0, exact = 1.0;
    std::vector<const Value*> refs;
    for (const Value& f : factors) {
      if (model_tree::type_of(f) == "indexed_name" && is_parameter(f.get(key::name))) {
        bound *= largest(f.get(key::name).as_str());
        refs.push_back(&f);
      } else if (const std::optional<double> v = value_no_visit(f)) {
        bound *= std::fabs(*v);
        exact *= std::fabs(*v);
      }
    }
    if (std::isfinite(bound) || refs.empty() || !std::isfinite(exact)) return;
    // The loops' values that the references read, every combination of them.
    std::vector<std::string> names;
    for (const Value* r : refs) {
      const Value dims = r->get(key::dimensions);
      if (!dims.is_list()) return;
      for (const Value& d : dims.items()) {
        const std::string_view t = model_tree::type_of(d);
        if (t == model_tree::kind::number || t == "number_literal_index") continue;
        const Value id = d.get(t == model_tree::kind::name ? key::value : key::name);
        if ((t != model_tree::kind::name && t != "name_reference_index") || !id.is_str()) return;
        if (std::find(names.begin(), names.end(), id.as_str()) == names.end()) names.push_back(id.as_str());
      }
    }
    std::vector<std::vector<Value>> domains;
    double combinations = 1;
    for (const std::string& n : names) {
      std::optional<std::vector<Value>> dom = domain_of(n);
      if (!dom) return;
      combinations *= static_cast<double>(dom->size());
      if (combinations > 1e6) return;
      domains.push_back(std::move(*dom));
    }
    std::vector<size_t> at(domains.size(), 0);
    if (combinations == 0) return;
    for (;;) {
      double p = exact;
      bool read = true;
      for (const Value* r : refs) {
        std::vector<Value> idx;
        for (const Value& d : r->get(key::dimensions).items()) {
          const std::string_view t = model_tree::type_of(d);
          if (t == model_tree::kind::number || t == "number_literal_index") {
            idx.push_back(d.get(key::value));
            continue;
          }
          const Value id = d.get(t == model_tree::kind::name ? key::value : key::name);
          const size_t k = static_cast<size_t>(std::find(names.begin(), names.end(), id.as_str()) - names.begin());
          idx.push_back(domains[k][at[k]]);
        }
        const Value name = r->get(key::name);
        try {
          const Value* decl = index_.find(name.as_str());
          const Value v = model_tree::read_by_shape(value_of(name.as_str()), idx, name, *decl, data_, index_);
          if (!v.is_number()) read = false;
          else p *= std::fabs(v.as_float());
        } catch (const PyError&) {
          read = false;  // no datum there: the back end says so
        }
        if (!read) break;
      }
      if (read && !std::isfinite(p)) out_of_range(line);
      size_t i = domains.size();
      while (i > 0 && ++at[i - 1] == domains[i - 1].size()) at[--i] = 0;
      if (i == 0) return;
    }
  }

  // visit's value of a constant, without its checks (they ran in visit already).
  std::optional<double> value_no_visit(const Value& n) {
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

  // The values of the innermost loop variable `name`, where the model and data tell them plainly.
  std::optional<std::vector<Value>> domain_of(const std::string& name) {
    for (size_t k = loops_.size(); k-- > 0;) {
      if (loops_[k].name != name) continue;
      if (loops_[k].filtered) return std::nullopt;
      const Value& range = loops_[k].range;
      const std::string_view t = model_tree::type_of(range);
      Value start, end;
      if (t == "range_specifier") {
        start = range.get(key::start);
        end = range.get(key::end);
      } else if (t == model_tree::kind::named_range) {
        const Value rn = range.get(key::name);
        if (!rn.is_str()) return std::nullopt;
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
        const Value* elems = data_.find(sn);
        const Value* d = index_.find(sn.as_str());
        if (elems == nullptr && d != nullptr) elems = d->find(key::value);
        if (elems != nullptr && elems->is_dict()) elems = elems->find(key::elements);
        if (elems == nullptr || !elems->is_list()) return std::nullopt;
        return elems->items();
      } else {
        return std::nullopt;
      }
      const std::optional<double> a = value_no_visit_bound(start), b = value_no_visit_bound(end);
      if (!a || !b) return std::nullopt;
      return whole_span(*a, *b);
    }
    return std::nullopt;
  }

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

  static std::optional<std::vector<Value>> whole_span(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
    const double lo = std::trunc(a), hi = std::trunc(b);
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
  for (const char* part : {"declarations", "objective", "constraints"}) check.visit(ast.get(part), Value());
}

}  // namespace tessel::core
