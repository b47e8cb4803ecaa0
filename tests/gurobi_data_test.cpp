// The data section of the gurobipy script: the line each emission path writes for a parameter,
// the strategy it logs, the refusals of data that does not fit its declaration, and the scripts
// run through Python (compiled, data lines read back, models solved with the gurobipy stand-in).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/pylog/pylog.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_core/opl_parser.h"
#include "tessel/testing/test_support.h"
#include "tests/gurobi_test_support.h"

namespace {

using tessel::Value;
using tessel::gurobi::GurobiCodeGenerator;
using tessel::testing_support::error_of;
using tessel::testing_support::split_lines;

// INFO and DEBUG lines of the back end's logger while it lives.
struct LogCapture {
  // The level name leads the format because info() picks out its lines by the prefix "INFO ".
  // Changing the format here means changing that filter and its substr offset too.
  std::shared_ptr<tessel::logging::ListHandler> handler =
      std::make_shared<tessel::logging::ListHandler>("%(levelname)s %(message)s");
  // A reference to the back end's one logger, not a copy: what the constructor changes is seen by
  // the generator under test and would outlast this object if the destructor did not undo it.
  tessel::logging::Logger& log = tessel::gurobi::logger();
  // Member initialisers run in declaration order and before the constructor body, so the level and
  // the propagate flag are saved while still untouched. `log` must stay declared above both, since
  // they read through it.
  int saved_level = log.level;
  bool saved_propagate = log.propagate;
  // A lower level lets DEBUG records into the handler as well; info() still returns INFO records
  // alone, so tests that compare the strategy lines do not depend on the level chosen.
  explicit LogCapture(int level = tessel::logging::INFO) {
    log.setLevel(level);
    log.propagate = false;
    log.addHandler(handler);
  }
  // Puts the shared logger back as it was. It also runs while an exception passes through
  // data_section, which the refusal tests rely on: otherwise one refused model would leave its
  // handler and level in place for the tests after it.
  ~LogCapture() {
    log.removeHandler(handler);
    log.setLevel(saved_level);
    log.propagate = saved_propagate;
  }
  // Gives the messages without their level, in the order they were logged. The 5 is the length of
  // "INFO " with its space, so "INFO Emitting flattened dict" comes back as "Emitting flattened
  // dict".
  std::vector<std::string> info() const {
    std::vector<std::string> out;
    for (const auto& l : handler->lines)
      if (l.starts_with("INFO ")) out.push_back(l.substr(5));
    return out;
  }
};

// What one run of the data section leaves behind. The generator is kept beside the text because
// tests also look at its state afterwards: the parameters recorded in dict_params, the rewritten
// data_dict and the renamed tree in ast.
struct Section {
  std::vector<std::string> lines;
  std::vector<std::string> info;
  GurobiCodeGenerator gen;
};

// The data section alone, on the generator's own data (as the script writer calls it).
Section data_section(const Value& ast, const Value& data) {
  // Set up before the generator is built, so that messages logged during construction count too. A
  // test comparing `info` therefore sees the INFO messages of the whole run.
  LogCapture capture;
  GurobiCodeGenerator g(ast, data);
  // The generator's own data_dict is passed, not the caller's `data`, so changes made to it by the
  // call can be read later through Section::gen.
  g._generate_data_declarations(g.data_dict);
  // Braced initialisers are evaluated left to right: the lines are copied out of `g` before `g` is
  // moved into the last member. Putting the generator first, or using a call with unspecified
  // argument order, could read the lines from a moved-from object.
  return Section{g.gurobi_code_lines, capture.info(), std::move(g)};
}

// The line that defines `name` (the last one), or "<none>".
std::string line_of(const std::vector<std::string>& lines, const std::string& name) {
  // The last definition is the one that counts in Python, and set lines are written several times
  // in a section. Matching on name plus " = " keeps `S` from finding the line of `S_index`, and a
  // lookup that finds nothing gives a text that the tables can expect by name.
  std::string found = "<none>";
  for (const auto& l : lines)
    if (l.starts_with(name + " = ")) found = l;
  return found;
}

// Ends each line with a newline, the last one included, so the expected texts of whole-section
// comparisons must end with "\n" too. It also serves as the failure message when a single line
// differs.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Sets `dimensions[0].type` of the declaration named `name` (forms other producers of the tree give).
void set_dimension_type(Value& ast, const std::string& name, const char* type) {
  // Edits the tree in place and changes nothing but the type tag of the first dimension; its other
  // fields stay as the parser left them. The declaration needs at least one dimension, and a name
  // that is not declared leaves the tree as it was.
  for (Value& d : ast.at("declarations").mutable_items())
    if (d.get("name") == Value(name)) d.at("dimensions").mutable_items()[0].set("type", type);
}

// Leaves a set known from the data alone. The list is rebuilt without the named declaration, and
// the remaining declarations keep their order.
void drop_declaration(Value& ast, const std::string& name) {
  std::vector<Value> kept;
  for (const Value& d : ast.at("declarations").items())
    if (d.get("name") != Value(name)) kept.push_back(d);
  ast.set("declarations", Value::list_of(std::move(kept)));
}

// One row of the table below: a model, its data, and the exact text expected for one parameter.
// `what` appears in the failure trace, so it should tell the case apart from its neighbours.
struct PathCase {
  const char* what;
  const char* model;
  const char* data;
  const char* param;
  const char* line;  // the parameter's line in the data section, "<none>" when no path takes it
  const char* log;   // the strategy's INFO line, "" for the paths that log nothing
};

// The expected lines fix the order of the keys as well as their values. In the case of the
// repeated element, S = a, b, a with rows 1, 2, 3 gives three cells but two keys: ('a', 1) is
// first set to 1, then overwritten with 3 while keeping its first place, hence "{('a', 1): 3,
// ('b', 1): 2}" and a logged count of 2, not 3.
const PathCase kPaths[] = {
    {"flattened dict over two literal ranges", "float cost[1..2][1..3] = ...; minimize 0;",
     "cost = [[10, 20, 30], [40, 50, 60]];", "cost",
     "cost = {(1, 1): 10, (1, 2): 20, (1, 3): 30, (2, 1): 40, (2, 2): 50, (2, 3): 60}",
     "Emitting flattened dict for 'cost' with 6 entries"},
    {"flattened dict over a set and a range starting at 0, tuple elements as keys",
     "tuple P { int a; int b; } {P} Ps = ...; range R = 0..1; float val[Ps][R] = ...; minimize 0;",
     "Ps = {<1, 2>, <3, 4>}; val = [[1, 2], [3, 4.5]];", "val",
     "val = {((1, 2), 0): 1, ((1, 2), 1): 2, ((3, 4), 0): 3, ((3, 4), 1): 4.5}",
     "Emitting flattened dict for 'val' with 4 entries"},
    {"flattened dict over a set that repeats an element: the later cell wins, in the first place",
     "{string} S = ...; float p[S][1..1] = ...; minimize 0;", R"(S = {"a", "b", "a"}; p = [[1], [2], [3]];)", "p",
     "p = {('a', 1): 3, ('b', 1): 2}", "Emitting flattened dict for 'p' with 2 entries"},
    {"flattened dict of empty data over an empty set", "{string} S = {}; float cost[S][1..3] = ...; minimize 0;",
     "cost = [];", "cost", "cost = {}", "Emitting flattened dict for 'cost' with 0 entries"},
    {"normalized scalar mapping of tuple keys",
     "{string} I = ...; {string} J = ...; float p[I][J] = ...; minimize 0;",
     R"(I = {"i1", "i2"}; J = {"j1", "j2"}; p = #[<"i1", "j1">: 1.5, <"i2", "j2">: 2]#;)", "p",
     "p = {('i1', 'j1'): 1.5, ('i2', 'j2'): 2}", "Emitting normalized scalar mapping for 'p' with 2 entries"},
    {"expanded flat mapping of rows over the second set",
     "tuple Arc { string f; string t; } {Arc} Arcs = ...; {int} T = ...; float q[Arcs][T] = ...; minimize 0;",
     R"(Arcs = {<"a", "b">}; T = {1, 2}; q = #[<"a", "b">: [4, 5]]#;)", "q",
     "q = {(('a', 'b'), 1): 4, (('a', 'b'), 2): 5}", "Emitting expanded flat mapping for 'q' with 2 entries"},
    {"labelled flattening of rows and nested mappings",
     "{string} Plants = ...; range R = 1..3; float cost[Plants][R] = ...; minimize 0;",
     R"(Plants = {"P1", "P2"}; cost = #["P1": [4, 5, 6], "P2": #[1: 7, 2: 8, 3: 9]#]#;)", "cost",
     "cost = {('P1', 1): 4, ('P1', 2): 5, ('P1', 3): 6, ('P2', 1): 7, ('P2', 2): 8, ('P2', 3): 9}", ""},
    {"labelled flattening labels lists over a set by its members",
     "{string} S = ...; {int} K = ...; float f[S][K] = ...; minimize 0;",
     R"(S = {"a"}; K = {5, 6}; f = #["a": [1, 2]]#;)", "f", "f = {('a', 5): 1, ('a', 6): 2}", ""},
    {"mapped rows of an empty mapping", "{string} I = ...; range W = 1..3; float cost[I][W] = ...; minimize 0;",
     R"(I = {"A"}; cost = #[]#;)", "cost", "cost = {}", ""},
    {"one-dimensional data over an inline range", "range R = -1..1; float p[R] = ...; minimize 0;",
     "p = [5, 6.5, 7];", "p", "p = {-1: 5, 0: 6.5, 1: 7}", ""},
    {"one-dimensional data over a typed set", "{string} Cities = ...; float d[Cities] = ...; minimize 0;",
     R"(Cities = {"Rome", "Paris"}; d = [1.5, 2];)", "d", "d = {'Rome': 1.5, 'Paris': 2}", ""},
    {"one-dimensional data over a set of tuples",
     "tuple Arc { int a; int b; } {Arc} Arcs = ...; float cap[Arcs] = ...; minimize 0;",
     "Arcs = {<1, 2>, <2, 3>}; cap = [10, 20];", "cap", "cap = {(1, 2): 10, (2, 3): 20}", ""},
    {"one-dimensional data over a set whose elements repeat", "{string} S = {\"a\", \"b\", \"a\"}; float p[S] = ...; minimize 0;",
     "p = [1, 2, 3];", "p", "p = {'a': 3, 'b': 2}", ""},
    {"one-dimensional data over a literal range is left to the declarations",
     "float d[1..2] = ...; minimize 0;", "d = [1, 2];", "d", "<none>", ""},
    {"mapping data over one set is left to the declarations", "{int} K = ...; float c[K] = ...; minimize 0;",
     "K = {7, 9}; c = #[7: 1, 9: 2]#;", "c", "<none>", ""},
    {"scalar parameters are left to the declarations", "float c = ...; minimize 0;", "c = 2;", "c", "<none>", ""},
};

// Checks three results that must agree for a parameter: its line, the logged strategy and its mark
// in dict_params. A case that writes no line must leave no mark, or the declarations could not
// tell that the parameter is still theirs to define.
TEST(GurobiData, EachPathWritesItsLine) {
  for (const PathCase& c : kPaths) {
    SCOPED_TRACE(c.what);
    Section s = data_section(parse_model(c.model), parse_data(c.data));
    EXPECT_EQ(line_of(s.lines, c.param), c.line) << joined(s.lines);
    std::vector<std::string> expected_log;
    // An empty `log` leaves the expected list empty. As the whole list is compared, a path that
    // should be silent fails the test if it logs an INFO message, and so does a path that logs
    // twice.
    if (*c.log) expected_log.push_back(c.log);
    EXPECT_EQ(s.info, expected_log);
    EXPECT_EQ(s.gen.dict_params.count(c.param), std::string(c.line) == "<none>" ? 0u : 1u);
    // A fresh generator is built from freshly parsed input, because the one in `s` has already
    // written its data section. The full script is kept for the compile check at the end of the
    // file, so a new table row is covered there without further work.
    all_scripts().push_back(GurobiCodeGenerator(parse_model(c.model), parse_data(c.data)).generate_code());
  }
}

TEST(GurobiData, WholeSectionInItsOrder) {
  // Sets of the first pre-pass, the header, the first pass, the pre-pass again, the third pass.
  Section s = data_section(
      parse_model("{string} Products = ...; float demand[Products][1..2] = ...; float capacity = ...; minimize 0;"),
      parse_data(R"(Products = {"P1", "P2"}; demand = [[1, 2], [3, 4]]; capacity = 10;)"));
  // The whole text is compared, so repeated set lines and their positions count. The set stands
  // before the parameter that is keyed by it, and `capacity` does not appear at all: a scalar is
  // left to the declarations, which the second half of this test looks at.
  EXPECT_EQ(joined(s.lines),
            "Products = ['P1', 'P2']\n"
            "Products_index = {v:i for i,v in enumerate(Products)}\n"
            "# Data from .dat file\n"
            "demand = {('P1', 1): 1, ('P1', 2): 2, ('P2', 1): 3, ('P2', 2): 4}\n"
            "Products = ['P1', 'P2']\n"
            "Products_index = {v:i for i,v in enumerate(Products)}\n"
            "Products = ['P1', 'P2']\n"
            "Products_index = {v:i for i,v in enumerate(Products)}\n");
  // Sets are written by the section but not recorded here; neither is the scalar. Of the three
  // names, `demand` alone is marked as already defined.
  EXPECT_EQ(s.gen.dict_params, std::unordered_set<std::string>{"demand"});
  const std::string script =
      GurobiCodeGenerator(parse_model("{string} Products = ...; float demand[Products][1..2] = ...; "
                                      "float capacity = ...; minimize 0;"),
                          parse_data(R"(Products = {"P1", "P2"}; demand = [[1, 2], [3, 4]]; capacity = 10;)"))
          .generate_code();
  // The declarations define only what the data section did not write.
  EXPECT_NE(script.find("capacity = 10\n"), std::string::npos);
  // "demand = [[" would be the raw nested list. If it were written after the data section, it
  // would replace the dict, and lookups by a key such as ('P1', 2) would fail on a list.
  EXPECT_EQ(script.find("demand = [["), std::string::npos);
}

// Layouts over a named range given by the data's range record, which the declarations refuse
// later: the data section itself writes them.
TEST(GurobiData, ListLayoutsOverASetAndANamedRange) {
  // The bounds of Weeks come from the data, so no length is known from the model alone. That is
  // what sends these layouts down other paths than the inline ranges in the table above.
  const char* model = "{string} Items = ...; range Weeks = ...; float cost[Items][Weeks] = ...; minimize 0;";
  // Two of the layouts log the same count of 6 from 2 items times 3 weeks. Where both rows are
  // labelled "B", the second overwrites the first: six cells read, three keys left, with the
  // values 4, 5, 6 and a logged count of 3.
  const struct {
    const char* data;
    // A null `line` means that the case checks just the log message, not the text written.
    const char* line;
    const char* log;
  } cases[] = {
      // A scalar set element keys its cells as itself, as every other path keys them.
      {"cost = [[5, 6, 7], [8, 9, 10]];",
       "cost = {('A', 1): 5, ('A', 2): 6, ('A', 3): 7, ('B', 1): 8, ('B', 2): 9, ('B', 3): 10}",
       "Emitting row-major flattened dict for 'cost' with 6 entries"},
      {R"(cost = [<"A", [5, 6, 7]>, <"B", [8, 9, 10]>];)",
       "cost = {('A', 1): 5, ('A', 2): 6, ('A', 3): 7, ('B', 1): 8, ('B', 2): 9, ('B', 3): 10}",
       "Emitting tuple-range flattened dict for 'cost' with 6 entries"},
      {R"(cost = [<"B", [1, 2, 3]>, <"B", [4, 5, 6]>];)", "cost = {('B', 1): 4, ('B', 2): 5, ('B', 3): 6}",
       "Emitting tuple-range flattened dict for 'cost' with 3 entries"},
      // Rows of two cells over two weeks look like pairs; the pairs fail and the rows are taken.
      {"cost = [[5, 6], [8, 9]];", nullptr, "Emitting row-major flattened dict for 'cost' with 4 entries"},
      // A mapping of rows takes the range record's labels.
      {R"(cost = #["A": [5, 6, 7], "B": [8, 9, 10]]#;)",
       "cost = {('A', 1): 5, ('A', 2): 6, ('A', 3): 7, ('B', 1): 8, ('B', 2): 9, ('B', 3): 10}", ""},
  };
  // These cases run the data section alone and add nothing to all_scripts(), since a full script
  // for this model is refused by the declarations.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // The range must fit the width of the rows: the two-cell rows need two weeks, the other
    // layouts three. The case is recognised by its exact data text, so editing that text in the
    // table means editing it here as well.
    const std::string weeks = std::string(c.data) == "cost = [[5, 6], [8, 9]];" ? "Weeks = 1..2;" : "Weeks = 1..3;";
    Section s = data_section(parse_model(model), parse_data(std::string(R"(Items = {"A", "B"}; )") + weeks + c.data));
    if (c.line) {
      EXPECT_EQ(line_of(s.lines, "cost"), c.line) << joined(s.lines);
    }
    std::vector<std::string> expected_log;
    if (*c.log) expected_log.push_back(c.log);
    EXPECT_EQ(s.info, expected_log);
  }
  // Set elements that are tuples stay tuples in the row-major keys.
  Section t = data_section(parse_model("tuple P { int a; int b; } {P} Ps = ...; range W = ...; float val[Ps][W] = ...; "
                                       "minimize 0;"),
                           parse_data("Ps = {<1, 2>, <3, 4>}; W = 1..1; val = [[7], [8]];"));
  // With W = 1..1 there is one cell per element. The tuple is nested inside the key, ((1, 2), 1),
  // and not spread out to (1, 2, 1), which is how a lookup by element and week would miss it.
  EXPECT_EQ(line_of(t.lines, "val"), "val = {((1, 2), 1): 7, ((3, 4), 1): 8}");
}

