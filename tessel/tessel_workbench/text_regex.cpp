// Runs PCRE2 patterns over UTF-8 text and converts between byte offsets and UTF-16 unit counts. A
// Regex compiles its pattern once; finditer, finditer_groups and sub then go through
// Impl::each_match, which decides where the next match may start and hands the offset vector to a
// callback, while search makes a single Impl::match call. For template replacements, sub has
// expand write the text of each match. The offset converters stand apart from the regex part and
// keep no state in common with it. The code unit width must be defined before pcre2.h is included,
// since the header picks its 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tessel/tessel_workbench/text_regex.h"

#include <pcre2.h>

#include <algorithm>
#include <functional>

namespace tessel::workbench {

namespace {

// A typed-in pattern must not freeze the window: bounded backtracking.
constexpr uint32_t kMatchLimit = 5'000'000;
// Bounds nested backtracking as kMatchLimit bounds its total. Reaching either limit makes
// pcre2_match return an error, which Impl::match turns into a RegexError.
constexpr uint32_t kDepthLimit = 100'000;

// Charges a whole character to its lead byte and nothing to the rest, so plain sums over bytes
// come out right in both directions: C3 A9 gives 1 + 0, F0 9F 98 80 gives 2 + 0 + 0 + 0.
int units_of_lead(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xC0) == 0x80) return 0;  // continuation byte
  if (c >= 0xF0) return 2;           // beyond the BMP: a surrogate pair in Tk
  return 1;
}

}  // namespace

// byte_ and units_ describe the same point between calls, and at most one of the two loops runs.
// Going back subtracts the byte just stepped over; going forward adds the byte before passing it.
int64_t Utf16Cursor::at(size_t byte) {
  // An offset past the end counts as the end, which also keeps the loops inside the text.
  byte = std::min(byte, text_.size());
  while (byte_ > byte) units_ -= units_of_lead(static_cast<unsigned char>(text_[--byte_]));
  while (byte_ < byte) units_ += units_of_lead(static_cast<unsigned char>(text_[byte_++]));
  return units_;
}

// Records after each multi-byte character how many more bytes than units have gone by. For "a", a
// two-byte letter and a four-byte emoji the entries are (3, 1) and (7, 3).
Utf16Offsets::Utf16Offsets(std::string_view text) {
  int64_t saved = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    if (n > 1 || c >= 0x80) {
      saved += static_cast<int64_t>(n) - (c >= 0xF0 ? 2 : 1);
      saved_.emplace_back(i + n, saved);
    }
    i += n;
  }
}

// Subtracts the running total of the last complete character. With entries (3, 1) and (7, 3), byte
// 8 gives 8 - 3 = 5. The binary search relies on the entries ascending by byte, as the
// constructor's scan leaves them.
int64_t Utf16Offsets::operator()(size_t byte) const {
  // The last character that ends at or before byte.
  auto it = std::upper_bound(saved_.begin(), saved_.end(), byte,
                             [](size_t b, const std::pair<size_t, int64_t>& e) { return b < e.first; });
  const int64_t saved = it == saved_.begin() ? 0 : std::prev(it)->second;
  return static_cast<int64_t>(byte) - saved;
}

// Advances by whole characters, so a count that falls inside a surrogate pair ends after that
// character: 2 units into "a" plus an emoji gives byte 5. Zero or less gives 0, and too large a
// count gives the text's size.
size_t byte_of_utf16(std::string_view text, int64_t units) {
  size_t b = 0;
  int64_t u = 0;
  while (b < text.size() && u < units) {
    u += units_of_lead(static_cast<unsigned char>(text[b]));
    ++b;
    while (b < text.size() && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) ++b;
  }
  return b;
}

int64_t utf16_length(std::string_view text) {
  int64_t u = 0;
  for (char c : text) u += units_of_lead(static_cast<unsigned char>(c));
  return u;
}

