// The engine: reading replies, the repair loop, files, statistics and feedback, against a fake
// OpenAI service.
#include <gtest/gtest.h>

#include <filesystem>

#include "tessel/genai/engine.h"
#include "tessel/genai/fake_llm_server.h"
#include "tessel/genai/genai_test_support.h"
#include "tessel/testing/test_support.h"

using namespace tessel::genai;
using namespace tessel::genai::testing;
using tessel::Value;
using tessel::testing_support::read_file;
namespace fs = std::filesystem;

namespace {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tessel_genai_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

}  // namespace

TEST_F(EngineTest, ValidatesAtOnce) {
  FakeLLMService llm("openai", {fenced_reply(kGoodModel, kGoodData, "Here it is.")});
  ScopedEnv env({{"OPENAI_BASE_URL", llm.base_url()}, {"OPENAI_API_KEY", kOpenAIKey}});
  GenerateOptions o;
  o.return_statistics = true;
  Value stats = generative_solve(Value("Make the most of x."), path("m.mod"), path("d.dat"), o);
  EXPECT_EQ(read_file(path("m.mod")), kGoodModel);
  EXPECT_EQ(read_file(path("d.dat")), kGoodData);
  EXPECT_EQ(stats.get(Value("validated")), Value(true));
  EXPECT_EQ(stats.get(Value("rounds")), Value(1));
  EXPECT_EQ(stats.get(Value("provider")), Value("openai"));
  EXPECT_EQ(stats.get(Value("llm_model")), Value("gpt-5"));
}
