/*
 * Checks the repair hints added to compiler messages, and the SemanticError class that carries
 * them. One table pairs each message with the number of the hint it should get, and hint_number
 * turns the function's output back into such a number. The SemanticError test then builds its
 * expected texts from _with_repair_hint itself, so the wording of a hint is checked through the
 * table alone.
 */
#include "tessel/diagnostic_hints/diagnostic_hints.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

// The number of the hint each message gets (0: none), by the first words of each hint.
int hint_number(const std::string& out, const std::string& in) {
  // The position in this array gives the number: index 0 is hint 1, and index 13 is hint 14. The
  // numbers in the case table depend on this order, and each entry holds just enough of the hint
  // to tell it from the others.
  static const char* starts[] = {"Hint: the .dat file is likely", "Hint: .dat files must contain",
                                 "Hint: rewrite the construct using simpler", "Hint: the model or data is likely",
                                 "Hint: use plain Tessel .dat syntax", "Hint: precompute the needed lookup",
                                 "Hint: declare the symbol explicitly", "Hint: use integer-valued literals",
                                 "Hint: rewrite the index or range", "Hint: make both sides type-compatible",
                                 "Hint: use only the functions supported", "Hint: boolean comparisons cannot",
                                 "Hint: guard the denominator", "Hint: rewrite this construct using the supported"};
  if (out == in) return 0;
  // The output must be the message, one blank and then the hint. For "Division by zero" (16
  // characters) the first 17 characters are compared, and the tail starts at "Hint: guard". The
  // result -1 equals no number in the table, so a damaged message or an unknown hint fails the
  // case.
  if (out.compare(0, in.size() + 1, in + " ") != 0) return -1;
  std::string tail = out.substr(in.size() + 1);
  for (int i = 0; i < 14; ++i)
    if (tail.rfind(starts[i], 0) == 0) return i + 1;
  return -1;
}

// Many cases differ from a neighbour in a single detail, such as a word put in front, a missing
// blank or another letter case. They show which patterns must match at the start of the message,
// which may match further in, and which pattern wins when two fit.
TEST(RepairHint, TableOrderAndAnchors) {
  struct Case {
    std::string message;
    int hint;
  };
  const std::vector<Case> cases = {
      {"Syntax error in .dat file at end of file", 1},
      {"Syntax error in xdat file at end of file", 0},  // "\." is a literal dot
      {"x Syntax error in .dat file at end of file", 0},
      {"Syntax error in .dat file at or near token ';'", 2},
      {"Error: Syntax error in .dat file at or near token", 0},
      {"Syntax error at or near token 'dvar'", 3},
      {"Syntax error at or near tokens", 3},
      {"syntax error at or near token", 0},  // case-sensitive
      {"Syntax error at end of file", 4},
      {"At line 3: Syntax error at end of file", 0},
      {"Illegal character in .dat file: '\\'", 5},
      {"Illegal character in model", 0},
      {"Unsupported index expression type: binop", 6},
      {"An Unsupported index expression type", 0},
      {"Undeclared symbol 'x'", 7},
      {"while reading: Unknown name y", 7},
      {"Unknown symbol z", 7},
      {"Name 'k' not found in environment", 7},
      {"Parameter 'cost' not found", 7},
      {"Parameter 'a\rb' not found", 7},  // "." matches "\r"
      {"Parameter 'a\nb' not found", 0},  // but not "\n"
      {"AST parameter 'd' with indices (1, 2) not found", 7},
      {"Parameter cost not found", 0},
      {"Range bounds must be integer-valued", 8},
      {"In sum: Index range bounds must be integer-valued, got 1.5", 8},
      {"Range bound must be integer-valued", 8},
      {"Range bounds must be non-negative literals", 9},
      {"Negative literal indices are not allowed: -1", 9},
      {"Type mismatch in arithmetic: str + int", 10},
      {"Type mismatch in comparison", 10},
      {"Type mismatch in assignment", 0},
      {"Unsupported function call 'log' in expression.", 11},
      {"Non-ground boolean in arithmetic", 12},
      {"Condition does not evaluate to boolean", 12},
      {"Division by zero", 13},
      {"In c1: Division by zero in x / 0", 13},
      {"division by zero", 0},
      {"Unsupported declaration type: set", 14},
      {"Unsupported", 0},  // the general pattern needs the blank
      {"Semantic Error: Unsupported declaration type: set", 0},
      {"Unsupported function and Division by zero", 11},  // first pattern wins
      {"Unsupported index expression type, Division by zero", 6},
      {"Division by zero. Hint: use a guard", 0},  // a hint already present
      {"Unsupported hint: x", 14},                 // "Hint:" is case-sensitive
      {"", 0},
      {"Division by zero \xff\xfe", 13},  // invalid UTF-8 does not stop the search
  };
  for (const auto& c : cases) {
    std::string out = _with_repair_hint(c.message);
    // str_repr keeps control characters and invalid bytes readable in the failure text.
    EXPECT_EQ(hint_number(out, c.message), c.hint) << str_repr(c.message) << " -> " << str_repr(out);
  }
}

