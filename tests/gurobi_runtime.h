// Which gurobipy a test runs the Gurobi back end's scripts with: the real package wherever the
// interpreter tessel uses has it and the model fits its size-limited licence, the stand-in
// (tests/gurobipy_standin) otherwise. Each table counts how many of its models ran on each.
#ifndef TESSEL_TESTS_GUROBI_RUNTIME_H
#define TESSEL_TESTS_GUROBI_RUNTIME_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/testing/test_support.h"

namespace tessel::testing_support {

// The source tree, also where a test program runs outside ctest.
inline std::string runtime_source_dir() {
#ifdef TESSEL_SOURCE_ROOT
  return source_dir(TESSEL_SOURCE_ROOT);
#else
  return source_dir();
#endif
}

// The interpreter tessel runs scripts with: $TESSEL_PYTHON, else the checkout's environment,
// else Debian's Python.
inline std::string scripts_python() {
  if (const char* p = std::getenv("TESSEL_PYTHON"); p && *p) return p;
  const std::string venv = runtime_source_dir() + "/.venv/bin/python";
  if (::access(venv.c_str(), X_OK) == 0) return venv;
  return kPython;
}

inline std::string standin_folder() { return runtime_source_dir() + "/tests/gurobipy_standin"; }

// Whether that interpreter imports the real gurobipy and may build a model with it (the
// stand-in has no `gurobi` module). Asked once per test program.
inline bool real_gurobipy() {
  static const bool found = [] {
    const ProcResult r = run_process(
        {scripts_python(), "-I", "-c",
         "import gurobipy\nenv = gurobipy.Env(params={'OutputFlag': 0})\ngurobipy.Model(env=env)\n"
         "print('real', gurobipy.gurobi.version())\n"});
    return r.code == 0 && r.out.find("real (") != std::string::npos;
  }();
  return found;
}

// The environment entries of a tessel run on the real package or on the stand-in.
inline std::vector<std::string> gurobi_env(bool real) {
  if (real) return {"TESSEL_PYTHON=" + scripts_python()};
  return {"TESSEL_PYTHONPATH=" + standin_folder()};
}

// The real package's refusal of a model larger than its licence allows.
inline bool beyond_licence(const std::string& text) {
  return text.find("Model too large for size-limited license") != std::string::npos;
}

// How many models of each table ran on the real package and on the stand-in, printed when the
// test program ends.
class GurobiRunCounts : public ::testing::Environment {
 public:
  static GurobiRunCounts& get() {
    static GurobiRunCounts* counts = [] {
      auto* c = new GurobiRunCounts;
      ::testing::AddGlobalTestEnvironment(c);  // owned by gtest from here on
      return c;
    }();
    return *counts;
  }
  void add(const std::string& table, bool real, int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    (real ? tables_[table].first : tables_[table].second) += n;
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [table, n] : tables_)
      std::printf("gurobipy: %s: %d of %d models ran on the real package%s\n", table.c_str(), n.first,
                  n.first + n.second, real_gurobipy() ? "" : (" (none for " + scripts_python() + ")").c_str());
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, int>> tables_;
};

struct GurobiRun {
  ProcResult result;
  bool real = false;
};

// Runs tessel (args) on the real package where it can, else on the stand-in; counted under table.
inline GurobiRun run_on_gurobipy(const std::string& table, const std::vector<std::string>& args,
                                 ProcOptions opts = {}) {
  const std::vector<std::string> base = opts.extra_env;
  GurobiRun run;
  if (real_gurobipy()) {
    opts.extra_env.insert(opts.extra_env.end(), {"TESSEL_PYTHON=" + scripts_python()});
    run.result = run_process(args, opts);
    run.real = !beyond_licence(run.result.err);
  }
  if (!run.real) {
    opts.extra_env = base;
    for (const auto& e : gurobi_env(false)) opts.extra_env.push_back(e);
    run.result = run_process(args, opts);
  }
  GurobiRunCounts::get().add(table, run.real);
  return run;
}

}  // namespace tessel::testing_support

#endif
