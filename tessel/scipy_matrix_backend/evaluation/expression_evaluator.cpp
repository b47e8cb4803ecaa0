// Evaluator core: dispatch, literals, conditionals, arithmetic, comparisons, boolean operators,
// sums and minl/maxl.
#include "tessel/scipy_matrix_backend/evaluation/expression_evaluator.h"

#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>

#include "tessel/scipy_matrix_backend/evaluation/eval_support.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using namespace detail;

namespace {

// An aux-variable node has no arithmetic; it only stands as a truth value.
void reject_aux(const LinearForm& a, const LinearForm& b, const SciPyCSCCodeGenerator& g) {
  // One aux-variable side is enough to reject the operation. The unary caller passes an empty form
  // as the second operand.
  if (!a.aux_var.is_none() || !b.aux_var.is_none())
    throw g._unsupported_type_error("arithmetic operand", "boolean != between truth values");
}

// Text, tuple or a symbolic part mixed with decision-variable terms cannot stay linear.
void reject_symbolic_with_variables(const LinearForm& l, const LinearForm& r, const char* sym) {
  // Callers come here once a constant is known to be text or a tuple, so variables on either side
  // make the product or quotient inexpressible.
  if (carries_variables(l) || carries_variables(r))
    throw SemanticError("Unsupported nonlinear term: (" + l.constant.str() + ") " + sym + " (" + r.constant.str() +
                        ") mixes a non-numeric value with decision variables");
}

bool is_num(const Value& v) { return v.is_number(); }

// A comparison or a logical operator, also in parentheses: a truth value wherever it stands.
bool is_truth_node(const Value& e) {
  // Parentheses are removed first, so ((x >= 1)) is judged by the comparison inside.
  const Value& core = model_tree::unwrap_parens(e);
  if (!core.is_dict()) return false;
  const Value t = core.get(kw::type);
  if (t == Value("and") || t == Value("or") || t == Value("not") || t == Value("implies")) return true;
  // Both spellings of a comparison count; an arithmetic binop such as + does not.
  return (t == Value("binop") || t == Value("constraint")) && model_tree::is_any_comparison_op(core.get(kw::op));
}

// Two tuple values (loop elements, tuple literals) are equal field by field, numbers by value:
// <"b", 1> of the data is <"b", 1.0> of a literal.
bool tuples_equal(const Value& a, const Value& b) {
  // Tuples and lists are interchangeable here; a value of any other kind makes the result false.
  if (!(a.is_tuple() || a.is_list()) || !(b.is_tuple() || b.is_list())) return false;
  const auto& x = a.items();
  const auto& y = b.items();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    // Two nested sequences are compared by this same function, so ("a", (1, 2)) equals ("a", [1,
    // 2]). A sequence against a scalar goes to the plain value comparison.
    const bool nested = (x[i].is_tuple() || x[i].is_list()) && (y[i].is_tuple() || y[i].is_list());
    if (!(nested ? tuples_equal(x[i], y[i]) : x[i] == y[i])) return false;
  }
  return true;
}

bool is_tuple_value(const Value& v) { return v.is_tuple() || v.is_list(); }

bool numbers_differ(const Value& a, const Value& b) {
  // A NaN differs from everything, itself included, so it is settled before value equality is
  // asked.
  if ((a.is_float() && std::isnan(a.as_float())) || (b.is_float() && std::isnan(b.as_float()))) return true;
  return !(a == b);
}

}  // namespace

// ---------------------------------------------------------------- core and dispatch

ExpressionEvaluator::Handler ExpressionEvaluator::_get_handler(const std::string& t) {
  // Built once, on the first call. "implies" and "constraint" are absent because eval() rewrites
  // them before the lookup; the two literal kinds of _handle_literal_fallback are absent too and
  // reach it through the null result.
  static const std::unordered_map<std::string, Handler> table = {
      {"number", &ExpressionEvaluator::_eval_number},
      {"boolean_literal", &ExpressionEvaluator::_eval_boolean_literal},
      {"parenthesized_expression", &ExpressionEvaluator::_eval_parenthesized_expression},
      {"conditional", &ExpressionEvaluator::_eval_conditional},
      {"binop", &ExpressionEvaluator::_eval_binop},
      {"uminus", &ExpressionEvaluator::_eval_uminus},
      {"not", &ExpressionEvaluator::_eval_not},
      {"and", &ExpressionEvaluator::_eval_and},
      {"or", &ExpressionEvaluator::_eval_or},
      {"sum", &ExpressionEvaluator::_eval_sum},
      {"minl", &ExpressionEvaluator::_eval_minl},
      {"maxl", &ExpressionEvaluator::_eval_maxl},
      {"indexed_name", &ExpressionEvaluator::_eval_indexed_name},
      {"name_reference_index", &ExpressionEvaluator::_eval_name_reference_index},
      {"index_expr", &ExpressionEvaluator::_eval_index_expr},
      {"name", &ExpressionEvaluator::_eval_name},
      {"tuple_literal", &ExpressionEvaluator::_eval_tuple_literal},
      {"field_access", &ExpressionEvaluator::_eval_field_access},
  };
  auto it = table.find(t);
  return it == table.end() ? nullptr : it->second;
}

