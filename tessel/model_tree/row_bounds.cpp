/*
 * Keeps column bounds and linear rows in flat arrays, tightens the bounds from the rows, and looks
 * up the interval given rows put on a linear form. Columns are set first, then rows are added,
 * then run() sends each row through tighten_row, whose results go through set_lo and set_hi into
 * lo_ and hi_ for the next row to use. form_range is independent of run(): it reads the row sides
 * as they were added, through a hash table that add_row marks stale and the next look-up rebuilds.
 */
#include "tessel/model_tree/row_bounds.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tessel::model_tree {

namespace {

// A bound beyond this is as good as none: its products would leave the doubles' range.
constexpr double kHuge = 1e30;

// NaN fails too. Bounds, row sides and coefficients all pass this one test.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) < kHuge; }

}  // namespace

// Erases what set_column stored, so it has to come first.
void RowBoundPass::resize(size_t n) {
  lo_.assign(n, -kInf);
  hi_.assign(n, kInf);
  integer_.assign(n, 0);
  moved_.assign(n, 0);
}

void RowBoundPass::set_column(size_t j, std::optional<double> lo, std::optional<double> hi, bool integer) {
  if (j >= lo_.size()) return;
  lo_[j] = lo && usable(*lo) ? *lo : -kInf;
  hi_[j] = hi && usable(*hi) ? *hi : kInf;
  integer_[j] = integer ? 1 : 0;
}

void RowBoundPass::add_row(const int32_t* cols, const double* vals, size_t n, double lo, double hi) {
  if (n == 0 || (!usable(lo) && !usable(hi))) return;
  // Every entry is checked before anything is stored. One bad entry drops the whole row, since the
  // remaining terms alone would state a different row.
  for (size_t k = 0; k < n; ++k)
    if (cols[k] < 0 || static_cast<size_t>(cols[k]) >= lo_.size() || !usable(vals[k]) || vals[k] == 0.0) return;
  cols_.insert(cols_.end(), cols, cols + n);
  vals_.insert(vals_.end(), vals, vals + n);
  // ptr_ starts with a 0, so row r owns entries ptr_[r] up to ptr_[r + 1].
  ptr_.push_back(cols_.size());
  row_lo_.push_back(usable(lo) ? lo : -kInf);
  row_hi_.push_back(usable(hi) ? hi : kInf);
  indexed_ = false;
}

std::optional<double> RowBoundPass::lo(size_t j) const {
  if (j >= lo_.size() || !std::isfinite(lo_[j])) return std::nullopt;
  return lo_[j];
}

std::optional<double> RowBoundPass::hi(size_t j) const {
  if (j >= hi_.size() || !std::isfinite(hi_[j])) return std::nullopt;
  return hi_[j];
}

// A new side is taken only where it moves the bound by more than its own rounding, and never
// across the other side (the rows of an infeasible model are the solver's to refuse).
bool RowBoundPass::set_hi(size_t j, double v) {
  // The nudge comes before the floor so that 6.9999999999 gives 7, not 6, while 7.4 still gives 7.
  if (integer_[j]) v = std::floor(v + 1e-9 * std::max(1.0, std::fabs(v)));
  // The step asked for grows with v: near 1000000 a move must exceed 0.001. An open side takes any
  // usable v.
  if (!usable(v) || !(v < hi_[j] - 1e-9 * std::max(1.0, std::fabs(v))) || v < lo_[j]) return false;
  hi_[j] = v;
  moved_[j] = 1;
  return true;
}

bool RowBoundPass::set_lo(size_t j, double v) {
  if (integer_[j]) v = std::ceil(v - 1e-9 * std::max(1.0, std::fabs(v)));
  if (!usable(v) || !(v > lo_[j] + 1e-9 * std::max(1.0, std::fabs(v))) || v > hi_[j]) return false;
  lo_[j] = v;
  moved_[j] = 1;
  return true;
}

