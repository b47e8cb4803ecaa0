#include "tessel/tessel_core/tessel_core.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <csignal>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <vector>

#include "tessel/testing/test_support.h"

namespace fs = std::filesystem;
using tessel::Value;
using namespace tessel::core;

namespace {

// The folders are removed when the tests end, so that runs do not fill the temporary folder.
struct FreshDirs : testing::Environment {
  std::vector<fs::path> made;
  void TearDown() override {
    std::error_code ec;
    for (const auto& p : made) fs::remove_all(p, ec);
  }
};
FreshDirs* const fresh_dirs = static_cast<FreshDirs*>(testing::AddGlobalTestEnvironment(new FreshDirs));

fs::path fresh_dir(const std::string& name) {
  fs::path p = fs::path(testing::TempDir()) / ("tessel_core_test_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  fresh_dirs->made.push_back(p);
  return p;
}

using tessel::testing_support::error_of;
using tessel::testing_support::read_file;
using tessel::testing_support::write_file;

SolveOptions quick(double timeout = 60) {
  SolveOptions o;
  o.python = tessel::testing_support::kPython;
  o.timeout_seconds = timeout;
  return o;
}

// A hand-written stand-in for a generated script: prints, uses the runner's container.
const char* kRecordScript = R"PY(
import numpy as np
try:
    results_container
except NameError:
    results_container = {}
print("Optimal solution found:")
results = {}
results['solution'] = {'x': np.float64(2.5), 'y_1': 0.0}
results['objective_value'] = np.float64(7.0)
results['status'] = 'OPTIMAL'
results['stats'] = {'status': 0, 'nit': np.int64(3), 'crossover_nit': None, 'message': 'caf\u00e9',
                    'gap': float('nan'), 'bound': float('-inf'), 'ok': np.bool_(True)}
results['extra'] = {1: (1, 'a'), (2, 3): [1.5, 2]}
results_container['scipy_output'] = results
)PY";

}  // namespace

TEST(RunScript, ReturnsTheRecordWithPlainValuesAndKeepsPrintsApart) {
  ScriptRun run = run_script(kRecordScript, "scipy", quick());
  const Value& r = run.record;
  ASSERT_TRUE(r.is_dict());
  EXPECT_EQ(r.at("status"), Value("OPTIMAL"));
  EXPECT_TRUE(r.at("objective_value").is_float());
  EXPECT_EQ(r.at("objective_value").as_float(), 7.0);
  EXPECT_EQ(r.at("solution").at("x").as_float(), 2.5);
  const Value& stats = r.at("stats");
  EXPECT_TRUE(stats.at("nit").is_int());
  EXPECT_EQ(stats.at("nit").as_int(), 3);
  EXPECT_TRUE(stats.at("crossover_nit").is_none());
  EXPECT_TRUE(stats.at("ok").is_bool());
  EXPECT_EQ(stats.at("message"), Value("caf\xc3\xa9"));
  EXPECT_TRUE(std::isnan(stats.at("gap").as_float()));
  EXPECT_EQ(stats.at("bound").as_float(), -INFINITY);
  // Key order of the record is the script's.
  std::vector<Value> keys = r.keys();
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0], Value("solution"));
  EXPECT_EQ(keys[3], Value("stats"));
  // Tuples and non-text keys survive the trip.
  const Value& extra = r.at("extra");
  EXPECT_TRUE(extra.at(Value(1)).is_tuple());
  EXPECT_EQ(extra.at(Value::tuple({2, 3})), Value::list({1.5, 2}));
  EXPECT_EQ(run.script_stdout, "Optimal solution found:\n");
}

TEST(RunScript, FailuresAreClearErrors) {
  struct Case {
    const char* name;
    const char* script;
    std::string solver;
    double timeout;
    const char* expected;
  };
  const Case cases[] = {
      {"raises", "x = 1 / 0\n", "scipy", 60, "The generated script failed: ZeroDivisionError: division by zero"},
      {"no record", "print('hi')\n", "scipy", 60,
       "The generated script failed: the script stored no result record under 'scipy_output'"},
      {"wrong key", "results_container['scipy_output'] = {}\n", "gurobi", 60, "The Gurobi solver cannot run: gurobipy"},
      {"syntax", "def (:\n", "scipy", 60, "The generated script failed: SyntaxError"},
      {"exit", "import sys\nsys.exit(3)\n", "scipy", 60, "the script exited with status 3"},
      {"endless", "while True:\n    pass\n", "scipy", 0.3,
       "The generated script did not finish within 0.3 seconds and was stopped."},
  };
  for (const Case& c : cases) {
    std::string err = error_of([&] { run_script(c.script, c.solver, quick(c.timeout)); });
    EXPECT_NE(err.find(c.expected), std::string::npos) << c.name << ": " << err;
  }
}

TEST(RunScript, MissingInterpreterAndCredentials) {
  SolveOptions o = quick();
  o.python = "/nonexistent/python3";
  EXPECT_EQ(error_of([&] { run_script("pass\n", "scipy", o); }),
            "Cannot start Python '/nonexistent/python3': No such file or directory");

  ::setenv("OPENAI_API_KEY", "sk-test-secret", 1);
  ScriptRun run = run_script(
      "import os\nresults_container['scipy_output'] = {'key': os.environ.get('OPENAI_API_KEY')}\n", "scipy", quick());
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_TRUE(run.record.at("key").is_none());
}

TEST(RunScript, InterpreterAndTimeoutFromEnvironment) {
  ::setenv("TESSEL_PYTHON", "/opt/py/bin/python", 1);
  ::setenv("TESSEL_SOLVE_TIMEOUT", "12.5", 1);
  EXPECT_EQ(python_executable(), "/opt/py/bin/python");
  EXPECT_EQ(solve_timeout_seconds(), 12.5);
  // A limit that cannot be read is an error naming the variable, never a silent 600.
  for (const char* bad : {"soon", "0", "-1", "nan", "inf", "abc"}) {
    ::setenv("TESSEL_SOLVE_TIMEOUT", bad, 1);
    EXPECT_EQ(error_of([] { solve_timeout_seconds(); }),
              std::string("TESSEL_SOLVE_TIMEOUT must be a positive number of seconds, not '") + bad + "'")
        << bad;
  }
  ::unsetenv("TESSEL_SOLVE_TIMEOUT");
  EXPECT_EQ(solve_timeout_seconds(), 600.0);
  ::unsetenv("TESSEL_PYTHON");
  ::unsetenv("TESSEL_SOLVE_TIMEOUT");
  // Without the variable: the project's environment where setup made it, else Debian's.
  const char* source = std::getenv("TESSEL_SOURCE_DIR");
  const std::string project = std::string(source ? source : "") + "/.venv/bin/python3";
  EXPECT_EQ(python_executable(), source && ::access(project.c_str(), X_OK) == 0 ? project : "/usr/bin/python3");
}

