#ifndef TESSEL_PYVALUE_UNICODE_PRINTABLE_H
#define TESSEL_PYVALUE_UNICODE_PRINTABLE_H

namespace tessel {
// str.isprintable() for one code point, as Python 3.11 decides it.
bool unicode_is_printable(char32_t cp);
}  // namespace tessel

#endif
