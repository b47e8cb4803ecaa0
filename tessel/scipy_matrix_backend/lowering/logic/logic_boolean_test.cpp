// Boolean-tree predicates, boolean decision variables, counting and weighted-sum recognisers, and
// the emitters that relate boolean columns.
#include <gtest/gtest.h>

#include "tessel/scipy_matrix_backend/lowering/logic/logic_test_support.h"

namespace tessel::scipy {
namespace {

using namespace logic_testing;
using CB = ConstraintBuild;

TEST(BooleanPredicates, TreesAtomsLiteralsAndNumbers) {
  // `x1` and `y0` are the two shapes of atom, true and negated, from which the trees below are
  // built.
  const Value x1 = con("==", nm("x"), num(1)), y0 = con("==", nm("y"), num(0));
  struct Case {
    Value node;
    // The expected answers of the three predicates, in the order in which the loop asks them.
    bool atom, tree, bool_expr;
  };
  // In these cases each atom is also a tree and each tree is also a boolean expression, but not
  // the reverse. `x == 2` and `x1 or x` pass only the last test, which looks no deeper than the
  // top node. The marked comparison `x == 1` is a binop and not a constraint, so it is no atom.
  const Case cases[] = {
      {x1, true, true, true},
      {con("==", num(1), at("x", {ref("i")})), true, true, true},
      {con("==", nm("x"), num(0.0)), true, true, true},
      {con("==", nm("x"), num(2)), false, false, true},
      {con("==", num(0), num(1)), false, false, false},
      {con("<=", nm("x"), num(1)), false, false, false},
      {cmp("==", nm("x"), num(1)), false, false, true},
      {land(x1, lnot(y0)), false, true, true},
      {lor(x1, nm("x")), false, false, true},
      {Value::dict({{"type", "and"}, {"left", x1}}), false, false, true},
      {lor(con("==", nm("x"), num(2)), Value(7)), false, false, true},
      {lnot(lnot(y0)), false, true, true},
      {land(x1, paren(y0)), false, false, true},
      {nm("x"), false, false, false},
      {truth(false), false, false, true},
      {Value::dict({{"type", "implies"}}), false, false, false},
      {Value("x == 1"), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node.repr());
    EXPECT_EQ(CB::_is_atomic_bool(c.node), c.atom);
    EXPECT_EQ(CB::_is_bool_tree(c.node), c.tree);
    EXPECT_EQ(CB::is_bool_expr(c.node), c.bool_expr);
  }
  // A deep chain is answered without exhausting the stack.
  Value deep = x1;
  // Twenty thousand nested `not` nodes around one atom. The walk pops one node and pushes one, so
  // its own stack stays at a single entry.
  for (int i = 0; i < 20000; ++i) deep = lnot(deep);
  EXPECT_TRUE(CB::_is_bool_tree(deep));

  // The boolean value true inside a number node is read as 1.
  for (const Value& v : {num(0), num(1), num(0.0), num(1.0), num(Value(true))}) EXPECT_TRUE(CB::_is_number_01(v)) << v.repr();
  // A numeric string, a number node without a value and a node of another type are all refused,
  // not converted.
  for (const Value& v : {num(2), num(0.5), num(Value("1")), Value::dict({{"type", "number"}}),
                         Value::dict({{"type", "number_literal_index"}, {"value", 1}})})
    EXPECT_FALSE(CB::_is_number_01(v)) << v.repr();
  EXPECT_TRUE(CB::is_bool_lit(truth(false)));
  EXPECT_FALSE(CB::is_bool_lit(Value("true")));
  EXPECT_TRUE(CB::_unwrap(paren(paren(paren(nm("x"))))).is_dict());
  // Parentheses around nothing unwrap to none, so callers must be ready for a result that is not a
  // dict.
  EXPECT_TRUE(CB::_unwrap(Value::dict({{"type", "parenthesized_expression"}})).is_none());
  struct Taut {
    const char* op;
    Value r;
    bool yes;
  };
  // Only `>= 0` and `<= 1` qualify. `>= false` does not, although false would be 0, because the
  // right side has to be a number node; a missing right side is refused the same way.
  for (const Taut& t : {Taut{">=", num(0), true}, Taut{">=", num(0.0), true}, Taut{"<=", num(1), true},
                        Taut{">=", num(1), false}, Taut{"<=", num(0), false}, Taut{"==", num(1), false},
                        Taut{"!=", num(0), false}, Taut{">", num(0), false}, Taut{">=", truth(false), false},
                        Taut{"<=", Value(), false}})
    EXPECT_EQ(CB::_is_tautology_bool_aux(t.op, t.r), t.yes) << t.op << " " << t.r.repr();
}

TEST(BooleanVariables, ByDeclarationAndByColumn) {
  // The first list gives columns by name, type and bounds, the second gives declarations. `fx_5`
  // is a boolean column whose name looks like an element of `fx`, while `fx` itself is declared
  // float over 1..2.
  Lowering L({{"b", "boolean"}, {"n", "int+"}, {"k", "int", Value(0), Value(1)}, {"f", "float", Value(0), Value(1)},
              {"fx_5", "boolean"}},
             {dvar_indexed("bs", Value("boolean"), {dim_range(1, 2)}), dvar("c", Value("Boolean")), dvar("d", Value("int")),
              dvar_indexed("fx", Value("float"), {dim_range(1, 2)})});
  // With `i` at 2, `bs[i]` resolves to the column `bs_2` and `fx[i]` to `fx_2`.
  const Value env = Value::dict({{"i", 2}});
  struct Case {
    Value node;
    // The two answers differ where a declaration and the actual column disagree.
    bool by_decl, by_column;
  };
  // `bs[9]` is boolean by declaration but has no column. `n` and `k` are integer by declaration,
  // yet their columns can hold a truth value. The type name `Boolean` with a capital does not
  // count, and parentheses are not unwrapped by either test.
  const Case cases[] = {
      {nm("b"), true, true},
      {at("bs", {ref("i")}), true, true},
      {at("bs", {num(9)}), true, false},
      {paren(nm("b")), false, false},
      {nm("c"), false, false},
      {nm("d"), false, false},
      // An integer column from 0 without an upper bound can be set equal to a truth value.
      {nm("n"), false, true},
      {nm("k"), false, true},
      {nm("f"), false, false},
      {Value::dict({{"type", "name"}}), false, false},
      // A reference to a float block may still name another declaration's 0/1 column.
      {at("fx", {ref("i")}), false, false},
      {at("fx", {num(5)}), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node.repr());
    EXPECT_EQ(L->_is_boolean_var_node(c.node), c.by_decl);
    // `_is_bool_dvar` must give the same answer as the declaration test in all these cases.
    EXPECT_EQ(L->_is_bool_dvar(c.node), c.by_decl);
    EXPECT_EQ(L->_is_decl_bool_var(c.node, env), c.by_column);
  }
  // A 0/1 column made after a first answer for its name counts from then on.
  EXPECT_FALSE(L->_is_decl_bool_var(at("fy", {num(3)}), env));
  // `fy[3]` has the key text `fy_3`, so the same reference now finds this column; an earlier no
  // must not be remembered for the name.
  L->add_binary_column("fy_3");
  EXPECT_TRUE(L->_is_decl_bool_var(at("fy", {num(3)}), env));
}

TEST(Counting, SumsOfComparisonsAndBooleanSums) {
  Lowering L({{"b1", "boolean"}, {"b2", "boolean"}, {"y", "int+"}}, {dvar_indexed("x", Value("int+"), {dim_range(1, 3)})});
  // Built with `cmp`, which gives the boolean mark that the recogniser asks for; the `bin` form
  // further down lacks it.
  const Value body = cmp(">=", at("x", {ref("i")}), num(1));
  const Value s = sum({iter("i", range1(1, 3))}, body);
  auto d = L->_detect_sum_of_comparisons(s, num(2), Value(">="), Value::dict());
  ASSERT_TRUE(d.is_sum);
  // Compared by identity: the comparison is handed back as the very node of the model.
  EXPECT_TRUE(d.inner_cmp.is(body));
  EXPECT_EQ(d.k_val, Value(2));
  EXPECT_EQ(d.loop_vars, std::vector<std::string>{"i"});
  ASSERT_EQ(d.loop_ranges.size(), 1u);
  // The range 1..3 is unrolled to its elements, so the caller can walk them without evaluating the
  // set again.
  EXPECT_EQ(Value::list_of(d.loop_ranges[0]).repr(), "[1, 2, 3]");
  // Parentheses around the sum and around the threshold are both removed before matching.
  EXPECT_TRUE(L->_detect_sum_of_comparisons(paren(s), paren(num(2)), Value("=="), Value::dict()).is_sum);
  for (const char* op : {"<=", ">", "<"}) EXPECT_FALSE(L->_detect_sum_of_comparisons(s, num(2), Value(op), Value::dict()).is_sum);
  // The sum must stand on the left; the mirrored form is not recognised.
  EXPECT_FALSE(L->_detect_sum_of_comparisons(num(2), s, Value(">="), Value::dict()).is_sum);
  // The threshold must be a literal number, so a name is refused whatever it stands for.
  EXPECT_FALSE(L->_detect_sum_of_comparisons(s, nm("n"), Value(">="), Value::dict()).is_sum);
  // The same sum with an unmarked comparison is not counted.
  EXPECT_FALSE(L->_detect_sum_of_comparisons(sum({iter("i", range1(1, 3))}, bin(">=", at("x", {ref("i")}), num(1))), num(2),
                                             Value(">="), Value::dict())
                   .is_sum);
  // A misspelt set is reported, not counted over one element.
  Value bad = sum({iter("i", Value::dict({{"type", "named_set"}, {"name", "Nowhere"}}))}, body);
  EXPECT_THROW(L->_detect_sum_of_comparisons(bad, num(1), Value(">="), Value::dict()), SemanticError);

  // The next lines fix how the predicates differ. `_is_simple_comparison` unwraps parentheses and
  // wants the mark, `_is_comparison` does neither, and `_sum_of_comparisons` unwraps the body but
  // not the sum.
  EXPECT_TRUE(CB::_is_simple_comparison(paren(paren(body))));
  EXPECT_FALSE(CB::_is_simple_comparison(cmp("!=", nm("y"), num(1))));
  EXPECT_FALSE(CB::_is_comparison(paren(body)));
  EXPECT_TRUE(CB::_is_comparison(bin(">", nm("y"), num(1))));
  EXPECT_TRUE(CB::_sum_of_comparisons(sum({iter("i", range1(1, 3))}, paren(body))));
  EXPECT_FALSE(CB::_sum_of_comparisons(paren(s)));

  // Prints the columns in order, each with its count when that is not 1, and then the constant:
  // `b1 + b1` reads as "b1x2 0".
  auto show = [&](const std::optional<CB::BoolSum>& s) {
    if (!s) return std::string("None");
    std::string out;
    for (size_t i = 0; i < s->vars.size(); ++i)
      out += L.name(s->vars[i]) + (s->counts[i] == 1.0 ? " " : "x" + std::to_string(static_cast<int>(s->counts[i])) + " ");
    return out + s->c_off.repr();
  };
  // The nested sum is flattened from left to right, and the literal 2 ends up in the constant.
  EXPECT_EQ(show(L->_collect_sum(bin("+", bin("+", nm("b1"), nm("b2")), num(2)))), "b1 b2 2");
  EXPECT_EQ(show(L->_collect_sum(bin("+", nm("b1"), nm("b1")))), "b1x2 0");
  EXPECT_EQ(show(L->_collect_sum(num(3))), "3");
  EXPECT_EQ(show(L->_collect_sum(Value::dict({{"type", "number"}}))), "0");
  // `y` is an integer variable, and this one term makes the whole sum unusable, although `b1`
  // alone would be accepted.
  EXPECT_EQ(show(L->_collect_sum(bin("+", nm("b1"), nm("y")))), "None");
  EXPECT_EQ(show(L->_collect_sum(bin("-", nm("b1"), nm("b2")))), "None");
  // Parentheses are not looked through here, so a caller has to unwrap the sum first.
  EXPECT_EQ(show(L->_collect_sum(paren(bin("+", nm("b1"), nm("b2"))))), "None");
}

TEST(Counting, CountedStrictComparisonsKeepTheirOperator) {
  // The truth columns of a counted comparison follow its operator, strict ones included.
  for (const char* op : {"<", ">", "<=", ">=", "=="}) {
    Lowering L({}, {dvar_indexed("x", Value("int"), {dim_range(1, 2)})});
    // Both elements range over 0..4, the same span that the check below gives for `x_1` and `x_2`.
    for (size_t c = 0; c < 2; ++c) L.g().bounds[c] = {Value(0), Value(4)};
    Value s = sum({iter("i", range1(1, 2))}, cmp(op, at("x", {ref("i")}), num(2)));
    // One truth column for each element of the range, in the order of the range.
    auto zs = L->_sum_comparison_truth_vars(s, Value::dict());
    ASSERT_TRUE(zs.has_value());
    ASSERT_EQ(zs->size(), 2u);
    const std::string z1 = L.name((*zs)[0]), z2 = L.name((*zs)[1]);
    // The stored rows must tie each truth column to its own comparison in both directions. The
    // value 2 separates strict from non-strict: `x_1 = 2` requires z1 = 0 under `<` but z1 = 1
    // under `<=`.
    expect_rows_mean(
        L.g(), L.b(), {{"x_1", span(0, 4)}, {"x_2", span(0, 4)}, {z1, {0, 1}}, {z2, {0, 1}}},
        [&](const auto& p) {
          return (p.at(z1) == 1) == compare(op, p.at("x_1"), 2) && (p.at(z2) == 1) == compare(op, p.at("x_2"), 2);
        },
        std::string("count of ") + op);
  }
}

TEST(WeightedSums, SplitIntoWeightAndTerm) {
  // `w` is the weight; `c` and `c2` are marked comparisons that can serve as the boolean term.
  const Value w = at("w", {ref("i")}), c = cmp(">=", at("x", {ref("i")}), num(1)), c2 = cmp("<=", at("y", {ref("i")}), num(2));
  auto s = [](Value body) { return sum({iter("i", range1(1, 3))}, std::move(body)); };
  struct Case {
    Value node;
    int early;    // 0 none, 1 (w, c), 2 (paren(c), c2)
    int general;
  };
  // Marked boolean but still a plain reference to a variable, so it is refused as a term, with or
  // without parentheses.
  Value bool_var = at("b", {ref("i")});
  bool_var.set("sem_type", "boolean");
  // The factors may come in either order. A sum in parentheses is the one case where the two
  // recognisers differ: only the early one unwraps it. A product is required, and its comparison
  // must carry the boolean mark.
  const Case cases[] = {
      {s(bin("*", w, paren(c))), 1, 1},
      {s(bin("*", paren(c), w)), 1, 1},
      {s(paren(bin("*", w, c))), 1, 1},
      {paren(s(bin("*", w, c))), 1, 0},
      {s(bin("*", paren(c), paren(c2))), 2, 2},
      {s(bin("*", w, bool_var)), 0, 0},
      {s(bin("*", w, paren(bool_var))), 0, 0},
      {s(bin("+", w, c)), 0, 0},
      {s(bin("*", w, bin(">=", at("x", {ref("i")}), num(1)))), 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.node.repr());
    // Both recognisers run on the same node, each against its own expected code.
    for (auto [got, want] : {std::pair{CB::_weighted_bool_sum_early(k.node), k.early}, std::pair{CB::_weighted_bool_sum(k.node), k.general}}) {
      ASSERT_EQ(got.has_value(), want != 0);
      if (!got) continue;
      EXPECT_EQ(model_tree::type_of(got->sum_node), "sum");
      if (want == 1) {
        // Weight and term are the original nodes, checked by identity; the term has lost its
        // parentheses.
        EXPECT_TRUE(got->weight_node.is(w));
        EXPECT_TRUE(got->bool_node.is(c));
      } else {
        // With two comparisons the left one is taken as the weight and keeps its parentheses, and
        // the right one becomes the term.
        EXPECT_EQ(model_tree::type_of(got->weight_node), "parenthesized_expression");
        EXPECT_TRUE(got->bool_node.is(c2));
      }
    }
  }
}

TEST(BooleanEmitters, AtomsResolveOnlyOnZeroOneColumns) {
  // `b` and the elements of `bs` are 0/1 columns; `k` runs from 0 to 5 and serves as the column
  // that must be refused.
  Lowering L({{"b", "boolean"}, {"k", "int", Value(0), Value(5)}}, {dvar_indexed("bs", Value("boolean"), {dim_range(1, 2)})});
  const Value env = Value::dict({{"i", 2}});
  EXPECT_EQ(L->resolve_var_and_polarity(con("==", nm("b"), num(1)), env), std::make_pair(L.id("b"), 1));
  // The literal may stand first and be written as 0.0; `b == 0` gives polarity -1.
  EXPECT_EQ(L->resolve_var_and_polarity(con("==", num(0.0), nm("b")), env), std::make_pair(L.id("b"), -1));
  // The index is evaluated under `env`, so `i` = 2 selects the column `bs_2`.
  EXPECT_EQ(L->resolve_var_and_polarity(con("==", at("bs", {ref("i")}), num(1)), env), std::make_pair(L.id("bs_2"), 1));
  struct Case {
    Value atom;
    const char* message;
  };
  // The cases follow the order of the checks: node type and operator first, then the two sides,
  // then the existence of the column, and last its 0/1 range.
  const Case cases[] = {
      {nm("b"), "Unsupported atomic boolean term for SciPy AND/OR linearization"},
      {cmp("==", nm("b"), num(1)), "Unsupported atomic boolean term for SciPy AND/OR linearization"},
      {con("!=", nm("b"), num(1)), "Unsupported atomic boolean term for SciPy AND/OR linearization"},
      {con("==", nm("b"), num(2)), "Unsupported comparison in boolean linearization (expected v == 0/1)"},
      {con("==", paren(nm("b")), num(1)), "Unsupported comparison in boolean linearization (expected v == 0/1)"},
      {con("==", nm("z"), num(1)), "Variable 'z' not found for boolean linearization"},
      // k == 1 on an integer column in [0, 5] is no 0/1 atom: k = 3 would read as true.
      {con("==", nm("k"), num(1)), "Variable 'k' is not a 0/1 column"},
  };
  for (const Case& c : cases) {
    try {
      L->resolve_var_and_polarity(c.atom, env);
      // Reached only when no error was thrown, so an accepted atom fails the test.
      ADD_FAILURE() << c.atom.repr();
    } catch (const SemanticError& e) {
      // Searched as a substring, which lets the last case give just the start of its message.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(BooleanEmitters, RelationRowsLeaveTheCounterToTheCaller) {
  Lowering L({{"a", "boolean"}, {"b", "boolean"}, {"c", "boolean"}});
  // The columns are numbered in the order given, so `a` is 0, `b` is 1 and `c` is 2; the expected
  // triplets below rely on this.
  const ColumnId a = L.id("a"), b = L.id("b"), c = L.id("c");
  // Rows before: the counters stand at 4 and 7.
  for (int i = 0; i < 4; ++i) L->link_row(L->eq, {{b, 1.0}}, 0.0);
  for (int i = 0; i < 7; ++i) L->link_row(L->ub, {{b, 1.0}}, 1.0);
  // `link_row` moves the counter itself, in contrast to `_emit_bool_relation`.
  ASSERT_EQ(L->eq.row_idx, 4);
  ASSERT_EQ(L->ub.row_idx, 7);
  // (row, column, coefficient) of every entry from row `from` on.
  auto triplets = [](const RowTriplets& t, size_t from = 0) {
    std::string out;
    // Rows are counted by the right sides, not by `row_idx`, so a stored row shows even before its
    // counter has been advanced.
    for (size_t r = from; r < t.rhs.size(); ++r)
      for (auto k = static_cast<size_t>(t.row_ptr[r]); k < static_cast<size_t>(t.row_ptr[r + 1]); ++k)
        out += "(" + std::to_string(r) + "," + std::to_string(t.cols[k]) + "," + float_repr(t.data[k]) + ")";
    return out;
  };
  EXPECT_EQ(L->_emit_bool_relation("==", a, c), "eq");
  // `a == c` is stored as a - c = 0, in row 4 behind the four earlier rows.
  EXPECT_EQ(triplets(L->eq, 4), "(4,0,1.0)(4,2,-1.0)");
  // The row is there, but the counter still points at it until the caller moves on.
  EXPECT_EQ(L->eq.row_idx, 4);
  ++L->eq.row_idx;  // as the callers do
  EXPECT_EQ(L->_emit_bool_relation(">=", c, a), "ub");
  // `c >= a` becomes a - c <= 0, and the entries are listed by column number, not in the order
  // they were added.
  EXPECT_EQ(triplets(L->ub, 7), "(7,0,1.0)(7,2,-1.0)");
  // A fresh matrix, so the next row is number 0 and no earlier rows are printed.
  L->ub = {};
  EXPECT_EQ(L->_emit_bool_relation("<=", c, a), "ub");
  EXPECT_EQ(triplets(L->ub), "(0,0,-1.0)(0,2,1.0)");
  // Relating a column to itself is accepted and still stores a row: four filler rows, the first
  // relation and this one make six.
  EXPECT_EQ(L->_emit_bool_relation("==", a, a), "eq");
  EXPECT_EQ(L->eq.rhs.size(), 6u);
  EXPECT_THROW(L->_emit_bool_relation("==", a, ColumnId{99}), KeyError);
  // The unknown column is detected before anything is written, so the row count is unchanged.
  EXPECT_EQ(L->eq.rhs.size(), 6u);
}

TEST(BooleanEmitters, ConjunctionsAreAssertedConjunctByConjunct) {
  Lowering L({{"x", "int", Value(0), Value(5)}, {"y", "int", Value(0), Value(5)}});
  // `x <= 1` keeps its right side of 1. `y >= 2` is stored as -y <= -2, which is why the second
  // right side is -2. The order of the rows shows that the left conjunct is lowered first.
  L->_emit_conj(land(paren(cmp("<=", nm("x"), num(1))), cmp(">=", nm("y"), num(2))), Value::dict());
  ASSERT_EQ(L->ub.rhs.size(), 2u);
  EXPECT_EQ(L->ub.rhs[0], Value(1));
  EXPECT_EQ(L->ub.rhs[1], Value(-2));
  // A leaf that is no comparison is refused after the conjuncts before it were lowered.
  try {
    L->_emit_conj(land(cmp("<=", nm("x"), num(4)), nm("y")), Value::dict());
    ADD_FAILURE();
  } catch (const SemanticError& e) {
    EXPECT_NE(std::string(e.what()).find("Unsupported boolean leaf type"), std::string::npos) << e.what();
  }
  // The row for `x <= 4` stays after the error, so a caller that catches it must not expect the
  // matrix to be as it was before.
  EXPECT_EQ(L->ub.rhs.size(), 3u);
  // Neither an absent node nor an `and` without operands adds a row or raises an error.
  L->_emit_conj(Value(), Value::dict());
  L->_emit_conj(Value::dict({{"type", "and"}}), Value::dict());
  EXPECT_EQ(L->ub.rhs.size(), 3u);
}

TEST(BooleanEmitters, DisjunctsAndChains) {
  const Value a = cmp("<=", nm("a"), num(1)), b = cmp(">=", nm("b"), num(1)), c = cmp("==", nm("c"), num(1));
  Lowering L({});
  // Each disjunct is printed in brackets, and its comparisons are recognised by identity, so a
  // rebuilt node would show as a question mark.
  auto shape = [&](const std::vector<std::vector<Value>>& ds) {
    std::string out;
    for (const auto& d : ds) {
      out += "[";
      for (const Value& v : d) out += v.is(a) ? "a" : v.is(b) ? "b" : v.is(c) ? "c" : "?";
      out += "]";
    }
    return out;
  };
  // A lone comparison is one disjunct with one member.
  EXPECT_EQ(shape(L->_disjuncts(c)), "[c]");
  EXPECT_EQ(shape(L->_disjuncts(lor(a, b))), "[a][b]");
  // Disjuncts keep their left-to-right order, but the members of a conjunction come out from right
  // to left, hence "ba".
  EXPECT_EQ(shape(L->_disjuncts(lor(land(a, b), c))), "[ba][c]");
  EXPECT_EQ(shape(L->_disjuncts(land(land(a, b), c))), "[cba]");
  // Grouping the conjunction to the right gives the same list as grouping it to the left in the
  // line above.
  EXPECT_EQ(shape(L->_disjuncts(land(a, land(b, c)))), "[cba]");
  // Parentheses around an inner `or` do not stop it from being merged into the outer one.
  EXPECT_EQ(shape(L->_disjuncts(lor(a, paren(lor(b, c))))), "[a][b][c]");
  EXPECT_EQ(shape(L->_disjuncts(Value())), "");
  // The missing right operand is skipped and the left one stands alone.
  EXPECT_EQ(shape(L->_disjuncts(Value::dict({{"type", "or"}, {"left", a}}))), "[a]");
  // An `and` without operands gives one empty disjunct, while an absent node gives no disjunct at
  // all.
  EXPECT_EQ(shape(L->_disjuncts(Value::dict({{"type", "and"}}))), "[]");
  // An `or` inside an `and` would have to be multiplied out, and this is refused, as is the leaf
  // in the next line that is no comparison.
  EXPECT_THROW(L->_disjuncts(land(a, lor(b, c))), SemanticError);
  EXPECT_THROW(L->_disjuncts(lor(a, nm("x"))), SemanticError);

  EXPECT_EQ(CB::flatten(land(land(a, b), c), "and").size(), 3u);
  // A node of another type is returned whole as the single element, without being taken apart.
  EXPECT_EQ(CB::flatten(lor(a, b), "and").size(), 1u);
  // `flatten` insists on both operands, where `_disjuncts` passes over a missing one.
  EXPECT_THROW(CB::flatten(Value::dict({{"type", "and"}, {"left", a}}), "and"), KeyError);
  EXPECT_TRUE(CB::is_and_or(lor(a, b)));
  EXPECT_FALSE(CB::is_and_or(lnot(a)));
  // Only the outermost node is looked at, so a conjunction in parentheses must be unwrapped by the
  // caller.
  EXPECT_FALSE(CB::is_and_or(paren(land(a, b))));
}

}  // namespace
}  // namespace tessel::scipy
