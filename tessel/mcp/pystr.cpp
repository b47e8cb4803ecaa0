// Python's str.strip() and str.lower() on UTF-8 text.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "tessel/mcp/mcp.h"

namespace tessel::mcp {

namespace {

// The characters for which Python's str.isspace() is true.
bool py_isspace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x1c: case 0x1d: case 0x1e: case 0x1f:
    case 0x20: case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

}  // namespace

std::string py_strip(std::string_view s) {
  const std::u32string cps = utf8_decode(s);
  size_t b = 0, e = cps.size();
  while (b < e && py_isspace(cps[b])) ++b;
  while (e > b && py_isspace(cps[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) out += utf8_encode(cps[i]);
  return out;
}

std::string py_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tessel::mcp
