// Generate, Ask, the review and Apply, interrupts and Solve & Explain under Xvfb, with the real
// strategies talking to a fake OpenAI service on 127.0.0.1.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "tessel/genai/fake_llm_server.h"
#include "tessel/genai/genai.h"
#include "tessel/genai/genai_test_support.h"
#include "tessel/pylog/pylog.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

namespace fs = std::filesystem;
using genai::testing::kGoodData;
using genai::testing::kGoodModel;

// The bound reads 5 where kGoodModel has 4, which gives the line diff a change to show.
const std::string kRevisedModel = "float c = ...;\ndvar float+ x;\nmaximize c * x;\nsubject to {\n  x <= 5;\n}\n";

// Builds the JSON text that the real feedback strategy parses. An empty string for the model or
// the data means that this half is not revised.
std::string feedback_reply(const std::string& feedback, const std::string& revised_model,
                           const std::string& revised_data) {
  Value v = Value::dict({{"feedback", feedback}, {"revised_model", revised_model}, {"revised_data", revised_data}});
  return json::dumps(v);
}

// A fake OpenAI service whose chat answers can be held back until the test lets them go.
class HeldService {
 public:
  // The server's callback captures this object and may run on another thread, so the members that
  // it uses have to exist before the server does.
  explicit HeldService(std::vector<std::string> replies)
      : replies_(std::move(replies)), server_([this](const genai::testing::RecordedRequest& r) { return answer(r); }) {}
  // Lets go of an answer that still waits, so that no server thread is left blocked when the
  // members are destroyed.
  ~HeldService() { release(); }
  std::string base_url() const { return server_.url() + "/v1"; }
  void hold() { held_ = true; }
  void release() {
    {
      // The flag changes under the mutex that the waiting answer holds while it tests it;
      // otherwise a wake-up could fall between the test and the wait and be lost.
      std::lock_guard<std::mutex> g(m_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Counts chats as they arrive, held ones included, so a test can wait until a request has
  // reached the service and is blocked there.
  int chats() const { return chats_; }

 private:
  genai::testing::FakeResponse answer(const genai::testing::RecordedRequest& r) {
    // Model listings are answered at once even while chats are held, so opening a window does not
    // stall.
    if (r.path.find("/models") != std::string::npos) return {200, R"({"data": [{"id": "gpt-5"}]})"};
    ++chats_;
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return !held_; });
    // Replies go out in order and the last one repeats: with two replies the third chat takes
    // index min(2, 1) = 1. The list must therefore hold at least one. The lock is still held here
    // and covers next_ as well.
    const std::string reply = replies_[std::min<size_t>(next_++, replies_.size() - 1)];
    return {200, genai::testing::openai_chat_reply(reply)};
  }
  std::vector<std::string> replies_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  size_t next_ = 0;
  // Atomic because the test reads it while a server thread may be counting, outside the mutex.
  std::atomic<int> chats_{0};
  // Declared last, so it is built after the mutex, the condition variable and the replies, and
  // destroyed before them. Moving it up would let a callback use members that do not exist.
  genai::testing::FakeHttpServer server_;
};

// Runs the real strategies against a local service. A test usually calls serve(), then start(),
// then prompt(), submits, and turns the event loop until idle() holds.
class RequestTest : public WorkbenchTest {
 protected:
  void SetUp() override {
    WorkbenchTest::SetUp();
    env_ = std::make_unique<genai::testing::ScopedEnv>(
        std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
            {"OPENAI_API_KEY", genai::testing::kOpenAIKey}, {"TESSEL_LLM_TIMEOUT", "60"}});
  }
  void TearDown() override {
    // The window goes first, while the environment that it was opened with is still in place.
    WorkbenchTest::TearDown();
    env_.reset();
  }
  // Call it before start(), so that the window's model listing already goes to this service.
  void serve(HeldService& s) { ::setenv("OPENAI_BASE_URL", s.base_url().c_str(), 1); }
  // A window with gpt-5 of OpenAI chosen.
  void start() {
    open();
    // The model is chosen when the listing arrives through the event loop, so the loop has to turn
    // before a request can be submitted.
    ASSERT_TRUE(pump_until([&] { return w().genai_model.has_value(); }));
    ASSERT_EQ(*w().genai_provider, "openai");
  }
  void prompt(const std::string& text) {
    tk()(w().genai_prompt_text, "delete", "1.0", "end");
    tk()(w().genai_prompt_text, "insert", "1.0", text);
  }
  void set_text(const std::string& widget, const std::string& text) {
    tk()(widget, "delete", "1.0", "end");
    tk()(widget, "insert", "1.0", text);
  }
  // Stops one character before "end" to leave out the newline that Tk keeps after the text, so the
  // result can be compared exactly with what was inserted.
  std::string editor(const std::string& widget) { return tk()(widget, "get", "1.0", "end-1c"); }
  std::string session(const std::string& id) { return w()._output_sessions.at(id); }
  // Holds after success, failure and interrupt alike, so a test that waits for it must still check
  // which of them happened.
  bool idle() { return !w()._active_operation; }
  std::string file(const std::string& p) { return core::read_text(p); }
  std::string tab(const std::string& frame) { return tk()(w().editor_notebook, "tab", frame, "-text"); }
  std::unique_ptr<genai::testing::ScopedEnv> env_;
};

