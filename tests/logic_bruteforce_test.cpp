// Brute force of the logical constraint forms on both back ends: small random models over
// integer and boolean variables, each holding one constraint of one form (with its parameters
// inline or in a data file), are compiled by the tessel binary for the SciPy back end and for the
// Gurobi back end (run on the real gurobipy where the interpreter has it, else on the stand-in), and the status and optimum of each are compared
// with an exhaustive enumeration of the same model here.
//
// One table row per constraint form. A row may name a back end that refuses the form by design:
// each of its models must then be refused at compile time with a message (never solved to a
// wrong optimum, never a failure of the script); once the form lowers, the test says so.
//
// TESSEL_LOGIC_BRUTEFORCE_SEEDS sets the number of models over the forms (default 300);
// TESSEL_LOGIC_BRUTEFORCE_SEED changes the random seed; the target logic_bruteforce_long runs many
// thousands outside the suite.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"
#include "tests/gurobi_runtime.h"

namespace {

namespace fs = std::filesystem;
namespace ts = tessel::testing_support;
using tessel::Value;

// x[1..3] integers in [lo, lo + 3], b[1..3] booleans.
struct Point {
  // Indices run 1 to 3 as in the model text, so slot 0 of both arrays is unused and a predicate
  // can use the drawn index unchanged.
  int x[4];
  int b[4];
};

using Predicate = std::function<bool(const Point&)>;

// One drawn constraint stated twice: as model text for the binary and as a C++ predicate for the
// enumeration. Both must be built from the same drawn numbers, since a difference between them
// would show up as a disagreement of a back end. The predicates capture by value because they are
// called long after the locals of make are gone.
struct Instance {
  // May hold several statements, or be empty when the form lives in the objective.
  std::string text;  // the constraint lines of the model
  Predicate holds;
  // Each declaration ends in a newline, because random_model writes this text directly before the
  // dvar lines.
  std::string decls = "";           // model lines before the variables (parameters, sets)
  std::string data = "";            // the data file, empty for none
  std::string objective_term = "";  // added to the objective
  // Has to give the same number as objective_term at each point; null means no extra term, which
  // enumerate checks before calling.
  std::function<double(const Point&)> objective_extra = nullptr;
};

// Back ends that refuse a form by design.
enum Refused { kNone = 0, kScipy = 1, kGurobi = 2 };

// A row of the table. make draws a fresh instance on each call; it receives lo so that constants
// can be placed in or just around the range the variables can reach, which gives binding,
// redundant and infeasible constraints.
struct Form {
  const char* name;
  int refused;  // Refused bits
  std::function<Instance(std::mt19937&, int lo)> make;
};

// Both ends are inclusive and a must not exceed b. Each call advances the shared generator, so
// adding, removing or reordering a draw changes the models that follow for the same seed. Several
// picks in one declaration are evaluated left to right, which keeps the sequence fixed.
int pick(std::mt19937& rng, int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); }
// Needs a non-empty vector: an empty one would ask pick for the range 0 to -1. The result refers
// into xs, so when xs is a temporary it has to be copied in the same statement, as the callers
// that store a std::string do.
template <class T>
const T& choose(std::mt19937& rng, const std::vector<T>& xs) {
  return xs[static_cast<size_t>(pick(rng, 0, static_cast<int>(xs.size()) - 1))];
}

// Any operator not listed falls through to "!=". Truth values are passed as 0 or 1. Exact equality
// on doubles is fine here because the operands are small whole numbers.
bool compare(const std::string& op, double l, double r) {
  if (op == "<=") return l <= r;
  if (op == ">=") return l >= r;
  if (op == "==") return l == r;
  if (op == "<") return l < r;
  if (op == ">") return l > r;
  return l != r;
}

// The operators "!=" and its uses have their own rows, so it is not drawn from here.
const std::vector<std::string> kAll = {"<=", ">=", "==", "<", ">"};
// Used for the consequents of implications, where "==" is left out.
const std::vector<std::string> kInequalities = {"<=", ">=", "<", ">"};

std::string xs(int i) { return "x[" + std::to_string(i) + "]"; }
std::string bs(int i) { return "b[" + std::to_string(i) + "]"; }

// Two distinct indices of x.
std::pair<int, int> two(std::mt19937& rng) {
  // Draws q from the two remaining places and moves it past p, so no retry is needed and the six
  // ordered pairs are equally likely. With p = 2, a drawn q of 1 stays 1 and a drawn q of 2
  // becomes 3.
  int p = pick(rng, 1, 3), q = pick(rng, 1, 2);
  if (q >= p) ++q;
  return {p, q};
}

