#include "tessel/tessel_workbench/line_diff.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace tessel::workbench {

namespace {

struct Match {
  int a, b, size;
  bool operator<(const Match& o) const { return a != o.a ? a < o.a : (b != o.b ? b < o.b : size < o.size); }
};

// The gestalt matcher over two sequences; junk elements of b start no run, and in a b of 200
// or more elements the popular ones (more than 1% + 1) start none either.
template <class T>
class Matcher {
 public:
  Matcher(const std::vector<T>& a, const std::vector<T>& b, std::function<bool(const T&)> isjunk = {})
      : a_(a), b_(b) {
    const int n = static_cast<int>(b.size());
    for (int i = 0; i < n; ++i) b2j_[b[i]].push_back(i);
    if (isjunk) {
      for (auto it = b2j_.begin(); it != b2j_.end();) {
        if (isjunk(it->first)) {
          junk_.insert(it->first);
          it = b2j_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (n >= 200) {
      const size_t ntest = static_cast<size_t>(n / 100 + 1);
      for (auto it = b2j_.begin(); it != b2j_.end();) {
        if (it->second.size() > ntest) {
          it = b2j_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  Match longest(int alo, int ahi, int blo, int bhi) const {
    int besti = alo, bestj = blo, bestsize = 0;
    std::unordered_map<int, int> j2len, next;
    for (int i = alo; i < ahi; ++i) {
      next.clear();
      auto it = b2j_.find(a_[i]);
      if (it != b2j_.end()) {
        for (int j : it->second) {
          if (j < blo) continue;
          if (j >= bhi) break;
          auto prev = j2len.find(j - 1);
          const int k = (prev == j2len.end() ? 0 : prev->second) + 1;
          next[j] = k;
          if (k > bestsize) {
            besti = i - k + 1;
            bestj = j - k + 1;
            bestsize = k;
          }
        }
      }
      std::swap(j2len, next);
    }
    auto junk = [&](int j) { return junk_.count(b_[j]) > 0; };
    while (besti > alo && bestj > blo && !junk(bestj - 1) && a_[besti - 1] == b_[bestj - 1]) --besti, --bestj, ++bestsize;
    while (besti + bestsize < ahi && bestj + bestsize < bhi && !junk(bestj + bestsize) &&
           a_[besti + bestsize] == b_[bestj + bestsize])
      ++bestsize;
    while (besti > alo && bestj > blo && junk(bestj - 1) && a_[besti - 1] == b_[bestj - 1]) --besti, --bestj, ++bestsize;
    while (besti + bestsize < ahi && bestj + bestsize < bhi && junk(bestj + bestsize) &&
           a_[besti + bestsize] == b_[bestj + bestsize])
      ++bestsize;
    return {besti, bestj, bestsize};
  }

  std::vector<Match> blocks() const {
    const int la = static_cast<int>(a_.size()), lb = static_cast<int>(b_.size());
    std::vector<std::array<int, 4>> queue = {{0, la, 0, lb}};
    std::vector<Match> found;
    while (!queue.empty()) {
      const auto [alo, ahi, blo, bhi] = queue.back();
      queue.pop_back();
      const Match m = longest(alo, ahi, blo, bhi);
      if (m.size) {
        found.push_back(m);
        if (alo < m.a && blo < m.b) queue.push_back({alo, m.a, blo, m.b});
        if (m.a + m.size < ahi && m.b + m.size < bhi) queue.push_back({m.a + m.size, ahi, m.b + m.size, bhi});
      }
    }
    std::sort(found.begin(), found.end());
    std::vector<Match> merged;
    Match cur{0, 0, 0};
    for (const Match& m : found) {
      if (cur.a + cur.size == m.a && cur.b + cur.size == m.b) {
        cur.size += m.size;
      } else {
        if (cur.size) merged.push_back(cur);
        cur = m;
      }
    }
    if (cur.size) merged.push_back(cur);
    merged.push_back({la, lb, 0});
    return merged;
  }

  double ratio() const {
    int matches = 0;
    for (const Match& m : blocks()) matches += m.size;
    const size_t t = a_.size() + b_.size();
    return t ? 2.0 * matches / static_cast<double>(t) : 1.0;
  }

 private:
  const std::vector<T>& a_;
  const std::vector<T>& b_;
  std::unordered_map<T, std::vector<int>> b2j_;
  std::unordered_set<T> junk_;
};

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Multiset intersection bound and length bound of the similarity: cheap screens that never
// reject a pair the exact ratio would keep.
double quick_ratio(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::unordered_map<char32_t, int> full;
  for (char32_t c : b) ++full[c];
  std::unordered_map<char32_t, int> avail;
  int matches = 0;
  for (char32_t c : a) {
    auto it = avail.find(c);
    int n = it != avail.end() ? it->second : (full.count(c) ? full[c] : 0);
    avail[c] = n - 1;
    if (n > 0) ++matches;
  }
  const size_t t = a.size() + b.size();
  return t ? 2.0 * matches / static_cast<double>(t) : 1.0;
}

double real_quick_ratio(size_t la, size_t lb) {
  return la + lb ? 2.0 * static_cast<double>(std::min(la, lb)) / static_cast<double>(la + lb) : 1.0;
}

bool char_junk(const char32_t& c) { return c == U' ' || c == U'\t'; }

class Differ {
 public:
  Differ(const std::vector<std::string>& a, const std::vector<std::string>& b) : a_(a), b_(b) {
    for (const auto& s : a) ca_.push_back(code_points(s));
    for (const auto& s : b) cb_.push_back(code_points(s));
  }

  std::vector<std::string> run() {
    Matcher<std::string> m(a_, b_);
    int i = 0, j = 0;
    for (const Match& blk : m.blocks()) {
      if (i < blk.a && j < blk.b) {
        fancy_replace(i, blk.a, j, blk.b);
      } else if (i < blk.a) {
        dump("- ", a_, i, blk.a);
      } else if (j < blk.b) {
        dump("+ ", b_, j, blk.b);
      }
      dump("  ", a_, blk.a, blk.a + blk.size);
      i = blk.a + blk.size;
      j = blk.b + blk.size;
    }
    return std::move(out_);
  }

 private:
  void dump(const char* tag, const std::vector<std::string>& x, int lo, int hi) {
    for (int k = lo; k < hi; ++k) out_.push_back(tag + x[k]);
  }

  void plain_replace(int alo, int ahi, int blo, int bhi) {
    if (bhi - blo < ahi - alo) {
      dump("+ ", b_, blo, bhi);
      dump("- ", a_, alo, ahi);
    } else {
      dump("- ", a_, alo, ahi);
      dump("+ ", b_, blo, bhi);
    }
  }

  void fancy_replace(int alo, int ahi, int blo, int bhi) {
    double best_ratio = 0.74;
    const double cutoff = 0.75;
    int best_i = -1, best_j = -1;
    std::optional<std::pair<int, int>> eq;
    for (int j = blo; j < bhi; ++j) {
      for (int i = alo; i < ahi; ++i) {
        if (a_[i] == b_[j]) {
          if (!eq) eq = std::pair(i, j);
          continue;
        }
        if (real_quick_ratio(ca_[i].size(), cb_[j].size()) <= best_ratio) continue;
        if (quick_ratio(ca_[i], cb_[j]) <= best_ratio) continue;
        const double r = Matcher<char32_t>(ca_[i], cb_[j], char_junk).ratio();
        if (r > best_ratio) {
          best_ratio = r;
          best_i = i;
          best_j = j;
        }
      }
    }
    bool identical = false;
    if (best_ratio < cutoff) {
      if (!eq) {
        plain_replace(alo, ahi, blo, bhi);
        return;
      }
      best_i = eq->first;
      best_j = eq->second;
      identical = true;
    }
    helper(alo, best_i, blo, best_j);
    if (identical) {
      out_.push_back("  " + a_[best_i]);
    } else {
      out_.push_back("- " + a_[best_i]);
      out_.push_back("+ " + b_[best_j]);
    }
    helper(best_i + 1, ahi, best_j + 1, bhi);
  }

  void helper(int alo, int ahi, int blo, int bhi) {
    if (alo < ahi) {
      if (blo < bhi) {
        fancy_replace(alo, ahi, blo, bhi);
      } else {
        dump("- ", a_, alo, ahi);
      }
    } else if (blo < bhi) {
      dump("+ ", b_, blo, bhi);
    }
  }

  const std::vector<std::string>& a_;
  const std::vector<std::string>& b_;
  std::vector<std::vector<char32_t>> ca_, cb_;
  std::vector<std::string> out_;
};

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  size_t i = 0;
  bool pending = false;  // a line is open (text or a boundary seen since the last line)
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t boundary = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      boundary = 1;
    } else if (c == '\r') {
      boundary = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      boundary = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      boundary = 3;
    }
    if (boundary) {
      lines.push_back(std::move(cur));
      cur.clear();
      pending = false;
      i += boundary;
    } else {
      cur.push_back(text[i]);
      pending = true;
      ++i;
    }
  }
  if (pending) lines.push_back(std::move(cur));
  return lines;
}

std::vector<std::string> ndiff_lines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return Differ(a, b).run();
}

double line_similarity(std::string_view a, std::string_view b) {
  const auto ca = code_points(a), cb = code_points(b);
  return Matcher<char32_t>(ca, cb, char_junk).ratio();
}

std::pair<std::string, std::string> split_extension(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string::npos) return {file_name, ""};
  const bool non_dot_before = file_name.find_first_not_of('.') < dot;
  if (!non_dot_before) return {file_name, ""};
  return {file_name.substr(0, dot), file_name.substr(dot)};
}

std::string strip_ts_suffix(const std::string& name) {
  static pcre2_code* re = [] {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    pcre2_code* code = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(
            R"(^(.*?)(?:_\d{4}-\d{2}-\d{2}_\d{2}(?:-|_)\d{2}(?:-|_)\d{2})(?:_\d+)?$)"),
        PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, ctx);
    pcre2_compile_context_free(ctx);
    if (!code) throw std::logic_error("time-stamp pattern does not compile");
    return code;
  }();
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  std::string out = name;
  const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, md, nullptr);
  if (rc >= 2) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    if (ov[3] > ov[2]) out = name.substr(ov[2], ov[3] - ov[2]);
  }
  pcre2_match_data_free(md);
  return out;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tessel::workbench
