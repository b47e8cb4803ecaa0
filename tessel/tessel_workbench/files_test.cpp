// The File commands under Xvfb with dialogs answered by the fake: opening, Save and Save As of
// both editors, writing the editors out, and the export of the generated script.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

namespace fs = std::filesystem;

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string example(const std::string& name) {
  const char* src = std::getenv("TESSEL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/examples/" + name;
}

class FilesTest : public WorkbenchTest {
 protected:
  std::string tab(const std::string& page) { return tk()(w().editor_notebook, "tab", page, "-text"); }
  std::string text(const std::string& editor) { return tk()(editor, "get", "1.0", "end-1c"); }
};

TEST_F(FilesTest, OpenModelAndDataFillTheEditorsAndTabs) {
  open();
  spit(work_dir + "/plan.mod", "dvar float+ x;\r\nmaximize x;\rsubject to { x <= 1; }");
  spit(work_dir + "/plan.dat", "");
  dialogs->open_answers = {work_dir + "/plan.mod", work_dir + "/plan.dat"};
  w().open_model();
  EXPECT_EQ(text(w().model_text), "dvar float+ x;\nmaximize x;\nsubject to { x <= 1; }");
  EXPECT_EQ(w().model_file, work_dir + "/plan.mod");
  EXPECT_EQ(tab(w().model_frame), "Model: plan.mod");
  EXPECT_EQ(dialogs->filetypes_seen.back(), (Dialogs::FileTypes{{"Model files", "*.mod"}, {"All files", "*.*"}}));
  w().open_data();
  EXPECT_EQ(text(w().data_text), "");
  EXPECT_EQ(tab(w().data_frame), "Data: plan.dat");
  EXPECT_EQ(tk()(w().editor_notebook, "index", tk()(w().editor_notebook, "select")), "1");
  EXPECT_EQ(dialogs->filetypes_seen.back(), (Dialogs::FileTypes{{"Data files", "*.dat"}, {"All files", "*.*"}}));
  // The model side is left alone by Open Data.
  EXPECT_EQ(tab(w().model_frame), "Model: plan.mod");
}

TEST_F(FilesTest, CancelledOrUnreadableOpenLeavesTheEditorAsItWas) {
  open();
  type_into(w().model_text, "keep me");
  w().open_model();  // cancelled: empty answer
  spit(work_dir + "/bad.mod", "\xff\xfe bad");
  dialogs->open_answers = {work_dir + "/bad.mod", work_dir + "/missing.mod"};
  EXPECT_THROW(w().open_model(), ValueError);
  EXPECT_THROW(w().open_model(), OSError);
  EXPECT_EQ(text(w().model_text), "keep me");
  EXPECT_FALSE(w().model_file);
  EXPECT_EQ(tab(w().model_frame), "Model");
}

TEST_F(FilesTest, OpenAndNewModelAreRefusedWhileAnOperationRuns) {
  open();
  const auto op = w()._start_foreground_operation("solve", "Solve Model", "Solving...", "Running...");
  ASSERT_TRUE(op);
  for (auto [fn, label] : std::vector<std::pair<void (DEVOZO::*)(), std::string>>{
           {&DEVOZO::open_model, "Open Model"}, {&DEVOZO::open_data, "Open Data"}, {&DEVOZO::new_model, "New Model"},
           {&DEVOZO::export_model, "Export model"}}) {
    dialogs->calls.clear();
    (w().*fn)();
    ASSERT_EQ(dialogs->calls.size(), 1u) << label;
    EXPECT_EQ(dialogs->calls[0].kind, "info");
    EXPECT_EQ(dialogs->calls[0].message,
              "Solve Model is already running. Wait for it to finish before starting " + label + ".");
  }
  w()._finish_foreground_operation(op);
}

TEST_F(FilesTest, SaveAndSaveAsWriteTheTextAsShownTrailingLineFeedsToo) {
  open();
  type_into(w().model_text, "caf\xC3\xA9 model \n\n\n");
  dialogs->save_answers = {work_dir + "/a.mod", work_dir + "/b.mod"};
  w().save_current_buffer();
  EXPECT_EQ(slurp(work_dir + "/a.mod"), "caf\xC3\xA9 model \n\n\n");
  EXPECT_EQ(dialogs->calls.back().title, ".mod");
  EXPECT_EQ(tab(w().model_frame), "Model: a.mod");
  // Save again: no dialog, the same file.
  const size_t calls = dialogs->calls.size();
  w().save_current_buffer();
  EXPECT_EQ(dialogs->calls.size(), calls);
  w().save_current_buffer_as();
  EXPECT_EQ(slurp(work_dir + "/b.mod"), "caf\xC3\xA9 model \n\n\n");
  EXPECT_EQ(w().model_file, work_dir + "/b.mod");
}

TEST_F(FilesTest, DataSaveAsksOnceAndCancelChangesNothing) {
  open();
  tk()(w().editor_notebook, "select", w().data_frame);
  type_into(w().data_text, "n = 3;\n  \n\n");
  w().save_current_buffer();  // cancelled
  EXPECT_FALSE(w().data_file);
  EXPECT_EQ(tab(w().data_frame), "Data");
  EXPECT_FALSE(fs::exists(work_dir + "/.tessel_session"));
  dialogs->save_answers = {work_dir + "/d.dat"};
  w().save_current_buffer();
  EXPECT_EQ(slurp(work_dir + "/d.dat"), "n = 3;\n  \n\n");
  EXPECT_EQ(dialogs->calls.back().title, ".dat");
  EXPECT_EQ(tab(w().data_frame), "Data: d.dat");
}

// Save of an opened file: unedited, its bytes stay as they were (line ends and final line feed
// included); edited, the edit is written with the file's final line feed, as a solve's
// write-back writes it.
TEST_F(FilesTest, SaveKeepsAnUneditedFilesBytesAndAFinalLineFeed) {
  struct Case {
    const char* name;
    bool data;
    std::string on_disk;
    std::string edited_want;  // after "// checked\n" typed at the start
  };
  const std::vector<Case> cases = {
      {"data with a final line feed", true, "n = 3;\ncap = [4, 5, 6];\nuse = [1, 2, 3];\n",
       "// checked\nn = 3;\ncap = [4, 5, 6];\nuse = [1, 2, 3];\n"},
      {"data with CR LF line ends", true, "n = 3;\r\ncap = [4, 5, 6];\r\n", "// checked\nn = 3;\ncap = [4, 5, 6];\n"},
      {"model without a final line feed", false, "dvar float+ x;\nmaximize x;\nsubject to { x <= 1; }",
       "// checked\ndvar float+ x;\nmaximize x;\nsubject to { x <= 1; }"},
      {"model ending in blank lines", false, "dvar float+ x;\nmaximize x;\nsubject to { x <= 1; }\n\n\n",
       "// checked\ndvar float+ x;\nmaximize x;\nsubject to { x <= 1; }\n\n\n"},
  };
  for (const Case& c : cases) {
    open();
    const std::string path = work_dir + (c.data ? "/plan.dat" : "/plan.mod");
    spit(path, c.on_disk);
    dialogs->open_answers = {path};
    c.data ? w().open_data() : w().open_model();
    const std::string editor = c.data ? w().data_text : w().model_text;
    EXPECT_TRUE(c.data ? w().save_data() : w().save_model()) << c.name;
    EXPECT_EQ(slurp(path), c.on_disk) << c.name;
    tk()(editor, "insert", "1.0", "// checked\n");
    EXPECT_TRUE(c.data ? w().save_data() : w().save_model()) << c.name;
    EXPECT_EQ(slurp(path), c.edited_want) << c.name;
  }
}

// Open Model, Open Data and New Model ask first when typed text would be lost, with the close
// question: Cancel keeps everything, Save writes the text first, Discard drops it.
TEST_F(FilesTest, OpenAndNewModelAskBeforeTypedTextIsLost) {
  struct Case {
    const char* name;
    void (DEVOZO::*action)();
    bool data;       // the editor typed into, and the one opened into
    bool opens;      // the action shows the open dialog
  };
  const std::vector<Case> actions = {{"Open Model", &DEVOZO::open_model, false, true},
                                     {"Open Data", &DEVOZO::open_data, true, true},
                                     {"New Model", &DEVOZO::new_model, false, false},
                                     {"New Model (data typed)", &DEVOZO::new_model, true, false}};
  spit(work_dir + "/other.mod", "dvar float+ y;\n");
  spit(work_dir + "/other.dat", "m = 2;\n");
  auto asked = [&] {
    int n = 0;
    for (const auto& call : dialogs->calls) n += call.kind == "unsaved";
    return n;
  };
  for (const Case& c : actions) {
    for (const std::string answer : {"cancel", "save", "discard"}) {
      const std::string label = std::string(c.name) + ", " + answer;
      open();
      const std::string editor = c.data ? w().data_text : w().model_text;
      tk()(editor, "insert", "1.0", "typed text\n");
      dialogs->close_answers = {answer};
      dialogs->save_answers = {work_dir + "/kept.txt"};
      dialogs->open_answers = {work_dir + (c.data ? "/other.dat" : "/other.mod")};
      (w().*c.action)();
      ASSERT_EQ(asked(), 1) << label;
      const DialogCall& q = *std::find_if(dialogs->calls.begin(), dialogs->calls.end(),
                                          [](const DialogCall& d) { return d.kind == "unsaved"; });
      EXPECT_EQ(q.title, "Unsaved Changes") << label;
      EXPECT_EQ(q.message.rfind(std::string("The ") + (c.data ? "data" : "model") + " editor holds changes that are not saved.", 0), 0u)
          << q.message;
      const bool opened = std::any_of(dialogs->calls.begin(), dialogs->calls.end(),
                                      [](const DialogCall& d) { return d.kind == "open"; });
      if (answer == "cancel") {
        EXPECT_FALSE(opened) << label;
        EXPECT_EQ(text(editor), "typed text\n") << label;
        EXPECT_FALSE(fs::exists(work_dir + "/kept.txt")) << label;
        continue;
      }
      EXPECT_EQ(opened, c.opens) << label;
      EXPECT_EQ(fs::exists(work_dir + "/kept.txt"), answer == "save") << label;
      if (answer == "save") { EXPECT_EQ(slurp(work_dir + "/kept.txt"), "typed text\n") << label; }
      EXPECT_EQ(text(editor), c.opens ? (c.data ? "m = 2;\n" : "dvar float+ y;\n") : "") << label;
      // The undo history went with the old text: undone, the new file's text stays.
      w()._undo();
      EXPECT_EQ(text(editor), c.opens ? (c.data ? "m = 2;\n" : "dvar float+ y;\n") : "") << label;
      fs::remove(work_dir + "/kept.txt");
    }
  }
  // Text a file or a session snapshot holds is dropped without a word.
  open();
  dialogs->open_answers = {work_dir + "/other.mod", work_dir + "/other.dat", work_dir + "/other.mod"};
  w().open_model();
  w().open_data();
  w().open_model();
  tk()(w().data_text, "insert", "1.0", "n = 9;");
  w()._begin_new_output_session("Export model...");
  w().new_model();
  EXPECT_EQ(asked(), 0);
  EXPECT_EQ(text(w().data_text), "");
}

TEST_F(FilesTest, AFailedSaveNeverTruncatesTheFileAndKeepsItsMode) {
  open();
  const std::string path = work_dir + "/m.mod";
  spit(path, "old text");
  ::chmod(path.c_str(), 0640);
  type_into(w().model_text, "new text");
  w().model_file = path;
  w().save_model();
  EXPECT_EQ(slurp(path), "new text");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A save into a folder that does not exist fails; the editor keeps its file.
  dialogs->save_answers = {work_dir + "/gone/x.mod"};
  EXPECT_FALSE(w().save_model_as());
  EXPECT_EQ(w().model_file, path);
  EXPECT_EQ(tab(w().model_frame), "Model: m.mod");
  // Only the rename replaces the file: no temporary file is left beside it.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(work_dir)) entries += e.path().filename().string().rfind("m.mod", 0) == 0;
  EXPECT_EQ(entries, 1u);
}

TEST_F(FilesTest, AFailedSaveIsShownKeepsTheOldPathAndWritesNoOtherFile) {
  open();
  const std::string model = work_dir + "/m.mod", data = work_dir + "/d.dat";
  spit(model, "model on disk\n");
  spit(data, "data on disk");
  w().model_file = model;
  w().data_file = data;
  type_into(w().model_text, "edited model");
  type_into(w().data_text, "edited data");
  tk()(w().editor_notebook, "select", w().data_frame);
  w().status_var.set("Ready");
  // Save As of the data into a folder that does not exist.
  dialogs->save_answers = {work_dir + "/gone/x.dat"};
  w().save_current_buffer_as();
  ASSERT_EQ(dialogs->calls.back().kind, "error");
  EXPECT_EQ(dialogs->calls.back().title, "Save Error");
  EXPECT_NE(dialogs->calls.back().message.find(work_dir + "/gone/x.dat"), std::string::npos);
  EXPECT_EQ(w().status_var.get().rfind("Error: Save failed: ", 0), 0u) << w().status_var.get();
  EXPECT_EQ(w().data_file, data);
  EXPECT_EQ(tab(w().data_frame), "Data");
  // Ctrl+S on the Data tab writes the data file and nothing else.
  w().save_current_buffer();
  EXPECT_EQ(slurp(data), "edited data");
  EXPECT_EQ(slurp(model), "model on disk\n");
  // The data file's folder is gone: Save fails, is shown, and still leaves the model alone.
  fs::create_directory(work_dir + "/sub");
  w().data_file = work_dir + "/sub/d.dat";
  fs::remove(work_dir + "/sub");
  dialogs->calls.clear();
  w().save_current_buffer();
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].kind, "error");
  EXPECT_EQ(slurp(model), "model on disk\n");
  EXPECT_EQ(w().data_file, work_dir + "/sub/d.dat");
}

