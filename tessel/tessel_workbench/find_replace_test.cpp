// The Find and Replace dialog under Xvfb: next, previous, regex, case, replace one and all.
#include <fstream>
#include <map>

#include "tessel/tessel_workbench/find_replace.h"
#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

using V = std::vector<std::string>;

class FindReplaceTest : public WorkbenchTest {
 protected:
  FindReplaceDialog& dialog(const std::string& text, const std::string& find, bool regex = false, bool cs = false,
                            const std::string& repl = "") {
    open();
    tk()(w().model_text, "insert", "1.0", text);
    d_ = w()._open_find_replace_dialog();
    EXPECT_TRUE(d_);
    // No window manager under Xvfb: give the dialog the focus the user's click would give it.
    focus(d_->find_entry);
    set(find, regex, cs, repl);
    return *d_;
  }
  void set(const std::string& find, bool regex, bool cs, const std::string& repl = "") {
    tk().set_var(d_->fg_var, find);
    tk().set_var(d_->rp_var, repl);
    tk().set_var(d_->regex_var, regex ? "1" : "0");
    tk().set_var(d_->case_var, cs ? "1" : "0");
  }
  V match() { return ranges(w().model_text, "find_match"); }
  std::string text() { return tk()(w().model_text, "get", "1.0", "end-1c"); }
  std::shared_ptr<FindReplaceDialog> d_;
};

TEST_F(FindReplaceTest, TheDialogHasItsFieldsAndStartsEmpty) {
  auto& d = dialog("x", "");
  EXPECT_EQ(tk()("wm", "title", d.dlg), "Find and Replace");
  EXPECT_EQ(tk()("wm", "resizable", d.dlg), "0 0");
  EXPECT_EQ(tk()(d.find_entry, "get"), "");
  EXPECT_EQ(tk()("focus", "-lastfor", d.dlg), d.find_entry);
  EXPECT_EQ(d._find_next(), "break");  // an empty Find text does nothing
  EXPECT_EQ(match(), V{});
}

TEST_F(FindReplaceTest, NextWalksMatchesAndPlainTextWrapsWhileRegexDoesNot) {
  struct Case {
    std::string find;
    bool regex, cs;
    std::vector<V> presses;
  };
  const std::string text = "Sum sum\nSUM total";
  const std::vector<Case> cases = {
      {"sum", false, false, {{"1.0", "1.3"}, {"1.4", "1.7"}, {"2.0", "2.3"}, {"1.0", "1.3"}}},
      {"sum", false, true, {{"1.4", "1.7"}, {"1.4", "1.7"}}},
      {"s.m", true, false, {{"1.0", "1.3"}, {"1.4", "1.7"}, {"2.0", "2.3"}, {"2.0", "2.3"}}},
      {"S\\w+", true, true, {{"1.0", "1.3"}, {"2.0", "2.3"}, {"2.0", "2.3"}}},
  };
  for (const auto& c : cases) {
    auto& d = dialog(text, c.find, c.regex, c.cs);
    for (const auto& expected : c.presses) {
      d._find_next();
      EXPECT_EQ(match(), expected) << c.find;
    }
    // A match is selected, "insert" stands at its end, the focus stays in the dialog.
    EXPECT_EQ(ranges(w().model_text, "sel"), match());
    EXPECT_EQ(tk()(w().model_text, "index", "insert"), match().at(1));
    EXPECT_EQ(tk()(w().model_text, "tag", "cget", "find_match", "-background"), "#ffe58f");
  }
}

TEST_F(FindReplaceTest, PreviousWrapsToTheLastMatchInEveryMode) {
  struct Case {
    std::string find;
    bool regex, cs;
    std::vector<V> presses;
  };
  const std::string text = "aaaa\nAA";
  const std::vector<Case> cases = {
      {"aa", false, true, {{"1.2", "1.4"}, {"1.0", "1.2"}, {"1.2", "1.4"}}},
      {"aa", false, false, {{"2.0", "2.2"}, {"1.2", "1.4"}, {"1.0", "1.2"}, {"2.0", "2.2"}}},
      {"a+$", true, false, {{"2.0", "2.2"}, {"2.0", "2.2"}}},
  };
  for (const auto& c : cases) {
    auto& d = dialog(text, c.find, c.regex, c.cs);
    for (const auto& expected : c.presses) {
      d._find_prev();
      EXPECT_EQ(match(), expected) << c.find;
    }
  }
}

