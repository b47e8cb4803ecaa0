// Conversion of already-validated decimal text to numbers, shared by int()/float() and json.loads.
#ifndef TESSEL_PYVALUE_DECIMAL_TEXT_H
#define TESSEL_PYVALUE_DECIMAL_TEXT_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel::detail {

// text: [sign] digits [. digits] [e|E [sign] digits], ASCII only, no underscores, at least one
// digit in the mantissa. Rounds correctly; overflow gives +-inf and underflow +-0.0, as Python does.
double decimal_to_double(std::string_view text);

// text: [sign] digits, ASCII only. nullopt when the value does not fit in 64 bits.
std::optional<int64_t> decimal_to_int64(std::string_view text);

}  // namespace tessel::detail

#endif
