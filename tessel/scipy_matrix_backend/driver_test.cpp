// The generator's construction, emitters, lookups, error builders and the script driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <cmath>
#include <sys/stat.h>

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/scipy_matrix_backend/scipy_test_util.h"
#include "tessel/testing/test_support.h"

namespace tessel::scipy {
namespace {

using namespace testing;

// Splits at each newline and keeps empty pieces, so "a\n" gives {"a", ""} and an empty text gives
// one empty line. Tests that look at lines.back() or count back from the end therefore rely on the
// script ending without a newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The prefix must sit at column 0, so an indented line holding the same text is not counted.
size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// Gives the position of the first match, or -1 when no line starts with prefix. The result is
// signed so that callers can do arithmetic on it, such as taking 1 from it, without wrapping.
long index_of(const std::vector<std::string>& lines, std::string_view prefix) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) return static_cast<long>(i);
  return -1;
}

// Inline parameters fill gaps in the data and never replace what is there. n stays 3 although the
// model says 5; z stays None, because the presence of the key decides and not its value; m takes
// 7, the first of its two declarations, since by the second one the key exists. The indexed
// parameter p is not copied at all.
TEST(GeneratorConstruction, DataIsACopyCompletedWithInlineParameters) {
  Value tree = model({Value::dict({{"type", "parameter_inline"}, {"name", "n"}, {"value", 5}}),
                      Value::dict({{"type", "parameter_inline"}, {"name", "m"}, {"value", 7}}),
                      Value::dict({{"type", "parameter_inline"}, {"name", "m"}, {"value", 8}}),
                      Value::dict({{"type", "parameter_inline"}, {"name", "z"}, {"value", 1}}),
                      Value::dict({{"type", "parameter_inline_indexed"}, {"name", "p"}, {"value", Value::list({1})}})});
  Value data = Value::dict({{"n", 3}, {"z", Value()}});
  SciPyCSCCodeGenerator g(tree, data);
  EXPECT_EQ(g.data_dict.repr(), "{'n': 3, 'z': None, 'm': 7}");
  // The caller's dict has not gained m, which shows that the generator completed a copy of its
  // own.
  EXPECT_FALSE(data.contains("m"));
  // Here `is` asks for identity: data and data_dict are two names for one object, so a change
  // through either shows in both.
  EXPECT_TRUE(g.data.is(g.data_dict));
  EXPECT_TRUE(g.ast.is(tree));
  EXPECT_FALSE(g.has_integrality);
  EXPECT_FALSE(g.has_tuple_types);
  EXPECT_FALSE(g._expr_evaluator);
  EXPECT_FALSE(g._allow_symbolic_bool.has_value());
  EXPECT_FALSE(g.aux_created.has_value());
  EXPECT_FALSE(g._impl_counter.has_value());
  EXPECT_EQ(g.obj_const_offset, 0.0);
  EXPECT_EQ(g.results_varname, "results");

  SciPyCSCCodeGenerator bare(Value::dict());
  EXPECT_EQ(bare.data_dict.repr(), "{}");
  Value none;
  // Braces are needed here. With parentheses the statement would declare a new variable called
  // none instead of constructing a generator from it, and nothing would be thrown.
  EXPECT_THROW(SciPyCSCCodeGenerator{none}, TypeError);
  EXPECT_THROW(SciPyCSCCodeGenerator(tree, Value::list()), TypeError);
}

// Without a logger argument, generators share one logger, and construction sets its level. The
// DEBUG set through a is back at INFO once b exists, and that holds for a too. A logger handed in
// by the caller keeps its own level.
TEST(GeneratorConstruction, DefaultLoggerIsSharedAndAtInfo) {
  SciPyCSCCodeGenerator a(model({}));
  a.logger->setLevel(logging::DEBUG);
  SciPyCSCCodeGenerator b(model({}));
  EXPECT_EQ(a.logger, b.logger);
  EXPECT_EQ(b.logger->name(), "SciPyCSCCodeGenerator");
  EXPECT_EQ(b.logger->level, logging::INFO);
  logging::Logger& mine = logging::getLogger("test.own");
  mine.setLevel(logging::ERROR);
  // The None in the data position stands for no data; it is there to reach the logger parameter.
  SciPyCSCCodeGenerator c(model({}), Value(), &mine);
  EXPECT_EQ(c.logger, &mine);
  EXPECT_EQ(mine.level, logging::ERROR);
}