// Builds (not left) or right around the same subtrees, so an implication follows the rules of
// those two handlers. With left 0 the negation gives 1.0 and the whole is true; with left 1 the
// result is the truth of right.
Value ExpressionEvaluator::_rewrite_implies(const Value& expr) {
  const Value& left = expr.at(kw::left);
  const Value& right = expr.at(kw::right);
  return Value::dict({{"type", "or"}, {"left", Value::dict({{"type", "not"}, {"value", left}})}, {"right", right}});
}

// Without an explicit mode the generator supplies the one for an entry call. Nested calls pass
// their mode on instead, so that it stays the same down the tree.
LinearForm ExpressionEvaluator::eval(const Value& expr, const Value& env) { return eval(expr, env, parent._entry_mode()); }

LinearForm ExpressionEvaluator::eval(const Value& expr, const Value& env_in, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict_or_none(env_in, "env");
  auto& log = module_logger();
  log.debug([&] {
    return "[EVAL_ENTRY] type=" + expr.get(kw::type).str() + ", expr=" + expr.str() + ", env=" + env_in.str();
  });
  // None becomes an empty dict here because the handlers insist on a dict.
  Value env = env_in.is_none() ? Value::dict() : env_in;
  const Value t = expr.get(kw::type);
  // Must precede as_str() below, and turns a node without a type into an error that says so.
  if (!t.is_str()) throw parent._unsupported_type_error("expr", "missing or non-string 'type'");
  const std::string& kind = t.as_str();
  // Rewritten before the lookup, since no handler is registered for this kind.
  if (kind == "implies") return eval(_rewrite_implies(expr), env, mode);
  if (kind == "constraint") {
    // A comparison written as a constraint node means what the same comparison as a binop means;
    // reading it as 0.0 would turn a comparison over variables into a constant.
    const Value* op = expr.find(kw::op);
    const Value* left = expr.find(kw::left);
    const Value* right = expr.find(kw::right);
    // A constraint node without an operator or without one of its sides counts as the constant
    // 0.0.
    if (!op || !left || !right) return constant_form(Value(0.0));
    Value as_binop = Value::dict();
    as_binop.set(Value("type"), Value("binop"));
    as_binop.set(Value("op"), *op);
    as_binop.set(Value("left"), *left);
    as_binop.set(Value("right"), *right);
    as_binop.set(Value("sem_type"), Value("boolean"));
    // Goes through eval() again, so the rebuilt node gets the same dispatch and the same result
    // check as any binop.
    return eval(as_binop, env, mode);
  }
  Handler h = _get_handler(kind);
  // The fallback returns before the conversion below, so its literals keep their kind: an int
  // index literal stays an int and can still serve as a key of that kind.
  if (!h) return _handle_literal_fallback(t, expr, env);

  LinearForm r = (this->*h)(expr, env, mode);
  log.debug([&] {
    return "[EVAL] Handler for type '" + kind + "' returned: " + form_repr(r, parent.var_names) + " (type: <class 'tuple'>)";
  });
  log.debug([&] {
    return "[EVAL] Handler for type '" + kind + "' returned tuple: coef=" + map_repr(r, parent.var_names) +
           ", val=" + r.constant.str() + " (type(val): " + r.constant.class_text() + ")";
  });
  const Value& v = r.constant;
  // Ints and truth values leave as floats: an == handler that returns true comes out as 1.0, a
  // "number" node of 3 as 3.0. Handlers may therefore return whichever numeric kind is handy.
  if (v.is_int() || v.is_bool()) {
    r.constant = Value(v.as_float());
    return r;
  }
  if (v.is_float() || v.is_str() || v.is_tuple()) return r;
  if (v.is_dict()) {
    // A dict, such as a record whose field is about to be read, may pass only while
    // field_access_depth_ is above zero. Elsewhere it would reach arithmetic that has no meaning
    // for it, so it is an error.
    if (field_access_depth_ > 0) return r;
    std::string msg = "Handler for type '" + kind + "' returned tuple with dict value: " + form_repr(r, parent.var_names) +
                      ", which is not allowed by type signature.";
    log.error("[EVAL] " + msg);
    throw SemanticError("ExpressionEvaluator.eval: handler for type '" + kind + "' returned tuple with dict value: " +
                        form_repr(r, parent.var_names) + ", which is not allowed by type signature.");
  }
  // What is left, None and lists among them, is no valid constant. A handler that builds a
  // sequence must return it as a tuple.
  log.error("[EVAL] Handler for type '" + kind + "' returned non-tuple result: " + form_repr(r, parent.var_names));
  throw SemanticError("ExpressionEvaluator.eval: handler for type '" + kind +
                      "' returned non-tuple result: " + form_repr(r, parent.var_names));
}

