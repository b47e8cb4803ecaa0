// The session list under Xvfb: selection and the picked session, the right-click menu, delete,
// rename, restore, the preview and diff windows, New Session, and what a restart brings back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <sstream>

#include "tessel/pylog/pylog.h"
#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

namespace fs = std::filesystem;

class SessionListTest : public WorkbenchTest {
 protected:
  std::string file() { return work_dir + "/.tessel_session"; }
  std::string list() { return w().request_listbox; }
  std::string menu() { return w().request_context_menu; }
  std::string pane() { return tk()(w().output_text, "get", "1.0", "end-1c"); }
  std::string selection() { return tk()(list(), "curselection"); }
  void select(int row) {
    tk()(list(), "selection", "clear", 0, "end");
    tk()(list(), "selection", "set", row);
  }
  // Three sessions, newest first: ids()[0] is the last one opened.
  std::vector<std::string> three() {
    for (const std::string h : {"Solve: Solving model...", "Export model...", "GenAI: Requesting feedback..."}) {
      const std::string id = w()._begin_new_output_session(h);
      w()._append_output("text of " + h + "\n", id);
    }
    tk().update();
    return w()._output_session_ids;
  }
  // A right click on the list at height y, then the menu taken down again.
  void right_click(int y) {
    focus(list());
    tk()("event", "generate", list(), "<Button-3>", "-x", 10, "-y", y, "-rootx", 50, "-rooty", 50);
    tk().update();
    tk()(menu(), "unpost");
    tk()("grab", "release", menu());
    tk().update();
  }
  std::vector<std::string> menu_entries() {
    std::vector<std::string> out;
    const int last = std::stoi(tk()(menu(), "index", "end"));
    for (int i = 0; i <= last; ++i) {
      const std::string type = tk()(menu(), "type", i);
      out.push_back(type == "separator" ? "---"
                                        : tk()(menu(), "entrycget", i, "-label") + "/" +
                                              tk()(menu(), "entrycget", i, "-state"));
    }
    return out;
  }
  // Answers the next one-line dialog titled title: the text and OK, or Cancel for no text.
  void answer_short_text(const std::string& title, const std::optional<std::string>& text) {
    tk().after(20, [this, title, text] { fill_short_text(title, text); });
  }
  std::string offered;  // the text the dialog held when it was answered

 private:
  std::vector<std::string> descendants(const std::string& w) {
    std::vector<std::string> out;
    for (const auto& c : tk().split_list(tk()("winfo", "children", w))) {
      out.push_back(c);
      for (const auto& d : descendants(c)) out.push_back(d);
    }
    return out;
  }
  void fill_short_text(const std::string& title, const std::optional<std::string>& text) {
    for (const auto& top : tk().split_list(tk()("winfo", "children", "."))) {
      if (tk()("winfo", "class", top) != "Toplevel" || tk()("wm", "title", top) != title) continue;
      std::string entry, ok, cancel;
      for (const auto& d : descendants(top)) {
        const std::string cls = tk()("winfo", "class", d);
        if (cls == "TEntry") entry = d;
        if (cls == "TButton" && tk()(d, "cget", "-text") == "OK") ok = d;
        if (cls == "TButton" && tk()(d, "cget", "-text") == "Cancel") cancel = d;
      }
      if (entry.empty() || ok.empty() || cancel.empty()) break;
      offered = tk()(entry, "get");
      if (!text) {
        tk()(cancel, "invoke");
        return;
      }
      tk()(entry, "delete", 0, "end");
      tk()(entry, "insert", 0, *text);
      tk()(ok, "invoke");
      return;
    }
    tk().after(20, [this, title, text] { fill_short_text(title, text); });
  }
};

TEST_F(SessionListTest, SelectingARowShowsItsSessionAndPicksIt) {
  open();
  const auto ids = three();
  EXPECT_EQ(selection(), "0");
  select(2);
  tk()("event", "generate", list(), "<<ListboxSelect>>");
  tk().update();
  EXPECT_EQ(w()._viewing_output_session_id, ids[2]);
  EXPECT_EQ(w()._current_output_session_id, ids[0]);  // output still goes to the newest
  EXPECT_EQ(pane(), "Solve: Solving model...\ntext of Solve: Solving model...\n");
  EXPECT_EQ(w()._get_selected_request_session_id(), ids[2]);
  EXPECT_EQ(w()._get_selected_output_session_text(), "Solve: Solving model...\ntext of Solve: Solving model...");
}

