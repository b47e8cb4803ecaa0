// The editors under Xvfb: tags of a model and a data text, validation after the debounce,
// caret and syntax status, undo and redo, select-all, tabs; and the pure offset helpers.
#include <fstream>

#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

using V = std::vector<std::string>;

TEST(FastIndex, ConvertsOffsetsByLineStarts) {
  const FastIndex fi("ab\ncd\n");
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-4, "1.0"}, {0, "1.0"}, {2, "1.2"}, {3, "2.0"}, {5, "2.2"}, {6, "3.0"}, {9, "3.0"}};
  for (const auto& [pos, idx] : cases) EXPECT_EQ(fi(pos), idx) << pos;
  const FastIndex empty("\n");
  EXPECT_EQ(empty(0), "1.0");
  EXPECT_EQ(empty(1), "2.0");
  // A character beyond the BMP is two Tk characters.
  const FastIndex astral("\xF0\x9F\x98\x80x\n");
  EXPECT_EQ(astral(3), "1.3");
  EXPECT_EQ(astral.length(), 4);
}

TEST(StripHint, CutsTheRepairHint) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"  plain  ", "plain"},
      {"M Hint: do this", "M"},
      {"M\nHint: do this", "M"},
      {"M\nHint: A Hint: B", "M\nHint: A"},
      {"  Hint: leading", "Hint: leading"},
      {"x:Hint: y", "x:Hint: y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_strip_hint(in), out) << in.value_or("<none>");
}

TEST_F(WorkbenchTest, ModelTextGetsTokenTagsAndCommentsAreItalic) {
  open();
  tk()(w().model_text, "insert", "1.0", "// note \xF0\x9F\x98\x80\ndvar float+ x;\nmaximize x;\n");
  w().highlight(w().model_text);
  EXPECT_EQ(ranges(w().model_text, "COMMENT"), (V{"1.0", "1.10"}));
  EXPECT_EQ(ranges(w().model_text, "DVAR"), (V{"2.0", "2.4"}));
  EXPECT_EQ(ranges(w().model_text, "FLOAT_POS"), (V{"2.5", "2.11"}));
  EXPECT_EQ(ranges(w().model_text, "NAME"), (V{"2.12", "2.13", "3.9", "3.10"}));
  EXPECT_EQ(ranges(w().model_text, "MAXIMIZE"), (V{"3.0", "3.8"}));
  EXPECT_EQ(ranges(w().model_text, "ERROR"), V{});
  EXPECT_EQ(tk()(w().model_text, "tag", "cget", "DVAR", "-foreground"), "#56b6c2");
  const auto font = tk().split_list(tk()(w().model_text, "tag", "cget", "COMMENT", "-font"));
  EXPECT_EQ(font.back(), "italic");
  EXPECT_EQ(tk()(w().data_text, "tag", "cget", "COMMENT", "-font"), "");
}

TEST_F(WorkbenchTest, DataTextGetsKeywordAndNumberTags) {
  open();
  tk()(w().data_text, "insert", "1.0", "n = 3.25;\nx12 = true; parameter = 5.;\nflag = false;\n");
  w().highlight(w().data_text, true, false);
  EXPECT_EQ(ranges(w().data_text, "NUMBER"), (V{"1.4", "1.8", "2.1", "2.3", "2.24", "2.25"}));
  EXPECT_EQ(ranges(w().data_text, "BOOLEAN"), (V{"2.6", "2.10", "3.7", "3.12"}));
  EXPECT_EQ(ranges(w().data_text, "PARAM"), V{});
}

TEST_F(WorkbenchTest, ValidationMarksTheErrorLineAfterTheDebounceAndTheStatusShowsIt) {
  open();
  ASSERT_EQ(w()._highlight_validate_idle_ms, 800);  // the real delay
  type_into(w().model_text, "dvar float x;\nminimize x +;\n");
  EXPECT_EQ(ranges(w().model_text, "ERROR"), V{});  // nothing before the delay
  EXPECT_EQ(ranges(w().model_text, "DVAR"), V{});
  ASSERT_TRUE(pump_until([&] { return !ranges(w().model_text, "ERROR").empty(); }, 3000));
  EXPECT_EQ(ranges(w().model_text, "ERROR"), (V{"2.0", "2.13"}));
  EXPECT_EQ(ranges(w().model_text, "DVAR"), (V{"1.0", "1.4"}));
  const std::string syntax = w().var(w().status_syntax_var);
  EXPECT_EQ(syntax.rfind("Parser Error on line 2: ", 0), 0u) << syntax;
  EXPECT_EQ(syntax.find("Hint:"), std::string::npos) << syntax;
  // The caret field follows the caret; fixing the text clears the mark on the next pass.
  tk()(w().model_text, "mark", "set", "insert", "2.3");
  key(w().model_text, "<KeyRelease>");
  EXPECT_EQ(w().var(w().status_caret_var), "Ln 2, Col 3");
  type_into(w().model_text, "dvar float x;\nminimize x;\n");
  ASSERT_TRUE(pump_until([&] { return ranges(w().model_text, "ERROR").empty(); }, 3000));
  EXPECT_EQ(w().var(w().status_syntax_var), "Syntax OK");
}

