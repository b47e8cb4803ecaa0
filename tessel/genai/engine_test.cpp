// The engine: reading replies, the repair loop, files, statistics, the strategies and feedback,
// against fake provider services.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tessel/genai/engine.h"
#include "tessel/genai/fake_llm_server.h"
#include "tessel/genai/genai_test_support.h"
#include "tessel/testing/test_support.h"

using namespace tessel::genai;
using namespace tessel::genai::testing;
using nlohmann::json;
using tessel::Value;
using tessel::testing_support::error_of;
using tessel::testing_support::read_file;
using tessel::testing_support::write_file;
namespace fs = std::filesystem;

namespace {

using EngineTest = TempDirTest;

// The fake OpenAI service with the package pointed at it.
struct OpenAI {
  explicit OpenAI(std::vector<std::string> replies)
      : llm("openai", std::move(replies), {"gpt-5", "gpt-4o"}),
        env({{"OPENAI_BASE_URL", llm.base_url()}, {"OPENAI_API_KEY", kOpenAIKey}}) {}
  // The messages of the n-th chat request.
  json messages(size_t n) const { return json::parse(llm.chat_requests().at(n).body)["messages"]; }
  std::string last_user_text(size_t n) const {
    json m = messages(n).back();
    return m["content"].is_string() ? m["content"].get<std::string>() : m["content"][0]["text"].get<std::string>();
  }
  FakeLLMService llm;
  ScopedEnv env;
};

GenerateOptions with_stats(std::vector<std::string>* progress = nullptr, int64_t iterations = 5) {
  GenerateOptions o;
  o.return_statistics = true;
  o.iterations = iterations;
  if (progress) o.progress = [progress](const std::string& line) { progress->push_back(line); };
  return o;
}

std::string error_line(const char* model, const char* data) {
  std::string e = validation_error(model, data).value();
  return e.substr(0, e.find('\n'));
}

}  // namespace

TEST(Extract, ReplyShapes) {
  struct Case {
    std::string reply;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"Plan first.\n\n```opl\nM1\nM2\n```\nand\n~~~dat\nD\n~~~\n", {{"M1\nM2\n", "D\n"}}},
      {"```\nM\n```\n```python\nD\n```\n```\nignored\n```", {{"M\n", "D\n"}}},
      {"  ````mod\nM\n````\n", {{"M\n", ""}}},
      {"```json\n{\"model\": \"M\", \"data\": \"D\"}\n```", {{"M\n", "D\n"}}},
      {"{\"model\": \"M\\n\", \"data\": null}", {{"M\n", ""}}},
      {"Sure: {\"model\": \"line one\nline two\", \"data\": \"d\"} done", {{"line one\nline two\n", "d\n"}}},
      {"```\r\nM\r\n```\r\n```\r\nD\r\n```\r\n", {{"M\n", "D\n"}}},
      {"```opl\nM cut short", {{"M cut short\n", ""}}},
      {"I cannot help with that.", std::nullopt},
      {"```\n\n```", std::nullopt},
      {"{\"answer\": 1}", std::nullopt},
      {"{\"model\": \" \\n\"}\n~~~\nM\n~~~\n", {{"M\n", ""}}},
      {"{\"model\": \"\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = extract_model_and_data(c.reply);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.reply;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.reply;
    EXPECT_EQ(got->model, c.want->first) << c.reply;
    EXPECT_EQ(got->data, c.want->second) << c.reply;
  }
}

// Nesting no model needs is no model, and must not overflow the stack on the way.
TEST(Extract, DeepNestingHoldsNoModel) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(extract_model_and_data("{\"model\": " + deep + "}").has_value());
  (void)extract_model_and_data("```json\n{\"model\": \"M\", \"data\": " + deep + "}\n```");  // must not crash
  const std::string reply = "{\"feedback\": " + deep + "}";
  EXPECT_EQ(parse_feedback_reply(reply).get(Value("feedback")), Value(reply));
}

