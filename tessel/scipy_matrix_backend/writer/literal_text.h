// Script literals appended to a string: the text of SciPyCSCCodeGenerator::_script_literal,
// written into one string instead of a string per element (a data line or a column table may hold
// millions of them).
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_LITERAL_TEXT_H
#define TESSEL_SCIPY_MATRIX_BACKEND_LITERAL_TEXT_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::scipy::literal_text {

// The digit pairs 00 to 99.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The digits of x < 10000, 1 to 4 of them, written at p; their end.
[[gnu::always_inline]] inline char* put_upto4(char* p, uint32_t x) {
  if (x < 10) {
    *p = static_cast<char>('0' + x);
    return p + 1;
  }
  if (x < 100) {
    std::memcpy(p, kDigitPairs + 2 * x, 2);
    return p + 2;
  }
  const uint32_t h = x / 100, l = x - h * 100;
  if (h < 10) {
    *p = static_cast<char>('0' + h);
    std::memcpy(p + 1, kDigitPairs + 2 * l, 2);
    return p + 3;
  }
  std::memcpy(p, kDigitPairs + 2 * h, 2);
  std::memcpy(p + 2, kDigitPairs + 2 * l, 2);
  return p + 4;
}

// Exactly 4 (8) digits of x < 10^4 (10^8), leading zeros and all, at p.
[[gnu::always_inline]] inline void put4(char* p, uint32_t x) {
  const uint32_t h = x / 100;
  std::memcpy(p, kDigitPairs + 2 * h, 2);
  std::memcpy(p + 2, kDigitPairs + 2 * (x - h * 100), 2);
}
[[gnu::always_inline]] inline void put8(char* p, uint32_t x) {
  const uint32_t h = x / 10000;
  put4(p, h);
  put4(p + 4, x - h * 10000);
}

// put_uint of v >= 10^8.
[[gnu::noinline]] inline char* put_long_uint(char* p, uint64_t v) {
  constexpr uint64_t k8 = 100000000, k16 = k8 * k8;
  if (v < k16) {
    // 9 to 16 digits: up to 8, then 8.
    const uint64_t h = v / k8;
    const auto x = static_cast<uint32_t>(h);
    if (x < 10000) {
      p = put_upto4(p, x);
    } else {
      const uint32_t hh = x / 10000;
      p = put_upto4(p, hh);
      put4(p, x - hh * 10000);
      p += 4;
    }
    put8(p, static_cast<uint32_t>(v - h * k8));
    return p + 8;
  }
  // 17 to 20 digits: up to 4, then 16.
  const uint64_t top = v / k16, rest = v - top * k16, m = rest / k8;
  p = put_upto4(p, static_cast<uint32_t>(top));
  put8(p, static_cast<uint32_t>(m));
  put8(p + 8, static_cast<uint32_t>(rest - m * k8));
  return p + 16;
}

// Decimal digits of v written at p; its end. The matrices print millions of small numbers: they
// are cut in groups of four digits by 32-bit divisions, which cost a multiply each, and written
// without a call.
[[gnu::always_inline]] inline char* put_uint(char* p, uint64_t v) {
  if (v < 10000) return put_upto4(p, static_cast<uint32_t>(v));
  if (v < 100000000) {
    const auto x = static_cast<uint32_t>(v);
    const uint32_t h = x / 10000;
    p = put_upto4(p, h);
    put4(p, x - h * 10000);
    return p + 4;
  }
  return put_long_uint(p, v);
}

[[gnu::always_inline]] inline char* put_int(char* p, int64_t v) {
  if (v >= 0) return put_uint(p, static_cast<uint64_t>(v));
  *p++ = '-';
  return put_uint(p, uint64_t{0} - static_cast<uint64_t>(v));
}

// A float's script text (format_script_float) written at p, at most kFloatReprMax bytes. Whole
// numbers below 1e15 are written by repr as all their digits and ".0"; zero keeps its sign.
[[gnu::always_inline]] inline char* put_float(char* p, double d) {
  if (const double a = std::fabs(d); a < 1e15) {
    // Signed conversions: one instruction each way, where unsigned ones take several.
    if (const auto i = static_cast<int64_t>(a); static_cast<double>(i) == a) {
      if (std::signbit(d)) *p++ = '-';
      p = put_uint(p, static_cast<uint64_t>(i));
      *p++ = '.', *p++ = '0';
      return p;
    }
  }
  return format_script_float(p, d);
}

inline void append_int(std::string& out, int64_t i) {
  char buf[24];
  out.append(buf, put_int(buf, i));
}

inline void append_float(std::string& out, double d) {
  char buf[kFloatReprMax];
  out.append(buf, put_float(buf, d));
}

// Whether the 8 bytes of w hold one that a literal must escape: a control byte, DEL or beyond
// ASCII, a backslash or a single quote.
inline bool word_needs_escape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [](uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  if (w & kHigh) return true;
  if (((w - kOnes * 0x20) & ~w & kHigh) != 0) return true;  // a byte below 0x20
  return has_zero(w ^ (kOnes * 0x7F)) || has_zero(w ^ (kOnes * '\\')) || has_zero(w ^ (kOnes * '\''));
}

inline bool byte_needs_escape(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c >= 0x7F || c == '\\' || c == '\'';
}

// Whether any byte of s is one that a literal must escape: sixteen bytes at a time in vector
// registers, then eight at a time.
inline bool needs_escape(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  using Bytes = signed char __attribute__((vector_size(16)));
  for (; n >= 16; p += 16, n -= 16) {
    Bytes v;
    std::memcpy(&v, p, 16);
    // Signed bytes: below 0x20 takes the bytes from 0x80 on too.
    const Bytes bad = (v < 0x20) | (v == 0x7F) | (v == '\\') | (v == '\'');
    uint64_t w[2];
    std::memcpy(w, &bad, 16);
    if (w[0] | w[1]) return true;
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (word_needs_escape(w)) return true;
  }
  for (; n > 0; ++p, --n)
    if (byte_needs_escape(*p)) return true;
  return false;
}