// Calls the two formatting functions without a window. The second attachment has a blank path,
// which the echo has to leave out.
TEST(PromptInput, AppendsSessionOutputAndEchoesAsPlainLines) {
  Value images = Value::list({Value::dict({{"path", " /p/a.png "}}), Value::dict({{"path", "  "}})});
  const Value mapping = Value::dict({{"text", "  Why?\n\n"}, {"images", images}});
  struct Case {
    Value input;
    std::string output;
    Value want;
  };
  // In the first case both sides lose their trailing white space before they are joined. In the
  // second the output is all white space, so no block is added. In the third an empty text leaves
  // the block on its own, without leading newlines.
  const std::vector<Case> cases = {
      {Value("Why?  \n"), "log line\n\n  \n", Value("Why?\n\n<session_output>\nlog line\n</session_output>")},
      {Value("Why?"), " \n\t", Value("Why?")},
      {Value::dict({{"text", ""}, {"images", images}}), "out",
       Value::dict({{"text", "<session_output>\nout\n</session_output>"}, {"images", images}})},
  };
  for (const Case& c : cases) EXPECT_EQ(DEVOZO::_append_output_to_prompt_input(c.input, c.output), c.want);
  // The mapping appended to is a copy; the one collected stays as it was.
  const Value appended = DEVOZO::_append_output_to_prompt_input(mapping, "x");
  EXPECT_EQ(mapping.get("text"), Value("  Why?\n\n"));
  // Tests identity, not equality: the copy shares the image list and differs in its text entry
  // alone.
  EXPECT_TRUE(appended.get("images").is(images));

  EXPECT_EQ(DEVOZO::_format_prompt_for_output("Question", mapping), "\nQuestion:\nWhy?\nAttachments:\n- /p/a.png\n\n");
  EXPECT_EQ(DEVOZO::_format_prompt_for_output("Prompt", Value("  Plan a diet \n")), "\nPrompt:\nPlan a diet\n\n");
  // Without text there is no empty line between the label and the attachments.
  EXPECT_EQ(DEVOZO::_format_prompt_for_output("Prompt", Value::dict({{"text", ""}, {"images", images}})),
            "\nPrompt:\nAttachments:\n- /p/a.png\n\n");
}

// The model is checked before the prompt: the first window has a prompt but no model, the second a
// model but a prompt of white space.
TEST_F(RequestTest, SubmissionNeedsAModelAndSomethingToSend) {
  // The one listing supplied returns no names, so no model can be chosen.
  open(Options{.listings = ModelListings{[] { return std::vector<std::string>{}; }, {}, {}}});
  pump_until([&] { return !w()._genai_loading; });
  prompt("anything");
  w()._submit_genai_request();
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].message, "No GenAI model selected.");
  // A refused request must not leave an output session behind.
  EXPECT_TRUE(w()._output_session_ids.empty());

  start();
  prompt("  \n\n ");
  // The event handler returns "break" even when nothing is sent, so the key press does not reach
  // the text widget.
  EXPECT_EQ(w()._submit_genai_from_event(), "break");
  EXPECT_EQ(w().var(w().status_message_var), "GenAI: enter a prompt or attach an image");
  EXPECT_TRUE(idle());
}

// Follows one request from the button to the saved artifacts, with the real Generate strategy
// writing the two files.
TEST_F(RequestTest, GenerateWritesNewFilesLoadsThemAndRecordsTheRequest) {
  HeldService service({genai::testing::fenced_reply(kGoodModel, kGoodData)});
  serve(service);
  start();
  prompt("Maximise three times x, x at most four.\n");
  dialogs->open_many_answers = {{work_dir + "/sketch.png"}};
  std::ofstream(work_dir + "/sketch.png") << "\x89PNG\r\n\x1a\n";
  // Takes the queued dialog answer; the image has to exist on disk by now.
  w()._genai_add_images();
  tk()(w().genai_submit_button, "invoke");
  ASSERT_TRUE(w()._active_operation);
  // Kept now because the operation is dropped when it ends, while the session stays under this id.
  const std::string sid = w()._active_operation->session_id;
  // The submit button doubles as the interrupt button while the request runs.
  EXPECT_EQ(w().var(w().genai_submit_label_var), "Interrupt");
  EXPECT_EQ(w().var(w().status_message_var),
            "GenAI: generating with openai \xE2\x80\xA2 gpt-5 \xE2\x80\xA2 method=Tendril ...");
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));

  const std::string ts = w()._output_session_timestamp.at(sid);
  // Repeats the worker's naming from the session's time stamp: 2024-01-31 12:00:00 gives
  // gen_tessel_2024-01-31_12-00-00.mod. The directory is fresh enough that no numbered suffix is
  // expected.
  std::string safe = ts;
  std::replace(safe.begin(), safe.end(), ':', '-');
  std::replace(safe.begin(), safe.end(), ' ', '_');
  const std::string model_path = (fs::current_path() / "tmp" / ("gen_tessel_" + safe + ".mod")).string();
  EXPECT_EQ(w().model_file.value_or(""), model_path);
  EXPECT_EQ(editor(w().model_text), file(model_path));
  EXPECT_EQ(editor(w().data_text), file(*w().data_file));
  EXPECT_NE(editor(w().model_text).find("maximize"), std::string::npos);
  EXPECT_EQ(tab(w().model_frame), "Model: gen_tessel_" + safe + ".mod");
  const std::string out = session(sid);
  // rfind with position 0 tests for a prefix: the session has to begin with the operation's
  // opening line, before the echoed prompt.
  EXPECT_EQ(out.rfind("GenAI: Generating model and data...\n", 0), 0u);
  EXPECT_NE(out.find("\nPrompt:\nMaximise three times x, x at most four.\nAttachments:\n- " + work_dir +
                     "/sketch.png\n\n"),
            std::string::npos);
  EXPECT_NE(out.find("\nGenAI: Generation complete.\n"), std::string::npos);
  EXPECT_EQ(w()._output_session_label.at(sid), "Generate");
  // The session keeps the generated text itself, so it can be restored after the file or the
  // editor has changed.
  EXPECT_EQ(w()._output_session_artifacts.at(sid).get("model_text"), Value(file(model_path)));
  EXPECT_EQ(w().var(w().status_message_var), "GenAI: generation complete");
  EXPECT_EQ(editor(w().genai_prompt_text), "");  // composer emptied
  EXPECT_TRUE(w()._genai_attachment_paths.empty());
  EXPECT_EQ(w().var(w().genai_submit_label_var), "Generate");
  // The operation locked the editors; they have to accept input again.
  EXPECT_EQ(tk()(w().model_text, "cget", "-state"), "normal");
}