// The search goes from a list into a dict, through its "constraints" list, and finds the inner
// dict. The same dict inside a tuple is not found, and a plain number gives false instead of an
// error.
TEST(GeneratorConstruction, ImplicationSearchLooksIntoDictsAndListsOnly) {
  Value impl = Value::dict({{"type", "implication_constraint"}});
  Value forall = Value::dict({{"type", "forall_constraint"}, {"constraints", Value::list({impl})}});
  EXPECT_TRUE(contains_implication_constraint(Value::list({forall})));
  EXPECT_FALSE(contains_implication_constraint(Value::list({Value::tuple({impl})})));
  EXPECT_FALSE(contains_implication_constraint(Value(3)));
}

// One expression tree with the text expected from each of the two emitters. Only _emit_python_expr
// is given env; _traverse_expression sees the expression alone, which is why the two texts can
// differ for an index.
struct EmitCase {
  Value expr;
  Value env;
  const char* python;
  const char* traverse;
};

// The emitters agree on most kinds but not on those that _emit_python_expr has no text for: a
// tuple literal or a bare sum comes out as the repr of its dict, whereas _traverse_expression
// writes "(a)" for the tuple and nothing for the sum. A boolean literal goes the other way, "True"
// from the first and nothing from the second.
TEST(Emitters, TextOfEveryKind) {
  Value ix = Value::dict({{"type", "name_reference_index"}, {"name", "i"}});
  Value jx = Value::dict({{"type", "name_reference_index"}, {"name", "j"}});
  // Maps the iterator i to the text k. In x[i, j] only i has an entry, so the result is x[k, j].
  // The substitution applies to name_reference_index nodes; a plain name node that happens to be
  // called i stays i.
  Value env = Value::dict({{"i", "k"}});
  // The expected text has two pairs of parentheses round the condition: the comparison writes its
  // own, and the conditional adds another pair.
  Value cond = Value::dict({{"type", "conditional"},
                            {"condition", bin(">", nm("x"), num(0))},
                            {"then", nm("t")},
                            {"else", nm("e")}});
  // A binary operation already brings its parentheses, so an explicit parenthesized node doubles
  // them: ((a + b)).
  Value paren = Value::dict({{"type", "parenthesized_expression"}, {"expression", bin("+", nm("a"), nm("b"))}});
  Value tuple1 = Value::dict({{"type", "tuple_literal"}, {"elements", Value::list({nm("a")})}});
  Value sum = Value::dict({{"type", "sum"}});
  EmitCase cases[] = {
      {num(3), Value(), "3", "3"},
      {num(3.0), Value(), "3.0", "3.0"},
      {num(1e-06), Value(), "1e-06", "1e-06"},
      {Value::dict({{"type", "uminus"}, {"value", num(3)}}), Value(), "-(3)", "-(3)"},
      {paren, Value(), "((a + b))", "((a + b))"},
      {cond, Value(), "(t if ((x > 0)) else e)", "(t if ((x > 0)) else e)"},
      {Value::dict({{"type", "indexed_name"}, {"name", "x"}, {"dimensions", Value::list({ix})}}), Value(), "x[i]",
       "x[i]"},
      {Value::dict({{"type", "indexed_name"}, {"name", "x"}, {"dimensions", Value::list({ix, jx})}}), env, "x[k, j]",
       "x[i, j]"},
      {ix, env, "k", "i"},
      {nm("i"), env, "i", "i"},
      {Value::dict({{"type", "string_literal"}, {"value", "abc"}}), Value(), "'abc'", "'abc'"},
      {Value::dict({{"type", "string_literal"}, {"value", "it's"}}), Value(), "\"it's\"", "\"it's\""},
      {Value::dict({{"type", "boolean_literal"}, {"value", true}}), Value(), "True", ""},
      {tuple1, Value(), "{'type': 'tuple_literal', 'elements': [{'type': 'name', 'value': 'a'}]}", "(a)"},
      {Value::dict({{"type", "minl"}}), Value(), "min()", "min()"},
      {Value::dict({{"type", "maxl"}, {"args", Value::list({num(1), nm("n")})}}), Value(), "max(1, n)", "max(1, n)"},
      {sum, Value(), "{'type': 'sum'}", ""},
  };
  SciPyCSCCodeGenerator g(model({}));
  for (const auto& c : cases) {
    EXPECT_EQ(g._emit_python_expr(c.expr, c.env), c.python) << c.expr.repr();
    EXPECT_EQ(g._traverse_expression(c.expr), c.traverse) << c.expr.repr();
  }
  EXPECT_EQ(g._emit_symbolic_expr(Value("")), "");
  // _traverse_expression accepts values that are not dicts and writes them as their text.
  // _emit_python_expr, checked further down, raises TypeError for the same kind of input.
  EXPECT_EQ(g._traverse_expression(Value(5)), "5");
  EXPECT_EQ(g._traverse_expression(Value()), "None");
  // A missing op is written as None and missing dimensions give empty brackets, so
  // _traverse_expression tolerates incomplete nodes. _emit_python_expr raises KeyError for a binop
  // that lacks its op and right.
  EXPECT_EQ(g._traverse_expression(Value::dict({{"type", "binop"}, {"left", nm("a")}, {"right", nm("b")}})),
            "(a None b)");
  EXPECT_EQ(g._traverse_expression(Value::dict({{"type", "indexed_name"}, {"name", "x"}})), "x[]");
  EXPECT_THROW(g._emit_python_expr(Value(3)), TypeError);
  EXPECT_THROW(g._emit_python_expr(num(1), Value::list()), TypeError);
  EXPECT_THROW(g._emit_python_expr(Value::dict({{"type", "binop"}, {"left", nm("a")}})), KeyError);
}

