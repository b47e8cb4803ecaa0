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
#include <optional>

namespace tessel::model_tree {

inline constexpr double kStrictMargin = 1e-5;

// A number as a fraction num / den with a small denominator (den <= 1000), num >= 0 for the
// magnitude; nothing for a number that is no such fraction.
struct Fraction {
  int64_t num = 0, den = 1;
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};

inline std::optional<Fraction> fraction_of(double v) {
  constexpr int64_t kMaxDen = 1000;
  if (!std::isfinite(v)) return std::nullopt;
  const double a = std::fabs(v);
  // A coefficient too small to tell from noise has no step: its sum may land anywhere.
  if (a != 0.0 && a < 1e-6) return std::nullopt;
  auto whole = [](double x) { return std::fabs(x - std::round(x)) <= 1e-9 * std::max(1.0, std::fabs(x)); };
  for (int64_t den = 1; den <= kMaxDen; ++den)
    if (whole(a * static_cast<double>(den))) {
      if (a * static_cast<double>(den) > 1e12) return std::nullopt;
      return Fraction{std::llround(a * static_cast<double>(den)), den};
    }
  return std::nullopt;
}

// The greatest step of which both are whole multiples (0 is a multiple of every step).
inline std::optional<Fraction> common_step(const Fraction& a, const Fraction& b) {
  const int64_t l = std::lcm(a.den, b.den);
  if (l > 1000000) return std::nullopt;
  const int64_t g = std::gcd(a.num * (l / a.den), b.num * (l / b.den));
  if (g == 0) return Fraction{0, 1};
  const int64_t r = std::gcd(g, l);
  return Fraction{g / r, l / r};
}

// The step of a product of multiples of a and of b.
inline std::optional<Fraction> product_step(const Fraction& a, const Fraction& b) {
  if (a.num > 0 && b.num > 1000000000 / a.num) return std::nullopt;
  if (a.den > 1000000 / b.den) return std::nullopt;
  const int64_t n = a.num * b.num, d = a.den * b.den;
  const int64_t r = n == 0 ? d : std::gcd(n, d);
  return Fraction{n / r, d / r};
}

// Collects the coefficients of a form over integer columns and gives the lattice step of their
// sums: 0 where there is none (a fractional column, or a coefficient that is no fraction with a
// small denominator); 1 for a form without columns (the constant 0).
class LatticeStep {
 public:
  void add(double coef) {
    if (coef == 0.0 || !step_) return;
    const auto f = fraction_of(coef);
    step_ = f ? common_step(*step_, *f) : std::nullopt;
  }
  // A column that is not integer leaves no lattice.
  void fractional_column() { step_.reset(); }
  double step() const {
    if (!step_) return 0.0;
    return step_->num > 0 ? step_->value() : 1.0;
  }

 private:
  std::optional<Fraction> step_ = Fraction{0, 1};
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
