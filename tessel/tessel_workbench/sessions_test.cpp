// The output-session store and its file under Xvfb: labels and row texts, ids that strictly
// increase, the file's layout, one coalesced write, restore after a restart, a corrupt file.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

class SessionsTest : public WorkbenchTest {
 protected:
  std::string file() { return work_dir + "/.tessel_session"; }
};

TEST_F(SessionsTest, LabelsFollowTheHeaderPrefixes) {
  open();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GenAI: Generating model and data...", "Generate"}, {"GenAI: Requesting feedback...", "Ask"},
      {"  Solve: Solving model...", "Solve"},              {"Export model...", "Export"},
      {"genai: other", "GenAI"},                           {"", "Session"}};
  for (const auto& [header, label] : cases) EXPECT_EQ(w()._label_for_output_session(header), label) << header;
}

TEST_F(SessionsTest, IdsStrictlyIncreaseAndRowTextsStayUnique) {
  open();
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(w()._begin_new_output_session("Export model..."));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  std::set<std::string> rows;
  for (const auto& id : ids) rows.insert(w()._output_session_display.at(id));
  EXPECT_EQ(rows.size(), ids.size());
  EXPECT_EQ(tk()(w().request_listbox, "size"), "50");
  EXPECT_EQ(tk()(w().request_listbox, "get", 0), w()._output_session_display.at(ids.back()));
}

TEST_F(SessionsTest, ManyAppendsWriteTheFileOnceWithTheLatestState) {
  open();
  tk().update();
  std::filesystem::remove(file());
  const std::string id = w()._begin_new_output_session("Solve: Solving model...");
  for (int i = 0; i < 10000; ++i) w()._append_output("x" + std::to_string(i) + "\n", id);
  EXPECT_FALSE(std::filesystem::exists(file()));  // not yet: the write waits for idle time
  tk().update();
  const std::string text = slurp(file());
  EXPECT_NE(text.find("x9999\\n"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  const Value doc = json::loads(text);
  std::vector<std::string> keys;
  for (const auto& k : doc.keys()) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"output_sessions", "output_session_ids", "output_session_display",
                                            "output_session_label", "output_session_timestamp",
                                            "output_session_artifacts", "current_output_session_id",
                                            "viewing_output_session_id", "model_file", "data_file", "saved_at"}));
  EXPECT_EQ(text.substr(0, 25), "{\n  \"output_sessions\": {\n");
  EXPECT_NE(text.find(" \u2022 Solve"), std::string::npos);  // written as itself, not escaped
}

TEST_F(SessionsTest, ARestartFindsTheSessionsAndTheEditorsFiles) {
  open();
  std::ofstream(work_dir + "/m.mod") << "dvar float+ x;";
  w().model_file = work_dir + "/m.mod";
  type_into(w().model_text, "snapshot text");
  const std::string a = w()._begin_new_output_session("Solve: Solving model...");
  w()._append_output("result\n", a);
  const std::string b = w()._begin_new_output_session("Export model...");
  w()._show_output_session(a);
  tk().update();
  open();  // a new window in the same folder
  EXPECT_EQ(w()._output_session_ids, (std::vector<std::string>{b, a}));
  EXPECT_EQ(w()._viewing_output_session_id, a);
  EXPECT_EQ(tk()(w().output_text, "get", "1.0", "end-1c"), "Solve: Solving model...\nresult\n");
  EXPECT_EQ(w()._output_session_label.at(b), "Export");
  EXPECT_EQ(w()._output_session_artifacts.at(a).at("model_text"), Value("snapshot text"));
  EXPECT_EQ(tk()(w().request_listbox, "curselection"), "1");
  EXPECT_EQ(w().model_file, work_dir + "/m.mod");
  EXPECT_EQ(tk()(w().model_text, "get", "1.0", "end-1c"), "dvar float+ x;");
  EXPECT_EQ(tk()(w().editor_notebook, "tab", w().model_frame, "-text"), "Model: m.mod");
}

TEST_F(SessionsTest, ACorruptFileIsSetAsideNotOverwritten) {
  std::ofstream(work_dir + "/.tessel_session") << "{not json";
  open();
  EXPECT_TRUE(w()._output_session_ids.empty());
  EXPECT_EQ(slurp(work_dir + "/.tessel_session.corrupt"), "{not json");
  w()._begin_new_output_session("Export model...");
  tk().update();
  EXPECT_EQ(slurp(work_dir + "/.tessel_session.corrupt"), "{not json");
  EXPECT_TRUE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace tessel::workbench::testing
