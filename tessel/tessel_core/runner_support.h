// Inside the core: running one of our Python runners in a private folder and reading its answer.
// The script path and the binary path share it.
#ifndef TESSEL_TESSEL_CORE_RUNNER_SUPPORT_H
#define TESSEL_TESSEL_CORE_RUNNER_SUPPORT_H

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_core/tessel_core.h"

namespace tessel::core::detail {

// Creates the file (it must not exist, mode 0600) with exactly these bytes; OSError on failure.
void write_file(const std::string& path, std::string_view bytes);
// The whole file; empty when it cannot be read.
std::string slurp(const std::string& path);

struct RunnerCall {
  std::string folder;             // the private folder: outputs land here
  const PrivateDir* folder_held = nullptr;  // ChildProcess::folder
  std::vector<std::string> args;  // after "python -I": the runner file and its arguments
  std::string result_path;        // the JSON the runner writes
  std::string what;               // "The generated script", in the messages of faults
  const std::atomic<bool>* clock_held = nullptr;  // ChildProcess::clock_held
  const std::atomic<bool>* stop = nullptr;        // ChildProcess::stop
  std::string glibc_tunables;  // put before the caller's own GLIBC_TUNABLES, which still win
  // The runner is told the time limit (--timeout SECONDS) and ends its solver's attempts by it;
  // the process is stopped only a grace after it, so that an answer found in time is reported.
  bool solver_deadline = false;
};

// The time past the limit that a runner with solver_deadline is given to write its answer.
double deadline_grace_seconds(double timeout);

// Runs Python on the runner under the solve's time limit and returns the runner's payload when
// it reports "ok"; raises RuntimeError for a time-out, a missing or unreadable result, or the
// failure the runner reports. The child's output goes to outputs when given.
Value run_runner(const RunnerCall& call, const SolveOptions& options, ScriptRun* outputs = nullptr);

}  // namespace tessel::core::detail

#endif