// Owns both PCRE2 objects. They start null and the destructor tests them, so a Regex constructor
// that throws after a failed compile still releases cleanly.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  uint32_t groups = 0;
  ~Impl() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }
  // One match at or after start; opts are pcre2_match options. Returns false for no match.
  bool match(std::string_view text, size_t start, uint32_t opts, pcre2_match_data* md) const {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, opts, md, mctx);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // Exhausted limits arrive here, and so does a subject that is not valid UTF-8.
    if (rc < 0) throw RegexError("the pattern could not be matched (too complex)");
    return true;
  }
  // Calls fn(ovector) for each non-overlapping match, left to right, with Python's rule for empty
  // matches (none right where an empty one ended); stops after `count` matches unless 0.
  template <class Fn>
  void each_match(std::string_view text, size_t count, Fn fn) const {
    // Sized from the pattern, so the offset vector has a pair for every group. It is freed on both
    // ways out, because match and the callback can throw.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    try {
      size_t pos = 0, done = 0;
      bool after_empty = false;
      // The subject's UTF-8 is checked by the first match only.
      uint32_t checked = 0;
      // The end position is included, so an empty match there is still found, even in an empty
      // text.
      while (pos <= text.size() && (count == 0 || done < count)) {
        // After an empty match the same position is tried again, this time for a non-empty match
        // only. That is how "|a" on "a" yields (0, 0), then (0, 1), then (1, 1), without repeating
        // (0, 0) forever.
        const uint32_t opts = (after_empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0) | checked;
        checked = PCRE2_NO_UTF_CHECK;
        if (!match(text, pos, opts, md)) {
          // A failed normal search means no match is left. A failed retry only rules out this
          // position, unless the text ends here.
          if (!after_empty || pos >= text.size()) break;
          // No non-empty match right here: step one character on and search normally.
          after_empty = false;
          ++pos;
          while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
          continue;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        fn(ov);
        ++done;
        after_empty = ov[0] == ov[1];
        pos = ov[1];
      }
    } catch (...) {
      pcre2_match_data_free(md);
      throw;
    }
    pcre2_match_data_free(md);
  }
  // Group number of a name or a decimal reference; throws when it does not exist.
  uint32_t group_of(std::string_view ref) const {
    if (ref.empty()) throw RegexError("missing group name");
    bool digits = true;
    for (char c : ref) digits = digits && c >= '0' && c <= '9';
    // The number 0 is accepted and means the whole match.
    if (digits) {
      const unsigned long n = std::stoul(std::string(ref));
      if (n > groups) throw RegexError("invalid group reference");
      return static_cast<uint32_t>(n);
    }
    // The lookup needs a terminated string, which a view does not promise; the temporary copy
    // lives until the call returns.
    const int n = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(std::string(ref).c_str()));
    if (n < 0) throw RegexError("unknown group name");
    return static_cast<uint32_t>(n);
  }
};

Regex::Regex(std::string_view pattern, bool ignore_case, bool literal) : impl_(std::make_unique<Impl>()) {
  // PCRE2_LITERAL admits no UCP; UTF with CASELESS still folds letters outside ASCII.
  uint32_t opts = PCRE2_UTF | (literal ? PCRE2_LITERAL : PCRE2_UCP);
  if (ignore_case) opts |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE off = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &off, nullptr);
  if (!impl_->code) throw RegexError("invalid regular expression");
  // The count bounds group references and sets how many spans finditer_groups emits per match.
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
  impl_->mctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl_->mctx, kMatchLimit);
  pcre2_set_depth_limit(impl_->mctx, kDepthLimit);
}

// Defaulted here, not in the header, because deleting the unique_ptr needs the complete Impl.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::vector<ByteSpan> Regex::finditer(std::string_view text) const {
  std::vector<ByteSpan> out;
  impl_->each_match(text, 0, [&](const PCRE2_SIZE* ov) { out.emplace_back(ov[0], ov[1]); });
  return out;
}

