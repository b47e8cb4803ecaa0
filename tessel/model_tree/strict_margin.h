// Strict comparisons as the closed rows a solver takes: one rule for every back end. A form over
// integer columns whose coefficients are all multiples of one step g takes values on g's lattice,
// and "form < r" is exactly "form <= the lattice point below r". Any other form keeps a margin
// well above the solvers' feasibility tolerance (1e-6): a row met with equality breaks it.
#ifndef TESSEL_MODEL_TREE_STRICT_MARGIN_H
#define TESSEL_MODEL_TREE_STRICT_MARGIN_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace tessel::model_tree {

inline constexpr double kStrictMargin = 1e-5;

// Collects the coefficients of a form over integer columns and gives the lattice step of their
// sums: 0 where there is none (a coefficient that is no fraction with a small denominator).
class LatticeStep {
 public:
  void add(double coef) {
    if (coef == 0.0 || !ok_) return;
    if (!std::isfinite(coef)) {
      ok_ = false;
      return;
    }
    const double a = std::fabs(coef);
    // The smallest denominator that makes the coefficient whole.
    int64_t den = 1;
    for (; den <= kMaxDen; ++den)
      if (whole(a * static_cast<double>(den))) break;
    if (den > kMaxDen || a * static_cast<double>(den) > 1e12) {
      ok_ = false;
      return;
    }
    const int64_t num = std::llround(a * static_cast<double>(den));
    // num_/den_ and num/den over their common denominator; the step is the gcd of the numerators.
    const int64_t l = std::lcm(den_, den);
    if (l > kMaxDen * kMaxDen) {
      ok_ = false;
      return;
    }
    num_ = std::gcd(num_ * (l / den_), num * (l / den));
    den_ = l;
  }
  // A column that is not integer leaves no lattice.
  void fractional_column() { ok_ = false; }
  // A form without columns is the constant 0: whole.
  double step() const {
    if (!ok_) return 0.0;
    return num_ > 0 ? static_cast<double>(num_) / static_cast<double>(den_) : 1.0;
  }

 private:
  static constexpr int64_t kMaxDen = 1000;
  static bool whole(double v) { return std::fabs(v - std::round(v)) <= 1e-9 * std::max(1.0, std::fabs(v)); }
  bool ok_ = true;
  int64_t num_ = 0, den_ = 1;
};

// The greatest value below r that a form with lattice step `step` takes (0: no lattice, the
// margin), and the least value above r.
inline double strict_below(double r, double step) {
  if (!(step > 0.0)) return r - kStrictMargin;
  const double q = r / step;
  const double k = std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q)) ? std::round(q) - 1.0 : std::floor(q);
  return k * step;
}
inline double strict_above(double r, double step) { return -strict_below(-r, step); }

}  // namespace tessel::model_tree

#endif