TEST_F(SessionListTest, TheScrollbarShowsOnlyWhileRowsAreOutOfView) {
  open();
  const std::string bar = w().sessions_surface + ".vbar";
  three();
  tk().update();
  EXPECT_EQ(tk()("winfo", "manager", bar), "");
  for (int i = 0; i < 40; ++i) w()._begin_new_output_session("Export model...");
  tk().update();
  EXPECT_EQ(tk()("winfo", "manager", bar), "grid");
  EXPECT_NE(tk()("grid", "info", bar).find("-column 1"), std::string::npos);
  dialogs->yesno_answers = {true};
  w().new_session();
  tk().update();
  EXPECT_EQ(tk()("winfo", "manager", bar), "");
}

TEST_F(SessionListTest, OnMacOSTheOtherButtonAndControlClickOpenTheMenuToo) {
  open();
  EXPECT_NE(tk()("bind", list(), "<Button-3>"), "");
  EXPECT_EQ(tk()("bind", list(), "<Button-2>"), "");
  open(Options{.platform = "darwin"});
  for (const std::string seq : {"<Button-3>", "<Button-2>", "<Control-Button-1>"})
    EXPECT_NE(tk()("bind", list(), seq), "") << seq;
}

TEST_F(SessionListTest, PickedSessionAndItsTextFallBackInOrder) {
  open();
  const auto ids = three();
  tk()(list(), "selection", "clear", 0, "end");
  EXPECT_EQ(w()._get_selected_request_session_id(), std::nullopt);
  w()._last_request_popup_index = 2;
  EXPECT_EQ(w()._get_selected_request_session_id(), ids[2]);
  // The text ignores the right-clicked row and takes the viewed session.
  EXPECT_EQ(w()._get_selected_output_session_text(),
            "GenAI: Requesting feedback...\ntext of GenAI: Requesting feedback...");
  w()._last_request_popup_index = 3;
  EXPECT_EQ(w()._get_selected_request_session_id(), std::nullopt);
  // A selected session with only white space gives the empty text, not the viewed one's;
  // Python's white space includes NBSP and the ideographic space; leading blanks stay.
  w()._output_sessions[ids[1]] = "";
  select(1);
  EXPECT_EQ(w()._get_selected_output_session_text(), "");
  w()._output_sessions[ids[1]] = "  kept\n \t\u00a0\u3000\n";
  EXPECT_EQ(w()._get_selected_output_session_text(), "  kept");
  // A viewed id without text gives the empty text, without trying the current one.
  tk()(list(), "selection", "clear", 0, "end");
  w()._viewing_output_session_id = "no such id";
  EXPECT_EQ(w()._get_selected_output_session_text(), "");
}

TEST_F(SessionListTest, RightClickSelectsTheRowAndBuildsItsMenu) {
  open();
  right_click(5);  // an empty list
  EXPECT_EQ(w()._last_request_popup_index, std::nullopt);
  EXPECT_EQ(menu_entries(), (std::vector<std::string>{"Preview/disabled", "Diff/disabled", "Restore/disabled", "---",
                                                      "Change label/normal", "Delete Session/normal"}));
  const auto ids = three();
  w()._output_session_artifacts[ids[2]] = Value::dict();  // no snapshot
  w()._output_session_artifacts[ids[1]] = Value::dict();
  w()._record_output_session_artifacts(ids[1], std::nullopt, std::string("data only"));
  const std::string viewed_text = pane();
  right_click(400);  // below the last row: the last row
  EXPECT_EQ(selection(), "2");
  EXPECT_EQ(w()._last_request_popup_index, 2);
  EXPECT_EQ(menu_entries(), (std::vector<std::string>{"Preview/disabled", "Diff/disabled", "Restore/disabled", "---",
                                                      "Change label/normal", "Delete Session/normal"}));
  const int row1_y = std::stoi(tk().split_list(tk()(list(), "bbox", 1)).at(1)) + 2;
  right_click(row1_y);
  EXPECT_EQ(selection(), "1");
  EXPECT_EQ(menu_entries(), (std::vector<std::string>{"Preview/normal", "Diff/normal", "Restore/normal", "---",
                                                      "Change label/normal", "Delete Session/normal"}));
  // The right click shows nothing: the pane keeps the viewed session.
  EXPECT_EQ(w()._viewing_output_session_id, ids[0]);
  EXPECT_EQ(pane(), viewed_text);
  // Delete Session then acts on the right-clicked row.
  dialogs->yesno_answers = {true};
  tk()(menu(), "invoke", 5);
  EXPECT_EQ(w()._output_session_ids, (std::vector<std::string>{ids[0], ids[2]}));
}

