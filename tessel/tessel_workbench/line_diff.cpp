#include "tessel/tessel_workbench/line_diff.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace tessel::workbench {

namespace {

struct Match {
  int a, b, size;
  bool operator<(const Match& o) const { return a != o.a ? a < o.a : (b != o.b ? b < o.b : size < o.size); }
};

// Work of the exact comparison (the line matcher, then the pairing of changed lines) in units
// of about 10 ns of the plain algorithm: a candidate pair costs it at least that, a turn of a
// matcher's inner loop three times as much. Texts it compared within a second thus stay inside
// the budget and keep its output; past the budget the linear comparison takes over.
constexpr int64_t kExactUnits = 250'000'000;
// Work of the line similarity in the linear pairing, in the same units; past it changed lines
// pair only when equal.
constexpr int64_t kSimilarUnits = 300'000'000;
// Similar pairs one exact pairing may hold (the plain algorithm takes minutes for as many).
constexpr size_t kMaxCandidates = 4'000'000;
// Edit steps of one middle-snake search before it settles for a near split point.
constexpr int kLineSearchCap = 4096;
constexpr int kSimilarSearchCap = 64;

struct OutOfSteps {};

// The gestalt matcher's match-length rows: row i-1 is read while row i is written, each entry
// valid where its stamp is its row's.
struct Rows {
  std::vector<int> len[2];
  std::vector<uint64_t> stamp[2];
  uint64_t clock = 0;
  void fit(size_t n) {
    for (int p : {0, 1}) {
      if (len[p].size() < n) {
        len[p].resize(n);
        stamp[p].resize(n, 0);
      }
    }
  }
};

// The longest matching block of a[alo, ahi) and b[blo, bhi): positions(x) gives the ascending
// positions in b of the elements equal to x that may start a match; junk(j) marks b's junk.
// Counts its work (see kExactUnits), and throws OutOfSteps once it passes limit.
template <class A, class B, class Positions, class Junk>
Match longest_match(const A& a, const B& b, const Positions& positions, const Junk& junk, int alo, int ahi,
                    int blo, int bhi, Rows& rows, int64_t& steps, int64_t limit) {
  int besti = alo, bestj = blo, bestsize = 0;
  rows.fit(static_cast<size_t>(bhi) + 1);
  uint64_t prev = UINT64_MAX;
  int p = 0;
  for (int i = alo; i < ahi; ++i) {
    const uint64_t cur = ++rows.clock;
    int* len = rows.len[p].data();
    uint64_t* st = rows.stamp[p].data();
    const int* plen = rows.len[p ^ 1].data();
    const uint64_t* pst = rows.stamp[p ^ 1].data();
    const auto [first, last] = positions(a[i]);
    steps += 3;
    for (const int* it = std::lower_bound(first, last, blo); it != last && *it < bhi; ++it) {
      const int j = *it;
      const int k = (pst[j] == prev ? plen[j] : 0) + 1;  // entry j holds position j - 1
      len[j + 1] = k;
      st[j + 1] = cur;
      if (k > bestsize) {
        besti = i - k + 1;
        bestj = j - k + 1;
        bestsize = k;
      }
      steps += 3;
    }
    if (steps > limit) throw OutOfSteps();
    prev = cur;
    p ^= 1;
  }
  while (besti > alo && bestj > blo && !junk(bestj - 1) && a[besti - 1] == b[bestj - 1]) --besti, --bestj, ++bestsize;
  while (besti + bestsize < ahi && bestj + bestsize < bhi && !junk(bestj + bestsize) &&
         a[besti + bestsize] == b[bestj + bestsize])
    ++bestsize;
  while (besti > alo && bestj > blo && junk(bestj - 1) && a[besti - 1] == b[bestj - 1]) --besti, --bestj, ++bestsize;
  while (besti + bestsize < ahi && bestj + bestsize < bhi && junk(bestj + bestsize) &&
         a[besti + bestsize] == b[bestj + bestsize])
    ++bestsize;
  steps += 3 * static_cast<int64_t>(bestsize);
  return {besti, bestj, bestsize};
}

// The matching blocks, each found as the longest in what the earlier ones left, in order and
// merged where adjacent, ending with the empty block (la, lb, 0).
template <class Longest>
std::vector<Match> matching_blocks(int la, int lb, const Longest& longest) {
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

// Myers' linear-space comparison of [xlo, xhi) with [ylo, yhi) under eq(x, y): the pairs of a
// longest common subsequence, or of a near one where a search passes cap edit steps.
template <class Eq>
std::vector<std::pair<int, int>> common_pairs(int xlo, int xhi, int ylo, int yhi, const Eq& eq, int cap) {
  std::vector<std::pair<int, int>> pairs;
  const int offset = yhi - xlo + 1;
  std::vector<int> fd(static_cast<size_t>(xhi - xlo) + (yhi - ylo) + 3), bd(fd.size());
  auto F = [&](int d) -> int& { return fd[static_cast<size_t>(d + offset)]; };
  auto B = [&](int d) -> int& { return bd[static_cast<size_t>(d + offset)]; };
  // A point of a shortest edit path that divides it in two (nearly, past the cap); the range
  // has two non-empty sides that neither start nor end alike.
  auto split = [&](int xoff, int xlim, int yoff, int ylim) -> std::pair<int, int> {
    const int dmin = xoff - ylim, dmax = xlim - yoff, fmid = xoff - yoff, bmid = xlim - ylim;
    const bool odd = (fmid - bmid) & 1;
    int fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    F(fmid) = xoff;
    B(bmid) = xlim;
    for (int c = 1;; ++c) {
      if (fmin > dmin) {
        F(--fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        F(++fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (int d = fmax; d >= fmin; d -= 2) {
        const int tlo = F(d - 1), thi = F(d + 1);
        int x = tlo < thi ? thi : tlo + 1, y = x - d;
        while (x < xlim && y < ylim && eq(x, y)) ++x, ++y;
        F(d) = x;
        if (odd && bmin <= d && d <= bmax && B(d) <= x) return {x, y};
      }
      if (bmin > dmin) {
        B(--bmin - 1) = INT_MAX;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        B(++bmax + 1) = INT_MAX;
      } else {
        --bmax;
      }
      for (int d = bmax; d >= bmin; d -= 2) {
        const int tlo = B(d - 1), thi = B(d + 1);
        int x = tlo < thi ? tlo : thi - 1, y = x - d;
        while (x > xoff && y > yoff && eq(x - 1, y - 1)) --x, --y;
        B(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= F(d)) return {x, y};
      }
      if (c < cap) continue;
      // Too long a search: the furthest point reached from either end.
      int fxy = -1, fx = xoff;
      for (int d = fmax; d >= fmin; d -= 2) {
        int x = std::min(F(d), xlim), y = x - d;
        if (y > ylim) x = ylim + d, y = ylim;
        if (x + y > fxy) fxy = x + y, fx = x;
      }
      int bxy = INT_MAX, bx = xlim;
      for (int d = bmax; d >= bmin; d -= 2) {
        int x = std::max(xoff, B(d)), y = x - d;
        if (y < yoff) x = yoff + d, y = yoff;
        if (x + y < bxy) bxy = x + y, bx = x;
      }
      if ((xlim + ylim) - bxy < fxy - (xoff + yoff)) return {fx, fxy - fx};
      return {bx, bxy - bx};
    }
  };
  std::vector<std::array<int, 4>> stack = {{xlo, xhi, ylo, yhi}};
  while (!stack.empty()) {
    auto [xoff, xlim, yoff, ylim] = stack.back();
    stack.pop_back();
    while (xoff < xlim && yoff < ylim && eq(xoff, yoff)) pairs.emplace_back(xoff++, yoff++);
    while (xoff < xlim && yoff < ylim && eq(xlim - 1, ylim - 1)) pairs.emplace_back(--xlim, --ylim);
    if (xoff == xlim || yoff == ylim) continue;
    const auto [xm, ym] = split(xoff, xlim, yoff, ylim);
    if ((xm <= xoff && ym <= yoff) || (xm >= xlim && ym >= ylim)) continue;  // no progress: left unmatched
    stack.push_back({xoff, xm, yoff, ym});
    stack.push_back({xm, xlim, ym, ylim});
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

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

bool char_junk(char32_t c) { return c == U' ' || c == U'\t'; }

// One line as the character matcher sees it: code points and their counts by code point.
struct LineChars {
  std::vector<char32_t> cp;
  std::vector<std::pair<char32_t, int>> counts;
  explicit LineChars(std::string_view s) : cp(code_points(s)) {
    std::vector<char32_t> sorted = cp;
    std::sort(sorted.begin(), sorted.end());
    for (char32_t c : sorted) {
      if (!counts.empty() && counts.back().first == c) {
        ++counts.back().second;
      } else {
        counts.emplace_back(c, 1);
      }
    }
  }
};

// The b side of the character matcher: the positions of each code point that may start a match
// (blanks and tabs are junk; in a line of 200 or more, code points on more than 1% + 1 of its
// positions start none either).
class CharIndex {
 public:
  void build(const LineChars& line) {
    b_ = &line.cp;
    const std::vector<char32_t>& b = line.cp;
    const int n = static_cast<int>(b.size());
    const int ntest = n / 100 + 1;
    auto keeps = [&](char32_t c, int count) { return !char_junk(c) && (n < 200 || count <= ntest); };
    pos_.clear();
    other_.clear();
    ascii_.fill(0);
    size_t placed = 0;
    for (const auto& [c, count] : line.counts) {
      if (c >= 128) break;
      if (keeps(c, count)) ascii_[c + 1] = count;
      placed += keeps(c, count) ? count : 0;
    }
    for (int c = 0; c < 128; ++c) ascii_[c + 1] += ascii_[c];
    std::array<int, 128> next;
    std::copy(ascii_.begin(), ascii_.end() - 1, next.begin());
    pos_.resize(placed);
    std::vector<std::pair<char32_t, int>> wide;
    for (int j = 0; j < n; ++j) {
      const char32_t c = b[j];
      if (c < 128) {
        if (ascii_[c + 1] > ascii_[c]) pos_[next[c]++] = j;
      } else {
        wide.emplace_back(c, j);
      }
    }
    if (wide.empty()) return;
    std::sort(wide.begin(), wide.end());
    for (size_t k = 0; k < wide.size();) {
      size_t e = k;
      while (e < wide.size() && wide[e].first == wide[k].first) ++e;
      if (keeps(wide[k].first, static_cast<int>(e - k))) {
        const int begin = static_cast<int>(pos_.size());
        for (size_t q = k; q < e; ++q) pos_.push_back(wide[q].second);
        other_.push_back({wide[k].first, begin, static_cast<int>(pos_.size())});
      }
      k = e;
    }
  }

  std::pair<const int*, const int*> positions(char32_t c) const {
    const int* base = pos_.data();
    if (c < 128) return {base + ascii_[c], base + ascii_[c + 1]};
    auto it = std::lower_bound(other_.begin(), other_.end(), c, [](const Wide& w, char32_t x) { return w.c < x; });
    if (it == other_.end() || it->c != c) return {base, base};
    return {base + it->begin, base + it->end};
  }
  const std::vector<char32_t>& seq() const { return *b_; }

 private:
  struct Wide {
    char32_t c;
    int begin, end;
  };
  const std::vector<char32_t>* b_ = nullptr;
  std::vector<int> pos_;
  std::array<int, 129> ascii_{};
  std::vector<Wide> other_;
};

double ratio_of(int matches, size_t total) {
  return total ? 2.0 * matches / static_cast<double>(total) : 1.0;
}

// The matched code points of a and the indexed b as the gestalt matcher counts them.
int char_matches(const std::vector<char32_t>& a, const CharIndex& b, Rows& rows, int64_t& steps, int64_t limit) {
  const std::vector<char32_t>& bs = b.seq();
  auto positions = [&](char32_t c) { return b.positions(c); };
  auto junk = [&](int j) { return char_junk(bs[j]); };
  std::vector<std::array<int, 4>> queue = {{0, static_cast<int>(a.size()), 0, static_cast<int>(bs.size())}};
  int matches = 0;
  while (!queue.empty()) {
    const auto [alo, ahi, blo, bhi] = queue.back();
    queue.pop_back();
    const Match m = longest_match(a, bs, positions, junk, alo, ahi, blo, bhi, rows, steps, limit);
    if (m.size) {
      matches += m.size;
      if (alo < m.a && blo < m.b) queue.push_back({alo, m.a, blo, m.b});
      if (m.a + m.size < ahi && m.b + m.size < bhi) queue.push_back({m.a + m.size, ahi, m.b + m.size, bhi});
    }
  }
  return matches;
}

// The multiset intersection of two lines' code points: a bound of char_matches.
int common_chars(const LineChars& a, const LineChars& b, int64_t& steps) {
  int n = 0;
  auto i = a.counts.begin(), j = b.counts.begin();
  steps += 3 * static_cast<int64_t>(a.counts.size() + b.counts.size());
  while (i != a.counts.end() && j != b.counts.end()) {
    if (i->first < j->first) {
      ++i;
    } else if (j->first < i->first) {
      ++j;
    } else {
      n += std::min(i->second, j->second);
      ++i, ++j;
    }
  }
  return n;
}

constexpr double kCutoff = 0.75;

class Differ {
 public:
  Differ(const std::vector<std::string>& a, const std::vector<std::string>& b)
      : a_(a), b_(b), ca_(a.size()), cb_(b.size()) {
    std::unordered_map<std::string_view, int> ids;
    auto intern = [&](const std::vector<std::string>& lines, std::vector<int>& out) {
      out.reserve(lines.size());
      for (const auto& s : lines) out.push_back(ids.emplace(s, static_cast<int>(ids.size())).first->second);
    };
    intern(a, ia_);
    intern(b, ib_);
    nids_ = static_cast<int>(ids.size());
  }

  std::vector<std::string> run() {
    std::vector<Match> blocks;
    try {
      blocks = exact_line_blocks();
    } catch (const OutOfSteps&) {
      blocks = linear_line_blocks();
    }
    int i = 0, j = 0;
    for (const Match& blk : blocks) {
      if (i < blk.a && j < blk.b) {
        replace(i, blk.a, j, blk.b);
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
  // --- pairing the lines ---

  // The gestalt matcher over whole lines; in a b of 200 lines or more, lines on more than 1% + 1
  // of them start no match.
  std::vector<Match> exact_line_blocks() {
    const int n = static_cast<int>(ib_.size());
    std::vector<std::vector<int>> b2j(static_cast<size_t>(nids_));
    for (int j = 0; j < n; ++j) b2j[ib_[j]].push_back(j);
    if (n >= 200) {
      const size_t ntest = static_cast<size_t>(n / 100 + 1);
      for (auto& v : b2j)
        if (v.size() > ntest) v.clear();
    }
    auto positions = [&](int id) {
      const std::vector<int>& v = b2j[id];
      return std::pair<const int*, const int*>(v.data(), v.data() + v.size());
    };
    auto no_junk = [](int) { return false; };
    return matching_blocks(static_cast<int>(ia_.size()), n, [&](int alo, int ahi, int blo, int bhi) {
      return longest_match(ia_, ib_, positions, no_junk, alo, ahi, blo, bhi, rows_, spent_, kExactUnits);
    });
  }

  // Myers' comparison of the lines that both sides hold (the others can match nothing).
  std::vector<Match> linear_line_blocks() {
    std::vector<int> in_a(static_cast<size_t>(nids_)), in_b(static_cast<size_t>(nids_));
    for (int id : ia_) in_a[id] = 1;
    for (int id : ib_) in_b[id] = 1;
    std::vector<int> xa, xb;
    for (int i = 0; i < static_cast<int>(ia_.size()); ++i)
      if (in_b[ia_[i]]) xa.push_back(i);
    for (int j = 0; j < static_cast<int>(ib_.size()); ++j)
      if (in_a[ib_[j]]) xb.push_back(j);
    const auto pairs = common_pairs(0, static_cast<int>(xa.size()), 0, static_cast<int>(xb.size()),
                                    [&](int x, int y) { return ia_[xa[x]] == ib_[xb[y]]; }, kLineSearchCap);
    std::vector<Match> blocks;
    for (const auto& [x, y] : pairs) {
      const int i = xa[x], j = xb[y];
      if (!blocks.empty() && blocks.back().a + blocks.back().size == i && blocks.back().b + blocks.back().size == j) {
        ++blocks.back().size;
      } else {
        blocks.push_back({i, j, 1});
      }
    }
    blocks.push_back({static_cast<int>(ia_.size()), static_cast<int>(ib_.size()), 0});
    return blocks;
  }

  // --- a replaced range: changed lines paired by similarity ---

  const LineChars& chars_a(int i) {
    if (!ca_[i]) ca_[i].emplace(a_[i]);
    return *ca_[i];
  }
  const LineChars& chars_b(int j) {
    if (!cb_[j]) cb_[j].emplace(b_[j]);
    return *cb_[j];
  }

  void replace(int alo, int ahi, int blo, int bhi) {
    const int64_t pairs = static_cast<int64_t>(ahi - alo) * (bhi - blo);
    if (spent_ + pairs <= kExactUnits) {
      const int64_t before = spent_;
      try {
        exact_replace(alo, ahi, blo, bhi);
        return;
      } catch (const OutOfSteps&) {
        spent_ = std::max(before, kExactUnits + 1);
      }
    }
    similar_replace(alo, ahi, blo, bhi);
  }

  // As the plain algorithm: the most similar pair of at least the cutoff (the first in b-major
  // order among equals), else the first equal pair, divides the range, both sides done alike.
  // Every pair's similarity is found once; the pairs of the cutoff, best first, then give each
  // range its divider.
  void exact_replace(int alo, int ahi, int blo, int bhi) {
    struct Candidate {
      double r;
      int j, i;
    };
    std::vector<Candidate> found;
    // The a lines by length: the pairs whose lengths alone keep them under the cutoff are
    // counted but not visited.
    std::vector<std::pair<size_t, int>> by_length;
    for (int i = alo; i < ahi; ++i) by_length.emplace_back(chars_a(i).cp.size(), i);
    std::sort(by_length.begin(), by_length.end());
    for (int j = blo; j < bhi; ++j) {
      const LineChars& cb = chars_b(j);
      const size_t lb = cb.cp.size();
      spent_ += ahi - alo;
      bool indexed = false;
      auto from = std::lower_bound(by_length.begin(), by_length.end(), std::pair<size_t, int>(lb * 3 / 5 - (lb >= 5), INT_MIN));
      for (auto it = from; it != by_length.end() && it->first <= lb * 5 / 3 + 1; ++it) {
        const int i = it->second;
        if (ia_[i] == ib_[j]) continue;
        const LineChars& ca = chars_a(i);
        const size_t t = ca.cp.size() + lb;
        if (ratio_of(static_cast<int>(std::min(ca.cp.size(), lb)), t) < kCutoff) continue;
        if (ratio_of(common_chars(ca, cb, spent_), t) < kCutoff) continue;
        if (!indexed) {
          index_.build(cb);
          spent_ += 3 * static_cast<int64_t>(lb);
          indexed = true;
        }
        const double r = ratio_of(char_matches(ca.cp, index_, rows_, spent_, kExactUnits), t);
        if (r >= kCutoff) found.push_back({r, j, i});
      }
      if (spent_ > kExactUnits || found.size() > kMaxCandidates) throw OutOfSteps();
    }
    std::sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
      return x.r != y.r ? x.r > y.r : x.j != y.j ? x.j < y.j : x.i < y.i;
    });
    // Ranges with both sides non-empty and no divider yet, by their first a line: their a and
    // b ranges are disjoint and ordered, so one lookup finds the range holding a pair.
    rects_.clear();
    std::map<int, int> open;
    auto add = [&](int a0, int a1, int b0, int b1, bool track) {
      rects_.push_back({a0, a1, b0, b1});
      const int id = static_cast<int>(rects_.size()) - 1;
      if (track && a0 < a1 && b0 < b1) open[a0] = id;
      return id;
    };
    auto divide = [&](int id, int i, int j, bool same, bool track) {
      const Rect r = rects_[id];
      const int left = add(r.alo, i, r.blo, j, track);
      const int right = add(i + 1, r.ahi, j + 1, r.bhi, track);
      Rect& d = rects_[id];
      d.pi = i, d.pj = j, d.same = same, d.left = left, d.right = right;
      return right;
    };
    add(alo, ahi, blo, bhi, true);
    for (const Candidate& c : found) {
      if (open.empty()) break;
      auto it = open.upper_bound(c.i);
      if (it == open.begin()) continue;
      --it;
      const Rect& r = rects_[it->second];
      if (c.i >= r.ahi || c.j < r.blo || c.j >= r.bhi) continue;
      const int id = it->second;
      open.erase(it);
      divide(id, c.i, c.j, false, true);
    }
    // The rest have no similar pair: the first equal pair in b-major order divides them.
    std::vector<int> left_open;
    for (const auto& [a0, id] : open) left_open.push_back(id);
    if (!left_open.empty()) {
      std::unordered_map<int, std::vector<int>> where;
      for (int i = alo; i < ahi; ++i) where[ia_[i]].push_back(i);
      for (int id : left_open) {
        for (int from = rects_[id].blo; id >= 0;) {
          const Rect r = rects_[id];
          if (r.alo >= r.ahi || r.blo >= r.bhi) break;
          int pi = -1, pj = -1;
          for (int j = from; j < r.bhi && pi < 0; ++j) {
            ++spent_;
            auto w = where.find(ib_[j]);
            if (w == where.end()) continue;
            auto k = std::lower_bound(w->second.begin(), w->second.end(), r.alo);
            if (k != w->second.end() && *k < r.ahi) pi = *k, pj = j;
          }
          if (pi < 0) break;
          id = divide(id, pi, pj, true, false);
          from = pj + 1;
        }
      }
    }
    emit(0);
  }

  struct Rect {
    int alo, ahi, blo, bhi;
    int pi = -1, pj = -1;
    bool same = false;
    int left = -1, right = -1;
  };

  // The ranges in order, each as its divider's left side, the divider, its right side.
  void emit(int root) {
    std::vector<int> todo = {2 * root};  // 2 * id: the range id; 2 * id + 1: its divider
    while (!todo.empty()) {
      const int action = todo.back();
      todo.pop_back();
      const Rect& r = rects_[action / 2];
      if (action % 2) {
        if (r.same) {
          out_.push_back("  " + a_[r.pi]);
        } else {
          out_.push_back("- " + a_[r.pi]);
          out_.push_back("+ " + b_[r.pj]);
        }
      } else if (r.alo < r.ahi && r.blo < r.bhi) {
        if (r.pi < 0) {
          plain_replace(r.alo, r.ahi, r.blo, r.bhi);
        } else {
          todo.push_back(2 * r.right);
          todo.push_back(action + 1);
          todo.push_back(2 * r.left);
        }
      } else if (r.alo < r.ahi) {
        dump("- ", a_, r.alo, r.ahi);
      } else if (r.blo < r.bhi) {
        dump("+ ", b_, r.blo, r.bhi);
      }
    }
  }

  // A range too large for the exact pairing: Myers' comparison under "equal or similar to the
  // cutoff"; the lines between two pairs are replaced plainly.
  void similar_replace(int alo, int ahi, int blo, int bhi) {
    auto similar = [&](int i, int j) {
      if (ia_[i] == ib_[j]) return true;
      if (similar_spent_ > kSimilarUnits) return false;
      const LineChars& ca = chars_a(i);
      const LineChars& cb = chars_b(j);
      const size_t t = ca.cp.size() + cb.cp.size();
      ++similar_spent_;
      if (ratio_of(static_cast<int>(std::min(ca.cp.size(), cb.cp.size())), t) < kCutoff) return false;
      if (ratio_of(common_chars(ca, cb, similar_spent_), t) < kCutoff) return false;
      index_.build(cb);
      similar_spent_ += static_cast<int64_t>(cb.cp.size());
      try {
        return ratio_of(char_matches(ca.cp, index_, rows_, similar_spent_, kSimilarUnits), t) >= kCutoff;
      } catch (const OutOfSteps&) {
        return false;
      }
    };
    int i = alo, j = blo;
    auto gap = [&](int ai, int bj) {
      if (i < ai && j < bj) {
        plain_replace(i, ai, j, bj);
      } else if (i < ai) {
        dump("- ", a_, i, ai);
      } else if (j < bj) {
        dump("+ ", b_, j, bj);
      }
    };
    for (const auto& [pi, pj] : common_pairs(alo, ahi, blo, bhi, similar, kSimilarSearchCap)) {
      gap(pi, pj);
      if (ia_[pi] == ib_[pj]) {
        out_.push_back("  " + a_[pi]);
      } else {
        out_.push_back("- " + a_[pi]);
        out_.push_back("+ " + b_[pj]);
      }
      i = pi + 1;
      j = pj + 1;
    }
    gap(ahi, bhi);
  }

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

  const std::vector<std::string>& a_;
  const std::vector<std::string>& b_;
  std::vector<int> ia_, ib_;
  int nids_ = 0;
  std::vector<std::optional<LineChars>> ca_, cb_;
  Rows rows_;
  CharIndex index_;
  std::vector<Rect> rects_;
  int64_t spent_ = 0, similar_spent_ = 0;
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
  const LineChars ca(a), cb(b);
  CharIndex index;
  index.build(cb);
  Rows rows;
  int64_t steps = 0;
  return ratio_of(char_matches(ca.cp, index, rows, steps, INT64_MAX), ca.cp.size() + cb.cp.size());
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
