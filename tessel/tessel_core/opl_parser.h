// Lexers and parsers of model (.mod) and data (.dat) text.
#ifndef TESSEL_TESSEL_CORE_OPL_PARSER_H
#define TESSEL_TESSEL_CORE_OPL_PARSER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/pyvalue/pyvalue.h"

namespace tessel::core {

struct Token {
  std::string type;   // e.g. "DVAR", "NAME", "NUMBER", "STRING", "COMMENT", "LE", ...
  std::string value;  // the token's text (a string literal without its quotes, unescaped)
  int64_t index = 0;  // 0-based offset in code points (not bytes) from the start of the text
  int64_t lineno = 1;
  int64_t length = 0;  // length of the source text of the token, in code points
};

class OPLLexer {
 public:
  // Every token of the text, COMMENT tokens included. Illegal characters raise SemanticError.
  std::vector<Token> tokenize(std::string_view text) const;
};

class OPLDataLexer {
 public:
  std::vector<Token> tokenize(std::string_view text) const;
};

class OPLParser {
 public:
  // The model tree (a dict with "declarations", "objective", "constraints"). COMMENT tokens are skipped.
  Value parse(const std::vector<Token>& tokens) const;
  // The same as parse(OPLLexer().tokenize(text)), errors included, without the token list.
  Value parse_text(std::string_view text) const;
};

class OPLDataParser {
 public:
  // The data dictionary (a dict by declared name).
  Value parse(const std::vector<Token>& tokens, const OPLDataLexer* lexer = nullptr) const;
  // The same as parse(OPLDataLexer().tokenize(text)), errors included, without the token list.
  // assignment_lines, when given, becomes a dict of the line of each name's assignment.
  Value parse_text(std::string_view text, Value* assignment_lines = nullptr) const;
};

}  // namespace tessel::core

#endif
