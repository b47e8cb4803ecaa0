// Themes and font sizes read back from the widgets; scrollbars, the Find and Replace window, disabled
// buttons and the status fields in both themes; the icon and the macOS steps.
#include <tuple>

#include "tessel/tessel_workbench/find_replace.h"
#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

TEST_F(WorkbenchTest, TheThemeMenuSwitchesWhenTheLoopIsIdleAndRecoloursTheWindow) {
  open();
  EXPECT_EQ(tk()("ttk::style", "theme", "use"), "flatly");
  EXPECT_EQ(tk()(w().model_text, "cget", "-bg"), "#ffffff");
  tk()(".menubar.settings.theme", "invoke", 1);
  EXPECT_EQ(tk()(w().model_text, "cget", "-bg"), "#ffffff");  // not yet: deferred to idle
  tk().update();
  EXPECT_EQ(w().var(w().theme_var), "darkly");
  EXPECT_EQ(tk()("ttk::style", "theme", "use"), "darkly");
  EXPECT_EQ(tk()(w().model_text, "cget", "-bg"), "#2b3035");
  EXPECT_EQ(tk()(w().model_text, "cget", "-insertbackground"), "#e9ecef");
  EXPECT_EQ(tk()(w().output_text, "cget", "-bg"), "#212529");
  EXPECT_EQ(tk()(w().top_row_paned, "cget", "-bg"), "#212529");
  EXPECT_EQ(tk()(w().model_text, "tag", "cget", "ERROR", "-foreground"), "white");
  EXPECT_EQ(tk()(w().model_text, "tag", "cget", "ERROR", "-background"), "#e06c75");
  EXPECT_EQ(tk()(w().model_text, "tag", "cget", "NUMBER", "-foreground"), "#d19a66");  // token colours stay
  EXPECT_EQ(tk()("ttk::style", "lookup", "StatusBar.TLabel", "-foreground"), "#cfd6dd");
  EXPECT_EQ(tk()("ttk::style", "lookup", "StatusBarMeta.TLabel", "-foreground"), "#8f9aa3");
  EXPECT_EQ(tk()(w().editor_notebook, "cget", "-style"), "TNotebook");
  EXPECT_NE(settings_text().find("\"theme\": \"darkly\""), std::string::npos);
  // Dark then light before the loop is idle: both run, in order, and light stays.
  tk()(".menubar.settings.theme", "invoke", 1);
  tk()(".menubar.settings.theme", "invoke", 0);
  tk().update();
  EXPECT_EQ(tk()(w().model_text, "cget", "-bg"), "#ffffff");
  EXPECT_EQ(tk()(w().model_text, "tag", "cget", "ERROR", "-foreground"), "black");
  // Only the two exact names switch.
  w().set_theme("Darkly");
  w().set_theme("");
  EXPECT_EQ(w().var(w().theme_var), "flatly");
}

TEST_F(WorkbenchTest, FontSizesReachEditorsOutputPromptAndComments) {
  open();
  struct Case {
    int index, size, output;
  };
  for (const auto& c : {Case{2, 14, 13}, Case{0, 10, 10}, Case{3, 16, 15}}) {
    tk()(".menubar.settings.font", "invoke", c.index);
    auto size_of = [&](const std::string& w, const std::string& tag = "") {
      const std::string f = tag.empty() ? tk()(w, "cget", "-font") : tk()(w, "tag", "cget", tag, "-font");
      return tk().split_list(f).at(1);
    };
    EXPECT_EQ(size_of(w().model_text), std::to_string(c.size));
    EXPECT_EQ(size_of(w().data_text), std::to_string(c.size));
    EXPECT_EQ(size_of(w().genai_prompt_text), std::to_string(c.size));
    EXPECT_EQ(size_of(w().output_text), std::to_string(c.output));
    EXPECT_EQ(size_of(w().model_text, "COMMENT"), std::to_string(c.size));
    EXPECT_EQ(w().var(w().font_size_var), std::to_string(c.size));
    EXPECT_NE(settings_text().find("\"font-size\": " + std::to_string(c.size)), std::string::npos);
  }
  EXPECT_EQ(tk().split_list(tk()(w().model_text, "cget", "-font")).at(0), w().editor_font_family);
}

