#include "tessel/model_tree/model_tree.h"
#include "tessel/model_tree/strict_margin.h"

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include <vector>

namespace tessel {
namespace {

Value decl(const char* type, const char* name, Value value) {
  Value d = Value::dict({{"type", type}, {"name", name}});
  if (!value.is_none()) d.set("value", value);
  return d;
}

TEST(ModelTree, InlineMergeIntoShallowCopy) {
  Value shared = Value::list({1, 2});
  Value data = Value::dict({{"n", 7}, {"s", shared}});
  Value ast = Value::dict({{"declarations", Value::list({
                                                decl("parameter_inline", "n", 3),            // data wins
                                                decl("parameter_inline", "m", 4),            // merged
                                                decl("parameter_inline", "m", 5),            // first wins
                                                decl("parameter_inline_indexed", "a", Value::list({1})),
                                                decl("parameter_external", "e", Value()),
                                            })}});
  Value copy = model_tree::data_copy_with_inline(ast, data);
  EXPECT_EQ(copy.repr(), "{'n': 7, 's': [1, 2], 'm': 4}");
  EXPECT_FALSE(copy.is(data));
  EXPECT_TRUE(copy.at("s").is(shared));  // shallow: same value objects
  EXPECT_EQ(data.repr(), "{'n': 7, 's': [1, 2]}");  // caller's mapping unchanged

  for (const Value& none_or_empty : {Value(), Value::dict()}) {
    Value fresh = model_tree::data_copy_with_inline(ast, none_or_empty);
    EXPECT_EQ(fresh.repr(), "{'n': 3, 'm': 4}");
  }
  EXPECT_EQ(model_tree::data_copy_with_inline(Value::dict(), data).repr(), data.repr());
}

TEST(ModelTree, MissingKeys) {
  Value no_value = Value::dict({{"declarations", Value::list({decl("parameter_inline", "p", Value())})}});
  EXPECT_THROW(model_tree::data_copy_with_inline(no_value, Value()), KeyError);
  EXPECT_EQ(model_tree::data_copy_with_inline(no_value, Value(), model_tree::MissingInlineValue::StoreNone).repr(),
            "{'p': None}");
  // The data's own value means the missing inline value is never read.
  EXPECT_EQ(model_tree::data_copy_with_inline(no_value, Value::dict({{"p", 1}})).repr(), "{'p': 1}");
  Value no_name =
      Value::dict({{"declarations", Value::list({Value::dict({{"type", "parameter_inline"}, {"value", 1}})})}});
  EXPECT_THROW(model_tree::data_copy_with_inline(no_name, Value()), KeyError);
}

TEST(ModelTree, FindDeclaration) {
  Value ast = Value::dict({{"declarations", Value::list({decl("typed_set", "S", Value()), decl("set_of_tuples", "S", Value()),
                                                         Value::dict({{"type", "dvar"}})})}});
  EXPECT_EQ(model_tree::find_declaration(ast, "S").at("type").as_str(), "typed_set");
  EXPECT_EQ(model_tree::find_declaration(ast, "S", {"set", "set_of_tuples"}).at("type").as_str(), "set_of_tuples");
  EXPECT_TRUE(model_tree::find_declaration(ast, "T").is_none());
  EXPECT_TRUE(model_tree::find_declaration(Value::dict(), "S").is_none());
  EXPECT_THROW(model_tree::declarations(Value::list()), TypeError);
}

// The strict rule: the lattice step of a form's coefficients, and the closed bound of "form < r"
// and "form > r" on it (or with the margin where there is none).
TEST(StrictMargin, LatticeStepsAndClosedBounds) {
  struct Case {
    const char* what;
    std::vector<double> coefs;
    bool fractional_column;
    double step;
  };
  const Case steps[] = {
      {"whole coefficients", {1, -1, 3}, false, 1.0},
      {"a common factor", {2, 4, -6}, false, 2.0},
      {"halves and wholes", {1.5, 1}, false, 0.5},
      {"tenths read exactly", {0.1, 0.3}, false, 0.1},
      {"thirds", {1.0 / 3.0, 1}, false, 1.0 / 3.0},
      {"no small denominator: the coefficient is its own step", {3.14159265358979}, false, 3.14159265358979},
      {"a real step and its multiples", {3.14159265358979, -1.570796326794895}, false, 1.570796326794895},
      {"a real step of the data", {1234567.8912, 2469135.7824, -3703703.6736}, false, 1234567.8912},
      {"a coefficient near a whole number", {1000.00000001}, false, 1000.00000001},
      {"a real coefficient beside a whole one", {1000.00000001, 1}, false, 0.0},
      {"no multiple of pi beside pi", {3.14159265358979, 1}, false, 0.0},
      {"a real step below 1e-6 of the largest coefficient", {3.14159265358979e-7, 3.14159265358979}, false, 0.0},
      {"a real step over a fractional column", {1000.00000001}, true, 0.0},
      {"a tiny coefficient beside a whole one", {1e-7, 1}, false, 0.0},
      {"small coefficients alone step as they are", {0.000001, 0.000002}, false, 0.000001},
      {"a decimal of nine digits", {1.23456789}, false, 1.23456789},
      {"a step below 1e-6 of the largest coefficient is none", {3000000.001, 1}, false, 0.0},
      {"a coefficient near the zero tolerance", {1e-10, 1}, false, 0.0},
      {"a fractional column", {1, 2}, true, 0.0},
      {"no columns", {}, false, 1.0},
  };
  for (const Case& c : steps) {
    model_tree::LatticeStep s;
    for (double v : c.coefs) s.add(v);
    if (c.fractional_column) s.fractional_column();
    EXPECT_NEAR(s.step(), c.step, 1e-12) << c.what;
  }
  struct Bound {
    double r, step, below, above;
  };
  const Bound bounds[] = {
      {3, 1, 2, 4},           // on the lattice: the next point
      {2.5, 1, 2, 3},         // between points: the nearest one
      {7.5, 2.5, 5, 10},      // a step of the data
      {0.3, 0.1, 0.2, 0.4},   // 0.3 / 0.1 is not exactly 3 in floating point
      {-5.5, 0.5, -6, -5},    //
      {2.5, 0, 2.5 - model_tree::kStrictMargin, 2.5 + model_tree::kStrictMargin},  // no lattice: the margin
      {0.1 + 0.2, 0.1, 0.2, 0.4},                  // a sum of decimals on the lattice
      {3000000.00002, 1, 3000000, 3000001},        // no lattice point, however near one relatively
      {2999999.99998, 1, 2999999, 3000000},
      {3000000.00000001, 1, 3000000, 3000001},     // 21 units of the last place off
  };
  for (const Bound& b : bounds) {
    EXPECT_NEAR(model_tree::strict_below(b.r, b.step), b.below, 1e-12) << b.r << " step " << b.step;
    EXPECT_NEAR(model_tree::strict_above(b.r, b.step), b.above, 1e-12) << b.r << " step " << b.step;
  }
  // The margin stays well above the solvers' feasibility tolerance of 1e-6.
  EXPECT_GE(model_tree::kStrictMargin, 10 * 1e-6);
  EXPECT_EQ(model_tree::strict_below(3000000.001, 1), 3000000);  // not the lattice point 3000000
  // Without a lattice: the margin scaled to the row's largest coefficient and right-hand side,
  // never wider than half the room above the lower bound nor past an upper bound below r.
  struct Gap {
    const char* what;
    double r, scale;
    std::optional<double> lo, hi;
    double gap;
  };
  const Gap gaps[] = {
      {"a unit row", 2.5, 1, std::nullopt, std::nullopt, 1e-5},
      {"a row over 1e-6 * y", 3e-6, 1e-6, std::nullopt, std::nullopt, 1e-11},
      {"a large right-hand side", 3e6, 1, std::nullopt, std::nullopt, 3e-5},
      {"a band of 1e-6 above the lower bound", 1e-6, 1, 0.0, std::nullopt, 5e-7},
      {"an upper bound just below r", 2.5, 1, 0.0, 2.499999, 1e-6},
      {"a row over 1e6 * x and a unit column keeps ten times the solvers' tolerance", 2.5,
       model_tree::MarginScale::of(1e6, 1), std::nullopt, std::nullopt, 1e-5},
      // 1e-6 in x itself, ten times the solver's tolerance on a bound of x (1e-7).
      {"a row over 1e6 * x alone", 2.5, model_tree::MarginScale::of(1e6, 1e6), std::nullopt, std::nullopt, 1},
      {"a row over 1000 * x beside 1e-6 * y", 7000, model_tree::MarginScale::of(1000, 1e-6), std::nullopt, std::nullopt,
       1e-5},
  };
  for (const Gap& g : gaps)
    EXPECT_NEAR(model_tree::strict_gap(g.r, 0.0, g.scale, g.lo, g.hi), g.gap, 1e-9 * std::max(1.0, g.gap)) << g.what;
  EXPECT_NEAR(model_tree::strict_gap_above(0.0, 0.0, 1.0, 1e-6, 1.5e-5), 1e-6, 1e-15);  // y in [1e-6, 1.5e-5] is > 0
  // The scale: the largest coefficient of the continuous columns that can move (else of all), at
  // most 1, and never below a tenth of the least of the moving ones.
  struct Term {
    double coef;
    bool whole;
    std::optional<double> lo, hi;
  };
  struct Scale {
    const char* what;
    std::vector<Term> terms;
    double scale;
  };
  const Scale scales[] = {
      {"continuous columns", {{3, false, -4.5, 6.75}, {-1, false, std::nullopt, std::nullopt}}, 1},
      {"continuous columns all past 1: 1", {{3, false, -4.5, 6.75}, {-1000, false, std::nullopt, 0}}, 1},
      {"continuous columns all past 10: a tenth of the least", {{30, false, -4.5, 6.75}, {-1000, false, std::nullopt, 0}}, 3},
      {"whole columns do not count", {{30, false, -4.5, 6.75}, {2e6, true, -2, 0}, {1e5, true, -2, 0}}, 3},
      {"a column held at 0", {{1e-6, false, 0, 5}, {0.5, false, 0, 0}}, 1e-6},
      {"a column held within 1e-9", {{1, false, 0, 5}, {1e6, false, 0, 1e-9}}, 1},
      {"a column free on one side moves", {{1e-6, false, 0, 5}, {0.5, false, 0, std::nullopt}}, 0.5},
      {"only whole and held columns: the largest of all, at most 1", {{0.5, true, 0, 5}, {2, false, 1, 1}}, 1},
      {"only whole and held columns below 1", {{0.5, true, 0, 5}, {0.25, false, 1, 1}}, 0.5},
      {"no terms", {}, 0},
  };
  for (const Scale& c : scales) {
    model_tree::MarginScale s;
    for (const Term& t : c.terms) s.add(t.coef, t.whole, t.lo, t.hi);
    EXPECT_DOUBLE_EQ(s.value(), c.scale) << c.what;
  }
}

}  // namespace
}  // namespace tessel
