// Numerics through the tessel binary (tests/fixtures/numerics/cases.tsv): fractional bounds on
// integer columns, strict rows and false sides over small coefficients and narrow bands, big-M
// values beside large constants and columns without a bound, and the settling of UNBOUNDED; on
// both back ends, both SciPy paths, and each interpreter the project meets (its own environment
// with the real gurobipy, and Debian's, whose HiGHS has presolve faults, with the stand-in).
#include <gtest/gtest.h>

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
  std::string model, data, back_ends, expected, tolerance;
};

// highs-current: a SciPy whose linprog passes HiGHS's integrality tolerance on (Debian's 1.10
// drops it, and ends such a model in ERROR rather than at a point that breaks a row).
bool runs_on(const Case& c, const std::string& solver, bool real_gurobi, bool old_scipy) {
  std::istringstream names(c.back_ends);
  for (std::string n; names >> n;)
    if (n == solver || (solver == "gurobi" && n == "gurobi-real" && real_gurobi) ||
        (solver == "highs" && n == "highs-current" && !old_scipy))
      return true;
  return false;
}

// The rows are split into kParts parts that ctest runs side by side (tessel_shard_test).
constexpr int kParts = 4;

void check_part(const std::string& python, bool old_scipy, int part) {
  const bool real_gurobi = ts::has_gurobipy(python);
  const std::string fixtures = ts::source_dir() + "/tests/fixtures/numerics/";
  int solved = 0, index = 0;
  for (auto& f : ts::fixture_table_rows("tests/fixtures/numerics/cases.tsv")) {
    if (index++ % kParts != part) continue;
    f.resize(5);
    const Case c{f[0], f[1], f[2], f[3], f[4]};
    for (const ts::InterpreterRun& run : ts::interpreter_runs()) {
      if (!runs_on(c, run.solver, real_gurobi, old_scipy)) continue;
      SCOPED_TRACE(c.model + " " + run.solver + " " + run.path + " " + python);
      const double tol = c.tolerance == "-" || c.tolerance.empty() ? 1e-6 : std::stod(c.tolerance);
      ts::expect_solve_outcome(fixtures, c.model, c.data, run, python, real_gurobi, c.expected, tol);
      ++solved;
    }
  }
  EXPECT_GE(solved, 80 / kParts);
}

class NumericsTable : public ::testing::TestWithParam<int> {};

TEST_P(NumericsTable, TheProjectsInterpreterGivesTheSoundAnswer) {
  const std::string python = tessel::core::python_executable();
  if (python == "/usr/bin/python3") GTEST_SKIP() << "setup made no environment of the project here";
  check_part(python, false, GetParam());
}

TEST_P(NumericsTable, DebiansOldSciPyGivesTheSoundAnswer) {
  if (ts::run_process({"/usr/bin/python3", "-I", "-c", "import scipy.optimize"}).code != 0)
    GTEST_SKIP() << "Debian's python3-scipy is not installed";
  check_part("/usr/bin/python3", true, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Part, NumericsTable, ::testing::Range(0, kParts));

}  // namespace
