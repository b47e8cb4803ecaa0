// The window shell under Xvfb: menus, shortcuts, status bar, help links, About, settings, closing.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tessel/tessel_workbench/find_replace.h"
#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

namespace fs = std::filesystem;

// One menu row as the tests compare it. A separator is the pair "---" and ""; accel is also empty
// for a row that shows no shortcut.
struct Entry {
  std::string label, accel;
};

// Walks the menu by Tk's numeric index, where "end" is the index of the last entry, so the loop
// includes it.
std::vector<Entry> entries(tk::Interp& t, const std::string& menu) {
  std::vector<Entry> out;
  const std::string end = t(menu, "index", "end");
  // Tk answers "none" for an empty menu; std::stoi would throw on that word, so it has to be
  // caught here.
  if (end == "none") return out;
  for (int i = 0; i <= std::stoi(end); ++i) {
    // A tear-off row has an index but no label. Skipping it means a position in the result can
    // differ from the Tk index that "invoke" takes.
    if (t(menu, "type", i) == "tearoff") continue;
    if (t(menu, "type", i) == "separator") {
      out.push_back({"---", ""});
      continue;
    }
    std::string accel;
    // Accelerators are read from command entries alone; a cascade, check or radio entry is listed
    // by its label.
    if (t(menu, "type", i) == "command") accel = t(menu, "entrycget", i, "-accelerator");
    out.push_back({t(menu, "entrycget", i, "-label"), accel});
  }
  return out;
}

// Flattens the rows so that one comparison covers text, order and count: {"Save", "Ctrl+S"}
// followed by a separator gives "Save[Ctrl+S]|---|".
std::string labels(const std::vector<Entry>& e) {
  std::string s;
  for (const auto& x : e) s += x.label + (x.accel.empty() ? "" : "[" + x.accel + "]") + "|";
  return s;
}

TEST_F(WorkbenchTest, MenusHoldTheirEntriesWithAccelerators) {
  open();
  EXPECT_EQ(tk()("wm", "title", "."), "Corvid");
  EXPECT_EQ(labels(entries(tk(), w().menubar)), "File|Edit|Solve|GenAI|Settings|Help|");
  EXPECT_EQ(labels(entries(tk(), ".menubar.file")),
            "New Model[Ctrl+N]|New Session|---|Open Model...|Open Data...|---|Save[Ctrl+S]|Save As...|"
            "Export model...|---|Exit|");
  EXPECT_EQ(labels(entries(tk(), ".menubar.edit")), "Undo[Ctrl+Z]|Redo[Shift+Ctrl+Z]|---|Find...[Ctrl+F]|Replace...|");
  EXPECT_EQ(labels(entries(tk(), w().run_menu)), "Solve Model[Ctrl+R]|Solver|");
  EXPECT_EQ(labels(entries(tk(), ".menubar.solve.solver")), "Gurobi|Scipy (HiGHS)|");
  EXPECT_EQ(labels(entries(tk(), ".menubar.settings.font")), "Small (10)|Medium (12)|Large (14)|Extra Large (16)|");
  EXPECT_EQ(labels(entries(tk(), ".menubar.settings.theme")), "Light (Flatly)|Dark (Darkly)|");
  EXPECT_EQ(labels(entries(tk(), ".menubar.help")), "User Guide|Examples|GitHub|---|About|");
  // Discovery fills the GenAI menu from the listings, on the event loop.
  ASSERT_TRUE(pump_until([&] { return !w()._genai_loading; }));
  // These rows follow from the default listings of open(): the second one is empty and gets no row
  // of its own, while the first starts with gpt-5, which becomes the model.
  EXPECT_EQ(labels(entries(tk(), w().genai_menu)), "OpenAI|Ollama|---|Method|Show GenAI Panel|---|Solve & Explain[Ctrl+E]|");
  EXPECT_EQ(*w().genai_provider, "openai");
  EXPECT_EQ(*w().genai_model, "gpt-5");
  // The three escaped bytes are the bullet U+2022 in UTF-8.
  EXPECT_EQ(w().var(w().status_genai_var), "GenAI: openai \xE2\x80\xA2 gpt-5 \xE2\x80\xA2 Tendril");
}

