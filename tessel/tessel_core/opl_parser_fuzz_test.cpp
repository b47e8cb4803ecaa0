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

// Long lists of numbers and sets of tuples, with blanks, line ends, commas and faults of every
// kind between and inside their elements.
TEST(OPLParserFuzz, NumberListsAndTupleSetsReadAlikeFromTextAndTokens) {
  const std::vector<std::string> between = {", ", ",", " ", "\n", ",\n", " ,", "\r\n", "\r", ",\t", ",, ", "",
                                            " // c\n", "/*c*/", "\f", " ,\v"};
  const std::vector<std::string> odd = {"-3", "2.5", "1e2", "7e", "x", "\"s\"", "..", "<=", ">=", "@", "#[1: 2]#",
                                        "123456789012345678", "1234567890123456789", "1.", "<>", "[1]", "+4"};
  std::mt19937 rng(4242);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto element = [&](bool faults) {
    if (faults && rng() % 12 == 0) return pick(odd);
    return std::to_string(rng() % (rng() % 4 == 0 ? 100000 : 10));
  };
  for (int i = 0; i < 1500; ++i) {
    const bool faults = i % 3 != 0;
    const bool tuples = i % 2 == 0;
    std::string text = "n = 1;\n" + std::string(tuples ? "s = {" : "a = [");
    const int count = static_cast<int>(rng() % 30);
    for (int k = 0; k < count; ++k) {
      if (k > 0) text += rng() % 6 == 0 ? pick(between) : ", ";
      if (!tuples) {
        text += element(faults);
        continue;
      }
      text += "<";
      const int fields = static_cast<int>(rng() % 5);
      for (int f = 0; f < fields; ++f) text += (f > 0 ? (rng() % 5 == 0 ? pick(between) : ", ") : "") + element(faults);
      if (!faults || rng() % 20 != 0) text += ">";
    }
    text += tuples ? "};\nm = 2;" : "];\nm = 2;";
    if (faults && rng() % 10 == 0) text += " @";
    if (faults && rng() % 8 == 0) text.resize(rng() % (text.size() + 1));  // ends anywhere
    run_one(text, true);
    // The line of the assignment after the list, where it reads: the line its name's token has.
    try {
      Value lines;
      OPLDataParser().parse_text(text, &lines);
      OPLDataLexer lexer;
      int64_t m_line = 0;
      for (const Token& t : lexer.tokenize(text))
        if (t.type == "NAME" && t.value == "m") m_line = t.lineno;
      if (m_line > 0) {
        EXPECT_EQ(lines.get(Value("m")), Value(m_line)) << "for input:\n" << text;
      }
    } catch (const SemanticError&) {
    }
  }
}

}  // namespace
}  // namespace tessel::core
