// Text helpers of the assistant's revision review with no widgets: the line comparison shown in
// the diff views (ndiff order, gestalt matching), line splitting at every Unicode line boundary,
// and the names of the revised copies.
#ifndef TESSEL_TESSEL_WORKBENCH_LINE_DIFF_H
#define TESSEL_TESSEL_WORKBENCH_LINE_DIFF_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::workbench {

// Lines of a UTF-8 text cut at LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, U+2028 and U+2029; a
// boundary at the end makes no empty last line.
std::vector<std::string> split_lines(std::string_view text);

// The comparison of two line lists: each line behind "  ", "- " or "+ ". Hint lines ("? ")
// are not produced. Where the published ndiff's work stays within a budget (about a second of
// its own time) the output is its output; beyond, a linear-space comparison pairs the lines, so
// two texts of a megabyte compare in well under a second.
std::vector<std::string> ndiff_lines(const std::vector<std::string>& a, const std::vector<std::string>& b);

// 2M/T over the code points of two lines, blanks and tabs of b starting no matching run.
double line_similarity(std::string_view a, std::string_view b);

// (stem, extension) of a file name: the extension starts at the last dot when a character
// other than a dot comes before it.
std::pair<std::string, std::string> split_extension(const std::string& file_name);

// The name without a trailing "_YYYY-MM-DD_HH-MM-SS" (with "-" or "_" in the time) and an
// optional "_<n>"; a name that is only such a suffix stays whole.
std::string strip_ts_suffix(const std::string& name);

// The last path component ("" for an empty path).
std::string base_name(const std::string& path);

}  // namespace tessel::workbench

#endif
