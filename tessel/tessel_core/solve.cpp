// Running a generated script: private directory, isolated Python, argument vector, time limit.
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "tessel/model_tree/call_stop.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_core/ending_signals.h"
#include "tessel/tessel_core/fast_solve.h"
#include "tessel/tessel_core/runner_support.h"

extern char** environ;

namespace tessel::core {

namespace {

constexpr double kDefaultTimeout = 600.0;
constexpr const char* kTag = "__tessel_value__";

// Turns the runner's tagged JSON back into values with tuples and non-text keys.
Value decode(const Value& v) {
  if (v.is_list()) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const Value& x : v.items()) items.push_back(decode(x));
    return Value::list_of(std::move(items));
  }
  if (!v.is_dict()) return v;
  const Value* tag = v.find(Value(kTag));
  if (tag && tag->is_str()) {
    const Value& raw = v.at(Value("items"));
    if (tag->as_str() == "tuple") {
      std::vector<Value> items;
      for (const Value& x : raw.items()) items.push_back(decode(x));
      return Value::tuple_of(std::move(items));
    }
    Value d = Value::dict();
    for (const Value& pair : raw.items()) d.set(decode(pair[0]), decode(pair[1]));
    return d;
  }
  Value d = Value::dict();
  for (const auto& [k, x] : v.entries()) d.set(k, decode(x));
  return d;
}

// "The solver" -> "the solver", for the middle of a sentence.
std::string lowered_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string last_line(const std::string& text) {
  size_t end = text.find_last_not_of("\n\r ");
  if (end == std::string::npos) return "";
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

namespace detail {

void write_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw OSError("Cannot write " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw OSError("Cannot write " + path + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(put);
  }
  ::close(fd);
}

std::string slurp(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return out;
}

}  // namespace detail

namespace {

std::string temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

constexpr const char* kPrivateMark = ".tessel_private";

// Only what mkdtemp made of one of our prefixes: six letters or digits after it.
bool private_folder_name(std::string_view name) {
  for (const std::string_view prefix : {PrivateDir::kSolvePrefix, PrivateDir::kTextPrefix}) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    bool plain = true;
    for (const char c : name.substr(prefix.size())) plain = plain && std::isalnum(static_cast<unsigned char>(c));
    if (plain) return true;
  }
  return false;
}

// A private folder is marked as ours and held by a lock on it for as long as its owner lives: a
// marked folder of ours that nobody holds was left by a run that was killed, and goes. Once a
// process and folder.
void remove_abandoned_folders(const std::string& base) {
  static std::mutex mutex;
  static std::vector<std::string> swept;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(swept.begin(), swept.end(), base) != swept.end()) return;
    swept.push_back(base);
  }
  {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      if (!private_folder_name(it->path().filename().string())) continue;
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st{}, mark{};
      if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
          ::fstatat(fd, kPrivateMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode) &&
          ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
      }
      ::close(fd);
    }
  }
}

}  // namespace

PrivateDir::PrivateDir(std::string_view prefix, std::string base) {
  if (base.empty()) base = temp_base();
  remove_abandoned_folders(base);
  for (int attempt = 0;; ++attempt) {
    std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      const int err = errno;
      throw OSError("Cannot create a temporary directory: " + std::string(std::strerror(err)));
    }
    ::chmod(tmpl.c_str(), 0700);
    // Not inherited: the lock is this process's, not a child's.
    const int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held{}, now{};
    // Another run may have taken the new folder for abandoned before the lock: then take another.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::lstat(tmpl.c_str(), &now) == 0 && held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
      lock_fd_ = fd;
      path_ = tmpl;
      signal_slot_ = hold_folder_for_signals(path_);
      const int mark = ::openat(fd, kPrivateMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (mark >= 0) ::close(mark);
      return;
    }
    if (fd >= 0) ::close(fd);
    if (attempt >= 10) throw OSError("Cannot create a temporary directory: " + str_repr(tmpl) + " was taken");
  }
}

