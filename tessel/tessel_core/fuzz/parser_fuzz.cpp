// libFuzzer entry over both lexers and parsers. The first byte picks the parser (even: model,
// odd: data), the rest is the text. Only SemanticError may leave a parser; anything else, and
// every sanitizer report, ends the run.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTESSEL_FUZZ=ON
//   cmake --build build-fuzz --target parser_fuzz
//   mkdir corpus && for f in tests/fixtures/parser/*.mod; do (printf '\x00'; cat $f) > corpus/${f##*/}; done
//   for f in tests/fixtures/parser/*.dat; do (printf '\x01'; cat $f) > corpus/${f##*/}; done
//   ASAN_OPTIONS=detect_leaks=0 build-fuzz/tessel/tessel_core/parser_fuzz -max_total_time=300 -max_len=20000 corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessel/tessel_core/opl_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] & 1) {
      tessel::core::OPLDataLexer lexer;
      auto tokens = lexer.tokenize(text);
      tessel::core::OPLDataParser().parse(tokens, &lexer);
    } else {
      auto tokens = tessel::core::OPLLexer().tokenize(text);
      tessel::core::OPLParser().parse(tokens);
    }
  } catch (const tessel::SemanticError&) {
  }
  return 0;
}
