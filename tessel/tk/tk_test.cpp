#include "tessel/tk/tk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace tessel::tk {
namespace {

// Runs the event loop until pred holds or a generous bound of iterations is used up.
template <class P>
bool pump_until(Interp& tk, P pred) {
  for (int i = 0; i < 200000 && !pred(); ++i) {
    if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return pred();
}

TEST(TkLayer, WordsArePassedLiterallyNeverAsScript) {
  Interp tk;
  const std::string nasty = "a [exit 3] $env(HOME) {b \"c\\";
  tk("set", "v", nasty);
  EXPECT_EQ(tk("set", "v"), nasty);
  tk("text", ".t");
  tk(".t", "insert", "end", nasty);
  EXPECT_EQ(tk(".t", "get", "1.0", "end-1c"), nasty);
}

TEST(TkLayer, Utf8CrossesWithoutLoss) {
  Interp tk;
  const std::string text = std::string("a\0b", 3) + "\xF0\x9F\x98\x80" + "\xC3\xA9" + "\xE2\x80\xA2";
  tk.set_var("x", text);
  EXPECT_EQ(tk.get_var("x"), text);
  tk("text", ".t");
  tk(".t", "insert", "end", text);
  EXPECT_EQ(tk(".t", "get", "1.0", "end-1c"), text);
  std::vector<std::string> words = {"p q", text, "{", ""};
  EXPECT_EQ(tk.split_list(tk.merge_list(words)), words);
}

TEST(TkLayer, CommandErrorsBecomeTclErrorsWithTheirMessage) {
  Interp tk;
  const std::string ok = tk.create_command([](const Args& a) { return "got " + a.at(0); });
  EXPECT_EQ(tk(ok, "x y"), "got x y");
  const std::string bad = tk.create_command([](const Args&) -> std::string { throw std::runtime_error("boom"); });
  try {
    tk(bad);
    FAIL() << "no error";
  } catch (const TclError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_THROW(tk("no_such_command_here"), TclError);
}

TEST(TkLayer, BindingBreakStopsLaterTagsAndPlusKeepsEarlierBindings) {
  Interp tk;
  tk("entry", ".e");
  tk("pack", ".e");
  tk.update();
  std::vector<std::string> seen;
  tk.bind(".e", "<Key-q>", [&](const Args& a) { seen.push_back("first " + a.at(0)); return ""; }, false, {"%W"});
  tk.bind(".e", "<Key-q>", [&](const Args&) { seen.push_back("second"); return "break"; }, true);
  tk.bind("Entry", "<Key-q>", [&](const Args&) { seen.push_back("class"); return ""; }, true);
  tk("focus", "-force", ".e");
  tk.update();
  tk("event", "generate", ".e", "<Key-q>");
  tk.update();
  EXPECT_EQ(seen, (std::vector<std::string>{"first .e", "second"}));
}

TEST(TkLayer, TimersRunOnceAndCancelledOnesNever) {
  Interp tk;
  int a = 0, b = 0, idle = 0;
  tk.after(1, [&] { ++a; });
  const std::string id = tk.after(1, [&] { ++b; });
  tk.after_idle([&] { ++idle; });
  tk.after_cancel(id);
  ASSERT_TRUE(pump_until(tk, [&] { return a == 1 && idle == 1; }));
  tk.after_cancel(id);  // harmless twice
  EXPECT_EQ(b, 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(tk("info", "commands", "::tessel_after*"), "");
}

TEST(TkLayer, WorkerThreadsPostToTheEventLoopInOrder) {
  Interp tk;
  Poster p = tk.poster();
  std::vector<int> got;
  const auto ui = std::this_thread::get_id();
  std::atomic<bool> wrong_thread{false};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      p.post([&, i] {
        if (std::this_thread::get_id() != ui) wrong_thread = true;
        got.push_back(i);
      });
    }
  });
  worker.join();
  ASSERT_TRUE(pump_until(tk, [&] { return got.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(wrong_thread);
}

TEST(TkLayer, PostingAfterTheInterpreterIsGoneIsDropped) {
  Poster p;
  {
    Interp tk;
    p = tk.poster();
  }
  bool ran = false;
  EXPECT_FALSE(p.post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TkLayer, BackgroundErrorsGoToStandardError) {
  Interp tk;
  const std::string bad = tk.create_command([](const Args&) -> std::string { throw std::runtime_error("late failure"); });
  testing::internal::CaptureStderr();
  tk("after", "0", bad);
  bool done = false;
  tk.after(5, [&] { done = true; });
  pump_until(tk, [&] { return done; });
  tk.update();  // the report itself runs as an idle callback
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("late failure"), std::string::npos) << err;
}

TEST(TkLayer, NoDisplayIsATclErrorNotACrash) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  EXPECT_THROW({ Interp tk; }, TclError);
  if (old) setenv("DISPLAY", saved.c_str(), 1);
  Interp again;  // and a later interpreter still starts
  EXPECT_TRUE(again.main_window_alive());
}

}  // namespace
}  // namespace tessel::tk
