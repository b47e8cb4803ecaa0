// Runs a program with an argument vector for the tests, capturing its output through files.
#ifndef TESSEL_TESSEL_COMMAND_TEST_PROCESS_H
#define TESSEL_TESSEL_COMMAND_TEST_PROCESS_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tessel::testing_support {

struct ProcResult {
  // Stays -1 when the program could not be started, which no exit status of a child can be.
  int code = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string.
inline std::string slurp_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The first argument is used as the path of the program; PATH is not searched. Entries of
// extra_env have the form NAME=value.
inline ProcResult run_process(const std::vector<std::string>& args, const std::string& cwd = "",
                              const std::vector<std::string>& extra_env = {}) {
  // Together with the process id this keeps the file names of successive calls apart.
  static int counter = 0;
  const std::string base = (std::filesystem::temp_directory_path() /
                            ("tessel_proc_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
                               .string();
  const std::string out_path = base + ".out", err_path = base + ".err";
  // The argument array needs pointers to writable characters, so they point into this copy, which
  // must not change until the spawn.
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // The vector must be complete before pointers into it are taken, as growing it can move the
  // strings.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after the opens, since the actions run in order and a relative output path would
  // otherwise resolve in the new directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  ProcResult r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child ended by a signal is reported as shells do it: signal 9 gives 137.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp_file(out_path);
  r.err = slurp_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

}  // namespace tessel::testing_support

#endif
