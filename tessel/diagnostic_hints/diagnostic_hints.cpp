#include "tessel/diagnostic_hints/diagnostic_hints.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <vector>

namespace tessel {

namespace {

struct HintRule {
  const char* pattern;
  const char* hint;
};

// First match wins: the specific "Unsupported" patterns stand before the general one, and the
// data-file syntax patterns before the model ones.
const HintRule kRules[] = {
    {R"re(^Syntax error in \.dat file at end of file)re", "Hint: the .dat file is likely missing a closing delimiter such as ';', '}', ']', or ')'. Check the most recent assignment."},
    {R"re(^Syntax error in \.dat file at or near token)re", "Hint: .dat files must contain plain data assignments such as 'x = 3;', 'S = { ... };', or 'A = [ ... ];' (no 'dvar', 'param', 'minimize', or 'subject to')."},
    {R"re(^Syntax error at or near token)re", "Hint: rewrite the construct using simpler supported Tessel syntax. In particular, avoid filtered declarations, advanced inline indexing, and OPL-only shorthand that is not part of this implementation."},
    {R"re(^Syntax error at end of file)re", "Hint: the model or data is likely missing a closing delimiter such as ';', '}', ']', or ')'. Check the most recent declaration or constraint block."},
    {R"re(^Illegal character in \.dat file)re", "Hint: use plain Tessel .dat syntax, not escaped JSON text or unsupported OPL-specific formatting."},
    {R"re(^Unsupported index expression type)re", "Hint: precompute the needed lookup table in the model/data and index it directly with iterator variables instead of indexing one indexed expression with another."},
    {R"re((Undeclared symbol|Unknown name|Unknown symbol|not found in environment|Parameter '.*' not found|AST parameter '.*' with indices .* not found))re", "Hint: declare the symbol explicitly in the model or provide matching data with the expected name and index structure."},
    {R"re((Range bounds must be integer-valued|Index range bounds must be integer-valued|Range bound must be integer-valued))re", "Hint: use integer-valued literals, parameters, or expressions for all range bounds."},
    {R"re((Range bounds must be non-negative literals|Negative literal indices are not allowed))re", "Hint: rewrite the index or range using non-negative bounds supported by this compiler."},
    {R"re((Type mismatch in arithmetic|Type mismatch in comparison))re", "Hint: make both sides type-compatible before combining them. Do not mix strings, booleans, and numeric expressions in the same arithmetic or comparison context."},
    {R"re(^Unsupported function)re", "Hint: use only the functions supported by this implementation, or precompute the value in data or an auxiliary parameter."},
    {R"re((Non-ground boolean|Condition does not evaluate to boolean))re", "Hint: boolean comparisons cannot be used as arithmetic values. Rewrite them as explicit constraints or binary-variable linkages."},
    {R"re(Division by zero)re", "Hint: guard the denominator or rewrite the expression so the divisor is guaranteed nonzero at compile time."},
    {R"re(^Unsupported )re", "Hint: rewrite this construct using the supported Tessel subset implemented by this compiler."},
};

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

struct CompiledRule {
  std::unique_ptr<pcre2_code, CodeFree> code;
  const char* hint;
};

// Compiled once. Python's re.search without flags: "^" only at the start of the text, "." any
// character but "\n" (so "\r" matches), case-sensitive, whole code points.
const std::vector<CompiledRule>& compiled_rules() {
  static const std::vector<CompiledRule> rules = [] {
    std::vector<CompiledRule> out;
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    for (const HintRule& r : kRules) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.pattern), PCRE2_ZERO_TERMINATED,
                                       PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, ctx);
      if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        pcre2_compile_context_free(ctx);
        throw RuntimeError(std::string("bad hint pattern ") + r.pattern + ": " + reinterpret_cast<char*>(buf));
      }
      out.push_back({std::unique_ptr<pcre2_code, CodeFree>(code), r.hint});
    }
    pcre2_compile_context_free(ctx);
    return out;
  }();
  return rules;
}

bool search(pcre2_code* code, std::string_view text) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr);
  return rc >= 0;
}

}  // namespace

std::string _with_repair_hint(std::string_view message) {
  if (message.find("Hint:") != std::string_view::npos) return std::string(message);
  for (const CompiledRule& r : compiled_rules()) {
    if (search(r.code.get(), message)) return std::string(message) + " " + r.hint;
  }
  return std::string(message);
}

std::string _with_repair_hint(const Value& message) {
  if (message.is_str()) return _with_repair_hint(std::string_view(message.as_str()));
  // The messages Python's "in" test and re.search give for these kinds.
  if (message.is_number() || message.is_none())
    throw TypeError("argument of type '" + message.type_name() + "' is not iterable");
  throw TypeError("expected string or bytes-like object, got '" + message.type_name() + "'");
}

std::string escape_controls(std::string_view text) {
  auto plain = [](unsigned char c) { return (c >= 0x20 && c != 0x7f) || c == '\n' || c == '\t'; };
  size_t i = 0;
  while (i < text.size() && plain(static_cast<unsigned char>(text[i])) &&
         !(static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f))
    ++i;
  if (i == text.size()) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(text.substr(0, i));
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // U+0080 .. U+009F, written in UTF-8 as C2 80 .. C2 9F, are controls as well.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      c = static_cast<unsigned char>(text[++i]);
    else if (plain(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

SemanticError::SemanticError(std::string_view message, Value lineno)
    : PyError(escape_controls(_with_repair_hint(message))), lineno_(std::move(lineno)) {
  text_ = lineno_.truthy() ? "Semantic Error (Line " + lineno_.str() + "): " + message_ : "Semantic Error: " + message_;
}

SemanticError::SemanticError(const Value& message, Value lineno) : SemanticError(message.str(), std::move(lineno)) {}

SemanticError SemanticError::in_data_file(std::string_view message, Value lineno) {
  SemanticError e(message, std::move(lineno));
  if (e.lineno_.truthy()) {
    e.data_file_line_ = true;
    e.text_ = "Semantic Error (Line " + e.lineno_.str() + " of the data file): " + e.message_;
  }
  return e;
}

}  // namespace tessel
