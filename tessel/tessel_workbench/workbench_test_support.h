// A real workbench window per test, under Xvfb, with dialogs recorded instead of shown, a
// private configuration folder and model listings that need no network.
#ifndef TESSEL_TESSEL_WORKBENCH_WORKBENCH_TEST_SUPPORT_H
#define TESSEL_TESSEL_WORKBENCH_WORKBENCH_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench::testing {

struct DialogCall {
  std::string kind, title, message;
};

// The whole content of a file (empty when it cannot be read).
std::string slurp(const std::string& path);

// A model of n constraints, one a line (26,000 make about 1 MB); flip turns every "<=" of them
// into ">=", as Replace All would.
std::string constraint_model(int n, bool flip = false);

class FakeDialogs : public Dialogs {
 public:
  std::vector<DialogCall> calls;
  std::vector<std::string> opened;
  bool url_fails = false;
  void showinfo(tk::Interp&, const std::string& title, const std::string& message) override {
    calls.push_back({"info", title, message});
  }
  void showerror(tk::Interp&, const std::string& title, const std::string& message) override {
    calls.push_back({"error", title, message});
  }
  void showwarning(tk::Interp&, const std::string& title, const std::string& message) override {
    calls.push_back({"warning", title, message});
  }
  void open_url(const std::string& url) override;
  // File dialogs answer from these queues (an empty queue answers "", a cancel) and are recorded
  // as calls: kind "open"/"save", title the default extension, message the initial file.
  std::vector<std::string> open_answers, save_answers;
  std::vector<FileTypes> filetypes_seen;
  std::string askopenfilename(tk::Interp&, const FileTypes& filetypes) override {
    calls.push_back({"open", "", ""});
    filetypes_seen.push_back(filetypes);
    return next(open_answers);
  }
  // Yes/no questions answer from this queue (an empty queue answers no), recorded as "yesno".
  std::vector<bool> yesno_answers;
  bool askyesno(tk::Interp&, const std::string& title, const std::string& message) override {
    calls.push_back({"yesno", title, message});
    if (yesno_answers.empty()) return false;
    const bool a = yesno_answers.front();
    yesno_answers.erase(yesno_answers.begin());
    return a;
  }
  // The question at close answers from this queue (an empty queue answers "discard"), recorded
  // as "unsaved".
  std::vector<std::string> close_answers;
  std::string ask_save_discard_cancel(tk::Interp&, const std::string& title, const std::string& message) override {
    calls.push_back({"unsaved", title, message});
    return close_answers.empty() ? "discard" : next(close_answers);
  }
  std::string asksaveasfilename(tk::Interp&, const std::string& ext, const FileTypes& filetypes,
                                const std::string& initialfile) override {
    calls.push_back({"save", ext, initialfile});
    filetypes_seen.push_back(filetypes);
    return next(save_answers);
  }
  // The multiple-selection dialog answers from this queue (empty: cancelled), recorded as kind
  // "open_many" with the title.
  std::vector<std::vector<std::string>> open_many_answers;
  std::vector<std::string> askopenfilenames(tk::Interp&, const std::string& title, const FileTypes& filetypes) override {
    calls.push_back({"open_many", title, ""});
    filetypes_seen.push_back(filetypes);
    if (open_many_answers.empty()) return {};
    std::vector<std::string> a = open_many_answers.front();
    open_many_answers.erase(open_many_answers.begin());
    return a;
  }

 private:
  static std::string next(std::vector<std::string>& q) {
    if (q.empty()) return "";
    std::string a = q.front();
    q.erase(q.begin());
    return a;
  }
};

class WorkbenchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new window (the previous one is closed first).
  DEVOZO& open(Options options = {});
  DEVOZO& w() { return *window_; }
  tk::Interp& tk() { return window_->tk(); }
  std::shared_ptr<FakeDialogs> dialogs;

  // Runs the event loop for about ms milliseconds, or until pred holds.
  void pump(int ms);
  bool pump_until(const std::function<bool()>& pred, int max_ms = 5000);
  // Runs the event loop until pred holds (at most max_ms), then settle_ms more; returns the
  // longest single turn and the time until pred held, in milliseconds (-1: it never held).
  struct Turns {
    double longest_ms = 0, until_ms = -1;
  };
  Turns measure_turns(const std::function<bool()>& pred, int max_ms, int settle_ms = 500);
  // Puts text into an editor as the user would leave it: then a key release.
  void type_into(const std::string& editor, const std::string& text);
  void key(const std::string& widget, const std::string& sequence);
  void focus(const std::string& widget);  // gives widget the keyboard focus, waiting for X
  std::string settings_text();
  std::string config_dir, work_dir;
  std::vector<std::string> ranges(const std::string& widget, const std::string& tag);

 private:
  std::unique_ptr<DEVOZO> window_;
  std::string old_cwd_;
};

}  // namespace tessel::workbench::testing

#endif
