// Pieces of rows shared by the reification, binding and implication lowerings.
#ifndef TESSEL_GUROBI_SCRIPT_BACKEND_LOGIC_ROWS_H
#define TESSEL_GUROBI_SCRIPT_BACKEND_LOGIC_ROWS_H

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/script_text.h"

namespace tessel::gurobi {

inline std::string number_text(double d) { return plain_text(Value(d)); }

// The two rows under which a binary at 0 means "not equal": with the side binary z the difference
// is at most -gap (z = 0) or at least gap (z = 1); the binary at 1 relaxes both. The gap is the
// strict step of the difference (1 between whole-valued sides, else the margin), and the big-M
// must cover the difference widened by it. The caller first declares z
// (GurobiCodeGenerator::kSideBinary) on a line of its own.
inline std::pair<std::string, std::string> not_equal_rows(const std::string& diff, const std::string& binary,
                                                          const std::string& big_m, const std::string& gap_below,
                                                          const std::string& gap_above) {
  const std::string& z = GurobiCodeGenerator::kSideBinary;
  return {diff + " <= -" + gap_below + " + " + big_m + " * (" + binary + " + " + z + ")",
          diff + " >= " + gap_above + " - " + big_m + " * (1 - " + z + " + " + binary + ")"};
}

// The side of "left op right" whose gap a reifying flag keeps: the false side of ">=" and "<=",
// the true side of ">" and "<", both of "==" and "!=".
inline int flag_gap_side(const std::string& op) {
  return op == ">" || op == "<=" ? 1 : op == "<" || op == ">=" ? -1 : 0;
}

inline std::string side_binary_line() {
  const std::string& z = GurobiCodeGenerator::kSideBinary;
  return z + " = model.addVar(vtype=GRB.BINARY, name='" + z + "')";
}

// Where no big-M can be sized (a side without a finite bound), a binary is tied to a comparison by
// indicator constraints, which the solver keeps exact however large the sides become.
inline std::string indicator_line(const std::string& binary, int value, const std::string& cond,
                                  const std::string& name) {
  return "model.addGenConstrIndicator(" + binary + ", " + std::to_string(value) + ", " + cond + ", name=" + name + ")";
}

// The indicator rows under which `binary` at `holds` means `diff op 0` (op one of >= > <= < ==)
// and at the other value its negation: a strict side keeps `step` below 0 and `step_above` above,
// an equality the tolerance `tol`. "Not equal" is one of two side binaries, below or above. `name(tag)` names a row.
inline std::vector<std::string> reify_indicator_lines(const std::string& binary, int holds, const std::string& op,
                                                      const std::string& diff, const std::string& step,
                                                      const std::string& step_above,
                                                      const std::string& tol, const std::string& tag,
                                                      const std::function<std::string(const std::string&)>& name) {
  const int fails = 1 - holds;
  auto ind = [&](int v, const std::string& cond, const std::string& t) {
    return indicator_line(binary, v, diff + " " + cond, name(tag + t));
  };
  if (op == ">=") return {ind(holds, ">= 0", "ge_on_"), ind(fails, "<= -" + step, "ge_off_")};
  if (op == ">") return {ind(holds, ">= " + step_above, "gt_on_"), ind(fails, "<= 0", "gt_off_")};
  if (op == "<=") return {ind(holds, "<= 0", "le_on_"), ind(fails, ">= " + step_above, "le_off_")};
  if (op == "<") return {ind(holds, "<= -" + step, "lt_on_"), ind(fails, ">= 0", "lt_off_")};
  const std::string& z = GurobiCodeGenerator::kSideBinary;
  const std::string below = z + "_below", above = z + "_above";
  const std::string equal = holds ? binary : "(1 - " + binary + ")";
  return {ind(holds, "<= " + tol, "eq_on1_"),
          ind(holds, ">= -" + tol, "eq_on2_"),
          below + " = model.addVar(vtype=GRB.BINARY, name='" + below + "')",
          above + " = model.addVar(vtype=GRB.BINARY, name='" + above + "')",
          "model.addConstr(" + below + " + " + above + " + " + equal + " == 1, name=" + name(tag + "eq_side_") + ")",
          indicator_line(below, 1, diff + " <= -" + step, name(tag + "eq_below_")),
          indicator_line(above, 1, diff + " >= " + step_above, name(tag + "eq_above_"))};
}

}  // namespace tessel::gurobi

#endif