TEST_F(WorkbenchTest, MacOSGetsCommandLabelsAndCommandKeys) {
  // The platform is an option of the window, so the macOS branch can be tested under Xvfb on
  // another system.
  open(Options{.platform = "darwin"});
  EXPECT_EQ(labels(entries(tk(), ".menubar.edit")), "Undo[Cmd+Z]|Redo[Shift+Cmd+Z]|---|Find...[Cmd+F]|Replace...|");
  // "bind" with a tag and a sequence returns the registered script, and "" when there is none, so
  // no key needs to be pressed. The Control forms have to stay bound beside the Command ones.
  for (const std::string k : {"s", "n", "r", "g", "i", "e", "f"}) {
    EXPECT_NE(tk()("bind", "all", "<Command-" + k + ">"), "") << k;
    EXPECT_NE(tk()("bind", "all", "<Control-" + k + ">"), "") << k;
  }
  // Undo is bound on the editor itself, not on "all" like the letters above.
  EXPECT_NE(tk()("bind", w().model_text, "<Command-z>"), "");
  EXPECT_EQ(tk()("tk", "appname"), "Corvid");
}

TEST_F(WorkbenchTest, LinuxBindsNoCommandKeys) {
  open(Options{.platform = "linux"});
  EXPECT_EQ(tk()("bind", "all", "<Command-s>"), "");
  EXPECT_EQ(tk()("bind", w().model_text, "<Command-z>"), "");
}

TEST_F(WorkbenchTest, StatusBarStartsWithItsSixSegmentsAndFollowsTheSolverChoice) {
  open();
  std::vector<std::string> texts;
  // The labels hold no text of their own: each one names a Tcl variable, and the text is read
  // through that.
  for (const auto& l : w().status_bar_labels) texts.push_back(w().var(tk()(l, "cget", "-textvariable")));
  // The fifth text is compared with itself, which leaves its wording open while the list still
  // fixes the count at six. Reading it needs at least five labels.
  EXPECT_EQ(texts, (std::vector<std::string>{"Ready", "Syntax OK", "Ln 1, Col 0", "Solver: Gurobi", texts[4], ""}));
  // Indexes follow the order "Gurobi|Scipy (HiGHS)": 1 is SciPy and 0 is Gurobi.
  tk()(".menubar.solve.solver", "invoke", 1);
  EXPECT_EQ(w().var(w().status_solver_var), "Solver: SciPy");
  tk()(".menubar.solve.solver", "invoke", 0);
  EXPECT_EQ(w().var(w().status_solver_var), "Solver: Gurobi");
  // Setting exactly "" falls back to "Ready"; a single space is kept as it is, so a blank status
  // is still possible.
  w().status_var.set("");
  EXPECT_EQ(w().status_var.get(), "Ready");
  w().status_var.set(" ");
  EXPECT_EQ(w().status_var.get(), " ");
  EXPECT_TRUE(tk().exists(w().status_bar));
  // The bar is on screen at the default size, below the panes.
  EXPECT_EQ(tk()("winfo", "ismapped", w().status_bar), "1");
}

