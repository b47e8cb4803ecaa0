// Tree builders and a small generator fixture for the evaluator and resolution tests.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_EVALUATOR_TEST_SUPPORT_H
#define TESSEL_SCIPY_MATRIX_BACKEND_EVALUATOR_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/scipy_matrix_backend/scipy_test_util.h"

namespace tessel::scipy::evtest {

// Builders that other back-end tests share; the ones below are the evaluator's own (its sum may lack a body).
using testing::at;
using testing::bin;
using testing::cmp;
using testing::dim_named_range;
using testing::dim_range;
using testing::dim_set;
using testing::iter;
using testing::neg;
using testing::nm;
using testing::num;
using testing::paren;
using testing::ref;
using testing::rs;

// The tree builders below go through this one, so a test tree is a plain dict whose "type" text is
// what the evaluator dispatches on.
inline Value node(std::initializer_list<std::pair<Value, Value>> kv) { return Value::dict(kv); }
inline Value boolean(bool b) { return node({{"type", "boolean_literal"}, {"value", b}}); }
inline Value text(const char* s) { return node({{"type", "string_literal"}, {"value", s}}); }
// This kind has no entry in the handler table and ends in the literal fallback, which hands the
// value back as it stands: lit(3) stays the int 3, where a "number" node of 3 comes out as 3.0.
inline Value lit(Value v) { return node({{"type", "number_literal_index"}, {"value", std::move(v)}}); }
inline Value not_(Value e) { return node({{"type", "not"}, {"value", std::move(e)}}); }
inline Value and_(Value l, Value r) { return node({{"type", "and"}, {"left", std::move(l)}, {"right", std::move(r)}}); }
inline Value or_(Value l, Value r) { return node({{"type", "or"}, {"left", std::move(l)}, {"right", std::move(r)}}); }
// No handler is registered for "implies"; eval() turns the node into (not l) or r before it looks
// one up.
inline Value implies(Value l, Value r) { return node({{"type", "implies"}, {"left", std::move(l)}, {"right", std::move(r)}}); }
inline Value cond(Value c, Value t, Value e) {
  return node({{"type", "conditional"}, {"condition", std::move(c)}, {"then", std::move(t)}, {"else", std::move(e)}});
}
inline Value tup(std::initializer_list<Value> els) { return node({{"type", "tuple_literal"}, {"elements", Value::list(els)}}); }
inline Value field(Value base, const char* f) { return node({{"type", "field_access"}, {"base", std::move(base)}, {"field", f}}); }
inline Value minl(std::initializer_list<Value> args) { return node({{"type", "minl"}, {"args", Value::list(args)}}); }
inline Value maxl(std::initializer_list<Value> args) { return node({{"type", "maxl"}, {"args", Value::list(args)}}); }
// None for the body or the filter leaves its key out instead of storing None. A sum without
// "index_constraint" admits every combination, and "expression" is read only for an admitted
// combination.
inline Value sum(std::initializer_list<Value> its, Value body, Value filter = Value()) {
  Value s = node({{"type", "sum"}, {"iterators", Value::list(its)}});
  if (!body.is_none()) s.set("expression", std::move(body));
  if (!filter.is_none()) s.set("index_constraint", std::move(filter));
  return s;
}

// Without dims the "dimensions" key is absent, not an empty list.
inline Value decl(const char* type, const char* name, std::initializer_list<Value> dims = {}) {
  Value d = node({{"type", type}, {"name", name}});
  if (dims.size()) d.set("dimensions", Value::list(dims));
  return d;
}

// The column table of the generator a fixture built last: show() prints coefficient keys by it.
inline const ColumnNames*& shown_columns() {
  // One pointer for the whole test program, null until a first gen(). It points into a generator
  // that a Gen owns, so show() must run while that Gen is alive.
  static const ColumnNames* names = nullptr;
  return names;
}

// A generator over the given declarations and data, with columns added directly.
struct Gen {
  // Fill decls and data before the first call that reaches gen(): the generator is built from them
  // once and then kept.
  Value decls = Value::list();
  Value data = Value::dict();
  std::unique_ptr<SciPyCSCCodeGenerator> g;

  SciPyCSCCodeGenerator& gen() {
    if (!g) {
      // A constant objective and an empty constraint list complete the model, so a test supplies
      // only declarations and data.
      Value ast = node({{"declarations", decls},
                        {"objective", node({{"type", "minimize"}, {"expression", num(0)}})},
                        {"constraints", Value::list()}});
      g = std::make_unique<SciPyCSCCodeGenerator>(ast, data);
    }
    // Set on every call, not just on construction: with two fixtures in one test, show() follows
    // the one used last.
    shown_columns() = &g->var_names;
    return *g;
  }
  // Keeps var_indices, var_names, bounds and c in step, one entry per column. The index is the
  // table size before the push, so on an empty table the keys "x", "y" get 0 and 1. Each column
  // has lower bound 0, no upper bound and cost 0.
  void columns(std::initializer_list<const char*> keys) {
    auto& G = gen();
    for (const char* k : keys) {
      G.var_indices[k] = static_cast<int64_t>(G.var_names.size());
      G.var_names.push_back(k);
      G.bounds.emplace_back(Value(0), Value());
      G.c.push_back(0.0);
    }
  }
  // Registers the type directly as a list of {"name": field} nodes; the flag is set along with the
  // entry.
  void tuple_type(const char* name, std::initializer_list<const char*> fields) {
    auto& G = gen();
    Value fs = Value::list();
    for (const char* f : fields) fs.append(node({{"name", f}}));
    G.tuple_types.set(name, fs);
    G.has_tuple_types = true;
  }
  LinearForm ev(const Value& e, Value env = Value::dict()) { return gen()._eval_expr(e, env); }
  LinearForm ev_in(EvalMode mode, const Value& e, Value env = Value::dict()) { return gen()._eval_expr(e, env, mode); }
  // Evaluates under the generator's own switch instead of an explicit mode, as ev_in does.
  LinearForm ev_build(const Value& e, Value env = Value::dict()) {
    auto& G = gen();
    G._allow_symbolic_bool = true;
    // The destructor clears the switch even when the evaluation throws, so a test that expects an
    // error does not leave it on for the next call.
    struct Reset {
      SciPyCSCCodeGenerator& g;
      ~Reset() { g._allow_symbolic_bool.reset(); }
    } reset{G};
    return G._eval_expr(e, env);
  }
  // Returns the constant alone; any coefficients of the index form are dropped.
  Value idx(const Value& e, Value env = Value::dict()) { return gen()._eval_index_expr(e, env).constant; }
};

// "({'x': 1.0}, 0.0)"
inline std::string show(const LinearForm& f) {
  // Stands in for the column table while no generator has been built.
  static const ColumnNames none;
  const ColumnNames& names = shown_columns() ? *shown_columns() : none;
  return "(" + (f.aux_var.is_none() ? f.coeffs.repr(names) : f.aux_var.repr()) + ", " + f.constant.repr() + ")";
}

// The message of the SemanticError that fn raises, without its hint ("" when it raises none).
inline std::string semantic_message(const std::function<void()>& fn) {
  // Only SemanticError is caught; any other exception passes through to the test.
  try {
    fn();
  } catch (const SemanticError& e) {
    // The repair hint, when one matched, follows the message after " Hint:".
    std::string m = e.message();
    // Cuts at the first marker: "bad term Hint: use y" gives "bad term".
    size_t h = m.find(" Hint:");
    return h == std::string::npos ? m : m.substr(0, h);
  }
  return "";
}

}  // namespace tessel::scipy::evtest

#endif
