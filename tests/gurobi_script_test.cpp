// The gurobipy script of small models: the declaration and constraint sections pinned line by
// line, the refusals of what the back end does not support, and every script through Python's
// compile().
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_core/opl_parser.h"
#include "tessel/testing/test_support.h"
#include "tests/gurobi_test_support.h"

namespace {

using tessel::Value;
using tessel::gurobi::GurobiCodeGenerator;
using tessel::testing_support::error_of;
using tessel::testing_support::split_lines;

// The section starts on the line after the heading and stops just before `model.update()`, so the
// expected texts end with the blank line that stands between the last declaration and that call.
std::string declarations_of(const std::string& s) {
  return script_section(s, "# Decision Variables and Parameters", "model.update()");
}
// `_licence_limit = None` is the first line the script writes after its constraints, so it serves
// as the end marker. A model without constraints leaves one blank line between the two, which is
// why the scalar case expects a single line end and not an empty text.
std::string constraints_of(const std::string& s) { return script_section(s, "# Constraints", "_licence_limit = None"); }
// The model is made in a try block that reads a licence gurobipy cannot use.
std::string data_of(const std::string& s) { return script_section(s, "", "try:"); }

// One row of the table: model and data text go to the generator, and the two sections cut from its
// script are compared as whole texts, spaces and line ends included. An empty `data` stands for a
// model that reads nothing from outside, and a null section is left out of the comparison.
struct Case {
  const char* what;
  const char* model;
  const char* data;
  const char* declarations;  // nullptr: not checked
  const char* constraints;   // nullptr: not checked
};

// Several rows pin how constraint names are numbered. The counter also moves past a labelled
// constraint, so `c0`, `cap`, `c2` follow each other, and a nested block adds its position and
// loop variables, as in `c2_i_0_j` and `c2_i_1`. The integer `k != 3` becomes a binary flag with
// two indicators: flag 0 asks for k - 3 >= 1 and flag 1 for 3 - k >= 1. With k = 5 flag 0 holds (2
// >= 1), while k = 3 gives 0 >= 1 for both and is excluded.
const Case kCases[] = {
    {"scalar variables of every type", R"(dvar boolean b; dvar int i; dvar int+ j; dvar float f; dvar float+ g;
minimize f;)",
     "",
     "b = model.addVar(vtype=GRB.BINARY, name='b')\n"
     "i = model.addVar(vtype=GRB.INTEGER, name='i', lb=-GRB.INFINITY)\n"
     "j = model.addVar(vtype=GRB.INTEGER, name='j', lb=0)\n"
     "f = model.addVar(vtype=GRB.CONTINUOUS, name='f', lb=-GRB.INFINITY)\n"
     "g = model.addVar(vtype=GRB.CONTINUOUS, name='g', lb=0)\n\n",
     "\n"},
    {"indexed variables over ranges, named ranges and sets", R"(int n = 3;
range R = 0..n;
{string} S = {"a", "b"};
dvar float+ x[1..n];
dvar int y[R];
dvar boolean z[S];
dvar float w[1..2][S];
minimize 0;)",
     "",
     "n = 3\n"
     "R = n\n"
     "S = ['a', 'b']\n"
     "x = model.addVars(range(1, n + 1), vtype=GRB.CONTINUOUS, name='x', lb=0)\n"
     "y = model.addVars(range(0, R + 1), vtype=GRB.INTEGER, name='y', lb=-GRB.INFINITY)\n"
     "z = model.addVars(S, vtype=GRB.BINARY, name='z')\n"
     "w = model.addVars(itertools.product(range(1, 2 + 1), S), vtype=GRB.CONTINUOUS, name='w', lb=-GRB.INFINITY)\n\n",
     nullptr},
    {"parameters inline and from data", R"(int n = ...;
float cap = ...;
string s = "it's";
float d[1..2] = [1.5, 2];
{int} K = ...;
float c[K] = ...;
minimize 0;)",
     "n = 4; cap = 1e-5; K = {7, 9}; c = #[7: 1, 9: 2]#;",
     "n = 4\n"
     "cap = 1e-05\n"
     "s = \"it's\"\n"
     "d = [1.5, 2]\n"
     "K = [7, 9]\n"
     "c = {7: 1, 9: 2}\n\n",
     nullptr},
    {"comparisons, labels and expression kinds", R"(float a = 2.5;
int m = 4;
dvar float x;
dvar float y;
maximize x + y;
subject to {
  x + 2 * y <= a;
  cap: -x >= (y - 3) / 2;
  x == (m > 2 ? 1 : 0);
  y <= minl(a, 3) + maxl(1, m);
  sqrt(m) >= x;
})",
     "", nullptr,
     "model.addConstr((x + (2 * y)) <= a, name='c0')\n"
     "model.addConstr(-(x) >= ((y - 3) / 2), name='cap')\n"
     "model.addConstr(x == (1 if (m > 2) else 0), name='c2')\n"
     "model.addConstr(y <= (min(a, 3) + max(1, m)), name='c3')\n"
     "model.addConstr(math.sqrt(m) >= x, name='c4')\n\n"},
    {"nested and filtered foralls with label templates", R"(int n = 3;
range R = 1..n;
float c[R][R] = [[1, 2, 3], [4, 5, 6], [7, 8, 9]];
dvar float+ x[R][R];
minimize sum(i in R, j in R) c[i][j] * x[i][j];
subject to {
  forall(i in R)
    row: sum(j in R) x[i][j] >= 1;
  forall(i in R, j in R : i != j && j > 1)
    x[i][j] <= c[i][j];
  forall(i in R) {
    forall(j in 1..i) x[i][j] >= 0;
    x[i][1] <= 5;
  }
})",
     "", nullptr,
     "for i in range(1, n + 1):\n"
     "    model.addConstr(gp.quicksum(x[(i, j)] for j in range(1, n + 1)) >= 1, name=('row' + '[' + ','.join(str(v) for v in [i]) + ']'))\n"
     "import itertools  # needed for multi-index forall\n"
     "for i, j in itertools.product(range(1, n + 1), range(1, n + 1)):\n"
     "    if (((i != j)) and ((j > 1))):\n"
     "        model.addConstr(x[(i, j)] <= (c[(i, j)] if isinstance(c, dict) and ((i, j)) in c else (c[i][((j) - 1)] "
     "if isinstance(c, dict) and i in c and isinstance(c[i], (list,tuple)) else c[((i) - 1)][((j) - 1)])), "
     "name='c1_i_j')\n"
     "for i in range(1, n + 1):\n"
     "    for j in range(1, i + 1):\n"
     "        model.addConstr(x[(i, j)] >= 0, name='c2_i_0_j')\n"
     "    model.addConstr(x[(i, 1)] <= 5, name='c2_i_1')\n\n"},
    {"tuple sets, fields and tuple-indexed variables", R"(tuple Arc { string from; string to; float cost; }
{Arc} Arcs = ...;
{string} Nodes = ...;
float net[Nodes] = ...;
dvar float+ flow[Arcs];
minimize sum(a in Arcs) a.cost * flow[a];
subject to {
  forall(n in Nodes)
    sum(a in Arcs : a.to == n) flow[a] == net[n];
})",
     R"(Arcs = {<"a", "b", 2>, <"b", "c", 1.5>}; Nodes = {"a", "b"}; net = [1, -1];)", 
     "Nodes = ['a', 'b']\nflow = model.addVars(Arcs, vtype=GRB.CONTINUOUS, name='flow', lb=0)\n\n",
     "for n in Nodes:\n"
     "    model.addConstr(gp.quicksum(flow[a] for a in Arcs if ((a['to'] if isinstance(a, dict) else a[1]) == n)) == "
     "(net[n] if isinstance(net, dict) else net[Nodes_index[n]]), name='c0_n')\n\n"},
    {"data read by position from a range that starts at 0", R"(int n = 2;
float d[0..n] = ...;
dvar float+ x[0..n];
minimize sum(i in 0..n) d[i] * x[i];
subject to {
  forall(i in 0..n) x[i] >= d[i];
})",
     "d = [1, 2, 3];", nullptr,
     "for i in range(0, n + 1):\n"
     "    model.addConstr(x[i] >= d[((i) - (0))], name='c0_i')\n\n"},
    {"not-equal between booleans and between integers", R"(dvar boolean a; dvar boolean b; dvar int+ k;
minimize k;
subject to { a != b; k != 3; })",
     "", nullptr,
     "model.addConstr(a + b == 1, name='c0_xor')\n"
     "neq_flag_c1 = model.addVar(vtype=GRB.BINARY, name='neq_flag_c1')\n"
     "model.addGenConstrIndicator(neq_flag_c1, 0, k - 3 >= 1, name='c1_neq1')\n"
     "model.addGenConstrIndicator(neq_flag_c1, 1, 3 - k >= 1, name='c1_neq2')\n\n"},
    {"a comparison of data inside arithmetic is a 0/1 term", R"(int n = 3;
dvar float+ x;
minimize x;
subject to { x >= 2 * (n >= 2); })",
     "", nullptr, "model.addConstr(x >= (2 * (1 if ((n >= 2)) else 0)), name='c0')\n\n"},
};

