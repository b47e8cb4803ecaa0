// Solves the fixture models through the tessel binary and checks status and objective
// against values computed independently (written in cases.tsv).
#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"

extern char** environ;

namespace {

std::string source_dir() {
  const char* d = std::getenv("TESSEL_SOURCE_DIR");
  return d ? d : ".";
}

struct RunResult {
  int status = -1;
  std::string out;
};

RunResult run(const std::vector<std::string>& args) {
  std::string out_path = testing::TempDir() + "e2e_out_" + std::to_string(getpid()) + ".txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  RunResult r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  std::remove(out_path.c_str());
  return r;
}

struct Case {
  std::string model, data, status, objective;
};

std::vector<Case> load_cases() {
  std::ifstream in(source_dir() + "/tests/fixtures/e2e/cases.tsv");
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    Case c;
    std::getline(ss, c.model, '\t');
    std::getline(ss, c.data, '\t');
    std::getline(ss, c.status, '\t');
    std::getline(ss, c.objective, '\t');
    cases.push_back(c);
  }
  return cases;
}

TEST(EndToEnd, FixtureModelsSolveToKnownOptima) {
  auto cases = load_cases();
  ASSERT_GE(cases.size(), 8u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::vector<std::string> args = {TESSEL_BINARY, "solve", source_dir() + "/" + c.model};
    if (c.data != "-") args.push_back(source_dir() + "/" + c.data);
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    if (r.status != 0) continue;
    tessel::Value rec = tessel::json::loads(r.out);
    EXPECT_EQ(rec.get("status").str(), c.status) << r.out;
    if (c.objective != "-") {
      EXPECT_TRUE(rec.get("objective_value").is_number()) << r.out;
      if (rec.get("objective_value").is_number()) {
        EXPECT_NEAR(rec.get("objective_value").as_float(), std::stod(c.objective), 1e-6) << r.out;
      }
    }
  }
}

}  // namespace