std::vector<ByteSpan> Regex::finditer_groups(std::string_view text) const {
  std::vector<ByteSpan> out;
  impl_->each_match(text, 0, [&](const PCRE2_SIZE* ov) {
    // An unset group has both offsets at PCRE2_UNSET, the largest size_t, which is the npos pair
    // callers test for.
    for (uint32_t g = 0; g <= impl_->groups; ++g) out.emplace_back(ov[2 * g], ov[2 * g + 1]);
  });
  return out;
}

uint32_t Regex::groups() const { return impl_->groups; }

std::optional<ByteSpan> Regex::search(std::string_view text, size_t from) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  std::optional<ByteSpan> out;
  try {
    // A start past the end is answered with no match; pcre2_match would report a bad offset and
    // match would throw.
    if (from <= text.size() && impl_->match(text, from, 0, md)) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      out = ByteSpan(ov[0], ov[1]);
    }
  } catch (...) {
    pcre2_match_data_free(md);
    throw;
  }
  pcre2_match_data_free(md);
  return out;
}

namespace {

// Expands a Python-style template for one match.
void expand(std::string& out, std::string_view repl, std::string_view text, const PCRE2_SIZE* ov, uint32_t groups,
            const std::function<uint32_t(std::string_view)>& group_of) {
  for (size_t i = 0; i < repl.size(); ++i) {
    const char c = repl[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= repl.size()) throw RegexError("bad escape (end of pattern)");
    const char d = repl[++i];
    auto group_text = [&](uint32_t g) {
      if (g > groups) throw RegexError("invalid group reference");
      // Without an offset vector this is a dry run: the reference has been checked and there is no
      // text to copy.
      if (!ov) return;
      if (ov[2 * g] == PCRE2_UNSET) return;  // a group that did not take part: empty
      out.append(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    };
    switch (d) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case '\\': out += '\\'; break;
      case 'g': {
        if (i + 1 >= repl.size() || repl[i + 1] != '<') throw RegexError("missing <");
        const size_t close = repl.find('>', i + 2);
        if (close == std::string_view::npos) throw RegexError("missing >");
        group_text(group_of(repl.substr(i + 2, close - i - 2)));
        // Leaves i on the closing bracket, which the loop's increment then passes. In "\g<k>" the
        // name starts at 3 and close is 4.
        i = close;
        break;
      }
      default:
        if (d >= '0' && d <= '9') {
          std::string num(1, d);
          // Takes two digits at most: \123 is group 12 followed by a literal 3. With a single
          // group \10 is therefore an error, and \g<1>0 is the way to write group 1 and a zero.
          if (i + 1 < repl.size() && repl[i + 1] >= '0' && repl[i + 1] <= '9') num += repl[++i];
          group_text(static_cast<uint32_t>(std::stoul(num)));
        } else if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) {
          throw RegexError("bad escape in template");
        } else {
          // An escaped punctuation mark keeps its backslash, so \& stays \&.
          out += '\\';
          out += d;
        }
    }
  }
}

}  // namespace

void Regex::check_template(std::string_view repl) const {
  std::string scratch;
  expand(scratch, repl, {}, nullptr, impl_->groups,
         [this](std::string_view r) { return impl_->group_of(r); });
}

std::string Regex::sub(std::string_view text, std::string_view repl, bool template_, size_t count) const {
  // Checked up front, so a bad template throws even when the text has no match.
  if (template_) check_template(repl);
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  const auto group_of = [this](std::string_view r) { return impl_->group_of(r); };
  impl_->each_match(text, count, [&](const PCRE2_SIZE* ov) {
    // last is the end of the previous match, so this copies the untouched text between two
    // matches. For "x*" and "-" on "abxd" the pieces are "-", "a-", "b-", "-" and "d-".
    out.append(text.substr(last, ov[0] - last));
    if (template_) {
      expand(out, repl, text, ov, impl_->groups, group_of);
    } else {
      out.append(repl);
    }
    last = ov[1];
  });
  // Adds the text after the last match, or all of it when nothing matched.
  out.append(text.substr(last));
  return out;
}

}  // namespace tessel::workbench