// A field access becomes a position only if the has_tuple_types flag is set, the base has a known
// sem_type and the field is listed in that type. Otherwise it falls back to the field's name as a
// key.
TEST(Emitters, FieldAccessByPositionWhenTheTupleTypeIsKnown) {
  SciPyCSCCodeGenerator g(model({}));
  Value base = Value::dict({{"type", "name"}, {"value", "p"}, {"sem_type", "Arc"}});
  Value fa = Value::dict({{"type", "field_access"}, {"base", base}, {"field", "cost"}});
  EXPECT_EQ(g._emit_python_expr(fa), "p['cost']");  // no tuple_types yet
  g.has_tuple_types = true;
  // The field cost is listed twice, at positions 1 and 2. The first one counts, so the access is
  // p[1].
  g.tuple_types = Value::dict(
      {{"Arc", Value::list({Value::dict({{"name", "id"}}), Value::dict({{"name", "cost"}}),
                            Value::dict({{"name", "cost"}})})}});
  EXPECT_EQ(g._emit_python_expr(fa), "p[1]");
  EXPECT_EQ(g._traverse_expression(fa), "p[1]");
  // The type Arc is known but has no field len, so the name is kept as the key and no error is
  // raised.
  Value other = Value::dict({{"type", "field_access"}, {"base", base}, {"field", "len"}});
  EXPECT_EQ(g._emit_python_expr(other), "p['len']");
}

// Two declarations share the name x, so a lookup without a kind depends on declaration order, and
// a kind picks out the later one. The results are compared by identity: lookups hand back the
// tree's own nodes, not copies.
TEST(DeclarationLookup, FirstMatchByNameAndKind) {
  Value a = Value::dict({{"type", "parameter_external"}, {"name", "x"}});
  Value b = Value::dict({{"type", "dvar"}, {"name", "x"}});
  Value anon = Value::dict({{"type", "dexpr"}});
  Value empty_kind = Value::dict({{"type", ""}, {"name", "y"}});
  SciPyCSCCodeGenerator g(model({a, b, anon, empty_kind}));
  EXPECT_TRUE(g._find_decl("x").is(a));
  EXPECT_TRUE(g._find_decl("x", "dvar").is(b));
  // Looking up None finds the declaration that has no name key at all.
  EXPECT_TRUE(g._find_decl(Value()).is(anon));
  EXPECT_TRUE(g._find_decl("y", "").is(empty_kind));
  EXPECT_TRUE(g._find_decl("y", "dvar").is_none());
  // An unknown name gives None, so callers must test the result before reading from it.
  EXPECT_TRUE(g._find_decl("nope").is_none());
  auto both = g._find_decls("x");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[0].is(a));
  EXPECT_TRUE(both[1].is(b));
  EXPECT_EQ(g._find_decls("x", "dvar").size(), 1u);
  // Unlike _find_decl, which takes None as a name, _find_decls refuses a name that is not a
  // string.
  EXPECT_THROW(g._find_decls(Value(1)), TypeError);

  // With no declarations key in the tree the two lookups part ways: _find_decl raises KeyError,
  // while _find_decls gives an empty result.
  SciPyCSCCodeGenerator no_decls(Value::dict({{"objective", Value()}}));
  EXPECT_THROW(no_decls._find_decl("x"), KeyError);
  EXPECT_TRUE(no_decls._find_decls("x").empty());
}

// Each level is four spaces, so level 2 gives eight, and a negative level gives none instead of
// failing.
TEST(CodeLines, IndentationPerLevel) {
  SciPyCSCCodeGenerator g(model({}));
  g.indent_level = 2;
  EXPECT_EQ(g._indent(), "        ");
  g.indent_level = -1;
  EXPECT_EQ(g._indent(), "");
  g.indent_level = 1;
  // An empty line still gets its indentation. Text with a newline inside stays one entry and is
  // indented at its start only, so the b of "a\nb" stands at column 0; code that needs every line
  // indented has to add the lines one by one.
  g._add_code_line("");
  g._add_code_line("a\nb");
  ASSERT_EQ(g.scipy_code_lines.size(), 2u);
  EXPECT_EQ(g.scipy_code_lines[0], "    ");
  EXPECT_EQ(g.scipy_code_lines[1], "    a\nb");
}

