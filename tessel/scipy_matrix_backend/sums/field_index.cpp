// Lookups of tuples by one field for filtered loops. The filter is taken apart into its
// conjuncts; one of the form `T == K` (T reading the iterator, K reading no iterator of the list)
// is answered from T's column over the set, indexed by value. Every other conjunct must be one
// that evaluates, for every tuple and every binding of the other iterators, to a number without
// error and without effect (comparisons of literals, loop values and columns of the set whose
// kinds the evaluator compares cleanly), or one that reads no iterator at all and is evaluated once.
#include "tessel/scipy_matrix_backend/sums/field_index.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tessel/model_tree/model_tree.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

namespace kw = model_tree::key;
using model_tree::is_text;
using model_tree::type_of;

namespace {

std::string_view switch_text() {
  const char* v = std::getenv("TESSEL_FIELD_INDEX");
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

bool field_index_enabled() {
  static const bool on = switch_text() != "0";
  return on;
}

bool field_index_counting() {
  static const bool on = switch_text() == "count";
  return on;
}

FieldIndexCounts& field_index_counts() {
  static FieldIndexCounts c;
  return c;
}

class FieldIndexes {
 public:
  // One expression of the iterator evaluated for every tuple of the set, in domain order.
  struct Column {
    bool usable = false;
    bool has_num = false, has_str = false;
    bool whole = true;  // every value a whole number below 2^50
    std::vector<Value> values;  // floats and texts
    bool indexed = false;
    std::unordered_map<double, std::vector<uint32_t>> by_num;
    std::unordered_map<std::string_view, std::vector<uint32_t>> by_text;
  };
  struct Set {
    bool usable = false;
    IterationDomain domain;
    std::unordered_map<std::string, Column> columns;
  };
  std::unordered_map<std::string, Set> sets;
  Value data;  // the data dict they were made from
};

void FieldIndexesDeleter::operator()(FieldIndexes* p) const { delete p; }

namespace {

constexpr int64_t kExactInt = int64_t{1} << 53;
const std::vector<uint32_t> kNone;

FieldIndexes& indexes_of(SciPyCSCCodeGenerator& g) {
  if (!g.field_indexes_ || !g.field_indexes_->data.is(g.data_dict)) {
    g.field_indexes_.reset(new FieldIndexes());
    g.field_indexes_->data = g.data_dict;
  }
  return *g.field_indexes_;
}

// Kinds of values an operand takes: numbers, texts, or both.
constexpr unsigned kNum = 1, kStr = 2;

unsigned kind_of(const Value& v) {
  if (v.is_int()) return v.as_int() > kExactInt || v.as_int() < -kExactInt ? 0 : kNum;
  if (v.is_float() || v.is_bool()) return kNum;
  if (v.is_str()) return kStr;
  return 0;
}

bool is_truth_node(const Value& core) {
  const std::string_view t = type_of(core);
  if (t == "boolean_literal" || t == "and" || t == "or" || t == "not") return true;
  return t == "binop" && (core.get(kw::sem_type) == Value("boolean") || model_tree::is_any_comparison_op(core.get(kw::op)));
}

// Node kinds whose evaluation has no effect beyond its value (no column is made, no line kept).
bool pure_kind(std::string_view t) {
  static const std::unordered_set<std::string_view> kinds = {
      "number", "string_literal", "boolean_literal", "name", "indexed_name", "field_access",
      "field_access_index", "name_reference_index", "number_literal_index", "parenthesized_expression",
      "binop", "and", "or", "not", "uminus", "conditional"};
  return kinds.count(t) > 0;
}

// Whether node is made of pure kinds only; the names it reads go to reads.
bool pure(const Value& node, std::unordered_set<std::string>& reads) {
  if (node.is_list()) {
    for (const Value& v : node.items())
      if (!pure(v, reads)) return false;
    return true;
  }
  if (!node.is_dict()) return true;
  const std::string_view t = type_of(node);
  if (!pure_kind(t)) return false;
  if (t == "binop") {
    const Value op = node.get(kw::op);
    // "!=" between two truth values makes a column of its own.
    if (is_text(op, "!=") && is_truth_node(model_tree::unwrap_parens(node.get(kw::left))) &&
        is_truth_node(model_tree::unwrap_parens(node.get(kw::right))))
      return false;
  }
  const Value* read = nullptr;
  if (t == "name") read = node.find(kw::value);
  else if (t == "name_reference_index" || t == "indexed_name") read = node.find(kw::name);
  if (read) {
    if (!read->is_str()) return false;
    reads.insert(read->as_str());
  }
  for (const auto& [k, v] : node.entries())
    if ((v.is_dict() || v.is_list()) && !pure(v, reads)) return false;
  return true;
}

void conjuncts(const Value& e, std::vector<Value>& out) {
  const Value& core = model_tree::unwrap_parens(e);
  if (core.is_dict() && type_of(core) == "and") {
    conjuncts(core.get(kw::left), out);
    conjuncts(core.get(kw::right), out);
    return;
  }
  out.push_back(core);
}

// The analysis of one filter over one iterator list, for narrowing iterator k.
class Analysis {
 public:
  Analysis(SciPyCSCCodeGenerator& g, const Value& iterators, const std::vector<std::string>& names,
           const Value& outer, EvalMode mode)
      : g_(g), its_(iterators.items()), names_(names), outer_(outer), mode_(mode) {}

  std::optional<Narrowing> narrow(const std::vector<Value>& parts) {
    for (size_t c = 0; c < parts.size(); ++c) {
      const Value& part = parts[c];
      if (type_of(part) != "binop" || !is_text(part.get(kw::op), "==")) continue;
      for (int side = 0; side < 2; ++side) {
        Value t = part.get(side == 0 ? kw::left : kw::right);
        const Value key = part.get(side == 0 ? kw::right : kw::left);
        Value kv;
        unsigned kk = 0;
        bool whole = false;
        auto k = reads_one_iterator(t);
        // T + V == K and T - V == K (V reading no iterator of the list) look T up by K - V or K + V.
        if (!k && !(key_value(key, kv, kk) && solve(t, kv, kk, whole) && (k = reads_one_iterator(t)))) continue;
        k_ = *k;
        set_ = domain();
        if (!set_) continue;
        FieldIndexes::Column* col = column(t);
        if (!col) continue;
        if (whole && !col->whole) continue;
        if (kk == 0 && !key_value(key, kv, kk)) continue;
        // Texts on either side of "==" are an error of the scan where the mode keeps no symbol.
        if (!mode_.allow_symbolic_bool && (col->has_str || kk == kStr)) continue;
        bool rest_ok = true;
        for (size_t o = 0; o < parts.size() && rest_ok; ++o)
          if (o != c) rest_ok = rejects_cleanly(parts[o]);
        if (!rest_ok) continue;
        Narrowing n;
        n.iterator = k_;
        n.domain = &set_->domain;
        n.positions = &matches(*col, kv);
        return n;
      }
    }
    return std::nullopt;
  }

 private:
  // Peels t (which reads more than one iterator, or a loop around them), a sum or difference of
  // one side reading an iterator of the list and one that reads none, down to the side that reads
  // it, moving the other's value into key (a number then). The lookup by the moved key finds what
  // the written comparison admits: a difference with 0 is 0 exactly when its sides are equal, and
  // whole numbers below 2^50 add exactly (`whole`: the looked-up values must be such numbers too).
  bool solve(Value& t, Value& key, unsigned& kind, bool& whole) {
    for (int depth = 0;; ++depth) {
      if (depth > 0 && reads_one_iterator(t)) return true;
      const Value core = model_tree::unwrap_parens(t);
      if (depth == 4 || type_of(core) != "binop" || kind != kNum) return false;
      const Value op = core.get(kw::op);
      if (!is_text(op, "+") && !is_text(op, "-")) return false;
      const Value l = core.get(kw::left), r = core.get(kw::right);
      Value v;
      unsigned vk = 0;
      const bool moved_right = key_value(r, v, vk);
      if (!moved_right && !key_value(l, v, vk)) return false;
      if (vk != kNum) return false;
      const double k = key.as_float(), x = v.as_float();
      if (k != 0.0) {
        if (!small_whole(k) || !small_whole(x)) return false;
        whole = true;
      }
      // T + V == K, T - V == K, V + T == K, V - T == K.
      const bool minus = is_text(op, "-");
      key = Value(moved_right ? (minus ? k + x : k - x) : (minus ? x - k : k - x));
      t = moved_right ? l : r;
    }
  }
  static bool small_whole(double d) { return d == std::trunc(d) && std::fabs(d) < 0x1p50; }

  // The position of the one iterator of the list that expression t reads, when t is pure and
  // reads no other name of the list or of the enclosing loops.
  std::optional<size_t> reads_one_iterator(const Value& t) {
    std::unordered_set<std::string> reads;
    if (!t.is_dict() || !pure(t, reads)) return std::nullopt;
    std::optional<size_t> hit;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (!reads.count(names_[i])) continue;
      if (hit) return std::nullopt;
      hit = i;
    }
    if (!hit) return std::nullopt;
    for (const std::string& r : reads)
      if (r != names_[*hit] && outer_.contains(Value(r))) return std::nullopt;
    return hit;
  }

  // The fixed domain of iterator k_ when it is a list of elements.
  FieldIndexes::Set* domain() {
    const Value& it = its_[k_];
    const Value rng = it.get(kw::range);
    if (!rng.is_dict() || type_of(rng) == "range_specifier") return nullptr;
    const Value name = rng.get(kw::name);
    if (!name.is_str()) return nullptr;
    FieldIndexes& fx = indexes_of(g_);
    std::string key = std::string(type_of(rng)) + '\0' + name.as_str();
    auto [pos, fresh] = fx.sets.try_emplace(std::move(key));
    FieldIndexes::Set& s = pos->second;
    if (fresh) {
      try {
        iteration_domain(g_, it, outer_, s.domain);
        s.usable = !s.domain.is_range && s.domain.elems && s.domain.elems->size() < UINT32_MAX;
      } catch (const PyError&) {
        s.usable = false;
      }
    }
    return s.usable ? &s : nullptr;
  }

  // t's value for every tuple of the set (t reads the iterator and names that no loop binds).
  FieldIndexes::Column* column(const Value& t) {
    std::string key = names_[k_] + '\0' + (mode_.allow_symbolic_bool ? '1' : '0') + t.repr();
    auto [pos, fresh] = set_->columns.try_emplace(std::move(key));
    FieldIndexes::Column& col = pos->second;
    if (fresh) {
      const std::vector<Value>& elems = *set_->domain.elems;
      col.values.reserve(elems.size());
      Value env = Value::dict();
      const Value name(names_[k_]);
      col.usable = true;
      try {
        for (const Value& e : elems) {
          env.set(name, e);
          LinearForm f = g_._eval_expr(t, env, mode_);
          const unsigned k = kind_of(f.constant);
          if (!f.coeffs.empty() || !f.aux_var.is_none() || f.symbolic || k == 0) {
            col.usable = false;
            break;
          }
          (k == kNum ? col.has_num : col.has_str) = true;
          col.values.push_back(f.constant);
          col.whole = col.whole && k == kNum && small_whole(f.constant.as_float());
        }
      } catch (const PyError&) {
        col.usable = false;
      }
      if (!col.usable) col.values.clear();
    }
    return col.usable ? &col : nullptr;
  }

  const std::vector<uint32_t>& matches(FieldIndexes::Column& col, const Value& key) {
    if (!col.indexed) {
      for (size_t i = 0; i < col.values.size(); ++i) {
        const Value& v = col.values[i];
        if (v.is_str()) {
          col.by_text[v.as_str()].push_back(static_cast<uint32_t>(i));
        } else {
          const double d = v.as_float();
          if (d != d) continue;  // equal to nothing
          col.by_num[d == 0.0 ? 0.0 : d].push_back(static_cast<uint32_t>(i));
        }
      }
      col.indexed = true;
    }
    if (key.is_str()) {
      auto p = col.by_text.find(key.as_str());
      return p == col.by_text.end() ? kNone : p->second;
    }
    const double d = key.as_float();
    if (d != d) return kNone;
    auto p = col.by_num.find(d == 0.0 ? 0.0 : d);
    return p == col.by_num.end() ? kNone : p->second;
  }

  // The value of an expression that reads no iterator of the list, as "==" takes it: evaluated
  // under the enclosing loops, a loop value standing for itself.
  bool key_value(const Value& e, Value& out, unsigned& kind) {
    std::unordered_set<std::string> reads;
    if (!e.is_dict() || !pure(e, reads)) return false;
    for (const std::string& n : names_)
      if (reads.count(n)) return false;
    try {
      LinearForm f = g_._eval_expr(e, outer_, mode_);
      if (!f.coeffs.empty() || !f.aux_var.is_none() || f.symbolic) return false;
      out = f.constant;
    } catch (const PyError&) {
      return false;
    }
    if (type_of(e) == "name") {
      if (const Value* v = outer_.find(e.get(kw::value))) out = *v;
    }
    kind = kind_of(out);
    return kind != 0;
  }

  // The kinds an operand of a comparison takes over all combinations; 0 when unknown.
  unsigned operand(const Value& e) {
    const Value& core = model_tree::unwrap_parens(e);
    if (!core.is_dict() || is_truth_node(core)) return 0;
    const std::string_view t = type_of(core);
    if (t == "number") return kind_of(core.get(kw::value)) == kNum ? kNum : 0;
    if (t == "string_literal") return core.get(kw::value).is_str() ? kStr : 0;
    if (t == "name") {
      const Value n = core.get(kw::value);
      for (size_t i = 0; i < names_.size(); ++i) {
        // The looked-up iterator itself: its column says what its elements are.
        if (!n.is_str() || n.as_str() != names_[i] || i == k_) continue;
        // Other iterators over integer ranges take whole numbers only.
        const Value rng = its_[i].get(kw::range);
        return rng.is_dict() && type_of(rng) == "range_specifier" ? kNum : 0;
      }
    }
    if (reads_one_iterator(core) == std::optional<size_t>(k_)) {
      const FieldIndexes::Column* col = column(core);
      if (!col) return 0;
      return (col->has_num ? kNum : 0) | (col->has_str ? kStr : 0);
    }
    Value v;
    unsigned kind = 0;
    return key_value(core, v, kind) ? kind : 0;
  }

  // A truth built from comparisons of operands of known kinds that the evaluator compares
  // without error: a number (0 or 1) for every combination.
  bool clean_truth(const Value& e) {
    const Value& core = model_tree::unwrap_parens(e);
    if (!core.is_dict()) return false;
    const std::string_view t = type_of(core);
    if (t == "and" || t == "or") return clean_truth(core.get(kw::left)) && clean_truth(core.get(kw::right));
    if (t == "not") return clean_truth(core.get(kw::value));
    if (t != "binop") return false;
    const Value op = core.get(kw::op);
    if (!model_tree::is_any_comparison_op(op)) return false;
    const unsigned l = operand(core.get(kw::left)), r = operand(core.get(kw::right));
    if (l == 0 || r == 0) return false;
    const std::string& o = op.as_str();
    if (o == "==") return mode_.allow_symbolic_bool || (l == kNum && r == kNum);
    if (o == "!=") return (l == kNum && r == kNum) || (l == kStr && r == kStr);
    return l == kNum && r == kNum;
  }

  // A conjunct other than the looked-up one: it must reject a left-out combination cleanly, that
  // is evaluate to a number without error wherever it is evaluated.
  bool rejects_cleanly(const Value& part) {
    if (clean_truth(part)) return true;
    Value v;
    unsigned kind = 0;
    return key_value(part, v, kind) && kind == kNum;
  }

  SciPyCSCCodeGenerator& g_;
  const std::vector<Value>& its_;
  const std::vector<std::string>& names_;
  const Value& outer_;
  EvalMode mode_;
  size_t k_ = 0;
  FieldIndexes::Set* set_ = nullptr;
};

}  // namespace

namespace {

std::optional<Narrowing> narrow(SciPyCSCCodeGenerator& g, const Value& iterators, const Value& filter,
                                const Value& outer_env, EvalMode mode) {
  if (!field_index_enabled() || !iterators.is_list() || !outer_env.is_dict()) return std::nullopt;
  // Trace lines are written per combination by the scan.
  if (module_logger().isEnabledFor(logging::DEBUG)) return std::nullopt;
  std::vector<Value> parts;
  conjuncts(filter, parts);
  if (std::none_of(parts.begin(), parts.end(),
                   [](const Value& p) { return type_of(p) == "binop" && is_text(p.get(kw::op), "=="); }))
    return std::nullopt;
  std::vector<std::string> names;
  Value bound = outer_env.copy();
  for (const Value& it : iterators.items()) {
    const Value n = it.is_dict() ? it.get(kw::iterator) : Value();
    if (!n.is_str()) return std::nullopt;
    for (const std::string& seen : names)
      if (seen == n.as_str()) return std::nullopt;
    names.push_back(n.as_str());
    bound.set(n, Value());
  }
  // The scan refuses such a filter at its first combination.
  if (g._mentions_decision_variable(filter, bound)) return std::nullopt;
  Analysis a(g, iterators, names, outer_env, mode);
  return a.narrow(parts);
}

}  // namespace

std::optional<Narrowing> narrow_by_field(SciPyCSCCodeGenerator& g, const Value& iterators, const Value& filter,
                                         const Value& outer_env, EvalMode mode) {
  if (!filter.is_dict()) return std::nullopt;
  std::optional<Narrowing> n = narrow(g, iterators, filter, outer_env, mode);
  ++(n ? field_index_counts().narrowed : field_index_counts().scanned);
  return n;
}

void for_each_candidate(SciPyCSCCodeGenerator& g, const Value& iterators, const Value& filter,
                        const Value& outer_env, EvalMode mode, const IterationFn& fn) {
  if (auto n = narrow_by_field(g, iterators, filter, outer_env, mode)) {
    for_each_iteration_narrowed(g, iterators, outer_env, &*n, fn);
    return;
  }
  g._for_each_iteration(iterators, outer_env, fn);
}

}  // namespace tessel::scipy
