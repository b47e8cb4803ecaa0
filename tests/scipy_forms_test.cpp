// The SciPy back end through the tessel binary on models written as text: small models that once
// solved to a wrong optimum or were refused, each with the answer an independent oracle gives
// (tests/fixtures/scipy_forms/cases.tsv); a model of every data form of the grammar document,
// solved by both back ends to the same, independently computed optimum (data_forms.tsv); and the
// classes of data faults and data forms with their variants on both back ends (data_classes.tsv).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"
#include "tests/gurobi_runtime.h"
#include "tests/table_fields.h"

namespace {

using tessel::testing_support::run_process;
using tessel::testing_support::source_dir;

const std::string kDir = "tests/fixtures/scipy_forms/";

using tessel::testing_support::fixture_table_rows;

// A gurobi run is counted under `table` (real package or stand-in).
tessel::testing_support::ProcResult solve(const std::string& model, const std::string& data, const char* solver,
                                          const char* table = "data forms") {
  std::vector<std::string> args = {TESSEL_BINARY, "solve", model};
  if (!data.empty()) args.push_back(data);
  args.insert(args.end(), {"--solver", solver});
  if (std::string(solver) == "gurobi") return tessel::testing_support::run_on_gurobipy(table, args).result;
  return run_process(args);
}

// The run ended as `expected` says: "OPTIMAL <objective>" or "error <text of the message>".
void expect_outcome(const tessel::testing_support::ProcResult& r, const std::string& expected) {
  if (expected.starts_with("error ")) {
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find(expected.substr(6)), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    return;
  }
  if (expected == "INFEASIBLE" || expected == "UNBOUNDED") {
    ASSERT_EQ(r.code, 0) << r.err;
    const tessel::Value rec = tessel::json::loads(r.out);
    EXPECT_EQ(rec.get("status"), tessel::Value(expected)) << r.out;
    EXPECT_TRUE(rec.get("objective_value").is_none()) << r.out;
    return;
  }
  ASSERT_TRUE(expected.starts_with("OPTIMAL ")) << expected;
  ASSERT_EQ(r.code, 0) << r.err;
  const tessel::Value rec = tessel::json::loads(r.out);
  EXPECT_EQ(rec.get("status"), tessel::Value("OPTIMAL")) << r.out;
  ASSERT_TRUE(rec.get("objective_value").is_number()) << r.out;
  EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(expected.substr(8)), 1e-6) << r.out;
}

TEST(SciPyForms, EveryModelGivesTheSoundAnswer) {
  const auto rows = fixture_table_rows(kDir + "cases.tsv");
  ASSERT_GE(rows.size(), 17u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0] + " " + row[1]);
    const std::string dir = source_dir() + "/" + kDir;
    expect_outcome(solve(dir + row[0], row[1] == "-" ? "" : dir + row[1], "highs"), row[2]);
  }
}

// Truth values as operands: logical expressions equal to truth values that are no literals, boolean
// variables and data in parentheses, truth literals inside || && !, literals on the left, counts
// compared with data, truth values that differ, relations of truth values as sides of =>; each with
// its variants (truth_forms.tsv), solved by one back end.
void expect_every_truth_form(const char* solver) {
  const auto rows = fixture_table_rows(kDir + "truth_forms.tsv");
  ASSERT_GE(rows.size(), 50u);
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("tessel_truth_forms_" + std::string(solver) + "_" + std::to_string(::getpid()));
  std::vector<tessel::testing_support::ProcResult> results(rows.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < rows.size();) {
        const std::filesystem::path case_dir = dir / std::to_string(k);
        std::filesystem::create_directories(case_dir);
        tessel::testing_support::write_file(case_dir / "m.mod", tessel::testing_support::unescape_line_ends(rows[k].at(1)));
        std::string data;
        if (rows[k].at(2) != "-") {
          data = (case_dir / "d.dat").string();
          tessel::testing_support::write_file(data, tessel::testing_support::unescape_line_ends(rows[k].at(2)));
        }
        results[k] = solve((case_dir / "m.mod").string(), data, solver, "truth forms");
      }
    });
  for (auto& t : workers) t.join();
  for (size_t k = 0; k < rows.size(); ++k) {
    ASSERT_EQ(rows[k].size(), 4u);
    SCOPED_TRACE(rows[k][0] + ": " + rows[k][1]);
    expect_outcome(results[k], rows[k][3]);
  }
  std::filesystem::remove_all(dir);
}

TEST(SciPyForms, EveryTruthFormSolvesToItsOptimum) { expect_every_truth_form("highs"); }

TEST(GurobiForms, EveryTruthFormSolvesToItsOptimum) { expect_every_truth_form("gurobi"); }