TEST_F(WorkbenchTest, DataEditorColoursFastAndValidatesLater) {
  open();
  w()._highlight_debounce_ms = 20;
  w()._highlight_validate_idle_ms = 300;
  tk()(w().editor_notebook, "select", w().data_frame);
  tk().update();
  type_into(w().data_text, "n = 3;\nm = ;\n");
  ASSERT_TRUE(pump_until([&] { return !ranges(w().data_text, "NUMBER").empty(); }, 2000));
  EXPECT_EQ(ranges(w().data_text, "ERROR"), V{});  // the fast pass does not validate
  ASSERT_TRUE(pump_until([&] { return !ranges(w().data_text, "ERROR").empty(); }, 2000));
  EXPECT_EQ(ranges(w().data_text, "ERROR").at(0), "2.0");
  EXPECT_EQ(w().var(w().status_syntax_var).rfind("Parser Error on line 2: ", 0), 0u) << w().var(w().status_syntax_var);
  // The model editor's stored error never shows for the data editor.
  EXPECT_EQ(w()._last_syntax_error_by_widget[w().model_text], std::nullopt);
}

TEST_F(WorkbenchTest, LexerErrorLeavesNoTokenColours) {
  open();
  tk()(w().model_text, "insert", "1.0", "dvar float x;\nx @ 2;\n");
  w().highlight(w().model_text);
  EXPECT_EQ(ranges(w().model_text, "DVAR"), V{});
  EXPECT_EQ(ranges(w().model_text, "ERROR"), (V{"2.0", "2.6"}));
  EXPECT_EQ(w()._last_syntax_error.value_or("").rfind("Lexer Error on line 2: ", 0), 0u) << *w()._last_syntax_error;
}

TEST_F(WorkbenchTest, SwitchingTabsValidatesTheShownEditorAtOnce) {
  open();
  tk()(w().data_text, "insert", "1.0", "a = ;\n");
  tk()(w().editor_notebook, "select", w().data_frame);
  tk().update();
  EXPECT_EQ(ranges(w().data_text, "ERROR").at(0), "1.0");
  EXPECT_EQ(tk()("focus"), w().data_text);
  EXPECT_EQ(w()._get_active_editor(), w().data_text);
}

TEST_F(WorkbenchTest, UndoAndRedoKeysActOnTheFocusedEditor) {
  open();
  tk()(w().model_text, "insert", "1.0", "first");
  tk()(w().model_text, "edit", "separator");
  tk()(w().model_text, "insert", "end", " second");
  key(w().model_text, "<Control-z>");
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "first");
  key(w().model_text, "<Control-Shift-Z>");
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "first second");
  // Nothing to redo: no error, and the status is refreshed.
  key(w().model_text, "<Control-Shift-Z>");
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "first second");
  // Edit > Undo from outside the editors acts on the selected tab's editor.
  focus(w().output_text);
  tk()(".menubar.edit", "invoke", 0);
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "first");
}

TEST_F(WorkbenchTest, ControlASelectsTheWholeEditorAndNothingElse) {
  open();
  tk()(w().data_text, "insert", "1.0", "a\nb\nc");
  tk()(w().editor_notebook, "select", w().data_frame);
  tk().update();
  key(w().data_text, "<Control-a>");
  EXPECT_EQ(ranges(w().data_text, "sel"), (V{"1.0", "4.0"}));
  EXPECT_EQ(tk()(w().data_text, "index", "insert"), "1.0");
}

