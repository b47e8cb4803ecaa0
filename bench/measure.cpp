// Runs a command and writes its wall time, CPU time and peak resident memory as one JSON line.
// The benchmark driver measures through this small process: a child's ru_maxrss starts at the
// peak of the process that forked it, and the driver itself holds large instance data.
// ru_maxrss is the largest single process of the tree; "tree_kb" is the peak of the summed
// resident memory of the command and all its descendants, sampled every 100 ms from /proc.
//
// usage: measure REPORT_FILE COMMAND [ARGS...]
// The command's exit code is passed on (128 + signal when it was killed).
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

namespace {

// Summed resident memory (kB) of root and its descendants, from one scan of /proc.
long tree_rss_kb(pid_t root) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  char path[64];
  char buf[512];
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold blanks and parentheses: the fields follow the last ')'.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2)
      children[ppid].push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  long page_kb = sysconf(_SC_PAGESIZE) / 1024;
  long total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::snprintf(path, sizeof path, "/proc/%d/statm", p);
    if (FILE* f = std::fopen(path, "r")) {
      long size = 0, resident = 0;
      if (std::fscanf(f, "%ld %ld", &size, &resident) == 2) total += resident * page_kb;
      std::fclose(f);
    }
    auto it = children.find(p);
    if (it != children.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: measure REPORT_FILE COMMAND [ARGS...]\n");
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "measure: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "measure: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  long tree_kb = 0;
  // Waiting on a pidfd wakes at the child's exit, so sampling adds nothing to the wall time.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const timespec pause{0, 100 * 1000 * 1000};
  for (;;) {
    pid_t done = wait4(pid, &status, WNOHANG, &ru);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      std::fprintf(stderr, "measure: wait4: %s\n", std::strerror(errno));
      return 2;
    }
    long now = tree_rss_kb(pid);
    if (now > tree_kb) tree_kb = now;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, 100);
    } else {
      nanosleep(&pause, nullptr);
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (ru.ru_maxrss > tree_kb) tree_kb = ru.ru_maxrss;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) {
    std::fprintf(stderr, "measure: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  std::fprintf(report, "{\"wall\": %.6f, \"cpu\": %.6f, \"maxrss_kb\": %ld, \"tree_kb\": %ld, \"code\": %d}\n",
               wall, cpu, ru.ru_maxrss, tree_kb, code);
  std::fclose(report);
  return code;
}