// Builds the table. The position of a row matters: the test walks the rows in order with one
// generator, and rows 0, 5, 10 and so on are the ones also solved directly by the binary. A new
// row therefore changes the models of the rows after it.
std::vector<Form> forms() {
  std::vector<Form> f;
  f.push_back({"general linear row", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 // The coefficient a may be zero or negative, and k may lie out of reach. With lo
                 // = 0, a = -2, c = 1, "==" and k = 5 the left side is at most 3, so the expected
                 // status is INFEASIBLE.
                 int a = pick(rng, -2, 2), c = pick(rng, 1, 2), k = pick(rng, 2 * lo - 1, lo + 5);
                 std::string op = choose(rng, kAll);
                 return Instance{std::to_string(a) + " * " + xs(p) + " + " + std::to_string(c) + " * " + xs(q) + " " + op + " " +
                                     std::to_string(k) + ";",
                                 [=](const Point& v) { return compare(op, a * v.x[p] + c * v.x[q], k); }};
               }});
  f.push_back({"forall of linear rows", kNone, [](std::mt19937& rng, int lo) {
                 // The two rows share x[2], and each sum spans 2 * lo to 2 * lo + 6. Drawing "<"
                 // with k = 2 * lo leaves no feasible point.
                 int k = pick(rng, 2 * lo, 2 * lo + 5);
                 std::string op = choose(rng, kAll);
                 return Instance{"forall(i in 1..2) x[i] + x[i + 1] " + op + " " + std::to_string(k) + ";",
                                 [=](const Point& v) {
                                   return compare(op, v.x[1] + v.x[2], k) && compare(op, v.x[2] + v.x[3], k);
                                 }};
               }});
  // The predicates of the implication rows use the form "not antecedent, or consequent", so a
  // point with a false antecedent is accepted whatever the consequent says.
  f.push_back({"implication with a linear antecedent", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 std::string aop = choose(rng, kAll), cop = choose(rng, kInequalities);
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3);
                 return Instance{xs(p) + " " + aop + " " + std::to_string(k) + " => " + xs(q) + " " + cop + " " + std::to_string(m) + ";",
                                 [=](const Point& v) { return !compare(aop, v.x[p], k) || compare(cop, v.x[q], m); }};
               }});
  f.push_back({"implication between sums", kNone, [](std::mt19937& rng, int lo) {
                 std::string aop = choose(rng, kAll), cop = choose(rng, kInequalities);
                 // The difference x[3] - x[1] spans -3 to 3, so some consequents cannot be met.
                 // With lo = 0, m = 4 and ">=" the model can only be satisfied by making the
                 // antecedent false, which tests that direction of the lowering too.
                 int k = pick(rng, 2 * lo, 2 * lo + 6), m = pick(rng, lo - 1, lo + 4);
                 return Instance{"x[1] + x[2] " + aop + " " + std::to_string(k) + " => x[3] - x[1] " + cop + " " + std::to_string(m) + ";",
                                 [=](const Point& v) {
                                   return !compare(aop, v.x[1] + v.x[2], k) || compare(cop, v.x[3] - v.x[1], m);
                                 }};
               }});
  f.push_back({"implication with a conjunctive antecedent", kNone, [](std::mt19937& rng, int lo) {
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3), n = pick(rng, lo, lo + 3);
                 return Instance{"(x[1] >= " + std::to_string(k) + " && x[2] <= " + std::to_string(m) + ") => x[3] >= " +
                                     std::to_string(n) + ";",
                                 [=](const Point& v) { return !(v.x[1] >= k && v.x[2] <= m) || v.x[3] >= n; }};
               }});
  // The antecedent is an equality with 1, so b[i] = 0 satisfies the constraint outright and b[i] =
  // 1 enforces the comparison.
  f.push_back({"implication from a boolean variable", kNone, [](std::mt19937& rng, int lo) {
                 int i = pick(rng, 1, 3), q = pick(rng, 1, 3), m = pick(rng, lo, lo + 3);
                 std::string cop = choose(rng, kInequalities);
                 return Instance{bs(i) + " == 1 => " + xs(q) + " " + cop + " " + std::to_string(m) + ";",
                                 [=](const Point& v) { return v.b[i] == 0 || compare(cop, v.x[q], m); }};
               }});
  // Compares with the constant 0, which lies in the range for both values of lo. When lo is 0, "x
  // >= 0" is true everywhere and b[i] must be 1; when lo is -1, x = -1 is the way out.
  f.push_back({"implication between single variables", kNone, [](std::mt19937& rng, int) {
                 int i = pick(rng, 1, 3);
                 auto [p, q] = two(rng);
                 if (pick(rng, 0, 1) == 0)
                   return Instance{xs(p) + " == 0 => " + xs(q) + " == 0;", [=](const Point& v) { return v.x[p] != 0 || v.x[q] == 0; }};
                 std::string op = choose(rng, std::vector<std::string>{">", ">="});
                 return Instance{xs(p) + " " + op + " 0 => " + bs(i) + " == 1;",
                                 [=](const Point& v) { return !compare(op, v.x[p], 0) || v.b[i] == 1; }};
               }});
  f.push_back({"implication compared with a literal", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3);
                 // With t false the implication must be broken: x[p] >= k and x[q] > m together.
                 // If m is then lo + 3, no x[q] is large enough and the model is infeasible.
                 bool t = pick(rng, 0, 1) == 1;
                 return Instance{"(" + xs(p) + " >= " + std::to_string(k) + " => " + xs(q) + " <= " + std::to_string(m) + ") == " +
                                     (t ? "true" : "false") + ";",
                                 [=](const Point& v) { return (v.x[p] < k || v.x[q] <= m) == t; }};
               }});
  // Fixed texts rather than drawn ones, so each needs its predicate written by hand beside it.
  // They include a bare variable and a bare negation used as whole constraints.
  f.push_back({"boolean tree", kNone, [](std::mt19937& rng, int) {
                 struct Tree {
                   const char* text;
                   Predicate holds;
                 };
                 // Static, so the list is built once; the predicates capture nothing and the
                 // chosen one is copied into the instance.
                 static const std::vector<Tree> trees = {
                     {"b[1] && !b[2];", [](const Point& v) { return v.b[1] == 1 && v.b[2] == 0; }},
                     {"b[1] || !b[2];", [](const Point& v) { return v.b[1] == 1 || v.b[2] == 0; }},
                     {"!(b[1] && b[2]);", [](const Point& v) { return !(v.b[1] == 1 && v.b[2] == 1); }},
                     {"(b[1] || b[2]) && !b[3];", [](const Point& v) { return (v.b[1] || v.b[2]) && v.b[3] == 0; }},
                     {"(b[1] == 1 || b[3] == 0) == false;", [](const Point& v) { return !(v.b[1] == 1 || v.b[3] == 0); }},
                     {"(b[2] && b[3]) == false;", [](const Point& v) { return !(v.b[2] == 1 && v.b[3] == 1); }},
                     {"b[2];", [](const Point& v) { return v.b[2] == 1; }},
                     {"!b[3];", [](const Point& v) { return v.b[3] == 0; }},
                     {"(b[1] && b[3]) => !b[2];", [](const Point& v) { return !(v.b[1] && v.b[3]) || v.b[2] == 0; }},
                     {"b[1] => (b[2] || !b[3]);", [](const Point& v) { return !v.b[1] || v.b[2] || !v.b[3]; }},
                 };
                 const Tree& t = choose(rng, trees);
                 return Instance{t.text, t.holds};
               }});
  // The alternatives are not exclusive, and one may be impossible: "x[p] > lo + 3" can never hold,
  // so the other side then has to.
  f.push_back({"disjunction of comparisons", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 std::string op1 = choose(rng, kAll), op2 = choose(rng, kAll);
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3);
                 return Instance{"(" + xs(p) + " " + op1 + " " + std::to_string(k) + ") || (" + xs(q) + " " + op2 + " " +
                                     std::to_string(m) + ");",
                                 [=](const Point& v) { return compare(op1, v.x[p], k) || compare(op2, v.x[q], m); }};
               }});
  // Takes the same draws as the disjunction, but here one impossible side, such as "x[p] > lo +
  // 3", makes the whole model infeasible.
  f.push_back({"conjunction of comparisons", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 std::string op1 = choose(rng, kAll), op2 = choose(rng, kAll);
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3);
                 return Instance{"(" + xs(p) + " " + op1 + " " + std::to_string(k) + ") && (" + xs(q) + " " + op2 + " " +
                                     std::to_string(m) + ");",
                                 [=](const Point& v) { return compare(op1, v.x[p], k) && compare(op2, v.x[q], m); }};
               }});
  // Negating "==" leaves a hole in the range of x[p], while negating an inequality only turns it
  // round. The negation of "x[p] <= lo + 3" is infeasible.
  f.push_back({"negated comparison", kNone, [](std::mt19937& rng, int lo) {
                 int p = pick(rng, 1, 3), k = pick(rng, lo, lo + 3);
                 std::string op = choose(rng, kAll);
                 return Instance{"!(" + xs(p) + " " + op + " " + std::to_string(k) + ");",
                                 [=](const Point& v) { return !compare(op, v.x[p], k); }};
               }});
  f.push_back({"inequation", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 // All indices and k are drawn before the shape is chosen, so each shape uses up
                 // the same draws up to that point even where it ignores some of them.
                 int i = pick(rng, 1, 3), j = pick(rng, 1, 3), k = pick(rng, lo, lo + 3);
                 switch (pick(rng, 0, 3)) {
                   case 0:
                     return Instance{xs(p) + " != " + xs(q) + ";", [=](const Point& v) { return v.x[p] != v.x[q]; }};
                   case 1:
                     return Instance{xs(p) + " != " + std::to_string(k) + ";", [=](const Point& v) { return v.x[p] != k; }};
                   // The same variable on both sides is deliberately contradictory: no point
                   // satisfies it, and the back ends must report INFEASIBLE rather than drop the
                   // row.
                   case 2:
                     return Instance{xs(p) + " != " + xs(p) + ";", [](const Point&) { return false; }};
                   // Here i and j are drawn independently, so they may be equal, and the
                   // constraint is then unsatisfiable as in the shape above.
                   default:
                     return Instance{bs(i) + " != " + bs(j) + ";", [=](const Point& v) { return v.b[i] != v.b[j]; }};
                 }
               }});
  // Each true comparison counts as 1. The range 0 to 3 for n takes in both ends, so ">= 0" and "<=
  // 3" are redundant while "== 3" requires all three comparisons to hold.
  f.push_back({"count of comparisons", kNone, [](std::mt19937& rng, int lo) {
                 int k = pick(rng, lo, lo + 3), n = pick(rng, 0, 3);
                 std::string inner = choose(rng, kAll), op = choose(rng, std::vector<std::string>{">=", "==", "<="});
                 return Instance{"sum(i in 1..3) (x[i] " + inner + " " + std::to_string(k) + ") " + op + " " + std::to_string(n) + ";",
                                 [=](const Point& v) {
                                   int count = 0;
                                   for (int i = 1; i <= 3; ++i) count += compare(inner, v.x[i], k);
                                   return compare(op, count, n);
                                 }};
               }});
  f.push_back({"boolean equal to a count", kNone, [](std::mt19937& rng, int lo) {
                 // n reaches 3, and a count can never be "> 3": the right side is then false
                 // everywhere and b[i] must be 0.
                 int i = pick(rng, 1, 3), k = pick(rng, lo, lo + 3), n = pick(rng, 1, 3);
                 std::string inner = choose(rng, kAll), op = choose(rng, std::vector<std::string>{">=", ">"});
                 return Instance{bs(i) + " == (sum(j in 1..3) (x[j] " + inner + " " + std::to_string(k) + ") " + op + " " +
                                     std::to_string(n) + ");",
                                 [=](const Point& v) {
                                   int count = 0;
                                   for (int j = 1; j <= 3; ++j) count += compare(inner, v.x[j], k);
                                   return v.b[i] == (compare(op, count, n) ? 1 : 0);
                                 }};
               }});
  // The weights i + 1 are 2, 3 and 4, so the sum is at most 9, the upper end of n. Not all values
  // between are reachable: "== 1" and "== 8" have no matching subset and make the model
  // infeasible.
  f.push_back({"weighted boolean sum", kNone, [](std::mt19937& rng, int lo) {
                 int k = pick(rng, lo, lo + 3), n = pick(rng, 0, 9);
                 std::string inner = choose(rng, kAll), op = choose(rng, kAll);
                 return Instance{"sum(i in 1..3) (i + 1) * (x[i] " + inner + " " + std::to_string(k) + ") " + op + " " +
                                     std::to_string(n) + ";",
                                 [=](const Point& v) {
                                   int s = 0;
                                   for (int i = 1; i <= 3; ++i) s += (i + 1) * compare(inner, v.x[i], k);
                                   return compare(op, s, n);
                                 }};
               }});
  f.push_back({"boolean equal to a comparison", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 // Covers the full span of the sum of two variables, from 2 * lo to 2 * lo + 6.
                 // The equality ties both ways: b[i] = 0 requires the comparison to fail, not
                 // merely allows it to.
                 int i = pick(rng, 1, 3), k = pick(rng, 2 * lo, 2 * lo + 6);
                 std::string op = choose(rng, kAll);
                 return Instance{bs(i) + " == (" + xs(p) + " + " + xs(q) + " " + op + " " + std::to_string(k) + ");",
                                 [=](const Point& v) { return v.b[i] == (compare(op, v.x[p] + v.x[q], k) ? 1 : 0); }};
               }});
  f.push_back({"boolean related to a comparison", kNone, [](std::mt19937& rng, int lo) {
                 int i = pick(rng, 1, 3), p = pick(rng, 1, 3), k = pick(rng, lo, lo + 3);
                 // On values 0 and 1, "<=" says that b[i] implies the comparison and ">=" says
                 // that the comparison implies b[i], so this row tests each half of the
                 // equivalence on its own.
                 std::string rel = choose(rng, std::vector<std::string>{"<=", ">="}), op = choose(rng, kAll);
                 return Instance{bs(i) + " " + rel + " (" + xs(p) + " " + op + " " + std::to_string(k) + ");",
                                 [=](const Point& v) { return compare(rel, v.b[i], compare(op, v.x[p], k) ? 1 : 0); }};
               }});
  f.push_back({"boolean equal to a threshold of booleans", kNone, [](std::mt19937& rng, int) {
                 // A threshold of 1 makes b[1] the disjunction of b[2] and b[3]; a threshold of 2
                 // makes it their conjunction.
                 int n = pick(rng, 1, 2);
                 return Instance{"b[1] == (b[2] + b[3] >= " + std::to_string(n) + ");",
                                 [=](const Point& v) { return v.b[1] == (v.b[2] + v.b[3] >= n ? 1 : 0); }};
               }});
  f.push_back({"truth values compared", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 std::string op1 = choose(rng, kAll), op2 = choose(rng, kAll);
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3);
                 // One flag drives both the text and the predicate: the equality of the two truth
                 // values is itself compared with eq, which covers "==" and "!=" with one
                 // expression.
                 const bool eq = pick(rng, 0, 1) == 0;
                 return Instance{"(" + xs(p) + " " + op1 + " " + std::to_string(k) + ") " + (eq ? "==" : "!=") + " (" +
                                     xs(q) + " " + op2 + " " + std::to_string(m) + ");",
                                 [=](const Point& v) {
                                   return (compare(op1, v.x[p], k) == compare(op2, v.x[q], m)) == eq;
                                 }};
               }});
  f.push_back({"comparison stated false", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 std::string op = choose(rng, kAll);
                 int k = pick(rng, 2 * lo, 2 * lo + 6);
                 // Only the spelling depends on this flag. "!= true" and "== false" mean the same,
                 // so the predicate ignores it.
                 const bool neq = pick(rng, 0, 1) == 0;
                 return Instance{"(" + xs(p) + " + " + xs(q) + " " + op + " " + std::to_string(k) + ") " +
                                     (neq ? "!= true;" : "== false;"),
                                 [=](const Point& v) { return !compare(op, v.x[p] + v.x[q], k); }};
               }});
  f.push_back({"comparison as a number in a count", kNone, [](std::mt19937& rng, int lo) {
                 // The upper end is lo + 4 because x[i] plus a truth value can reach one more than
                 // x[i] alone. The predicate adds b[i] itself, which equals the value of the
                 // comparison b[i] == 1.
                 int k = pick(rng, lo, lo + 4), n = pick(rng, 0, 3);
                 std::string inner = choose(rng, kAll), op = choose(rng, std::vector<std::string>{">=", "<=", "=="});
                 return Instance{"sum(i in 1..3) ((x[i] + (b[i] == 1)) " + inner + " " + std::to_string(k) + ") " + op + " " +
                                     std::to_string(n) + ";",
                                 [=](const Point& v) {
                                   int count = 0;
                                   for (int i = 1; i <= 3; ++i) count += compare(inner, v.x[i] + v.b[i], k);
                                   return compare(op, count, n);
                                 }};
               }});
  f.push_back({"count of counts", kNone, [](std::mt19937& rng, int lo) {
                 int k = pick(rng, lo, lo + 3), n = pick(rng, 0, 2), t = pick(rng, 1, 2);
                 std::string op = choose(rng, std::vector<std::string>{">=", "<=", "=="});
                 // Both inner ranges depend on the outer index and have two terms, which is why
                 // the threshold t is 1 or 2. For i = 1 the filtered sum runs over 2 and 3 and the
                 // window over 1 and 2; for i = 2 they run over 1 and 3, and over 2 and 3.
                 const bool filtered = pick(rng, 0, 1) == 0;
                 std::string inner = filtered ? "sum(j in 1..3 : j != i) (x[j] >= " + std::to_string(k) + ")"
                                              : "sum(j in i..i + 1) (x[j] >= " + std::to_string(k) + ")";
                 return Instance{"sum(i in 1..2) ((" + inner + ") >= " + std::to_string(t) + ") " + op + " " +
                                     std::to_string(n) + ";",
                                 [=](const Point& v) {
                                   int outer = 0;
                                   for (int i = 1; i <= 2; ++i) {
                                     int c = 0;
                                     for (int j = 1; j <= 3; ++j)
                                       if (filtered ? j != i : (j == i || j == i + 1)) c += v.x[j] >= k;
                                     outer += c >= t;
                                   }
                                   return compare(op, outer, n);
                                 }};
               }});
  // The only row marked as refused by SciPy. It has no constraint, so each of its models is
  // feasible and the form is tested through the optimum alone.
  f.push_back({"comparison in the objective", kScipy, [](std::mt19937& rng, int lo) {
                 int p = pick(rng, 1, 3), k = pick(rng, lo, lo + 3), w = pick(rng, -6, 6);
                 std::string op = choose(rng, kAll);
                 Instance inst{"", [](const Point&) { return true; }};
                 // The weight goes in after a plus sign even when negative, as in "+ -3 * (x[1] >=
                 // 0)". A weight of 0 leaves the comparison in the text without effect on the
                 // value.
                 inst.objective_term = " + " + std::to_string(w) + " * (" + xs(p) + " " + op + " " + std::to_string(k) + ")";
                 inst.objective_extra = [=](const Point& v) { return w * (compare(op, v.x[p], k) ? 1.0 : 0.0); };
                 return inst;
               }});
  // The index p is exempt, so the two other rows must hold while x[p] + b[p] may break the
  // relation. A back end that ignored the filter would cut off valid points.
  f.push_back({"forall with a filter", kNone, [](std::mt19937& rng, int lo) {
                 int p = pick(rng, 1, 3), k = pick(rng, lo, lo + 4);
                 std::string op = choose(rng, kAll);
                 return Instance{"forall(i in 1..3 : i != " + std::to_string(p) + ") x[i] + b[i] " + op + " " +
                                     std::to_string(k) + ";",
                                 [=](const Point& v) {
                                   for (int i = 1; i <= 3; ++i)
                                     if (i != p && !compare(op, v.x[i] + v.b[i], k)) return false;
                                   return true;
                                 }};
               }});
  f.push_back({"bound stated over nothing", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 // m starts at lo + 1 so that it contradicts the bound x[p] <= lo, which is stated
                 // over an empty range and must not apply. Were that bound enforced after all, the
                 // consequent could not be met and points with x[q] >= k would be lost.
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo + 1, lo + 3);
                 Instance inst;
                 const bool set = pick(rng, 0, 1) == 0;
                 // The empty range is either a set without members or the interval 1..0, whose
                 // upper end is below its lower end.
                 const std::string over = set ? "e in E" : "e in 1..0";
                 if (set) {
                   inst.decls = pick(rng, 0, 1) ? "{int} E = ...;\n" : "{int} E = {};\n";
                   // Only the "..." declaration takes its value from the data file. With the
                   // inline empty set, data stays empty and no data file is written.
                   if (inst.decls.find("...") != std::string::npos) inst.data = "E = {};\n";
                 }
                 inst.text = "forall(" + over + ") " + xs(p) + " <= " + std::to_string(lo) + ";\n  " + xs(q) + " >= " +
                             std::to_string(k) + " => " + xs(p) + " >= " + std::to_string(m) + ";";
                 // Leaves out the forall, since a statement over nothing constrains nothing; only
                 // the implication is tested.
                 inst.holds = [=](const Point& v) { return v.x[q] < k || v.x[p] >= m; };
                 return inst;
               }});
  f.push_back({"parameter bound, inline or from data", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 std::string op = choose(rng, kAll);
                 int a = pick(rng, 2 * lo, 2 * lo + 6), b = pick(rng, 2 * lo, 2 * lo + 6);
                 Instance inst;
                 // The value K must have in the solved model. It is a in all three cases; b is
                 // only the inline value that the data file replaces.
                 int effective = a;
                 switch (pick(rng, 0, 2)) {
                   case 0:
                     inst.decls = "int K = " + std::to_string(a) + ";\n";
                     break;
                   case 1:
                     inst.decls = "int K = ...;\n";
                     inst.data = "K = " + std::to_string(a) + ";\n";
                     break;
                   default:  // the data file's value wins over the inline one
                     inst.decls = "int K = " + std::to_string(b) + ";\n";
                     inst.data = "K = " + std::to_string(a) + ";\n";
                 }
                 inst.text = xs(p) + " + " + xs(q) + " " + op + " K;";
                 inst.holds = [=](const Point& v) { return compare(op, v.x[p] + v.x[q], effective); };
                 return inst;
               }});
  // The weights are declared float in the model but drawn as whole numbers, so the predicate can
  // sum them in int and compare exactly. They may be zero or negative, which changes the sign of a
  // term in the antecedent's range.
  f.push_back({"weights from data in an implication", kNone, [](std::mt19937& rng, int lo) {
                 int w[4];
                 for (int i = 1; i <= 3; ++i) w[i] = pick(rng, -2, 3);
                 int k = pick(rng, 2 * lo - 2, 2 * lo + 6), q = pick(rng, 1, 3), m = pick(rng, lo, lo + 3);
                 std::string op = choose(rng, kAll), cop = choose(rng, kInequalities);
                 const std::string list = "[" + std::to_string(w[1]) + ", " + std::to_string(w[2]) + ", " + std::to_string(w[3]) + "]";
                 Instance inst;
                 // The same list is given inline or through the data file; the predicate does not
                 // depend on which.
                 if (pick(rng, 0, 1)) {
                   inst.decls = "float w[1..3] = ...;\n";
                   inst.data = "w = " + list + ";\n";
                 } else {
                   inst.decls = "float w[1..3] = " + list + ";\n";
                 }
                 inst.text = "sum(i in 1..3) w[i] * x[i] " + op + " " + std::to_string(k) + " => " + xs(q) + " " + cop + " " +
                             std::to_string(m) + ";";
                 inst.holds = [=](const Point& v) {
                   return !compare(op, w[1] * v.x[1] + w[2] * v.x[2] + w[3] * v.x[3], k) || compare(cop, v.x[q], m);
                 };
                 return inst;
               }});
  f.push_back({"logical tree over comparisons", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 int i = pick(rng, 1, 3), k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3);
                 std::string op1 = choose(rng, kAll), op2 = choose(rng, kAll);
                 // Each comparison carries its own parentheses, so that a "!" written directly
                 // before it negates the whole comparison.
                 const std::string c1 = "(" + xs(p) + " " + op1 + " " + std::to_string(k) + ")";
                 const std::string c2 = "(" + xs(q) + " " + op2 + " " + std::to_string(m) + ")";
                 switch (pick(rng, 0, 2)) {
                   case 0:
                     return Instance{"!(" + c1 + " && " + c2 + ");", [=](const Point& v) {
                                       return !(compare(op1, v.x[p], k) && compare(op2, v.x[q], m));
                                     }};
                   case 1:
                     return Instance{c1 + " || !" + c2 + ";", [=](const Point& v) {
                                       return compare(op1, v.x[p], k) || !compare(op2, v.x[q], m);
                                     }};
                   default:
                     return Instance{c1 + " => (" + c2 + " || " + bs(i) + " == 1);", [=](const Point& v) {
                                       return !compare(op1, v.x[p], k) || compare(op2, v.x[q], m) || v.b[i] == 1;
                                     }};
                 }
               }});
  // In most shapes a boolean must equal the truth value of a tree, so both the true and the false
  // case of the tree have to be enforced. Two shapes use the inequation inside a disjunction and a
  // negated conjunction instead.
  f.push_back({"reified logical tree or inequation", kNone, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 int i = pick(rng, 1, 3), j = pick(rng, 1, 3), k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3);
                 std::string op1 = choose(rng, kAll), op2 = choose(rng, kAll);
                 const std::string c1 = "(" + xs(p) + " " + op1 + " " + std::to_string(k) + ")";
                 const std::string c2 = "(" + xs(q) + " " + op2 + " " + std::to_string(m) + ")";
                 switch (pick(rng, 0, 4)) {
                   case 0:
                     return Instance{bs(i) + " == !(" + c1 + " && " + c2 + ");", [=](const Point& v) {
                                       return v.b[i] == (!(compare(op1, v.x[p], k) && compare(op2, v.x[q], m)) ? 1 : 0);
                                     }};
                   // i and j may be equal, so b[i] can stand on both sides. Then b[i] = 1
                   // satisfies the constraint outright, while b[i] = 0 does so only where the
                   // comparison is false.
                   case 1:
                     return Instance{bs(i) + " == (" + c1 + " || " + bs(j) + ");", [=](const Point& v) {
                                       return v.b[i] == ((compare(op1, v.x[p], k) || v.b[j] == 1) ? 1 : 0);
                                     }};
                   case 2:
                     return Instance{bs(i) + " == (" + xs(p) + " != " + std::to_string(k) + ");",
                                     [=](const Point& v) { return v.b[i] == (v.x[p] != k ? 1 : 0); }};
                   case 3:
                     return Instance{"(" + xs(p) + " != " + std::to_string(k) + ") || (" + bs(i) + " == 0);",
                                     [=](const Point& v) { return v.x[p] != k || v.b[i] == 0; }};
                   default:
                     return Instance{"!((" + xs(p) + " != " + std::to_string(k) + " => " + bs(i) + " == 1) && " + c2 + ");",
                                     [=](const Point& v) {
                                       // The implication "x[p] != k => b[i] == 1" is written as
                                       // "x[p] == k or b[i] == 1". The constraint holds when that
                                       // or the second comparison fails.
                                       return !((v.x[p] == k || v.b[i] == 1) && compare(op2, v.x[q], m));
                                     }};
                 }
               }});
  // b[i] = 0 forces the two variables equal, while b[i] = 1 forces them apart with either one the
  // larger.
  f.push_back({"reified relation of two variables", kNone, [](std::mt19937& rng, int) {
                 auto [p, q] = two(rng);
                 int i = pick(rng, 1, 3);
                 return Instance{bs(i) + " == (" + xs(p) + " != " + xs(q) + ");",
                                 [=](const Point& v) { return v.b[i] == (v.x[p] != v.x[q] ? 1 : 0); }};
               }});
  f.push_back({"count of logical terms or inequations", kNone, [](std::mt19937& rng, int lo) {
                 int k = pick(rng, lo, lo + 3), n = pick(rng, 0, 3);
                 std::string inner = choose(rng, kAll), op = choose(rng, std::vector<std::string>{">=", "==", "<="});
                 // Drawn once per instance, so the three terms of the sum share a shape. The term
                 // text and the predicate select on it in the same order, and the two must be
                 // changed together.
                 const int shape = pick(rng, 0, 2);
                 const std::string term = shape == 0   ? "(x[i] " + inner + " " + std::to_string(k) + " && b[i] == 1)"
                                          : shape == 1 ? "(x[i] " + inner + " " + std::to_string(k) + " || b[i] == 0)"
                                                       : "(x[i] != " + std::to_string(k) + ")";
                 return Instance{"sum(i in 1..3) " + term + " " + op + " " + std::to_string(n) + ";",
                                 [=](const Point& v) {
                                   int count = 0;
                                   for (int i = 1; i <= 3; ++i) {
                                     const bool c = compare(inner, v.x[i], k);
                                     // Shape 2 ignores c and tests the inequation directly, just
                                     // as its text ignores the drawn inner operator.
                                     count += shape == 0 ? (c && v.b[i] == 1) : shape == 1 ? (c || v.b[i] == 0) : v.x[i] != k;
                                   }
                                   return compare(op, count, n);
                                 }};
               }});
  // Being unequal to a truth value means that b[i] is the negation of the comparison. The flag
  // only changes which side the boolean stands on, so both texts share one predicate.
  f.push_back({"comparison related to a bare boolean", kNone, [](std::mt19937& rng, int lo) {
                 int i = pick(rng, 1, 3), p = pick(rng, 1, 3), k = pick(rng, lo, lo + 3);
                 std::string op = choose(rng, std::vector<std::string>{">", "<", ">=", "<="});
                 const bool left = pick(rng, 0, 1) == 0;
                 const std::string c = "(" + xs(p) + " " + op + " " + std::to_string(k) + ")";
                 return Instance{left ? "(" + bs(i) + ") != " + c + ";" : c + " != (" + bs(i) + ");",
                                 [=](const Point& v) { return (compare(op, v.x[p], k) ? 1 : 0) != v.b[i]; }};
               }});
  return f;
}

