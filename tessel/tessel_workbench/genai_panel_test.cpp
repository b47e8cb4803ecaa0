// The assistant panel under Xvfb: modes and derived state, attachments and their menu, the GenAI
// menu after discovery (also through the real listings against a fake service on 127.0.0.1), the
// remembered model across a start that does not offer it, and the text dialogs.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "tessel/genai/fake_llm_server.h"
#include "tessel/genai/genai.h"
#include "tessel/genai/genai_test_support.h"
#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

// Drives the assistant panel through Tk itself: buttons and menu entries are invoked, the panel's
// handlers are called directly, and results are read back from widgets, Tk variables, the window's
// fields and the settings file. Tests that need certain models pass open() their own listing
// functions, then pump the event loop until discovery ends, because the model menus and the chosen
// model are not settled before that. Dialog answers are queued before the call that asks for them.
// Opening again within one test replaces the window but keeps the settings, which is how a later
// start is played out.
class PanelTest : public WorkbenchTest {
 protected:
  // Flattens a menu into its labels in display order. Separators have no -label option, so asking
  // for one would be a Tk error; they become "---" instead, which also lets tests check the
  // grouping.
  std::vector<std::string> menu_labels(const std::string& menu) {
    std::vector<std::string> out;
    const std::string last = tk()(menu, "index", "end");
    // An empty menu reports "none" rather than a number, and std::stoi would throw on it.
    if (last == "none") return out;
    for (int i = 0; i <= std::stoi(last); ++i) {
      const std::string type = tk()(menu, "type", i);
      out.push_back(type == "separator" ? "---" : tk()(menu, "entrycget", i, "-label"));
    }
    return out;
  }
  // Tk names no geometry manager for a widget taken out of the grid, so a hidden widget gives
  // false although it still exists.
  bool grid_managed(const std::string& widget) { return tk()("winfo", "manager", widget) == "grid"; }
  // Call this before open(), so that the window finds the file when it starts. The temporary
  // stream closes at the end of its statement, so the text is on disk when this returns.
  void write_settings(const std::string& json) {
    std::filesystem::create_directories(config_dir + "/corvid");
    std::ofstream(config_dir + "/corvid/settings.json") << json;
  }
  // Each function owns a copy of its names, so discovery can call it after the arguments here are
  // gone. An empty vector stands for a provider that offers nothing.
  ModelListings listings(std::vector<std::string> openai, std::vector<std::string> google,
                         std::vector<std::string> ollama) {
    return {[openai] { return openai; }, [google] { return google; }, [ollama] { return ollama; }};
  }
  Options with(ModelListings l) {
    Options o;
    o.listings = std::move(l);
    return o;
  }
  // Used as the condition for pump_until: menus, provider and model are worth checking only once
  // this is true.
  bool discovered() { return !w()._genai_loading; }
};

