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

TEST(Providers, Listings) {
  FakeHttpServer server([](const RecordedRequest& r) {
    if (r.path == "/v1/models")
      return FakeResponse{200, json{{"data", {{{"id", "gpt-5"}}, {{"id", "babbage"}}, {{"id", "gpt-4o"}}}}}.dump()};
    if (r.path == "/v1beta/models?pageSize=1000")
      return FakeResponse{
          200, json{{"models",
                     {{{"name", "models/gemini-2.5-pro"}, {"supportedGenerationMethods", {"generateContent"}}},
                      {{"name", "models/embedding-001"}, {"supportedGenerationMethods", {"embedContent"}}}}},
                    {"nextPageToken", "page 2"}}
                   .dump()};
    if (r.path == "/v1beta/models?pageSize=1000&pageToken=page%202")
      return FakeResponse{200, json{{"models", {{{"name", "models/gemini-2.5-flash"}}}}}.dump()};
    if (r.path == "/api/tags")
      return FakeResponse{200, json{{"models", {{{"name", "qwen3:0.6b"}}, {{"name", "llama3.1:latest"}}}}}.dump()};
    return FakeResponse{404, "{}"};
  });
  Env env(server);
  using V = std::vector<std::string>;
  EXPECT_EQ(list_openai_models(), (V{"babbage", "gpt-4o", "gpt-5"}));
  EXPECT_EQ(list_openai_models("gpt"), (V{"gpt-4o", "gpt-5"}));
  EXPECT_EQ(list_openai_models(""), (V{"babbage", "gpt-4o", "gpt-5"}));
  EXPECT_EQ(list_gemini_models(), (V{"gemini-2.5-flash", "gemini-2.5-pro"}));
  EXPECT_EQ(list_ollama_models("llama"), (V{"llama3.1:latest"}));
  for (const RecordedRequest& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    if (r.path.starts_with("/v1/")) { EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kOpenAIKey); }
    if (r.path.starts_with("/v1beta/")) { EXPECT_EQ(r.header("x-goog-api-key"), kGeminiKey); }
    if (r.path.starts_with("/api/")) { EXPECT_EQ(r.header("authorization"), ""); }
  }
}

TEST(Providers, HttpErrors) {
  struct Case {
    int status;
    const char* message;
  };
  const Case cases[] = {{401, "Incorrect API key provided"}, {429, "Rate limit reached"}, {500, "The server had an error"}};
  for (const std::string provider : {"openai", "google", "ollama"})
    for (const Case& c : cases) {
      FakeHttpServer server([&](const RecordedRequest&) { return FakeResponse{c.status, service_error(provider, c.message)}; });
      Env env(server);
      const std::string service = provider == "openai" ? "OpenAI" : provider == "google" ? "Gemini" : "Ollama";
      try {
        make_client(parse_provider(provider))->complete(two_turns());
        ADD_FAILURE() << provider << " " << c.status << ": no error";
      } catch (const LLMServiceError& e) {
        EXPECT_EQ(e.str(), service + " API error (HTTP " + std::to_string(c.status) + "): " + c.message);
        EXPECT_EQ(e.status(), c.status);
      }
    }
}

TEST(Providers, KeysNeverInErrors) {
  // A service that echoes the key, in the body or in the text of an unparsable reply.
  FakeHttpServer server([](const RecordedRequest& r) {
    const std::string bearer = r.header("authorization");
    const std::string key = bearer.empty() ? r.header("x-goog-api-key") : bearer.substr(7);
    return FakeResponse{403, "forbidden for key " + key, "text/plain"};
  });
  Env env(server);
  for (LLMProvider p : {LLMProvider::OPENAI, LLMProvider::GOOGLE}) {
    const std::string text = error_of([&] { make_client(p)->complete(two_turns()); });
    EXPECT_NE(text.find("(HTTP 403): forbidden for key ***"), std::string::npos) << text;
    EXPECT_EQ(text.find(kOpenAIKey), std::string::npos) << text;
    EXPECT_EQ(text.find(kGeminiKey), std::string::npos) << text;
  }
}

TEST(Providers, MalformedReplies) {
  struct Case {
    LLMProvider provider;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {LLMProvider::OPENAI, "<html>gateway</html>", "OpenAI reply is not a JSON object"},
      {LLMProvider::OPENAI, "[1, 2]", "OpenAI reply is not a JSON object"},
      {LLMProvider::OPENAI, R"({"choices": []})", "OpenAI reply holds no message"},
      {LLMProvider::OPENAI, R"({"choices": [{"message": {"content": null, "refusal": "no"}}]})",
       "OpenAI declined the request: no"},
      {LLMProvider::OPENAI, R"({"choices": [{"message": {"content": 7}}]})", "OpenAI reply holds no message text"},
      {LLMProvider::GOOGLE, R"({"promptFeedback": {"blockReason": "SAFETY"}})",
       "Gemini reply holds no answer (blocked: SAFETY)"},
      {LLMProvider::GOOGLE, R"({"candidates": [{"finishReason": "MAX_TOKENS"}]})",
       "Gemini reply holds no text (finish reason: MAX_TOKENS)"},
      {LLMProvider::OLLAMA, R"({"done": true})", "Ollama reply holds no message text"},
      {LLMProvider::OLLAMA, "", "Ollama reply is not a JSON object"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server([&](const RecordedRequest&) { return FakeResponse{200, c.body}; });
    Env env(server);
    EXPECT_EQ(error_of([&] { make_client(c.provider)->complete(two_turns()); }), c.error) << c.body;
  }
}

TEST(Providers, ReplyTooLarge) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeResponse{200, std::string(kMaxReplyBytes + 10, 'x')}; });
  Env env(server);
  const std::string text = error_of([&] { make_client(LLMProvider::OLLAMA)->complete(two_turns()); });
  EXPECT_EQ(text, "Ollama request to " + server.url() + "/api/chat failed: the reply exceeds 16 MiB");
}

