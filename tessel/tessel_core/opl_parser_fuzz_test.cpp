// A short, deterministic fuzz run over both parsers: mutations of the fixture files and random
// token soups. The only acceptable failure is SemanticError.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/tessel_core/opl_parser.h"
#include "tessel/testing/test_support.h"

namespace tessel::core {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> seed_texts(bool data) {
  std::vector<std::string> out;
  fs::path dir = fs::path(testing_support::source_dir()) / "tests" / "fixtures" / "parser";
  if (fs::exists(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != (data ? ".dat" : ".mod")) continue;
      out.push_back(testing_support::read_file(e.path()));
    }
  }
  std::sort(out.begin(), out.end());
  if (out.empty()) out.push_back(data ? "n = 1;" : "dvar float x; minimize x;");
  return out;
}

const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {
      "dvar ", "float+ ", "int ", "boolean ", "range ", "{", "}", "[", "]", "(", ")", "<", ">", "<=", ">=", "==",
      "!=", "=>", "&&", "||", "!", "?", ":", ";", ",", ".", "..", "...", "=", "-", "+", "*", "/", "#[", "]#",
      "sum", "forall", "in", "x", "i", "1", "2.5", "\"s\"", "true", "subject to", "minimize ", "tuple ",
      "param ", "set ", "minl", "//c\n", "/*c*/", "\n", " ", "é", "\x01", "@", "\\", "\xff"};
  return p;
}

std::string mutate(const std::string& seed, std::mt19937& rng) {
  std::string s = seed;
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < edits; ++k) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:  // delete a span
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % std::min<size_t>(16, s.size() - pos));
        break;
      case 1:  // insert a piece of syntax
        s.insert(pos, pieces()[rng() % pieces().size()]);
        break;
      case 2:  // duplicate a span
        if (!s.empty() && pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 24));
        break;
      default:  // flip a byte
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
        break;
    }
  }
  return s;
}

// What reading data text gives: the dict's repr, or the error's message and line.
template <class Read>
std::string data_outcome(const std::string& text, Read read) {
  try {
    return read().repr();
  } catch (const SemanticError& e) {
    return "error: " + e.message() + " @ " + e.lineno().repr();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected " << e.what() << " for input:\n" << text;
    return "";
  }
}

void run_one(const std::string& text, bool data) {
  if (data) {
    // Read from the scanner as it goes or from the whole token list: the same dict, the same error.
    const std::string listed = data_outcome(text, [&] {
      OPLDataLexer lexer;
      return OPLDataParser().parse(lexer.tokenize(text), &lexer);
    });
    const std::string streamed = data_outcome(text, [&] { return OPLDataParser().parse_text(text); });
    EXPECT_EQ(streamed, listed) << "for input:\n" << text;
    return;
  }
  try {
    OPLParser().parse(OPLLexer().tokenize(text));
  } catch (const SemanticError&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected " << e.what() << " for input:\n" << text;
  }
}

TEST(OPLParserFuzz, MutatedFixturesOnlyRaiseSemanticError) {
  std::mt19937 rng(12345);
  for (bool data : {false, true}) {
    auto seeds = seed_texts(data);
    for (int i = 0; i < 3000; ++i) run_one(mutate(seeds[i % seeds.size()], rng), data);
  }
}

TEST(OPLParserFuzz, RandomTokenSoupsOnlyRaiseSemanticError) {
  std::mt19937 rng(777);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) s += pieces()[rng() % pieces().size()] + " ";
    run_one(s, i % 2 == 1);
  }
}

}  // namespace
}  // namespace tessel::core