TEST_F(SessionListTest, SnapshotsAreCopiesAndRecordOnlyWhatIsGiven) {
  open();
  type_into(w().model_text, "dvar float x;\n\n\n");
  type_into(w().data_text, "n = 1;  \n");
  const std::string id = w()._begin_new_output_session("Solve: Solving model...");
  Value snap = w()._get_output_session_artifacts(id);
  EXPECT_EQ(snap.at("model_text"), Value("dvar float x;"));
  EXPECT_EQ(snap.at("data_text"), Value("n = 1;  "));
  snap.set("model_text", "changed");
  EXPECT_EQ(w()._get_output_session_artifacts(id).at("model_text"), Value("dvar float x;"));
  const Value before = w()._get_output_session_artifacts(id);
  w()._record_output_session_artifacts(id, std::string("new model"));
  EXPECT_EQ(before.at("model_text"), Value("dvar float x;"));  // handed out earlier: unchanged
  EXPECT_EQ(w()._get_output_session_artifacts(id).at("data_text"), Value("n = 1;  "));
  w()._record_output_session_artifacts("fresh", std::nullopt, std::string("d"));
  EXPECT_FALSE(w()._get_output_session_artifacts("fresh").contains("model_text"));
  w()._record_output_session_artifacts(std::string(""), std::string("x"));
  EXPECT_EQ(w()._get_output_session_artifacts(std::nullopt).size(), 0u);
  EXPECT_EQ(w()._output_session_artifacts.count(""), 0u);
}

struct DeleteCase {
  const char* name;
  int row;                  // the selected row
  bool current_is_deleted;  // whether the deleted session is the current one
  int shown_after;          // the index (in the old list) of the session shown afterwards
};

TEST_F(SessionListTest, DeletingARowShowsItsNeighbour) {
  const std::vector<DeleteCase> cases = {{"newest", 0, true, 1}, {"middle", 1, false, 2}, {"oldest", 2, false, 1}};
  for (const auto& c : cases) {
    fs::remove(file());
    open();
    const auto ids = three();
    w()._show_output_session(ids[0]);
    select(c.row);
    dialogs->yesno_answers = {true};
    w()._delete_selected_request();
    std::vector<std::string> left = ids;
    left.erase(left.begin() + c.row);
    EXPECT_EQ(w()._output_session_ids, left) << c.name;
    EXPECT_EQ(tk()(list(), "size"), "2") << c.name;
    EXPECT_EQ(w()._output_sessions.count(ids[c.row]), 0u) << c.name;
    EXPECT_EQ(w()._output_session_artifacts.count(ids[c.row]), 0u) << c.name;
    EXPECT_EQ(w()._viewing_output_session_id, ids[c.shown_after]) << c.name;
    EXPECT_EQ(pane(), w()._output_sessions.at(ids[c.shown_after])) << c.name;
    EXPECT_EQ(w()._current_output_session_id, c.current_is_deleted ? ids[c.shown_after] : ids[0]) << c.name;
    EXPECT_EQ(w().status_var.get(), "Session deleted.") << c.name;
    tk().update();
    EXPECT_EQ(json::loads(slurp(file())).at("output_session_ids").size(), 2u) << c.name;
    // Late output of the deleted session is dropped, not kept unseen in the file.
    w()._append_output("late\n", ids[c.row]);
    EXPECT_EQ(w()._output_sessions.count(ids[c.row]), 0u) << c.name;
  }
}

TEST_F(SessionListTest, DeletingTheLastSessionEmptiesThePaneAndWritesNothing) {
  open();
  const std::string id = w()._begin_new_output_session("Export model...");
  tk().update();
  const std::string saved = slurp(file());
  dialogs->yesno_answers = {true};
  w()._delete_selected_request();
  tk().update();
  EXPECT_TRUE(w()._output_session_ids.empty());
  EXPECT_EQ(pane(), "");
  EXPECT_EQ(w()._viewing_output_session_id, std::nullopt);
  EXPECT_EQ(w()._current_output_session_id, std::nullopt);
  EXPECT_EQ(slurp(file()), saved);
  // With no session, output is dropped: nothing is stored and nothing shown.
  w()._append_output("nowhere\n");
  EXPECT_TRUE(w()._output_sessions.empty());
  EXPECT_EQ(pane(), "");
  (void)id;
}

TEST_F(SessionListTest, DeletionIsRefusedOrDeclinedWithoutChange) {
  open();
  const auto ids = three();
  // The running operation's session.
  auto op = std::make_shared<_ForegroundOperation>();
  op->label = "Solve Model";
  op->session_id = ids[0];
  w()._active_operation = op;
  w().status_var.set("busy");
  select(0);
  w()._delete_selected_request();
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].kind, "info");
  EXPECT_EQ(dialogs->calls[0].message, "The active output session cannot be deleted while its operation is running.");
  EXPECT_EQ(w()._output_session_ids.size(), 3u);
  EXPECT_EQ(w().status_var.get(), "busy");
  // Another session may go while the operation runs; a "no" keeps it.
  select(1);
  dialogs->yesno_answers = {false};
  w()._delete_selected_request();
  EXPECT_EQ(dialogs->calls.back().kind, "yesno");
  EXPECT_EQ(dialogs->calls.back().message, "Delete the selected session?");
  EXPECT_EQ(w()._output_session_ids.size(), 3u);
  dialogs->yesno_answers = {true};
  w()._delete_selected_request();
  EXPECT_EQ(w()._output_session_ids, (std::vector<std::string>{ids[0], ids[2]}));
  w()._active_operation.reset();
  // No selection and a remembered row out of range: nothing, no box.
  tk()(list(), "selection", "clear", 0, "end");
  w()._last_request_popup_index = 7;
  const size_t calls = dialogs->calls.size();
  w()._delete_selected_request();
  EXPECT_EQ(dialogs->calls.size(), calls);
}

