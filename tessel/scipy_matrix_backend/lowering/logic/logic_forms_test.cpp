// The logical constraint forms, each checked exhaustively: over small domains of the model's
// columns, the rows a constraint lowers to are satisfiable (for some 0/1 values of the columns
// the lowering added) exactly where the constraint holds. Trees are built as the parser builds
// them: statements are constraint nodes, comparisons inside are boolean binops, atoms inside
// && || ! are constraint nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tessel/scipy_matrix_backend/lowering/logic/logic_test_support.h"

namespace tessel::scipy {
namespace {

using namespace logic_testing;
using Point = std::map<std::string, double>;

// Builds the comparison of a variable with a number and marks it boolean, the shape the cases use
// inside &&, || and !. With x, whose domain is 0 to 3, the same node is a real comparison and not
// the column itself, so atom("x", 1) is false at x = 2 although the column is nonzero.
Value atom(const std::string& v, int n) {
  Value c = con("==", nm(v), num(n));
  // The mark is the only thing that separates this node from a plain con("==", ...) statement. The
  // direct-row cases further down build their operands without it, so both shapes go through the
  // lowering.
  c.set("sem_type", "boolean");
  return c;
}
// This is an implication used as an operand, with its sides under left and right.
// form_implies_literal looks for this type on the left of a constraint, so the cases wrap it in
// con("==", ..., tru()) or fls().
Value implies(Value l, Value r) { return Value::dict({{"type", "implies"}, {"left", std::move(l)}, {"right", std::move(r)}}); }
// This is an implication used as a statement. implication_branch reads its sides from the keys
// antecedent and consequent, so the left and right of the operand form above would not serve here.
Value implication(Value ant, Value cons) {
  return Value::dict({{"type", "implication_constraint"}, {"antecedent", std::move(ant)}, {"consequent", std::move(cons)}});
}
// The value is a real boolean and not the number 1, so cases built with tru() and fls() exercise a
// different literal from those that compare with num(1) or num(0).
Value tru() { return Value::dict({{"type", "boolean_literal"}, {"value", true}, {"sem_type", "boolean"}}); }
Value fls() { return Value::dict({{"type", "boolean_literal"}, {"value", false}, {"sem_type", "boolean"}}); }
// The index is a reference by name, so the result has a meaning only inside a sum whose iterator
// binds the same name, as over does.
Value vi(const std::string& var, const std::string& i) { return at(var, {ref(i)}); }
// Sums the body over i from a to b with both ends included: over("i", 1, 3, ...) covers v_1, v_2
// and v_3, the same three columns that count adds up.
Value over(const std::string& i, int a, int b, Value body) { return sum({iter(i, range1(a, b))}, std::move(body)); }

// a, b, c, d boolean; x, y int in [0, 3]; w int in [-2, 2]; v[1..3] int in [0, 3].
struct Fixture {
  // Holds the rows and any columns a lowering adds, which is why the loops below construct a new
  // Fixture for each case.
  Lowering L;
  // The scalar variables get their bounds in the declaration, while the elements of v are declared
  // without any and are bounded in the body. The domains enumerated by the cases have to agree
  // with these bounds, because the lowering uses column bounds: implication_branch, for one,
  // leaves out the second row of y == 0 when the lower bound is at least 0.
  Fixture()
      : L({{"a", "boolean"}, {"b", "boolean"}, {"c", "boolean"}, {"d", "boolean"},
           {"x", "int", Value(0), Value(3)}, {"y", "int", Value(0), Value(3)}, {"w", "int", Value(-2), Value(2)}},
          {dvar_indexed("v", Value("int"), {dim_range(1, 3)})}) {
    // These are the flattened names of v[1], v[2] and v[3]. A change to the declared index range
    // has to be repeated here, in count and in the domain lists.
    for (const char* k : {"v_1", "v_2", "v_3"}) {
      // The reference matters: a copy would take the assignment below and leave the model's own
      // bounds as they were.
      auto& bd = L.g().bounds[static_cast<size_t>(L.id(k))];
      bd = {Value(0), Value(3)};
    }
  }
};

using Domains = std::vector<std::pair<std::string, std::vector<double>>>;
// Both values are listed for a boolean column, so a case that varies it sees the side where its
// condition holds as well as the side where it does not.
const std::vector<double> kBool = {0, 1};

// One constraint together with an independent statement of its meaning. The predicate is written
// directly on column values and not derived from the tree, so an error in the lowering cannot hide
// in both.
struct Case {
  const char* label;
  // A function and not a finished tree, so the node is built when its case runs and no two runs
  // share one.
  std::function<Value()> node;
  // Lists the columns the case varies; the loop pins the others at 0. A column the constraint or
  // predicate depends on has to be listed, or only its value 0 is tried.
  Domains domains;
  // Reads columns with at(), which throws on a name absent from the point, so a misspelt column
  // cannot quietly read as 0.
  std::function<bool(const Point&)> holds;
};

// Adds three truth values as 0 or 1. For v = (2, 0, 3) and the test v >= 2 the result is 2, so the
// weighted case 2 * count >= 4 holds, while v = (2, 0, 1) gives 1 and fails it.
double count(const Point& p, const std::function<bool(double)>& f) {
  return f(p.at("v_1")) + f(p.at("v_2")) + f(p.at("v_3"));
}

// Each case checks both directions: rows that are too loose admit a point where the predicate is
// false, and rows that are too tight lose a point where it is true. Added columns are free in this
// check, so it fixes what the rows mean and not their layout; the direct-row test below fixes the
// layout.
TEST(LogicalForms, RowsHoldExactlyWhereTheConstraintHolds) {
  // Several cases mention only a and still vary b. That also shows that the rows put no condition
  // on a column the constraint does not name.
  const Domains ab = {{"a", kBool}, {"b", kBool}};
  const Domains abc = {{"a", kBool}, {"b", kBool}, {"c", kBool}};
  // Sixteen points, with values on both sides of thresholds such as 2. For x >= 2 the neighbours 1
  // and 2 are both tried, which tells a strict bound from a loose one.
  const Domains xy = {{"x", span(0, 3)}, {"y", span(0, 3)}};
  const Domains xa = {{"x", span(0, 3)}, {"a", kBool}};
  // Sixty-four points, so the counts take every value from 0 to 3 and a relation such as "exactly
  // one" is tested from below and from above.
  const Domains v3 = {{"v_1", span(0, 3)}, {"v_2", span(0, 3)}, {"v_3", span(0, 3)}};
  Domains v3a = v3;
  // Adds the truth value a to the 64 points of v, which gives 128. Each count is then met with the
  // right and the wrong value of a.
  v3a.push_back({"a", kBool});
  // Some cases stand on an edge. For a == 0 => y <= 1 the row y - M*a <= 1 needs M of at least 2,
  // or y = 3 would be lost at a = 1. For a == 0 => w == 0 an upper row alone would admit w = -1,
  // so the lower side needs its own row. In x >= 0 => a == 1 the antecedent holds at x = 0 too, so
  // treating it like x > 0 would wrongly admit a = 0 there.
  const std::vector<Case> cases = {
      // A boolean tree against a literal, and what follows it when it passes the node on.
      {"(a == 1 && b == 0) == false", [] { return con("==", land(atom("a", 1), atom("b", 0)), fls()); }, ab,
       [](const Point& p) { return !(p.at("a") == 1 && p.at("b") == 0); }},
      {"(a == 1 || b == 1) >= 1", [] { return con(">=", lor(atom("a", 1), atom("b", 1)), num(1)); }, ab,
       [](const Point& p) { return p.at("a") == 1 || p.at("b") == 1; }},
      {"(a == 1 || b == 1) != 1", [] { return con("!=", lor(atom("a", 1), atom("b", 1)), num(1)); }, ab,
       [](const Point& p) { return p.at("a") == 0 && p.at("b") == 0; }},
      {"(a == 1 || b == 1) <= 0", [] { return con("<=", lor(atom("a", 1), atom("b", 1)), num(0)); }, ab,
       [](const Point& p) { return p.at("a") == 0 && p.at("b") == 0; }},
      {"!(a == 1) == true", [] { return con("==", lnot(atom("a", 1)), tru()); }, ab,
       [](const Point& p) { return p.at("a") == 0; }},
      // Truth literals and boolean variables as operands.
      {"(a == 1 => true) == true", [] { return con("==", implies(atom("a", 1), tru()), tru()); }, ab,
       [](const Point&) { return true; }},
      {"(a == 1 => false) == true", [] { return con("==", implies(atom("a", 1), fls()), tru()); }, ab,
       [](const Point& p) { return p.at("a") == 0; }},
      {"(a == 1 || false) == true", [] { return con("==", lor(atom("a", 1), fls()), tru()); }, ab,
       [](const Point& p) { return p.at("a") == 1; }},
      {"((a) || (b)) == true", [] { return con("==", lor(paren(nm("a")), paren(nm("b"))), tru()); }, ab,
       [](const Point& p) { return p.at("a") == 1 || p.at("b") == 1; }},
      // A logical expression equal or unequal to a truth value that is no literal.
      {"(a == 1 && b == 1) == c", [] { return con("==", land(atom("a", 1), atom("b", 1)), nm("c")); }, abc,
       [](const Point& p) { return (p.at("a") == 1 && p.at("b") == 1) == (p.at("c") == 1); }},
      {"(a == 0 || b == 0) != c", [] { return con("!=", lor(atom("a", 0), atom("b", 0)), nm("c")); }, abc,
       [](const Point& p) { return (p.at("a") == 0 || p.at("b") == 0) != (p.at("c") == 1); }},
      {"(x >= 2) == (a == 1 || b == 1)", [] { return con("==", cmp(">=", nm("x"), num(2)), lor(atom("a", 1), atom("b", 1))); },
       {{"x", span(0, 3)}, {"a", kBool}, {"b", kBool}},
       [](const Point& p) { return (p.at("x") >= 2) == (p.at("a") == 1 || p.at("b") == 1); }},
      {"(a == 1 || b == 1) == y", [] { return con("==", lor(atom("a", 1), atom("b", 1)), nm("y")); },
       {{"y", span(0, 3)}, {"a", kBool}, {"b", kBool}},
       [](const Point& p) { return p.at("y") == (p.at("a") == 1 || p.at("b") == 1 ? 1 : 0); }},
      // An implication compared with a literal.
      {"(x >= 2 => a == 1) == true", [] { return con("==", implies(cmp(">=", nm("x"), num(2)), atom("a", 1)), tru()); }, xa,
       [](const Point& p) { return p.at("x") < 2 || p.at("a") == 1; }},
      {"(x >= 2 => a == 1) == false", [] { return con("==", implies(cmp(">=", nm("x"), num(2)), atom("a", 1)), fls()); }, xa,
       [](const Point& p) { return p.at("x") >= 2 && p.at("a") == 0; }},
      // Implications between single variables.
      {"a == 0 => y <= 1", [] { return implication(con("==", nm("a"), num(0)), con("<=", nm("y"), num(1))); },
       {{"a", kBool}, {"y", span(0, 3)}}, [](const Point& p) { return p.at("a") == 1 || p.at("y") <= 1; }},
      {"a == 0 => w == 0 (w may be negative)", [] { return implication(con("==", nm("a"), num(0)), con("==", nm("w"), num(0))); },
       {{"a", kBool}, {"w", span(-2, 2)}}, [](const Point& p) { return p.at("a") == 1 || p.at("w") == 0; }},
      {"x > 0 => a == 1", [] { return implication(con(">", nm("x"), num(0)), con("==", nm("a"), num(1))); }, xa,
       [](const Point& p) { return p.at("x") <= 0 || p.at("a") == 1; }},
      {"x >= 0 => a == 1 (holds at x = 0)", [] { return implication(con(">=", nm("x"), num(0)), con("==", nm("a"), num(1))); },
       xa, [](const Point& p) { return p.at("a") == 1; }},
      // Linear antecedents, their boundary, equality antecedents and strict consequents.
      {"x >= 2 => y <= 1", [] { return implication(con(">=", nm("x"), num(2)), con("<=", nm("y"), num(1))); }, xy,
       [](const Point& p) { return p.at("x") < 2 || p.at("y") <= 1; }},
      {"x <= 1 => y >= 2", [] { return implication(con("<=", nm("x"), num(1)), con(">=", nm("y"), num(2))); }, xy,
       [](const Point& p) { return p.at("x") > 1 || p.at("y") >= 2; }},
      {"x == 2 => y >= 2", [] { return implication(con("==", nm("x"), num(2)), con(">=", nm("y"), num(2))); }, xy,
       [](const Point& p) { return p.at("x") != 2 || p.at("y") >= 2; }},
      {"x < 2 => y > 1", [] { return implication(con("<", nm("x"), num(2)), con(">", nm("y"), num(1))); }, xy,
       [](const Point& p) { return p.at("x") >= 2 || p.at("y") > 1; }},
      {"x + y >= 4 => x - y < 1", [] {
         // Both sides have two variables. At x = 3, y = 1 the sum reaches 4 and the difference is
         // 2, so the point must be cut; at x = 2, y = 2 the difference is 0 and it must stay. At x
         // = 3, y = 0 the sum is 3 and the difference of 3 is allowed.
         return implication(con(">=", bin("+", nm("x"), nm("y")), num(4)), con("<", bin("-", nm("x"), nm("y")), num(1)));
       }, xy, [](const Point& p) { return p.at("x") + p.at("y") < 4 || p.at("x") - p.at("y") < 1; }},
      {"2 * x >= 4 => -y >= -1", [] {
         // A coefficient on the left and a negated variable on the right: -y >= -1 means y <= 1.
         // At x = 2 the antecedent holds with equality, so y = 1 must remain and y = 2 must go.
         return implication(con(">=", bin("*", num(2), nm("x")), num(4)), con(">=", neg(nm("y")), num(-1)));
       }, xy, [](const Point& p) { return 2 * p.at("x") < 4 || p.at("y") <= 1; }},
      // A boolean variable equal to 1 as antecedent, binary and not.
      {"a == 1 => b >= 1", [] { return implication(con("==", nm("a"), num(1)), con(">=", nm("b"), num(1))); }, ab,
       [](const Point& p) { return p.at("a") == 0 || p.at("b") == 1; }},
      {"a == 1 => b <= 0", [] { return implication(con("==", nm("a"), num(1)), con("<=", nm("b"), num(0))); }, ab,
       [](const Point& p) { return p.at("a") == 0 || p.at("b") == 0; }},
      {"a == 1 => x <= 1", [] { return implication(con("==", nm("a"), num(1)), con("<=", nm("x"), num(1))); }, xa,
       [](const Point& p) { return p.at("a") == 0 || p.at("x") <= 1; }},
      {"x == 1 => y >= 2 (x not binary)", [] { return implication(con("==", nm("x"), num(1)), con(">=", nm("y"), num(2))); },
       xy, [](const Point& p) { return p.at("x") != 1 || p.at("y") >= 2; }},
      // Boolean sides: a conjunctive antecedent stays conditional; a disjunctive consequent.
      {"(x >= 1 && y <= 1) => a >= 1", [] {
         // Only where both comparisons hold is a forced: x = 1, y = 1 needs a = 1, while x = 0
         // leaves a free. Lowering the conjunction as constraints in their own right would remove
         // x = 0 altogether.
         return implication(land(cmp(">=", nm("x"), num(1)), cmp("<=", nm("y"), num(1))), con(">=", nm("a"), num(1)));
       }, {{"x", span(0, 3)}, {"y", span(0, 3)}, {"a", kBool}},
       [](const Point& p) { return !(p.at("x") >= 1 && p.at("y") <= 1) || p.at("a") == 1; }},
      {"x >= 2 => (a == 1 || b == 1)", [] { return implication(con(">=", nm("x"), num(2)), lor(atom("a", 1), atom("b", 1))); },
       {{"x", span(0, 3)}, {"a", kBool}, {"b", kBool}},
       [](const Point& p) { return p.at("x") < 2 || p.at("a") == 1 || p.at("b") == 1; }},
      // Weighted sums of truth values; a strict bound takes the next whole number.
      {"sum(i in 1..3) 2 * (v[i] >= 2) >= 4", [] { return con(">=", over("i", 1, 3, bin("*", num(2), cmp(">=", vi("v", "i"), num(2)))), num(4)); },
       v3, [](const Point& p) { return 2 * count(p, [](double v) { return v >= 2; }) >= 4; }},
      {"sum(i in 1..3) 2 * (v[i] >= 2) > 2", [] { return con(">", over("i", 1, 3, bin("*", num(2), cmp(">=", vi("v", "i"), num(2)))), num(2)); },
       v3, [](const Point& p) { return 2 * count(p, [](double v) { return v >= 2; }) > 2; }},
      {"sum(i in 1..3) 3 * (v[i] <= 1) < 6", [] { return con("<", over("i", 1, 3, bin("*", num(3), cmp("<=", vi("v", "i"), num(1)))), num(6)); },
       v3, [](const Point& p) { return 3 * count(p, [](double v) { return v <= 1; }) < 6; }},
      // Counts of comparisons honour the counted operator and the relation, "exactly" included.
      {"sum(i in 1..3) (v[i] <= 1) >= 2", [] { return con(">=", over("i", 1, 3, cmp("<=", vi("v", "i"), num(1))), num(2)); },
       v3, [](const Point& p) { return count(p, [](double v) { return v <= 1; }) >= 2; }},
      {"sum(i in 1..3) (v[i] >= 2) == 1", [] { return con("==", over("i", 1, 3, cmp(">=", vi("v", "i"), num(2))), num(1)); },
       v3, [](const Point& p) { return count(p, [](double v) { return v >= 2; }) == 1; }},
      {"sum(i in 1..3) (v[i] > 1) < 2", [] { return con("<", over("i", 1, 3, cmp(">", vi("v", "i"), num(1))), num(2)); },
       v3, [](const Point& p) { return count(p, [](double v) { return v > 1; }) < 2; }},
      {"sum(i in 1..3) (v[i] == 2) <= 1", [] { return con("<=", over("i", 1, 3, cmp("==", vi("v", "i"), num(2))), num(1)); },
       v3, [](const Point& p) { return count(p, [](double v) { return v == 2; }) <= 1; }},
      {"sum(i in 1..3) (v[i] < 3) > 1", [] { return con(">", over("i", 1, 3, cmp("<", vi("v", "i"), num(3))), num(1)); },
       v3, [](const Point& p) { return count(p, [](double v) { return v < 3; }) > 1; }},
      // A boolean variable equal to a count threshold, either side.
      {"a == (sum(i in 1..3) (v[i] >= 2) >= 2)", [] {
         // The equality binds both ways. With v = (2, 3, 0) the count is 2 and a must be 1; with v
         // = (2, 0, 0) it is 1 and a must be 0.
         return con("==", nm("a"), cmp(">=", over("i", 1, 3, cmp(">=", vi("v", "i"), num(2))), num(2)));
       }, v3a, [](const Point& p) { return p.at("a") == (count(p, [](double v) { return v >= 2; }) >= 2); }},
      {"(sum(i in 1..3) (v[i] <= 0) > 0) == a", [] {
         // The mirrored form, with the count on the left and a strict threshold. One zero among
         // the three is enough: v = (0, 1, 1) needs a = 1, and v = (1, 1, 1) needs a = 0.
         return con("==", cmp(">", over("i", 1, 3, cmp("<=", vi("v", "i"), num(0))), num(0)), nm("a"));
       }, v3a, [](const Point& p) { return p.at("a") == (count(p, [](double v) { return v <= 0; }) > 0); }},
      // Relations between truth values.
      {"(x <= 1) == false", [] { return con("==", cmp("<=", nm("x"), num(1)), fls()); }, {{"x", span(0, 3)}},
       [](const Point& p) { return p.at("x") > 1; }},
      {"(x <= 1) == true", [] { return con("==", cmp("<=", nm("x"), num(1)), tru()); }, {{"x", span(0, 3)}},
       [](const Point& p) { return p.at("x") <= 1; }},
      {"a != b", [] { return con("!=", nm("a"), nm("b")); }, ab, [](const Point& p) { return p.at("a") != p.at("b"); }},
      {"a != a has no solution", [] { return con("!=", nm("a"), nm("a")); }, {{"a", kBool}}, [](const Point&) { return false; }},
      {"1 != a", [] { return con("!=", num(1), nm("a")); }, {{"a", kBool}}, [](const Point& p) { return p.at("a") == 0; }},
      {"x != 2", [] { return con("!=", nm("x"), num(2)); }, {{"x", span(0, 3)}}, [](const Point& p) { return p.at("x") != 2; }},
      {"x != x has no solution", [] { return con("!=", nm("x"), nm("x")); }, {{"x", span(0, 3)}}, [](const Point&) { return false; }},
      {"(a == 1) != (b == 1)", [] { return con("!=", atom("a", 1), atom("b", 1)); }, ab,
       [](const Point& p) { return p.at("a") != p.at("b"); }},
      {"(x >= 2) != (y >= 2)", [] { return con("!=", cmp(">=", nm("x"), num(2)), cmp(">=", nm("y"), num(2))); }, xy,
       [](const Point& p) { return (p.at("x") >= 2) != (p.at("y") >= 2); }},
      {"((x >= 2) != (y >= 2)) + a >= 2", [] {
         // A difference of truth values is used as a number in a sum. Reaching 2 takes both
         // addends: x = 3, y = 0, a = 1 gives 1 + 1, while x = 3, y = 3, a = 1 gives 0 + 1 and
         // fails.
         return con(">=", bin("+", cmp("!=", cmp(">=", nm("x"), num(2)), cmp(">=", nm("y"), num(2))), nm("a")), num(2));
       }, {{"x", span(0, 3)}, {"y", span(0, 3)}, {"a", kBool}},
       [](const Point& p) { return ((p.at("x") >= 2) != (p.at("y") >= 2)) && p.at("a") == 1; }},
      {"!(x <= 1) == true", [] { return con("==", lnot(cmp("<=", nm("x"), num(1))), tru()); }, {{"x", span(0, 3)}},
       [](const Point& p) { return p.at("x") > 1; }},
      {"!(x < 2) == true", [] { return con("==", lnot(cmp("<", nm("x"), num(2))), tru()); }, {{"x", span(0, 3)}},
       [](const Point& p) { return p.at("x") >= 2; }},
      {"!(x == 2) == true", [] { return con("==", lnot(cmp("==", nm("x"), num(2))), tru()); }, {{"x", span(0, 3)}},
       [](const Point& p) { return p.at("x") != 2; }},
      {"!(x >= 1 && y >= 1) == true", [] {
         // The negation covers the conjunction as a whole, so one false side is enough. Of the 16
         // points, the 7 with x = 0 or y = 0 remain; negating both sides separately would leave
         // only x = 0, y = 0.
         return con("==", lnot(land(cmp(">=", nm("x"), num(1)), cmp(">=", nm("y"), num(1)))), tru());
       }, xy, [](const Point& p) { return !(p.at("x") >= 1 && p.at("y") >= 1); }},
      // Binary variables equal or related to truth values.
      {"a == (x >= 2)", [] { return con("==", nm("a"), cmp(">=", nm("x"), num(2))); }, xa,
       [](const Point& p) { return p.at("a") == (p.at("x") >= 2); }},
      {"(x == 1) == a", [] { return con("==", cmp("==", nm("x"), num(1)), nm("a")); }, xa,
       [](const Point& p) { return p.at("a") == (p.at("x") == 1); }},
      {"a == (b + c + d >= 2)", [] {
         // The right side is a nested constraint node and not a boolean binop, which the lowering
         // has to accept as a truth value too. The rows it gives are spelled out in the direct-row
         // test.
         return con("==", nm("a"), con(">=", bin("+", bin("+", nm("b"), nm("c")), nm("d")), num(2)));
       }, {{"a", kBool}, {"b", kBool}, {"c", kBool}, {"d", kBool}},
       [](const Point& p) { return p.at("a") == (p.at("b") + p.at("c") + p.at("d") >= 2); }},
      {"a == (b + b >= 2)", [] { return con("==", nm("a"), con(">=", bin("+", nm("b"), nm("b")), num(2))); }, ab,
       [](const Point& p) { return p.at("a") == (2 * p.at("b") >= 2); }},
      {"a == (b + 1 >= 2)", [] { return con("==", nm("a"), con(">=", bin("+", nm("b"), num(1)), num(2))); }, ab,
       [](const Point& p) { return p.at("a") == (p.at("b") + 1 >= 2); }},
      {"true == !(a == 1)", [] { return con("==", tru(), lnot(atom("a", 1))); }, {{"a", kBool}},
       [](const Point& p) { return p.at("a") == 0; }},
      {"1 <= (a == 1 || b == 0)", [] { return con("<=", num(1), lor(atom("a", 1), atom("b", 0))); }, ab,
       [](const Point& p) { return p.at("a") == 1 || p.at("b") == 0; }},
      {"0 >= (a == 1 || b == 0)", [] { return con(">=", num(0), lor(atom("a", 1), atom("b", 0))); }, ab,
       [](const Point& p) { return p.at("a") == 0 && p.at("b") == 1; }},
      {"a <= (b == 1 || c == 1)", [] { return con("<=", nm("a"), lor(atom("b", 1), atom("c", 1))); }, abc,
       [](const Point& p) { return p.at("a") <= (p.at("b") == 1 || p.at("c") == 1); }},
      {"(b == 1 && c == 1) <= a", [] { return con("<=", land(atom("b", 1), atom("c", 1)), nm("a")); }, abc,
       [](const Point& p) { return (p.at("b") == 1 && p.at("c") == 1) <= p.at("a"); }},
      {"a >= (x >= 3)", [] { return con(">=", nm("a"), cmp(">=", nm("x"), num(3))); }, xa,
       [](const Point& p) { return p.at("a") >= (p.at("x") >= 3); }},
      // AND and OR trees against literals: direct rows over atoms, reified columns otherwise.
      {"true == (a == 1 && b == 0)", [] { return con("==", tru(), land(atom("a", 1), atom("b", 0))); }, ab,
       [](const Point& p) { return p.at("a") == 1 && p.at("b") == 0; }},
      {"false == (a == 1 && b == 0)", [] { return con("==", fls(), land(atom("a", 1), atom("b", 0))); }, ab,
       [](const Point& p) { return !(p.at("a") == 1 && p.at("b") == 0); }},
      {"true == (a == 1 || b == 0)", [] { return con("==", tru(), lor(atom("a", 1), atom("b", 0))); }, ab,
       [](const Point& p) { return p.at("a") == 1 || p.at("b") == 0; }},
      {"false == (a == 1 || b == 0)", [] { return con("==", fls(), lor(atom("a", 1), atom("b", 0))); }, ab,
       [](const Point& p) { return p.at("a") == 0 && p.at("b") == 1; }},
      {"(x >= 2 && y <= 1) == true", [] { return con("==", land(cmp(">=", nm("x"), num(2)), cmp("<=", nm("y"), num(1))), tru()); },
       xy, [](const Point& p) { return p.at("x") >= 2 && p.at("y") <= 1; }},
      {"(x < 1 || y > 2) == true", [] { return con("==", lor(cmp("<", nm("x"), num(1)), cmp(">", nm("y"), num(2))), tru()); },
       xy, [](const Point& p) { return p.at("x") < 1 || p.at("y") > 2; }},
      {"(x <= 1 || (y >= 2 && x != 3)) == true", [] {
         // An AND nested in an OR, with a != inside it. At x = 2, y = 2 only the nested part
         // holds, at x = 2, y = 1 neither does, and at x = 3 no value of y helps.
         return con("==", lor(cmp("<=", nm("x"), num(1)), land(cmp(">=", nm("y"), num(2)), cmp("!=", nm("x"), num(3)))), tru());
       }, xy, [](const Point& p) { return p.at("x") <= 1 || (p.at("y") >= 2 && p.at("x") != 3); }},
      // Atoms of a variable that is not 0/1 are comparisons, not its column.
      {"(x == 1 || y == 1) == true (x, y not binary)", [] { return con("==", lor(atom("x", 1), atom("y", 1)), tru()); }, xy,
       [](const Point& p) { return p.at("x") == 1 || p.at("y") == 1; }},
      {"(x == 0 && a == 1) == false", [] { return con("==", land(atom("x", 0), atom("a", 1)), fls()); }, xa,
       [](const Point& p) { return !(p.at("x") == 0 && p.at("a") == 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new model for each case, since rows left from an earlier constraint would also restrict
    // this one.
    Fixture f;
    // The environment is empty because the trees have no free index names: each i is bound by the
    // sum around it.
    f.L->handle_constraint(c.node(), Value::dict());
    // Model columns the case does not vary stand at 0.
    Domains domains = c.domains;
    // Repeats by hand the ten columns that Fixture declares. A column added there belongs in this
    // list as well, so that it too gets a value at each point.
    for (const char* k : {"a", "b", "c", "d", "x", "y", "w", "v_1", "v_2", "v_3"}) {
      bool listed = false;
      // Keeps a column the case already varies from being entered a second time with the single
      // value 0.
      for (const auto& d : domains) listed = listed || d.first == k;
      // A domain of one value leaves the number of points unchanged, so the case a != a still has
      // just two. Zero lies within the bounds of all ten columns.
      if (!listed) domains.push_back({k, {0}});
    }
    // The label goes along with the predicate so that a mismatch can be traced to its case.
    expect_rows_mean(f.L.g(), f.L.b(), domains, c.holds, c.label);
  }
}

// The forms that are refused keep their own messages; nothing is dropped while success is reported.
TEST(LogicalForms, RefusalsKeepTheirMessages) {
  struct Refusal {
    const char* label;
    std::function<Value()> node;
    // A part of the expected text, not the whole, so wording around it may change without breaking
    // the test.
    const char* message;
  };
  // The refusals lie close to forms that are accepted. The equality y == 2 is refused as a
  // consequent of x >= 1, while w == 0 after a == 0 has a form of its own in implication_branch,
  // which takes an equality only with zero and a binary antecedent.
  const std::vector<Refusal> cases = {
      {"equality consequent", [] { return implication(con(">=", nm("x"), num(1)), con("==", nm("y"), num(2))); },
       "Equality consequent not yet supported"},
      {"!= antecedent", [] { return implication(con("!=", nm("x"), num(1)), con("<=", nm("y"), num(2))); },
       "Unsupported implication comparison operator"},
      {"non-numeric weight", [] { return con(">=", over("i", 1, 3, bin("*", vi("v", "i"), cmp(">=", vi("v", "i"), num(1)))), num(1)); },
       "Weighted boolean sums require numeric weights"},
      {"unknown name set equal to a count", [] {
         // Fixture declares no such variable. The error has to carry the name itself, so that a
         // user can find the misspelling.
         return con("==", nm("nobody"), cmp(">=", over("i", 1, 3, cmp(">=", vi("v", "i"), num(2))), num(2)));
       }, "nobody"},
      {"non-binary variable set equal to a count", [] {
         // x ranges over 0 to 3 and is refused as the target of a count threshold. The first test
         // does accept the integer y as equal to an OR tree, so the rule belongs to this form and
         // not to truth values in general.
         return con("==", nm("x"), cmp(">=", over("i", 1, 3, cmp(">=", vi("v", "i"), num(2))), num(2)));
       }, "must be a boolean decision variable"},
      {"misspelt set in a count", [] {
         // The set is unknown, and the error has to name it. Reading it as an empty set would
         // leave a count of 0 and turn a spelling mistake into an infeasible model.
         return con(">=", sum({iter("i", Value::dict({{"type", "named_set"}, {"name", "Nope"}}))}, cmp(">=", vi("v", "i"), num(2))), num(1));
       }, "Nope"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.label);
    // A refusal may come after part of the work is done, so the next case does not reuse this
    // model.
    Fixture f;
    try {
      f.L->handle_constraint(c.node(), Value::dict());
      // Reached only when the lowering returned normally, that is, accepted a form it should
      // refuse. The failure is not fatal, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const SemanticError& e) {
      // Catching SemanticError alone is not enough: the text must match too, or a refusal for an
      // unrelated reason would pass.
      EXPECT_NE(std::string(e.str()).find(c.message), std::string::npos) << e.str();
    }
  }
}

}  // namespace
}  // namespace tessel::scipy

namespace tessel::scipy {
namespace {

using namespace logic_testing;

// Rows of one kind as "<col>:<coef> ... <= or == <rhs>", columns named, ascending.
std::vector<std::string> rows_of(Lowering& L, const RowTriplets& t, const char* rel) {
  // Takes the number of rows from the right-hand sides, one for each row; row_ptr needs one entry
  // more, because row r ends where row r + 1 begins.
  std::vector<std::string> out(t.rhs.size());
  for (size_t r = 0; r < out.size(); ++r)
    for (auto k = static_cast<size_t>(t.row_ptr[r]); k < static_cast<size_t>(t.row_ptr[r + 1]); ++k)
      out[r] += L.name(t.cols[k]) + ":" + float_repr(t.data[k]) + " ";
  // Runs over all rows separately from the terms, so a row without terms still shows up as its
  // relation and right-hand side. Terms are printed in stored order without sorting, and the
  // expected strings rely on that order.
  for (size_t r = 0; r < out.size(); ++r) out[r] += std::string(rel) + " " + float_repr(t.rhs[r].as_float());
  return out;
}

// Where a form writes its rows over binary columns directly, the rows are the form's own.
TEST(LogicalForms, DirectRowsOverBinaryColumns) {
  // Hides the Case of the first test inside this function. Here the expectation is the exact text
  // of the rows, not a predicate.
  struct Case {
    const char* label;
    std::function<Value()> node;
    std::vector<std::string> eq, ub;
  };
  // The OR rows follow from writing b == 0 as 1 - b. True means a + (1 - b) >= 1, which is -a + b
  // <= 0; false means a + (1 - b) = 0, which is the single equality a - b = -1.
  const std::vector<Case> cases = {
      {"a == 1 => b >= 1", [] { return Value::dict({{"type", "implication_constraint"}, {"antecedent", con("==", nm("a"), num(1))},
                                                    {"consequent", con(">=", nm("b"), num(1))}}); },
       {}, {"a:1.0 b:-1.0 <= 0.0"}},
      {"a == 1 => b <= 0", [] { return Value::dict({{"type", "implication_constraint"}, {"antecedent", con("==", nm("a"), num(1))},
                                                    {"consequent", con("<=", nm("b"), num(0))}}); },
       {}, {"a:1.0 b:1.0 <= 1.0"}},
      {"a == (b + c + d >= 2)", [] {
         // With s = b + c + d the rows read 2a - s <= 0 and -2a + s <= 1. At s = 1 the first rules
         // out a = 1, since 2 - 1 exceeds 0; at s = 2 the second rules out a = 0, since 2 exceeds
         // 1; at s = 3 with a = 1 both hold, the second with equality.
         return con("==", nm("a"), con(">=", bin("+", bin("+", nm("b"), nm("c")), nm("d")), num(2)));
       }, {}, {"a:2.0 b:-1.0 c:-1.0 d:-1.0 <= 0.0", "a:-2.0 b:1.0 c:1.0 d:1.0 <= 1.0"}},
      {"a != b", [] { return con("!=", nm("a"), nm("b")); }, {"a:1.0 b:1.0 == 1.0"}, {}},
      {"1 != a", [] { return con("!=", num(1), nm("a")); }, {"a:1.0 == 0.0"}, {}},
      {"true == (a == 1 || b == 0)", [] { return con("==", truth(true), lor(con("==", nm("a"), num(1)), con("==", nm("b"), num(0)))); },
       {}, {"a:-1.0 b:1.0 <= 0.0"}},
      {"false == (a == 1 || b == 0)", [] { return con("==", truth(false), lor(con("==", nm("a"), num(1)), con("==", nm("b"), num(0)))); },
       {"a:1.0 b:-1.0 == -1.0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only four boolean columns are declared, so the column count checked at the end has a known
    // starting point.
    Lowering L({{"a", "boolean"}, {"b", "boolean"}, {"c", "boolean"}, {"d", "boolean"}});
    L->handle_constraint(c.node(), Value::dict());
    // Compares the complete list, so an empty expectation means that no row of this kind may be
    // written, and an extra row fails as surely as a wrong one.
    EXPECT_EQ(rows_of(L, L->eq, "=="), c.eq);
    EXPECT_EQ(rows_of(L, L->ub, "<="), c.ub);
    // Four is the number of columns declared above. A lowering that went through a flag or a
    // reified column would raise it even if its rows meant the same.
    EXPECT_EQ(L.gen->var_names.size(), 4u);  // no auxiliary column
  }
}

}  // namespace
}  // namespace tessel::scipy
