// Running a generated script: private directory, isolated Python, argument vector, time limit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "tessel/tessel_core/tessel_core.h"

extern char** environ;

namespace tessel::core {

namespace {

constexpr double kDefaultTimeout = 600.0;
constexpr const char* kTag = "__tessel_value__";

// Removes the private directory on every exit.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tessel_solve_XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      const int err = errno;
      throw OSError("Cannot create a temporary directory: " + std::string(std::strerror(err)));
    }
    ::chmod(tmpl.c_str(), 0700);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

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

// The child's environment without the language-model credentials: the script needs none.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("OPENAI_API_KEY=") || entry.starts_with("GEMINI_API_KEY=")) continue;
    env.emplace_back(entry);
  }
  return env;
}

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

std::string last_line(const std::string& text) {
  size_t end = text.find_last_not_of("\n\r ");
  if (end == std::string::npos) return "";
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

std::string python_executable(const SolveOptions& options) {
  if (!options.python.empty()) return options.python;
  const char* env = std::getenv("TESSEL_PYTHON");
  if (env && *env) return env;
  return "/usr/bin/python3";
}

double solve_timeout_seconds(const SolveOptions& options) {
  if (options.timeout_seconds && *options.timeout_seconds > 0) return *options.timeout_seconds;
  const char* env = std::getenv("TESSEL_SOLVE_TIMEOUT");
  if (env && *env) {
    if (auto t = try_py_float(env); t && std::isfinite(*t) && *t > 0) return *t;
  }
  return kDefaultTimeout;
}

ScriptRun run_script(const std::string& code, const std::string& solver, const SolveOptions& options) {
  const std::string python = python_executable(options);
  const double timeout = solve_timeout_seconds(options);
  const std::string output_key = solver + "_output";

  TempDir dir;
  const std::string runner_path = dir.path + "/tessel_runner.py";
  const std::string script_path = dir.path + "/model_script.py";
  const std::string result_path = dir.path + "/result.json";
  const std::string out_path = dir.path + "/script_stdout.txt";
  const std::string err_path = dir.path + "/script_stderr.txt";
  write_file(runner_path, runner_source());
  write_file(script_path, code);

  std::vector<std::string> args = {python, "-I", runner_path, script_path, result_path, output_key};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // A bare name is looked up on PATH, as a shell would; a path is taken as it is.
  const bool bare = python.find('/') == std::string::npos;
  const int rc = bare ? ::posix_spawnp(&pid, python.c_str(), &actions, &attr, argv.data(), envp.data())
                      : ::posix_spawn(&pid, python.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw OSError("Cannot start Python " + str_repr(python) + ": " + std::strerror(rc));

  // Poll so that the time limit holds whatever the script does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  int status = 0;
  bool timed_out = false;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw OSError("Lost the Python process: " + std::string(std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }

  ScriptRun run;
  run.script_stdout = slurp(out_path);
  run.script_stderr = slurp(err_path);
  if (timed_out)
    throw RuntimeError("The generated script did not finish within " + float_repr(timeout) +
                       " seconds and was stopped.");
  const std::string result_text = slurp(result_path);
  if (result_text.empty()) {
    std::string why = WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                          : "exited with status " + std::to_string(WEXITSTATUS(status));
    const std::string detail = last_line(run.script_stderr);
    throw RuntimeError("Python " + why + " without a result" + (detail.empty() ? "" : ": " + detail));
  }
  Value payload;
  try {
    payload = json::loads(result_text);
  } catch (const PyError& e) {
    throw RuntimeError(std::string("Unreadable result from the generated script: ") + e.what());
  }
  if (!payload.is_dict() || !payload.get(Value("ok")).truthy()) {
    const Value kind = payload.is_dict() ? payload.get(Value("kind")) : Value();
    const Value error = payload.is_dict() ? payload.get(Value("error")) : Value();
    const std::string text = error.is_str() ? error.as_str() : std::string("unknown failure");
    if (kind.is_str() && kind.as_str() == "missing_gurobipy")
      throw RuntimeError("The Gurobi solver cannot run: " + text + ".");
    throw RuntimeError("The generated script failed: " + text);
  }
  run.record = decode(payload.get(Value("record")));
  return run;
}

Value solve(const std::string& model_path, const std::optional<std::string>& data_path, const std::string& solver,
            const SolveOptions& options) {
  const std::string model_text = read_text(model_path);
  std::optional<std::string> data_text;
  if (data_path) data_text = read_text(*data_path);
  CompileResult compiled = options.compile ? options.compile(model_text, data_text, solver)
                                           : OPLCompiler().compile_model(model_text, data_text, solver);
  Value record = run_script(compiled.code, solver, options).record;
  if (!record.is_dict())
    throw RuntimeError("The generated script stored a result record that is not a mapping: " + record.repr());
  return record;
}

}  // namespace tessel::core
