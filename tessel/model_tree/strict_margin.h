// Strict comparisons as the closed rows a solver takes: one rule for every back end. A form over
// integer columns whose coefficients are all multiples of one step g (a fraction, or a real one)
// takes values on g's lattice, and "form < r" is exactly "form <= the lattice point below r".
// Any other form keeps a margin well above the solvers' feasibility tolerance (1e-6): a row met
// with equality breaks it.
#ifndef TESSEL_MODEL_TREE_STRICT_MARGIN_H
#define TESSEL_MODEL_TREE_STRICT_MARGIN_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>

#include "tessel/model_tree/solver_constants.h"

namespace tessel::model_tree {

// A number as a fraction num / den: a small denominator (den <= 1000) or a power of ten up to
// 1e12, num >= 0 for the magnitude; nothing for a number that is no such fraction. A coefficient
// of 1e-6 on integer columns steps by 1e-6 as 1 steps by 1: the lattice does not depend on scale.
struct Fraction {
  int64_t num = 0, den = 1;
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};

inline constexpr int64_t kMaxFractionNum = 1000000000000000;  // 1e15
inline constexpr int64_t kMaxFractionDen = 1000000000000;     // 1e12

inline std::optional<Fraction> fraction_of(double v) {
  constexpr int64_t kMaxDen = 1000;
  if (!std::isfinite(v)) return std::nullopt;
  const double a = std::fabs(v);
  if (a == 0.0) return Fraction{0, 1};
  // Whole to the rounding of sums of decimals: 3000000.001 is no whole number.
  auto whole = [](double x) { return std::fabs(x - std::round(x)) <= 1e-14 * std::max(1.0, std::fabs(x)); };
  auto make = [](double scaled, int64_t den) -> std::optional<Fraction> {
    if (scaled > 1e12) return std::nullopt;
    const int64_t n = std::llround(scaled);
    const int64_t r = n == 0 ? den : std::gcd(n, den);
    return Fraction{n / r, den / r};
  };
  if (a >= 1e-3)
    for (int64_t den = 1; den <= kMaxDen; ++den)
      if (whole(a * static_cast<double>(den))) return make(a * static_cast<double>(den), den);
  // A decimal of at most nine significant digits (a 3.14159265358979 has no lattice: its step
  // would lie below the solvers' tolerance).
  for (int64_t den = 10; den <= kMaxFractionDen; den *= 10) {
    const double scaled = a * static_cast<double>(den);
    if (scaled > 1e9) break;
    if (scaled >= 1.0 && std::fabs(scaled - std::round(scaled)) <= 1e-12 * scaled + 1e-9) return make(scaled, den);
  }
  return std::nullopt;
}

// The greatest step of which both are whole multiples (0 is a multiple of every step).
inline std::optional<Fraction> common_step(const Fraction& a, const Fraction& b) {
  const int64_t l = std::lcm(a.den, b.den);
  if (l > kMaxFractionDen || l <= 0) return std::nullopt;
  const __int128 na = static_cast<__int128>(a.num) * (l / a.den), nb = static_cast<__int128>(b.num) * (l / b.den);
  if (na > kMaxFractionNum * 1000 || nb > kMaxFractionNum * 1000) return std::nullopt;
  const int64_t g = std::gcd(static_cast<int64_t>(na), static_cast<int64_t>(nb));
  if (g == 0) return Fraction{0, 1};
  const int64_t r = std::gcd(g, l);
  return Fraction{g / r, l / r};
}

// The step of a product of multiples of a and of b.
inline std::optional<Fraction> product_step(const Fraction& a, const Fraction& b) {
  const __int128 n = static_cast<__int128>(a.num) * b.num, d = static_cast<__int128>(a.den) * b.den;
  if (n > kMaxFractionNum * 1000 || d > kMaxFractionDen * 1000000) return std::nullopt;
  const int64_t ni = static_cast<int64_t>(n), di = static_cast<int64_t>(d);
  const int64_t r = ni == 0 ? di : std::gcd(ni, di);
  if (di / r > kMaxFractionDen) return std::nullopt;
  return Fraction{ni / r, di / r};
}

// Whether a >= d > 0 is a whole multiple of d to the rounding of doubles: pi is twice pi / 2,
// 1000.00000001 no multiple of 1. Sums of a few coefficients stay within 1e-15 of the quotient;
// 1e-12 keeps a form's error off the lattice below its tolerance for a million steps.
inline bool whole_multiple(double a, double d) {
  const double q = a / d;
  return std::fabs(q - std::round(q)) <= 1e-12 * q;
}

// Collects the coefficients of a form over integer columns and gives the lattice step of their
// sums: the common step of fractions with small denominators (0.5 for 1 and 1.5), else the least
// coefficient magnitude where every other is a whole multiple of it (1000.00000001, pi / 2 beside
// pi); 0 where there is none (a fractional column, coefficients of neither kind); 1 for a form
// without columns (the constant 0).
class LatticeStep {
 public:
  void add(double coef) {
    if (coef == 0.0 || (!step_ && !multiples_)) return;
    const double a = std::fabs(coef);
    largest_ = std::max(largest_, a);
    if (step_) {
      const auto f = fraction_of(coef);
      step_ = f ? common_step(*step_, *f) : std::nullopt;
    }
    if (!multiples_) return;
    if (!std::isfinite(a)) multiples_ = false;
    else if (least_ == 0.0) least_ = a;
    else if (a >= least_) multiples_ = whole_multiple(a, least_);
    else multiples_ = whole_multiple(least_, a), least_ = a;
  }
  // A column that is not integer leaves no lattice.
  void fractional_column() { step_.reset(), multiples_ = false; }
  // A step below 1e-6 of the largest coefficient is none: the solver's tolerance on the row
  // would not tell its points apart (1e-7 * x + y).
  double step() const {
    if (!multiples_ && !step_) return 0.0;
    if (step_ && step_->num == 0) return 1.0;
    const double s = step_ ? step_->value() : least_;
    return s < 1e-6 * largest_ ? 0.0 : s;
  }

