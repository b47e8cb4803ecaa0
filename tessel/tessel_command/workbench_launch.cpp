/*
 * Finds the workbench executable and hands the current process over to it. The factory does its
 * lookup each time it is called, not when it is made, and throws before any window exists if
 * nothing runnable is found. Otherwise the window it returns holds just a path and a flag until
 * mainloop replaces the process image.
 */
#include "tessel/tessel_command/workbench_launch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tessel/pyvalue/errors.h"

namespace tessel::command {

namespace {

constexpr const char* kProgram = "tessel-workbench";

std::string own_folder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Empty when the link cannot be read; find_workbench_program then skips the folder and turns to
  // the built program.
  return ec ? std::string() : self.parent_path().string();
}

bool runnable(const std::string& path) {
  std::error_code ec;
  // The execute bit alone is not enough: a folder that may be searched passes access too.
  return !path.empty() && std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

class ExternalWorkbench : public WorkbenchWindow {
 public:
  ExternalWorkbench(std::string program, bool debug) : program_(std::move(program)), debug_(debug) {}
  // Never returns when the program starts: it takes over this process, its exit status included.
  void mainloop() override {
    std::vector<std::string> words = {program_, "--from-tessel"};
    if (debug_) words.push_back("--debug");
    // The pointers lead into the strings of words, so words must be complete before this loop.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // execv discards whatever stdio still holds in its buffers.
    std::fflush(nullptr);
    ::execv(program_.c_str(), argv.data());
    throw RuntimeError("cannot start the workbench " + program_ + ": " + std::strerror(errno));
  }

 private:
  std::string program_;
  bool debug_;
};

}  // namespace

std::optional<std::string> find_workbench_program(const std::optional<std::string>& built) {
  const std::string folder = own_folder();
  if (!folder.empty() && runnable(folder + "/" + kProgram)) return folder + "/" + kProgram;
  if (built && runnable(*built)) return *built;
  return std::nullopt;
}

WorkbenchFactory external_workbench_factory(const std::optional<std::string>& built) {
  return [built](bool debug) -> std::unique_ptr<WorkbenchWindow> {
    const std::optional<std::string> program = find_workbench_program(built);
    if (!program) {
      std::string why = std::string("the workbench program ") + kProgram + " is not beside " + own_folder();
      if (built) why += " and not built yet (scripts/build tessel-workbench tessel-solve-child builds it)";
      throw RuntimeError(why);
    }
    return std::make_unique<ExternalWorkbench>(*program, debug);
  };
}

}  // namespace tessel::command
