// Pieces of rows shared by the reification, binding and implication lowerings.
#ifndef TESSEL_GUROBI_SCRIPT_BACKEND_LOGIC_ROWS_H
#define TESSEL_GUROBI_SCRIPT_BACKEND_LOGIC_ROWS_H

#include <optional>
#include <string>
#include <utility>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/script_text.h"

namespace tessel::gurobi {

inline std::string number_text(double d) { return plain_text(Value(d)); }

// The big-M of a row that carries the margin EPS: a relaxed row must still hold at the far end of
// the difference's interval, so a derived M is widened by the margin (the default is a guess
// either way and stays as it is).
inline std::string margin_big_m(const std::optional<double>& derived, double fallback) {
  return number_text(derived ? *derived + EPS : fallback);
}

// The two rows under which a binary at 0 means "not equal": with the side binary z the difference
// is at most -gap (z = 0) or at least gap (z = 1); the binary at 1 relaxes both. The gap is the
// strict step of the difference (1 between whole-valued sides, else the margin), and the big-M
// must cover the difference widened by it. The caller first declares z
// (GurobiCodeGenerator::kSideBinary) on a line of its own.
inline std::pair<std::string, std::string> not_equal_rows(const std::string& diff, const std::string& binary,
                                                          const std::string& big_m, const std::string& gap) {
  const std::string& z = GurobiCodeGenerator::kSideBinary;
  return {diff + " <= -" + gap + " + " + big_m + " * (" + binary + " + " + z + ")",
          diff + " >= " + gap + " - " + big_m + " * (1 - " + z + " + " + binary + ")"};
}

inline std::string side_binary_line() {
  const std::string& z = GurobiCodeGenerator::kSideBinary;
  return z + " = model.addVar(vtype=GRB.BINARY, name='" + z + "')";
}

}  // namespace tessel::gurobi

#endif