TEST_F(WorkbenchTest, TextScrollbarsAreThemedAndButtonsLoseTheirFocusRing) {
  open();
  for (const std::string& t : {w().model_text, w().data_text, w().output_text, w().genai_prompt_text}) {
    EXPECT_EQ(tk()("winfo", "class", w().vbar[t]), "TScrollbar") << t;
    // The prompt's view goes to its auto-hide binding instead (which moves the slider too).
    if (t != w().genai_prompt_text) {
      EXPECT_EQ(tk()(t, "cget", "-yscrollcommand"), w().vbar[t] + " set");
    }
  }
  w()._replace_scrolled_text_vbar(w().model_text);  // a second call changes nothing
  EXPECT_EQ(tk()("winfo", "class", w().vbar[w().model_text]), "TScrollbar");
  const std::string layout = tk()("ttk::style", "layout", "TButton");
  EXPECT_EQ(layout.find("focus"), std::string::npos) << layout;
  EXPECT_NE(layout.find("Button.label"), std::string::npos) << layout;
}

TEST_F(WorkbenchTest, TheAttachmentListTakesTheThemeColours) {
  open();
  const std::string list = w().genai_attachment_listbox;
  for (const auto& [theme, bg, fg, select] :
       {std::tuple{"darkly", "#2b3035", "#e9ecef", "#334155"}, std::tuple{"flatly", "#ffffff", "#212529", "#cfe0ff"}}) {
    w().set_theme(theme);
    EXPECT_EQ(tk()(list, "cget", "-bg"), bg) << theme;
    EXPECT_EQ(tk()(list, "cget", "-fg"), fg) << theme;
    EXPECT_EQ(tk()(list, "cget", "-selectbackground"), select) << theme;
    EXPECT_EQ(tk()(list, "cget", "-selectforeground"), fg) << theme;
    EXPECT_EQ(tk()(list, "cget", "-relief"), "flat") << theme;
    EXPECT_EQ(tk()(list, "cget", "-bd"), "0") << theme;
    EXPECT_EQ(tk()(list, "cget", "-highlightthickness"), "0") << theme;
  }
}

// In either theme the Find and Replace window has the background of its themed widgets, a
// found match is dark text on its pale colour, and a disabled button is drawn unlike an enabled
// one (Ask while a solve runs).
TEST_F(WorkbenchTest, TheFindDialogAMatchAndADisabledButtonFollowTheTheme) {
  open();
  tk()(w().model_text, "insert", "1.0", "dvar float+ x;\nmaximize x;\nsubject to { x <= 4; }\n");
  const auto dialog = w()._open_find_replace_dialog();
  ASSERT_TRUE(dialog);
  tk().set_var(dialog->fg_var, "x");
  dialog->_find_next();
  for (const auto& [theme, match_fg] : {std::pair{"darkly", "#212529"}, std::pair{"flatly", ""}}) {
    w().set_theme(theme);
    const std::string widget_bg = tk()("ttk::style", "lookup", "TLabel", "-background");
    EXPECT_EQ(tk()(dialog->dlg, "cget", "-background"), widget_bg) << theme;
    EXPECT_EQ(tk()(w().model_text, "tag", "cget", "find_match", "-foreground"), match_fg) << theme;
    dialog->_find_next();  // a match found in this theme
    EXPECT_EQ(tk()(w().model_text, "tag", "cget", "find_match", "-foreground"), match_fg) << theme;
    EXPECT_EQ(tk()(w().model_text, "tag", "cget", "find_match", "-background"), "#ffe58f") << theme;
    for (const char* option : {"-background", "-foreground"})
      EXPECT_NE(tk()("ttk::style", "lookup", "TButton", option, "disabled"), tk()("ttk::style", "lookup", "TButton", option))
          << theme << option;
  }
  tk()(dialog->dlg + ".buttons.b4", "invoke");  // Close
  const auto op = w()._start_foreground_operation("solve", "Solve Model", "Solving...", "Running...");
  ASSERT_TRUE(op);
  EXPECT_EQ(tk()(w().genai_submit_button, "instate", "disabled"), "1");
  w()._finish_foreground_operation(op);
  EXPECT_EQ(tk()(w().genai_submit_button, "instate", "disabled"), "0");
}

