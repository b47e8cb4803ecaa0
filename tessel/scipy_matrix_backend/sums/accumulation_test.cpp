// Linear accumulation, iterator enumeration and the objective of the SciPy back end.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/scipy_matrix_backend/scipy_test_util.h"
#include "tessel/testing/test_support.h"

namespace tessel::scipy {
namespace {

// ---- model-tree builders: the shared ones from scipy_test_util.h, then this file's own ----
using namespace testing;
// A text constant, unlike a name node, which would be looked up as a variable or parameter.
Value str_lit(const char* s) { return Value::dict({{"type", "string_literal"}, {"value", s}}); }
// The kind is free, so the same helper builds named_set, named_range and named_set_dimension
// ranges.
Value named(const char* kind, const char* name) { return Value::dict({{"type", kind}, {"name", name}}); }

Value dvar(const char* name) { return Value::dict({{"type", "dvar"}, {"name", name}, {"var_type", "float+"}}); }
Value dvar_over(const char* name, std::initializer_list<Value> dims) {
  return Value::dict({{"type", "dvar_indexed"}, {"name", name}, {"var_type", "float+"}, {"dimensions", Value::list(dims)}});
}
// Without a value the key is left out altogether, so the elements have to come from the data, or
// the set is empty.
Value typed_set(const char* name, Value value = Value()) {
  Value d = Value::dict({{"type", "typed_set"}, {"name", name}});
  if (!value.is_none()) d.set("value", std::move(value));
  return d;
}
Value param_ext_idx(const char* name, std::initializer_list<Value> dims) {
  return Value::dict({{"type", "parameter_external_indexed"}, {"name", name}, {"dimensions", Value::list(dims)}});
}

// x (scalar), y[1..3], z[1..3][1..3], w[S] with S = {"a", "b"}; parameters n = 3, cost[1..3] and
// nodata (declared, no data).
Value standard_declarations() {
  // The order of the variables fixes the column numbers that tests below spell out: x is 0, y 1 to
  // 3, z 4 to 12, w 13 and 14. A variable added or moved here shifts them. R is the inline range
  // 2..3, and RX is external, for the refusals.
  return Value::list({typed_set("S"), param_ext("n"), param_ext("nodata"), param_ext_idx("cost", {dim_range(1, 3)}), dvar("x"),
                      dvar_over("y", {dim_range(1, 3)}), dvar_over("z", {dim_range(1, 3), dim_range(1, 3)}),
                      dvar_over("w", {dim_set("S")}), inline_range("R", num(2), num(3)),
                      Value::dict({{"type", "range_declaration_external"}, {"name", "RX"}})});
}
Value standard_data() {
  return Value::dict({{"S", Value::list({"a", "b"})}, {"n", 3}, {"cost", Value::list({10, 20, 30})}});
}

// A generator over a small model without constraints, with its variables already built. Tests
// reach the generator's members through the arrow operator.
struct Model {
  std::unique_ptr<SciPyCSCCodeGenerator> gen;
  explicit Model(Value objective = Value(), Value decls = standard_declarations(), Value data = standard_data()) {
    Value ast = Value::dict({{"declarations", std::move(decls)}, {"constraints", Value::list()}});
    // A None objective leaves the key out, which is how the case of a model without objective is
    // made.
    if (!objective.is_none()) ast.set("objective", std::move(objective));
    gen = std::make_unique<SciPyCSCCodeGenerator>(ast, data);
    // Tests read var_names and var_indices straight after construction, so the columns must exist
    // by then.
    gen->_build_variables();
  }
  SciPyCSCCodeGenerator* operator->() { return gen.get(); }
};

Value minimize(Value e) { return Value::dict({{"type", "minimize"}, {"expression", std::move(e)}}); }
Value maximize(Value e) { return Value::dict({{"type", "maximize"}, {"expression", std::move(e)}}); }

using Terms = std::vector<std::pair<std::string, double>>;
// The terms of a map under the model's column keys.
Terms terms_of(Model& model, const CoeffMap& m) {
  // The map's own order is kept, so comparing with an expected list checks the order of the keys
  // as well as the values. The at call throws for a key that is no column.
  Terms out;
  for (const auto& [col, v] : m) out.emplace_back(model->var_names.at(static_cast<size_t>(col)), v);
  return out;
}

using testing_support::error_of;

// ---- _accumulate_sum_to_dict ----

struct AccumCase {
  const char* label;
  Value expr;
  Terms terms;
  double constant;
  // Last and defaulted, so that only the cases about the sign spell it out. The expected terms and
  // constant are those after the sign is applied.
  double sign = 1.0;
};

// Runs each expression with an empty environment and compares terms, their order and the constant.
// Cancelled terms must stay as zeros: x - x still lists x.
TEST(AccumulateSumToDict, LinearFormsInKeyOrder) {
  // Reads the loop variable i, so it is meaningful only inside a sum that binds i.
  Value y_i = at("y", {ref("i")});
  Value sum_y = sum({iter("i", range1(1, 2))}, at("y", {ref("i")}));
  // In 3 - (x + 1) the constant is 3 - 1 = 2 and x gets -1; with sign -1 both flip to -2 and 1.
  // The comparison i >= 2 over 1..3 holds for 2 and 3 and so counts 2. The sum over 3..1 has no
  // expression at all, so reading its body would fail.
  std::vector<AccumCase> cases = {
      {"x + 2", bin("+", nm("x"), num(2)), {{"x", 1.0}}, 2.0},
      {"x - x keeps the cancelled key", bin("-", nm("x"), nm("x")), {{"x", 0.0}}, 0.0},
      {"3 - (x + 1)", bin("-", num(3), paren(bin("+", nm("x"), num(1)))), {{"x", -1.0}}, 2.0},
      {"(5)", paren(num(5)), {}, 5.0},
      {"number without value", Value::dict({{"type", "number"}}), {}, 0.0},
      {"parameter name", nm("n"), {}, 3.0},
      {"sign scales everything", bin("-", num(3), paren(bin("+", nm("x"), num(1)))), {{"x", 1.0}}, -2.0, -1.0},
      {"sum of 2*y[i]", sum({iter("i", range1(1, 3))}, bin("*", num(2), y_i)),
       {{"y_1", 2.0}, {"y_2", 2.0}, {"y_3", 2.0}}, 0.0},
      {"sum of (y[i] + 1) adds the constants", sum({iter("i", range1(1, 3))}, paren(bin("+", y_i, num(1)))),
       {{"y_1", 1.0}, {"y_2", 1.0}, {"y_3", 1.0}}, 3.0},
      {"sum with data coefficients", sum({iter("i", range1(1, 3))}, bin("*", at("cost", {ref("i")}), y_i)),
       {{"y_1", 10.0}, {"y_2", 20.0}, {"y_3", 30.0}}, 0.0},
      {"filter keeps i >= 2", sum({iter("i", range1(1, 3))}, y_i, cmp(">=", nm("i"), num(2))),
       {{"y_2", 1.0}, {"y_3", 1.0}}, 0.0},
      {"filter false everywhere", sum({iter("i", range1(1, 3))}, y_i, cmp(">", nm("i"), num(5))), {}, 0.0},
      {"empty range never reads the body", Value::dict({{"type", "sum"}, {"iterators", Value::list({iter("i", range1(3, 1))})}}),
       {}, 0.0},
      {"dependent inner range", sum({iter("i", range1(1, 3)), iter("j", rs(nm("i"), num(3)))}, at("z", {ref("i"), ref("j")})),
       {{"z_1_1", 1.0}, {"z_1_2", 1.0}, {"z_1_3", 1.0}, {"z_2_2", 1.0}, {"z_2_3", 1.0}, {"z_3_3", 1.0}}, 0.0},
      {"sum over a set of texts", sum({iter("s", named("named_set", "S"))}, at("w", {ref("s")})),
       {{"w_a", 1.0}, {"w_b", 1.0}}, 0.0},
      {"sum + sum", bin("+", sum({iter("i", range1(1, 3))}, at("y", {ref("i")})), sum({iter("j", range1(1, 2))}, at("z", {ref("j"), ref("j")}))),
       {{"y_1", 1.0}, {"y_2", 1.0}, {"y_3", 1.0}, {"z_1_1", 1.0}, {"z_2_2", 1.0}}, 0.0},
      {"sum - same sum keeps zeros", bin("-", sum_y, sum_y), {{"y_1", 0.0}, {"y_2", 0.0}}, 0.0},
      {"5 - sum", bin("-", num(5), sum_y), {{"y_1", -1.0}, {"y_2", -1.0}}, 5.0},
      {"5 - sum with sign -1", bin("-", num(5), sum_y), {{"y_1", 1.0}, {"y_2", 1.0}}, -5.0, -1.0},
      {"x + sum: the non-sum operand first", bin("+", nm("x"), sum_y), {{"x", 1.0}, {"y_1", 1.0}, {"y_2", 1.0}}, 0.0},
      {"sum - 4", bin("-", sum_y, num(4)), {{"y_1", 1.0}, {"y_2", 1.0}}, -4.0},
      {"(sum) + 1 goes through the plain rules", bin("+", paren(sum_y), num(1)), {{"y_1", 1.0}, {"y_2", 1.0}}, 1.0},
      {"ground comparisons are counted", sum({iter("i", range1(1, 3))}, paren(cmp(">=", nm("i"), num(2)))), {}, 2.0},
      {"y[i] <= 2 over no combination", sum({iter("i", range1(2, 1))}, cmp("<=", y_i, num(2))), {}, 0.0},
  };
  for (const auto& tc : cases) {
    // A model per case keeps columns or other state left by one expression away from the next.
    Model m;
    LinearForm lf = m->_accumulate_sum_to_dict(tc.expr, Value::dict(), tc.sign);
    EXPECT_EQ(terms_of(m, lf.coeffs), tc.terms) << tc.label;
    // The constant has to be a float even where the model holds an integer, as for the parameter n
    // = 3. A failed ASSERT ends the whole test, so later cases do not run.
    ASSERT_TRUE(lf.constant.is_float()) << tc.label;
    EXPECT_EQ(lf.constant.as_float(), tc.constant) << tc.label;
  }
}

// The names k, t and s are declared nowhere in the model; they resolve only through the
// environment passed in.
TEST(AccumulateSumToDict, LoopVariablesFromTheEnvironment) {
  Model m;
  Value env = Value::dict({{"k", 4}, {"t", Value::tuple({1, 2})}, {"s", "a"}});
  EXPECT_EQ(m->_accumulate_sum_to_dict(nm("k"), env).constant.as_float(), 4.0);
  // A tuple or a text is no number: refused rather than counted as 0 in a row.
  EXPECT_TRUE(contains(error_of([&] { m->_accumulate_sum_to_dict(nm("t"), env); }), "does not evaluate to a number"));
  EXPECT_TRUE(contains(error_of([&] { m->_accumulate_sum_to_dict(nm("s"), env); }), "does not evaluate to a number"));
  // An enclosing loop variable bounds the inner range.
  Value inner = sum({iter("j", rs(num(1), nm("k")))}, at("y", {ref("j")}));
  // With k = 2 the range 1..k stops before y_3.
  LinearForm lf = m->_accumulate_sum_to_dict(inner, Value::dict({{"k", 2}}));
  EXPECT_EQ(terms_of(m, lf.coeffs), (Terms{{"y_1", 1.0}, {"y_2", 1.0}}));
}

// Wraps the missing value in different operations, because each could take its own path through
// the accumulation.
TEST(AccumulateSumToDict, MissingDataIsRefusedInEveryForm) {
  Model m;
  // A parameter without data is refused wherever the accumulation meets it, never read as 0.
  const std::vector<std::pair<const char*, Value>> forms = {
      {"negation", neg(nm("nodata"))},
      {"product", bin("*", nm("nodata"), nm("x"))},
      {"quotient", bin("/", nm("x"), nm("nodata"))},
      {"indexed", at("cost", {num(7)})},
      {"inside a sum body", sum({iter("i", range1(1, 2))}, neg(nm("nodata")))},
  };
  // For cost[7] the parameter does have data, but only for 1..3, so the message names cost rather
  // than nodata.
  for (const auto& [what, expr] : forms) {
    const std::string err = error_of([&] { m->_accumulate_sum_to_dict(expr, Value::dict()); });
    EXPECT_TRUE(contains(err, "nodata") || contains(err, "cost")) << what << ": " << err;
  }
  // The plain evaluator must refuse the same expression, not only the accumulation.
  EXPECT_TRUE(contains(error_of([&] { m->_eval_expr(neg(nm("nodata")), Value::dict()); }), "nodata"));
}

// Checks a part of each message, so that a case failing for some other reason is noticed.
TEST(AccumulateSumToDict, Refusals) {
  Value y_i = at("y", {ref("i")});
  Value sum_y = sum({iter("i", range1(1, 2))}, at("y", {ref("i")}));
  struct Refusal {
    const char* label;
    Value expr;
    const char* message_part;
  };
  // Three groups: a sum combined by an operator other than plus or minus, truth expressions over
  // variables used as numbers, and filters or ranges that cannot be resolved. The comparisons here
  // read y or x; those over loop variables alone are counted, as tested above.
  std::vector<Refusal> cases = {
      {"2 * sum", bin("*", num(2), sum_y), "Unsupported operator in binop-with-sum: *"},
      {"unresolvable plain name", nm("nothing_here"), "not found"},
      {"sum / 2", bin("/", sum_y, num(2)), "Unsupported operator in binop-with-sum: /"},
      // A comparison over variables summed into a linear side would silently vanish.
      {"sum of x[i] >= 1", sum({iter("i", range1(1, 3))}, cmp(">=", y_i, num(1))), "Non-ground boolean term inside a sum"},
      {"sum of (y[i] == 1)", sum({iter("i", range1(1, 3))}, paren(cmp("==", y_i, num(1)))), "Non-ground boolean term inside a sum"},
      {"sum of constraint nodes",
       sum({iter("i", range1(1, 3))}, Value::dict({{"type", "constraint"}, {"op", "<"}, {"left", y_i}, {"right", num(3)}})),
       "Non-ground boolean term inside a sum"},
      {"xor of comparisons as a term", bin("!=", cmp("<=", nm("x"), num(3)), cmp(">=", nm("x"), num(2))),
       "Non-ground boolean != between truth values"},
      {"xor of comparisons in a sum", sum({iter("i", range1(1, 3))}, cmp("!=", cmp("<=", y_i, num(3)), cmp(">=", y_i, num(2)))),
       "Non-ground boolean term inside a sum"},
      {"filter over a variable", sum({iter("i", range1(1, 3))}, y_i, cmp(">=", y_i, num(1))),
       "may not reference decision variables"},
      {"filter that cannot be evaluated", sum({iter("i", range1(1, 3))}, y_i, cmp(">", nm("undeclared_q"), num(1))),
       "undeclared_q"},
      {"named range without declaration", sum({iter("i", named("named_range", "Nope"))}, y_i), "Not found: range or set 'Nope'"},
      {"range bound without data", sum({iter("i", rs(num(1), nm("undeclared_n")))}, y_i), "undeclared_n"},
  };
  for (const auto& tc : cases) {
    Model m;
    CoeffMap before;
    // error_of turns the exception into text; a call that does not throw yields a text without the
    // expected part, so the case fails.
    std::string err = error_of([&] { m->_accumulate_sum_to_dict(tc.expr, Value::dict()); });
    EXPECT_TRUE(contains(err, tc.message_part)) << tc.label << ": " << err;
  }
}

// S holds "a" and "b", so the equality filter keeps only w_b and the inequality only w_a. The loop
// variable s has to compare by its text.
TEST(AccumulateSumToDict, ComparisonOfTextsInAFilter) {
  Model m;
  Value body = at("w", {ref("s")});
  LinearForm eq = m->_accumulate_sum_to_dict(
      sum({iter("s", named("named_set", "S"))}, body, cmp("==", nm("s"), str_lit("b"))), Value::dict());
  EXPECT_EQ(terms_of(m, eq.coeffs), (Terms{{"w_b", 1.0}}));
  LinearForm ne = m->_accumulate_sum_to_dict(
      sum({iter("s", named("named_set", "S"))}, body, cmp("!=", nm("s"), str_lit("b"))), Value::dict());
  EXPECT_EQ(terms_of(m, ne.coeffs), (Terms{{"w_a", 1.0}}));
  // Evaluating the filters must not leave symbolic comparisons switched on for later expressions.
  // An unset option counts as off.
  EXPECT_FALSE(m->_allow_symbolic_bool.value_or(false));
}

// ---- _iterate_iterators_dynamic ----

std::vector<std::string> tuples_of(const std::vector<std::pair<Value, Value>>& r) {
  // Only the index tuples are compared here; the environments have their own test. The texts
  // follow Python, so a single value reads (2,).
  std::vector<std::string> out;
  for (const auto& p : r) out.push_back(p.second.repr());
  return out;
}

// Covers the order, with the last iterator running fastest, and the kinds of domain. The model is
// shared because the enumeration of these cases needs nothing beyond its declarations and data.
TEST(IterateIteratorsDynamic, OrdersAndDomains) {
  Model m;
  struct Case {
    const char* label;
    Value iterators;
    std::vector<std::string> tuples;
  };
  // No iterators still gives one empty combination, while an empty outer range gives none. For j
  // in 3..i the values 1 and 2 of i leave an empty inner range, so only (3, 3) remains. The bound
  // i / 2 with i = 3 comes to 1.
  std::vector<Case> cases = {
      {"no iterators", Value::list(), {"()"}},
      {"i in 1..3, j in i..3", Value::list({iter("i", range1(1, 3)), iter("j", rs(nm("i"), num(3)))}),
       {"(1, 1)", "(1, 2)", "(1, 3)", "(2, 2)", "(2, 3)", "(3, 3)"}},
      {"j in 3..i", Value::list({iter("i", range1(1, 3)), iter("j", rs(num(3), nm("i")))}), {"(3, 3)"}},
      {"floor division in a bound", Value::list({iter("i", range1(3, 3)), iter("j", rs(num(1), bin("/", nm("i"), num(2))))}),
       {"(3, 1)"}},
      {"empty outer domain", Value::list({iter("i", range1(2, 1)), iter("j", range1(1, 3))}), {}},
      {"inline named range", Value::list({iter("r", named("named_range", "R"))}), {"(2,)", "(3,)"}},
      {"named set from the data", Value::list({iter("s", named("named_set", "S"))}), {"('a',)", "('b',)"}},
      {"named set dimension", Value::list({iter("s", named("named_set_dimension", "S"))}), {"('a',)", "('b',)"}},
      {"named set naming an inline range", Value::list({iter("r", named("named_set", "R"))}), {"(2,)", "(3,)"}},
  };
  for (const auto& tc : cases) {
    auto r = m->_iterate_iterators_dynamic(tc.iterators, Value::dict());
    EXPECT_EQ(tuples_of(r), tc.tuples) << tc.label;
  }
}

// The outer environment already binds j, so the loop variable shadows it, while k stays visible
// and bounds the range.
TEST(IterateIteratorsDynamic, SnapshotsAndOuterEnvironment) {
  Model m;
  Value outer = Value::dict({{"k", 2}, {"j", 99}});
  auto r = m->_iterate_iterators_dynamic(Value::list({iter("j", rs(num(1), nm("k")))}), outer);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first.repr(), "{'k': 2, 'j': 1}");
  EXPECT_EQ(r[1].first.repr(), "{'k': 2, 'j': 2}");
  // The loop works on a copy: the caller's j must still be 99 afterwards.
  EXPECT_EQ(outer.repr(), "{'k': 2, 'j': 99}");
  // Each result needs an environment of its own. The loop reuses a single one, so shared entries
  // would lose their value of j once the loop goes on.
  EXPECT_FALSE(r[0].first.is(r[1].first));
}

// One set per source: T and D hold their values in the declaration, E has neither value nor data,
// M takes the elements entry of a mapping in the data, and P holds lists that stand for tuples.
TEST(IterateIteratorsDynamic, SetsFromDataAndDeclarations) {
  Value decls = Value::list({typed_set("T", Value::list({5, 6})), typed_set("E"),
                             Value::dict({{"type", "set_declaration"}, {"name", "D"}, {"value", Value::list({"p"})}}),
                             Value::dict({{"type", "set_declaration"}, {"name", "M"}}),
                             Value::dict({{"type", "set_of_tuples"}, {"name", "P"}, {"tuple_type", "pt"}})});
  Value data = Value::dict({{"M", Value::dict({{"elements", Value::list({7, 8})}})},
                            {"P", Value::list({Value::list({1, "a"}), Value::list({2, "b"})})}});
  Model m(Value(), decls, data);
  // Enumerates one set by name; each element appears as a tuple of one.
  auto tuples = [&](const char* set) {
    return tuples_of(m->_iterate_iterators_dynamic(Value::list({iter("v", named("named_set", set))}), Value::dict()));
  };
  EXPECT_EQ(tuples("T"), (std::vector<std::string>{"(5,)", "(6,)"}));
  // A declared typed set with nothing in it is an empty domain, not an error, unlike a name that
  // is declared nowhere.
  EXPECT_EQ(tuples("E"), std::vector<std::string>{});
  EXPECT_EQ(tuples("D"), (std::vector<std::string>{"('p',)"}));
  EXPECT_EQ(tuples("M"), (std::vector<std::string>{"(7,)", "(8,)"}));
  // Tuple literals of the data become tuple values.
  EXPECT_EQ(tuples("P"), (std::vector<std::string>{"((1, 'a'),)", "((2, 'b'),)"}));
}

// Covers a missing range, arguments of the wrong kind and names that give no domain.
TEST(IterateIteratorsDynamic, Refusals) {
  Model m;
  // An iterator without a range reads its type as None, which the message then shows.
  EXPECT_TRUE(contains(error_of([&] { m->_iterate_iterators_dynamic(Value::list({Value::dict({{"iterator", "i"}})}), Value::dict()); }),
                       "Unsupported iterator range type type: None"));
  // Even an empty tuple is refused, because the iterators must be a list. The same strictness
  // applies to the environment below, where None does not stand for an empty dict.
  EXPECT_TRUE(contains(error_of([&] { m->_iterate_iterators_dynamic(Value::tuple({}), Value::dict()); }), "iterators"));
  EXPECT_TRUE(contains(error_of([&] { m->_iterate_iterators_dynamic(Value::list(), Value()); }), "outer_env"));
  EXPECT_TRUE(contains(error_of([&] { m->_iterate_iterators_dynamic(Value::list({iter("i", named("named_set", "Nope"))}), Value::dict()); }),
                       "Not found: range or set 'Nope'"));
  // The data now holds start and end for RX, and it is still refused: only an inline declaration
  // makes a range that can be iterated.
  m->data_dict.set("RX", Value::dict({{"type", "range_data"}, {"start", 1}, {"end", 2}}));
  EXPECT_TRUE(contains(error_of([&] { m->_iterate_iterators_dynamic(Value::list({iter("r", named("named_range", "RX"))}), Value::dict()); }),
                       "Not found: range or set 'RX'"));
}

// ---- _unroll_iterators ----

std::string ranges_text(const std::vector<std::vector<Value>>& r) {
  // The lists are joined without a separator, so two iterators read like [1, 2]['a', 'b'] and an
  // empty range still shows as [].
  std::string out;
  for (const auto& l : r) out += Value::list_of(l).repr();
  return out;
}

// Checks the names and value lists per iterator; unlike the dynamic enumeration, nothing is
// combined here.
TEST(UnrollIterators, Domains) {
  Value decls = standard_declarations();
  // SD has a declared value and no data. SE is declared the same way but gets an empty list as
  // data below, so the pair shows which source wins.
  decls.append(Value::dict({{"type", "set_declaration"}, {"name", "SD"}, {"value", Value::list({"q"})}}));
  decls.append(Value::dict({{"type", "set_declaration"}, {"name", "SE"}, {"value", Value::list({"q"})}}));
  decls.append(typed_set("TV", Value::list({4})));
  Value data = standard_data();
  // Data that is present but empty overrides the declared "q": the expected range is [], not
  // ['q'].
  data.set("SE", Value::list());
  Model m(Value(), decls, data);
  struct Case {
    const char* label;
    Value iterators;
    const char* vars;
    const char* ranges;
  };
  // Bounds of 1.9 and 3.2 are cut to 1 and 3, giving three values. The words named_set and
  // named_range are interchangeable here: R resolves to its range and S to its set under either
  // word.
  std::vector<Case> cases = {
      {"empty", Value::list(), "", ""},
      {"1..3", Value::list({iter("i", range1(1, 3))}), "i", "[1, 2, 3]"},
      {"3..1", Value::list({iter("i", range1(3, 1))}), "i", "[]"},
      {"real bounds truncate", Value::list({iter("i", rs(num(1.9), num(3.2)))}), "i", "[1, 2, 3]"},
      {"range and set", Value::list({iter("i", range1(1, 2)), iter("j", named("named_set", "S"))}), "ij", "[1, 2]['a', 'b']"},
      {"parameter bound", Value::list({iter("i", rs(num(1), nm("n")))}), "i", "[1, 2, 3]"},
      {"named_set naming an inline range", Value::list({iter("r", named("named_set", "R"))}), "r", "[2, 3]"},
      {"named_range naming a set", Value::list({iter("s", named("named_range", "S"))}), "s", "['a', 'b']"},
      {"set declaration value", Value::list({iter("s", named("named_set", "SD"))}), "s", "['q']"},
      {"set declaration with empty data", Value::list({iter("s", named("named_set", "SE"))}), "s", "[]"},
      {"typed set value without data", Value::list({iter("s", named("named_set", "TV"))}), "s", "[4]"},
  };
  for (const auto& tc : cases) {
    auto [vars, ranges] = m->_unroll_iterators(tc.iterators);
    std::string v;
    // The iterator names are run together, so "ij" also checks their order.
    for (const auto& s : vars) v += s;
    EXPECT_EQ(v, tc.vars) << tc.label;
    EXPECT_EQ(ranges_text(ranges), tc.ranges) << tc.label;
  }
  // Bounds see the enclosing loop variables.
  auto [vars, ranges] = m->_unroll_iterators(Value::list({iter("j", rs(num(1), nm("k")))}), Value::dict({{"k", 2}}));
  // Here k comes from the environment passed in, not from the same list, and so it may be used in
  // a bound.
  EXPECT_EQ(ranges_text(ranges), "[1, 2]");
}

// Two of these cases are accepted by the dynamic enumeration: a named_set_dimension, and j in
// i..3. The unrolling computes each list once, so it cannot follow an earlier iterator.
TEST(UnrollIterators, Refusals) {
  Model m;
  struct Case {
    const char* label;
    Value iterators;
    const char* message_part;
  };
  std::vector<Case> cases = {
      {"named_set_dimension", Value::list({iter("s", named("named_set_dimension", "S"))}),
       "Unsupported iterator range type type: named_set_dimension"},
      {"external range", Value::list({iter("r", named("named_range", "RX"))}), "Not found: range or set 'RX'"},
      {"bound name without data", Value::list({iter("i", rs(num(1), nm("undeclared_n")))}), "undeclared_n"},
      {"bound on an earlier iterator", Value::list({iter("i", range1(1, 3)), iter("j", rs(nm("i"), num(3)))}),
       "depends on the loop variable 'i'"},
  };
  for (const auto& tc : cases) {
    std::string err = error_of([&] { m->_unroll_iterators(tc.iterators); });
    EXPECT_TRUE(contains(err, tc.message_part)) << tc.label << ": " << err;
  }
  // A missing iterator list is an error, while the empty list above is a valid case with no
  // variables.
  EXPECT_TRUE(contains(error_of([&] { m->_unroll_iterators(Value()); }), "iterators"));
}

// ---- objective ----

std::vector<std::string> objective_lines(SciPyCSCCodeGenerator& g) {
  // Collects from the objective's heading to the end of the script, so it fits only while the
  // objective is the last thing written.
  std::vector<std::string> out;
  bool on = false;
  for (const auto& l : g._script_lines()) {
    if (l == "# Objective vector c") on = true;
    if (on) out.push_back(l);
  }
  return out;
}

// Compares the whole objective part of the script, comment lines included, as well as the length
// of c. An exact match also catches an extra or missing line.
TEST(BuildObjective, Lines) {
  Value x2_3 = bin("+", bin("*", num(2), nm("x")), num(3));
  Value sum_y = sum({iter("i", range1(1, 3))}, at("y", {ref("i")}));
  struct Case {
    const char* label;
    Value objective;
    std::vector<std::string> lines;
  };
  // Columns: x, y_1..y_3, z_1_1..z_3_3, w_a, w_b (15 columns).
  auto c_line = [](std::vector<std::pair<int, double>> set, double fill = 0.0) {
    // Starts from a full vector and sets only the listed columns. The fill matters for maximize,
    // where negating untouched zeros gives -0.0, and that is printed differently from 0.0.
    std::vector<double> v(15, fill);
    for (auto [i, d] : set) v[static_cast<size_t>(i)] = d;
    std::string s = "c = [";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + float_repr(v[i]);
    return s + "]";
  };
  // Only bare sums write a symbolic comment, one for each sum. It is written even if the filter
  // rejects every term, since it shows the expression and not the result. In the sum - sum case
  // the columns 13 and 14 are w_a and w_b.
  std::vector<Case> cases = {
      {"constant", minimize(num(5)), {"# Objective vector c", c_line({}), "objective_offset = 5.0"}},
      {"maximize negates c, not the offset", maximize(x2_3), {"# Objective vector c", c_line({{0, -2.0}}, -0.0), "objective_offset = 3.0"}},
      {"other type words minimise", Value::dict({{"type", "whatever"}, {"expression", x2_3}}),
       {"# Objective vector c", c_line({{0, 2.0}}), "objective_offset = 3.0"}},
      {"no objective", Value(), {"# Objective vector c", c_line({}), "objective_offset = 0.0"}},
      {"10 - sum", minimize(bin("-", num(10), sum_y)),
       {"# Objective vector c", "# Symbolic objective: sum(y[i] for i in range(1, 3 + 1))",
        c_line({{1, -1.0}, {2, -1.0}, {3, -1.0}}), "objective_offset = 10.0"}},
      {"sum - 4", minimize(bin("-", sum_y, num(4))),
       {"# Objective vector c", "# Symbolic objective: sum(y[i] for i in range(1, 3 + 1))",
        c_line({{1, 1.0}, {2, 1.0}, {3, 1.0}}), "objective_offset = -4.0"}},
      {"sum - sum", minimize(bin("-", sum_y, sum({iter("j", named("named_set", "S"))}, at("w", {ref("j")})))),
       {"# Objective vector c", "# Symbolic objective: sum(y[i] for i in range(1, 3 + 1))",
        "# Symbolic objective: sum(w[j] for j in S)", c_line({{1, 1.0}, {2, 1.0}, {3, 1.0}, {13, -1.0}, {14, -1.0}}),
        "objective_offset = 0.0"}},
      {"filter false everywhere", minimize(sum({iter("i", range1(1, 3))}, at("y", {ref("i")}), cmp(">", nm("i"), num(9)))),
       {"# Objective vector c", "# Symbolic objective: sum(y[i] for i in range(1, 3 + 1))", c_line({}),
        "objective_offset = 0.0"}},
      {"parenthesised sum writes no comment", minimize(paren(sum_y)),
       {"# Objective vector c", c_line({{1, 1.0}, {2, 1.0}, {3, 1.0}}), "objective_offset = 0.0"}},
      {"binop without sum operands is written", minimize(bin("+", nm("x"), nm("x"))),
       {"# Objective vector c", c_line({{0, 2.0}}), "objective_offset = 0.0"}},
  };
  for (const auto& tc : cases) {
    // Each case needs its own model because the objective is part of the model tree given at
    // construction.
    Model m(tc.objective);
    m->_build_objective();
    EXPECT_EQ(objective_lines(*m.gen), tc.lines) << tc.label;
    EXPECT_EQ(m->c.size(), 15u) << tc.label;
  }
}

// The body does not mention s, yet s still multiplies the number of terms, and the bound n must
// appear in the comment by name rather than as 3.
TEST(BuildObjective, CommentOfASumWithDataAndTwoIterators) {
  Model m(minimize(sum({iter("i", rs(num(1), nm("n"))), iter("s", named("named_set", "S"))},
                       bin("*", at("cost", {ref("i")}), at("y", {ref("i")})))));
  m->_build_objective();
  const auto lines = objective_lines(*m.gen);
  // Heading, one symbolic comment, c and the offset. This has to be an ASSERT, because the next
  // checks index into the list.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(contains(lines[1], "# Symbolic objective: sum(")) << lines[1];
  EXPECT_TRUE(contains(lines[1], " for i in range(1, n + 1), s in S)")) << lines[1];
  // Each y[i] counted once per element of S.
  EXPECT_EQ(m->c[1], 20.0);
  // cost[3] is 30 and S has two elements, so the column of y_3 collects 30 + 30.
  EXPECT_EQ(m->c[3], 60.0);
}

// The loop variable is a whole tuple that serves two purposes: its field w is the coefficient, and
// the tuple itself is the index of f.
TEST(BuildObjective, SumOverASetOfTuplesWithFieldAccess) {
  Value fields = Value::list({Value::dict({{"name", "n"}}), Value::dict({{"name", "w"}})});
  Value decls = Value::list({Value::dict({{"type", "tuple_type"}, {"name", "pt"}, {"fields", fields}}),
                             Value::dict({{"type", "set_of_tuples"}, {"name", "P"}, {"tuple_type", "pt"}}),
                             dvar_over("f", {dim_set("P")})});
  // The tuples are given as plain lists, one weight real and one an integer, and both must work as
  // coefficients.
  Value data = Value::dict({{"P", Value::list({Value::list({"a", 2.5}), Value::list({"b", 4})})}});
  Value base = nm("p");
  // The name p alone does not say which tuple type it has; the node carries the type name pt,
  // which declares the field w.
  base.set("sem_type", "pt");
  Value weight = Value::dict({{"type", "field_access"}, {"base", base}, {"field", "w"}});
  Model m(maximize(bin("+", sum({iter("p", named("named_set", "P"))}, bin("*", weight, at("f", {ref("p")}))), num(1))), decls, data);
  m->_build_objective();
  // The column names show the index as a tuple although the data holds lists, and the integer 4
  // stays an integer in the name.
  EXPECT_EQ(m->var_names, (std::vector<std::string>{"f[('a', 2.5)]", "f[('b', 4)]"}));
  EXPECT_EQ(objective_lines(*m.gen).back(), "objective_offset = 1.0");
  // Maximising negates the weights 2.5 and 4, while the constant 1 in the line above keeps its
  // sign.
  EXPECT_EQ(m->c, (std::vector<double>{-2.5, -4.0}));
}

// The second call must replace the results of the first: adding to them would give 2 for both the
// coefficient and the offset.
TEST(BuildObjective, FreshStateOnEveryCall) {
  Model m(minimize(bin("+", nm("x"), num(1))));
  m->_build_objective();
  m->_build_objective();
  EXPECT_EQ(m->c[0], 1.0);
  EXPECT_EQ(m->obj_const_offset, 1.0);
}

TEST(BuildObjective, Refusals) {
  Value sum_y = sum({iter("i", range1(1, 3))}, at("y", {ref("i")}));
  // The sum is tried on either side because the two positions take different branches, and each
  // has its own operator check.
  for (const char* op : {"*", "/"}) {
    Model a(minimize(bin(op, num(2), sum_y)));
    EXPECT_TRUE(contains(error_of([&] { a->_build_objective(); }), std::string("Unsupported operator in objective binop: ") + op));
    Model b(minimize(bin(op, sum_y, num(2))));
    EXPECT_TRUE(contains(error_of([&] { b->_build_objective(); }), std::string("Unsupported operator in objective binop: ") + op));
  }
  Model bad(Value::dict({{"type", "minimize"}}));
  // An objective without expression only has to fail; the wording is left open. The text "<no
  // error>" is what error_of returns when nothing was thrown.
  EXPECT_NE(error_of([&] { bad->_build_objective(); }), "<no error>");
  Model filt(minimize(sum({iter("i", range1(1, 3))}, at("y", {ref("i")}), cmp(">", nm("undeclared_q"), num(0)))));
  EXPECT_TRUE(contains(error_of([&] { filt->_build_objective(); }), "undeclared_q"));
}

// Follows one column through the three modes: 0 - 2 = -2, then 7 overwritten by 2, then 2 + 2 = 4.
TEST(UpdateVectorFromCoefDict, Operators) {
  Model m;
  CoeffMap d;
  d.add(m->var_indices.at("x"), 2.0);
  std::vector<double> v(15, 0.0);
  m->_update_vector_from_coef_dict(d, v, "-");
  EXPECT_EQ(v[0], -2.0);
  v[0] = 7.0;
  // Without an operator the value is written, so the 7 set just before must vanish and not become
  // 9.
  m->_update_vector_from_coef_dict(d, v);
  EXPECT_EQ(v[0], 2.0);
  m->_update_vector_from_coef_dict(d, v, "+");
  EXPECT_EQ(v[0], 4.0);
  // A key that names no column would silently leave the objective.
  d.add(static_cast<ColumnId>(m->var_names.size()), 5.0);
  // The key is one past the last column, the smallest that must be refused. The valid entry for x
  // stays in the map, so one good key does not excuse a bad one.
  EXPECT_TRUE(contains(error_of([&] { m->_update_vector_from_coef_dict(d, v, "+"); }), "Unknown decision variable"));
}

// The call returns the environment with the loop values bound and whether the filter admits the
// term.
TEST(ShouldIncludeSumTerm, BindsLoopValuesAndFilters) {
  Model m;
  // Names the loop variables whose values are tuples: the list [1, 'a'] given for t must be bound
  // as (1, 'a').
  std::unordered_set<std::string> tuple_sets{"t"};
  auto [env, include] = m->_should_include_sum_term({"i", "t"}, Value::tuple({2, Value::list({1, "a"})}), tuple_sets,
                                                     Value::dict({{"k", 1}}), cmp(">", nm("i"), nm("k")));
  // Enclosing names come first and the loop variables follow in their order. The filter i > k sees
  // both kinds, here 2 > 1.
  EXPECT_EQ(env.repr(), "{'k': 1, 'i': 2, 't': (1, 'a')}");
  EXPECT_TRUE(include);
  EXPECT_FALSE(m->_should_include_sum_term({"i"}, Value::tuple({1}), {}, Value::dict(), cmp(">", nm("i"), num(1))).second);
  // No filter, passed as None, admits the term; the same value is rejected by i > 1 in the line
  // above.
  EXPECT_TRUE(m->_should_include_sum_term({"i"}, Value::tuple({1}), {}, Value::dict(), Value()).second);
}

// The entries are added as y_2, then x, and must come out sorted by column: x is 0 and y_2 is 2.
TEST(MakeConstraintRow, SparseAscending) {
  Model m;
  CoeffMap d;
  d.add(m->var_indices.at("y_2"), 1.5);
  d.add(m->var_indices.at("x"), 2.0);
  d.add(static_cast<ColumnId>(m->var_names.size()), 1.0);  // no column
  auto row = m->_make_constraint_row(d);
  // The third entry, whose key is no column, is dropped from the row without an error, whereas the
  // objective's update refuses such a key.
  EXPECT_EQ(row, (std::vector<std::pair<int64_t, double>>{{0, 2.0}, {2, 1.5}}));
}

}  // namespace
}  // namespace tessel::scipy