// The text and data go to the binary; the other fields are what enumerate needs to solve the same
// model. The coefficient arrays are indexed from 1 like those of Point.
struct Model {
  std::string text, data;
  Predicate holds;
  std::function<double(const Point&)> objective_extra;
  int lo;
  int cx[4], cb[4];
  bool maximize;
};

// Draws the range, the direction and the objective before the constraint, then writes the text
// from those same fields. Coefficients may be 0, so several points can share the optimum; that is
// why the test compares objective values and checks the reported point against holds, rather than
// expecting one particular point.
Model random_model(std::mt19937& rng, const Form& form) {
  Model m;
  // Gives the range -1 to 2 or 0 to 3, so the forms meet both a negative lower bound and one at
  // zero.
  m.lo = pick(rng, -1, 0);
  m.maximize = pick(rng, 0, 1) == 1;
  for (int i = 1; i <= 3; ++i) m.cx[i] = pick(rng, -3, 3), m.cb[i] = pick(rng, -2, 2);
  Instance inst = form.make(rng, m.lo);
  m.holds = inst.holds;
  m.objective_extra = inst.objective_extra;
  m.data = inst.data;
  std::ostringstream s;
  s << inst.decls << "dvar int x[1..3];\ndvar boolean b[1..3];\n" << (m.maximize ? "maximize " : "minimize ");
  // Signs stay with the coefficients, giving texts such as "+ -2 * b[1]", and zero terms are
  // written too.
  for (int i = 1; i <= 3; ++i) s << (i > 1 ? " + " : "") << m.cx[i] << " * x[" << i << "] + " << m.cb[i] << " * b[" << i << "]";
  // The bounds are stated as constraints rather than in the declaration. The width of 3 is tied to
  // the four values per integer that enumerate tries: changing one without the other would make it
  // search a different box.
  s << inst.objective_term << ";\nsubject to {\n  forall(i in 1..3) {\n    x[i] >= " << m.lo << ";\n    x[i] <= "
    << m.lo + 3 << ";\n  }\n  " << inst.text << "\n}\n";
  m.text = s.str();
  return m;
}

