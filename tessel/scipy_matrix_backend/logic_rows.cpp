// Big-M rows of the logical forms: ranges of linear forms over the column bounds, and the rows
// that make a binary column equal to the truth of a comparison of a linear form with 0.
#include <cmath>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/constraints_build.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

double ConstraintBuild::bound_or_default(std::optional<double> v, const Value& constr) {
  if (v && std::isfinite(*v)) return *v;
  Value line = constr.is_dict() ? constr.get(Value("lineno")) : Value();
  std::string where = line.truthy() ? "the constraint at line " + line.str() : "the constraint " + constr.str();
  if (where.size() > 200) where = where.substr(0, 200) + "...";
  // One line per constraint, however many rows or loop iterations need the default.
  if (big_m_warned.insert(where).second)
    module_logger().warning("An unbounded variable gives no big-M for " + where + "; using BIG_M_DEFAULT = " +
                            float_repr(BIG_M_DEFAULT));
  return BIG_M_DEFAULT;
}

std::pair<std::optional<double>, std::optional<double>> ConstraintBuild::form_range(const CoeffMap& coeffs,
                                                                                    double constant) {
  std::optional<double> lo = constant, hi = constant;
  for (const auto& [key, coef] : coeffs) {
    if (std::fabs(coef) <= 1e-12) continue;
    auto col = column_of(key);
    if (!col) return {std::nullopt, std::nullopt};
    // The declared bounds, narrowed by the collected single-variable bounds of this column.
    const auto& [blo, bhi] = self.bounds[static_cast<size_t>(*col)];
    std::optional<double> l, h;
    if (blo.is_number()) l = blo.as_float();
    if (bhi.is_number()) h = bhi.as_float();
    const std::string& text = self.var_names[static_cast<size_t>(*col)];
    if (self._collected_lbs)
      if (auto c = self._collected_lbs->find(text); c != self._collected_lbs->end()) l = l ? std::max(*l, c->second) : c->second;
    if (self._collected_ubs)
      if (auto c = self._collected_ubs->find(text); c != self._collected_ubs->end()) h = h ? std::min(*h, c->second) : c->second;
    const std::optional<double>& low_end = coef >= 0 ? l : h;
    const std::optional<double>& high_end = coef >= 0 ? h : l;
    if (lo && low_end) *lo += coef * *low_end;
    else lo.reset();
    if (hi && high_end) *hi += coef * *high_end;
    else hi.reset();
  }
  return {lo, hi};
}

void ConstraintBuild::truth_rows(const ColKey& z, const std::string& op_in, const CoeffMap& d_in, double d0_in,
                                 const Value& constr) {
  // d <= 0 and d < 0 are -d >= 0 and -d > 0.
  CoeffMap d = d_in;
  double d0 = d0_in;
  std::string op = op_in;
  if (op == "<=" || op == "<") {
    d.scale(-1.0);
    d0 = -d0;
    op = op == "<=" ? ">=" : ">";
  }
  auto [lo, hi] = form_range(d, d0);
  // On whole-valued forms the next value is 1 away; otherwise a margin above the solver's tolerance.
  const double gap = integral_form(d, d0) ? 1.0 : BOOL_EPS;
  if (op == "==") {
    const double M = std::max(1.0, bound_or_default(lo && hi ? std::optional<double>(std::max(std::fabs(*lo), std::fabs(*hi)))
                                                               : std::nullopt, constr));
    const double Mg = M + gap;
    form_row(ub, d, 1.0, {{z, M}}, M - d0);   // z = 1 -> d <= 0
    form_row(ub, d, -1.0, {{z, M}}, M + d0);  // z = 1 -> d >= 0
    // z = 0 -> |d| >= gap, the side column s choosing the sign.
    ColKey s = add_binary_column(key_text(z) + "_side");
    form_row(ub, d, -1.0, {{z, -Mg}, {s, Mg}}, Mg - gap + d0);  // z = 0, s = 1 -> d >= gap
    form_row(ub, d, 1.0, {{z, -Mg}, {s, -Mg}}, -gap - d0);      // z = 0, s = 0 -> d <= -gap
    return;
  }
  const double M1 = std::max(0.0, bound_or_default(lo ? std::optional<double>(-*lo) : std::nullopt, constr));
  const double U = std::max(0.0, bound_or_default(hi, constr));
  if (op == ">") {
    form_row(ub, d, -1.0, {{z, M1 + gap}}, M1 + d0);  // z = 1 -> d >= gap
    form_row(ub, d, 1.0, {{z, -U}}, -d0);             // z = 0 -> d <= 0
  } else {
    form_row(ub, d, -1.0, {{z, M1}}, M1 + d0);               // z = 1 -> d >= 0
    form_row(ub, d, 1.0, {{z, -(U + gap)}}, -gap - d0);      // z = 0 -> d <= -gap
  }
}

}  // namespace tessel::scipy