TEST(Solve, CompilesReadTextsRunsAndCleansUp) {
  fs::path dir = fresh_dir("solve");
  fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  write_file(dir / "m.mod", "dvar float x;\r\nminimize x;\r\n");
  write_file(dir / "d.dat", "n = 1;\r");
  std::string seen_model, seen_solver;
  std::optional<std::string> seen_data;
  SolveOptions o = quick();
  o.compile = [&](const std::string& model, const std::optional<std::string>& data, const std::string& solver) {
    seen_model = model;
    seen_data = data;
    seen_solver = solver;
    return CompileResult{Value::dict(), "results_container['scipy_output'] = {'status': 'OPTIMAL'}\n", Value::dict()};
  };
  Value record = solve((dir / "m.mod").string(), (dir / "d.dat").string(), "scipy", o);
  EXPECT_EQ(record.at("status"), Value("OPTIMAL"));
  EXPECT_EQ(seen_model, "dvar float x;\nminimize x;\n");
  EXPECT_EQ(seen_data, std::optional<std::string>("n = 1;\n"));
  EXPECT_EQ(seen_solver, "scipy");
  EXPECT_TRUE(fs::is_empty(tmp)) << "private directory left behind";

  // Without data the compile step gets none.
  solve((dir / "m.mod").string(), std::nullopt, "scipy", o);
  EXPECT_FALSE(seen_data.has_value());
  // The private directory goes also after a failing script.
  o.compile = [](const std::string&, const std::optional<std::string>&, const std::string&) {
    return CompileResult{Value::dict(), "raise ValueError('bad')\n", Value::dict()};
  };
  EXPECT_EQ(error_of([&] { solve((dir / "m.mod").string(), std::nullopt, "scipy", o); }),
            "The generated script failed: ValueError: bad");
  EXPECT_TRUE(fs::is_empty(tmp));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(error_of([&] { solve((dir / "none.mod").string(), std::nullopt, "scipy", o); }),
            "[Errno 2] No such file or directory: '" + (dir / "none.mod").string() + "'");
}

TEST(CompileModel, SolverKeys) {
  EXPECT_EQ(error_of([] { OPLCompiler().compile_model("", std::nullopt, "cplex"); }),
            "Unknown solver: 'cplex' (expected 'scipy' or 'gurobi')");
  register_code_generator("gurobi", {});
  EXPECT_FALSE(has_code_generator("gurobi"));
  EXPECT_EQ(error_of([] { OPLCompiler().compile_model("", std::nullopt, "gurobi"); }),
            "The Gurobi back end is not available in this build; use the SciPy back end (highs).");
  register_code_generator("gurobi", [](const Value&, const Value&) { return std::string("x = 1\n"); });
  EXPECT_TRUE(has_code_generator("gurobi"));
  register_code_generator("gurobi", {});
}

// A loop past the bound on columns would compile term by term for hours.
// Short plain texts and numbers are formatted by a fast path, the rest as before: on both sides
// of its length limit and with texts that need another quote or an escape, the literals stay
// Python's repr.
TEST(CompileModel, DataAndColumnLiteralsAreWrittenAsPythonsRepr) {
  const std::string e46(46, 'e'), f47(47, 'f'), g48(48, 'g'), h49(49, 'h'), k250(250, 'k');
  const std::string model =
      "{string} S = ...;\nrange R = 1..2;\nfloat c2[S][R] = ...;\ndvar float+ x[S];\n"
      "minimize sum(s in S, r in R) c2[s][r] * x[s];\nsubject to {\n  forall(s in S) x[s] >= 1;\n}\n";
  const std::string data = "S = {\"plain\", \"it's\", \"back\\\\slash\", \"caf\xc3\xa9\", \"" + e46 + "\", \"" + f47 +
                           "\", \"" + g48 + "\", \"" + h49 + "\", \"" + k250 +
                           "\"};\n"
                           "c2 = [[1, 2.5], [-3, 1e20], [0.1, 7], [1e-7, -0.0], [123456789012345678, 1e15],\n"
                           "      [999999999999999, 1e16], [0.5, 3], [2, -4], [1, 1]];\n";
  const std::string code = OPLCompiler().compile_model(model, data, "scipy").code;
  const std::string c2 = "c2 = {'plain': {1: 1.0, 2: 2.5}, \"it's\": {1: -3.0, 2: 1e+20}, 'back\\\\slash': {1: 0.1, 2: 7.0}, "
                         "'caf\xc3\xa9': {1: 1e-07, 2: -0.0}, '" + e46 + "': {1: 1.2345678901234568e+17, 2: 1000000000000000.0}, '" +
                         f47 + "': {1: 999999999999999.0, 2: 1e+16}, '" + g48 + "': {1: 0.5, 2: 3.0}, '" + h49 +
                         "': {1: 2.0, 2: -4.0}, '" + k250 + "': {1: 1.0, 2: 1.0}}\n";
  EXPECT_NE(code.find("\n" + c2), std::string::npos) << code.substr(0, 3000);
  const std::string names = "var_names = ['x_plain', \"x_it's\", 'x_back\\\\slash', 'x_caf\xc3\xa9', 'x_" + e46 + "', 'x_" +
                            f47 + "', 'x_" + g48 + "', 'x_" + h49 + "', 'x_" + k250 + "']\n";
  EXPECT_NE(code.find("\n" + names), std::string::npos) << code.substr(0, 3000);
  for (const std::string& e : {std::string("plain"), e46, f47, g48, h49, k250})
    EXPECT_NE(code.find("\n# Alias: x['" + e + "']\n"), std::string::npos) << e;
  EXPECT_EQ(code.find("# Alias: x['it"), std::string::npos);
}

// The elements of the script's list "name = [...]".
std::vector<std::string> script_list(const std::string& code, const std::string& name) {
  const std::string head = "\n" + name + " = [";
  const size_t at = code.find(head);
  if (at == std::string::npos) return {{"<no " + name + ">"}};
  const size_t begin = at + head.size(), end = code.find("\n", begin) - 1;
  // Elements end at ", " outside a quoted text (a backslash escapes the character after it).
  std::vector<std::string> out;
  std::string item;
  char quote = 0;
  for (size_t i = begin; i < end; ++i) {
    const char ch = code[i];
    if (quote) {
      item += ch;
      if (ch == '\\') item += code[++i];
      else if (ch == quote) quote = 0;
    } else if (ch == ',' && code[i + 1] == ' ') {
      out.push_back(item);
      item.clear();
      ++i;
    } else {
      if (ch == '\'' || ch == '"') quote = ch;
      item += ch;
    }
  }
  if (begin < end) out.push_back(item);
  return out;
}