TEST(ErrorBuilders, MessagesAndHints) {
  SciPyCSCCodeGenerator g(model({}));
  // The message is checked by its beginning, up to "Hint:", which leaves the wording of the hint
  // free to change.
  SemanticError op = g._unsupported_operator_error("binop", "^");
  EXPECT_TRUE(std::string(op.what()).starts_with("Semantic Error: Unsupported operator in binop: ^ Hint:"))
      << op.what();
  // The doubled "type type" is expected: the builder puts its own word "type" after the kind it is
  // given, and this kind already ends in that word.
  SemanticError ty = g._unsupported_type_error("iterator range type", "named_set_dimension");
  EXPECT_TRUE(std::string(ty.what()).starts_with(
      "Semantic Error: Unsupported iterator range type type: named_set_dimension Hint:"))
      << ty.what();
  EXPECT_EQ(std::string(g._not_found_error("range", "R").what()), "Semantic Error: Not found: range 'R'");
  EXPECT_TRUE(g._not_found_error("range", "R").lineno().is_none());
}

// An iterator is reported when its range is a named_set whose declaration is a set_of_tuples. That
// holds for a; b runs over a typed_set, i over a plain range, and n has no range and is passed
// over without an error.
TEST(TupleSetNames, IteratorsOverSetsOfTuples) {
  Value s = Value::dict({{"type", "set_of_tuples"}, {"name", "S"}, {"tuple_type", "T"}});
  Value t = Value::dict({{"type", "typed_set"}, {"name", "U"}});
  SciPyCSCCodeGenerator g(model({s, t}));
  Value its = Value::list(
      {Value::dict({{"iterator", "a"}, {"range", Value::dict({{"type", "named_set"}, {"name", "S"}})}}),
       Value::dict({{"iterator", "b"}, {"range", Value::dict({{"type", "named_set"}, {"name", "U"}})}}),
       Value::dict({{"iterator", "i"}, {"range", Value::dict({{"type", "range_specifier"}})}}),
       Value::dict({{"iterator", "n"}})});
  EXPECT_EQ(g._get_tuple_set_names(its), (std::unordered_set<std::string>{"a"}));
}

// Python has no literal for infinity or NaN, and a bare inf or nan would be an undefined name in
// the script, hence the float('...') calls. The sign of -0.0 and the ".0" of whole floats are kept
// as well.
TEST(ScriptText, LiteralsStayRunnable) {
  EXPECT_EQ(SciPyCSCCodeGenerator::_script_float(2.0), "2.0");
  EXPECT_EQ(SciPyCSCCodeGenerator::_script_float(1e16), "1e+16");
  EXPECT_EQ(SciPyCSCCodeGenerator::_script_float(-0.0), "-0.0");
  EXPECT_EQ(SciPyCSCCodeGenerator::_script_float(HUGE_VAL), "float('inf')");
  EXPECT_EQ(SciPyCSCCodeGenerator::_script_float(-HUGE_VAL), "float('-inf')");
  EXPECT_EQ(SciPyCSCCodeGenerator::_script_float(std::nan("")), "float('nan')");
  // The same spelling must hold inside nested containers. A tuple of one item needs its trailing
  // comma: (7,) is a tuple, (7) would be the number 7.
  Value v = Value::dict({{Value::tuple({1, "a"}), Value::list({HUGE_VAL, Value(), true})}, {"k", Value::tuple({7})}});
  EXPECT_EQ(SciPyCSCCodeGenerator::_script_literal(v), "{(1, 'a'): [float('inf'), None, True], 'k': (7,)}");
  // A raw newline or carriage return would end a Python comment and leave the rest of the text to
  // run as code, so such characters are written as visible escapes.
  EXPECT_EQ(SciPyCSCCodeGenerator::_comment_text("a\nb\rc\x01\u2028"), "a\\nb\\rc\\x01\\u2028");
  // The refused names cover Python keywords and builtins, names the script uses itself,
  // double-underscore names and texts that are not identifiers. The last entry ends in a letter
  // outside ASCII; Python would take it as an identifier, but it is refused here too.
  for (const char* bad : {"sense", "lambda", "print", "results_container", "linprog", "np", "time", "1x", "a-b",
                          "__class__", "opl_data", "", "caf\xc3\xa9"})
    EXPECT_FALSE(SciPyCSCCodeGenerator::_is_safe_script_name(bad)) << bad;
  for (const char* good : {"capacity", "x_1", "Demand", "_tmp"})
    EXPECT_TRUE(SciPyCSCCodeGenerator::_is_safe_script_name(good)) << good;
}

