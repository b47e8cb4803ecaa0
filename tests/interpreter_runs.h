// One fixture model solved through the tessel binary under a given interpreter, back end and
// solve path, and its record held to an expected "STATUS [objective]". The Gurobi back end runs
// the interpreter's own gurobipy where it has one, else the stand-in.
#ifndef TESSEL_TESTS_INTERPRETER_RUNS_H
#define TESSEL_TESTS_INTERPRETER_RUNS_H

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"

namespace tessel::testing_support {

struct InterpreterRun {
  std::string solver, path;
};

// Both SciPy paths and the Gurobi script.
inline const std::vector<InterpreterRun>& interpreter_runs() {
  static const std::vector<InterpreterRun> runs = {{"highs", "fast"}, {"highs", "script"}, {"gurobi", "script"}};
  return runs;
}

inline bool has_gurobipy(const std::string& python) {
  return run_process({python, "-I", "-c", "import gurobipy"}).code == 0;
}

// model and data are paths under folder ("-": no data file).
inline void expect_solve_outcome(const std::string& folder, const std::string& model, const std::string& data,
                                 const InterpreterRun& run, const std::string& python, bool real_gurobi,
                                 const std::string& expected, double tolerance) {
  std::vector<std::string> args = {TESSEL_BINARY, "solve", folder + model};
  if (data != "-") args.push_back(folder + data);
  args.insert(args.end(), {"--solver", run.solver});
  ProcOptions opts;
  opts.extra_env = {"TESSEL_PYTHON=" + python, "TESSEL_SOLVE_PATH=" + run.path};
  if (run.solver == "gurobi" && !real_gurobi)
    opts.extra_env.push_back("TESSEL_PYTHONPATH=" + source_dir() + "/tests/gurobipy_standin");
  const auto r = run_process(args, opts);
  ASSERT_EQ(r.code, 0) << r.err;
  const Value rec = json::loads(r.out);
  std::istringstream want(expected);
  std::string status, objective;
  want >> status >> objective;
  EXPECT_EQ(rec.get("status").str(), status) << r.out;
  if (!objective.empty()) {
    ASSERT_TRUE(rec.get("objective_value").is_number()) << r.out;
    EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(objective), tolerance) << r.out;
  }
}

}  // namespace tessel::testing_support

#endif
