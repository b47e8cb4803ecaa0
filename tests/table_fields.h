// Fields of the end-to-end fixture tables.
#ifndef TESSEL_TESTS_TABLE_FIELDS_H
#define TESSEL_TESTS_TABLE_FIELDS_H

#include <sstream>
#include <string>
#include <vector>

#include "tessel/testing/test_support.h"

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

// The tab-separated fields of each row of a fixture table; blank lines and comments are skipped.
inline std::vector<std::vector<std::string>> fixture_table_rows(const std::string& table) {
  std::istringstream in(read_fixture(table));
  std::vector<std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream fields(line);
    out.emplace_back();
    for (std::string field; std::getline(fields, field, '\t');) out.back().push_back(field);
  }
  return out;
}

}  // namespace tessel::testing_support

#endif