// Save As of one editor and Export never write over the file of an editor, by any spelling of
// its path (another folder on the way, a link); the refusal is shown and nothing is written.
TEST_F(FilesTest, SaveAsAndExportNeverWriteOverTheOtherEditorsFile) {
  open();
  w().set_var(w().solver, "scipy");
  const std::string model = work_dir + "/m.mod", data = work_dir + "/d.dat";
  spit(model, "dvar float+ x;\nmaximize x;\nsubject to { x <= 1; }\n");
  spit(data, "data on disk\n");
  fs::create_directory(work_dir + "/sub");
  fs::create_symlink(data, work_dir + "/d_link.dat");
  fs::create_symlink(model, work_dir + "/m_link.mod");
  dialogs->open_answers = {model};
  w().open_model();
  w().data_file = data;
  type_into(w().data_text, "edited data");
  // Save As of the model onto the data file.
  for (const std::string& target : {data, work_dir + "/sub/../d.dat", work_dir + "/./d_link.dat"}) {
    SCOPED_TRACE(target);
    tk()(w().editor_notebook, "select", w().model_frame);
    dialogs->save_answers = {target};
    w().save_current_buffer_as();
    ASSERT_EQ(dialogs->calls.back().kind, "error");
    EXPECT_EQ(dialogs->calls.back().title, "Save Error");
    EXPECT_NE(dialogs->calls.back().message.find("it is the data file of the other editor; nothing was written"),
              std::string::npos)
        << dialogs->calls.back().message;
    EXPECT_EQ(w().model_file, model);
  }
  // Save As of the data onto the model file.
  tk()(w().editor_notebook, "select", w().data_frame);
  dialogs->save_answers = {work_dir + "/m_link.mod"};
  w().save_current_buffer_as();
  EXPECT_NE(dialogs->calls.back().message.find("it is the model file of the other editor"), std::string::npos);
  EXPECT_EQ(w().data_file, data);
  // Export onto either file (with data that compile).
  type_into(w().data_text, "");
  for (const std::string& target : {work_dir + "/sub/../m.mod", work_dir + "/d_link.dat"}) {
    SCOPED_TRACE(target);
    dialogs->save_answers = {target};
    w().export_model();
    ASSERT_EQ(dialogs->calls.back().kind, "error");
    EXPECT_EQ(dialogs->calls.back().title, "Export model");
    EXPECT_NE(dialogs->calls.back().message.find("file of the editor; nothing was written"), std::string::npos)
        << dialogs->calls.back().message;
  }
  EXPECT_EQ(slurp(model), "dvar float+ x;\nmaximize x;\nsubject to { x <= 1; }\n");
  EXPECT_EQ(slurp(data), "data on disk\n");
  // A file of its own is written as ever.
  tk()(w().editor_notebook, "select", w().data_frame);
  dialogs->save_answers = {work_dir + "/other.dat"};
  w().save_current_buffer_as();
  EXPECT_EQ(slurp(work_dir + "/other.dat"), "");
}