// Takes one Ask answer through the pending bar, the diff window and Apply, and checks that the
// user's own files stay as they were.
TEST_F(RequestTest, AskOffersARevisionReviewedAsALineDiffAndAppliedToNewCopies) {
  HeldService service({feedback_reply("Raise the bound to 5.", kRevisedModel, "")});
  serve(service);
  start();
  std::ofstream(work_dir + "/plant.mod") << kGoodModel;
  std::ofstream(work_dir + "/plant.dat") << kGoodData;
  // The dialogs answer in this order: the model first, then the data.
  dialogs->open_answers = {work_dir + "/plant.mod", work_dir + "/plant.dat"};
  w().open_model();
  w().open_data();
  w()._open_genai_panel("ask");
  prompt("Can x go higher?");
  EXPECT_EQ(w()._submit_genai_from_event(), "break");
  ASSERT_TRUE(w()._active_operation);
  const std::string sid = w()._active_operation->session_id;
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  const std::string out = session(sid);
  EXPECT_NE(out.find("\nQuestion:\nCan x go higher?\n\n"), std::string::npos);
  EXPECT_NE(out.find("\nFeedback:\nRaise the bound to 5.\n"), std::string::npos) << out;
  EXPECT_EQ(w()._output_session_label.at(sid), "Ask");
  EXPECT_EQ(w().var(w().status_message_var), "GenAI: feedback complete");

  // Pending: bar and review window with one Model tab.
  ASSERT_TRUE(w()._genai_pending_revisions);
  EXPECT_EQ(w().var(w().genai_pending_var), "Pending revised model from Ask");
  EXPECT_EQ(tk()("winfo", "manager", w().genai_pending_frame), "grid");
  const std::string review = w()._genai_diff_preview_window;
  // The diff window opened without a click, as part of handling the answer.
  ASSERT_FALSE(review.empty());
  EXPECT_EQ(tk()("wm", "title", review), "Review Ask Changes");
  const auto tabs = tk().split_list(tk()(w()._genai_diff_preview_notebook, "tabs"));
  // The revised data was empty, so there is no Data tab.
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tk()(w()._genai_diff_preview_notebook, "tab", tabs[0], "-text"), "Model");
  const std::string diff_text = tabs[0] + ".diff.text";
  // Waits until the last line of the widget is empty, since the diff may be filled in over several
  // turns of the event loop.
  ASSERT_TRUE(pump_until([&] { return tk()(diff_text, "get", "end-1c linestart", "end-1c").empty(); }));
  const std::string shown = tk()(diff_text, "get", "1.0", "end-1c");
  EXPECT_EQ(shown.rfind("--- Historical\n+++ Current\n\n", 0), 0u);
  EXPECT_NE(shown.find("\n-   x <= 4;\n+   x <= 5;\n"), std::string::npos) << shown;
  // The pane is read-only for the user, and the tag ranges checked next show that added lines are
  // coloured.
  EXPECT_EQ(tk()(diff_text, "cget", "-state"), "disabled");
  EXPECT_FALSE(tk().split_list(tk()(diff_text, "tag", "ranges", "diff_add")).empty());

  // Close hides; Review shows the same window again.
  tk()(review + ".footer.close", "invoke");
  EXPECT_EQ(tk()("wm", "state", review), "withdrawn");
  tk()(w().genai_preview_button, "invoke");
  // The same window name shows that Close withdrew the window and did not destroy it.
  EXPECT_EQ(w()._genai_diff_preview_window, review);
  EXPECT_EQ(tk()("wm", "state", review), "normal");

  // The first free name is a link to a user's file: Apply writes the next name, never through it.
  const std::string safe_ts = w()._genai_pending_revisions->get("safe_ts").as_str();
  std::ofstream(work_dir + "/precious.txt") << "keep me";
  fs::create_directories(work_dir + "/tmp");
  fs::create_symlink(work_dir + "/precious.txt", work_dir + "/tmp/plant_" + safe_ts + ".mod");
  tk()(review + ".footer.apply", "invoke");
  // plant_<stamp>.mod is occupied by the link, so the copy gets the suffix _1.
  const std::string copy = (fs::current_path() / "tmp" / ("plant_" + safe_ts + "_1.mod")).string();
  EXPECT_EQ(w().model_file.value_or(""), copy);
  // Compared byte for byte, so a newline added by Tk would show up here.
  EXPECT_EQ(file(copy), kRevisedModel);
  EXPECT_EQ(file(work_dir + "/precious.txt"), "keep me");
  EXPECT_EQ(file(work_dir + "/plant.mod"), kGoodModel);  // unedited: left as it was, final line feed too
  EXPECT_EQ(w().data_file.value_or(""), work_dir + "/plant.dat");  // data not revised: still bound
  EXPECT_EQ(editor(w().model_text), kRevisedModel);
  EXPECT_EQ(tab(w().model_frame), "Model: plant_" + safe_ts + "_1.mod");
  EXPECT_FALSE(w()._genai_pending_revisions);
  EXPECT_TRUE(w()._genai_diff_preview_window.empty());
  EXPECT_FALSE(tk().exists(review));
  EXPECT_NE(tk()("winfo", "manager", w().genai_pending_frame), "grid");
  EXPECT_NE(session(sid).find("\nRevisions applied to editors.\n"), std::string::npos);
  EXPECT_EQ(w().var(w().status_message_var), "GenAI: revisions applied");

  // Nothing is pending any more: a second apply writes nothing.
  w()._apply_pending_genai_revisions();
  EXPECT_EQ(w().model_file.value_or(""), copy);
}

