/*
 * Spells doubles and text the way Python's repr does, and checks, decodes and encodes UTF-8. The
 * float formatters write into a buffer the caller owns and return its new end; the append and
 * string forms wrap them. decode_one holds the strict UTF-8 rules for validation, length, decoding
 * and quoting, which differ in how they answer its 0: false, one byte counted, an exception or an
 * escape. No state is kept between calls.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/pyvalue/unicode_printable.h"

namespace tessel {

// Writes no terminating zero and returns one past the last character. The caller must provide room
// for the longest result, kFloatReprMax in the wrappers below.
char* format_float_repr(char* o, double d) {
  auto put_text = [&](std::string_view t) {
    for (char ch : t) *o++ = ch;
    return o;
  };
  if (std::isnan(d)) return put_text("nan");
  if (std::isinf(d)) return put_text(d > 0 ? "inf" : "-inf");
  // Zero is settled before the whole-number path, where the cast to int64_t would drop the sign of
  // -0.0.
  if (d == 0.0) return put_text(std::signbit(d) ? "-0.0" : "0.0");
  // A whole number below 2^53 is its own shortest round trip: its integer digits and ".0".
  if (std::fabs(d) < 9007199254740992.0 && d == std::trunc(d)) {
    o = std::to_chars(o, o + 24, static_cast<int64_t>(d)).ptr;
    *o++ = '.';
    *o++ = '0';
    return o;
  }
  // The shortest round-trip digits, as "-1.2345e+17" or "5e-05", laid out as Python's repr.
  char sci[64];
  const char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool neg = *p == '-';
  if (neg) ++p;
  char digits[40];
  int n = 0;
  // Gathers the digits without the point: "1.2345e+17" leaves digits 12345, n = 5 and, further
  // down, exp = 17. The decimal point then belongs after the first exp + 1 digits.
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;  // past 'e'
  const bool exp_neg = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) ++p;
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_neg) exp = -exp;
  if (neg) *o++ = '-';
  auto put = [&](const char* from, int count) {
    for (int i = 0; i < count; ++i) *o++ = from[i];
  };
  auto zeros = [&](int count) {
    for (int i = 0; i < count; ++i) *o++ = '0';
  };
  // Exponents from -4 to 15 are written out in full, the rest in scientific form: 0.0001 stays as
  // it is, while 0.00001 becomes 1e-05 and 1e16 becomes 1e+16.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      put("0.", 2);
      // For 0.00012 the digits are 12 and exp is -4, so three zeros go between "0." and "12".
      zeros(-exp - 1);
      put(digits, n);
    } else if (exp + 1 >= n) {
      put(digits, n);
      zeros(exp + 1 - n);
      put(".0", 2);
    } else {
      put(digits, exp + 1);
      *o++ = '.';
      put(digits + exp + 1, n - exp - 1);
    }
    return o;
  }
  *o++ = digits[0];
  if (n > 1) {
    *o++ = '.';
    put(digits + 1, n - 1);
  }
  *o++ = 'e';
  *o++ = exp < 0 ? '-' : '+';
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) *o++ = '0';
  return std::to_chars(o, o + 4, a).ptr;
}

void append_float_repr(std::string& out, double d) {
  char buf[kFloatReprMax];
  out.append(buf, format_float_repr(buf, d));
}

std::string float_repr(double d) {
  std::string out;
  append_float_repr(out, d);
  return out;
}

// A bare nan or inf would be read as a variable name in Python source, hence the calls to float().
char* format_script_float(char* o, double d) {
  std::string_view t;
  if (std::isnan(d)) t = "float('nan')";
  else if (std::isinf(d)) t = d > 0 ? "float('inf')" : "float('-inf')";
  else return format_float_repr(o, d);
  for (char ch : t) *o++ = ch;
  return o;
}

void append_script_float(std::string& out, double d) {
  char buf[kFloatReprMax];
  out.append(buf, format_script_float(buf, d));
}

namespace {
// Decodes one code point; returns bytes used (0 on an invalid sequence).
size_t decode_one(std::string_view s, size_t i, char32_t& cp) {
  // Needs i < s.size(). On failure cp may already hold a partial value, so callers must test the
  // result first.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  // min is the smallest code point that needs n bytes. It rejects overlong forms: C0 80 decodes to
  // 0, which is below 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

bool utf8_valid(std::string_view s) {
  // i stays on a code point boundary: the fast path takes eight whole one-byte characters,
  // decode_one a full sequence.
  for (size_t i = 0; i < s.size();) {
    // Data files are mostly ASCII: eight bytes at a time until one has its high bit set.
    uint64_t word;
    if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    char32_t cp;
    size_t n = decode_one(s, i, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

size_t utf8_length(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t cp;
    size_t n = decode_one(s, i, cp);
    // A byte that can't be decoded counts as one character, so the loop moves on and 41 FF 42 has
    // length 3.
    i += n ? n : 1;
  }
  return count;
}

namespace {
// Python's UnicodeDecodeError text for the invalid sequence that starts at byte i.
std::string utf8_error(std::string_view s, size_t i) {
  // need is the number of continuation bytes the start byte calls for. It stays 0 for 80 to C1 and
  // F5 to FF, so the loop is skipped and the first reason stands.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrower ranges bar overlong forms after E0 and F0, surrogates after ED, and values
    // beyond 0x10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  const char* reason = "invalid start byte";
  // last is the final byte the message blames. With i = 0, E2 82 at the end of the text gives
  // positions 0-1; E2 41 blames E2 alone, as 41 may start a character of its own.
  size_t last = i;
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      reason = "unexpected end of data";
      last = s.size() - 1;
      break;
    }
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) {
      reason = "invalid continuation byte";
      last = i + k - 1;
      break;
    }
  }
  char msg[128];
  if (last == i)
    std::snprintf(msg, sizeof msg, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", c, i, reason);
  else
    std::snprintf(msg, sizeof msg, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", i, last, reason);
  return msg;
}
}  // namespace

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_one(s, i, cp);
    if (!n) throw ValueError(utf8_error(s, i));
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Does no check of its own: cp should be a code point decode_one would accept. 0x20AC becomes E2
// 82 AC.
std::string utf8_encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string str_repr(std::string_view s) {
  bool has_single = false, has_double = false, plain = true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    has_single |= c == '\'';
    has_double |= c == '"';
    plain &= c >= 0x20 && c < 0x7F && c != '\\';
  }
  // As in Python, double quotes are used just when the text holds a single quote and no double
  // one, which spares the escape.
  char quote = (has_single && !has_double) ? '"' : '\'';
  // Printable ASCII that does not hold the quote is its own literal.
  if (plain && !(has_single && has_double)) {
    std::string out;
    out.reserve(s.size() + 2);
    out += quote;
    out.append(s);
    out += quote;
    return out;
  }
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_one(s, i, cp);
    if (!n) {
      // Not valid UTF-8: show the byte escaped rather than emit broken text.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (unicode_is_printable(cp)) {
      out.append(s.substr(i, n));
    } else {
      char buf[16];
      // The escape is the shortest of Python's three widths that holds cp: two, four or eight hex
      // digits.
      if (cp < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
    i += n;
  }
  out += quote;
  return out;
}

}  // namespace tessel