TEST(GurobiData, SetIndexedAndDataKeyedMappingsAreReadableText) {
  // A named-range dimension that names a typed set of the data, and a set known only from the
  // data: both write the mapping with JSON keys.
  Value ast = parse_model("{int} Depots = ...; float cost[Depots] = ...; int open[Depots] = ...; minimize 0;");
  // The parser tags this dimension differently, so the tag is set by hand to reach the path for a
  // range dimension whose name turns out to be a typed set. Keys are then the set's members, 3 and
  // 7, not positions.
  set_dimension_type(ast, "cost", "named_range_dimension");
  set_dimension_type(ast, "open", "named_range_dimension");
  Section s = data_section(ast, parse_data("Depots = {3, 7}; cost = [10, 12.5]; open = [true, false];"));
  EXPECT_EQ(line_of(s.lines, "cost"), "cost = {3: 10, 7: 12.5}");
  // `open` is a builtin: the script writes it under a name of its own.
  EXPECT_EQ(line_of(s.lines, "_m_open_"), "_m_open_ = {3: True, 7: False}");

  Value ast2 = parse_model("{string} Cities = ...; float d[Cities] = ...; minimize 0;");
  // Without the declaration, the members of Cities can come from nowhere but the data. The keys
  // are then in double quotes, unlike the {'Rome': ...} that the typed-set path writes for the
  // same data in the table above; in Python both are the same keys.
  drop_declaration(ast2, "Cities");
  Section t = data_section(ast2, parse_data(R"(Cities = {"Rome", "Paris"}; d = [1.5, 2];)"));
  EXPECT_EQ(line_of(t.lines, "d"), R"(d = {"Rome": 1.5, "Paris": 2})");
}

