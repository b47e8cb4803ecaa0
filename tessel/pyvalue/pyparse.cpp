// Python's int() and float() of text. Locale-free: text is validated here and converted with
// std::from_chars, which neither knows hex nor reads the locale.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "tessel/pyvalue/decimal_text.h"
#include "tessel/pyvalue/pyvalue.h"

namespace tessel {

namespace detail {

// The sign is taken off first and put back on the result, because std::from_chars rejects a
// leading plus; "-0" therefore gives -0.0. Text that is malformed or not consumed to its end
// raises ValueError, while a magnitude outside double's range yields a signed infinity or zero.
double decimal_to_double(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  bool neg = false;
  if (first != last && (*first == '+' || *first == '-')) {
    neg = *first == '-';
    ++first;
  }
  double d = 0.0;
  auto res = std::from_chars(first, last, d, std::chars_format::general);
  if (res.ec == std::errc() && res.ptr == last) return neg ? -d : d;
  if (res.ec != std::errc::result_out_of_range) throw ValueError("could not convert string to float: " + str_repr(text));
  // The rounded result is zero or infinite: decide by the decimal magnitude of the leading digit.
  int64_t lead = 0;  // decimal exponent of the first nonzero digit, before the explicit exponent
  bool seen_point = false, seen_nonzero = false;
  int64_t int_digits = 0, zeros_after_point = 0;
  const char* p = first;
  for (; p != last && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_nonzero) {
      if (*p != '0') {
        seen_nonzero = true;
      } else if (seen_point) {
        ++zeros_after_point;
      }
    }
    // Leading zeros are not counted, so "0070" has two integer digits.
    if (!seen_point && seen_nonzero) ++int_digits;
  }
  // For "123.4" there are 3 integer digits, so lead is 2; for "0.00123" two zeros follow the
  // point, so lead is -3, matching 1.23e-3.
  lead = int_digits > 0 ? int_digits - 1 : -(zeros_after_point + 1);
  int64_t exp = 0;
  if (p != last) {
    ++p;
    bool eneg = false;
    if (p != last && (*p == '+' || *p == '-')) eneg = *p++ == '-';
    for (; p != last; ++p) {
      // Growth stops once exp reaches 1000000000, which keeps it below 10^10 however many digits
      // follow, so int64_t cannot overflow. Each byte here is taken as a digit unchecked.
      if (exp < 1000000000) exp = exp * 10 + (*p - '0');
    }
    if (eneg) exp = -exp;
  }
  // The sign of the sum is enough, since a range error arises only far from zero: "1e400" gives 0
  // + 400 and infinity, "1e-400" gives 0 - 400 and 0.0.
  double r = (lead + exp > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -r : r;
}

std::optional<int64_t> decimal_to_int64(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // std::from_chars reads a minus itself but not a plus.
  if (first != last && *first == '+') ++first;
  int64_t v = 0;
  auto res = std::from_chars(first, last, v, 10);
  // Malformed text and overflow both end as nullopt, for example 9223372036854775808, one above
  // the maximum; a caller that must tell them apart checks the digits first.
  if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
  return v;
}

}  // namespace detail

// Needs i < s.size(). The bytes are decoded by hand, and three-byte sequences suffice because the
// listed spaces all lie below U+10000. A stray continuation byte or a truncated sequence counts as
// no space.
size_t py_space_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  if (c < 0x80) return 0;
  char32_t cp = 0;
  size_t n = 0;
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
    // The bytes C2 85 give (2 << 6) | 5 = 0x85, the next-line control.
    cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    n = 2;
  } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
    cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
         (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    n = 3;
  } else {
    return 0;
  }
  bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
               cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? n : 0;
}

std::string_view py_rstrip(std::string_view s) {
  size_t e = s.size();
  while (e > 0) {
    size_t k = e - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    const size_t n = py_space_at(s, k);
    // The space must end exactly at e. With a blank followed by a stray 0x80 byte, k steps back to
    // the blank, but k + 1 is not e, so nothing is cut.
    if (!n || k + n != e) break;
    e = k;
  }
  return s.substr(0, e);
}