namespace {
// Sets the mode that callbacks into the generator evaluate under, for one lowering.
struct CallbackModeScope {
  SciPyCSCCodeGenerator& g;
  // The mode found on entry, possibly empty. Putting it back, rather than clearing it, lets a
  // lowering nested in another return to the outer one's mode.
  std::optional<EvalMode> prev;
  CallbackModeScope(SciPyCSCCodeGenerator& gen, EvalMode mode) : g(gen), prev(gen._callback_mode) {
    g._callback_mode = mode;
  }
  // Not copyable: a copy's destructor would restore the old mode while the original scope is still
  // in use.
  CallbackModeScope(const CallbackModeScope&) = delete;
  CallbackModeScope& operator=(const CallbackModeScope&) = delete;
  // Runs on exceptions as well, so a failed lowering does not leave its mode behind in the
  // generator.
  ~CallbackModeScope() { g._callback_mode = prev; }
};
}  // namespace

// Evaluates an operand of arithmetic, or the term of a sum, where a truth value over variables can
// count as a 0/1 number. With the hook set, (x >= 1) * 3 becomes coefficient 3.0 on the column the
// hook returns. Ground truth values are simply computed: (2 > 1) + 1 is 2.0.
LinearForm ExpressionEvaluator::operand(const Value& expr, const Value& env, EvalMode mode) {
  // All three conditions are needed for a lowering. The hook is tested first and the variable
  // search last, so the tree is searched only for a truth node that could be lowered.
  if (!parent._truth_term || !is_truth_node(expr) || !parent._mentions_decision_variable(expr, env))
    return eval(expr, env, mode);
  // The lowering evaluates the truth value's operands under this evaluation's mode.
  const CallbackModeScope scope(parent, mode);
  LinearForm r;
  // The column stands for the whole truth value, hence coefficient 1.0 and constant 0.0; the
  // caller then scales or adds it like any other variable.
  r.coeffs.set(parent._truth_term(expr, env), 1.0);
  r.constant = Value(0.0);
  return r;
}

// ---------------------------------------------------------------- literals and conditionals

LinearForm ExpressionEvaluator::_handle_literal_fallback(const Value& t, const Value& expr, const Value& env) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  // The value is passed on untouched, whatever its kind.
  if (t.is_str() && t.as_str() == "number_literal_index") return constant_form(expr.at(kw::value));
  if (t.is_str() && t.as_str() == "string_literal") return constant_form(expr.at(kw::value));
  // Reached by each kind that has neither a handler nor a rewrite in eval(), so an unknown node
  // stops the evaluation instead of counting as zero.
  throw NotImplementedError("Expression type '" + expr.get(kw::type).str() +
                            "' is not supported by the SciPy code generator.");
}

LinearForm ExpressionEvaluator::_eval_number(const Value& expr, const Value& env, EvalMode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  // Returned as stored; eval() makes an int a float afterwards.
  return constant_form(expr.at(kw::value));
}

LinearForm ExpressionEvaluator::_eval_boolean_literal(const Value& expr, const Value& env, EvalMode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  // A missing value counts as false. The result is 1.0 or 0.0, so a literal can stand directly in
  // arithmetic.
  return constant_form(Value(expr.get(kw::value, Value(false)).truthy() ? 1.0 : 0.0));
}

LinearForm ExpressionEvaluator::_eval_parenthesized_expression(const Value& expr, const Value& env, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  // The mode goes along, so a comparison in parentheses stays symbolic exactly when the bare one
  // would.
  return eval(expr.at(kw::expression), env, mode);
}

