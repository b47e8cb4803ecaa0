// The editors' regular expressions: Python's iteration over empty matches, templates, literal
// and caseless modes, bounded backtracking, and byte -> Tk character offsets.
#include "tessel/tessel_workbench/text_regex.h"

#include <gtest/gtest.h>

namespace tessel::workbench {
namespace {

// Spans are in bytes, so two Arabic digits cover (0, 4). The second "param" is skipped because the
// accented letter after it is a word character, and "^" matches only at the start of the text, not
// after the newline.
TEST(Regex, IteratesLikePythonsFinditer) {
  struct Case {
    std::string pattern, text;
    std::vector<ByteSpan> spans;
  };
  const std::vector<Case> cases = {
      {"|a", "a", {{0, 0}, {0, 1}, {1, 1}}},
      {"x*", "abxd", {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}},
      {"aa", "aaaa", {{0, 2}, {2, 4}}},
      {"^", "ab\ncd", {{0, 0}}},
      {"\\bparam\\b", "param param\xC3\xA9 xparam param", {{0, 5}, {21, 26}}},
      {"\\d+", "\xD9\xA1\xD9\xA2 7", {{0, 4}, {5, 6}}},  // Unicode digits count, as in Python
  };
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern, false).finditer(c.text), c.spans) << c.pattern;
}

// In "[\2]" on "ab" group 2 takes no part in the first match and expands to nothing, giving "[]"
// and then "[b]".
TEST(Regex, SubstitutesWithPythonTemplates) {
  struct Case {
    std::string pattern, repl, text, out;
    bool ignore_case = false;
  };
  const std::vector<Case> cases = {
      {"x*", "-", "abxd", "-a-b--d-"},
      {"(\\w+)@(\\w+)", "\\2 at \\1", "me@home", "home at me"},
      {"(?P<k>\\w+)=(\\d)", "\\g<k>:\\g<2>", "a=1 b=2", "a:1 b:2"},
      {"a", "\\n\\t\\\\", "a", "\n\t\\"},
      {"(a)|(b)", "[\\2]", "ab", "[][b]"},
      {"A", "x", "aA", "xx", true},
      {"a", "\\&", "a", "\\&"},
  };
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern, c.ignore_case).sub(c.text, c.repl, true), c.out) << c.pattern;
  // A count of 1 leaves the later matches as they are.
  EXPECT_EQ(Regex("a", false).sub("aaa", "b", true, 1), "baa");
}

// The first case fails while compiling, the template cases before any matching begins.
TEST(Regex, RefusesBadPatternsAndTemplates) {
  EXPECT_THROW(Regex("(", false), RegexError);
  EXPECT_THROW(Regex("a", false).sub("a", "\\1", true), RegexError);
  EXPECT_THROW(Regex("a", false).sub("a", "\\q", true), RegexError);
  EXPECT_THROW(Regex("(a)", false).sub("a", "\\g<nope>", true), RegexError);
  EXPECT_THROW(Regex("a", false).check_template("\\g<1"), RegexError);
  // Catastrophic backtracking is cut off instead of freezing the window.
  EXPECT_THROW(Regex("(a+)+$", false).finditer(std::string(40, 'a') + "b"), RegexError);
}

TEST(Regex, LiteralModeMatchesMetacharactersThemselvesInAnyCase) {
  const Regex re("A.(", true, true);
  // "Ab(" is left out because the dot stands for itself here.
  EXPECT_EQ(re.finditer("xa.(a.(Ab("), (std::vector<ByteSpan>{{1, 4}, {4, 7}}));
  // With template_ off the backslash text goes in unchanged, although the pattern has no group 1.
  EXPECT_EQ(re.sub("a.(", "\\1", false), "\\1");
}

// The characters end at bytes 1, 3, 7 and 8, which are units 1, 2, 4 and 5.
TEST(Utf16Cursor, CountsTkCharacters) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  Utf16Cursor cur(text);
  EXPECT_EQ(cur.at(0), 0);
  EXPECT_EQ(cur.at(1), 1);
  EXPECT_EQ(cur.at(3), 2);
  EXPECT_EQ(cur.at(7), 4);
  EXPECT_EQ(cur.at(8), 5);
  // Returning from byte 8 subtracts 1, 2 and 1 units, so 5 becomes 1.
  EXPECT_EQ(cur.at(1), 1);  // going back steps back
  EXPECT_EQ(cur.at(8), 5);
  EXPECT_EQ(utf16_length(text), 5);
  EXPECT_EQ(byte_of_utf16(text, 4), 7u);
}

// Both converters must agree whatever the order of the calls. The three-byte sign raises the saved
// total to 5, so byte 11 gives 6.
TEST(Utf16Offsets, ConvertsAnyOffsetInAnyOrder) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z\xE2\x82\xAC!";
  const std::vector<std::pair<size_t, int64_t>> cases = {{12, 7}, {0, 0}, {8, 5}, {1, 1}, {3, 2}, {7, 4}, {11, 6}};
  const Utf16Offsets units(text);
  Utf16Cursor cur(text);
  for (const auto& [byte, u] : cases) {
    EXPECT_EQ(units(byte), u) << byte;
    EXPECT_EQ(cur.at(byte), u) << byte;
  }
  // ASCII text leaves the table empty, so the offset comes back unchanged.
  EXPECT_EQ(Utf16Offsets("plain")(4), 4);
}

// Three spans per match, nine in all. "b=" has no digits, so its third span is the npos pair.
TEST(Regex, GroupsOfEveryMatch) {
  const Regex re("(\\w+)=(\\d+)?", false);
  ASSERT_EQ(re.groups(), 2u);
  const auto m = re.finditer_groups("a=1 b= c=22");
  const ByteSpan none(std::string::npos, std::string::npos);  // a group with no part in the match
  EXPECT_EQ(m, (std::vector<ByteSpan>{{0, 3}, {0, 1}, {2, 3}, {4, 6}, {4, 5}, none, {7, 11}, {7, 8}, {9, 11}}));
}

}  // namespace
}  // namespace tessel::workbench
