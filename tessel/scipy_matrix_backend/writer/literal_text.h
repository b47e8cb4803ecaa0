// Script literals appended to a string: the text of SciPyCSCCodeGenerator::_script_literal,
// written into one string instead of a string per element (a data line or a column table may hold
// millions of them).
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_LITERAL_TEXT_H
#define TESSEL_SCIPY_MATRIX_BACKEND_LITERAL_TEXT_H

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::scipy::literal_text {

inline void append_int(std::string& out, int64_t i) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}

inline void append_float(std::string& out, double d) {
  // Whole numbers below 1e16 are written by repr as all their digits and ".0"; zero keeps its sign
  // through the general path.
  if (d != 0.0 && std::fabs(d) < 1e15 && d == std::trunc(d)) {
    append_int(out, static_cast<int64_t>(d));
    out += ".0";
    return;
  }
  append_script_float(out, d);
}

inline void append_text(std::string& out, std::string_view s) {
  // Printable ASCII without a backslash or a single quote is its own literal in single quotes.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == '\'') {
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
// append_text writes it; nullptr for any other text.
inline char* write_short_text(char* p, std::string_view s) {
  if (s.size() > kShortText) return nullptr;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == '\'') return nullptr;
  }
  *p++ = '\'';
  p = put_text(p, s);
  *p++ = '\'';
  return p;
}

// The literal of a number, a truth value, None or a short plain text written at p (at most
// kScalarMax bytes), as append_literal writes it; nullptr for anything else. Elements of a large
// data line are formatted at once instead of through a string append per piece.
inline char* write_scalar(char* p, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return put_text(p, "None");
    case Value::Kind::Bool: return put_text(p, v.as_bool() ? "True" : "False");
    case Value::Kind::Int: return std::to_chars(p, p + 24, v.as_int()).ptr;
    case Value::Kind::Float: {
      const double d = v.as_float();
      if (d != 0.0 && std::fabs(d) < 1e15 && d == std::trunc(d)) {
        p = std::to_chars(p, p + 24, static_cast<int64_t>(d)).ptr;
        *p++ = '.', *p++ = '0';
        return p;
      }
      return format_script_float(p, d);
    }
    case Value::Kind::Str: return write_short_text(p, v.as_str());
    default: return nullptr;
  }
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
      char buf[2 + kScalarMax];
      for (size_t i = 0; i < items.size(); ++i) {
        char* p = buf;
        if (i) *p++ = ',', *p++ = ' ';
        if (char* end = write_scalar(p, items[i])) {
          out.append(buf, static_cast<size_t>(end - buf));
          continue;
        }
        out.append(buf, static_cast<size_t>(p - buf));
        append_literal(out, items[i]);
      }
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