TEST_F(WorkbenchTest, ShortcutsReachTheirActionsAndEndTheKeyPress) {
  open();
  type_into(w().model_text, "dvar float x;\n");
  key(w().model_text, "<Control-n>");
  // A Tk text ends in a newline of its own; "end-1c" leaves it out, so an empty editor reads as
  // "".
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "");
  EXPECT_EQ(w().status_var.get(), "New model created. Ready.");
  EXPECT_EQ(tk()(w().output_text, "get", "1.0", "end-1c"), "New model created. Ready.\n");

  key(w().model_text, "<Control-f>");
  EXPECT_EQ(w()._find_dialogs.size(), 1u);
  key(w()._find_dialogs[0]->find_entry, "<Control-f>");  // also from inside the dialog
  EXPECT_EQ(w()._find_dialogs.size(), 2u);
  // Destroying a dialog can take it out of _find_dialogs, so the loop walks a copy; erasing from
  // the list being walked would invalidate its iterators.
  for (auto d : std::vector(w()._find_dialogs)) tk()("destroy", d->dlg);
  tk().update();
  EXPECT_TRUE(w()._find_dialogs.empty());

  key(w().model_text, "<Control-r>");
  EXPECT_EQ(w().status_var.get(), "Solving model...");
  // The solve is ended here so that it is not still the active operation when the next shortcuts
  // are tried.
  w().stop_model();
  key(w().model_text, "<Control-g>");
  EXPECT_EQ(tk()("focus"), w().genai_prompt_text);
  EXPECT_EQ(w().var(w().genai_panel_mode_var), "generate");
  key(w().model_text, "<Control-i>");
  EXPECT_EQ(w().var(w().genai_panel_mode_var), "ask");
  key(w().model_text, "<Control-s>");  // no model file yet: the save dialog (cancelled)
  ASSERT_FALSE(dialogs->calls.empty());
  EXPECT_EQ(dialogs->calls.back().kind, "save");
  EXPECT_EQ(dialogs->calls.back().title, ".mod");
  key(w().model_text, "<Control-e>");  // Solve & Explain: the editors saved, then a solve
  EXPECT_EQ(w().status_var.get(), "Solving model...");
  // The pointer is tested first: with no active operation the check fails instead of dereferencing
  // null.
  EXPECT_TRUE(w()._active_operation && w()._active_operation->explain_after_solve);
  w().stop_model();
  // The upper-case forms (Shift or Caps Lock) are not bound.
  w().status_var.set("x");
  // Tk tells the keysyms N and n apart. The marker "x" stays in the status bar if no action ran.
  key(w().model_text, "<Control-N>");
  EXPECT_EQ(w().status_var.get(), "x");
}

TEST_F(WorkbenchTest, ALongOperationRefusesNewModelAndFindWithANotice) {
  open();
  // Started by hand with no worker behind it, so it stays active until it is finished below. The
  // second argument, "Generate", is the name that the notices quote.
  auto op = w()._start_foreground_operation("genai-generate", "Generate", "Generate: ...", "Generating...");
  ASSERT_TRUE(op);
  EXPECT_EQ(tk()(w().model_text, "cget", "-state"), "disabled");
  key(w().output_text, "<Control-f>");
  EXPECT_TRUE(w()._find_dialogs.empty());
  ASSERT_FALSE(dialogs->calls.empty());
  EXPECT_EQ(dialogs->calls.back().title, "Find and Replace");
  EXPECT_EQ(dialogs->calls.back().message,
            "Generate is already running. Wait for it to finish before starting Find and Replace.");
  // Called directly, New Model reports the refusal in the status bar, whereas Find above reported
  // it in a dialog box.
  w().new_model();
  EXPECT_EQ(w().status_var.get(), "Generate is already running. Wait for it to finish before starting New Model.");
  // Finishing takes the same handle that the start returned, and it is what unlocks the editors.
  w()._finish_foreground_operation(op);
  EXPECT_EQ(tk()(w().model_text, "cget", "-state"), "normal");
}

TEST_F(WorkbenchTest, SolveEntrySwitchesBetweenRunAndStop) {
  open();
  w()._set_run_menu_running(true);
  // Repeated on purpose: the entry is already called "Stop Model" by now, and a second call must
  // leave it so.
  w()._set_run_menu_running(true);
  EXPECT_EQ(tk()(w().run_menu, "entrycget", 0, "-label"), "Stop Model");
  // While a model runs the entry shows no shortcut; switching back restores both label and
  // accelerator.
  EXPECT_EQ(tk()(w().run_menu, "entrycget", 0, "-accelerator"), "");
  w()._set_run_menu_running(false);
  EXPECT_EQ(tk()(w().run_menu, "entrycget", 0, "-label"), "Solve Model");
  EXPECT_EQ(tk()(w().run_menu, "entrycget", 0, "-accelerator"), "Ctrl+R");
  // Found by label, whatever precedes it; a near-miss label is not it.
  tk()(w().run_menu, "insert", 0, "separator");
  // The separator inserted at 0 pushes the entry from index 0 to 1, so a fixed index would now hit
  // the wrong row.
  EXPECT_EQ(w()._find_run_stop_menu_index(), 1);
  tk()(w().run_menu, "entryconfigure", 1, "-label", "Solve model");
  // "Solve model" differs from the real label in the case of one letter, and that is enough for no
  // match.
  EXPECT_EQ(w()._find_run_stop_menu_index(), std::nullopt);
}

