// The command's argument parser against Python's argparse with the same declarations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tessel/tessel_command/tessel_command.h"
#include "tessel/testing/test_support.h"

using tessel::Value;
using tessel::testing_support::run_process;

namespace {

std::string reference_script() {
  return tessel::testing_support::source_dir() + "/tests/fixtures/cli/argparse_reference.py";
}

// Python prints repr(sorted(vars(ns).items())) for a successful parse.
std::string namespace_repr(const Value& ns) {
  // Copies the entries out so they can be sorted; the order in which the parser stored them then
  // has no effect on the comparison.
  std::vector<std::pair<std::string, Value>> items;
  for (const auto& [k, v] : ns.entries()) items.emplace_back(k.as_str(), v);
  // Comparing keys alone is enough: a namespace holds a key once, so Python's sorted() never gets
  // as far as the values either.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Value> list;
  // Tuples give the parentheses of Python's items(): for `ide --debug` the text is [('command',
  // 'ide'), ('debug', True)].
  for (const auto& [k, v] : items) list.push_back(Value::tuple({Value(k), v}));
  return Value::list_of(list).repr() + "\n";
}

}  // namespace

// Parses each case here and in Python and wants the same status, stdout and stderr. COLUMNS is
// unset first because Python's argparse takes the width of its help text from it.
TEST(Argparse, MatchesPythonArgparse) {
  ::unsetenv("COLUMNS");
  // Position matters: refs[i] answers cases[i]. Among the edge cases are unique prefixes
  // (`--deb`), an ambiguous one (`--o` fits --out and --out-file), `-5` as a possible negative
  // number, `--` ending the options, and " 1_0 ", which Python's int() reads as 10.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-h"},
      {"--help"},
      {"ide"},
      {"ide", "--debug"},
      {"ide", "--deb"},
      {"ide", "-h"},
      {"--debug", "ide"},
      {"ide", "--debug=1"},
      {"solve"},
      {"solve", "-h"},
      {"solve", "m.mod"},
      {"solve", "m.mod", "d.dat", "--solver", "gurobi", "--out", "py", "--out-file", "o.py"},
      {"solve", "--solver=gurobi", "m"},
      {"solve", "m", "--sol", "gurobi"},
      {"solve", "m", "--o", "json"},
      {"solve", "m", "--solver", "cplex"},
      {"solve", "m", "--out"},
      {"solve", "m", "--out", "xml"},
      {"solve", "m", "--out-file"},
      {"solve", "a", "b", "c"},
      {"solve", "m", "-x"},
      {"solve", "m", "d", "--zzz", "q"},
      {"solve", "-5"},
      {"solve", "--", "-m"},
      {"solve", "", ""},
      {"genai"},
      {"genai", "-h"},
      {"genai", "bogus"},
      {"bogus"},
      {"genai", "list-models"},
      {"genai", "list-models", "-h"},
      {"genai", "list-models", "google", "--prefix", "gem"},
      {"genai", "list-models", "--prefix="},
      {"genai", "list-models", "azure"},
      {"genai", "list-methods"},
      {"genai", "list-methods", "extra"},
      {"genai", "generate", "-h"},
      {"genai", "generate", "p"},
      {"genai", "generate", "p", "--model-file", "m", "--data-file", "d"},
      {"genai", "generate", "p", "--model-file", "m", "--data-file", "d", "--iterations", "x"},
      {"genai", "generate", "p", "--model-file", "m", "--data-file", "d", "--iterations", "-3"},
      {"genai", "generate", "p", "--model-file", "m", "--data-file", "d", "--iterations", " 1_0 "},
      {"genai", "generate", "p", "--model-file", "m", "--data-file", "d", "--provider", "goo"},
      {"genai", "generate", "- a prompt with blanks", "--model-file", "m", "--data-file", "d"},
      {"genai", "insight", "-h"},
      {"genai", "insight", "plan a diet", "--solver", "gurobi", "--iterations", "2", "--out-file", "o.md"},
      {"genai", "ask", "-h"},
      {"genai", "ask", "q"},
      {"genai", "ask", "-q", "--model-file", "m", "--data-file", "d"},
      {"genai", "ask", "q", "--model-file", "m", "--data-file", "d", "--provider", "ollama", "--llm-model", "x"},
  };
  // One Python run answers every case.
  std::vector<Value> lists;
  for (const auto& args : cases) {
    std::vector<Value> items(args.begin(), args.end());
    lists.push_back(Value::list_of(items));
  }
  // The process id keeps test processes that run side by side from sharing one file.
  const std::string cases_path = testing::TempDir() + "/argparse_cases_" + std::to_string(::getpid()) + ".json";
  tessel::core::write_text(cases_path, tessel::json::dumps(Value::list_of(lists)));
  // -I runs Python isolated, so PYTHON* variables and the user's site-packages cannot change the
  // reference answers.
  auto ref_run = run_process({tessel::testing_support::kPython, "-I", reference_script(), cases_path});
  // Removed before the assertion, which leaves the test at once on failure and would otherwise
  // leave the file behind.
  std::filesystem::remove(cases_path);
  ASSERT_EQ(ref_run.code, 0) << ref_run.err;
  const Value refs = tessel::json::loads(ref_run.out);
  // Guards the indexing below: a shorter answer list would make refs[i] run past its end.
  ASSERT_EQ(refs.size(), cases.size());

  // One parser serves all cases, so a parse must leave nothing behind in it that alters a later
  // one.
  const auto& parser = tessel::command::command_parser();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& args = cases[i];
    // A reference is a triple: exit status, standard output, standard error.
    const Value& ref = refs[i];
    std::ostringstream out, err;
    auto got = parser.parse_args(args, out, err);
    std::string label;
    // The brackets make empty and blank arguments visible in a failure: {"solve", "", ""} shows as
    // [solve][][].
    for (auto& a : args) label += "[" + a + "]";
    const int code = got.exit ? got.status : 0;
    EXPECT_EQ(code, ref[0].as_int()) << label << "\n" << ref[2].as_str();
    EXPECT_EQ(err.str(), ref[2].as_str()) << label;
    // When the parser exits, stdout carries what it printed, such as help. After a successful
    // parse the reference prints its namespace instead, so ours is rendered the same way.
    EXPECT_EQ(got.exit ? out.str() : namespace_repr(got.ns), ref[1].as_str()) << label;
  }
}

// Where we part from argparse on purpose: a positional after options still fills its slot.
TEST(Argparse, OptionalPositionalAfterOptions) {
  std::ostringstream out, err;
  // This input stays out of the table above, which demands Python's own answer.
  auto got = tessel::command::command_parser().parse_args({"solve", "m.mod", "--solver", "gurobi", "d.dat"}, out, err);
  ASSERT_FALSE(got.exit) << err.str();
  EXPECT_EQ(got.ns.at("data"), Value("d.dat"));
  EXPECT_EQ(got.ns.at("solver"), Value("gurobi"));
}
