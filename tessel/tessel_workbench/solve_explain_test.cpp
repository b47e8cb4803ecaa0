// The explanation after a solve under Xvfb, with a stand-in generative package: what is asked,
// how each kind of answer is shown, failures, and an interrupt while the request runs.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "tessel/genai/genai.h"
#include "tessel/tessel_workbench/workbench_test_support.h"

namespace tessel::workbench::testing {
namespace {

// What the stand-in was asked, and a gate that holds its answer back until opened.
struct Asked {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  bool open = true;
  std::string prompt, model_file, data_file;
  std::optional<std::string> provider, model;
};

class ExplainTest : public WorkbenchTest {
 protected:
  std::shared_ptr<Asked> asked = std::make_shared<Asked>();
  void answer_with(std::function<Value()> answer) {
    auto pkg = std::make_shared<genai::GenerativePackage>();
    pkg->generative_feedback = [a = asked, answer](const genai::Prompt& p, const std::string& m, const std::string& d,
                                                   const genai::GenerateOptions& o) {
      std::unique_lock<std::mutex> lock(a->mutex);
      a->calls++;
      a->prompt = p.str();
      a->model_file = m;
      a->data_file = d;
      a->provider = o.llm_provider;
      a->model = o.model_name;
      a->cv.notify_all();
      a->cv.wait(lock, [&] { return a->open; });
      return answer();
    };
    genai::set_generative_package(pkg);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(asked->mutex);
      asked->open = true;
    }
    asked->cv.notify_all();
    WorkbenchTest::TearDown();
    genai::set_generative_package(nullptr);
  }
  int calls() {
    std::lock_guard<std::mutex> lock(asked->mutex);
    return asked->calls;
  }
  // A solve operation of session sid, active as a Solve & Explain run would leave it.
  ForegroundOperation solve_operation() {
    auto op = w()._start_foreground_operation("solve", "Solve Model", "Solve: Solving model...", "Solving model...");
    op->explain_after_solve = true;
    op->model_file = work_dir + "/m.mod";
    op->data_file = work_dir + "/d.dat";
    return op;
  }
  std::string session(const ForegroundOperation& op) { return w()._output_sessions.at(op->session_id); }
  static Value result() {
    Value r = Value::dict();
    r.set("status", "OPTIMAL");
    r.set("objective_value", 2.5);
    Value sol = Value::dict();
    sol.set("x", 1.0);
    r.set("solution", sol);
    r.set("\u00e9", "\u00fc");
    return r;
  }
};

struct AnswerCase {
  const char* name;
  std::function<Value()> answer;
  std::string tail;    // what follows the request line in the session
  std::string status;  // the status message afterwards
};

TEST_F(ExplainTest, EachKindOfAnswerIsShownOrReported) {
  Value mapping = Value::dict();
  mapping.set("revised_model", Value());
  mapping.set("feedback", "");
  mapping.set("revised_data", Value());
  Value odd = Value::dict();
  odd.set("feedback", 5);
  const std::vector<AnswerCase> cases = {
      {"feedback text", [] { return Value(Value::dict({{"feedback", "It pays."}})); }, "\n[GenAI] Explanation:\nIt pays.\n",
       "GenAI: explanation complete"},
      {"empty feedback", [mapping] { return mapping; },
       "\n[GenAI] Explanation:\n{\n  \"feedback\": \"\",\n  \"revised_data\": null,\n  \"revised_model\": null\n}\n",
       "GenAI: explanation complete"},
      {"plain text", [] { return Value(""); }, "\n[GenAI] Explanation:\n\n", "GenAI: explanation complete"},
      {"feedback not text", [odd] { return odd; }, "\n[GenAI] Explanation failed.\n", "Solving model..."},
      {"request fails", []() -> Value { throw RuntimeError("service down"); }, "\n[GenAI] Error requesting explanation:\n",
       "Solving model..."},
  };
  open();
  for (const auto& c : cases) {
    answer_with(c.answer);
    const auto op = solve_operation();
    const std::string before = session(op);
    w()._run_feedback(op, result());
    ASSERT_TRUE(pump_until([&] { return !w()._active_operation; })) << c.name;
    EXPECT_EQ(session(op), before + "\n[GenAI] Requesting explanation...\n" + c.tail) << c.name;
    EXPECT_EQ(w().status_var.get(), c.status) << c.name;
  }
}

TEST_F(ExplainTest, TheRequestCarriesTheResultTheFilesAndTheCurrentModelChoice) {
  open();
  {
    std::lock_guard<std::mutex> lock(asked->mutex);
    asked->open = false;
  }
  answer_with([] { return Value("fine"); });
  ASSERT_TRUE(pump_until([&] { return !w()._genai_loading && w().genai_provider; }));  // discovery done
  const auto op = solve_operation();
  // The choice when the request is made counts (a menu rebuild would repair these).
  w().genai_provider = "ollama";
  w().genai_model = std::string("");  // empty counts as none
  w()._run_feedback(op, result());
  ASSERT_TRUE(pump_until([&] { return calls() == 1; }));
  EXPECT_TRUE(w()._active_operation);  // the operation stays busy during the request
  {
    std::lock_guard<std::mutex> lock(asked->mutex);
    EXPECT_EQ(asked->prompt,
              "Translate the following optimization solution into clear, non-technical language targeting a lay "
              "user. Include key findings and suggested next steps.\n\nSolution:\n{\n  \"objective_value\": 2.5,\n"
              "  \"solution\": {\n    \"x\": 1.0\n  },\n  \"status\": \"OPTIMAL\",\n  \"\\u00e9\": \"\\u00fc\"\n}");
    EXPECT_EQ(asked->model_file, work_dir + "/m.mod");
    EXPECT_EQ(asked->data_file, work_dir + "/d.dat");
    EXPECT_EQ(asked->provider, "ollama");
    EXPECT_EQ(asked->model, std::nullopt);
    asked->open = true;
  }
  asked->cv.notify_all();
  ASSERT_TRUE(pump_until([&] { return !w()._active_operation; }));
  EXPECT_NE(session(op).find("\n[GenAI] Explanation:\nfine\n"), std::string::npos);
}

TEST_F(ExplainTest, AnInterruptDuringTheRequestDropsTheLateAnswer) {
  open();
  {
    std::lock_guard<std::mutex> lock(asked->mutex);
    asked->open = false;
  }
  answer_with([] { return Value("too late"); });
  const auto op = solve_operation();
  w()._run_feedback(op, result());
  ASSERT_TRUE(pump_until([&] { return calls() == 1; }));
  w().interrupt_active_operation();
  EXPECT_FALSE(w()._active_operation);
  EXPECT_EQ(w().status_var.get(), "Solve Model interrupted.");
  // A new operation started meanwhile is not ended by the old worker's finish.
  auto later = std::make_shared<_ForegroundOperation>();
  later->label = "Ask";
  w()._active_operation = later;
  {
    std::lock_guard<std::mutex> lock(asked->mutex);
    asked->open = true;
  }
  asked->cv.notify_all();
  pump(300);
  EXPECT_EQ(session(op).find("too late"), std::string::npos);
  EXPECT_NE(session(op).find("\n[GenAI] Requesting explanation...\n\nOperation interrupted by user.\n"),
            std::string::npos);
  EXPECT_EQ(w().status_var.get(), "Solve Model interrupted.");
  EXPECT_EQ(w()._active_operation, later);
  w()._active_operation.reset();
}

TEST_F(ExplainTest, AnInterruptBeforeTheRequestAsksNothing) {
  open();
  answer_with([] { return Value("unused"); });
  const auto op = solve_operation();
  op->cancel_requested = true;
  w()._finish_foreground_operation(op);
  const std::string before = session(op);
  w()._run_feedback(op, result());
  pump(200);
  EXPECT_EQ(calls(), 0);
  EXPECT_EQ(session(op), before);
}

std::string example(const std::string& name) {
  const char* src = std::getenv("TESSEL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/examples/" + name;
}

TEST_F(ExplainTest, SolveAndExplainSolvesThenExplainsInTheSameSession) {
  open();
  answer_with([] { return Value("The plan is optimal."); });
  w().set_var(w().solver, "scipy");
  for (const std::string ext : {".mod", ".dat"})
    std::filesystem::copy_file(example("production" + ext), work_dir + "/production" + ext);
  dialogs->open_answers = {work_dir + "/production.mod", work_dir + "/production.dat"};
  w().open_model();
  w().open_data();
  w().run_model(true);
  const std::string sid = *w()._current_output_session_id;
  ASSERT_TRUE(pump_until([&] { return !w()._active_operation; }, 60000));
  const std::string out = w()._output_sessions.at(sid);
  EXPECT_EQ(out.rfind("Solve: Solving model...\n\nSolver: scipy\n\nStatus: OPTIMAL\n", 0), 0u) << out;
  const std::string tail = "\n[GenAI] Requesting explanation...\n\n[GenAI] Explanation:\nThe plan is optimal.\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(w().status_var.get(), "GenAI: explanation complete");
  std::lock_guard<std::mutex> lock(asked->mutex);
  EXPECT_EQ(asked->model_file, work_dir + "/production.mod");
  EXPECT_NE(asked->prompt.find("\"status\": \"OPTIMAL\""), std::string::npos);
}

}  // namespace
}  // namespace tessel::workbench::testing