TEST(GurobiData, AMapCompanionTakesItsParametersPlace) {
  // `<name>__map` stands in for the parameter's own entry, at that entry's place.
  Value ast = parse_model("float a[1..1][1..1] = ...; float cost[1..2][1..2] = ...; minimize 0;");
  // Built by hand so that the list and its companion are both present. `cost` holds four cells but
  // `cost__map` just one, and the expected line has that one entry alone: the list is neither
  // merged in nor used to fill the gaps, and the result stands under the name `cost`.
  Value data = Value::dict({{"cost", Value::list({Value::list({1, 2}), Value::list({3, 4})})},
                            {"a", Value::list({Value::list({9})})},
                            {"cost__map", Value::dict({{Value::tuple({1, 2}), 5}})}});
  Section s = data_section(ast, data);
  EXPECT_EQ(joined(s.lines), "# Data from .dat file\na = {(1, 1): 9}\ncost = {(1, 2): 5}\n");
  EXPECT_EQ(s.info, (std::vector<std::string>{"Emitting flattened dict for 'a' with 1 entries",
                                              "Emitting normalized scalar mapping for 'cost' with 1 entries"}));
}

TEST(GurobiData, DataIsRewrittenForLaterReaders) {
  Section s = data_section(parse_model("tuple P { int a; } {P} Ps = ...; {string} S = ...; float p[S] = ...; "
                                       "float q[S] = ...; minimize 0;"),
                           parse_data(R"(Ps = {<1>}; S = {"a", "b"}; p = ["a", 1, "b", 2.5]; q = ["a", "b"];)"));
  // A set of tuples is held as a dict with an "elements" list, and its members have become lists:
  // <1> is now [1]. Code that reads the set after this step must expect that shape rather than the
  // parsed one.
  EXPECT_EQ(s.gen.data_dict.at("Ps"), Value::dict({{"elements", Value::list({Value::list({1})})}}));
  // The flat list "a", 1, "b", 2.5 alternates labels of S with values and is folded into a
  // mapping, two items to an entry.
  EXPECT_EQ(s.gen.data_dict.at("p"), Value::dict({{"a", 1}, {"b", 2.5}}));
  // A list of two texts over a set of two elements is kept as it is. Folding it like `p` would
  // give the single entry a: b and lose the second value.
  EXPECT_EQ(s.gen.data_dict.at("q"), Value::list({"a", "b"}));
}