TEST(Extract, FeedbackShapes) {
  struct Case {
    std::string reply;
    std::string feedback, revised_model, revised_data;
  };
  const Case cases[] = {
      {R"({"feedback": "ok", "revised_model": "M", "revised_data": ""})", "ok", "M", ""},
      {"Here:\n```json\n{\"feedback\": \"two\nlines\", \"revised_model\": null}\n```", "two\nlines", "", ""},
      {"Fine as it is.", "Fine as it is.", "", ""},
      {R"({"feedback": {"points": [1]}})", R"({"points":[1]})", "", ""},
      {"{\"unrelated\": 1}", "{\"unrelated\": 1}", "", ""},
  };
  for (const Case& c : cases) {
    Value r = parse_feedback_reply(c.reply);
    EXPECT_EQ(r.keys(), (std::vector<Value>{Value("feedback"), Value("revised_model"), Value("revised_data")}));
    EXPECT_EQ(r.get(Value("feedback")), Value(c.feedback)) << c.reply;
    EXPECT_EQ(r.get(Value("revised_model")), Value(c.revised_model)) << c.reply;
    EXPECT_EQ(r.get(Value("revised_data")), Value(c.revised_data)) << c.reply;
  }
  EXPECT_EQ(parse_feedback_reply(R"({"summary": "s"})").get(Value("summary")), Value("s"));
}

TEST_F(EngineTest, ValidatesAtOnce) {
  OpenAI svc({fenced_reply(kGoodModel, kGoodData, "Here it is.")});
  std::vector<std::string> progress;
  Value stats = strategy("tessel_standard").generative_solve(Value("Make the most of x."), path("m.mod"),
                                                               path("d.dat"), with_stats(&progress));
  EXPECT_EQ(read_file(path("m.mod")), kGoodModel);
  EXPECT_EQ(read_file(path("d.dat")), kGoodData);
  EXPECT_EQ(files(), (std::vector<std::string>{"d.dat", "m.mod"}));
  EXPECT_EQ(stats.get(Value("validated")), Value(true));
  EXPECT_EQ(stats.get(Value("rounds")), Value(1));
  EXPECT_EQ(stats.get(Value("llm_calls")), Value(1));
  EXPECT_EQ(stats.get(Value("method")), Value("tessel_standard"));
  EXPECT_EQ(stats.get(Value("provider")), Value("openai"));
  EXPECT_EQ(stats.get(Value("llm_model")), Value("gpt-5"));
  EXPECT_EQ(stats.get(Value("errors")), Value::list({Value()}));
  EXPECT_EQ(stats.get(Value("prompt_tokens")), Value(11));
  EXPECT_EQ(stats.get(Value("total_tokens")), Value(18));
  EXPECT_TRUE(stats.get(Value("seconds")).is_float());
  EXPECT_EQ(stats.get(Value("assessment")), Value("The generated model and data compile (validated in round 1 of 5)."));
  EXPECT_EQ(progress, (std::vector<std::string>{"Round 1/5: asking openai model gpt-5...",
                                                "Round 1/5: the model and data compile.",
                                                "Wrote " + path("m.mod") + " and " + path("d.dat") + "."}));
  // The request: the grammar in the system prompt, the prompt as the user's words.
  json messages = svc.messages(0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_NE(messages[0]["content"].get<std::string>().find(std::string(grammar_text())), std::string::npos);
  EXPECT_TRUE(grammar_text().starts_with("# Tessel grammar"));
  EXPECT_EQ(messages[1], json({{"role", "user"}, {"content", "Problem description:\n\nMake the most of x."}}));
  // Without statistics the assessment comes back.
  EXPECT_EQ(strategy("tessel_standard").generative_solve(Value("p"), path("m.mod"), path("d.dat"), {}),
            Value("The generated model and data compile (validated in round 1 of 5)."));
}

TEST_F(EngineTest, TwoRepairRounds) {
  OpenAI svc({fenced_reply(kSyntaxError, kGoodData), fenced_reply(kUndeclared, kGoodData),
              fenced_reply(kGoodModel, kGoodData)});
  std::vector<std::string> progress;
  Value stats = strategy("tessel_standard").generative_solve(Value("p"), path("m.mod"), path("d.dat"),
                                                               with_stats(&progress));
  EXPECT_EQ(read_file(path("m.mod")), kGoodModel);
  EXPECT_EQ(stats.get(Value("rounds")), Value(3));
  EXPECT_EQ(stats.get(Value("validated")), Value(true));
  const std::string e1 = validation_error(kSyntaxError, kGoodData).value();
  const std::string e2 = validation_error(kUndeclared, kGoodData).value();
  EXPECT_EQ(stats.get(Value("errors")), Value::list({Value(e1), Value(e2), Value()}));
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "Round 1/5: asking openai model gpt-5...",
                          "Round 1/5: the model does not compile: " + error_line(kSyntaxError, kGoodData),
                          "Round 2/5: asking openai model gpt-5...",
                          "Round 2/5: the model does not compile: " + error_line(kUndeclared, kGoodData),
                          "Round 3/5: asking openai model gpt-5...", "Round 3/5: the model and data compile.",
                          "Wrote " + path("m.mod") + " and " + path("d.dat") + "."}));
  // Each repair request carries the whole conversation and the compiler's message.
  ASSERT_EQ(svc.llm.chat_requests().size(), 3u);
  EXPECT_EQ(svc.messages(1).size(), 4u);
  EXPECT_EQ(svc.messages(2).size(), 6u);
  EXPECT_NE(svc.last_user_text(1).find(e1), std::string::npos);
  EXPECT_NE(svc.last_user_text(2).find(e2), std::string::npos);
  EXPECT_EQ(svc.messages(2)[4]["content"], fenced_reply(kUndeclared, kGoodData));
}

