// Differential test: every end-to-end fixture, every example and random LP/MIP models solved through
// the binary arrays and through the generated script (TESSEL_SOLVE_PATH=script) give the same
// record, stats.time aside: the same keys, types and values, the same message.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"
#include "tests/random_models.h"

namespace {

using tessel::Value;
namespace fs = std::filesystem;
namespace ts = tessel::testing_support;
namespace rm = tessel::random_models;

struct Case {
  std::string name;
  std::string model, data;  // data empty: none
};

std::vector<Case> fixture_cases() {
  std::vector<Case> cases;
  std::set<std::string> seen;
  auto add = [&](const std::string& model, const std::string& data) {
    if (seen.insert(model).second) cases.push_back({model, ts::source_dir() + "/" + model, data.empty() ? "" : ts::source_dir() + "/" + data});
  };
  std::istringstream in(ts::read_fixture("tests/fixtures/e2e/cases.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    std::string model, data;
    std::getline(ss, model, '\t');
    std::getline(ss, data, '\t');
    add(model, data == "-" ? "" : data);
  }
  for (const char* folder : {"examples", "tests/fixtures/solve_paths"}) {
    std::vector<std::string> models;
    for (const auto& e : fs::directory_iterator(fs::path(ts::source_dir()) / folder))
      if (e.path().extension() == ".mod") models.push_back(e.path().filename().string());
    std::sort(models.begin(), models.end());
    for (const auto& m : models) {
      const std::string stem = std::string(folder) + "/" + fs::path(m).stem().string();
      add(stem + ".mod", fs::exists(fs::path(ts::source_dir()) / (stem + ".dat")) ? stem + ".dat" : "");
    }
  }
  return cases;
}

struct Outcome {
  int code = -1;
  std::string record;  // the printed record without stats.time, or the error text
  std::string status;
};

Outcome solve(const Case& c, bool script) {
  std::vector<std::string> args = {TESSEL_BINARY, "solve", c.model};
  if (!c.data.empty()) args.push_back(c.data);
  ts::ProcOptions o;
  o.extra_env = {std::string("TESSEL_SOLVE_PATH=") + (script ? "script" : "fast")};
  const ts::ProcResult r = ts::run_process(args, o);
  Outcome out;
  out.code = r.code;
  if (r.code != 0) {
    out.record = r.err;
    return out;
  }
  Value rec = tessel::json::loads(r.out);
  if (Value* stats = rec.find(Value("stats")); stats && stats->is_dict()) {
    EXPECT_TRUE(stats->find(Value("time"))) << c.name;
    stats->erase(Value("time"));
  }
  out.status = rec.get("status").str();
  tessel::json::DumpOptions d;
  d.indent = 1;
  out.record = tessel::json::dumps(rec, d);
  return out;
}

TEST(SolvePaths, BinaryArraysAndScriptGiveTheSameRecords) {
  std::vector<Case> cases = fixture_cases();
  ASSERT_GE(cases.size(), 15u);

  const fs::path dir = fs::path(testing::TempDir()) / ("tessel_solve_paths_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::mt19937 rng(20261216);
  for (int k = 0; k < 16; ++k) {
    const rm::Problem p = rm::random_problem(rng);
    const fs::path mod = dir / ("r" + std::to_string(k) + ".mod"), dat = dir / ("r" + std::to_string(k) + ".dat");
    rm::write_model(p, mod, dat);
    cases.push_back({"random " + std::to_string(k), mod.string(), p.external ? dat.string() : ""});
  }

  // Eight solves at a time: each is mostly a Python start.
  std::vector<Outcome> outcomes(2 * cases.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < outcomes.size();) outcomes[k] = solve(cases[k / 2], k % 2 == 1);
    });
  for (auto& t : workers) t.join();
  std::set<std::string> statuses;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Outcome& a = outcomes[2 * i];
    const Outcome& b = outcomes[2 * i + 1];
    EXPECT_EQ(a.code, 0) << a.record;
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.record, b.record);
    statuses.insert(a.status);
  }
  // The cases reach every outcome the record distinguishes.
  for (const char* s : {"OPTIMAL", "INFEASIBLE", "UNBOUNDED", "ERROR"}) EXPECT_TRUE(statuses.count(s)) << s;
  fs::remove_all(dir);
}

}  // namespace