TEST(GurobiData, TupleArraysAreRecordsOverTheirIndexSet) {
  // Four sources of an index or of records: a typed set, a named range, a literal range, and
  // records given in the model itself, for which the data has no entry.
  const char* model =
      "tuple Route { string name; int len; } {int} I = ...; Route route[I] = ...; range R = 1..2; Route r2[R] = ...; "
      "Route r3[1..2] = ...; Route r4[R] = [<\"g\", 7>, <\"h\", 8>]; minimize 0;";
  Section s = data_section(parse_model(model),
                           parse_data(R"(I = {4, 5}; route = [<"a", 1>, <"b", 2>]; r2 = [<"c", 3>, <"d", 4>];
r3 = [<"e", 5>, <"f", 6>];)"));
  const std::string text = joined(s.lines);
  EXPECT_NE(text.find("# Data from .dat file\n"), std::string::npos);
  // The rows are first written as a list of dicts keyed by the tuple's field names, so that a
  // field can be read by name. The values keep the order in which the tuple declares its fields.
  EXPECT_EQ(line_of(s.lines, "route_data"), R"(route_data = [{"name": "a", "len": 1}, {"name": "b", "len": 2}])");
  // Python's zip stops at the shorter input without complaint, so a missing or surplus row would
  // vanish silently here. The refusals of tuple arrays in kErrors are what keep the two lengths
  // equal.
  EXPECT_EQ(line_of(s.lines, "route"), "route = {idx: rec for idx, rec in zip(I, route_data)}");
  // The upper bound of a model range is included, that of Python's range is not, hence "2 + 1" for
  // 1..2. Without the added one, the second record would be dropped by zip.
  EXPECT_EQ(line_of(s.lines, "r2"), "r2 = {idx: rec for idx, rec in zip(range(1, 2 + 1), r2_data)}");
  EXPECT_EQ(line_of(s.lines, "r3"), "r3 = {idx: rec for idx, rec in zip(range(1, 2 + 1), r3_data)}");
  // Records written in the model are read from the declaration.
  EXPECT_EQ(line_of(s.lines, "r4_data"), R"(r4_data = [{"name": "g", "len": 7}, {"name": "h", "len": 8}])");
}

// A model and its data with what they must end with: an error text, or a solved objective.
struct ModelCase {
  const char* what;
  const char* model;
  const char* data;
  const char* expected;
};

// Dimensions in the messages are counted from 1. A named index is reported by its name, a literal
// range by its bounds after evaluation: with n = 2, the index 1..n is reported as '1..2'. In that
// case both indices read '1..2', and the closing "at dimension 1" is what tells that the three
// rows are at fault and not the columns.
const ModelCase kErrors[] = {
    // kept as it stood, the row would be read at keys the script never finds
    {"a row keyed by a member of a set of tuples that does not fit the second set",
     "tuple Arc { string f; string t; } {Arc} Arcs = ...; {int} T = ...; float q[Arcs][T] = ...; minimize 0;",
     R"(Arcs = {<"a", "b">}; T = {1, 2}; q = #[<"a", "b">: [4, 5, 6]]#;)",
     "Semantic Error: Parameter 'q' data length 3 does not match declared dimension 'T' of length 2 at dimension 2."},
    {"list over a named set of another size", "{string} S = ...; float p[S] = ...; minimize 0;",
     R"(S = {"a", "b", "c"}; p = [1, 2];)",
     "Semantic Error: Parameter 'p' data length 2 does not match declared dimension 'S' of length 3 at dimension 1."},
    {"short row over an inline range", "{string} S = ...; range R = 1..3; float p[S][R] = ...; minimize 0;",
     R"(S = {"a", "b"}; p = [[1, 2, 3], [4, 5]];)",
     "Semantic Error: Parameter 'p' data length 2 does not match declared dimension 'R' of length 3 at dimension 2."},
    {"numbers where rows belong", "{string} S = ...; range R = 1..3; float p[S][R] = ...; minimize 0;",
     R"(S = {"a", "b"}; p = [1, 2];)",
     "Semantic Error: Parameter 'p' expected a 1D array, got scalar at dimension 2."},
    {"a number where a matrix belongs",
     "{string} S = ...; range R = 1..2; range T = 1..2; float p[S][R][T] = ...; minimize 0;",
     R"(S = {"a"}; p = [3];)", "Semantic Error: Parameter 'p' expected a 2D array, got scalar at dimension 2."},
    {"texts where rows belong", "{string} S = ...; range R = 1..2; float p[S][R] = ...; minimize 0;",
     R"(S = {"a", "b"}; p = ["x", "y"];)",
     "Semantic Error: Parameter 'p' expected a 1D array, got scalar at dimension 2."},
    {"a model-only set measured in the working data", "{string} S = {\"a\", \"b\"}; float p[S] = ...; minimize 0;",
     "p = [1, 2, 3];",
     "Semantic Error: Parameter 'p' data length 3 does not match declared dimension 'S' of length 2 at dimension 1."},
    {"short row over literal ranges", "float c[1..2][1..3] = ...; minimize 0;", "c = [[1, 2, 3], [4, 5]];",
     "Semantic Error: Parameter 'c' data length 2 does not match declared dimension '1..3' of length 3 at dimension "
     "2."},
    {"too many rows over a literal range with a named bound", "int n = 2; float c[1..n][1..2] = ...; minimize 0;",
     "c = [[1, 2], [3, 4], [5, 6]];",
     "Semantic Error: Parameter 'c' data length 3 does not match declared dimension '1..2' of length 2 at dimension "
     "1."},
    {"an array per key of a one-dimensional mapping", "{string} S = ...; float p[S] = ...; minimize 0;",
     R"(S = {"a", "b"}; p = #["a": 1.0, "b": [2.0]]#;)",
     "Semantic Error: Parameter 'p' declared as 1-D over 'S' expects scalar values per key, but data provides an "
     "array for key 'b'. Use scalar values (e.g., 2.0), not [2.0]."},
    {"a mapped row of the wrong length", "{string} I = ...; range W = 1..3; float cost[I][W] = ...; minimize 0;",
     R"(I = {"A", "B"}; cost = #["A": [5, 6, 7], "B": [8, 9]]#;)",
     "Semantic Error: Parameter 'cost' row for key B has length 2; expected 3."},
    {"a named range without bounds", "{string} I = ...; range W = ...; float cost[I][W] = ...; minimize 0;",
     R"(I = {"A"}; cost = [[1, 2]];)", "Semantic Error: Named range 'W' has no bounds."},
    {"a tuple array with a row too many",
     "tuple Route { string name; int len; } {int} I = ...; Route route[I] = ...; minimize 0;",
     R"(I = {4, 5}; route = [<"a", 1>, <"b", 2>, <"c", 3>];)",
     "Semantic Error: Tuple array 'route' has 3 rows but its index set 'I' has 2 elements."},
    {"a tuple array row without its last field",
     "tuple Route { string name; int len; } Route route[1..2] = ...; minimize 0;", R"(route = [<"a", 1>, <"b">];)",
     "Semantic Error: Tuple array 'route' row 2 has 1 values but tuple type 'Route' has 2 fields."},
    {"a tuple array over an untyped set the data do not give",
     "tuple Route { string name; int len; } set S; Route route[S] = ...; minimize 0;",
     R"(route = [<"a", 1>];)",
     "Semantic Error: Set 'S' declared in .mod but not found in .dat file."},
    {"a tuple array over an untyped set with fewer elements than rows",
     "tuple Route { string name; int len; } set S; Route route[S] = ...; minimize 0;",
     R"(S = {1}; route = [<"a", 1>, <"b", 2>];)",
     "Semantic Error: Tuple array 'route' has 2 rows but its index set 'S' has 1 elements."},
    {"a tuple array over a set the section cannot see",
     "tuple Route { string name; int len; } Route route[S] = ...; minimize 0;",
     R"(S = {1}; route = [<"a", 1>];)",
     "Semantic Error: Tuple array 'route' is indexed by 'S', whose elements are not known before the model is "
     "built."},
    {"a mapping whose rows are shorter than the set they run over",
     "{string} S = ...; {int} K = ...; float f[S][K] = ...; minimize 0;",
     R"(S = {"a"}; K = {5, 6, 7}; f = #["a": [1, 2]]#;)",
     "Semantic Error: Parameter 'f' data length 2 does not match declared dimension 'K' of length 3 at dimension "
     "2."},
};

// Names the data lines would take for their own (a set's positions map, a builtin they call) are
// written under names of their own.
TEST(GurobiData, NamesTheDataLinesUseAreWrittenUnderOthers) {
  Section s = data_section(parse_model("{string} S = ...; float S_index = 2; minimize 0;"), parse_data(R"(S = {"a"};)"));
  // The positions map of the set S takes the name S_index, so the model's own parameter S_index
  // must give way; otherwise one assignment would overwrite the other in the script.
  EXPECT_EQ(line_of(s.lines, "S_index"), "S_index = {v:i for i,v in enumerate(S)}");
  // The new name is looked for in the generator's tree, not just in the text, because code written
  // from the tree must refer to the parameter by the name it was given.
  EXPECT_NE(s.gen.ast.repr().find("'_m_S_index_'"), std::string::npos);
  Section z = data_section(parse_model("float zip[1..2][1..2] = ...; minimize 0;"), parse_data("zip = [[1, 2], [3, 4]];"));
  // The lines for tuple arrays call zip. Assigning a dict to that name at the top of the script
  // would make such a call fail, so the parameter is written as _m_zip_.
  EXPECT_EQ(line_of(z.lines, "_m_zip_"), "_m_zip_ = {(1, 1): 1, (1, 2): 2, (2, 1): 3, (2, 2): 4}");
}

TEST(GurobiData, DataOfTheWrongShapeIsRefused) {
  // Only the data section is run, so each message here is raised before any declaration is
  // written. The text must match in full, names, lengths and dimension number included.
  for (const ModelCase& c : kErrors) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { data_section(parse_model(c.model), parse_data(c.data)); }), c.expected);
  }
  // A one-dimensional parameter over a typed set named by a range dimension counts the set.
  Value ast = parse_model("{int} Depots = ...; float cost[Depots] = ...; minimize 0;");
  // With this tag the length is checked on another path, with its own wording: 2 items against the
  // 3 elements of Depots.
  set_dimension_type(ast, "cost", "named_range_dimension");
  EXPECT_EQ(error_of([&] { data_section(ast, parse_data("Depots = {3, 7, 9}; cost = [10, 12.5];")); }),
            "Semantic Error: Parameter 'cost' has 2 items but declared set 'Depots' has 3 elements.");
}