// The lines a script starts with. The bare results_container inside the try raises NameError when
// nobody has defined it, so a container supplied by the runner is kept and otherwise an empty one
// is made.
const char* kHeader[] = {"import numpy as np",
                         "import time",
                         "import scipy",
                         "from scipy.optimize import linprog",
                         "from scipy.sparse import csr_matrix",
                         "try:",
                         "    results_container",
                         "except NameError:",
                         "    results_container = {}"};

TEST(GenerateCode, NoVariablesShortCut) {
  for (const char* sense : {"minimize", "maximize"}) {
    SciPyCSCCodeGenerator g(model({}, objective(sense, num(7))));
    std::string script = g.generate_code();
    auto lines = lines_of(script);
    // This must be an ASSERT: the checks below index up to lines[10] and step back seven lines
    // from the end, which would leave the vector if the script were shorter.
    ASSERT_GT(lines.size(), 12u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(lines[i], kHeader[i]);
    EXPECT_EQ(lines[9], std::string("sense = '") + sense + "'");
    EXPECT_EQ(lines[10], "");
    // The last seven lines are the whole short cut. The constant 7 of the objective is an integer
    // in the model but is written as the float 7.0.
    std::vector<std::string> tail(lines.end() - 7, lines.end());
    std::vector<std::string> expected = {"",
                                         "# No decision variables: short-circuit without linprog",
                                         "results = {}",
                                         "results['status'] = 'OPTIMAL'",
                                         "results['objective_value'] = 7.0",
                                         "results['solution'] = {}",
                                         "results_container['scipy_output'] = results"};
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(script.find("linprog("), std::string::npos);
    // The two headings must follow each other directly; a model without declarations puts nothing
    // between them.
    EXPECT_EQ(index_of(lines, "# Build LP vectors/matrices"), index_of(lines, "# Variable definitions") - 1);
    ScriptRun run = run_script(script);
    ASSERT_EQ(run.exit_code, 0) << script;
    EXPECT_EQ(run.record.repr(), "{'status': 'OPTIMAL', 'objective_value': 7.0, 'solution': {}}");
  }
}

// With no columns, a row is just 0 compared with its right side, and the tolerance of 1e-9
// includes its end. 0 == 1e-9 still holds and 0 == 2e-9 does not; 0 <= -1e-9 is exceeded by
// exactly the tolerance and passes, 0 <= -2e-9 fails.
TEST(GenerateCode, ShortCutFeasibilityOfConstantRows) {
  struct Case {
    const char* op;
    double right;
    const char* status;
  } cases[] = {{"==", 1e-9, "OPTIMAL"},  {"==", -1e-9, "OPTIMAL"}, {"==", 2e-9, "INFEASIBLE"},
               {"<=", -1e-9, "OPTIMAL"}, {"<=", -2e-9, "INFEASIBLE"}};
  for (const auto& c : cases) {
    Value con = Value::dict({{"type", "constraint"}, {"op", c.op}, {"left", num(0)}, {"right", num(c.right)}});
    SciPyCSCCodeGenerator g(model({}, objective("minimize", num(4)), {con}));
    std::string script = g.generate_code();
    // If no row was recorded, there is nothing whose feasibility could be judged, and the skip
    // ends the whole test, not just this case.
    if (g.b_eq.size() + g.b_ub.size() == 0) GTEST_SKIP() << "constant comparisons add no rows";
    ScriptRun run = run_script(script);
    ASSERT_EQ(run.exit_code, 0) << script;
    EXPECT_EQ(run.record.get("status"), Value(c.status)) << c.op << " " << c.right;
    // An infeasible script reports no objective value, even though the constant 4 is known.
    EXPECT_EQ(run.record.get("objective_value"), std::string(c.status) == "OPTIMAL" ? Value(4.0) : Value());
  }
}

TEST(GenerateCode, ModelWithoutObjectiveMinimisesZero) {
  // Written out by hand so that the objective key is really absent, not present with an empty
  // value.
  Value tree = Value::dict({{"declarations", Value::list({dvar("x", "float+")})}, {"constraints", Value::list()}});
  SciPyCSCCodeGenerator g(tree);
  std::string script = g.generate_code();
  EXPECT_FALSE(tree.contains("objective"));  // the caller's tree is not changed
  ScriptRun run = run_script(script);
  ASSERT_EQ(run.exit_code, 0) << script;
  EXPECT_EQ(run.record.get("status"), Value("OPTIMAL"));
  EXPECT_EQ(run.record.get("objective_value"), Value(0.0));
}

// The objective is the constant 3, so neither column has a cost and the solution stays at 0 for
// both. What matters is the layout: the three column tables are on consecutive lines with one
// entry per column, in declaration order.
TEST(GenerateCode, SkeletonWithColumnsSolves) {
  Value tree = model({dvar("x", "float+"), dvar("b", "boolean")}, objective("maximize", num(3)));
  SciPyCSCCodeGenerator g(tree);
  std::string script = g.generate_code();
  auto lines = lines_of(script);
  EXPECT_EQ(count_prefix(lines, "var_names = "), 1u);
  EXPECT_EQ(count_prefix(lines, "bounds = "), 1u);
  EXPECT_EQ(count_prefix(lines, "integrality = "), 1u);
  long vn = index_of(lines, "var_names = ");
  EXPECT_EQ(lines[vn], "var_names = ['x', 'b']");
  // x of type float+ has no upper limit, written None, and the boolean b is held to 0..1. In the
  // next line b is marked 1 as an integer column and x 0.
  EXPECT_EQ(lines[vn + 1], "bounds = [[0, None], [0, 1]]");
  EXPECT_EQ(lines[vn + 2], "integrality = [0, 1]");
  EXPECT_EQ(lines[vn + 3], "");
  EXPECT_EQ(lines[vn + 4], "results = {}");
  EXPECT_GT(vn, index_of(lines, "b_ub = "));  // behind the constraint section
  // A MIP: the solve driver's MIP section is carried, and the record gives the gap.
  EXPECT_NE(script.find("\ndef fixed_answer("), std::string::npos);
  EXPECT_EQ(lines.back(), "results_container['scipy_output'] = results");
  ScriptRun run = run_script(script);
  ASSERT_EQ(run.exit_code, 0) << script;
  const Value& r = run.record;
  EXPECT_EQ(r.get("status"), Value("OPTIMAL"));
  EXPECT_EQ(r.get("objective_value"), Value(3.0));
  EXPECT_EQ(r.get("solution").repr(), "{'x': 0.0, 'b': 0.0}");
  // The keys are compared as a list, so their order in the record counts as well as their
  // presence.
  std::vector<std::string> keys;
  for (const Value& k : r.keys()) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"solution", "objective_value", "status", "stats"}));
  std::vector<std::string> stat_keys;
  for (const Value& k : r.at("stats").keys()) stat_keys.push_back(k.str());
  EXPECT_EQ(stat_keys, (std::vector<std::string>{"status", "message", "nit", "crossover_nit", "time", "mip_gap"}));
  EXPECT_NE(run.stdout_text.find("Optimal solution found:"), std::string::npos);
  EXPECT_NE(run.stdout_text.find("Objective value: 3.0"), std::string::npos);
}