LinearForm ExpressionEvaluator::_eval_conditional(const Value& expr, const Value& env, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  // Uses eval(), not operand(): a condition over variables must not turn into a column here, since
  // a branch has to be chosen now.
  LinearForm cond = eval(expr.at(kw::condition), env, mode);
  // A symbolic truth (a comparison over variables) is no more ground than a coefficient map.
  if (carries_variables(cond) || cond.symbolic)
    throw parent._unsupported_type_error("conditional", "non-ground condition");
  // Only the chosen branch is evaluated. An error in the other one, such as a division by zero
  // that the condition guards against, does not surface.
  if (cond.constant.truthy()) return eval(expr.at(kw::then_), env, mode);
  return eval(expr.at(kw::else_), env, mode);
}

// ---------------------------------------------------------------- binary operators

LinearForm ExpressionEvaluator::_eval_binop(const Value& expr, const Value& env, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  const Value& left = expr.at(kw::left);
  const Value& right = expr.at(kw::right);
  const Value& op = expr.at(kw::op);
  // Decides from the node alone, without evaluating it: a boolean literal, or a binop whose
  // sem_type is boolean. The parameter is a copy so that the loop can walk inwards through the
  // parentheses.
  auto is_bool_expr = [](Value e) {
    // A truth value written in parentheses is one still.
    while (e.is_dict() && e.get(kw::type) == Value("parenthesized_expression")) e = e.get(kw::expression);
    if (!e.is_dict()) return false;
    Value t = e.get(kw::type);
    if (t == Value("boolean_literal")) return true;
    return t == Value("binop") && e.get(kw::sem_type) == Value("boolean");
  };
  // An operator that is no text leaves ops empty and op_ok false, so no branch matches and the
  // error at the end reports it.
  const std::string ops = op.is_str() ? op.as_str() : std::string();
  const bool op_ok = op.is_str();

  // Must come before the general != below. Two truth values get a 0/1 column for their difference,
  // even when both are literals, and neither operand is evaluated in this function.
  if (op_ok && ops == "!=" && is_bool_expr(left) && is_bool_expr(right)) {
    const ColumnId col = parent._ensure_aux_binary("xor_flag");
    const std::string key(parent.var_names[static_cast<size_t>(col)]);
    LinearForm r;
    // With the link hook the result is an ordinary term that arithmetic accepts. Without it the
    // result is an aux-variable node, which arithmetic and sums reject.
    if (parent._xor_link) {
      // Linked to its operands, the column is an ordinary 0/1 term. The link evaluates them
      // under this evaluation's mode.
      const CallbackModeScope scope(parent, mode);
      parent._xor_link(col, left, right, env);
      r.coeffs.set(col, 1.0);
      r.constant = Value(0.0);
      return r;
    }
    // The node names the column but puts nothing into the coefficient map. carries_variables()
    // still counts it, so a caller that needs a ground value refuses it.
    Value node = Value::dict();
    node.set(Value("type"), Value("aux_var"));
    node.set(Value("name"), Value(key));
    node.set(Value("sem_type"), Value("boolean"));
    r.aux_var = node;
    r.constant = Value(0.0);
    return r;
  }
  if (op_ok && ops == "==") {
    LinearForm l = eval(left, env, mode);
    LinearForm r = eval(right, env, mode);
    Value lv = l.constant;
    Value rv = r.constant;
    // A bare name compares by the value bound in env, not by the evaluated constant, which eval()
    // may have changed (an int 2 bound to i comes back as 2.0). Only an unparenthesised name node
    // qualifies, and whether the sides carry variables is still judged on the evaluated forms.
    auto override_from_env = [&](const Value& node, Value& v) {
      if (node.is_dict() && node.get(kw::type) == Value("name")) {
        Value id = node.get(kw::value);
        if (id.is_str() && env.contains(id)) v = env.at(id);
      }
    };
    override_from_env(left, lv);
    override_from_env(right, rv);
    // Taken from the evaluated forms, so a value substituted from env cannot hide a variable.
    const bool has_vars = carries_variables(l) || carries_variables(r);
    // Texts of the model and its data are ground: they compare by their characters anywhere.
    if ((has_vars || l.symbolic || r.symbolic) && !mode.allow_symbolic_bool)
      throw SemanticError("Non-ground boolean == outside constraint build context");
    // Over variables (or over a symbolic part) the outcome is no constant: keep it symbolic.
    if (has_vars || l.symbolic || r.symbolic) return symbolic_form("(" + lv.str() + ") == (" + rv.str() + ")");
    // Only ground values get here. Numbers and texts use value equality, two sequences go field by
    // field, and any other mix, such as a tuple against a number, compares by printed form.
    bool outcome;
    if ((lv.is_number() || lv.is_str()) && (rv.is_number() || rv.is_str()))
      outcome = lv == rv;
    else if (is_tuple_value(lv) && is_tuple_value(rv))
      outcome = tuples_equal(lv, rv);
    else
      outcome = lv.str() == rv.str();
    // A bool here; eval() turns it into 1.0 or 0.0 on the way out.
    return constant_form(Value(outcome));
  }
  if (op_ok && ops == "+") return _handle_binop_add(left, right, env, mode);
  if (op_ok && ops == "-") return _handle_binop_sub(left, right, env, mode);
  if (op_ok && ops == "*") return _handle_binop_mul(left, right, env, mode);
  if (op_ok && ops == "/") return _handle_binop_div(left, right, env, mode);
  if (op_ok && (ops == "!=" || ops == "<" || ops == ">" || ops == "<=" || ops == ">="))
    return _handle_binop_cmp(left, right, ops, env, mode);
  // Collects unknown operators and operators that are not text.
  throw parent._unsupported_operator_error("binop", expr.at(kw::op));
}