TEST_F(SessionListTest, RenamingTrimsChecksAndKeepsRowsUnique) {
  open();
  const std::string a = w()._begin_new_output_session("Solve: Solving model...");
  const std::string b = w()._begin_new_output_session("Export model...");
  w()._output_session_timestamp[b] = w()._output_session_timestamp[a];  // the same second
  const std::string stamp = w()._output_session_timestamp[a];
  struct Case {
    std::optional<std::string> answer;
    std::string label;  // afterwards
    std::string error;  // the error box's text, if any
  };
  const std::string fifty(50, 'x');
  std::string accented;
  for (int i = 0; i < 50; ++i) accented += "\u00e9";
  const std::vector<Case> cases = {
      {std::string("  Run A  "), "Run A", ""},
      {std::string(" \u00a0 "), "Run A", "The session label cannot be empty."},
      {fifty + "y", "Run A", "The session label cannot exceed 50 characters."},
      {" " + fifty + " ", fifty, ""},
      {accented, accented, ""},
      {std::nullopt, accented, ""},
  };
  for (const auto& c : cases) {
    select(1);  // a
    const size_t calls = dialogs->calls.size();
    answer_short_text("Change label", c.answer);
    w()._rename_selected_request();
    EXPECT_EQ(w()._output_session_label.at(a), c.label) << c.label;
    EXPECT_EQ(w()._output_session_display.at(a), stamp + " \u2022 " + c.label) << c.label;
    EXPECT_EQ(tk()(list(), "get", 1), stamp + " \u2022 " + c.label);
    if (c.error.empty()) {
      EXPECT_EQ(dialogs->calls.size(), calls);
    } else {
      ASSERT_EQ(dialogs->calls.size(), calls + 1);
      EXPECT_EQ(dialogs->calls.back().title, "Change label");
      EXPECT_EQ(dialogs->calls.back().message, c.error);
    }
  }
  EXPECT_EQ(offered, accented);  // the dialog offers the current label
  // The same label for a session of the same second takes a counter; the row stays selected.
  select(0);
  answer_short_text("Change label", accented);
  w()._rename_selected_request();
  EXPECT_EQ(w()._output_session_display.at(b), stamp + " \u2022 " + accented + " (2)");
  EXPECT_EQ(selection(), "0");
  tk().update();
  EXPECT_EQ(json::loads(slurp(file())).at("output_session_label").at(b), Value(accented));
}

TEST_F(SessionListTest, RenameOffersTheLabelFromTheRowTextWhenNoneIsStored) {
  open();
  const std::string id = w()._begin_new_output_session("Solve: Solving model...");
  const std::string stamp = w()._output_session_timestamp[id];
  w()._output_session_label.erase(id);
  w()._output_session_display[id] = stamp + " \u2022 Solve (3)";
  answer_short_text("Change label", std::nullopt);
  w()._rename_selected_request();
  EXPECT_EQ(offered, "Solve (3)");
  w()._output_session_timestamp.erase(id);  // the id stands in for the timestamp
  answer_short_text("Change label", std::string("Mine"));
  w()._rename_selected_request();
  EXPECT_EQ(w()._output_session_display.at(id), id + " \u2022 Mine");
}

