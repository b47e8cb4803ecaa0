// Compiled forms against the general path: every model of the fixtures and examples, and random
// models, print the same script, messages and exit code with the programs on and off; the table of
// tests/fixtures/compiled says which path its iterations take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tessel/testing/test_support.h"
#include "tests/random_models.h"

namespace {

namespace fs = std::filesystem;
namespace ts = tessel::testing_support;

struct Counts {
  bool seen = false;
  size_t compiled = 0, general = 0;
};

struct Outcome {
  ts::ProcResult r;
  Counts counts;
};

// One solve to a script; mode is the TESSEL_COMPILED_FORMS value. The count line of "count" is
// taken out of stderr.
Outcome solve(const std::string& mod, const std::string& dat, const std::string& mode) {
  std::vector<std::string> args = {TESSEL_BINARY, "solve", mod};
  if (!dat.empty()) args.push_back(dat);
  args.insert(args.end(), {"--out", "py"});
  ts::ProcOptions o;
  o.extra_env = {"TESSEL_COMPILED_FORMS=" + mode};
  Outcome out{ts::run_process(args, o), {}};
  const std::string tag = "compiled forms: ";
  if (size_t p = out.r.err.find(tag); p != std::string::npos) {
    size_t end = out.r.err.find('\n', p);
    std::istringstream line(out.r.err.substr(p + tag.size(), end - p - tag.size()));
    std::string word;
    line >> out.counts.compiled >> word >> out.counts.general;
    out.counts.seen = true;
    out.r.err.erase(p, end == std::string::npos ? std::string::npos : end - p + 1);
  }
  return out;
}

std::string first_difference(const std::string& a, const std::string& b) {
  auto x = ts::split_lines(a), y = ts::split_lines(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    std::string l = i < x.size() ? x[i] : "<end>", r = i < y.size() ? y[i] : "<end>";
    if (l != r) return "line " + std::to_string(i + 1) + ":\n  compiled: " + l.substr(0, 300) + "\n  general:  " + r.substr(0, 300);
  }
  return "same lines";
}

// Both ways alike; the counts of the compiled run.
Counts expect_same(const std::string& mod, const std::string& dat) {
  SCOPED_TRACE(mod + " " + dat);
  Outcome on = solve(mod, dat, "count");
  Outcome off = solve(mod, dat, "0");
  EXPECT_EQ(on.r.code, off.r.code);
  EXPECT_TRUE(on.r.out == off.r.out) << first_difference(on.r.out, off.r.out);
  EXPECT_EQ(on.r.err, off.r.err);
  return on.counts;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  for (std::string f; std::getline(ss, f, '\t');) out.push_back(f);
  return out;
}

// Every model of the fixtures and examples: with the .dat of the same name, and as the case
// tables pair them.
std::set<std::pair<std::string, std::string>> all_models() {
  const fs::path root = ts::source_dir();
  std::set<std::pair<std::string, std::string>> out;
  for (const char* dir : {"tests/fixtures", "examples"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (e.path().extension() == ".mod") {
        fs::path dat = e.path();
        dat.replace_extension(".dat");
        out.emplace(e.path().string(), fs::exists(dat) ? dat.string() : std::string());
      }
      if (e.path().filename() != "cases.tsv" && e.path().filename() != "data_cases.tsv") continue;
      std::istringstream in(ts::read_file(e.path()));
      for (std::string line; std::getline(in, line);) {
        std::string mod, dat;
        for (const std::string& f : fields(line)) {
          if (f.size() > 4 && f.compare(f.size() - 4, 4, ".mod") == 0) mod = f;
          if (f.size() > 4 && f.compare(f.size() - 4, 4, ".dat") == 0) dat = f;
        }
        if (!mod.empty() && fs::exists(root / mod))
          out.emplace((root / mod).string(), dat.empty() ? std::string() : (root / dat).string());
      }
    }
  }
  return out;
}

TEST(CompiledForms, EveryFixtureModelPrintsTheSameBothWays) {
  auto models = all_models();
  ASSERT_GE(models.size(), 60u);
  for (const auto& [mod, dat] : models) expect_same(mod, dat);
}

// TESSEL_COMPILED_FORMS_SEEDS sets the number of random models (default 30), for longer runs
// outside the suite.
int random_model_count() {
  const char* env = std::getenv("TESSEL_COMPILED_FORMS_SEEDS");
  return env && *env ? std::max(1, std::atoi(env)) : 30;
}

TEST(CompiledForms, RandomModelsPrintTheSameBothWays) {
  std::mt19937 rng(20261217);
  const auto dir = fs::path(testing::TempDir()) / ("tessel_compiled_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (int k = 0, models = random_model_count(); k < models; ++k) {
    auto p = tessel::random_models::random_problem(rng);
    const auto mod = dir / ("p" + std::to_string(k) + ".mod");
    const auto dat = dir / ("p" + std::to_string(k) + ".dat");
    tessel::random_models::write_model(p, mod, dat);
    Counts n = expect_same(mod.string(), p.external ? dat.string() : std::string());
    EXPECT_GT(n.compiled, 0u) << ts::read_file(mod);
  }
  fs::remove_all(dir);
}

TEST(CompiledForms, IterationsAProgramCannotAnswerTakeTheGeneralPath) {
  std::istringstream in(ts::read_fixture("tests/fixtures/compiled/cases.tsv"));
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto f = fields(line);
    ASSERT_EQ(f.size(), 3u) << line;
    const std::string root = ts::source_dir() + "/";
    SCOPED_TRACE(f[0]);
    Counts n = expect_same(root + f[0], f[1] == "-" ? std::string() : root + f[1]);
    if (f[2] == "error") {
      EXPECT_FALSE(n.seen);  // the build stopped with the general path's error
    } else {
      ASSERT_TRUE(n.seen);
      EXPECT_GT(n.compiled, 0u);
      if (f[2] == "both") { EXPECT_GT(n.general, 0u); }
      else EXPECT_EQ(n.general, 0u);
    }
    ++cases;
  }
  EXPECT_GE(cases, 5);
}

