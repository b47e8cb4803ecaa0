// The model-expression evaluator of the SciPy back end: any expression node becomes a linear form
// (coefficients by column key and a constant that is a number, a tuple or a symbolic text).
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_EXPRESSION_EVALUATOR_H
#define TESSEL_SCIPY_MATRIX_BACKEND_EXPRESSION_EVALUATOR_H

#include <string>
#include <unordered_map>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_matrix_backend/evaluation/eval_mode.h"
#include "tessel/scipy_matrix_backend/table/linear_form.h"

namespace tessel::scipy {

class SciPyCSCCodeGenerator;

class ExpressionEvaluator {
 public:
  explicit ExpressionEvaluator(SciPyCSCCodeGenerator& parent) : parent(parent) {}

  // env: a dict or None (None counts as a new empty dict). The mode is the generator's entry mode.
  LinearForm eval(const Value& expr, const Value& env = Value());
  // The same under an explicit mode; every handler hands it on to what it evaluates.
  LinearForm eval(const Value& expr, const Value& env, EvalMode mode);

  using Handler = LinearForm (ExpressionEvaluator::*)(const Value& expr, const Value& env, EvalMode mode);
  // The handler registered for exactly the kind text t, or nullptr.
  static Handler _get_handler(const std::string& t);
  // {"type": "or", "left": {"type": "not", "value": left}, "right": right}
  static Value _rewrite_implies(const Value& expr);
  LinearForm _handle_literal_fallback(const Value& t, const Value& expr, const Value& env);

  LinearForm _eval_number(const Value& expr, const Value& env, EvalMode mode);
  LinearForm _eval_boolean_literal(const Value& expr, const Value& env, EvalMode mode);
  LinearForm _eval_parenthesized_expression(const Value& expr, const Value& env, EvalMode mode);
  LinearForm _eval_conditional(const Value& expr, const Value& env, EvalMode mode);

  LinearForm _eval_binop(const Value& expr, const Value& env, EvalMode mode);
  LinearForm _handle_binop_add(const Value& left, const Value& right, const Value& env, EvalMode mode);
  LinearForm _handle_binop_sub(const Value& left, const Value& right, const Value& env, EvalMode mode);
  LinearForm _handle_binop_mul(const Value& left, const Value& right, const Value& env, EvalMode mode);
  LinearForm _handle_binop_div(const Value& left, const Value& right, const Value& env, EvalMode mode);
  LinearForm _handle_binop_cmp(const Value& left, const Value& right, const std::string& op, const Value& env, EvalMode mode);
  LinearForm _eval_uminus(const Value& expr, const Value& env, EvalMode mode);

  LinearForm _eval_not(const Value& expr, const Value& env, EvalMode mode);
  LinearForm _eval_and(const Value& expr, const Value& env, EvalMode mode);
  LinearForm _eval_or(const Value& expr, const Value& env, EvalMode mode);

  LinearForm _eval_sum(const Value& expr, const Value& env, EvalMode mode);
  bool _sum_index_constraint_satisfied(const Value& expr, const Value& env2, EvalMode mode);

  LinearForm _eval_minl(const Value& expr, const Value& env, EvalMode mode);
  LinearForm _eval_maxl(const Value& expr, const Value& env, EvalMode mode);

  LinearForm _eval_indexed_name(const Value& expr, const Value& env, EvalMode mode);
  // A reference with evaluated indices read from the typed tables (binding.cpp): a column of a
  // dvar block, a number of a parameter's list data; exactly what the general resolution gives.
  // False when the reference needs the general resolution.
  bool _typed_reference(const Value& name, const std::vector<Value>& idx, LinearForm& out);
  LinearForm _eval_name_reference_index(const Value& expr, const Value& env, EvalMode mode);
  LinearForm _handle_tuple_indexed(const Value& expr, const Value& indices);
  static Value _extract_index_value(const Value& idx);

  // Ground value of an index node; whole reals come back as ints.
  LinearForm _eval_index_expr(const Value& dim_expr, const Value& env, EvalMode mode);
  LinearForm _eval_name(const Value& expr, const Value& env, EvalMode mode);
  LinearForm _eval_tuple_literal(const Value& expr, const Value& env, EvalMode mode);

  LinearForm _eval_field_access(const Value& expr, const Value& env, EvalMode mode);
  LinearForm _resolve_tuple_field_access_by_index(const Value& base, const Value& field, const Value& tuple_val);
  Value _find_tuple_type_for_iterator(const Value& iterator_name);

  SciPyCSCCodeGenerator& parent;

  // An operand of arithmetic or a summand: a truth value over decision variables counts as its
  // 0/1 column while constraints are lowered; anything else is evaluated.
  LinearForm operand(const Value& expr, const Value& env, EvalMode mode);

 private:
  LinearForm minmax_(const Value& expr, const Value& env, EvalMode mode, bool is_min);
  Value index_tuple_element_(const Value& e, const Value& env, EvalMode mode);
  Value literal_tuple_element_(const Value& e, const Value& env, EvalMode mode);
  // 1-based position of v among the elements of a set list (0 when absent), through a per-list
  // hash index so that references over large sets stay linear.
  size_t set_position_(const Value& elements, const Value& v);
  // Depth of field-access evaluations in progress: mapping values pass eval's check while > 0.
  int field_access_depth_ = 0;
  struct SetIndex {
    Value list;  // held so the list (and its address) stays alive while indexed
    size_t size = 0;
    std::unordered_map<Value, size_t, ValueHash, ValueKeyEq> first;
  };
  std::unordered_map<const void*, SetIndex> set_indexes_;
};

}  // namespace tessel::scipy

#endif