// (feasible, optimum) by enumeration.
std::pair<bool, double> enumerate(const Model& m) {
  bool any = false;
  double best = 0.0;
  Point v{};
  // Each code from 0 to 511 is one point: three base-4 digits for x, then three bits for b. With
  // lo = 0, code 137 gives x = 1, 2, 0, leaves 2, and so gives b = 0, 1, 0.
  for (int code = 0; code < 4 * 4 * 4 * 8; ++code) {
    int c = code;
    for (int i = 1; i <= 3; ++i, c /= 4) v.x[i] = m.lo + c % 4;
    for (int i = 1; i <= 3; ++i, c /= 2) v.b[i] = c % 2;
    if (!m.holds(v)) continue;
    double obj = m.objective_extra ? m.objective_extra(v) : 0.0;
    for (int i = 1; i <= 3; ++i) obj += m.cx[i] * v.x[i] + m.cb[i] * v.b[i];
    // The first feasible point is taken whatever its value, so the initial 0.0 never competes with
    // a real objective. Without any feasible point the returned number has no meaning and callers
    // must look at the flag first.
    if (!any || (m.maximize ? obj > best : obj < best)) best = obj;
    any = true;
  }
  return {any, best};
}

// Forms on which the SciPy back end may refuse a valid model that the Gurobi back end solves: a
// refusal there is counted, never a wrong answer. Empty since that back end solves them all.
const std::vector<std::string> kScipyRefusesSomeValidModels = {
};