TEST_F(FilesTest, EnsureSavedWritesScratchFilesOrTheEditorsFiles) {
  open();
  type_into(w().model_text, "model\n\n");
  const auto [m, d] = w()._ensure_model_data_saved();
  EXPECT_EQ(m, (fs::current_path() / "tmp" / "temp_model.mod").string());
  EXPECT_EQ(d, (fs::current_path() / "tmp" / "temp_data.dat").string());
  // The text as the editor shows it, its final line feeds included.
  EXPECT_EQ(slurp(*m), "model\n\n");
  EXPECT_EQ(slurp(*d), "");
  EXPECT_FALSE(w().model_file);
  w().model_file = work_dir + "/own.mod";
  w().data_file = "";
  const auto [m2, d2] = w()._ensure_model_data_saved();
  EXPECT_EQ(m2, work_dir + "/own.mod");
  EXPECT_EQ(slurp(work_dir + "/own.mod"), "model\n\n");
  EXPECT_EQ(d2, d);
  // "tmp" taken by a file: nothing is written, the box names the failure.
  fs::remove_all(work_dir + "/tmp");
  spit(work_dir + "/tmp", "");
  const auto [m3, d3] = w()._ensure_model_data_saved(work_dir + "/t.mod", work_dir + "/t.dat");
  EXPECT_FALSE(m3);
  EXPECT_FALSE(d3);
  EXPECT_FALSE(fs::exists(work_dir + "/t.mod"));
  EXPECT_EQ(dialogs->calls.back().title, "Save Error");
  EXPECT_EQ(dialogs->calls.back().message.rfind("Failed to write temp files: ", 0), 0u);
}

