// Models that the solver runtime itself once answered wrongly (tests/fixtures/solver/cases.tsv), and
// models whose answer rests on the solve driver's re-solves (tests/fixtures/solver/policy/), through
// the tessel binary on each interpreter the project meets: its own environment and Debian's (whose
// HiGHS has presolve faults). The Gurobi back end runs the interpreter's own gurobipy where it has one, else the
// stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/testing/test_support.h"
#include "tests/interpreter_runs.h"
#include "tests/table_fields.h"

namespace {

namespace ts = tessel::testing_support;

struct Case {
  std::string folder, model, data, solvers, expected;
};

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  for (const std::string folder : {"tests/fixtures/solver/", "tests/fixtures/solver/policy/"}) {
    for (auto& f : ts::fixture_table_rows(folder + "cases.tsv")) {
      f.resize(4);
      cases.push_back({ts::source_dir() + "/" + folder, f[0], f[1], f[2], f[3]});
    }
  }
  return cases;
}

void check_all(const std::string& python) {
  const bool real_gurobi = ts::has_gurobipy(python);
  int solved = 0;
  for (const Case& c : load_cases()) {
    const std::string& fixtures = c.folder;
    for (const ts::InterpreterRun& run : ts::interpreter_runs()) {
      if (c.solvers.find(run.solver) == std::string::npos) continue;
      SCOPED_TRACE(c.model + " " + run.solver + " " + run.path + " " + python);
      ts::expect_solve_outcome(fixtures, c.model, c.data, run, python, real_gurobi, c.expected, 1e-6);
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
