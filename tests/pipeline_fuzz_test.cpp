// Mutated fixture models and data go through the whole compile (parser and SciPy back end): every
// outcome must be a script or a PyError, never another exception or a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/testing/test_support.h"

namespace {

namespace ts = tessel::testing_support;
namespace fs = std::filesystem;

struct Pair {
  std::string model, data;
};

// A model with no .dat file of the same stem gets empty data. The order of the pairs is whatever
// the directory iterator yields, so which pair meets which mutation can differ between file
// systems.
std::vector<Pair> fixture_pairs() {
  std::vector<Pair> out;
  const fs::path root = ts::source_dir();
  for (const char* dir : {"examples", "tests/fixtures/e2e"}) {
    for (const auto& e : fs::directory_iterator(root / dir)) {
      if (e.path().extension() != ".mod") continue;
      fs::path dat = e.path();
      dat.replace_extension(".dat");
      out.push_back({ts::read_file(e.path()), fs::exists(dat) ? ts::read_file(dat) : std::string()});
    }
  }
  return out;
}

// The source text of every token, as the lexer cut it (fixtures are ASCII, so offsets are bytes).
template <class Lexer>
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (const auto& t : Lexer().tokenize(text)) {
    const auto at = static_cast<size_t>(t.index);
    // Text the lexer skipped between two tokens becomes a piece of its own, so the pieces joined
    // in order give back the source exactly. This needs tokens in ascending order of index.
    if (at > pos) out.push_back(text.substr(pos, at - pos));
    out.push_back(text.substr(at, static_cast<size_t>(t.length)));
    pos = at + static_cast<size_t>(t.length);
  }
  if (pos < text.size()) out.push_back(text.substr(pos));
  return out;
}

// The pieces come by value, so the edits leave the caller's lists as they were for later rounds.
std::string mutate(std::vector<std::string> p, const std::vector<std::string>& vocabulary, std::mt19937& rng) {
  // n must be at least 1, since n - 1 would wrap around at 0. An erase can take the last piece,
  // hence the check for empty before each edit.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const int edits = 1 + static_cast<int>(pick(3));
  for (int e = 0; e < edits && !p.empty(); ++e) {
    const size_t k = pick(p.size());
    switch (pick(4)) {
      case 0: p[k] = vocabulary[pick(vocabulary.size())]; break;
      case 1: p.erase(p.begin() + static_cast<std::ptrdiff_t>(k)); break;
      case 2: p.insert(p.begin() + static_cast<std::ptrdiff_t>(k), p[pick(p.size())]); break;
      default: std::swap(p[k], p[pick(p.size())]); break;
    }
  }
  std::string out;
  for (const auto& s : p) out += s;
  return out;
}

TEST(PipelineFuzz, MutatedModelsCompileOrRaiseAPyError) {
  const auto pairs = fixture_pairs();
  ASSERT_GE(pairs.size(), 8u);
  std::vector<std::vector<std::string>> model_pieces, data_pieces;
  std::vector<std::string> vocabulary;
  for (const auto& p : pairs) {
    model_pieces.push_back(pieces<tessel::core::OPLLexer>(p.model));
    data_pieces.push_back(pieces<tessel::core::OPLDataLexer>(p.data));
    // Repeats are kept, so frequent tokens are drawn more often, and a model can receive a token
    // from data or the reverse.
    for (const auto& s : model_pieces.back()) vocabulary.push_back(s);
    for (const auto& s : data_pieces.back()) vocabulary.push_back(s);
  }
  std::mt19937 rng(7);
  int compiled = 0, refused = 0;
  for (int round = 0; round < 2500; ++round) {
    const size_t i = round % pairs.size();
    std::string model = pairs[i].model, data = pairs[i].data;
    // The remainder picks what is mutated: 0 the model alone, 1 both, 2 the data alone. Round 7
    // leaves 1, so both change; round 8 leaves 2, and a pair without data then compiles unchanged.
    if (round % 3 != 2) model = mutate(model_pieces[i], vocabulary, rng);
    if (round % 3 != 0 && !data_pieces[i].empty()) data = mutate(data_pieces[i], vocabulary, rng);
    try {
      tessel::core::OPLCompiler().compile_model(model, data, "scipy");
      ++compiled;
    } catch (const tessel::PyError&) {
      ++refused;
    } catch (const std::exception& e) {
      // The failure is not fatal, so the remaining rounds still run; both texts are printed to
      // reproduce the case.
      ADD_FAILURE() << "non-Python error " << typeid(e).name() << ": " << e.what() << "\n--- model:\n"
                    << model << "\n--- data:\n"
                    << data;
    }
  }
  // Both outcomes must occur, or the mutations no longer reach the back end.
  EXPECT_GT(compiled, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