TEST(GurobiData, RangeBoundsFollowIntegerRules) {
  // Floor division, names of the data and truncated reals; other forms are refused by name.
  const struct {
    const char* model;
    const char* data;
    const char* line;
  } cases[] = {
      {"int n = ...; range R = 1..n / 2; float p[R][1..1] = ...; minimize 0;", "n = 7; p = [[1], [2], [3]];",
       "p = {(1, 1): 1, (2, 1): 2, (3, 1): 3}"},
      {"float n = ...; range R = 1..n; float p[R][1..1] = ...; minimize 0;", "n = 2.9; p = [[1], [2]];",
       "p = {(1, 1): 1, (2, 1): 2}"},
      {"range R = 1..2.5 * 2; float p[R] = ...; minimize 0;", "p = [1, 2, 3, 4];", "p = {1: 1, 2: 2, 3: 3, 4: 4}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Section s = data_section(parse_model(c.model), parse_data(c.data));
    EXPECT_EQ(line_of(s.lines, "p"), c.line);
  }
  // The comparison stops after 31 characters, the length of the fixed text up to and including the
  // brace. What follows is the printed expression, which would tie the test to the layout of the
  // tree.
  EXPECT_EQ(error_of([&] {
              data_section(parse_model("int n = ...; range R = 1..-(n); float p[R] = ...; minimize 0;"),
                           parse_data("n = 2; p = [1];"));
            }).substr(0, 31),
            "Unsupported range bound expr: {");
  // A range longer than 64-bit integers count is refused, not wrapped around.
  EXPECT_EQ(error_of([&] {
              data_section(parse_model("range R = 0..9223372036854775807; float p[R] = ...; minimize 0;"),
                           parse_data("p = [1];"));
            }),
            "integer out of 64-bit range in a range bound");
}

TEST(GurobiData, MappingDataOverARangeMustCoverIt) {
  // A list of another length than its range is not keyed past the range (or short of it): rows of
  // a set over a named range meet the row check with their key, other shapes the length check.
  EXPECT_EQ(error_of([&] {
              data_section(parse_model("{string} I = ...; range W = 1..3; float c[I][W] = ...; minimize 0;"),
                           parse_data(R"(I = {"A"}; c = #["A": [1, 2, 3, 4]]#;)"));
            }),
            "Semantic Error: Parameter 'c' row for key A has length 4; expected 3.");
  // With literal ranges the general length check speaks instead: it gives the dimension's bounds
  // and position but not the key, here 2, whose row is short.
  EXPECT_EQ(error_of([&] {
              data_section(parse_model("float c[1..2][1..3] = ...; minimize 0;"),
                           parse_data("c = #[1: [1, 2, 3], 2: [4, 5]]#;"));
            }),
            "Semantic Error: Parameter 'c' data length 2 does not match declared dimension '1..3' of length 3 at "
            "dimension 2.");
  // Three dimensions, so the row check for a set and a range does not apply. Below the key "a" lie
  // three lists where R allows two, which is reported at dimension 2, the level just under the
  // key.
  EXPECT_EQ(error_of([&] {
              data_section(parse_model("{string} S = ...; range R = 1..2; float c[S][R][S] = ...; minimize 0;"),
                           parse_data(R"(S = {"a"}; c = #["a": [[1], [2], [3]]]#;)"));
            }),
            "Semantic Error: Parameter 'c' data length 3 does not match declared dimension 'R' of length 2 at "
            "dimension 2.");
}

TEST(GurobiData, DataLinesReadBackAsTheData) {
  // Texts with the words true and false, quotes, backslashes, characters beyond the 16-bit range,
  // None, NaN and the infinities: every line is read back by Python as the data it came from.
  Value ast = parse_model(
      "tuple Rec { string s; float f; int b; } Rec recs[1..3] = ...; range R = 1..3; float p[R] = ...; "
      "{string} S = ...; float q[S] = ...; minimize 0;");
  // Sends `q` down the path that writes JSON keys, so that the escaping of keys is tested as well
  // as that of values.
  set_dimension_type(ast, "q", "named_range_dimension");
  // The tree of values is built directly, which allows NaN, the infinities and None (an empty
  // Value()) to be placed where a number or a flag is expected. The texts hold the words true,
  // false and null on purpose: turning JSON into Python by plain replacement would change them
  // inside the strings too.
  Value data = Value::dict(
      {{"recs", Value::list({Value::tuple({"it is true", 1.5, true}),
                             Value::tuple({"a'b\"c\\d\n\xf0\x9f\x98\x80 false", NAN, false}),
                             Value::tuple({"null", -HUGE_VAL, Value()})})},
       {"p", Value::list({Value(NAN), Value(HUGE_VAL), Value()})},
       {"S", Value::list({"x true", "\xc3\xa9"})},
       {"q", Value::list({Value(1), Value(true)})}});
  GurobiCodeGenerator g(ast, data);
  const std::string script = g.generate_code();
  all_scripts().push_back(script);
  // Keeps the part before the model is built, as only the data lines matter here. If the opening
  // of the try block is ever written differently, find gives npos and substr returns the whole
  // script, so this marker must follow the generator's text.
  const std::string data_part = script.substr(0, script.find("try:\n    model = gp.Model"));
  const auto out = run_python({data_part}, "        print(repr(ns['recs'])); print(repr(ns['p'])); print(repr(ns['q']))\n");
  // An ASSERT rather than an EXPECT, because the checks below index three entries and would read
  // past the end of a shorter result.
  ASSERT_EQ(out.size(), 3u) << joined(out) << script;
  // Python's repr puts a text holding both kinds of quotes in single quotes and escapes the single
  // one, hence a\'b"c. The comparison is made on printed text because NaN is not equal to itself,
  // so comparing values would fail even when they were read back correctly.
  EXPECT_EQ(out[0],
            "{1: {'s': 'it is true', 'f': 1.5, 'b': True}, 2: {'s': 'a\\'b\"c\\\\d\\n\xf0\x9f\x98\x80 false', 'f': "
            "nan, 'b': False}, 3: {'s': 'null', 'f': -inf, 'b': None}}");
  EXPECT_EQ(out[1], "{1: nan, 2: inf, 3: None}");
  // The number 1 and the flag true stay apart although Python treats them as equal; the printed
  // form shows the difference, a comparison of the dicts would not.
  EXPECT_EQ(out[2], "{'x true': 1, '\xc3\xa9': True}");
}

// Costs are positive and each variable has a lower bound, so the optimum puts it at that bound and
// can be worked out by hand. First model: week w requires w units, so 1 * (5 + 8) + 2 * (6 + 9) +
// 3 * (7 + 10) = 13 + 30 + 51 = 94. The differing bounds make the order of the weeks count: with
// each row reversed the result would be 86. Third model: 2 * 1.5 + 2 * 2 = 7.
const ModelCase kSolves[] = {
    {"flattened dict over a set and an inline range",
     R"({string} Items = ...; range W = 1..3; float cost[Items][W] = ...;
dvar float+ x[Items][W];
minimize sum(i in Items, w in W) cost[i][w] * x[i][w];
subject to { forall(i in Items, w in W) x[i][w] >= w; })",
     R"(Items = {"A", "B"}; cost = [[5, 6, 7], [8, 9, 10]];)", "94.0"},
    {"labelled flattening of mapped rows",
     R"({string} Items = ...; range W = 1..2; float cost[Items][W] = ...;
dvar float+ x[Items][W];
minimize sum(i in Items, w in W) cost[i][w] * x[i][w];
subject to { forall(i in Items, w in W) x[i][w] >= 1; })",
     R"(Items = {"A", "B"}; cost = #["A": [1, 2], "B": #[1: 3, 2: 4]#]#;)", "10.0"},
    {"tuple keys over two sets",
     R"({string} I = ...; {string} J = ...; float p[I][J] = ...;
dvar float+ x[I][J];
minimize sum(i in I, j in J) p[i][j] * x[i][j];
subject to { forall(i in I, j in J) x[i][j] >= 2; })",
     R"(I = {"i1", "i2"}; J = {"j1"}; p = #[<"i1", "j1">: 1.5, <"i2", "j1">: 2]#;)", "7.0"},
    {"one-dimensional data over a set of tuples, a typed set and an inline range",
     R"(tuple Arc { int a; int b; } {Arc} Arcs = ...; float cap[Arcs] = ...;
{string} C = ...; float d[C] = ...; range R = 0..1; float r[R] = ...;
dvar float+ y[Arcs]; dvar float+ z[C]; dvar float+ t[R];
minimize sum(a in Arcs) y[a] + sum(c in C) z[c] + sum(k in R) t[k];
subject to { forall(a in Arcs) y[a] >= cap[a]; forall(c in C) z[c] >= d[c]; forall(k in R) t[k] >= r[k]; })",
     R"(Arcs = {<1, 2>, <2, 3>}; cap = [10, 20]; C = {"Rome", "Paris"}; d = [1.5, 2]; r = [3, 4];)", "40.5"},
    {"records of a tuple array",
     R"(tuple Route { string name; int len; } {int} I = ...; Route route[I] = ...;
dvar float+ t[I];
minimize sum(k in I) route[k].len * t[k];
subject to { forall(k in I) t[k] >= 1; })",
     R"(I = {4, 5}; route = [<"a", 3>, <"b", 2>];)", "5.0"},
};

TEST(GurobiData, ModelsOverWrittenDataSolve) {
  // The scripts are gathered first and handed to Python in one run; they are also kept for the
  // failure message, which prints the script that gave the wrong objective.
  std::vector<std::string> scripts;
  for (const ModelCase& c : kSolves) {
    scripts.push_back(GurobiCodeGenerator(parse_model(c.model), parse_data(c.data)).generate_code());
    all_scripts().push_back(scripts.back());
  }
  // Reads the objective with get, so a run that stored none prints None and fails on the
  // comparison, with its script shown, instead of stopping on a missing key.
  const auto out = run_python(scripts, "        print(ns['results_container']['gurobi_output'].get('objective_value'))\n");
  // One printed line is expected for each model. The loop below pairs results with models by
  // position, so a missing or extra line would shift the pairs or run past the table.
  ASSERT_EQ(out.size(), std::size(kSolves));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], kSolves[i].expected) << kSolves[i].what << "\n" << scripts[i];
}

// Last: every script generated above is valid Python.
TEST(GurobiData, ZEveryScriptCompiles) { expect_every_script_compiles(all_scripts()); }

}  // namespace
