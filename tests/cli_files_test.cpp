// The command line and the files and streams around it, through the built binary: a failed
// write to standard output is a failure, links are written through and never replaced, inputs
// that are not regular files are refused without hanging.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tessel/testing/test_support.h"

namespace fs = std::filesystem;
using namespace tessel::testing_support;

namespace {

fs::path fresh_dir(const std::string& name) {
  fs::path p = fs::path(::testing::TempDir()) / ("tessel_cli_files_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

const char* kModel = "dvar float+ x;\nminimize 3 * x;\nsubject to { x >= 2; }\n";

}  // namespace

TEST(CliFiles, AFailedWriteToStandardOutputExitsOne) {
  const fs::path dir = fresh_dir("stdout");
  write_file(dir / "m.mod", kModel);
  // Where standard output is closed, a link to it is a dangling link into a folder that takes
  // no files: an error, and the link stays.
  fs::create_symlink("/proc/self/fd/1", dir / "stdout_link");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdout_to;
    std::string err_start;
  };
  const std::string m = (dir / "m.mod").string();
  const Case cases[] = {
      {"full disk, json", {TESSEL_BINARY, "solve", m}, "/dev/full",
       "Error during solve/export: Cannot write to standard output: No space left on device"},
      {"full disk, py", {TESSEL_BINARY, "solve", m, "--out", "py"}, "/dev/full",
       "Error during solve/export: Cannot write to standard output: No space left on device"},
      {"closed", {TESSEL_BINARY, "solve", m, "--out", "py"}, "-",
       "Error during solve/export: Cannot write to standard output: Bad file descriptor"},
      {"list-methods", {TESSEL_BINARY, "genai", "list-methods"}, "/dev/full",
       "Error: Cannot write to standard output: No space left on device"},
      {"link to a closed stdout", {TESSEL_BINARY, "solve", m, "--out", "py", "--out-file", (dir / "stdout_link").string()},
       "-", "Error during solve/export: [Errno"},
  };
  for (const Case& c : cases) {
    ProcOptions o;
    o.stdout_to = c.stdout_to;
    const ProcResult r = finish_process(start_process(c.args, o), 120);
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "stdout_link"));
  EXPECT_EQ(fs::read_symlink(dir / "stdout_link"), "/proc/self/fd/1");
  fs::remove_all(dir);
}

TEST(CliFiles, InputsThatAreNotRegularFilesAreRefused) {
  const fs::path dir = fresh_dir("inputs");
  write_file(dir / "m.mod", kModel);
  const std::string fifo = (dir / "pipe.dat").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string m = (dir / "m.mod").string();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{TESSEL_BINARY, "solve", "/dev/zero"}, "Error during solve/export: Not a regular file: '/dev/zero'\n"},
      {{TESSEL_BINARY, "solve", fifo, "--out", "py"}, "Error during solve/export: Not a regular file: '" + fifo + "'\n"},
      {{TESSEL_BINARY, "solve", m, fifo}, "Error during solve/export: Not a regular file: '" + fifo + "'\n"},
      // The kernel's made-up files: an environment with its keys, a setting.
      {{TESSEL_BINARY, "solve", "/proc/self/environ", "--out", "py"},
       "Error during solve/export: Not a regular file: '/proc/self/environ'\n"},
      {{TESSEL_BINARY, "solve", m, "/sys/kernel/mm/transparent_hugepage/enabled"},
       "Error during solve/export: Not a regular file: '/sys/kernel/mm/transparent_hugepage/enabled'\n"},
  };
  for (const auto& [args, err] : cases) {
    const ProcResult r = finish_process(start_process(args), 120);
    EXPECT_EQ(r.code, 1) << err;
    EXPECT_EQ(r.err, err);
  }
  fs::remove_all(dir);
}

// A fault in the data names the line of the data file that assigns the value (the declaration's
// line only where the data holds nothing, or the value is the model's own); a number past the
// largest double is refused where it is written. Both back ends, compile and solve.
TEST(CliFiles, DataFaultsNameTheDataFilesLine) {
  const fs::path folder = fs::path(source_dir()) / "tests/fixtures/cli/data_faults";
  // A number no double holds is no syntax slip: its hint says what values hold.
  const std::string hint =
      " Hint: the text is read, but no value holds it: numbers stay within about 1.8e308 (whole numbers within 64 "
      "bits), range bounds are whole numbers, and a key is a number, a text or a tuple of them.";
  struct Case {
    const char* model;
    const char* data;
    const char* solver;
    std::string err;
  };
  const Case cases[] = {
      {"shape", "short", "highs",
       "(Line 3 of the data file): Parameter 'use' has 2 items but declared range 'P' expects 3."},
      {"shape", "short", "gurobi", "(Line 3 of the data file): Parameter 'use' has 2 items but declared range 'P' expects 3."},
      {"shape", "fraction", "highs", "(Line 3 of the data file): Parameter 'use' is declared int but its data holds 2.5."},
      {"shape", "fraction", "gurobi", "(Line 3 of the data file): Parameter 'use' is declared int but its data holds 2.5."},
      {"shape", "text", "highs", "(Line 2 of the data file): Parameter 'cap' is declared float but its data holds 'four'."},
      {"shape", "set", "gurobi", "(Line 4 of the data file): Set 'S' is declared {int} but its data holds 2.5."},
      {"shape", "overflow", "highs", "(Line 4 of the data file): Syntax error in .dat file at or near token '1e400': number out of range" + hint},
      {"shape", "overflow_item", "gurobi",
       "(Line 3 of the data file): Syntax error in .dat file at or near token '1e999': number out of range" + hint},
      {"shape", "missing", "highs", "(Line 3): Parameter 'cap' declared with '= ...' in .mod but not found in .dat file."},
      {"inline", "inline", "highs", "(Line 3): Parameter 'use' has 2 items but declared range 'P' expects 3."},
  };
  for (const Case& c : cases) {
    const std::string m = (folder / (std::string(c.model) + ".mod")).string();
    const std::string d = (folder / (std::string(c.data) + ".dat")).string();
    for (const char* out : {"py", "json"}) {
      SCOPED_TRACE(std::string(c.model) + " " + c.data + " " + c.solver + " " + out);
      // The data faults come before any solver is needed.
      const ProcResult r = run_process({TESSEL_BINARY, "solve", m, d, "--solver", c.solver, "--out", out});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error during solve/export: Semantic Error " + c.err + "\n");
    }
  }
}
