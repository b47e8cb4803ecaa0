#include "tessel/tessel_core/fast_solve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tessel/testing/test_support.h"

namespace {

using namespace tessel;
using namespace tessel::core;
namespace fs = std::filesystem;
namespace ts = tessel::testing_support;

// max x + 2y + 0.5  s.t.  x + y <= 4,  x - y == 1,  x, y >= 0,  y integer: x = 2, y = 1.
scipy::LinearProgram small_mip() {
  scipy::LinearProgram lp;
  lp.maximize = true;
  lp.c = {-1.0, -2.0};
  lp.objective_offset = 0.5;
  lp.ub = {{0, 0}, {0, 1}, {1.0, 1.0}, {4.0}};
  lp.eq = {{0, 0}, {0, 1}, {1.0, -1.0}, {1.0}};
  lp.lower = {0.0, 0.0};
  lp.upper = {INFINITY, INFINITY};
  lp.integrality = {0, 1};
  lp.pass_integrality = true;
  lp.var_names = {"x", "y[('a', 1)]"};
  return lp;
}

SolveOptions with_python(const std::string& python = ts::kPython) {
  SolveOptions o;
  o.python = python;
  o.timeout_seconds = 120;
  return o;
}

TEST(FastSolve, SolvesAndBuildsTheScriptsRecord) {
  Value rec = solve_linear_program(small_mip(), with_python());
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.entries()) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"solution", "objective_value", "status", "stats"}));
  EXPECT_EQ(rec.get("status"), Value("OPTIMAL"));
  EXPECT_EQ(rec.get("objective_value").repr(), "4.5");
  EXPECT_EQ(rec.get("solution").repr(), "{'x': 2.0, \"y[('a', 1)]\": 1.0}");
  const Value stats = rec.get("stats");
  std::vector<std::string> stat_keys;
  for (const auto& [k, v] : stats.entries()) stat_keys.push_back(k.str());
  // A MIP's record carries the relative gap HiGHS stopped at.
  EXPECT_EQ(stat_keys, (std::vector<std::string>{"status", "message", "nit", "crossover_nit", "time", "mip_gap"}));
  EXPECT_EQ(stats.get("status"), Value(0));
  EXPECT_TRUE(stats.get("mip_gap").is_float());
  EXPECT_TRUE(stats.get("time").is_float());
}

TEST(FastSolve, NoOptimumGivesStatusMessageAndNoSolution) {
  scipy::LinearProgram lp = small_mip();
  lp.ub.rhs = {0.5};  // x - y == 1 and x + y <= 0.5 have no integer y >= 0
  Value rec = solve_linear_program(lp, with_python());
  EXPECT_EQ(rec.get("status"), Value("INFEASIBLE"));
  EXPECT_TRUE(rec.get("message").is_str());
  EXPECT_TRUE(rec.get("objective_value").is_none());
  EXPECT_FALSE(rec.contains(Value("solution")));
  EXPECT_FALSE(rec.contains(Value("stats")));
}

TEST(FastSolve, InconsistentTablesNeverReachTheSolver) {
  struct Bad {
    const char* what;
    void (*spoil)(scipy::LinearProgram&);
  };
  const Bad cases[] = {
      {"column lists", [](scipy::LinearProgram& lp) { lp.upper.pop_back(); }},
      {"column lists", [](scipy::LinearProgram& lp) { lp.var_names.push_back("z"); }},
      {"different lengths", [](scipy::LinearProgram& lp) { lp.ub.data.pop_back(); }},
      {"outside the matrix", [](scipy::LinearProgram& lp) { lp.eq.cols[1] = 2; }},
      {"outside the matrix", [](scipy::LinearProgram& lp) { lp.ub.rows[0] = 1; }},
      {"no columns", [](scipy::LinearProgram& lp) { lp = scipy::LinearProgram(); }},
  };
  for (const Bad& b : cases) {
    scipy::LinearProgram lp = small_mip();
    b.spoil(lp);
    // A Python that cannot start shows that the check came first.
    const std::string err = ts::error_of([&] { solve_linear_program(lp, with_python("/nonexistent/python")); });
    EXPECT_NE(err.find(b.what), std::string::npos) << err;
  }
}

// A stand-in for Python that spoils the runner's files before or after the real one runs:
// it is called as "<python> -I RUNNER ARRAYS RESULT".
struct Wrapper {
  fs::path path;
  explicit Wrapper(const std::string& name, const std::string& body) {
    path = fs::path(testing::TempDir()) / ("tessel_fast_" + std::to_string(::getpid()) + "_" + name + ".sh");
    ts::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
  }
  ~Wrapper() { fs::remove(path); }
};