namespace {

// Adds or subtracts term by term, starting from a copy of the left coefficients. (x + 3) - (2x +
// 1) gives x: 1 - 2 = -1 and the constant 3 - 1 = 2. A key found only on the right starts from
// 0.0, so subtraction negates it.
LinearForm add_or_sub(const LinearForm& l, const LinearForm& r, bool sub) {
  LinearForm out;
  out.coeffs = l.coeffs;
  for (const auto& [k, v] : r.coeffs) {
    double cur = out.coeffs.get(k, 0.0);
    out.coeffs.set(k, sub ? cur - v : cur + v);
  }
  const Value& lv = l.constant;
  const Value& rv = r.constant;
  // A text or tuple constant cannot be added, so the sum is kept as text: "a" plus 1.0 becomes
  // "(a) + (1.0)". Unlike in multiplication the coefficients stay valid and are kept; the symbolic
  // flag tells later comparisons that the text is no model text.
  if (is_text_or_tuple(lv) || is_text_or_tuple(rv)) {
    out.constant = Value("(" + lv.str() + (sub ? ") - (" : ") + (") + rv.str() + ")");
    out.symbolic = true;
  } else {
    // to_real() throws a TypeError for whatever is not a number, so a value of another kind is not
    // read as 0.
    double a = to_real(lv), b = to_real(rv);
    out.constant = Value(sub ? a - b : a + b);
  }
  return out;
}

// Both operands of an arithmetic binop, the left evaluated first; neither may be a bare truth column.
std::pair<LinearForm, LinearForm> arithmetic_operands(ExpressionEvaluator& ev, const Value& left, const Value& right,
                                                      const Value& env, EvalMode mode) {
  // Both nodes are checked before either is evaluated, so a malformed right side is reported
  // before the left can have created any column.
  require_dict(left, "left");
  require_dict(right, "right");
  require_dict(env, "env");
  // operand() rather than eval(), so that (x >= 1) + (y >= 1) can add two truth columns.
  LinearForm l = ev.operand(left, env, mode);
  LinearForm r = ev.operand(right, env, mode);
  reject_aux(l, r, ev.parent);
  return {std::move(l), std::move(r)};
}

}  // namespace

LinearForm ExpressionEvaluator::_handle_binop_add(const Value& left, const Value& right, const Value& env, EvalMode mode) {
  auto [l, r] = arithmetic_operands(*this, left, right, env, mode);
  return add_or_sub(l, r, false);
}

LinearForm ExpressionEvaluator::_handle_binop_sub(const Value& left, const Value& right, const Value& env, EvalMode mode) {
  auto [l, r] = arithmetic_operands(*this, left, right, env, mode);
  return add_or_sub(l, r, true);
}

// Linear only while at most one side has coefficients; the other side is then the factor. (2x + 3)
// * 4 scales the coefficient to 8 and the constant to 12.
LinearForm ExpressionEvaluator::_handle_binop_mul(const Value& left, const Value& right, const Value& env, EvalMode mode) {
  auto [l, r] = arithmetic_operands(*this, left, right, env, mode);
  const Value& lv = l.constant;
  const Value& rv = r.constant;
  // Tested before any to_real(), which would throw a TypeError on text. A product with text stays
  // symbolic only if no side has variables, because scaling a coefficient by text has no linear
  // form.
  if (is_text_or_tuple(lv) || is_text_or_tuple(rv)) {
    reject_symbolic_with_variables(l, r, "*");
    return symbolic_form("(" + lv.str() + ") * (" + rv.str() + ")");
  }
  const bool lvar = !l.coeffs.empty(), rvar = !r.coeffs.empty();
  // Decided by the presence of coefficient entries, not by their values. Aux-variable nodes were
  // already refused with the operands.
  if (lvar && rvar) throw parent._unsupported_type_error("nonlinear term", "variable * variable");
  LinearForm out;
  if (lvar) {
    // The right side has no coefficients here, so its constant is the whole factor. It applies to
    // the left constant as well as to the coefficients.
    double f = to_real(rv);
    out.coeffs = l.coeffs;
    out.coeffs.scale(f);
    out.constant = Value(to_real(lv) * f);
  } else if (rvar) {
    // The mirror case: the left constant scales the right side.
    double f = to_real(lv);
    out.coeffs = r.coeffs;
    out.coeffs.scale(f);
    out.constant = Value(to_real(rv) * f);
  } else {
    out.constant = Value(to_real(lv) * to_real(rv));
  }
  return out;
}

