// Test doubles for builder entries of the other sections, as weak symbols: the test program links
// the whole back-end library, so a real definition always replaces the double once it exists.
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

#define TESSEL_WEAK __attribute__((weak))

// Handles number literals only: the value becomes the form's constant as a float, with no column
// terms. Another expression type throws, so a test that depends on real evaluation stops here
// instead of going on with a wrong form.
TESSEL_WEAK LinearForm SciPyCSCCodeGenerator::_eval_expr(const Value& expr, const Value&) {
  if (expr.get("type") == Value("number")) {
    LinearForm lf;
    lf.constant = Value(expr.at("value").as_float());
    return lf;
  }
  throw NotImplementedError("test double: _eval_expr of " + expr.get("type").str());
}

// Joins the literal `value` of each dimension to the name without evaluating anything: x with
// dimension values 1 and 2 gives "x_1_2". The environment and the index evaluator are ignored.
TESSEL_WEAK std::string SciPyCSCCodeGenerator::_multi_indexed_var_name(const Value& expr, const Value&,
                                                                       const IndexEvaluator&) {
  std::string key = expr.at("name").str();
  for (const Value& d : expr.at("dimensions").items()) key += "_" + d.get("value").str();
  return key;
}

// A number is returned as it stands and a name is read from the data; other bound expressions
// throw.
TESSEL_WEAK Value SciPyCSCCodeGenerator::_eval_bound(const Value& expr, const Value&) const {
  if (expr.get("type") == Value("number")) return expr.at("value");
  if (expr.get("type") == Value("name")) return data_dict.at(expr.at("value"));
  throw NotImplementedError("test double: _eval_bound");
}

// Only the constant of the objective reaches the output: c gets one 0.0 per column, so the
// variables must be built before this runs.
TESSEL_WEAK void SciPyCSCCodeGenerator::_build_objective() {
  obj_const_offset = 0.0;
  const Value& obj = ast.at("objective");
  LinearForm lf = _eval_expr(obj.at("expression"), Value::dict());
  obj_const_offset = lf.constant.as_float();
  c.assign(var_names.size(), 0.0);
  _add_code_line("# Objective vector c");
  std::string line = "c = [";
  for (size_t i = 0; i < c.size(); ++i) line += (i ? ", " : "") + _script_float(c[i]);
  _add_code_line(line + "]");
  _add_code_line("objective_offset = " + _script_float(obj_const_offset));
}

// Bounds collected earlier are kept, while aux_created starts afresh on each call. The script gets
// empty right-hand sides and no matrices.
TESSEL_WEAK void SciPyCSCCodeGenerator::_build_constraints() {
  if (!_collected_lbs) {
    _collected_lbs.emplace();
    _collected_ubs.emplace();
  }
  aux_created.emplace();
  _add_code_line("b_eq = []");
  _add_code_line("b_ub = []");
  _add_code_line("A_eq = None");
  _add_code_line("A_ub = None");
}

TESSEL_WEAK void SciPyCSCCodeGenerator::_tighten_bounds_from_constraints(
    std::vector<std::pair<Value, Value>>&, const std::vector<std::string>&,
    const std::unordered_map<std::string, int64_t>&, const Value&) {}

}  // namespace tessel::scipy
