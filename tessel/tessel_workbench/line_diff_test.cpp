// The line comparison against Python's difflib.ndiff on random texts, the line splitting, and
// the names of revised copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_workbench/line_diff.h"

namespace tessel::workbench {
namespace {

using Lines = std::vector<std::string>;

// A model of n constraints, one a line, as a user's large model: "  c<k>: ... <= <rhs>;".
Lines constraint_model(int n) {
  Lines m = {"int n = 1000;", "range I = 1..n;", "dvar float+ x[I];", "maximize sum(i in I) x[i];", "subject to {"};
  for (int k = 0; k < n; ++k)
    m.push_back("  c" + std::to_string(k) + ": x[" + std::to_string(k % 1000 + 1) + "] + 2 * x[" +
                std::to_string((k * 7) % 1000 + 1) + "] <= " + std::to_string(100 + k % 50) + ";");
  m.push_back("}");
  return m;
}

// The model with every "<=" turned into ">=", as Replace All leaves it.
Lines flipped(Lines m) {
  for (auto& l : m)
    if (auto p = l.find("<="); p != std::string::npos) l[p] = '>';
  return m;
}

TEST(LineDiff, OrdersChangedBlocksAsNdiff) {
  struct Case {
    Lines a, b, want;
  };
  const std::vector<Case> cases = {
      {{"x = 1", "y = 2"}, {"x = 1", "y = 3", "z = 4"}, {"  x = 1", "- y = 2", "+ y = 3", "+ z = 4"}},
      {{"one", "two", "three"}, {"uno", "dos"}, {"+ uno", "+ dos", "- one", "- two", "- three"}},
      {{"a"}, {"x"}, {"- a", "+ x"}},
      {{}, {"p", "q"}, {"+ p", "+ q"}},
      {{"p", "q"}, {}, {"- p", "- q"}},
      {{"same", ""}, {"same"}, {"  same", "- "}},
      {{"? odd", "keep"}, {"? odd", "keep"}, {"  ? odd", "  keep"}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ndiff_lines(c.a, c.b), c.want);
}

TEST(LineDiff, SimilarityCountsCodePointsAndBlankJunk) {
  EXPECT_DOUBLE_EQ(line_similarity("y = 2", "y = 3"), 0.8);
  EXPECT_DOUBLE_EQ(line_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(line_similarity("\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"), 1.0);  // 3 code points, not 5 bytes
  EXPECT_DOUBLE_EQ(line_similarity("ab", "cd"), 0.0);
}

// Random line lists over a small alphabet (so that lines repeat, nearly match and carry
// blanks), compared with /usr/bin/python3's ndiff without its hint lines.
TEST(LineDiff, MatchesPythonNdiffOnRandomTexts) {
  std::mt19937 rng(20261217);
  auto line = [&] {
    static const std::vector<std::string> words = {"x", "y", "=", "1", "2", "sum", "\t", " ", "(i)", "\xC3\xA9", "forall"};
    std::string s;
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + (rng() % 2 ? " " : "");
    return s;
  };
  auto lines = [&](int max) {
    Lines v;
    const int n = static_cast<int>(rng() % (max + 1));
    for (int i = 0; i < n; ++i) v.push_back(line());
    return v;
  };
  std::vector<std::pair<Lines, Lines>> pairs;
  for (int k = 0; k < 400; ++k) {
    Lines a = lines(12);
    Lines b = a;
    // b: a with some lines edited, dropped and added
    for (auto& l : b)
      if (rng() % 4 == 0) l += rng() % 2 ? " z" : "";
    if (!b.empty() && rng() % 2) b.erase(b.begin() + static_cast<long>(rng() % b.size()));
    if (rng() % 2) b.insert(b.begin() + static_cast<long>(b.empty() ? 0 : rng() % b.size()), line());
    if (rng() % 5 == 0) b = lines(12);
    pairs.emplace_back(a, b);
  }
  // One pair long enough for the popular-line rule (b of 200 lines or more).
  Lines big_a, big_b;
  for (int i = 0; i < 260; ++i) {
    big_a.push_back(i % 3 ? "}" : "line " + std::to_string(i));
    big_b.push_back(i % 3 ? "}" : "line " + std::to_string(i + (i % 7 == 0)));
  }
  pairs.emplace_back(big_a, big_b);
  // Every constraint changed alike: each range of changed lines holds many similar pairs.
  pairs.emplace_back(constraint_model(80), flipped(constraint_model(80)));
  Lines shifted = flipped(constraint_model(60));
  shifted.insert(shifted.begin() + 7, "  extra: x[1] <= 5;");
  shifted.erase(shifted.begin() + 50);
  pairs.emplace_back(constraint_model(60), shifted);

  auto to_json = [](const Lines& l) {
    Value v = Value::list();
    for (const auto& s : l) v.append(Value(s));
    return json::dumps(v);
  };
  char tmpl[] = "/tmp/ndiff_cases_XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream out(tmpl);
    for (const auto& [a, b] : pairs) out << to_json(a) << "\n" << to_json(b) << "\n";
  }
  const std::string script =
      "import difflib, json, sys\n"
      "rows = open(sys.argv[1], encoding='utf-8').read().splitlines()\n"
      "for i in range(0, len(rows), 2):\n"
      "    a, b = json.loads(rows[i]), json.loads(rows[i + 1])\n"
      "    d = [l for l in difflib.ndiff(a, b) if not l.startswith('? ')]\n"
      "    print(json.dumps(d))\n";
  const std::string script_path = std::string(tmpl) + ".py";
  std::ofstream(script_path) << script;
  const std::string cmd = "/usr/bin/python3 " + script_path + " " + tmpl;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << "python3 difflib failed";
  ::unlink(tmpl);
  ::unlink(script_path.c_str());
  std::istringstream in(output);
  std::string row;
  size_t k = 0;
  while (std::getline(in, row)) {
    ASSERT_LT(k, pairs.size());
    Lines want;
    const Value parsed = json::loads(row);
    for (const Value& v : parsed.items()) want.push_back(v.as_str());
    EXPECT_EQ(ndiff_lines(pairs[k].first, pairs[k].second), want) << "case " << k;
    ++k;
  }
  EXPECT_EQ(k, pairs.size());
}

// Texts of a megabyte, far beyond what the plain algorithm compares in a second: each edit as
// the minimal diff shows it, every changed line beside its new form.
TEST(LineDiff, PairsTheLinesOfLargeTextsMinimally) {
  const Lines big = constraint_model(26000);  // about 1 MB
  auto edited_every_other = [&] {
    Lines b = big;
    for (size_t i = 0; i < b.size(); i += 2) b[i] += " // checked";
    return b;
  };
  auto with_notes_and_gaps = [&] {
    Lines b;
    for (size_t i = 0; i < big.size(); ++i) {
      if (i % 100 == 10) b.push_back("// note " + std::to_string(i));
      if (i % 100 != 50) b.push_back(big[i]);
    }
    return b;
  };
  struct Case {
    const char* name;
    Lines b;
    // The expected line of each line of big (and the lines before it).
    std::function<void(size_t, Lines&)> expect;
  };
  const std::vector<Case> cases = {
      {"every constraint flipped", flipped(big),
       [&](size_t i, Lines& want) {
         if (big[i].find("<=") == std::string::npos) return want.push_back("  " + big[i]);
         want.push_back("- " + big[i]);
         want.push_back("+ " + flipped({big[i]})[0]);
       }},
      {"every other line edited", edited_every_other(),
       [&](size_t i, Lines& want) {
         if (i % 2) return want.push_back("  " + big[i]);
         want.push_back("- " + big[i]);
         want.push_back("+ " + big[i] + " // checked");
       }},
      {"notes inserted, lines removed", with_notes_and_gaps(),
       [&](size_t i, Lines& want) {
         if (i % 100 == 10) want.push_back("+ // note " + std::to_string(i));
         want.push_back((i % 100 == 50 ? "- " : "  ") + big[i]);
       }},
  };
  for (const Case& c : cases) {
    Lines want;
    for (size_t i = 0; i < big.size(); ++i) c.expect(i, want);
    const Lines got = ndiff_lines(big, c.b);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], want[k]) << c.name << ", line " << k;
  }
  // A text rewritten whole: every line of both sides, in order, none kept.
  Lines other;
  for (int k = 0; k < 30000; ++k) other.push_back("w" + std::to_string(k * 7919 % 100003) + " = " + std::to_string(k % 13) + ";");
  const Lines got = ndiff_lines(big, other);
  Lines old_side, new_side;
  for (const std::string& l : got) {
    ASSERT_NE(l.substr(0, 2), "  ");
    (l[0] == '-' ? old_side : new_side).push_back(l.substr(2));
  }
  EXPECT_EQ(old_side, big);
  EXPECT_EQ(new_side, other);
}

TEST(LineDiff, SplitsAtEveryLineBoundary) {
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"", {}},
      {"\n", {""}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9", {"a", "b", "c"}},
      {"\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_lines(text), want) << text;
}

TEST(RevisionNames, SplitExtensionAndStripTimeStamps) {
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> ext = {
      {"a.b.mod", {"a.b", ".mod"}}, {".hidden.mod", {".hidden", ".mod"}}, {".mod", {".mod", ""}},
      {"..mod", {"..mod", ""}},     {"model", {"model", ""}},             {"a.", {"a", "."}},
      {"", {"", ""}}};
  for (const auto& [name, want] : ext) EXPECT_EQ(split_extension(name), want) << name;
  const std::vector<std::pair<std::string, std::string>> ts = {
      {"plant_2024-05-01_09-30-00_2", "plant"},
      {"plant_2024-05-01_09_30_00", "plant"},
      {"plant_2024-06-02_14-05-09", "plant"},
      {"_2024-05-01_09-30-00", "_2024-05-01_09-30-00"},
      {"a_2024-01-01_00-00-00_2024-02-02_00-00-00", "a_2024-01-01_00-00-00"},
      {"plant", "plant"},
      {"plant_2024-5-01_09-30-00", "plant_2024-5-01_09-30-00"},
      {"gen_tessel_2024-01-31_12-00-00", "gen_tessel"},
  };
  for (const auto& [name, want] : ts) EXPECT_EQ(strip_ts_suffix(name), want) << name;
}

}  // namespace
}  // namespace tessel::workbench
