// Every data form (lists, mappings of rows, maps of maps, flat key/value lists, sets, sets of
// tuples, tuple arrays; one to three dimensions over ranges, sets of texts and sets of tuples)
// given from a data file and written in the model, through the tessel command on both back ends:
// a value that fits solves to the optimum of its values, a surplus, missing or mistyped value is
// refused at its line (tests/fixtures/data_forms/cases.tsv).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"
#include "tests/table_fields.h"

namespace {

namespace fs = std::filesystem;
using namespace tessel::testing_support;

struct Row {
  std::string model, value, expected, ways;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (auto& f : fixture_table_rows("tests/fixtures/data_forms/cases.tsv")) {
    f.resize(4);
    out.push_back({f[0], f[1], f[2], f[3]});
  }
  return out;
}

class DataForms : public ::testing::TestWithParam<size_t> {};

// The declaration read from the data: the one line of the model that ends "= ...;".
struct Declaration {
  std::string name;
  int line = 0;
};

Declaration declaration_of(const std::string& model) {
  int line = 0;
  size_t start = 0;
  while (start < model.size()) {
    const size_t end = model.find('\n', start);
    const std::string text = model.substr(start, end == std::string::npos ? std::string::npos : end - start);
    ++line;
    if (const size_t at = text.find("= ...;"); at != std::string::npos) {
      // The name is the word before the dimensions (or before "=").
      std::string head = text.substr(0, at);
      if (const size_t bracket = head.find('['); bracket != std::string::npos) head = head.substr(0, bracket);
      while (!head.empty() && head.back() == ' ') head.pop_back();
      return {head.substr(head.rfind(' ') + 1), line};
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

TEST_P(DataForms, FitsOrIsRefusedAtItsLine) {
  const Row row = rows()[GetParam()];
  SCOPED_TRACE(row.model + "  " + row.value);
  const std::string model = read_fixture("tests/fixtures/data_forms/" + row.model);
  // "assign": the value is a whole assignment of the data file (a map companion, or data for a
  // declaration that the model writes inline).
  const bool assignment = row.ways == "assign";
  const Declaration decl = assignment ? Declaration{} : declaration_of(model);
  ASSERT_TRUE(assignment || !decl.name.empty()) << row.model;
  const fs::path dir = fs::path(::testing::TempDir()) /
                       ("tessel_data_forms_" + std::to_string(::getpid()) + "_" + std::to_string(GetParam()));
  fs::create_directories(dir);
  write_file(dir / "data.mod", model);
  write_file(dir / "data.dat",
             "// " + row.model + "\n" + (assignment ? row.value : decl.name + " = " + row.value) + ";\n");
  if (row.ways == "both") {
    std::string inline_model = model;
    inline_model.replace(inline_model.find("= ...;"), 6, "= " + row.value + ";");
    write_file(dir / "inline.mod", inline_model);
  }

  struct Way {
    std::string name;
    std::vector<std::string> files;
    std::string line;  // the line a fault of the value is shown at
  };
  std::vector<Way> ways = {{"data file", {(dir / "data.mod").string(), (dir / "data.dat").string()},
                            "(Line 2 of the data file): "}};
  if (row.ways == "both")
    ways.push_back({"inline", {(dir / "inline.mod").string()}, "(Line " + std::to_string(decl.line) + "): "});
  const bool solves = row.expected.starts_with("OPTIMAL ");
  for (const Way& way : ways) {
    for (const std::string solver : {"highs", "gurobi"}) {
      SCOPED_TRACE(way.name + ", " + solver);
      std::vector<std::string> args = {TESSEL_BINARY, "solve"};
      args.insert(args.end(), way.files.begin(), way.files.end());
      args.insert(args.end(), {"--solver", solver});
      // A refusal comes before any code is written: the script alone shows it.
      if (!solves) args.insert(args.end(), {"--out", "py"});
      ProcOptions opts;
      opts.extra_env = {"TESSEL_PYTHONPATH=" + source_dir() + "/tests/gurobipy_standin"};
      const ProcResult r = run_process(args, opts);
      if (solves) {
        ASSERT_EQ(r.code, 0) << r.err;
        const tessel::Value rec = tessel::json::loads(r.out);
        EXPECT_EQ(rec.get("status"), tessel::Value("OPTIMAL")) << r.out;
        EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(row.expected.substr(8)), 1e-6) << r.out;
        continue;
      }
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_EQ(r.out, "");
      if (row.expected.starts_with("REFUSED ")) {
        EXPECT_NE(r.err.find("Semantic Error " + way.line + row.expected.substr(8)), std::string::npos) << r.err;
      } else {
        ASSERT_TRUE(row.expected.starts_with("READ ")) << row.expected;
        const std::string rest = row.expected.substr(5);
        const std::string line = rest.substr(0, rest.find(' ')), name = rest.substr(rest.find(' ') + 1);
        EXPECT_NE(r.err.find("Semantic Error (Line " + line + "): "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
      }
      EXPECT_EQ(r.err.find("generated script failed"), std::string::npos) << r.err;
    }
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Table, DataForms, ::testing::Range<size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "row" + std::to_string(info.param + 1);
                         });

}  // namespace