// The matrix lists are formatted into the script buffer a chunk at a time and the row numbers
// counted up as text: across digit carries (9, 99, 999 rows), for coefficients on both sides of
// the whole-number path and for column names with an escape in and beside each 8-byte word,
// every element is the text Python's repr gives it.
TEST(CompileModel, MatrixListsAreWrittenAsPythonsRepr) {
  const std::vector<double> weights = {2.5,    -7.0,   1e15 - 1, 1e15, 9007199254740992.0, 1e16, 0.1, 1e-7,
                                       1.2345678901234568e+17, -3.0, 123.0, 0.3333333333333333, 65536.0, 2.5e-11};
  const int n = 1205;
  std::string w = "w = [";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) w += ", ";
    w += tessel::float_repr(weights[static_cast<size_t>(i) % weights.size()]);
  }
  w += "];\n";
  // Texts of lengths around the 8-byte words and the short-text limit, with a character that
  // needs an escape (or none) at the start, inside and at the end of a word.
  std::vector<std::string> texts;
  for (size_t len : {6u, 7u, 8u, 9u, 14u, 15u, 16u, 17u, 45u, 46u, 47u, 60u})
    for (const std::string special : {"", "'", "\\", "\xc3\xa9", "\""})
      for (size_t pos : {size_t{0}, size_t{5}, size_t{6}, size_t{13}, len - 1}) {
        if (pos >= len || (special.empty() && pos)) continue;
        std::string t(len, 'a' + static_cast<char>(texts.size() % 26));
        t.replace(pos, 1, special);
        texts.push_back(t);
      }
  std::string set = "S = {";
  for (size_t k = 0; k < texts.size(); ++k) {
    if (k) set += ", ";
    set += '"';
    for (char ch : texts[k]) {
      if (ch == '"' || ch == '\\') set += '\\';
      set += ch;
    }
    set += '"';
  }
  set += "};\n";
  const std::string model =
      "int n = ...;\nrange I = 1..n;\nrange J = 2..n;\n{string} S = ...;\nfloat w[I] = ...;\n"
      "dvar float+ x[I];\ndvar float+ y[S];\nminimize sum(i in I) x[i] + sum(s in S) y[s];\n"
      "subject to {\n  forall(i in J) w[i] * x[i] + x[i - 1] >= i / 4;\n  forall(s in S) y[s] <= 3;\n}\n";
  const std::string code =
      OPLCompiler().compile_model(model, "n = " + std::to_string(n) + ";\n" + set + w, "scipy").code;
  // Row r holds x[r + 1] (-1) and x[r + 2] (-w[r + 2]) and -(r + 2) / 4; each y row holds its
  // column alone.
  std::vector<std::string> rows, cols, data, rhs;
  for (int r = 0; r + 1 < n; ++r) {
    const double wi = weights[static_cast<size_t>(r + 2) % weights.size()];
    for (int c : {r, r + 1}) {
      rows.push_back(std::to_string(r));
      cols.push_back(std::to_string(c));
    }
    data.push_back("-1.0");
    data.push_back(tessel::float_repr(-wi));
    rhs.push_back(tessel::float_repr(-(r + 2) / 4.0));
  }
  std::vector<std::string> names;
  for (int i = 1; i <= n; ++i) names.push_back("'x_" + std::to_string(i) + "'");
  for (size_t k = 0; k < texts.size(); ++k) {
    const int r = n - 1 + static_cast<int>(k);
    rows.push_back(std::to_string(r));
    cols.push_back(std::to_string(n + static_cast<int>(k)));
    data.push_back("1.0");
    rhs.push_back("3.0");
    names.push_back(tessel::str_repr("y_" + texts[k]));
  }
  EXPECT_EQ(script_list(code, "A_ub_rows"), rows);
  EXPECT_EQ(script_list(code, "A_ub_cols"), cols);
  EXPECT_EQ(script_list(code, "A_ub_data"), data);
  EXPECT_EQ(script_list(code, "b_ub"), rhs);
  EXPECT_EQ(script_list(code, "var_names"), names);
}

// Column names are checked for escapes a piece of the list at a time and copied by whole words,
// alias lines written in one pass over the key, and integers formatted four digits at a time:
// over more than one piece, with keys on both sides of the word copy's length, a long last key,
// keys that need an escape or have no alias, and integers of every digit count, around 2^32 and
// at the ends of the 64-bit range, every name, alias and number is the text Python gives it.
TEST(CompileModel, ColumnNamesAliasesAndIntegersAreWrittenAsPython) {
  std::vector<std::string> keys;
  for (size_t k = 0; k < 20000; ++k) {
    std::string key = std::to_string(k);
    key.resize(std::max(key.size(), 1 + (k * 7) % 70), k % 3 ? 'p' : '_');
    keys.push_back(key);
  }
  // Keys that need an escape or take no alias line, in the first piece and the second, and a key
  // too long for an alias line written at once.
  for (const auto& [at, key] : std::vector<std::pair<size_t, std::string>>{
           {3, "it's"}, {17000, "back\\slash"}, {17001, "q[1"}, {17002, "__"}, {17003, "caf\xc3\xa9"},
           {17004, "a-b"}, {17005, std::string(1100, 'L')}})
    keys[at] = key;
  keys.back() = std::string(70, 'z');
  std::string set = "S = {";
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k) set += ", ";
    set += '"';
    for (char ch : keys[k]) {
      if (ch == '"' || ch == '\\') set += '\\';
      set += ch;
    }
    set += '"';
  }
  set += "};\n";
  std::vector<std::string> ints = {"-4294967296", "-9223372036854775807", "9223372036854775807"};
  for (std::string nines = "9"; nines.size() <= 18; nines += '9') {
    ints.push_back(nines);
    ints.push_back("1" + std::string(nines.size(), '0'));
    ints.push_back("-" + nines.substr(1) + "8");
  }
  for (const char* i : {"0", "4294967295", "4294967296", "1000000007", "18446744073"}) ints.push_back(i);
  std::string b = "b = [";
  for (size_t i = 0; i < ints.size(); ++i) b += (i ? ", " : "") + ints[i];
  b += "];\n";
  const std::string model = "int b[1.." + std::to_string(ints.size()) +
                            "] = ...;\n{string} S = ...;\ndvar float+ x[S];\nminimize sum(s in S) x[s];\n"
                            "subject to {\n  forall(s in S) x[s] >= 1;\n}\n";
  const std::string code = OPLCompiler().compile_model(model, set + b, "scipy").code;
  std::vector<std::string> names, aliases;
  for (const std::string& key : keys) {
    names.push_back(tessel::str_repr("x_" + key));
    // An alias for a key of letters, digits and '_' that is not all '_'.
    auto alnum = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
    const bool word = std::all_of(key.begin(), key.end(), [&](char ch) { return alnum(ch) || ch == '_'; });
    if (word && std::any_of(key.begin(), key.end(), alnum)) aliases.push_back("# Alias: x['" + key + "']");
  }
  EXPECT_EQ(script_list(code, "var_names"), names);
  std::vector<std::string> written;
  for (size_t at = code.find("\n# Alias: "); at != std::string::npos; at = code.find("\n# Alias: ", at + 1))
    written.push_back(code.substr(at + 1, code.find('\n', at + 1) - at - 1));
  EXPECT_EQ(written, aliases);
  EXPECT_EQ(script_list(code, "b"), ints);
}

// A list of column names is checked for a byte to escape sixteen bytes at a time: a key that needs
// one among plain keys is found at every place in such a block.
TEST(CompileModel, AColumnNameToEscapeIsFoundAtEveryPlaceInTheBlock) {
  const std::string model =
      "{string} S = ...;\ndvar float+ x[S];\nminimize sum(s in S) x[s];\nsubject to {\n  forall(s in S) x[s] >= 1;\n}\n";
  for (const std::string special : {"'", "\\", "\xc3\xa9"})
    for (size_t shift = 0; shift < 17; ++shift) {
      std::vector<std::string> keys;
      for (size_t k = 0; k < 24; ++k) keys.push_back("k" + std::to_string(k));
      keys[11] = std::string(shift, 'a') + special + "b";
      std::string set = "S = {";
      std::vector<std::string> names;
      for (const std::string& key : keys) {
        set += names.empty() ? "\"" : ", \"";
        for (char ch : key) set += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        set += '"';
        names.push_back(tessel::str_repr("x_" + key));
      }
      const std::string code = OPLCompiler().compile_model(model, set + "};\n", "scipy").code;
      EXPECT_EQ(script_list(code, "var_names"), names) << tessel::str_repr(special) << " " << shift;
    }
}

