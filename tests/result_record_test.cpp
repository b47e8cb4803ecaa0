// The result record through the `tessel` command: the README's account of it holds on both back
// ends (its example model and records are read from the README itself), an objective constant
// never changes which MIP answer the Gurobi solve calls OPTIMAL, numbers the solver would read as
// infinite are refused in rows at their line and solved in the objective, and a licence gurobipy cannot use is reported as the
// licence's fault.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"
#include "tests/gurobi_runtime.h"

namespace {

namespace ts = tessel::testing_support;
using tessel::Value;

struct Folder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tessel_record_" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name, const std::string& text) const {
    const std::string p = (path / name).string();
    ts::write_file(p, text);
    return p;
  }
};

ts::ProcResult solve(const std::vector<std::string>& files, const std::string& solver,
                     std::vector<std::string> env = {}) {
  std::vector<std::string> args = {TESSEL_BINARY, "solve"};
  args.insert(args.end(), files.begin(), files.end());
  args.insert(args.end(), {"--solver", solver});
  ts::ProcOptions opts;
  opts.extra_env = std::move(env);
  if (solver == "gurobi")
    for (const std::string& e : ts::gurobi_env(ts::real_gurobipy())) opts.extra_env.push_back(e);
  return ts::run_process(args, opts);
}

// The README's section on the result record: its example model, its two example records, and
// the records it quotes for a row decided before the solver.
struct ReadmeRecord {
  std::string model;
  Value scipy, gurobi;
  std::string decided_model;
  Value decided_scipy, decided_gurobi;
};

std::string between(const std::string& text, size_t& at, const std::string& open, const std::string& close) {
  const size_t a = text.find(open, at);
  if (a == std::string::npos) return "";
  const size_t b = text.find(close, a + open.size());
  if (b == std::string::npos) return "";
  at = b + close.size();
  return text.substr(a + open.size(), b - a - open.size());
}

std::string without_line_ends(std::string s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

ReadmeRecord readme_record() {
  const std::string readme = ts::read_fixture("README.md");
  const size_t start = readme.find("## The result record");
  const size_t end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end - start);
  ReadmeRecord r;
  // The example: the indented block, four blanks a line.
  size_t at = section.find("\n    ");
  while (at != std::string::npos && section.compare(at, 5, "\n    ") == 0) {
    const size_t next = section.find('\n', at + 1);
    r.model += section.substr(at + 5, next - at - 5) + "\n";
    at = next;
  }
  auto record = [](std::string cell) {
    for (size_t p; (p = cell.find("<br>")) != std::string::npos;) cell.replace(p, 4, "\n");
    return tessel::json::loads(cell);
  };
  r.scipy = record(between(section, at, "<pre>", "</pre>"));
  r.gurobi = record(between(section, at, "<pre>", "</pre>"));
  at = 0;
  r.decided_model = without_line_ends(between(section, at, "a row decided before the solver\n(`", "`)"));
  r.decided_scipy = tessel::json::loads(without_line_ends(between(section, at, "gives `", "`")));
  r.decided_gurobi = tessel::json::loads(without_line_ends(between(section, at, "(Gurobi: `", "`)")));
  return r;
}

std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  if (v.is_dict())
    for (const auto& [k, x] : v.entries()) out.push_back(k.str());
  return out;
}

// Each key the README shows is in the record with the value it shows (numbers compared as
// numbers; the solve's seconds only as a number), and the record holds no other key.
void expect_as_documented(const Value& shown, const Value& got, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_TRUE(got.is_dict()) << got.repr();
  EXPECT_EQ(keys(got), keys(shown));
  for (const auto& [k, want] : shown.entries()) {
    const Value* have = got.find(k);
    if (have == nullptr) continue;
    SCOPED_TRACE(k.str());
    if (want.is_dict()) {
      expect_as_documented(want, *have, where + "." + k.str());
    } else if (k == Value("time") || k == Value("Runtime")) {
      EXPECT_TRUE(have->is_number()) << have->repr();
    } else if (want.is_number() && !want.is_bool()) {
      ASSERT_TRUE(have->is_number()) << have->repr();
      EXPECT_EQ(have->as_float(), want.as_float());
    } else {
      EXPECT_EQ(*have, want);
    }
  }
}

