// `tessel ide` runs the tessel-workbench program found beside it or in its build; a SciPy too old
// for the generated scripts is refused before a solve, and an expired Gurobi licence is explained.
#include "tessel/tessel_command/workbench_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tessel/testing/test_support.h"

namespace fs = std::filesystem;
using tessel::testing_support::read_file;
using tessel::testing_support::run_process;
using tessel::testing_support::write_file;

namespace {

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::path(testing::TempDir()) / (name + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string tessel_binary() {
  const char* bin = std::getenv("TESSEL_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/tessel/tessel_command/tessel";
}

std::string failure(const tessel::command::WorkbenchFactory& f) {
  try {
    f(false);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The test program's folder has no workbench: the build's is taken, and without one the error
// says how to build it.
TEST(WorkbenchLaunch, TheBuiltProgramIsTheFallbackAndItsAbsenceIsExplained) {
  const fs::path dir = fresh_dir("tessel_launch_");
  const std::string fake = (dir / "tessel-workbench").string();
  write_file(fake, "#!/bin/sh\nexit 0\n");
  ::chmod(fake.c_str(), 0755);
  EXPECT_EQ(tessel::command::find_workbench_program(fake), fake);
  EXPECT_EQ(tessel::command::find_workbench_program(std::nullopt), std::nullopt);
  // Not executable, or a folder: not a program.
  ::chmod(fake.c_str(), 0644);
  EXPECT_EQ(tessel::command::find_workbench_program(fake), std::nullopt);
  EXPECT_EQ(tessel::command::find_workbench_program(dir.string()), std::nullopt);

  const std::string beside = fs::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(failure(tessel::command::external_workbench_factory(std::nullopt)),
            "the workbench program tessel-workbench is not beside " + beside);
  EXPECT_EQ(failure(tessel::command::external_workbench_factory((dir / "none").string())),
            "the workbench program tessel-workbench is not beside " + beside +
                " and not built yet (scripts/build tessel-workbench tessel-solve-child builds it)");
  fs::remove_all(dir);
}

// An installed layout: the program beside `tessel` is run in its place (before the build's own),
// with an argument vector; its exit status is the command's.
TEST(WorkbenchLaunch, TesselIdeRunsTheWorkbenchBesideIt) {
  const fs::path dir = fresh_dir("tessel_ide_");
  fs::copy_file(tessel_binary(), dir / "tessel");
  const std::string args = (dir / "args").string();
  write_file((dir / "tessel-workbench").string(),
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args + "'\nexit 7\n");
  ::chmod((dir / "tessel-workbench").c_str(), 0755);
  struct Case {
    std::vector<std::string> argv;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {{"ide"}, "--from-tessel\n"},
      {{"ide", "--debug"}, "--from-tessel\n--debug\n"},
      {{}, "--from-tessel\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {(dir / "tessel").string()};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    fs::remove(args);
    const auto r = run_process(argv, dir.string());
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_EQ(read_file(args), c.seen);
  }
  fs::remove_all(dir);
}

// A fake SciPy 1.8.1 (and an older one) in an environment of its own: the command stops before
// the solve, names the lowest release and the one found, on both solve paths; the fake's linprog
// would fail as the old release does.
TEST(InterpreterCheck, ASciPyOlderThan19IsRefusedBeforeTheSolve) {
  const fs::path dir = fresh_dir("tessel_old_scipy_");
  const auto venv = run_process({"/usr/bin/python3", "-m", "venv", "--without-pip", "--system-site-packages",
                                 (dir / "env").string()});
  ASSERT_EQ(venv.code, 0) << venv.err;
  const std::string python = (dir / "env/bin/python3").string();
  const auto site = run_process({python, "-I", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"});
  ASSERT_EQ(site.code, 0) << site.err;
  const fs::path scipy = fs::path(site.out.substr(0, site.out.find('\n'))) / "scipy";
  fs::create_directories(scipy);
  write_file((scipy / "optimize.py").string(),
             "def linprog(*args, **kwargs):\n"
             "    raise TypeError(\"linprog() got an unexpected keyword argument 'integrality'\")\n");
  write_file((scipy / "sparse.py").string(), "def csr_matrix(*args, **kwargs):\n    raise TypeError('fake')\n");
  const std::string src = tessel::testing_support::source_dir();
  for (const std::string version : {"1.8.1", "0.19.1"}) {
    write_file((scipy / "__init__.py").string(), "__version__ = '" + version + "'\n");
    for (const std::string path : {"fast", "script"}) {
      SCOPED_TRACE(version + " " + path);
      const auto r = run_process({tessel_binary(), "solve", src + "/examples/production.mod",
                                  src + "/examples/production.dat"},
                                 "", {"TESSEL_PYTHON=" + python, "TESSEL_SOLVE_PATH=" + path});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error during solve/export: SciPy 1.9 or later is needed to solve, and the interpreter " +
                           python + " has SciPy " + version + ".\n");
    }
  }
  fs::remove_all(dir);
}

// gurobipy after its licence's last day: the command names the date and where a licence of the
// user's own is looked for. The fake raises what gurobipy raises then.
TEST(InterpreterCheck, AnExpiredGurobiLicenceIsExplainedWithItsDate) {
  const fs::path dir = fresh_dir("tessel_expired_gurobi_");
  fs::create_directories(dir / "gurobipy");
  write_file((dir / "gurobipy/__init__.py").string(),
             "class GurobiError(Exception):\n"
             "    def __init__(self, errno, message):\n"
             "        super().__init__(message)\n"
             "        self.errno = errno\n"
             "class GRB:\n"
             "    MINIMIZE, MAXIMIZE = 1, -1\n"
             "def Model(*args, **kwargs):\n"
             "    raise GurobiError(10009, 'License expired 2028-11-29')\n");
  const std::string src = tessel::testing_support::source_dir();
  const auto r = run_process({tessel_binary(), "solve", src + "/examples/production.mod",
                              src + "/examples/production.dat", "--solver", "gurobi"},
                             "", {"TESSEL_PYTHONPATH=" + dir.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error during solve/export: The Gurobi licence expired on 2028-11-29, so gurobipy solves nothing. A "
            "licence of your own is read from the file that GRB_LICENSE_FILE names, else from gurobi.lic in "
            "/opt/gurobi/, /opt/gurobi140/, /opt/gurobi1400/ or, last, your home folder; a newer gurobipy brings a "
            "newer size-limited licence; --solver highs needs none. (Gurobi: License expired 2028-11-29)\n");
  fs::remove_all(dir);
}

}  // namespace
