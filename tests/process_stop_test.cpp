// A stopped tessel stops its solver: on SIGINT, SIGTERM, SIGHUP, every other signal whose default
// action ends the process (USR1, ALRM, XCPU of `ulimit -t`, the faults' SEGV, ABRT ... sent by
// another process among them) and on the time limit the whole
// process group of the script's interpreter (here a shell wrapper with a child of its own) is
// ended, the private folder is removed, and the exit status is the conventional one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/testing/test_support.h"

namespace fs = std::filesystem;
using namespace tessel::testing_support;

namespace {

// Gone: no such process, or a zombie that only waits for its (new) parent to reap it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::vector<pid_t> read_pids(const fs::path& p) {
  std::vector<pid_t> pids;
  std::istringstream in(read_file(p));
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Stands in for Python: records its own id and that of a long-running child, then waits.
const char* kWrapper = R"SH(#!/bin/sh
echo $$ > "$TESSEL_TEST_PIDS.part"
/usr/bin/python3 -c 'import time; time.sleep(600)' &
echo $! >> "$TESSEL_TEST_PIDS.part"
mv "$TESSEL_TEST_PIDS.part" "$TESSEL_TEST_PIDS"
wait
)SH";

// The faults' signals dump core by default: not here.
void no_core_files() {
  struct rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  core.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
}

}  // namespace

TEST(ProcessStop, SignalsAndTheTimeLimitEndTheWholeGroupAndRemoveTheFolder) {
  struct Case {
    const char* name;
    int signal;           // 0: none, the time limit ends the run
    const char* timeout;  // TESSEL_SOLVE_TIMEOUT
    int code;
    const char* err;
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, "120", 130, ""},
      {"SIGTERM", SIGTERM, "120", 143, ""},
      {"SIGHUP", SIGHUP, "120", 129, ""},
      {"SIGUSR1", SIGUSR1, "120", 138, ""},
      {"SIGALRM", SIGALRM, "120", 142, ""},
      {"SIGXCPU", SIGXCPU, "120", 152, ""},
      // The faults' signals, sent by another process: the process still ends by the signal itself.
      {"SIGSEGV", SIGSEGV, "120", 128 + SIGSEGV, ""},
      {"SIGABRT", SIGABRT, "120", 128 + SIGABRT, ""},
      {"SIGBUS", SIGBUS, "120", 128 + SIGBUS, ""},
      {"SIGFPE", SIGFPE, "120", 128 + SIGFPE, ""},
      {"SIGILL", SIGILL, "120", 128 + SIGILL, ""},
      {"SIGTRAP", SIGTRAP, "120", 128 + SIGTRAP, ""},
      {"SIGSYS", SIGSYS, "120", 128 + SIGSYS, ""},
      {"time limit", 0, "2", 1, "did not finish within 2.0 seconds"},
  };
  no_core_files();
  const std::string src = source_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::path(::testing::TempDir()) / ("tessel_stop_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    const fs::path wrapper = dir / "python", pids = dir / "pids";
    write_file(wrapper, kWrapper);
    fs::permissions(wrapper, fs::perms::owner_all);

    ProcOptions o;
    o.extra_env = {"TESSEL_PYTHON=" + wrapper.string(), "TMPDIR=" + (dir / "tmp").string(),
                   "TESSEL_TEST_PIDS=" + pids.string(), std::string("TESSEL_SOLVE_TIMEOUT=") + c.timeout};
    StartedProcess tessel = start_process(
        {TESSEL_BINARY, "solve", src + "/examples/production.mod", src + "/examples/production.dat"}, o);
    ASSERT_GT(tessel.pid, 0);
    // Bounded wait for the wrapper and its child to be running.
    for (int i = 0; i < 6000 && !fs::exists(pids); ++i) ::usleep(10000);
    const std::vector<pid_t> started = read_pids(pids);
    EXPECT_EQ(started.size(), 2u);
    if (c.signal != 0 && !started.empty()) {
      EXPECT_FALSE(fs::is_empty(dir / "tmp")) << "the private folder exists while the script runs";
      ::kill(tessel.pid, c.signal);
    }
    const ProcResult r = finish_process(tessel, 120);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    for (pid_t pid : started) {
      bool gone = process_gone(pid);
      // The group is killed before tessel exits, so its members die at once; allow the kernel
      // a moment to finish them, then make sure nothing outlives the test.
      for (int i = 0; i < 500 && !gone; ++i, ::usleep(10000)) gone = process_gone(pid);
      EXPECT_TRUE(gone) << "process " << pid << " still runs";
      if (!gone) ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the private folder was left behind";
    fs::remove_all(dir);
  }
}

