// The expression evaluator: every node kind, its results and its refusals.
#include "tessel/scipy_matrix_backend/evaluation/expression_evaluator.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tessel/scipy_matrix_backend/evaluation/evaluator_test_support.h"

namespace tessel::scipy {
namespace {

using namespace evtest;

// x, y scalar columns; v[1..3] columns v_1..v_3; parameter c over 1..3 = [10, 20, 30].
struct EvalTest : ::testing::Test {
  Gen f;
  // SetUp fills in the declarations and data before it registers the columns. List data lines up
  // with the declared range by position, so c at index 1 is 10 and c at index 3 is 30.
  void SetUp() override {
    f.decls = Value::list({decl("dvar", "x"), decl("dvar", "y"), decl("dvar_indexed", "v", {dim_range(1, 3)}),
                           decl("parameter_external_indexed", "c", {dim_range(1, 3)}), decl("parameter_external", "n")});
    f.data = Value::dict({{"c", Value::list({10, 20, 30})}, {"n", 3}});
    // Results report coefficients under these names, so v at index 2 has to appear here as v_2 for
    // the sums over v to find their columns.
    f.columns({"x", "y", "v_1", "v_2", "v_3"});
  }
  Value x() { return nm("x"); }
  Value y() { return nm("y"); }
};

// One row of a table test. The node is built by a function that runs when the loop reaches the
// row, so a lambda can use the fixture's x() and y() through its captured this.
struct Case {
  const char* what;
  std::function<Value()> expr;
  const char* expected;  // show() of the result
  // Selects ev_build instead of ev. Comparisons and logic over variables give a text in that mode
  // and are refused outside it, so a row with such an operand needs true here.
  bool during_build = false;
};

// The table fixes numeric details that an innocent rewrite would change. Division multiplies by
// the reciprocal: 3 / 5 is 3 * 0.2 = 0.6000000000000001, where a direct division prints 0.6. A
// divisor of 1e-12 still passes, and truth tests use no tolerance, so 1e-12 counts as true while
// -0.0 counts as false.
TEST_F(EvalTest, GroundAndLinearResults) {
  // When an operand is not a number, the result is a text built from the constant parts of both
  // sides. The variable x has constant part 0.0, so x <= 3 becomes '(0.0) <= (3.0)' and x == y
  // becomes '(0.0) == (0.0)'. A column also stays in the result when its coefficient cancels: x -
  // x is {'x': 0.0}, not an empty mapping.
  const std::vector<Case> cases = {
      {"int becomes real", [] { return num(3); }, "({}, 3.0)"},
      {"real stays", [] { return num(2.5); }, "({}, 2.5)"},
      {"boolean true", [] { return boolean(true); }, "({}, 1.0)"},
      {"boolean without value", [] { return node({{"type", "boolean_literal"}}); }, "({}, 0.0)"},
      {"parentheses", [] { return paren(num(4)); }, "({}, 4.0)"},
      {"index literal keeps int", [] { return lit(2); }, "({}, 2)"},
      {"string literal", [] { return text("A"); }, "({}, 'A')"},
      {"constraint without sides", [] { return node({{"type", "constraint"}, {"op", "<="}}); }, "({}, 0.0)"},
      {"constraint operand", [] { return node({{"type", "constraint"}, {"op", ">="}, {"left", num(3)}, {"right", num(1)}}); },
       "({}, 1.0)"},
      {"constraint operand over a variable", [this] { return node({{"type", "constraint"}, {"op", "<="}, {"left", x()}, {"right", num(1)}}); },
       "({}, '(0.0) <= (1.0)')", true},
      {"x + x", [this] { return bin("+", x(), x()); }, "({'x': 2.0}, 0.0)"},
      {"x - x keeps the column", [this] { return bin("-", x(), x()); }, "({'x': 0.0}, 0.0)"},
      {"(x + 2) - y", [this] { return bin("-", paren(bin("+", x(), num(2))), y()); }, "({'x': 1.0, 'y': -1.0}, 2.0)"},
      {"2 + 3 is real", [] { return bin("+", num(2), num(3)); }, "({}, 5.0)"},
      {"double arithmetic", [] { return bin("+", num(0.1), num(0.2)); }, "({}, 0.30000000000000004)"},
      {"truth plus one", [] { return bin("+", paren(bin("==", num(2), num(2))), num(1)); }, "({}, 2.0)"},
      {"number plus text", [] { return bin("+", num(2.0), text("b")); }, "({}, '(2.0) + (b)')"},
      {"text minus number", [] { return bin("-", text("a"), num(1)); }, "({}, '(a) - (1.0)')"},
      {"tuple plus number", [] { return bin("+", tup({num(1), num(2)}), num(3)); }, "({}, '((1.0, 2.0)) + (3.0)')"},
      {"x + text keeps x", [this] { return bin("+", x(), text("t")); }, "({'x': 1.0}, '(0.0) + (t)')"},
      {"2 * 3", [] { return bin("*", num(2.0), num(3)); }, "({}, 6.0)"},
      {"x * 0 keeps x", [this] { return bin("*", x(), num(0.0)); }, "({'x': 0.0}, 0.0)"},
      {"(-2x + 1) * 0.0", [this] { return bin("*", paren(bin("+", bin("*", num(-2.0), x()), num(1.0))), num(0.0)); },
       "({'x': -0.0}, 0.0)"},
      {"3 * (2x + y + 1)", [this] { return bin("*", num(3.0), paren(bin("+", bin("+", bin("*", num(2), x()), y()), num(1)))); },
       "({'x': 6.0, 'y': 3.0}, 3.0)"},
      {"text * number", [] { return bin("*", text("t"), num(2)); }, "({}, '(t) * (2.0)')"},
      {"true * 4", [] { return bin("*", boolean(true), num(4.0)); }, "({}, 4.0)"},
      {"(2x + 1) / 4", [this] { return bin("/", paren(bin("+", bin("*", num(2), x()), num(1))), num(4.0)); },
       "({'x': 0.5}, 0.25)"},
      {"3 / 5 by reciprocal", [] { return bin("/", num(3.0), num(5.0)); }, "({}, 0.6000000000000001)"},
      {"1 / 1e-12 passes", [] { return bin("/", num(1.0), num(1e-12)); }, "({}, 1000000000000.0)"},
      {"1 / true", [] { return bin("/", num(3), boolean(true)); }, "({}, 3.0)"},
      {"text / 0 stays text", [] { return bin("/", text("t"), num(0.0)); }, "({}, '(t) / (0.0)')"},
      {"negation", [this] { return neg(paren(bin("+", bin("-", x(), bin("*", num(2.5), y())), num(4.0)))); },
       "({'x': -1.0, 'y': 2.5}, -4.0)"},
      {"negated zero", [] { return neg(num(0.0)); }, "({}, -0.0)"},
      {"negated int", [] { return neg(num(3)); }, "({}, -3.0)"},
      {"negated truth", [] { return neg(boolean(true)); }, "({}, -1.0)"},
      {"negated text", [] { return neg(text("a + b")); }, "({}, '-(a + b)')"},
      {"twice negated text", [] { return neg(neg(text("t"))); }, "({}, '-(-(t))')"},
      {"negated tuple", [] { return neg(tup({num(1), num(2)})); }, "({}, '-((1.0, 2.0))')"},
      {"3 < 4", [] { return bin("<", num(3), num(4)); }, "({}, 1.0)"},
      {"4 <= 4.0", [] { return bin("<=", num(4), num(4.0)); }, "({}, 1.0)"},
      {"5 > 5", [] { return bin(">", num(5), num(5)); }, "({}, 0.0)"},
      {"true >= 1", [] { return bin(">=", boolean(true), num(1)); }, "({}, 1.0)"},
      {"1 != 1.0", [] { return bin("!=", num(1), num(1.0)); }, "({}, 0.0)"},
      {"2 != 3", [] { return bin("!=", num(2), num(3)); }, "({}, 1.0)"},
      {"(2 == 2) != 1", [] { return bin("!=", paren(bin("==", num(2), num(2))), num(1)); }, "({}, 0.0)"},
      {"no tolerance", [] { return bin("!=", bin("+", num(0.1), num(0.2)), num(0.3)); }, "({}, 1.0)"},
      {"nan orders false", [] { return bin("<", num(NAN), num(1)); }, "({}, 0.0)"},
      {"nan differs", [] { return bin("!=", num(NAN), num(NAN)); }, "({}, 1.0)"},
      {"texts differ", [] { return bin("!=", text("a"), text("b")); }, "({}, 1.0)"},
      {"texts alike", [] { return bin("!=", text("a"), text("a")); }, "({}, 0.0)"},
      {"2 == 2.0", [] { return bin("==", num(2), num(2.0)); }, "({}, 1.0)"},
      {"1 == true", [] { return bin("==", num(1), boolean(true)); }, "({}, 1.0)"},
      {"3 == 4", [] { return bin("==", num(3), num(4)); }, "({}, 0.0)"},
      {"not 0", [] { return not_(num(0)); }, "({}, 1.0)"},
      {"not 2.5", [] { return not_(num(2.5)); }, "({}, 0.0)"},
      {"not 1e-12", [] { return not_(num(1e-12)); }, "({}, 0.0)"},
      {"not false", [] { return not_(boolean(false)); }, "({}, 1.0)"},
      {"not tuple", [] { return not_(tup({num(1)})); }, "({}, 0.0)"},
      {"not empty tuple", [] { return not_(tup({})); }, "({}, 1.0)"},
      {"1 and 0", [] { return and_(num(1), num(0)); }, "({}, 0.0)"},
      {"2 and 3", [] { return and_(num(2), num(3)); }, "({}, 1.0)"},
      {"0 or 0.0", [] { return or_(num(0), num(0.0)); }, "({}, 0.0)"},
      {"0 or -1", [] { return or_(num(0), num(-1)); }, "({}, 1.0)"},
      {"nan is true", [] { return and_(num(NAN), num(1)); }, "({}, 1.0)"},
      {"1 implies 0", [] { return implies(num(1), num(0)); }, "({}, 0.0)"},
      {"0 implies 0", [] { return implies(num(0), num(0)); }, "({}, 1.0)"},
      {"condition true", [] { return cond(bin(">", num(2), num(1)), num(10), num(20)); }, "({}, 10.0)"},
      {"condition -0.0", [] { return cond(num(-0.0), num(10), num(20)); }, "({}, 20.0)"},
      {"condition 1e-12", [] { return cond(num(1e-12), num(10), num(20)); }, "({}, 10.0)"},
      {"else not needed", [] { return node({{"type", "conditional"}, {"condition", num(1)}, {"then", num(7)}}); }, "({}, 7.0)"},
      {"minl", [] { return minl({num(3), num(1), num(2)}); }, "({}, 1.0)"},
      {"maxl", [] { return maxl({num(3), num(1), num(2)}); }, "({}, 3.0)"},
      {"minl is real", [] { return minl({num(2), num(3)}); }, "({}, 2.0)"},
      {"minl of truth", [] { return minl({boolean(true), num(0.5)}); }, "({}, 0.5)"},
      {"maxl of truth", [] { return maxl({boolean(true), num(0.5)}); }, "({}, 1.0)"},
      {"numeric text", [] { return minl({text("2.5"), text(" 7 ")}); }, "({}, 2.5)"},
      {"underscored text", [] { return maxl({text("1_000"), num(3)}); }, "({}, 1000.0)"},
      {"first of equal zeros", [] { return minl({num(0.0), num(-0.0)}); }, "({}, 0.0)"},
      {"first of equal zeros 2", [] { return minl({num(-0.0), num(0.0)}); }, "({}, -0.0)"},
      {"comparison text during build", [this] { return bin("<=", x(), num(3)); }, "({}, '(0.0) <= (3.0)')", true},
      {"texts order during build", [] { return bin("<", text("a"), text("b")); }, "({}, '(a) < (b)')", true},
      {"equal tuples", [] { return bin("!=", tup({num(1)}), tup({num(1)})); }, "({}, 0.0)", true},
      {"tuples differing in a field", [] { return bin("!=", tup({text("a"), num(1)}), tup({text("a"), num(2)})); }, "({}, 1.0)", true},
      {"not of variable", [this] { return not_(x()); }, "({}, '!(0.0)')", true},
      {"and of variable", [this] { return and_(x(), num(1)); }, "({}, '(0.0) && (1.0)')", true},
      {"texts nest", [this] { return or_(bin("<=", x(), num(3)), bin(">", num(1), num(2))); },
       "({}, '((0.0) <= (3.0)) || (0.0)')", true},
      {"equal texts during build", [] { return bin("==", text("a"), text("a")); }, "({}, 1.0)", true},
      {"x == y stays symbolic", [this] { return bin("==", x(), y()); }, "({}, '(0.0) == (0.0)')", true},
      {"symbolic texts != stay symbolic",
       [this] { return bin("!=", paren(bin("<=", x(), num(3))), paren(bin("<=", y(), num(3)))); },
       "({}, '((0.0) <= (3.0)) != ((0.0) <= (3.0))')", true},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so the trace is what tells a reader which row failed.
    SCOPED_TRACE(c.what);
    LinearForm r = c.during_build ? f.ev_build(c.expr()) : f.ev(c.expr());
    // Comparing the printed form is stricter than comparing numbers: it tells 2 from 2.0, 0.0 from
    // -0.0, and a column with coefficient 0.0 from an absent one.
    EXPECT_EQ(show(r), c.expected);
  }
}

// The counterpart of Case for expressions that must be refused: the row holds the full message of
// the SemanticError in place of a printed result.
struct ErrCase {
  const char* what;
  std::function<Value()> expr;
  const char* message;  // SemanticError message
  bool during_build = false;
};

// Refusal depends on whether a column is present, not on its coefficient. In (x - x) * y the left
// side is {'x': 0.0}, which still counts as a variable, so the product is nonlinear. For the same
// reason x - x == 0 is not ground and minl() rejects x - x.
TEST_F(EvalTest, Refusals) {
  // Logic does not stop early: 0 and x is refused although the 0 alone would decide it, and so is
  // 1 or 'a'. On the division side 1e-13 counts as zero, while the results table accepts 1e-12, so
  // the limit lies between the two or at 1e-12 itself.
  const std::vector<ErrCase> cases = {
      {"missing type", [] { return node({{"value", 1}}); }, "Unsupported expr type: missing or non-string 'type'"},
      {"non-text type", [] { return node({{"type", 7}}); }, "Unsupported expr type: missing or non-string 'type'"},
      {"x * y", [this] { return bin("*", x(), y()); }, "Unsupported nonlinear term type: variable * variable"},
      {"zero-coefficient side still a variable", [this] { return bin("*", bin("-", x(), x()), y()); },
       "Unsupported nonlinear term type: variable * variable"},
      {"1 / x", [this] { return bin("/", num(1), x()); }, "Unsupported nonlinear term type: division by variable"},
      {"x / y", [this] { return bin("/", x(), y()); }, "Unsupported nonlinear term type: division by variable"},
      {"1 / 0", [] { return bin("/", num(1), num(0.0)); }, "Division by zero"},
      {"1 / 1e-13", [] { return bin("/", num(1), num(1e-13)); }, "Division by zero"},
      {"1 / false", [] { return bin("/", num(1), boolean(false)); }, "Division by zero"},
      {"text times a variable", [this] { return bin("*", x(), text("t")); },
       "Unsupported nonlinear term: (0.0) * (t) mixes a non-numeric value with decision variables"},
      {"unknown operator", [] { return bin("%", num(1), num(2)); }, "Unsupported operator in binop: %"},
      {"= is no operator", [] { return bin("=", num(1), num(2)); }, "Unsupported operator in binop: ="},
      {"x <= 3 outside build", [this] { return bin("<=", x(), num(3)); },
       "Non-ground boolean comparison outside constraint build context"},
      {"texts order outside build", [] { return bin("<", text("a"), text("b")); },
       "Non-ground boolean comparison outside constraint build context"},
      {"x == y outside build", [this] { return bin("==", x(), y()); }, "Non-ground boolean == outside constraint build context"},
      {"x - x == 0 outside build", [this] { return bin("==", bin("-", x(), x()), num(0)); },
       "Non-ground boolean == outside constraint build context"},
      {"not x", [this] { return not_(x()); }, "Non-ground boolean NOT outside constraint build context"},
      {"0 and x", [this] { return and_(num(0), x()); }, "Non-ground boolean AND outside constraint build context"},
      {"1 or text", [] { return or_(num(1), text("a")); }, "Non-ground boolean OR outside constraint build context"},
      {"variable condition", [this] { return cond(x(), num(1), num(2)); }, "Unsupported conditional type: non-ground condition"},
      {"constraint operand outside build", [this] { return bin("*", num(2), node({{"type", "constraint"}, {"op", "<="}, {"left", x()}, {"right", num(1)}})); },
       "Non-ground boolean comparison outside constraint build context"},
      {"symbolic condition", [this] { return cond(bin(">=", x(), num(1)), num(1), num(2)); },
       "Unsupported conditional type: non-ground condition", true},
      {"minl()", [] { return minl({}); }, "minl() requires at least one argument"},
      {"maxl without args", [] { return node({{"type", "maxl"}}); }, "maxl() requires at least one argument"},
      {"minl of variable", [this] { return minl({bin("-", x(), x()), num(1)}); }, "Non-ground argument in minl()"},
      {"minl of text", [] { return minl({text("abc")}); }, "Non-numeric argument 'abc' in minl()"},
      {"maxl of symbolic text", [this] { return maxl({bin("<=", x(), num(1))}); },
       "Non-numeric argument '(0.0) <= (1.0)' in maxl()", true},
      {"minl of tuple", [] { return minl({tup({num(1)})}); }, "Unsupported argument type in minl(): <class 'tuple'>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The mode is chosen inside the lambda so that building the node and evaluating it both happen
    // where the error is caught. The returned form is dropped, as only the message matters.
    std::string msg = semantic_message([&] { c.during_build ? f.ev_build(c.expr()) : f.ev(c.expr()); });
    EXPECT_EQ(msg, c.message);
  }
  // Texts of the model and data are ground, outside the constraint build too.
  EXPECT_EQ(show(f.ev(bin("==", text("a"), text("a")))), "({}, 1.0)");
  // Unequal texts give a plain 0.0 here, whereas ordering the same two texts with < is refused
  // outside the build.
  EXPECT_EQ(show(f.ev(bin("==", text("a"), text("b")))), "({}, 0.0)");
}

// Three kinds of failure are kept apart from SemanticError: NotImplementedError for a node type
// the evaluator has no handler for, TypeError for an operand or environment of the wrong kind, and
// KeyError for a node that lacks a required key.
TEST_F(EvalTest, UnknownKindsAreNotSupported) {
  try {
    f.ev(node({{"type", "funcall"}, {"name", "sqrt"}}));
    // Without this line the test would pass when no exception is thrown, since the checks sit in
    // the catch block.
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Expression type 'funcall' is not supported by the SciPy code generator.");
  }
  EXPECT_THROW(f.ev(node({{"type", "unaryop"}, {"op", "-"}})), NotImplementedError);
  EXPECT_THROW(f.ev(node({{"type", "min_agg"}})), NotImplementedError);
  // The right operand is a bare 3 instead of a node, which is a wrong kind of value and not an
  // unsupported expression.
  EXPECT_THROW(f.ev(bin("+", num(1), Value(3))), TypeError);
  // Here the expression is fine and the environment is the wrong kind: it must be a mapping, not
  // the number 3.
  EXPECT_THROW(f.gen()._eval_expr(num(1), Value(3)), TypeError);
  // The missing right side is reported before the unknown operator. With both sides present, the
  // same % gives a SemanticError, so the operands are read first.
  EXPECT_THROW(f.ev(node({{"type", "binop"}, {"op", "%"}, {"left", num(1)}})), KeyError);
}

TEST_F(EvalTest, EqualityReadsTheLoopBindingAndTextForms) {
  // The environment passed as second argument holds the loop bindings: i is 2 there, so the
  // comparison is ground and needs no build mode.
  EXPECT_EQ(show(f.ev(bin("==", nm("i"), num(2)), Value::dict({{"i", 2}}))), "({}, 1.0)");
  // A tuple of the data and a tuple literal compare field by field, numbers by value: (1, 2) is (1.0, 2.0).
  EXPECT_EQ(show(f.ev(bin("==", nm("t"), tup({num(1), num(2)})), Value::dict({{"t", Value::tuple({1, 2})}}))), "({}, 1.0)");
  // The first fields agree and the second ones are 2 and 3, so one differing field is enough to
  // make the tuples unequal.
  EXPECT_EQ(show(f.ev(bin("==", nm("t"), tup({num(1), num(3)})), Value::dict({{"t", Value::tuple({1, 2})}}))), "({}, 0.0)");
}

// An inequality between two truth values cannot be written as a linear form, so the evaluator
// creates a binary column and returns its description in the place of the coefficients, with
// constant 0.0.
TEST_F(EvalTest, BooleanInequalityAddsAFreshBinaryEachTime) {
  // The operands are made with cmp(). The table row that compares two bin() comparisons during the
  // build ends as a text instead, so the two helpers are not interchangeable here.
  Value e = bin("!=", cmp("<=", x(), num(3)), cmp(">=", y(), num(2)));
  EXPECT_EQ(show(f.ev(e)), "({'type': 'aux_var', 'name': 'xor_flag', 'sem_type': 'boolean'}, 0.0)");
  // This second evaluation must not reuse the first column, because its operands differ. The name
  // xor_flag is already taken, which gives the suffix _1. One operand may be a boolean literal.
  EXPECT_EQ(show(f.ev(bin("!=", cmp("<=", x(), num(3)), boolean(true)))),
            "({'type': 'aux_var', 'name': 'xor_flag_1', 'sem_type': 'boolean'}, 0.0)");
  // The new column must also be entered in the generator's index of variables, otherwise a row
  // could not refer to it by name.
  EXPECT_EQ(f.gen().var_indices.count("xor_flag_1"), 1u);
  // A boolean variable is no truth-valued operand: an ordinary comparison (and non-ground here).
  EXPECT_EQ(semantic_message([&] { f.ev(bin("!=", cmp("<=", x(), num(3)), y())); }),
            "Non-ground boolean comparison outside constraint build context");
  // The description of a binary column is not a coefficient mapping, so the inequality is refused
  // as an operand of +.
  EXPECT_THROW(f.ev(bin("+", e, num(1))), SemanticError);
}

// After a handler returns, eval checks the kind of the value. A mapping, a list and a null are all
// refused, and the message names the node type whose handler produced the value.
TEST_F(EvalTest, ResultCheckRefusesKindsOutsideTheSignature) {
  // The data are changed on the generator already in use. The list has one entry, a mapping, which
  // index 1 reads.
  f.gen().data_dict.set("c", Value::list({Value::dict({{"cap", 5}})}));
  EXPECT_EQ(semantic_message([&] { f.ev(at("c", {lit(1)})); }),
            "ExpressionEvaluator.eval: handler for type 'indexed_name' returned tuple with dict value: ({}, {'cap': 5}), "
            "which is not allowed by type signature.");
  // A list bound to a loop name is reported as a non-tuple result, unlike the mapping above, which
  // is reported as a tuple with a dict value.
  EXPECT_EQ(semantic_message([&] { f.ev(nm("l"), Value::dict({{"l", Value::list({1, 2})}})); }),
            "ExpressionEvaluator.eval: handler for type 'name' returned non-tuple result: ({}, [1, 2])");
  EXPECT_EQ(semantic_message([&] { f.ev(nm("z"), Value::dict({{"z", Value()}})); }),
            "ExpressionEvaluator.eval: handler for type 'name' returned non-tuple result: ({}, None)");
}

// A sum evaluates its body once per element of the domain and adds the linear forms, so
// coefficients of the same column accumulate.
TEST_F(EvalTest, SumsOverIterators) {
  Value over_v = sum({iter("i", rs(num(1), num(3)))}, at("v", {ref("i")}));
  EXPECT_EQ(show(f.ev(over_v)), "({'v_1': 1.0, 'v_2': 1.0, 'v_3': 1.0}, 0.0)");
  // The body does not mention i, yet it is added for i = 1, 2 and 3, which gives x the coefficient
  // 3.0.
  EXPECT_EQ(show(f.ev(sum({iter("i", rs(num(1), num(3)))}, x()))), "({'x': 3.0}, 0.0)");
  // An empty domain reads neither the body nor the filter.
  EXPECT_EQ(show(f.ev(sum({iter("i", rs(num(1), num(0)))}, Value()))), "({}, 0.0)");
  // With the range 1..1 there is one element, so the null body is read and fails. The empty range
  // 1..0 just above shows that the same body does no harm when nothing is iterated.
  EXPECT_THROW(f.ev(sum({iter("i", rs(num(1), num(1)))}, Value())), KeyError);
  // Filter i != 2 over c = [10, 20, 30].
  EXPECT_EQ(show(f.ev(sum({iter("i", rs(num(1), num(3)))}, at("c", {ref("i")}), bin("!=", nm("i"), num(2))))),
            "({}, 40.0)");
  // Terms +1 and -1 on one column leave it at 0.0 in its first place.
  Value signs = sum({iter("i", rs(num(1), num(2)))},
                    bin("*", cond(bin("==", nm("i"), num(1)), num(1), num(-1)), x()));
  // For i = 1 the term is +x and for i = 2 it is -x. The sum 1 + -1 is 0.0 and the column stays in
  // the result, as with x - x.
  EXPECT_EQ(show(f.ev(signs)), "({'x': 0.0}, 0.0)");
  // The loop variable hides an outer binding inside the sum only.
  Value env = Value::dict({{"i", 9}});
  // Inside the sum i runs over 1 and 2 and gives 3.0. Had the outer 9 been read, the result would
  // be 18.0.
  EXPECT_EQ(show(f.ev(sum({iter("i", rs(num(1), num(2)))}, nm("i")), env)), "({}, 3.0)");
  // The caller's environment must come back unchanged, because later terms of an enclosing
  // expression may still read its i.
  EXPECT_EQ(env.at("i"), Value(9));
}

TEST_F(EvalTest, SumBoundsSeeEnclosingAndEarlierLoopVariables) {
  // sum(j in 1..i) v[j] under i = 2, and a triangular double sum.
  Value inner = sum({iter("j", rs(num(1), nm("i")))}, at("v", {ref("j")}));
  EXPECT_EQ(show(f.ev(inner, Value::dict({{"i", 2}}))), "({'v_1': 1.0, 'v_2': 1.0}, 0.0)");
  // The bound of j reads i, so the order of the iterators matters. With i = 1, 2, 3 the inner
  // range has 3, 2 and 1 elements, which adds up to 6.
  Value tri = sum({iter("i", rs(num(1), num(3))), iter("j", rs(nm("i"), num(3)))}, num(1));
  EXPECT_EQ(show(f.ev(tri)), "({}, 6.0)");
}

TEST_F(EvalTest, SumTermsAndFiltersThatFailAreErrors) {
  // c has no value at 4: the term is an error, not a silently missing term.
  Value gap = sum({iter("i", rs(num(2), num(4)))}, bin("*", at("c", {ref("i")}), x()));
  EXPECT_EQ(semantic_message([&] { f.ev(gap); }), "Parameter or variable 'c' with indices [4] not found in environment.");
  Value nonlinear = sum({iter("i", rs(num(1), num(2)))}, bin("*", x(), y()));
  EXPECT_EQ(semantic_message([&] { f.ev(nonlinear); }), "Unsupported nonlinear term type: variable * variable");
  // The filter compares x with a number, so whether an element belongs to the sum would depend on
  // the solution.
  Value var_filter = sum({iter("i", rs(num(1), num(2)))}, num(1), bin(">=", x(), num(1)));
  EXPECT_EQ(semantic_message([&] { f.ev(var_filter); }), "Index constraint of a sum may not reference decision variables.");
  // The build mode allows x >= 1 as a text elsewhere, but a filter must give a definite yes or no,
  // so the refusal is the same in both modes.
  EXPECT_EQ(semantic_message([&] { f.ev_build(var_filter); }), "Index constraint of a sum may not reference decision variables.");
  // The domain names a set found neither in the declarations nor in the data. This is an error and
  // is not treated as an empty domain.
  Value bad_range = sum({iter("i", node({{"type", "named_set"}, {"name", "Nowhere"}}))}, num(1));
  EXPECT_EQ(semantic_message([&] { f.ev(bad_range); }), "Not found: range or set 'Nowhere'");
}

// When one term is a text, the running total becomes a text as well and the following terms are
// joined to it from left to right.
TEST_F(EvalTest, SumValuesChainSymbolically) {
  // The middle value is a text between two numbers, so the total starts numeric and changes kind
  // on the way.
  f.data.set("p", Value::list({2, "t", 3}));
  f.decls.append(decl("parameter_external_indexed", "p", {dim_range(1, 3)}));
  // SetUp has already run with the old declarations, so the state built from them is dropped
  // before p is evaluated. No columns are registered again, which is enough because these sums
  // touch none.
  f.g.reset();
  Value s = sum({iter("i", rs(num(1), num(3)))}, at("p", {ref("i")}));
  LinearForm r = f.ev(s);
  // The steps are 2.0, then '(2.0) + (t)', then '((2.0) + (t)) + (3.0)'.
  EXPECT_EQ(show(r), "({}, '((2.0) + (t)) + (3.0)')");
  // The flag marks a text that stands for an unresolved expression. The printed form alone cannot
  // tell it from a text that came from the model or the data.
  EXPECT_TRUE(r.symbolic);
  // Truth values add up as numbers: i != 2 holds for 1 and 3 and fails for 2, so the sum is 2.0.
  Value truths = sum({iter("i", rs(num(1), num(3)))}, bin("!=", nm("i"), num(2)));
  EXPECT_EQ(show(f.ev(truths)), "({}, 2.0)");
}

TEST_F(EvalTest, LoggingTracesEachEvaluation) {
  auto& log = module_logger();
  auto h = std::make_shared<logging::ListHandler>();
  // The logger belongs to the module and is shared by other tests, so its level is saved here and
  // put back after the one evaluation.
  int old = log.level;
  log.setLevel(logging::DEBUG);
  log.addHandler(h);
  f.ev(num(3));
  // The handler is removed before the checks, since a failed ASSERT returns at once and would
  // otherwise leave it attached.
  log.removeHandler(h);
  log.setLevel(old);
  // This is an ASSERT because the lines below index into the list and must not run if it is
  // shorter.
  ASSERT_EQ(h->lines.size(), 3u);
  EXPECT_EQ(h->lines[0], "[DEBUG] tessel.scipy_matrix_backend: [EVAL_ENTRY] type=number, expr={'type': 'number', 'value': 3}, env={}");
  // The trace shows what the handler returned, the int 3, before eval turns it into the real 3.0
  // seen in the results table.
  EXPECT_EQ(h->lines[1], "[DEBUG] tessel.scipy_matrix_backend: [EVAL] Handler for type 'number' returned: ({}, 3) (type: <class 'tuple'>)");
  EXPECT_EQ(h->lines[2],
            "[DEBUG] tessel.scipy_matrix_backend: [EVAL] Handler for type 'number' returned tuple: coef={}, val=3 "
            "(type(val): <class 'int'>)");
}

// ---------------------------------------------------------------- names and indices

struct NamesTest : ::testing::Test {
  Gen f;
  void SetUp() override {
    // The declarations cover different ways to store indexed values: by position in a range or
    // set, by key in a mapping, by tuple, and inline in the declaration itself, as cap does.
    f.decls = Value::list({
        decl("dvar_indexed", "x", {dim_range(1, 3)}),
        decl("typed_set", "Cities"),
        decl("parameter_external_indexed", "demand", {dim_set("Cities")}),
        decl("parameter_external_indexed", "supply", {dim_set("Cities")}),
        decl("parameter_external_indexed", "pair", {dim_set("Cities"), dim_range(1, 3)}),
        node({{"type", "set_of_tuples"}, {"name", "Arcs"}, {"tuple_type", "Arc"}}),
        decl("dvar_indexed", "flow", {dim_set("Arcs")}),
        decl("parameter_external_indexed", "cost", {dim_set("Arcs")}),
        node({{"type", "parameter_inline_indexed"}, {"name", "cap"}, {"dimensions", Value::list({dim_set("Arcs")})},
              {"value", Value::list({5, 7})}}),
        decl("parameter_external_indexed", "rec", {dim_range(1, 1)}),
    });
    // demand is a list in the order of Cities, so 'B' reads the second value, 20. supply is keyed
    // by city name. cost has no entry of its own; its values come from the companion cost__map,
    // keyed by tuple.
    f.data = Value::dict({
        {"Cities", Value::list({"A", "B", "C"})},
        {"demand", Value::list({10, 20, 30})},
        {"supply", Value::dict({{"A", 1}, {"B", 2}})},
        {"pair", Value::list({Value::list({1, 2, 3}), Value::list({4, 5, 6}), Value::list({7, 8, 9})})},
        {"Arcs", Value::list({Value::tuple({1, 2}), Value::tuple({2, 3})})},
        {"cost__map", Value::dict({{Value::tuple({1, 2}), 5}})},
        {"rec", Value::list({Value::dict({{"cap", 5}})})},
        {"t", Value::tuple({1, 2})},
    });
    // The naming differs by index kind: a range index is joined with an underscore, as in x_2,
    // while a tuple index is written in brackets, as in flow[(1, 2)].
    f.columns({"x_1", "x_2", "x_3", "flow[(1, 2)]", "flow[(2, 3)]"});
  }
};

TEST_F(NamesTest, IndexedNames) {
  const std::vector<Case> cases = {
      {"variable", [] { return at("x", {lit(2)}); }, "({'x_2': 1.0}, 0.0)"},
      {"variable by loop", [] { return at("x", {bin("+", ref("i"), lit(1))}); }, "({'x_3': 1.0}, 0.0)"},
      {"text index by position in its set", [] { return at("demand", {text("B")}); }, "({}, 20.0)"},
      {"mapping data keyed by text", [] { return at("supply", {text("B")}); }, "({}, 2.0)"},
      {"set and range dimensions", [] { return at("pair", {text("B"), lit(3)}); }, "({}, 6.0)"},
      {"tuple column", [] { return at("flow", {tup({lit(2), lit(3)})}); }, "({'flow[(2, 3)]': 1.0}, 0.0)"},
      {"tuple column by loop tuple", [] { return at("flow", {ref("a")}); }, "({'flow[(1, 2)]': 1.0}, 0.0)"},
      {"tuple data by companion", [] { return at("cost", {tup({lit(1), lit(2)})}); }, "({}, 5.0)"},
      {"tuple data keys by value", [] { return at("cost", {ref("b")}); }, "({}, 5.0)"},
      {"inline values by set position", [] { return at("cap", {tup({lit(2), lit(3)})}); }, "({}, 7.0)"},
      {"record kept as a list", [] { return at("flow", {ref("lrec")}); }, "({'flow[(2, 3)]': 1.0}, 0.0)"},
      {"name reference reads the loop", [] { return ref("i"); }, "({}, 2.0)"},
      {"name reference of a tuple", [] { return ref("a"); }, "({}, '(1, 2)')"},
      {"unbound name reference", [] { return ref("k"); }, "({}, 'k')"},
  };
  // b holds reals and must still find the key (1, 2), because tuple keys match by value. lrec is a
  // list that must serve as the tuple (2, 3). With i = 2, the index i + 1 picks x_3.
  Value env = Value::dict({{"i", 2}, {"a", Value::tuple({1, 2})}, {"b", Value::tuple({1.0, 2.0})}, {"lrec", Value::list({2, 3})}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(f.ev(c.expr(), env)), c.expected);
  }
}

TEST_F(NamesTest, TextIndicesOverLargeSetsAndPlainTupleKeys) {
  auto& g = f.gen();
  Value cities = Value::list();
  Value vals = Value::list();
  // Forty names with values k * 10 make a wrong position visible in the result: c17 has to give
  // 170.
  for (int k = 0; k < 40; ++k) {
    cities.append(Value("c" + std::to_string(k)));
    vals.append(Value(k * 10));
  }
  g.data_dict.set("Cities", cities);
  g.data_dict.set("demand", vals);
  EXPECT_EQ(show(f.ev(at("demand", {text("c17")}))), "({}, 170.0)");
  EXPECT_EQ(show(f.ev(at("demand", {text("c39")}))), "({}, 390.0)");
  // A replaced set list is indexed afresh.
  Value other = Value::list();
  // The replacement holds the same names in reverse, so c39 now comes first and reads the first
  // value, 0. A position remembered from the old list would give 390 again.
  for (int k = 39; k >= 0; --k) other.append(Value("c" + std::to_string(k)));
  g.data_dict.set("Cities", other);
  EXPECT_EQ(show(f.ev(at("demand", {text("c39")}))), "({}, 0.0)");
  // A text key of a tuple-indexed name tries flow['a'] and then flow[a].
  f.columns({"flow[a]"});
  EXPECT_EQ(show(f.ev(at("flow", {text("a")}))), "({'flow[a]': 1.0}, 0.0)");
  // Once the quoted name is registered, the result uses it. The expected text switches to double
  // quotes around the key because the name itself contains single quotes.
  f.columns({"flow['a']"});
  EXPECT_EQ(show(f.ev(at("flow", {text("a")}))), "({\"flow['a']\": 1.0}, 0.0)");
  // A pair whose first entry is a mapping is taken as an evaluation result, coefficients and
  // value, and is reduced to its value.
  EXPECT_EQ(ExpressionEvaluator::_extract_index_value(Value::tuple({Value::dict(), Value::tuple({1, 2})})).repr(), "(1, 2)");
  // The first entry here is a number, so the pair is an ordinary tuple index and must stay whole.
  EXPECT_EQ(ExpressionEvaluator::_extract_index_value(Value::tuple({1, 2})).repr(), "(1, 2)");
}

TEST_F(NamesTest, MappingDataByIndexTupleOrNestedLevels) {
  Gen h;
  h.decls = Value::list({
      decl("typed_set", "Cities"),
      decl("parameter_external_indexed", "nest", {dim_set("Cities"), dim_set("Cities")}),
      decl("parameter_external_indexed", "flat", {dim_set("Cities"), dim_set("Cities")}),
  });
  h.data = Value::dict({
      {"Cities", Value::list({"A", "B", "C"})},
      {"nest", Value::dict({{"A", Value::dict({{"B", 4}, {"C", Value::dict({{"k", 1}})}})}})},
      {"flat", Value::dict({{Value::tuple({"A", "B"}), 3}})},
  });
  h.columns({"x_1"});
  // This name hides the fixture's f, so the checks below run against the declarations of nest and
  // flat made here.
  Gen& f = h;
  // The lookup descends one level per index, first 'A' and then 'B'.
  EXPECT_EQ(show(f.ev(at("nest", {text("A"), text("B")}))), "({}, 4.0)");
  // Here the whole index tuple ('A', 'B') is a single key, so both shapes of mapping data work for
  // two dimensions.
  EXPECT_EQ(show(f.ev(at("flat", {text("A"), text("B")}))), "({}, 3.0)");
  // A leaf that is no number, and a missing key, are decided as by the general lookup.
  EXPECT_EQ(semantic_message([&] { f.ev(at("nest", {text("A"), text("C")})); }),
            "ExpressionEvaluator.eval: handler for type 'indexed_name' returned tuple with dict value: ({}, {'k': 1}), "
            "which is not allowed by type signature.");
  // 'B' is a member of Cities but has no entry at the first level of nest, so membership in the
  // set is not enough for a value to exist.
  EXPECT_EQ(semantic_message([&] { f.ev(at("nest", {text("B"), text("B")})); }),
            "Parameter or variable 'nest' with indices ['B', 'B'] not found in environment.");
}

TEST_F(NamesTest, IndexedNameRefusals) {
  EXPECT_EQ(semantic_message([&] { f.ev(at("demand", {text("Z")})); }),
            "Parameter or variable 'demand' with indices ['Z'] not found in environment.");
  EXPECT_EQ(semantic_message([&] { f.ev(at("flow", {tup({lit(9), lit(9)})})); }),
            "Not found: tuple-indexed variable or parameter 'flow[(9, 9)]'");
  // Index 4 is outside x's declared range 1..3.
  EXPECT_EQ(semantic_message([&] { f.ev(at("x", {lit(4)})); }), "Index [4] for 'x' is out of declared domain (4 not in [1..3])");
  // tp has data but no declaration. Its key is found, and the refusal concerns the kind of the
  // value, since a tuple is not accepted as a parameter value.
  f.gen().data_dict.set("tp", Value::dict({{"a", Value::tuple({1, 2})}}));
  EXPECT_EQ(semantic_message([&] { f.ev(at("tp", {text("a")})); }),
            "Expected float, str, or dict for parameter value, got <class 'tuple'>: (1, 2)");
}

TEST_F(NamesTest, TheLinkOfATruthValueDifferenceEvaluatesUnderTheCallersMode) {
  auto& g = f.gen();
  std::vector<bool> seen;
  // The recorder replaces the function that ties the new binary column to its two operands, and
  // notes which evaluation mode is in force during the call.
  g._xor_link = [&](ColumnId, const Value&, const Value&, const Value&) {
    seen.push_back(g._entry_mode().allow_symbolic_bool);
  };
  const Value e = bin("!=", cmp("<=", at("x", {lit(1)}), num(1)), cmp(">=", num(1), num(2)));
  f.ev_in(EvalMode{true}, e);
  // One entry means the link ran once, and true means it saw the caller's mode and not the
  // default.
  EXPECT_EQ(seen, std::vector<bool>{true});
  // The mode is held for the duration of the callback, so it must be empty once the evaluation has
  // returned.
  EXPECT_FALSE(g._callback_mode.has_value());
  // The lambda refers to the local vector seen, while the generator outlives this test body, so
  // the callback is cleared before the vector goes away.
  g._xor_link = nullptr;
}

TEST_F(NamesTest, MissingDataIsRefusedInsideOtherNodesToo) {
  // Even in the mode that allows symbolic results, a missing value under a negation must surface
  // as an error and not turn into a text.
  EXPECT_EQ(semantic_message([&] { f.ev_in(EvalMode{true}, neg(paren(at("demand", {text("Z")})))); }),
            "Parameter or variable 'demand' with indices ['Z'] not found in environment.");
}

TEST_F(NamesTest, IndexExpressions) {
  // i is 3 here and 7 in the data, so the cases show that the loop binding wins. The text '3'
  // bound to s stays a text, unlike the data value d3, which becomes the integer 3.
  Value env = Value::dict({{"i", 3}, {"t", Value::tuple({1, "a"})}, {"s", "3"}, {"w", 2.0}});
  auto& dd = f.gen().data_dict;
  dd.set("i", 7);
  dd.set("d2", 2.0);
  dd.set("d3", "3");
  dd.set("dm", " -3 ");
  dd.set("da", "a1");
  // Index values are normalised: a real with an integral value becomes an integer, so 2.0 is 2 and
  // 2.5 stays. Unresolved names turn arithmetic into text, as in '(k + 1)', and so does 2.5 + 1,
  // whose left side is no integer.
  const std::vector<std::pair<Value, const char*>> cases = {
      {ref("i"), "3"},
      {nm("i"), "3"},
      {ref("t"), "(1, 'a')"},
      {ref("s"), "'3'"},
      {ref("w"), "2"},
      {ref("k"), "'k'"},
      {bin("+", ref("k"), lit(1)), "'(k + 1)'"},
      {ref("d2"), "2"},
      {ref("d3"), "3"},
      {ref("dm"), "-3"},
      {ref("da"), "'a1'"},
      {lit(2.0), "2"},
      {lit(2.5), "2.5"},
      {text("3"), "'3'"},
      {node({{"type", "string_literal"}}), "None"},
      {bin("*", lit(2), lit(3)), "6"},
      {bin("+", lit(2.5), lit(1)), "'(2.5 + 1)'"},
      {bin("/", ref("k"), lit(2)), "'(k / 2)'"},
      {neg(lit(2.0)), "-2"},
      {neg(ref("k")), "'-(k)'"},
      {neg(neg(ref("k"))), "'-(-(k))'"},
      {paren(ref("k")), "'k'"},
      {maxl({num(1), num(4.0)}), "4"},
      {tup({ref("i"), tup({lit(2), ref("t")})}), "(3, (2, (1, 'a')))"},
      {node({{"type", "other"}, {"value", 4.0}}), "4"},
      {node({{"type", "other"}, {"name", "da"}}), "'da'"},
  };
  for (const auto& [e, expected] : cases) {
    SCOPED_TRACE(e.repr());
    // The printed form is compared so that the integer 3 and the text '3' count as different.
    EXPECT_EQ(f.idx(e, env).repr(), expected);
  }
  // Division of two integers is refused even when it comes out even, while k / 2 with an
  // unresolved k is kept as a text.
  EXPECT_EQ(semantic_message([&] { f.idx(bin("/", lit(4), lit(2))); }), "Unsupported operator in index: /");
  EXPECT_EQ(semantic_message([&] { f.idx(node({{"type", "funcall"}})); }), "Unsupported index expr type: funcall");
  EXPECT_EQ(semantic_message([&] { f.idx(node({{"op", "+"}})); }), "Unsupported index expr type: None");
  EXPECT_THROW(f.gen()._eval_index_expr(lit(1), Value()), TypeError);
}

TEST_F(NamesTest, TupleLiteralsAndPlainNames) {
  Value env = Value::dict({{"p", Value::tuple({1, 2})}, {"s", "3"}});
  EXPECT_EQ(show(f.ev(tup({}))), "({}, ())");
  // Evaluated as an expression, a tuple literal turns its numbers into reals at both levels. The
  // next check shows that the index path keeps integers.
  EXPECT_EQ(show(f.ev(tup({num(1), tup({num(2), num(3)})}))), "({}, (1.0, (2.0, 3.0)))");
  EXPECT_EQ(f.idx(tup({lit(1), tup({lit(2), lit(3)})})).repr(), "(1, (2, 3))");
  // Truth values keep their kind inside a tuple, although a boolean literal on its own evaluates
  // to 1.0 or 0.0.
  EXPECT_EQ(show(f.ev(tup({boolean(true), node({{"type", "boolean_literal"}})}))), "({}, (True, False))");
  // An element over a variable appears as its constant part, 0.0 for x at 1, and a bare value that
  // is no node is taken as it stands.
  EXPECT_EQ(show(f.ev(tup({at("x", {lit(1)}), Value(7)}))), "({}, (0.0, 7))");
  EXPECT_EQ(semantic_message([&] { f.ev(tup({nm("z")}), Value::dict({{"z", Value()}})); }),
            "ExpressionEvaluator.eval: handler for type 'name' returned non-tuple result: ({}, None)");
  EXPECT_EQ(show(f.ev(nm("p"), env)), "({}, (1, 2))");
  EXPECT_EQ(show(f.ev(nm("s"), env)), "({}, '3')");
}

TEST_F(NamesTest, FieldAccess) {
  // The order of the fields is what links a name to a position: amount is the third, so it reads
  // 10.0 from the tuple bound to r.
  f.tuple_type("Route", {"orig", "dest", "amount"});
  Value env = Value::dict({{"r", Value::tuple({"A", "B", 10.0})}, {"z", Value::tuple({0, ""})}});
  Value typed = nm("r");
  // The type on the name node tells the evaluator which field list to use. Without it the position
  // cannot be worked out from the node.
  typed.set("sem_type", "Route");
  EXPECT_EQ(show(f.ev(field(typed, "amount"), env)), "({}, 10.0)");
  EXPECT_EQ(show(f.ev(field(typed, "orig"), env)), "({}, 'A')");
  // The same value is bound, but the name carries no type, so the access stays the text
  // r['amount'] and is marked symbolic.
  LinearForm untyped = f.ev(field(nm("r"), "amount"), env);
  EXPECT_EQ(show(untyped), "({}, \"r['amount']\")");
  EXPECT_TRUE(untyped.symbolic);
  EXPECT_EQ(show(f.ev(field(typed, "size"), env)), "({}, \"r['size']\")");
  f.tuple_type("Pair", {"a", "b"});
  Value z = nm("z");
  z.set("sem_type", "Pair");
  // Zero and the empty text are real field values, so neither may be mistaken for a missing one.
  EXPECT_EQ(show(f.ev(field(z, "a"), env)), "({}, 0.0)");
  EXPECT_EQ(show(f.ev(field(z, "b"), env)), "({}, '')");
  // A record held as a mapping passes through eval while the access is evaluated.
  EXPECT_EQ(show(f.ev(field(at("rec", {lit(1)}), "cap"))), "({}, 5.0)");
  // r is bound to the number 3, which has no fields, so the access stays symbolic here too.
  EXPECT_EQ(show(f.ev(field(nm("r"), "size"), Value::dict({{"r", 3}}))), "({}, \"r['size']\")");
  EXPECT_EQ(show(f.ev(field(at("x", {lit(1)}), "f"))),
            "({}, \"{'type': 'indexed_name', 'name': 'x', 'dimensions': [{'type': 'number_literal_index', 'value': "
            "1}]}['f']\")");
  // An unresolved record value cannot scale a variable.
  EXPECT_THROW(f.ev(bin("*", field(nm("r"), "cost"), at("x", {lit(1)})), env), SemanticError);
  // As an index the field value is normalised.
  Value fi = node({{"type", "field_access_index"}, {"base", typed}, {"field", "amount"}});
  // The field holds 10.0, and in an index it has to become the integer 10 to match integer keys.
  EXPECT_EQ(f.idx(fi, env).repr(), "10");
}

TEST_F(NamesTest, TupleFieldsOfSumIterators) {
  Gen g2;
  g2.decls = Value::list({node({{"type", "set_of_tuples"}, {"name", "Routes"}, {"tuple_type", "Route"}})});
  g2.gen();
  auto& G = g2.gen();
  // The iterator's type is found from the model: the objective iterates r over Routes, and the
  // declaration of Routes names the tuple type Route.
  G.ast.set("objective", node({{"type", "minimize"},
                               {"expression", sum({iter("r", node({{"type", "named_range"}, {"name", "Routes"}}))}, num(1))}}));
  g2.tuple_type("Route", {"orig", "dest", "amount"});
  ExpressionEvaluator ev(G);
  EXPECT_EQ(ev._find_tuple_type_for_iterator("r"), Value("Route"));
  // r resolves to Route, where dest is the second field, so the second entry of the tuple is
  // returned.
  EXPECT_EQ(show(ev._resolve_tuple_field_access_by_index(nm("r"), "dest", Value::tuple({"A", "B", 7}))), "({}, 'B')");
  EXPECT_EQ(semantic_message([&] { ev._resolve_tuple_field_access_by_index(nm("r"), "cap", Value::tuple({"A", "B", 7})); }),
            "Not found: tuple field 'cap in tuple type Route for value r'");
  // Unknown iterator: the first recorded type of the tuple's length with that field.
  g2.tuple_type("Pair", {"a", "dest"});
  // q is no iterator of the model, so the length decides. The tuple has two entries, which rules
  // out the three fields of Route and leaves Pair, whose dest is second.
  EXPECT_EQ(show(ev._resolve_tuple_field_access_by_index(nm("q"), "dest", Value::tuple({1, 2}))), "({}, 2)");
  EXPECT_EQ(semantic_message([&] { ev._resolve_tuple_field_access_by_index(nm("q"), "zz", Value::tuple({1, 2})); }),
            "Not found: tuple field 'zz in tuple types for value q'");
}

TEST_F(NamesTest, OneEvaluatorPerGenerator) {
  auto& g = f.gen();
  EXPECT_FALSE(g._expr_evaluator);
  // The null environment is rejected before an evaluator is made, which the next check confirms: a
  // failed call leaves the generator as it was.
  EXPECT_THROW(g._eval_index_expr(lit(1), Value()), TypeError);
  EXPECT_FALSE(g._expr_evaluator);
  // The first successful evaluation creates the evaluator and keeps it in the generator.
  g._eval_expr(num(1));
  auto first = g._expr_evaluator.get();
  g._eval_index_expr(lit(1), Value::dict());
  // Expression and index evaluation must share one evaluator, so the pointer taken after the first
  // call has to stay the same.
  EXPECT_EQ(g._expr_evaluator.get(), first);
  EXPECT_EQ(&first->parent, &g);
}

}  // namespace
}  // namespace tessel::scipy
