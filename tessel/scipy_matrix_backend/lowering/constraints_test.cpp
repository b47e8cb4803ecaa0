// Constraint driver, general rows, foralls, truth columns, row adders and the bound pre-pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/scipy_matrix_backend/scipy_test_util.h"
#include "tessel/testing/test_support.h"

namespace tessel::scipy {
namespace {

// ---- model-tree builders: the shared ones from scipy_test_util.h, then this file's own ----
using namespace testing;
Value lit_idx(int v) { return Value::dict({{"type", "number_literal_index"}, {"value", v}}); }
// Builds the node shape that the general-row lowering and the bound pre-pass take. The
// truth-column tests use cmp instead, which marks a comparison inside an expression.
Value con(const char* op, Value l, Value r) {
  return Value::dict({{"type", "constraint"}, {"op", op}, {"left", std::move(l)}, {"right", std::move(r)}});
}
// Leaves index_constraint out altogether when no filter is passed, because the default Value() is
// none. The body goes under the plural constraints key; the singular constraint form is built by
// hand in the test that covers it.
Value forall(std::initializer_list<Value> its, std::initializer_list<Value> inner, Value filter = Value()) {
  Value f = Value::dict({{"type", "forall_constraint"}, {"iterators", Value::list(its)}, {"constraints", Value::list(inner)}});
  if (!filter.is_none()) f.set("index_constraint", std::move(filter));
  return f;
}

Value dvar(const char* name, const char* type) { return Value::dict({{"type", "dvar"}, {"name", name}, {"var_type", type}}); }
// The dimensions give the index ranges, and the resulting columns are named by joining the indices
// with underscores, such as v_2 or u_1_3.
Value dvar_over(const char* name, const char* type, std::initializer_list<Value> dims) {
  return Value::dict({{"type", "dvar_indexed"}, {"name", name}, {"var_type", type}, {"dimensions", Value::list(dims)}});
}

// x, y float+; k, m int; f float; b boolean; v[1..3] float+; u[1..2][1..3] float; n = 7 in the data,
// q declared without data.
Value declarations() {
  // The order matters: columns are numbered as declared, so x is 0, y is 1 and f is 4. Several
  // tests use those numbers directly, as in A_eq_cols = [4] and bounds[0], so an entry put in
  // front of f breaks them. New variables belong further back.
  return Value::list({dvar("x", "float+"), dvar("y", "float+"), dvar("k", "int"), dvar("m", "int"), dvar("f", "float"),
                      dvar("b", "boolean"), dvar_over("v", "float+", {dim_range(1, 3)}),
                      dvar_over("u", "float", {dim_range(1, 2), dim_range(1, 3)}), param_ext("n"), param_ext("q")});
}

// A generator whose columns exist but whose constraints have not been lowered yet. The constructor
// stops after _build_variables, so var_names, var_indices and bounds can be read at once, while a
// driver test still has to call _build_objective and then _build_constraints itself. Without an
// objective it minimizes the constant 0.
struct Model {
  std::unique_ptr<SciPyCSCCodeGenerator> gen;
  explicit Model(Value constraints = Value::list(), Value objective = Value()) {
    if (objective.is_none()) objective = Value::dict({{"type", "minimize"}, {"expression", num(0)}});
    Value ast = Value::dict({{"declarations", declarations()}, {"objective", objective}, {"constraints", constraints}});
    gen = std::make_unique<SciPyCSCCodeGenerator>(ast, Value::dict({{"n", 7}}));
    gen->_build_variables();
  }
  SciPyCSCCodeGenerator* operator->() { return gen.get(); }
};

// A lowering context as the driver sets it up, for one node at a time.
// Key texts of the ids the lowering hands out.
std::string truth_key(ConstraintBuild& B, const Value& node, const Value& env) {
  // Asking for a truth column may append columns and rows to the build, so a call is not a mere
  // lookup. The name is copied into a string, which keeps it usable after var_names grows.
  return std::string(B.self.var_names.at(static_cast<size_t>(B._comparison_truth_var(node, env))));
}
std::string aux_key(SciPyCSCCodeGenerator& g, const std::string& base) {
  // Each call creates a new column, even for a base used before; the returned name shows which
  // suffix was chosen.
  return std::string(g.var_names.at(static_cast<size_t>(g._ensure_aux_binary(base))));
}
ColumnId col(SciPyCSCCodeGenerator& g, const std::string& key) { return g.var_indices.at(key); }

// The member order is load-bearing: build is constructed from *model.gen, and members are
// initialized in declaration order, so model has to stay first.
struct Lowering {
  Model model;
  ConstraintBuild build;
  Lowering() : build(*model.gen) {
    // _build_constraints is not run here, so the state needed for lowering logic is set by hand:
    // comparisons may become symbolic, and the list of created auxiliary columns exists.
    model->_allow_symbolic_bool = true;
    model->aux_created.emplace();
  }
  void lower(const Value& node, Value env = Value::dict()) { build.handle_constraint(node, env); }
  SciPyCSCCodeGenerator& gen() { return *model.gen; }
};

// Row r of a kind as "<col>:<coef> ... <rel> <rhs>", columns named, ascending.
std::string row_text(const SciPyCSCCodeGenerator& g, const RowTriplets& t, int64_t r, const char* rel) {
  // Row r occupies entries row_ptr[r] up to but not including row_ptr[r + 1]. Equal pointers mean
  // an empty row, which prints as just the relation and the right side, such as "<= -1.0". The
  // right side goes through repr, so an int 0 and a float 0.0 give different texts.
  std::string out;
  for (auto k = static_cast<size_t>(t.row_ptr[r]); k < static_cast<size_t>(t.row_ptr[r + 1]); ++k)
    out += std::string(g.var_names[static_cast<size_t>(t.cols[k])]) + ":" + float_repr(t.data[k]) + " ";
  return out + rel + " " + t.rhs[static_cast<size_t>(r)].repr();
}
// Counts rows by the right sides stored, not by row_idx, because a row adder leaves it to its
// caller to advance row_idx.
std::vector<std::string> rows_text(const SciPyCSCCodeGenerator& g, const RowTriplets& t, const char* rel) {
  std::vector<std::string> out;
  for (int64_t r = 0; r < static_cast<int64_t>(t.rhs.size()); ++r) out.push_back(row_text(g, t, r, rel));
  return out;
}

using testing_support::error_of;

// ---- general rows ----

struct RowCase {
  // ub and eq hold the expected rows of each kind. An empty list is an expectation too: the
  // comparison must add nothing to that kind.
  const char* label;
  Value node;
  std::vector<std::string> ub;
  std::vector<std::string> eq;
};

// Variables are gathered on the left and constants on the right, then >= and > are negated into <=
// form. For x >= y + 5 this gives x - y >= 5, stored as -x + y <= -5. For 2*x == x + 4 the terms
// merge to a single x with coefficient 1. Terms print in column order, so k + x comes out with x
// first.
TEST(GeneralRow, OneRowPerComparison) {
  // The strict cases follow from the values the left side can take. With integer k, 2k > 3 becomes
  // -2k < -3, and the next even value is -4. 1.5k + m moves in steps of 0.5, so > 5.5 becomes
  // -1.5k - m <= -6.0. Once a float column takes part there is no step, and the right side moves
  // by 0.00001 instead, from 3 to 2.99999.
  std::vector<RowCase> cases = {
      {"x + 2 <= 3 - y", con("<=", bin("+", nm("x"), num(2)), bin("-", num(3), nm("y"))), {"x:1.0 y:1.0 <= 1.0"}, {}},
      {"x >= y + 5 is stored negated", con(">=", nm("x"), bin("+", nm("y"), num(5))), {"x:-1.0 y:1.0 <= -5.0"}, {}},
      {"2*x == x + 4", con("==", bin("*", num(2), nm("x")), bin("+", nm("x"), num(4))), {}, {"x:1.0 == 4.0"}},
      {"x - x <= -1 keeps an empty row", con("<=", bin("-", nm("x"), nm("x")), num(-1)), {"<= -1.0"}, {}},
      {"x >= 0 negates the zero float", con(">=", nm("x"), num(0.0)), {"x:-1.0 <= -0.0"}, {}},
      {"(x) <= 4 loses its parentheses", con("<=", paren(nm("x")), num(4)), {"x:1.0 <= 4.0"}, {}},
      {"sum of v[i] <= n reads data", con("<=", sum({iter("i", range1(1, 3))}, at("v", {ref("i")})), nm("n")),
       {"v_1:1.0 v_2:1.0 v_3:1.0 <= 7.0"}, {}},
      {"a comparison in a sum filter is data, not logic",
       con("<=", sum({iter("i", range1(1, 3))}, at("v", {ref("i")}), cmp(">=", nm("i"), num(2))), num(4)),
       {"v_2:1.0 v_3:1.0 <= 4.0"}, {}},
      {"boolean b == 1 is a plain row", con("==", nm("b"), num(1)), {}, {"b:1.0 == 1.0"}},
      // Strict rows: the step of the form's lattice where it has one, the strict margin otherwise.
      {"int k < 3 becomes k <= 2", con("<", nm("k"), num(3)), {"k:1.0 <= 2.0"}, {}},
      {"int 2k > 3 becomes -2k <= -4", con(">", bin("*", num(2), nm("k")), num(3)), {"k:-2.0 <= -4.0"}, {}},
      {"int k + m < 2.5 becomes <= 2.0", con("<", bin("+", nm("k"), nm("m")), num(2.5)), {"k:1.0 m:1.0 <= 2.0"}, {}},
      {"float x < 3 keeps a margin", con("<", nm("x"), num(3)), {"x:1.0 <= 2.99999"}, {}},
      {"int k with weight 0.5 closes on its lattice", con("<", bin("*", num(0.5), nm("k")), num(1)), {"k:0.5 <= 0.5"}, {}},
      {"int 1.5k + m > 5.5 closes on the lattice of 0.5", con(">", bin("+", bin("*", num(1.5), nm("k")), nm("m")), num(5.5)),
       {"k:-1.5 m:-1.0 <= -6.0"}, {}},
      {"int 0.1k < 0.3 closes on the lattice of 0.1", con("<", bin("*", num(0.1), nm("k")), num(0.3)), {"k:0.1 <= 0.2"}, {}},
      {"int k beside float x keeps a margin", con("<", bin("+", nm("k"), nm("x")), num(3)), {"x:1.0 k:1.0 <= 2.99999"}, {}},
      {"float x > 1 keeps a margin", con(">", nm("x"), num(1)), {"x:-1.0 <= -1.00001"}, {}},
      {"3 < 3 holds for no point", con("<", num(3), num(3)), {"<= -1.0"}, {}},
  };
  // Each case gets its own context, so its rows start at 0 and nothing from an earlier case can
  // appear in the comparison.
  for (const auto& c : cases) {
    Lowering L;
    L.lower(c.node);
    EXPECT_EQ(rows_text(L.gen(), L.build.ub, "<="), c.ub) << c.label;
    EXPECT_EQ(rows_text(L.gen(), L.build.eq, "=="), c.eq) << c.label;
    // handle_constraint must advance row_idx once per stored row, otherwise the next row would be
    // written under a wrong number.
    EXPECT_EQ(L.build.ub.row_idx, static_cast<int64_t>(c.ub.size())) << c.label;
    EXPECT_EQ(L.build.eq.row_idx, static_cast<int64_t>(c.eq.size())) << c.label;
  }
}

// A bound on one variable is used twice: lowering still stores it as a row, and the pre-pass also
// reads it as a column bound. Neither replaces the other, hence two ub rows and one eq row beside
// the tightened bounds. 8 >= x has the variable on the right and must become the upper bound 8.
TEST(GeneralRow, SingleVariableBoundsAreRowsAndBoundsToo) {
  Lowering L;
  const Value stated = Value::list(
      {con(">=", nm("x"), num(3)), con(">=", num(8), nm("x")), con("==", at("v", {lit_idx(2)}), num(4))});
  for (const Value& c : stated.items()) L.lower(c);
  SciPyCSCCodeGenerator& g = L.gen();
  // The pre-pass writes into the vector it is handed, so the test works on a copy and the
  // generator's own bounds stay as declared.
  auto bounds = g.bounds;
  g._tighten_bounds_from_constraints(bounds, g.var_names, g.var_indices, stated);
  auto text = [&](const char* key) {
    const auto& p = bounds[static_cast<size_t>(col(g, key))];
    return "[" + p.first.repr() + ", " + p.second.repr() + "]";
  };
  EXPECT_EQ(text("x"), "[3.0, 8.0]");
  EXPECT_EQ(text("v_2"), "[4.0, 4.0]");
  EXPECT_EQ(L.build.ub.rhs.size(), 2u);
  EXPECT_EQ(L.build.eq.rhs.size(), 1u);
}

// A constraint that was silently skipped would make the model looser and its answer wrong, so each
// of these has to raise an error. v[9] lies outside the declared 1..3, and q is declared but has
// no value in the data.
TEST(GeneralRow, RefusesWhatItCannotLowerInsteadOfDroppingIt) {
  struct Case {
    const char* label;
    Value node;
    const char* message;
  };
  std::vector<Case> cases = {
      {"unknown kind", Value::dict({{"type", "mystery_constraint"}}), "Unsupported constraint form: constraint type 'mystery_constraint'"},
      {"parameter without data", con("<=", nm("x"), nm("q")), "Constraint references parameter with no data provided"},
      {"parameter without data on the left", con("<=", nm("q"), nm("x")), "Constraint references parameter with no data provided"},
      {"term that names no column", con("<=", at("v", {lit_idx(9)}), num(1)), "out of declared domain"},
  };
  for (const auto& c : cases) {
    Lowering L;
    std::string err = error_of([&] { L.lower(c.node); });
    EXPECT_TRUE(contains(err, c.message)) << c.label << ": " << err;
    // The error has to come before anything is stored; a row left behind would still be part of
    // the model if the caller carried on.
    EXPECT_TRUE(L.build.ub.rhs.empty() && L.build.eq.rhs.empty()) << c.label;
  }
}

// ---- forall ----

TEST(Forall, CombinationsInOrderWithFilter) {
  // The first iterator is the outer loop, which fixes the row order. The filter removes (1,1) and
  // (2,2) from the six combinations, leaving four rows. The i on the right side is a loop value,
  // not a column, so it becomes the constant 1.0 or 2.0.
  Lowering L;
  // forall(i in 1..2, j in 1..3: i != j) u[i][j] <= i
  L.lower(forall({iter("i", range1(1, 2)), iter("j", range1(1, 3))}, {con("<=", at("u", {ref("i"), ref("j")}), nm("i"))},
                 cmp("!=", nm("i"), nm("j"))));
  EXPECT_EQ(rows_text(L.gen(), L.build.ub, "<="),
            (std::vector<std::string>{"u_1_2:1.0 <= 1.0", "u_1_3:1.0 <= 1.0", "u_2_1:1.0 <= 2.0", "u_2_3:1.0 <= 2.0"}));
}

// The inner body needs three sources at once: j from its own loop, i from the outer loop and z
// from the caller's environment. The outer body is lowered in the order written, so both inner
// rows come before the one for v_2.
TEST(Forall, NestedForallSeesOuterVariablesAndLeavesEnvAlone) {
  Lowering L;
  Value env = Value::dict({{"z", 5}});
  Value inner = forall({iter("j", range1(1, 2))}, {con("<=", at("u", {ref("i"), ref("j")}), nm("z"))});
  L.lower(forall({iter("i", range1(2, 2))}, {inner, con(">=", at("v", {ref("i")}), num(1))}), env);
  EXPECT_EQ(rows_text(L.gen(), L.build.ub, "<="),
            (std::vector<std::string>{"u_2_1:1.0 <= 5.0", "u_2_2:1.0 <= 5.0", "v_2:-1.0 <= -1.0"}));
  // The loop variables i and j must not remain in the caller's environment, where they could bind
  // the same names in a later constraint.
  EXPECT_EQ(env.repr(), "{'z': 5}");
}

// The two kinds of empty differ. A range of 3..1 yields no values and so no rows, whereas an empty
// iterator list still has exactly one combination, the empty one, and the body is lowered once.
TEST(Forall, EmptyRangeAndEmptyIterators) {
  Lowering L;
  L.lower(forall({iter("i", range1(3, 1))}, {con("<=", at("v", {ref("i")}), num(1))}));
  EXPECT_TRUE(L.build.ub.rhs.empty());
  // Also covers the singular constraint key, which carries one node instead of a list.
  L.lower(Value::dict({{"type", "forall_constraint"}, {"iterators", Value::list()}, {"constraint", con("<=", nm("x"), num(1))}}));
  EXPECT_EQ(L.build.ub.rhs.size(), 1u);
}

TEST(Forall, MalformedNodesAndFilters) {
  Lowering L;
  // The missing iterators are reported although this node has no body either, so that check comes
  // first; the next node has iterators and reaches the check for the body.
  EXPECT_TRUE(contains(error_of([&] { L.lower(Value::dict({{"type", "forall_constraint"}})); }), "missing iterators"));
  EXPECT_TRUE(contains(error_of([&] {
                    L.lower(Value::dict({{"type", "forall_constraint"}, {"iterators", Value::list({iter("i", range1(1, 2))})}}));
                  }),
                  "missing constraint(s)"));
  // A filter over decision variables cannot select loop values.
  std::string err = error_of([&] {
    // x has no value until the model is solved, so x >= 1 cannot decide which i to keep. It has to
    // be refused under the filter's own message.
    L.lower(forall({iter("i", range1(1, 2))}, {con("<=", at("v", {ref("i")}), num(1))}, cmp(">=", nm("x"), num(1))));
  });
  EXPECT_TRUE(contains(err, "Forall filter")) << err;
}

// ---- driver ----

std::vector<std::string> lines_from(const std::vector<std::string>& lines, const std::string& first) {
  // If the first line is absent, find returns the end and the result is empty, so the comparison
  // in the test fails normally.
  auto it = std::find(lines.begin(), lines.end(), first);
  return std::vector<std::string>(it, lines.end());
}

TEST(Driver, EmptyModelWritesEmptyListsAndNoMatrices) {
  Model m;
  m->_build_objective();
  m->_build_constraints();
  size_t n = m->var_names.size();
  // The whole tail of the script is compared, so an extra line, a missing line or a changed order
  // after the heading fails the test. With no rows the shape still carries the full column count
  // n, and the guards turn both matrices into None when the script runs.
  auto tail = lines_from(m->_script_lines(), "# Constraints (sparse)");
  std::vector<std::string> want = {
      "# Constraints (sparse)", "from scipy.sparse import csr_matrix", "A_eq_rows = []", "A_eq_cols = []",
      "A_eq_data = []", "b_eq = []", "A_ub_rows = []", "A_ub_cols = []", "A_ub_data = []", "b_ub = []",
      "A_eq = csr_matrix((A_eq_data, (A_eq_rows, A_eq_cols)), shape=(0, " + std::to_string(n) + ")) if len(b_eq) > 0 else None",
      "A_ub = csr_matrix((A_ub_data, (A_ub_rows, A_ub_cols)), shape=(0, " + std::to_string(n) + ")) if len(b_ub) > 0 else None"};
  EXPECT_EQ(tail, want);
  EXPECT_EQ(m->b_eq.size(), 0u);
  EXPECT_EQ(m->A_ub_rows_sparse.n_rows(), 0u);
  // The flag reads false here and true in the next test, which sets it to true first: the driver
  // hands back the value it found.
  EXPECT_EQ(m->_allow_symbolic_bool, std::optional<bool>(false));
}

// 2x + y >= 4 is stored negated, giving data -2 and -1 in columns 0 and 1 with right side -4. f ==
// 1.5 goes to the equality lists in column 4. The same numbers are then checked again in the
// sparse members, so script text and in-memory rows must agree.
TEST(Driver, TripletsSparseRowsAndRewrittenColumnTable) {
  Model m(Value::list({con(">=", bin("+", bin("*", num(2), nm("x")), nm("y")), num(4)), con("==", nm("f"), num(1.5))}));
  m->_build_objective();
  // The objective step has already written var_names, bounds and c to the script by now, so this
  // column makes those lines one entry short until _build_constraints rewrites them.
  m->_ensure_aux_binary("cmp_sum");  // a column added after the table lines were written
  m->_allow_symbolic_bool = true;
  m->_build_constraints();
  const auto L = m->_script_lines();
  auto has_line = [&](const std::string& s) { return std::find(L.begin(), L.end(), s) != L.end(); };
  EXPECT_TRUE(has_line("A_ub_rows = [0, 0]"));
  EXPECT_TRUE(has_line("A_ub_cols = [0, 1]"));
  EXPECT_TRUE(has_line("A_ub_data = [-2.0, -1.0]"));
  EXPECT_TRUE(has_line("b_ub = [-4.0]"));
  EXPECT_TRUE(has_line("A_eq_cols = [4]"));
  EXPECT_TRUE(has_line("b_eq = [1.5]"));
  size_t n = m->var_names.size();
  EXPECT_EQ(m->var_names.back(), "cmp_sum");
  EXPECT_TRUE(has_line("A_ub = csr_matrix((A_ub_data, (A_ub_rows, A_ub_cols)), shape=(1, " + std::to_string(n) +
                       ")) if len(b_ub) > 0 else None"));
  // The table lines and c now cover the new column.
  for (const std::string& l : L) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test;
    // a line that merely mentions var_names further on is passed over.
    if (l.rfind("var_names = ", 0) == 0) {
      // The closing bracket is part of the searched text, which proves that the new name is the
      // last entry and not just present.
      EXPECT_TRUE(contains(l, "'cmp_sum']")) << l;
    }
    if (l.rfind("bounds = ", 0) == 0) {
      EXPECT_TRUE(contains(l, "[0, 1]]")) << l;
    }
    if (l.rfind("c = ", 0) == 0) {
      // n plain numbers are separated by n - 1 commas, so the count shows that c gained a
      // coefficient for the added column.
      EXPECT_EQ(std::count(l.begin(), l.end(), ','), static_cast<long>(n - 1)) << l;
    }
  }
  EXPECT_EQ(m->c.size(), n);
  EXPECT_EQ(m->A_ub_rows_sparse.at(0, 0), -2.0);
  // Column 2 is k, which is not in the row; reading an entry that was never stored gives 0.0.
  EXPECT_EQ(m->A_ub_rows_sparse.at(0, 2), 0.0);
  EXPECT_EQ(m->A_eq_rows_sparse.at(0, 4), 1.0);
  EXPECT_EQ(m->b_ub.repr(), "[-4.0]");
  EXPECT_EQ(m->A_eq_rows_sparse.n_rows(), 1u);
  EXPECT_EQ(m->A_eq.size(), 0u);  // no Value copy of the rows
  EXPECT_EQ(m->A_ub.size(), 0u);
  EXPECT_EQ(m->_allow_symbolic_bool, std::optional<bool>(true));
}

// The first constraint is valid and the second fails on q, so the run stops with one row already
// lowered. Results are published only after the last constraint: the script ends at the heading,
// and the flag is back to false.
TEST(Driver, ErrorLeavesNoClosingLinesAndRestoresTheFlag) {
  Model m(Value::list({con("<=", nm("x"), num(1)), con("<=", nm("x"), nm("q")), con("<=", nm("y"), num(1))}));
  m->_build_objective();
  // A marker value: if the driver stored the right sides before it was done, 99 would be gone
  // after the failure.
  m->b_ub = Value::list({99});
  EXPECT_TRUE(contains(error_of([&] { m->_build_constraints(); }), "no data provided"));
  EXPECT_EQ(m->_allow_symbolic_bool, std::optional<bool>(false));
  EXPECT_EQ(m->scipy_code_lines.back(), "# Constraints (sparse)");
  EXPECT_EQ(m->b_ub.repr(), "[99]");
}

// ---- aux binaries and row adders ----

TEST(AuxBinary, FirstFreeName) {
  // The base name itself is tried first, then _1, _2 and so on. Declared names count as taken, so
  // x gives x_1. Each column is appended at the end, which is why the third one gets id n + 2.
  Model m;
  size_t n = m->var_names.size();
  EXPECT_EQ(aux_key(*m.gen, "cmp_sum"), "cmp_sum");
  EXPECT_EQ(aux_key(*m.gen, "cmp_sum"), "cmp_sum_1");
  EXPECT_EQ(aux_key(*m.gen, "x"), "x_1");  // a declared name is never reused
  EXPECT_EQ(m->var_names.size(), n + 3);
  EXPECT_EQ(m->var_indices.at("x_1"), static_cast<int64_t>(n + 2));
  // Lower and upper bound are joined into one text, so "01" stands for the ints 0 and 1, the
  // domain of a binary column.
  EXPECT_EQ(m->bounds.back().first.repr() + m->bounds.back().second.repr(), "01");
  EXPECT_EQ(m->integrality.back(), 1);
  EXPECT_EQ(*m->aux_created, (std::vector<std::string>{"cmp_sum", "cmp_sum_1", "x_1"}));
  // A name of the series taken in between by another base is skipped, as a probe from 1 would.
  EXPECT_EQ(aux_key(*m.gen, "cmp_sum_3"), "cmp_sum_3");
  EXPECT_EQ(aux_key(*m.gen, "cmp_sum"), "cmp_sum_2");
  EXPECT_EQ(aux_key(*m.gen, "cmp_sum"), "cmp_sum_4");
}

TEST(RowAdders, SparseAscendingSummedAndCheckedFirst) {
  Lowering L;
  // The flag column is created first because the adders refer to it by id, and an id beyond the
  // column table is refused.
  const ColumnId flag = L.gen()._ensure_aux_binary("implication_flag_c0");
  HandlerCall call(L.build, Value::dict(), Value::dict());
  call.flag_name = flag;
  CoeffMap a;
  a.set(col(L.gen(), "y"), 2.0);
  a.set(col(L.gen(), "x"), 1.0);
  a.set(flag, 3.0);
  // The second argument is the flag's coefficient and is added to what the map already holds for
  // that column: 3.0 + -1.0 gives the 2.0 in the row. y was set before x, yet the row is stored by
  // ascending column.
  call._add_le(a, -1.0, Value(5.0));
  EXPECT_EQ(row_text(L.gen(), L.build.ub, 0, "<="), "x:1.0 y:2.0 implication_flag_c0:2.0 <= 5.0");
  EXPECT_EQ(L.build.ub.row_idx, 0);  // the caller advances
  L.build.ub.row_idx++;
  CoeffMap tiny;
  tiny.set(col(L.gen(), "x"), 1e-12);
  tiny.set(col(L.gen(), "y"), 2e-12);
  // Shows where tiny coefficients end: 1e-12 is dropped and 2e-12 is kept. A flag coefficient of
  // 0.0 leaves no flag entry, and the int right side is stored as given, so it prints 0 and not
  // 0.0.
  call._add_row(tiny, 0.0, Value(0));
  EXPECT_EQ(row_text(L.gen(), L.build.ub, 1, "<="), "y:2e-12 <= 0");
  CoeffMap bad;
  bad.set(col(L.gen(), "x"), 1.0);
  // Ids run from 0 to size - 1, so the size itself is the smallest id without a column.
  const auto past = static_cast<ColumnId>(L.gen().var_names.size());  // names no column
  bad.set(past, 1.0);
  EXPECT_EQ(error_of([&] { call._add_row(bad, 1.0, Value(0)); }),
            "Semantic Error: Variable '" + std::to_string(past) + "' not indexed");
  // The failed call must not leave half a row. Two right sides remain, and the four entries are
  // three from the first row and one from the second.
  EXPECT_EQ(L.build.ub.rhs.size(), 2u);
  EXPECT_EQ(L.build.ub.data.size(), 4u);
}

// ---- truth columns ----

// Feasible values of truth column bkey at a point, over every value of the other auxiliary binaries.
std::set<int> feasible_truth(SciPyCSCCodeGenerator& g, const RowTriplets& ub, size_t first_aux,
                             const std::map<std::string, double>& point, const std::string& bkey) {
  // Tries each 0/1 assignment of the columns from first_aux on and collects the values of bkey for
  // which all rows hold. {1} or {0} means the rows force the truth value, {0, 1} that they leave
  // it open, and an empty set that the point is cut off. Columns not named in point count as 0.
  std::vector<double> val(g.var_names.size(), 0.0);
  for (const auto& [k, v] : point) val[static_cast<size_t>(g.var_indices.at(k))] = v;
  std::vector<size_t> aux;
  for (size_t j = first_aux; j < g.var_names.size(); ++j) aux.push_back(j);
  std::set<int> out;
  // Bit a of mask is the value of the a-th auxiliary column. The work doubles with each one, and
  // the shift needs fewer auxiliaries than an unsigned has bits, so this suits single comparisons
  // only.
  for (unsigned mask = 0; mask < (1u << aux.size()); ++mask) {
    for (size_t a = 0; a < aux.size(); ++a) val[aux[a]] = (mask >> a) & 1;
    bool ok = true;
    std::vector<double> lhs(ub.rhs.size(), 0.0);
    for (size_t r = 0; r < ub.rhs.size(); ++r)
      for (auto k = static_cast<size_t>(ub.row_ptr[r]); k < static_cast<size_t>(ub.row_ptr[r + 1]); ++k)
        lhs[r] += ub.data[k] * val[static_cast<size_t>(ub.cols[k])];
    // The small tolerance keeps rounding in the sums from rejecting a point that lies exactly on a
    // row's limit.
    for (size_t r = 0; r < ub.rhs.size(); ++r) ok = ok && lhs[r] <= ub.rhs[r].as_float() + 1e-9;
    if (ok) out.insert(static_cast<int>(val[static_cast<size_t>(g.var_indices.at(bkey))]));
  }
  return out;
}

// Checks both directions: where the comparison holds the column must be 1, and where it fails it
// must be 0. The points lie on the constant, close to it on both sides and far away; for the float
// f they include 0.4 and 0.6 around 0.5, where a separation set too wide would show.
TEST(TruthColumn, EqualsTheComparisonBothWays) {
  struct Case {
    const char* op;
    const char* var;
    double rhs;
    std::vector<double> points;
  };
  std::vector<Case> cases = {
      {"<=", "k", 1, {-3, 0, 1, 2, 4}}, {">=", "k", 1, {-3, 0, 1, 2, 4}}, {"==", "k", 1, {-3, 0, 1, 2, 4}},
      {"!=", "k", 1, {-3, 0, 1, 2, 4}}, {"==", "f", 0.5, {-2, 0.4, 0.5, 0.6, 3}}, {"!=", "f", 0.5, {-2, 0.4, 0.5, 0.6, 3}},
      {"<=", "f", 0.5, {-2, 0.4, 0.5, 0.6, 3}},
  };
  auto truth = [](const std::string& op, double d) {
    if (op == "<=") return d <= 0;
    if (op == ">=") return d >= 0;
    if (op == "==") return d == 0;
    return d != 0;
  };
  // Each case runs once with the declared bounds and once with [-5, 5]. The bounds decide which
  // big-M goes into the rows, and the truth value must not depend on it.
  for (const bool bounded : {false, true}) {
    for (const auto& c : cases) {
      Lowering L;
      if (bounded) {
        L.gen().bounds[static_cast<size_t>(L.gen().var_indices.at(c.var))] = {Value(-5), Value(5)};
      }
      // Has to be read before the truth column is requested, so that the column itself and any
      // helpers added with it fall into the enumerated range.
      size_t first_aux = L.gen().var_names.size();
      std::string b = truth_key(L.build, cmp(c.op, nm(c.var), num(c.rhs)), Value::dict());
      EXPECT_EQ(b, "cmp_flag_0");
      for (double p : c.points) {
        // The expected set has a single element, so rows that merely allow the right value,
        // without excluding the other one, fail as well.
        std::set<int> want = {truth(c.op, p - c.rhs) ? 1 : 0};
        EXPECT_EQ(feasible_truth(L.gen(), L.build.ub, first_aux, {{c.var, p}}, b), want)
            << c.var << " " << c.op << " " << c.rhs << " at " << p << (bounded ? " bounded" : "");
      }
    }
  }
}

// Equal comparisons share one column and its rows. Swapped sides of ==, extra parentheses and 3
// against 3.0 all lead to the same key, while another operator makes a new one.
TEST(TruthColumn, CacheKeysAndNumbering) {
  Lowering L;
  auto& B = L.build;
  std::string a = truth_key(B, cmp("==", nm("x"), num(3)), Value::dict());
  size_t rows = B.ub.rhs.size();
  EXPECT_EQ(truth_key(B, cmp("==", num(3), nm("x")), Value::dict()), a);  // sides swapped
  EXPECT_EQ(truth_key(B, cmp("==", paren(paren(nm("x"))), num(3.0)), Value::dict()), a);
  EXPECT_EQ(B.ub.rhs.size(), rows);  // a hit adds nothing
  EXPECT_NE(truth_key(B, cmp("<=", nm("x"), num(3)), Value::dict()), a);
  // The same node means different things under different bindings, so the key has to use the value
  // of i: v[i] with i = 2 matches a literal v[2], but not v[i] with i = 1.
  Value xi = cmp("<=", at("v", {ref("i")}), num(5));
  std::string k1 = truth_key(B, xi, Value::dict({{"i", 1}}));
  std::string k2 = truth_key(B, xi, Value::dict({{"i", 2}}));
  EXPECT_NE(k1, k2);
  EXPECT_EQ(truth_key(B, cmp("<=", at("v", {lit_idx(2)}), num(5)), Value::dict()), k2);
  // Operands without a rule of their own still tell loop bindings apart.
  Value neg_vi = cmp("<=", Value::dict({{"type", "uminus"}, {"value", at("v", {ref("i")})}}), num(0));
  EXPECT_NE(truth_key(B, neg_vi, Value::dict({{"i", 1}})), truth_key(B, neg_vi, Value::dict({{"i", 2}})));
  // Strict comparisons have no truth column; the request is refused and not quietly treated as <=.
  EXPECT_EQ(error_of([&] { truth_key(B, cmp("<", nm("x"), num(1)), Value::dict()); }),
            "Semantic Error: Not a supported comparison binop for truth var");
}

TEST(TruthColumn, DeclaredNameIsNotReused) {
  Value decls = declarations();
  // Appended last, so this ordinary float column has index n - 1. Sharing it would tie the model's
  // own variable to a comparison, so the numbering has to move on to cmp_flag_1.
  decls.append(dvar("cmp_flag_0", "float"));
  Value ast = Value::dict({{"declarations", decls}, {"objective", Value::dict({{"type", "minimize"}, {"expression", num(0)}})},
                           {"constraints", Value::list()}});
  SciPyCSCCodeGenerator g(ast, Value::dict({{"n", 7}}));
  g._build_variables();
  ConstraintBuild B(g);
  size_t n = g.var_names.size();
  EXPECT_EQ(truth_key(B, cmp("<=", nm("x"), num(1)), Value::dict()), "cmp_flag_1");
  EXPECT_EQ(g.var_indices.at("cmp_flag_0"), static_cast<int64_t>(n - 1));
}

// All three of three comparisons hold exactly when their count equals 3, so the lowering treats
// this as an AND. The members take flags 0 to 2 first, which makes the result cmp_flag_3.
TEST(TruthColumn, ConjunctionOfCountedComparisons) {
  Lowering L;
  auto& B = L.build;
  Value counted = sum({iter("i", range1(1, 3))}, cmp(">=", at("v", {ref("i")}), num(1)));
  std::string b = truth_key(B, cmp("==", counted, num(3)), Value::dict());
  EXPECT_EQ(b, "cmp_flag_3");
  auto rows = rows_text(L.gen(), B.ub, "<=");
  // Earlier rows belong to the member comparisons; the last four tie the result to them. Three
  // rows say the result may be 1 only if each member is 1. The fourth, sum - b <= 2, forces b to 1
  // when all three are 1, since 3 - b <= 2 needs b >= 1.
  std::vector<std::string> tail(rows.end() - 4, rows.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"cmp_flag_0:-1.0 cmp_flag_3:1.0 <= 0.0", "cmp_flag_1:-1.0 cmp_flag_3:1.0 <= 0.0",
                                           "cmp_flag_2:-1.0 cmp_flag_3:1.0 <= 0.0",
                                           "cmp_flag_0:1.0 cmp_flag_1:1.0 cmp_flag_2:1.0 cmp_flag_3:-1.0 <= 2.0"}));
  EXPECT_EQ(L.gen().scipy_code_lines.back(), "# comparison truth var for conjunction of sum-comparisons");
  // Every iteration filtered out: the conjunction is empty and b is forced to 1.
  Value none = sum({iter("i", range1(1, 3))}, cmp(">=", at("v", {ref("i")}), num(2)), cmp(">", nm("i"), num(5)));
  std::string b2 = truth_key(B, cmp("==", num(0), none), Value::dict());
  EXPECT_EQ(row_text(L.gen(), B.ub, static_cast<int64_t>(B.ub.rhs.size()) - 1, "<="), b2 + ":-1.0 <= -1.0");
}