// A large text carries token tags only where it can be seen (with a margin): a pass costs the
// view, not the text. Scrolling tags the part that comes into view.
TEST_F(WorkbenchTest, ALargeTextIsTaggedOnlyInViewAndScrollingTagsTheRest) {
  open();
  tk()(w().editor_notebook, "select", w().data_frame);
  tk().update();
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "v = " + std::to_string(i) + ";\n";
  tk()(w().data_text, "insert", "1.0", text);
  w().highlight(w().data_text, true);
  tk().update();
  const auto first = ranges(w().data_text, "NUMBER");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "1.4");
  EXPECT_LT(first.size(), 1000u);  // every line tagged would be 10000 indices
  tk()(w().data_text, "yview", "moveto", "1.0");
  ASSERT_TRUE(pump_until([&] {
    const auto r = ranges(w().data_text, "NUMBER");
    return !r.empty() && r.back() == "5000.8";
  }));
  const auto after = ranges(w().data_text, "NUMBER");
  EXPECT_LT(after.size(), 1000u);
  EXPECT_NE(after.front(), "1.4");
}

TEST_F(WorkbenchTest, OneLongLineIsTaggedOnlyInTheColumnsInView) {
  open();
  tk()(w().editor_notebook, "select", w().data_frame);
  tk().update();
  std::string line = "values = [";
  for (int i = 0; i < 20000; ++i) line += std::to_string(i % 10) + ", ";
  line += "7];";
  tk()(w().data_text, "insert", "1.0", line + "\n");
  w().highlight(w().data_text, true);
  tk().update();
  const auto first = ranges(w().data_text, "NUMBER");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "1.10");
  EXPECT_LT(first.size(), 2000u);  // the whole line would be 40002 indices
  EXPECT_EQ(ranges(w().data_text, "ERROR"), V{});
  tk()(w().data_text, "xview", "moveto", "1.0");
  const std::string last = "1." + std::to_string(line.size() - 3);
  ASSERT_TRUE(pump_until([&] {
    const auto r = ranges(w().data_text, "NUMBER");
    return r.size() >= 2 && r[r.size() - 2] == last;
  }));
  EXPECT_LT(ranges(w().data_text, "NUMBER").size(), 2000u);
}

// Open runs the pass, then the tab switch and the notebook's event ask again: the text is
// lexed and parsed once, and the later passes tag from what that one found.
TEST_F(WorkbenchTest, AnOpenedFileIsAnalysedOnce) {
  open();
  const std::string path = work_dir + "/d.dat";
  std::ofstream(path) << "n = 3;\nm = ;\n";
  dialogs->open_answers = {path};
  const int before = w()._highlight_analyses;
  w().open_data();
  tk().update();
  pump(50);
  EXPECT_EQ(w()._highlight_analyses, before + 1);
  EXPECT_EQ(ranges(w().data_text, "ERROR"), (V{"2.0", "2.5"}));
  EXPECT_EQ(ranges(w().data_text, "NUMBER"), (V{"1.4", "1.5"}));
  // Switching back and forth finds the same texts: no new analysis, the same tags.
  tk()(w().editor_notebook, "select", w().model_frame);
  tk().update();
  const int model_pass = w()._highlight_analyses;
  tk()(w().editor_notebook, "select", w().data_frame);
  tk().update();
  EXPECT_EQ(w()._highlight_analyses, model_pass);
  EXPECT_EQ(ranges(w().data_text, "ERROR"), (V{"2.0", "2.5"}));
  EXPECT_EQ(w().var(w().status_syntax_var).rfind("Parser Error on line 2: ", 0), 0u) << w().var(w().status_syntax_var);
}

// The scheduled pass works on a copy of the text off the event loop; an edit made meanwhile
// makes its findings void, and the pass of that edit colours the text as it now stands.
TEST_F(WorkbenchTest, AnEditDuringAScheduledPassIsColouredByItsOwnPass) {
  open();
  w()._highlight_validate_idle_ms = 10;
  tk()(w().model_text, "insert", "1.0", "dvar float x;\n");
  w()._run_scheduled_highlight(w().model_text, false, true);
  tk()(w().model_text, "insert", "1.0", "maximize x;\n");  // before the first pass ends
  w()._schedule_highlight(w().model_text, false);
  ASSERT_TRUE(pump_until([&] { return !ranges(w().model_text, "DVAR").empty(); }));
  pump(100);
  EXPECT_EQ(ranges(w().model_text, "MAXIMIZE"), (V{"1.0", "1.8"}));
  EXPECT_EQ(ranges(w().model_text, "DVAR"), (V{"2.0", "2.4"}));
}

}  // namespace
}  // namespace tessel::workbench::testing