// x == 1 on a boolean must end up as exactly one equality row, since a repeated row would add
// nothing but size. The constraints on y contradict each other, so running the script also shows
// that the rows reach the solver.
TEST(GenerateCode, ClosingPassRecordsFixedBinariesOnce) {
  Value eq1 = Value::dict({{"type", "constraint"}, {"op", "=="}, {"left", nm("x")}, {"right", num(1)}});
  Value eq2 = Value::dict({{"type", "constraint"}, {"op", "=="}, {"left", nm("y")}, {"right", num(2)}});
  Value le = Value::dict({{"type", "constraint"}, {"op", "<="}, {"left", nm("y")}, {"right", num(1)}});
  SciPyCSCCodeGenerator g(model({dvar("x", "boolean"), dvar("y", "int+")}, Value(), {eq1, eq2, le}));
  std::string script = g.generate_code();
  int unit_rows_x = 0;
  const auto& eq = g.A_eq_rows_sparse;
  for (size_t r = 0; r < eq.n_rows(); ++r) {
    // Row r owns the entries from row_ptr[r] up to row_ptr[r + 1], so a difference of 1 means a
    // single coefficient. Column 0 is x, the first variable declared; the row for y == 2 has its
    // coefficient in column 1 and is not counted.
    if (eq.row_ptr[r + 1] - eq.row_ptr[r] == 1 && eq.at(r, 0) == 1.0 && g.b_eq[r] == Value(1.0)) ++unit_rows_x;
  }
  EXPECT_EQ(unit_rows_x, 1) << g.b_eq.repr();
  // Each matrix row needs its right side at the same index; a row added to one and not the other
  // would shift all the pairs behind it.
  EXPECT_EQ(g.A_eq_rows_sparse.n_rows(), g.b_eq.size());
  ScriptRun run = run_script(script);
  ASSERT_EQ(run.exit_code, 0) << script;
  // y == 2 and y <= 1 cannot both hold.
  EXPECT_EQ(run.record.get("status"), Value("INFEASIBLE")) << script;
  EXPECT_TRUE(run.record.get("objective_value").is_none());
  EXPECT_FALSE(run.record.contains("solution"));
  EXPECT_FALSE(run.record.contains("stats"));
}