// Each row is generated and compared on its own. The checks do not stop the test, so one run
// reports every row that differs, and the trace names the row by its `what` text.
TEST(GurobiScript, SectionsOfSmallModels) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string script;
    // A refusal by the generator would otherwise leave the test at this row. It is recorded as a
    // failure with its message, and the loop goes on, since there is no script whose sections
    // could be compared.
    try {
      script = generate(c.model, c.data);
    } catch (const tessel::PyError& e) {
      ADD_FAILURE() << e.str();
      continue;
    }
    // The null test has to come first, because comparing a std::string with a null char pointer is
    // undefined. The expected texts show that a range is stored as its upper bound only: `range R
    // = 0..n` becomes `R = n`, and the lower bound reappears where the range is used, as `range(0,
    // R + 1)`, whose exclusive end needs the added 1.
    if (c.declarations) {
      EXPECT_EQ(declarations_of(script), c.declarations) << script;
    }
    // Reads of parameters allow for both shapes the data can have. A dictionary is read by its
    // keys, and a list by position with the lower bound taken off: for ranges from 1, c[i][j] at i
    // = 2, j = 3 reads row 1, column 2 of the nested list, which is 6. For a range from 0 the
    // subtraction is of 0, so d[0] is the first value.
    if (c.constraints) {
      EXPECT_EQ(constraints_of(script), c.constraints) << script;
    }
  }
}