// A model whose line 7 lacks its ";": the parser stops on line 8. It reads the data that
// Generate leaves in the data editor.
const std::string kBrokenModel =
    "float c = ...;\ndvar float+ x;\ndvar float+ y;\nmaximize c * x + 2*y;\nsubject to {\n  c1: x + y <= 4;\n"
    "  c2: x - y >= 1\n  c3: y <= 3;\n}\n";

// Every path that puts a new text into the editor leaves the status bar reading that text's
// verdict and caret at once, without a click or key; and Apply and Restore are one undo step each.
TEST_F(RequestTest, TheSyntaxFieldFollowsGenerateApplyAndRestoreEachOneUndoStep) {
  std::string fixed = kBrokenModel;
  // The offset 4 is the length of ">= 1", which puts the semicolon between the 1 and the newline.
  fixed.insert(fixed.find(">= 1\n") + 4, ";");  // the Ask answer puts the ";" back
  // The replies are used in order: the first chat is Generate, the second Ask.
  HeldService service({genai::testing::fenced_reply(kGoodModel, kGoodData), feedback_reply("Add the ;", fixed, "")});
  serve(service);
  start();
  const std::string path = work_dir + "/syntax.mod";
  std::ofstream(path) << kBrokenModel;
  auto open_broken = [&] {
    dialogs->open_answers = {path};
    w().open_model();
    ASSERT_EQ(editor(w().model_text), kBrokenModel);
  };
  auto syntax = [&] { return w().var(w().status_syntax_var); };
  // Builds the expected field from the widget's own index: 9.1 becomes "Ln 9, Col 1", with Tk's
  // zero-based column unchanged.
  auto caret_matches = [&] {
    const std::string at = tk()(w().model_text, "index", "insert");
    return w().var(w().status_caret_var) ==
           "Ln " + at.substr(0, at.find('.')) + ", Col " + at.substr(at.find('.') + 1);
  };
  // Tests the prefix alone, so the wording of the parser's message may change without failing the
  // test.
  auto broken = [&] { return syntax().rfind("Parser Error on line 8: ", 0) == 0; };
  open_broken();
  EXPECT_TRUE(broken()) << syntax();
  // Moves the caret to the last line and records it, so that a field which did not follow the new
  // text could be told from one that did.
  tk()(w().model_text, "mark", "set", "insert", "9.1");
  w()._update_caret_position(w().model_text);

  prompt("A small model");
  w()._submit_genai_request();
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  ASSERT_EQ(editor(w().model_text), kGoodModel);
  // Read straight after the request ends, without another turn of the loop, so a check that was
  // merely scheduled would not pass.
  EXPECT_EQ(syntax(), "Syntax OK");
  EXPECT_TRUE(caret_matches()) << w().var(w().status_caret_var);

  open_broken();
  EXPECT_TRUE(broken()) << syntax();
  w()._open_genai_panel("ask");
  prompt("fix it");
  w()._submit_genai_request();
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  ASSERT_TRUE(w()._genai_pending_revisions) << session(*w()._current_output_session_id);
  w()._apply_pending_genai_revisions();
  ASSERT_EQ(editor(w().model_text), fixed);
  EXPECT_EQ(syntax(), "Syntax OK");
  EXPECT_TRUE(caret_matches()) << w().var(w().status_caret_var);
  // One undo has to bring back the whole former text; if Apply recorded deletion and insertion as
  // two steps, the editor would be empty here.
  key(w().model_text, "<Control-z>");
  EXPECT_EQ(editor(w().model_text), kBrokenModel);
  key(w().model_text, "<Control-Shift-Z>");
  EXPECT_EQ(editor(w().model_text), fixed);

  // A snapshot of the broken text, restored over the fixed one: the error is shown again.
  key(w().model_text, "<Control-z>");
  w()._begin_new_output_session("Export model...");
  key(w().model_text, "<Control-Shift-Z>");
  ASSERT_EQ(editor(w().model_text), fixed);
  // Undo and redo are key events, after which the verdict may come later; the loop turns until it
  // does, or for three seconds.
  pump_until([&] { return syntax() == "Syntax OK"; }, 3000);
  // Restore asks for confirmation before it replaces the editor's text.
  dialogs->yesno_answers = {true};
  w()._restore_session_model();
  ASSERT_EQ(editor(w().model_text) + "\n", kBrokenModel);  // a snapshot keeps no final line feed
  EXPECT_TRUE(broken()) << syntax();
  // A single undo also takes back Restore, and the corrected text returns whole.
  key(w().model_text, "<Control-z>");
  EXPECT_EQ(editor(w().model_text), fixed);
}