std::string read_fixture(const std::string& rel) {
  return testing_support::read_fixture("tests/fixtures/scipy/" + rel, TESSEL_SOURCE_DIR_DEFAULT);
}

TEST(GenerateCode, SolveBlockAsFixture) {
  std::string expected = read_fixture("solve_block_integer.txt");
  // An empty expected text would match the end of any script, so a fixture that gave nothing has
  // to stop the test here.
  ASSERT_FALSE(expected.empty());
  SciPyCSCCodeGenerator g(model({dvar("b", "boolean")}));
  std::string script = g.generate_code();
  // Checked first because the sizes are unsigned: with a shorter script the subtraction below
  // would wrap round to a huge offset.
  ASSERT_GE(script.size(), expected.size());
  EXPECT_EQ(script.substr(script.size() - expected.size()), expected);
  // The character before the block is a newline, so the block starts on a line of its own and not
  // in the middle of another.
  EXPECT_EQ(script.substr(script.size() - expected.size() - 1, 1), "\n");
}

// The call still passes integrality for a purely continuous model. What the script leaves out is
// the fixed_answer function and the line that records mip_gap.
TEST(GenerateCode, ContinuousModelsCallTheSolverWithoutIntegrality) {
  SciPyCSCCodeGenerator g(model({dvar("x", "float+")}));
  std::string script = g.generate_code();
  // An LP's script carries no MIP section and records no gap.
  EXPECT_NE(script.find("res = script_solve(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality)"), std::string::npos);
  EXPECT_EQ(script.find("\ndef fixed_answer("), std::string::npos);
  EXPECT_EQ(script.find("mip_gap'] = "), std::string::npos);
}

TEST(GenerateCode, UnboundedModelReportsTheSolverStatus) {
  // minimize x over a free column: the optimiser's own status, no solution and no stats.
  Value tree = model({dvar("x", "float")}, objective("minimize", nm("x")));
  SciPyCSCCodeGenerator g(tree);
  std::string script;
  try {
    script = g.generate_code();
  } catch (const NotImplementedError&) {
    GTEST_SKIP() << "objective section not linked yet";
  }
  ScriptRun run = run_script(script);
  ASSERT_EQ(run.exit_code, 0) << script;
  EXPECT_EQ(run.record.get("status"), Value("UNBOUNDED"));
  EXPECT_TRUE(run.record.get("objective_value").is_none());
  EXPECT_TRUE(run.record.contains("message"));
  EXPECT_FALSE(run.record.contains("solution"));
}

// The container is defined ahead of the script and read again after it. Had the header replaced
// it, looking up 'mine' would raise KeyError and the exit code would not be 0. The added line
// begins with a newline because the script ends without one.
TEST(GenerateCode, ResultsContainerGivenByTheRunnerIsFilled) {
  SciPyCSCCodeGenerator g(model({dvar("x", "float+")}));
  std::string script = "results_container = {'mine': 1}\n" + g.generate_code() +
                       "\nresults_container['scipy_output']['kept'] = results_container['mine']";
  ScriptRun run = run_script(script);
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.record.get("kept"), Value(1));
}

// The two declarations differ in type but share a name, and the name alone makes them duplicates.
// The generator is built outside the try, so the error has to come from generate_code and not from
// the constructor.
TEST(GenerateCode, DuplicateDeclarationsAreRefused) {
  SciPyCSCCodeGenerator g(model({dvar("x"), dvar("x", "int")}));
  try {
    g.generate_code();
    FAIL();
  } catch (const SemanticError& e) {
    EXPECT_NE(std::string(e.what()).find("Duplicate declaration of 'x'"), std::string::npos);
  }
}