inline void append_text(std::string& out, std::string_view s) {
  // Printable ASCII without a backslash or a single quote is its own literal in single quotes.
  for (const char ch : s) {
    if (byte_needs_escape(ch)) {
      out += str_repr(s);
      return;
    }
  }
  out += '\'';
  out += s;
  out += '\'';
}

// Texts up to this long are written by write_scalar; longer ones take append_text.
inline constexpr size_t kShortText = 48;
// Room that write_scalar may use.
inline constexpr size_t kScalarMax = kShortText + 2 > kFloatReprMax + 2 ? kShortText + 2 : kFloatReprMax + 2;

inline char* put_text(char* p, std::string_view t) {
  for (const char ch : t) *p++ = ch;
  return p;
}

// The literal of a text of at most kShortText bytes that needs no escape, written at p as
// append_text writes it (at most kShortText + 2 bytes); nullptr for any other text. Checked and
// copied eight bytes at a time.
inline char* write_short_text(char* p, std::string_view s) {
  const size_t n = s.size();
  if (n > kShortText) return nullptr;
  const char* src = s.data();
  *p++ = '\'';
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    if (word_needs_escape(w)) return nullptr;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) {
    if (byte_needs_escape(src[i])) return nullptr;
    p[i] = src[i];
  }
  p += n;
  *p++ = '\'';
  return p;
}

// write_scalar of None, a truth value or a short plain text.
inline char* write_other_scalar(char* p, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return put_text(p, "None");
    case Value::Kind::Bool: return put_text(p, v.as_bool() ? "True" : "False");
    case Value::Kind::Str: return write_short_text(p, v.as_str());
    default: return nullptr;
  }
}

// The literal of a number, a truth value, None or a short plain text written at p (at most
// kScalarMax bytes), as append_literal writes it; nullptr for anything else. Elements of a large
// data line are formatted at once instead of through a string append per piece; numbers, most of
// them, without a call.
[[gnu::always_inline]] inline char* write_scalar(char* p, const Value& v) {
  if (v.kind() == Value::Kind::Float) return put_float(p, v.as_float());
  if (v.kind() == Value::Kind::Int) return put_int(p, v.as_int());
  return write_other_scalar(p, v);
}

// At most this many elements make a flat list or tuple for write_flat, in at most kFlatMax bytes.
inline constexpr size_t kFlatItems = 8;
inline constexpr size_t kFlatMax = 3 + kFlatItems * (kScalarMax + 2);

// A list or tuple of at most kFlatItems elements that write_scalar takes, written at p as
// append_literal writes it; nullptr for any other value. A data line of pairs is mostly these.
inline char* write_flat(char* p, const Value& v) {
  if (!v.is_list() && !v.is_tuple()) return nullptr;
  const auto& items = v.items();
  if (items.size() > kFlatItems) return nullptr;
  const bool list = v.is_list();
  *p++ = list ? '[' : '(';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) *p++ = ',', *p++ = ' ';
    p = write_scalar(p, items[i]);
    if (!p) return nullptr;
  }
  if (!list && items.size() == 1) *p++ = ',';
  *p++ = list ? ']' : ')';
  return p;
}

// Items [a, b) of a list or tuple's elements as append_literal writes them, a ", " before each
// but the first element.
inline void append_literal(std::string& out, const Value& v);
inline void append_literal_items(std::string& out, const std::vector<Value>& items, size_t a, size_t b) {
  // Elements are formatted into buf and appended a batch at a time.
  char buf[4096];
  char* p = buf;
  for (size_t i = a; i < b; ++i) {
    if (static_cast<size_t>(buf + sizeof buf - p) < 2 + kFlatMax) {
      out.append(buf, static_cast<size_t>(p - buf));
      p = buf;
    }
    char* q = p;
    if (i) *q++ = ',', *q++ = ' ';
    if (char* end = write_scalar(q, items[i])) {
      p = end;
      continue;
    }
    if (char* end = write_flat(q, items[i])) {
      p = end;
      continue;
    }
    out.append(buf, static_cast<size_t>(q - buf));
    p = buf;
    append_literal(out, items[i]);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

inline void append_literal(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: out += "None"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Value::Kind::Int: append_int(out, v.as_int()); return;
    case Value::Kind::Float: append_float(out, v.as_float()); return;
    case Value::Kind::Str: append_text(out, v.as_str()); return;
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      const bool list = v.is_list();
      out += list ? '[' : '(';
      const auto& items = v.items();
      append_literal_items(out, items, 0, items.size());
      if (!list && items.size() == 1) out += ',';
      out += list ? ']' : ')';
      return;
    }
    case Value::Kind::Dict: {
      out += '{';
      bool first = true;
      char buf[2 + kScalarMax + 2 + kScalarMax];
      for (const auto& [k, val] : v.entries()) {
        char* p = buf;
        if (!first) *p++ = ',', *p++ = ' ';
        first = false;
        if (char* key_end = write_scalar(p, k)) {
          *key_end++ = ':', *key_end++ = ' ';
          if (char* end = write_scalar(key_end, val)) {
            out.append(buf, static_cast<size_t>(end - buf));
            continue;
          }
          out.append(buf, static_cast<size_t>(key_end - buf));
          append_literal(out, val);
          continue;
        }
        out.append(buf, static_cast<size_t>(p - buf));
        append_literal(out, k);
        out += ": ";
        append_literal(out, val);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace tessel::scipy::literal_text

#endif
