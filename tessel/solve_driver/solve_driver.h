// The solve driver (solve_driver.py): the solve policy of the SciPy back end, shipped inside the
// binary. The fast runner imports the whole file; a generated script carries the sections that
// its model needs, verbatim, between kBlockBegin and kBlockEnd.
#ifndef TESSEL_SOLVE_DRIVER_SOLVE_DRIVER_H
#define TESSEL_SOLVE_DRIVER_SOLVE_DRIVER_H

#include <string>
#include <string_view>

namespace tessel::solve_driver {

inline constexpr std::string_view kBlockBegin = "# ---- solve driver: begin ----";
inline constexpr std::string_view kBlockEnd = "# ---- solve driver: end ----";

// The whole file.
std::string_view driver_source();

// The text of one section (from its "# [section NAME]" line to the next, without either line and
// without the blank lines at its end); empty for a name the file does not hold.
std::string section(std::string_view name);

// The lines a generated script carries: kBlockBegin, the sections common, mip (for a MIP), walls
// (where walls exist) and linprog, and kBlockEnd, joined by newlines, without a newline at the end.
std::string script_block(bool mip, bool walls);

}  // namespace tessel::solve_driver

#endif
