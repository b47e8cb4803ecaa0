// Bounds of columns and expressions, big-M values, truth columns of every comparison, and the
// direct rows of disjunctions and conjunctions, checked exhaustively where they make rows.
#include <gtest/gtest.h>

#include "tessel/scipy_matrix_backend/lowering/logic/logic_test_support.h"

namespace tessel::scipy {
namespace {

using namespace logic_testing;

// Renders an absent side as "None", so one string comparison checks both the values and which
// sides exist. The text also keeps the sign of zero: "-0.0" and "0.0" are different expectations.
std::string show(const ConstraintBuild::Bounds& b) {
  auto side = [](const std::optional<double>& v) { return v ? float_repr(*v) : std::string("None"); };
  return "(" + side(b.first) + ", " + side(b.second) + ")";
}

// A name is resolved under the env to its own column, and sums and products then combine those
// column bounds. The crossed pair on f (3 above 1) is passed on as it stands, neither sorted nor
// rejected, so b + f gives 0 + 3 and 1 + 1.
TEST(Bounds, ColumnsReadTheirTableBounds) {
  // The table holds declared bounds narrowed by the stated ones (n <= 10, 3 <= f <= 1, v[1] <= 7).
  Lowering L({{"b", "boolean"}, {"n", "int+", Value(0), Value(10.0)}, {"f", "float", Value(3.0), Value(1.0)},
              {"w", "float+", Value(0), Value(8)}},
             {dvar_indexed("v", Value("int+"), {dim_range(1, 3)})});
  L.g().bounds[static_cast<size_t>(L.id("v_1"))].second = Value(7.0);  // one element only
  struct Case {
    Value node;
    Value env;
    const char* bounds;
  };
  // Arithmetic needs both sides of every operand: b + v[3] loses its known lower bound because
  // v[3] has no upper one. A product needs a literal number as one factor, and a negative one
  // swaps the sides: -2 * b over [0, 1] gives -2 * 1 and -2 * 0. A number node without a value
  // counts as 0.
  const Case cases[] = {
      {nm("b"), Value(), "(0.0, 1.0)"},
      {nm("n"), Value(), "(0.0, 10.0)"},
      {nm("f"), Value(), "(3.0, 1.0)"},
      {nm("w"), Value(), "(0.0, 8.0)"},
      {at("v", {ref("i")}), Value::dict({{"i", 1}}), "(0.0, 7.0)"},
      // The element under the loop binding, never another element's bound.
      {at("v", {ref("i")}), Value::dict({{"i", 2}}), "(0.0, None)"},
      {nm("nothing"), Value(), "(None, None)"},
      {bin("+", nm("b"), num(5)), Value(), "(5.0, 6.0)"},
      {bin("-", nm("b"), nm("w")), Value(), "(-8.0, 1.0)"},
      {bin("*", num(-2), nm("b")), Value(), "(-2.0, -0.0)"},
      {bin("*", nm("w"), num(3)), Value(), "(0.0, 24.0)"},
      {bin("*", nm("b"), nm("w")), Value(), "(None, None)"},
      {neg(nm("w")), Value(), "(-8.0, -0.0)"},
      {paren(bin("+", nm("b"), nm("n"))), Value(), "(0.0, 11.0)"},
      {bin("+", nm("b"), nm("f")), Value(), "(3.0, 2.0)"},
      {bin("+", nm("b"), at("v", {ref("i")})), Value::dict({{"i", 3}}), "(None, None)"},
      {Value::dict({{"type", "number"}}), Value(), "(0.0, 0.0)"},
      {bin("/", nm("w"), num(2)), Value(), "(None, None)"},
      {Value(4), Value(), "(None, None)"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(L->_linear_bounds_safe(c.node, c.env)), c.bounds) << c.node.repr();
  // A key that names no column has its declared bounds alone.
  EXPECT_EQ(show(L->_linear_bounds_safe(nm("x"))), "(None, None)");
  EXPECT_EQ(show(L->_infer_var_bounds(L.id("v_2"))), "(0.0, None)");
  // This method goes by the declared type alone, so int+ yields no upper side although the column
  // of n ends at 10.
  EXPECT_EQ(show(L->_var_bounds_safe(nm("n"))), "(0.0, None)");
  EXPECT_TRUE(L->is_binary_column(L.id("b")));
  // A lower bound of 0 with a finite upper one does not make a column binary: n ends at 10 and w
  // at 8.
  EXPECT_FALSE(L->is_binary_column(L.id("n")));
  EXPECT_FALSE(L->is_binary_column(L.id("w")));
}

// A bound borrowed through the shared prefix would cap max_load_3 at 4, and any big-M sized from
// it could then cut off feasible points.
TEST(Bounds, NoBoundFromAnotherVariableSharingAPrefix) {
  // "max" is a variable of its own; "max_load_3" an element of another one.
  Lowering L({{"max", "int+"}}, {dvar_indexed("max_load", Value("int+"), {dim_range(1, 3)})});
  L.g().bounds[static_cast<size_t>(L.id("max"))].second = Value(4.0);
  EXPECT_EQ(show(L->_infer_var_bounds(L.id("max_load_3"))), "(0.0, None)");
}

// M is the largest of |lo|, |hi| and hi - lo for left - right, plus 1. For x - 3 in [-3, 7] the
// width of 10 wins, giving 11; x - x cancels to 0 and leaves the minimum of 1. An open side or an
// unknown name falls back to BIG_M_DEFAULT.
TEST(BigM, ComparisonBigMFromColumnBounds) {
  Lowering L({{"x", "float+", Value(0), Value(10)}, {"y", "int", Value(-3), Value(4000)}, {"u", "float"}});
  struct Case {
    // Only left and right are read for the M, so the entry without an operator is a valid input.
    Value comp;
    double m;
  };
  const Case cases[] = {
      {cmp(">=", nm("x"), num(3)), 11.0},                    // [-3, 7]
      {cmp("<=", bin("-", nm("x"), nm("y")), num(5)), 4014.0},  // [-4005, 8]
      {cmp("<=", num(2), num(2)), 1.0},
      {cmp("<=", nm("x"), nm("x")), 1.0},
      {Value::dict({{"left", nm("y")}, {"right", Value(7)}}), 4004.0},  // a bare number on the right
      {cmp("<=", nm("u"), num(1)), BIG_M_DEFAULT},
      {cmp("<=", nm("nothing"), num(1)), BIG_M_DEFAULT},
  };
  for (const Case& c : cases) EXPECT_EQ(L->_big_m_for_comparison(c.comp, Value()), c.m) << c.comp.repr();
}

// Both variable types are run because strict comparisons take different margins: a whole lattice
// step over integer columns, a small gap sized by coefficients and bounds over continuous ones.
TEST(TruthColumns, EveryOperatorBothWays) {
  for (const char* var_type : {"int", "float"}) {
    for (const char* op : {"<=", ">=", "==", "!=", "<", ">"}) {
      Lowering L({{"x", var_type, Value(0), Value(3)}, {"y", var_type, Value(0), Value(3)}});
      Value node = cmp(op, bin("+", nm("x"), num(1)), nm("y"));
      // The call below passes a newly built, equal node, so the sharing cannot depend on object
      // identity.
      auto t = L->_comparison_truth_column(node, Value::dict());
      // The same comparison under the same bindings shares its column.
      EXPECT_EQ(L->_comparison_truth_column(cmp(op, bin("+", nm("x"), num(1)), nm("y")), Value::dict()), t);
      // The predicate ties the column in both directions: it must be 1 where the comparison holds
      // and 0 where it fails. At x = 2, y = 3 the two sides are equal, so <=, >= and == need 1,
      // the other three 0.
      expect_rows_mean(
          L.g(), L.b(), {{"x", span(0, 3)}, {"y", span(0, 3)}, {L.name(t), {0, 1}}},
          [&](const auto& p) { return (p.at(L.name(t)) == 1.0) == compare(op, p.at("x") + 1, p.at("y")); },
          std::string(var_type) + " truth of " + op);
    }
  }
}

// x - 2500 runs from -2500 to 2500, so an M too small for that range would exclude valid points.
// The values 2500 and 2501 sit on either side of the strict threshold.
TEST(TruthColumns, LargeValuesKeepTheTruth) {
  Lowering L({{"x", "int", Value(0), Value(5000)}});
  auto t = L->_comparison_truth_column(cmp(">", nm("x"), num(2500)), Value::dict());
  expect_rows_mean(
      L.g(), L.b(), {{"x", {0, 1000, 2500, 2501, 5000}}, {L.name(t), {0, 1}}},
      [&](const auto& p) { return (p.at(L.name(t)) == 1.0) == (p.at("x") > 2500); }, "x > 2500");
}

// If the truth column reused the taken name, its rows would constrain the model's own variable at
// index 0.
TEST(TruthColumns, NamesSkipModelColumns) {
  Lowering L({{"cmp_flag_0", "int", Value(0), Value(5)}, {"x", "int", Value(0), Value(5)}});
  auto t = L->_comparison_truth_column(cmp("<", nm("x"), num(2)), Value::dict());
  EXPECT_NE(L.name(t), "cmp_flag_0");
  EXPECT_EQ(L.g().var_indices.at("cmp_flag_0"), 0);
}

TEST(Disjunctions, AtLeastOneComparisonHolds) {
  Lowering L({{"or_flag", "int", Value(0), Value(3)}, {"x", "int", Value(0), Value(4)}, {"y", "float", Value(0), Value(4)}});
  // The list covers the different row shapes: "!=" links its flag to a truth column, "==" makes
  // two big-M rows, and the bare 3 on the right is subtracted as a constant.
  std::vector<Value> comps = {cmp("<=", nm("x"), num(0)), cmp("!=", nm("y"), nm("x")), Value::dict({{"op", ">"}, {"left", nm("x")}, {"right", Value(3)}}),
                              cmp("==", bin("+", nm("x"), nm("y")), num(6)), cmp("<", nm("y"), num(1))};
  L->_linearize_or(comps, Value());
  // Flags take free names: the model's own "or_flag" stays its column.
  EXPECT_EQ(L.g().var_indices.at("or_flag"), 0);
  EXPECT_EQ(L.g().aux_created->front(), "or_flag_1");
  // No comparison reads the model's or_flag, so one value is enough for it. On the whole-number
  // grid only (1, 1) and (2, 2) satisfy none of the alternatives.
  expect_rows_mean(
      L.g(), L.b(), {{"or_flag", {0}}, {"x", span(0, 4)}, {"y", span(0, 4)}},
      [](const auto& p) {
        double x = p.at("x"), y = p.at("y");
        return x <= 0 || y != x || x > 3 || x + y == 6 || y < 1;
      },
      "disjunction");
  // An empty list adds nothing.
  const size_t cols = L.g().var_names.size(), rows = L->ub.rhs.size();
  // Without the early return for no flags, the closing row would read 0 <= -1 and make the model
  // infeasible.
  L->_linearize_or({}, Value());
  EXPECT_EQ(L.g().var_names.size(), cols);
  EXPECT_EQ(L->ub.rhs.size(), rows);
}

// These rows hold unconditionally, without flags or a big-M; only "!=" needs a truth column, which
// an equality row fixes at 1. Over integers x + y < 6 becomes x + y <= 5. The points left are (1,
// 1), (3, 1), (3, 2) and (4, 1).
TEST(Conjunctions, EveryComparisonHolds) {
  Lowering L({{"x", "int", Value(0), Value(4)}, {"y", "int", Value(0), Value(4)}});
  L->_expand_and({cmp(">=", nm("x"), nm("y")), cmp("!=", nm("x"), num(2)), cmp("<", bin("+", nm("x"), nm("y")), num(6)),
                  cmp(">", nm("y"), num(0))},
                 Value::dict());
  expect_rows_mean(
      L.g(), L.b(), {{"x", span(0, 4)}, {"y", span(0, 4)}},
      [](const auto& p) {
        double x = p.at("x"), y = p.at("y");
        return x >= y && x != 2 && x + y < 6 && y > 0;
      },
      "conjunction");
  // A term that names no column is an error, never a dropped term.
  EXPECT_THROW(L->_expand_and({cmp("<=", bin("+", nm("x"), nm("ghost")), num(1))}, Value::dict()), PyError);
}

// The walk uses its own stack and pushes right before left, so the left operand is popped first
// and source order survives. Only nodes of the requested type are opened: an "or" or a
// parenthesized "and" stays one leaf.
TEST(Flattening, LeavesLeftToRight) {
  const Value a = cmp("<=", nm("a"), num(1)), b = cmp("<=", nm("b"), num(1)), c = cmp("<=", nm("c"), num(1));
  auto names = [](const std::vector<Value>& leaves) {
    std::string out;
    for (const Value& l : leaves) out += (l.is_dict() ? std::string(model_tree::type_of(l)) : l.repr()) + " ";
    return out;
  };
  EXPECT_EQ(ConstraintBuild::_flatten_bool(land(land(a, b), c), "and").size(), 3u);
  // Checks identity, not equality: the leaf is the original node, not a rebuilt copy.
  EXPECT_TRUE(ConstraintBuild::_flatten_bool(land(land(a, b), c), "and")[2].is(c));
  EXPECT_EQ(names(ConstraintBuild::_flatten_bool(land(a, lor(b, c)), "and")), "binop or ");
  EXPECT_EQ(names(ConstraintBuild::_flatten_bool(land(paren(land(a, b)), c), "and")), "parenthesized_expression binop ");
  // A missing operand is not dropped; it becomes a None leaf that the caller has to handle.
  EXPECT_EQ(names(ConstraintBuild::_flatten_bool(Value::dict({{"type", "and"}, {"left", a}}), "and")), "binop None ");
  EXPECT_EQ(names(ConstraintBuild::_flatten_bool(Value(), "or")), "None ");
  for (const Value& v : {cmp("<=", nm("x"), num(3)), cmp("!=", nm("x"), num(3))})
    EXPECT_TRUE(ConstraintBuild::_is_linear_comparison(v)) << v.repr();
  // A strict operator is refused even on a boolean comparison, and "<=" alone is not enough: the
  // node must also be a binop marked boolean.
  for (const Value& v : {cmp("<", nm("x"), num(3)), bin("<=", nm("x"), num(3)), con("<=", nm("x"), num(3)), Value()})
    EXPECT_FALSE(ConstraintBuild::_is_linear_comparison(v)) << v.repr();
}

}  // namespace
}  // namespace tessel::scipy