// The argument must be text: a number, None and even a list that contains "Hint:" raise TypeError.
// A Value that holds text gives the same result as the plain string.
TEST(RepairHint, NonTextIsRefused) {
  EXPECT_THROW(_with_repair_hint(Value(3)), TypeError);
  EXPECT_THROW(_with_repair_hint(Value()), TypeError);
  EXPECT_THROW(_with_repair_hint(Value::list({"Hint:"})), TypeError);
  EXPECT_EQ(_with_repair_hint(Value("Division by zero")), _with_repair_hint("Division by zero"));
}

TEST(SemanticError, TextAndLine) {
  const std::string hinted = _with_repair_hint("Division by zero");
  // If no hint were added here, the expected texts below would hold none either and the test would
  // prove little, so it stops at once.
  ASSERT_NE(hinted, "Division by zero");
  struct Case {
    Value lineno;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value(), "Semantic Error: " + hinted},
      {Value(12), "Semantic Error (Line 12): " + hinted},
      {Value(0), "Semantic Error: " + hinted},
      {Value(""), "Semantic Error: " + hinted},
      {Value("0"), "Semantic Error (Line 0): " + hinted},
      {Value(false), "Semantic Error: " + hinted},
  };
  for (const auto& c : cases) {
    SemanticError e("Division by zero", c.lineno);
    EXPECT_EQ(e.str(), c.text) << c.lineno.repr();
    EXPECT_STREQ(e.what(), c.text.c_str());
    EXPECT_EQ(e.message(), hinted);
    EXPECT_TRUE(e.lineno() == c.lineno);
    // The kind is compared as well as the value, so a stored 0 cannot pass for false.
    EXPECT_EQ(e.lineno().kind(), c.lineno.kind());
  }
  // An earlier error's message passed on gets no second hint.
  SemanticError first("Division by zero");
  SemanticError again(first.message(), 4);
  EXPECT_EQ(again.message(), first.message());
  // The prefix is added whatever the message holds.
  SemanticError prefixed("Semantic Error: Unsupported x");
  // No hint is added either, because "Unsupported" is no longer at the start of the message.
  EXPECT_EQ(prefixed.str(), "Semantic Error: Semantic Error: Unsupported x");
  // A non-text message is converted to its text first.
  SemanticError number(Value(42));
  // The constructor accepts the number that _with_repair_hint alone would refuse.
  EXPECT_EQ(number.message(), "42");
  SemanticError wrapped(first.str());  // its text already holds "Hint:"
  EXPECT_EQ(wrapped.message(), first.str());
  SemanticError from_key(KeyError("'objective'"));
  EXPECT_EQ(from_key.message(), "'objective'");
  SemanticError listed(Value::list({"Division by zero"}));
  // The hint is looked up in the list's text, where "Division by zero" is found behind the bracket
  // and the quote.
  EXPECT_EQ(hint_number(listed.message(), "['Division by zero']"), 13);
}

}  // namespace
}  // namespace tessel