TEST(ResultRecord, TheReadmeExampleIsWhatBothBackEndsPrint) {
  const ReadmeRecord r = readme_record();
  ASSERT_NE(r.model.find("dvar boolean overtime;"), std::string::npos) << r.model;
  ASSERT_TRUE(r.scipy.is_dict() && r.gurobi.is_dict());
  Folder dir;
  const std::string model = dir.file("example.mod", r.model);
  const ts::ProcResult highs = solve({model}, "highs");
  ASSERT_EQ(highs.code, 0) << highs.err;
  expect_as_documented(r.scipy, tessel::json::loads(highs.out), "highs");
  if (!ts::real_gurobipy()) GTEST_SKIP() << "no real gurobipy";
  const ts::ProcResult gurobi = solve({model}, "gurobi");
  ASSERT_EQ(gurobi.code, 0) << gurobi.err;
  expect_as_documented(r.gurobi, tessel::json::loads(gurobi.out), "gurobi");
}

TEST(ResultRecord, ARowDecidedBeforeTheSolverGivesTheRecordTheReadmeShows) {
  const ReadmeRecord r = readme_record();
  ASSERT_NE(r.decided_model.find("x - x >= 1"), std::string::npos) << r.decided_model;
  Folder dir;
  const std::string model = dir.file("decided.mod", r.decided_model);
  const ts::ProcResult highs = solve({model}, "highs");
  ASSERT_EQ(highs.code, 0) << highs.err;
  expect_as_documented(r.decided_scipy, tessel::json::loads(highs.out), "highs");
  const ts::ProcResult gurobi = solve({model}, "gurobi");
  ASSERT_EQ(gurobi.code, 0) << gurobi.err;
  expect_as_documented(r.decided_gurobi, tessel::json::loads(gurobi.out), "gurobi");
}

// A constant beside a MIP's objective: the relative gap at which the solve stops is the solver's
// on what the variables contribute, so the constant changes neither the answer nor its value
// (1e8 beside an objective of 4 let the first incumbent, 3, pass as OPTIMAL). Constants of
// either sign and size, in the objective itself and in a dexpr that rows read too.
TEST(ResultRecord, AnObjectiveConstantNeverWidensTheMipGap) {
  const struct {
    const char* objective;
    double value;
  } cases[] = {
      {"maximize 100000000 + 3*x[1] + 2*x[2] + 2*x[3];", 100000004},
      {"maximize 3*x[1] + 2*x[2] + 2*x[3] - 100000000;", -99999996},
      {"maximize 1e12 + 3*x[1] + 2*x[2] + 2*x[3];", 1e12 + 4},
      {"maximize worth;", 100000004},
  };
  Folder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.objective);
    const std::string model = dir.file(
        "gap.mod", std::string("dvar boolean x[1..3];\ndexpr float worth = 100000000 + 3*x[1] + 2*x[2] + 2*x[3];\n") +
                       c.objective + "\nsubject to {\n  2*x[1] + x[2] + x[3] <= 2;\n  worth >= 0;\n}\n");
    for (const char* solver : {"highs", "gurobi"}) {
      SCOPED_TRACE(solver);
      const ts::ProcResult r = solve({model}, solver);
      ASSERT_EQ(r.code, 0) << r.err;
      const Value record = tessel::json::loads(r.out);
      EXPECT_EQ(record.get(Value("status")), Value("OPTIMAL"));
      EXPECT_EQ(record.get(Value("objective_value")).as_float(), c.value) << r.out;
      const Value solution = record.get(Value("solution"));
      const char* first = std::string(solver) == "gurobi" ? "x[1]" : "x_1";
      EXPECT_EQ(solution.get(Value(first)).as_float(), 0.0) << r.out;
    }
  }
}