TEST_F(EngineTest, NeverValidates) {
  OpenAI svc({fenced_reply(kUndeclared, kGoodData)});
  Value stats = strategy("tessel_standard").generative_solve(Value("p"), path("m.mod"), path("d.dat"),
                                                               with_stats(nullptr, 2));
  // The last candidate is written, and the assessment says it failed.
  EXPECT_EQ(read_file(path("m.mod")), kUndeclared);
  EXPECT_EQ(stats.get(Value("validated")), Value(false));
  EXPECT_EQ(stats.get(Value("rounds")), Value(2));
  EXPECT_EQ(stats.get(Value("assessment")),
            Value("The generated model and data did not validate after 2 rounds: " + error_line(kUndeclared, kGoodData)));
}

TEST_F(EngineTest, MalformedRepliesThenAModel) {
  OpenAI svc({"I would rather not.", "{\"model\": ", fenced_reply(kGoodModel, kGoodData)});
  Value stats = strategy("tessel_standard").generative_solve(Value("p"), path("m.mod"), path("d.dat"), with_stats());
  EXPECT_EQ(stats.get(Value("rounds")), Value(3));
  EXPECT_EQ(stats.get(Value("errors")).items().at(0), Value("The reply holds no model and data."));
  EXPECT_TRUE(svc.last_user_text(1).starts_with("Your answer did not hold the model and the data."));
}

TEST_F(EngineTest, NoModelAtAllWritesNothing) {
  OpenAI svc({"No."});
  write_file(path("m.mod"), "keep me");
  EXPECT_EQ(error_of([&] {
              strategy("tessel_standard").generative_solve(Value("p"), path("m.mod"), path("d.dat"), with_stats(nullptr, 2));
            }),
            "The language model gave no model and data in 2 rounds");
  EXPECT_EQ(read_file(path("m.mod")), "keep me");
  EXPECT_EQ(files(), std::vector<std::string>{"m.mod"});
}