// The key never reaches the output pane or the session file: not in a prompt it was pasted
// into, not in an answer that echoes it, not from a session file that an older version wrote.
TEST_F(RequestTest, TheOutputPaneAndTheSessionFileNeverHoldTheKey) {
  // The key appears in the prompt and in the answer, so both ways into the session are covered.
  const std::string key = genai::testing::kOpenAIKey;
  HeldService service({feedback_reply("Your key " + key + " works.", "", "")});
  serve(service);
  start();
  set_text(w().model_text, kGoodModel);
  set_text(w().data_text, kGoodData);
  w()._open_genai_panel("ask");
  prompt("Is " + key + " my key?");
  w()._submit_genai_request();
  const std::string sid = w()._active_operation->session_id;
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  tk().update();  // the session save
  const std::string file_text = slurp(work_dir + "/.tessel_session");
  const std::string pane = tk()(w().output_text, "get", "1.0", "end-1c");
  // The same three checks run on the session in memory, the pane and the file: the key is absent,
  // and both sentences are there with *** in its place. Without the positive checks an empty text
  // would pass.
  for (const std::string& text : {session(sid), pane, file_text}) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_NE(text.find("Is *** my key?"), std::string::npos) << text;
    EXPECT_NE(text.find("Your key *** works."), std::string::npos) << text;
  }

  Value doc = Value::dict();
  // A session file with the key in both an output and a label, written directly and so without any
  // masking.
  doc.set("output_sessions", Value::dict({{"old", "echo " + key + "\n"}}));
  doc.set("output_session_ids", Value::list({"old"}));
  doc.set("output_session_label", Value::dict({{"old", "key " + key}}));
  std::ofstream(work_dir + "/.tessel_session") << json::dumps(doc);
  // The new window loads that file. The pane has to be masked on loading, and the next write must
  // drop the key from the label as well.
  open();
  EXPECT_EQ(tk()(w().output_text, "get", "1.0", "end-1c"), "echo ***\n");
  w()._write_session_file();
  EXPECT_EQ(slurp(work_dir + "/.tessel_session").find(key), std::string::npos);
}

// A key set with a blank after it is the same key: the service's echo of it, as set or
// trimmed, is masked in the pane and the session file alike.
TEST_F(RequestTest, AKeySetWithABlankAfterItIsMaskedToo) {
  // The variable holds the key with a blank after it, while the reply quotes it once with the
  // blank and once without. Masking has to find the bare key in both, which leaves the blank
  // inside the first pair of quotes.
  const std::string key = genai::testing::kOpenAIKey;
  ::setenv("OPENAI_API_KEY", (key + " ").c_str(), 1);
  HeldService service({feedback_reply("Sent '" + key + " ', read '" + key + "'.", "", "")});
  serve(service);
  start();
  set_text(w().model_text, kGoodModel);
  set_text(w().data_text, kGoodData);
  w()._open_genai_panel("ask");
  prompt("Which key?");
  w()._submit_genai_request();
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  tk().update();  // the session save
  const std::string pane = tk()(w().output_text, "get", "1.0", "end-1c");
  for (const std::string& text : {pane, slurp(work_dir + "/.tessel_session")}) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_NE(text.find("Sent '*** ', read '***'."), std::string::npos) << text;
  }
}

// The counterpart of a model revision: the data alone is revised, and the editors have no files of
// their own.
TEST_F(RequestTest, RevisedDataAloneGetsTheModelStemAndADataTab) {
  HeldService service({feedback_reply("Use c = 4.", "", "c = 4;\n")});
  serve(service);
  start();
  set_text(w().model_text, kGoodModel);
  set_text(w().data_text, kGoodData);
  w()._open_genai_panel("ask");
  prompt("Other data?");
  w()._submit_genai_request();
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  ASSERT_TRUE(w()._genai_pending_revisions);
  EXPECT_EQ(w().var(w().genai_pending_var), "Pending revised data from Ask");
  const auto tabs = tk().split_list(tk()(w()._genai_diff_preview_notebook, "tabs"));
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tk()(w()._genai_diff_preview_notebook, "tab", tabs[0], "-text"), "Data");
  const std::string safe_ts = w()._genai_pending_revisions->get("safe_ts").as_str();
  // No data file was bound before the request; the one that Ask saved for the service must not
  // count.
  EXPECT_FALSE(w()._genai_pending_revisions->get("had_data_file").truthy());
  tk()(w().genai_apply_button, "invoke");
  // Editors without files were saved as tmp/temp_model.mod; the copies take that stem.
  EXPECT_EQ(w().model_file.value_or(""), (fs::current_path() / "tmp" / ("temp_model_" + safe_ts + ".mod")).string());
  // With no data file of the user's to name it after, the copy takes the model's stem, temp_model,
  // and not temp_data.
  EXPECT_EQ(w().data_file.value_or(""), (fs::current_path() / "tmp" / ("temp_model_" + safe_ts + ".dat")).string());
  EXPECT_EQ(editor(w().data_text), "c = 4;\n");
  EXPECT_EQ(file(*w().model_file), std::string(kGoodModel) + "\n");  // the editor's text with its final newline
}

