// Opens the workbench with a model and its data in the editors and a chosen theme, for
// scripts/screenshot: prints "ready <crop geometry>" once drawn, then keeps the window until stdin
// closes. With a fourth argument "solved", the model is first solved twice with SciPy (HiGHS), so
// that the output pane shows a result and the session list holds the runs; the other scenes are
// described where they are set up.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_workbench/find_replace.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: workbench_screenshot MODEL DATA flatly|darkly [solved|assistant|review|find]" << std::endl;
    return 2;
  }
  try {
    tessel::workbench::Options options;
    options.listings = tessel::workbench::ModelListings{
        [] { return std::vector<std::string>{"gpt-5"}; }, {}, {}};
    tessel::workbench::DEVOZO w(options);
    auto& tk = w.tk();
    tk(w.model_text, "insert", "1.0", tessel::core::read_text(argv[1]));
    tk(w.data_text, "insert", "1.0", tessel::core::read_text(argv[2]));
    tk(w.model_text, "mark", "set", "insert", "3.4");
    w.set_theme(argv[3]);
    w.highlight(w.model_text, false);
    w.highlight(w.data_text, true);
    w._update_caret_position(w.model_text);
    w.status_var.set("Model loaded.");
    auto pump = [&](int ms) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < until) {
        if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    if (argc > 4 && std::string(argv[4]) == "solved") {
      w.set_var(w.solver, "scipy");
      for (int run = 0; run < 2; ++run) {
        pump(1100);  // rows of different seconds
        w.run_model();
        while (w._active_operation) {
          if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      w._begin_new_output_session("Export model...");
      w._append_output("Script exported to model_scipy.py\n");
      // Show the newest solve, as a click on its row would.
      tk(w.request_listbox, "selection", "clear", 0, "end");
      tk(w.request_listbox, "selection", "set", 1);
      w._on_request_select();
    }
    // "assistant": the panel in Ask mode with a question, an image and a pending revision;
    // "review": the review window of that revision.
    const std::string scene = argc > 4 ? argv[4] : "";
    if (scene == "assistant" || scene == "review") {
      w._open_genai_panel("ask", "Can the plant meet a 20% higher demand?\nWhat would it cost?");
      w._genai_attachment_paths = {"/home/user/sketches/plant-layout.png"};
      w._refresh_genai_attachment_list();
      tk(w.genai_attachment_listbox, "selection", "set", 0);  // the list's selection colours
      const std::string current = tk(w.model_text, "get", "1.0", "end");
      std::string revised = current;
      if (auto at = revised.find("maximize"); at != std::string::npos) revised.insert(at, "// demand raised by 20%\n");
      tessel::Value pending = tessel::Value::dict();
      pending.set("revised_model", revised);
      pending.set("revised_data", "");
      pending.set("current_model", current);
      pending.set("current_data", tk(w.data_text, "get", "1.0", "end"));
      w._set_pending_genai_revisions(pending);
      if (scene == "assistant") tk("wm", "withdraw", w._genai_diff_preview_window);
      w.status_var.set("GenAI: feedback complete");
    }
    // "find": the Find and Replace dialog over a found match, a long parse error in the status
    // bar, and a solve under way, so that the assistant's Ask button is disabled.
    if (scene == "find") {
      const auto dialog = w._open_find_replace_dialog(true);
      tk("wm", "geometry", dialog->dlg, "+420+330");
      tk.set_var(dialog->fg_var, "capacity");
      dialog->_find_next();
      w._open_genai_panel("ask", "Is the capacity row binding?");
      w._start_foreground_operation("solve", "Solve Model", "Solve: Solving model...", "Solving model...");
      pump(800);  // the passes the scene set off, before the message is shown
      w.set_var(w.status_syntax_var,
                "Parser Error on line 14: expected ';' or '}' after the constraint 'ctCapacity' but found 'capacity'; "
                "a constraint ends with a semicolon");
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
      if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The screen area of the menu bar and the window below it (no window manager: at 0,0).
    const std::string shown = scene == "review" ? w._genai_diff_preview_window : ".";
    const int x = std::stoi(tk("winfo", "rootx", shown)), y = std::stoi(tk("winfo", "rooty", shown));
    const int width = std::stoi(tk("winfo", "width", shown)), height = std::stoi(tk("winfo", "height", shown));
    if (shown != ".") {
      std::cout << "ready " << width << "x" << height << "+" << x << "+" << y << std::endl;
    } else {
      std::cout << "ready " << width + x << "x" << height + y << "+0+0" << std::endl;
    }
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    char c;
    while (true) {
      const ssize_t n = ::read(0, &c, 1);
      if (n == 0) break;
      if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } catch (const std::exception& e) {
    std::cerr << "workbench_screenshot: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
