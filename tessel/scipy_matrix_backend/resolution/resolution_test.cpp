// Name and index resolution: parameters in every data shape, variable references and their keys,
// inline parameters, index texts, range bounds, key formatting and the index-node utilities.
#include <gtest/gtest.h>

#include <cmath>

#include "tessel/scipy_matrix_backend/evaluation/evaluator_test_support.h"

namespace tessel::scipy {
namespace {

using namespace evtest;

using LR = SciPyCSCCodeGenerator::LookupResult;

// Renders a lookup result as one comparable string. Python-style repr keeps the value's type
// visible, so 'abc' differs from abc, 5 from 5.0 and True from 1.0, and an expected string checks
// kind, type and value together.
std::string show(const LR& r) {
  return std::string(r.is_variable ? "var " : "val ") + r.value_or_varname.repr() + (r.is_symbolic ? " symbolic" : "");
}

Value L(std::initializer_list<Value> v) { return Value::list(v); }

// The declarations supply index origins and the data supply the shapes to read. Some names appear
// on one side only: "missing" is declared without data, while "noded" has data but no declaration.
// Tests that need other declarations replace f.decls and f.data before their first call to
// f.gen().
struct ParamTest : ::testing::Test {
  Gen f;
  void SetUp() override {
    f.decls = L({
        decl("parameter_external_indexed", "a", {dim_range(1, 3)}),
        decl("parameter_external_indexed", "a0", {dim_range(0, 2)}),
        decl("range_declaration_inline", "R5"),
        decl("parameter_external_indexed", "a5", {dim_named_range("R5")}),
        decl("parameter_external_indexed", "nest", {dim_range(1, 2), dim_range(0, 1)}),
        decl("parameter_external", "s"),
        decl("parameter_external_indexed", "missing", {dim_range(1, 3)}),
    });
    Value r5 = f.decls[2];  // dicts are shared references
    // The named range runs 5..7, so index 5 of "a5" must land on the first list element.
    r5.set("start", num(5));
    r5.set("end", num(7));
    f.data = Value::dict({
        {"s", 5},
        {"flag", true},
        {"word", "abc"},
        {"a", L({10, 20, 30})},
        {"a0", L({10, 20, 30})},
        {"a5", L({10, 20, 30})},
        {"noded", L({10, 20, 30})},
        {"nest", L({L({1, 2}), L({3, 4})})},
        {"m", Value::dict({{"a", 1}, {"b", 2}})},
        {"mi", Value::dict({{1, 5}})},
        {"ms", Value::dict({{"1", 5}})},
        {"tk", Value::dict({{Value::tuple({1, "x"}), 3}, {Value::tuple({2, "y"}), Value()}})},
        {"mixed", Value::dict({{Value::tuple({1}), 4}, {2, 7}})},
        {"flat", L({"a", 1, "b", 2.5})},
        {"nums", L({1, 10, 2, 20})},
        {"pairs", L({L({"a", 1}), L({"b", 2})})},
        {"tkflat", L({L({1, 2}), 5, L({1, 3}), 6})},
        {"p", 3},
        {"p__map", Value::dict({{"k", 9}})},
        {"setA", L({"1", "2"})},
    });
  }
  // Only SemanticError counts as "not found". An exception of another type escapes and fails the
  // test, so a wrong error type cannot pass for a missing value.
  std::string look(const char* name, Value indices, Value env = Value::dict()) {
    try {
      return show(f.gen()._resolve_parameter(name, indices, env));
    } catch (const SemanticError&) {
      return "not found";
    }
  }
};

TEST_F(ParamTest, EveryDataShape) {
  // A list position is the index minus the declared start: "a" starts at 1, so a[2] reads position
  // 1 and gives 20, while "a0" reads position 0 for index 0. Without a declaration the start is 1.
  // For "nest" with ranges 1..2 and 0..1, [2, 0] picks the second row and its first element, 3.
  // Scalar numbers come back as reals, but booleans, texts and whole rows keep their form. "nums"
  // is read by position, giving 1 for index 1; reading it as key and value pairs would have given
  // 10.
  const std::vector<std::tuple<const char*, Value, const char*>> cases = {
      {"s", Value(), "val 5.0"},
      {"flag", Value(), "val True"},
      {"word", Value(), "val 'abc'"},
      {"a", Value(), "not found"},
      {"m", Value(), "not found"},
      {"a", L({2}), "val 20.0"},
      {"a", L({2.0}), "val 20.0"},
      {"a", L({true}), "val 10.0"},
      {"a", L({2.5}), "not found"},
      {"a", L({4}), "not found"},
      {"a", L({0}), "not found"},  // below the start: not the last element
      {"a0", L({0}), "val 10.0"},
      {"a5", L({5}), "val 10.0"},
      {"noded", L({1}), "val 10.0"},
      {"nest", L({2, 0}), "val 3.0"},
      {"nest", L({2}), "val [3, 4]"},
      {"nest", L({1, 1, 1}), "not found"},
      {"m", L({"a"}), "val 1.0"},
      {"m", L({"c"}), "not found"},
      {"m", L({}), "val {'a': 1, 'b': 2}"},
      {"mi", L({1.0}), "val 5.0"},
      {"ms", L({1}), "not found"},
      {"ms", L({"1"}), "val 5.0"},
      {"tk", L({1, "x"}), "val 3.0"},
      {"tk", L({Value::tuple({1, "x"})}), "val 3.0"},
      {"tk", L({Value::tuple({1.0, "x"})}), "val 3.0"},
      {"tk", L({2, "y"}), "val None"},
      {"mixed", L({1}), "val 4.0"},
      {"mixed", L({2}), "val 7.0"},
      {"flat", L({"b"}), "val 2.5"},
      {"nums", L({1}), "val 1.0"},
      {"pairs", L({"b"}), "val 2.0"},
      {"tkflat", L({1, 3}), "val 6.0"},
      {"p", Value(), "not found"},  // the companion decides, and it is a mapping
      {"p", L({"k"}), "val 9.0"},
      {"setA", L({1}), "val '1'"},
      {"nosuch", L({1}), "not found"},
  };
  // The trace names the failing row by parameter and index, since one assertion serves the whole
  // table.
  for (const auto& [name, idx, expected] : cases) {
    SCOPED_TRACE(std::string(name) + idx.repr());
    EXPECT_EQ(look(name, idx), expected);
  }
}

TEST_F(ParamTest, ConversionsAreStoredAndTextIndicesAreNotReRead) {
  // f.gen() hands back the same generator on later calls, so changes made inside look() can be
  // observed through g.
  auto& g = f.gen();
  EXPECT_EQ(look("flat", Value()), "not found");
  EXPECT_TRUE(g.data_dict.at("flat").is_list());
  // Called for its side effect: the first indexed lookup turns the alternating key and value list
  // into a mapping and stores it in the generator. The lookup without indices above left the list
  // alone.
  look("flat", L({"a"}));
  EXPECT_EQ(g.data_dict.at("flat").repr(), "{'a': 1, 'b': 2.5}");
  EXPECT_EQ(f.data.at("flat").repr(), "['a', 1, 'b', 2.5]");  // the caller's dict is untouched
  look("tkflat", L({1, 2}));
  EXPECT_EQ(g.data_dict.at("tkflat").repr(), "{(1, 2): 5, (1, 3): 6}");
  // The earlier conversions are selective: a purely numeric flat list such as "nums" stays a list.
  EXPECT_TRUE(g.data_dict.at("nums").is_list());
  // Text elements of a set are keys as they are: "007" and "n" are not read as 7 or a data name.
  g.data_dict.set("byname", Value::dict({{"007", 1}, {"n", 2}}));
  // With n bound to 5 in the data, evaluating the text "n" would look for key 5 and fail. Getting
  // 2.0 shows the text itself was used as the key.
  g.data_dict.set("n", 5);
  EXPECT_EQ(look("byname", L({"007"})), "val 1.0");
  EXPECT_EQ(look("byname", L({"n"})), "val 2.0");
}

TEST_F(ParamTest, MissingDataIsAnErrorNeverZero) {
  auto& g = f.gen();
  // A declared parameter without data, and a key its data lack, are refused like an unknown name.
  EXPECT_EQ(semantic_message([&] { g._resolve_parameter("missing", L({1}), Value::dict()); }),
            "Parameter or variable 'missing' with indices [1] not found in environment.");
  // Index 9 lies outside 1..3, yet the message is the general "not found" one. Domain wording is
  // used for decision variables, not for parameter data.
  EXPECT_EQ(semantic_message([&] { g._resolve_parameter("a", L({9}), Value::dict()); }),
            "Parameter or variable 'a' with indices [9] not found in environment.");
  EXPECT_THROW(g._resolve_parameter("nosuch", L({1}), Value::dict()), SemanticError);
  // Absent indices print as None in the message, which keeps them distinct from an empty list.
  EXPECT_EQ(semantic_message([&] { g._resolve_parameter("nosuch", Value(), Value::dict()); }),
            "Parameter or variable 'nosuch' with indices None not found in environment.");
}

TEST_F(ParamTest, InlineParameters) {
  // These values live in the declaration nodes themselves, and the data are emptied below so
  // nothing else can answer. "dup" is declared twice with lists of different length, so that index
  // 2 reveals which declaration is used.
  f.decls = L({node({{"type", "parameter_inline"}, {"name", "q"}, {"value", 4}}),
               node({{"type", "parameter_inline_indexed"}, {"name", "ia"}, {"value", L({5, 6, 7})}}),
               node({{"type", "parameter_inline_indexed"}, {"name", "ib"}, {"value", L({L({1, 2}), L({3, 4})})}}),
               node({{"type", "parameter_inline_indexed"}, {"name", "im"}, {"value", Value::dict({{1, 10}, {2, 20}})}}),
               node({{"type", "parameter_inline_indexed"}, {"name", "dup"}, {"value", L({1})}}),
               node({{"type", "parameter_inline_indexed"}, {"name", "dup"}, {"value", L({1, 2})}}),
               node({{"type", "parameter_inline_indexed"}, {"name", "ibool"}, {"value", L({true})}})});
  f.data = Value::dict();
  auto& g = f.gen();
  // On failure the call is repeated to capture its message, so the lookup must fail the same way
  // twice in a row.
  auto ast_look = [&](const char* name, Value idx) {
    try {
      return show(g._resolve_ast_parameter(name, idx));
    } catch (const SemanticError&) {
      return "error: " + semantic_message([&] { g._resolve_ast_parameter(name, idx); });
    }
  };
  EXPECT_EQ(ast_look("q", Value()), "val 4.0");
  // A scalar inline parameter ignores indices it is given.
  EXPECT_EQ(ast_look("q", L({1, 2})), "val 4.0");
  // Inline lists count from 1: index 1 gives 5 and index 3 gives 7, while 0 and 4 are refused
  // rather than wrapping round or being clamped.
  EXPECT_EQ(ast_look("ia", L({1})), "val 5.0");
  EXPECT_EQ(ast_look("ia", L({3})), "val 7.0");
  EXPECT_EQ(ast_look("ia", L({4})), "error: AST parameter 'ia' with indices [4] not found.");
  EXPECT_EQ(ast_look("ia", L({0})), "error: AST parameter 'ia' with indices [0] not found.");
  EXPECT_EQ(ast_look("ia", Value()), "error: AST parameter 'ia' with indices None not found.");
  EXPECT_EQ(ast_look("ib", L({2, 1})), "val 3.0");
  // Inline lists must be indexed to full depth. A partial index is an error here, whereas the data
  // lookup returns the whole row for nest[2].
  EXPECT_EQ(ast_look("ib", L({1})), "error: AST parameter 'ib' with indices [1] not found.");
  EXPECT_EQ(ast_look("im", L({1})), "val 10.0");
  EXPECT_EQ(ast_look("im", L({0})), "error: AST parameter 'im' with indices [0] not found.");
  // The first "dup" list has one element, so the value 2 can only come from the later declaration.
  EXPECT_EQ(ast_look("dup", L({2})), "val 2.0");
  // An inline boolean element becomes the real 1.0, unlike the scalar data value "flag", which
  // stays True.
  EXPECT_EQ(ast_look("ibool", L({1})), "val 1.0");
  // Through the lookup: the data step fails, the inline step answers.
  EXPECT_EQ(show(g._lookup_var_or_param("ia", L({2}))), "val 6.0");
}

// ---------------------------------------------------------------- the lookup and variable references

struct VarTest : ::testing::Test {
  // The sets differ in how much is known about them: S has data, E is declared without data, and P
  // has neither. The domain tests depend on these differences. "i" is also a data name, so a
  // lookup must show whether the loop binding or the data value 99 wins.
  Gen f;
  void SetUp() override {
    f.decls = L({decl("dvar", "z"), decl("dvar_indexed", "x", {dim_range(1, 3)}),
                 decl("dvar_indexed", "w", {dim_range(1, 2), dim_range(1, 2)}),
                 decl("dvar_indexed", "t", {dim_set("S")}), decl("typed_set", "E"),
                 decl("dvar_indexed", "e", {dim_set("E")}), decl("dvar_indexed", "pz", {dim_set("P"), dim_range(1, 2)}),
                 decl("parameter_external", "x2")});
    f.data = Value::dict({{"S", L({"a", "b"})}, {"x2", 7}, {"i", 99}});
    // Columns are registered by name, and a reference resolves only if its formatted key is among
    // them. The last name embeds a tuple's text to exercise the loose match.
    f.columns({"z", "x_1", "x_2", "x_3", "w_1_1", "w_1_2", "w_2_1", "w_2_2", "t_a", "t_b", "pz_(1, 'a')_1"});
  }
};

TEST_F(VarTest, ColumnKeysOfReferences) {
  auto& g = f.gen();
  // An empty result means that no column matches, and the caller may try another source. An index
  // outside a declared domain is reported by an exception instead.
  auto var = [&](const char* n, Value idx) {
    auto r = g._resolve_variable(n, idx);
    return r ? show(*r) : std::string("none");
  };
  EXPECT_EQ(var("z", Value()), "var 'z'");
  EXPECT_EQ(var("x", Value()), "none");
  EXPECT_EQ(var("x", L({2})), "var 'x_2'");
  // Whole reals and booleans are reduced to integers before the key is built, so [1.0, 2.0] finds
  // w_1_2 and [true] finds x_1.
  EXPECT_EQ(var("w", L({1.0, 2.0})), "var 'w_1_2'");
  EXPECT_EQ(var("x", L({true})), "var 'x_1'");
  EXPECT_EQ(var("t", L({"b"})), "var 't_b'");
  EXPECT_EQ(var("x", L({})), "none");
  // The loose match ignores parentheses.
  EXPECT_EQ(var("pz", L({"1, 'a'", 1})), "var \"pz_(1, 'a')_1\"");
  EXPECT_EQ(var("x2", L({1})), "none");
}

TEST_F(VarTest, DeclaredDomains) {
  auto& g = f.gen();
  EXPECT_EQ(semantic_message([&] { g._resolve_variable("x", L({4})); }),
            "Index [4] for 'x' is out of declared domain (4 not in [1..3])");
  // The offending positions are gathered into one message separated by semicolons, so both bad
  // indices appear together.
  EXPECT_EQ(semantic_message([&] { g._resolve_variable("w", L({0, 3})); }),
            "Index [0, 3] for 'w' is out of declared domain (0 not in [1..2]; 3 not in [1..2])");
  EXPECT_EQ(semantic_message([&] { g._resolve_variable("x", L({2.5})); }),
            "Index [2.5] for 'x' is out of declared domain (2.5 not in [1..3])");
  EXPECT_EQ(semantic_message([&] { g._resolve_variable("t", L({"c"})); }),
            "Index ['c'] for 't' is out of declared domain (c not in S)");
  // E is declared but has no members in the data, so "q" is rejected. That differs from P below,
  // which is known nowhere and therefore gets no membership test.
  EXPECT_EQ(semantic_message([&] { g._resolve_variable("e", L({"q"})); }),
            "Index ['q'] for 'e' is out of declared domain (q not in E)");
  // In the domain without a column: no answer, no error; a set known nowhere gets no test.
  g.data_dict.set("S", L({"a", "b", "c"}));
  EXPECT_FALSE(g._resolve_variable("t", L({"c"})));
  EXPECT_FALSE(g._resolve_variable("pz", L({Value::tuple({9}), 1})));
}

TEST_F(VarTest, LookupOrder) {
  auto& g = f.gen();
  // "i" is also in the data as 99 and "z" is also a column, so the results show that the
  // environment is consulted first. Environment values keep their type (3), while data numbers
  // come back as reals (7.0).
  Value env = Value::dict({{"i", 3}, {"z", 5}});
  EXPECT_EQ(show(g._lookup_var_or_param("i", Value(), env)), "val 3");
  EXPECT_EQ(show(g._lookup_var_or_param("z", Value(), env)), "val 5");  // a loop variable shadows
  EXPECT_EQ(show(g._lookup_var_or_param("z", Value(), Value())), "var 'z'");
  EXPECT_EQ(show(g._lookup_var_or_param("x2", Value())), "val 7.0");
  // Nothing answers: an error, never a made-up symbolic name.
  EXPECT_EQ(semantic_message([&] { g._lookup_var_or_param("nope", L({1, 2.0, "a", Value::tuple({1, 2})})); }),
            "Parameter or variable 'nope' with indices [1, 2.0, 'a', (1, 2)] not found in environment.");
  EXPECT_THROW(g._lookup_var_or_param("nope", L({}), env), SemanticError);
  // Argument types are checked before any lookup result matters: the name must be a text, the
  // indices a list or None, and the environment a mapping or None. A tuple of indices is refused
  // even though it holds the same values.
  EXPECT_THROW(g._lookup_var_or_param(Value(1)), TypeError);
  EXPECT_THROW(g._lookup_var_or_param("z", Value::tuple({1})), TypeError);
  EXPECT_THROW(g._lookup_var_or_param("z", Value(), Value(3)), TypeError);

  auto& log = module_logger();
  // The handler goes on a logger shared by the module, so it is removed straight after the call.
  // Leaving it until after the ASSERT below could leave it attached, since a failed ASSERT returns
  // from the test early.
  auto h = std::make_shared<logging::ListHandler>();
  log.addHandler(h);
  std::string msg = semantic_message([&] { g._lookup_var_or_param("cost", L({1, 2})); });
  log.removeHandler(h);
  EXPECT_EQ(msg, "Parameter or variable 'cost' with indices [1, 2] not found in environment.");
  // One failed lookup must log once, although several sources were tried on the way.
  ASSERT_EQ(h->lines.size(), 1u);
  EXPECT_EQ(h->lines[0],
            "[ERROR] tessel.scipy_matrix_backend: [resolve_param_value] SemanticError: Parameter or variable 'cost' with "
            "indices [1, 2] not found in environment.");
}

TEST_F(VarTest, MultiIndexedKeys) {
  auto& g = f.gen();
  // Extra keys are written straight into the column index because they mix the bracket form and
  // the underscore form, and both must be recognised. The numbers are arbitrary positions; only
  // the presence of the key matters here.
  g.var_indices["y[(1, 'a')]"] = 90;
  g.var_indices["y_NY"] = 91;
  g.var_indices["yb_1_2"] = 92;
  g.data_dict.set("d_5", 1);
  Value env = Value::dict({{"i", 1}, {"j", 2}, {"t", Value::tuple({1, "a"})}, {"c", "NY"}});
  // Indices are evaluated first and the resulting key is accepted if it is a known column or data
  // name: i+1 with i = 1 gives x_2, and d_5 is found in the data. A tuple binding selects the
  // bracket key y[(1, 'a')]. When no candidate key is known, as for x[9], the bare name is
  // returned. A base name that already carries an index is folded in, so yb[1] with index 2
  // becomes yb_1_2. An empty expected text marks the row that must throw.
  const std::vector<std::pair<Value, const char*>> cases = {
      {at("w", {ref("i"), ref("j")}), "w_1_2"},
      {at("y", {ref("t")}), "y[(1, 'a')]"},
      {at("x", {lit(1)}), "x_1"},
      {at("y", {ref("c")}), "y_NY"},
      {at("y", {text("NY")}), "y_NY"},
      {at("x", {bin("+", ref("i"), lit(1))}), "x_2"},  // evaluated, not the bare name
      {at("x", {lit(2.0)}), "x"},                      // a literal keeps its real: x_2.0 is no key
      {at("x", {ref("j")}), "x_2"},
      {at("x", {lit(9)}), "x"},
      {at("d", {lit(5)}), "d_5"},
      {at("yb[1]", {lit(2)}), "yb_1_2"},
      {nm("z"), ""},
  };
  for (const auto& [e, expected] : cases) {
    SCOPED_TRACE(e.repr());
    if (std::string(expected).empty()) {
      EXPECT_THROW(g._multi_indexed_var_name(e, env), KeyError);  // a name node has no "name"
      continue;
    }
    EXPECT_EQ(g._multi_indexed_var_name(e, env), expected);
  }
  EXPECT_EQ(g._multi_indexed_var_name(node({{"type", "other"}, {"name", "q"}}), env), "q");
  // A field of an unbound record cannot be evaluated: without an evaluator the key falls back.
  Value rf = at("x", {node({{"type", "field_access_index"}, {"base", nm("r")}, {"field", "f"}})});
  EXPECT_EQ(g._multi_indexed_var_name(rf, Value()), "x");
  // Supplying an evaluator changes the failure behaviour: its SemanticError reaches the caller
  // instead of being replaced by the bare name. Indices that can be evaluated give the same key
  // either way.
  SciPyCSCCodeGenerator::IndexEvaluator strict = [&](const Value& d, const Value& e) { return g._eval_index_expr(d, e); };
  EXPECT_THROW(g._multi_indexed_var_name(rf, Value::dict(), strict), SemanticError);
  EXPECT_EQ(g._multi_indexed_var_name(at("x", {ref("j")}), env, strict), "x_2");
}

// ---------------------------------------------------------------- index texts and tuple-form keys

TEST(IndexText, LiteralsArithmeticAndIntegers) {
  Gen f;
  // "n" and "s" exist only in the data, so the table also covers names that the environment does
  // not bind.
  f.data = Value::dict({{"n", 5}, {"s", "NY"}});
  auto& g = f.gen();
  Value env = Value::dict({{"i", 3}, {"x", 7.5}, {"b", true}, {"c", "NY"}, {"f", 4.0}});
  // Non-text values pass through unchanged. Texts are read as Python literals or as small
  // integer-style arithmetic, and whatever fits neither comes back as the same text, including
  // i//0. Real constants inside arithmetic are truncated first, so 1.5+1 is 1+1 = 2 and 0.5+0.5 is
  // 0, but a real bound to a name keeps its fraction: x+1 is 8.5. Names bound to texts are not
  // replaced, so "c" stays 'c' and not 'NY'. Leading blanks are accepted before a literal but not
  // before an expression.
  const std::vector<std::pair<Value, const char*>> cases = {
      {Value(5), "5"},
      {Value(2.0), "2.0"},
      {Value::tuple({1, "2"}), "(1, '2')"},
      {Value(), "None"},
      {Value("3"), "3"},
      {Value("3.0"), "3.0"},
      {Value("1e3"), "1000.0"},
      {Value("0x10"), "16"},
      {Value("1_000"), "1000"},
      {Value("'abc'"), "'abc'"},
      {Value("abc"), "'abc'"},
      {Value("(1, 'a')"), "(1, 'a')"},
      {Value("1, 2"), "(1, 2)"},
      {Value("()"), "()"},
      {Value("[1, 2]"), "[1, 2]"},
      {Value("{'a': 1}"), "{'a': 1}"},
      {Value("True"), "True"},
      {Value("None"), "None"},
      {Value("-5"), "-5"},
      {Value("i"), "3"},
      {Value("i+1"), "4"},
      {Value("2*i"), "6"},
      {Value("i//2"), "1"},
      {Value("-i"), "-3"},
      {Value("(i, i+1)"), "(3, 4)"},
      {Value("--i"), "3"},
      {Value("+i"), "'+i'"},
      {Value("x"), "7.5"},
      {Value("x+1"), "8.5"},
      {Value("x//2"), "3"},
      {Value("(x*2, 1)"), "(15.0, 1)"},
      {Value("1.5+1"), "2"},
      {Value("0.5+0.5"), "0"},
      {Value("b+1"), "2"},
      {Value("f"), "4"},
      {Value("n-1"), "4"},
      {Value("c"), "'c'"},
      {Value("s"), "'s'"},
      {Value("i/2"), "'i/2'"},
      {Value("i%2"), "'i%2'"},
      {Value("i**2"), "'i**2'"},
      {Value("f(i)"), "'f(i)'"},
      {Value("i.x"), "'i.x'"},
      {Value("i[0]"), "'i[0]'"},
      {Value("i==1"), "'i==1'"},
      {Value("'a'+'b'"), "\"'a'+'b'\""},
      {Value("i//0"), "'i//0'"},
      {Value("007"), "7"},
      {Value(""), "''"},
      {Value(" i+1"), "' i+1'"},
      {Value("i + 1 "), "4"},
      {Value(" 12"), "12"},
      {Value("1+2j"), "'1+2j'"},
      {Value("__import__('os')"), "\"__import__('os')\""},
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in.repr());
    EXPECT_EQ(g._eval_index(in, env).repr(), expected);
  }
  // The environment must be a mapping even when the text is a plain literal that needs no names.
  EXPECT_THROW(g._eval_index(Value("1"), Value()), TypeError);
  // Extreme nesting must come back as plain text and not exhaust the stack of a recursive parser.
  std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_EQ(g._eval_index(Value(deep), env).as_str(), deep);
  // An even number of minus signs would evaluate to 3, one character long. A length of 100001
  // shows that the text was returned unevaluated.
  EXPECT_EQ(g._eval_index(Value(std::string(100000, '-') + "i"), env).str().size(), 100001u);
}

TEST(IndexText, TupleFormKeys) {
  Gen f;
  // The columns are numbered in this order, and the expected results below are those positions. 5
  // and (5,) are separate columns on purpose.
  f.columns({"x[(1, 2)]", "x[('a', 3)]", "x[5]", "x[(5,)]"});
  auto& g = f.gen();
  // Keys are compared by parsed value, not spelling, so missing spaces and the other quote style
  // still match.
  EXPECT_EQ(g._resolve_tuple_index_varname("x[(1,2)]"), 0);
  EXPECT_EQ(g._resolve_tuple_index_varname("x[(\"a\",3)]"), 1);
  EXPECT_EQ(g._resolve_tuple_index_varname("x[(1, 2)]]]"), 0);
  // As in Python, (5) is just 5 and finds x[5], while the trailing comma in (5,) makes a
  // one-element tuple with its own column.
  EXPECT_EQ(g._resolve_tuple_index_varname("x[(5)]"), 2);
  EXPECT_EQ(g._resolve_tuple_index_varname("x[(5,)]"), 3);
  // Names inside the tuple are not literals. This gives an empty result, not the error raised for
  // the keys below.
  EXPECT_EQ(g._resolve_tuple_index_varname("x[(a, b)]"), std::nullopt);
  // Malformed keys and a well-formed tuple without a column share the same message, so callers
  // cannot tell them apart by its wording.
  for (const char* bad : {"x[1, 2]", "x", "'x[(1, 2)]", "x[(9, 9)]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(semantic_message([&] { g._resolve_tuple_index_varname(bad); }),
              std::string("Variable '") + bad + "' not found in environment.");
  }
}

// ---------------------------------------------------------------- range bounds

TEST(RangeBounds, StaticAndDynamic) {
  Gen f;
  f.decls = L({decl("range_declaration_inline", "R")});
  // The handle shares the declaration held in f.decls, so these settings reach the generator. The
  // end is a name, m, which has to be resolved through the data.
  Value r = f.decls[0];
  r.set("start", num(1));
  r.set("end", nm("m"));
  f.data = Value::dict({{"n", 4}, {"r", 2.5}, {"l", L({1, 2})}, {"m", 6}, {"h", 6.5}, {"txt", "5"}});
  auto& g = f.gen();
  // The static form returns a value with its type intact, so integers stay integers and even a
  // list passes through. The dynamic form further down returns an integer.
  EXPECT_EQ(g._eval_bound(nm("n")).repr(), "4");
  EXPECT_EQ(g._eval_bound(nm("r")).repr(), "2.5");
  EXPECT_EQ(g._eval_bound(nm("l")).repr(), "[1, 2]");
  EXPECT_EQ(g._eval_bound(nm("i"), Value::dict({{"i", 3}})).repr(), "3");  // bounds see the loop
  EXPECT_EQ(semantic_message([&] { g._eval_bound(nm("nosuch")); }), "Not found: parameter in range bound 'nosuch'");
  EXPECT_EQ(g._eval_bound(bin("-", num(10), num(2.5))).repr(), "7.5");
  EXPECT_EQ(g._eval_bound(bin("*", num(3), num(4))).repr(), "12");
  EXPECT_EQ(g._eval_bound(bin("/", num(10), num(3))).repr(), "3");  // floor division, as in a loop's bound
  // Flooring goes towards minus infinity: -3/2 is -1.5 and gives -2, where truncation would give
  // -1.
  EXPECT_EQ(g._eval_bound(bin("/", neg(num(3)), num(2))).repr(), "-2");
  EXPECT_EQ(semantic_message([&] { g._eval_bound(bin("/", num(1), num(0))); }), "Division by zero in a range bound.");
  EXPECT_EQ(semantic_message([&] { g._eval_bound(bin("/", nm("nosuch"), num(2))); }),
            "Not found: parameter in range bound 'nosuch'");
  EXPECT_EQ(g._eval_bound(neg(paren(num(3)))).repr(), "-3");
  EXPECT_EQ(g._eval_bound(maxl({num(2), num(5.5), num(5)})).repr(), "5.5");
  // On a tie the first argument is kept, so the integer 2 is returned and not 2.0.
  EXPECT_EQ(g._eval_bound(minl({num(2), num(2.0)})).repr(), "2");
  // An empty minimum has no value to return and is refused as an unsupported expression.
  EXPECT_EQ(semantic_message([&] { g._eval_bound(minl({})); }), "Unsupported expr in index bound type: minl");
  EXPECT_EQ(semantic_message([&] { g._eval_bound(node({{"value", 1}})); }), "Unsupported expr in index bound type: None");
  EXPECT_EQ(semantic_message([&] { g._eval_bound(Value(3)); }), "Unsupported expr in index bound type: <class 'int'>");

  EXPECT_EQ(g._eval_bound_dynamic(bin("/", num(-7), num(2)), Value::dict()), -4);
  EXPECT_EQ(g._eval_bound_dynamic(bin("/", num(7), num(2)), Value::dict()), 3);
  // The dynamic form raises ZeroDivisionError, whereas the static form reports the same case as a
  // SemanticError. Callers that handle one do not automatically handle the other.
  EXPECT_THROW(g._eval_bound_dynamic(bin("/", num(7), num(0)), Value::dict()), ZeroDivisionError);
  EXPECT_EQ(g._eval_bound_dynamic(nm("i"), Value::dict({{"i", 3}})), 3);
  // Conversion to an integer truncates towards zero, so 2.9 gives 2 and, below, -3.99 gives -3.
  // Division floors instead, which is why -7/2 gave -4.
  EXPECT_EQ(g._eval_bound_dynamic(nm("i"), Value::dict({{"i", 2.9}})), 2);
  EXPECT_THROW(g._eval_bound_dynamic(nm("i"), Value::dict({{"i", Value::tuple({1, 2})}})), TypeError);
  EXPECT_EQ(g._eval_bound_dynamic(nm("h"), Value::dict()), 6);
  // Data holding a text is refused as a bound even when the text looks like a number.
  EXPECT_EQ(semantic_message([&] { g._eval_bound_dynamic(nm("txt"), Value::dict()); }),
            "Unsupported name in index bound type: txt");
  // A range name used as a bound stands for the range's end: R ends at m, and m is 6.
  EXPECT_EQ(g._eval_bound_dynamic(nm("R"), Value::dict()), 6);
  EXPECT_EQ(g._eval_bound_dynamic(num(-3.99), Value::dict()), -3);
  EXPECT_EQ(g._eval_bound_dynamic(num(true), Value::dict()), 1);
  // A number node without a value counts as 0, while a value of the wrong type is an error.
  EXPECT_EQ(g._eval_bound_dynamic(node({{"type", "number"}}), Value::dict()), 0);
  EXPECT_EQ(semantic_message([&] { g._eval_bound_dynamic(num("3"), Value::dict()); }),
            "Unsupported number literal in index bound type: <class 'str'>");
  EXPECT_EQ(semantic_message([&] { g._eval_bound_dynamic(bin("//", num(1), num(2)), Value::dict()); }),
            "Unsupported operator in index bound binop: //");
  EXPECT_THROW(g._eval_bound_dynamic(num(1), Value()), TypeError);
  EXPECT_THROW(g._eval_bound_dynamic(node({{"type", "binop"}, {"op", "+"}, {"right", num(1)}}), Value::dict()), TypeError);

  // The conversion behaves like Python's int(): blanks around digits are ignored and reals lose
  // their fraction, but the text "3.0" and NaN raise ValueError and None raises TypeError.
  EXPECT_EQ(SciPyCSCCodeGenerator::_bound_to_int(Value(" 12 ")), 12);
  EXPECT_EQ(SciPyCSCCodeGenerator::_bound_to_int(Value(-3.7)), -3);
  EXPECT_THROW(SciPyCSCCodeGenerator::_bound_to_int(Value("3.0")), ValueError);
  EXPECT_THROW(SciPyCSCCodeGenerator::_bound_to_int(Value(NAN)), ValueError);
  EXPECT_THROW(SciPyCSCCodeGenerator::_bound_to_int(Value()), TypeError);
}

// ---------------------------------------------------------------- normalisation, formatting, index nodes

TEST(KeyFormatting, NormaliseAndFormat) {
  // Lists become tuples at every depth, so the result can serve as a mapping key. The inner [5]
  // becomes the one-element tuple (5,).
  EXPECT_EQ(SciPyCSCCodeGenerator::normalize_index(L({1, L({2, 3}), Value::tuple({4, L({5})})})).repr(),
            "(1, (2, 3), (4, (5,)))");
  EXPECT_EQ(SciPyCSCCodeGenerator::normalize_index(L({})).repr(), "()");
  EXPECT_EQ(SciPyCSCCodeGenerator::normalize_index(Value("a")).repr(), "'a'");
  Gen f;
  auto& g = f.gen();
  // This variant leaves the list as a list, unlike normalize_index above.
  EXPECT_EQ(g._normalize_index_for_varname(L({1, 2})).repr(), "[1, 2]");
  // The last argument selects the form: false joins the parts with underscores, true writes a
  // bracketed repr. An empty index still leaves the trailing underscore.
  EXPECT_EQ(g._format_varname("x", L({}), false), "x_");
  EXPECT_EQ(g._format_varname("x", L({1, 2}), false), "x_1_2");
  // Whole reals lose their fraction, but a boolean is written as True here. References resolved
  // through _resolve_variable turn it into 1 beforehand.
  EXPECT_EQ(g._format_varname("x", L({true, 1.0, 1.5}), false), "x_True_1_1.5");
  EXPECT_EQ(g._format_varname("x", L({2.0, "a b"}), false), "x_2_a_b");
  // Negative zero loses its sign and large whole reals are written out in digits, so no exponent
  // enters a key.
  EXPECT_EQ(g._format_varname("x", L({-0.0, 1e20}), false), "x_0_100000000000000000000");
  EXPECT_EQ(g._format_varname("x", L({Value::tuple({1, "p"}), 3}), false), "x_1_p_3");
  // Only one level of tuple is flattened. A deeper tuple is written as text, with its blank
  // replaced by an underscore.
  EXPECT_EQ(g._format_varname("x", L({Value::tuple({1, Value::tuple({2, 3})})}), false), "x_1_(2,_3)");
  EXPECT_EQ(g._format_varname("x", L({Value::tuple({1, 2}), Value::tuple({3, 4})}), true), "x[(1, 2)]");
  EXPECT_EQ(g._format_varname("x", L({"O'Hare"}), true), "x[\"O'Hare\"]");
  // The underscore form drops the apostrophe, while the bracket form above keeps it and switches
  // the quotes.
  EXPECT_EQ(g._format_varname("x", L({"O'Hare"}), false), "x_OHare");
  // The bracket form is built from the first index, so an empty list has nothing to use.
  EXPECT_THROW(g._format_varname("x", L({}), true), IndexError);
}

TEST(IndexNodes, PredicatesAndExtractors) {
  Gen f;
  // Arcs is the only set declared as holding tuples. The variables over it and over S separate the
  // dimension count from the kind of set.
  f.decls = L({node({{"type", "set_of_tuples_external"}, {"name", "Arcs"}}), decl("typed_set", "S"),
               decl("dvar_indexed", "flow", {dim_set("Arcs")}), decl("dvar_indexed", "two", {dim_set("Arcs"), dim_set("Arcs")}),
               decl("dvar_indexed", "plain", {dim_set("S")})});
  f.data = Value::dict({{"k", 11}});
  auto& g = f.gen();
  EXPECT_FALSE(g._is_field_access_index(Value()));
  EXPECT_FALSE(g._is_field_access_index(Value("field_access_index")));
  EXPECT_TRUE(g._is_field_access_index(node({{"type", "field_access_index"}})));
  EXPECT_TRUE(g._is_number_literal_index(lit(1)));
  // A variable counts as tuple-indexed when its single dimension is a set of tuples. Two such
  // dimensions, or a plain set, do not qualify.
  EXPECT_TRUE(g._is_tuple_indexed(g._find_decl("flow")));
  EXPECT_FALSE(g._is_tuple_indexed(g._find_decl("two")));
  EXPECT_FALSE(g._is_tuple_indexed(g._find_decl("plain")));
  EXPECT_FALSE(g._is_tuple_indexed(Value()));

  Value env = Value::dict({{"i", 3}, {"k", 4}});
  EXPECT_EQ(g._extract_normal_index(text("i"), env).repr(), "3");
  // "k" is bound to 4 in the environment and 11 in the data. The binding wins, and the next check
  // with an empty environment falls through to the data.
  EXPECT_EQ(g._extract_normal_index(text("k"), env).repr(), "4");
  EXPECT_EQ(g._extract_normal_index(text("k"), Value::dict()).repr(), "11");
  EXPECT_EQ(g._extract_normal_index(text("q"), env).repr(), "'q'");
  EXPECT_EQ(g._extract_normal_index(num(2), env).repr(), "2.0");
  // Plain texts among the elements are kept as they are, while named nodes are looked up: i
  // becomes 3. An unbound name such as j stays as its own text.
  EXPECT_EQ(g._extract_tuple_index(node({{"elements", L({"a", node({{"name", "i"}})})}}), env).repr(), "('a', 3)");
  EXPECT_EQ(g._extract_tuple_index(node({{"elements", L({node({{"name", "j"}})})}}), env).repr(), "('j',)");
  EXPECT_EQ(g._extract_tuple_index(node({{"elements", L({})}}), env).repr(), "()");

  Value base = nm("b");
  // The type name on the base node is what links the record to its recorded field order.
  base.set("sem_type", "Arc");
  Value fa = node({{"type", "field_access_index"}, {"base", base}, {"field", "cost"}});
  Value fb = node({{"type", "field_access_index"}, {"base", base}, {"field", "nope"}});
  Value benv = Value::dict({{"b", Value::tuple({1, 7, 2.5})}});
  EXPECT_EQ(g._extract_field_access_index(fa, benv).repr(), "1");  // no tuple types yet: first element
  EXPECT_EQ(g._extract_field_access_index(fa, Value::dict({{"b", Value::tuple({})}})).repr(), "None");
  // Registering the type after the generator exists still takes effect. "cost" is the third field,
  // so position 2 of (1, 7, 2.5) gives 2.5.
  f.tuple_type("Arc", {"from", "to", "cost"});
  EXPECT_EQ(g._extract_field_access_index(fa, benv).repr(), "2.5");
  // A field the type does not list falls back to the first element, so the result is 1 and no
  // error.
  EXPECT_EQ(g._extract_field_access_index(fb, benv).repr(), "1");
  // The field order says position 2, but the record has one element. This raises instead of using
  // the first-element fallback.
  EXPECT_THROW(g._extract_field_access_index(fa, Value::dict({{"b", Value::tuple({1})}})), IndexError);
  // Records kept as mappings are read by field name, so the recorded order plays no part.
  EXPECT_EQ(g._extract_field_access_index(fa, Value::dict({{"b", Value::dict({{"cost", 3}})}})).repr(), "3");
  EXPECT_EQ(g._extract_field_access_index(fa, Value::dict({{"b", 4}})).repr(), "None");
}

}  // namespace
}  // namespace tessel::scipy