TEST_F(SessionListTest, RestorePutsTheSnapshotIntoTheEditorsAndUnbindsTheirFiles) {
  open();
  std::ofstream(work_dir + "/m.mod") << "dvar float+ x;\nminimize x;";
  std::ofstream(work_dir + "/d.dat") << "n = 1;";
  dialogs->open_answers = {work_dir + "/m.mod", work_dir + "/d.dat"};
  w().open_model();
  w().open_data();
  const std::string both = w()._begin_new_output_session("Solve: Solving model...");
  const std::string model_only = w()._begin_new_output_session("Export model...");
  w()._output_session_artifacts[model_only] = Value::dict();
  w()._record_output_session_artifacts(model_only, std::string(""));
  type_into(w().model_text, "changed model");
  type_into(w().data_text, "changed data");
  // Declined: nothing changes.
  select(1);
  dialogs->yesno_answers = {false};
  w()._restore_session_model();
  EXPECT_EQ(dialogs->calls.back().title, "Restore Model");
  EXPECT_EQ(dialogs->calls.back().message, "Restore the selected model/data pair into the editors?");
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "changed model");
  EXPECT_EQ(w().model_file, work_dir + "/m.mod");
  // An empty model text alone: the model editor empties and unbinds, the data editor stays.
  select(0);
  dialogs->yesno_answers = {true};
  w()._restore_session_model();
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "");
  EXPECT_EQ(w().model_file, std::nullopt);
  EXPECT_EQ(tk()(w().editor_notebook, "tab", w().model_frame, "-text"), "Model: session snapshot");
  EXPECT_EQ(tk()(w().data_text, "get", "1.0", "end-1c"), "changed data");
  EXPECT_EQ(w().data_file, work_dir + "/d.dat");
  EXPECT_EQ(tk()(w().editor_notebook, "tab", w().data_frame, "-text"), "Data: d.dat");
  // Both texts.
  select(1);
  dialogs->yesno_answers = {true};
  w()._restore_session_model();
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "dvar float+ x;\nminimize x;");
  EXPECT_EQ(tk()(w().data_text, "get", "1.0", "end-1c"), "n = 1;");
  EXPECT_EQ(w().data_file, std::nullopt);
  EXPECT_EQ(w().status_var.get(), "Model restored from session");
  // Save then asks for a path instead of overwriting the old file.
  dialogs->save_answers = {""};
  w().save_model();
  EXPECT_EQ(dialogs->calls.back().kind, "save");
  EXPECT_EQ(slurp(work_dir + "/m.mod"), "dvar float+ x;\nminimize x;");
  // The history itself is untouched.
  EXPECT_EQ(w()._output_session_ids.size(), 2u);
}

TEST_F(SessionListTest, RestoreIsRefusedWithoutASnapshotOrWhileAnOperationRuns) {
  open();
  const std::string id = w()._begin_new_output_session("Solve: Solving model...");
  w()._output_session_artifacts[id] = Value::dict();
  w()._restore_session_model();
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].title, "Models");
  EXPECT_EQ(dialogs->calls[0].message, "No saved model/data pair is associated with the selected session.");
  w()._record_output_session_artifacts(id, std::string("snap"), std::string(""));
  type_into(w().model_text, "mine");
  auto op = std::make_shared<_ForegroundOperation>();
  op->label = "Solve Model";
  w()._active_operation = op;
  w()._set_editors_locked(true);
  dialogs->yesno_answers = {true};
  w()._restore_session_model();
  // A locked editor would take nothing; the restore says so instead of reporting success.
  EXPECT_EQ(dialogs->calls.back().message,
            "Solve Model is already running. Wait for it to finish before starting Restore Model.");
  EXPECT_EQ(w().status_var.get(), "Solve Model is already running. Wait for it to finish before starting Restore Model.");
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "mine");
}

TEST_F(SessionListTest, PreviewAndDiffWindowsShowTheSnapshot) {
  open();
  const std::string id = w()._begin_new_output_session("Solve: Solving model...");
  w()._output_session_artifacts[id] = Value::dict();
  w()._record_output_session_artifacts(id, std::string("a\nb"));
  const std::string preview = w()._open_session_model_window(false);
  tk().update();
  EXPECT_EQ(tk()("wm", "title", preview), "Preview Session Model");
  const auto tabs = tk().split_list(tk()(preview + ".book", "tabs"));
  ASSERT_EQ(tabs.size(), 1u);  // the model only
  EXPECT_EQ(tk()(preview + ".book", "tab", tabs[0], "-text"), "Model");
  type_into(w().model_text, "a\nc\n");
  // Each tab holds one text widget; find it and read it.
  std::function<std::string(const std::string&)> text_in = [&](const std::string& w) -> std::string {
    for (const auto& c : tk().split_list(tk()("winfo", "children", w))) {
      if (tk()("winfo", "class", c) == "Text") return c;
      if (auto t = text_in(c); !t.empty()) return t;
    }
    return "";
  };
  const std::string diff = w()._open_session_model_window(true);
  const std::string diff_text = text_in(diff);
  // The comparison is made off the event loop: until its lines arrive the view says it waits.
  EXPECT_EQ(tk()(diff_text, "get", "1.0", "end-1c"), "--- Historical\n+++ Current\n\nComparing the texts...");
  const std::string diff2 = w()._open_session_model_window(true);
  ASSERT_TRUE(pump_until([&] { return tk()(diff_text, "get", "end-1c linestart", "end-1c").empty(); }));
  EXPECT_NE(diff, diff2);  // every call opens its own window
  EXPECT_EQ(tk()("wm", "title", diff), "Diff Against Current Model");
  const std::string preview_text = text_in(preview);
  EXPECT_EQ(tk()(preview_text, "get", "1.0", "end-1c"), "a\nb");
  EXPECT_EQ(tk()(preview_text, "cget", "-state"), "disabled");
  // The editor reads with the line break the text always keeps, and its typed one.
  EXPECT_EQ(tk()(diff_text, "get", "1.0", "end-1c"), "--- Historical\n+++ Current\n\n  a\n- b\n+ c\n+ \n");
  EXPECT_EQ(tk()(diff_text, "tag", "ranges", "diff_remove"), "5.0 6.0");
  // Closing one leaves the others.
  tk()(diff + ".close", "invoke");
  tk().update();
  EXPECT_EQ(tk()("winfo", "exists", diff), "0");
  EXPECT_EQ(tk()("winfo", "exists", diff2), "1");
  // A session without a snapshot: the box, and no window.
  w()._output_session_artifacts[id] = Value::dict();
  EXPECT_EQ(w()._open_session_model_window(true), "");
  EXPECT_EQ(dialogs->calls.back().title, "Models");
}