TEST_F(EngineTest, ServiceFailureWritesNothing) {
  FakeHttpServer server([](const RecordedRequest&) {
    return FakeResponse{500, R"({"error": {"message": "overloaded"}})"};
  });
  ScopedEnv env({{"OPENAI_BASE_URL", server.url() + "/v1"}, {"OPENAI_API_KEY", kOpenAIKey}});
  EXPECT_EQ(error_of([&] { generative_solve(Value("p"), path("m.mod"), path("d.dat")); }),
            "OpenAI API error (HTTP 500): overloaded");
  EXPECT_TRUE(files().empty());
}

TEST_F(EngineTest, UnwritableTargetLeavesNoTemporaryFile) {
  OpenAI svc({fenced_reply(kGoodModel, kGoodData)});
  EXPECT_TRUE(error_of([&] { generative_solve(Value("p"), path("missing/m.mod"), path("d.dat")); })
                  .starts_with("[Errno 2] No such file or directory: "));
  EXPECT_TRUE(files().empty());
}

TEST_F(EngineTest, StrategiesShareTheEngine) {
  struct Case {
    std::string key;
    int calls;         // one answer that compiles at once, and the strategy's extra steps
    size_t first_len;  // messages in the first request
  };
  const Case cases[] = {
      {"tessel_generative", 2, 2},        // + one critique
      {"tessel_standard", 1, 2},          //
      {"tessel_chain_of_thought", 1, 2},  //
      {"tessel_tree_of_thoughts", 3, 2},  // three candidates
      {"tessel_loxa", 2, 2},              // formulation, then code
      {"tessel_chain_of_experts", 3, 2},  // formulation, code, review
      {"tessel_reflexion", 3, 2},         // two critiques
  };
  for (const Case& c : cases) {
    OpenAI svc({fenced_reply(kGoodModel, kGoodData)});
    Value stats = strategy(c.key).generative_solve(Value("p"), path("m.mod"), path("d.dat"), with_stats());
    EXPECT_EQ(stats.get(Value("llm_calls")), Value(c.calls)) << c.key;
    EXPECT_EQ(stats.get(Value("validated")), Value(true)) << c.key;
    EXPECT_EQ(stats.get(Value("method")), Value(c.key));
    EXPECT_EQ(svc.messages(0).size(), c.first_len) << c.key;
    EXPECT_FALSE(validation_error(read_file(path("m.mod")), read_file(path("d.dat"))).has_value()) << c.key;
  }
  OpenAI svc({fenced_reply(kGoodModel, kGoodData)});
  Value stats = generative_solve_async(Value("p"), path("m.mod"), path("d.dat"), with_stats());
  EXPECT_EQ(stats.get(Value("method")), Value("tessel_generative_meshline"));
  EXPECT_EQ(stats.get(Value("llm_calls")), Value(4));  // three concurrent candidates and a critique
}

TEST_F(EngineTest, CandidatesScoredByTheCompiler) {
  // Of three first answers only the second compiles; it is the one kept.
  OpenAI svc({fenced_reply(kUndeclared, kGoodData), fenced_reply(kGoodModel, kGoodData), "nothing"});
  std::vector<std::string> progress;
  Value stats = strategy("tessel_tree_of_thoughts").generative_solve(Value("p"), path("m.mod"), path("d.dat"),
                                                                       with_stats(&progress));
  EXPECT_EQ(read_file(path("m.mod")), kGoodModel);
  EXPECT_EQ(stats.get(Value("rounds")), Value(1));
  EXPECT_EQ(progress.at(1), "Round 1/5: 3 candidates, 1 compile; going on with candidate 2");
}