TEST_F(PanelTest, ModeDrivesTitleSubmitTextAttachOutputAndButtonStyles) {
  open();
  pump_until([&] { return discovered(); });
  EXPECT_FALSE(grid_managed(w().genai_attach_output_check));  // hidden at start, Generate mode
  EXPECT_FALSE(grid_managed(w().genai_pending_frame));         // the window opens without the pending bar
  struct Case {
    std::string mode, title, submit, generate_style, ask_style;
    bool attach_shown;
  };
  // The panel starts in Generate mode, so the first row is a real change. The third row repeats it
  // to show that the attach check returns after having been hidden by the second.
  const std::vector<Case> cases = {
      {"ask", "Ask about the current model and data", "Ask", "GenaiMode.TButton", "GenaiModeActive.TButton", true},
      {"generate", "Describe the optimization problem", "Generate", "GenaiModeActive.TButton", "GenaiMode.TButton", false},
      {"ask", "Ask about the current model and data", "Ask", "GenaiMode.TButton", "GenaiModeActive.TButton", true},
  };
  for (const Case& c : cases) {
    tk()(c.mode == "ask" ? w().genai_ask_mode_button : w().genai_generate_mode_button, "invoke");
    EXPECT_EQ(w().var(w().genai_panel_mode_var), c.mode);
    EXPECT_EQ(w().var(w().genai_prompt_title_var), c.title);
    EXPECT_EQ(w().var(w().genai_submit_label_var), c.submit);
    EXPECT_EQ(tk()(w().genai_generate_mode_button, "cget", "-style"), c.generate_style);
    EXPECT_EQ(tk()(w().genai_ask_mode_button, "cget", "-style"), c.ask_style);
    EXPECT_EQ(grid_managed(w().genai_attach_output_check), c.attach_shown);
  }
  // The check comes back in its own cell; a mode of another case is no mode.
  EXPECT_EQ(tk()("grid", "info", w().genai_attach_output_check).find("-row 2") != std::string::npos, true);
  // The loop ended in Ask mode. The setter leaves "ask" in place when given "Ask", whereas
  // _open_genai_panel falls back to "generate" for a name it does not know.
  w()._set_genai_panel_mode("Ask");
  EXPECT_EQ(w().var(w().genai_panel_mode_var), "ask");
  w()._open_genai_panel("other");
  EXPECT_EQ(w().var(w().genai_panel_mode_var), "generate");

  // The GenAI menu's check hides and shows the pane; the prompt keeps its text meanwhile.
  tk()(w().genai_prompt_text, "insert", "1.0", "kept");
  // The paned window lists the path names of the panes it manages, so a hidden panel is missing
  // from this string even though the widget and its text live on.
  auto panes = [&] { return tk()(w().top_row_paned, "panes"); };
  tk()(w().genai_menu, "invoke", "Show GenAI Panel");
  EXPECT_EQ(panes().find(w().genai_panel), std::string::npos);
  EXPECT_EQ(w().var(w().show_genai_panel_var), "0");
  tk()(w().genai_menu, "invoke", "Show GenAI Panel");
  EXPECT_NE(panes().find(w().genai_panel), std::string::npos);
  EXPECT_EQ(tk()(w().genai_prompt_text, "get", "1.0", "end-1c"), "kept");

  // The mode row gives up the prompt scrollbar's width at its right end.
  w()._sync_genai_mode_width();
  const std::string bar = w().vbar.at(w().genai_prompt_text);
  // A widget that has not been laid out reports a width of 1, so the requested width is taken when
  // it is larger.
  const int sb = std::max(std::stoi(tk()("winfo", "reqwidth", bar)), std::stoi(tk()("winfo", "width", bar)));
  EXPECT_NE(tk()("grid", "info", w().genai_mode_frame).find("-padx {0 " + std::to_string(sb) + "}"), std::string::npos)
      << tk()("grid", "info", w().genai_mode_frame);
  const int width = std::stoi(tk()("winfo", "width", w().genai_prompt_text));
  // The middle column is 4 or 5 pixels wide so that the rest of the row is an even number. A width
  // of 300 leaves 296 with a gap of 4; a width of 301 would leave 297, so the gap becomes 5 and
  // leaves 296 again.
  EXPECT_EQ(tk()("grid", "columnconfigure", w().genai_mode_frame, 1, "-minsize"), (width - 4) % 2 ? "5" : "4");
}