// The two back ends: how to ask the binary for each one's script, and the key of its record.
struct BackEnd {
  const char* name;
  std::vector<std::string> solver_args;
  // The key under which a generated script leaves its result in results_container; it also goes
  // into the script's file name.
  const char* output_key;
  Refused bit;
};

// The order is fixed: the index here is also the index into result, solved, records and record_of,
// and the test takes index 1 to mean Gurobi.
const BackEnd kBackEnds[] = {{"SciPy", {}, "scipy_output", kScipy},
                             {"Gurobi", {"--solver", "gurobi"}, "gurobi_output", kGurobi}};

// One model with what both back ends made of it. The worker threads fill result and solved; the
// other fields are set beforehand and only read afterwards.
struct SolveRun {
  std::string form;
  Model model;
  int refused = kNone;
  // Set for the first model of every fifth row only, not of each form; it selects the models that
  // the binary also solves itself.
  bool first_of_form = false;
  ts::ProcResult result[2];  // the script, or the refusal, per back end
  ts::ProcResult solved[2];  // the binary's own solve (first model of a form)
};

// Runs each script given after the output key and path in one interpreter; writes one record per
// script as JSON: the result, or the error the script ended with.
const char* kRunScripts =
    "import sys, json, io, contextlib\n"
    "out = []\n"
    "for path in sys.argv[3:]:\n"
    "    g = {'__name__': '__main__', 'results_container': {}}\n"
    "    try:\n"
    "        with contextlib.redirect_stdout(io.StringIO()):\n"
    "            exec(compile(open(path).read(), path, 'exec'), g)\n"
    "        r = g['results_container'][sys.argv[1]]\n"
    "        if r.get('status') == 'LICENCE_LIMIT':\n"
    "            raise RuntimeError(r['licence_limit']['solver_message'])\n"
    "    except Exception as e:\n"
    "        out.append({'error': type(e).__name__ + ': ' + str(e)})\n"
    "        continue\n"
    "    v = r.get('objective_value')\n"
    "    out.append({'status': r['status'], 'objective_value': None if v is None else float(v),\n"
    "                'solution': {k: float(x) for k, x in (r.get('solution') or {}).items()}})\n"
    "json.dump(out, open(sys.argv[2], 'w'))\n";