TEST(FastSolve, RunnerFaultsEndInAClearError) {
  const std::string py = ts::kPython;
  struct Fault {
    const char* name;
    std::string body;
    const char* expected;
  };
  const Fault faults[] = {
      {"missing", "rm \"$3/ub_data.f64\"; exec " + py + " \"$@\"",
       "The solve arrays cannot be read: array file 'ub_data.f64' cannot be read"},
      {"short", "truncate -s 12 \"$3/c.f64\"; exec " + py + " \"$@\"",
       "The solve arrays cannot be read: array file 'c.f64' holds 12 bytes, expected 16."},
      {"header", "rm \"$3/header.json\"; exec " + py + " \"$@\"", "The solve arrays cannot be read: header.json"},
      {"nonumpy", "exec " + py + " -S \"$@\"", "NumPy and SciPy are needed to solve: No module named 'numpy'"},
      {"solution", py + " \"$@\"; rc=$?; truncate -s 4 \"$3/solution.f64\"; exit $rc",
       "solution vector is missing or incomplete (4 bytes for 2 columns)"},
      {"noresult", py + " \"$@\"; rc=$?; rm \"$4\"; exit $rc", "Python exited with status 0 without a result"},
      {"crash", "kill -9 $$", "Python was killed by signal 9 without a result"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    Wrapper w(f.name, f.body);
    const std::string err = ts::error_of([&] { solve_linear_program(small_mip(), with_python(w.path.string())); });
    EXPECT_NE(err.find(f.expected), std::string::npos) << err;
  }
}

// The runner asks glibc for huge pages; a GLIBC_TUNABLES of the caller's own comes after, so it wins.
TEST(FastSolve, RunnerAllocatorSettingsLeaveTheCallersLast) {
  const fs::path seen = fs::path(testing::TempDir()) / ("tessel_fast_tunables_" + std::to_string(::getpid()));
  Wrapper w("tunables", "printf '%s' \"$GLIBC_TUNABLES\" > " + seen.string() + "; exec " + ts::kPython + " \"$@\"");
  ts::ScopedEnv tunables("GLIBC_TUNABLES", nullptr);
  for (const auto& [own, expected] : std::vector<std::pair<const char*, std::string>>{
           {nullptr, "glibc.malloc.hugetlb=1"}, {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=1:glibc.malloc.hugetlb=0"}}) {
    tunables.set(own);
    EXPECT_EQ(solve_linear_program(small_mip(), with_python(w.path.string())).get("status"), Value("OPTIMAL"));
    EXPECT_EQ(ts::read_file(seen), expected);
  }
  fs::remove(seen);
}

TEST(FastSolve, SolvePathSetting) {
  ts::ScopedEnv path("TESSEL_SOLVE_PATH", nullptr);
  for (const auto& [value, fast] : std::vector<std::pair<std::string, bool>>{{"", true}, {"fast", true}, {"script", false}}) {
    path.set(value.c_str());
    EXPECT_EQ(fast_solve_path_selected(), fast) << value;
  }
  path.set("Script");
  EXPECT_EQ(ts::error_of([] { fast_solve_path_selected(); }),
            "TESSEL_SOLVE_PATH must be 'fast' or 'script', not 'Script'");
}

// The runner starts while the model compiles: a compile that fails, or a model without columns,
// still gives the compile's own answer and leaves neither a process nor a folder behind.
TEST(FastSolve, EarlyRunnerEndsWithTheCompile) {
  const fs::path tmp = fs::temp_directory_path() / ("fast_solve_early_" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  {
    ts::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    const std::string err = ts::error_of(
        [] { solve_texts_fast("dvar float+ x;\nminimize y;\n", std::nullopt, "scipy", with_python()); });
    EXPECT_NE(err.find("'y'"), std::string::npos) << err;
    EXPECT_EQ(solve_texts_fast("minimize 3;\n", std::nullopt, "scipy", with_python()), std::nullopt);
  }
  EXPECT_TRUE(fs::is_empty(tmp));
  fs::remove_all(tmp);
}

// The record's repr, key order and number types included, is the same both ways.
TEST(FastSolve, SolveGivesTheScriptsRecordInOrder) {
  struct Model {
    std::string mod, dat;
  };
  const Model models[] = {{"examples/production.mod", "examples/production.dat"},
                          {"tests/fixtures/e2e/infeasible.mod", ""},
                          {"tests/fixtures/solve_paths/fixed_columns.mod", ""}};
  for (const Model& m : models) {
    SCOPED_TRACE(m.mod);
    std::optional<std::string> dat;
    if (!m.dat.empty()) dat = ts::source_dir() + "/" + m.dat;
    std::string reprs[2];
    for (int script = 0; script < 2; ++script) {
      ::setenv("TESSEL_SOLVE_PATH", script ? "script" : "fast", 1);
      Value rec = solve(ts::source_dir() + "/" + m.mod, dat, "scipy", with_python());
      if (Value* stats = rec.find(Value("stats"))) stats->set(Value("time"), Value(0.0));
      reprs[script] = rec.repr();
    }
    ::unsetenv("TESSEL_SOLVE_PATH");
    EXPECT_EQ(reprs[0], reprs[1]);
  }
}

}  // namespace