// Pins the text that does not depend on a model: imports, helper functions, creation of the solver
// model, parameters, the solve and the first branches of the result. A deliberate change to this
// frame of the script has to be made here as well, character by character.
TEST(GurobiScript, LayoutOfAnEmptyModel) {
  // The model declares nothing, so the sections for data, declarations and constraints hold only
  // their headings. The objective 0 is neither a linear expression nor a variable, so
  // `_split_constant(0)` takes its last path and returns an empty expression with the offset 0.0.
  const std::string script = generate("minimize 0;");
  // The order in this text matters. Creating the model is guarded by itself: error 10009 there
  // stores `LICENCE_REFUSED` and ends the script, while error 10010 can be told only at
  // `optimize()` and is kept in `_licence_limit` for the result. INF_OR_UNBD is solved again
  // without dual reductions to get a definite status. An UNBOUNDED model is then tried with an
  // empty objective on a copy, and the copy takes its place if it is infeasible, so that
  // infeasibility is what gets reported.
  const std::string expected =
      "import gurobipy as gp\nfrom gurobipy import GRB\nimport itertools  # needed for multi-index forall\n"
      "import math  # for math.sqrt and friends\n\ndef _safe_get(container, key, default=0):\n    try:\n"
      "        return container[key]\n    except Exception:\n        return default\n\n_names = {}\n\n"
      "def _solver_name(text):\n    if len(text) <= 255 and text.isascii():\n        return text\n"
      "    short = text.encode('ascii', 'backslashreplace').decode('ascii')[:200] + '#' + str(len(_names))\n"
      "    _names[short] = text\n    return short\n\n"
      "# A text member that could be read as more than one (a comma, a bracket, a quote, a backslash, a\n"
      "# character that cannot be printed, a blank at either end, or nothing) is written in double\n"
      "# quotes, escaped; a blank inside (New York) reads one way and stays as the solver writes it.\n"
      "def _member_text(m):\n"
      "    t = str(m)\n"
      "    if not isinstance(m, str) or (t and t.isprintable() and t == t.strip(' ') and not any(c in t for c in "
      "',[]\"\\'\\\\')):\n"
      "        return t\n"
      "    out = []\n"
      "    for c in t:\n"
      "        if c in '\"\\\\':\n"
      "            out.append('\\\\' + c)\n"
      "        elif c.isprintable():\n"
      "            out.append(c)\n"
      "        else:\n"
      "            out.append('\\\\x%02x' % ord(c) if ord(c) < 256 else '\\\\u%04x' % ord(c) if ord(c) < 65536 else '\\\\U%08x' % ord(c))\n"
      "    return '\"' + ''.join(out) + '\"'\n"
      "\n"
      "def _flat_key(key):\n    if not isinstance(key, tuple):\n"
      "        return key\n"
      "    return tuple(m for part in key for m in (_flat_key(part) if isinstance(part, tuple) else (part,)))\n\n"
      "# The solver gets flat keys and names it takes; the script keeps its own keys.\n"
      "def _add_vars(keys, name, **options):\n    keys = list(keys)\n    flat = [_flat_key(k) for k in keys]\n"
      "    texts = [name + '[' + (','.join(_member_text(m) for m in f) if isinstance(f, tuple) else _member_text(f)) + "
      "']' for f in flat]\n    names = [_solver_name(t) for t in texts]\n"
      "    if len(flat) == 1:  # a list of one name would be taken as the prefix of the key's name\n"
      "        return {keys[0]: model.addVar(name=names[0], **options)}\n"
      "    made = model.addVars(flat, name=names, **options)\n"
      "    return dict(zip(keys, made.values()))\n\n"
      "# The objective's constant stays outside the solver, whose relative MIP gap is then taken of what\n"
      "# the variables contribute; a dexpr's expression, which rows may read too, is copied, not changed.\n"
      "def _split_constant(e):\n    if isinstance(e, gp.LinExpr):\n        c = e.getConstant()\n"
      "        return (e - c if c else e), c\n    if isinstance(e, gp.Var):\n        return e, 0.0\n"
      "    return gp.LinExpr(), float(e)\n\n# Data from .dat file\n"
      "try:\n    model = gp.Model('OPLModel')\nexcept gp.GurobiError as _error:\n"
      "    if getattr(_error, 'errno', None) != 10009:  # GRB.Error.NO_LICENSE\n        raise\n"
      "    results_container['gurobi_output'] = {'status': 'LICENCE_REFUSED', 'solver_message': str(_error)}\n"
      "    raise SystemExit\n"
      "model.setParam('FeasibilityTol', 1e-9)\nmodel.setParam('IntFeasTol', 1e-9)\nmodel.setParam('OptimalityTol', 1e-9)\n\n"
      "# Decision Variables and Parameters\n\nmodel.update()\n\n"
      "_objective, _objective_offset = _split_constant(0)\n_objective_scale = 1.0\n"
      "model.setObjective(_objective, GRB.MINIMIZE)\n\n# Constraints\n\n_licence_limit = None\ntry:\n    model.optimize()\n"
      "    if model.status == GRB.INF_OR_UNBD:\n        model.setParam(GRB.Param.DualReductions, 0)\n"
      "        model.optimize()\n"
      "    if model.status == GRB.UNBOUNDED:\n        _probe = model.copy()\n"
      "        _probe.setObjective(gp.LinExpr(), GRB.MINIMIZE)\n        _probe.optimize()\n"
      "        if _probe.status == GRB.INFEASIBLE:\n            model = _probe\n"
      "except gp.GurobiError as _error:\n"
      "    if getattr(_error, 'errno', None) != 10010:  # GRB.Error.SIZE_LIMIT_EXCEEDED\n        raise\n"
      "    model.update()\n"
      "    _licence_limit = {'variables': model.NumVars, 'model_variables': 0, 'linear_constraints': "
      "model.NumConstrs, 'general_constraints': model.NumGenConstrs, 'solver_message': str(_error)}\n\n"
      "results = {}\nif _licence_limit is not None:\n    results['status'] = 'LICENCE_LIMIT'\n"
      "    results['licence_limit'] = _licence_limit\nelif model.status == GRB.OPTIMAL:\n";
  // Only the beginning is compared, up to the branch for an optimal solution. `substr` takes fewer
  // characters when the script is shorter than the expected text, so a cut-off script fails the
  // comparison and does not throw.
  EXPECT_EQ(script.substr(0, expected.size()), expected);
  // The end is pinned apart from the beginning: a status without a branch of its own is reported
  // by its number, and the last statement hands `results` over under `gurobi_output`, the same key
  // the refused-licence path writes. There is no line end after it.
  EXPECT_TRUE(script.ends_with("    results['status'] = f'OPTIMIZATION_STATUS_{model.status}'\n"
                               "results_container['gurobi_output'] = results"));
}

// A set is written as a list in the order of its members, and tuples become plain Python tuples in
// field order. Next to it stands an `_index` dictionary from member to position counted from 0, so
// (2, 'b') maps to 1. A list of data given for a set is read through it: with Nodes = ['a', 'b']
// and net = [1, -1], net[Nodes_index['b']] is -1.
TEST(GurobiScript, DataSectionOfSetsAndTypedSets) {
  // `Ps` gets its members from the data and `T` from the model itself, so both sources are
  // covered. The expected text holds the assignments more than once; the values are the same each
  // time, so the repetition changes nothing when the script runs.
  const std::string script = generate(R"(tuple P { int i; string s; }
{P} Ps = ...;
{string} T = {"x", "y"};
minimize 0;)",
                                      R"(Ps = {<1, "a">, <2, "b">};)");
  // The comparison starts at the first `Ps =` and so leaves out the imports and helper functions
  // in front of the data. If the script had no such text, `find` would return npos and `substr`
  // would throw std::out_of_range, which GoogleTest reports as a failure.
  EXPECT_EQ(data_of(script).substr(data_of(script).find("Ps =")),
            "Ps = [(1, 'a'), (2, 'b')]\nPs_index = {v:i for i,v in enumerate(Ps)}\nT = ['x', 'y']\n"
            "T_index = {v:i for i,v in enumerate(T)}\n# Data from .dat file\n"
            "Ps = [(1, 'a'), (2, 'b')]\nPs_index = {v:i for i,v in enumerate(Ps)}\nT = ['x', 'y']\n"
            "T_index = {v:i for i,v in enumerate(T)}\n"
            "T = ['x', 'y']\nT_index = {v:i for i,v in enumerate(T)}\n");
}

// The model's `true` outside a literal has to become 1, so the test puts the same word inside a
// set member and inside an index, where replacing it would change a key.
TEST(GurobiScript, TextIsDataAndStaysUnchanged) {
  // Words true/false inside literals, quotes, backslashes and line breaks all stay literal text.
  const std::string script = generate(R"({string} S = {"it is true", "a'b\"c", "x\\y\nz"};
dvar boolean t[S];
minimize sum(s in S) t[s];
subject to { t["it is true"] == true; })");
  // The second member is a'b"c. As it holds both kinds of quote, it is written in single quotes
  // with the apostrophe escaped, the way Python's repr does it; a text with only an apostrophe,
  // such as "it's", is put in double quotes. The backslash is doubled and the line break becomes
  // an escape, so the statement stays on one line.
  EXPECT_NE(script.find("S = ['it is true', 'a\\'b\"c', 'x\\\\y\\nz']"), std::string::npos) << script;
  // Both readings of the word meet in one constraint: the key keeps `it is true`, and the `true`
  // on the right-hand side is written as 1.
  EXPECT_NE(script.find("model.addConstr(t['it is true'] == 1, name='c0')"), std::string::npos) << script;
}

