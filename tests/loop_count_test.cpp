// The iteration limit through the tessel binary: loops over sets of non-whole numbers and filters
// that pick a set's elements by a value are counted as the back ends run them, so that a model is
// refused at once with its line or compiles without scanning what it looks up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tessel/testing/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = tessel::testing_support;

std::string members(int n) {
  std::string s = "S = {";
  for (int i = 1; i <= n; ++i) s += (i > 1 ? ", " : "") + std::to_string(i);
  return s + "};\n";
}

struct Case {
  std::string model, data;
  std::vector<std::string> solvers;
  std::string count;  // the refusal's count, or its message's start after "(Line 5): "; empty: it compiles
};

TEST(LoopCount, CountsWhatTheBackEndsRun) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("tessel_loop_count_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<std::string> both = {"highs", "gurobi"}, highs = {"highs"}, gurobi = {"gurobi"};
  const std::string x = "dvar float+ x;\nmaximize x;\nsubject to {\n";
  const std::string sum_of_range = x + "  x <= sum(s in S) sum(j in 1..s) 1;\n}\n";
  const std::string indexed = "{int} S = ...;\ndvar float+ x[S];\nmaximize sum(a in S) x[a];\nsubject to {\n";
  auto filtered = [&](const std::string& filter) {
    return indexed + "  forall(a in S) x[a] <= sum(b in S : " + filter + ") 1;\n}\n";
  };
  const std::string many = members(40000);
  const Case cases[] = {
      // a range over each member of a set of non-whole numbers runs to the member's whole part
      {"{float} S = {99999999.5, 99999998.5, 99999997.5, 99999996.5};\n" + sum_of_range, "", both, "399999990"},
      {"{float} S = ...;\n" + sum_of_range, "S = {99999999.5, 99999998.5};\n", both, "199999997"},
      {"{float} S = {-150000000.7};\n" + x + "  x <= sum(s in S) sum(j in s..0) 1;\n}\n", "", both, "150000001"},
      {"{float} S = ...;\n" + x + "  forall(s in S) forall(j in 1..s) x <= j;\n}\n", "S = {60000000.5, 50000000.25};\n",
       both, "110000000"},
      {"{float} S = {2.5, 3.5, 1e-9};\n" + x + "  x <= sum(s in S) sum(j in 1..s) j;\n}\n", "", both, ""},
      // under the limit, its rows are estimated before any is made
      {"{float} S = ...;\n" + x + "  forall(s in S) forall(j in 1..s) x <= j;\n}\n", "S = {90000000.5};\n", highs,
       "The model would take about 6.3 GB of memory to write its script (estimated for 1 column, 90000000 rows and "
       "90000001 terms), more than the "},
      // a filter b == a and its linear forms: the SciPy back end looks b up by a's value; the
      // Gurobi script tests every pair
      {filtered("b == a"), many, highs, ""},
      {filtered("b * 1 == a"), many, highs, ""},
      {filtered("b - a == 0"), many, highs, ""},
      {filtered("0 == a - b"), many, highs, ""},
      {filtered("2 * b == 2 * a"), many, highs, ""},
      {filtered("b - a + 1 == 1"), many, highs, ""},
      {filtered("b == 7"), many, highs, ""},
      {indexed + "  forall(a in S) sum(b in S : b - a == 0) x[b] <= 1;\n}\n", many, highs, ""},
      {filtered("b == a"), many, gurobi, "1600000000"},
      {filtered("b - a == 0"), many, gurobi, "1600000000"},
      // where the lookup could miss what "==" admits, the SciPy back end scans and it is counted
      {filtered("b - a == 0.5"), many, highs, "1600000000"},
      // the other iterator of the list runs for every match
      {indexed + "  forall(a in S) x[a] <= sum(b in S, c in S : b == a) 1;\n}\n", many, highs, "1600000000"},
      {indexed + "  forall(a in S) x[a] <= sum(b in S, c in S : b == a) 1;\n}\n", members(3000), highs, ""},
      {indexed + "  forall(a in S) x[a] <= sum(b in S, c in S : b == a) 1;\n}\n", members(3000), gurobi,
       "27000000000"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path mod = dir / ("m" + std::to_string(n) + ".mod"), dat = dir / ("m" + std::to_string(n) + ".dat");
    ++n;
    ts::write_file(mod, c.model);
    std::vector<std::string> args = {TESSEL_BINARY, "solve", mod.string()};
    if (!c.data.empty()) {
      ts::write_file(dat, c.data);
      args.push_back(dat.string());
    }
    args.insert(args.end(), {"--out", "py", "--out-file", (dir / "out.py").string(), "--solver", ""});
    for (const std::string& solver : c.solvers) {
      SCOPED_TRACE(c.model.substr(0, 200) + " with " + solver);
      args.back() = solver;
      ts::ProcOptions o;
      o.extra_env = {"TESSEL_FIELD_INDEX=count", "TESSEL_MEMORY_LIMIT=4GB"};
      const ts::ProcResult r = ts::run_process(args, o);
      if (!c.count.empty()) {
        EXPECT_EQ(r.code, 1);
        const std::string message = c.count.find(' ') != std::string::npos
                                        ? c.count
                                        : "A sum or forall would run " + c.count +
                                              " times, more than the 100000000 iterations that a model may have.";
        EXPECT_NE(r.err.find("(Line 5): " + message), std::string::npos) << r.err;
        continue;
      }
      EXPECT_EQ(r.code, 0) << r.err;
      // What was looked up was not scanned as well.
      const size_t p = r.err.find("field index: ");
      if (p != std::string::npos) { EXPECT_NE(r.err.find(" narrowed, 0 scanned", p), std::string::npos) << r.err; }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