namespace {

// Stands in for Python as the runner itself (exec keeps the process), so that it is the child.
const char* kExecWrapper = R"SH(#!/bin/sh
echo $$ > "$TESSEL_TEST_PIDS.part"
mv "$TESSEL_TEST_PIDS.part" "$TESSEL_TEST_PIDS"
exec /usr/bin/python3 -c 'import time; time.sleep(600)'
)SH";

struct StopDir {
  fs::path dir, wrapper, pids;
  explicit StopDir(const char* name, const char* script) {
    dir = fs::path(::testing::TempDir()) / (std::string(name) + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    wrapper = dir / "python";
    pids = dir / "pids";
    write_file(wrapper, script);
    fs::permissions(wrapper, fs::perms::owner_all);
  }
  ~StopDir() { fs::remove_all(dir); }
  std::vector<std::string> env() const {
    return {"TESSEL_PYTHON=" + wrapper.string(), "TMPDIR=" + (dir / "tmp").string(), "TESSEL_TEST_PIDS=" + pids.string(),
            "TESSEL_SOLVE_TIMEOUT=120"};
  }
  std::vector<pid_t> wait_for_pids() const {
    for (int i = 0; i < 6000 && !fs::exists(pids); ++i) ::usleep(10000);
    return read_pids(pids);
  }
};

// tessel-mcp with a standard input that stays open until close_input(): the test writes its
// requests as it goes. Output and errors go to files that finish() reads.
class PipedServer {
 public:
  explicit PipedServer(const std::vector<std::string>& extra_env) {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    static int counter = 0;
    const std::string base =
        (fs::temp_directory_path() / ("tessel_piped_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
            .string();
    p_.out_path = base + ".out";
    p_.err_path = base + ".err";
    std::string program = (fs::path(TESSEL_BINARY).parent_path() / "tessel-mcp").string();
    char* argv[] = {program.data(), nullptr};
    std::vector<std::string> env = environment_with(extra_env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, p_.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, p_.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&p_.pid, argv[0], &fa, nullptr, argv, envp.data()) != 0) p_.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    to_ = in[1];
  }
  ~PipedServer() {
    close_input();
    if (p_.pid > 0 && !finished_) finish_process(p_, 60);
  }
  pid_t pid() const { return p_.pid; }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  ProcResult finish(double bound_seconds) {
    finished_ = true;
    return finish_process(p_, bound_seconds);
  }

 private:
  StartedProcess p_;
  int to_ = -1;
  bool finished_ = false;
};

std::string solve_strings_call(int id, const std::string& model_text) {
  std::string quoted;
  for (char c : model_text) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"solve_strings_tool","arguments":{"model_text":")" + quoted +
         R"("}}})";
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool gone_soon(pid_t pid) {
  bool gone = process_gone(pid);
  for (int i = 0; i < 500 && !gone; ++i, ::usleep(10000)) gone = process_gone(pid);
  if (!gone) ::kill(pid, SIGKILL);
  return gone;
}

}  // namespace

TEST(ProcessStop, TheMcpServerEndsItsSolveAndExitsOnAStopSignal) {
  const std::string src = source_dir();
  const StopDir d("tessel_mcp_stop_", kWrapper);
  // The input stays open: a closed one would end the call by itself.
  PipedServer server(d.env());
  ASSERT_GT(server.pid(), 0);
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"solve_files_tool","arguments":)"
              R"({"model_path":")" + src + R"(/examples/production.mod","data_path":")" + src +
              R"(/examples/production.dat"}}})");
  const std::vector<pid_t> started = d.wait_for_pids();
  ASSERT_EQ(started.size(), 2u);
  ::kill(server.pid(), SIGTERM);
  const ProcResult r = server.finish(120);
  EXPECT_EQ(r.code, 143) << r.err;
  EXPECT_EQ(r.out, "") << "a stopped call is not answered";
  for (pid_t pid : started) EXPECT_TRUE(gone_soon(pid)) << "process " << pid << " still runs";
  EXPECT_TRUE(fs::is_empty(d.dir / "tmp")) << "a private folder was left behind";
}

