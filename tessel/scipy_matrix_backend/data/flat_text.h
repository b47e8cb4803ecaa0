// The items of a list or tuple of numbers and short plain texts written as the script's literals
// write them, with no call per item: a set of a hundred thousand tuples is written twice, as its
// data line and as the keys of the columns over it.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_DATA_FLAT_TEXT_H
#define TESSEL_SCIPY_MATRIX_BACKEND_DATA_FLAT_TEXT_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_matrix_backend/writer/literal_text.h"

namespace tessel::scipy::flat_text {

// The decimals of v at p, as to_chars writes them.
[[gnu::always_inline]] inline char* put_int(char* p, int64_t v) { return literal_text::put_int(p, v); }

// Room that put_items may use for n items.
constexpr size_t items_room(size_t n) { return n * (literal_text::kScalarMax + 2); }

// items joined by ", " at p (at most items_room(items.size()) bytes), each whole number as its
// decimals, each text as write_short_text writes it and, with kFloats, each float as repr writes
// it (a column key spells floats so, a data line otherwise); nullptr where an item is anything else.
template <bool kFloats = false>
[[gnu::always_inline]] inline char* put_items(char* p, const std::vector<Value>& items) {
  if (items.empty()) return p;
  // Each item is followed by ", ", the last one's taken back at the end.
  for (const Value& x : items) {
    if (x.kind() == Value::Kind::Int) {
      p = put_int(p, x.as_int());
    } else if (x.kind() == Value::Kind::Str) {
      p = literal_text::write_short_text(p, x.as_str());
      if (!p) return nullptr;
    } else if (kFloats && x.kind() == Value::Kind::Float) {
      p = format_float_repr(p, x.as_float());
    } else {
      return nullptr;
    }
    std::memcpy(p, ", ", 2);
    p += 2;
  }
  return p - 2;
}

}  // namespace tessel::scipy::flat_text

#endif