// An Ask answer that revises a large model opens the review by itself: from the request to the
// diff shown (the answer included) no turn of the event loop blocks the window. The timings are printed; only a
// freeze of seconds fails.
TEST_F(RequestTest, TheReviewOfALargeRevisionLeavesTheWindowAnswering) {
  // The small size gives a quick baseline; the large one makes work that grows with the text
  // visible as a long turn.
  for (const int n : {500, 26000}) {  // 503 lines; about 1 MB
    HeldService service({feedback_reply("Turn every bound around.", constraint_model(n, true), "")});
    serve(service);
    start();
    set_text(w().model_text, constraint_model(n));
    w()._open_genai_panel("ask");
    prompt("Should the bounds be lower ones?");
    w()._submit_genai_request();
    // From the request to the diff shown: the answer's turn opens the review.
    auto shown = [&] {
      if (!idle() || w()._genai_diff_preview_notebook.empty()) return false;
      const std::string tab = tk().split_list(tk()(w()._genai_diff_preview_notebook, "tabs")).at(0);
      return tk()(tab + ".diff.text", "get", "end-1c linestart", "end-1c").empty();
    };
    // Measures both the time until the diff is shown and the longest single turn of the loop; the
    // second is what a user feels as a freeze.
    const Turns turns = measure_turns(shown, 120000);
    ASSERT_FALSE(w()._genai_diff_preview_notebook.empty());
    const std::string text =
        tk().split_list(tk()(w()._genai_diff_preview_notebook, "tabs")).at(0) + ".diff.text";
    std::cout << "Ask answer revising " << n << " lines: the diff shown after " << turns.until_ms
              << " ms, the longest turn " << turns.longest_ms << " ms\n";
    // A negative time means that the diff did not appear within the limit.
    ASSERT_GE(turns.until_ms, 0) << n;
    EXPECT_LT(turns.longest_ms, 3000) << n;
    EXPECT_EQ(tk()(text, "get", "9.0", "11.0"), "-   c0: x[1] + 2 * x[1] <= 100;\n+   c0: x[1] + 2 * x[1] >= 100;\n");
    // Three lines of heading, two for each turned bound and eight others: for 500 bounds 3 + 1000
    // + 8 = 1011. A diff that was cut short would give fewer.
    EXPECT_EQ(tk()(text, "count", "-lines", "1.0", "end"), std::to_string(3 + 2 * n + 8));
  }
}

// The service holds its answer back, so the interrupt surely comes while the worker is waiting.
TEST_F(RequestTest, AnInterruptedRequestDropsItsLateResultAndAClosedWindowIsNotTouched) {
  HeldService service({genai::testing::fenced_reply(kGoodModel, kGoodData)});
  serve(service);
  start();
  set_text(w().model_text, "// mine\n");
  service.hold();
  prompt("A model please");
  w()._submit_genai_request();
  const std::string sid = w()._active_operation->session_id;
  // Without this wait the interrupt could come before the request reached the service, and the
  // late answer would not be tested.
  ASSERT_TRUE(pump_until([&] { return service.chats() >= 1; }, 20000));
  tk()(w().genai_submit_button, "invoke");  // reads "Interrupt" now
  // The window is free at once, although the worker still waits for the service.
  EXPECT_TRUE(idle());
  EXPECT_NE(session(sid).find("\nOperation interrupted by user.\n"), std::string::npos);
  EXPECT_EQ(w().var(w().status_message_var), "Generate Model & Data interrupted.");
  EXPECT_EQ(w().var(w().genai_submit_label_var), "Generate");
  service.release();
  // The strategy runs to its end and writes its files; nothing of it reaches the window.
  ASSERT_TRUE(pump_until([&] {
    for (const auto& e : fs::directory_iterator(work_dir + "/tmp"))
      if (e.path().extension() == ".dat") return true;
    return false;
  }, 20000));
  // Gives a call that was wrongly posted the time to run before the editor is compared.
  pump(300);
  EXPECT_EQ(editor(w().model_text), "// mine\n");
  EXPECT_EQ(session(sid).find("Generation complete"), std::string::npos);
  EXPECT_EQ(editor(w().genai_prompt_text), "A model please");  // the composer keeps what it had

  // A request whose window is gone before the answer: the worker ends without harm.
  service.hold();
  // The composer still holds the prompt, so the second request needs no new text.
  w()._submit_genai_request();
  ASSERT_TRUE(pump_until([&] { return service.chats() >= 2; }, 20000));
  // Replaces the window while its worker is blocked; the release after it makes the worker finish
  // with its window gone.
  open();
  service.release();
  pump(500);
  EXPECT_TRUE(w()._output_session_ids.empty() || !w()._active_operation);
}