TEST(ProcessStop, AKilledRunsSolverDiesWithItAndALaterRunRemovesItsFolder) {
  const std::string src = source_dir();
  const StopDir d("tessel_kill_", kExecWrapper);
  ProcOptions o;
  o.extra_env = d.env();
  const StartedProcess tessel = start_process(
      {TESSEL_BINARY, "solve", src + "/examples/production.mod", src + "/examples/production.dat"}, o);
  ASSERT_GT(tessel.pid, 0);
  const std::vector<pid_t> started = d.wait_for_pids();
  ASSERT_EQ(started.size(), 1u);
  ::kill(tessel.pid, SIGKILL);
  EXPECT_EQ(finish_process(tessel, 120).code, 128 + SIGKILL);
  EXPECT_TRUE(gone_soon(started[0])) << "the solver outlived its killed parent";
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(d.dir / "tmp")) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u) << "a killed run cannot clear up";
  // Folders of other names, or unmarked, are not the runs' own and stay.
  const fs::path others[] = {d.dir / "tmp" / "tessel_solve_paths_1", d.dir / "tmp" / "tessel_solve_Ab12cd"};
  for (const fs::path& o : others) fs::create_directories(o / "inside");
  // The next run finds the folder nobody holds and removes it; its own goes as usual.
  ProcOptions next;
  next.extra_env = {"TMPDIR=" + (d.dir / "tmp").string()};
  const ProcResult r = run_process({TESSEL_BINARY, "solve", src + "/examples/production.mod",
                                    src + "/examples/production.dat"}, next);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(left[0])) << "the killed run's folder is still there";
  for (const fs::path& o : others) EXPECT_TRUE(fs::exists(o / "inside")) << o;
  EXPECT_EQ(std::distance(fs::directory_iterator(d.dir / "tmp"), {}), 2);
}

// A stop signal while a long script streams into --out-file (any signal whose default action ends
// the process): the partial temporary file beside the target goes with the process, and the
// target keeps its old text.
TEST(ProcessStop, AStopDuringAStreamedWriteLeavesNoTemporaryFile) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("tessel_stream_stop_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  write_file(dir / "big.mod",
             "int n = 1000000;\ndvar float+ x[1..n];\nmaximize sum(i in 1..n) x[i];\n"
             "subject to { forall(i in 1..n) x[i] <= i; }\n");
  const fs::path target = dir / "out" / "out.py";
  // Large enough that its cached pages are dropped while the new text is made: the text stays.
  std::string old;
  for (int i = 0; i < 50000; ++i) old += "previous complete result " + std::to_string(i) + "\n";
  // The faults' signals too, sent as kill sends them: they keep their default action (the exit
  // status says so) once the file is gone.
  no_core_files();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGSYS, SIGTRAP,
                        SIGABRT, SIGBUS, SIGSEGV, SIGILL, SIGFPE}) {
    SCOPED_TRACE(sig);
    write_file(target, old);
    const StartedProcess tessel = start_process(
        {TESSEL_BINARY, "solve", (dir / "big.mod").string(), "--out", "py", "--out-file", target.string()});
    ASSERT_GT(tessel.pid, 0);
    // Bounded wait for the temporary file to exist.
    auto temp_exists = [&] {
      for (const auto& e : fs::directory_iterator(dir / "out"))
        if (e.path().filename().string().starts_with(".out.py.tmp")) return true;
      return false;
    };
    bool seen = false;
    for (int i = 0; i < 60000 && !(seen = temp_exists()); ++i) ::usleep(1000);
    EXPECT_TRUE(seen);
    ::kill(tessel.pid, sig);
    const ProcResult r = finish_process(tessel, 120);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"out.py"});
    if (r.code == 128 + sig) {
      EXPECT_EQ(read_file(target), old);
    } else {
      // The write ended before the signal came: then it is whole.
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(read_file(target).starts_with("import numpy")) << "the new script";
    }
  }
  fs::remove_all(dir);
}