// Python has no literal for an infinity or for not-a-number: a bare `inf` or `nan` in the script
// would be an undefined name. They are written as `float('inf')`, `float('-inf')` and
// `float('nan')`, also inside a list.
TEST(GurobiScript, NonFiniteDataIsWrittenAsExpressions) {
  Value ast = parse_model("float big = ...; float low = ...; float odd[1..2] = ...; dvar float x; minimize x;\n"
                          "subject to { x >= low; x <= big; }");
  // The values are put into the data dictionary directly instead of coming from data text. All
  // three names are declared with `= ...`, so each needs an entry here. HUGE_VAL is positive
  // infinity for doubles.
  Value data = Value::dict({{"big", Value(HUGE_VAL)}, {"low", Value(-HUGE_VAL)},
                            {"odd", Value::list({Value(NAN), Value(1.0)})}});
  // The generator is called directly because it needs the dictionary built above, so the script is
  // added to the list by hand for the compile check at the end.
  const std::string script = GurobiCodeGenerator(ast, data).generate_code();
  all_scripts().push_back(script);
  EXPECT_EQ(declarations_of(script),
            "big = float('inf')\nlow = float('-inf')\nodd = [float('nan'), 1.0]\n"
            "x = model.addVar(vtype=GRB.CONTINUOUS, name='x', lb=-GRB.INFINITY)\n\n");
}

// A constant objective has no variable part, so the script passes the number to `_split_constant`,
// which keeps it as the offset, 5.0 for `maximize 5`. The direction still has to reach
// `setObjective`, although an empty expression is all the solver gets.
TEST(GurobiScript, ObjectiveSense) {
  for (const auto& [text, sense] : std::vector<std::pair<std::string, std::string>>{
           {"maximize 5;", "_split_constant(5)\n_objective_scale = 1.0\nmodel.setObjective(_objective, GRB.MAXIMIZE)"},
           {"minimize 2.5;", "_split_constant(2.5)\n_objective_scale = 1.0\nmodel.setObjective(_objective, GRB.MINIMIZE)"}}) {
    // The line end added to the searched text makes sure that the `setObjective` call ends there
    // and carries no further arguments.
    EXPECT_NE(generate(text).find(sense + "\n"), std::string::npos) << text;
  }
}

// Each row gives the whole message, compared for equality, so a change of wording shows up here.
// The filter `x[i] >= 1` is refused because filters are written as a Python `if` that runs while
// the model is being built, when a variable has no value yet. The rows expecting `<no error>`
// check the opposite: these models must be accepted.
TEST(GurobiScript, UnsupportedConstructsAreRefused) {
  const struct {
    const char* model;
    const char* data;
    const char* error;
  } cases[] = {
      {"dvar float x; minimize x; subject to { x >= abs(2); }", "", "Unsupported function call 'abs' in expression."},
      {"range R = ...; dvar float x[R]; minimize 0;", "",
       "Semantic Error (Line 1): Range 'R' declared as external. Ranges must be defined in the model with explicit bounds "
       "(e.g., range Items = 1..N;)"},
      {"tuple T { int a; } {int} I = {1}; T r[I][I] = ...; minimize 0;", "r = [[<1>]];",
       "Tuple array 'r' over more than one dimension is not supported by the Gurobi code generator."},
      {"set S = {1, 2}; minimize 0;", "", "Declaration type 'set' is not supported by the Gurobi code generator."},
      {"dvar float x; minimize x; subject to { x >= min(i in 1..3) i; }", "",
       "Expression type 'min_agg' is not supported by the Gurobi code generator."},
      {"float c = ...; dvar float x; minimize x; subject to { x >= 1; }", "",
       "Semantic Error (Line 1): Parameter 'c' declared with '= ...' in .mod but not found in .dat file."},
      {"dvar float+ x[1..2]; minimize 0; subject to { forall(i in 1..2 : x[i] >= 1) x[i] <= 3; }", "",
       "Index constraint may not reference decision variables."},
      // Names Python or the script uses are written under names of their own, and solve.
      {"float lambda = 2; dvar float x; minimize lambda * x;", "", "<no error>"},
      {"float model = 2; dvar float x; minimize x;", "", "<no error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(error_of([&] { generate(c.model, c.data); }), c.error);
  }
}

// The tree is built by hand with two keys and no objective. The message is the bare key in quotes,
// as Python prints a KeyError.
TEST(GurobiScript, ObjectiveMissingIsAKeyError) {
  Value ast = Value::dict({{"declarations", Value::list()}, {"constraints", Value::list()}});
  GurobiCodeGenerator g(ast, Value::dict());
  EXPECT_EQ(error_of([&] { g.generate_code(); }), "'objective'");
  // The lines written before the failure stay in the generator and show its order of work: the
  // objective is looked up only after the declarations have been closed by `model.update()` and
  // the blank line that follows it.
  EXPECT_EQ(g.gurobi_code_lines.back(), "");
  EXPECT_EQ(g.gurobi_code_lines[g.gurobi_code_lines.size() - 2], "model.update()");
}

// Constructing the generator is enough for this check, and `generate_code()` is not called. The
// inline parameter `n` has to be in the generator's own dictionary, while the one passed in still
// holds only `f`. Without a dictionary of its own, generating one model would add entries to data
// the caller may use again.
TEST(GurobiScript, GeneratorLeavesCallerDataAlone) {
  Value ast = parse_model("int n = 3; float f = ...; minimize 0;");
  Value data = Value::dict({{"f", Value(1.5)}});
  GurobiCodeGenerator g(ast, data);
  EXPECT_EQ(data.size(), 1u);
  EXPECT_EQ(g.data_dict.get("n"), Value(3));
}

// Drops every `sem_type` key, as a tree from another producer would come.
void drop_sem_types(Value& v) {
  // Walks the tree and changes it in place. The key is erased before the loop, so nothing beneath
  // it is visited and the dictionary keeps its size while its keys are being walked. Values that
  // are neither dictionaries nor lists end the recursion.
  if (v.is_dict()) {
    v.erase("sem_type");
    for (auto& k : v.keys()) drop_sem_types(v.at(k));
  } else if (v.is_list()) {
    for (auto& item : v.mutable_items()) drop_sem_types(item);
  }
}

// Looking up `cost` by name alone would find type `A` first, where it is the second field, and
// write `b[1]`. For the member <4.5, 2> that reads the id 2 in place of the cost 4.5, and the
// script would still run without an error.
TEST(GurobiScript, FieldOfAnIteratorReadsTheTypeOfItsOwnSet) {
  // Two tuple types with `cost` at different positions; the loop runs over the second set.
  const std::string model = R"(tuple A { int id; float cost; }
tuple B { float cost; int id; }
{A} As = {<1, 2.5>};
{B} Bs = {<4.5, 2>};
dvar float+ x;
minimize x;
subject to { forall(b in Bs) x >= b.cost; })";
  // `cost` is the first field of `B`, hence `b[0]`. The dictionary test before it lets the same
  // line serve data whose tuples are held as dictionaries with field names.
  const std::string expected =
      "for b in Bs:\n    model.addConstr(x >= (b['cost'] if isinstance(b, dict) else b[0]), name='c0_b')\n\n";
  EXPECT_EQ(constraints_of(generate(model)), expected);
  // The second pass parses the model afresh and removes the type notes from the tree. The
  // generator then has to find the type from the set the loop runs over, and must write exactly
  // the same constraint.
  Value ast = parse_model(model);
  drop_sem_types(ast);
  const std::string script = GurobiCodeGenerator(ast, Value::dict()).generate_code();
  all_scripts().push_back(script);
  EXPECT_EQ(constraints_of(script), expected);
}

