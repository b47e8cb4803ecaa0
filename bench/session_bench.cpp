// The workbench's output-session history at scale, under a display (tessel/tk/run_under_xvfb.sh):
//   session_bench [SESSIONS] [VARIABLES]     (default 1000 and 10000)
// Prints the time to open the sessions, write the session file, load it at start-up, show a
// result of VARIABLES variables, and the longest stall of the event loop during a real solve of a
// model with VARIABLES variables (a 10 ms ticker measures the gaps).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "tessel/tessel_workbench/tessel_workbench.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

tessel::workbench::Options options() {
  tessel::workbench::Options o;
  o.listings = tessel::workbench::ModelListings{[] { return std::vector<std::string>{}; },
                                                [] { return std::vector<std::string>{}; },
                                                [] { return std::vector<std::string>{}; }};
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  using tessel::Value;
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int variables = argc > 2 ? std::atoi(argv[2]) : 10000;
  char tmpl[] = "/tmp/session_bench_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::current_path(dir);
  try {
    std::string model, data, output;
    for (int i = 0; i < 60; ++i) model += "dvar float+ x" + std::to_string(i) + ";  // a line of the model\n";
    for (int i = 0; i < 30; ++i) data += "p" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    for (int i = 0; i < 40; ++i) output += "  x" + std::to_string(i) + ": " + std::to_string(i * 0.5) + "\n";
    {
      tessel::workbench::DEVOZO w(options());
      auto& tk = w.tk();
      tk.update();
      tk(w.model_text, "insert", "1.0", model);
      tk(w.data_text, "insert", "1.0", data);
      auto t = Clock::now();
      for (int i = 0; i < sessions; ++i) {
        const std::string id = w._begin_new_output_session(i % 2 ? "Solve: Solving model..." : "Export model...");
        w._append_output(output, id);
      }
      std::cout << "open " << sessions << " sessions (with their output): " << ms_since(t) << " ms\n";
      t = Clock::now();
      tk.update();
      std::cout << "first idle turn afterwards (one coalesced write, redraw): " << ms_since(t) << " ms\n";
      t = Clock::now();
      w._write_session_file();
      std::cout << "write the session file: " << ms_since(t) << " ms, "
                << std::filesystem::file_size(dir + "/.tessel_session") / 1024 << " KiB\n";
    }
    {
      auto t = Clock::now();
      tessel::workbench::DEVOZO w(options());
      const double construct = ms_since(t);
      t = Clock::now();
      w._load_session();
      std::cout << "window construction with the restore: " << construct << " ms; the restore alone: " << ms_since(t)
                << " ms (" << w._output_session_ids.size() << " sessions)\n";
      auto& tk = w.tk();
      tk.update();
      Value result = Value::dict();
      result.set("status", "OPTIMAL");
      result.set("objective_value", 12345.5);
      Value solution = Value::dict();
      for (int i = 0; i < variables; ++i) solution.set("x[" + std::to_string(i + 1) + "]", 0.25 * i);
      result.set("solution", solution);
      const std::string sid = w._begin_new_output_session("Solve: Solving model...");
      tk.update();
      t = Clock::now();
      w._display_solve_results(result, sid, std::string("scipy"));
      std::cout << "show a result of " << variables << " variables: " << ms_since(t) << " ms\n";
      t = Clock::now();
      tk.update();
      std::cout << "its idle turn (one write of all sessions, redraw): " << ms_since(t) << " ms\n";
    }
    {
      // A real solve: the longest time the event loop went without serving a 10 ms timer.
      std::filesystem::remove(dir + "/.tessel_session");
      tessel::workbench::DEVOZO w(options());
      auto& tk = w.tk();
      tk.update();
      const std::string n = std::to_string(variables);
      tk(w.model_text, "insert", "1.0",
         "range I = 1.." + n + ";\ndvar float+ x[I];\nminimize sum(i in I) x[i];\nsubject to {\n  forall(i in I) x[i] >= 1;\n}\n");
      w.set_var(w.solver, "scipy");
      double worst = 0;
      auto last = Clock::now();
      std::function<void()> tick = [&] {
        const auto now = Clock::now();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        tk.after(10, tick);
      };
      tk.after(10, tick);
      const auto t = Clock::now();
      w.run_model();
      const std::string sid = *w._current_output_session_id;
      while (w._active_operation) {
        if (!tk.do_one_event(false)) usleep(1000);
      }
      tk.update();
      const std::string& out = w._output_sessions.at(sid);
      const std::string status = out.substr(out.find("Status: "), out.find('\n', out.find("Status: ")) - out.find("Status: "));
      std::cout << "solve of " << variables << " variables through the child: " << ms_since(t) << " ms (" << status
                << "); longest event-loop stall: " << worst << " ms\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "session_bench: " << e.what() << "\n";
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