// Tuple keys of columns and data lines of tuples are formatted at once when their fields are
// numbers and short plain texts, the rest as before: with each kind of field, texts that need
// another quote or an escape, and tuples of 8 and 9 fields (the most the fast path takes, and one
// more), every key and data element is the text Python's repr gives it.
TEST(CompileModel, TupleKeysAndTupleDataAreWrittenAsPythonsRepr) {
  struct Field {
    std::string text;
    int64_t whole;
    double real;
  };
  const std::vector<Field> fields = {
      {"p", 1, 2.5},
      {"it's", -3, 1e20},
      {"a\\b", 0, 0.1},
      {"caf\xc3\xa9", 123456789012345678, 1e15},
      {"say \"hi\"", -922337203685477580, -0.0},
      {std::string(46, 'm'), 42, 1e16},
      {std::string(47, 'n'), 7, 5e-324},
      {std::string(60, 'o'), 8, 999999999999999.0},
      {"q", 9, -1.5e-7},
  };
  auto dat_text = [](const std::string& t) {
    std::string out = "\"";
    for (char ch : t) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    return out + "\"";
  };
  auto joined = [](const std::vector<std::string>& parts) {
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) out += (k ? ", " : "") + parts[k];
    return out;
  };
  // Data text, the data line's elements and the column keys of each set.
  std::string data;
  std::vector<std::string> keys;
  std::vector<std::string> lines[3];
  const char* const sets[] = {"Ts", "Vs", "Ws"};
  const char* const vars[] = {"z", "u", "v"};
  for (int s = 0; s < 3; ++s) {
    std::vector<std::string> elements;
    for (const Field& f : fields) {
      std::vector<std::string> dat, repr;
      if (s == 0) {
        dat = {dat_text(f.text), std::to_string(f.whole), tessel::float_repr(f.real)};
        repr = {tessel::str_repr(f.text), dat[1], dat[2]};
      } else {
        for (int j = 0; j < 7 + s; ++j) dat.push_back(std::to_string(f.whole + j));
        repr = dat;
      }
      elements.push_back("<" + joined(dat) + ">");
      lines[s].push_back("[" + joined(repr) + "]");
      keys.push_back(tessel::str_repr(std::string(vars[s]) + "[(" + joined(repr) + ")]"));
    }
    data += std::string(sets[s]) + " = {" + joined(elements) + "};\n";
  }
  const std::string model =
      "tuple T { string a; int b; float c; }\n"
      "tuple V { int v1; int v2; int v3; int v4; int v5; int v6; int v7; int v8; }\n"
      "tuple W { int w1; int w2; int w3; int w4; int w5; int w6; int w7; int w8; int w9; }\n"
      "{T} Ts = ...;\n{V} Vs = ...;\n{W} Ws = ...;\n"
      "dvar float+ z[Ts];\ndvar float+ u[Vs];\ndvar float+ v[Ws];\n"
      "minimize sum(t in Ts) z[t] + sum(t in Vs) u[t] + sum(t in Ws) v[t];\n"
      "subject to {\n  forall(t in Ts) z[t] >= 1;\n  forall(t in Vs) u[t] >= 1;\n  forall(t in Ws) v[t] >= 1;\n}\n";
  const std::string code = OPLCompiler().compile_model(model, data, "scipy").code;
  EXPECT_EQ(script_list(code, "var_names"), keys);
  for (int s = 0; s < 3; ++s)
    EXPECT_NE(code.find("\n" + std::string(sets[s]) + " = [" + joined(lines[s]) + "]\n"), std::string::npos)
        << sets[s] << "\n" << code.substr(0, 6000);
}

