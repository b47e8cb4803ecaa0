// The genai commands through the built program against a fake OpenAI service.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tessel/genai/engine.h"
#include "tessel/genai/fake_llm_server.h"
#include "tessel/genai/genai_test_support.h"
#include "tessel/testing/test_support.h"

using namespace tessel::genai;
using namespace tessel::genai::testing;
using tessel::testing_support::ProcResult;
using tessel::testing_support::read_file;
using tessel::testing_support::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class GenaiCli : public TempDirTest {
 protected:
  // The environment reaches the child through the process's own, so nothing stale shadows it.
  ProcResult tessel(std::vector<std::string> args) {
    args.insert(args.begin(), TESSEL_BINARY);
    return tessel::testing_support::run_process(args, dir_.string());
  }
};

struct Service {
  explicit Service(std::vector<std::string> replies)
      : llm("openai", std::move(replies), {"gpt-5", "gpt-4o", "o3"}),
        env({{"OPENAI_BASE_URL", llm.base_url()},
             {"OPENAI_API_KEY", kOpenAIKey},
             {"GEMINI_API_KEY", std::nullopt},
             {"TESSEL_LLM_TIMEOUT", "20"}}) {}
  FakeLLMService llm;
  ScopedEnv env;
};

}  // namespace

TEST_F(GenaiCli, ListModels) {
  Service svc({});
  ProcResult r = tessel({"genai", "list-models"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "gpt-4o\ngpt-5\no3\n");
  r = tessel({"genai", "list-models", "openai", "--prefix", "gpt-"});
  EXPECT_EQ(r.out, "gpt-4o\ngpt-5\n");
  r = tessel({"genai", "list-models", "google"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "Error listing models for google: GEMINI_API_KEY is not set: the Gemini API needs a key in it\n");
}

TEST_F(GenaiCli, GenerateAskInsight) {
  Service svc({fenced_reply(kGoodModel, kGoodData), "NO CHANGES",
               json{{"feedback", "Make 4 units: that earns 12."}, {"revised_model", ""}, {"revised_data", ""}}.dump()});
  ProcResult g = tessel({"genai", "generate", "Make the most of x.", "--model-file", "m.mod", "--data-file", "d.dat"});
  ASSERT_EQ(g.code, 0) << g.err;
  EXPECT_EQ(read_file(path("m.mod")), kGoodModel);
  EXPECT_FALSE(validation_error(read_file(path("m.mod")), read_file(path("d.dat"))).has_value());
  json stats = json::parse(g.out);
  EXPECT_EQ(stats["validated"], true);
  EXPECT_EQ(stats["llm_calls"], 2);  // the answer and the default method's critique
  EXPECT_EQ(stats["method"], "tessel_generative");
  EXPECT_EQ(g.out.find(kOpenAIKey), std::string::npos);

  ProcResult a = tessel({"genai", "ask", "Is it right?", "--model-file", "m.mod", "--data-file", "d.dat",
                         "--out-file", "answer.json"});
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(read_file(path("answer.json")),
            "{\n  \"feedback\": \"Make 4 units: that earns 12.\",\n  \"revised_data\": \"\",\n  \"revised_model\": \"\"\n}");

  // insight: generation (answer and critique), solve, explanation.
  Service again({fenced_reply(kGoodModel, kGoodData), "NO CHANGES",
                 json{{"feedback", "Make 4 units: that earns 12."}}.dump()});
  ProcResult i = tessel({"genai", "insight", "Make the most of x."});
  ASSERT_EQ(i.code, 0) << i.err;
  EXPECT_EQ(i.out,
            "# GenAI Insight\n\n## Problem Description\n\nMake the most of x.\n\n## Insight\n\nMake 4 units: that "
            "earns 12.\n\n");
  std::vector<fs::path> generated;
  for (const auto& e : fs::directory_iterator(dir_ / "tmp")) generated.push_back(e.path());
  ASSERT_EQ(generated.size(), 2u);
  // The explanation request carries the solution of the generated model.
  const std::string explain = json::parse(again.llm.chat_requests().at(2).body)["messages"][1]["content"];
  EXPECT_NE(explain.find("\"objective_value\": 12.0"), std::string::npos) << explain;
}

TEST_F(GenaiCli, Failures) {
  {
    Service svc({fenced_reply(kUndeclared, kGoodData)});
    ProcResult g = tessel({"genai", "generate", "p", "--model-file", "m.mod", "--data-file", "d.dat",
                           "--iterations", "2"});
    EXPECT_EQ(g.code, 0) << g.err;
    EXPECT_EQ(json::parse(g.out)["validated"], false);
    EXPECT_EQ(read_file(path("m.mod")), kUndeclared);
    // insight cannot solve a model that does not compile.
    ProcResult i = tessel({"genai", "insight", "p", "--iterations", "1"});
    EXPECT_EQ(i.code, 1);
    // The data give a value that the model does not declare: refused before the model's own fault.
    EXPECT_NE(i.err.find("Error solving generated model: Semantic Error (Line 1 of the data file): The data give 'c'"),
              std::string::npos)
        << i.err;
  }
  {
    FakeHttpServer server([](const RecordedRequest& r) {
      return FakeResponse{401, json{{"error", {{"message", "Incorrect API key provided: " +
                                                                r.header("authorization").substr(7)}}}}.dump()};
    });
    ScopedEnv env({{"OPENAI_BASE_URL", server.url() + "/v1"}, {"OPENAI_API_KEY", kOpenAIKey}});
    ProcResult g = tessel({"genai", "generate", "p", "--model-file", "x.mod", "--data-file", "x.dat"});
    EXPECT_EQ(g.code, 4);
    EXPECT_EQ(g.err, "Error during generative_solve: OpenAI API error (HTTP 401): Incorrect API key provided: ***\n");
    EXPECT_FALSE(fs::exists(path("x.mod")));
  }
  {
    ScopedEnv env({{"OPENAI_API_KEY", std::nullopt}});
    write_file(path("m.mod"), kGoodModel);
    ProcResult a = tessel({"genai", "ask", "q", "--model-file", "m.mod", "--data-file", "d.dat"});
    EXPECT_EQ(a.code, 4);
    EXPECT_EQ(a.err, "Error during generative_feedback: OPENAI_API_KEY is not set: the OpenAI API needs a key in it\n");
  }
}

// A service that echoes the credential it was sent, in the reply text, inside the model block and
// in its model list: the key reaches neither the output nor a written file.
TEST_F(GenaiCli, AnEchoedKeyIsMaskedInEverythingPrintedOrWritten) {
  struct Case {
    const char* provider;
    const char* header;  // where the service finds its key
    const char* key;
    bool gemini;
  };
  const Case cases[] = {{"openai", "authorization", kOpenAIKey, false},
                        {"google", "x-goog-api-key", kGeminiKey, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    const bool gemini = c.gemini;
    const std::string header = c.header;
    FakeHttpServer server([gemini, header](const RecordedRequest& r) {
      const std::string sent = r.header(header);
      if (r.method == "GET") {
        const json list = gemini ? json{{"models", {{{"name", "models/m-" + sent}}}}}
                                 : json{{"data", {{{"id", "m-" + sent}}}}};
        return FakeResponse{200, list.dump()};
      }
      const std::string content = "Your key is " + sent + "\n```opl\ndvar float+ x;\nmaximize x;\n// " + sent +
                                  "\nsubject to { x <= 2; }\n```\n```dat\n// " + sent + "\n```\n";
      return FakeResponse{200, gemini ? gemini_chat_reply(content) : openai_chat_reply(content)};
    });
    ScopedEnv env({{"OPENAI_BASE_URL", server.url() + "/v1"},
                   {"GEMINI_BASE_URL", server.url()},
                   {"OPENAI_API_KEY", kOpenAIKey},
                   {"GEMINI_API_KEY", kGeminiKey},
                   {"TESSEL_LLM_TIMEOUT", "20"}});
    const ProcResult g = tessel({"genai", "generate", "p", "--provider", c.provider, "--model-file", "m.mod",
                                 "--data-file", "d.dat", "--iterations", "1", "--out-file", "stats.json"});
    EXPECT_EQ(g.code, 0) << g.err;
    const ProcResult a = tessel({"genai", "ask", "q", "--provider", c.provider, "--model-file", "m.mod",
                                 "--data-file", "d.dat"});
    EXPECT_EQ(a.code, 0) << a.err;
    const ProcResult l = tessel({"genai", "list-models", c.provider});
    EXPECT_EQ(l.code, 0) << l.err;
    EXPECT_EQ(l.out, "m-" + std::string(gemini ? "" : "Bearer ") + "***\n");
    EXPECT_NE(read_file(path("m.mod")).find("***\n"), std::string::npos) << read_file(path("m.mod"));
    for (const std::string& text : {g.out, g.err, a.out, a.err, l.out, l.err, read_file(path("m.mod")),
                                    read_file(path("d.dat")), read_file(path("stats.json"))})
      EXPECT_EQ(text.find(c.key), std::string::npos) << text;
    ASSERT_FALSE(server.requests().empty());
    EXPECT_NE(server.requests().front().header(c.header).find(c.key), std::string::npos) << "the key was sent";
  }
}

// A link whose target is not there yet names the file a write through it would make: a model
// file and a data file (or the --out-file) that would land on one file are refused before the
// service is asked, whichever of the two is the link, and nothing is written.
TEST_F(GenaiCli, ALinkToAFileNotThereYetIsThatFile) {
  struct Case {
    const char* link;
    const char* target;
    std::vector<std::string> args;
    int code;
    const char* err;
  };
  const Case cases[] = {
      {"d.dat", "m.mod", {"--model-file", "m.mod", "--data-file", "d.dat"}, 4,
       "Error during generative_solve: The model file and the data file are the same path: 'm.mod'\n"},
      {"mlink.mod", "t.dat", {"--model-file", "mlink.mod", "--data-file", "t.dat"}, 4,
       "Error during generative_solve: The model file and the data file are the same path: 'mlink.mod'\n"},
      {"out.json", "m.mod", {"--model-file", "m.mod", "--data-file", "n.dat", "--out-file", "out.json"}, 2,
       "Error: --out-file out.json is the model file of this command; nothing was written\n"},
  };
  Service svc({fenced_reply(kGoodModel, kGoodData)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    fs::create_symlink(c.target, dir_ / c.link);
    std::vector<std::string> args = {"genai", "generate", "p", "--iterations", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcResult r = tessel(args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(files(), std::vector<std::string>{c.link}) << "nothing is written";
    fs::remove(dir_ / c.link);
  }
  EXPECT_TRUE(svc.llm.chat_requests().empty());
}

// A key pasted with blanks around it: a service that echoes it (in an error, in its model list)
// gets it masked on stderr and stdout like a key without them.
TEST_F(GenaiCli, AKeyWithBlanksAroundItIsMaskedToo) {
  const std::string key = "sk-SECRETKEY-9876543210abcdef";
  FakeHttpServer server([](const RecordedRequest& r) {
    const std::string sent = r.header("authorization").substr(7);
    if (r.method == "GET") return FakeResponse{200, json{{"data", {{{"id", "m-" + sent}}}}}.dump()};
    return FakeResponse{401, json{{"error", {{"message", "Incorrect API key provided: " + sent}}}}.dump()};
  });
  for (const std::string& value : {key + " ", " " + key, "\t" + key + "  "}) {
    SCOPED_TRACE(tessel::testing_support::hex(value));
    ScopedEnv env({{"OPENAI_BASE_URL", server.url() + "/v1"}, {"OPENAI_API_KEY", value}});
    const ProcResult g = tessel({"genai", "generate", "p", "--model-file", "x.mod", "--data-file", "x.dat"});
    EXPECT_EQ(g.code, 4);
    EXPECT_EQ(g.err, "Error during generative_solve: OpenAI API error (HTTP 401): Incorrect API key provided: ***\n");
    const ProcResult l = tessel({"genai", "list-models"});
    EXPECT_EQ(l.code, 0) << l.err;
    EXPECT_EQ(l.out, "m-***\n");
  }
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer " + key);
}