// Booleans count as 0 or 1, and numeric text is accepted with spaces around it. Other text and
// other types fail with different messages, so the user can tell a term that is not a number from
// an unsupported value.
TEST(TruthColumn, CoercionOfConstants) {
  EXPECT_EQ(ConstraintBuild::_coerce_numeric(Value(true)), 1.0);
  EXPECT_EQ(ConstraintBuild::_coerce_numeric(Value(" 2.5 ")), 2.5);
  EXPECT_EQ(error_of([] { ConstraintBuild::_coerce_numeric(Value("p[i]")); }),
            "Semantic Error: Non-numeric term 'p[i]' in linear comparison; cannot linearize");
  EXPECT_EQ(error_of([] { ConstraintBuild::_coerce_numeric(Value::tuple({1, 2})); }),
            "Semantic Error: Unsupported constant type <class 'tuple'> in linear comparison Hint: rewrite this construct "
            "using the supported Tessel subset implemented by this compiler.");
}

TEST(BigM, FromBoundsElseDefault) {
  Lowering L;
  auto& g = L.gen();
  EXPECT_EQ(g._big_m_for_comparison(cmp("<=", nm("x"), num(3))), BIG_M_DEFAULT);  // x has no upper bound
  g.bounds[static_cast<size_t>(col(g, "x"))].second = Value(10.0);
  // x in [0, 10]: d = x - 3 in [-3, 7], M = max(3, 7, 10) + 1
  EXPECT_EQ(g._big_m_for_comparison(cmp("<=", nm("x"), num(3))), 11.0);
  // b lies in 0..1, so the difference to 0 is at most 1, and adding 1 gives 2. The next case has
  // two constants whose difference is 1 and arrives at the same 2.
  EXPECT_EQ(g._big_m_for_comparison(cmp("<=", nm("b"), num(0))), 2.0);
  EXPECT_EQ(g._big_m_for_comparison(cmp("<=", num(1), num(0))), 2.0);
  // An unknown name yields the default and no error, so this function cannot be relied on to
  // detect undeclared variables.
  EXPECT_EQ(g._big_m_for_comparison(cmp("<=", nm("nope"), num(0))), BIG_M_DEFAULT);
}

