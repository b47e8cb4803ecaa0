// Differential test: every end-to-end fixture, every example and random LP/MIP models solved through
// the binary arrays and through the generated script (TESSEL_SOLVE_PATH=script). On one solver
// (an interpreter without highspy: both paths run linprog) the records are the same, stats.time
// aside: the same keys, types and values, the same message. On the project's interpreter the
// binary path runs highspy's newer HiGHS: the same status, keys and message, the objective within
// the MIP gap (a model with several optima may be answered at another of them).
#include <gtest/gtest.h>

#include <cmath>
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

// The record's shape: its keys (and the solution's and stats' keys) with every value's type, the
// status and message texts as they are, the objective rounded to the MIP gap.
std::string shape(const std::string& record) {
  if (record.empty() || record[0] != '{') return record;
  Value rec = tessel::json::loads(record);
  Value out = Value::dict();
  for (const auto& [k, v] : rec.entries()) {
    if (v.is_dict()) {
      Value keys = Value::list();
      for (const auto& [kk, vv] : v.entries())
        keys.append(Value(kk.str() + ":" + (vv.is_number() ? "number" : vv.class_text()) +
                          (k.str() == "stats" && kk.str() == "message" ? "=" + vv.str() : "")));
      out.set(k, keys);
    } else if (k.str() == "objective_value" && v.is_number()) {
      const double x = v.as_float();
      out.set(k, Value(std::round(x / (1e-4 * std::max(1.0, std::fabs(x))))));
    } else {
      out.set(k, v);
    }
  }
  return tessel::json::dumps(out);
}

Outcome solve(const Case& c, bool script, const std::string& python = "") {
  std::vector<std::string> args = {TESSEL_BINARY, "solve", c.model};
  if (!c.data.empty()) args.push_back(c.data);
  ts::ProcOptions o;
  o.extra_env = {std::string("TESSEL_SOLVE_PATH=") + (script ? "script" : "fast")};
  if (!python.empty()) o.extra_env.push_back("TESSEL_PYTHON=" + python);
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

  // One solver on both paths: Debian's interpreter, which has SciPy and no highspy.
  const bool one_solver = ts::run_process({"/usr/bin/python3", "-I", "-c", "import scipy.optimize"}).code == 0 &&
                          ts::run_process({"/usr/bin/python3", "-I", "-c", "import highspy"}).code != 0;
  const size_t runs = one_solver ? 4 : 2;
  // Eight solves at a time: each is mostly a Python start.
  std::vector<Outcome> outcomes(runs * cases.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < outcomes.size();)
        outcomes[k] = solve(cases[k / runs], k % 2 == 1, k % runs >= 2 ? "/usr/bin/python3" : "");
    });
  for (auto& t : workers) t.join();
  std::set<std::string> statuses;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Outcome& a = outcomes[runs * i];
    const Outcome& b = outcomes[runs * i + 1];
    EXPECT_EQ(a.code, 0) << a.record;
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(shape(a.record), shape(b.record));
    if (one_solver) {
      const Outcome& c = outcomes[runs * i + 2];
      const Outcome& d = outcomes[runs * i + 3];
      EXPECT_EQ(c.code, 0) << c.record;
      EXPECT_EQ(c.code, d.code);
      EXPECT_EQ(c.record, d.record);
    }
    statuses.insert(a.status);
  }
  // The cases reach every outcome the record distinguishes.
  for (const char* s : {"OPTIMAL", "INFEASIBLE", "UNBOUNDED", "ERROR"}) EXPECT_TRUE(statuses.count(s)) << s;
  fs::remove_all(dir);
}

// TESSEL_SOLVE_TIMEOUT bounds every solver attempt together on both paths: a generous limit leaves
// a MIP's answer as it is; a model the solver cannot settle in time ends in the solver's own
// "Time limit reached." record at the deadline, not in a stopped process.
TEST(SolvePaths, OneDeadlineBoundsEveryAttempt) {
  struct Want {
    std::string model, data, timeout, status, message_start;
  };
  const std::string solver = ts::source_dir() + "/tests/fixtures/solver/";
  const Want wants[] = {
      {ts::source_dir() + "/examples/knapsack.mod", ts::source_dir() + "/examples/knapsack.dat", "60", "OPTIMAL", ""},
      {solver + "market_split.mod", solver + "market_split.dat", "8", "ITERATION_LIMIT", "Time limit reached."}};
  for (const Want& w : wants) {
    for (const char* path : {"fast", "script"}) {
      SCOPED_TRACE(w.model + " " + path);
      ts::ProcOptions o;
      o.extra_env = {std::string("TESSEL_SOLVE_PATH=") + path, "TESSEL_SOLVE_TIMEOUT=" + w.timeout};
      const ts::ProcResult r = ts::run_process({TESSEL_BINARY, "solve", w.model, w.data}, o);
      ASSERT_EQ(r.code, 0) << r.err;
      const Value rec = tessel::json::loads(r.out);
      EXPECT_EQ(rec.get("status"), Value(w.status));
      if (!w.message_start.empty()) { EXPECT_EQ(rec.get("message").str().rfind(w.message_start, 0), 0u) << r.out; }
    }
  }
}

}  // namespace
