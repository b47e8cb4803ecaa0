// Solve runs under Xvfb: the examples solved through the child program, the result in the run's
// session, the missing-data refusal, a failing model, Stop with no solver left, the message frame.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tessel/pylog/pylog.h"
#include "tessel/tessel_workbench/solve_child.h"
#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

std::string example(const std::string& name) {
  const char* src = std::getenv("TESSEL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/examples/" + name;
}

// Processes whose command line holds marker (our solver's Python included).
int processes_with(const std::string& marker) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    // A process may end while it is read (the read then fails with ESRCH).
    try {
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmd.find(marker) != std::string::npos) ++n;
    } catch (const std::exception&) {
    }
  }
  return n;
}

class SolveTest : public WorkbenchTest {
 protected:
  std::string session() { return w()._output_sessions.at(*w()._current_output_session_id); }
  bool idle() { return !w()._active_operation; }
  // Copies of the examples: a solve writes the editors over their files.
  void load(const std::string& stem) {
    for (const std::string ext : {".mod", ".dat"})
      std::filesystem::copy_file(example(stem + ext), work_dir + "/" + stem + ext,
                                 std::filesystem::copy_options::overwrite_existing);
    dialogs->open_answers = {work_dir + "/" + stem + ".mod", work_dir + "/" + stem + ".dat"};
    w().open_model();
    w().open_data();
  }
  // Starts a solve of the production example whose Python only sleeps; returns the marker that
  // finds that Python in /proc once it runs ("" if it never did). The caller unsets the two
  // variables.
  std::string start_slow_solve() {
    const std::string marker = work_dir + "/slow_python";
    std::ofstream(marker) << "#!/bin/sh\nexec /usr/bin/python3 -c 'import time; time.sleep(120)' \"$0\"\n";
    std::filesystem::permissions(marker, std::filesystem::perms::owner_all);
    ::setenv("TESSEL_PYTHON", marker.c_str(), 1);
    ::setenv("TESSEL_SOLVE_PATH", "script", 1);
    load("production");
    w().run_model();
    bool seen = false;  // once seen is enough: the shell's exec makes its command line blink
    pump_until([&] { return seen = seen || processes_with(marker) > 0; }, 30000);
    return seen ? marker : "";
  }
  void TearDown() override {
    ::unsetenv("TESSEL_PYTHON");
    ::unsetenv("TESSEL_SOLVE_PATH");
    WorkbenchTest::TearDown();
  }
};

TEST(SolverMessage, FramesSurviveLargePayloadsAndRefuseCutOnes) {
  Value record = Value::dict();
  Value solution = Value::dict();
  for (int i = 0; i < 20000; ++i) solution.set("x[" + std::to_string(i) + "]", 0.5 * i);
  record.set("status", "OPTIMAL");
  record.set("solution", solution);
  const std::string framed = frame_message({"success", record});
  const auto back = unframe_message(framed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, "success");
  EXPECT_EQ(back->payload, record);
  EXPECT_FALSE(unframe_message(framed.substr(0, framed.size() - 1)));
  EXPECT_FALSE(unframe_message(""));
  EXPECT_EQ(unframe_message(frame_message({"error", Value("boom\n\ntrace\n")}))->payload, Value("boom\n\ntrace\n"));
}

TEST_F(SolveTest, ExamplesSolveWithHighsAndShowTheirResult) {
  open();
  w().set_var(w().solver, "scipy");
  for (const std::string stem : {"production", "knapsack"}) {
    load(stem);
    w().run_model();
    EXPECT_EQ(w().var(w().status_runtime_var).rfind("Elapsed 00:00:0", 0), 0u);
    EXPECT_EQ(tk()(w().model_text, "cget", "-state"), "disabled");
    ASSERT_TRUE(pump_until([&] { return idle(); }, 60000)) << stem;
    const std::string out = session();
    EXPECT_EQ(out.rfind("Solve: Solving model...\n\nSolver: scipy\n\nStatus: OPTIMAL\nObjective: ", 0), 0u) << out;
    EXPECT_NE(out.find("Solution:\n  "), std::string::npos) << out;
    EXPECT_EQ(w().status_var.get(), "OPTIMAL");
    EXPECT_EQ(w().var(w().status_runtime_var), "");
    EXPECT_FALSE(w()._solver_process);
    EXPECT_EQ(tk()(w().model_text, "cget", "-state"), "normal");
  }
}

