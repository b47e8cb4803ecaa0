// Models that the solver runtime itself once answered wrongly, through the tessel binary on each
// interpreter the project meets: its own environment and Debian's (whose HiGHS has presolve
// faults). The Gurobi back end runs the interpreter's own gurobipy where it has one, else the
// stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/testing/test_support.h"
#include "tests/table_fields.h"

namespace {

namespace ts = tessel::testing_support;

struct Case {
  std::string model, data, solvers, expected;
};

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  for (auto& f : ts::fixture_table_rows("tests/fixtures/solver/cases.tsv")) {
    f.resize(4);
    cases.push_back({f[0], f[1], f[2], f[3]});
  }
  return cases;
}

bool has_gurobipy(const std::string& python) {
  return ts::run_process({python, "-I", "-c", "import gurobipy"}).code == 0;
}

void check_all(const std::string& python) {
  const bool real_gurobi = has_gurobipy(python);
  const std::string fixtures = ts::source_dir() + "/tests/fixtures/solver/";
  struct Run {
    std::string solver, path;
  };
  const std::vector<Run> runs = {{"highs", "fast"}, {"highs", "script"}, {"gurobi", "script"}};
  int solved = 0;
  for (const Case& c : load_cases()) {
    for (const Run& run : runs) {
      if (c.solvers.find(run.solver) == std::string::npos) continue;
      SCOPED_TRACE(c.model + " " + run.solver + " " + run.path + " " + python);
      std::vector<std::string> args = {TESSEL_BINARY, "solve", fixtures + c.model};
      if (c.data != "-") args.push_back(fixtures + c.data);
      args.insert(args.end(), {"--solver", run.solver});
      ts::ProcOptions opts;
      opts.extra_env = {"TESSEL_PYTHON=" + python, "TESSEL_SOLVE_PATH=" + run.path};
      if (run.solver == "gurobi" && !real_gurobi)
        opts.extra_env.push_back("TESSEL_PYTHONPATH=" + ts::source_dir() + "/tests/gurobipy_standin");
      const auto r = ts::run_process(args, opts);
      ASSERT_EQ(r.code, 0) << r.err;
      const tessel::Value rec = tessel::json::loads(r.out);
      std::istringstream want(c.expected);
      std::string status, objective;
      want >> status >> objective;
      EXPECT_EQ(rec.get("status").str(), status) << r.out;
      if (!objective.empty() && rec.get("objective_value").is_number())
        EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(objective), 1e-6) << r.out;
      ++solved;
    }
  }
  EXPECT_GE(solved, 25);
}

TEST(SolverRuntime, TheProjectsInterpreterGivesTheSoundAnswer) {
  const std::string python = tessel::core::python_executable();
  if (python == "/usr/bin/python3") GTEST_SKIP() << "setup made no environment of the project here";
  check_all(python);
}

TEST(SolverRuntime, DebiansOldSciPyGivesTheSoundAnswer) {
  if (ts::run_process({"/usr/bin/python3", "-I", "-c", "import scipy.optimize"}).code != 0)
    GTEST_SKIP() << "Debian's python3-scipy is not installed";
  check_all("/usr/bin/python3");
}

}  // namespace