// Generate and Ask word their error boxes differently: the first shows the kind of the error, the
// second its text.
TEST_F(RequestTest, FailuresAreReportedAfterTheOperationEnds) {
  // The reply is valid as a chat answer but holds no model, so the strategy fails and not the
  // connection.
  HeldService service({"this reply holds no model at all"});
  serve(service);
  start();
  prompt("A model please");
  w()._submit_genai_request();
  const std::string sid = w()._active_operation->session_id;
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  ASSERT_FALSE(dialogs->calls.empty());
  EXPECT_EQ(dialogs->calls.back().kind, "error");
  EXPECT_EQ(dialogs->calls.back().title, "GenAI Error");
  const std::string kind = dialogs->calls.back().message;  // the error's type alone
  EXPECT_FALSE(kind.empty());
  // A type name has no blank in it, while a message would.
  EXPECT_EQ(kind.find(' '), std::string::npos) << kind;
  EXPECT_NE(session(sid).find("\nGenAI Error: "), std::string::npos);
  EXPECT_EQ(w().var(w().status_message_var), "GenAI: error");
  // The prompt stays after a failure, so the user can send it again.
  EXPECT_EQ(editor(w().genai_prompt_text), "A model please");

  // Ask shows the error's text; a method without a module falls back to the default one.
  service.release();
  // A key that no strategy answers to; loading it fails and the default is taken.
  w().set_var(w().genai_method_var, "no_such_method");
  w()._open_genai_panel("ask");
  ::setenv("OPENAI_API_KEY", "", 1);  // now the key is missing: a clear error naming it
  w()._submit_genai_request();
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  // The variable itself was changed, so the panel shows the method that was really used.
  EXPECT_EQ(w().var(w().genai_method_var), "tessel_generative");
  EXPECT_EQ(dialogs->calls.back().title, "GenAI Error");
  EXPECT_NE(dialogs->calls.back().message.find("OPENAI_API_KEY"), std::string::npos) << dialogs->calls.back().message;
}

// Runs a real solve first; the service is needed for the explanation after it.
TEST_F(RequestTest, SolveAndExplainSavesAdoptsSolvesAndShowsTheExplanation) {
  HeldService service({feedback_reply("Make 4 units of x; the bound is what limits you.", "", "")});
  serve(service);
  start();
  w().set_var(w().solver, "scipy");
  set_text(w().model_text, kGoodModel);
  set_text(w().data_text, kGoodData);
  w()._genai_solve_and_explain();
  ASSERT_TRUE(w()._active_operation);
  // Set by the solve's start, this flag leads to the request for an explanation once the solve
  // ends.
  EXPECT_TRUE(w()._active_operation->explain_after_solve);
  const std::string sid = w()._active_operation->session_id;
  // The editors have no files, so they are saved under tmp, and that path becomes the window's
  // model file.
  const std::string scratch = (fs::current_path() / "tmp" / "temp_model.mod").string();
  EXPECT_EQ(w().model_file.value_or(""), scratch);
  EXPECT_EQ(w()._active_operation->model_file.value_or(""), scratch);
  EXPECT_EQ(tab(w().model_frame), "Model: temp_model.mod");
  EXPECT_EQ(tab(w().data_frame), "Data: temp_data.dat");
  // A second request while the solve runs is refused before anything is written.
  set_text(w().model_text, "changed\n");
  w()._genai_solve_and_explain();
  EXPECT_EQ(dialogs->calls.back().kind, "info");
  EXPECT_EQ(file(scratch), kGoodModel);  // the editor's text as shown
  // The solver's status comes first and the explanation later, so the two are awaited separately,
  // each with its own limit.
  ASSERT_TRUE(pump_until([&] { return w()._output_sessions.at(sid).find("Status:") != std::string::npos; }, 60000));
  EXPECT_NE(session(sid).find("Status: OPTIMAL"), std::string::npos) << session(sid);
  ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
  EXPECT_NE(session(sid).find("\n[GenAI] Explanation:\nMake 4 units of x; the bound is what limits you.\n"),
            std::string::npos)
      << session(sid);
  EXPECT_EQ(w().var(w().status_message_var), "GenAI: explanation complete");
}


// Runs the same request with the switch on and then off. The second round also shows that the
// first left no relay behind.
TEST_F(RequestTest, VerboseLogsReachTheSessionOnlyWhileSwitchedOnAndTheLoggerIsRestored) {
  HeldService service({genai::testing::fenced_reply(kGoodModel, kGoodData)});
  serve(service);
  start();
  logging::Logger& log = logging::getLogger("tessel.genai.tessel_generative");
  const int before = log.level;
  for (const std::string verbose : {"1", "0"}) {
    w().set_var(w().verbose_llm_var, verbose);
    prompt("A model please");
    w()._submit_genai_request();
    const std::string sid = w()._active_operation->session_id;
    ASSERT_TRUE(pump_until([&] { return idle(); }, 60000));
    // The text comes from a log record of the strategy, so it has to be in the session exactly
    // when verbose is "1".
    EXPECT_EQ(session(sid).find("reply of ") != std::string::npos, verbose == "1") << session(sid);
    EXPECT_EQ(log.level, before);
    // The relay ends before the worker posts its result, so by the time the window is idle the
    // handler is gone and the level is back.
    EXPECT_TRUE(log.handlers().empty());
  }
}