// Filtered loops with and without the field lookup, the compiled forms on and off: the same
// script, messages and exit code; the table of tests/fixtures/field_index says whether the
// lookup answered some loop.
TEST(FieldIndex, LookedUpTuplesGiveTheScansScript) {
  std::istringstream in(ts::read_fixture("tests/fixtures/field_index/cases.tsv"));
  int cases = 0;
  const std::string tag = "field index: ";
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto f = fields(line);
    ASSERT_EQ(f.size(), 3u) << line;
    const std::string root = ts::source_dir() + "/";
    std::vector<std::string> args = {TESSEL_BINARY, "solve", root + f[0]};
    if (f[1] != "-") args.push_back(root + f[1]);
    args.insert(args.end(), {"--out", "py"});
    for (const char* forms : {"1", "0"}) {
      SCOPED_TRACE(f[0] + " with TESSEL_COMPILED_FORMS=" + forms);
      ts::ProcOptions o;
      o.extra_env = {"TESSEL_FIELD_INDEX=count", std::string("TESSEL_COMPILED_FORMS=") + forms};
      ts::ProcResult on = ts::run_process(args, o);
      o.extra_env = {"TESSEL_FIELD_INDEX=0", std::string("TESSEL_COMPILED_FORMS=") + forms};
      ts::ProcResult off = ts::run_process(args, o);
      size_t narrowed = 0, scanned = 0;
      const size_t p = on.err.find(tag);
      if (p != std::string::npos) {
        const size_t end = on.err.find('\n', p);
        std::istringstream counts(on.err.substr(p + tag.size(), end - p - tag.size()));
        std::string word;
        counts >> narrowed >> word >> scanned;
        on.err.erase(p, end == std::string::npos ? std::string::npos : end - p + 1);
      }
      EXPECT_EQ(on.code, off.code);
      EXPECT_TRUE(on.out == off.out) << first_difference(on.out, off.out);
      EXPECT_EQ(on.err, off.err);
      if (f[2] == "error") {
        EXPECT_NE(on.code, 0);
        EXPECT_EQ(p, std::string::npos);  // the build stopped with the scan's error
      } else {
        ASSERT_NE(p, std::string::npos);
        EXPECT_EQ(on.code, 0) << on.err;
        if (f[2] == "indexed") { EXPECT_GT(narrowed, 0u); }
        else EXPECT_EQ(narrowed, 0u);
        if (f[2] == "scan") { EXPECT_GT(scanned, 0u); }
      }
    }
    ++cases;
  }
  EXPECT_GE(cases, 5);
}

}  // namespace
