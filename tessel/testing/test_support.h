// Support shared by the tests: running a program from an argument vector (never a shell) with
// optional stdin text and capturing what it prints, Debian's Python, the text of a thrown error,
// reading and writing files (fixtures relative to $TESSEL_SOURCE_DIR), lines and hex text.
#ifndef TESSEL_TESTING_TEST_SUPPORT_H
#define TESSEL_TESTING_TEST_SUPPORT_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  std::vector<std::string> extra_env;      // "NAME=value" added to the inherited environment
  std::optional<std::string> input;        // text on standard input; none: /dev/null
};

// Runs args[0] (a path, not searched on PATH) with the argument vector args, waits for it and returns
// its exit status and everything it wrote to stdout and stderr.
inline ProcResult run_process(const std::vector<std::string>& args, const ProcOptions& opts = {}) {
  static int counter = 0;
  const std::string base = (std::filesystem::temp_directory_path() /
                            ("tessel_proc_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
                               .string();
  const std::string in_path = base + ".in", out_path = base + ".out", err_path = base + ".err";
  if (opts.input) write_file(in_path, *opts.input);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), opts.extra_env.begin(), opts.extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, opts.input ? in_path.c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  pid_t pid = 0;
  ProcResult r;
  if (!args.empty() && posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w == pid) r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  std::error_code ec;
  std::filesystem::remove(in_path, ec);
  std::filesystem::remove(out_path, ec);
  std::filesystem::remove(err_path, ec);
  return r;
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