// The default's value, and what it does to a lowered comparison of an unbounded column: each
// side's wall lies 1e6 beyond the comparison's constant, so x <= 3 reads as false for any x above
// 3, and as true only while x stays within about 1e6 below 3; beyond that no truth value fits.
TEST(BigM, DefaultValueAndItsReach) {
  EXPECT_EQ(BIG_M_DEFAULT, 1000000.0);
  Lowering L;
  const size_t first_aux = L.gen().var_names.size();
  const std::string b = truth_key(L.build, cmp("<=", nm("x"), num(3)), Value::dict());
  EXPECT_EQ(feasible_truth(L.gen(), L.build.ub, first_aux, {{"x", 2.0}}, b), std::set<int>{1});
  EXPECT_EQ(feasible_truth(L.gen(), L.build.ub, first_aux, {{"x", 999000.0}}, b), std::set<int>{0});
  // This point lies just past 3 + 1e6, and false must still fit there. The next one lies 1000013
  // below 3, outside the reach, where the empty set shows that the point itself has become
  // infeasible.
  EXPECT_EQ(feasible_truth(L.gen(), L.build.ub, first_aux, {{"x", 1000003.5}}, b), std::set<int>{0});
  EXPECT_EQ(feasible_truth(L.gen(), L.build.ub, first_aux, {{"x", -1000010.0}}, b), std::set<int>{});
}

