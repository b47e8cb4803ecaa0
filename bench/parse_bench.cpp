// Times the lexer and parser of data text on a 1,000,000-entry array; or, given a model and a
// data file, each phase of reading them into the checked model tree and data dictionary; or,
// with --cold, the compile's parse and data section once in a fresh process.
// Not a test: prints the times.
//   parse_bench [N] | parse_bench M.mod D.dat [REPEAT] | parse_bench --cold[-huge] M.mod D.dat
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/tessel_core.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The compile's own steps once, in this fresh process (whose first touches of memory a compile
// pays too): CPU seconds of reading the model and data into the checked tree and dictionary,
// and of the script's data section.
int time_cold(const std::string& model_path, const std::string& data_path) {
  const std::string model = tessel::core::read_text(model_path);
  const std::string data = tessel::core::read_text(data_path);
  double t0 = thread_cpu_seconds();
  tessel::core::CompileResult r = tessel::core::parse_model_and_data(model, data);
  const double parse = thread_cpu_seconds() - t0;
  tessel::scipy::SciPyCSCCodeGenerator g(r.ast, r.data_dict);
  t0 = thread_cpu_seconds();
  g._generate_data_declarations(g.data_dict);
  const double section = thread_cpu_seconds() - t0;
  std::printf("%s: cold CPU s: parse %.4f, data section %.4f\n", data_path.c_str(), parse, section);
  return 0;
}

// Model and data files: read, lex and parse each, check the data; best of `repeat` runs.
int time_files(const std::string& model_path, const std::string& data_path, int repeat) {
  double best[9] = {1e99, 1e99, 1e99, 1e99, 1e99, 1e99, 1e99, 1e99, 1e99};
  size_t tokens = 0;
  for (int r = 0; r < repeat; ++r) {
    double t[9];
    auto t0 = std::chrono::steady_clock::now();
    const std::string model = tessel::core::read_text(model_path);
    const std::string data = tessel::core::read_text(data_path);
    t[0] = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto mtok = tessel::core::OPLLexer().tokenize(model);
    t[1] = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    tessel::Value ast = tessel::core::OPLParser().parse(mtok);
    t[2] = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    tessel::core::OPLDataLexer lexer;
    auto dtok = lexer.tokenize(data);
    t[3] = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    tessel::Value dict = tessel::core::OPLDataParser().parse(dtok, &lexer);
    t[4] = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    tessel::core::check_data(ast, dict);
    t[5] = seconds_since(t0);
    tokens = dtok.size();
    t0 = std::chrono::steady_clock::now();
    { auto drop_tokens = std::move(dtok); auto drop_dict = std::move(dict); }
    t[6] = seconds_since(t0);
    // The compile's own path: the data parser reading straight from the scanner.
    t0 = std::chrono::steady_clock::now();
    { tessel::Value streamed = tessel::core::OPLDataParser().parse_text(data); }
    t[7] = seconds_since(t0);
    // The script's data section (checks, two-dimensional data into mappings, the data lines) on
    // data read afresh: it rewrites entries of the dictionary.
    {
      tessel::scipy::SciPyCSCCodeGenerator g(ast, tessel::core::OPLDataParser().parse_text(data));
      t0 = std::chrono::steady_clock::now();
      g._generate_data_declarations(g.data_dict);
      t[8] = seconds_since(t0);
    }
    for (int i = 0; i < 9; ++i) best[i] = std::min(best[i], t[i]);
  }
  double total = 0;
  for (int i = 0; i < 6; ++i) total += best[i];
  std::printf("%s: %zu data tokens: read %.3f, model lex %.3f parse %.3f, data lex %.3f parse %.3f, check %.3f;"
              " parse phase %.3f s (freeing tokens and data %.3f s); data read without a token list %.3f s;"
              " data section %.3f s\n",
              data_path.c_str(), tokens, best[0], best[1], best[2], best[3], best[4], best[5], total, best[6], best[7],
              best[8]);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--cold") return time_cold(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--cold-huge") {  // as in the solve command's process
    tessel::core::prepare_single_compile_process();
    return time_cold(argv[2], argv[3]);
  }
  if (argc >= 3) return time_files(argv[1], argv[2], argc > 3 ? std::stoi(argv[3]) : 3);
  long n = argc > 1 ? std::stol(argv[1]) : 1000000;
  std::string text = "n = " + std::to_string(n) + ";\nc = [";
  text.reserve(static_cast<size_t>(n) * 10);
  for (long i = 0; i < n; ++i) {
    text += std::to_string(i % 1000);
    text += (i % 3 == 0) ? ".5, " : ", ";
  }
  text += "];\n";

  std::clock_t c0 = std::clock();
  auto t0 = std::chrono::steady_clock::now();
  tessel::core::OPLDataLexer lexer;
  auto tokens = lexer.tokenize(text);
  double lex = seconds_since(t0);
  auto t1 = std::chrono::steady_clock::now();
  tessel::Value data = tessel::core::OPLDataParser().parse(tokens, &lexer);
  double parse = seconds_since(t1);
  double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  std::printf("data: %ld entries, %zu bytes, %zu tokens: lex %.3f s, parse %.3f s, wall %.3f s, cpu %.3f s\n",
              static_cast<long>(data.at("c").size()), text.size(), tokens.size(), lex, parse, lex + parse, cpu);
  return 0;
}
