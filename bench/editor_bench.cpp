// The editors with large texts, in the real window under a display (tessel/tk/run_under_xvfb.sh):
//   editor_bench [KB ...]     (default 10 100 1000)
// For each size, generated model and data texts of about that many kilobytes are opened through
// Open Model and Open Data. Printed: the time until the window is ready (the open commands and
// every event they leave, redraw included), then the longest single event-loop turn in the two
// seconds after one keystroke in the middle of the text (the debounced colouring and validation
// included). The same for a data text whose numbers stand on one line. Last, the Session Diff of
// each model against its snapshot after every "<=" became ">=": the time until the diff is
// shown and the longest event-loop turn until then.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>

#include "tessel/tessel_workbench/tessel_workbench.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessel::workbench::DEVOZO;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Answers the open dialogs from a queue; every other box is dropped.
class Answers : public tessel::workbench::Dialogs {
 public:
  std::vector<std::string> paths;
  void showinfo(tessel::tk::Interp&, const std::string&, const std::string&) override {}
  void showerror(tessel::tk::Interp&, const std::string&, const std::string& m) override {
    std::cerr << "error box: " << m << "\n";
  }
  void showwarning(tessel::tk::Interp&, const std::string&, const std::string&) override {}
  std::string askopenfilename(tessel::tk::Interp&, const FileTypes&) override {
    std::string p = paths.front();
    paths.erase(paths.begin());
    return p;
  }
};

// A model of `bytes` bytes or a little more: blocks of a comment, an indexed parameter with
// its values inline, a variable block, and one constraint per block.
std::string model_text(size_t bytes) {
  std::string decls, cons;
  for (int i = 0; decls.size() + cons.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    decls += "// block " + n + ": one product line of the plan\n";
    decls += "float cost" + n + "[1..4] = [1.5, 2.25, 3, 4.75];\n";
    decls += "dvar float+ make" + n + "[1..4];\n";
    cons += "  ct" + n + ": sum(j in 1..4) cost" + n + "[j] * make" + n + "[j] <= " + std::to_string(10 + i % 7) + ";\n";
  }
  return decls + "maximize sum(j in 1..4) make0[j];\nsubject to {\n" + cons + "}\n";
}

// A data text of `bytes` bytes or a little more: arrays of 16 numbers a line, sets, flags.
std::string data_text(size_t bytes, bool one_line) {
  std::string d;
  if (one_line) {
    d = "values = [";
    for (int i = 0; d.size() < bytes; ++i) d += std::to_string(i % 1000) + "." + std::to_string(i % 10) + ", ";
    return d + "0];\n";
  }
  for (int i = 0; d.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    d += "cost" + n + " = [";
    for (int j = 0; j < 16; ++j) d += (j ? ", " : "") + std::to_string((i * 16 + j) % 997) + ".5";
    d += "];\n";
    if (i % 8 == 0) d += "names" + n + " = {\"a" + n + "\", \"b" + n + "\"};\nflag" + n + " = true;\n";
  }
  return d;
}

// The longest single turn of the event loop within `ms` milliseconds.
double longest_turn(tessel::tk::Interp& tk, int ms) {
  double worst = 0;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    const auto t = Clock::now();
    if (tk.do_one_event(false)) {
      worst = std::max(worst, ms_since(t));
    } else {
      usleep(1000);
    }
  }
  return worst;
}

// One keystroke at the middle line of the editor (it must be on the visible tab), as the user
// makes it: the key's press and release, the caret moved there first.
double after_keystroke(DEVOZO& w, const std::string& editor) {
  auto& tk = w.tk();
  const long lines = std::stol(tk(editor, "index", "end").substr(0, tk(editor, "index", "end").find('.')));
  tk(editor, "mark", "set", "insert", std::to_string(std::max(1L, lines / 2)) + ".3");
  tk(editor, "see", "insert");
  for (int i = 0; i < 100 && tk("focus") != editor; ++i) {
    tk("focus", "-force", editor);
    tk.update();
    usleep(10000);
  }
  tk.update();
  tk("event", "generate", editor, "<KeyPress>", "-keysym", "x");
  tk("event", "generate", editor, "<KeyRelease>", "-keysym", "x");
  return longest_turn(tk, 2000);
}