// Counts and reified comparisons over ranges that read an earlier loop variable, in each place
// the script writes loops for them. Each model is solved (x bounded by 2, so that the stand-in can
// size its big-M values too), and its optimum is compared with an enumeration of x over {0, 1, 2}
// of the same conditions written in Python.
TEST(GurobiScript, ComparisonsOverDependentRangesSolve) {
  // The Python conditions restate the model text and are kept apart from the generator, so a row
  // has to be changed in both columns. The optima can be worked out by hand. The first row needs
  // four cells at 1, giving 4. In the outer sum, cell (i, k) is counted i - k + 1 times, so (3,
  // 1), (2, 1) and (3, 2) give 3 + 2 + 2 = 7 at a cost of 3.
  const struct {
    const char* what;
    const char* constraints;
    const char* condition;  // over x[i, j] and R = range(1, 4)
  } cases[] = {
      {"a count's own loops", "sum(i in 1..3, j in 1..i) (x[i][j] >= 1) >= 4;",
       "sum(x[i, j] >= 1 for i in R for j in range(1, i + 1)) >= 4"},
      {"a filtered count in each pass of a forall",
       "forall(k in 1..2) sum(i in 1..3, j in 1..i : j <= k) (x[i][j] >= 2) >= k;",
       "all(sum(x[i, j] >= 2 for i in R for j in range(1, i + 1) if j <= k) >= k for k in (1, 2))"},
      {"a count per term of an outer sum", "sum(i in 1..3, j in 1..i) sum(k in 1..j) (x[i][k] >= 1) >= 7;",
       "sum(x[i, k] >= 1 for i in R for j in range(1, i + 1) for k in range(1, j + 1)) >= 7"},
      {"a reified comparison in an outer sum", "sum(i in 1..3, j in i..3) 2 * (x[i][j] >= 2) >= 4;",
       "sum(2 * (x[i, j] >= 2) for i in R for j in range(i, 4)) >= 4"},
      {"a count in a forall over a dependent range",
       "forall(i in 1..3, j in i..3) sum(k in 1..j) (x[k][j] >= 1) >= 1;",
       "all(sum(x[k, j] >= 1 for k in range(1, j + 1)) >= 1 for i in R for j in range(i, 4))"},
  };
  // Both lists are filled in the order of `cases`, and the comparison below relies on the same
  // index meaning the same row in all three.
  std::vector<std::string> scripts, enumerations;
  for (const auto& c : cases) {
    scripts.push_back(generate(std::string("dvar int+ x[1..3][1..3];\nminimize sum(i in 1..3, j in 1..3) x[i][j];\n"
                                           "subject to {\n  forall(i in 1..3, j in 1..3) x[i][j] <= 2;\n  ") +
                               c.constraints + "\n}"));
    // The enumeration tries the 3^9 = 19683 assignments of the nine cells and keeps the smallest
    // sum that meets the condition. `best` stays None if no assignment does, and `float(best)`
    // then raises an error, so a condition that cannot be met does not pass as a result. The value
    // is stored under the key the generated scripts use, so one epilogue reads both.
    enumerations.push_back(std::string("import itertools\nR = range(1, 4)\ncells = [(i, j) for i in R for j in R]\n"
                                       "best = None\nfor values in itertools.product(range(3), repeat=9):\n"
                                       "    x = dict(zip(cells, values))\n    if ") +
                           c.condition +
                           ":\n        best = sum(values) if best is None else min(best, sum(values))\n"
                           "results_container['gurobi_output'] = {'objective_value': float(best)}\n");
  }
  // Python text that reads the objective from the namespace `ns` of a script. Its leading blanks
  // are Python indentation and have to stay. The enumeration converts its result to a float so
  // that the printed texts, such as 4.0, can be compared directly.
  const std::string epilogue = "        print(ns['results_container']['gurobi_output'].get('objective_value'))\n";
  const auto solved = run_python(scripts, epilogue);
  const auto expected = run_python(enumerations, epilogue);
  // The sizes are asserted before the loop, which indexes both results by the row number and would
  // read past the end of a shorter list.
  ASSERT_EQ(solved.size(), std::size(cases));
  ASSERT_EQ(expected.size(), std::size(cases));
  // With every cell at 0 the sum is 0, so a script that lost its count would solve to 0.0. If the
  // condition allowed that as well, the two results would agree and the row would prove nothing.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(expected[i], "0.0") << cases[i].what;  // each condition must bind
    EXPECT_EQ(solved[i], expected[i]) << cases[i].what << "\n" << scripts[i];
  }
}

// The filter compares data only, so it is written as a plain Python `sum` of ones and zeros, and
// its loop variable `k` lives inside that generator expression while `i` comes from the
// surrounding loop. The condition -k < -i counts the k above i: with n = 3 the counts are 2, 1 and
// 0, so x[1] and x[2] get a row and x[3] gets none.
TEST(GurobiScript, CountInAFilterSeesItsOwnLoopVariables) {
  const std::string script = generate(R"(int n = 3;
dvar float+ x[1..n];
minimize 0;
subject to { forall(i in 1..n : sum(k in 1..n) (-k < -i) >= 1) x[i] <= 1; })");
  EXPECT_EQ(constraints_of(script),
            "for i in range(1, n + 1):\n"
            "    if (sum((1 if (((-(k) < -(i)))) else 0) for k in range(1, n + 1)) >= 1):\n"
            "        model.addConstr(x[i] <= 1, name='c0_i')\n\n");
}