TEST_F(FilesTest, ExportWritesARunnableScriptWithoutItsLastLine) {
  open();
  w().set_var(w().solver, "scipy");
  dialogs->open_answers = {example("production.mod"), example("production.dat")};
  w().open_model();
  w().open_data();
  dialogs->save_answers = {work_dir + "/out.py"};
  w().export_model();
  EXPECT_EQ(dialogs->calls.back().kind, "save");
  EXPECT_EQ(dialogs->calls.back().message, "production_scipy.py");
  EXPECT_EQ(w().var(w().status_message_var), "Exported model to " + work_dir + "/out.py");
  const std::string script = slurp(work_dir + "/out.py");
  // The line that stores the record is gone; the rest runs on its own and solves.
  EXPECT_EQ(script.find("results_container['scipy_output']"), std::string::npos);
  EXPECT_NE(script.back(), '\n');
  spit(work_dir + "/run.py", "exec(open('out.py').read())\nprint(results['status'])\n");
  EXPECT_EQ(std::system(("cd " + work_dir + " && /usr/bin/python3 run.py > run.out 2>&1").c_str()), 0)
      << slurp(work_dir + "/run.out");
  EXPECT_NE(slurp(work_dir + "/run.out").find("OPTIMAL"), std::string::npos) << slurp(work_dir + "/run.out");
  EXPECT_EQ(w()._output_sessions.at(*w()._current_output_session_id), "Export model...\n");
}