TEST_F(PanelTest, AttachmentsKeepOrderWithoutDuplicatesAndSummaryFollows) {
  open();
  // One answer for each of the three calls to come. The second holds a path already attached, a
  // new file that shares the name x.png, and an empty path; the third is a cancelled dialog.
  dialogs->open_many_answers = {{"/a/x.png", "/b/y.png"}, {"/b/y.png", "/c/x.png", ""}, {}};
  w()._genai_add_images();
  w()._genai_add_images();
  // Duplicates are judged by full path, so /a/x.png and /c/x.png both stay while the second
  // /b/y.png and the empty path are dropped.
  EXPECT_EQ(w()._genai_attachment_paths, (std::vector<std::string>{"/a/x.png", "/b/y.png", "/c/x.png"}));
  EXPECT_EQ(tk().split_list(tk()(w().genai_attachment_listbox, "get", 0, "end")),
            (std::vector<std::string>{"x.png", "y.png", "x.png"}));
  EXPECT_EQ(w().var(w().genai_attachment_summary_var), "3 images attached");
  EXPECT_EQ(dialogs->calls.back().title, "Attach images");
  EXPECT_EQ(dialogs->filetypes_seen.back().front().second, "*.png *.jpg *.jpeg *.webp *.bmp *.gif *.tif *.tiff");
  w()._genai_add_images();  // cancelled: nothing changes
  EXPECT_EQ(w()._genai_attachment_paths.size(), 3u);

  w()._genai_remove_selected_image();  // no row selected: nothing removed
  EXPECT_EQ(w()._genai_attachment_paths.size(), 3u);
  // Row 1 is /b/y.png: listbox rows and _genai_attachment_paths share the same indexes, which is
  // what lets a selected row name the path to remove.
  tk()(w().genai_attachment_listbox, "selection", "set", 1);
  w()._genai_remove_selected_image();
  EXPECT_EQ(w()._genai_attachment_paths, (std::vector<std::string>{"/a/x.png", "/c/x.png"}));
  // /c/x.png has moved up to row 1, but it does not inherit the selection; otherwise pressing
  // remove again would take an image the user never picked.
  EXPECT_EQ(tk()(w().genai_attachment_listbox, "curselection"), "");
  w()._genai_remove_selected_image();
  // The path vector is the source and the listbox and summary are derived from it, so a direct
  // change shows only after the refresh.
  w()._genai_attachment_paths.resize(1);
  w()._refresh_genai_attachment_list();
  EXPECT_EQ(w().var(w().genai_attachment_summary_var), "1 image attached");
  w()._genai_clear_images();
  EXPECT_EQ(w().var(w().genai_attachment_summary_var), "No images attached");
  EXPECT_EQ(tk()(w().genai_attachment_listbox, "size"), "0");
}

TEST_F(PanelTest, RightClickSelectsOnlyARowUnderThePointer) {
  open();
  tk()("wm", "geometry", ".", "1150x700");
  dialogs->open_many_answers = {{"/a/first.png", "/a/second.png"}};
  w()._genai_add_images();
  // Tk gives a bounding box only for a row that is visible on screen, so the listbox has to be
  // mapped and laid out before the box is asked for.
  pump_until([&] { return tk()("winfo", "viewable", w().genai_attachment_listbox) == "1"; });
  tk().update();
  const auto box = tk().split_list(tk()(w().genai_attachment_listbox, "bbox", 1));
  ASSERT_EQ(box.size(), 4u);
  // The box is x, y, width, height in listbox coordinates; one pixel in from its corner is surely
  // inside the row's text.
  const int x = std::stoi(box[0]) + 1, y = std::stoi(box[1]) + 1;
  auto state = [&](const std::string& label) { return tk()(w().genai_attachment_menu, "entrycget", label, "-state"); };
  // A posted menu can hold the grab and keep input from the rest of the window, so it is taken
  // down and the grab released before anything is checked.
  auto unpost = [&] {
    tk()(w().genai_attachment_menu, "unpost");
    tk()("grab", "release", w().genai_attachment_menu);
    tk().update();
  };
  w()._on_genai_attachment_right_click(x, y, 10, 10);
  unpost();
  EXPECT_EQ(tk()(w().genai_attachment_listbox, "curselection"), "1");
  EXPECT_EQ(state("Remove selected"), "normal");
  EXPECT_EQ(state("Clear all"), "normal");
  // Right of the short file name, on the same row: a miss that clears the earlier selection.
  w()._on_genai_attachment_right_click(x + 250, y, 10, 10);
  unpost();
  EXPECT_EQ(tk()(w().genai_attachment_listbox, "curselection"), "");
  EXPECT_EQ(state("Remove selected"), "disabled");
  w()._genai_clear_images();
  w()._on_genai_attachment_right_click(x, y, 10, 10);
  unpost();
  EXPECT_EQ(state("Clear all"), "disabled");
}