// The Session Diff of the model against the snapshot taken before every "<=" became ">=": the
// time until its lines are shown and the longest turn of the event loop until then.
std::pair<double, double> session_diff(DEVOZO& w, const std::string& model) {
  auto& tk = w.tk();
  tk(w.model_text, "delete", "1.0", "end");
  tk(w.model_text, "insert", "1.0", model);
  w._begin_new_output_session("Export model...");  // the snapshot
  std::string flipped = model;
  for (size_t p = flipped.find("<="); p != std::string::npos; p = flipped.find("<=", p + 2)) flipped[p] = '>';
  tk(w.model_text, "delete", "1.0", "end");
  tk(w.model_text, "insert", "1.0", flipped);
  tk.update();
  const auto t = Clock::now();
  const std::string text = w._open_session_model_window(true) + ".book.tab0.diff.text";
  double worst = ms_since(t);
  while (tk(text, "get", "end-1c linestart", "end-1c") != "") {
    const auto turn = Clock::now();
    if (tk.do_one_event(false)) {
      worst = std::max(worst, ms_since(turn));
    } else {
      usleep(1000);
    }
  }
  return {ms_since(t), worst};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {10, 100, 1000};
  char tmpl[] = "/tmp/editor_bench_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::current_path(dir);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::cout << std::fixed << std::setprecision(1);
  try {
    for (const bool one_line : {false, true}) {
      std::cout << (one_line ? "data on one line (model as above)\n" : "model and data over many lines\n");
      std::cout << "  size     ready: model   data   | longest turn after a key: model   data\n";
      for (const size_t kb : sizes) {
        const std::string model = model_text(kb * 1000), data = data_text(kb * 1000, one_line);
        std::ofstream(dir + "/m.mod") << model;
        std::ofstream(dir + "/d.dat") << data;
        auto answers = std::make_shared<Answers>();
        answers->paths = {dir + "/m.mod", dir + "/d.dat"};
        tessel::workbench::Options o;
        o.dialogs = answers;
        o.listings = tessel::workbench::ModelListings{[] { return std::vector<std::string>{}; },
                                                      [] { return std::vector<std::string>{}; },
                                                      [] { return std::vector<std::string>{}; }};
        DEVOZO w(o);
        auto& tk = w.tk();
        tk.update();
        auto t = Clock::now();
        w.open_model();
        tk.update();
        const double ready_model = ms_since(t);
        const std::string model_error = w._last_syntax_error.value_or("");
        tk(w.editor_notebook, "select", w.model_frame);
        tk.update();
        const double key_model = after_keystroke(w, w.model_text);
        t = Clock::now();
        w.open_data();
        tk.update();
        const double ready_data = ms_since(t);
        const std::string data_error = w._last_syntax_error.value_or("");
        const double key_data = after_keystroke(w, w.data_text);
        std::cout << "  " << std::setw(5) << kb << " KB " << std::setw(12) << ready_model << " " << std::setw(6)
                  << ready_data << " ms" << std::setw(34) << key_model << " " << std::setw(6) << key_data << " ms\n";
        if (!model_error.empty()) std::cout << "    model: " << model_error << "\n";
        if (!data_error.empty()) std::cout << "    data: " << data_error << "\n";
      }
    }
    std::cout << "Session Diff after every \"<=\" became \">=\"\n";
    std::cout << "  size     shown after   longest turn\n";
    for (const size_t kb : sizes) {
      auto answers = std::make_shared<Answers>();
      tessel::workbench::Options o;
      o.dialogs = answers;
      o.listings = tessel::workbench::ModelListings{[] { return std::vector<std::string>{}; },
                                                    [] { return std::vector<std::string>{}; },
                                                    [] { return std::vector<std::string>{}; }};
      DEVOZO w(o);
      w.tk().update();
      const auto [shown, worst] = session_diff(w, model_text(kb * 1000));
      std::cout << "  " << std::setw(5) << kb << " KB " << std::setw(11) << shown << " ms " << std::setw(11) << worst
                << " ms\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "editor_bench: " << e.what() << "\n";
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
