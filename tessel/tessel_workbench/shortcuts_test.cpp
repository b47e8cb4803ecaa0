// The window's shortcuts typed into the editors and the prompt under Xvfb: the key reaches its
// action and ends there, so no text widget also acts on it (Tk's Text class inserts a Tab for
// Ctrl+I, over the selection).
#include <filesystem>
#include <fstream>

#include "tessel/tessel_workbench/find_replace.h"
#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

namespace fs = std::filesystem;

class ShortcutsTest : public WorkbenchTest {
 protected:
  std::vector<std::string> texts() { return {w().model_text, w().data_text, w().genai_prompt_text}; }
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const std::string& t : texts()) out.push_back(tk()(t, "get", "1.0", "end-1c"));
    return out;
  }
  // Ends what a shortcut started: a solve, the Find and Replace dialogs.
  void settle() {
    w().stop_model();
    for (auto d : std::vector(w()._find_dialogs)) tk()("destroy", d->dlg);
    tk().update();
  }
};

// Every shortcut but New Model (which empties the model on purpose), in each editor and in the
// prompt, with a selection and the caret inside it.
TEST_F(ShortcutsTest, EachShortcutLeavesTheTextOfEveryEditorAsItWas) {
  open();
  const std::string model = work_dir + "/m.mod", data = work_dir + "/m.dat";
  std::ofstream(model) << "dvar float+ x;\nmaximize x;\nsubject to { x <= 2; }\n";
  std::ofstream(data) << "n = 3;\n";
  dialogs->open_answers = {model, data};
  w().open_model();
  w().open_data();
  tk()(w().genai_prompt_text, "delete", "1.0", "end");
  tk()(w().genai_prompt_text, "insert", "1.0", "how large can x be?");
  const std::vector<std::string> keys = {"i", "g", "e", "f", "r", "s"};
  for (const std::string& k : keys) {
    for (const std::string& where : texts()) {
      SCOPED_TRACE("Ctrl+" + k + " in " + where);
      if (where == w().data_text) tk()(w().editor_notebook, "select", w().data_frame);
      if (where == w().model_text) tk()(w().editor_notebook, "select", w().model_frame);
      tk()(where, "tag", "remove", "sel", "1.0", "end");
      tk()(where, "tag", "add", "sel", "1.0", "1.4");
      tk()(where, "mark", "set", "insert", "1.2");
      const std::vector<std::string> before = contents();
      key(where, "<Control-" + k + ">");
      EXPECT_EQ(contents(), before);
      settle();
    }
  }
  // The files hold what they held: Save wrote the unchanged text.
  EXPECT_EQ(slurp(model), "dvar float+ x;\nmaximize x;\nsubject to { x <= 2; }\n");
  EXPECT_EQ(slurp(data), "n = 3;\n");
}

// The key still reaches its action from inside an editor: Ctrl+I and Ctrl+G set the panel's mode.
TEST_F(ShortcutsTest, CtrlIAndCtrlGFromTheModelEditorSwitchThePanelOnly) {
  open();
  type_into(w().model_text, "dvar float x;\n");
  tk()(w().model_text, "mark", "set", "insert", "1.4");
  key(w().model_text, "<Control-i>");
  EXPECT_EQ(w().var(w().genai_panel_mode_var), "ask");
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "dvar float x;\n");
  key(w().genai_prompt_text, "<Control-g>");
  EXPECT_EQ(w().var(w().genai_panel_mode_var), "generate");
  key(w().genai_prompt_text, "<Control-i>");
  EXPECT_EQ(w().var(w().genai_panel_mode_var), "ask");
  EXPECT_EQ(tk()(w().genai_prompt_text, "get", "1.0", "end-1c"), "");
}

}  // namespace
}  // namespace tessel::workbench::testing