// ---- bound pre-pass ----

TEST(TightenBounds, SingleVariableConstraints) {
  // column names the bound that is looked at after all constraints of the case have been applied
  // together.
  struct Case {
    const char* label;
    std::vector<Value> constraints;
    const char* column;
    const char* want;  // "[lower, upper]"
  };
  Value x = nm("x"), b = nm("b");
  // The printed type tells who set a bound: an int 0, an int 1 or None comes from the declaration,
  // a float such as 5.0 from a constraint. A value replaces a bound only when it is strictly
  // tighter, so b == 5 raises the lower bound to 5.0 but leaves the upper at 1. Such crossed
  // bounds are kept, not repaired. Strict, scaled and two-variable comparisons change nothing, and
  // neither does an implication, whose consequent holds only conditionally.
  std::vector<Case> cases = {
      {"x <= 5", {con("<=", x, num(5))}, "x", "[0, 5.0]"},
      {"x <= 5, x <= 8, x <= 2", {con("<=", x, num(5)), con("<=", x, num(8)), con("<=", x, num(2))}, "x", "[0, 2.0]"},
      {"x >= -1 and x >= 0 keep the int 0", {con(">=", x, num(-1)), con(">=", x, num(0))}, "x", "[0, None]"},
      {"x >= 2", {con(">=", x, num(2))}, "x", "[2.0, None]"},
      {"b == 1", {con("==", b, num(1))}, "b", "[1.0, 1.0]"},
      {"b == 5 does not widen the boolean domain", {con("==", b, num(5))}, "b", "[5.0, 1]"},
      {"x <= 2 then x == 5 stays contradictory", {con("<=", x, num(2)), con("==", x, num(5))}, "x", "[5.0, 2.0]"},
      {"x <= n reads data", {con("<=", x, nm("n"))}, "x", "[0, 7.0]"},
      {"x <= y gives nothing", {con("<=", x, nm("y"))}, "x", "[0, None]"},
      {"5 >= x bounds x above", {con(">=", num(5), x)}, "x", "[0, 5.0]"},
      {"2*x <= 8 gives nothing", {con("<=", bin("*", num(2), x), num(8))}, "x", "[0, None]"},
      {"x < 5 gives nothing", {con("<", x, num(5))}, "x", "[0, None]"},
      {"forall i in 1..3: v[i] <= i", {forall({iter("i", range1(1, 3))}, {con("<=", at("v", {ref("i")}), nm("i"))})}, "v_2", "[0, 2.0]"},
      {"forall with filter i != 2", {forall({iter("i", range1(1, 3))}, {con("<=", at("v", {ref("i")}), nm("i"))}, cmp("!=", nm("i"), num(2)))},
       "v_2", "[0, None]"},
      {"forall over 1..2.9 walks 1 and 2",
       {forall({iter("i", rs(num(1), num(2.9)))}, {con("<=", at("v", {ref("i")}), num(4))})}, "v_2", "[0, 4.0]"},
      {"forall over 1..n reads n", {forall({iter("i", rs(num(1), nm("n")))}, {con("<=", at("v", {ref("i")}), num(4))})}, "v_1",
       "[0, 4.0]"},
      {"two iterators", {forall({iter("i", range1(1, 2)), iter("j", range1(1, 3))}, {con("<=", at("u", {ref("i"), ref("j")}), num(1))})},
       "u_2_3", "[None, 1.0]"},
      {"implication gives nothing",
       {Value::dict({{"type", "implication_constraint"}, {"antecedent", con(">=", x, num(1))}, {"consequent", con("<=", x, num(3))}})},
       "x", "[0, None]"},
  };
  for (const auto& c : cases) {
    Model m;
    auto bounds = m->bounds;
    // The pass needs only the variables, not lowered rows, so neither the objective nor the
    // constraint driver runs before it.
    m->_tighten_bounds_from_constraints(bounds, m->var_names, m->var_indices, Value::list_of(c.constraints));
    const auto& p = bounds[static_cast<size_t>(m->var_indices.at(c.column))];
    EXPECT_EQ("[" + p.first.repr() + ", " + p.second.repr() + "]", c.want) << c.label;
  }
}

