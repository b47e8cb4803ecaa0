// Helpers of the tests of generated gurobipy scripts.
#ifndef TESSEL_TESTS_GUROBI_TEST_SUPPORT_H
#define TESSEL_TESTS_GUROBI_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_core/opl_parser.h"
#include "tessel/testing/test_support.h"

inline tessel::Value parse_model(const std::string& text) { return tessel::core::OPLParser().parse_text(text); }
inline tessel::Value parse_data(const std::string& text) {
  return text.empty() ? tessel::Value::dict() : tessel::core::OPLDataParser().parse_text(text);
}

// The scripts a test binary generated, checked together by its last test.
inline std::vector<std::string>& all_scripts() {
  static std::vector<std::string> scripts;
  return scripts;
}

// The whole script of a model and its data, kept for the final compile check.
inline std::string generate(const std::string& model, const std::string& data = "") {
  std::string s = tessel::gurobi::GurobiCodeGenerator(parse_model(model), parse_data(data)).generate_code();
  all_scripts().push_back(s);
  return s;
}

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

// The environment entry that puts the strict gurobipy stand-in on Python's path.
inline std::string standin_pythonpath() {
  return "PYTHONPATH=" + tessel::testing_support::source_dir() + "/tests/gurobipy_standin";
}

// Runs each source in a fresh namespace of Debian's Python with the gurobipy stand-in on the
// path; prints what `epilogue` (code indented into the loop) prints, or the error. Without
// `execute` the sources are only compiled.
inline std::vector<std::string> run_python(const std::vector<std::string>& sources, const std::string& epilogue,
                                           bool execute = true) {
  std::string input;
  for (const auto& s : sources) input += tessel::testing_support::hex(s) + "\n";
  tessel::testing_support::ProcOptions opts;
  opts.input = input;
  opts.extra_env = {standin_pythonpath()};
  const std::string program =
      std::string("import sys, io, contextlib\nfor line in sys.stdin:\n"
                  "    src = bytes.fromhex(line.strip()).decode('utf-8')\n"
                  "    ns = {'results_container': {}}\n"
                  "    try:\n        code = compile(src, 'script', 'exec')\n") +
      (execute ? "        with contextlib.redirect_stdout(io.StringIO()):\n            exec(code, ns)\n" : "") +
      epilogue + "    except Exception as e:\n        print('error', type(e).__name__, e)\n";
  auto r = tessel::testing_support::run_process({tessel::testing_support::kPython, "-c", program}, opts);
  EXPECT_EQ(r.code, 0) << r.err;
  return tessel::testing_support::split_lines(r.out);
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