// Unset or empty gives 300. Text that is not a number is read by atoi as 0 and then raised to 1,
// so at least one model is asked for.
int total_seeds() {
  const char* env = std::getenv("TESSEL_LOGIC_BRUTEFORCE_SEEDS");
  return env && *env ? std::max(1, std::atoi(env)) : 300;
}

// Set this together with the number of models to repeat a run, since that number decides how many
// draws each row makes. Text without leading digits is read as 0.
unsigned base_seed() {
  const char* env = std::getenv("TESSEL_LOGIC_BRUTEFORCE_SEED");
  return env && *env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 20261217u;
}

std::string standin_path() {
#ifdef TESSEL_SOURCE_ROOT
  return ts::source_dir(TESSEL_SOURCE_ROOT) + "/tests/gurobipy_standin";
#else
  return ts::source_dir() + "/tests/gurobipy_standin";
#endif
}

// The value of a variable in a record's solution, under either back end's naming.
double solution_value(const Value& sol, const std::string& base, int i) {
  // Accepts both "x_1" and "x[1]" as the name of a variable.
  for (const std::string& k : {base + "_" + std::to_string(i), base + "[" + std::to_string(i) + "]"})
    if (const Value* v = sol.find(Value(k))) return v->as_float();
  // Records a failure without stopping the test; the 0.0 only lets the caller go on.
  ADD_FAILURE() << "no value of " << base << "[" << i << "] in " << sol.repr();
  return 0.0;
}

