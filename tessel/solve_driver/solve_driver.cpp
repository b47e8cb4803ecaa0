/*
 * Cuts marked sections out of the driver text by plain string search and strings the chosen ones
 * together, in a fixed order, for generated scripts.
 */
#include "tessel/solve_driver/solve_driver.h"

namespace tessel::solve_driver {

std::string section(std::string_view name) {
  const std::string_view text = driver_source();
  const std::string head = "# [section " + std::string(name) + "]\n";
  size_t at = text.find(head);
  if (at == std::string_view::npos || (at > 0 && text[at - 1] != '\n')) return {};
  at += head.size();
  // The search starts one character back, at the header's own newline, so that a section followed
  // at once by the next header comes out empty.
  size_t end = text.find("\n# [section ", at - 1);
  std::string body(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end + 1 - at));
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

std::string script_block(bool mip, bool walls) {
  std::string out(kBlockBegin);
  for (const char* name : {"common", "mip", "walls", "linprog"}) {
    if ((std::string_view(name) == "mip" && !mip) || (std::string_view(name) == "walls" && !walls)) continue;
    out += "\n" + section(name) + "\n";
  }
  out += "\n";
  out += kBlockEnd;
  return out;
}

}  // namespace tessel::solve_driver