bool PrivateDir::intact() const {
  struct stat held{}, now{};
  return ::fstat(lock_fd_, &held) == 0 && ::lstat(path_.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
         held.st_dev == now.st_dev;
}

PrivateDir::~PrivateDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  release_for_signals(signal_slot_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("OPENAI_API_KEY=") || entry.starts_with("GEMINI_API_KEY=")) continue;
    env.emplace_back(entry);
  }
  return env;
}

namespace {

constexpr size_t kMaxStopSignals = 96;
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void note_stop_signal(int sig) { g_stop_signal = sig; }

// While any child runs, the stop signals are noted instead of ending this process at once, so
// that the child's group can be ended and the private folders removed first. A signal that was
// ignored when the first child started (nohup) stays ignored.
class StopSignalWatch {
 public:
  StopSignalWatch() {
    std::lock_guard<std::mutex> lock(mutex());
    if (users()++ > 0) return;
    g_stop_signal = 0;
    const std::vector<int>& sigs = ending_signals();
    for (size_t i = 0; i < sigs.size() && i < kMaxStopSignals; ++i) {
      struct sigaction now{};
      ::sigaction(sigs[i], nullptr, &saved()[i]);
      if (saved()[i].sa_handler == SIG_IGN) continue;
      now.sa_handler = note_stop_signal;
      sigemptyset(&now.sa_mask);
      ::sigaction(sigs[i], &now, nullptr);
    }
  }
  ~StopSignalWatch() {
    std::lock_guard<std::mutex> lock(mutex());
    if (--users() > 0) return;
    const std::vector<int>& sigs = ending_signals();
    for (size_t i = 0; i < sigs.size() && i < kMaxStopSignals; ++i) ::sigaction(sigs[i], &saved()[i], nullptr);
  }
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int& users() {
    static int n = 0;
    return n;
  }
  static struct sigaction* saved() {
    static struct sigaction s[kMaxStopSignals];
    return s;
  }
};

// Kills every process of the child's group, then reaps the child. The group is killed while
// the child is still a zombie, so that its id cannot have been reused by then; a stop by a signal
// forgets the group before (signal_slot: hold_group_for_signals).
int end_group_and_reap(pid_t pid, int& signal_slot) {
  ::kill(-pid, SIGKILL);
  release_for_signals(std::exchange(signal_slot, -1));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Starts the child in a group of its own with the default action for the stop signals and
// nothing blocked. It dies with this process (a SIGKILL of ours leaves no solver running), and a
// parent gone before that was set up is seen at once. The child only makes system calls until
// it execs, as it shares our memory until then.
// group_slot: the child's group held for the signal cleanup before any signal can be taken again,
// so that a signal sent once the child runs always ends its group too.
pid_t start_child(const ChildProcess& child, std::vector<char*>& argv, std::vector<char*>& envp, int& group_slot) {
  const char* const program = argv[0];
  // A bare name is looked up on PATH, as a shell would; a path is taken as it is.
  const bool bare = std::strchr(program, '/') == nullptr;
  std::string path_list;
  if (bare) {
    for (char* const e : envp)
      if (e != nullptr && std::strncmp(e, "PATH=", 5) == 0) path_list = e + 5;
    if (path_list.empty()) path_list = "/bin:/usr/bin";
  }
  std::vector<std::string> candidates;
  if (bare) {
    for (size_t i = 0; i <= path_list.size();) {
      const size_t j = std::min(path_list.find(':', i), path_list.size());
      const std::string dir = j > i ? path_list.substr(i, j - i) : ".";
      candidates.push_back(dir + "/" + program);
      i = j + 1;
    }
  } else {
    candidates.emplace_back(program);
  }
  const char* const in_path = child.stdin_path.c_str();
  const char* const out_path = child.stdout_path.c_str();
  const char* const err_path = child.stderr_path.c_str();
  const pid_t parent = ::getpid();
  const std::vector<int>& ending = ending_signals();  // made here: the child must not allocate
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int child_errno = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) {
    // Handlers of ours must not run in here; the stop signals get their default action.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa{};
      if (::sigaction(sig, nullptr, &sa) != 0) continue;
      const bool stop_signal = std::find(ending.begin(), ending.end(), sig) != ending.end();
      if (stop_signal || (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL)) {
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        ::sigaction(sig, &sa, nullptr);
      }
    }
    int err = 0;
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    if (err == 0 && ::getppid() != parent) ::_exit(127);  // the parent died before the line above
    const struct {
      const char* path;
      int flags;
      int fd;
    } files[] = {{in_path, O_RDONLY, 0}, {out_path, O_WRONLY | O_CREAT | O_TRUNC, 1},
                 {err_path, O_WRONLY | O_CREAT | O_TRUNC, 2}};
    for (const auto& f : files) {
      if (err != 0) break;
      const int fd = ::open(f.path, f.flags, 0600);
      if (fd < 0 || (fd != f.fd && (::dup2(fd, f.fd) < 0 || ::close(fd) != 0))) err = errno;
    }
    if (err == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      err = ENOENT;
      for (const std::string& c : candidates) {
        ::execve(c.c_str(), argv.data(), envp.data());
        // As a shell does: keep looking past a missing or forbidden one, stop at any other failure.
        if (errno != ENOENT && errno != EACCES && errno != ENOTDIR) {
          err = errno;
          break;
        }
        if (errno == EACCES || err == EACCES) err = EACCES;
      }
    }
    child_errno = err;
    ::_exit(127);
  }
  const int spawn_errno = pid < 0 ? errno : child_errno;
  if (pid > 0 && spawn_errno == 0) group_slot = hold_group_for_signals(pid);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0 && spawn_errno != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pid < 0 || spawn_errno != 0)
    throw OSError("Cannot start " + (child.name.empty() ? "" : child.name + " ") + str_repr(program) + ": " +
                  std::strerror(spawn_errno));
  return pid;
}

}  // namespace