void RowBoundPass::tighten_row(size_t r, size_t& moved) {
  const size_t b = ptr_[r], e = ptr_[r + 1];
  const double rlo = row_lo_[r], rhi = row_hi_[r];
  // The least and the greatest activity over the finite sides, the number of open ones, and the
  // magnitude of the finite terms (the rounding of the sums is a small part of it).
  double amin = 0.0, amax = 0.0, mag = 0.0;
  int open_min = 0, open_max = 0;
  for (size_t k = b; k < e; ++k) {
    const double a = vals_[k];
    const auto j = static_cast<size_t>(cols_[k]);
    // For x - 2 * y the least activity takes x at its lower and y at its upper bound.
    const double for_min = a > 0 ? lo_[j] : hi_[j], for_max = a > 0 ? hi_[j] : lo_[j];
    if (std::isfinite(for_min)) amin += a * for_min, mag += std::fabs(a * for_min);
    else ++open_min;
    if (std::isfinite(for_max)) amax += a * for_max, mag += std::fabs(a * for_max);
    else ++open_max;
  }
  // With two open terms, the rest of the row is unbounded for every column. With one, only that
  // open column can still be bounded.
  const bool use_hi = std::isfinite(rhi) && open_min <= 1, use_lo = std::isfinite(rlo) && open_max <= 1;
  if (!use_hi && !use_lo) return;
  const double n = static_cast<double>(e - b);
  // One term: the quotient's own rounding only, no sum's.
  const double slack = e - b == 1 ? 0.0 : (1e-11 + 2.3e-16 * n) * (mag + std::max(std::fabs(rlo) < kHuge ? std::fabs(rlo) : 0.0,
                                                               std::fabs(rhi) < kHuge ? std::fabs(rhi) : 0.0));
  for (size_t k = b; k < e; ++k) {
    const double a = vals_[k];
    const auto j = static_cast<size_t>(cols_[k]);
    // Copied before either side moves: the rhi step may change the bound that amax was summed
    // with, and the rlo step must subtract the old value.
    const double for_min = a > 0 ? lo_[j] : hi_[j], for_max = a > 0 ? hi_[j] : lo_[j];
    // a * x <= rhi - (the least the other terms reach)
    if (use_hi) {
      const bool own_open = !std::isfinite(for_min);
      if (open_min == 0 || own_open) {
        // An open term was never added to amin, so nothing is taken off. For x + w <= 3000000 with
        // w >= 0 and x open, rest is 0 and x gets 3000000 plus a slack of about 0.00003.
        const double rest = own_open ? amin : amin - a * for_min;
        const double v = (rhi - rest) / a, w = slack / std::fabs(a);
        // A negative coefficient turns the side round: -2 * x <= -6 gives x >= 3.
        if (a > 0 ? set_hi(j, v + w) : set_lo(j, v - w)) ++moved;
      }
    }
    if (use_lo) {
      const bool own_open = !std::isfinite(for_max);
      if (open_max == 0 || own_open) {
        const double rest = own_open ? amax : amax - a * for_max;
        // The mirror case: x + y >= 10 with y at most 4 gives x >= 6.
        const double v = (rlo - rest) / a, w = slack / std::fabs(a);
        if (a > 0 ? set_lo(j, v - w) : set_hi(j, v + w)) ++moved;
      }
    }
  }
}

size_t RowBoundPass::run(int max_passes) {
  size_t total = 0;
  // Stopping at the limit leaves bounds that are valid, only looser. A side that moves in two
  // passes counts twice in the total.
  for (int pass = 0; pass < max_passes; ++pass) {
    size_t moved = 0;
    for (size_t r = 0; r < row_lo_.size(); ++r) tighten_row(r, moved);
    total += moved;
    if (moved == 0) break;
  }
  return total;
}