TEST_F(WorkbenchTest, HelpLinksOpenTheBrowserAndAFailureShowsOneBox) {
  open();
  tk()(".menubar.help", "invoke", 0);
  ASSERT_EQ(dialogs->opened.size(), 1u);
  EXPECT_EQ(dialogs->opened[0], DEVOZO::USER_GUIDE_URL);
  EXPECT_NE(DEVOZO::USER_GUIDE_URL.find("/corvid/blob/main/docs/Tessel%20user%20guide.md"), std::string::npos);
  // From here on the fake throws an OSError before it records the address, so dialogs->opened does
  // not grow.
  dialogs->url_fails = true;
  w().status_var.set("before");
  // Index 2 is GitHub, after User Guide (0) and Examples (1).
  tk()(".menubar.help", "invoke", 2);
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].kind, "error");
  EXPECT_EQ(dialogs->calls[0].title, "Open URL");
  // The box ends with the name of the error type, not with the "[Errno 2] ..." text that the fake
  // throws.
  EXPECT_EQ(dialogs->calls[0].message, "Failed to open URL:\n" + DEVOZO::SITE_URL + "\n\nOSError");
  EXPECT_EQ(w().status_var.get(), "before");
}

TEST_F(WorkbenchTest, AboutNamesVersionAndYear) {
  open();
  // The separator takes index 3, which puts About at 4.
  tk()(".menubar.help", "invoke", 4);
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].title, "About Corvid");
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(dialogs->calls[0].message.rfind("Corvid 0.1.0\n", 0), 0u) << dialogs->calls[0].message;
  EXPECT_NE(dialogs->calls[0].message.find("\xC2\xA9 2026 "), std::string::npos);
}

TEST_F(WorkbenchTest, SettingsAreWrittenInTheirLayoutAndReadBack) {
  open();
  // Discovery is finished first, so its own choice of a model cannot arrive after the selection
  // made below.
  ASSERT_TRUE(pump_until([&] { return !w()._genai_loading; }));
  w()._on_select_genai_model("ollama", "llama3");
  w()._change_font_size(14);
  w().set_theme("darkly");
  // The whole text is compared, which also fixes the key order, the indent of four spaces and the
  // missing newline at the end.
  EXPECT_EQ(settings_text(),
            "{\n    \"theme\": \"darkly\",\n    \"font-size\": 14,\n    \"verbose-llm-logs\": false,\n"
            "    \"genai-selection\": \"ollama|llama3\",\n    \"genai-method\": \"tessel_generative\"\n}");
  // The new window shares config_dir with the old one, so what it shows comes from the file just
  // written.
  open();
  EXPECT_EQ(w().var(w().theme_var), "darkly");
  EXPECT_EQ(w().current_font_size, 14);
  EXPECT_EQ(w().var(w().font_size_var), "14");
  // Before discovery the stored model is merely wanted; the provider is checked after it, once the
  // listings have offered llama3.
  EXPECT_EQ(*w()._desired_genai_model, "llama3");
  ASSERT_TRUE(pump_until([&] { return !w()._genai_loading; }));
  EXPECT_EQ(*w().genai_provider, "ollama");
}