TEST_F(PanelTest, DiscoveryFillsSortedCascadesAndPicksTheFirstListedModel) {
  // Three cases in one setup: names out of order, a provider with no models, and a provider with
  // one. The provider without models gets no cascade in the menu.
  open(with(listings({"gpt-5", "Beta", "alpha"}, {}, {"llama3"})));
  ASSERT_TRUE(pump_until([&] { return discovered(); }));
  EXPECT_EQ(menu_labels(w().genai_menu), (std::vector<std::string>{"OpenAI", "Ollama", "---", "Method",
                                                                   "Show GenAI Panel", "---", "Solve & Explain"}));
  // The sort is by character code, so the capital in "Beta" puts it ahead of "alpha".
  EXPECT_EQ(menu_labels(w().genai_menu + ".openai"), (std::vector<std::string>{"Beta", "alpha", "gpt-5"}));
  EXPECT_EQ(menu_labels(w().genai_menu + ".method").size(), 7u);
  // The first name in the listing's own order, not the first of the sorted cascade.
  EXPECT_EQ(w().genai_provider.value_or(""), "openai");
  EXPECT_EQ(w().genai_model.value_or(""), "gpt-5");
  EXPECT_EQ(w().var(w().genai_selection_var), "openai|gpt-5");
  // No save is asked for here: the automatic pick writes itself to the settings when none was
  // remembered.
  EXPECT_NE(settings_text().find("\"genai-selection\": \"openai|gpt-5\""), std::string::npos);
  EXPECT_EQ(w().var(w().status_genai_var), "GenAI: openai \xE2\x80\xA2 gpt-5 \xE2\x80\xA2 Tendril");

  // Picking an entry records the pair; picking a method records the key.
  tk()(w().genai_menu + ".ollama", "invoke", 0);
  EXPECT_EQ(w().genai_model.value_or(""), "llama3");
  EXPECT_NE(settings_text().find("\"genai-selection\": \"ollama|llama3\""), std::string::npos);
  // Menu indexes start at 0, so this is the third method. The status line shows its label while
  // the variable and the settings hold its key.
  tk()(w().genai_menu + ".method", "invoke", 2);
  EXPECT_EQ(w().var(w().genai_method_var), "tessel_chain_of_thought");
  EXPECT_EQ(w().var(w().status_genai_var), "GenAI: ollama \xE2\x80\xA2 llama3 \xE2\x80\xA2 Chain of Thought");
  EXPECT_NE(settings_text().find("\"genai-method\": \"tessel_chain_of_thought\""), std::string::npos);
}

TEST_F(PanelTest, NoModelsAnywhereSaysSoAndTheRestWorks) {
  open(with(listings({}, {}, {})));
  ASSERT_TRUE(pump_until([&] { return discovered(); }));
  // With nothing to offer, the placeholder replaces the whole menu, including the method and panel
  // entries, and the menu bar entry is disabled too.
  EXPECT_EQ(menu_labels(w().genai_menu), (std::vector<std::string>{"No models available"}));
  EXPECT_EQ(tk()(w().genai_menu, "entrycget", 0, "-state"), "disabled");
  EXPECT_EQ(tk()(w().menubar, "entrycget", "GenAI", "-state"), "disabled");
  w()._submit_genai_request();
  ASSERT_FALSE(dialogs->calls.empty());
  EXPECT_EQ(dialogs->calls.back().kind, "warning");
  EXPECT_EQ(dialogs->calls.back().message, "No GenAI model selected.");
}

TEST_F(PanelTest, ARememberedModelMissingAtOneStartIsKeptForTheNext) {
  write_settings(R"({"genai-selection": "ollama|llama3.1", "genai-method": "tessel_loxa"})");
  open(with(listings({"gpt-5"}, {}, {})));  // Ollama not running at this start
  ASSERT_TRUE(pump_until([&] { return discovered(); }));
  EXPECT_EQ(w().genai_model.value_or(""), "gpt-5");  // usable now
  // The window is now using gpt-5 as a fallback. Saving must write the remembered pair rather than
  // the one in use, or a single start without Ollama would lose the user's choice.
  w()._save_settings();
  EXPECT_NE(settings_text().find("\"genai-selection\": \"ollama|llama3.1\""), std::string::npos) << settings_text();

  open(with(listings({"gpt-5"}, {}, {"llama3.1"})));  // next start: offered again
  ASSERT_TRUE(pump_until([&] { return discovered(); }));
  EXPECT_EQ(w().genai_provider.value_or(""), "ollama");
  EXPECT_EQ(w().genai_model.value_or(""), "llama3.1");
  EXPECT_EQ(w().var(w().genai_method_var), "tessel_loxa");

  // A choice the user makes at a start without the remembered model replaces it.
  open(with(listings({"gpt-5", "gpt-4o"}, {}, {})));
  ASSERT_TRUE(pump_until([&] { return discovered(); }));
  // The cascade is sorted, so entry 0 is gpt-4o, while the automatic pick would be gpt-5, the
  // first in the listing. Finding gpt-4o in the settings therefore proves that the user's choice
  // was stored.
  tk()(w().genai_menu + ".openai", "invoke", 0);
  EXPECT_NE(settings_text().find("\"genai-selection\": \"openai|gpt-4o\""), std::string::npos);
}

