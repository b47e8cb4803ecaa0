// Fields of the end-to-end fixture tables.
#ifndef TESSEL_TESTS_TABLE_FIELDS_H
#define TESSEL_TESTS_TABLE_FIELDS_H

#include <string>

namespace tessel::testing_support {

// A table field with each "\n" (backslash, n) turned into a line end.
inline std::string unescape_line_ends(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 1 < field.size() && field[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace tessel::testing_support

#endif