ChildExit run_child(const ChildProcess& child) {
  if (child.argv.empty()) throw ValueError("run_child: empty argument vector");
  std::vector<std::string> args = child.argv, env = child.env;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  StopSignalWatch watch;
  // Ended by a stop at a fault's signal too. Released before the child is reaped, or here if a
  // failure leaves it unreaped (its id is then not free either).
  int group_slot = -1;
  const pid_t pid = start_child(child, argv, envp, group_slot);
  struct ReleaseGroup {
    int& slot;
    ~ReleaseGroup() { release_for_signals(std::exchange(slot, -1)); }
  } release_group{group_slot};

  // Poll so that the time limit and the stop signals hold whatever the child does.
  // Capped (about ten years) so that the clock arithmetic cannot overflow.
  const double limit = std::isfinite(child.timeout_seconds) ? std::min(child.timeout_seconds, 3.0e8) : 3.0e8;
  auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(limit, 0.0)));
  ChildExit result;
  bool reaped = false;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    // WNOWAIT: the child stays a zombie until its group has been ended.
    const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid) {
      result.status = end_group_and_reap(pid, group_slot);
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      const int err = errno;
      end_group_and_reap(pid, group_slot);
      throw OSError("Lost the child process: " + std::string(std::strerror(err)));
    }
    if (g_stop_signal != 0) break;
    const bool call_stopped = call_stop_requested();
    if (call_stopped || (child.stop && child.stop->load())) {
      ::kill(-pid, SIGTERM);
      const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < grace) {
        siginfo_t gone{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &gone, WEXITED | WNOHANG | WNOWAIT) == 0 && gone.si_pid == pid)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      result.status = end_group_and_reap(pid, group_slot);
      if (call_stopped) throw CallStopped{};
      result.stopped = true;
      reaped = true;
      break;
    }
    if (child.folder != nullptr && !child.folder->intact()) {
      end_group_and_reap(pid, group_slot);
      throw RuntimeError("The private folder " + str_repr(child.folder->path()) + " of " +
                         (child.name.empty() ? "the child" : child.name) + " was removed while it ran.");
    }
    if (child.clock_held && child.clock_held->load()) {
      deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(std::max(limit, 0.0)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.status = end_group_and_reap(pid, group_slot);
      result.timed_out = true;
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    // Short enough that a quick solve is not padded by the poll.
    if (pause < std::chrono::milliseconds(8)) pause *= 2;
  }
  if (const int sig = g_stop_signal; sig != 0) {
    if (!reaped) end_group_and_reap(pid, group_slot);
    throw SolveInterrupted{sig};
  }
  return result;
}