TEST_F(PanelTest, DiscoveryNeverBlocksTheWindowAndAClosedWindowDropsItsResult) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Atomic because the listing raises it away from the thread that pumps the event loop and reads
  // it.
  std::atomic<int> finished{0};
  // Holds discovery open until the test sets release. It refers to the test's local variables, so
  // every call must have left it before the test returns. Waiting with a predicate also covers a
  // notify that comes before the wait begins.
  auto blocked = [&] {
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return release; });
    }
    ++finished;
    return std::vector<std::string>{"gpt-5"};
  };
  open(with({blocked, {}, {}}));
  // The window is up and working while the listing waits.
  EXPECT_EQ(menu_labels(w().genai_menu), (std::vector<std::string>{"Loading models..."}));
  // While loading, the menu can be opened to show its placeholder; it is disabled only when
  // discovery finds no models.
  EXPECT_EQ(tk()(w().menubar, "entrycget", "GenAI", "-state"), "normal");
  // The first listing is still waiting at this point, so this call comes in the middle of a
  // running discovery.
  w()._build_genai_model_menus_async();  // one discovery at a time
  type_into(w().model_text, "dvar float+ x;\n");
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "dvar float+ x;\n");
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(pump_until([&] { return discovered(); }));
  EXPECT_EQ(w().genai_model.value_or(""), "gpt-5");

  // A second window whose discovery ends after it is gone: nothing happens to the next one.
  {
    std::lock_guard<std::mutex> lock(m);
    // The first listing has already returned, so lowering the flag holds back only the next
    // window's discovery.
    release = false;
  }
  open(with({blocked, {}, {}}));
  // Replaces the window while its listing is still waiting, so that result arrives with a
  // different window in place.
  open(with(listings({}, {}, {"llama3"})));
  ASSERT_TRUE(pump_until([&] { return discovered(); }));
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  // Two blocked listings were started, one for each window that was given them. This also makes
  // sure the second has passed its wait before the mutex and condition variable go out of scope.
  ASSERT_TRUE(pump_until([&] { return finished == 2; }));
  // The count goes up just before the listing returns, so the late result may still be on its way;
  // this gives it time to reach the event loop and do harm if it could.
  pump(50);
  EXPECT_EQ(w().genai_model.value_or(""), "llama3");
}

TEST_F(PanelTest, RealListingsAgainstAFakeOpenAIServiceFillTheMenu) {
  genai::testing::FakeLLMService openai("openai", {"unused"}, {"gpt-5", "gpt-4o-mini"});
  // Keeps the real listing functions away from whatever keys and hosts the machine running the
  // test has set. Declared after the service, so the environment is restored before the service
  // goes away.
  genai::testing::ScopedEnv env({{"OPENAI_BASE_URL", openai.base_url()},
                                 {"OPENAI_API_KEY", genai::testing::kOpenAIKey},
                                 {"GEMINI_API_KEY", std::nullopt},
                                 {"OLLAMA_HOST", "http://127.0.0.1:9"}});
  ModelListings real{[] { return genai::list_openai_models(); }, [] { return genai::list_gemini_models(); },
                     [] { return genai::list_ollama_models(); }};
  open(with(real));
  // Real requests are made here, so the wait is given its own limit.
  ASSERT_TRUE(pump_until([&] { return discovered(); }, 20000));
  EXPECT_EQ(menu_labels(w().genai_menu).front(), "OpenAI");
  // The service offers gpt-5 first; the cascade sorts the names whatever order they arrive in.
  EXPECT_EQ(menu_labels(w().genai_menu + ".openai"), (std::vector<std::string>{"gpt-4o-mini", "gpt-5"}));
  EXPECT_TRUE(w().genai_provider.has_value());
}

