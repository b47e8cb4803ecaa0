// The model's names and key texts through the `tessel` command on both back ends: names that
// Python or the generated scripts use themselves, members that hold the solver names' separator,
// brackets, quotes or text outside ASCII, and a model beyond the size-limited licence.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"
#include "tests/gurobi_runtime.h"

namespace {

namespace ts = tessel::testing_support;
using tessel::Value;

// A folder of this test's own, removed when the test ends.
struct Folder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tessel_names_" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() { std::filesystem::remove_all(path); }
};

struct Solved {
  ts::ProcResult result;
  Value record;  // the JSON record, None when the run failed
};

Solved solve(const std::string& model, const std::string& data, const std::string& solver) {
  std::vector<std::string> args = {TESSEL_BINARY, "solve", model};
  if (!data.empty()) args.push_back(data);
  args.insert(args.end(), {"--solver", solver});
  Solved s;
  s.result = solver == "gurobi" ? ts::run_on_gurobipy("names", args).result : ts::run_process(args);
  if (s.result.code == 0) s.record = tessel::json::loads(s.result.out);
  return s;
}

std::vector<std::string> script_names() {
  std::istringstream in(ts::read_fixture("tests/fixtures/gurobi_names/script_names.txt"));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.push_back(line);
  return names;
}

// One model that gives every name one role, the role moving on by `shift`: an indexed
// parameter, a variable family, a loop variable of a forall and a sum, a set of texts over which
// a family runs, a scalar in an implication and a count, a range with a logical constraint over
// its family. The optimum is known by construction.
struct NamedModel {
  std::string text;
  double optimum = 0;
};

NamedModel model_with_names(const std::vector<std::string>& names, size_t shift) {
  std::string decls = "dvar float+ y[1..2];\ndvar int+ z[1..2];\n";
  std::string objective = "y[1] + y[2] + z[1] + z[2]";
  std::string rows = "forall(k in 1..2) y[k] >= k;\nforall(k in 1..2) z[k] <= 10;\nforall(k in 1..2) y[k] <= 1000;\n";
  double optimum = 3;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    const std::string w = std::to_string(i % 5 + 1), own = "w" + std::to_string(i);
    switch ((i + shift) % 6) {
      case 0:
        decls += "float " + n + "[1..2] = [" + w + ", " + w + " + 1];\n";
        rows += "y[1] + y[2] >= " + n + "[1] + " + n + "[2] - 100;\n";
        break;
      case 1:
        decls += "dvar float+ " + n + "[1..2];\n";
        objective += " + sum(k in 1..2) " + n + "[k]";
        rows += "forall(k in 1..2) " + n + "[k] >= " + w + " * k;\n";
        optimum += 3.0 * static_cast<double>(i % 5 + 1);
        break;
      case 2:
        rows += "forall(" + n + " in 1..2) y[" + n + "] >= " + n + " - 1;\n";
        rows += "y[1] >= sum(" + n + " in 1..2) (" + n + " - 1) - 1;\n";
        break;
      case 3:
        decls += "{string} " + n + " = {\"a\", \"b\"};\ndvar float+ " + own + "[" + n + "];\n";
        objective += " + sum(s in " + n + ") " + own + "[s]";
        rows += "forall(s in " + n + ") " + own + "[s] >= 1;\n";
        optimum += 2;
        break;
      case 4:
        decls += "int " + n + " = " + w + ";\n";
        rows += "(y[1] >= " + n + " + 10) => (z[1] >= 1);\nsum(k in 1..2) (z[k] >= " + n + ") >= 0;\n";
        break;
      default:
        decls += "range " + n + " = 1..2;\ndvar boolean " + own + "[" + n + "];\n";
        objective += " + sum(k in " + n + ") " + own + "[k]";
        rows += "forall(k in " + n + ") " + own + "[k] == 1;\n(" + own + "[1] == 1) || (y[2] >= 100);\n";
        optimum += 2;
    }
  }
  return {decls + "minimize " + objective + ";\nsubject to {\n" + rows + "}\n", optimum};
}

// Every keyword the model language leaves free, every builtin and every name the scripts bind,
// in each role: the model solves to the same optimum on both back ends, and the Gurobi result
// names the model's variables as the model writes them.
TEST(ScriptNames, NamesPythonOrTheScriptsUseSolveOnBothBackEnds) {
  const std::vector<std::string> names = script_names();
  ASSERT_GT(names.size(), 200u);
  Folder dir;
  for (size_t shift = 0; shift < 6; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    const NamedModel m = model_with_names(names, shift);
    const std::string path = (dir.path / ("names" + std::to_string(shift) + ".mod")).string();
    ts::write_file(path, m.text);
    for (const char* solver : {"highs", "gurobi"}) {
      SCOPED_TRACE(solver);
      const Solved s = solve(path, "", solver);
      ASSERT_EQ(s.result.code, 0) << s.result.err;
      EXPECT_EQ(s.record.get(Value("status")), Value("OPTIMAL")) << s.result.out;
      EXPECT_NEAR(s.record.get(Value("objective_value")).as_float(), m.optimum, 1e-6);
      if (std::string(solver) != "gurobi") continue;
      const Value solution = s.record.get(Value("solution"));
      for (size_t i = 0; i < names.size(); ++i)
        if ((i + shift) % 6 == 1) { EXPECT_TRUE(solution.contains(Value(names[i] + "[2]"))) << names[i]; }
    }
  }
}

