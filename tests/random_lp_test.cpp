// Differential test: random small LP/MIP models written in the modelling language are solved through
// the tessel binary and compared with the same problems stated directly to linprog in Python.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"
#include "tests/random_models.h"

namespace {

using tessel::Value;
using namespace tessel::random_models;
namespace ts = tessel::testing_support;

// The same problem as a plain linprog call, one line per problem: "<status> <objective>".
std::string reference_script(const std::vector<Problem>& ps) {
  std::ostringstream s;
  s << "import numpy as np\nfrom scipy.optimize import linprog\n";
  s << "def solve(n, a, b, c, ops, upper, integer, binary, maximize, offset):\n";
  s << "    A_ub, b_ub, A_eq, b_eq = [], [], [], []\n";
  s << "    for row, rhs, op in zip(a, b, ops):\n";
  s << "        if op == '<=': A_ub.append(row); b_ub.append(rhs)\n";
  s << "        elif op == '>=': A_ub.append([-v for v in row]); b_ub.append(-rhs)\n";
  s << "        elif op == '==': A_eq.append(row); b_eq.append(rhs)\n";
  // A strict row over integer columns with whole coefficients is the row one step lower.
  s << "        elif integer: A_ub.append(row); b_ub.append(rhs - 1)\n";
  s << "        else: A_ub.append(row); b_ub.append(rhs - 1e-6)\n";
  s << "    hi = min(upper, 1) if binary else upper\n";
  s << "    cc = [-v for v in c] if maximize else list(c)\n";
  s << "    r = linprog(cc, A_ub=A_ub or None, b_ub=b_ub or None, A_eq=A_eq or None, b_eq=b_eq or None,\n";
  s << "                bounds=[(0, hi)] * n, method='highs', integrality=[1 if integer else 0] * n)\n";
  s << "    if r.status == 0:\n";
  s << "        v = (-r.fun if maximize else r.fun) + offset\n";
  s << "        print('OPTIMAL', repr(float(v)))\n";
  s << "    elif r.status == 2: print('INFEASIBLE -')\n";
  s << "    else: print('OTHER', r.status)\n";
  for (const auto& p : ps) {
    std::string ops = "[";
    for (size_t i = 0; i < p.ops.size(); ++i) ops += std::string(i ? ", " : "") + "'" + p.ops[i] + "'";
    ops += "]";
    bool integer = p.var_type != "float+";
    s << "solve(" << p.n << ", " << matrix_text(p.a) << ", " << list_text(p.b) << ", " << list_text(p.c) << ", " << ops
      << ", " << p.upper << ", " << (integer ? "True" : "False") << ", " << (p.var_type == "boolean" ? "True" : "False")
      << ", " << (p.maximize ? "True" : "False") << ", " << p.offset << ")\n";
  }
  return s.str();
}

TEST(RandomModels, AgreeWithADirectLinprogFormulation) {
  std::mt19937 rng(20261215);
  std::vector<Problem> problems;
  for (int k = 0; k < 14; ++k) problems.push_back(random_problem(rng));

  const auto dir = std::filesystem::path(testing::TempDir()) / ("tessel_random_lp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ts::write_file(dir / "reference.py", reference_script(problems));
  ts::ProcResult ref = ts::run_process({ts::kPython, (dir / "reference.py").string()});
  ASSERT_EQ(ref.code, 0) << ref.err;
  std::istringstream lines(ref.out);
  int compared = 0, optimal = 0, infeasible = 0;

  for (size_t k = 0; k < problems.size(); ++k) {
    std::string status, objective;
    lines >> status >> objective;
    const Problem& p = problems[k];
    const auto mod = dir / ("p" + std::to_string(k) + ".mod");
    const auto dat = dir / ("p" + std::to_string(k) + ".dat");
    write_model(p, mod, dat);
    std::vector<std::string> args = {TESSEL_BINARY, "solve", mod.string()};
    if (p.external) args.push_back(dat.string());
    SCOPED_TRACE(ts::read_file(mod) + (p.external ? ts::read_file(dat) : std::string()));
    ts::ProcResult r = ts::run_process(args);
    ASSERT_EQ(r.code, 0) << r.err;
    Value rec = tessel::json::loads(r.out);
    if (status == "OTHER") continue;  // unbounded or a limit: compared by the fixture table instead
    ++compared;
    (status == "OPTIMAL" ? optimal : infeasible) += 1;
    EXPECT_EQ(rec.get("status").str(), status) << r.out;
    if (status == "OPTIMAL" && rec.get("objective_value").is_number()) {
      EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(objective), 1e-4) << r.out;
    }
  }
  // The seed gives a mix of both outcomes; a generator change that loses it weakens the test.
  EXPECT_GE(optimal, 5);
  EXPECT_GE(infeasible, 1);
  EXPECT_GE(compared, 10);
  std::filesystem::remove_all(dir);
}

}  // namespace
