// Implications, reified comparisons and their big-M bounds in the gurobipy script: the rows of
// every form pinned line by line, the bounds behind each big-M, the refusals, the stand-in's
// lowering of indicator constraints, and every script through Python's compile(). The solved
// models live in tests/fixtures/gurobi_logical (see gurobi_differential_test).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_core/opl_parser.h"
#include "tessel/testing/test_support.h"
#include "tests/gurobi_test_support.h"

namespace {

using tessel::Value;
using tessel::gurobi::GurobiCodeGenerator;
using tessel::testing_support::error_of;
using tessel::testing_support::split_lines;

// The form tests compare this section as one string, so an extra, missing, renamed or reordered
// row fails them as surely as a wrong one.
std::string constraints_of(const std::string& s) { return script_section(s, "# Constraints", ""); }
// Takes in the binaries and rows that comparisons in the objective need, since the script writes
// those after model.update() and ahead of setObjective. Blank lines count: the expected text in
// ComparisonsAsTerms starts with one newline and ends with two.
std::string objective_block_of(const std::string& s) { return script_section(s, "model.update()", "# Constraints"); }

const char* const kDecls =
    "dvar float x; dvar float y; dvar float z; dvar boolean b; dvar boolean c; dvar boolean d[1..2];\n"
    "minimize x;\nsubject to {\n";

// One body and the exact rows it must produce; the first field labels a failure through
// SCOPED_TRACE.
struct Case {
  const char* what;
  const char* body;      // constraints after kDecls
  const char* expected;  // the constraint section
};

// Constraints are numbered from c0 in body order, and row names carry that number. A big-M is the
// farthest the bounded difference can get from zero: with y in [0, 110], y - 10 lies in [-10,
// 100], so M is 100.0 and a flag of 0 leaves just y <= 110. A row with a strict margin adds it to
// M: x - 2 in [-2, 2] gives 2.0, and 2.00001 with the margin 1e-05.
const Case kImplications[] = {
    {"consequent sets a binary: contrapositive indicators, strict and not",
     "x > 5 => b == true; x >= 5 => b == 1; x >= y => b == 1;",
     "model.addGenConstrIndicator(b, 0, x <= 5, name='c0_indicator_contra')\n"
     "model.addGenConstrIndicator(b, 0, x <= 4.99999, name='c1_indicator_contra_ge')\n"
     "implication_flag_c2 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c2')  # 1 if antecedent true\n"
     "model.addGenConstrIndicator(implication_flag_c2, 1, (x - y) >= -1e-05, name='c2_ant_ge_ind1')\n"
     "model.addGenConstrIndicator(implication_flag_c2, 0, (x - y) <= -1e-05, name='c2_ant_ge_ind0')\n"
     "model.addConstr(b - 1 <= 1e-06 + 1.0 * (1 - implication_flag_c2), name='c2_cons_eq1')\n"
     "model.addConstr(1 - b <= 1e-06 + 1.0 * (1 - implication_flag_c2), name='c2_cons_eq2')\n"
     "model.addConstr(b - 1 >= -1e-06 - 1.0 * (1 - implication_flag_c2), name='c2_cons_eq3')\n"
     "model.addConstr(1 - b >= -1e-06 - 1.0 * (1 - implication_flag_c2), name='c2_cons_eq4')\n"},
    {"boolean antecedent: one indicator, a strict consequent with its margin",
     "b == 1 => x <= 4; b == 0 => x >= 1; d[2] == true => x == 2; b == false => x > 3; b >= 1 => y < 2;\n"
     "c <= 0 => x + y >= 1; b >= 0 => x <= 1;",
     "model.addGenConstrIndicator(b, 1, x <= 4, name='c0_indicator')\n"
     "model.addGenConstrIndicator(b, 0, x >= 1, name='c1_indicator')\n"
     "model.addGenConstrIndicator(d[2], 1, x == 2, name='c2_indicator')\n"
     "model.addGenConstrIndicator(b, 0, x - 3 >= 1e-05, name='c3_indicator')\n"
     "model.addGenConstrIndicator(b, 1, y - 2 <= -1e-05, name='c4_indicator')\n"
     "model.addGenConstrIndicator(c, 0, (x + y) >= 1, name='c5_indicator')\n"
     "implication_flag_c6 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c6')  # 1 if antecedent true\n"
     "model.addGenConstrIndicator(implication_flag_c6, 1, (b - 0) >= -1e-05, name='c6_ant_ge_ind1')\n"
     "model.addGenConstrIndicator(implication_flag_c6, 0, (b - 0) <= -1, name='c6_ant_ge_ind0')\n"
     "model.addGenConstrIndicator(implication_flag_c6, 1, x - 1 <= 0, name='c6_cons_le_ind')\n"},
    {"flag lowering with a big-M from collected bounds", "y <= 110; y >= 0; x >= 5 => y <= 10;",
     "model.addConstr(y <= 110, name='c0')\n"
     "model.addConstr(y >= 0, name='c1')\n"
     "implication_flag_c2 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c2')  # 1 if antecedent true\n"
     "model.addGenConstrIndicator(implication_flag_c2, 1, (x - 5) >= -1e-05, name='c2_ant_ge_ind1')\n"
     "model.addGenConstrIndicator(implication_flag_c2, 0, (x - 5) <= -1e-05, name='c2_ant_ge_ind0')\n"
     "model.addConstr(y - 10 <= 100.0 * (1 - implication_flag_c2), name='c2_cons_le')\n"},
    {"flag lowering: every antecedent and consequent operator; an equality forces the flag both ways",
     "x <= 4; x >= 0; y <= 3; y >= -3; x == 2 => y >= 1; x > 1 => y == 0; x < 3 => y > 1; x <= 3 => y < 1;",
     "model.addConstr(x <= 4, name='c0')\n"
     "model.addConstr(x >= 0, name='c1')\n"
     "model.addConstr(y <= 3, name='c2')\n"
     "model.addConstr(y >= -3, name='c3')\n"
     "implication_flag_c4 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c4')  # 1 if antecedent true\n"
     "model.addConstr((x - 2) <= 1e-06 + 2.0 * (1 - implication_flag_c4), name='c4_ant_eq1')\n"
     "model.addConstr(-(x - 2) <= 1e-06 + 2.0 * (1 - implication_flag_c4), name='c4_ant_eq2')\n"
     "model.addConstr((x - 2) >= -1e-06 - 2.0 * (1 - implication_flag_c4), name='c4_ant_eq3')\n"
     "model.addConstr(-(x - 2) >= -1e-06 - 2.0 * (1 - implication_flag_c4), name='c4_ant_eq4')\n"
     "_cmp_side = model.addVar(vtype=GRB.BINARY, name='_cmp_side')\n"
     "model.addConstr((x - 2) <= -1e-05 + 2.00001 * (implication_flag_c4 + _cmp_side), name='c4_ant_eq5')\n"
     "model.addConstr((x - 2) >= 1e-05 - 2.00001 * (1 - _cmp_side + implication_flag_c4), name='c4_ant_eq6')\n"
     "model.addConstr(y - 1 >= -4.0 * (1 - implication_flag_c4), name='c4_cons_ge')\n"
     "implication_flag_c5 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c5')  # 1 if antecedent true\n"
     "model.addGenConstrIndicator(implication_flag_c5, 1, (x - 1) >= 1e-05, name='c5_ant_gt_ind1')\n"
     "model.addGenConstrIndicator(implication_flag_c5, 0, (x - 1) <= 0.0, name='c5_ant_gt_ind0')\n"
     "model.addConstr(y - 0 <= 1e-06 + 3.0 * (1 - implication_flag_c5), name='c5_cons_eq1')\n"
     "model.addConstr(0 - y <= 1e-06 + 3.0 * (1 - implication_flag_c5), name='c5_cons_eq2')\n"
     "model.addConstr(y - 0 >= -1e-06 - 3.0 * (1 - implication_flag_c5), name='c5_cons_eq3')\n"
     "model.addConstr(0 - y >= -1e-06 - 3.0 * (1 - implication_flag_c5), name='c5_cons_eq4')\n"
     "implication_flag_c6 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c6')  # 1 if antecedent true\n"
     "model.addGenConstrIndicator(implication_flag_c6, 1, (x - 3) <= -1e-05, name='c6_ant_lt_ind1')\n"
     "model.addGenConstrIndicator(implication_flag_c6, 0, (x - 3) >= 0.0, name='c6_ant_lt_ind0')\n"
     "model.addConstr(y - 1 >= 1e-05 - 4.00001 * (1 - implication_flag_c6), name='c6_cons_gt')\n"
     "implication_flag_c7 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c7')  # 1 if antecedent true\n"
     "model.addGenConstrIndicator(implication_flag_c7, 1, (x - 3) <= 1e-05, name='c7_ant_le_ind1')\n"
     "model.addGenConstrIndicator(implication_flag_c7, 0, (x - 3) >= 1e-05, name='c7_ant_le_ind0')\n"
     "model.addConstr(y - 1 <= -1e-05 + 4.00001 * (1 - implication_flag_c7), name='c7_cons_lt')\n"},
    {"inside a loop and under labels",
     "lbl: x >= 1 => y <= 2;\nforall(i in 1..2) row: x >= i => y <= i;",
     "implication_flag_c0 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c0')  # 1 if antecedent true\n"
     "model.addGenConstrIndicator(implication_flag_c0, 1, (x - 1) >= -1e-05, name=('lbl' + '_ant_ge_ind1'))\n"
     "model.addGenConstrIndicator(implication_flag_c0, 0, (x - 1) <= -1e-05, name=('lbl' + '_ant_ge_ind0'))\n"
     "model.addGenConstrIndicator(implication_flag_c0, 1, y - 2 <= 0, name=('lbl' + '_cons_le_ind'))\n"
     "for i in range(1, 2 + 1):\n"
     "    implication_flag_c1_i = model.addVar(vtype=GRB.BINARY, name='implication_flag_c1_i')  # 1 if antecedent "
     "true\n"
     "    model.addGenConstrIndicator(implication_flag_c1_i, 1, (x - i) >= -1e-05, name=(('row' + '[' + "
     "','.join(str(v) for v in [i]) + ']') + '_ant_ge_ind1'))\n"
     "    model.addGenConstrIndicator(implication_flag_c1_i, 0, (x - i) <= -1e-05, name=(('row' + '[' + "
     "','.join(str(v) for v in [i]) + ']') + '_ant_ge_ind0'))\n"
     "    model.addGenConstrIndicator(implication_flag_c1_i, 1, y - i <= 0, name=(('row' + '[' + ','.join(str(v) "
     "for v in [i]) + ']') + '_cons_le_ind'))\n"},
    {"composite sides: operands first, numbered across implications",
     "x <= 10; x >= 0; (x >= 2 && !(y <= 3)) => z <= 1; (b || false) => x > 2;",
     "model.addConstr(x <= 10, name='c0')\n"
     "model.addConstr(x >= 0, name='c1')\n"
     "cmp_b1_c2 = model.addVar(vtype=GRB.BINARY, name='cmp_b1_c2')\n"
     "model.addConstr(x - 2 >= -8.0 * (1 - cmp_b1_c2), name='c2_aux_ge_cmp_b1_c2')\n"
     "model.addConstr(x - 2 <= -1e-05 + 8.00001 * cmp_b1_c2, name='c2_aux_ge_relax_cmp_b1_c2')\n"
     "cmp_b2_c2 = model.addVar(vtype=GRB.BINARY, name='cmp_b2_c2')\n"
     "model.addGenConstrIndicator(cmp_b2_c2, 1, y - 3 <= 0, name='c2_aux_le_on_cmp_b2_c2')\n"
     "model.addGenConstrIndicator(cmp_b2_c2, 0, y - 3 >= 1e-05, name='c2_aux_le_off_cmp_b2_c2')\n"
     "not_b3_c2 = model.addVar(vtype=GRB.BINARY, name='not_b3_c2')\n"
     "model.addConstr(not_b3_c2 + cmp_b2_c2 == 1, name='c2_notlink_not_b3_c2' )\n"
     "and_b4_c2 = model.addVar(vtype=GRB.BINARY, name='and_b4_c2')\n"
     "model.addConstr(and_b4_c2 <= cmp_b1_c2, name='c2_and1_and_b4_c2' )\n"
     "model.addConstr(and_b4_c2 <= not_b3_c2, name='c2_and2_and_b4_c2' )\n"
     "model.addConstr(and_b4_c2 >= cmp_b1_c2 + not_b3_c2 - 1, name='c2_and3_and_b4_c2' )\n"
     "cmp_b5_c2 = model.addVar(vtype=GRB.BINARY, name='cmp_b5_c2')\n"
     "model.addGenConstrIndicator(cmp_b5_c2, 1, z - 1 <= 0, name='c2_aux_le_on_cmp_b5_c2')\n"
     "model.addGenConstrIndicator(cmp_b5_c2, 0, z - 1 >= 1e-05, name='c2_aux_le_off_cmp_b5_c2')\n"
     "model.addConstr(and_b4_c2 <= cmp_b5_c2, name='c2_impl_bin')\n"
     "lit_b6_c3 = model.addVar(vtype=GRB.BINARY, name='lit_b6_c3')\n"
     "model.addConstr(lit_b6_c3 == 0, name='c3_lit_lit_b6_c3' )\n"
     "or_b7_c3 = model.addVar(vtype=GRB.BINARY, name='or_b7_c3')\n"
     "model.addConstr(or_b7_c3 >= b, name='c3_or1_or_b7_c3' )\n"
     "model.addConstr(or_b7_c3 >= lit_b6_c3, name='c3_or2_or_b7_c3' )\n"
     "model.addConstr(or_b7_c3 <= b + lit_b6_c3, name='c3_or3_or_b7_c3' )\n"
     "cmp_b8_c3 = model.addVar(vtype=GRB.BINARY, name='cmp_b8_c3')\n"
     "model.addConstr(x - 2 >= 1e-05 - 8.00001 * (1 - cmp_b8_c3), name='c3_aux_gt_cmp_b8_c3')\n"
     "model.addConstr(x - 2 <= 8.0 * cmp_b8_c3, name='c3_aux_gt_relax_cmp_b8_c3')\n"
     "model.addConstr(or_b7_c3 <= cmp_b8_c3, name='c3_impl_bin')\n"},
    {"the remaining comparison bindings: strict below and equality",
     "x <= 10; x >= 0; !b => (x < 4 || z == 1);",
     "model.addConstr(x <= 10, name='c0')\n"
     "model.addConstr(x >= 0, name='c1')\n"
     "not_b1_c2 = model.addVar(vtype=GRB.BINARY, name='not_b1_c2')\n"
     "model.addConstr(not_b1_c2 + b == 1, name='c2_notlink_not_b1_c2' )\n"
     "cmp_b2_c2 = model.addVar(vtype=GRB.BINARY, name='cmp_b2_c2')\n"
     "model.addConstr(x - 4 <= -1e-05 + 6.00001 * (1 - cmp_b2_c2), name='c2_aux_lt_cmp_b2_c2')\n"
     "model.addConstr(x - 4 >= 0 - 6.0 * cmp_b2_c2, name='c2_aux_lt_relax_cmp_b2_c2')\n"
     "cmp_b3_c2 = model.addVar(vtype=GRB.BINARY, name='cmp_b3_c2')\n"
     "model.addGenConstrIndicator(cmp_b3_c2, 1, z - 1 <= 0, name='c2_aux_eq_on1_cmp_b3_c2')\n"
     "model.addGenConstrIndicator(cmp_b3_c2, 1, z - 1 >= -0, name='c2_aux_eq_on2_cmp_b3_c2')\n"
     "_cmp_side_below = model.addVar(vtype=GRB.BINARY, name='_cmp_side_below')\n"
     "_cmp_side_above = model.addVar(vtype=GRB.BINARY, name='_cmp_side_above')\n"
     "model.addConstr(_cmp_side_below + _cmp_side_above + cmp_b3_c2 == 1, name='c2_aux_eq_side_cmp_b3_c2')\n"
     "model.addGenConstrIndicator(_cmp_side_below, 1, z - 1 <= -1e-05, name='c2_aux_eq_below_cmp_b3_c2')\n"
     "model.addGenConstrIndicator(_cmp_side_above, 1, z - 1 >= 1e-05, name='c2_aux_eq_above_cmp_b3_c2')\n"
     "or_b4_c2 = model.addVar(vtype=GRB.BINARY, name='or_b4_c2')\n"
     "model.addConstr(or_b4_c2 >= cmp_b2_c2, name='c2_or1_or_b4_c2' )\n"
     "model.addConstr(or_b4_c2 >= cmp_b3_c2, name='c2_or2_or_b4_c2' )\n"
     "model.addConstr(or_b4_c2 <= cmp_b2_c2 + cmp_b3_c2, name='c2_or3_or_b4_c2' )\n"
     "model.addConstr(not_b1_c2 <= or_b4_c2, name='c2_impl_bin')\n"},
    {"logical expressions stated as constraints", "x >= 1 || !b; (b && c) == false;",
     "cmp_b1_c0 = model.addVar(vtype=GRB.BINARY, name='cmp_b1_c0')\n"
     "model.addGenConstrIndicator(cmp_b1_c0, 1, x - 1 >= 0, name='c0_aux_ge_on_cmp_b1_c0')\n"
     "model.addGenConstrIndicator(cmp_b1_c0, 0, x - 1 <= -1e-05, name='c0_aux_ge_off_cmp_b1_c0')\n"
     "not_b2_c0 = model.addVar(vtype=GRB.BINARY, name='not_b2_c0')\n"
     "model.addConstr(not_b2_c0 + b == 1, name='c0_notlink_not_b2_c0' )\n"
     "or_b3_c0 = model.addVar(vtype=GRB.BINARY, name='or_b3_c0')\n"
     "model.addConstr(or_b3_c0 >= cmp_b1_c0, name='c0_or1_or_b3_c0' )\n"
     "model.addConstr(or_b3_c0 >= not_b2_c0, name='c0_or2_or_b3_c0' )\n"
     "model.addConstr(or_b3_c0 <= cmp_b1_c0 + not_b2_c0, name='c0_or3_or_b3_c0' )\n"
     "model.addConstr(or_b3_c0 == 1, name='c0')\n"
     "and_b4_c1 = model.addVar(vtype=GRB.BINARY, name='and_b4_c1')\n"
     "model.addConstr(and_b4_c1 <= b, name='c1_and1_and_b4_c1' )\n"
     "model.addConstr(and_b4_c1 <= c, name='c1_and2_and_b4_c1' )\n"
     "model.addConstr(and_b4_c1 >= b + c - 1, name='c1_and3_and_b4_c1' )\n"
     "model.addConstr(and_b4_c1 == 0, name='c1')\n"},
};

// Where the consequent sets a binary and the antecedent compares with a constant, no flag is
// expected, since the contrapositive says the same with b itself. For x > 5 => b == true, b at 0
// forces x <= 5; for x >= 5 the strict opposite needs the margin, so b at 0 forces x <= 4.99999,
// which is 5 - 1e-05.
TEST(GurobiLogic, ImplicationForms) {
  for (const Case& c : kImplications) {
    SCOPED_TRACE(c.what);
    std::string script;
    // A generator error is recorded as a failure of this one form, so the loop still checks the
    // forms after it.
    try {
      script = generate(std::string(kDecls) + c.body + "\n}");
    } catch (const tessel::PyError& e) {
      ADD_FAILURE() << e.str();
      continue;
    }
    // The full script is printed on a mismatch, because the cause may lie in the declarations
    // above the constraint section.
    EXPECT_EQ(constraints_of(script), c.expected) << script;
  }
}

// The counter numbers the binaries of composite sides (cmp_b1, and_b2 and so on) and has to grow
// for as long as the generator lives; two binaries with one number under the same constraint would
// share a name.
TEST(GurobiLogic, AuxiliaryCounterRunsOverTheGeneratorAndStaysAtZeroForIndicators) {
  // This form becomes a single contrapositive indicator on b, so it asks for no numbered binary
  // and leaves the counter at 0.
  GurobiCodeGenerator indicator_only(parse_model(std::string(kDecls) + "x >= 5 => b == 1;\n}"), Value::dict());
  indicator_only.generate_code();
  EXPECT_EQ(indicator_only._bool_aux_counter, 0);
  GurobiCodeGenerator g(parse_model(std::string(kDecls) + "(b && c) => x <= 1;\n}"), Value::dict());
  g.generate_code();
  EXPECT_EQ(g._bool_aux_counter, 2);  // and on the left (b and c stand for themselves), cmp on the right
  // A second run of the same generator goes on from there.
  g.gurobi_code_lines.clear();
  // The constraint index starts again at c0 while the binary counter goes on from 2, so the
  // conjunction that was and_b1_c0 in the first run is and_b3_c0 in this one.
  const std::string again = g.generate_code();
  EXPECT_NE(again.find("and_b3_c0 = model.addVar(vtype=GRB.BINARY, name='and_b3_c0')"), std::string::npos);
}

// Pairs bodies that must be refused with close neighbours that must pass, so a refusal that grows
// too wide fails here as well. The expected text is the complete message, including its line
// number.
TEST(GurobiLogic, RefusalsNameTheirCause) {
  const struct {
    const char* body;
    const char* error;
    const char* last_line;  // the last line written before the error, or nullptr
    // Text put here moves the body down, so a case that uses it would report a later line than 4.
    // The cases that do so expect no error, and the number does not matter to them.
    const char* names = "";  // declarations before the common ones
  } cases[] = {
      {"x != 3 => y <= 2;",
       "Semantic Error (Line 4): Unsupported antecedent operator in implication: != Hint: rewrite this construct "
       "using the supported Tessel subset implemented by this compiler.",
       "implication_flag_c0 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c0')  # 1 if antecedent true"},
      // A consequent "!=" is a binary of its own, which the antecedent's may not exceed.
      {"x >= 3 => y != 2;", "<no error>", nullptr},
      // A model name that the lowering would take for its own variable is written under another.
      {"x >= 1 => y <= implication_flag_c0;", "<no error>", nullptr, "float implication_flag_c0 = 1;\n"},
      {"(b || c) => y <= cmp_b1_c0;", "<no error>", nullptr, "float cmp_b1_c0 = 2;\n"},
      // A bare boolean antecedent is no comparison; its form b == 1 is (and !b goes through the binaries).
      {"(b) => (x <= 1);", "Semantic Error (Line 4): Implication constraints must be between constraints or binops.",
       nullptr},
      {"b == 1 => x <= 1;", "<no error>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The generator is kept as an object because its lines are still read after generate_code()
    // has thrown.
    GurobiCodeGenerator g(parse_model(std::string(c.names) + kDecls + c.body + "\n}"), Value::dict());
    // The value "<no error>" stands for a run that did not throw, so accepted and refused bodies
    // share one check.
    EXPECT_EQ(error_of([&] { g.generate_code(); }), c.error);
    if (c.last_line) {
      // Lines are appended as the lowering proceeds, with no rollback on an error. For x != 3 => y
      // <= 2 the flag variable is already written when the operator of the antecedent is refused,
      // so its declaration is the last line.
      EXPECT_EQ(g.gurobi_code_lines.back(), c.last_line);
    }
  }
}

// Names of the form the lowerings give their variables are written under names of their own
// wherever the model uses them; names that only look alike stay as they are.
TEST(GurobiLogic, GeneratedNameFormsAreReservedForTheScript) {
  const struct {
    const char* name;
    // The reserved forms need a known prefix, then digits, then an underscore and a suffix where
    // the prefix is of the _b kind. So cmp_b1_c0 is reserved, while cmp_b_c0 lacks the digits,
    // cmp_b1 lacks the suffix, cmp_bx_c0 has a letter for the number, and xor_b1_c0 has a prefix
    // outside the set.
    bool reserved;
  } cases[] = {
      {"cmp_b1_c0", true},         {"not_b12_lbl", true},   {"and_b3_x", true},     {"or_b7_c2", true},
      {"lit_b1_c0", true},         {"implication_flag_c9", true}, {"neq_flag_c1", true}, {"cmp_aux_1_i", true},
      {"_cmp_sum_list_1", true},   {"cmp_b_c0", false},     {"cmp_b1", false},      {"cmp_bx_c0", false},
      {"xor_b1_c0", false},         {"nor_b1_c0", false},    {"implication", false}, {"flag_c0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is declared as data, so the script has to assign it on a line of its own, and that
    // line shows which spelling was written. Its use in the constraint makes the generator resolve
    // the name there too.
    const std::string model = std::string("float ") + c.name + " = 1;\ndvar float+ x;\nminimize x;\nsubject to { x >= " +
                              c.name + "; }";
    // Stays empty if generation throws, in which case the search below fails too and both messages
    // appear for the case.
    std::string script;
    EXPECT_EQ(error_of([&] { script = generate(model); }), "<no error>");
    // A reserved name is wrapped on both ends: cmp_b1_c0 becomes _m_cmp_b1_c0_, which no longer
    // has the form of a generated name.
    const std::string written = c.reserved ? "_m_" + std::string(c.name) + "_" : std::string(c.name);
    // The newlines on both sides tie the match to a whole line, so a longer name that ends in the
    // same letters cannot satisfy it.
    EXPECT_NE(script.find("\n" + written + " = 1\n"), std::string::npos) << script;
  }
}

// Implication nodes of shapes the parser does not write, built by hand.
TEST(GurobiLogic, SidesOfOtherShapesAreRefused) {
  // A valid implication supplies the surrounding tree, including the line number that the messages
  // quote; the cases then replace its two sides only.
  Value ast = parse_model(std::string(kDecls) + "x >= 1 => y <= 2;\n}");
  // A reference into the tree, not a separate node: each set() below changes the model that the
  // next generator receives. It is valid only as long as the constraint list is not resized.
  Value& impl = ast.at("constraints").mutable_items()[0];
  const Value name_b = Value::dict({{"type", "name"}, {"value", "b"}});
  // Taken before the loop, because the first case already overwrites the antecedent it comes from.
  const Value cmp = impl.at("antecedent");
  const struct {
    // The first two antecedents are neither plain comparisons nor composite expressions and are
    // stopped at the implication, with a line number. The last two are composite, so they reach
    // the code that makes binaries and fail there on an operand that is no truth value: x is a
    // float variable, 1 is a number. That message carries no line.
    Value antecedent, consequent;
    const char* error;
  } cases[] = {
      {name_b, cmp, "Semantic Error (Line 4): Implication constraints must be between constraints or binops."},
      {Value::dict({{"type", "parenthesized_expression"}, {"expression", cmp}}), cmp,
       "Semantic Error (Line 4): Implication constraints must be between constraints or binops."},
      {Value::dict({{"type", "not"}, {"value", Value::dict({{"type", "name"}, {"value", "x"}})}}), cmp,
       "Unsupported boolean expression type for auxiliary binary: name"},
      {Value::dict({{"type", "and"}, {"left", cmp}, {"right", Value::dict({{"type", "number"}, {"value", 1}})}}), cmp,
       "Unsupported boolean expression type for auxiliary binary: number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Both sides are set for every case, so nothing is left over from the case before.
    impl.set("antecedent", c.antecedent);
    impl.set("consequent", c.consequent);
    // A new generator for each case, since an aborted run leaves its lines and counters behind.
    GurobiCodeGenerator g(ast, Value::dict());
    EXPECT_EQ(error_of([&] { g.generate_code(); }), c.error);
  }
}

// Parentheses around a composite side are looked through at any depth tried here, whereas
// parentheses around a plain comparison are not. The two halves of the test pin that difference.
TEST(GurobiLogic, CompositeSidesSeenThroughParentheses) {
  Value ast = parse_model(std::string(kDecls) + "(x >= 1 || y >= 1) => z <= 2;\n}");
  Value& impl = ast.at("constraints").mutable_items()[0];
  auto paren = [](const Value& v) { return Value::dict({{"type", "parenthesized_expression"}, {"expression", v}}); };
  // Both sides are read out before the antecedent is replaced; the consequent serves again below
  // as the comparison to be wrapped.
  const Value disj = impl.at("antecedent"), cmp = impl.at("consequent");
  impl.set("antecedent", paren(paren(disj)));
  const std::string script = GurobiCodeGenerator(ast, Value::dict()).generate_code();
  // This script comes straight from the generator class, so it is handed over by hand for the
  // compile check at the end of the file.
  all_scripts().push_back(script);
  // The numbers show the order of work: the two comparisons take 1 and 2, the disjunction 3, and
  // the consequent 4. The last row then links the sides, since or <= cmp forbids a true antecedent
  // with a false consequent.
  EXPECT_TRUE(constraints_of(script).ends_with("model.addConstr(or_b3_c0 <= cmp_b4_c0, name='c0_impl_bin')\n"))
      << script;
  // A comparison in parentheses is no composite side, and no comparison side either.
  impl.set("antecedent", paren(cmp));
  EXPECT_EQ(error_of([&] { GurobiCodeGenerator(ast, Value::dict()).generate_code(); }),
            "Semantic Error (Line 4): Implication constraints must be between constraints or binops.");
}

// A row without decision variables: decided while the script is written when its sides are
// known numbers (true: nothing, false: one row no point meets), else a row without columns.
TEST(GurobiLogic, RowsOverDataAloneAreDecided) {
  const struct {
    // With n = 3, the first body holds throughout (3 >= 2, 3 != 4, 6 < 7 and a true implication)
    // and writes nothing. A false row becomes an empty sum >= 1, that is 0 >= 1, which makes the
    // model infeasible instead of dropping the row. Inside a forall the difference is left to the
    // script: r[1] = 1 gives -1 >= 0, which fails, and r[2] = 2 gives 0 >= 0, which holds.
    const char* rows;
    const char* expected;
  } cases[] = {
      {"n >= 2; n != 4; 2 * n < 7; (n >= 1 => n <= 5) == true;", ""},
      {"n >= 5;", "model.addConstr(gp.quicksum([]) >= 1, name='c0')\n"},
      {"n != 3;", "model.addConstr(gp.quicksum([]) >= 1, name='c0')\n"},
      {"forall(i in 1..2) r[i] >= 2;",
       "for i in range(1, 2 + 1):\n    model.addConstr(gp.quicksum([(r[((i) - 1)]) - (2)]) >= 0, name='c0_i')\n"},
      {"forall(i in 1..2) i < n;",
       "for i in range(1, 2 + 1):\n    model.addConstr(gp.quicksum([(i) - (n)]) <= -1, name='c0_i')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    const std::string script =
        generate(std::string("int n = 3; int r[1..2] = [1, 2]; dvar float+ x;\nminimize x;\nsubject to {\n") + c.rows +
                 "\n}");
    // In the loop case i < n the row reads i - n <= -1: both sides are whole numbers, so
    // strictness is a step of 1 and not the small margin used for floats.
    EXPECT_EQ(constraints_of(script), c.expected);
  }
}

TEST(GurobiLogic, LogicalExpressionComparedWithATruthValue) {
  // (x >= 1 && y >= 1) == false is the negation of the conjunction; == true is the conjunction.
  Value ast = parse_model(std::string(kDecls) + "(x >= 1 && y >= 1) => z <= 2;\n}");
  // Points into the tree, so replacing the antecedent below changes the model each new generator
  // reads.
  Value& impl = ast.at("constraints").mutable_items()[0];
  // Fetched once before the loop; after the first pass the antecedent is the wrapping constraint
  // and no longer the bare conjunction.
  const Value conj = impl.at("antecedent");
  for (bool truth : {true, false}) {
    // The comparison is built by hand so that its left side is a logical expression and its right
    // side a truth value.
    impl.set("antecedent",
             Value::dict({{"type", "constraint"}, {"op", "=="}, {"left", conj},
                          {"right", Value::dict({{"type", "boolean_literal"}, {"value", truth}})}}));
    const std::string script = GurobiCodeGenerator(ast, Value::dict()).generate_code();
    all_scripts().push_back(script);
    const std::string rows = constraints_of(script);
    SCOPED_TRACE(rows);
    if (truth) {
      EXPECT_NE(rows.find("model.addConstr(and_b3_c0 <= cmp_b4_c0, name='c0_impl_bin')"), std::string::npos);
      // Comparing with true must add no negation: the conjunction, numbered 3 after its two
      // comparisons, is linked to the consequent directly.
      EXPECT_EQ(rows.find("not_b"), std::string::npos);
    } else {
      // Comparing with false adds one binary with not + and == 1. It takes number 4, which moves
      // the comparison of the consequent from cmp_b4 to cmp_b5.
      EXPECT_NE(rows.find("model.addConstr(not_b4_c0 + and_b3_c0 == 1, name='c0_notlink_not_b4_c0' )"),
                std::string::npos);
      EXPECT_NE(rows.find("model.addConstr(not_b4_c0 <= cmp_b5_c0, name='c0_impl_bin')"), std::string::npos);
    }
  }
  // A comparison node without a right side matches neither truth value, so it has to end in an
  // error and not pass as one of them.
  impl.set("antecedent", Value::dict({{"type", "constraint"}, {"op", "=="}, {"left", conj}}));
  EXPECT_NE(error_of([&] { GurobiCodeGenerator(ast, Value::dict()).generate_code(); })
                .find("Unsupported boolean expression type for auxiliary binary"),
            std::string::npos);
}

// ---- reification rows

TEST(GurobiLogic, ReificationRowsOfEachOperator) {
  // The model has no constraints, so the bounds used here come from the declared type alone: p is
  // boolean and lies in [0, 1].
  GurobiCodeGenerator g(parse_model("dvar boolean p; dvar boolean q; minimize 0;"), Value::dict());
  const Value p = Value::dict({{"type", "name"}, {"value", "p"}});
  const Value three = Value::dict({{"type", "number"}, {"value", 3}});
  // p - 3 lies in [-3, -2]: M = 3.0, and the rows with a margin take 3.00001.
  const struct {
    const char* op;
    // Both operands are whole numbers, so the strict side keeps a distance of 1 and its row takes
    // M + 1 = 4.0. For ">" with a = 0, the first row reads p - 3 >= 1 - 4.0, that is p >= 0, and
    // binds nothing, while the second holds p - 3 <= 0. With a = 1, the first demands p >= 4.
    const char* rows;
  } cases[] = {
      {">=",
       "# Reify (p >= 3) -> a with M=3.0\n"
       "model.addConstr(p - 3 >= 0 - 3.0 * (1 - a), name='aux_reify_ge1_a' )\n"
       "model.addConstr(p - 3 <= -1 + 4.0 * a, name='aux_reify_ge2_a' )"},
      {">",
       "# Reify (p > 3) -> a with M=3.0\n"
       "model.addConstr(p - 3 >= 1 - 4.0 * (1 - a), name='aux_reify_gt1_a' )\n"
       "model.addConstr(p - 3 <= 0 + 3.0 * a, name='aux_reify_gt2_a' )"},
      {"<=",
       "# Reify (p <= 3) -> a with M=3.0\n"
       "model.addConstr(p - 3 <= 0 + 3.0 * (1 - a), name='aux_reify_le1_a' )\n"
       "model.addConstr(p - 3 >= 1 - 4.0 * a, name='aux_reify_le2_a' )"},
      {"<",
       "# Reify (p < 3) -> a with M=3.0\n"
       "model.addConstr(p - 3 <= -1 + 4.0 * (1 - a), name='aux_reify_lt1_a' )\n"
       "model.addConstr(p - 3 >= 0 - 3.0 * a, name='aux_reify_lt2_a' )"},
      {"==",
       "# Reify (p == 3) -> a with M=3.0\n"
       "model.addConstr(p - 3 <= 1e-06 + 3.0 * (1 - a), name='aux_reify_eq1_a' )\n"
       "model.addConstr(3 - p <= 1e-06 + 3.0 * (1 - a), name='aux_reify_eq2_a' )\n"
       "model.addConstr(p - 3 >= -1e-06 - 3.0 * (1 - a), name='aux_reify_eq3_a' )\n"
       "model.addConstr(3 - p >= -1e-06 - 3.0 * (1 - a), name='aux_reify_eq4_a' )\n"
       "_cmp_side = model.addVar(vtype=GRB.BINARY, name='_cmp_side')\n"
       "model.addConstr(p - 3 <= -1 + 4.0 * (a + _cmp_side), name='aux_reify_eq5_a' )\n"
       "model.addConstr(p - 3 >= 1 - 4.0 * (1 - _cmp_side + a), name='aux_reify_eq6_a' )"},
      // "!=": the rows of "==" with 1 - a in place of a, named after a.
      {"!=",
       "# Reify (p != 3) -> a with M=3.0\n"
       "model.addConstr(p - 3 <= 1e-06 + 3.0 * (1 - (1 - a)), name='aux_reify_eq1_a' )\n"
       "model.addConstr(3 - p <= 1e-06 + 3.0 * (1 - (1 - a)), name='aux_reify_eq2_a' )\n"
       "model.addConstr(p - 3 >= -1e-06 - 3.0 * (1 - (1 - a)), name='aux_reify_eq3_a' )\n"
       "model.addConstr(3 - p >= -1e-06 - 3.0 * (1 - (1 - a)), name='aux_reify_eq4_a' )\n"
       "_cmp_side = model.addVar(vtype=GRB.BINARY, name='_cmp_side')\n"
       "model.addConstr(p - 3 <= -1 + 4.0 * ((1 - a) + _cmp_side), name='aux_reify_eq5_a' )\n"
       "model.addConstr(p - 3 >= 1 - 4.0 * (1 - _cmp_side + (1 - a)), name='aux_reify_eq6_a' )"},
  };
  // Each operand is passed twice, as a tree node and as script text. In the "==" rows, a = 0
  // leaves the choice to _cmp_side: at 0 it forces p - 3 <= -1, at 1 it forces p - 3 >= 1, so
  // equality is excluded on one side or the other. With a = 1 both of these rows go slack and the
  // first four hold p at 3 within 1e-06.
  for (const auto& c : cases) EXPECT_EQ(g._emit_reify_comparison(p, three, "p", "3", c.op, "a"), c.rows);
  // Without bounds no big-M can be sized: indicators; under a label the rows take its name.
  const Value unbounded = Value::dict({{"type", "name"}, {"value", "w"}});
  // The label is a Python expression, quotes included, which is why the names below are joined in
  // the script by 'lab' + suffix. It stays set for the rest of this test.
  g._active_label_name_expr = "'lab'";
  EXPECT_EQ(g._emit_reify_comparison(unbounded, three, "w", "3", ">", "_c"),
            "# Reify (w > 3) -> _c by indicators\n"
            "model.addGenConstrIndicator(_c, 1, w - 3 >= 1e-05, name=('lab' + '_reify_gt_on__c'))\n"
            "model.addGenConstrIndicator(_c, 0, w - 3 <= 0, name=('lab' + '_reify_gt_off__c'))");
  // An operator without rows of its own is refused, never read as "false".
  EXPECT_EQ(error_of([&] { g._emit_reify_comparison(p, three, "p", "3", "<>", "a"); }),
            "Comparison operator '<>' cannot be reified by the Gurobi code generator.");
}

TEST(GurobiLogic, ComparisonsAsTerms) {
  // Covers a comparison as an indexed term, as a scalar term and over data alone, then again
  // within constraints. The number in _cmp_expr_ runs on from the objective into the constraints,
  // so z >= 1 gets a second binary there (3 after 2) and the first one is not reused.
  const std::string script = generate(R"(int c[1..3] = [3, 5, 4];
dvar int x[1..3];
dvar int y[1..2][1..2];
dvar int z;
dvar boolean b;
maximize sum(i in 1..3) c[i] * (x[i] >= 2) + 2 * (z >= 1) + (c[1] >= 2);
subject to {
  z <= 5; z >= 0;
  b == (z >= 1);
  forall(k in 1..2) sum(i in 1..2, j in 1..2) (y[i][j] >= k) * 1 <= 3;
})");
  // The bounds of z come from rows that stand after the objective in the model, yet they already
  // size its big-M: z in [0, 5] puts z - 1 in [-1, 4], so M is 4.0, or 5.0 with the integer step.
  // The x[i] have no bounds and get indicators. The comparison c[1] >= 2 involves no variable, so
  // it stays a Python conditional worth 1 or 0.
  EXPECT_EQ(objective_block_of(script),
            "\n_cmp_expr_1 = {}\n"
            "for i in range(1, 3 + 1):\n"
            "    _cmp_expr_1[(i,)] = model.addVar(vtype=GRB.BINARY, name='_cmp_expr_1')\n"
            "    # Reify (x[i] >= 2) -> _cmp_expr_1[(i,)] by indicators\n"
            "    model.addGenConstrIndicator(_cmp_expr_1[(i,)], 1, x[i] - 2 >= 0, "
            "name='aux_reify_ge_on__cmp_expr_1[(i,)]')\n"
            "    model.addGenConstrIndicator(_cmp_expr_1[(i,)], 0, x[i] - 2 <= -1, "
            "name='aux_reify_ge_off__cmp_expr_1[(i,)]')\n"
            "_cmp_expr_2 = model.addVar(vtype=GRB.BINARY, name='_cmp_expr_2')\n"
            "# Reify (z >= 1) -> _cmp_expr_2 with M=4.0\n"
            "model.addConstr(z - 1 >= 0 - 4.0 * (1 - _cmp_expr_2), name='aux_reify_ge1__cmp_expr_2' )\n"
            "model.addConstr(z - 1 <= -1 + 5.0 * _cmp_expr_2, name='aux_reify_ge2__cmp_expr_2' )\n"
            "_objective, _objective_offset = _split_constant(((gp.quicksum((c[((i) - 1)] * _cmp_expr_1[(i,)]) for i "
            "in range(1, 3 + 1)) + (2 * _cmp_expr_2)) + (1 if ((c[((1) - 1)] >= 2)) else 0)))\n"
            "_objective_scale = 1.0\nmodel.setObjective(_objective, GRB.MAXIMIZE)\n\n");
  // In the constraints the bounds are known (z in [0, 5]: M = 4.0); inside the forall the
  // comparison loops over the sum's variables only, keyed by both.
  EXPECT_EQ(constraints_of(script),
            "model.addConstr(z <= 5, name='c0')\n"
            "model.addConstr(z >= 0, name='c1')\n"
            "_cmp_expr_3 = model.addVar(vtype=GRB.BINARY, name='_cmp_expr_3')\n"
            "# Reify (z >= 1) -> _cmp_expr_3 with M=4.0\n"
            "model.addConstr(z - 1 >= 0 - 4.0 * (1 - _cmp_expr_3), name='aux_reify_ge1__cmp_expr_3' )\n"
            "model.addConstr(z - 1 <= -1 + 5.0 * _cmp_expr_3, name='aux_reify_ge2__cmp_expr_3' )\n"
            "model.addConstr(b == _cmp_expr_3, name='c2')\n"
            "for k in range(1, 2 + 1):\n"
            "    _cmp_expr_4 = {}\n"
            "    import itertools  # needed for multi-index forall\n"
            "    for i, j in itertools.product(range(1, 2 + 1), range(1, 2 + 1)):\n"
            "        _cmp_expr_4[(i, j)] = model.addVar(vtype=GRB.BINARY, name='_cmp_expr_4')\n"
            "        # Reify (y[(i, j)] >= k) -> _cmp_expr_4[(i, j)] by indicators\n"
            "        model.addGenConstrIndicator(_cmp_expr_4[(i, j)], 1, y[(i, j)] - k >= 0, "
            "name='aux_reify_ge_on__cmp_expr_4[(i, j)]')\n"
            "        model.addGenConstrIndicator(_cmp_expr_4[(i, j)], 0, y[(i, j)] - k <= -1, "
            "name='aux_reify_ge_off__cmp_expr_4[(i, j)]')\n"
            "    model.addConstr(gp.quicksum((_cmp_expr_4[(i, j)] * 1) for i in range(1, 2 + 1) for j in range(1, 2 + "
            "1)) <= 3, name='c3_k')\n");
}

// `==` and `!=` between two truth values, and `!=` itself, as 0/1 terms, also one per index of a
// sum: solved through the stand-in, each constraint cuts off the optimum the model has without it.
TEST(GurobiLogic, TruthRelationsAsTerms) {
  const struct {
    const char* objective;
    // Each relation is combined with arithmetic or a sum, so it has to be lowered as a 0/1 term
    // and cannot be handled as a constraint of its own.
    const char* row;
    // Worked by hand over x, y in 0..3. For the first row exactly one of x and y may reach 2, so
    // the best sum is 3 + 1 = 4. For the sum of x != i over i in 2..3, both terms must hold, so x
    // is at most 1 and the best is 1 + 3 = 4. The text is what Python prints for a float, hence
    // "4.0".
    const char* optimum;
  } cases[] = {
      {"maximize x + y;", "((x >= 2) != (y >= 2)) + 0 >= 1;", "4.0"},
      {"maximize x + y;", "3 - ((x >= 2) != (y >= 2)) >= 3;", "6.0"},
      {"maximize x - 2 * y;", "1 * ((x >= 2) == (y >= 2)) >= 1;", "1.0"},
      {"minimize x + y;", "((x <= 0) == (y <= 0)) * 2 <= 0;", "1.0"},
      {"minimize x + y;", "(x != 0) + 0 >= 1;", "1.0"},
      {"maximize x + y;", "sum(i in 1..2) ((x >= i) != (y >= 1)) >= 2;", "3.0"},
      {"maximize x - 2 * y;", "sum(i in 1..2) ((x >= i) == (y >= 1)) >= 2;", "1.0"},
      {"maximize x + y;", "sum(i in 2..3) (x != i) >= 2;", "4.0"},
  };
  // Collected first and run in one call, so the results must come back in the order of the cases.
  std::vector<std::string> scripts;
  for (const auto& c : cases)
    scripts.push_back(generate(std::string("dvar int x; dvar int y;\n") + c.objective +
                               "\nsubject to {\n x <= 3; y <= 3; x >= 0; y >= 0;\n" + c.row + "\n}"));
  // The snippet runs once for each script and prints one line. Rounding to 6 places removes solver
  // noise, which lets the optimum be compared as text.
  const auto out =
      run_python(scripts, "        print(round(ns['results_container']['gurobi_output']['objective_value'], 6))\n");
  // Fatal, because the loop below indexes the output by case; a script that printed nothing would
  // otherwise shift or overrun it.
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(out[i], cases[i].optimum) << cases[i].row << "\n" << scripts[i];
}

// The range of j depends on i, so itertools.product, used for independent ranges in
// ComparisonsAsTerms, cannot serve: its arguments are evaluated before i has a value. The binaries
// must be made in nested loops, for keys such as (3, 2) but not (2, 3).
TEST(GurobiLogic, ScopeWithADependentRangeLoopsNested) {
  const std::string script = generate(
      "dvar int x[1..3][1..3];\nmaximize sum(i in 1..3, j in 1..i) (x[i][j] >= 1) * j;\n"
      "subject to { forall(i in 1..3, j in 1..3) x[i][j] <= 1; }");
  EXPECT_NE(objective_block_of(script).find("_cmp_expr_1 = {}\nfor i in range(1, 3 + 1):\n    for j in range(1, i + 1):\n"
                                            "        _cmp_expr_1[(i, j)] = model.addVar(vtype=GRB.BINARY, "
                                            "name='_cmp_expr_1')\n"),
            std::string::npos)
      << script;
}

// ---- bounds behind the big-M constants

std::string bounds_text(const std::pair<std::optional<double>, std::optional<double>>& b) {
  // Uses the Python spelling, so an open side reads None and a negative zero stays visible as
  // -0.0, as the expected texts below require.
  auto side = [](const std::optional<double>& v) { return v ? Value(*v).repr() : std::string("None"); };
  return "(" + side(b.first) + ", " + side(b.second) + ")";
}

// Each expression is placed as the objective of a model with the same declarations and rows, then
// its interval is computed without writing a script. An interval that is too narrow would yield a
// big-M that cuts off valid solutions, so the cases lean on situations where a bound must not be
// taken.
TEST(GurobiLogic, IntervalBoundsFromTypesAndCollectedBounds) {
  const std::string decls =
      "dvar float+ x[1..3]; dvar int+ y; dvar boolean b[1..3]; dvar float w; dvar float+ v[1..3]; "
      "dvar float+ u[1..3]; dvar float s[1..3]; dvar float t[1..3]; int n = 3;\n"
      "range R = 1..3; {string} S = {\"a\", \"b\"}; dvar float+ r[R]; dvar float+ r2[R]; dvar float+ q[S];\n";
  // A bound on an array element counts only where the rows state it: x[1] <= 2 says nothing of
  // x[2], the loop over 1..2 leaves u[3] open, and the filter i > 1 leaves s[1] open. A loop over
  // all of a declared range or set bounds every element.
  const std::string constraints =
      "y <= 10; y <= 4; 5 >= w; w >= -2; w == 7;\n"
      "x[1] <= 2;\n"                                       // one element only
      "forall(i in 1..3) v[i] <= 6;\n"                     // every element
      "forall(i in 1..2) u[i] <= 6;\n"                     // some elements
      "forall(i in 1..3 : i > 1) s[i] >= -1;\n"           // filtered
      "forall(i in 1..3) t[i] >= 1; forall(i in 1..3) t[i] <= 2;\n"
      "forall(i in R) r[i] <= 4; forall(i in 1..3) r2[i] <= 5; forall(k in S) q[k] <= 7;\n";
  struct {
    const char* expr;
    // Interval arithmetic on the ends: with b[2] in [0, 1] and y in [0, 4], 3 * b[2] - y runs from
    // 0 - 4 to 3 - 0. A product takes the extremes of the four end products, so y * w with w in
    // [-2, 5] gives -8 and 20. In y + x[2] one open side is enough to give up both, although the
    // lower ends are finite.
    const char* bounds;
  } cases[] = {
      {"y", "(0.0, 4.0)"},                            // both rows hold: the row-bound pass keeps the tighter
      {"w", "(-2.0, 5.0)"},                           // an equality counts on both sides; 7 would cross 5
      {"x[1]", "(0.0, 2.0)"},
      {"x[2]", "(0.0, None)"},
      {"v[2]", "(0.0, 6.0)"},
      {"u[3]", "(0.0, None)"},
      {"s[1]", "(None, None)"},
      {"r[2]", "(0.0, 4.0)"},   // a loop over the declared range
      {"r2[2]", "(0.0, 5.0)"},  // a loop over the same bounds
      {"q[\"a\"]", "(0.0, 7.0)"},  // a loop over the declared set
      {"3 * b[2] - y", "(-4.0, 3.0)"},
      {"-3 * x[1]", "(-6.0, -0.0)"},
      {"y + w", "(-2.0, 9.0)"},
      {"y + x[2]", "(None, None)"},
      {"y * w", "(-8.0, 20.0)"},  // between the products of the ends
      {"(y)", "(0.0, 4.0)"},
      {"y / 2", "(0.0, 2.0)"},
      {"y / -2", "(-2.0, -0.0)"},
      {"y / (1 - 1)", "None"},
      {"x[2] / 2", "(None, None)"},
      {"maxl(4, -1) * b[2]", "(0.0, 4.0)"},
      {"minl(2, n) * y", "(0.0, 8.0)"},
      {"maxl(y, w)", "(0.0, 5.0)"},
      {"sum(i in 1..3) b[i]", "(0.0, 3.0)"},
      {"sum(i in 1..3, j in 1..4) b[i]", "(0.0, 12.0)"},
      {"sum(i in 1..3) t[i]", "(3.0, 6.0)"},
      {"sum(i in 1..3 : i <= 1) t[i]", "(0.0, 6.0)"},  // a filter may keep no term at all
      {"sum(i in 3..1) b[i]", "(0.0, 0.0)"},  // a sum over nothing is 0
      {"sum(i in 1..n) b[i]", "(0.0, 3.0)"},  // bounds from inline data
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    // Going through the parser gives the expression the same node shapes and type information as
    // in a real model.
    Value ast = parse_model(decls + "minimize " + c.expr + ";\nsubject to {\n" + constraints + "}");
    // The generator's own tree: a name the script uses itself (v) is written under another there.
    GurobiCodeGenerator g(ast, Value::dict());
    // Must run before any interval is asked for; until then only the bounds of the declared types
    // are known.
    g._collect_variable_bounds(g.ast.at("constraints"));
    const Value expr = g.ast.at("objective").at("expression");
    const auto b = g._linear_bounds_safe(expr);
    // A bare "None" in the table means that the expression has no bound on either side, here
    // because of a division by zero. The check below asks whether a bound is present, so a bound
    // of 0.0 would fail it as well.
    const bool whole_none = std::string(c.bounds) == "None";
    if (whole_none)
      EXPECT_FALSE(b.first || b.second);
    else
      EXPECT_EQ(bounds_text(b), c.bounds);
  }
}

// Follows the same generator before and after the bounds are collected, to show what each estimate
// returns when a side is open.
TEST(GurobiLogic, BoundsBeforeCollectionAndBigM) {
  Value ast = parse_model(
      "dvar int+ x; dvar float+ y; dvar boolean p; int k = 3;\nminimize x;\nsubject to { x <= 10; y <= 5; k >= 2; }");
  GurobiCodeGenerator g(ast, Value::dict());
  const Value x = Value::dict({{"type", "name"}, {"value", "x"}});
  const Value y = Value::dict({{"type", "name"}, {"value", "y"}});
  const Value three = Value::dict({{"type", "number"}, {"value", 3}});
  EXPECT_EQ(bounds_text(g._linear_bounds_safe(x)), "(0.0, None)");  // before the pass: type bounds only
  // The two estimates differ without bounds: _estimate_M falls back to 1e6, while
  // _estimate_bigM_for_difference returns no value, which lets a caller choose indicators over a
  // guess.
  EXPECT_EQ(g._estimate_M(x, y), 1e6);
  EXPECT_FALSE(g._estimate_bigM_for_difference(x, y).has_value());
  g._collect_variable_bounds(ast.at("constraints"));
  g._collect_variable_bounds(ast.at("constraints"));  // a second pass changes nothing
  EXPECT_EQ(bounds_text(g._linear_bounds_safe(x)), "(0.0, 10.0)");
  // With x in [0, 10] and y in [0, 5], x - y lies in [-5, 10], and the larger magnitude is taken.
  EXPECT_EQ(g._estimate_M(x, y), 10.0);
  // The difference is exactly 0 here, and the result is kept at a tiny positive number so that M
  // never becomes 0 in this case.
  EXPECT_EQ(g._estimate_M(three, three), 1e-9);
  // Rows over data are collected like the others: k >= 2 is recorded even though k is an int
  // constant. The lookup for k below still gives no bounds, because k is not a decision variable.
  EXPECT_EQ(g._collected_lbs.get("k"), Value(2.0));
  EXPECT_EQ(g._var_bounds_safe(Value::dict({{"type", "name"}, {"value", "p"}})),
            (std::pair<std::optional<double>, std::optional<double>>{0.0, 1.0}));
  EXPECT_EQ(g._var_bounds_safe(Value::dict({{"type", "name"}, {"value", "k"}})),
            (std::pair<std::optional<double>, std::optional<double>>{}));
  // A plain number is no tree node; the lookup must answer with open bounds and not throw.
  EXPECT_EQ(g._var_bounds_safe(Value(3)), (std::pair<std::optional<double>, std::optional<double>>{}));
}

// ---- the stand-in's indicator constraints

TEST(GurobiLogic, StandinLowersIndicatorsFromBoundsAndNeverGuesses) {
  // In with_bounds the upper limit of x comes from the row x <= 10 and not from ub, and the model
  // must still solve. With b = 1, x is 2 and the objective 2 - 5 = -3; with b = 0, x may reach 10,
  // so the optimum is 10. In sense_form, b is forced to 1 and x to at least 3. In no_bound, x <= 3
  // would need an upper limit that x lacks, so a GurobiError has to name it.
  const char* checks = R"(
import gurobipy as gp
from gurobipy import GRB
def solved(build):
    m = gp.Model('t')
    build(m)
    m.optimize()
    return m
def with_bounds(m):
    x = m.addVar(vtype=GRB.INTEGER, name='x')
    b = m.addVar(vtype=GRB.BINARY, name='b')
    m.addConstr(x <= 10)
    m.addGenConstrIndicator(b, 1, x <= 3)
    m.addGenConstrIndicator(b, 0, x >= 8)
    m.addGenConstrIndicator(b, True, x + 0 == 2)
    m.setObjective(x - 5 * b, GRB.MAXIMIZE)
m = solved(with_bounds)
assert m.status == GRB.OPTIMAL and abs(m.ObjVal - 10) < 1e-9, m.ObjVal
def sense_form(m):
    x = m.addVar(name='x', ub=4)
    b = m.addVar(vtype=GRB.BINARY, name='b')
    m.addConstr(b >= 1)
    m.addGenConstrIndicator(b, 1, x, GRB.GREATER_EQUAL, 3)
    m.setObjective(x, GRB.MINIMIZE)
m = solved(sense_form)
assert abs(m.ObjVal - 3) < 1e-9, m.ObjVal
def no_bound(m):
    x = m.addVar(name='x')
    b = m.addVar(vtype=GRB.BINARY, name='b')
    m.addGenConstrIndicator(b, 1, x <= 3, name='ind')
try:
    solved(no_bound)
    print('accepted: a missing bound')
except gp.GurobiError as e:
    assert 'no finite bound' in str(e), e
def refused(what, build):
    m = gp.Model('t')
    x = m.addVar(name='x', ub=1)
    y = m.addVar(vtype=GRB.INTEGER, name='y', ub=1)
    b = m.addVar(vtype=GRB.BINARY, name='b')
    try:
        build(m, x, y, b)
        print('accepted:', what)
    except (gp.GurobiError, TypeError):
        pass
refused('an integer indicator variable', lambda m, x, y, b: m.addGenConstrIndicator(y, 1, x <= 0))
refused('value 2', lambda m, x, y, b: m.addGenConstrIndicator(b, 2, x <= 0))
refused('a truth value', lambda m, x, y, b: m.addGenConstrIndicator(b, 1, True))
refused('a strict constraint', lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x < 1))
refused('sense with a constraint', lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x <= 1, GRB.EQUAL, 1))
print('done')
)";
  tessel::testing_support::ProcOptions opts;
  opts.extra_env = {standin_pythonpath()};
  auto r = tessel::testing_support::run_process({tessel::testing_support::kPython, "-c", checks}, opts);
  // A failed assert, or an exception of a type the checks do not catch, ends Python with a nonzero
  // code, and its traceback is shown here.
  EXPECT_EQ(r.code, 0) << r.err;
  // Compared in full, because a call that was wrongly accepted prints an "accepted" line and
  // leaves the exit code at 0.
  EXPECT_EQ(r.out, "done\n");
}

// Last: every script generated above is valid Python.
TEST(GurobiLogic, ZEveryScriptCompiles) { expect_every_script_compiles(all_scripts()); }

}  // namespace