std::string_view py_strip(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const size_t n = py_space_at(s, b);
    if (!n) break;
    b += n;
  }
  return py_rstrip(s.substr(b));
}

namespace {

// Python strips str.isspace() characters around the number, except the ASCII separators 0x1c-0x1f.
size_t space_len(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  return c >= 0x1c && c <= 0x1f ? 0 : py_space_at(s, i);
}

// Works as py_strip does, but through space_len, so 0x1c-0x1f stay and make the number invalid.
std::string_view strip_spaces(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = space_len(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back over one code point and test it.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = space_len(s, k);
    if (!n || k + n != e) break;
    e = k;
  }
  return s.substr(b, e - b);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Copies a digit run with single underscores between digits into out; returns the end or npos.
size_t take_digits(std::string_view s, size_t i, std::string& out) {
  // A run must open with a digit, which rejects an empty text and a leading underscore.
  if (i >= s.size() || !is_digit(s[i])) return std::string_view::npos;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      // Only an underscore followed by a digit is skipped: "1_000" yields 1000, while "1__0" stops
      // at index 1 and the caller's end check rejects it.
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// Only a is folded, and only its ASCII letters, so b must be given in lower case.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// str_repr cut to its first 200 code points, as int()'s message shows it.
std::string repr_200(std::string_view text) {
  std::string r = str_repr(text);
  size_t count = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    if ((static_cast<unsigned char>(r[i]) & 0xC0) != 0x80) {
      // Byte i starts code point 201, so the cut never splits a character. The opening quote
      // counts towards the 200, and a cut text loses its closing quote.
      if (count == 200) return r.substr(0, i);
      ++count;
    }
  }
  return r;
}

}  // namespace

std::optional<int64_t> try_py_int(std::string_view text) {
  std::string_view s = strip_spaces(text);
  std::string clean;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  i = take_digits(s, i, clean);
  // One test covers both failures: npos for missing digits and an earlier index for trailing text,
  // as neither equals the size.
  if (i != s.size()) return std::nullopt;
  std::optional<int64_t> v = detail::decimal_to_int64(clean);
  // clean holds just an optional sign and digits by now, so a failed conversion can only mean
  // overflow.
  if (!v) throw OverflowError("int() of " + repr_200(text) + " does not fit in 64 bits");
  return v;
}

std::optional<double> try_py_float(std::string_view text) {
  std::string_view s = strip_spaces(text);
  size_t i = 0;
  bool neg = false;
  // The sign is kept apart from the digits because the words inf and nan take it too.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view rest = s.substr(i);
  if (ieq(rest, "inf") || ieq(rest, "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return neg ? -inf : inf;
  }
  if (ieq(rest, "nan")) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    return neg ? -nan : nan;
  }
  // A plus is dropped here, and a minus goes in front for decimal_to_double to take off again.
  std::string clean = neg ? "-" : "";
  bool int_part = false, frac_part = false;
  // Testing for a digit first lets ".5" through, where take_digits would return npos.
  if (i < s.size() && is_digit(s[i])) {
    i = take_digits(s, i, clean);
    int_part = true;
  }
  if (i < s.size() && s[i] == '.') {
    clean += '.';
    ++i;
    if (i < s.size() && is_digit(s[i])) {
      i = take_digits(s, i, clean);
      frac_part = true;
    }
  }
  // "5." and ".5" pass with digits on one side; a lone "." or a bare sign does not.
  if (!int_part && !frac_part) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    i = take_digits(s, i, clean);
    if (i == std::string_view::npos) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Underscores and blanks are gone and the grammar is checked, so only the range can still
  // matter: "1e999" returns infinity, not an error.
  return detail::decimal_to_double(clean);
}

int64_t py_int(std::string_view text) {
  // The test is for presence, not value, so a parsed 0 is returned.
  if (auto v = try_py_int(text)) return *v;
  throw ValueError("invalid literal for int() with base 10: " + repr_200(text));
}

double py_float(std::string_view text) {
  if (auto v = try_py_float(text)) return *v;
  // Quotes the text as passed in, blanks included and at full length, unlike py_int.
  throw ValueError("could not convert string to float: " + str_repr(text));
}

}  // namespace tessel