// Session Diff of a large model against its snapshot after every constraint changed: the call
// returns at once and no turn of the event loop blocks the window while the diff is made and
// shown. The timings are printed; only a freeze of seconds fails.
TEST_F(SessionListTest, ALargeDiffLeavesTheWindowAnswering) {
  using Clock = std::chrono::steady_clock;
  for (const int n : {500, 26000}) {  // 503 lines; about 1 MB
    open();
    tk()(w().model_text, "insert", "1.0", constraint_model(n));
    w()._begin_new_output_session("Export model...");  // the snapshot
    tk()(w().model_text, "delete", "1.0", "end");
    tk()(w().model_text, "insert", "1.0", constraint_model(n, true));
    tk().update();
    const auto t0 = Clock::now();
    const std::string win = w()._open_session_model_window(true);
    const double call_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const std::string text = win + ".book.tab0.diff.text";
    ASSERT_TRUE(tk().exists(text));
    EXPECT_EQ(tk()(text, "get", "end-1c linestart", "end-1c"), "Comparing the texts...");
    const Turns turns = measure_turns([&] { return tk()(text, "get", "end-1c linestart", "end-1c").empty(); }, 120000);
    std::cout << "Session Diff of " << n << " changed lines: the call " << call_ms << " ms, the diff shown after "
              << turns.until_ms << " ms, the longest turn " << turns.longest_ms << " ms\n";
    ASSERT_GE(turns.until_ms, 0) << n;
    EXPECT_LT(std::max(call_ms, turns.longest_ms), 3000) << n;
    // The editor's text is read with the line feed a text widget keeps at its end: "+ " last.
    EXPECT_EQ(tk()(text, "count", "-lines", "1.0", "end"), std::to_string(3 + 2 * n + 8));
    EXPECT_EQ(tk()(text, "get", "end-3l", "end-1c"), "  }\n+ \n");
    EXPECT_EQ(tk()(text, "get", "9.0", "11.0"), "-   c0: x[1] + 2 * x[1] <= 100;\n+   c0: x[1] + 2 * x[1] >= 100;\n");
  }
}

TEST_F(SessionListTest, NewSessionClearsEverythingOnlyWhenConfirmedAndIdle) {
  open();
  std::ofstream(work_dir + "/m.mod") << "dvar float+ x;";
  dialogs->open_answers = {work_dir + "/m.mod"};
  w().open_model();
  three();
  tk().update();
  ASSERT_TRUE(fs::exists(file()));
  // Busy: refused with the guard's message.
  auto op = std::make_shared<_ForegroundOperation>();
  op->label = "Ask";
  w()._active_operation = op;
  w().new_session();
  EXPECT_EQ(dialogs->calls.back().title, "New Session");
  EXPECT_EQ(dialogs->calls.back().message, "Ask is already running. Wait for it to finish before starting New Session.");
  w()._active_operation.reset();
  // Declined.
  dialogs->yesno_answers = {false};
  w().new_session();
  EXPECT_EQ(dialogs->calls.back().message,
            "Are you sure you want to proceed? This will clear the current editors and session history.");
  EXPECT_EQ(w()._output_session_ids.size(), 3u);
  EXPECT_EQ(w().model_file, work_dir + "/m.mod");
  // Confirmed.
  dialogs->yesno_answers = {true};
  w().new_session();
  EXPECT_TRUE(w()._output_session_ids.empty());
  EXPECT_TRUE(w()._output_sessions.empty() && w()._output_session_artifacts.empty() &&
              w()._output_session_display.empty() && w()._output_session_label.empty());
  EXPECT_EQ(w()._current_output_session_id, std::nullopt);
  EXPECT_EQ(w().model_file, std::nullopt);
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "");
  EXPECT_EQ(tk()(w().editor_notebook, "tab", w().model_frame, "-text"), "Model");
  EXPECT_EQ(tk()(list(), "size"), "0");
  EXPECT_EQ(pane(), "Session cleared.\n");
  EXPECT_EQ(tk()(w().output_text, "cget", "-state"), "disabled");
  EXPECT_EQ(w().status_var.get(), "Session cleared.");
  EXPECT_FALSE(fs::exists(file()));
  // Undo brings the text back; the editor stays unbound.
  w()._undo();
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "dvar float+ x;");
  EXPECT_EQ(w().model_file, std::nullopt);
  // Closing writes a record without sessions.
  w()._on_close();
  const Value doc = json::loads(slurp(file()));
  EXPECT_EQ(doc.at("output_session_ids").size(), 0u);
  EXPECT_TRUE(doc.at("current_output_session_id").is_none());
  EXPECT_TRUE(doc.at("model_file").is_none());
}