// A syntax message longer than the room in the status bar is shown cut with an ellipsis: the
// fields after it stay whole inside the window, and the message itself is kept.
TEST_F(WorkbenchTest, ALongSyntaxMessageIsCutSoTheOtherStatusFieldsStay) {
  open();
  tk()("wm", "geometry", ".", "900x600");
  pump_until([&] { return tk()("winfo", "width", ".") == "900"; });
  const std::string syntax_label = w().status_bar_labels.at(1);
  const std::string shown_var = tk()(syntax_label, "cget", "-textvariable");
  std::string message = "Parser Error on line 3: ";
  for (int i = 0; i < 40; ++i) message += "unexpected token near \xE2\x80\xA2 ";
  w().set_var(w().status_syntax_var, message);
  tk().update();
  const std::string shown = w().var(shown_var);
  EXPECT_EQ(w().var(w().status_syntax_var), message);
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown.substr(shown.size() - 3), "\xE2\x80\xA6");
  EXPECT_EQ(message.rfind(shown.substr(0, shown.size() - 3), 0), 0u) << shown;
  const int bar_width = std::stoi(tk()("winfo", "width", w().status_bar));
  for (size_t i = 2; i < w().status_bar_labels.size(); ++i) {
    const std::string& l = w().status_bar_labels[i];
    EXPECT_LE(std::stoi(tk()("winfo", "x", l)) + std::stoi(tk()("winfo", "width", l)), bar_width) << w().var(tk()(l, "cget", "-textvariable"));
    EXPECT_GE(std::stoi(tk()("winfo", "width", l)), std::stoi(tk()("winfo", "reqwidth", l))) << l;
  }
  // A short message again: shown whole.
  w().set_var(w().status_syntax_var, "Syntax OK");
  tk().update();
  EXPECT_EQ(w().var(shown_var), "Syntax OK");
}

TEST_F(WorkbenchTest, ThePromptScrollbarShowsOnlyWhileItsTextDoesNotFit) {
  open();
  const std::string prompt = w().genai_prompt_text, bar = w().vbar[prompt];
  auto shown = [&] { return tk()("winfo", "manager", bar) == "pack"; };
  ASSERT_TRUE(pump_until([&] { return !shown(); })) << "the empty prompt keeps its scrollbar";
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += "line " + std::to_string(i) + "\n";
  tk()(prompt, "insert", "end", lines);
  ASSERT_TRUE(pump_until(shown));
  const std::string info = tk()("pack", "info", bar);
  EXPECT_NE(info.find("-side right"), std::string::npos) << info;
  EXPECT_NE(info.find("-fill y"), std::string::npos) << info;
  // The slider follows the view, also while the scrollbar is shown.
  tk()(prompt, "yview", "moveto", "1.0");
  tk().update();
  EXPECT_EQ(tk().split_list(tk()(bar, "get")).back(), "1.0");
  tk()(prompt, "delete", "1.0", "end");
  EXPECT_TRUE(pump_until([&] { return !shown(); }));
  // The session list's scrollbar hides the same way (grid, its place kept).
  const std::string list_bar = w().sessions_surface + ".vbar";
  EXPECT_TRUE(pump_until([&] { return tk()("winfo", "manager", list_bar).empty(); }));
  for (int i = 0; i < 40; ++i) w()._begin_new_output_session("Export model...");
  ASSERT_TRUE(pump_until([&] { return tk()("winfo", "manager", list_bar) == "grid"; }));
  EXPECT_NE(tk()("grid", "info", list_bar).find("-column 1"), std::string::npos);
}

TEST(StripFocus, DropsFocusElementsAndLiftsTheirChildren) {
  tk::Interp t;
  const auto strip = [&](const std::string& layout) {
    return t.merge_list(_strip_focus_from_ttk_layout(t, t.split_list(layout)));
  };
  EXPECT_EQ(strip("Button.border -sticky nswe -border 1 -children {Button.focus -sticky nswe -children "
                  "{Button.padding -sticky nswe -children {Button.label -sticky nswe}}}"),
            "Button.border -sticky nswe -border 1 -children {Button.padding -sticky nswe -children {Button.label "
            "-sticky nswe}}");
  EXPECT_EQ(strip("A.FOCUS -children {B} C"), "B C");
  EXPECT_EQ(strip("focus -sticky n"), "");
  EXPECT_EQ(strip("x.focused y.unfocus"), "x.focused y.unfocus");
  EXPECT_EQ(strip(""), "");
}

TEST_F(WorkbenchTest, WithoutAnImageReaderTheIconStepSaysSoOnce) {
  ::testing::internal::CaptureStdout();
  open(Options{.image_reader = false});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Pillow not installed. Cannot set application icon.\n");
  ::testing::internal::CaptureStdout();
  open();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(tk()("image", "names"), "");
}

TEST_F(WorkbenchTest, MacOSStepsOnLinuxDropTheirFailures) {
  open(Options{.platform = "darwin"});
  w()._apply_macos_theme_appearance("darkly");  // no object runtime here: nothing happens
  w()._configure_macos_application_identity("Corvid \xC3\xA9");
  EXPECT_EQ(tk()("tk", "appname"), "Corvid \xC3\xA9");
  open(Options{.platform = "linux"});
  const std::string before = tk()("tk", "appname");
  w()._configure_macos_application_identity("Other");
  EXPECT_EQ(tk()("tk", "appname"), before);
}

}  // namespace
}  // namespace tessel::workbench::testing