TEST_F(WorkbenchTest, SettingsFileCasesAtStart) {
  // One settings file and the state it must lead to; warning tells whether a load failure is
  // printed.
  struct Case {
    std::string file;
    std::string theme;
    int font;
    bool warning;
  };
  // Text that is not a JSON object (nothing, a byte order mark in front, an array, null) warns and
  // leaves the defaults flatly and 12. Odd values inside an object stay silent: "14" is read as
  // 14, true as 1, and "Darkly" is no known theme because case counts. A size need not be one of
  // the menu's, as 11 shows.
  const std::vector<Case> cases = {
      {"{}", "flatly", 12, false},
      {"", "flatly", 12, true},
      {"\xEF\xBB\xBF{}", "flatly", 12, true},
      {"[1]", "flatly", 12, true},
      {"null", "flatly", 12, true},
      {"{\"font-size\": \"14\", \"theme\": \"darkly\"}", "darkly", 14, false},
      {"{\"font-size\": 12.9, \"theme\": \"Darkly\"}", "flatly", 12, false},
      {"{\"font-size\": true}", "flatly", 1, false},
      // An unreadable size does not cost the user the stored theme.
      {"{\"font-size\": \"big\", \"theme\": \"darkly\"}", "darkly", 12, false},
      {"{\"font-size\": 11}", "flatly", 11, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(config_dir + "/corvid");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // open() reads it.
    std::ofstream(config_dir + "/corvid/settings.json", std::ios::binary) << c.file;
    ::testing::internal::CaptureStdout();
    // Settings are loaded while the window opens, so the capture has to be running already.
    open();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(w().var(w().theme_var), c.theme) << c.file;
    EXPECT_EQ(w().current_font_size, c.font) << c.file;
    EXPECT_EQ(out.find("Warning: failed to load settings: ") != std::string::npos, c.warning) << c.file << out;
  }
}

TEST_F(WorkbenchTest, StoredSelectionSurvivesASaveBeforeDiscoveryOffersIt) {
  fs::create_directories(config_dir + "/corvid");
  // A selection is stored as provider and model joined by "|". "extra" stands for a key the window
  // does not know.
  std::ofstream(config_dir + "/corvid/settings.json") << "{\"genai-selection\": \"google|gemini-x\", \"extra\": 1}";
  // A listings value that is present but empty keeps open() from filling in its defaults.
  open(Options{.listings = ModelListings{}});  // offline: no provider lists anything
  ASSERT_TRUE(pump_until([&] { return !w()._genai_loading; }));
  EXPECT_FALSE(w().genai_model);
  // Changing the font is what triggers a save here, at a moment when no model is selected.
  w()._change_font_size(16);
  const std::string text = settings_text();
  // The save must write the wanted selection, not the empty current one, or a start without a
  // network would lose the user's choice. Unknown keys are not carried over.
  EXPECT_NE(text.find("\"genai-selection\": \"google|gemini-x\""), std::string::npos) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(labels(entries(tk(), w().genai_menu)), "No models available|");
}

TEST_F(WorkbenchTest, AnUnwritableSettingsFileGivesOneWarningPerSave) {
  open();
  // A regular file stands where the path needs a folder, so opening anything beneath it fails
  // whatever the permissions are.
  std::ofstream(work_dir + "/not_a_folder") << "x";
  w()._config_path = work_dir + "/not_a_folder/settings.json";  // fails even for root
  ::testing::internal::CaptureStdout();
  w()._change_font_size(10);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Warning: failed to save settings: ", 0), 0u) << out;
  // The new size holds in the window although it could not be stored.
  EXPECT_EQ(w().current_font_size, 10);
}

TEST_F(WorkbenchTest, NonAsciiIsEscapedAndReadBack) {
  open();
  w()._on_select_genai_model("ollama", "mod\xC3\xA8le-\xF0\x9F\x98\x80");
  // Characters beyond U+FFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
  // ten bits, 0x3D, give d83d and its lower ten, 0x200, give de00.
  EXPECT_NE(settings_text().find("\"ollama|mod\\u00e8le-\\ud83d\\ude00\""), std::string::npos) << settings_text();
  // "x" is listed first, so picking the other name shows that the stored selection was matched and
  // not just the first model taken.
  open(Options{.listings = ModelListings{{}, {}, [] { return std::vector<std::string>{"x", "mod\xC3\xA8le-\xF0\x9F\x98\x80"}; }}});
  ASSERT_TRUE(pump_until([&] { return !w()._genai_loading; }));
  EXPECT_EQ(*w().genai_model, "mod\xC3\xA8le-\xF0\x9F\x98\x80");
}

TEST_F(WorkbenchTest, ClosingSavesAndEndsTheLoopAndLateTimersDoNothing) {
  open();
  type_into(w().model_text, "dvar float x;\n");  // a validating pass is now pending
  const std::string handler = tk()("wm", "protocol", ".", "WM_DELETE_WINDOW");
  ASSERT_NE(handler, "");
  // The typed text is in no file, so closing asks; the empty close_answers queue replies "discard"
  // and the close goes on.
  tk().eval(handler);  // what the window manager's close button runs
  EXPECT_TRUE(w()._shutting_down);
  // The Tk window is gone, but the fixture still owns the C++ object, which is why w() can be used
  // below.
  EXPECT_FALSE(tk().main_window_alive());
  EXPECT_NE(settings_text().find("\"theme\": \"flatly\""), std::string::npos);
  pump(900);  // the pending pass fires and does nothing
  w().mainloop();  // returns at once
}

TEST_F(WorkbenchTest, ClosingWithEditsInNoFileAndNoSnapshotAsksFirst) {
  // Counts the questions put since the last open(), which installs a fresh FakeDialogs; reading
  // dialogs at call time picks up the new one.
  auto asked = [&] {
    int n = 0;
    for (const auto& c : dialogs->calls) n += c.kind == "unsaved";
    return n;
  };
  // Nothing typed: no question.
  open();
  w()._on_close();
  EXPECT_EQ(asked(), 0);
  EXPECT_FALSE(tk().main_window_alive());
  // Typed text without a file: Cancel keeps the window and its text.
  open();
  type_into(w().model_text, "dvar float x;\n");
  dialogs->close_answers = {"cancel"};
  w()._on_close();
  ASSERT_EQ(asked(), 1);
  EXPECT_EQ(dialogs->calls.back().title, "Unsaved Changes");
  EXPECT_TRUE(tk().main_window_alive());
  EXPECT_FALSE(w()._shutting_down);
  // Save with the file dialog cancelled: still open. Save with a name: written, then closed.
  dialogs->close_answers = {"save", "save"};
  // The first "save" meets an empty save_answers queue, which counts as a cancelled file dialog,
  // so the close is called off. The second "save" stays queued for the next attempt.
  w()._on_close();
  EXPECT_TRUE(tk().main_window_alive());
  dialogs->save_answers = {work_dir + "/kept.mod"};
  w()._on_close();
  EXPECT_EQ(slurp(work_dir + "/kept.mod"), "dvar float x;\n");
  EXPECT_FALSE(tk().main_window_alive());
  // Edits that a file or a session snapshot holds close without a word.
  open();
  dialogs->open_answers = {work_dir + "/kept.mod"};
  w().open_model();
  // The data text belongs to no file; the snapshot below is what makes it count as kept.
  type_into(w().data_text, "n = 1;");
  w()._begin_new_output_session("Export model...");  // snapshots both editors
  w()._on_close();
  EXPECT_EQ(asked(), 0);
  EXPECT_FALSE(tk().main_window_alive());
  // An edit of an opened file: Discard closes and leaves the file as it was.
  open();
  dialogs->open_answers = {work_dir + "/kept.mod"};
  w().open_model();
  // Inserted without a key release, so the edit has to be noticed without one.
  tk()(w().model_text, "insert", "end", "// more");
  dialogs->close_answers = {"discard"};
  w()._on_close();
  EXPECT_EQ(asked(), 1);
  // The question has to say which editor holds the unsaved text.
  EXPECT_NE(dialogs->calls.back().message.find("model"), std::string::npos) << dialogs->calls.back().message;
  EXPECT_FALSE(tk().main_window_alive());
  EXPECT_EQ(slurp(work_dir + "/kept.mod"), "dvar float x;\n");
}

TEST_F(WorkbenchTest, AnUnreadableSettingsFileIsKeptAsideAndALinkIsWrittenThrough) {
  const std::string dir = config_dir + "/corvid";
  fs::create_directories(dir);
  // The object is cut off after the comma, so it does not parse, although a theme can be read in
  // it.
  std::ofstream(dir + "/settings.json", std::ios::binary) << "{\"theme\": \"darkly\",";
  ::testing::internal::CaptureStdout();
  open();
  // Closing writes the settings; the broken bytes must be set aside by then or they would be
  // overwritten.
  w()._on_close();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(dir + "/settings.json.corrupt"), "{\"theme\": \"darkly\",");
  // Nothing is salvaged from the broken file: the theme is the default, not darkly.
  EXPECT_NE(settings_text().find("\"theme\": \"flatly\""), std::string::npos);
  // A settings file that is a link stays one; its target gets the settings.
  fs::remove(dir + "/settings.json");
  std::ofstream(work_dir + "/shared-settings.json") << "{\"font-size\": 14}";
  fs::create_symlink(work_dir + "/shared-settings.json", dir + "/settings.json");
  open();
  EXPECT_EQ(w().current_font_size, 14);
  w()._change_font_size(16);
  // Renaming a new file over the path would have replaced the link itself, leaving the target at
  // its old size.
  EXPECT_TRUE(fs::is_symlink(dir + "/settings.json"));
  EXPECT_NE(slurp(work_dir + "/shared-settings.json").find("\"font-size\": 16"), std::string::npos);
}