TEST(SciPyForms, EveryDataFormSolvesAlikeOnBothBackEnds) {
  const auto rows = fixture_table_rows(kDir + "data_forms.tsv");
  ASSERT_GE(rows.size(), 17u);
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("tessel_data_forms_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    SCOPED_TRACE(row[0]);
    tessel::testing_support::write_file(dir / "m.mod", tessel::testing_support::unescape_line_ends(row[1]));
    tessel::testing_support::write_file(dir / "d.dat", tessel::testing_support::unescape_line_ends(row[2]));
    expect_outcome(solve((dir / "m.mod").string(), (dir / "d.dat").string(), "highs"), row[3]);
    const auto gurobi = solve((dir / "m.mod").string(), (dir / "d.dat").string(), "gurobi");
    expect_outcome(gurobi, row[3]);
  }
  std::filesystem::remove_all(dir);
}

// Variants of one form each (literal, inline, data file; scalar and indexed; whole and
// fractional; top level, forall, sum, count), on the back ends the row names: comparison truth
// columns, big-M from bounds, strict forms, truth values used as numbers, != and literals as
// operands of logical expressions, fields of tuple literals, logic over data, names and positions
// of the Gurobi script. The table of single-variable bounds also asks that no big-M falls back to
// its default: every side is bounded. One table per test, so that the shards run them side by side.
class VariantTable : public ::testing::TestWithParam<const char*> {};

TEST_P(VariantTable, EveryVariantGivesTheSoundAnswer) {
  const char* table = GetParam();
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("tessel_variants_" + std::to_string(::getpid()) + "_" + table);
  std::filesystem::create_directories(dir);
  const auto rows = fixture_table_rows(kDir + table);
  ASSERT_GE(rows.size(), 10u) << table;
  const bool bounded = std::string(table) == "bigm_bounds.tsv";
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u) << table;
    SCOPED_TRACE(std::string(table) + ": " + row[0]);
    const std::string model = (dir / "m.mod").string(), data = (dir / "d.dat").string();
    tessel::testing_support::write_file(model, tessel::testing_support::unescape_line_ends(row[2]));
    if (row[3] != "-") tessel::testing_support::write_file(data, tessel::testing_support::unescape_line_ends(row[3]));
    for (const char* solver : {"highs", "gurobi"}) {
      if (row[1] != "both" && row[1] != solver) continue;
      SCOPED_TRACE(solver);
      const auto r = solve(model, row[3] == "-" ? "" : data, solver);
      expect_outcome(r, row[4]);
      if (bounded) {
        EXPECT_EQ(r.err.find("BIG_M_DEFAULT"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("default M"), std::string::npos) << r.err;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(SciPyForms, VariantTable,
                         ::testing::Values("truth_keys.tsv", "bigm_bounds.tsv", "strict_forms.tsv", "truth_terms.tsv",
                                           "logic_operands.tsv", "tuple_literal_values.tsv", "data_logic_terms.tsv",
                                           "script_names.tsv"));

// Data the model reads and the data lack, keys that are elements and never joined texts, inline
// values beside data, repeated elements, and the data forms of the grammar document: each class
// with its variants, on both back ends (data_classes.tsv).
TEST(SciPyForms, DataClassesOnBothBackEnds) {
  const auto rows = fixture_table_rows(kDir + "data_classes.tsv");
  ASSERT_GE(rows.size(), 50u);
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("tessel_data_classes_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u) << row[0];
    SCOPED_TRACE(row[0]);
    tessel::testing_support::write_file(dir / "m.mod", tessel::testing_support::unescape_line_ends(row[1]));
    tessel::testing_support::write_file(dir / "d.dat", tessel::testing_support::unescape_line_ends(row[2]));
    expect_outcome(solve((dir / "m.mod").string(), (dir / "d.dat").string(), "highs"), row[3]);
    if (row[4] == "-") continue;
    expect_outcome(solve((dir / "m.mod").string(), (dir / "d.dat").string(), "gurobi"),
                   row[4] == "same" ? row[3] : row[4]);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A solver status that proves nothing is an error with the solver's message, and a big-M large
// enough for the solver's tolerances to matter is warned of, naming its constraint.
TEST(SciPyForms, SolverNumericsAreReportedAsSuch) {
  const std::string dir = source_dir() + "/" + kDir;
  const auto error = solve(dir + "bigm_1e15.mod", "", "highs");
  ASSERT_EQ(error.code, 0) << error.err;
  const tessel::Value rec = tessel::json::loads(error.out);
  EXPECT_EQ(rec.get("status"), tessel::Value("ERROR")) << error.out;
  EXPECT_NE(rec.get("message").str().find("Model error"), std::string::npos) << error.out;
  for (const char* model : {"bigm_1e15.mod", "bigm_1e12.mod"}) {
    const auto r = solve(dir + model, "", "highs");
    EXPECT_NE(r.err.find("Big-M of constraint x >= 5 => b == 1 (line 8) is 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("above 1e9"), std::string::npos) << r.err;
  }
  // A sized M below the mark is not warned of.
  const auto fine = solve(dir + "param_in_implication.mod", dir + "param_in_implication.dat", "highs");
  EXPECT_EQ(fine.err.find("above 1e9"), std::string::npos) << fine.err;
}

}  // namespace