TEST_F(SolveTest, MissingDataIsRefusedBeforeAnyFileIsWritten) {
  open();
  type_into(w().model_text, "int n = ...;\nfloat c[1..n] = ...;\ndvar float+ x;\nmaximize x;\n");
  type_into(w().data_text, "c = [1];\n");
  w().run_model();
  EXPECT_TRUE(idle());
  EXPECT_EQ(session(), "Solve: Solving model...\n\nError: Data missing for: n\n");
  EXPECT_EQ(w().status_var.get(), "Error: Data missing for: n");
  EXPECT_FALSE(std::filesystem::exists(work_dir + "/tmp"));
}

TEST_F(SolveTest, SolveWritesBackOnlyWhatDiffersAsTheEditorShowsIt) {
  open();
  w().set_var(w().solver, "scipy");
  const std::string model = work_dir + "/plan.mod", data = work_dir + "/plan.dat";
  std::ofstream(model) << "dvar float+ x;\nmaximize x;\nsubject to { x <= 2; }\n";
  std::ofstream(data) << "// no data\r\n";
  dialogs->open_answers = {model, data};
  w().open_model();
  w().open_data();
  struct stat before_model {}, before_data {};
  ASSERT_EQ(::stat(model.c_str(), &before_model), 0);
  ASSERT_EQ(::stat(data.c_str(), &before_data), 0);
  w().run_model();
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  EXPECT_NE(session().find("Objective"), std::string::npos) << session();
  // Unedited: neither file is replaced (a rewrite is a new file renamed over the old one).
  struct stat after {};
  ASSERT_EQ(::stat(model.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before_model.st_ino);
  ASSERT_EQ(::stat(data.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before_data.st_ino);
  EXPECT_EQ(slurp(data), "// no data\r\n");
  // An edit is written as the editor shows it, its final line feed kept.
  tk()(w().model_text, "insert", "end-1c", "// checked\n");
  w().run_model();
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  EXPECT_EQ(slurp(model), "dvar float+ x;\nmaximize x;\nsubject to { x <= 2; }\n// checked\n");
  ASSERT_EQ(::stat(data.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before_data.st_ino);
}

// The declarations of external data and the names the data text gives, as Solve reads them;
// a line of 60,000 characters (a comment, an inline array) is read like any other.
TEST_F(SolveTest, ExternalDeclarationsAndTheirDataAreFoundOnLinesOfAnyLength) {
  open();
  const std::string long_comment = "// " + std::string(60000, 'c') + "\n";
  std::string long_array = "float w[1..20000] = [";
  for (int i = 0; i < 20000; ++i) long_array += (i ? ", " : "") + std::to_string(i % 10);
  long_array += "];\n";
  // Every model also declares zz, which no data gives: the check always ends the run.
  const std::vector<std::array<std::string, 3>> cases = {
      {"int n = ...;\n", "", "n, zz"},
      {"float cost[1..3] = ...;\n", "", "cost, zz"},
      {"float cost [1..3]=...;\n", "", "cost, zz"},
      {"boolean flag = ...;\n", "", "flag, zz"},
      {"// int k = ...;\n", "", "k, zz"},
      {"int n = 5;\nfloat+ x = ...;\nrange R = ...;\n", "", "zz"},
      {"float c[1..\n3] = ...;\n", "", "zz"},
      {"int a[ int b[1] = ...;\n", "", "a, zz"},  // one match takes the text up to its close
      {"int n = ...;\n", "n = 3;\n", "zz"},
      {"int n = ...;\n", "n=3;\n", "zz"},
      {"int n = ...;\n", "n [1] = 2;\n", "zz"},
      {"int n = ...;\n", "// n = 3\n", "zz"},
      {"int n = ...;\n", "nn = 3;\nn_max = 3;\nn := 3;\n", "n, zz"},
      {long_comment + "int n = ...;\n" + long_array + "float c[1..2] = ...;\n", "", "c, n, zz"},
      {"int n = ...;\nfloat v[1..2] = " + std::string(60000, '[') + "\n", "n = " + std::string(60000, '[') + ";\n", "zz"},
      {"float c[1..2] = ...;\n" + long_array, long_comment + "c = [1, 2];\n", "zz"},
      {"float c[1..2] " + std::string(60000, ' ') + "= ...;\n", "c" + std::string(60000, '\n') + "= 1;\n", "zz"},
  };
  for (const auto& [model, data, missing] : cases) {
    for (const auto& [editor, text] : {std::pair(w().model_text, model + "int zz = ...;\ndvar float+ x;\nmaximize x;\n"),
                                       std::pair(w().data_text, data)}) {
      tk()(editor, "delete", "1.0", "end");
      tk()(editor, "insert", "1.0", text);
    }
    w().run_model();
    EXPECT_EQ(w().status_var.get(), "Error: Data missing for: " + missing) << model.substr(0, 60) << " | " << data.substr(0, 60);
    EXPECT_TRUE(idle());
  }
}

TEST_F(SolveTest, AModelTheCoreRejectsIsReportedAsAnError) {
  open();
  w().set_var(w().solver, "scipy");
  type_into(w().model_text, "dvar float+ x;\nmaximize y;\n");
  w().run_model();
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  EXPECT_NE(session().find("\nError:\n"), std::string::npos) << session();
  EXPECT_NE(session().find("Traceback"), std::string::npos) << session();
  EXPECT_EQ(w().status_var.get(), "Error running model");
  // The scratch files hold the editors' texts.
  EXPECT_TRUE(std::filesystem::exists(work_dir + "/tmp/temp_model.mod"));
}

TEST_F(SolveTest, StopEndsTheChildAndItsSolverAndNothingIsReportedLater) {
  open();
  w().set_var(w().solver, "scipy");
  const std::string marker = start_slow_solve();
  ASSERT_FALSE(marker.empty());
  w().stop_model();
  ::unsetenv("TESSEL_PYTHON");
  ::unsetenv("TESSEL_SOLVE_PATH");
  EXPECT_EQ(processes_with(marker), 0);
  EXPECT_EQ(processes_with(work_dir + "/production.mod"), 0);  // the solve child
  EXPECT_TRUE(idle());
  EXPECT_EQ(w().status_var.get(), "Execution stopped.");
  pump(300);  // the pending poll finds no child and reports nothing
  const std::string out = session();
  EXPECT_EQ(out.substr(out.size() - std::string("\nExecution stopped by user.\n").size()), "\nExecution stopped by user.\n");
  EXPECT_EQ(out.find("terminated unexpectedly"), std::string::npos);
  EXPECT_EQ(w().var(w().status_runtime_var), "");
}

TEST_F(SolveTest, ASolveStartedRightAfterAStopGetsItsOwnResult) {
  open();
  w().set_var(w().solver, "scipy");
  ASSERT_FALSE(start_slow_solve().empty());
  const std::string first = *w()._current_output_session_id;
  const ForegroundOperation stopped = w()._active_operation;
  w().stop_model();
  ::unsetenv("TESSEL_PYTHON");
  ::unsetenv("TESSEL_SOLVE_PATH");
  w().run_model();
  const std::string second = *w()._current_output_session_id;
  ASSERT_NE(first, second);
  // The stopped run's pending poll step runs once the new child has sent its message.
  for (int i = 0; i < 60000 && w()._solver_process->is_alive(); ++i) usleep(1000);
  w()._poll_solver(stopped);
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  EXPECT_NE(w()._output_sessions.at(second).find("Status: OPTIMAL"), std::string::npos) << w()._output_sessions.at(second);
  EXPECT_EQ(w()._output_sessions.at(first).find("Status:"), std::string::npos);
}

TEST_F(SolveTest, ModelAndDataOnOneFileAreRefusedBeforeEitherIsWritten) {
  open();
  w().set_var(w().solver, "scipy");
  const std::string both = work_dir + "/both.mod";
  std::ofstream(both) << "dvar float+ x;\nminimize x;\n";
  dialogs->open_answers = {both, both};
  w().open_model();
  w().open_data();
  type_into(w().data_text, "n = 1;\n");
  w().run_model();
  EXPECT_TRUE(idle());
  EXPECT_EQ(w().status_var.get(), "Error saving temp files: the model and the data are the same file: '" + both + "'");
  std::ifstream in(both);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "dvar float+ x;\nminimize x;\n");
  const auto saved = w()._ensure_model_data_saved();
  EXPECT_EQ(saved.first, std::nullopt);
  EXPECT_EQ(dialogs->calls.back().title, "Save Error");
}

// Links planted where the workbench keeps files of its own: the session file, the scratch files
// and an export's name. The start sets the unreadable session link aside under a free name (an
// earlier one stays) and its log says where; the solve, the export and the session saves replace
// each link with a file of the workbench's own, and what the links point to keeps its bytes (also
// a target that already holds the text).
TEST_F(SolveTest, LinksPlantedForItsOwnFilesAreReplacedAndTheirTargetsKeepTheirBytes) {
  namespace fs = std::filesystem;
  auto handler = std::make_shared<logging::ListHandler>();
  logging::getLogger("tessel_workbench").addHandler(handler);
  const std::string model = "dvar float+ x;\nmaximize x;\nsubject to { x <= 3; }\n";
  struct Planted {
    std::string name, target_text;
  };
  const std::vector<Planted> planted = {{".tessel_session", "precious 1"},
                                        {"tmp/temp_model.mod", model},
                                        {"tmp/temp_data.dat", "precious 3"},
                                        {"model_scipy.py", "precious 4"}};
  fs::create_directories(work_dir + "/outside");
  fs::create_directories(work_dir + "/tmp");
  auto target = [&](size_t i) { return work_dir + "/outside/victim" + std::to_string(i); };
  for (size_t i = 0; i < planted.size(); ++i) {
    std::ofstream(target(i)) << planted[i].target_text;
    fs::create_symlink(target(i), work_dir + "/" + planted[i].name);
  }
  const std::string session_file = work_dir + "/.tessel_session";
  std::ofstream(session_file + ".corrupt") << "set aside before";  // never replaced
  open();
  auto logged = [&](const std::string& text) {
    return std::any_of(handler->lines.begin(), handler->lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("Failed to read .tessel_session"));
  EXPECT_TRUE(logged("Unreadable .tessel_session kept as " + session_file + ".corrupt-2"));
  EXPECT_EQ(fs::read_symlink(session_file + ".corrupt-2"), target(0));
  EXPECT_EQ(slurp(session_file + ".corrupt"), "set aside before");
  logging::getLogger("tessel_workbench").removeHandler(handler);

  w().set_var(w().solver, "scipy");
  type_into(w().model_text, model);
  w().run_model();
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  EXPECT_NE(session().find("Objective"), std::string::npos) << session();
  dialogs->save_answers = {work_dir + "/model_scipy.py"};
  w().export_model();
  EXPECT_EQ(w().status_var.get(), "Exported model to " + work_dir + "/model_scipy.py");
  tk().update();  // the session save of the export

  for (size_t i = 0; i < planted.size(); ++i) {
    EXPECT_EQ(slurp(target(i)), planted[i].target_text) << planted[i].name;
    EXPECT_FALSE(fs::is_symlink(work_dir + "/" + planted[i].name)) << planted[i].name;
  }
  EXPECT_EQ(slurp(work_dir + "/tmp/temp_model.mod"), model);
  EXPECT_EQ(slurp(work_dir + "/tmp/temp_data.dat"), "");
  EXPECT_NE(slurp(work_dir + "/model_scipy.py").find("linprog"), std::string::npos);
  EXPECT_EQ(json::loads(slurp(session_file)).at("output_session_ids").size(), 2u);
  for (const std::string dir : {work_dir, work_dir + "/tmp"})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST_F(SolveTest, ASecondSolveWhileOneRunsIsRefused) {
  open();
  w().set_var(w().solver, "scipy");
  load("production");
  w().run_model();
  w().run_model();
  ASSERT_FALSE(dialogs->calls.empty());
  EXPECT_EQ(dialogs->calls.back().message, "Model is already running.");
  w().stop_model();
}

}  // namespace
}  // namespace tessel::workbench::testing
