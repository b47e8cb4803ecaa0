// Helpers of the tests of generated gurobipy scripts.
#ifndef TESSEL_TESTS_GUROBI_TEST_SUPPORT_H
#define TESSEL_TESTS_GUROBI_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/testing/test_support.h"

// The lines strictly between the line `from` and the next line `to`.
inline std::string script_section(const std::string& script, const std::string& from, const std::string& to) {
  std::string out;
  bool on = false;
  for (const auto& l : tessel::testing_support::split_lines(script)) {
    if (on && l == to) break;
    if (on) out += l + "\n";
    if (l == from) on = true;
  }
  return out;
}

// Every generated script through Python's compile(), in one interpreter run.
inline void expect_every_script_compiles(const std::vector<std::string>& scripts) {
  ASSERT_FALSE(scripts.empty());
  std::string input;
  for (const auto& s : scripts) input += tessel::testing_support::hex(s) + "\n";
  tessel::testing_support::ProcOptions opts;
  opts.input = input;
  auto r = tessel::testing_support::run_process(
      {tessel::testing_support::kPython, "-c",
       "import sys\nfor i, line in enumerate(sys.stdin):\n"
       "    src = bytes.fromhex(line.strip()).decode('utf-8')\n"
       "    try:\n        compile(src, 'script%d' % i, 'exec')\n        print('ok')\n"
       "    except SyntaxError as e:\n        print('bad', i, e)\n"},
      opts);
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = tessel::testing_support::split_lines(r.out);
  for (const auto& line : lines) EXPECT_EQ(line, "ok");
  EXPECT_EQ(lines.size(), scripts.size());
}

#endif
