#include "tessel/genai/genai.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tessel/genai/genai_test_support.h"
#include "tessel/testing/test_support.h"

using namespace tessel::genai;
using tessel::genai::testing::ScopedEnv;
using tessel::Value;

namespace {

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const GenerativeUnavailable& e) {
    return e.str();
  }
  return "<no error>";
}

}  // namespace

TEST(Genai, ProvidersInOrder) {
  std::vector<std::string> ids;
  for (LLMProvider p : all_providers()) ids.push_back(value(p));
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "google", "ollama"}));
  EXPECT_EQ(provider_from_value("google"), LLMProvider::GOOGLE);
  EXPECT_FALSE(provider_from_value("gemini").has_value());
}

TEST(Genai, ReplacementOverridesBuiltins) {
  set_generative_package(nullptr);
  EXPECT_TRUE(generative_package_available());
  EXPECT_TRUE(has_generative_solve_async());
  // The closed registry: the seven keys of the method table and nothing else.
  for (const auto& [label, key] : methods()) EXPECT_NO_THROW(strategy(key)) << key;
  EXPECT_EQ(methods().front().second, "tessel_generative");
  EXPECT_EQ(methods().size(), 7u);
  for (const char* bad : {"tessel_loxa ", "Tessel_standard", "tessel_generative_meshline", "../x", ""})
    EXPECT_EQ(error_of([&] { strategy(bad); }), "No module named 'tessel.genai." + std::string(bad) + "'");

  auto p = std::make_shared<GenerativePackage>();
  std::vector<std::string> calls;
  p->generative_solve = [&](const Value&, const std::string&, const std::string&, const GenerateOptions&) {
    calls.push_back("solve");
    return Value::dict();
  };
  p->strategy = [&](const std::string& key) -> std::optional<Strategy> {
    if (key != "tessel_standard") return std::nullopt;
    return Strategy{p->generative_solve, p->generative_solve};
  };
  set_generative_package(p);
  // Without its own asynchronous form the replacement's plain one serves.
  generative_solve_async(Value("p"), "m", "d");
  generative_solve(Value("p"), "m", "d");
  strategy("tessel_standard").generative_feedback(Value("p"), "m", "d", {});
  EXPECT_EQ(calls, (std::vector<std::string>{"solve", "solve", "solve"}));
  // Keys the replacement lacks stay built in.
  EXPECT_NO_THROW(strategy("tessel_reflexion"));
  set_generative_package(nullptr);
}

TEST(Genai, ScrubSecrets) {
  ::setenv("OPENAI_API_KEY", "sk-API-0123", 1);
  ::setenv("GEMINI_API_KEY", "g-123456", 1);
  EXPECT_EQ(scrub_secrets("sk-API-0123 g-123456 sk-API-0123sk-API-0123"), "*** *** ******");
  // A value too short to be a key is left alone: it would corrupt ordinary words.
  ::setenv("GEMINI_API_KEY", "a", 1);
  EXPECT_EQ(scrub_secrets("objective_value"), "objective_value");
  ::setenv("OPENAI_API_KEY", "", 1);
  ::unsetenv("GEMINI_API_KEY");
  EXPECT_EQ(scrub_secrets("nothing to hide"), "nothing to hide");
  ::unsetenv("OPENAI_API_KEY");
}

// A key pasted with blanks around it is masked in every form it may be shown in: as set, trimmed
// (as it is sent and as a service reads its header back), with the blanks of one side only.
TEST(Genai, ScrubSecretsFindsTheKeyWithOrWithoutItsBlanks) {
  const std::string key = "sk-SECRET-9876543210";
  const char* const set_as[] = {"sk-SECRET-9876543210 ", " sk-SECRET-9876543210", "\tsk-SECRET-9876543210\n",
                                "  sk-SECRET-9876543210  "};
  for (const char* value : set_as) {
    SCOPED_TRACE(tessel::testing_support::hex(value));
    ScopedEnv env({{"OPENAI_API_KEY", std::string(value)}, {"GEMINI_API_KEY", std::nullopt}});
    EXPECT_EQ(key_text(value), key);
    std::string as_set_masked = value;
    as_set_masked.replace(as_set_masked.find(key), key.size(), "***");
    const std::pair<std::string, std::string> shown[] = {
        {"Incorrect API key provided: " + key, "Incorrect API key provided: ***"},
        {"[" + std::string(value) + "]", "[" + as_set_masked + "]"},
        {"Bearer " + key + " and " + key + ".", "Bearer *** and ***."},
        {"sk-SECRET-987654321", "sk-SECRET-987654321"},  // one character short is no key
    };
    for (const auto& [text, masked] : shown) EXPECT_EQ(scrub_secrets(text), masked) << text;
  }
  // Blanks alone, or a short key with many blanks, mask nothing.
  ScopedEnv blanks({{"OPENAI_API_KEY", std::string("         ")}, {"GEMINI_API_KEY", std::string("  abc    ")}});
  EXPECT_EQ(key_text("         "), "");
  EXPECT_EQ(scrub_secrets("a         b abc"), "a         b abc");
}