// A coefficient, bound or constant of magnitude 1e100 or more is the solver's infinity. In a row
// or a bound it is refused at the line that writes it (the data file's for data), in the model
// or in the data, scalar or indexed; the objective takes it (its constant stays outside the
// solver, its coefficients are scaled by a power of two), and gives what HiGHS gives.
TEST(ResultRecord, NumbersTheSolverReadsAsInfiniteAreRefusedInRowsAndSolvedInTheObjective) {
  const std::string tail =
      " (gurobipy takes numbers of magnitude 1e100 and above for infinity); scale the model, or solve it with "
      "--solver highs.\n";
  const struct {
    const char* model;
    const char* data;   // "" for none
    const char* error;  // "" when it solves
    double value = 0;   // the objective when it solves
  } cases[] = {
      {"dvar float+ x;\nminimize x;\nsubject to {\n  x >= 1;\n  -1e100 * x <= 5;\n}\n", "",
       "Semantic Error (Line 5): number out of range for the Gurobi solver: -1e+100"},
      {"dvar float+ x;\nminimize x;\nsubject to {\n  x >= 2e150;\n}\n", "",
       "Semantic Error (Line 4): number out of range for the Gurobi solver: 2e+150"},
      {"float c = ...;\ndvar float+ x;\nminimize x;\nsubject to { x >= c; }\n", "\nc = -2e100;\n",
       "Semantic Error (Line 2 of the data file): Parameter 'c' holds a number out of range for the Gurobi solver: "
       "-2e+100"},
      {"float c[1..2] = [1, 5e120];\ndvar float+ x;\nminimize x;\nsubject to { forall(i in 1..2) x >= c[i]; }\n", "",
       "Semantic Error (Line 1): Parameter 'c' holds a number out of range for the Gurobi solver: 5e+120"},
      {"tuple t { float a; }\n{t} T = ...;\ndvar float+ x;\nminimize x;\nsubject to { forall(r in T) x >= r.a; }\n",
       "T = {<1>, <5e101>};\n",
       "Semantic Error (Line 1 of the data file): Parameter 'T' holds a number out of range for the Gurobi solver: "
       "5e+101"},
      {"float c = 1e200;\ndvar float+ x;\ndexpr float e = c * x;\nminimize x;\nsubject to { e >= 0; x >= 1; }\n", "",
       "Semantic Error (Line 1): Parameter 'c' holds a number out of range for the Gurobi solver: 1e+200"},
      {"dvar float+ x;\nminimize 1e200*x;\nsubject to { x >= 1; }\n", "", "", 1e200},
      {"dvar float+ x;\nmaximize -3e150*x - 1e300;\nsubject to { x >= 1; }\n", "", "", -1e300},
      {"float c = ...;\ndvar float+ x[1..2];\nminimize sum(i in 1..2) c * i * x[i];\nsubject to { forall(i in 1..2) x[i] "
       ">= 1; }\n",
       "c = 1e200;\n", "", 3e200},
      {"dvar float+ x;\nminimize 9.9e99*x;\nsubject to { x >= 1; }\n", "", "", 9.9e99},
  };
  Folder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::vector<std::string> files = {dir.file("n.mod", c.model)};
    if (*c.data) files.push_back(dir.file("n.dat", c.data));
    for (const char* solver : {"gurobi", "highs"}) {
      if (*c.error && std::string(solver) == "highs") continue;
      SCOPED_TRACE(solver);
      const ts::ProcResult r = solve(files, solver);
      if (*c.error) {
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error during solve/export: " + std::string(c.error) + tail);
        continue;
      }
      ASSERT_EQ(r.code, 0) << r.err;
      const Value record = tessel::json::loads(r.out);
      EXPECT_EQ(record.get(Value("status")), Value("OPTIMAL")) << r.out;
      EXPECT_EQ(record.get(Value("objective_value")).as_float(), c.value) << r.out;
    }
  }
}

// A licence file that gurobipy cannot open or rejects: the licence's fault in the solver's words,
// with the file named and the places a licence is read from in gurobipy's order; never "The
// generated script failed". Only the real package reads licences.
TEST(ResultRecord, ALicenceGurobipyCannotUseIsTheLicencesFault) {
  if (!ts::real_gurobipy()) GTEST_SKIP() << "no real gurobipy";
  Folder dir;
  const std::string model = dir.file("m.mod", "dvar float+ x;\nminimize x;\nsubject to { x >= 1; }\n");
  const std::string garbage = dir.file("garbage.lic", "garbage\n");
  const std::string missing = (dir.path / "none.lic").string();
  const struct {
    std::string file, said;
  } cases[] = {
      {garbage, "No HostID specified in license file"},
      {missing, "Unable to open Gurobi license file '" + missing + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ts::ProcResult r = solve({model}, "gurobi", {"GRB_LICENSE_FILE=" + c.file});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error during solve/export: gurobipy cannot use the Gurobi licence, so it solves nothing: " +
                         c.said +
                         ". A licence of your own is read from the file that GRB_LICENSE_FILE names (here '" + c.file +
                         "'), else from gurobi.lic in /opt/gurobi/, /opt/gurobi140/, /opt/gurobi1400/ or, last, "
                         "your home folder; --solver highs needs none.\n");
  }
}

}  // namespace
