// Data section: checks, normalisation written back into the data dictionary, and the data lines.
#include <gtest/gtest.h>

#include <cmath>

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/scipy_matrix_backend/scipy_test_util.h"

namespace tessel::scipy {
namespace {

using namespace testing;

// An empty dims leaves the "dimensions" key out altogether instead of storing an empty list, so
// the declaration then looks like one that never had dimensions.
Value param(const std::string& type, const std::string& name, std::vector<Value> dims = {}) {
  Value d = Value::dict({{"type", type}, {"name", name}});
  if (!dims.empty()) d.set("dimensions", Value::list_of(dims));
  return d;
}

// The generator is kept alive next to its output so that a test can read both the lines and the
// state the run left behind, such as data_dict and tuple_types.
struct Section {
  std::unique_ptr<SciPyCSCCodeGenerator> g;
  std::vector<std::string> lines;
};

// Runs only the data step, not a whole script generation. The generator's own data_dict is the
// argument, so values normalised during the step can be read back afterwards through
// s.g->data_dict. Omitting data passes a none value, not an empty dictionary.
Section run(std::vector<Value> decls, Value data = Value()) {
  Section s;
  s.g = std::make_unique<SciPyCSCCodeGenerator>(model(decls), data);
  s.g->_generate_data_declarations(s.g->data_dict);
  s.lines = s.g->scipy_code_lines.texts();
  return s;
}

// An empty result means the run raised no PyError, so comparing with "" asserts that the input is
// accepted. Any other exception type passes through and fails the calling test.
std::string error_of(std::vector<Value> decls, Value data) {
  try {
    run(decls, data);
  } catch (const PyError& e) {
    return e.what();
  }
  return "";
}

// With nothing declared and no data, even the "# Data from .dat file" header is left out; only the
// closing empty line remains.
TEST(DataSection, EmptyDataGivesOneEmptyLine) {
  EXPECT_EQ(run({}).lines, (std::vector<std::string>{""}));
}

TEST(DataSection, OneLinePerEntryAndIndexLinesForIntOrTextLists) {
  // One entry per rule: S holds integers and gets an index line, while F (reals) and E (empty) do
  // not. The text s is a scalar, so it gets none either. R is a range_data dictionary and yields
  // no line at all. Infinity has no Python literal, hence the float('inf') call for big.
  Value data = Value::dict({{"s", "abc"},
                            {"n", 5},
                            {"x", 2.0},
                            {"S", Value::list({3, 1, 2})},
                            {"F", Value::list({1.5, 2.5})},
                            {"E", Value::list()},
                            {"R", Value::dict({{"type", "range_data"}, {"start", 1}, {"end", 3}})},
                            {"big", HUGE_VAL}});
  std::vector<std::string> expected = {"# Data from .dat file",
                                       "s = 'abc'",
                                       "n = 5",
                                       "x = 2.0",
                                       "S = [3, 1, 2]",
                                       "S_index = {v: i for i, v in enumerate(S)}",
                                       "F = [1.5, 2.5]",
                                       "E = []",
                                       "big = float('inf')",
                                       ""};
  EXPECT_EQ(run({}, data).lines, expected);
}

// Each data line holds the script literal of its value, for every kind of leaf and container.
TEST(DataSection, DataLinesHoldTheScriptLiteralOfTheirValue) {
  // Chosen for edge cases: signed zero, reals around 1e16 where Python's repr turns to exponent
  // form, and 9007199254740993.0, which is 2^53 + 1 and rounds to the neighbouring double. After
  // these come the smallest 64-bit integer, both quote styles, escapes, non-ASCII text,
  // one-element and empty tuples, and nested containers.
  const Value values[] = {
      0.0, -0.0, 1.0, -3.0, 0.1, 2.5e-5, 1e15 - 1, 1e15, 1e16, -1e16, 123456789012345.0, 9007199254740993.0,
      1e300, -HUGE_VAL, std::nan(""), Value(INT64_MIN), Value(-1), true, false, Value(),
      "plain", "it's", "say \"hi\"", "both ' and \"", "back\\slash", "caf\xc3\xa9", "tab\tnew\nline", "\x7f", "",
      Value::tuple({1}), Value::tuple({"a", 2.5}), Value::tuple(), Value::list({Value::list({1, 2.0}), Value::list()}),
      Value::dict({{Value::tuple({"P1", 3}), 4.0}, {"k", Value::dict({{1, "v"}})}}), Value::dict()};
  for (const Value& v : values) {
    Section s = run({}, Value::dict({{"datum", v}}));
    ASSERT_GE(s.lines.size(), 2u) << v.repr();
    // The expected text comes from _script_literal itself, so this proves that the data line uses
    // that function, not that the literal is right.
    EXPECT_EQ(s.lines[1], "datum = " + SciPyCSCCodeGenerator::_script_literal(v)) << v.repr();
  }
}

TEST(DataSection, FlatKeyValueListsBecomeMappings) {
  // p alternates text keys and numbers, so it turns into a mapping. q has an odd count, 3, and
  // cannot be paired up; it stays a list, and its three items fit the range 1..3, so the run
  // raises nothing.
  Value data = Value::dict({{"p", Value::list({"a", 1, "b", 2})}, {"q", Value::list({"a", 1, "b"})}});
  Section s = run({param("parameter_external_indexed", "p", {dim_set("S")}),
                   param("parameter_external_indexed", "q", {range_dim(num(1), num(3))})},
                  data);
  EXPECT_EQ(s.g->data_dict.get("p").repr(), "{'a': 1, 'b': 2}");
  EXPECT_EQ(s.lines[1], "p = {'a': 1, 'b': 2}");
  // A repeated key keeps the last value: k is first 1, then 2.
  EXPECT_EQ(SciPyCSCCodeGenerator::_convert_flat_kv_to_dict(Value::list({"k", 1, "k", 2})).repr(), "{'k': 2}");
  // Input that is not a flat key/value list gives none instead of an error: an empty list, a text
  // value, a numeric key, a tuple in place of a list, and none itself.
  for (Value bad : {Value::list(), Value::list({"k", "v"}), Value::list({1, 2}), Value::tuple({"k", 1}), Value()})
    EXPECT_TRUE(SciPyCSCCodeGenerator::_convert_flat_kv_to_dict(bad).is_none()) << bad.repr();
}

TEST(DataSection, ShapeFaultsAreModelErrors) {
  // S is absent from the data here, so the fault lies in the value under 'b' being a list, not in
  // any count. The checks look for a substring because only that part of the message is pinned
  // down.
  Value over_set = param("parameter_external_indexed", "p", {dim_set("S")});
  EXPECT_NE(error_of({over_set}, Value::dict({{"p", Value::dict({{"a", 1.0}, {"b", Value::list({2.0})}})}}))
                .find("Parameter 'p' declared as 1-D over 'S' expects scalar values per key, but data provides an "
                      "array for key 'b'. Use scalar values (e.g., 2.0), not [2.0]."),
            std::string::npos);
  Value r = inline_range("R", num(1), num(5));
  Value over_range = param("parameter_external_indexed", "p", {dim_named_range("R")});
  EXPECT_NE(error_of({r, over_range}, Value::dict({{"p", Value::list({1, 2, 3, 4})}}))
                .find("Parameter 'p' has 4 items but declared range 'R' expects 5."),
            std::string::npos);
  // The upper bound is the name n, given as 3 in the data, instead of a number. Three items over
  // 1..n must pass.
  Value rn = inline_range("R", num(1), nm("n"));
  EXPECT_EQ(error_of({rn, over_range}, Value::dict({{"n", 3}, {"p", Value::list({1, 2, 3})}})), "");
  EXPECT_NE(error_of({over_set}, Value::dict({{"S", Value::list({"a", "b", "c"})}, {"p", Value::list({1, 2})}}))
                .find("Parameter 'p' has 2 items but declared set 'S' has 3 elements."),
            std::string::npos);
  Value two_d = param("parameter_external_indexed", "m", {range_dim(num(1), num(2)), range_dim(num(1), num(2))});
  EXPECT_NE(error_of({two_d}, Value::dict({{"m", Value::list({Value::list({1, 2}), Value::list({3})})}}))
                .find("Parameter 'm' 2-D data must be rectangular (all rows same length)."),
            std::string::npos);
  // An external range with no bounds declared and no entry in the data gives no size to compare
  // with, so a one-item list is accepted.
  Value ext = Value::dict({{"type", "range_declaration_external"}, {"name", "R"}});
  EXPECT_EQ(error_of({ext, over_range}, Value::dict({{"p", Value::list({1})}})), "");
}

TEST(DataSection, InlineIndexedParameterIsCheckedAfterItIsWritten) {
  Value r = inline_range("R", num(1), num(3));
  Value p = param("parameter_inline_indexed", "p", {dim_named_range("R")});
  p.set("value", Value::list({10, 20}));
  EXPECT_NE(error_of({r, p}, Value()).find("Parameter 'p' has 2 items but declared range 'R' expects 3."),
            std::string::npos);
  // S is neither declared nor in the data, so there is no length to check and p passes. Its value
  // is also written back into data_dict, which is why p appears twice: once from its declaration
  // and again below the header, where the index line is added. The header appears although no data
  // was passed in.
  Value p2 = param("parameter_inline_indexed", "p", {dim_set("S")});
  p2.set("value", Value::list({10, 20}));
  Section s = run({p2});
  EXPECT_EQ(s.lines, (std::vector<std::string>{"p = [10, 20]", "# Data from .dat file", "p = [10, 20]",
                                               "p_index = {v: i for i, v in enumerate(p)}", ""}));
}

TEST(DataSection, SetsOfTuplesTypedSetsAndTupleKeyedParameters) {
  // The inner lists become tuples in the output. Python needs this as soon as T's elements serve
  // as dictionary keys, since lists are not hashable.
  Value tup = Value::dict({{"type", "set_of_tuples"},
                           {"name", "T"},
                           {"tuple_type", "P"},
                           {"value", Value::list({Value::list({1, 2}), Value::list({3, 4})})}});
  // Without a value, U produces no line in either part of the output and raises no error.
  Value none_tup = Value::dict({{"type", "set_of_tuples"}, {"name", "U"}, {"tuple_type", "P"}});
  Value typed = Value::dict({{"type", "typed_set"}, {"name", "S"}, {"value", Value::list({"a", "b"})}});
  Value reals = Value::dict({{"type", "typed_set"}, {"name", "F"}, {"value", Value::list({1.5, 2.5})}});
  Value p = param("parameter_inline_indexed", "p", {dim_set("T")});
  p.set("value", Value::list({10, 20, 30}));
  // A value too many is refused, not dropped.
  EXPECT_NE(error_of({tup, p}, Value()).find("Parameter 'p' data length 3 does not match declared dimension 'T'"),
            std::string::npos);
  // Two values now match the two tuples of T and are paired by position: (1, 2) gets 10 and (3, 4)
  // gets 20.
  p.set("value", Value::list({10, 20}));
  Section s = run({tup, none_tup, typed, reals, p});
  // The sets appear both as declarations and below the header, but the tuple-keyed p appears only
  // once, although data_dict holds it too. T gets no index line in either place; S gets one in
  // both.
  std::vector<std::string> expected = {"T = [(1, 2), (3, 4)]",
                                       "S = ['a', 'b']",
                                       "S_index = {v: i for i, v in enumerate(S)}",
                                       "F = [1.5, 2.5]",
                                       "p = {(1, 2): 10, (3, 4): 20}",
                                       "# Data from .dat file",
                                       "T = [(1, 2), (3, 4)]",
                                       "S = ['a', 'b']",
                                       "S_index = {v: i for i, v in enumerate(S)}",
                                       "F = [1.5, 2.5]",
                                       ""};
  EXPECT_EQ(s.lines, expected);
  EXPECT_EQ(s.g->data_dict.get("T").repr(), "[(1, 2), (3, 4)]");
  EXPECT_EQ(s.g->data_dict.get("p").repr(), "{(1, 2): 10, (3, 4): 20}");
}

TEST(DataSection, TupleArrayIsWrittenAsLiterals) {
  Value fields = Value::list({Value::dict({{"name", "i"}}), Value::dict({{"name", "j"}}),
                              Value::dict({{"name", "cost"}})});
  Value tt = Value::dict({{"type", "tuple_type"}, {"name", "Arc"}, {"fields", fields}});
  Value arr = Value::dict({{"type", "tuple_array"}, {"name", "arcs"}, {"tuple_type", "Arc"}, {"index_set", "Arcs"}});
  // Row values are matched to field names by position. The second row is one value short, so its
  // result has no 'cost' key; nothing is filled in.
  Value data = Value::dict({{"arcs", Value::list({Value::list({1, 2, 3.0}), Value::list({4, 5})})},
                            {"Arcs", Value::list({"a1", "a2"})}});
  Section s = run({tt, arr}, data);
  EXPECT_EQ(s.lines[0], "arcs_data = [{'i': 1, 'j': 2, 'cost': 3.0}, {'i': 4, 'j': 5}]");
  // Rows are keyed by the elements of the index set in order: a1 takes the first row, a2 the
  // second. This keyed form, not the arcs_data list, is what data_dict holds afterwards.
  EXPECT_EQ(s.lines[1], "arcs = {'a1': {'i': 1, 'j': 2, 'cost': 3.0}, 'a2': {'i': 4, 'j': 5}}");
  EXPECT_EQ(s.g->data_dict.get("arcs").repr(), "{'a1': {'i': 1, 'j': 2, 'cost': 3.0}, 'a2': {'i': 4, 'j': 5}}");
  EXPECT_TRUE(s.g->has_tuple_types);
  // Checks identity, not equality: the stored field list is the very object from the declaration.
  EXPECT_TRUE(s.g->tuple_types.at("Arc").is(fields));
  // Declared before its tuple type: no lines.
  Section late = run({arr, tt}, data);
  EXPECT_EQ(late.lines[0], "# Data from .dat file");
}

TEST(DataSection, TwoDimensionalDataBecomesNestedMappings) {
  // This dimension carries its own bounds, 1 to 2, so it works even where R is not declared, as in
  // the mapping run below. The dimension of c only names R and depends on the declaration.
  Value sxr = param("parameter_external_indexed", "a",
                    {dim_set("S"), Value::dict({{"type", "named_range_dimension"}, {"name", "R"}, {"start", num(1)},
                                                {"end", num(2)}})});
  Value sxs = param("parameter_external_indexed", "b", {dim_set("S"), dim_set("K")});
  Value sxn = param("parameter_external_indexed", "c", {dim_set("S"), dim_named_range("R")});
  Value r = inline_range("R", num(1), num(2));
  // Rows follow the first dimension and columns the second. The 3 in row 1, column 0 therefore
  // ends up as a['b'][1], b['b']['x'] and c['b'][1], each time as the real 3.0.
  Value rows = Value::list({Value::list({1, 2}), Value::list({3, 4})});
  Value data = Value::dict({{"S", Value::list({"a", "b"})},
                            {"K", Value::list({"x", "y"})},
                            {"a", rows},
                            {"b", rows},
                            {"c", rows}});
  Section s = run({r, sxr, sxs, sxn}, data);
  EXPECT_EQ(s.g->data_dict.get("a").repr(), "{'a': {1: 1.0, 2: 2.0}, 'b': {1: 3.0, 2: 4.0}}");
  EXPECT_EQ(s.g->data_dict.get("b").repr(), "{'a': {'x': 1.0, 'y': 2.0}, 'b': {'x': 3.0, 'y': 4.0}}");
  // Plain elements key the rows by themselves, so p[s][r] finds them.
  EXPECT_EQ(s.g->data_dict.get("c").repr(), "{'a': {1: 1.0, 2: 2.0}, 'b': {1: 3.0, 2: 4.0}}");

  // Data that is already nested is normalised as well: the text key "1" becomes the integer 1 and
  // 5 becomes 5.0. The missing key 2 is neither an error nor filled in.
  Value mapping = Value::dict({{"a", Value::dict({{"1", 5}})}});
  Section m = run({sxr}, Value::dict({{"S", Value::list({"a"})}, {"a", mapping}}));
  EXPECT_EQ(m.g->data_dict.get("a").repr(), "{'a': {1: 5.0}}");

  // Q is not declared anywhere, so there are no bounds from which to number the columns.
  Value nobounds = param("parameter_external_indexed", "c", {dim_set("S"), dim_named_range("Q")});
  EXPECT_NE(error_of({nobounds}, data).find("Named range 'Q' has no bounds."), std::string::npos);
}

TEST(DataSection, RangeBoundsOfTheLengthCheck) {
  Value p = param("parameter_external_indexed", "p", {dim_named_range("R")});
  // The bound is a uminus node around 1, not a negative constant. The range would hold three
  // values against one item, yet the bound error is reported, not a length mismatch.
  Value neg = inline_range("R", Value::dict({{"type", "uminus"}, {"value", num(1)}}), num(1));
  // The shape check refuses the bound first with the short text.
  EXPECT_EQ(error_of({neg, p}, Value::dict({{"p", Value::list({1})}})), "Unsupported range bound expr");
  // 7 % 2 is 1, so one item would fit the range 1..1; the refusal is about the operator, not the
  // count.
  Value mod = inline_range("R", num(1), bin("%", num(7), num(2)));
  EXPECT_EQ(error_of({mod, p}, Value::dict({{"p", Value::list({1})}})), "Unsupported range bound expr");
  // Division is accepted, and so are negative constants. -7 / -2 is 3.5, and three items fit a
  // range ending at 3. Flooring and truncating agree here, so this case does not tell them apart.
  Value div = inline_range("R", num(1), bin("/", num(-7), num(-2)));
  EXPECT_EQ(error_of({div, p}, Value::dict({{"p", Value::list({1, 2, 3})}})), "");
}

TEST(DataSection, UnsafeNamesGoIntoADictionaryAndTheScriptRuns) {
  // Some names would break the script as plain variables: class is a Python keyword, and assigning
  // to enumerate would make the later index lines call a list. Those entries go into opl_data,
  // while ok and nan stay plain variables.
  Value data = Value::dict({{"sense", "x"}, {"class", 1}, {"c", Value::list({1, 2})}, {"zip", 2},
                            {"enumerate", Value::list({"a"})}, {"ok", Value::list({"u", "v"})}, {"nan", NAN}});
  Section s = run({}, data);
  // opl_data is created before its first entry. Only the value moves into the dictionary; the
  // index name, such as c_index, stays a plain variable and reads its source through opl_data.
  std::vector<std::string> expected = {"# Data from .dat file",
                                       "opl_data = {}",
                                       "opl_data['sense'] = 'x'",
                                       "opl_data['class'] = 1",
                                       "opl_data['c'] = [1, 2]",
                                       "c_index = {v: i for i, v in enumerate(opl_data['c'])}",
                                       "opl_data['zip'] = 2",
                                       "opl_data['enumerate'] = ['a']",
                                       "enumerate_index = {v: i for i, v in enumerate(opl_data['enumerate'])}",
                                       "ok = ['u', 'v']",
                                       "ok_index = {v: i for i, v in enumerate(ok)}",
                                       "nan = float('nan')",
                                       ""};
  EXPECT_EQ(s.lines, expected);
  std::string script;
  for (const auto& l : s.lines) script += l + "\n";
  // Running the script shows that the built-in enumerate still works after the data entry of that
  // name. The record compared below is the scipy_output entry, with positions counted from 0.
  script += "results_container = {'scipy_output': {'ok_index': ok_index}}\n";
  ScriptRun r = run_script(script);
  EXPECT_EQ(r.exit_code, 0) << script;
  EXPECT_EQ(r.record.repr(), "{'ok_index': {'u': 0, 'v': 1}}");
}

}  // namespace
}  // namespace tessel::scipy