std::string python_executable(const SolveOptions& options) {
  if (!options.python.empty()) return options.python;
  const char* env = std::getenv("TESSEL_PYTHON");
  if (env && *env) return env;
#ifdef TESSEL_PROJECT_PYTHON
  // The project's environment made by setup, where it was made; Debian's interpreter otherwise.
  if (::access(TESSEL_PROJECT_PYTHON, X_OK) == 0) return TESSEL_PROJECT_PYTHON;
#endif
  return "/usr/bin/python3";
}

double solve_timeout_seconds(const SolveOptions& options) {
  if (options.timeout_seconds && *options.timeout_seconds > 0) return *options.timeout_seconds;
  const char* env = std::getenv("TESSEL_SOLVE_TIMEOUT");
  if (!env || !*env) return kDefaultTimeout;
  // A limit that was asked for and cannot be read must not silently become the default.
  const std::optional<double> t = try_py_float(env);
  if (!t || !std::isfinite(*t) || *t <= 0)
    throw ValueError("TESSEL_SOLVE_TIMEOUT must be a positive number of seconds, not " + str_repr(env));
  return *t;
}

namespace detail {

// Where gurobipy 14 looks for a licence of the user's, in the order it looks.
static std::string licence_places() {
  std::string named;
  if (const char* file = std::getenv("GRB_LICENSE_FILE"); file != nullptr && *file != '\0')
    named = " (here " + str_repr(file) + ")";
  return "A licence of your own is read from the file that GRB_LICENSE_FILE names" + named +
         ", else from gurobi.lic in /opt/gurobi/, /opt/gurobi140/, /opt/gurobi1400/ or, last, your home folder";
}

// gurobipy refuses every solve once its licence has run out; the user is told so, with the date and
// where a licence of their own is looked for. `said` is the solver's message.
static std::optional<std::string> expired_licence_text(const std::string& said) {
  static const std::string kSaid = "License expired ";
  if (!said.starts_with(kSaid)) return std::nullopt;
  std::string date = said.substr(kSaid.size());
  while (!date.empty() && (date.back() == '.' || date.back() == ' ' || date.back() == '\n')) date.pop_back();
  if (date.empty()) return std::nullopt;
  return "The Gurobi licence expired on " + date + ", so gurobipy solves nothing. " + licence_places() +
         "; a newer gurobipy brings a newer size-limited licence; --solver highs needs none. (Gurobi: " + said + ")";
}

// Any other licence gurobipy cannot use (none found, a file it cannot open or rejects): the
// licence's fault, in the solver's words, not the script's.
static std::string refused_licence_text(const std::string& said) {
  if (std::optional<std::string> expired = expired_licence_text(said)) return *expired;
  return "gurobipy cannot use the Gurobi licence, so it solves nothing: " + said + ". " + licence_places() +
         "; --solver highs needs none.";
}

// The file that a script's run could not write for want of space, where that is what stopped it:
// Python's own "No space left on device" (`written`, or the file it names), or a run
// that left no result in a folder whose file system is full (status 120: the output could not be
// flushed). nullopt for any other failure.
static std::optional<std::string> unwritten_file(const std::string& folder, const std::string& written,
                                                 const std::string& result_path, const std::string& raised,
                                                 bool no_result, int status) {
  static const std::string kFull = "OSError: [Errno 28] No space left on device";
  if (raised == kFull) return written;
  if (raised.starts_with(kFull + ": '") && raised.back() == '\'')
    return raised.substr(kFull.size() + 3, raised.size() - kFull.size() - 4);
  if (!no_result) return std::nullopt;
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  // Less than a page of Python's output buffer is as full as none.
  if (static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) >= 65536.0 && fs.f_favail != 0)
    return std::nullopt;
  return WIFEXITED(status) && WEXITSTATUS(status) == 120 ? written : result_path;
}

