// Shared by the tests of this folder: the environment of one test, and small model texts.
#ifndef TESSEL_GENAI_GENAI_TEST_SUPPORT_H
#define TESSEL_GENAI_GENAI_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessel::genai::testing {

// Sets variables for the life of the object and restores what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, v] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (v)
        ::setenv(name, v->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline constexpr const char* kOpenAIKey = "sk-test-0123456789abcdef";
inline constexpr const char* kGeminiKey = "AIza-test-0123456789";

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tessel_genai_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The names in the directory, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path dir_;
};

// A model and data that compile, and faulty ones.
inline constexpr const char* kGoodModel =
    "float c = ...;\ndvar float+ x;\nmaximize c * x;\nsubject to {\n  x <= 4;\n}\n";
inline constexpr const char* kGoodData = "c = 3;\n";
inline constexpr const char* kSyntaxError = "dvar float+ x\nmaximize x;\n";
inline constexpr const char* kUndeclared = "dvar float+ x;\nmaximize y * x;\nsubject to {\n  x <= 4;\n}\n";

}  // namespace tessel::genai::testing

#endif