// The dividend may carry variables, the divisor may not. (6x + 3) / 2 is computed with the inverse
// 0.5 and gives coefficient 3.0 and constant 1.5.
LinearForm ExpressionEvaluator::_handle_binop_div(const Value& left, const Value& right, const Value& env, EvalMode mode) {
  auto [l, r] = arithmetic_operands(*this, left, right, env, mode);
  const Value& lv = l.constant;
  const Value& rv = r.constant;
  if (is_text_or_tuple(lv) || is_text_or_tuple(rv)) {
    reject_symbolic_with_variables(l, r, "/");
    return symbolic_form("(" + lv.str() + ") / (" + rv.str() + ")");
  }
  if (!r.coeffs.empty()) throw parent._unsupported_type_error("nonlinear term", "division by variable");
  // Keeps as_float() below from being asked of a value that is no number.
  if (!rv.is_number()) throw parent._unsupported_type_error("division", "non-numeric divisor");
  const double divisor = rv.as_float();
  // A tolerance, not an exact test: a divisor of 1e-13 counts as zero, one of 1e-11 does not.
  // Without it the inverse would blow up the coefficients.
  if (std::fabs(divisor) < 1e-12) throw SemanticError("Division by zero");
  // One inverse serves the coefficients and the constant, so both are scaled by the same rounded
  // factor.
  const double inv = 1.0 / divisor;
  LinearForm out;
  if (!l.coeffs.empty()) {
    out.coeffs = l.coeffs;
    out.coeffs.scale(inv);
  }
  out.constant = Value(to_real(lv) * inv);
  return out;
}

LinearForm ExpressionEvaluator::_eval_uminus(const Value& expr, const Value& env, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  // Goes through operand(), so the negation of a truth value over variables is its column with
  // coefficient -1.0 when the hook is set.
  LinearForm o = operand(expr.at(kw::value), env, mode);
  // The empty form fills the second place of the two-sided check.
  reject_aux(o, LinearForm{}, parent);
  LinearForm out;
  // Negates the coefficients, and the branches below the constant: -(2x + 3) gives -2 and -3.
  for (const auto& [k, v] : o.coeffs) out.coeffs.set(k, -v);
  if (is_text_or_tuple(o.constant)) {
    // Text and tuples cannot be negated; "a" becomes the text "-(a)" and is marked symbolic like
    // the other texts built here.
    out.constant = Value("-(" + o.constant.str() + ")");
    out.symbolic = true;
  } else {
    out.constant = Value(-to_real(o.constant));
  }
  return out;
}

