#include "tessel/genai/genai.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tessel::genai;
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

TEST(Genai, UnavailableUntilInstalled) {
  set_generative_package(nullptr);
  EXPECT_FALSE(generative_package_available());
  EXPECT_EQ(error_of([] { list_openai_models(); }),
            "The generative package (tessel.genai) is not available in this build: list_openai_models cannot run.");
  EXPECT_EQ(error_of([] { strategy("tessel_loxa"); }), "No module named 'tessel.genai.tessel_loxa'");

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
  // Without the asynchronous form the plain one serves.
  EXPECT_FALSE(has_generative_solve_async());
  generative_solve_async(Value("p"), "m", "d");
  EXPECT_EQ(calls, std::vector<std::string>{"solve"});
  EXPECT_NO_THROW(strategy("tessel_standard"));
  EXPECT_EQ(error_of([] { strategy("tessel_reflexion"); }), "No module named 'tessel.genai.tessel_reflexion'");
  EXPECT_EQ(error_of([] { generative_feedback(Value("p"), "m", "d"); }),
            "The generative package (tessel.genai) is not available in this build: generative_feedback cannot run.");
  set_generative_package(nullptr);
}

TEST(Genai, ScrubSecrets) {
  ::setenv("OPENAI_API_KEY", "API", 1);
  ::setenv("GEMINI_API_KEY", "g-123", 1);
  EXPECT_EQ(scrub_secrets("API g-123 APIAPI"), "*** *** ******");
  ::setenv("OPENAI_API_KEY", "", 1);
  ::unsetenv("GEMINI_API_KEY");
  EXPECT_EQ(scrub_secrets("nothing to hide"), "nothing to hide");
  ::unsetenv("OPENAI_API_KEY");
}
