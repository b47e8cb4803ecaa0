// The numbers that the compilers' big-M and margins and the solve driver's answer check share: the
// driver's table (read from its file) holds the header's values, and the values keep the relations
// that make a margin visible to the solver and the check looser than the solver and tighter than a
// margin.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "tessel/model_tree/solver_constants.h"
#include "tessel/testing/test_support.h"

namespace {

namespace mt = tessel::model_tree;
namespace ts = tessel::testing_support;

std::map<std::string, double> driver_tolerances() {
  const std::string text = ts::read_fixture("tessel/solve_driver/solve_driver.py");
  const size_t from = text.find("\nTOLERANCES = {");
  const size_t to = text.find("}", from);
  EXPECT_NE(from, std::string::npos);
  std::map<std::string, double> out;
  const std::string table = text.substr(from, to - from);
  const std::regex entry("'([a-z_]+)':\\s*([-+0-9.eE]+)");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = std::strtod((*it)[2].str().c_str(), nullptr);
  return out;
}

TEST(SolverConstants, TheDriversTableHoldsTheHeadersValues) {
  const auto t = driver_tolerances();
  const std::pair<const char*, double> shared[] = {
      {"default_big_m", mt::kDefaultBigM}, {"bool_eps", mt::kBoolEps},       {"strict_margin", mt::kStrictMargin},
      {"check_absolute", mt::kCheckAbsolute}, {"check_relative", mt::kCheckRelative}, {"check_scale", mt::kCheckScale}};
  for (const auto& [name, value] : shared) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(t.count(name));
    EXPECT_EQ(t.at(name), value);
  }
  // The tight re-solve is tighter than the solver's defaults.
  EXPECT_LT(t.at("tight_tolerance"), mt::kHighsPrimalFeasibilityTolerance);
}

TEST(SolverConstants, MarginsTheSolverSeesAndACheckBetweenSolverAndMargin) {
  // A strict row's margin and a truth row's tolerance stand above what the solvers let a row miss.
  for (const double solver : {mt::kHighsPrimalFeasibilityTolerance, mt::kGurobiFeasibilityTolerance}) {
    EXPECT_GT(mt::kStrictMargin, solver);
    EXPECT_GE(mt::kBoolEps, solver);
  }
  // The check accepts what the solver may leave, and refuses a row broken by a whole margin.
  EXPECT_GE(mt::kCheckAbsolute, mt::kHighsPrimalFeasibilityTolerance);
  EXPECT_GE(mt::kCheckAbsolute, mt::kHighsMipFeasibilityTolerance);
  EXPECT_LT(mt::kCheckAbsolute, mt::kStrictMargin);
  // Its part relative to a row's magnitude (a rounded flag's M included) stays below a margin
  // beside the default M; the part relative to continuous activity is only the solver's own.
  EXPECT_LT(mt::kCheckScale * mt::kDefaultBigM, mt::kStrictMargin);
  EXPECT_LE(mt::kCheckRelative, mt::kHighsPrimalFeasibilityTolerance);
}

}  // namespace