LinearForm ExpressionEvaluator::_handle_binop_cmp(const Value& left, const Value& right, const std::string& op,
                                                  const Value& env, EvalMode mode) {
  require_dict(left, "left");
  require_dict(right, "right");
  require_dict(env, "env");
  // eval(), not operand(): a comparison over variables yields text or an error, and does not
  // create a column for its sides.
  LinearForm l = eval(left, env, mode);
  LinearForm r = eval(right, env, mode);
  const Value& lv = l.constant;
  const Value& rv = r.constant;
  // Built only when a symbolic result is returned. It holds the two constants, not the
  // coefficients, so it cannot be read back as the comparison over the variables.
  auto text = [&] { return "(" + lv.str() + ") " + op + " (" + rv.str() + ")"; };
  // Texts of the model compare by their characters; a symbolic part does not (its variables are gone).
  if (lv.is_str() && rv.is_str() && op == "!=" && !l.symbolic && !r.symbolic)
    return constant_form(Value(lv.as_str() == rv.as_str() ? 0.0 : 1.0));
  // Tuple values too, when neither side carries variables.
  if (op == "!=" && is_tuple_value(lv) && is_tuple_value(rv) && !l.symbolic && !r.symbolic && !carries_variables(l) &&
      !carries_variables(r))
    return constant_form(Value(tuples_equal(lv, rv) ? 0.0 : 1.0));
  // Ground text against text and tuple against tuple under != have been answered above. Text that
  // is still here, as in "a" < "b" or "a" != 1, has no numeric order and is treated like a
  // comparison over variables.
  const bool is_symbolic = carries_variables(l) || carries_variables(r) || is_text_or_tuple(lv) ||
                           is_text_or_tuple(rv);
  if (is_symbolic) {
    // Only a caller whose mode allows it gets a symbolic result. For the others an undecided
    // comparison must be an error, since its text would otherwise pass for a truth value.
    if (!mode.allow_symbolic_bool) throw SemanticError("Non-ground boolean comparison outside constraint build context");
    return symbolic_form(text());
  }
  if (op == "!=") {
    // Two numbers differ by value, with NaN different from everything. If a side is no number, the
    // two are compared as truth values.
    bool outcome = (is_num(lv) && is_num(rv)) ? numbers_differ(lv, rv) : (lv.truthy() != rv.truthy());
    return constant_form(Value(outcome ? 1.0 : 0.0));
  }
  if (op == "<" || op == ">" || op == "<=" || op == ">=") {
    // An ordering needs numbers on both sides; a value that is neither number, text nor tuple ends
    // here.
    if (!is_num(lv) || !is_num(rv)) {
      if (!mode.allow_symbolic_bool) throw SemanticError("Non-numeric comparison outside constraint build context");
      return symbolic_form(text());
    }
    const double a = lv.as_float(), b = rv.as_float();
    // Plain comparison of doubles without a tolerance, so 0.1 + 0.2 <= 0.3 does not hold.
    bool holds = op == "<" ? a < b : op == ">" ? a > b : op == "<=" ? a <= b : a >= b;
    return constant_form(Value(holds ? 1.0 : 0.0));
  }
  throw parent._unsupported_operator_error("binop", Value(op));
}

// ---------------------------------------------------------------- NOT, AND, OR

LinearForm ExpressionEvaluator::_eval_not(const Value& expr, const Value& env, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  LinearForm o = eval(expr.at(kw::value), env, mode);
  // A text constant counts as undecided too. That covers a symbolic operand without looking at its
  // flag, because symbolic results carry their expression as text.
  if (carries_variables(o) || o.constant.is_str()) {
    if (!mode.allow_symbolic_bool) throw SemanticError("Non-ground boolean NOT outside constraint build context");
    return symbolic_form("!(" + o.constant.str() + ")");
  }
  // Any nonzero number is true, so not 2 is 0.0 and not 0 is 1.0.
  return constant_form(Value(o.constant.truthy() ? 0.0 : 1.0));
}

LinearForm ExpressionEvaluator::_eval_and(const Value& expr, const Value& env, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  // Both sides are evaluated whatever the left one gives, so an error on the right surfaces even
  // when the left is false. A left side therefore does not guard the right one.
  LinearForm l = eval(expr.at(kw::left), env, mode);
  LinearForm r = eval(expr.at(kw::right), env, mode);
  // One undecided side makes the whole undecided, even if the other is already false.
  if (carries_variables(l) || carries_variables(r) || l.constant.is_str() || r.constant.is_str()) {
    if (!mode.allow_symbolic_bool) throw SemanticError("Non-ground boolean AND outside constraint build context");
    return symbolic_form("(" + l.constant.str() + ") && (" + r.constant.str() + ")");
  }
  return constant_form(Value(l.constant.truthy() && r.constant.truthy() ? 1.0 : 0.0));
}

LinearForm ExpressionEvaluator::_eval_or(const Value& expr, const Value& env, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  // No short cut here either: the right side is evaluated although the left may already be true.
  // An implication arrives in this form, so its conclusion is evaluated even when its premise is
  // false.
  LinearForm l = eval(expr.at(kw::left), env, mode);
  LinearForm r = eval(expr.at(kw::right), env, mode);
  // A true side does not settle the result while the other side carries variables or text.
  if (carries_variables(l) || carries_variables(r) || l.constant.is_str() || r.constant.is_str()) {
    if (!mode.allow_symbolic_bool) throw SemanticError("Non-ground boolean OR outside constraint build context");
    return symbolic_form("(" + l.constant.str() + ") || (" + r.constant.str() + ")");
  }
  return constant_form(Value(l.constant.truthy() || r.constant.truthy() ? 1.0 : 0.0));
}

// ---------------------------------------------------------------- sums