// A stand-in limit rather than a fault: an indicator on a variable without a finite bound.
bool standin_cannot(const std::string& error) { return error.find("no big-M can be derived") != std::string::npos; }

// HiGHS (SciPy 1.10) now and then ends a small MIP with "solution does not satisfy the
// constraints within the required tolerance": the SciPy script reports ERROR, the stand-in
// raises. Neither is an answer; such runs are counted apart and must stay rare.
bool solver_trouble(const std::string& error) { return error.find("HiGHS ended with status 4") != std::string::npos; }

// Runs in four stages: draw all models, let the binary turn each into two scripts, run the scripts
// in a few Python processes, then compare each record with the enumeration. Each stage joins its
// threads before the next reads their results.
TEST(LogicBruteForce, SolvesAgreeWithEnumeration) {
  const std::vector<Form> table = forms();
  // Integer division, so the total is rounded down to a multiple of the row count: 300 over 33
  // rows gives 9 each, 297 in all. A total below the number of rows still gives each form one
  // model.
  const int per_form = std::max(1, total_seeds() / static_cast<int>(table.size()));

  std::vector<SolveRun> runs;
  // All models are drawn here on one thread before any worker starts, so the thread schedule
  // cannot affect which models a seed produces.
  std::mt19937 rng(base_seed());
  // The binary's own solve starts Python once per model: a few forms are solved that way too.
  for (size_t fi = 0; fi < table.size(); ++fi)
    for (int s = 0; s < per_form; ++s)
      runs.push_back({table[fi].name, random_model(rng, table[fi]), table[fi].refused, s == 0 && fi % 5 == 0, {}, {}});

  // The process id keeps test processes running at the same time from overwriting each other's
  // files.
  const fs::path dir = fs::path(::testing::TempDir()) / ("tessel_logic_bruteforce_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string standin_env = "TESSEL_PYTHONPATH=" + standin_path();
  // The binary writes every model's scripts; a few Python processes then run them all (a Python
  // start per model would cost the suite minutes). The first model of every fifth form is also
  // solved by the binary itself, whose record must agree.
  std::atomic<size_t> next{0};
  // runs must not grow from here until the join, because the workers hold references into it. They
  // need no lock: each writes only to the element whose index it took.
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      // The atomic increment hands each index to exactly one worker; a worker ends when the index
      // it receives is past the last run.
      for (size_t k; (k = next++) < runs.size();) {
        SolveRun& r = runs[k];
        const fs::path mod = dir / ("m" + std::to_string(k) + ".mod");
        const fs::path dat = dir / ("m" + std::to_string(k) + ".dat");
        ts::write_file(mod, r.model.text);
        std::vector<std::string> base = {TESSEL_BINARY, "solve", mod.string()};
        if (!r.model.data.empty()) {
          ts::write_file(dat, r.model.data);
          base.push_back(dat.string());
        }
        ts::ProcOptions opts;
        opts.extra_env = {standin_env};
        for (int b = 0; b < 2; ++b) {
          std::vector<std::string> args = base;
          args.insert(args.end(), kBackEnds[b].solver_args.begin(), kBackEnds[b].solver_args.end());
          // A copy, because args is needed again without "--out py" for the direct solve. With it
          // the standard output is the script itself, and a non-zero exit code marks a refusal
          // whose message is on standard error.
          std::vector<std::string> py = args;
          py.insert(py.end(), {"--out", "py"});
          r.result[b] = ts::run_process(py, opts);
          // A direct solve is made only where a script was produced, which is also the only case
          // in which the comparison below reads it.
          if (r.first_of_form && r.result[b].code == 0)
            r.solved[b] = b == 1 ? ts::run_on_gurobipy("brute force, direct solves", args).result
                                 : ts::run_process(args, opts);
        }
      }
    });
  for (auto& t : workers) t.join();

  // Scripts per back end, in chunks run side by side.
  std::vector<Value> records[2];
  // Maps a run to its place in records, which follow chunk order and leave out refused models.
  // SIZE_MAX marks a run without a script and must be tested before indexing.
  std::vector<size_t> record_of[2];
  for (int b = 0; b < 2; ++b) {
    constexpr size_t kChunks = 4;
    std::vector<std::vector<std::string>> chunk_args(kChunks);
    std::vector<std::vector<size_t>> chunk_runs(kChunks);
    size_t n = 0;
    record_of[b].assign(runs.size(), SIZE_MAX);
    for (size_t k = 0; k < runs.size(); ++k) {
      if (runs[k].result[b].code != 0) continue;
      const fs::path py = dir / ("m" + std::to_string(k) + "_" + kBackEnds[b].output_key + ".py");
      ts::write_file(py, runs[k].result[b].out);
      // Deals the accepted scripts out in turn, counting with n rather than k so that refusals do
      // not unbalance the chunks. If run 2 is refused, runs 0, 1, 3, 4 and 5 go to chunks 0, 1, 2,
      // 3 and 0. chunk_runs keeps the run beside each path.
      chunk_args[n % kChunks].push_back(py.string());
      chunk_runs[n % kChunks].push_back(k);
      ++n;
    }
    // Gurobi scripts run on the real package where the interpreter has it (isolated, so the
    // stand-in cannot shadow it), else on the stand-in.
    const bool real = b == 1 && ts::real_gurobipy();
    std::vector<ts::ProcResult> outs(kChunks);
    std::vector<std::thread> pys;
    // The chunk number is captured by value because the loop variable moves on while the thread
    // runs; outs already has its full size, so each thread writes its own slot.
    for (size_t c = 0; c < kChunks; ++c)
      pys.emplace_back([&, c] {
        if (chunk_args[c].empty()) return;
        std::vector<std::string> args = {real ? ts::scripts_python() : ts::kPython};
        if (real) args.push_back("-I");
        // The order must match kRunScripts: after -c, Python sees the output key as sys.argv[1],
        // the record file as sys.argv[2] and the script paths from sys.argv[3] on.
        args.insert(args.end(), {"-c", kRunScripts, kBackEnds[b].output_key,
                                 (dir / ("records_" + std::to_string(b) + "_" + std::to_string(c) + ".json")).string()});
        args.insert(args.end(), chunk_args[c].begin(), chunk_args[c].end());
        ts::ProcOptions opts;
        // Needed only without -I, since isolated mode ignores PYTHONPATH.
        if (!real) opts.extra_env = {"PYTHONPATH=" + standin_path()};
        outs[c] = ts::run_process(args, opts);
      });
    // The join has to come before the ASSERT below: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the program.
    for (auto& t : pys) t.join();
    for (size_t c = 0; c < kChunks; ++c) {
      if (chunk_args[c].empty()) continue;
      // An exception raised by one script is caught in Python and becomes its record, so a failing
      // exit code points at the runner process itself rather than at a wrong model.
      ASSERT_EQ(outs[c].code, 0) << outs[c].err;
      const Value recs = tessel::json::loads(
          ts::read_file(dir / ("records_" + std::to_string(b) + "_" + std::to_string(c) + ".json")));
      for (size_t i = 0; i < chunk_runs[c].size(); ++i) {
        // Records come back in the order of the paths, so position i belongs to chunk_runs[c][i].
        // The size before the push is the index the record is about to get.
        record_of[b][chunk_runs[c][i]] = records[b].size();
        records[b].push_back(recs[static_cast<int64_t>(i)]);
      }
    }
    if (b == 1) {
      // A model beyond the real package's licence runs on the stand-in instead.
      std::vector<std::string> again = {ts::kPython, "-c", kRunScripts, kBackEnds[b].output_key,
                                        (dir / "records_again.json").string()};
      std::vector<size_t> again_runs;
      for (size_t k = 0; k < runs.size(); ++k) {
        if (record_of[b][k] == SIZE_MAX) continue;
        const Value* err = records[b][record_of[b][k]].find(Value("error"));
        // Only runs on the real package are repeated, and only for a licence error; other errors
        // stay in the record and are judged below.
        if (!real || !err || !ts::beyond_licence(err->str())) continue;
        again.push_back((dir / ("m" + std::to_string(k) + "_" + kBackEnds[b].output_key + ".py")).string());
        again_runs.push_back(k);
      }
      if (!again_runs.empty()) {
        ts::ProcOptions opts;
        opts.extra_env = {"PYTHONPATH=" + standin_path()};
        const ts::ProcResult out = ts::run_process(again, opts);
        ASSERT_EQ(out.code, 0) << out.err;
        const Value recs = tessel::json::loads(ts::read_file(dir / "records_again.json"));
        // Replaces the licence error in place, which leaves the indices in record_of valid.
        for (size_t i = 0; i < again_runs.size(); ++i) records[b][record_of[b][again_runs[i]]] = recs[static_cast<int64_t>(i)];
      }
      ts::GurobiRunCounts::get().add("brute force", real, static_cast<int>(n - again_runs.size()));
      ts::GurobiRunCounts::get().add("brute force", false, static_cast<int>(again_runs.size()));
    }
  }

  int agreed[2] = {0, 0}, refused[2] = {0, 0}, cannot = 0, trouble = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    const SolveRun& r = runs[k];
    const auto [feasible, best] = enumerate(r.model);
    for (int b = 0; b < 2; ++b) {
      const BackEnd& be = kBackEnds[b];
      // Attaches the back end, the form and the full model with its data to any failure reported
      // in this iteration, which is enough to reproduce it by hand.
      SCOPED_TRACE(std::string(be.name) + " back end, " + r.form + "\n" + r.model.text + (r.model.data.empty() ? "" : "data:\n" + r.model.data));
      const ts::ProcResult& res = r.result[b];
      if (r.refused & be.bit) {
        // Refused by design: at compile time, with a message; never a script.
        EXPECT_EQ(res.code, 1) << "the form lowers now on this back end: take it off the refused list";
        EXPECT_NE(res.err.find("Error during solve/export: "), std::string::npos) << res.err;
        // Tells a refusal at compile time from a script that was generated and then failed when
        // run, which would not count as refused by design.
        EXPECT_EQ(res.err.find("The generated script failed"), std::string::npos) << res.err;
        ++refused[b];
        continue;
      }
      if (res.code != 0) {
        // The list applies to SciPy alone and is empty at present, so any refusal that reaches
        // this point fails the test.
        const bool known = b == 0 && std::find(kScipyRefusesSomeValidModels.begin(), kScipyRefusesSomeValidModels.end(),
                                               r.form) != kScipyRefusesSomeValidModels.end();
        if (known && res.err.find("Error during solve/export: Semantic Error") != std::string::npos) {
          ++refused[b];
          continue;
        }
        ADD_FAILURE() << "refused: " << res.err;
        continue;
      }
      // Safe to index: the exit code was 0, so the model has a script and record_of holds a real
      // position.
      const Value rec = records[b][record_of[b][k]];
      if (const Value* err = rec.find(Value("error"))) {
        if (b == 1 && !ts::real_gurobipy() && standin_cannot(err->str())) {
          ++cannot;
          continue;
        }
        if (b == 1 && solver_trouble(err->str())) {
          ++trouble;
          continue;
        }
        ADD_FAILURE() << "the script failed: " << err->str();
        continue;
      }
      if (b == 0 && rec.get("status").str() == "ERROR") {
        ++trouble;
        continue;
      }
      // Only two outcomes are possible, because each variable is bounded in the model text and an
      // unbounded status would itself be wrong.
      if (rec.get("status").str() != (feasible ? "OPTIMAL" : "INFEASIBLE")) {
        ADD_FAILURE() << "status " << rec.get("status").str() << ", enumeration: " << (feasible ? best : 0.0) << " "
                      << rec.repr();
        continue;
      }
      if (feasible) {
        // All objective values are whole numbers, so different optima are at least 1 apart and the
        // tolerance only absorbs solver rounding.
        EXPECT_NEAR(rec.get("objective_value").as_float(), best, 1e-6) << rec.repr();
        // The reported solution meets the constraint.
        const Value sol = rec.get("solution");
        Point v{};
        for (int i = 1; i <= 3; ++i) {
          // Solvers return values such as 0.9999999 for 1, which a plain cast would cut to 0.
          v.x[i] = static_cast<int>(std::lround(solution_value(sol, "x", i)));
          v.b[i] = static_cast<int>(std::lround(solution_value(sol, "b", i)));
        }
        EXPECT_TRUE(r.model.holds(v)) << rec.repr();
      }
      if (r.first_of_form) {
        // The solve exists here because the script was produced, the condition under which the
        // worker made it. Its record must agree both with the script's status and with the
        // enumerated optimum.
        ASSERT_EQ(r.solved[b].code, 0) << r.solved[b].err;
        const Value direct = tessel::json::loads(r.solved[b].out);
        EXPECT_EQ(direct.get("status"), rec.get("status")) << r.solved[b].out;
        if (feasible) { EXPECT_NEAR(direct.get("objective_value").as_float(), best, 1e-6) << r.solved[b].out; }
      }
      ++agreed[b];
    }
  }
  std::printf("%zu random models: SciPy agreed on %d, refused %d; Gurobi agreed on %d, refused %d, stand-in could "
              "not solve %d; HiGHS gave no answer %d times\n",
              runs.size(), agreed[0], refused[0], agreed[1], refused[1], cannot, trouble);
  // The stand-in's limit and the solver's trouble may not hide a back end: most models are checked.
  EXPECT_LE(cannot * 10, static_cast<int>(runs.size()));
  // Allows one percent of the number of models plus one, counted over both back ends: 297 models
  // permit 3 runs without an answer. The limit above allows a tenth, 29 of 297.
  EXPECT_LE(trouble * 100, static_cast<int>(runs.size()) + 100);
  // Reached only if no ASSERT ended the test early; after such a failure the models, scripts and
  // records stay on disk.
  fs::remove_all(dir);
}

}  // namespace