TEST(Providers, StalledServerTimesOut) {
  FakeHttpServer server([](const RecordedRequest&) {
    FakeResponse r{200, openai_chat_reply("late")};
    r.stall_seconds = 60;
    return r;
  });
  Env env(server, "0.3");
  EXPECT_EQ(error_of([&] { make_client(LLMProvider::OPENAI)->complete(two_turns()); }),
            "OpenAI request to " + server.url() + "/v1/chat/completions failed: no answer within 0.3 seconds");
  EXPECT_EQ(error_of([] { list_gemini_models(); }),
            "Gemini request to " + server.url() + "/v1beta/models?pageSize=1000 failed: no answer within 0.3 seconds");
}

TEST(Providers, BadTimeoutSetting) {
  for (const char* bad : {"0", "-1", "abc", "nan", "5s"}) {
    ScopedEnv env({{"TESSEL_LLM_TIMEOUT", bad}});
    EXPECT_EQ(error_of([] { llm_timeout_seconds(); }),
              std::string("TESSEL_LLM_TIMEOUT must be a positive number of seconds, not ") + bad);
  }
}

TEST(Providers, NobodyListening) {
  int port;
  {
    FakeHttpServer gone([](const RecordedRequest&) { return FakeResponse{}; });
    port = gone.port();
  }
  ScopedEnv env({{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)}});
  const std::string text = error_of([] { list_ollama_models(); });
  EXPECT_TRUE(text.starts_with("Ollama request to http://127.0.0.1:" + std::to_string(port) + "/api/tags failed: "))
      << text;
}

TEST(Providers, MissingOrUnfitKeys) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeResponse{200, openai_chat_reply("x")}; });
  Env env(server);
  {
    ScopedEnv no_key({{"OPENAI_API_KEY", std::nullopt}});
    EXPECT_EQ(error_of([] { make_client(LLMProvider::OPENAI); }),
              "OPENAI_API_KEY is not set: the OpenAI API needs a key in it");
  }
  {
    ScopedEnv empty_key({{"GEMINI_API_KEY", ""}});
    EXPECT_EQ(error_of([] { list_gemini_models(); }), "GEMINI_API_KEY is not set: the Gemini API needs a key in it");
  }
  {
    ScopedEnv split_key({{"OPENAI_API_KEY", "sk-abc\r\nX-Injected: 1"}});
    EXPECT_EQ(error_of([] { list_openai_models(); }), "OPENAI_API_KEY holds control characters and cannot be sent");
  }
  {
    // Ollama needs none.
    ScopedEnv none({{"OPENAI_API_KEY", std::nullopt}, {"GEMINI_API_KEY", std::nullopt}});
    EXPECT_NO_THROW(make_client(LLMProvider::OLLAMA));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(Providers, GeminiModelNameStaysInItsPathSegment) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeResponse{200, gemini_chat_reply("x")}; });
  Env env(server);
  for (const char* bad : {"../x", "a:b", "gemini?key=1", "", "models/"}) {
    ChatRequest r = two_turns();
    r.model = bad;
    EXPECT_EQ(error_of([&] { make_client(LLMProvider::GOOGLE)->complete(r); }),
              std::string("Invalid Gemini model name: '") + bad + "'");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(Providers, ProviderNames) {
  EXPECT_EQ(parse_provider("OpenAI"), LLMProvider::OPENAI);
  EXPECT_EQ(parse_provider("gemini"), LLMProvider::GOOGLE);
  EXPECT_EQ(parse_provider("GOOGLE"), LLMProvider::GOOGLE);
  EXPECT_EQ(error_of([] { parse_provider("azure"); }),
            "Unsupported LLM provider: 'azure' (expected 'openai', 'google' or 'ollama')");
}

TEST(Images, Base64AndTypes) {
  const std::pair<std::string, std::string> b64[] = {{"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
                                                     {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},
                                                     {std::string("\xff\x00\x80", 3), "/wCA"}};
  for (const auto& [in, out] : b64) EXPECT_EQ(base64_encode(in), out);
  const std::pair<const char*, const char*> types[] = {
      {"a.png", "image/png"}, {"b.JPG", "image/jpeg"}, {"c.jpeg", "image/jpeg"}, {"d.webp", "image/webp"},
      {"e.bmp", "image/bmp"}, {"f.gif", "image/gif"}, {"g.tif", "image/tiff"},  {"dir.png/h.TIFF", "image/tiff"}};
  for (auto [path, mime] : types) EXPECT_EQ(image_mime_type(path), mime) << path;
  for (const char* bad : {"a.svg", "png", "dir.png/readme"})
    EXPECT_TRUE(error_of([&] { image_mime_type(bad); }).starts_with("Unsupported image file")) << bad;
  EXPECT_EQ(error_of([] { read_image("/nonexistent/x.png"); }), "Cannot read the image file '/nonexistent/x.png'");
}
