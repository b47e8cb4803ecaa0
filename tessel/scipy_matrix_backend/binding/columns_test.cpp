// Decision-variable columns: keys, bounds, integrality and the variable lines.
#include <gtest/gtest.h>

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/scipy_matrix_backend/scipy_test_util.h"

namespace tessel::scipy {
namespace {

using namespace testing;

// Feeds small hand-made model trees to the code generator and checks the columns that come out.
// The usual path is a tree plus optional data into a generator, then _build_variables, then a copy
// of the results for the test to compare. Tests that need the generator's own state afterwards,
// such as key lookup or added columns, construct it themselves. There _build_variables has to run
// before keys are resolved, unless the test seeds the name tables by hand. Failure cases compare
// the error text instead.
struct Built {
  std::vector<std::string> names;
  std::string bounds, integrality;
  std::vector<std::string> lines;
};

// The generator is local, so everything a test compares is copied out as plain strings before it
// goes away.
Built build(Value tree, Value data = Value()) {
  SciPyCSCCodeGenerator g(tree, data);
  g._build_variables();
  Built b;
  b.names = g.var_names.strings();
  b.bounds = g._bounds_line();
  b.integrality = g._integrality_line();
  b.lines = g._script_lines();
  // Runs for each tree built here: the index map must send a name back to its position in
  // var_names, since coefficients are placed by that index.
  for (size_t i = 0; i < g.var_names.size(); ++i) EXPECT_EQ(g.var_indices.at(g.var_names[i]), static_cast<int64_t>(i));
  return b;
}

// Returns an empty string when the build succeeds, so a test expecting a message fails instead of
// passing silently. Exceptions not derived from PyError go through to the test.
std::string error_of(Value tree, Value data = Value()) {
  try {
    build(tree, data);
  } catch (const PyError& e) {
    return e.what();
  }
  return "";
}

TEST(Columns, ScalarTypesAndTheTableLines) {
  // Nine nodes give seven columns, as the dexpr and the external parameter add none. The type
  // match is case-sensitive: "Boolean" gets the same free, continuous column as "n", which has no
  // type at all.
  Built b = build(model({dvar("b", "boolean"), dvar("x_1", "float+"), dvar("i", "int+"), dvar("j", "int"),
                         dvar("f", "float"), dvar("u", "Boolean"), dvar("n"),
                         Value::dict({{"type", "dexpr"}, {"name", "d"}}),
                         Value::dict({{"type", "parameter_external"}, {"name", "p"}})}));
  EXPECT_EQ(b.names, (std::vector<std::string>{"b", "x_1", "i", "j", "f", "u", "n"}));
  std::vector<std::string> expected = {"# Variable definitions",
                                       "var_names = ['b', 'x_1', 'i', 'j', 'f', 'u', 'n']",
                                       "# Alias: x['1']",
                                       "bounds = [[0, 1], [0, None], [0, None], [None, None], [None, None], "
                                       "[None, None], [None, None]]",
                                       "integrality = [1, 0, 1, 1, 0, 0, 0]"};
  EXPECT_EQ(b.lines, expected);
}

TEST(Columns, AliasComments) {
  // The alias splits at the first underscore, so x_1_2 becomes x['1_2']. It goes by spelling
  // alone, which is why the scalar total_cost gets one too. The five names starting with y or an
  // underscore get none.
  Built b = build(model({dvar("x_1_2"), dvar("total_cost"), dvar("x_a_3"), dvar("y_1.5"), dvar("y_-1"), dvar("y_"),
                         dvar("_y"), dvar("y__")}));
  std::vector<std::string> aliases;
  for (const auto& l : b.lines)
    if (l.starts_with("# Alias")) aliases.push_back(l);
  EXPECT_EQ(aliases, (std::vector<std::string>{"# Alias: x['1_2']", "# Alias: total['cost']", "# Alias: x['a_3']"}));
}

TEST(Columns, RangeIndexedProductForm) {
  Value data = Value::dict({{"n", 3}});
  // The upper bound n is read from the data, so x runs over 1..3. For y the last dimension varies
  // fastest: y_1_3 is followed by y_2_1.
  Built b = build(model({dvar_indexed("x", "int", {range_dim(num(1), nm("n"))}),
                         dvar_indexed("y", "float+", {range_dim(num(1), num(2)), range_dim(num(1), num(3))})}),
                  data);
  EXPECT_EQ(b.names, (std::vector<std::string>{"x_1", "x_2", "x_3", "y_1_1", "y_1_2", "y_1_3", "y_2_1", "y_2_2",
                                               "y_2_3"}));
  // The comment keeps n as written instead of its value 3, and adds 1 because a Python range
  // leaves out its end.
  EXPECT_EQ(b.lines[1], "# OPL: dvar int x[range(1, n + 1)]");
  EXPECT_EQ(b.lines[2], "# OPL: dvar float+ y[range(1, 2 + 1), range(1, 3 + 1)]");
  EXPECT_EQ(b.integrality, "integrality = [1, 1, 1, 0, 0, 0, 0, 0, 0]");
  EXPECT_TRUE(b.bounds.starts_with("bounds = [[None, None], [None, None], [None, None], [0, None]"));
}

TEST(Columns, RealBoundsTruncateAndEmptyRangesAddNothing) {
  // Real bounds are cut to whole numbers, so 1.0 to 3.9 gives 1, 2, 3. The range from 3 to 1 is
  // empty and gives no column, yet its declaration still gets a comment line.
  Built b = build(model({dvar_indexed("x", "boolean", {range_dim(num(1.0), num(3.9))}),
                         dvar_indexed("e", "boolean", {range_dim(num(3), num(1))})}));
  EXPECT_EQ(b.names, (std::vector<std::string>{"x_1", "x_2", "x_3"}));
  EXPECT_EQ(b.lines[2], "# OPL: dvar boolean e[range(3, 1 + 1)]");
}

TEST(Columns, NamedRangeAndMissingVarType) {
  Value rng = Value::dict({{"type", "range_declaration_inline"}, {"name", "R"}, {"start", num(0)}, {"end", num(1)}});
  Value dim = Value::dict({{"type", "named_range_dimension"}, {"name", "R"}});
  // Without a variable type the comment prints None and the columns are free and continuous.
  Value x = Value::dict({{"type", "dvar_indexed"}, {"name", "x"}, {"dimensions", Value::list({dim})}});
  Built b = build(model({rng, x}));
  EXPECT_EQ(b.names, (std::vector<std::string>{"x_0", "x_1"}));
  EXPECT_EQ(b.lines[1], "# OPL: dvar None x[range(0, 1 + 1)]");
  EXPECT_EQ(b.bounds, "bounds = [[None, None], [None, None]]");
  EXPECT_EQ(b.integrality, "integrality = [0, 0]");

  // An external range with no value in the data is an error, not an empty range.
  Value ext = Value::dict({{"type", "range_declaration_external"}, {"name", "R"}});
  EXPECT_EQ(error_of(model({ext, x})), "Semantic Error: Not found: range 'R'");
}

TEST(Columns, SetsGiveOneColumnPerElement) {
  Value tup = Value::dict({{"type", "set_of_tuples"},
                           {"name", "S"},
                           {"tuple_type", "T"},
                           {"value", Value::list({Value::list({1, "a"}), Value::list({2, "b"})})}});
  // A one-element tuple keeps Python's trailing comma in its key, as in o[(5,)].
  Value one = Value::dict({{"type", "set_of_tuples"},
                           {"name", "O"},
                           {"tuple_type", "T"},
                           {"value", Value::list({Value::list({5})})}});
  // This set carries no elements in the tree; they come from the data entry of the same name.
  Value plain = Value::dict({{"type", "set_declaration"}, {"name", "P"}});
  // A whole real loses its fraction in the key: 2.0 gives f_2, while 1.5 gives f_1.5.
  Value reals = Value::dict({{"type", "typed_set"}, {"name", "F"}, {"value", Value::list({1.5, 2.0})}});
  Value data = Value::dict({{"P", Value::list({"a", "b"})}});
  Built b = build(model({tup, one, plain, reals, dvar_indexed("x", "boolean", {dim_set("S")}),
                         dvar_indexed("o", "boolean", {dim_set("O")}), dvar_indexed("p", "float", {dim_set("P")}),
                         dvar_indexed("f", "float", {dim_set("F")}),
                         dvar_indexed("z", "int", {dim_set("S"), range_dim(num(1), num(2))})}),
                  data);
  // A single dimension over tuples uses the bracket spelling. With a second dimension the parts
  // are joined by underscores instead, giving z_(1, 'a')_1.
  EXPECT_EQ(b.names, (std::vector<std::string>{"x[(1, 'a')]", "x[(2, 'b')]", "o[(5,)]", "p_a", "p_b", "f_1.5", "f_2",
                                               "z_(1, 'a')_1", "z_(1, 'a')_2", "z_(2, 'b')_1", "z_(2, 'b')_2"}));
  EXPECT_EQ(b.lines[1], "# OPL: dvar int z[S, range(1, 2 + 1)]");  // the only comment: product form
  // Names containing single quotes are printed in double quotes, as Python's repr does, so the
  // list stays valid Python.
  EXPECT_TRUE(b.lines[2].starts_with("var_names = [\"x[(1, 'a')]\", \"x[(2, 'b')]\", 'o[(5,)]', 'p_a'")) << b.lines[2];
}

TEST(Columns, UnknownSetAddsNothingAndDuplicatesAreRefused) {
  // Unlike an empty range, an unknown set leaves no declaration comment either, hence exactly four
  // lines below.
  Built b = build(model({dvar_indexed("x", "boolean", {dim_set("Missing")})}));
  EXPECT_TRUE(b.names.empty());
  EXPECT_EQ(b.lines.size(), 4u);  // heading and the three table lines

  // A repeated element would give two columns the key x_a, so the build stops rather than merge
  // them.
  Value data = Value::dict({{"S", Value::list({"a", "a"})}});
  EXPECT_NE(error_of(model({dvar_indexed("x", "boolean", {dim_set("S")})}), data)
                .find("Duplicate decision variable column 'x_a'"),
            std::string::npos);
  // Across declarations two columns never merge: the family's takes its bracket spelling.
  for (const bool scalar_first : {true, false}) {
    // Both declarations would spell x_1. Each order is tried because the scalar must keep its
    // plain name even when the family comes first; column order still follows the declarations.
    const Value scalar = dvar("x_1"), family = dvar_indexed("x", "boolean", {range_dim(num(1), num(1))});
    Built two = build(scalar_first ? model({scalar, family}) : model({family, scalar}));
    EXPECT_EQ(two.names, scalar_first ? (std::vector<std::string>{"x_1", "x[1]"})
                                      : (std::vector<std::string>{"x[1]", "x_1"}));
  }
  // Within one product: (a, b_c) and (a_b, c) give one key.
  Value sets = Value::dict({{"S", Value::list({"a", "a_b"})}, {"T", Value::list({"b_c", "c"})}});
  EXPECT_NE(error_of(model({dvar_indexed("x", "boolean", {dim_set("S"), dim_set("T")})}), sets)
                .find("Duplicate decision variable column 'x_a_b_c'"),
            std::string::npos);
}

TEST(Columns, UnsupportedDeclarationKinds) {
  EXPECT_TRUE(error_of(model({Value::dict({{"type", "set"}, {"name", "S"}})}))
                  .starts_with("Semantic Error: Unsupported declaration type: set"));
  // A node with no type at all raises KeyError, not the semantic error above.
  EXPECT_THROW(build(model({Value::dict({{"name", "q"}})})), KeyError);
}

// A reference into a dvar's block names its column as the key spellings would: whole numbers
// (evaluated indices make 2.0 whole) and texts reach the block; a truth value or an index outside
// it names no column ("x").
TEST(Columns, BlockReferencesNameTheKeysTheSpellingsFind) {
  // The element b_c contains the key separator itself, so z_1_b_c must be found from the index
  // values and not by splitting the key.
  Value sets = Value::dict({{"S", Value::list({"a", "b_c"})}});
  SciPyCSCCodeGenerator g(model({dvar_indexed("x", "float+", {range_dim(num(1), num(3))}),
                                 dvar_indexed("y", "boolean", {dim_set("S")}),
                                 dvar_indexed("z", "int", {range_dim(num(1), num(2)), dim_set("S")})}),
                          sets);
  g._build_variables();
  auto text = [](const char* s) { return Value::dict({{"type", "string_literal"}, {"value", s}}); };
  // The value true must not pass for the index 1, although Python treats the two as equal.
  const Value env = Value::dict({{"i", 2}, {"s", "b_c"}, {"t", true}, {"f", 2.0}});
  const std::vector<std::pair<Value, std::string>> cases = {
      {at("x", {ref("i")}), "x_2"},         {at("x", {num(3)}), "x_3"},       {at("x", {num(2.0)}), "x_2"},
      {at("x", {ref("f")}), "x_2"},           {at("x", {ref("t")}), "x"},       {at("x", {num(4)}), "x"},
      {at("x", {num(0)}), "x"},             {at("y", {text("a")}), "y_a"},    {at("y", {ref("s")}), "y_b_c"},
      {at("y", {text("b")}), "y"},          {at("z", {num(1), ref("s")}), "z_1_b_c"},
      {at("z", {ref("i"), text("a")}), "z_2_a"}, {at("z", {num(3), text("a")}), "z"},
  };
  for (const auto& [ref_node, key] : cases) {
    // Names the failing reference, since all cases share one expectation.
    SCOPED_TRACE(ref_node.repr());
    EXPECT_EQ(g._multi_indexed_var_name(ref_node, env), key);
  }
}

TEST(Columns, TupleTypesAreRecordedAgain) {
  Value f1 = Value::list({Value::dict({{"name", "i"}})});
  // Differs from f1 in length, so recording the wrong field list under Arc2 would be noticed.
  Value f2 = Value::list({Value::dict({{"name", "i"}}), Value::dict({{"name", "cost"}})});
  SciPyCSCCodeGenerator g(model({Value::dict({{"type", "tuple_type"}, {"name", "Arc"}, {"fields", f1}}),
                                 Value::dict({{"type", "tuple_type"}, {"name", "Arc2"}, {"fields", f2}})}));
  g._build_variables();
  EXPECT_TRUE(g.has_tuple_types);
  EXPECT_TRUE(g.tuple_types.at("Arc2").is(f2));
}

TEST(Columns, BoundsTightenedFromSingleVariableConstraints) {
  // The declared upper side is open, so x <= 10 fills it. Tightened sides are stored as floats and
  // print as 10.0, while the untouched lower side stays the declared 0.
  Value le = Value::dict({{"type", "constraint"}, {"op", "<="}, {"left", nm("x")}, {"right", num(10)}});
  Built b = build(model({dvar("x", "float+")}, Value(), {le}));
  EXPECT_EQ(b.bounds, "bounds = [[0, 10.0]]");
}

TEST(Columns, AddVariableTakesTheFirstFreeName) {
  SciPyCSCCodeGenerator g(model({}));
  // Seeds both name tables by hand, and they must agree. With z and z_1 taken, the probe ends at
  // z_2, and its position is the old column count, 2.
  g.var_indices = {{"z", 0}, {"z_1", 1}};
  g.var_names = {"z", "z_1"};
  auto [name, pos] = g._add_variable("z");
  EXPECT_EQ(name, "z_2");
  EXPECT_EQ(pos, 2);
  // This path records the default 0 to 1 range in the separate lower and upper lists and leaves
  // the bounds table empty.
  EXPECT_EQ(g.lower_bounds.back(), Value(0.0));
  EXPECT_EQ(g.upper_bounds.back(), Value(1.0));
  EXPECT_TRUE(g.bounds.empty());
}

}  // namespace
}  // namespace tessel::scipy

namespace tessel::scipy {
namespace {
TEST(Columns, AuxiliaryKeysStepOverDeclaredNames) {
  using namespace testing;
  SciPyCSCCodeGenerator g(model({dvar("_baux0"), dvar("_baux1", "int")}));
  g._build_variables();
  // The count starts at 0 and passes both declared names, giving _baux2.
  std::string key = g._free_numbered_key("_baux", 0);
  EXPECT_EQ(key, "_baux2");
  EXPECT_EQ(g._append_binary_column(key), 2);
  // The new column is binary whatever its neighbours are: the two declared ones stay free, and
  // only _baux1 is integer among them.
  EXPECT_EQ(g._bounds_line(), "bounds = [[None, None], [None, None], [0, 1]]");
  EXPECT_EQ(g._integrality_line(), "integrality = [0, 1, 1]");
  // The cost vector must grow with the columns: two declared plus one appended.
  EXPECT_EQ(g.c.size(), 3u);
  // A key already in use is refused, and the next check shows that the declared column keeps its
  // index.
  EXPECT_THROW(g._append_binary_column("_baux0"), RuntimeError);
  EXPECT_EQ(g.var_indices.at("_baux0"), 0);
}
}  // namespace
}  // namespace tessel::scipy
