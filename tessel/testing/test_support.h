// Support shared by the tests: running a program from an argument vector (never a shell) with
// optional stdin text and capturing what it prints, Debian's Python, the text of a thrown error,
// starting one and waiting for it within a bound, reading and writing files (fixtures relative to $TESSEL_SOURCE_DIR), lines and hex text.
#ifndef TESSEL_TESTING_TEST_SUPPORT_H
#define TESSEL_TESTING_TEST_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/pyvalue/errors.h"

extern char** environ;

namespace tessel::testing_support {

// Debian's Python, which has NumPy and SciPy.
inline constexpr const char* kPython = "/usr/bin/python3";

// str() of the PyError that fn throws, or "<no error>".
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const PyError& e) {
    return e.str();
  }
  return "<no error>";
}

// The whole file as bytes; empty when it cannot be read.
// Sets (or, with nullptr, removes) one environment variable for a scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(had_ ? old_.c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const char* value) {
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// The lines of text as std::getline reads them: split at '\n', no empty line after a final '\n'.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Lower-case hex of the bytes, two digits each: how the differential tests pass any text to Python.
inline std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The bytes back from hex(); a trailing odd digit is ignored.
inline std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// The source tree: $TESSEL_SOURCE_DIR, else the fallback.
inline std::string source_dir(const std::string& fallback = ".") {
  const char* d = std::getenv("TESSEL_SOURCE_DIR");
  return d != nullptr ? std::string(d) : fallback;
}

// A file of the source tree by its path relative to the tree, e.g. "tests/fixtures/e2e/cases.tsv".
inline std::string read_fixture(const std::string& rel, const std::string& fallback_root = ".") {
  return read_file(std::filesystem::path(source_dir(fallback_root)) / rel);
}

struct ProcResult {
  int code = -1;  // exit status; 128 + signal when killed; -1 when the program could not start
  std::string out, err;
};

struct ProcOptions {
  std::string cwd;                         // empty: the test's own directory
  std::vector<std::string> extra_env;      // "NAME=value" over the inherited environment
  std::optional<std::string> input;        // text on standard input; none: /dev/null
  std::string stdout_to;                   // "": captured; "-": closed; else this file (e.g. /dev/full)
  bool hold_input = false;                 // input through a pipe left open until close_input
  bool pipe_output = false;                // stdout through a pipe read at out_fd (stdout_to unused)
};

// A program started by start_process and not yet waited for.
struct StartedProcess {
  pid_t pid = -1;  // -1: it could not start
  std::string in_path, out_path, err_path;
  int in_fd = -1;  // the open end of the input pipe (hold_input)
  int out_fd = -1;  // the read end of the output pipe (pipe_output); close_output: the reader is gone
};

// Starts args[0] (a path, not searched on PATH) with the argument vector args; its stdout and
// stderr go to files that finish_process reads.

// The inherited environment with `extra` ("NAME=value") over it: an extra entry replaces the
// inherited one of its name, since a C program's getenv sees the first.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq == std::string_view::npos ? entry.size() : eq + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || std::string_view(x).starts_with(name);
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}
inline StartedProcess start_process(const std::vector<std::string>& args, const ProcOptions& opts = {}) {
  static std::atomic<int> counter{0};
  const std::string base = (std::filesystem::temp_directory_path() /
                            ("tessel_proc_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
                               .string();
  StartedProcess p;
  p.in_path = base + ".in";
  p.out_path = base + ".out";
  p.err_path = base + ".err";
  if (opts.input) write_file(p.in_path, *opts.input);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment_with(opts.extra_env);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipe_fds[2] = {-1, -1};
  if (opts.hold_input && ::pipe2(pipe_fds, O_CLOEXEC) == 0)
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, opts.input ? p.in_path.c_str() : "/dev/null", O_RDONLY, 0);
  int out_fds[2] = {-1, -1};
  if (opts.pipe_output && ::pipe2(out_fds, O_CLOEXEC) == 0)
    posix_spawn_file_actions_adddup2(&fa, out_fds[1], 1);
  else if (opts.stdout_to == "-")
    posix_spawn_file_actions_addclose(&fa, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, opts.stdout_to.empty() ? p.out_path.c_str() : opts.stdout_to.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  pid_t pid = 0;
  if (!args.empty() && posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) p.pid = pid;
  posix_spawn_file_actions_destroy(&fa);
  if (out_fds[1] >= 0) {
    ::close(out_fds[1]);
    p.out_fd = out_fds[0];
  }
  if (pipe_fds[0] >= 0) {
    ::close(pipe_fds[0]);
    p.in_fd = pipe_fds[1];
    const std::string text = opts.input.value_or("");
    for (size_t at = 0; at < text.size() && p.pid > 0;) {
      const ssize_t n = ::write(p.in_fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }
  return p;
}

// Waits for the process and returns its exit status and output. A bound (seconds) keeps a hung
// program from hanging the test: past it the program is killed and the code is -2.
inline void close_input(StartedProcess& p) {
  if (p.in_fd >= 0) ::close(p.in_fd);
  p.in_fd = -1;
}

inline void close_output(StartedProcess& p) {
  if (p.out_fd >= 0) ::close(p.out_fd);
  p.out_fd = -1;
}

// An output pipe still open is closed first: what it held is the test's to read before.
inline ProcResult finish_process(StartedProcess p, double bound_seconds = 0) {
  close_input(p);
  close_output(p);
  ProcResult r;
  if (p.pid > 0) {
    int status = 0;
    pid_t w = 0;
    if (bound_seconds > 0) {
      for (double waited = 0; (w = waitpid(p.pid, &status, WNOHANG)) == 0 && waited < bound_seconds; waited += 0.01)
        ::usleep(10000);
      if (w == 0) {
        ::kill(p.pid, SIGKILL);
        while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
    } else {
      while ((w = waitpid(p.pid, &status, 0)) < 0 && errno == EINTR) {
      }
    }
    if (w == 0)
      r.code = -2;
    else if (w == p.pid)
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = read_file(p.out_path);
  r.err = read_file(p.err_path);
  std::error_code ec;
  std::filesystem::remove(p.in_path, ec);
  std::filesystem::remove(p.out_path, ec);
  std::filesystem::remove(p.err_path, ec);
  return r;
}

// Runs args[0] (a path, not searched on PATH) with the argument vector args, waits for it and returns
// its exit status and everything it wrote to stdout and stderr.
inline ProcResult run_process(const std::vector<std::string>& args, const ProcOptions& opts = {}) {
  return finish_process(start_process(args, opts));
}

// Runs a line-protocol server: writes the input, keeps it open until the server has written
// `answers` lines (or `bound_seconds` have passed), then closes it and waits for the exit. A
// server may stop what is still running once its input closes; this keeps a slow machine from
// turning that into missing answers.
inline ProcResult run_session(const std::vector<std::string>& args, ProcOptions opts, size_t answers,
                              double bound_seconds = 120) {
  opts.hold_input = true;
  StartedProcess p = start_process(args, opts);
  for (double waited = 0; p.pid > 0 && waited < bound_seconds; waited += 0.02) {
    const std::string out = read_file(p.out_path);
    if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= answers) break;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
      break;  // it ended without all the answers
    ::usleep(20000);
  }
  return finish_process(std::move(p));
}

inline ProcResult run_process(const std::vector<std::string>& args, const std::string& cwd,
                              const std::vector<std::string>& extra_env = {}) {
  ProcOptions o;
  o.cwd = cwd;
  o.extra_env = extra_env;
  return run_process(args, o);
}

}  // namespace tessel::testing_support

#endif