// A cancelled call stops at once: its solver's whole group and its folders (the one that holds
// the model text among them) go, it is not answered, and the server goes on. Once the input
// closes, a call still running is waited for (here up to its 5 s time limit), answered with its
// time-limit error, and the server exits; stderr says that it waits.
TEST(ProcessStop, TheMcpServerStopsACancelledSolveAndExitsWhenItsInputCloses) {
  const StopDir d("tessel_mcp_cancel_", kWrapper);
  const char* model = "dvar float+ x;\nmaximize x;\nsubject to { x <= 2; }\n";
  std::vector<std::string> env = d.env();
  std::replace(env.begin(), env.end(), std::string("TESSEL_SOLVE_TIMEOUT=120"), std::string("TESSEL_SOLVE_TIMEOUT=5"));
  PipedServer server(env);
  ASSERT_GT(server.pid(), 0);
  server.send(solve_strings_call(1, model));
  std::vector<pid_t> started = d.wait_for_pids();
  ASSERT_EQ(started.size(), 2u);
  bool text_folder = false;
  for (const std::string& name : names_in(d.dir / "tmp"))
    text_folder = text_folder || (name.starts_with("tmp") && fs::exists(d.dir / "tmp" / name / "model.mod"));
  EXPECT_TRUE(text_folder) << "the model text is in a folder of its own while the call runs";
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
  server.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  for (pid_t pid : started) EXPECT_TRUE(gone_soon(pid)) << "process " << pid << " still runs";
  // Bounded wait for the folders to go.
  for (int i = 0; i < 500 && !fs::is_empty(d.dir / "tmp"); ++i) ::usleep(10000);
  EXPECT_EQ(names_in(d.dir / "tmp"), std::vector<std::string>{});

  fs::remove(d.pids);
  server.send(solve_strings_call(3, model));
  started = d.wait_for_pids();
  ASSERT_EQ(started.size(), 2u);
  server.close_input();
  const ProcResult r = server.finish(120);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n";
  ASSERT_TRUE(r.out.starts_with(ping)) << r.out;
  const std::string rest = r.out.substr(ping.size());
  EXPECT_TRUE(rest.starts_with("{\"jsonrpc\":\"2.0\",\"id\":3,")) << "the call in flight is answered: " << r.out;
  EXPECT_NE(rest.find("did not finish within 5.0 seconds"), std::string::npos) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  EXPECT_NE(r.err.find("tessel-mcp: the input ended with 1 call in flight (id 3 (solve_strings_tool)); waiting up to "
                       "10 s from each call's start for the answers\n"),
            std::string::npos)
      << r.err;
  for (pid_t pid : started) EXPECT_TRUE(gone_soon(pid)) << "process " << pid << " still runs";
  EXPECT_EQ(names_in(d.dir / "tmp"), std::vector<std::string>{});
}

// A killed server cannot clear up: the folder with the model text is marked and locked like the
// solve's own, and the next run that makes a private folder there removes both.
TEST(ProcessStop, AKilledMcpServerLeavesTheModelTextOnlyUntilTheNextRun) {
  const std::string src = source_dir();
  const StopDir d("tessel_mcp_kill_", kExecWrapper);
  PipedServer server(d.env());
  ASSERT_GT(server.pid(), 0);
  server.send(solve_strings_call(1, "dvar float+ x;\nmaximize x;\nsubject to { x <= 2; }\n"));
  const std::vector<pid_t> started = d.wait_for_pids();
  ASSERT_EQ(started.size(), 1u);
  ::kill(server.pid(), SIGKILL);
  EXPECT_EQ(server.finish(120).code, 128 + SIGKILL);
  EXPECT_TRUE(gone_soon(started[0])) << "the solver outlived its killed server";
  const std::vector<std::string> left = names_in(d.dir / "tmp");
  ASSERT_EQ(left.size(), 2u) << "the text's folder and the solve's";
  ProcOptions next;
  next.extra_env = {"TMPDIR=" + (d.dir / "tmp").string()};
  const ProcResult r = run_process({TESSEL_BINARY, "solve", src + "/examples/production.mod",
                                    src + "/examples/production.dat"}, next);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(names_in(d.dir / "tmp"), std::vector<std::string>{});
}