// Key members that hold ',', ']', '[', quotes, blanks, a tab, a backslash, nothing or text
// outside ASCII: each of the 70 variables has its own entry in the result of both back ends, at
// its own value. The Gurobi names keep a member in the solver's plain form where it reads one way
// (a blank inside: x[New York,Boston]) and write it in double quotes where it could be read as
// more than one (a separator, a bracket, a quote, a backslash, a blank at either end, a character
// that cannot be printed, nothing).
TEST(ScriptNames, KeysOfAnyTextKeepEveryVariable) {
  const std::string model = ts::source_dir() + "/tests/fixtures/gurobi_names/key_texts.mod";
  const std::string data = ts::source_dir() + "/tests/fixtures/gurobi_names/key_texts.dat";
  const std::map<std::string, std::map<std::string, double>> some = {
      {"highs", {{"x_a,b_c", 1}, {"x_a_b,c", 6}, {"x_q\"t_c", 17}, {"y_ lead", 222}, {"x_Köln_Łódź", 35}}},
      {"gurobi",
       {// plain: one reading only
        {"x[two words,c]", 25}, {"x[New York,Boston]", 44}, {"x[Köln,Łódź]", 35}, {"x[a,Boston]", 8},
        // quoted: the member alone could be read as more than one
        {"x[\"a,b\",c]", 1}, {"x[a,\"b,c\"]", 6}, {"x[\"x]y\",c]", 9}, {"x[\"[z\",c]", 13},
        {"x[\"q\\\"t\",c]", 17}, {"x[\"it's\",c]", 21}, {"y[\" lead\"]", 222}, {"x[\"a\\\\b\",c]", 37},
        {"x[\"tail \",Boston]", 48}, {"x[\"\",c]", 49}, {"x[\"a\\x09b\",c]", 53}}},
  };
  for (const auto& [solver, entries] : some) {
    SCOPED_TRACE(solver);
    const Solved s = solve(model, data, solver);
    ASSERT_EQ(s.result.code, 0) << s.result.err;
    EXPECT_NEAR(s.record.get(Value("objective_value")).as_float(), 4592, 1e-6);
    const Value solution = s.record.get(Value("solution"));
    ASSERT_EQ(solution.size(), 70u) << s.result.out;
    std::multiset<double> values;
    for (const auto& [k, v] : solution.entries()) values.insert(v.as_float());
    EXPECT_EQ(values.size(), 70u);
    for (double x = 1; x <= 56; ++x) EXPECT_EQ(values.count(x), 1u) << x;
    for (const auto& [name, value] : entries) {
      const Value* v = solution.find(Value(name));
      ASSERT_NE(v, nullptr) << name << "\n" << s.result.out;
      EXPECT_EQ(v->as_float(), value) << name;
    }
    if (solver != "gurobi") continue;
    // No member with a blank inside and nothing else to quote comes back quoted.
    EXPECT_EQ(solution.find(Value("x[\"two words\",c]")), nullptr);
    EXPECT_EQ(solution.find(Value("x[\"New York\",Boston]")), nullptr);
  }
}

// Beyond the size-limited licence (2,500 columns; 1,500 columns whose count of comparisons adds
// 1,500 auxiliaries): the command says so in its own words, with the sizes that count and the
// ways to solve it, and ends with exit code 5. Only the real package has the licence.
TEST(ScriptNames, ALicenceTooSmallIsSaidPlainly) {
  if (!ts::real_gurobipy()) GTEST_SKIP() << "no real gurobipy";
  const struct {
    const char* model;
    const char* sizes;
  } cases[] = {
      {"tests/fixtures/gurobi_names/beyond_licence.mod",
       "it has 2500 variables (2500 of the model, 0 added by the back end for comparisons and logic) and 2500 linear "
       "constraints,"},
      {"tests/fixtures/gurobi_names/beyond_licence_count.mod",
       "it has 3000 variables (1500 of the model, 1500 added by the back end for comparisons and logic) and 1501 "
       "linear constraints plus 3000 indicator constraints,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto r = ts::run_process({TESSEL_BINARY, "solve", ts::source_dir() + "/" + c.model, "--solver", "gurobi"},
                                   ts::ProcOptions{});
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error during solve/export: The model is too large for the size-limited Gurobi "
                                  "licence (at most 2000 variables and 2000 linear constraints): as written for "
                                  "Gurobi "))
        << r.err;
    EXPECT_NE(r.err.find(c.sizes), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Solve it with --solver highs, or with a full Gurobi licence."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("generated script failed"), std::string::npos) << r.err;
  }
}

}  // namespace