// Dialogs are answered by scripts the event loop runs while the dialog waits.
TEST_F(PanelTest, TextDialogsReturnWhatTheUserConfirmed) {
  open();
  // Must be called before the dialog is opened: the _ask_ functions return only when the dialog
  // ends, so the script has to be waiting in the event loop already.
  auto later = [&](std::function<void()> fn) { tk().after(50, std::move(fn)); };
  // Dialogs are direct children of the main window and are found by the start of their path, so
  // the rest of the name does not matter. Returns an empty string when none is open.
  auto dialog = [&](const std::string& prefix) {
    for (const std::string& c : tk().split_list(tk()("winfo", "children", ".")))
      if (c.rfind(prefix, 0) == 0) return c;
    return std::string();
  };
  // One line: OK returns the text as typed, Escape and a closed window return nothing.
  later([&] {
    const std::string d = dialog(".short_text");
    // The entry's text lives in a global Tk variable named after the dialog without its leading
    // dot, so a dialog .short_text uses ::short_text_value.
    tk()("set", "::" + d.substr(1) + "_value", "  New label ");
    tk()(d + ".frm.btns.ok", "invoke");
  });
  EXPECT_EQ(w()._ask_short_text("Change label", "Enter a short label (max 50 characters):", "old"),
            std::optional<std::string>("  New label "));
  // The key bindings sit on the dialog window; their scripts are run as Tk would run them.
  auto press = [&](const std::string& d, const std::string& seq) { tk().eval(tk()("bind", d, seq)); };
  later([&] { press(dialog(".short_text"), "<Escape>"); });
  EXPECT_EQ(w()._ask_short_text("T", "P", "x"), std::nullopt);
  later([&] { tk()("destroy", dialog(".short_text")); });
  EXPECT_EQ(w()._ask_short_text("T", "P", "x"), std::nullopt);
  later([&] { press(dialog(".short_text"), "<Return>"); });
  EXPECT_EQ(w()._ask_short_text("T", "P", "kept"), std::optional<std::string>("kept"));

  // Several lines: trailing blanks go, leading and inner ones stay.
  later([&] {
    const std::string d = dialog(".multiline");
    // Added to the initial "\nfirst", this ends in an empty line and one of blanks and a tab. The
    // trailing run is cut back to "second", while the leading newline and the two spaces before
    // "second" survive.
    tk()(d + ".frm.st.text", "insert", "end", "\n  second\n\n  \t\n");
    press(d, "<Control-Return>");
  });
  EXPECT_EQ(w()._ask_multiline("T", "P", "\nfirst"), std::optional<std::string>("\nfirst\n  second"));

  // A prompt with images: a mapping once an image is attached, the text alone otherwise.
  dialogs->open_many_answers = {{"/p/a.png", "/p/a.png", "/p/b.png"}};
  later([&] {
    const std::string d = dialog(".prompt_images");
    // Entry 0 of the context menu adds images. The scripted answer names a.png twice, so three
    // paths give two images.
    tk()(d + ".ctx", "invoke", 0);
    tk()(d + ".frm.btns.ok", "invoke");
  });
  const Value got = w()._ask_prompt_with_images("T", "P", "describe  ");
  ASSERT_TRUE(got.is_dict());
  EXPECT_EQ(got.get("text"), Value("describe"));
  EXPECT_EQ(got.get("images").size(), 2u);
  later([&] { tk()(dialog(".prompt_images") + ".frm.btns.ok", "invoke"); });
  // Confirming an empty prompt gives an empty text, which callers can tell from the none that
  // Escape gives.
  EXPECT_EQ(w()._ask_prompt_with_images("T", "P", ""), Value(""));
  later([&] { press(dialog(".prompt_images"), "<Escape>"); });
  EXPECT_TRUE(w()._ask_prompt_with_images("T", "P", "x").is_none());
}

}  // namespace
}  // namespace tessel::workbench::testing