// The first constraint would tighten x to 5 and the second lacks a type. Because the upper bound
// of x, column 0, is still None afterwards, new bounds take effect only once the whole list has
// been read.
TEST(TightenBounds, ErrorLeavesEveryBoundAsItWas) {
  Model m;
  auto bounds = m->bounds;
  Value cs = Value::list({con("<=", nm("x"), num(5)), Value::dict({{"op", "<="}})});
  EXPECT_NE(error_of([&] { m->_tighten_bounds_from_constraints(bounds, m->var_names, m->var_indices, cs); }), "<no error>");
  EXPECT_EQ(bounds[0].second.repr(), "None");
}

// ---- a whole script through the solver ----

// Runs a script with Debian's Python and returns its printed result record; empty when Python is missing.
std::string run_python(const std::string& script) {
  // The path is fixed by the test support, not searched for. An empty result is how the caller
  // learns that the interpreter cannot be executed.
  const char* py = testing_support::kPython;
  if (access(py, X_OK) != 0) return "";
  // mkstemp replaces the trailing X characters in place, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/tessel_constraints_XXXXXX";
  int fd = mkstemp(path);
  // The added lines print the result record as JSON behind the marker @@, so that anything the
  // script or the solver prints earlier can be skipped. default=str turns values that JSON does
  // not know into text.
  std::string text = script + "\nimport json\nprint('@@' + json.dumps(results_container['scipy_output'], default=str))\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  close(fd);
  const std::string out = testing_support::run_process({py, path}).out;
  unlink(path);
  auto at = out.find("@@");
  // Without the marker the script did not reach its last line, and the raw output is returned so
  // that it can be inspected.
  return at == std::string::npos ? out : out.substr(at + 2);
}

