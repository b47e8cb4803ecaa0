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

inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimals of v at p, as to_chars writes them; numbers below 10000, most of a data set's, at once.
[[gnu::always_inline]] inline char* put_int(char* p, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  if (u < 10) {
    *p = static_cast<char>('0' + u);
    return p + 1;
  }
  if (u < 100) {
    std::memcpy(p, kPairs + 2 * u, 2);
    return p + 2;
  }
  if (u < 1000) {
    *p = static_cast<char>('0' + u / 100);
    std::memcpy(p + 1, kPairs + 2 * (u % 100), 2);
    return p + 3;
  }
  if (u < 10000) {
    std::memcpy(p, kPairs + 2 * (u / 100), 2);
    std::memcpy(p + 2, kPairs + 2 * (u % 100), 2);
    return p + 4;
  }
  return literal_text::put_int(p, v);
}

// Room that put_items may use for n items.
constexpr size_t items_room(size_t n) { return n * (literal_text::kScalarMax + 2); }

// items joined by ", " at p (at most items_room(items.size()) bytes), each whole number as its
// decimals and each text as write_short_text writes it; nullptr where an item is anything else
// (floats too: a key and a data line spell them differently).
[[gnu::always_inline]] inline char* put_items(char* p, const std::vector<Value>& items) {
  if (items.empty()) return p;
  // Each item is followed by ", ", the last one's taken back at the end.
  for (const Value& x : items) {
    if (x.kind() == Value::Kind::Int) {
      p = put_int(p, x.as_int());
    } else if (x.kind() == Value::Kind::Str) {
      p = literal_text::write_short_text(p, x.as_str());
      if (!p) return nullptr;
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