TEST_F(FindReplaceTest, ReturnAndShiftReturnSearchFromAnyWidgetOfTheDialog) {
  auto& d = dialog("ab ab ab", "ab");
  key(d.replace_entry, "<Return>");
  EXPECT_EQ(match(), (V{"1.0", "1.2"}));
  key(d.replace_entry, "<Return>");
  EXPECT_EQ(match(), (V{"1.3", "1.5"}));
  key(d.find_entry, "<Shift-Return>");
  EXPECT_EQ(match(), (V{"1.0", "1.2"}));
}

TEST_F(FindReplaceTest, MatchesAfterACharacterBeyondTheBmpLandOnTheRightText) {
  auto& d = dialog("\xF0\x9F\x98\x80 x = y;", "x", true);
  d._find_next();
  ASSERT_EQ(match().size(), 2u);
  EXPECT_EQ(tk()(w().model_text, "get", match()[0], match()[1]), "x");
  set("y", false, false);
  d._find_next();
  EXPECT_EQ(tk()(w().model_text, "get", match()[0], match()[1]), "y");
}

TEST_F(FindReplaceTest, ReplaceFindsFirstThenReplacesTheMatchOnly) {
  auto& d = dialog("cat cat cat", "cat", false, false, "dog");
  d._replace_one();  // nothing selected: finds, then replaces
  EXPECT_EQ(text(), "dog cat cat");
  EXPECT_EQ(match(), V{});
  d._replace_one();
  EXPECT_EQ(text(), "dog dog cat");
  set("(c)a(t)", true, false, "\\2a\\1");
  d._replace_one();
  EXPECT_EQ(text(), "dog dog tac");
}

TEST_F(FindReplaceTest, ReplaceAllByModeAndAnEmptyFindChangesNothing) {
  struct Case {
    std::string find, repl;
    bool regex, cs;
    std::string out;
  };
  const std::string text = "x1 X2 x3";
  const std::vector<Case> cases = {
      {"x", "y", false, true, "y1 X2 y3"},
      {"x", "\\1y", false, false, "\\1y1 \\1y2 \\1y3"},  // plain text: inserted as typed
      {"x(\\d)", "<\\1>", true, false, "<1> <2> <3>"},
      {"x(\\d)", "<\\g<1>>", true, true, "<1> X2 <3>"},
      {"", "Z", false, true, text},
      {"", "Z", true, false, text},
      {"", "Z", false, false, text},
  };
  for (const auto& c : cases) {
    auto& d = dialog(text, c.find, c.regex, c.cs, c.repl);
    d._replace_all();
    EXPECT_EQ(this->text(), c.out) << c.find << " " << c.repl;
  }
}

TEST_F(FindReplaceTest, AnInvalidPatternOrTemplateShowsOneBoxAndChangesNothing) {
  auto& d = dialog("abc", "(", true, false, "z");
  d._find_next();
  d._find_prev();
  d._replace_all();
  set("b", true, false, "\\9");
  d._replace_all();
  EXPECT_EQ(text(), "abc");
  ASSERT_EQ(dialogs->calls.size(), 4u);
  for (const auto& c : dialogs->calls) {
    EXPECT_EQ(c.title, "Regex error");
    EXPECT_EQ(c.message, "Invalid regular expression");
  }
  set("(", false, false, "z");  // the same text without Regex is plain
  d._replace_all();
  EXPECT_EQ(text(), "abc");
  EXPECT_EQ(dialogs->calls.size(), 4u);
}

TEST_F(FindReplaceTest, UndoFromTheDialogTakesAReplaceAllBack) {
  auto& d = dialog("one two", "o", false, false, "0");
  d._replace_all();
  EXPECT_EQ(text(), "0ne tw0");
  key(d.find_entry, "<Control-z>");
  EXPECT_EQ(text(), "one two");
  key(d.find_entry, "<Control-y>");
  EXPECT_EQ(text(), "0ne tw0");
}

