// Solves the fixture models through the tessel binary and checks status and objective
// against values computed independently (written in cases.tsv).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"

namespace {

using tessel::testing_support::run_process;
using tessel::testing_support::source_dir;

struct Case {
  std::string model, data, status, objective;
};

std::vector<Case> load_cases() {
  std::istringstream in(tessel::testing_support::read_fixture("tests/fixtures/e2e/cases.tsv"));
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    Case c;
    std::getline(ss, c.model, '\t');
    std::getline(ss, c.data, '\t');
    std::getline(ss, c.status, '\t');
    std::getline(ss, c.objective, '\t');
    cases.push_back(c);
  }
  return cases;
}

TEST(EndToEnd, FixtureModelsSolveToKnownOptima) {
  auto cases = load_cases();
  ASSERT_GE(cases.size(), 8u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::vector<std::string> args = {TESSEL_BINARY, "solve", source_dir() + "/" + c.model};
    if (c.data != "-") args.push_back(source_dir() + "/" + c.data);
    auto r = run_process(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    if (r.code != 0) continue;
    tessel::Value rec = tessel::json::loads(r.out);
    EXPECT_EQ(rec.get("status").str(), c.status) << r.out;
    if (c.objective != "-") {
      EXPECT_TRUE(rec.get("objective_value").is_number()) << r.out;
      if (rec.get("objective_value").is_number()) {
        EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(c.objective), 1e-6) << r.out;
      }
    }
  }
}

}  // namespace
