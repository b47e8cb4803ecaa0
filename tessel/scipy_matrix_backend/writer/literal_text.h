// Script literals appended to a string: the text of SciPyCSCCodeGenerator::_script_literal,
// written into one string instead of a string per element (a data line or a column table may hold
// millions of them).
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_LITERAL_TEXT_H
#define TESSEL_SCIPY_MATRIX_BACKEND_LITERAL_TEXT_H

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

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

inline void append_text(std::string& out, const std::string& s) {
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
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        append_literal(out, items[i]);
      }
      if (!list && items.size() == 1) out += ',';
      out += list ? ']' : ')';
      return;
    }
    case Value::Kind::Dict: {
      out += '{';
      bool first = true;
      for (const auto& [k, val] : v.entries()) {
        if (!first) out += ", ";
        first = false;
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
