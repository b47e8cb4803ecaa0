// Times the lexer and parser of data text on a 1,000,000-entry array (and a model with as many
// sum terms in a 1000 x 1000 table). Not a test: prints the times.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>

#include "tessel/tessel_core/opl_parser.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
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