// A private folder removed from outside while the solver runs (or waits for its input) ends the
// solve at once with an error on both solve paths, instead of at the time limit.
TEST(ProcessStop, ASolveWhosePrivateFolderIsRemovedFailsAtOnce) {
  const std::string src = source_dir();
  for (const char* path : {"fast", "script"}) {
    SCOPED_TRACE(path);
    const StopDir d("tessel_folder_gone_", kWrapper);
    ProcOptions o;
    o.extra_env = d.env();
    o.extra_env.push_back(std::string("TESSEL_SOLVE_PATH=") + path);
    const StartedProcess tessel = start_process(
        {TESSEL_BINARY, "solve", src + "/examples/production.mod", src + "/examples/production.dat"}, o);
    ASSERT_GT(tessel.pid, 0);
    const std::vector<pid_t> started = d.wait_for_pids();
    ASSERT_EQ(started.size(), 2u);
    const std::vector<std::string> folders = names_in(d.dir / "tmp");
    ASSERT_EQ(folders.size(), 1u);
    // The fast path may still be writing its arrays into the folder: a removal that meets a file
    // made after it listed the folder fails, and is tried again as a user would.
    std::error_code removed;
    for (int i = 0; i < 500; ++i, ::usleep(10000)) {
      fs::remove_all(d.dir / "tmp" / folders[0], removed);
      if (!removed) break;
    }
    ASSERT_FALSE(removed) << removed.message();
    const ProcResult r = finish_process(tessel, 120);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, "Error during solve/export: The private folder '" + (d.dir / "tmp" / folders[0]).string() +
                         "' of Python was removed while it ran.\n");
    for (pid_t pid : started) EXPECT_TRUE(gone_soon(pid)) << "process " << pid << " still runs";
  }
}

namespace {

std::string mcp_server_binary() { return (fs::path(TESSEL_BINARY).parent_path() / "tessel-mcp").string(); }

// Waits (bounded) for the process to end without reaping it: whether it ended by itself.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 3000; ++i, ::usleep(10000)) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
      return true;
  }
  return false;
}

}  // namespace

// A client that is gone (killed: both of the server's pipes close, no signal comes; or only the
// reader of the output goes) shows at once on the output: the call is stopped, its solver's group
// and folders go, nothing is answered, and the server exits, long before the solve's limit.
TEST(ProcessStop, TheMcpServerStopsTheCallsOfAClientThatIsGone) {
  const std::string src = source_dir();
  for (const bool input_too : {true, false}) {
    SCOPED_TRACE(input_too ? "both pipes closed" : "only the output closed");
    const StopDir d("tessel_mcp_gone_", kWrapper);
    ProcOptions o;
    o.extra_env = d.env();
    o.hold_input = true;
    o.pipe_output = true;
    o.input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"solve_files_tool","arguments":)"
              R"({"model_path":")" + src + R"(/examples/production.mod","data_path":")" + src +
              R"(/examples/production.dat"}}})" "\n";
    StartedProcess server = start_process({mcp_server_binary()}, o);
    ASSERT_GT(server.pid, 0);
    const std::vector<pid_t> started = d.wait_for_pids();
    ASSERT_EQ(started.size(), 2u);
    close_output(server);
    if (input_too) close_input(server);
    EXPECT_TRUE(ends_soon(server.pid)) << "the server waits for a client that is gone";
    const ProcResult r = finish_process(std::move(server), 120);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("tessel-mcp: the client is gone (its end of the output closed); 1 call stopped unanswered: "
                         "id 1 (solve_files_tool)\n"),
              std::string::npos)
        << r.err;
    for (pid_t pid : started) EXPECT_TRUE(gone_soon(pid)) << "process " << pid << " still runs";
    EXPECT_TRUE(fs::is_empty(d.dir / "tmp")) << "a private folder was left behind";
  }
}

// Calls piped in behind the eight workers, the input ending at once: each is waited for from its
// own start, so the ninth, which starts when the first ones reach their 6 s limit, is answered
// (with its time-limit error) like the rest, not stopped 11 s after the end of input.
TEST(ProcessStop, PipedCallsQueuedBehindTheWorkersAreAllAnswered) {
  const StopDir d("tessel_mcp_piped_", kExecWrapper);
  ProcOptions o;
  o.extra_env = d.env();
  std::replace(o.extra_env.begin(), o.extra_env.end(), std::string("TESSEL_SOLVE_TIMEOUT=120"),
               std::string("TESSEL_SOLVE_TIMEOUT=6"));
  std::string input;
  for (int id = 10; id < 19; ++id)
    input += solve_strings_call(id, "dvar float+ x;\nmaximize x;\nsubject to { x <= 2; }\n") + "\n";
  o.input = input;
  const ProcResult r = finish_process(start_process({mcp_server_binary()}, o), 120);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> lines = split_lines(r.out);
  std::vector<int> ids;
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("did not finish within 6.0 seconds"), std::string::npos) << line;
    const size_t at = line.find("\"id\":");
    if (at != std::string::npos) ids.push_back(std::stoi(line.substr(at + 5)));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{10, 11, 12, 13, 14, 15, 16, 17, 18})) << r.err;
  EXPECT_EQ(r.err.find("not answered"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(d.dir / "tmp")) << "a private folder was left behind";
}
