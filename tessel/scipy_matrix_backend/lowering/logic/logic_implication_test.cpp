// Implication rows checked exhaustively against the implication itself, normalization, linear
// forms, big-M sizes and the single-variable patterns.
#include <gtest/gtest.h>

#include "tessel/scipy_matrix_backend/lowering/logic/logic_test_support.h"

namespace tessel::scipy {
namespace {

using namespace logic_testing;

const char* kOps[] = {"==", ">=", ">", "<=", "<"};
// Leaves out "==", which _emit_consequent refuses; RefusalsKeepTheirMessages covers that case.
const char* kConsOps[] = {"<=", "<", ">=", ">"};

// Antecedent and consequent side pairs with their value in C++.
struct Side {
  // The nodes go to the lowering, while l and r compute the same two sides directly at a point.
  // The expected truth therefore does not depend on the code under test.
  Value left, right;
  std::function<double(const std::map<std::string, double>&)> l, r;
};

// One side pair with a single column and one with two columns of opposite sign, so that the big-M
// sums have to pick an upper bound for one term and a lower bound for the other.
std::vector<Side> antecedents() {
  return {{nm("x"), num(2), [](auto& p) { return p.at("x"); }, [](auto&) { return 2.0; }},
          {bin("-", nm("x"), nm("y")), num(1), [](auto& p) { return p.at("x") - p.at("y"); }, [](auto&) { return 1.0; }}};
}
// The second pair has parentheses and a column on its right side. That column, x, also occurs in
// the antecedents, so the two halves of the implication interact.
std::vector<Side> consequents() {
  return {{nm("y"), num(2), [](auto& p) { return p.at("y"); }, [](auto&) { return 2.0; }},
          {paren(bin("+", nm("y"), nm("z"))), bin("+", num(1), nm("x")), [](auto& p) { return p.at("y") + p.at("z"); },
           [](auto& p) { return 1.0 + p.at("x"); }}};
}

// Runs 160 combinations of column type, operators and sides. The grid includes the points where a
// side meets its limit, which is where a strict and a non-strict operator differ and where a wrong
// margin would show.
TEST(ImplicationRows, HoldExactlyWhereTheImplicationHolds) {
  for (const char* var_type : {"int", "float"}) {
    for (const char* aop : kOps) {
      for (const char* cop : kConsOps) {
        for (const Side& a : antecedents()) {
          for (const Side& c : consequents()) {
            // A new model for each combination, so that rows and flags of an earlier implication
            // cannot restrict the points checked here.
            Lowering L({{"x", var_type, Value(0), Value(4)}, {"y", var_type, Value(0), Value(4)}, {"z", var_type, Value(0), Value(4)}});
            Value ant = con(aop, a.left, a.right), cons = con(cop, c.left, c.right);
            const std::string what = std::string(var_type) + " " + ant.repr() + " => " + cons.repr();
            // The order matters: the consequent row refers to the flag column that the antecedent
            // creates.
            auto flag = L->_antecedent_flag(ant, Value::dict());
            L->_consequent_row(flag, cons, cop, Value::dict());
            expect_rows_mean(
                L.g(), L.b(), {{"x", span(0, 4)}, {"y", span(0, 4)}, {"z", span(0, 4)}},
                [&](const auto& p) { return !compare(aop, a.l(p), a.r(p)) || compare(cop, c.l(p), c.r(p)); }, what);
          }
        }
      }
    }
  }
}

// Variables that reach thousands: the rows must not cut off a legitimate value, with or without a
// declared upper bound.
TEST(ImplicationRows, LargeValuesAreNotCutOff) {
  struct Case {
    const char* var_type;
    Value hi;
    bool warns;
  };
  // The first case has no upper bound for x and so needs the default big M; the other two get
  // theirs from the declared bound and must stay silent.
  for (const Case& k : {Case{"int+", Value(), true}, Case{"float+", Value(6000), false}, Case{"int", Value(5000), false}}) {
    Lowering L({{"x", k.var_type, Value(0), k.hi}, {"y", "int", Value(0), Value(3000)}});
    auto& log = module_logger();
    auto h = std::make_shared<logging::ListHandler>();
    log.addHandler(h);
    // Sets the label by which the warning names the constraint, which is checked after the loops.
    L->begin_top_constraint(Value::dict({{"type", "implication_constraint"}, {"label", "big"}}));
    for (const char* aop : {">=", "<"}) {
      for (const char* cop : {"<=", ">"}) {
        // Drops the rows of the previous operator pair, so that each pair is judged by its own
        // rows. The flag columns made earlier remain in the model.
        L->eq = {};
        L->ub = {};
        Value ant = con(aop, nm("x"), num(2500)), cons = con(cop, nm("y"), bin("-", nm("x"), num(1500)));
        auto flag = L->_antecedent_flag(ant, Value::dict());
        L->_consequent_row(flag, cons, cop, Value::dict());
        // The values lie on both sides of the threshold 2500 and far beyond it. An M that is too
        // small would make points such as x = 5000 infeasible although the implication holds
        // there.
        expect_rows_mean(
            L.g(), L.b(), {{"x", {0, 999, 1000, 2499, 2500, 2501, 4000, 5000}}, {"y", {0, 1000, 2499, 2500, 3000}}},
            [&](const auto& p) { return !compare(aop, p.at("x"), 2500) || compare(cop, p.at("y"), p.at("x") - 1500); },
            std::string(k.var_type) + " " + ant.repr());
      }
    }
    // The logger is shared, so the handler is taken off before the next case; the lines it has
    // collected stay readable through h.
    log.removeHandler(h);
    // An unbounded side takes BIG_M_DEFAULT with one warning line for the whole constraint.
    ASSERT_EQ(h->lines.size(), k.warns ? 1u : 0u) << k.var_type;
    if (k.warns) {
      EXPECT_NE(h->lines[0].find("[WARNING] tessel.scipy_matrix_backend: Big-M of constraint big"), std::string::npos);
      EXPECT_NE(h->lines[0].find("BIG_M_DEFAULT = 1000000.0"), std::string::npos);
    }
  }
}

TEST(ImplicationRows, BigMsComeFromTheWholeDifference) {
  // x + y <= 3 with x, y in [0, 10]: the consequent's M is 17 (the whole difference), not 10.
  Lowering L({{"x", "int", Value(0), Value(10)}, {"y", "int", Value(0), Value(10)}, {"w", "int", Value(0), Value(10)}});
  auto flag = L->_antecedent_flag(con(">=", nm("w"), num(5)), Value::dict());
  EXPECT_EQ(L.name(flag), "implication_flag_c0");
  const size_t before = L->ub.rhs.size();
  L->_consequent_row(flag, con("<=", bin("+", nm("x"), nm("y")), num(3)), "<=", Value::dict());
  // Exactly one row: x + y - 3 can be as low as -3, so the consequent is not ruled out and the
  // extra row that holds the flag at 0 is not written.
  ASSERT_EQ(L->ub.rhs.size(), before + 1);
  EXPECT_EQ(L->ub.rhs.back().as_float(), 20.0);  // M_c - k = 17 + 3
  // A stated bound narrows the column: y <= 4 gives M_c = 10 + 4 - 3 = 11.
  L.g().bounds[static_cast<size_t>(L.id("y"))].second = Value(4.0);
  L->_consequent_row(flag, con("<=", bin("+", nm("x"), nm("y")), num(3)), "<=", Value::dict());
  // The right side is M + 3 again, now 11 + 3.
  EXPECT_EQ(L->ub.rhs.back().as_float(), 14.0);
}

TEST(ImplicationRows, FlagsTakeFreeNamesAndCount) {
  // A model column already named like the first flag keeps its name; the flag moves on.
  Lowering L({{"implication_flag_c0", "int", Value(0), Value(5)}, {"x", "int", Value(0), Value(5)}});
  auto f1 = L->_antecedent_flag(con(">=", nm("x"), num(1)), Value::dict());
  auto f2 = L->_antecedent_flag(con("==", nm("x"), num(1)), Value::dict());
  // The search for the first flag starts at 0, which is taken, and ends at 1. The second starts at
  // 1, which the first flag now holds, and ends at 2.
  EXPECT_EQ(L.name(f1), "implication_flag_c1");
  EXPECT_EQ(L.name(f2), "implication_flag_c2");
  // The model's own column keeps its position as well as its name.
  EXPECT_EQ(L.g().var_indices.at("implication_flag_c0"), 0);
  // The flag is no auxiliary of _baux kind: it is not listed in aux_created.
  EXPECT_TRUE(L.g().aux_created->empty());
}

TEST(ImplicationRows, RefusalsKeepTheirMessages) {
  Lowering L({{"x", "int", Value(0), Value(5)}, {"y", "int", Value(0), Value(5)}});
  const Value env = Value::dict();
  struct Case {
    std::function<void()> run;
    const char* message;
  };
  // All cases share one model. Columns that a failed case may leave behind do not matter, since
  // the error message is all that is compared.
  const Case cases[] = {
      {[&] { L->_consequent_row(L.id("x"), con("==", nm("y"), num(1)), "==", env); }, "Equality consequent not yet supported"},
      {[&] { L->_lin_imp(bin("*", nm("x"), nm("y")), env); }, "Unsupported linear expression form in implication"},
      {[&] { L->_lin_imp(Value::dict({{"type", "minl"}}), env); }, "Unsupported linear expression form in implication"},
      {[&] { L->_lin_imp(Value(3), env); }, "Unsupported expression in implication linearization"},
      {[&] { L->_antecedent_flag(con("!=", nm("x"), num(1)), env); }, "Unsupported implication comparison operator"},
      {[&] { L->_antecedent_flag(cmp("<=", nm("x"), num(1)), env); },
       "Implication antecedent must be boolean var == 1 or linear constraint"},
      // A parameter is no column: the row adder names it.
      {[&] { L->_antecedent_flag(con(">=", nm("p"), num(1)), env); }, "Variable 'p' not indexed"},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      // Reached when nothing was thrown; without it a case that is silently accepted would pass.
      ADD_FAILURE() << "no error, expected " << c.message;
    } catch (const SemanticError& e) {
      // Looks for the message as a part of the error text, so that a prefix or suffix around it
      // does not fail the test.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ImplicationForms, LinearFormsOfSides) {
  // x and y are unbounded floats, so these forms must come out without any help from bounds; v is
  // indexed over a range to exercise names that depend on env.
  Lowering L({{"x", "float", Value(), Value()}, {"y", "float", Value(), Value()}},
             {dvar_indexed("v", Value("float"), {dim_range(1, 3)})});
  // Prints the coefficients by column name, followed by the constant, so that a whole form is
  // compared as one string.
  auto show = [&](const ConstraintBuild::LinDiff& d) { return d.coeffs.repr(L.g().var_names) + " " + float_repr(d.constant); };
  const Value env = Value::dict({{"i", 2}});
  EXPECT_EQ(show(L->_lin_imp(bin("-", bin("+", nm("x"), num(2)), nm("y")), env)), "{'x': 1.0, 'y': -1.0} 2.0");
  EXPECT_EQ(show(L->_lin_imp(bin("+", paren(bin("-", nm("x"), num(3))), num(5)), env)), "{'x': 1.0} 2.0");
  // The cancelled column stays in the form with coefficient 0 and is not dropped.
  EXPECT_EQ(show(L->_diff_imp(nm("x"), nm("x"), env)), "{'x': 0.0} 0.0");
  EXPECT_EQ(show(L->_lin_imp(at("v", {ref("i")}), env)), "{'v_2': 1.0} 0.0");
  // A number node that carries no value stands for 0.
  EXPECT_EQ(show(L->_lin_imp(Value::dict({{"type", "number"}}), env)), "{} 0.0");
  // Consequents oriented to "<= 0"; a strict one carries its margin.
  EXPECT_EQ(show(L->_emit_consequent(con(">=", nm("x"), num(5)), ">=", env)), "{'x': -1.0} 5.0");
  // x < 5 reads x - 5 <= 0, and the margin for a continuous column is 0.00001, hence -5 + 0.00001
  // = -4.99999.
  EXPECT_EQ(show(L->_emit_consequent(con("<", nm("x"), num(5)), "<", env)), "{'x': 1.0} -4.99999");
}

TEST(ImplicationForms, StrictConsequentOverIntegersStepsByOne) {
  Lowering L({{"k", "int", Value(0), Value(9)}});
  // Over integers k < 5 is the same as k <= 4, so the margin is 1 and the constant is -5 + 1 = -4.
  ConstraintBuild::LinDiff d = L->_emit_consequent(con("<", nm("k"), num(5)), "<", Value::dict());
  EXPECT_EQ(d.constant, -4.0);
}

TEST(ImplicationNormalization, UnwrapsComparisonsComparedWithTrue) {
  Lowering L({{"x", "int", Value(0), Value(9)}, {"y", "int", Value(0), Value(9)}});
  // A comparison of type "binop", while the result is expected as a "constraint" node: the test
  // covers the change of type along with the unwrapping.
  const Value c = cmp("<=", nm("x"), num(5));
  struct Case {
    Value node;
    bool unwrapped;
  };
  // The refused cases each miss one part of the pattern: a second layer of parentheses, false or 1
  // in place of true, no comparison on either side, an operator other than "==", or no node at
  // all.
  const Case cases[] = {
      {con("==", c, truth(true)), true},
      {con("==", truth(true), paren(c)), true},
      {con("==", paren(paren(c)), truth(true)), false},
      {con("==", c, truth(false)), false},
      {con("==", c, num(1)), false},
      {con("==", truth(true), truth(true)), false},
      {con("!=", c, truth(true)), false},
      {Value(3), false},
  };
  for (const Case& k : cases) {
    Value out = ConstraintBuild::_unwrap_bool_eq_true(k.node);
    if (k.unwrapped) {
      EXPECT_EQ(out.repr(), con("<=", nm("x"), num(5)).repr()) << k.node.repr();
    } else {
      // Accepts the same object or an equal one, since the point is that the content was left
      // alone.
      EXPECT_TRUE(out.is(k.node) || out == k.node) << k.node.repr();
    }
  }
}

TEST(ImplicationNormalization, ConjunctiveAntecedentIsNotAsserted) {
  Lowering L({{"x", "int", Value(0), Value(9)}, {"y", "int", Value(0), Value(9)}, {"z", "int", Value(0), Value(9)}});
  Value conj = land(cmp("<=", nm("x"), num(5)), cmp(">", nm("y"), num(2)));
  Value ant = con("==", paren(conj), truth(true));
  auto [a, c] = L->_normalize_implication_nodes(ant, con(">=", nm("z"), num(1)), Value::dict());
  // Nothing holds on its own: no row, no column.
  EXPECT_TRUE(L->ub.rhs.empty());
  EXPECT_TRUE(L->eq.rhs.empty());
  // Three columns are the three declared variables: normalizing has created neither a flag nor a
  // truth column.
  EXPECT_EQ(L.g().var_names.size(), 3u);
  EXPECT_EQ(model_tree::type_of(a), "and");
  // Lowered as an antecedent, the conjunction holds the consequent only where both conjuncts do.
  auto flag = L->_antecedent_flag(a, Value::dict());
  L->_consequent_row(flag, c, ">=", Value::dict());
  // The ranges straddle each limit, 5 for x, 2 for y and 1 for z, so the points include those
  // where just one of the conjuncts holds and the consequent must not be enforced.
  expect_rows_mean(
      L.g(), L.b(), {{"x", span(3, 7)}, {"y", span(1, 4)}, {"z", span(0, 2)}},
      [](const auto& p) { return !(p.at("x") <= 5 && p.at("y") > 2) || p.at("z") >= 1; }, "conjunctive antecedent");
  // Conjunctions nested in parentheses count all their conjuncts.
  Lowering M({{"x", "int", Value(0), Value(4)}, {"y", "int", Value(0), Value(4)}, {"z", "int", Value(0), Value(4)}});
  // Three conjuncts, two of them inside a nested pair of parentheses. Had the inner conjunction
  // been counted as one, the right side of the flag row would be wrong. It also shows that "!=" is
  // accepted inside a conjunction.
  auto f2 = M->_antecedent_flag(land(cmp(">=", nm("x"), num(1)), paren(land(cmp("<=", nm("y"), num(2)), cmp("!=", nm("z"), num(3))))),
                                Value::dict());
  M->_consequent_row(f2, con("<=", nm("x"), nm("y")), "<=", Value::dict());
  expect_rows_mean(
      M.g(), M.b(), {{"x", span(0, 4)}, {"y", span(0, 4)}, {"z", span(0, 4)}},
      [](const auto& p) { return !(p.at("x") >= 1 && p.at("y") <= 2 && p.at("z") != 3) || p.at("x") <= p.at("y"); },
      "nested conjunction");
  // A conjunct that is no comparison leaves the antecedent as written.
  Value other = con("==", land(cmp("<=", nm("x"), num(5)), nm("y")), truth(true));
  // Checks for the very same node, not an equal copy: the bare y keeps the whole conjunction from
  // being taken out of its comparison with true.
  EXPECT_TRUE(L->_normalize_implication_nodes(other, c, Value::dict()).first.is(other));
}

TEST(SingleVariablePatterns, Recognisers) {
  // The one node is shared by all cases, so that is(x) below can tell that a recogniser returned
  // the variable itself and not a rebuilt node.
  const Value x = nm("x");
  struct Case {
    Value node;
    bool eq_one, eq_zero, gt_zero;
  };
  // The number 1e-13 shows the two notions of zero side by side: "x == 1e-13" is not a match for
  // zero, since equality is exact, but "1e-13 < x" counts as x above zero because of the
  // tolerance.
  const Case cases[] = {
      {con("==", x, num(1)), true, false, false},
      {con("==", num(1.0), x), true, false, false},
      {con("==", x, num(0)), false, true, false},
      {con("==", num(-0.0), x), false, true, false},
      {con("==", x, num(1e-13)), false, false, false},
      {con("==", x, num(2)), false, false, false},
      {con("==", x, nm("y")), false, false, false},
      {con("<=", x, num(1)), false, false, false},
      {cmp("==", x, num(1)), false, false, false},
      {con("==", paren(x), num(1)), false, false, false},
      {con(">", x, num(0)), false, false, true},
      {con("<", num(1e-13), x), false, false, true},
      // x >= 0 holds at x = 0: it is no "x above zero".
      {con(">=", x, num(0)), false, false, false},
      {con("<=", num(0), x), false, false, false},
      {con(">", x, num(0.001)), false, false, false},
      {con("<", x, num(0)), false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.node.repr());
    EXPECT_EQ(ConstraintBuild::_is_var_eq_one(k.node).is(x), k.eq_one);
    // For the value 1 the general recogniser must agree with _is_var_eq_one on all cases, so both
    // are held to the same column of the table.
    EXPECT_EQ(ConstraintBuild::_extract_var_eq_val(k.node, 1).is(x), k.eq_one);
    EXPECT_EQ(ConstraintBuild::_extract_var_eq_val(k.node, 0).is(x), k.eq_zero);
    EXPECT_EQ(ConstraintBuild::_is_single_var_gt_zero(k.node).is(x), k.gt_zero);
  }
  for (const Value& v : {num(0), num(0.0), num(-1e-13)}) EXPECT_TRUE(ConstraintBuild::_is_zero_number(v)) << v.repr();
  // 1e-12 sits on the far side of the tolerance. The others are not number nodes: a parenthesized
  // zero, a bare Value(0) and an empty Value.
  for (const Value& v : {num(1e-12), paren(num(0)), Value(0), Value()}) EXPECT_FALSE(ConstraintBuild::_is_zero_number(v)) << v.repr();
}

}  // namespace
}  // namespace tessel::scipy