TEST(Solve, StrictRowsAndForallsThroughHighs) {
  // maximize k + x + sum v  s.t.  k < 3 (int), x < 2.5, v[i] <= i, sum v < 5; the rest pinned.
  Value objective = Value::dict(
      {{"type", "maximize"},
       {"expression", bin("+", bin("+", nm("k"), nm("x")), sum({iter("i", range1(1, 3))}, at("v", {ref("i")})))}});
  // Columns outside the objective are fixed at 0: f, m and u by equalities, y and b by y + b <= 0,
  // since both are nonnegative. The limits on v alone would allow 1 + 2 + 3 = 6, so the strict sum
  // < 5 is the one that binds.
  Value constraints = Value::list(
      {con("<", nm("k"), num(3)), con("<", nm("x"), num(2.5)), con(">=", nm("k"), num(-10)),
       forall({iter("i", range1(1, 3))}, {con("<=", at("v", {ref("i")}), nm("i"))}),
       con("<", sum({iter("i", range1(1, 3))}, at("v", {ref("i")})), num(5)), con("==", nm("f"), num(0)),
       con("==", nm("m"), num(0)), con("<=", bin("+", nm("y"), nm("b")), num(0)),
       forall({iter("i", range1(1, 2)), iter("j", range1(1, 3))}, {con("==", at("u", {ref("i"), ref("j")}), num(0))})});
  Value ast = Value::dict({{"declarations", declarations()}, {"objective", objective}, {"constraints", constraints}});
  SciPyCSCCodeGenerator g(ast, Value::dict({{"n", 7}}));
  // generate_code runs the full sequence itself, so _build_variables is not called beforehand as
  // in the Model helper.
  std::string script = g.generate_code();
  std::string out = run_python(script);
  // A missing interpreter fails the test; it is not skipped, so a run without the solver cannot
  // pass unnoticed.
  ASSERT_FALSE(out.empty()) << testing_support::kPython << " is needed: Debian's python3 with SciPy";
  Value record = json::loads(out);
  ASSERT_EQ(record.get("status").str(), "OPTIMAL") << out;
  // k < 3 is closed on the integers at 2 with no loss. The two strict rows with float columns each
  // give up 0.00001: x reaches 2.49999 and the sum of v 4.99999, which explains the 2e-5 taken off
  // 9.5. The tolerance of 1e-6 is finer than one margin, so a missing margin would be noticed.
  EXPECT_NEAR(record.at("objective_value").as_float(), 2 + 2.5 + 5 - 2e-5, 1e-6) << out;
  EXPECT_NEAR(record.at("solution").at("k").as_float(), 2.0, 1e-9) << out;
}

}  // namespace
}  // namespace tessel::scipy