LinearForm ExpressionEvaluator::_eval_sum(const Value& expr, const Value& env, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  const Value& iterators = expr.at(kw::iterators);
  // Domains are taken per combination, so a bound may use an enclosing or an earlier loop variable.
  LinearForm total;
  // The starting value is also the result of a sum without any admitted combination: no
  // coefficients and 0.0.
  total.constant = Value(0.0);
  // The filter is decided with texts comparable (_sum_filter_admits): its lookup reads them so too.
  EvalMode filter_mode = mode;
  // Changed on a copy, so the terms of the sum are still evaluated under the caller's mode.
  filter_mode.allow_symbolic_bool = true;
  for_each_candidate(parent, iterators, expr.get(kw::index_constraint), env, filter_mode,
                     [&](const Value& env2, const std::vector<Value>&) {
    // Tested before the term is evaluated, so a filter can keep out a combination for which the
    // body would fail, such as one without data.
    if (!_sum_index_constraint_satisfied(expr, env2, mode)) return;
    // A failing term is an error of the model, never a silently missing term.
    LinearForm term = operand(expr.at(kw::expression), env2, mode);
    // An aux-variable node has no coefficients to add; without this check its term would count as
    // 0.
    if (!term.aux_var.is_none()) throw parent._unsupported_type_error("sum term", "boolean != between truth values");
    // Terms on the same column accumulate: 2 * x over three combinations goes 2, 4, 6.
    for (const auto& [k, v] : term.coeffs) total.coeffs.set(k, total.coeffs.get(k, 0.0) + v);
    const Value& tv = term.constant;
    // Once the total is text it stays text, and later numbers are appended to it. The terms 3,
    // "a", 1 give 3.0, then "(3.0) + (a)", then "((3.0) + (a)) + (1.0)". Coefficients gathered so
    // far are kept.
    if (total.constant.is_str() || is_text_or_tuple(tv)) {
      total.constant = Value("(" + total.constant.str() + ") + (" + tv.str() + ")");
      total.symbolic = true;
    } else if (tv.is_number()) {
      total.constant = Value(total.constant.as_float() + tv.as_float());
    }
  });
  return total;
}

bool ExpressionEvaluator::_sum_index_constraint_satisfied(const Value& expr, const Value& env2, EvalMode) {
  require_dict(expr, "expr");
  require_dict(env2, "env2");
  // One filter rule for every sum, evaluated or accumulated.
  const Value filter = expr.get(kw::index_constraint);
  // A sum without a filter admits every combination. Otherwise the generator decides, and the mode
  // of the sum plays no part, which is why that parameter has no name.
  return filter.is_none() || parent._sum_filter_admits(filter, env2);
}

// ---------------------------------------------------------------- minl, maxl

LinearForm ExpressionEvaluator::minmax_(const Value& expr, const Value& env, EvalMode mode, bool is_min) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  const std::string fn = is_min ? "minl()" : "maxl()";
  Value args = expr.get(kw::args);
  // Missing arguments are read as an empty list and so end in the error about needing at least
  // one.
  if (args.is_none()) args = Value::list();
  if (!args.is_sequence()) throw TypeError("'" + args.type_name() + "' object is not iterable");
  std::vector<double> vals;
  for (const Value& arg : args.items()) {
    // eval(), not operand(), so a comparison over variables does not become a column here and
    // cannot pass as a ground argument.
    LinearForm f = eval(arg, env, mode);
    if (carries_variables(f)) throw SemanticError("Non-ground argument in " + fn);
    const Value& v = f.constant;
    if (v.is_number()) {
      vals.push_back(v.as_float());
    } else if (v.is_str()) {
      // A numeric text counts by its value, "2.5" as 2.5. A symbolic text such as "(a) + (1.0)"
      // does not parse and is reported as non-numeric.
      auto d = try_py_float(v.as_str());
      if (!d) throw SemanticError("Non-numeric argument '" + v.as_str() + "' in " + fn);
      vals.push_back(*d);
    } else {
      throw SemanticError("Unsupported argument type in " + fn + ": " + v.class_text());
    }
  }
  // Has to come before vals[0] is read.
  if (vals.empty()) throw SemanticError(fn + " requires at least one argument");
  // The first value leads until a strictly better one comes. minl(4, "2.5", 3) starts at 4, moves
  // to 2.5 and stays there; maxl of the same arguments stays at 4.
  double best = vals[0];
  for (size_t i = 1; i < vals.size(); ++i)
    if (is_min ? vals[i] < best : vals[i] > best) best = vals[i];
  return constant_form(Value(best));
}

LinearForm ExpressionEvaluator::_eval_minl(const Value& expr, const Value& env, EvalMode mode) { return minmax_(expr, env, mode, true); }
LinearForm ExpressionEvaluator::_eval_maxl(const Value& expr, const Value& env, EvalMode mode) { return minmax_(expr, env, mode, false); }

}  // namespace tessel::scipy
