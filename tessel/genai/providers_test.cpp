// The three clients against fake services on 127.0.0.1: the exact requests, and the handling of
// replies, errors, stalls and missing keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessel/genai/fake_llm_server.h"
#include "tessel/genai/genai_test_support.h"
#include "tessel/genai/http.h"
#include "tessel/genai/llm_client.h"
#include "tessel/testing/test_support.h"

using namespace tessel::genai;
using namespace tessel::genai::testing;
using nlohmann::json;
using tessel::testing_support::error_of;

namespace {

// One image part, the bytes "PNG!" as base64.
ImagePart tiny_image() { return {"image/png", base64_encode("PNG!")}; }

ChatRequest two_turns() {
  ChatRequest r;
  r.model = "m-1";
  r.system = "SYSTEM TEXT";
  r.messages = {{"user", "first question", {tiny_image()}}, {"assistant", "an answer", {}}, {"user", "again", {}}};
  return r;
}

std::string service_error(const std::string& provider, const std::string& message) {
  if (provider == "ollama") return json{{"error", message}}.dump();
  return json{{"error", {{"message", message}, {"code", 401}}}}.dump();
}

struct Env {
  explicit Env(const FakeHttpServer& s, std::optional<std::string> timeout = std::nullopt)
      : env({{"OPENAI_BASE_URL", s.url() + "/v1"},
             {"GEMINI_BASE_URL", s.url()},
             {"OLLAMA_HOST", s.url()},
             {"OPENAI_API_KEY", kOpenAIKey},
             {"GEMINI_API_KEY", kGeminiKey},
             {"TESSEL_LLM_TIMEOUT", timeout}}) {}
  ScopedEnv env;
};

}  // namespace

TEST(Providers, OpenAIChatRequest) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeResponse{200, openai_chat_reply("hello", 5, 3)}; });
  Env env(server);
  ChatReply reply = make_client(LLMProvider::OPENAI)->complete(two_turns());
  EXPECT_EQ(reply.text, "hello");
  EXPECT_EQ(reply.prompt_tokens, 5);
  EXPECT_EQ(reply.completion_tokens, 3);
  EXPECT_EQ(reply.total_tokens, 8);
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kOpenAIKey);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("expect"), "");
  const json want = {
      {"model", "m-1"},
      {"messages",
       {{{"role", "system"}, {"content", "SYSTEM TEXT"}},
        {{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", "first question"}},
           {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,UE5HIQ=="}}}}}}},
        {{"role", "assistant"}, {"content", "an answer"}},
        {{"role", "user"}, {"content", "again"}}}}};
  EXPECT_EQ(json::parse(r.body), want);
}

TEST(Providers, GeminiChatRequest) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeResponse{200, gemini_chat_reply("hi", 4, 6)}; });
  Env env(server);
  ChatRequest req = two_turns();
  req.model = "models/gemini-x-1.5";
  ChatReply reply = make_client(LLMProvider::GOOGLE)->complete(req);
  EXPECT_EQ(reply.text, "hi");
  EXPECT_EQ(reply.total_tokens, 10);
  const RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.path, "/v1beta/models/gemini-x-1.5:generateContent");
  EXPECT_EQ(r.header("x-goog-api-key"), kGeminiKey);
  EXPECT_EQ(r.header("authorization"), "");
  EXPECT_EQ(r.path.find("key="), std::string::npos);
  const json want = {
      {"system_instruction", {{"parts", {{{"text", "SYSTEM TEXT"}}}}}},
      {"contents",
       {{{"role", "user"},
         {"parts", {{{"text", "first question"}}, {{"inline_data", {{"mime_type", "image/png"}, {"data", "UE5HIQ=="}}}}}}},
        {{"role", "model"}, {"parts", {{{"text", "an answer"}}}}},
        {{"role", "user"}, {"parts", {{{"text", "again"}}}}}}}};
  EXPECT_EQ(json::parse(r.body), want);
}

TEST(Providers, OllamaChatRequest) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeResponse{200, ollama_chat_reply("yo", 2, 9)}; });
  Env env(server);
  ChatReply reply = make_client(LLMProvider::OLLAMA)->complete(two_turns());
  EXPECT_EQ(reply.text, "yo");
  EXPECT_EQ(reply.prompt_tokens, 2);
  EXPECT_EQ(reply.completion_tokens, 9);
  EXPECT_EQ(reply.total_tokens, 11);
  const RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.path, "/api/chat");
  EXPECT_EQ(r.header("authorization"), "");
  const json want = {{"model", "m-1"},
                     {"messages",
                      {{{"role", "system"}, {"content", "SYSTEM TEXT"}},
                       {{"role", "user"}, {"content", "first question"}, {"images", {"UE5HIQ=="}}},
                       {{"role", "assistant"}, {"content", "an answer"}},
                       {{"role", "user"}, {"content", "again"}}}},
                     {"stream", false}};
  EXPECT_EQ(json::parse(r.body), want);
}