// Column keys of a name and a number (a dvar over a range, the lowering's flag, side and truth
// columns) beside columns declared with keys of the same form: every key names one column, a
// family's key that another declaration holds takes its bracket spelling, the lowering's keys
// pass over the declared ones, and references reach the columns their declarations make.
TEST(CompileModel, NumberedColumnKeysBesideDeclaredKeysOfTheirForm) {
  // "implication_flag_cK" and its two side columns per row of an "==" antecedent over 1..20; the
  // numbers in skip are taken by declared columns and passed over.
  auto flags_and_sides = [](std::set<int> skip_flags, std::set<int> skip_sides) {
    std::string out;
    int f = 0, s = 0;
    for (int i = 0; i < 20; ++i) {
      while (skip_flags.count(f)) ++f;
      out += ", 'implication_flag_c" + std::to_string(f++) + "'";
      for (int k = 0; k < 2; ++k) {
        while (skip_sides.count(s)) ++s;
        out += ", 'implication_side_" + std::to_string(s++) + "'";
      }
    }
    return out;
  };
  auto block = [](const std::string& name) {
    std::string out;
    for (int i = 1; i <= 20; ++i) out += ", '" + name + "_" + std::to_string(i) + "'";
    return out;
  };
  const std::string equal_antecedents =
      "range I = 1..20;\ndvar int+ x[I];\ndvar boolean y[I];\nmaximize sum(i in I) y[i]%s;\n"
      "subject to {\n  forall(i in I) (x[i] == 2) => (y[i] == 1);\n  forall(i in I) x[i] <= 3;\n}\n";
  auto with = [&](const std::string& decls, const std::string& objective) {
    std::string m = equal_antecedents;
    m.replace(m.find("%s"), 2, objective);
    return decls + m;
  };
  struct Case {
    const char* name;
    std::string model;
    std::vector<std::string> lines;  // lines of the script
    std::string error;               // or a part of the message
  };
  const std::vector<Case> cases = {
      {"declared flag key",
       "dvar boolean implication_flag_c1;\nrange I = 1..3;\ndvar int+ x[I];\ndvar boolean y[I];\n"
       "maximize sum(i in I) x[i] - implication_flag_c1;\n"
       "subject to {\n  forall(i in I) x[i] <= 4;\n  forall(i in I) (x[i] >= 1) => (y[i] == 1);\n}\n",
       {"var_names = ['implication_flag_c1', 'x_1', 'x_2', 'x_3', 'y_1', 'y_2', 'y_3', 'implication_flag_c0', "
        "'implication_flag_c2', 'implication_flag_c3']",
        "A_ub_cols = [1, 2, 3, 1, 7, 1, 7, 4, 7, 2, 8, 2, 8, 5, 8, 3, 9, 3, 9, 6, 9]"},
       ""},
      // A scalar's name that spells a key of a family keeps its own column: the family's column
      // takes its bracket spelling, whichever is declared first, and each reference reaches its own.
      {"scalar key, then the range",
       "dvar int x_2;\ndvar int x[1..3];\nminimize x_2 + x[2];\nsubject to { x_2 >= 1; x[2] >= 2; x[3] <= x_2; }\n",
       {"var_names = ['x_2', 'x_1', 'x[2]', 'x_3']", "A_ub_cols = [0, 2, 0, 3]", "b_ub = [-1.0, -2.0, 0.0]"},
       ""},
      {"range, then the scalar key",
       "dvar int x[1..3];\ndvar int x_2;\nminimize x_2 + x[2];\nsubject to { x_2 >= 1; x[2] >= 2; x[3] <= x_2; }\n",
       {"var_names = ['x_1', 'x[2]', 'x_3', 'x_2']", "A_ub_cols = [3, 1, 2, 3]", "b_ub = [-1.0, -2.0, 0.0]"},
       ""},
      {"scalar key past the range",
       "dvar int x[1..3];\ndvar int x_7;\nminimize x_7 + x[2];\nsubject to { x_7 >= 1; x[2] >= 2; x[3] <= x_7; }\n",
       {"var_names = ['x_1', 'x_2', 'x_3', 'x_7']", "A_ub_cols = [3, 1, 2, 3]", "b_ub = [-1.0, -2.0, 0.0]"},
       ""},
      {"negative numbers",
       "range R = -2..2;\ndvar int x[R];\ndvar boolean b[R];\nminimize sum(r in R) x[r];\nsubject to {\n"
       "  x[-1] >= 1;\n  forall(r in R) x[r] >= -3;\n  forall(r in R) (x[r] >= 0) => (b[r] == 1);\n"
       "  forall(r in R : r >= 0) x[r] + x[r - 2] <= 5;\n}\n",
       {"var_names = ['x_-2', 'x_-1', 'x_0', 'x_1', 'x_2', 'b_-2', 'b_-1', 'b_0', 'b_1', 'b_2', 'implication_flag_c0', "
        "'implication_flag_c1', 'implication_flag_c2', 'implication_flag_c3', 'implication_flag_c4']",
        "A_ub_cols = [1, 0, 1, 2, 3, 4, 0, 10, 0, 10, 5, 10, 1, 1, 11, 6, 11, 2, 12, 2, 12, 7, 12, 3, 13, 3, 13, 8, 13, "
        "4, 14, 4, 14, 9, 14, 0, 2, 1, 3, 2, 4]"},
       ""},
      {"declared truth key",
       "dvar boolean cmp_flag_1;\nrange I = 1..3;\nrange J = 1..2;\ndvar int+ x[I][J];\n"
       "minimize sum(i in I, j in J) x[i][j] + cmp_flag_1;\nsubject to {\n"
       "  forall(i in I) sum(j in J) (x[i][j] >= 1) <= 1;\n  forall(i in I, j in J) x[i][j] <= 2;\n}\n",
       {"var_names = ['cmp_flag_1', 'x_1_1', 'x_1_2', 'x_2_1', 'x_2_2', 'x_3_1', 'x_3_2', 'cmp_flag_0', 'cmp_flag_2', "
        "'cmp_flag_3', 'cmp_flag_4', 'cmp_flag_5', 'cmp_flag_6']",
        "A_ub_cols = [1, 7, 1, 7, 2, 8, 2, 8, 7, 8, 3, 9, 3, 9, 4, 10, 4, 10, 9, 10, 5, 11, 5, 11, 6, 12, 6, 12, 11, 12, "
        "1, 2, 3, 4, 5, 6]"},
       ""},
      {"flags between side columns",
       with("", ""),
       {"var_names = [" + block("x").substr(2) + block("y") + flags_and_sides({}, {}) + "]"},
       ""},
      {"flags and sides between declared keys",
       with("dvar boolean implication_flag_c5;\ndvar boolean implication_side_3;\n",
            " - implication_flag_c5 - implication_side_3"),
       {"var_names = ['implication_flag_c5', 'implication_side_3'" + block("x") + block("y") +
        flags_and_sides({5}, {3}) + "]"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      const std::string err = error_of([&] { OPLCompiler().compile_model(c.model, std::nullopt, "scipy"); });
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      continue;
    }
    const std::string code = OPLCompiler().compile_model(c.model, std::nullopt, "scipy").code;
    for (const std::string& l : c.lines) EXPECT_NE(code.find("\n" + l + "\n"), std::string::npos) << l << "\n" << code;
  }
}

// The file path writes the script in pieces as it goes: together they are the whole script.
TEST(CompileModel, AScriptWrittenInPiecesIsTheWholeScript) {
  const std::string model =
      "range I = 1..150000;\ndvar float+ x[I];\nminimize sum(i in I) (i / 7) * x[i];\n"
      "subject to {\n  forall(i in I : i >= 2) x[i] + x[i - 1] >= 1.5;\n}\n";
  const std::string whole = OPLCompiler().compile_model(model, std::nullopt, "scipy").code;
  std::vector<std::string> pieces;
  OPLCompiler().compile_model_to(model, std::nullopt, "scipy", [&](std::string& piece) {
    pieces.push_back(piece);
    piece.clear();
  });
  EXPECT_GT(pieces.size(), 2u);
  std::string joined;
  for (const std::string& p : pieces) joined += p;
  EXPECT_EQ(joined.size(), whole.size());
  EXPECT_TRUE(joined == whole);
}

TEST(CompileModel, LoopsPastTheIterationLimitAreRefusedWithTheirLine) {
  const std::string head = "int n = 20000;\ndvar float+ x;\nminimize x;\nsubject to {\n";
  const std::pair<std::string, std::string> cases[] = {
      {"  x >= sum(i in 1..4294967296 : i <= 5) i;\n}\n", "4294967296"},
      {"  forall(i in 1..300000000 : i <= 2) x >= i;\n}\n", "300000000"},
      {"  x >= sum(i in 1..n, j in 1..n : i + j <= 3) 1;\n}\n", "400000000"},
      {"  forall(i in 1..n, j in 1..n : i == j && i <= 2) x >= i + j;\n}\n", "400000000"},
  };
  for (const auto& [rows, count] : cases) {
    try {
      OPLCompiler().compile_model(head + rows, std::nullopt, "scipy");
      ADD_FAILURE() << rows;
    } catch (const tessel::SemanticError& e) {
      EXPECT_EQ(e.message(), "A sum or forall would run " + count +
                                 " times, more than the 100000000 iterations that a model may have.") << rows;
      EXPECT_EQ(e.lineno(), Value(5)) << rows;
    }
  }
  // At the limit and below, a loop compiles as ever.
  EXPECT_NO_THROW(OPLCompiler().compile_model(head + "  x >= sum(i in 1..100 : i <= 5) i;\n}\n", std::nullopt, "scipy"));
}

// The limit counts work: the iterations of a loop times those of every loop around it, with a
// decision expression counted where it is read, before any of it is done (the end-to-end tests
// run the Gurobi back end on the same rule).
TEST(CompileModel, NestedLoopsAreCountedTogether) {
  struct Case {
    std::string model, data, count;
    int line;
  };
  const std::string x = "dvar float+ x;\ndvar float+ y[1..10];\nmaximize x;\n";
  const Case cases[] = {
      {x + "subject to {\n  x <= sum(i in 1..100000) sum(j in 1..100000 : j <= 1) 1;\n}\n", "", "10000000000", 5},
      {x + "subject to {\n  forall(i in 1..100000) x <= sum(j in 1..100000 : j <= 1) j;\n}\n", "", "10000000000", 5},
      {x + "subject to {\n  forall(i in 1..1000)\n    forall(j in 1..1000)\n      x <= sum(k in 1..1000) k;\n}\n", "",
       "1000000000", 5},
      // sizes from the data file: a range, a set and a scalar
      {"int n = ...;\nrange R = 1..n;\n{int} S = ...;\n" + x +
           "subject to {\n  forall(i in R, s in S) x <= sum(j in 1..n) j;\n}\n",
       "n = 20000;\nS = {1, 2, 3};\n", "1200000000", 8},
      {"int n = ...;\nrange R = ...;\n" + x + "subject to {\n  forall(i in R) x <= sum(j in 1..n) j;\n}\n",
       "n = 100000;\nR = 1..5000;\n", "500000000", 7},
      // a decision expression read inside a loop, scalar and indexed
      {"dexpr float e = sum(i in 1..100000) i * x;\n" + x + "subject to {\n  forall(j in 1..100000) e <= j;\n}\n", "",
       "10000000000", 6},
      {"dexpr float e[k in 1..10] = sum(i in 1..100000) k * i * x;\n" + x +
           "subject to {\n  x <= sum(j in 1..10000) e[1];\n}\n",
       "", "1000000000", 6},
      // in the objective
      {"dvar float+ x;\nmaximize sum(i in 1..100000, j in 1..100000) x;\nsubject to {\n  x <= 1;\n}\n", "",
       "10000000000", 0},
      // a range whose bounds read the loops around it, counted over their values
      {x + "subject to {\n  x <= sum(i in 1..100000) sum(j in 1..i : j <= 1) 1;\n}\n", "", "5000050000", 5},
      {x + "subject to {\n  forall(i in 1..100000) forall(j in i..100000 : j <= i) x <= j;\n}\n", "", "5000050000",
       5},
      {"int n = 100000;\n" + x + "subject to {\n  x <= sum(i in 1..n) sum(j in 1..n*i/i : j <= 1) 1;\n}\n", "",
       "10000000000", 6},
      {"dvar float+ z[1..20000];\n" + x + "subject to {\n  forall(i in 1..20000) forall(j in 1..i) z[i] + z[j] <= 1;\n}\n",
       "", "200010000", 6},
      {x + "subject to {\n  forall(i in 1..1000, j in i..1000) x <= sum(k in j-i..j+i) k;\n}\n", "", "1001500500", 5},
      {"{int} S = ...;\n" + x + "subject to {\n  forall(s in S) x <= sum(j in 1..s) j;\n}\n",
       "S = {3, 200000000};\n", "200000003", 6},
      {x + "subject to {\n  x <= sum(i in 1..20000) sum(j in 1..maxl(i, 20000 - i)) 1;\n}\n", "", "300000000", 5},
  };
  for (const Case& c : cases) {
    for (const char* solver : {"scipy"}) {
      try {
        OPLCompiler().compile_model(c.model, c.data.empty() ? std::nullopt : std::optional<std::string>(c.data), solver);
        ADD_FAILURE() << c.model << solver;
      } catch (const tessel::SemanticError& e) {
        EXPECT_EQ(e.message(), "A sum or forall would run " + c.count +
                                   " times, more than the 100000000 iterations that a model may have.")
            << c.model << solver;
        EXPECT_EQ(e.lineno(), c.line ? Value(c.line) : Value()) << c.model << solver;
      }
    }
  }
  // Balance rows over a set of arcs filtered by the node of the loop around them: the SciPy back
  // end looks the arcs up by node, so 10,001 nodes by 10,001 arcs is not 10^8 of work there.
  {
    std::string nodes, arcs;
    for (int i = 1; i <= 10001; ++i) {
      nodes += (i > 1 ? ", " : "") + std::to_string(i);
      arcs += (i > 1 ? ", <" : "<") + std::to_string(i) + ", " + std::to_string(i % 10001 + 1) + ">";
    }
    const std::string head = "tuple Arc { int from; int to; }\n{int} Nodes = ...;\n{Arc} Arcs = ...;\n"
                             "dvar float+ flow[Arcs];\nminimize sum(a in Arcs) flow[a];\nsubject to {\n";
    const std::string data = "Nodes = {" + nodes + "};\nArcs = {" + arcs + "};\n";
    EXPECT_NO_THROW(OPLCompiler().compile_model(
        head + "  forall(n in Nodes) sum(a in Arcs : a.from == n) flow[a] - sum(a in Arcs : a.to == n) flow[a] >= 0;\n}\n",
        data, "scipy"));
    EXPECT_THROW(OPLCompiler().compile_model(head + "  forall(n in Nodes) sum(a in Arcs : a.from <= n) flow[a] >= 0;\n}\n",
                                             data, "scipy"),
                 tessel::SemanticError);
  }
  // Below the limit, and where an inner domain follows the loop around it, the loops compile.
  for (const char* rows : {"  forall(i in 1..100) x <= sum(j in 1..100, k in 1..100) j * k;\n",
                           "  x <= sum(i in 1..100000) sum(j in i..i) y[1];\n",
                           "  forall(i in 1..100000) x <= sum(j in i-1..i+1 : j >= 1) j;\n",
                           "  x <= sum(i in 1..300) sum(j in 1..i) 1;\n"}) {
    EXPECT_NO_THROW(OPLCompiler().compile_model(x + "subject to {\n" + rows + "}\n", std::nullopt, "scipy")) << rows;
  }
}

// The limit holds for the model in all, not for each statement: many loops each under it are
// refused at the statement that passes it.
TEST(CompileModel, TheIterationLimitIsTheModelsTotal) {
  const std::string head = "int n = 30000000;\ndvar float+ x;\ndexpr float e = sum(i in 1..n) x;\nmaximize x;\n";
  const std::pair<std::string, int> cases[] = {
      {"subject to {\n  c1: x <= sum(i in 1..n : i <= 1) 1;\n  c2: x <= sum(i in 1..n : i <= 1) 1;\n"
       "  c3: x <= sum(i in 1..n : i <= 1) 1;\n  c4: x <= sum(i in 1..n : i <= 1) 1;\n}\n",
       9},
      {"subject to {\n  c1: x <= sum(i in 1..n : i <= 1) 1;\n  forall(j in 1..2) x <= e + j;\n  x <= e;\n}\n", 8},
  };
  for (const auto& [rows, line] : cases) {
    try {
      OPLCompiler().compile_model(head + rows, std::nullopt, "scipy");
      ADD_FAILURE() << rows;
    } catch (const tessel::SemanticError& e) {
      EXPECT_EQ(e.message().substr(0, 44), "The sums and foralls of the model would run ") << rows;
      EXPECT_NE(e.message().find(" times in all, more than the 100000000 iterations that a model may have."),
                std::string::npos)
          << e.message();
      EXPECT_EQ(e.lineno(), Value(line)) << rows;
    }
  }
}

// A number beyond the largest real is refused in the model as in the data, with its line: a
// literal, an inline value, and arithmetic on constants that comes to infinity.
TEST(CompileModel, NumbersOutOfRangeAreRefusedWithTheirLine) {
  const std::string x = "dvar float+ x;\nmaximize x;\n";
  struct Case {
    std::string model, data, message;
    int line;
  };
  const std::string literal = "Syntax error at or near token '1e400': number out of range";
  const std::string arithmetic = "number out of range: arithmetic on constants here comes to infinity";
  const Case cases[] = {
      {x + "subject to {\n  x <= 1e400;\n}\n", "", literal, 4},
      {"dvar float+ x;\nmaximize x + 1e400;\nsubject to {\n  x <= 1;\n}\n", "", literal, 2},
      {"float n = 1e400;\n" + x + "subject to {\n  x <= n;\n}\n", "", literal, 1},
      {"float n = 1e308 * 10;\n" + x + "subject to {\n  x <= n;\n}\n", "",
       "number out of range: the value of n is beyond the largest real", 1},
      {x + "subject to {\n  x <= 1;\n  x <= 1e308 * 10;\n}\n", "", arithmetic, 5},
      {x + "subject to {\n  forall(i in 1..2)\n    x <= -(1e308 / 1e-10) * i;\n}\n", "", arithmetic, 5},
      {"float big = ...;\n" + x + "subject to {\n  x <= big * big;\n}\n", "big = 1e200;\n", arithmetic, 5},
      {"float big = ...;\n" + x + "subject to {\n  x <= big;\n}\n", "big = 1e400;\n",
       "Syntax error in .dat file at or near token '1e400': number out of range", 1},
      // constants summed along + and - beside a variable, in the objective and in a row
      {"dvar float+ x;\nmaximize x + 1.7976931348623157e308 + 1e308;\nsubject to { x <= 1; }\n", "", arithmetic, 2},
      {x + "subject to {\n  x - 1e308 <= -1e308 - 1e308;\n}\n", "", arithmetic, 4},
      // data multiplied or summed past the largest real where the loops read them
      {"float c[1..2] = ...;\ndvar float+ y[1..2];\nmaximize sum(i in 1..2) c[i] * c[i] * y[i];\n"
       "subject to { forall(i in 1..2) y[i] <= 1; }\n", "c = [1e200, 1];\n", arithmetic, 3},
      {"float c[1..2] = ...;\n" + x + "subject to {\n  forall(i in 1..2)\n    c[i] * 1e200 * x <= 1;\n}\n",
       "c = [1, 1e200];\n", arithmetic, 6},
      {"float c[1..2] = ...;\n" + x + "subject to {\n  x <= sum(i in 1..2) c[i];\n}\n", "c = [1.7e308, 1.7e308];\n",
       arithmetic, 5},
      {"float c[1..2] = ...;\n" + x + "subject to {\n  x <= c[1] + c[2];\n}\n", "c = [1.7e308, 1.7e308];\n",
       arithmetic, 5},
  };
  for (const Case& c : cases) {
    try {
      OPLCompiler().compile_model(c.model, c.data.empty() ? std::nullopt : std::optional<std::string>(c.data), "scipy");
      ADD_FAILURE() << c.model;
    } catch (const tessel::SemanticError& e) {
      EXPECT_EQ(e.message().substr(0, c.message.size()), c.message) << c.model;
      EXPECT_EQ(e.lineno(), Value(c.line)) << c.model;
    }
  }
  // Models with no declarations at all pass the check (the soak's empty model once crashed it).
  for (const char* text : {"", "maximize 1e308 * 1.5;\n"}) {
    try {
      OPLCompiler().compile_model(text, std::nullopt, "scipy");
    } catch (const std::exception&) {
    }
  }
  // The largest reals, the smallest, and a number that underflows to 0 are numbers still.
  for (const char* row : {"x <= 1.7976931348623157e308;", "x >= -1e308 * 1.5;", "x >= 1e-400;", "x <= 1e300 * 1e8;",
                          "x <= 1e308 + 7e307;", "x - 1e308 <= -1e308 + 1;"})
    EXPECT_NO_THROW(OPLCompiler().compile_model(x + "subject to {\n  " + row + "\n}\n", std::nullopt, "scipy"))
        << row;
  EXPECT_NO_THROW(OPLCompiler().compile_model(
      "float c[1..2] = ...;\n" + x + "subject to {\n  forall(i in 2..2) c[i] * c[i] * x <= 1;\n}\n",
      std::optional<std::string>("c = [1e200, 1];\n"), "scipy"));
}

TEST(TextIO, ReadsAsPythonDoes) {
  fs::path dir = fresh_dir("read");
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;  // text, or the error
  };
  const Case cases[] = {
      {"crlf", "a\r\nb\r\n", "a\nb\n"},
      {"lone cr", "a\rb\r\r\n", "a\nb\n\n"},
      {"bom kept", "\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      {"empty", "", ""},
      {"start byte", "ab\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"continuation", "a\xe4" "b", "'utf-8' codec can't decode byte 0xe4 in position 1: invalid continuation byte"},
      {"continuation 2", "a\xe4\xb8" "b",
       "'utf-8' codec can't decode bytes in position 1-2: invalid continuation byte"},
      {"truncated", "a\xe4\xb8", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
      {"truncated 1", "\xe4", "'utf-8' codec can't decode byte 0xe4 in position 0: unexpected end of data"},
      {"surrogate", "\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"overlong", "\xc0\x80", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
  };
  for (const Case& c : cases) {
    fs::path p = dir / "f.txt";
    write_file(p, c.bytes);
    std::string got;
    try {
      got = read_text(p.string());
    } catch (const tessel::ValueError& e) {
      got = e.str();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  EXPECT_EQ(error_of([&] { read_text(dir.string()); }), "[Errno 21] Is a directory: '" + dir.string() + "'");
}

// Nothing but a regular file is read: a FIFO would block, a device never end.
TEST(TextIO, RefusesWhatIsNotARegularFile) {
  fs::path dir = fresh_dir("special");
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(dir / "loop", dir / "loop");
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "Not a regular file: '" + fifo + "'"},
      {"/dev/zero", "Not a regular file: '/dev/zero'"},
      {(dir / "loop").string(), "[Errno 40] Too many levels of symbolic links: '" + (dir / "loop").string() + "'"},
      // Made up by the kernel as they are read: an environment with its keys, a setting.
      {"/proc/self/environ", "Not a regular file: '/proc/self/environ'"},
      {"/sys/kernel/mm/transparent_hugepage/enabled", "Not a regular file: '/sys/kernel/mm/transparent_hugepage/enabled'"},
      {(dir / "pipe").string() + std::string("\0.txt", 5), "embedded null byte"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(error_of([&] { read_text(path); }), expected) << path;
  write_file(dir / "bad.dat", "ab\xff");
  EXPECT_EQ(error_of([&] { read_input((dir / "bad.dat").string(), "data"); }),
            "data file '" + (dir / "bad.dat").string() +
                "': 'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
}

TEST(TextIO, WritesExactlyAndReplaces) {
  fs::path dir = fresh_dir("write");
  fs::path p = dir / "out.json";
  write_text(p.string(), "{\n  \"a\": 1\n}");
  EXPECT_EQ(read_file(p), "{\n  \"a\": 1\n}");
  ::chmod(p.c_str(), 0640);
  write_text(p.string(), "x");
  EXPECT_EQ(read_file(p), "x");
  struct stat st{};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A link keeps pointing at the file that it names.
  fs::create_symlink(p, dir / "link");
  write_text((dir / "link").string(), "y");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(p), "y");
  EXPECT_EQ(error_of([&] { write_text((dir / "no" / "x").string(), "z"); }),
            "[Errno 2] No such file or directory: '" + (dir / "no" / "x").string() + "'");
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir)) entries += e.path().filename().string().starts_with(".") ? 100 : 1;
  EXPECT_EQ(entries, 2u) << "temporary file left behind";
}

// Links are written through to their targets and never replaced; what is not a regular file is
// written as it is; nothing is renamed over a path that is not a regular file.
TEST(TextIO, WritesThroughLinksAndNeverReplacesWhatIsNotARegularFile) {
  fs::path dir = fresh_dir("links");
  fs::create_directories(dir / "sub");
  write_file(dir / "sub" / "target", "old");
  struct Case {
    const char* name;
    std::string link;     // made to point at `to`
    std::string to;
    std::string error;    // how the error ends ("" when the write succeeds)
    std::string written;  // the file that then holds the text ("" when none)
  };
  const std::string d = dir.string();
  const Case cases[] = {
      {"to a file", d + "/l1", "sub/target", "", d + "/sub/target"},
      {"chain", d + "/l2", d + "/l1", "", d + "/sub/target"},
      {"dangling in a folder", d + "/l3", "sub/new", "", d + "/sub/new"},
      {"dangling, no folder", d + "/l4", d + "/missing/new", "[Errno 2] No such file or directory: '" + d + "/l4'", ""},
      // As /dev/stdout is when standard output is closed: the folder takes no files.
      {"closed descriptor", d + "/l5", "/proc/self/fd/987", "'" + d + "/l5'", ""},
      {"loop", d + "/l6", d + "/l6", "[Errno 40] Too many levels of symbolic links: '" + d + "/l6'", ""},
      {"device", d + "/l7", "/dev/null", "", ""},
  };
  for (const Case& c : cases) {
    fs::create_symlink(c.to, c.link);
    const std::string err = error_of([&] { write_text(c.link, "new text"); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no error>") << c.name;
    } else {
      EXPECT_TRUE(err.starts_with("[Errno") && err.ends_with(c.error)) << c.name << ": " << err;
    }
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.name << ": the link was replaced";
    EXPECT_EQ(fs::read_symlink(c.link), c.to) << c.name;
    if (!c.written.empty()) {
      EXPECT_EQ(read_file(c.written), "new text") << c.name;
    }
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  write_text("/dev/null", "x");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(error_of([&] { write_text((dir / "sub").string(), "x"); }), "[Errno 21] Is a directory: '" + d + "/sub'");
  for (auto& e : fs::directory_iterator(dir / "sub"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "temporary file left behind";
}

// A write that fails (here: the file size limit, as a full disk would) leaves the old file whole.
TEST(TextIO, AFailedWriteLeavesTheOldFileWhole) {
  fs::path dir = fresh_dir("full");
  const fs::path p = dir / "out.json";
  write_file(p, "complete old text");
  struct rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const std::string err = error_of([&] { write_text(p.string(), std::string(10000, 'x')); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, "[Errno 27] File too large: '" + p.string() + "'");
  EXPECT_EQ(read_file(p), "complete old text");
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir)) entries += 1 + (e.path() != p);
  EXPECT_EQ(entries, 1u) << "temporary file left behind";
}

TEST(Runner, IsEmbedded) { EXPECT_NE(runner_source().find("results_container"), std::string_view::npos); }

// Rows of a forall that bound one column each become its bounds: a number on either side, a
// datum, an equation under a filter, an int column's bound cut to a whole number.
TEST(CompileModel, ForallRowsOfOneColumnTightenItsBounds) {
  const std::string model =
      "int n = ...;\nrange I = 1..n;\nfloat cap[I] = ...;\n"
      "dvar float+ v[I];\ndvar float w[I];\ndvar int u[I];\n"
      "maximize sum(i in I) (v[i] + w[i] + u[i]);\n"
      "subject to {\n"
      "  forall(i in I) 5 >= v[i];\n"
      "  forall(i in I) v[i] <= cap[i];\n"
      "  forall(i in I : i != 2) w[i] == i;\n"
      "  forall(i in I) cap[i] >= u[i];\n"
      "  forall(i in I) u[i] >= -i;\n"
      "}\n";
  const std::string code = OPLCompiler().compile_model(model, "n = 3;\ncap = [7, 2.5, 4];\n", "scipy").code;
  const size_t at = code.find("\nbounds = ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(code.substr(at + 1, code.find('\n', at + 1) - at - 1),
            "bounds = [[0, 5.0], [0, 2.5], [0, 4.0], [1.0, 1.0], [None, None], [3.0, 3.0], [-1.0, 7.0], [-2.0, 2.0], "
            "[-3.0, 4.0]]");
}

// Every truth column has its comment line, each a line of its own in the order the columns are
// made, however long the run of them (thousands of comparisons in one loop, a count outside the
// loops, strict comparisons with two columns each) and whatever statement comes after it.
TEST(CompileModel, EveryTruthColumnHasItsOwnCommentLine) {
  struct Case {
    std::string constraints;
    std::vector<std::pair<std::string, size_t>> runs;  // comment text and how often in a row, in turn
    size_t total;                                      // comment lines in all
  };
  const std::string head =
      "range I = 1..3000;\ndvar int+ x[I];\ndvar float+ y[I];\nmaximize sum(i in I) (x[i] + y[i]);\n"
      "subject to {\n  forall(i in I) { x[i] <= 3; y[i] <= 3; }\n";
  const std::vector<Case> cases = {
      {"  forall(i in I) sum(j in 1..1) (x[i] >= 1) <= 0;\n", {{">=", 3000}}, 3000},
      {"  sum(i in I) (y[i] >= 1) <= 5;\n", {{">=", 3000}}, 3000},
      {"  forall(i in I) sum(j in 1..1) (x[i] < 2) >= 1;\n", {{">=", 1}, {"<", 1}}, 6000},
      {"  sum(i in I) (y[i] > 1) <= 5;\n", {{"<=", 1}, {">", 1}}, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constraints);
    const std::string code = OPLCompiler().compile_model(head + c.constraints + "}\n", std::nullopt, "scipy").code;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; at <= code.size(); at = nl + 1) {
      nl = code.find('\n', at);
      if (nl == std::string::npos) nl = code.size();
      lines.push_back(code.substr(at, nl - at));
    }
    size_t first = 0;
    while (first < lines.size() && !lines[first].starts_with("# comparison truth var")) ++first;
    ASSERT_LT(first, lines.size());
    // The runs repeat in turn (one column after another) until the comments end.
    size_t k = first, expected = 0;
    for (size_t turn = 0; k < lines.size() && lines[k].starts_with("# comparison truth var"); ++turn)
      for (const auto& [op, times] : c.runs)
        for (size_t t = 0; t < times; ++t, ++k, ++expected)
          ASSERT_EQ(lines.at(k), "# comparison truth var for " + op) << "line " << k;
    EXPECT_EQ(expected, c.total);
    ASSERT_LT(k, lines.size());
    EXPECT_EQ(lines[k], "from scipy.sparse import csr_matrix");
    for (size_t j = k; j < lines.size(); ++j) EXPECT_EQ(lines[j].find("truth var"), std::string::npos) << lines[j];
  }
}

TEST(CompileModel, ParsesAndGeneratesWhenTheBackEndIsBuilt) {
  ASSERT_TRUE(has_code_generator("scipy")) << "the SciPy back end is part of this build";
  CompileResult r = OPLCompiler().compile_model("dvar float+ x;\nminimize x;\nsubject to { x >= 2; }\n", "  \n",
                                                "scipy");
  EXPECT_TRUE(r.ast.is_dict());
  EXPECT_TRUE(r.data_dict.is_dict());
  EXPECT_EQ(r.data_dict.size(), 0u);
  ASSERT_FALSE(r.code.empty());
  std::string last = r.code.substr(r.code.find_last_of('\n', r.code.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("results_container['scipy_output'] = ")) << last;
  // The whole road: files, parse, generate, run.
  fs::path dir = fresh_dir("road");
  write_file(dir / "m.mod", "dvar float+ x;\nminimize 3 * x;\nsubject to { x >= 2; }\n");
  Value record = solve((dir / "m.mod").string(), std::nullopt, "scipy", quick());
  EXPECT_EQ(record.at("status"), Value("OPTIMAL"));
  EXPECT_EQ(record.at("objective_value").as_float(), 6.0);
  // Model faults arrive as SemanticError with their line.
  try {
    OPLCompiler().compile_model("dvar float x;\nminimize x +;\n", std::nullopt, "scipy");
    ADD_FAILURE() << "no error";
  } catch (const tessel::SemanticError& e) {
    EXPECT_EQ(e.lineno(), Value(2));
  }
}
