// Small node tests shared by the accumulation files.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_ACCUMULATION_UTIL_H
#define TESSEL_SCIPY_MATRIX_BACKEND_ACCUMULATION_UTIL_H

#include <string_view>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::scipy::accum {

// v is the text s (a type or operator read from a node).
inline bool is_type(const Value& v, std::string_view s) { return v.is_str() && v.as_str() == s; }

// The node's "type", None when it is no dict or has none.
inline Value node_type(const Value& node) { return node.is_dict() ? node.get("type") : Value(); }

// Comment payloads stay on one script line.
inline std::string one_line(std::string text) {
  for (char& ch : text)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return text;
}

}  // namespace tessel::scipy::accum

#endif
