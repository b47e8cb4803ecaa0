// Helpers of the tests of generated gurobipy scripts.
#ifndef TESSEL_TESTS_GUROBI_TEST_SUPPORT_H
#define TESSEL_TESTS_GUROBI_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_core/opl_parser.h"
#include "tessel/testing/test_support.h"
#include "tests/gurobi_runtime.h"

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

// Runs each source in a fresh namespace, on the real gurobipy where the interpreter tessel uses
// has it (a source beyond its licence again on the stand-in), else on Debian's Python with the
// stand-in on the path; prints what `epilogue` (code indented into the loop) prints, or the error.
// Without `execute` the sources are only compiled.
inline std::vector<std::string> run_python(const std::vector<std::string>& sources, const std::string& epilogue,
                                           bool execute = true) {
  namespace ts = tessel::testing_support;
  // Each source's output follows a line "\x1e<index>", so that a source can be run again.
  const std::string program =
      std::string("import sys, io, contextlib\nfor n, line in enumerate(sys.stdin):\n"
                  "    print('\\x1e%d' % n)\n"
                  "    src = bytes.fromhex(line.strip()).decode('utf-8')\n"
                  "    ns = {'results_container': {}}\n"
                  "    try:\n        code = compile(src, 'script', 'exec')\n") +
      (execute ? "        with contextlib.redirect_stdout(io.StringIO()):\n            exec(code, ns)\n"
                 "        r = ns['results_container'].get('gurobi_output')\n"
                 "        if isinstance(r, dict) and r.get('status') == 'LICENCE_LIMIT':\n"
                 "            raise RuntimeError(r['licence_limit']['solver_message'])\n"
               : "") +
      epilogue + "    except Exception as e:\n        print('error', type(e).__name__, e)\n";
  auto run = [&](const std::vector<size_t>& which, bool real) {
    std::string input;
    for (size_t i : which) input += ts::hex(sources[i]) + "\n";
    ts::ProcOptions opts;
    opts.input = input;
    std::vector<std::string> args = {ts::kPython, "-c", program};
    if (real)
      args = {ts::scripts_python(), "-I", "-c", program};
    else
      opts.extra_env = {standin_pythonpath()};
    auto r = ts::run_process(args, opts);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::vector<std::string>> out(which.size());
    size_t at = 0;
    for (const auto& l : ts::split_lines(r.out)) {
      if (l.starts_with("\x1e"))
        at = std::stoul(l.substr(1));
      else if (at < out.size())
        out[at].push_back(l);
    }
    return out;
  };
  std::vector<size_t> all(sources.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  const bool real = execute && ts::real_gurobipy();
  auto out = run(all, real);
  std::vector<size_t> again;
  for (size_t i = 0; real && i < out.size(); ++i)
    for (const auto& l : out[i])
      if (ts::beyond_licence(l)) {
        again.push_back(i);
        break;
      }
  if (!again.empty()) {
    const auto second = run(again, false);
    for (size_t j = 0; j < again.size(); ++j) out[again[j]] = second[j];
  }
  if (execute)
    for (size_t i = 0; i < sources.size(); ++i)
      if (sources[i].find("import gurobipy") != std::string::npos)
        ts::GurobiRunCounts::get().add("generated scripts", real && std::find(again.begin(), again.end(), i) == again.end());
  std::vector<std::string> lines;
  for (const auto& o : out) lines.insert(lines.end(), o.begin(), o.end());
  return lines;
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
