// Solves the fixture models through the tessel binary and checks status and objective
// against values computed independently (written in cases.tsv).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/testing/test_support.h"
#include "tests/table_fields.h"

namespace {

using tessel::testing_support::run_process;
using tessel::testing_support::source_dir;

// One row of the table. A "-" in data means that the model is solved without a data file, and a
// "-" in objective means that only the status is checked.
struct Case {
  std::string model, data, status, objective;
};

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  for (auto& f : tessel::testing_support::fixture_table_rows("tests/fixtures/e2e/cases.tsv")) {
    // Pads a short row with empty texts so that f[3] can be read. An objective left out this way
    // is not "-", and std::stod throws on empty text, so a row without an objective has to say
    // "-".
    f.resize(4);
    cases.push_back({f[0], f[1], f[2], f[3]});
  }
  return cases;
}

TEST(EndToEnd, FixtureModelsSolveToKnownOptima) {
  auto cases = load_cases();
  // Without a lower bound, a table that came back empty would let the loop below pass with nothing
  // solved.
  ASSERT_GE(cases.size(), 8u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::vector<std::string> args = {TESSEL_BINARY, "solve", source_dir() + "/" + c.model};
    if (c.data != "-") args.push_back(source_dir() + "/" + c.data);
    auto r = run_process(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // After a failed run the output need not be JSON, so the record is not parsed; the loop goes
    // on, and one bad model does not hide the results of the others.
    if (r.code != 0) continue;
    tessel::Value rec = tessel::json::loads(r.out);
    EXPECT_EQ(rec.get("status").str(), c.status) << r.out;
    if (c.objective != "-") {
      EXPECT_TRUE(rec.get("objective_value").is_number()) << r.out;
      // The expectation above reports a missing number but does not stop the test, so the
      // conversion needs its own guard.
      if (rec.get("objective_value").is_number()) {
        EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(c.objective), 1e-6) << r.out;
      }
    }
  }
}