TEST_F(WorkbenchTest, ExitInTheFileMenuClosesLikeTheWindowManager) {
  open();
  // Separators count too: they sit at 2, 5 and 9, so Exit is 10.
  tk()(".menubar.file", "invoke", 10);
  EXPECT_TRUE(w()._shutting_down);
  EXPECT_FALSE(tk().main_window_alive());
}

TEST_F(WorkbenchTest, SidePanelsShareOneWidth) {
  open();
  // Gives the panes time to be laid out before their width is set.
  pump(100);
  w()._sync_side_panel_width(350);
  tk().update();
  EXPECT_EQ(tk()("winfo", "width", w().genai_panel), "350");
  EXPECT_EQ(tk()("winfo", "width", w().genai_sessions_panel), "350");
  // Tk reports a width of 1 for a widget not yet laid out, so such a value must not replace the
  // shared width.
  w()._sync_side_panel_width(1);
  EXPECT_EQ(w()._side_panel_width, 350);
  w()._set_genai_panel_visible(false);
  // "panes" lists what the paned window manages; with the panel hidden, the editor frame is alone
  // in it.
  EXPECT_EQ(tk()(w().top_row_paned, "panes"), w().editor_frame);
  w()._set_genai_panel_visible(true);
  tk().update();
  EXPECT_EQ(tk()("winfo", "width", w().genai_panel), "350");
}

TEST_F(WorkbenchTest, OutputPaneIsReadOnlyAndOnePointSmaller) {
  open();
  EXPECT_EQ(tk()(w().output_text, "cget", "-state"), "disabled");
  // A Tk font description is a list of family, size and styles, so element 1 is the size: 11
  // beside the default 12.
  const auto font = tk().split_list(tk()(w().output_text, "cget", "-font"));
  EXPECT_EQ(font.at(1), "11");
  w()._begin_new_output_session("");
  // A disabled Tk text ignores inserts even from code, so appending has to enable it for a moment
  // and lock it again.
  w()._append_output("line one\n");
  EXPECT_EQ(tk()(w().output_text, "get", "1.0", "end-1c"), "line one\n");
  EXPECT_EQ(tk()(w().output_text, "cget", "-state"), "disabled");
}

}  // namespace
}  // namespace tessel::workbench::testing
