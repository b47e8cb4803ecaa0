// libFuzzer entry over both lexers and parsers. The first byte picks the parser, the rest is
// the text. Only SemanticError may leave a parser; anything else aborts the run.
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