// Presses the keys that type text (lower case, digits and the signs below) into the focused widget.
void press(tk::Interp& tk, const std::string& widget, const std::string& text) {
  static const std::map<char, std::string> signs = {{' ', "space"}, {'/', "slash"},  {'=', "equal"},
                                                    {';', "semicolon"}, {'\n', "Return"}, {'.', "period"}};
  for (const char c : text) {
    const auto it = signs.find(c);
    tk("event", "generate", widget, "<KeyPress>", "-keysym", it == signs.end() ? std::string(1, c) : it->second);
  }
  tk.update();
}

// As a user: open a file, type a line at its end, then replace and undo from the dialog. Each
// Replace and Replace All is one step: Undo takes back exactly it, never the typing before it
// (Tk joins a replace that follows an undone one to the group before), and Redo brings back
// exactly it; typing after a replace is a step of its own.
TEST_F(FindReplaceTest, EveryReplacementIsOneUndoStepInBothEditors) {
  struct Case {
    bool data;
    std::string file, find, repl;
  };
  const std::vector<Case> cases = {
      {false, "dvar float+ x;\nmaximize x;\nsubject to {\n  x <= 2;\n}\n", "x", "y"},
      {true, "n = 4;\ncap = 10;\n", "n", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data ? "data" : "model");
    open();
    const std::string path = work_dir + (c.data ? "/u.dat" : "/u.mod");
    std::ofstream(path) << c.file;
    dialogs->open_answers = {path};
    c.data ? w().open_data() : w().open_model();
    const std::string ed = c.data ? w().data_text : w().model_text;
    auto now = [&] { return tk()(ed, "get", "1.0", "end-1c"); };
    ASSERT_EQ(now(), c.file);
    focus(ed);
    tk()("event", "generate", ed, "<Control-End>");
    press(tk(), ed, "\n// second");
    const std::string typed = c.file + "\n// second";
    ASSERT_EQ(now(), typed);
    auto replaced_all = [&](std::string t) {
      for (size_t at = t.find(c.find); at != std::string::npos; at = t.find(c.find, at + c.repl.size()))
        t.replace(at, c.find.size(), c.repl);
      return t;
    };
    const std::string all = replaced_all(typed);
    std::string first = typed;
    first.replace(first.find(c.find), c.find.size(), c.repl);

    d_ = w()._open_find_replace_dialog();
    focus(d_->find_entry);
    set(c.find, false, true, c.repl);
    auto undo = [&] { key(d_->find_entry, "<Control-z>"); };
    auto redo = [&] { key(d_->find_entry, "<Control-Shift-Z>"); };
    for (int round = 0; round < 2; ++round) {  // the second round is the one Tk joined
      d_->_replace_all();
      EXPECT_EQ(now(), all) << round;
      undo();
      EXPECT_EQ(now(), typed) << round;
    }
    redo();
    EXPECT_EQ(now(), all);
    undo();
    EXPECT_EQ(now(), typed);
    for (int round = 0; round < 2; ++round) {
      d_->_replace_one();
      EXPECT_EQ(now(), first) << round;
      undo();
      EXPECT_EQ(now(), typed) << round;
    }
    // Typing after a replace is undone alone; then the replace alone.
    d_->_replace_one();
    key(ed, "<Control-End>");
    press(tk(), ed, "z");
    EXPECT_EQ(now(), first + "z");
    key(ed, "<Control-z>");
    EXPECT_EQ(now(), first);
    key(ed, "<Control-z>");
    EXPECT_EQ(now(), typed);
    // A Replace All that finds nothing leaves no step: Undo takes back the typed line.
    set("qqq", false, true, c.repl);
    d_->_replace_all();
    EXPECT_EQ(now(), typed);
    undo();
    EXPECT_EQ(now().find("// second"), std::string::npos) << now();
  }
}

TEST_F(FindReplaceTest, TheDataTabIsSearchedWhenItIsShown) {
  auto& d = dialog("param", "n");
  tk()(w().data_text, "insert", "1.0", "n = 1;");
  tk()(w().editor_notebook, "select", w().data_frame);
  tk().update();
  focus(d.find_entry);
  d._find_next();
  EXPECT_EQ(ranges(w().data_text, "find_match"), (V{"1.0", "1.1"}));
  EXPECT_EQ(match(), V{});
}

}  // namespace
}  // namespace tessel::workbench::testing
