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
#include "tests/table_fields.h"

namespace {

namespace ts = tessel::testing_support;

struct Case {
  std::string model, data, back_ends, expected, tolerance;
};

bool has_gurobipy(const std::string& python) {
  return ts::run_process({python, "-I", "-c", "import gurobipy"}).code == 0;
}

bool runs_on(const Case& c, const std::string& solver, bool real_gurobi) {
  std::istringstream names(c.back_ends);
  for (std::string n; names >> n;)
    if (n == solver || (solver == "gurobi" && n == "gurobi-real" && real_gurobi)) return true;
  return false;
}

void check_all(const std::string& python) {
  const bool real_gurobi = has_gurobipy(python);
  const std::string fixtures = ts::source_dir() + "/tests/fixtures/numerics/";
  struct Run {
    std::string solver, path;
  };
  const std::vector<Run> runs = {{"highs", "fast"}, {"highs", "script"}, {"gurobi", "script"}};
  int solved = 0;
  for (auto& f : ts::fixture_table_rows("tests/fixtures/numerics/cases.tsv")) {
    f.resize(5);
    const Case c{f[0], f[1], f[2], f[3], f[4]};
    for (const Run& run : runs) {
      if (!runs_on(c, run.solver, real_gurobi)) continue;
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
      if (!objective.empty()) {
        const double tol = c.tolerance == "-" || c.tolerance.empty() ? 1e-6 : std::stod(c.tolerance);
        ASSERT_TRUE(rec.get("objective_value").is_number()) << r.out;
        EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(objective), tol) << r.out;
      }
      ++solved;
    }
  }
  EXPECT_GE(solved, 80);
}

TEST(NumericsTable, TheProjectsInterpreterGivesTheSoundAnswer) {
  const std::string python = tessel::core::python_executable();
  if (python == "/usr/bin/python3") GTEST_SKIP() << "setup made no environment of the project here";
  check_all(python);
}

TEST(NumericsTable, DebiansOldSciPyGivesTheSoundAnswer) {
  if (ts::run_process({"/usr/bin/python3", "-I", "-c", "import scipy.optimize"}).code != 0)
    GTEST_SKIP() << "Debian's python3-scipy is not installed";
  check_all("/usr/bin/python3");
}

}  // namespace