 private:
  std::optional<Fraction> step_ = Fraction{0, 1};
  double largest_ = 0.0, least_ = 0.0;
  bool multiples_ = true;  // every coefficient so far is a whole multiple of least_
};

// The same rule over the parts of an expression: its values are whole multiples of `value` (0:
// the constant 0, a multiple of every step), exactly so by `frac` where the parts are fractions;
// `largest` is the largest coefficient the value stands for.
struct RealStep {
  std::optional<Fraction> frac;
  double value = 0.0, largest = 0.0;
  // The step of a number: its fraction, else its magnitude.
  static std::optional<RealStep> of(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    if (const auto f = fraction_of(v)) return RealStep{f, f->value(), std::fabs(v)};
    return RealStep{std::nullopt, std::fabs(v), std::fabs(v)};
  }
  // The step; a real one below 1e-6 of the largest coefficient is none, as in LatticeStep (a
  // fraction's step stands, as the Gurobi back end has always taken it).
  double usable() const { return frac || value >= 1e-6 * largest ? value : 0.0; }
};

// The step of sums of multiples of a and of b.
inline std::optional<RealStep> common_step(const RealStep& a, const RealStep& b) {
  const double largest = std::max(a.largest, b.largest);
  if (a.frac && b.frac)
    if (const auto f = common_step(*a.frac, *b.frac)) return RealStep{f, f->value(), largest};
  if (a.value == 0.0) return RealStep{b.frac, b.value, largest};
  if (b.value == 0.0) return RealStep{a.frac, a.value, largest};
  const double lo = std::min(a.value, b.value), hi = std::max(a.value, b.value);
  if (!whole_multiple(hi, lo)) return std::nullopt;
  return RealStep{std::nullopt, lo, largest};
}

// The step of products of multiples of a and of b.
inline std::optional<RealStep> product_step(const RealStep& a, const RealStep& b) {
  const double largest = a.largest * b.largest;
  if (a.frac && b.frac)
    if (const auto f = product_step(*a.frac, *b.frac)) return RealStep{f, f->value(), largest};
  const double v = a.value * b.value;
  if (v == 0.0) return RealStep{Fraction{0, 1}, 0.0, largest};
  if (!std::isfinite(v)) return std::nullopt;
  return RealStep{std::nullopt, v, largest};
}

// The step of 1 / v for a number's step: 0 has none.
inline std::optional<RealStep> inverse_step(const RealStep& a) {
  if (!(a.value > 0.0) || !(a.largest > 0.0)) return std::nullopt;
  if (a.frac && a.frac->num <= kMaxFractionDen)
    return RealStep{Fraction{a.frac->den, a.frac->num}, 1.0 / a.frac->value(), 1.0 / a.largest};
  return RealStep{std::nullopt, 1.0 / a.value, 1.0 / a.largest};
}

// The relative widening of a bound the rows imply, and then some (RowBoundPass widens by 1e-11
// of the sum's magnitude and a few units of the last place per term).
inline constexpr double kDerivedBoundSlack = 1e-9;

// How close to a lattice point, relative to the quotient, a threshold lies to be one: eight units
// of the last place of a double, the rounding of a quotient and of a short sum of decimals.
inline constexpr double kLatticeUlps = 8 * 2.220446049250313e-16;

// The greatest value below r that a form with lattice step `step` takes (0: no lattice, the
// margin), and the least value above r. r is on the lattice only to the rounding of doubles:
// 3000000.001 is no lattice point of step 1.
inline double strict_below(double r, double step) {
  if (!(step > 0.0)) return r - kStrictMargin;
  const double q = r / step;
  // A few units of the last place: 3000000.00002 and 2999999.99998 are no lattice points of 1
  // (each lies thousands of units of the last place off), 0.1 + 0.2 is 3 steps of 0.1.
  const double k = std::fabs(q - std::round(q)) <= kLatticeUlps * std::max(1.0, std::fabs(q)) ? std::round(q) - 1.0 : std::floor(q);
  return k * step;
}
inline double strict_above(double r, double step) { return -strict_below(-r, step); }

// The scale of a strict row's margin off the lattice: the largest coefficient of the terms that
// can move the row, continuous columns whose bounds lie more than the solvers' tolerance apart. A whole
// column's term is exact once rounded (the answer check rounds it), and a column fixed or nearly
// so is a constant: 0.5 * w over w in [0, 0] beside 0.000001 * x would cut x by a margin of 5e-6.
// Without such a term, the largest coefficient of all.
class MarginScale {
 public:
  void add(double coef, bool whole, std::optional<double> lo, std::optional<double> hi) {
    const double a = std::fabs(coef);
    if (!(a > 0.0) || !std::isfinite(a)) return;
    largest_ = std::max(largest_, a);
    if (!whole && moves(lo, hi)) {
      moving_ = std::max(moving_, a);
      least_ = least_ > 0.0 ? std::min(least_, a) : a;
    }
  }
  // Whether a continuous column's bounds leave it more room than the solvers' tolerance.
  static bool moves(std::optional<double> lo, std::optional<double> hi) { return !lo || !hi || *hi - *lo > 1e-6; }
  double value() const { return of(moving_ > 0.0 ? moving_ : largest_, least_); }
  // The scale of a margin from the largest and the least coefficient of the moving columns:
  // at most 1 from the largest (999999 * u - v < 0 keeps 1e-5), and never less than a tenth of
  // the least, so that the margin is 1e-6 in that column's own
  // units: 1000 * x < 7000 closes at x <= 6.999999, which the solver's tolerance on x's bound
  // (1e-7) cannot step over, where a margin of 1e-5 in the row's units was 1e-8 in x. At small
  // coefficients the row's 1e-5 stands (3 * z > -0.5 moves z by 3.3e-6, not 1e-5).
  static double of(double largest, double least) { return std::max(std::min(largest, 1.0), least / 10.0); }