// The call to `abs` is refused in the middle of a count, after the loop around it has been opened.
// The error has to leave the generator without a partly filled `_cmp_sum_list` block, without
// entries about it and with the indentation back at 0.
TEST(GurobiScript, AFailedCountLeavesNoHalfWrittenBlock) {
  Value ast = parse_model(R"(dvar float x[1..3];
minimize 0;
subject to { forall(j in 1..2) sum(i in 1..3) (x[i] >= abs(j)) >= 2; })");
  // The generator is a local object here, so its lines and its state can still be read after the
  // exception.
  GurobiCodeGenerator g(ast, Value::dict());
  EXPECT_EQ(error_of([&] { g.generate_code(); }), "Unsupported function call 'abs' in expression.");
  EXPECT_EQ(g.indent_level, 0);
  // The loop header was written before the count was reached and is not taken back. It is the last
  // line, which shows that nothing of the count followed it.
  EXPECT_EQ(g.gurobi_code_lines.back(), "for j in range(1, 2 + 1):");
  for (const auto& line : g.gurobi_code_lines) EXPECT_EQ(line.find("_cmp_sum_list"), std::string::npos) << line;
  EXPECT_TRUE(g._comparison_sum_meta.empty());
}

// Forms whose script used to fail inside Python: each is written and solves as the other back end
// reads it, or is refused at compile time with its line.
TEST(GurobiScript, FormsTheScriptCouldNotRunAreWrittenOrRefusedWithTheirLine) {
  const struct {
    const char* what;
    // Rounding is pinned by rows whose optimum would change with it. (-3)/2 is floored to -2, so
    // the sum over -2..0 has three terms and gives 3.0; cutting toward zero would leave two. With
    // s = 2.5, the bound `s*2` cuts s to 2 first and ends at 4, so only y[5] can be 1 and the
    // optimum is 1.0; multiplying first would end at 5 and give 0.0.
    const char* model;
    // Data reach the rows in different shapes, as lists, keyed by tuples and as nested
    // dictionaries. In the row whose keys the data hold, only i = "b" passes the filter, and the
    // larger bound comes from k = 1: c[1]["b"] + c[1]["b"] = 3 + 3, so the optimum is 6.0.
    const char* data;
    // An optimum is written the way Python prints a float, for example 5.0, because it is compared
    // as text. A value that begins with `Semantic Error` marks the row as one that must be
    // refused.
    const char* expected;  // the optimum, or the whole error
  } cases[] = {
      {"minl of a sum of data", "dvar float y; minimize y; subject to { y >= minl(sum(i in 1..3) i, 5); }", "", "5.0"},
      {"maxl of a sum of data in the objective, over data",
       "float c[1..3] = ...; dvar float+ y; minimize y + maxl(2, sum(i in 1..3) c[i]);", "c = [1, 2, 3];", "6.0"},
      {"a sum of data in a condition", "dvar float y; minimize y; subject to { y >= (3 == sum(i in 1..2) i ? 5 : 1); }",
       "", "5.0"},
      {"minl of a sum in a forall", R"(float c[1..3] = [1, 2, 3]; dvar float+ y[1..3];
minimize sum(j in 1..3) y[j];
subject to { forall(j in 1..3) y[j] >= minl(sum(i in 1..j) c[i], 4); })",
       "", "8.0"},
      {"a negative quotient in a sum's bound floors",
       "int n = 3; dvar float+ x[-3..3]; maximize sum(i in (-n)/2..0) x[i]; subject to { forall(i in -3..3) x[i] <= 1; }",
       "", "3.0"},
      {"a negative quotient in a declared range floors",
       "int n = 3; range R = (-n)/2..0; dvar float+ x[R]; maximize sum(i in R) x[i]; subject to { forall(i in R) x[i] <= 1; }",
       "", "3.0"},
      {"a whole real of the data as a list index", "float m = ...; float c[1..3] = ...; dvar float+ y; minimize y; subject to { y >= c[m]; }",
       "m = 2.0; c = [1, 2, 3];", "2.0"},
      {"a loop over whole reals as a list index",
       "{float} F = {1.0, 2.0}; float c[1..4] = [1, 2, 3, 4]; dvar float+ y; minimize y; subject to { forall(f in F) y >= c[f]; }",
       "", "2.0"},
      {"a bound that is not whole is cut", "{float} S = {2.5, 3.5}; dvar float+ x; maximize x; subject to { x <= sum(s in S) sum(j in 1..s) 1; }",
       "", "5.0"},
      {"a loop's bound cuts each number it reads", R"(float s = 2.5; dvar float+ y[1..5];
maximize sum(i in 1..5) y[i];
subject to { forall(i in 1..5) y[i] <= 1; forall(i in 1..s*2) y[i] <= 0; })",
       "", "1.0"},
      {"a comparison as an index", "dvar float+ x[1..3]; minimize sum(i in 1..3) x[i];\nsubject to { forall(i in 1..3) x[i == 1] >= 1; }",
       "", "Semantic Error (Line 2): Unsupported operator in index: =="},
      {"a quotient as an index", "float c[1..4] = [1, 2, 3, 4]; dvar float+ y;\nminimize y; subject to { forall(i in 2..4) y >= c[i/2]; }",
       "", "Semantic Error (Line 2): Unsupported operator in index: /"},
      {"a division by a variable in a count", R"(dvar int+ x[1..3]; minimize sum(i in 1..3) x[i];
subject to {
  sum(i in 1..3) (x[i] / x[i] > 0) >= 2;
})",
       "", "Semantic Error (Line 3): Unsupported nonlinear term type: division by variable"},
      {"a product of variables in the objective", "dvar float+ x; dvar float+ y;\nmaximize x * y; subject to { x + y <= 1; }",
       "", "Semantic Error (Line 2): Unsupported nonlinear term type: variable * variable"},
      {"a variable as an index", "dvar int+ k; dvar float+ x[1..3]; minimize sum(i in 1..3) x[i];\nsubject to { (k >= 1) => (x[k] >= 1); }",
       "", "Semantic Error (Line 2): The decision variable 'k' is used as an index: an index must be data or a loop variable."},
      {"a family of variables as an index", "dvar int+ z[1..2]; dvar float+ x[1..3]; minimize x[1];\nsubject to { x[z] >= 1; }",
       "", "Semantic Error (Line 2): The decision variable 'z' is used as an index: an index must be data or a loop variable."},
      {"an array as an index", "int c[1..2] = [1, 2]; float d[1..2] = [1, 1]; dvar float+ x;\nminimize x; subject to { x >= d[c]; }",
       "", "Semantic Error (Line 2): 'c' is a whole array, used as an index where one value is read."},
      {"an undeclared function in an index", "float a[1..3] = [4, 5, 6]; dvar float+ y; minimize y;\nsubject to { forall(i in 1..3) y >= a[nothing(i - 1, 1)]; }",
       "", "Semantic Error (Line 2): Undeclared name 'nothing'."},
      {"a loop value read with indices", "tuple T { int k; string s; } {T} TS = {<1, \"p\">}; dvar float+ x[TS]; minimize sum(t in TS) x[t];\nsubject to { forall(t in TS) x[t] >= t[t]; }",
       "", "Semantic Error (Line 2): The loop value 't' is read with indices; it has none."},
      {"a whole array as a value", "float a[1..2] = [1, 2]; dvar float+ y; minimize y;\nsubject to { a >= sum(i in 1..2) a[i]; }",
       "", "Semantic Error (Line 2): 'a' is a whole array, used where one value is read."},
      {"a set as an index", "{int} S = {1, 2}; dvar float+ x[1..3]; minimize x[1];\nsubject to { x[S] >= 1; }",
       "", "Semantic Error (Line 2): 'S' is a whole set, used as an index where one value is read."},
      {"a range as an index", "range R = 1..3; dvar float+ x[R]; minimize x[1];\nsubject to { x[R] >= 1; }",
       "", "Semantic Error (Line 2): 'R' is a whole range, used as an index where one value is read."},
      {"a text in a row", "dvar float+ x; maximize x;\nsubject to { x <= \"a\x1b]0;b\x07\"; }",
       "", "Semantic Error (Line 2): Expression does not evaluate to a number in a linear expression: a\\x1b]0;b\\x07"},
      {"a text of the data in the objective", "string s = ...; dvar float+ x;\nmaximize x + s; subject to { x <= 1; }",
       "s = \"abc\";", "Semantic Error (Line 2): Expression does not evaluate to a number in a linear expression: abc"},
      {"a loop over texts in a row", "{string} S = {\"a\"}; dvar float+ x; maximize x;\nsubject to { forall(s in S) x <= s; }",
       "", "Semantic Error (Line 2): Expression does not evaluate to a number in a linear expression: a"},
      {"a tuple's field outside the variable's range", R"(tuple Arc { int i; int j; }
{Arc} Arcs = {<0, 2>, <1, 3>};
dvar float+ y[1..3];
minimize sum(i in 1..3) y[i];
subject to { forall(r in Arcs) y[r.i] >= 1; })",
       "", "Semantic Error (Line 5): Index [0] for 'y' is out of declared domain (0 not in [1..3])"},
      {"a field the tuple type lacks", R"(tuple Arc { string orfrom; string to; float cost; }
{Arc} Arcs = {<"a", "b", 1>};
dvar float+ flow[Arcs];
minimize sum(a in Arcs) a.cost * flow[a];
subject to { sum(a in Arcs : a.from == "a") flow[a] >= 1; })",
       "", "Semantic Error (Line 5): Tuple type 'Arc' has no field 'from' (its fields: orfrom, to, cost)."},
      {"a variable in a forall's bound", "dvar int+ x; dvar float+ y[1..3]; minimize sum(i in 1..3) y[i];\nsubject to { forall(i in 1..x) y[i] >= 1; }",
       "", "Semantic Error (Line 2): Unsupported name in index bound type: x"},
      {"a variable in a sum's bound", "dvar int+ x; dvar float+ y[1..3];\nminimize sum(i in 1..x) y[i];",
       "", "Semantic Error (Line 2): Unsupported name in index bound type: x"},
      {"a dimension that names no range or set", "int n = 3;\ndvar float+ y[n]; maximize y[1];", "",
       "Semantic Error (Line 2): Dimension 'n' of 'y' names no range or set."},
      {"a read under a filter of data", "dvar float+ x[1..3];\nminimize sum(i in 1..10 : i > 5) x[i];", "",
       "Semantic Error (Line 2): Index [6] for 'x' is out of declared domain (6 not in [1..3])"},
      {"a read at the end of a long range", "dvar float+ x[1..3];\nminimize sum(i in 1..300000) x[i];", "",
       "Semantic Error (Line 2): Index [300000] for 'x' is out of declared domain (300000 not in [1..3])"},
      {"a literal index past a range with a quotient", "int n = 5; range H = 1..n / 2; dvar float+ x[H];\nmaximize x[7];", "",
       "Semantic Error (Line 2): Index [7] for 'x' is out of declared domain (7 not in [1..2])"},
      {"a literal past the range beside a filtered loop value", "range R = 1..3; dvar float+ x[R][R]; minimize sum(i in R, j in R) x[i][j];\nsubject to { forall(i in R, j in R : i == j) x[29936][j] == 0; }",
       "", "Semantic Error (Line 2): Index [29936, j] for 'x' is out of declared domain (29936 not in [1..3])"},
      {"a literal past the range beside a loop value", "range R = 1..3; dvar float+ x[R][R]; minimize sum(i in R, j in R) x[i][j];\nsubject to { forall(j in R) x[j][7] >= 0; }",
       "", "Semantic Error (Line 2): Index [1, 7] for 'x' is out of declared domain (7 not in [1..3])"},
      {"a data scalar past the range under a filter", "range R = 1..3; int n = 1; dvar float+ x[R][R]; minimize sum(i in R, j in R) x[i][j];\nsubject to { forall(i in R, j in R : i == j) x[n + 4][j] >= 1; }",
       "", "Semantic Error (Line 2): Index [5, j] for 'x' is out of declared domain (5 not in [1..3])"},
      {"a literal past the range in a filtered sum", "range R = 1..3; dvar float+ x[R][R]; minimize sum(i in R, j in R) x[i][j];\nsubject to {\n  sum(i in R, j in R : i < j) x[i][9] >= 1; }",
       "", "Semantic Error (Line 3): Index [i, 9] for 'x' is out of declared domain (9 not in [1..3])"},
      {"a literal past the range in a filtered count", "range R = 1..3; dvar int+ x[R][R]; minimize sum(i in R, j in R) x[i][j];\nsubject to { forall(i in R, j in R) x[i][j] <= 5;\n  sum(i in R, j in R : i < j) (x[6][j] >= 1) >= 1; }",
       "", "Semantic Error (Line 3): Index [6, j] for 'x' is out of declared domain (6 not in [1..3])"},
      {"a literal past the range in a filtered objective", "range R = 1..3; dvar float+ x[R][R];\nminimize sum(i in R, j in R : i != j) x[0][j]; subject to { x[1][1] >= 1; }",
       "", "Semantic Error (Line 2): Index [0, j] for 'x' is out of declared domain (0 not in [1..3])"},
      {"a literal past the range in a filtered implication", "range R = 1..3; dvar float+ x[R][R]; minimize sum(i in R) x[i][i];\nsubject to { forall(i in R, j in R : i < j) (x[i][j] >= 1) => (x[8][j] >= 2); }",
       "", "Semantic Error (Line 2): Index [8, j] for 'x' is out of declared domain (8 not in [1..3])"},
      {"a literal past the range in an implication, one dimension", "range R = 1..3; dvar float+ x[R]; minimize sum(i in R) x[i];\nsubject to { forall(i in R, j in R : i < j) (x[i] >= 1) => (x[8] >= 2); }",
       "", "Semantic Error (Line 2): Index [8] for 'x' is out of declared domain (8 not in [1..3])"},
      {"a literal past a parameter's rows under a filter", "range R = 1..3; float c[R][R] = [[1, 2, 3], [1, 2, 3], [1, 2, 3]]; dvar float+ x[R]; minimize sum(i in R) x[i];\nsubject to { forall(i in R, j in R : i < j) x[j] >= c[5][j]; }",
       "", "Semantic Error (Line 2): Parameter 'c' has no data for the index (5, j) that the model reads."},
      {"a literal past a parameter's columns under a filter", "range R = 1..3; float c[R][R] = [[1, 2, 3], [1, 2, 3], [1, 2, 3]]; dvar float+ x[R]; minimize sum(i in R) x[i];\nsubject to { forall(i in R, j in R : i < j) x[j] >= c[j][5]; }",
       "", "Semantic Error (Line 2): Parameter 'c' has no data for the index (j, 5) that the model reads."},
      {"a key no tuple of the data holds, under a filter", "{string} S = {\"a\", \"b\"}; {int} K = {0, 1}; float c[K][S] = ...; dvar float+ x[S]; minimize sum(i in S) x[i];\nsubject to { forall(i in S, k in K : i != \"a\") x[i] >= c[5][i]; }",
       "c = #[ <0, \"a\">: 0, <0, \"b\">: 1, <1, \"a\">: 2, <1, \"b\">: 3 ]#;", "Semantic Error (Line 2): Parameter 'c' has no data for the index (5, i) that the model reads."},
      {"a key no row of the data holds, under a filter", "{string} S = {\"a\", \"b\"}; {int} K = {0, 1}; float c[K][S] = ...; dvar float+ x[S]; minimize sum(i in S) x[i];\nsubject to { forall(i in S, k in K : i != \"a\") x[i] >= c[k][\"q\"]; }",
       "c = #[ 0: #[\"a\": 0, \"b\": 1]#, 1: #[\"a\": 2, \"b\": 3]# ]#;", "Semantic Error (Line 2): Parameter 'c' has no data for the index (k, 'q') that the model reads."},
      {"keys the data hold, under a filter", "{string} S = {\"a\", \"b\"}; {int} K = {0, 1}; float c[K][S] = ...; dvar float+ x[S]; minimize sum(i in S) x[i];\nsubject to { forall(i in S, k in K : i != \"a\") x[i] >= c[1][i] + c[k][\"b\"]; }",
       "c = #[ 0: #[\"a\": 0, \"b\": 1]#, 1: #[\"a\": 2, \"b\": 3]# ]#;", "6.0"},
      {"a literal inside the range beside a filtered loop value", "range R = 1..3; dvar float+ x[R][R]; minimize sum(i in R, j in R) x[i][j];\nsubject to { forall(i in R, j in R : i == j) x[2][j] >= 1; }",
       "", "3.0"},
      {"a division by zero in a range's bound", "int n = 3;\nrange R = 1..n / 0; dvar float+ x[R]; minimize sum(i in R) x[i];", "",
       "Semantic Error (Line 2): Division by zero"},
      {"a division by zero in a variable's bound", "int n = 3;\ndvar float+ x[1..3][1..n / 0]; minimize x[1][1];", "",
       "Semantic Error (Line 2): Division by zero"},
      {"a set read with indices", "{int} K = {1, 2}; dvar float+ z[1..2];\nminimize z[1]; subject to { z[1] >= K[1]; }", "",
       "Semantic Error (Line 2): 'K' is a set, which is not read with indices."},
      {"a comparison as the objective", "dvar int+ x; dvar int+ w; minimize x <= w; subject to { x <= 10; }", "", "0.0"},
      {"a text in a sum's bound", "string s = \"a\"; dvar float+ y[1..3];\nminimize sum(i in 1..s) y[i];",
       "", "Semantic Error (Line 2): Unsupported name in index bound type: s"},
  };
  std::vector<std::string> scripts;
  // Holds the row number of each script in `scripts`. Refused rows add no script, so the positions
  // drift apart: the first ten rows are solved, the row with a comparison as an index is refused,
  // and from there on a script's position is no longer its row number.
  std::vector<size_t> solved;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string script;
    // `script` is filled through the reference only when generation succeeds. Otherwise the
    // message is returned and the script stays empty.
    const std::string error = error_of([&] { script = generate(cases[i].model, cases[i].data); });
    if (std::string(cases[i].expected).starts_with("Semantic Error")) {
      // The message and its line; a hint may follow.
      EXPECT_TRUE(error.starts_with(cases[i].expected)) << error;
      continue;
    }
    // A row meant to be solved but refused ends the test here with its message, before any Python
    // is started.
    ASSERT_EQ(error, "<no error>");
    scripts.push_back(script);
    solved.push_back(i);
  }
  // The scripts are run together after the loop, and one output is expected for each. An accepted
  // row is therefore checked for what its script computes, whatever the text of the script looks
  // like.
  const auto out = run_python(scripts, "        print(ns['results_container']['gurobi_output'].get('objective_value'))\n");
  ASSERT_EQ(out.size(), solved.size());
  // `solved[k]` leads from the position of an output back to its row, both for the expected
  // optimum and for the name shown on failure.
  for (size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], cases[solved[k]].expected) << cases[solved[k]].what;
}

// Last: every script generated above is valid Python.
TEST(GurobiScript, ZEveryScriptCompiles) { expect_every_script_compiles(all_scripts()); }

}  // namespace