TEST_F(EngineTest, CritiqueKeepsOnlyRevisionsThatCompile) {
  const std::string better = std::string(kGoodModel) + "// revised\n";
  struct Case {
    std::string critique;
    std::string model;
  };
  const Case cases[] = {
      {"NO CHANGES", kGoodModel},
      {fenced_reply(better, kGoodData), better},
      {fenced_reply(kSyntaxError, kGoodData), kGoodModel},
  };
  for (const Case& c : cases) {
    OpenAI svc({fenced_reply(kGoodModel, kGoodData), c.critique});
    Value stats = generative_solve(Value("p"), path("m.mod"), path("d.dat"), with_stats());
    EXPECT_EQ(read_file(path("m.mod")), c.model) << c.critique;
    EXPECT_EQ(stats.get(Value("validated")), Value(true));
  }
}

TEST_F(EngineTest, PromptWithImagesAndOtherProviders) {
  write_file(path("sketch.png"), "PNG!");
  Value prompt = Value::dict({{Value("text"), Value("As drawn.")},
                              {Value("images"), Value::list({Value::dict({{Value("path"), Value(path("sketch.png"))}}),
                                                             Value::dict({{Value("path"), Value("  ")}})})}});
  FakeLLMService gemini("google", {fenced_reply(kGoodModel, kGoodData)});
  ScopedEnv env({{"GEMINI_BASE_URL", gemini.base_url()}, {"GEMINI_API_KEY", kGeminiKey}});
  GenerateOptions o = with_stats();
  o.llm_provider = "google";
  Value stats = strategy("tessel_standard").generative_solve(prompt, path("m.mod"), path("d.dat"), o);
  EXPECT_EQ(stats.get(Value("llm_model")), Value("gemini-2.5-flash"));
  const RecordedRequest r = gemini.chat_requests().at(0);
  EXPECT_EQ(r.path, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(json::parse(r.body)["contents"][0]["parts"],
            json({{{"text", "Problem description:\n\nAs drawn."}},
                  {{"inline_data", {{"mime_type", "image/png"}, {"data", "UE5HIQ=="}}}}}));
  // A missing image fails before anything is sent.
  Value broken = Value::dict({{Value("text"), Value("x")}, {Value("images"), Value::list({Value(path("gone.gif"))})}});
  EXPECT_EQ(error_of([&] { strategy("tessel_standard").generative_solve(broken, path("m.mod"), path("d.dat"), o); }),
            "Cannot read the image file " + tessel::str_repr(path("gone.gif")));
  EXPECT_EQ(gemini.chat_requests().size(), 1u);
  o.llm_provider = "azure";
  EXPECT_TRUE(error_of([&] { generative_solve(Value("p"), path("m.mod"), path("d.dat"), o); })
                  .starts_with("Unsupported LLM provider: 'azure'"));
}

TEST_F(EngineTest, Feedback) {
  write_file(path("m.mod"), kGoodModel);
  write_file(path("d.dat"), kGoodData);
  const std::string revised = std::string(kGoodModel) + "// tighter\n";
  const std::string ok = json{{"feedback", "Looks right."}, {"revised_model", revised}, {"revised_data", ""}}.dump();
  const std::string broken = json{{"feedback", "Try this."}, {"revised_model", kSyntaxError}}.dump();
  struct Case {
    std::vector<std::string> replies;
    std::string feedback, revised_model;
    size_t calls;
  };
  const Case cases[] = {
      {{ok}, "Looks right.", revised, 1},
      {{"It is fine."}, "It is fine.", "", 1},
      {{broken, ok}, "Looks right.", revised, 2},
      {{broken},
       "Try this.\n\n(The proposed revision is not offered: it does not compile: " + error_line(kSyntaxError, kGoodData) +
           ")",
       "", 3},
  };
  for (const Case& c : cases) {
    OpenAI svc(c.replies);
    Value r = generative_feedback(Value("Is it right?"), path("m.mod"), path("d.dat"));
    EXPECT_EQ(r.get(Value("feedback")), Value(c.feedback));
    EXPECT_EQ(r.get(Value("revised_model")), Value(c.revised_model));
    EXPECT_EQ(r.get(Value("revised_data")), Value(""));
    EXPECT_EQ(svc.llm.chat_requests().size(), c.calls);
    EXPECT_EQ(svc.last_user_text(0), "Is it right?\n\nModel file (" + path("m.mod") + "):\n```\n" + kGoodModel +
                                         "\n```\n\nData file (" + path("d.dat") + "):\n```\n" + kGoodData + "\n```");
  }
  // The files are read, never written.
  EXPECT_EQ(read_file(path("m.mod")), kGoodModel);
  OpenAI svc({ok});
  EXPECT_TRUE(error_of([&] { generative_feedback(Value("q"), path("none.mod"), path("d.dat")); })
                  .starts_with("[Errno 2] No such file or directory"));
}

TEST_F(EngineTest, RefusedPaths) {
  OpenAI svc({fenced_reply(kGoodModel, kGoodData)});
  write_file(path("m.mod"), kGoodModel);
  // One file for both would lose the model, however its path is spelt: another folder on the way,
  // a link, and (for files not there yet) the same path once resolved.
  fs::create_directories(dir_ / "sub");
  fs::create_symlink(path("m.mod"), path("link.mod"));
  // Links to files not there yet: a write through them makes the file they name.
  fs::create_symlink("new.mod", path("dangling.dat"));
  fs::create_symlink("../hop.lnk", path("sub/chain.dat"));
  fs::create_symlink("new.mod", path("hop.lnk"));
  fs::create_symlink(dir_, path("here"));
  fs::create_symlink("here/new.dat", path("through_folder.mod"));
  const std::pair<std::string, std::string> same[] = {
      {path("m.mod"), path("m.mod")},
      {path("m.mod"), (dir_ / "." / "m.mod").string()},
      {path("m.mod"), (dir_ / "sub" / ".." / "m.mod").string()},
      {path("m.mod"), path("link.mod")},
      {path("new.mod"), (dir_ / "sub" / ".." / "new.mod").string()},
      {path("new.mod"), path("dangling.dat")},
      {path("dangling.dat"), path("new.mod")},
      {path("new.mod"), path("sub/chain.dat")},
      {path("through_folder.mod"), path("new.dat")},
      {(dir_ / "here" / "new.mod").string(), path("dangling.dat")},
  };
  for (const auto& [model, data] : same) {
    EXPECT_EQ(error_of([&] { generative_solve(Value("p"), model, data); }),
              "The model file and the data file are the same path: " + tessel::str_repr(model))
        << data;
  }
  EXPECT_EQ(read_file(path("m.mod")), kGoodModel);
  EXPECT_FALSE(fs::exists(path("new.mod")));
  EXPECT_FALSE(fs::exists(path("new.dat")));
  EXPECT_EQ(svc.llm.chat_requests().size(), 0u);
  // A FIFO would block the read; a directory is no file either.
  ASSERT_EQ(::mkfifo(path("pipe.dat").c_str(), 0600), 0);
  for (const char* bad : {"pipe.dat", "."})
    EXPECT_EQ(error_of([&] { generative_feedback(Value("q"), path("m.mod"), path(bad)); }),
              "Not a regular file: " + tessel::str_repr(path(bad)));
  // Files the kernel makes up (the environment with its keys) are no model; a NUL would cut the path.
  for (const std::string bad : {"/proc/self/environ", "/sys/kernel/mm/transparent_hugepage/enabled"})
    EXPECT_EQ(error_of([&] { generative_feedback(Value("q"), bad, path("m.mod")); }),
              "Not a regular file: " + tessel::str_repr(bad));
  const std::string cut = path("m.mod") + std::string("\0.txt", 5);
  EXPECT_EQ(error_of([&] { generative_feedback(Value("q"), cut, path("m.mod")); }), "embedded null byte");
  EXPECT_EQ(error_of([&] { generative_solve(Value("p"), cut, path("d.dat")); }), "embedded null byte");
  EXPECT_TRUE(svc.llm.chat_requests().empty());
}