double deadline_grace_seconds(double timeout) { return std::min(5.0, 1.0 + 0.05 * timeout); }

Value run_runner(const RunnerCall& call, const SolveOptions& options, ScriptRun* outputs) {
  const double timeout = solve_timeout_seconds(options);
  const std::string out_path = call.folder + "/script_stdout.txt";
  const std::string err_path = call.folder + "/script_stderr.txt";
  ChildProcess child;
  child.argv = {python_executable(options), "-I"};
  child.argv.insert(child.argv.end(), call.args.begin(), call.args.end());
  if (call.solver_deadline) child.argv.insert(child.argv.end(), {"--timeout", float_repr(timeout)});
  child.env = child_environment();
  if (!call.glibc_tunables.empty()) {
    // Later settings of one tunable override earlier ones, so the caller's own come last.
    auto own = std::find_if(child.env.begin(), child.env.end(),
                            [](const std::string& e) { return e.starts_with("GLIBC_TUNABLES="); });
    if (own == child.env.end())
      child.env.push_back("GLIBC_TUNABLES=" + call.glibc_tunables);
    else
      *own = "GLIBC_TUNABLES=" + call.glibc_tunables + ":" + own->substr(15);
  }
  child.stdout_path = out_path;
  child.stderr_path = err_path;
  child.timeout_seconds = call.solver_deadline ? timeout + deadline_grace_seconds(timeout) : timeout;
  child.name = "Python";
  child.clock_held = call.clock_held;
  child.stop = call.stop;
  child.folder = call.folder_held;
  const ChildExit exit = run_child(child);
  const int status = exit.status;

  ScriptRun run;
  run.script_stdout = slurp(out_path);
  run.script_stderr = slurp(err_path);
  const std::string stderr_last = last_line(run.script_stderr);
  if (outputs) *outputs = std::move(run);
  if (exit.timed_out)
    throw RuntimeError(call.what + " did not finish within " + float_repr(timeout) + " seconds and was stopped.");
  const std::string result_text = slurp(call.result_path);
  if (result_text.empty()) {
    if (std::optional<std::string> full = unwritten_file(call.folder, out_path, call.result_path, "", true, status))
      throw OSError("Cannot write " + *full + ": " + std::strerror(ENOSPC));
    std::string why = WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                          : "exited with status " + std::to_string(WEXITSTATUS(status));
    throw RuntimeError("Python " + why + " without a result" + (stderr_last.empty() ? "" : ": " + stderr_last));
  }
  Value payload;
  try {
    payload = json::loads(result_text);
  } catch (const PyError& e) {
    throw RuntimeError("Unreadable result from " + lowered_first(call.what) + ": " + e.what());
  }
  if (!payload.is_dict() || !payload.get(Value("ok")).truthy()) {
    const Value kind = payload.is_dict() ? payload.get(Value("kind")) : Value();
    const Value error = payload.is_dict() ? payload.get(Value("error")) : Value();
    const std::string text = error.is_str() ? error.as_str() : std::string("unknown failure");
    const std::string k = kind.is_str() ? kind.as_str() : std::string();
    if (k == "missing_gurobipy") throw RuntimeError("The Gurobi solver cannot run: " + text + ".");
    if (k == "missing_module") throw RuntimeError("NumPy and SciPy are needed to solve: " + text + ".");
    if (k == "old_module") throw RuntimeError(text + ".");
    if (k == "arrays") throw RuntimeError("The solve arrays cannot be read: " + text + ".");
    // A failure to store the record ("encode") is the result file's; one while the script ran, its output's.
    if (k == "raised" || k == "encode")
      if (std::optional<std::string> full = unwritten_file(call.folder, k == "raised" ? out_path : call.result_path,
                                                           call.result_path, text, false, status))
        throw OSError("Cannot write " + *full + ": " + std::strerror(ENOSPC));
    if (k == "raised" && text.starts_with("GurobiError: "))
      if (std::optional<std::string> said = expired_licence_text(text.substr(13))) throw RuntimeError(*said);
    throw RuntimeError(call.what + " failed: " + text);
  }
  return payload;
}

}  // namespace detail