TEST_F(SessionListTest, ARestartBringsBackRenamesAndDeletions) {
  open();
  const auto ids = three();
  select(0);
  dialogs->yesno_answers = {true};
  w()._delete_selected_request();  // ids[0] goes; ids[1] is shown
  select(1);
  answer_short_text("Change label", std::string("Baseline"));
  w()._rename_selected_request();
  w()._on_close();
  open();
  EXPECT_EQ(w()._output_session_ids, (std::vector<std::string>{ids[1], ids[2]}));
  EXPECT_EQ(w()._output_session_label.at(ids[2]), "Baseline");
  EXPECT_EQ(tk()(list(), "get", 1), w()._output_session_timestamp.at(ids[2]) + " \u2022 Baseline");
  EXPECT_EQ(w()._viewing_output_session_id, ids[1]);
  EXPECT_EQ(selection(), "0");
  EXPECT_EQ(pane(), w()._output_sessions.at(ids[1]));
}

TEST_F(SessionListTest, TheSessionFileIsPrivateAndNeverWrittenThroughALink) {
  open();
  std::ofstream(work_dir + "/victim") << "keep";
  fs::create_symlink(work_dir + "/victim", file() + ".tmp");
  w()._begin_new_output_session("Export model...");
  tk().update();
  EXPECT_EQ(slurp(work_dir + "/victim"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int others = 0;
  for (const auto& e : fs::directory_iterator(work_dir))
    if (e.path().filename().string().rfind(".tessel_session.tmp.", 0) == 0) ++others;
  EXPECT_EQ(others, 0);
}

TEST_F(SessionListTest, ASessionFileThatIsALinkIsReplacedNotWrittenThroughAndStaleTempsGoAtStart) {
  std::ofstream(work_dir + "/history.json") << "{}";
  fs::create_symlink(work_dir + "/history.json", file());
  // Temporary files of saves that a kill cut short; one still being written (locked) stays.
  std::ofstream(file() + ".tmp.Ab12Cd") << std::string(1000, 'x');
  std::ofstream(file() + ".tmp.locked") << "busy";
  std::ofstream(file() + ".tmp.notes.txt") << "not ours";
  const int held = ::open((file() + ".tmp.locked").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  open();
  EXPECT_FALSE(fs::exists(file() + ".tmp.Ab12Cd"));
  EXPECT_TRUE(fs::exists(file() + ".tmp.locked"));
  EXPECT_TRUE(fs::exists(file() + ".tmp.notes.txt"));
  ::close(held);
  const std::string id = w()._begin_new_output_session("Export model...");
  tk().update();
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(slurp(work_dir + "/history.json"), "{}");  // what the link pointed to keeps its bytes
  const Value doc = json::loads(slurp(file()));
  EXPECT_EQ(doc.at("output_session_ids").size(), 1u);
  EXPECT_EQ(doc.at("output_session_ids")[0], Value(id));
}

TEST_F(SessionListTest, AnOutputLineOfManyThousandCharactersIsShownInBoundedRows) {
  // One line without spaces, as a model printed on one line would give.
  const std::string line(30000, 'v');
  Value doc = Value::dict();
  Value outputs = Value::dict();
  outputs.set("s1", "head\n" + line + "\ntail\n" + line);
  doc.set("output_sessions", outputs);
  doc.set("output_session_ids", Value::list({"s1"}));
  doc.set("viewing_output_session_id", "s1");
  std::ofstream(file()) << json::dumps(doc);
  open();
  auto rows_fit = [&] {
    std::stringstream ss(pane());
    std::string row;
    size_t longest = 0, total = 0;
    while (std::getline(ss, row)) {
      longest = std::max(longest, row.size());
      total += row.size();
    }
    EXPECT_LE(longest, 4000u);
    return total;
  };
  // Every character is shown; only the rows are shorter. The session keeps its text.
  EXPECT_EQ(rows_fit(), 2 * line.size() + 8);
  EXPECT_EQ(w()._output_sessions.at("s1"), "head\n" + line + "\ntail\n" + line);
  // Appended text carries on the pane's last row.
  w()._append_output(std::string(5000, 'w'), "s1");
  EXPECT_EQ(rows_fit(), 2 * line.size() + 8 + 5000);
  const std::string shown = pane();
  EXPECT_EQ(shown.size() - shown.rfind('\n') - 1, (line.size() + 5000) % 4000);
}

struct RestoreCase {
  const char* name;
  const char* text;
  const char* logged;  // the error entry, or "" for none
  bool set_aside;
};

TEST_F(SessionListTest, UnusableSessionFilesAreLoggedAndKeptAside) {
  auto handler = std::make_shared<logging::ListHandler>();
  logging::getLogger("tessel_workbench").addHandler(handler);
  const std::vector<RestoreCase> cases = {
      {"no members", "{}", "", false},
      {"empty", "", "Failed to read .tessel_session", true},
      {"array", "[1, 2]", "Failed to restore session state from .tessel_session", true},
      {"null", "null", "Failed to restore session state from .tessel_session", true},
      {"wrong type", R"({"output_sessions": {"a": "x"}, "output_session_ids": ["a"], "output_session_artifacts": [1]})",
       "Failed to restore session state from .tessel_session", true},
      {"number as text", R"({"output_sessions": {"a": 5}, "output_session_ids": ["a"]})",
       "Failed to restore session state from .tessel_session", true},
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(work_dir))
      if (e.path().filename().string().rfind(".tessel_session", 0) == 0) fs::remove(e.path());
    std::ofstream(file()) << c.text;
    handler->lines.clear();
    open();
    EXPECT_TRUE(w()._output_session_ids.empty()) << c.name;
    EXPECT_TRUE(w()._output_sessions.empty()) << c.name;  // all or nothing
    EXPECT_EQ(tk()(list(), "size"), "0") << c.name;
    if (*c.logged) {
      ASSERT_FALSE(handler->lines.empty()) << c.name;
      const std::string entry = std::string("[ERROR] tessel_workbench: ") + c.logged;
      EXPECT_EQ(handler->lines[0].substr(0, entry.size()), entry) << c.name;
    } else {
      EXPECT_TRUE(handler->lines.empty()) << c.name;
    }
    EXPECT_EQ(fs::exists(file() + ".corrupt"), c.set_aside) << c.name;
    if (c.set_aside) { EXPECT_EQ(slurp(file() + ".corrupt"), c.text) << c.name; }
  }
  // A folder of that name is reported and left where it is.
  for (const auto& e : fs::directory_iterator(work_dir))
    if (e.path().filename().string().rfind(".tessel_session", 0) == 0) fs::remove(e.path());
  fs::create_directory(file());
  handler->lines.clear();
  open();
  ASSERT_FALSE(handler->lines.empty());
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(file() + ".corrupt"));
  logging::getLogger("tessel_workbench").removeHandler(handler);
}

TEST_F(SessionListTest, MissingLabelsAndTimestampsComeFromTheRowTexts) {
  const std::string sep = " \u2022 ";
  Value doc = Value::dict();
  Value ids = Value::list({"id1", "id2", "id3", "id4"});
  Value display = Value::dict();
  display.set("id1", "2024-01-31 12:00:00" + sep + "Ask");
  display.set("id2", "2024-01-31 12:00:00" + sep + "Solve (2)");
  display.set("id3", "plain row");
  Value stamps = Value::dict();
  stamps.set("id2", "2024-01-31 12:00:00");
  Value labels = Value::dict();
  labels.set("id4", "");
  doc.set("output_session_ids", ids);
  doc.set("output_session_display", display);
  doc.set("output_session_timestamp", stamps);
  doc.set("output_session_label", labels);
  doc.set("viewing_output_session_id", "not listed");
  std::ofstream(file()) << json::dumps(doc);
  open();
  EXPECT_EQ(w()._output_session_timestamp.at("id1"), "2024-01-31 12:00:00");
  EXPECT_EQ(w()._output_session_label.at("id1"), "Ask");
  EXPECT_EQ(w()._output_session_label.at("id2"), "Solve (2)");
  EXPECT_EQ(w()._output_session_timestamp.at("id3"), "plain row");
  EXPECT_EQ(w()._output_session_label.at("id3"), "plain row");
  EXPECT_EQ(w()._output_session_label.at("id4"), "");  // present, even empty: kept
  EXPECT_EQ(w()._output_session_timestamp.at("id4"), "id4");
  EXPECT_EQ(tk()(list(), "get", 3), "id4");
  // A viewed id that is not listed: row 0 selected, the pane shows that id's (missing) text.
  EXPECT_EQ(selection(), "0");
  EXPECT_EQ(w()._viewing_output_session_id, "not listed");
  EXPECT_EQ(w()._current_output_session_id, "not listed");
  EXPECT_EQ(pane(), "");
}

}  // namespace
}  // namespace tessel::workbench::testing