namespace tessel::scipy {
namespace {

// This lookup is stricter than the field access index: an unknown type or field gives None, not
// the first element. Callers can therefore tell that nothing was found, although a stored None
// would look the same.
TEST(TupleFields, ByRecordedFieldOrder) {
  evtest::Gen f;
  auto& g = f.gen();
  EXPECT_TRUE(g._resolve_tuple_field("Arc", "cost", Value::tuple({1, 2, 3.5})).is_none());  // nothing recorded yet
  f.tuple_type("Arc", {"from", "to", "cost"});
  EXPECT_EQ(g._resolve_tuple_field("Arc", "cost", Value::tuple({1, 2, 3.5})).repr(), "3.5");
  EXPECT_EQ(g._resolve_tuple_field("Arc", "to", Value::list({1, 2, 3.5})).repr(), "2");  // a record kept as a list
  EXPECT_EQ(g._resolve_tuple_field("Arc", "cost", Value::dict({{"cost", 4}})).repr(), "4");
  EXPECT_TRUE(g._resolve_tuple_field("Arc", "cost", Value::dict({{"x", 4}})).is_none());
  EXPECT_TRUE(g._resolve_tuple_field("Arc", "nope", Value::tuple({1, 2, 3})).is_none());
  EXPECT_TRUE(g._resolve_tuple_field("Other", "cost", Value::tuple({1, 2, 3})).is_none());
  EXPECT_TRUE(g._resolve_tuple_field("Arc", "cost", Value(5)).is_none());
  // A known field whose position lies beyond the end of the record raises IndexError; None is kept
  // for unknown names and unsuitable values.
  EXPECT_THROW(g._resolve_tuple_field("Arc", "cost", Value::tuple({1})), IndexError);
}

}  // namespace
}  // namespace tessel::scipy
