// Differential test: the repair hint against Python's re.search over the same table, on messages
// built from the patterns' own words, blanks and line breaks. One Python run per test run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/testing/test_support.h"

namespace tessel {
namespace {

using testing_support::kPython;

const char* kScript = R"PY(
import re, sys
HINTS = [
    ('^Syntax error in \\.dat file at end of file', "Hint: the .dat file is likely missing a closing delimiter such as ';', '}', ']', or ')'. Check the most recent assignment."),
    ('^Syntax error in \\.dat file at or near token', "Hint: .dat files must contain plain data assignments such as 'x = 3;', 'S = { ... };', or 'A = [ ... ];' (no 'dvar', 'param', 'minimize', or 'subject to')."),
    ('^Syntax error at or near token', 'Hint: rewrite the construct using simpler supported Tessel syntax. In particular, avoid filtered declarations, advanced inline indexing, and OPL-only shorthand that is not part of this implementation.'),
    ('^Syntax error at end of file', "Hint: the model or data is likely missing a closing delimiter such as ';', '}', ']', or ')'. Check the most recent declaration or constraint block."),
    ('^Illegal character in \\.dat file', 'Hint: use plain Tessel .dat syntax, not escaped JSON text or unsupported OPL-specific formatting.'),
    ('^Unsupported index expression type', 'Hint: precompute the needed lookup table in the model/data and index it directly with iterator variables instead of indexing one indexed expression with another.'),
    ("(Undeclared symbol|Unknown name|Unknown symbol|not found in environment|Parameter '.*' not found|AST parameter '.*' with indices .* not found)", 'Hint: declare the symbol explicitly in the model or provide matching data with the expected name and index structure.'),
    ('(Range bounds must be integer-valued|Index range bounds must be integer-valued|Range bound must be integer-valued)', 'Hint: use integer-valued literals, parameters, or expressions for all range bounds.'),
    ('(Range bounds must be non-negative literals|Negative literal indices are not allowed)', 'Hint: rewrite the index or range using non-negative bounds supported by this compiler.'),
    ('(Type mismatch in arithmetic|Type mismatch in comparison)', 'Hint: make both sides type-compatible before combining them. Do not mix strings, booleans, and numeric expressions in the same arithmetic or comparison context.'),
    ('^Unsupported function', 'Hint: use only the functions supported by this implementation, or precompute the value in data or an auxiliary parameter.'),
    ('(Non-ground boolean|Condition does not evaluate to boolean)', 'Hint: boolean comparisons cannot be used as arithmetic values. Rewrite them as explicit constraints or binary-variable linkages.'),
    ('Division by zero', 'Hint: guard the denominator or rewrite the expression so the divisor is guaranteed nonzero at compile time.'),
    ('^Unsupported ', 'Hint: rewrite this construct using the supported Tessel subset implemented by this compiler.'),
]
def hint(m):
    if "Hint:" in m: return m
    for p, h in HINTS:
        if re.search(p, m): return m + " " + h
    return m
with sys.stdin as f, sys.stdout as o:
    for line in f:
        m = bytes.fromhex(line.strip()).decode('utf-8')
        o.write(hint(m).encode('utf-8').hex() + '\n')
)PY";

using testing_support::hex;

TEST(RepairHintDiff, MatchesPythonRe) {
  ASSERT_EQ(access(kPython, X_OK), 0) << kPython << " is needed: Debian's python3";
  static const char* pieces[] = {
      "Syntax error in .dat file at end of file", "Syntax error in .dat file at or near token", "Syntax error in xdat file",
      "Syntax error at or near token", "Syntax error at end of file", "Illegal character in .dat file",
      "Unsupported index expression type", "Undeclared symbol", "Unknown name", "Unknown symbol", "Parameter '",
      "' not found", "AST parameter '", "' with indices ", " not found", "not found in environment",
      "Range bounds must be integer-valued", "Range bound must be integer-valued",
      "Range bounds must be non-negative literals", "Negative literal indices are not allowed",
      "Type mismatch in comparison", "Unsupported function", "Non-ground boolean",
      "Condition does not evaluate to boolean", "Division by zero", "Unsupported ", "Unsupported", "Hint:", "hint:",
      "\r", "\n", "\r\n", " ", "x", "\xc3\xa9", "\xe2\x80\xa8", "\xc2\x85", "'", "(", ".*"};
  std::mt19937_64 rng(1102);
  std::vector<std::string> messages;
  static const char* fillers[] = {"x", "\r", "\n", "\r\n", "\xc2\x85", "\xe2\x80\xa8", "\xc3\xa9", "'", " ", ""};
  auto filler = [&] {
    std::string f;
    for (size_t i = rng() % 3; i > 0; --i) f += fillers[rng() % std::size(fillers)];
    return f;
  };
  for (int n = 0; n < 3000; ++n) {
    std::string m;
    size_t k = rng() % 4;
    for (size_t i = 0; i < k; ++i) m += pieces[rng() % std::size(pieces)];
    // The two patterns with ".*" get their gaps filled with line breaks and other characters.
    switch (rng() % 3) {
      case 0: m += "Parameter '" + filler() + "' not found" + filler(); break;
      case 1: m += "AST parameter '" + filler() + "' with indices " + filler() + " not found"; break;
      default: break;
    }
    if (rng() % 2) m = filler() + m;
    messages.push_back(m);
  }
  std::string input;
  for (const auto& m : messages) input += hex(m) + '\n';
  // The script reads its lines from stdin and writes its answers to stdout.
  testing_support::ProcOptions io;
  io.input = input;
  const auto py = testing_support::run_process({kPython, "-c", kScript}, io);
  ASSERT_EQ(py.code, 0) << py.err;
  const std::vector<std::string> got = testing_support::split_lines(py.out);
  ASSERT_EQ(got.size(), messages.size());
  int mismatches = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (got[i] == hex(_with_repair_hint(messages[i]))) continue;
    if (++mismatches <= 10) ADD_FAILURE() << "message " << str_repr(messages[i]);
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tessel