uint64_t RowBoundPass::form_hash(const int32_t* cols, const double* vals, size_t n, double scale) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (size_t k = 0; k < n; ++k) {
    // Dividing by the scale makes 2 * x + 4 * y and x + 2 * y hash alike.
    const double v = vals[k] / scale + 0.0;  // +0.0: -0.0 and 0.0 hash alike
    h = (h ^ static_cast<uint64_t>(static_cast<uint32_t>(cols[k]))) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ std::bit_cast<uint64_t>(v)) * 0x94D049BB133111EBull;
  }
  // Products carry only upward, and the table index uses the low bits, so high bits are folded
  // down.
  return h ^ (h >> 31);
}

void RowBoundPass::index_forms() const {
  indexed_ = true;
  size_t count = 0;
  for (size_t r = 0; r < row_lo_.size(); ++r)
    if (ptr_[r + 1] - ptr_[r] <= kFormRow && ptr_[r + 1] - ptr_[r] >= 2) ++count;
  forms_.clear();
  if (count == 0) return;
  // A power of two lets a mask replace the modulo, and over half the slots stay empty, so each
  // probe ends: 3 rows get 8 slots.
  const size_t slots = std::bit_ceil(2 * count + 2);
  forms_.assign(slots, {0, -1});
  for (size_t r = 0; r < row_lo_.size(); ++r) {
    const size_t b = ptr_[r], n = ptr_[r + 1] - b;
    if (n > kFormRow || n < 2) continue;
    const uint64_t h = form_hash(cols_.data() + b, vals_.data() + b, n, vals_[b]);
    size_t s = static_cast<size_t>(h) & (slots - 1);
    while (forms_[s].second >= 0) s = (s + 1) & (slots - 1);
    // Rows of the same form each keep their own slot; form_range intersects them.
    forms_[s] = {h, static_cast<int64_t>(r)};
  }
}

std::optional<std::pair<double, double>> RowBoundPass::form_range(const int32_t* cols, const double* vals,
                                                                  size_t n) const {
  // vals[0] is the divisor that normalises the form, so it must be finite and not zero.
  if (n == 0 || n > kFormRow || row_lo_.empty() || !(vals[0] != 0.0) || !std::isfinite(vals[0])) return std::nullopt;
  if (!indexed_) index_forms();
  if (forms_.empty()) return std::nullopt;
  const uint64_t h = form_hash(cols, vals, n, vals[0]);
  const size_t mask = forms_.size() - 1;
  double lo = -kInf, hi = kInf;
  bool found = false;
  // Goes on to the first empty slot, not the first match, because several rows may limit the same
  // form.
  for (size_t s = static_cast<size_t>(h) & mask; forms_[s].second >= 0; s = (s + 1) & mask) {
    if (forms_[s].first != h) continue;
    const auto r = static_cast<size_t>(forms_[s].second);
    const size_t b = ptr_[r];
    if (ptr_[r + 1] - b != n) continue;
    const double c = vals_[b];
    bool same = true;
    // Equal hashes are not proof, so columns and quotients are compared exactly. Proportional rows
    // whose quotients round differently are missed, which loses a range but never gives a wrong
    // one.
    for (size_t k = 0; k < n && same; ++k) same = cols_[b + k] == cols[k] && vals_[b + k] / c == vals[k] / vals[0];
    if (!same) continue;
    // The row is c * g, the form d * g over the same g.
    const double f = vals[0] / c;
    double l = row_lo_[r] * f, u = row_hi_[r] * f;
    // For the row 2 * x + 4 * y <= 10 and the form -x - 2 * y, f is -0.5 and the range becomes
    // [-5, inf].
    if (f < 0) std::swap(l, u);
    // An open side times an f that underflowed to 0 is NaN; it stays open.
    if (std::isnan(l)) l = -kInf;
    if (std::isnan(u)) u = kInf;
    lo = std::max(lo, l), hi = std::min(hi, u);
    found = true;
  }
  // Rows that contradict each other give no range.
  if (!found || !(lo <= hi)) return std::nullopt;
  return std::make_pair(lo, hi);
}

}  // namespace tessel::model_tree