// A model is solved as written, or refused with a message naming what is wrong.
TEST(EndToEnd, DataIsSolvedAsWrittenOrRefused) {
  // The process id in the name keeps two runs of this test at the same time from writing over each
  // other's files.
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("tessel_data_cases_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int count = 0;
  for (const auto& f : tessel::testing_support::fixture_table_rows("tests/fixtures/e2e/data_cases.tsv")) {
    // The fields are a label for the trace, the model text, the data text or "-", and the expected
    // outcome. All four are indexed below, so a row of another length stops the test.
    ASSERT_EQ(f.size(), 4u) << f[0];
    SCOPED_TRACE(f[0]);
    ++count;
    // A row is one line of the table, so the line ends of the model are escaped there and restored
    // here. The same two file names serve all rows; a d.dat left from an earlier row does no harm,
    // because it is passed only when the row has data.
    tessel::testing_support::write_file(dir / "m.mod", tessel::testing_support::unescape_line_ends(f[1]));
    std::vector<std::string> args = {TESSEL_BINARY, "solve", (dir / "m.mod").string()};
    if (f[2] != "-") {
      tessel::testing_support::write_file(dir / "d.dat", tessel::testing_support::unescape_line_ends(f[2]));
      args.push_back((dir / "d.dat").string());
    }
    // For these rows the command prints the script instead of solving, so r.out is the script text
    // itself.
    if (f[3].starts_with("script ")) args.insert(args.end(), {"--out", "py"});
    const auto r = run_process(args);
    if (f[3].starts_with("script ")) {
      EXPECT_EQ(r.code, 0) << r.err;
      // The newline on both sides makes this a match of a whole line: "script a = 1" looks for
      // "\na = 1\n" and is not satisfied by "aa = 1" or "a = 10".
      EXPECT_NE(r.out.find("\n" + f[3].substr(7) + "\n"), std::string::npos) << r.out;
    } else if (f[3].starts_with("error ")) {
      // A refusal has three parts: exit code 1, the message somewhere in the error output, and
      // nothing at all on standard output.
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_NE(r.err.find(f[3].substr(6)), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      // Whatever is neither a script nor an error row must be an optimum, so a misspelt outcome
      // fails here instead of passing unchecked.
      ASSERT_TRUE(f[3].starts_with("OPTIMAL ")) << f[3];
      ASSERT_EQ(r.code, 0) << r.err;
      const tessel::Value rec = tessel::json::loads(r.out);
      EXPECT_EQ(rec.get("status"), tessel::Value("OPTIMAL")) << r.out;
      EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(f[3].substr(8)), 1e-6) << r.out;
    }
  }
  EXPECT_GE(count, 10);
  std::filesystem::remove_all(dir);
}

// A sum written out term by term is not nesting: rows and objectives of 40 to 100,000 written
// terms with mixed signs solve on both back ends to the optimum the coefficients give.
TEST(EndToEnd, WrittenOutSumsOfManyTermsSolve) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("tessel_flat_sums_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Python's -I switch ignores PYTHONPATH and the user's site directory, so this finds only a
  // gurobipy installed for the interpreter itself, not one that the environment points to.
  const bool real_gurobi =
      run_process({tessel::core::python_executable(), "-I", "-c", "import gurobipy"}).code == 0;
  for (int terms : {40, 1000, 100000}) {
    SCOPED_TRACE(terms);
    // With 500 columns, the two longer chains must name columns more than once, so the solve is
    // right only if repeated terms of a column are added up.
    const int n = 500;
    std::vector<long> net(n, 0);
    std::string chain;
    // The seed depends only on the length, so a given length yields the same chain on each run and
    // a failure can be repeated. The arithmetic is unsigned because its overflow is defined to
    // wrap.
    unsigned state = 12345u + static_cast<unsigned>(terms);
    for (int k = 0; k < terms; ++k) {
      state = state * 1103515245u + 12345u;
      // The values are taken from shifted bits, since the lowest bits of such a generator repeat
      // after a few steps. The column is 0 to 499 here and written as 1 to 500 in the model; the
      // coefficient is 1 to 9.
      const int col = static_cast<int>((state >> 8) % n);
      const int coef = 1 + static_cast<int>((state >> 4) % 9);
      // The first term is never negative, because the chain starts without a sign.
      const bool minus = k > 0 && ((state >> 20) & 1u);
      net[col] += minus ? -coef : coef;
      chain += (k == 0 ? "" : minus ? " - " : " + ") + std::to_string(coef) + "*x[" + std::to_string(col + 1) + "]";
    }
    // Each x lies between 0 and 1, so the best choice is 1 where the net coefficient is positive
    // and 0 elsewhere: nets of 5, -3 and 2 give 7.
    long optimum = 0;
    for (long c : net) optimum += c > 0 ? c : 0;
    // The chain is written twice, as objective and as row, so both places have to cope with its
    // length. The row's limit is the optimum itself, which the best point just meets, so it does
    // not change the answer.
    tessel::testing_support::write_file(
        dir / "flat.mod", "dvar float+ x[1.." + std::to_string(n) + "];\nmaximize " + chain +
                              ";\nsubject to {\n  forall(i in 1.." + std::to_string(n) + ") x[i] <= 1;\n  " + chain +
                              " <= " + std::to_string(optimum) + ";\n}\n");
    for (const char* solver : {"highs", "gurobi"}) {
      SCOPED_TRACE(solver);
      tessel::testing_support::ProcOptions opts;
      if (std::string(solver) == "gurobi" && !real_gurobi)
        opts.extra_env = {"TESSEL_PYTHONPATH=" + source_dir() + "/tests/gurobipy_standin"};
      auto r = run_process({TESSEL_BINARY, "solve", (dir / "flat.mod").string(), "--solver", solver}, opts);
      ASSERT_EQ(r.code, 0) << r.err;
      tessel::Value rec = tessel::json::loads(r.out);
      EXPECT_EQ(rec.get("status").str(), "OPTIMAL");
      EXPECT_NEAR(rec.get("objective_value").as_float(), static_cast<double>(optimum), 1e-6);
    }
  }
  std::filesystem::remove_all(dir);
}

// Nested loops past the iteration limit are refused at once on both back ends, with the line
// (the Gurobi script would otherwise run them for hours).
TEST(EndToEnd, NestedLoopsPastTheLimitAreRefusedOnBothBackEnds) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("tessel_nested_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // 100000 times 100000 gives the 10000000000 of the message. The filter j <= 1 leaves a single
  // term per row, yet the loop still has to visit all values of j, so the count is taken before
  // filtering.
  tessel::testing_support::write_file(dir / "m.mod",
                                      "dvar float+ x;\nmaximize x;\nsubject to {\n  forall(i in 1..100000)\n"
                                      "    x <= sum(j in 1..100000 : j <= 1) j;\n}\n");
  for (const char* solver : {"highs", "gurobi"}) {
    auto r = run_process({TESSEL_BINARY, "solve", (dir / "m.mod").string(), "--solver", solver, "--out", "py"});
    EXPECT_EQ(r.code, 1) << solver;
    // The whole error text is compared, so both back ends must give the same words and the same
    // line, that of the outer forall.
    EXPECT_EQ(r.err, "Error during solve/export: Semantic Error (Line 4): A sum or forall would run 10000000000 "
                     "times, more than the 100000000 iterations that a model may have.\n")
        << solver;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

// Models whose estimated memory exceeds the machine's or the user's cap are refused before any
// of it is taken, with the estimate and the statement's line; models under the cap solve.
TEST(EndToEnd, MemoryIsEstimatedBeforeItIsTaken) {
  const std::string dir = source_dir() + "/tests/fixtures/memory/";
  const std::filesystem::path tmp =
      std::filesystem::path(::testing::TempDir()) / ("tessel_memory_" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  int count = 0;
  for (const auto& f : tessel::testing_support::fixture_table_rows("tests/fixtures/memory/cases.tsv")) {
    // The fields are the model, the data file or "-", extra arguments or "-", environment settings
    // or "-", and the expected outcome.
    ASSERT_EQ(f.size(), 5u) << f[0];
    SCOPED_TRACE(f[0]);
    ++count;
    std::string model = dir + f[0];
    // A first field that ends in .mod names a file in the fixture directory; otherwise it is the
    // text of the model, written out to a file first.
    if (!f[0].ends_with(".mod")) {
      model = (tmp / "m.mod").string();
      tessel::testing_support::write_file(model, tessel::testing_support::unescape_line_ends(f[0]));
    }
    std::vector<std::string> args = {TESSEL_BINARY, "solve", model};
    if (f[1] != "-") args.push_back(dir + f[1]);
    // The arguments, like the settings below, are split at white space, so a single one cannot
    // contain a blank.
    std::stringstream words(f[2] == "-" ? "" : f[2]);
    for (std::string w; words >> w;) args.push_back(w);
    tessel::testing_support::ProcOptions opts;
    std::stringstream env(f[3] == "-" ? "" : f[3]);
    for (std::string e; env >> e;) opts.extra_env.push_back(e);
    const auto r = run_process(args, opts);
    const std::string& want = f[4];
    if (want.starts_with("refused ") || want.starts_with("begins ")) {
      const std::string rest = want.substr(want.find(' ') + 1);
      const std::string expected = "Error during solve/export: Semantic Error (Line " + rest.substr(0, rest.find(' ')) +
                                   "): " + rest.substr(rest.find(' ') + 1);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      if (want.starts_with("refused "))
        EXPECT_EQ(r.err, expected + "\n");
      else
        EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
    } else if (want == "script") {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("import ")) << r.out.substr(0, 200);
    } else if (want.starts_with("error ")) {
      EXPECT_EQ(r.code, 1);
      // Unlike the refusals above, these messages are expected without a line number.
      EXPECT_EQ(r.err, "Error during solve/export: " + want.substr(6) + "\n");
    } else {
      ASSERT_TRUE(want.starts_with("OPTIMAL ")) << want;
      ASSERT_EQ(r.code, 0) << r.err;
      const tessel::Value rec = tessel::json::loads(r.out);
      EXPECT_EQ(rec.get("status"), tessel::Value("OPTIMAL")) << r.out.substr(0, 300);
      EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(want.substr(8)), 1e-6);
    }
  }
  EXPECT_GE(count, 15);
  std::filesystem::remove_all(tmp);
}

// Under an address-space limit the models that once ended in an allocation failure are refused
// before anything is built: rows under a range that reads the loop around it (counted over its
// values, not once), and names of a thousand bytes on 2x10^6 columns (the names count).
TEST(EndToEnd, DependentRowsAndLongNamesAreRefusedUnderAnAddressSpaceLimit) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("tessel_dependent_memory_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string member(1000, 'a');
  // First model: the inner range gives 12000 * 12001 / 2 = 72006000 rows of two terms, and the
  // objective adds 12000 terms, which makes 144024000. Second model: 2000000 names of about 1000
  // bytes make the 2.0 GB.
  const std::pair<std::string, std::string> cases[] = {
      {"dvar float+ x[1..12000];\nmaximize sum(i in 1..12000) x[i];\nsubject to {\n"
       "  forall(i in 1..12000) forall(j in 1..i) x[i] + x[j] <= 1;\n}\n",
       "Error during solve/export: Semantic Error (Line 4): The model would take about 65.5 GB of memory to solve "
       "(estimated for 12000 columns, 72006000 rows and 144024000 terms), more than the "},
      {"{string} S = {\"" + member + "\"};\ndvar float+ x[S][1..2000000];\nmaximize sum(s in S) x[s][1];\n"
       "subject to { forall(s in S) x[s][1] <= 1; }\n",
       "Error during solve/export: Semantic Error (Line 2): The model would take about 8.2 GB of memory to solve "
       "(estimated for 2000000 columns with 2.0 GB of names, 1 row and 2 terms), more than the "},
  };
  for (const auto& [text, message] : cases) {
    const std::string model = (dir / "m.mod").string();
    tessel::testing_support::write_file(model, text);
    // The limit is in units of 1024 bytes, so about 6.1 GB, below both estimates. The shell sets
    // it on itself and exec then replaces the shell, so the limit and the exit code are those of
    // the command. The paths are passed as "$0" and "$1" and need no quoting of their own.
    const auto r = run_process({"/bin/sh", "-c", "ulimit -v 6000000 && exec \"$0\" solve \"$1\"", TESSEL_BINARY, model});
    EXPECT_EQ(r.code, 1) << text.substr(0, 80);
    // Only the beginning is compared, as the amount that follows depends on the limit and the
    // machine.
    EXPECT_TRUE(r.err.starts_with(message)) << r.err;
  }
  std::filesystem::remove_all(dir);
}

// Under an address-space limit (ulimit -v) the estimate is held against what the limit leaves:
// a model of 10^8 columns is refused before it is built instead of ending in an allocation failure.
TEST(EndToEnd, MemoryEstimateHonoursTheAddressSpaceLimit) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("tessel_address_space_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string model = (dir / "m.mod").string();
  tessel::testing_support::write_file(model, "dvar boolean b[1..100000000];\nmaximize 2 * b[1] + 3 * b[2] + b[3];\n"
                                             "subject to { b[1] != b[2]; }\n");
  const auto r = run_process({"/bin/sh", "-c", "ulimit -v 8000000 && exec \"$0\" solve \"$1\"", TESSEL_BINARY, model});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.code, 1);
  // The 5 terms are three in the objective and two in the single row.
  EXPECT_TRUE(r.err.starts_with("Error during solve/export: Semantic Error (Line 1): The model would take about 60.0 GB "
                                "of memory to solve (estimated for 100000000 columns, 1 row and 5 terms), more than the "))
      << r.err;
  // The file is read word by word up to the key, whose next word is the amount in kB. If it cannot
  // be read, the amount stays 0 and the last check is skipped.
  std::ifstream meminfo("/proc/meminfo");
  double available_kb = 0;
  for (std::string key; meminfo >> key;) {
    if (key == "MemAvailable:") {
      meminfo >> available_kb;
      break;
    }
  }
  // The limit of 8000000 kB is the tighter bound only if the machine has more than that available;
  // with less, the message may name the machine's memory instead.
  if (available_kb > 9e6) { EXPECT_NE(r.err.find("left under this process's address-space limit."), std::string::npos) << r.err; }
}
