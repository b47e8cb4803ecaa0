// Reification of boolean expressions: the structural cache shares columns between equal
// expressions and keeps apart what differs by loop values; auxiliary names never take a model's
// column; linking rows mean exactly their operation.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tessel/scipy_matrix_backend/lowering/logic/logic_test_support.h"

namespace tessel::scipy {
namespace {

using namespace logic_testing;

// Checks reification by calling _bool_expr_var on small hand-built trees and comparing the column
// ids it returns. Equal ids show that two spellings share a column, and unequal ids that they are
// kept apart. Where sharing must also add nothing, the tests compare column and row counts before
// and after. Where the rows themselves matter, expect_rows_mean is given a set of values per
// variable and a predicate for the points that should remain. Each test builds its own model,
// because cached columns and auxiliary names carry over between calls on one builder.
Value atom(const std::string& v, int n, bool var_left = true) {
  Value c = var_left ? con("==", nm(v), num(n)) : con("==", num(n), nm(v));
  c.set("sem_type", "boolean");
  return c;
}
// The index is a loop name, so the column is settled only by the env of the call: i = 2 makes it
// p_2.
Value atom_at(const std::string& v, const std::string& i, int n) { return con("==", at(v, {ref(i)}), num(n)); }

// columns() counts model and auxiliary columns together, and rows() adds the equality and the
// at-most rows, so a link in either store shows up.
struct Reify {
  Lowering L{{{"a", "boolean"}, {"b", "boolean"}, {"x", "int", Value(0), Value(3)}},
             {dvar_indexed("p", Value("boolean"), {dim_range(1, 3)}), dvar_indexed("q", Value("boolean"), {dim_range(1, 3)})}};
  size_t columns() const { return L.gen->var_names.size(); }
  size_t rows() const { return L.build->eq.rhs.size() + L.build->ub.rhs.size(); }
};

TEST(Reification, EqualExpressionsShareOneColumnAndAddNothingTheSecondTime) {
  Reify r;
  auto first = r.L->_bool_expr_var(land(atom("a", 1), atom("b", 0)), Value::dict());
  // Counted after the first call, so the operand b == 0 has already brought in its negation column
  // and the AND its own.
  const size_t cols = r.columns(), rows = r.rows();
  // Operands exchanged, the variable on the other side, parentheses: the same expression.
  auto second = r.L->_bool_expr_var(paren(land(atom("b", 0, false), atom("a", 1))), Value::dict());
  EXPECT_EQ(first, second);
  EXPECT_EQ(r.columns(), cols);
  EXPECT_EQ(r.rows(), rows);
  // An implication is its (not a) or b, whichever is written first.
  auto imp = r.L->_bool_expr_var(Value::dict({{"type", "implies"}, {"left", atom("a", 1)}, {"right", atom("b", 1)}}), Value::dict());
  EXPECT_EQ(imp, r.L->_bool_expr_var(lor(lnot(atom("a", 1)), atom("b", 1)), Value::dict()));
}

TEST(Reification, AtomsUseTheColumnAndOneNegationPerColumn) {
  Reify r;
  EXPECT_EQ(r.L->_bool_expr_var(atom("a", 1), Value::dict()), r.L.id("a"));
  // "a == 0" has polarity -1, so it returns the negation of a, the first auxiliary column of this
  // model.
  auto n = r.L->_bool_expr_var(atom("a", 0), Value::dict());
  EXPECT_EQ(r.L.name(n), "_baux0");
  EXPECT_EQ(r.L->_bool_expr_var(lnot(atom("a", 1)), Value::dict()), n);
  // not (not (a == 1)) is a negation of the negation, not a itself.
  auto nn = r.L->_bool_expr_var(lnot(lnot(atom("a", 1))), Value::dict());
  // The negation cache is filled in one direction only, so the outer "not" makes a new column that
  // equals a in value but not in id.
  EXPECT_NE(nn, r.L.id("a"));
  // Only a varies, and the predicate accepts each point: the negation rows must leave both values
  // of a possible.
  expect_rows_mean(r.L.g(), r.L.b(), {{"a", {0, 1}}, {"b", {0}}, {"x", {0}}, {"p_1", {0}}, {"p_2", {0}}, {"p_3", {0}},
                                      {"q_1", {0}}, {"q_2", {0}}, {"q_3", {0}}},
                   [](const std::map<std::string, double>&) { return true; }, "negation links");
}

TEST(Reification, BooleanVariablesAndLiteralsAreTruthValues) {
  Reify r;
  EXPECT_EQ(r.L->_bool_expr_var(nm("a"), Value::dict()), r.L.id("a"));
  EXPECT_EQ(r.L->_bool_expr_var(paren(at("p", {ref("i")})), Value::dict({{"i", 2}})), r.L.id("p_2"));
  // One fixed column per truth value, however often it is written.
  auto t = r.L->_bool_expr_var(truth(true), Value::dict());
  auto f = r.L->_bool_expr_var(truth(false), Value::dict());
  EXPECT_NE(t, f);
  EXPECT_EQ(r.L->_bool_expr_var(truth(true), Value::dict()), t);
  const size_t cols = r.columns();
  EXPECT_EQ(r.L->_bool_expr_var(lor(atom("a", 1), truth(false)), Value::dict()), r.L->_bool_expr_var(lor(truth(false), atom("a", 1)), Value::dict()));
  // The single new column is that of the OR. "a == 1" uses a itself, the false column was made
  // above, and the exchanged operands have the same key.
  EXPECT_EQ(r.columns(), cols + 1);
}

TEST(Reification, OneWrittenExpressionUnderTwoLoopValuesGetsTwoColumns) {
  Reify r;
  // A "!=" constraint has no structural key, so it is keyed by the node's identity and the text of
  // env. That is why one node under i = 1 and i = 2 gives two columns, while a repeat of i = 1
  // finds the first.
  Value e = con("!=", land(atom_at("p", "i", 1), atom_at("q", "i", 1)), land(atom_at("q", "i", 0), atom_at("p", "i", 0)));
  auto z1 = r.L->_bool_expr_var(e, Value::dict({{"i", 1}}));
  auto z2 = r.L->_bool_expr_var(e, Value::dict({{"i", 2}}));
  EXPECT_NE(z1, z2);
  EXPECT_EQ(r.L->_bool_expr_var(e, Value::dict({{"i", 1}})), z1);
  // A strict comparison is keyed by its loop values too.
  Value s = cmp("<", at("p", {ref("i")}), num(1));
  // This key comes from the evaluated comparison, where i = 1 and i = 3 give different columns of
  // p.
  EXPECT_NE(r.L->_bool_expr_var(s, Value::dict({{"i", 1}})), r.L->_bool_expr_var(s, Value::dict({{"i", 3}})));
}

TEST(Reification, AuxiliaryNamesStepAroundTheModelsColumns) {
  Lowering L({{"_baux0", "boolean"}, {"implication_flag_c0", "int", Value(0), Value(5)}, {"a", "boolean"}, {"x", "int", Value(0), Value(3)}});
  // The auxiliary counter starts at 0, meets the model's "_baux0" and has to move on.
  auto z = L->_bool_expr_var(atom("a", 0), Value::dict());
  EXPECT_NE(L.name(z), "_baux0");
  EXPECT_EQ(L.gen->var_indices.at("_baux0"), 0);
  // The consequent uses a model variable whose name looks like a generated flag; its index must
  // stay 1 after the implication is lowered.
  L->handle_constraint(Value::dict({{"type", "implication_constraint"},
                                    {"antecedent", con(">=", nm("x"), num(2))},
                                    {"consequent", con("<=", nm("implication_flag_c0"), num(1))}}),
                       Value::dict());
  EXPECT_EQ(L.gen->var_indices.at("implication_flag_c0"), 1);
  // A name registered twice would leave two entries in var_names but one in var_indices, so equal
  // sizes show that the names are distinct.
  EXPECT_EQ(L.gen->var_names.size(), L.gen->var_indices.size());
}

TEST(Reification, RefusesWhatIsNoTruthValue) {
  Reify r;
  struct Refusal {
    Value node;
    const char* message;
  };
  // Each case stops at a different place: the integer x in the name branch, the bare bool at the
  // dict check, and "x == 2" in _atomic_bool.
  const std::vector<Refusal> cases = {
      {nm("x"), "'x' is no truth value"},
      {Value(true), "Invalid boolean expr node (not a dict): True"},
      {con("==", nm("x"), num(2)), "Unsupported atomic boolean literal"},
  };
  for (const auto& c : cases) {
    try {
      r.L->_bool_expr_var(c.node, Value::dict());
      ADD_FAILURE() << c.node.repr();
    } catch (const SemanticError& e) {
      EXPECT_NE(e.str().find(c.message), std::string::npos) << e.str();
    }
  }
}

TEST(Reification, BooleanVariableLinkedToAComposite) {
  Reify r;
  Value bvar = nm("b");
  // Without the mark _is_bool_var is false and the equality would not take the linking branch.
  bvar.set("sem_type", "boolean");
  // Both operands are the column of a, so the AND is a itself and the link becomes the single row
  // b - a = 0.
  Value inner = land(atom("a", 1), atom("a", 1));
  inner.set("sem_type", "boolean");
  Value link = cmp("==", bvar, inner);
  EXPECT_EQ(r.L->_bool_expr_var(link, Value::dict()), r.L.id("b"));
  // With a and b both free to be 0 or 1, only (0, 0) and (1, 1) may satisfy the rows.
  expect_rows_mean(r.L.g(), r.L.b(), {{"a", {0, 1}}, {"b", {0, 1}}, {"x", {0}}, {"p_1", {0}}, {"p_2", {0}}, {"p_3", {0}},
                                      {"q_1", {0}}, {"q_2", {0}}, {"q_3", {0}}},
                   [](const std::map<std::string, double>& p) { return p.at("a") == p.at("b"); }, "b == (a and a)");
}

}  // namespace
}  // namespace tessel::scipy