TEST_F(FilesTest, ExportReportsEmptyModelsAndCompileFailures) {
  open();
  w().set_var(w().solver, "scipy");
  type_into(w().model_text, "  \n\n");
  w().export_model();
  EXPECT_EQ(dialogs->calls.back().kind, "warning");
  EXPECT_EQ(dialogs->calls.back().message, "Model editor is empty.");
  type_into(w().model_text, "dvar float+ x;\nmaximize y;\n");
  w().export_model();
  EXPECT_EQ(dialogs->calls.back().kind, "error");
  EXPECT_EQ(dialogs->calls.back().message.rfind("Export failed:\nSemanticError: ", 0), 0u);
  EXPECT_EQ(w().var(w().status_message_var).rfind("Error: Export failed: SemanticError: ", 0), 0u);
  EXPECT_NE(w()._output_sessions.at(*w()._current_output_session_id).find("\nExport failed:\nSemanticError"),
            std::string::npos);
}

TEST_F(FilesTest, ExportSuggestsANameFromTheModelFileStem) {
  open();
  w().set_var(w().solver, "scipy");
  type_into(w().model_text, "dvar float+ x;\nmaximize x;\nsubject to { x <= 1; }\n");
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "model_scipy.py"},
      {"/jobs/plant.mod", "plant_scipy.py"},
      {"/jobs/x.tar.mod", "x.tar_scipy.py"},
      {"/jobs/.mod", ".mod_scipy.py"},
      {"/jobs/noext", "noext_scipy.py"},
  };
  for (const auto& [file, name] : cases) {
    w().model_file = file;
    w().export_model();  // the dialog is cancelled
    EXPECT_EQ(dialogs->calls.back().message, name) << file.value_or("<none>");
  }
}

}  // namespace
}  // namespace tessel::workbench::testing
