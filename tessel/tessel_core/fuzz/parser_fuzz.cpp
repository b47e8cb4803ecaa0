// libFuzzer entry over both lexers and parsers. The first byte picks the parser (even: model,
// odd: data), the rest is the text. Only SemanticError may leave a parser; anything else, data
// read two ways with different outcomes, and every sanitizer report, ends the run.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTESSEL_FUZZ=ON
//   cmake --build build-fuzz --target parser_fuzz
//   mkdir corpus && for f in tests/fixtures/parser/*.mod; do (printf '\x00'; cat $f) > corpus/${f##*/}; done
//   for f in tests/fixtures/parser/*.dat; do (printf '\x01'; cat $f) > corpus/${f##*/}; done
//   ASAN_OPTIONS=detect_leaks=0 build-fuzz/tessel/tessel_core/parser_fuzz -max_total_time=300 -max_len=20000 corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "tessel/tessel_core/opl_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // Read from the token list and straight from the scanner: the same dict or the same error.
    auto outcome = [&](bool streamed) -> std::string {
      try {
        if (streamed) return tessel::core::OPLDataParser().parse_text(text).repr();
        tessel::core::OPLDataLexer lexer;
        return tessel::core::OPLDataParser().parse(lexer.tokenize(text), &lexer).repr();
      } catch (const tessel::SemanticError& e) {
        return "error: " + e.message() + " @ " + e.lineno().repr();
      } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
      }
    };
    const std::string listed = outcome(false);
    if (listed != outcome(true) || listed.starts_with("other: ")) std::abort();
    return 0;
  }
  try {
    auto tokens = tessel::core::OPLLexer().tokenize(text);
    tessel::core::OPLParser().parse(tokens);
  } catch (const tessel::SemanticError&) {
  }
  return 0;
}
