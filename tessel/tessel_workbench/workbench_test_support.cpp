/*
 * Gives each test a temporary folder with its own configuration path and drives a real window
 * there by turning the event loop by hand. open() must come before tk() or w() is used, as both
 * reach through the window it creates. pump, pump_until and measure_turns handle events for a
 * bounded time. type_into relies on key and key on focus, so that a generated key press finds its
 * widget focused.
 */
#include "tessel/tessel_workbench/workbench_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessel::workbench::testing {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string constraint_model(int n, bool flip) {
  std::string m = "int n = 1000;\nrange I = 1..n;\ndvar float+ x[I];\nmaximize sum(i in I) x[i];\nsubject to {\n";
  // For k = 7 this adds "c7: x[8] + 2 * x[50] <= 107;". The remainders keep both indexes within
  // 1..1000, the range the model declares whatever the number of constraints.
  for (int k = 0; k < n; ++k)
    m += "  c" + std::to_string(k) + ": x[" + std::to_string(k % 1000 + 1) + "] + 2 * x[" +
         std::to_string((k * 7) % 1000 + 1) + "] " + (flip ? ">=" : "<=") + " " + std::to_string(100 + k % 50) + ";\n";
  return m + "}\n";
}

void FakeDialogs::open_url(const std::string& url) {
  if (url_fails) throw OSError("[Errno 2] No such file or directory: 'xdg-open'");
  opened.push_back(url);
}

void WorkbenchTest::SetUp() {
  char tmpl[] = "/tmp/workbench_test_XXXXXX";
  // mkdtemp writes the final name into its argument, hence the local array.
  work_dir = ::mkdtemp(tmpl);
  config_dir = work_dir + "/config";
  ::setenv("XDG_CONFIG_HOME", config_dir.c_str(), 1);
  old_cwd_ = fs::current_path().string();
  fs::current_path(work_dir);
}

void WorkbenchTest::TearDown() {
  // The window goes while its folders still exist; then the process leaves work_dir before that is
  // deleted.
  window_.reset();
  fs::current_path(old_cwd_);
  std::error_code ec;
  fs::remove_all(work_dir, ec);
}

DEVOZO& WorkbenchTest::open(Options options) {
  window_.reset();
  // A fresh recorder for each window: calls and queued answers from before are gone, so tests
  // queue answers after open().
  dialogs = std::make_shared<FakeDialogs>();
  options.dialogs = dialogs;
  if (!options.listings) {
    options.listings = ModelListings{[] { return std::vector<std::string>{"gpt-5", "gpt-4o"}; },
                                     [] { return std::vector<std::string>{}; },
                                     [] { return std::vector<std::string>{"llama3"}; }};
  }
  window_ = std::make_unique<DEVOZO>(std::move(options));
  tk().update();
  return *window_;
}

void WorkbenchTest::pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    // With no event to handle it sleeps briefly instead of spinning.
    if (!tk().do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool WorkbenchTest::pump_until(const std::function<bool()>& pred, int max_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!pred() && std::chrono::steady_clock::now() < until) {
    if (!tk().do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Asked once more, so a condition met in the last turn counts even past the deadline.
  return pred();
}

WorkbenchTest::Turns WorkbenchTest::measure_turns(const std::function<bool()>& pred, int max_ms, int settle_ms) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  Turns turns;
  const auto start = Clock::now();
  auto stop = start + std::chrono::milliseconds(max_ms);
  while (Clock::now() < stop) {
    // Once pred holds it is not asked again, and the settle time replaces max_ms: held at 1200
    // with 500 to settle, the loop ends near 1700.
    if (turns.until_ms < 0 && pred()) {
      turns.until_ms = ms(Clock::now() - start);
      stop = Clock::now() + std::chrono::milliseconds(settle_ms);
    }
    const auto t = Clock::now();
    if (tk().do_one_event(false)) {
      turns.longest_ms = std::max(turns.longest_ms, ms(Clock::now() - t));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return turns;
}

void WorkbenchTest::type_into(const std::string& editor, const std::string& text) {
  tk()(editor, "delete", "1.0", "end");
  tk()(editor, "insert", "1.0", text);
  tk()(editor, "mark", "set", "insert", "1.0");
  key(editor, "<KeyRelease>");
}

void WorkbenchTest::focus(const std::string& widget) {
  // No window manager under Xvfb: a window maps and takes the focus asynchronously.
  pump_until([&] { return tk()("winfo", "viewable", widget) == "1"; }, 3000);
  // The focus is requested again on each round, since a request may not take effect at once.
  pump_until([&] {
    tk()("focus", "-force", widget);
    tk().update();
    return tk()("focus") == widget;
  }, 3000);
}

void WorkbenchTest::key(const std::string& widget, const std::string& sequence) {
  focus(widget);
  tk()("event", "generate", widget, sequence);
  tk().update();
}

std::string WorkbenchTest::settings_text() {
  std::ifstream in(config_dir + "/corvid/settings.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> WorkbenchTest::ranges(const std::string& widget, const std::string& tag) {
  // Tk returns a flat list: start, end, start, end.
  return tk().split_list(tk()(widget, "tag", "ranges", tag));
}

}  // namespace tessel::workbench::testing