// Trimming has to follow Unicode white space; a version for ASCII alone would send the blanks of
// the first prompt and take the second for text.
TEST_F(RequestTest, ThePromptLosesAllTrailingWhiteSpaceAndKeepsItsLeadingSpace) {
  start();
  // No-break space, ideographic space, line separator, a unit separator, a tab: all white space.
  prompt("  Plan the week\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\x1f\t \n");
  EXPECT_EQ(w()._collect_genai_prompt_input(), Value("  Plan the week"));
  // The echo trims both ends, unlike the collected prompt, which keeps its leading space.
  EXPECT_EQ(w()._format_prompt_for_output("Prompt", Value("\xE3\x80\x80Plan\xC2\xA0")), "\nPrompt:\nPlan\n\n");
  prompt("\xC2\xA0\xE3\x80\x80\n");
  // Nothing but white space counts as no prompt, so there is nothing to submit.
  EXPECT_TRUE(w()._collect_genai_prompt_input().is_none());
}

// Collects the prompt without sending it; no service is set up for this test.
TEST_F(RequestTest, AskAttachesTheSelectedSessionOutputAndApplyWaitsForARunningOperation) {
  start();
  const std::string sid = w()._begin_new_output_session("Solve: Solving model...");
  w()._append_output("Status: OPTIMAL\n\n\n", sid);
  w()._open_genai_panel("ask");
  prompt("Explain this  \n");
  // The switch is still off, so Ask mode alone adds nothing.
  EXPECT_EQ(w()._collect_genai_prompt_input(), Value("Explain this"));
  w().set_var(w().genai_attach_output_var, "1");
  // The block holds the whole selected session from its opening line on, without the three
  // newlines at its end.
  EXPECT_EQ(w()._collect_genai_prompt_input(),
            Value("Explain this\n\n<session_output>\nSolve: Solving model...\nStatus: OPTIMAL\n</session_output>"));
  w()._open_genai_panel("generate");
  // The switch is still on, but Generate ignores it.
  EXPECT_EQ(w()._collect_genai_prompt_input(), Value("Explain this"));

  // Apply during an operation would write copies the locked editors never show: refused.
  Value pending = Value::dict({{"revised_model", "x"}, {"revised_data", ""}, {"current_model", "\n"},
                               {"current_data", "\n"}, {"model_path", work_dir + "/m.mod"}, {"data_path", ""},
                               {"safe_ts", "2024-01-31_12-00-00"}, {"had_data_file", false}, {"session_id", sid}});
  w()._set_pending_genai_revisions(pending);
  // Starting an operation by hand locks the editors as a solve would, without running one.
  auto op = w()._start_foreground_operation("solve", "Solve Model", "Solve: ...", "Solving model...");
  ASSERT_TRUE(op);
  w()._apply_pending_genai_revisions();
  EXPECT_EQ(dialogs->calls.back().kind, "info");
  // The refusal keeps the revisions, so that the same Apply can succeed once the operation has
  // ended.
  EXPECT_TRUE(w()._genai_pending_revisions);
  EXPECT_FALSE(fs::exists(work_dir + "/tmp/m_2024-01-31_12-00-00.mod"));
  w()._finish_foreground_operation(op);
  w()._apply_pending_genai_revisions();
  // The copy takes the stem m of the model path and the given time stamp.
  EXPECT_TRUE(fs::exists(work_dir + "/tmp/m_2024-01-31_12-00-00.mod"));
  EXPECT_FALSE(w()._genai_pending_revisions);
}

// A strategy of a replacement package that writes only the model file.
TEST_F(RequestTest, AStrategyThatLeavesOutTheDataFileFailsTheRequest) {
  auto package = std::make_shared<genai::GenerativePackage>();
  package->strategy = [](const std::string&) -> std::optional<genai::Strategy> {
    genai::Strategy s;
    // Reports a line of progress and returns normally, so the request fails only when the worker
    // reads the missing data file.
    s.generative_solve = [](const Value&, const std::string& model_file, const std::string&,
                            const genai::GenerateOptions& o) {
      if (o.progress) o.progress("step one");
      core::write_text(model_file, "dvar float+ x;\n");
      return Value("fine");
    };
    // Returns a string where Ask expects a mapping.
    s.generative_feedback = [](const Value&, const std::string&, const std::string&, const genai::GenerateOptions&) {
      return Value("plain text is no mapping");
    };
    return s;
  };
  genai::set_generative_package(package);
  start();
  prompt("A model please");
  w()._submit_genai_request();
  std::string sid = w()._active_operation->session_id;
  ASSERT_TRUE(pump_until([&] { return idle(); }, 20000));
  EXPECT_EQ(dialogs->calls.back().message, "OSError");
  // The progress line was sent without a newline, so this also checks that one was added.
  EXPECT_NE(session(sid).find("\nstep one\n"), std::string::npos);
  EXPECT_NE(session(sid).find("\nGenAI Error: [Errno 2] No such file or directory: '"), std::string::npos)
      << session(sid);
  // Both files are read before an editor is touched, so the model that was written does not appear
  // on its own.
  EXPECT_EQ(editor(w().model_text), "");

  w()._open_genai_panel("ask");
  prompt("Why?");
  w()._submit_genai_request();
  sid = w()._active_operation->session_id;
  ASSERT_TRUE(pump_until([&] { return idle(); }, 20000));
  // Ask shows the text; its wording is Python's for calling get on a str.
  EXPECT_EQ(dialogs->calls.back().message, "'str' object has no attribute 'get'");
  EXPECT_EQ(session(sid).find("Feedback:"), std::string::npos);
  // The package was set outside the window and would outlive it, so it is taken off before other
  // tests run.
  genai::set_generative_package(nullptr);
}

}  // namespace
}  // namespace tessel::workbench::testing