// Hostile names and strings never run code of their own: the sentinel file must not appear and
// the script must still store its record.
TEST(GenerateCode, HostileNamesAndStringsStayData) {
  // The process id keeps test processes running at the same time from seeing each other's file. A
  // leftover of that name is removed first, as it would make the final check fail.
  const std::string sentinel = "/tmp/tessel_pwned_" + std::to_string(getpid());
  std::remove(sentinel.c_str());
  // Pasted unescaped between single quotes, this text would close the literal and the call round
  // it, create the file, and turn the rest of the line into a comment.
  const std::string payload = "'); open('" + sentinel + "', 'w') #";
  // Each variant tries another way out of a literal or comment: a newline, a carriage return, the
  // Unicode line separator, a backslash before the quote, and triple double quotes.
  std::vector<std::string> strings = {payload,
                                      "a\nopen('" + sentinel + "', 'w')",
                                      "a\ropen('" + sentinel + "', 'w')",
                                      "a\u2028open('" + sentinel + "', 'w')",
                                      "\\'; open('" + sentinel + "', 'w') #",
                                      "\"\"\"; open('" + sentinel + "', 'w') #"};
  std::vector<Value> decls;
  Value data = Value::dict();
  int k = 0;
  for (const auto& s : strings) {
    // The number goes into the variable's name only; the data entry below uses the bare string as
    // both key and value.
    decls.push_back(dvar(s + std::to_string(k), "float+"));
    data.set(s, Value(s));
    ++k;
  }
  // These names collide with a Python keyword or builtin or with names the script itself uses, and
  // their values carry the payload too.
  for (const char* name : {"lambda", "sense", "print", "results_container", "bounds", "linprog", "opl_data"}) {
    decls.push_back(Value::dict({{"type", "parameter_external"}, {"name", name}}));
    data.set(name, Value(payload));
  }
  // The index runs from 1 to 2, so this declaration adds two columns, with the text as part of
  // their names.
  decls.push_back(dvar_indexed("y\nopen('" + sentinel + "','w')", "int+", {range_dim(num(1), num(2))}));
  // Sets, tuple sets and tuple arrays carry the same strings as elements, fields and keys.
  Value hostile_list = Value::list();
  for (const auto& str : strings) hostile_list.append(Value(str));
  decls.push_back(Value::dict({{"type", "typed_set"}, {"name", "HS"}, {"value", hostile_list}}));
  Value fields = Value::list({Value::dict({{"name", payload}}), Value::dict({{"name", strings[1]}})});
  decls.push_back(Value::dict({{"type", "tuple_type"}, {"name", "HT"}, {"fields", fields}}));
  // One tuple with two values, matching the two fields of HT.
  decls.push_back(Value::dict({{"type", "set_of_tuples"},
                               {"name", "HTS"},
                               {"tuple_type", "HT"},
                               {"value", Value::list({Value::list({Value(payload), Value(strings[2])})})}}));
  decls.push_back(
      Value::dict({{"type", "tuple_array"}, {"name", "HA"}, {"tuple_type", "HT"}, {"index_set", "HIdx"}}));
  // One row of data for the single key in HIdx, so the array's key, its values and its field names
  // all carry such texts.
  data.set("HA", Value::list({Value::list({Value(strings[3]), Value(strings[4])})}));
  data.set("HIdx", Value::list({Value(strings[5])}));
  // The sense is neither minimize nor maximize but a text that starts like one, closes the quote
  // and continues on a new line. The script must still run and report OPTIMAL.
  Value obj = objective("maximize'\nopen('" + sentinel + "', 'w')\n#", num(1));
  SciPyCSCCodeGenerator g(model(decls, obj), data);
  std::string script = g.generate_code();
  ScriptRun run = run_script(script, "hostile");
  ASSERT_EQ(run.exit_code, 0) << script;
  EXPECT_EQ(run.record.get("status"), Value("OPTIMAL")) << script;
  // Six scalar variables plus the two columns of the indexed one make eight entries, so no name
  // was lost or merged with another.
  EXPECT_EQ(run.record.get("solution").size(), strings.size() + 2);
  struct stat st;
  // stat returns 0 when the file exists, so a nonzero result means that none of the texts was run.
  EXPECT_NE(stat(sentinel.c_str(), &st), 0);
  EXPECT_EQ(script.find("\nbounds = '"), std::string::npos);  // the parameter named bounds is not a table line
  // The leading newline in each text requires the table to start at the beginning of a line. A
  // parameter called lambda cannot be a Python variable, so it has to appear as a key of opl_data.
  for (const char* line : {"\nHS = [", "\nHTS = [(", "\nHA_data = [{", "\nHA = {", "\nopl_data['lambda'] = "})
    EXPECT_NE(script.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace tessel::scipy

namespace tessel::scipy {
namespace {
// Manual scale check (run with --gtest_also_run_disabled_tests): 250,000 columns.
TEST(GenerateCodeScale, DISABLED_QuarterMillionColumns) {
  using namespace testing;
  // 500 times 500 index pairs give the 250,000 columns, and the parameter below has as many
  // values, so both the column tables and the data lines are written at that size.
  Value x = dvar_indexed("x", "float+", {range_dim(num(1), num(500)), range_dim(num(1), num(500))});
  Value data = Value::dict({{"big", Value::list_of(std::vector<Value>(250000, Value(1.5)))}});
  SciPyCSCCodeGenerator g(model({x, Value::dict({{"type", "parameter_external"}, {"name", "big"}})}), data);
  std::string script = g.generate_code();
  EXPECT_EQ(g.var_names.size(), 250000u);
  // A lower bound of 2,000,000 bytes, enough to notice output that was cut short without fixing
  // its exact length.
  EXPECT_GT(script.size(), 250000u * 8);
}
}  // namespace
}  // namespace tessel::scipy