 private:
  double largest_ = 0.0, moving_ = 0.0, least_ = 0.0;
};

// The tolerances a back end's solver holds rows and integer columns to: HiGHS's defaults, and
// the ones the Gurobi script sets (FeasibilityTol and IntFeasTol 1e-9).
struct SolverTolerances {
  double feasibility, integrality;
};
inline constexpr SolverTolerances kHighsTolerances{kHighsPrimalFeasibilityTolerance, kHighsMipFeasibilityTolerance};
inline constexpr SolverTolerances kGurobiScriptTolerances{kGurobiScriptFeasibilityTol, kGurobiScriptIntFeasTol};

// The least gap of a side under a flag with big-M m that the solver tells apart: a flag within
// the integrality tolerance of its value moves the row by m times it, so the gap is twice that.
inline double flag_gap_floor(double m, const SolverTolerances& tol) {
  return std::isfinite(m) && m > 0.0 ? 2.0 * m * tol.integrality : 0.0;
}

// The same where m is the flag's own coefficient in the row: a flag within the integrality
// tolerance moves the row by at most m times it, and the solver meets the row to its feasibility
// tolerance; the gap outgrows both, the latter ten times over.
inline double side_flag_floor(double m, const SolverTolerances& tol) {
  return std::isfinite(m) && m > 0.0 ? m * tol.integrality + 10.0 * tol.feasibility : 0.0;
}

// How far below r the closed row of "form < r" lies. On a lattice: to its point below r. Else a
// margin scaled to the row (MarginScale's `scale`, at most 1, and r), so that a row over 1e-6 * y
// is not cut by 1e-5, while a row over coefficients of 1 and more keeps 1e-5, ten times the
// solvers' absolute tolerance on a row (scaled by its largest coefficient, 999999 * w - v < 0
// asked v >= 2.5 where the model left v <= 2.25); never wider than the room the form's bounds
// [lo, hi] leave: half the band above lo, and no more than the distance to hi where hi already
// lies below r.
// floor: the least gap the solver tells apart beside a flag (flag_gap_floor; 0 for a row of its
// own); the room the bounds leave still narrows it, since they decide the row there.
// visible: the least gap the solver tells apart on the row as it gets it (ten times its
// feasibility tolerance in the units of the row as the solver gets it: highs_visible_gap), taken
// where the bounds leave the row no room, so that the solver finds it empty.
// room_cap: how far the floor may reach where the bounds leave the row room.
// mag: the magnitude of the terms lo and hi were summed from (0: r, lo and hi themselves); a
// bound within the rounding of that sum of r is r (7.5 * 0.000001 is 7.499999999999999e-06: x >= 7.5
// leaves 0.000001 * x < 0.0000075 no room, not 8e-22).
inline double strict_gap(double r, double step, double scale, std::optional<double> lo, std::optional<double> hi,
                         double floor = 0.0, double visible = 0.0,
                         double room_cap = std::numeric_limits<double>::infinity(), double mag = 0.0) {
  if (step > 0.0) return r - strict_below(r, step);
  double m = kStrictMargin * std::max(scale > 0.0 && std::isfinite(scale) ? scale : 1.0, 1e-6 * std::fabs(r));
  double size = std::fabs(r);
  if (std::isfinite(mag)) size = std::max(size, mag);
  if (lo && std::isfinite(*lo)) size = std::max(size, std::fabs(*lo));
  if (hi && std::isfinite(*hi)) size = std::max(size, std::fabs(*hi));
  // A bound the rows imply is widened by the rounding of its sum (1e-11 of the sum's magnitude):
  // room that narrow is that rounding, no room (x <= 1 through a sum beside x > 1 was closed at
  // x >= 1 + 4.5e-11, which the solver met).
  const double below = r - std::max(kLatticeUlps, kDerivedBoundSlack) * size;
  // Where the bounds leave the row no room (lo >= r), the solver must see it fail: beside a
  // flag, by more than M times the integrality tolerance. Where they leave room, a back end may
  // hold the floor lower (room_cap) where its own tolerances keep the flag whole.
  const bool no_room = lo && *lo >= below;
  if (std::isfinite(floor) && floor > m) m = no_room ? floor : std::max(m, std::min(floor, room_cap));
  if (no_room && visible > m && std::isfinite(visible)) m = visible;
  if (hi && std::isfinite(*hi) && *hi < below) m = std::min(m, r - *hi);
  else if (lo && std::isfinite(*lo) && *lo < below) m = std::min(m, (r - *lo) / 2.0);
  return m;
}
// The same for "form > r".
inline double strict_gap_above(double r, double step, double scale, std::optional<double> lo, std::optional<double> hi,
                               double floor = 0.0, double visible = 0.0,
                               double room_cap = std::numeric_limits<double>::infinity(), double mag = 0.0) {
  std::optional<double> nlo, nhi;
  if (hi) nlo = -*hi;
  if (lo) nhi = -*lo;
  return strict_gap(-r, step, scale, nlo, nhi, floor, visible, room_cap, mag);
}

// The least gap HiGHS sees on a row of the SciPy back end whose largest coefficient is
// `largest`, in the row's own units: ten times its feasibility tolerance, in the units of the row
// as the back end scales it (a row over coefficients below 2^-10 is scaled by a power of two to
// a largest coefficient between 1 and 2; one of noise, below 1e-9, is left as it is).
inline bool highs_row_scaled(double largest) { return largest >= 1e-9 && largest < 0x1p-10; }
inline double highs_visible_gap(double largest) {
  const double g = 10.0 * kHighsPrimalFeasibilityTolerance;
  return highs_row_scaled(largest) ? g * std::ldexp(1.0, std::ilogb(largest)) : g;
}

// The least gap HiGHS finds empty where the bounds leave a row no room: the row's own gap
// (highs_visible_gap), and ten times what the columns at their bounds may move the row by
// within the tolerance a MIP holds bounds to (1e-6 in a column's units: x <= 7 beside
// 1000 * x > 7000 closed at a margin of 1e-6 in x was met at x = 7.000001). `coef_sum` is the
// sum of the row's coefficient magnitudes.
inline double highs_no_room_gap(double largest, double coef_sum) {
  return std::max(highs_visible_gap(largest), 10.0 * kHighsMipFeasibilityTolerance * coef_sum);
}

}  // namespace tessel::model_tree

#endif
