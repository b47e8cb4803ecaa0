// One fixture model per logical constraint form (tests/fixtures/logical/cases.tsv), solved through
// the tessel binary and compared with its optimum computed independently.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"

namespace {

namespace ts = tessel::testing_support;

struct Case {
  std::string form, model, data, status, objective;
  ts::ProcResult result;
};

TEST(LogicalFixtures, EachFormSolvesToItsKnownOptimum) {
  std::istringstream in(ts::read_fixture("tests/fixtures/logical/cases.tsv"));
  std::vector<Case> cases;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    Case c;
    std::getline(ss, c.form, '\t');
    std::getline(ss, c.model, '\t');
    std::getline(ss, c.data, '\t');
    std::getline(ss, c.status, '\t');
    std::getline(ss, c.objective, '\t');
    cases.push_back(c);
  }
  ASSERT_GE(cases.size(), 25u);

  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < cases.size();) {
        Case& c = cases[k];
        std::vector<std::string> args = {TESSEL_BINARY, "solve", ts::source_dir() + "/" + c.model};
        if (c.data != "-") args.push_back(ts::source_dir() + "/" + c.data);
        c.result = ts::run_process(args);
      }
    });
  for (auto& t : workers) t.join();

  std::set<std::string> forms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form + ": " + c.model);
    forms.insert(c.form);
    ASSERT_EQ(c.result.code, 0) << c.result.err;
    const tessel::Value rec = tessel::json::loads(c.result.out);
    EXPECT_EQ(rec.get("status").str(), c.status) << c.result.out;
    if (c.objective != "-" && rec.get("objective_value").is_number())
      EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(c.objective), 1e-6) << c.result.out;
  }
  // The handler's forms, each with at least one fixture: the general row, forall and nineteen logical ones.
  EXPECT_EQ(forms.size(), 21u);
}

}  // namespace

// BIG_M_DEFAULT where a side has no bound: it is 1e6, one warning line names the constraint, and
// the answer is not cut there: y, which stopped at 1e6, is solved past that wall (UNBOUNDED).
TEST(LogicalFixtures, BigMDefaultOnAnUnboundedSideIsPassedAndSaysSo) {
  const ts::ProcResult r =
      ts::run_process({TESSEL_BINARY, "solve", ts::source_dir() + "/tests/fixtures/logical/big_m_default.mod"});
  ASSERT_EQ(r.code, 0) << r.err;
  const tessel::Value rec = tessel::json::loads(r.out);
  EXPECT_EQ(rec.get("status").str(), "UNBOUNDED") << r.out;
  EXPECT_NE(r.err.find("x >= 1 => y <= 0 (line 7) uses BIG_M_DEFAULT = 1000000.0"), std::string::npos) << r.err;
  size_t lines = 0;
  for (char ch : r.err) lines += ch == '\n';
  EXPECT_EQ(lines, 1u) << r.err;
}