ScriptRun run_script(const std::string& code, const std::string& solver, const SolveOptions& options) {
  PrivateDir dir;
  const std::string runner_path = dir.path() + "/tessel_runner.py";
  const std::string script_path = dir.path() + "/model_script.py";
  detail::write_file(runner_path, runner_source());
  detail::write_file(script_path, code);
  detail::RunnerCall call;
  call.folder = dir.path();
  call.folder_held = &dir;
  call.result_path = dir.path() + "/result.json";
  call.args = {runner_path, script_path, call.result_path, solver + "_output"};
  call.what = "The generated script";
  call.solver_deadline = solver == "scipy";
  ScriptRun run;
  const Value payload = detail::run_runner(call, options, &run);
  run.record = decode(payload.get(Value("record")));
  return run;
}

Value solve(const std::string& model_path, const std::optional<std::string>& data_path, const std::string& solver,
            const SolveOptions& options) {
  const std::string model_text = read_input(model_path, "model");
  std::optional<std::string> data_text;
  if (data_path) data_text = read_input(*data_path, "data");
  if (std::optional<Value> record = solve_texts_fast(model_text, data_text, solver, options)) return *record;
  OPLCompiler compiler;
  compiler.estimate_for_solve = true;
  CompileResult compiled = options.compile ? options.compile(model_text, data_text, solver)
                                           : compiler.compile_model(model_text, data_text, solver);
  Value record = run_script(compiled.code, solver, options).record;
  if (!record.is_dict())
    throw RuntimeError("The generated script stored a result record that is not a mapping: " + record.repr());
  if (record.get(Value("status")) == Value("LICENCE_LIMIT")) throw LicenceLimit(licence_limit_text(record));
  if (record.get(Value("status")) == Value("LICENCE_REFUSED")) {
    const Value said = record.get(Value("solver_message"));
    throw RuntimeError(detail::refused_licence_text(said.is_str() ? said.as_str() : std::string("no reason given")));
  }
  return record;
}

std::string licence_limit_text(const Value& record) {
  const Value sizes = record.get(Value("licence_limit"));
  auto count = [&](const char* k) {
    const Value v = sizes.is_dict() ? sizes.get(Value(k)) : Value();
    return v.is_int() ? v.as_int() : int64_t{0};
  };
  const int64_t vars = count("variables"), own = count("model_variables"), rows = count("linear_constraints"),
                general = count("general_constraints");
  const Value said = sizes.is_dict() ? sizes.get(Value("solver_message")) : Value();
  std::string text = "The model is too large for the size-limited Gurobi licence (at most 2000 variables and 2000 "
                     "linear constraints): as written for Gurobi it has " +
                     std::to_string(vars) + " variables (" + std::to_string(own) + " of the model, " +
                     std::to_string(vars - own) + " added by the back end for comparisons and logic) and " +
                     std::to_string(rows) + " linear constraints";
  if (general > 0) text += " plus " + std::to_string(general) + " indicator constraints";
  text += ", the back end's rows for comparisons and logic included. Solve it with --solver highs, or with a full "
          "Gurobi licence.";
  if (said.is_str()) text += " (Gurobi: " + said.as_str() + ")";
  return text;
}

}  // namespace tessel::core
