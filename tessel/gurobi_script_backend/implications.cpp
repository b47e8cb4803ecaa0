// Implication constraints: indicator forms, composite sides through auxiliary binaries, and the
// general lowering through a flag binary with big-M rows on the consequent.
#include <functional>
#include <optional>
#include <string>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/logic_rows.h"
#include "tessel/gurobi_script_backend/script_text.h"

namespace tessel::gurobi {

namespace {

// One side of an implication taken apart: operand nodes, operator and the operands' texts.
struct Side {
  // The nodes stay beside their texts because the bound and step estimates work on nodes, while
  // the emitted rows are built from texts.
  Value left, right, op;
  std::string left_expr, right_expr;
};

// Comparisons are not among these kinds, so a plain x >= 3 is not a connective and can still take
// the linear lowering.
bool is_bool_op(const std::string& k) { return k == "and" || k == "or" || k == "not" || k == "implies"; }

// A parameter read as a truth value holds truth values only: a number other than 0 or 1 is refused
// (the script would read it as true).
void check_truth_data(const GurobiCodeGenerator& g, const Value& node) {
  const std::string k = kind_of(node);
  // The identifier sits under "value" in a plain name and under "name" in an indexed one. Any
  // other kind leaves an empty Value, which the string test below turns into an early return.
  const Value name = k == "name" ? node.get("value") : k == "indexed_name" ? node.get("name") : Value();
  if (!name.is_str()) return;
  const Value decl = g._find_declaration_by_name(name);
  // Decision variables and undeclared names pass unchecked; the rule concerns parameter data.
  if (!kind_of(decl).starts_with("parameter_")) return;
  const Value* data = g.data_dict.find(name);
  // An entry in data_dict wins over the value in the declaration, and an entry holding none counts
  // as absent.
  const Value value = data && !data->is_none() ? *data : decl.get("value");
  std::function<void(const Value&)> visit = [&](const Value& v) {
    // This test has to come before the dictionary branch: a typed dictionary is an expression
    // node, and walking its fields as data would check numbers that are not the parameter's
    // values.
    if (v.is_bool() || (v.is_dict() && v.contains("type"))) return;  // a truth, or an expression of the model
    if (v.is_number()) {
      if (v.as_float() != 0.0 && v.as_float() != 1.0)
        throw SemanticError("Parameter '" + name.as_str() + "' is read as a truth value and holds " + v.repr() +
                                ", which is neither 0 nor 1.",
                            g._current_line);
    } else if (v.is_dict()) {
      // Keys are indices and may be any number, so the check covers the items alone.
      for (const auto& [key_v, item] : v.entries()) visit(item);
    } else if (v.is_sequence()) {
      for (const Value& item : v.items()) visit(item);
    }
  };
  // The walk covers the parameter's whole data, not just the element a reference picks: with data
  // [0, 1, 2], a reference to the first element is refused too, because of the 2.
  visit(value);
}

// The state one implication shares with the steps that lower it.
class Implication {
 public:
  // Prefix and iterators are held by reference, so both must outlive the object. The callers at
  // the end build it as a temporary and use it within the same statement.
  Implication(GurobiCodeGenerator& g, const std::string& prefix, const Iterators& its)
      : self(g), constr_name_prefix(prefix), current_iterators(its) {}

  // Tries the lowerings from the most specific shape to the most general and stops at the first
  // that fits.
  void run(const Value& constraint_node);
  // The binary of a logical expression, with its linking rows.
  std::string binary_of(const Value& node) { return _boolean_expr_to_binary(node, current_iterators); }

 private:
  GurobiCodeGenerator& self;
  const std::string& constr_name_prefix;
  const Iterators& current_iterators;

  std::string name(const std::string& suffix) const { return self._format_name_expr(constr_name_prefix, suffix); }
  void line(const std::string& text) { self._add_code_line(text); }

  static bool is_composite_boolean(const Value& node);
  static Value wrap_boolean_literal_as_constraint(const Value& node);
  Side extract_linear_constraint(const Value& node);
  bool is_binary_var(const Value& node) const;
  std::string _new_bool_aux(const std::string& prefix);
  void _bind_comparison_to_binary(const std::string& binvar, const Value& comp_node, const Iterators& iterators);
  std::string _boolean_expr_to_binary(const Value& node, const Iterators& iterators);
  // Returns true once it has written the indicator, which completes the implication; on false the
  // caller must lower it another way.
  bool binary_antecedent_form(const Side& ant, const Side& cons);
  void flag_lowering(const Side& ant, const Side& cons, const std::optional<double>& M_ant,
                     const std::optional<double>& M_cons);
};

// Decides whether a side needs binaries of its own instead of one linear comparison. Parentheses
// are looked through at the top, but not around the left operand of an equality.
bool Implication::is_composite_boolean(const Value& node) {
  if (!node.is_dict()) return false;
  const std::string k = kind_of(node);
  if (k == "parenthesized_expression") return is_composite_boolean(node.get("expression"));
  if (is_bool_op(k)) return true;
  if (k == "constraint") {
    const Value left = node.get("left"), right = node.get("right");
    // Matches (a && b) == true. A right side that is a non-literal node, as in (a && b) == (x >=
    // 2), gives false here and is picked up by the truth relation test in run.
    return node.get("op") == Value("==") && left.is_dict() && is_bool_op(kind_of(left)) &&
           (!right.is_dict() || kind_of(right) == "boolean_literal");
  }
  return false;
}

// Gives a bare literal the comparison shape that extract_linear_constraint requires: true becomes
// true == true, which holds, and false becomes false == true, which cannot. Other nodes come back
// unchanged.
Value Implication::wrap_boolean_literal_as_constraint(const Value& node) {
  if (kind_of(node) != "boolean_literal") return node;
  return Value::dict({{"type", "constraint"},
                      {"op", "=="},
                      {"left", node},
                      {"right", Value::dict({{"type", "boolean_literal"}, {"value", true}, {"sem_type", "boolean"}})}});
}

// Finds the comparison behind a side and renders its operands. A constraint may hold its
// comparison directly or as a boolean binop on its left, possibly in parentheses; in the second
// case the operands and operator come from the inner node.
Side Implication::extract_linear_constraint(const Value& node) {
  Side s;
  const std::string k = kind_of(node);
  if (k == "constraint") {
    Value inner = key(node, "left");
    // A copy first: the entry belongs to the value it replaces.
    if (kind_of(inner) == "parenthesized_expression") inner = Value(key(inner, "expression"));
    if (kind_of(inner) == "binop" && inner.get("sem_type") == Value("boolean")) {
      s.left = key(inner, "left");
      s.right = key(inner, "right");
      s.op = key(inner, "op");
    } else {
      s.left = key(node, "left");
      s.right = key(node, "right");
      s.op = key(node, "op");
    }
  } else if (k == "binop") {
    s.left = key(node, "left");
    s.right = key(node, "right");
    s.op = key(node, "op");
  } else {
    // A bare name or number has no operator to lower. Literals do not end up here, since run wraps
    // them first.
    throw SemanticError("Implication constraints must be between constraints or binops.", self._current_line);
  }
  // A truth value among the operands (y == (x >= 2)) is its 0/1 term.
  s.left_expr = self._value_text(s.left, current_iterators);
  s.right_expr = self._value_text(s.right, current_iterators);
  return s;
}

// Looks at the declaration, not at the syntax. A boolean parameter gives false, because the first
// argument of an indicator constraint must be a binary variable of the model. A name in
// parentheses gives false as well.
bool Implication::is_binary_var(const Value& node) const {
  const std::string k = kind_of(node);
  Value id;
  if (k == "name")
    id = key(node, "value");
  else if (k == "indexed_name")
    id = key(node, "name");
  else
    return false;
  const Value decl = self._find_declaration_by_name(id);
  if (!decl.is_dict()) return false;
  const Value t = decl.get("type");
  return (t == Value("dvar") || t == Value("dvar_indexed")) && decl.get("var_type") == Value("boolean");
}

std::string Implication::_new_bool_aux(const std::string& prefix) {
  // The counter belongs to the generator, not to this object, so names stay distinct across
  // implications that share a prefix. With the counter at 2, prefix "and" and constraint prefix
  // "c1", the new name is and_b3_c1.
  self._bool_aux_counter += 1;
  const std::string n = prefix + "_b" + std::to_string(self._bool_aux_counter) + "_" + constr_name_prefix;
  // The declaration is written before the name is returned, so rows that use the binary come after
  // it in the script.
  line(n + " = model.addVar(vtype=GRB.BINARY, name=" + solver_name_arg(n) + ")");
  return n;
}

// Rows that make the binary equal to the comparison's truth: at 1 the comparison holds, at 0 its
// negation does, a strict side keeping the margin EPS.
void Implication::_bind_comparison_to_binary(const std::string& B_name, const Value& comp_node,
                                             const Iterators& iterators) {
  // The unwrapping follows extract_linear_constraint, but uses the iterators passed in and throws
  // a ValueError for a node it cannot split.
  Value left, right, op;
  const std::string k = kind_of(comp_node);
  if (k == "constraint") {
    Value left_node = key(comp_node, "left");
    if (kind_of(left_node) == "parenthesized_expression") left_node = Value(key(left_node, "expression"));
    if (kind_of(left_node) == "binop" && left_node.get("sem_type") == Value("boolean")) {
      left = key(left_node, "left");
      right = key(left_node, "right");
      op = key(left_node, "op");
    } else {
      left = key(comp_node, "left");
      right = key(comp_node, "right");
      op = key(comp_node, "op");
    }
  } else if (k == "binop") {
    left = key(comp_node, "left");
    right = key(comp_node, "right");
    op = key(comp_node, "op");
  } else {
    throw ValueError("Unsupported comparison node for boolean linearization");
  }
  const std::string L = self._value_text(left, iterators);
  const std::string R = self._value_text(right, iterators);
  const std::optional<double> estM = self._estimate_bigM_for_difference(left, right);
  // The false side keeps the strict step of the difference (its lattice's, else the margin).
  const double step = self._strict_step(left, right, iterators);
  const auto [E, Ea] = self._strict_gap_texts(left, right, iterators, L, R);
  const std::string op_text = op.is_str() ? op.as_str() : std::string();
  // The operator is checked before any row of the binding is written, which also lets the last
  // branch of the chain below stand for "==" alone.
  if (!(op_text == ">=" || op_text == ">" || op_text == "<=" || op_text == "<" || op_text == "==" || op_text == "!="))
    throw ValueError("Unsupported comparison operator in boolean linearization: " + plain_text(op));
  // Without a usable big-M the binding switches to indicator constraints. Past this block estM
  // holds a value, and the code below relies on that when it dereferences it.
  if (!estM || self._flag_hides_gap(*estM, left, right, iterators, flag_gap_side(op_text == "!=" ? "==" : op_text))) {
    const auto named = [&](const std::string& tag) { return name(tag + B_name); };
    // A "!=" is reified as "==" holding at 0: the binary at 0 means equal and at 1 means
    // different. The tolerance is "0" here, whereas the implication flag allows EQ_TOL.
    for (const std::string& l : reify_indicator_lines(B_name, op_text == "!=" ? 0 : 1, op_text == "!=" ? "==" : op_text,
                                                      L + " - " + R, E, Ea, "0", "_aux_", named))
      line(l);
    return;
  }
  const double bigM = *estM;
  const std::string M = number_text(bigM);
  // A row that demands a gap needs a wider constant to relax fully. Say the difference lies in
  // [-10, 10], M is 10 and the gap is 1: the ">=" relax row at B = 1 reads d <= -1 + 11 = 10,
  // while plain M would give 9 and cut off d = 10.
  const std::string Mm = number_text(*estM + self._widest_gap(left, right, iterators, step));
  auto row = [&](const std::string& ineq, const std::string& tag) {
    line("model.addConstr(" + ineq + ", name=" + name(tag + B_name) + ")");
  };
  // "!=" is the complement of "==": its binary stands where 1 minus the equality's would.
  const std::string o = op_text == "!=" ? "==" : op_text;
  // B is text pasted into the rows, so the parentheses matter: (1 - B) must expand to (1 - (1 -
  // b)), not to 1 - 1 - b.
  const std::string B = op_text == "!=" ? "(1 - " + B_name + ")" : B_name;
  const std::string d = L + " - " + R, rd = R + " - " + L;
  // In the four inequality cases one row bites at B = 1 and states the comparison, the other bites
  // at B = 0 and states its negation. For ">=", B = 1 gives d >= 0 and B = 0 gives d <= -E. The
  // row that carries the gap takes Mm, the other takes M.
  if (o == ">=") {
    row(d + " >= -" + M + " * (1 - " + B + ")", "_aux_ge_");
    row(d + " <= -" + E + " + " + Mm + " * " + B, "_aux_ge_relax_");
  } else if (o == ">") {
    row(d + " >= " + Ea + " - " + Mm + " * (1 - " + B + ")", "_aux_gt_");
    row(d + " <= " + M + " * " + B, "_aux_gt_relax_");
  } else if (o == "<=") {
    row(d + " <= " + M + " * (1 - " + B + ")", "_aux_le_");
    row(d + " >= " + Ea + " - " + Mm + " * " + B, "_aux_le_relax_");
  } else if (o == "<") {
    row(d + " <= -" + E + " + " + Mm + " * (1 - " + B + ")", "_aux_lt_");
    row(d + " >= 0 - " + M + " * " + B, "_aux_lt_relax_");
  } else {
    // At B = 1 these rows pin the difference to 0 from above and below; at B = 0 they leave it
    // anywhere within -M to M.
    row(d + " <= 0 + " + M + " * (1 - " + B + ")", "_aux_eq1_");
    row(rd + " <= 0 + " + M + " * (1 - " + B + ")", "_aux_eq2_");
    row(d + " >= -0 - " + M + " * (1 - " + B + ")", "_aux_eq3_");
    row(rd + " >= -0 - " + M + " * (1 - " + B + ")", "_aux_eq4_");
    // B = 0 must mean "not equal": the difference keeps the margin on one side or the other.
    line(side_binary_line());
    // The side binary must be declared just before these rows. Each declaration rebinds the same
    // script name to a new variable, and rows already built keep the one they were given.
    const auto [below, above] = not_equal_rows(d, B, Mm, E, Ea);
    row(below, "_aux_eq5_");
    row(above, "_aux_eq6_");
  }
}

// Works from the leaves up and returns script text for a 0/1 term, with the supporting rows
// already emitted. The text may be an existing term instead of a new variable, so callers should
// use it only as an operand.
std::string Implication::_boolean_expr_to_binary(const Value& node_in, const Iterators& iterators) {
  Value node = node_in;
  if (kind_of(node) == "constraint") {
    const Value op = node.get("op");
    const Value left = node.get("left"), right = node.get("right");
    if (op == Value("==") && left.is_dict() && is_bool_op(kind_of(left))) {
      // A logical expression compared with a truth value: the expression itself, or its negation.
      if (kind_of(right) == "boolean_literal") {
        const std::string inner = _boolean_expr_to_binary(left, iterators);
        // Comparison with true needs no new variable, as the inner term is already the answer.
        // Anything but a boolean true in the literal counts as false and yields the complement.
        const Value v = right.get("value");
        if (v.is_bool() && v.as_bool()) return inner;
        const std::string b = _new_bool_aux("not");
        line("model.addConstr(" + b + " + " + inner + " == 1, name=" + name("_notlink_" + b) + " )");
        return b;
      }
      // A right side that is a node falls through and is treated as a comparison below. A raw
      // value has no node to work on and is refused here.
      if (!right.is_dict())
        throw ValueError("Unsupported boolean expression type for auxiliary binary: a logical expression compared "
                         "with " + right.repr());
    }
    // Rebuilding the constraint as a boolean binop sends it into the comparison branch below,
    // which asks for that sem_type.
    if (model_tree::is_any_comparison_op(op))
      node = Value::dict({{"type", "binop"},
                          {"op", op},
                          {"left", key(node, "left")},
                          {"right", key(node, "right")},
                          {"sem_type", "boolean"}});
  }
  const std::string t = kind_of(node);
  if (t == "parenthesized_expression") return _boolean_expr_to_binary(key(node, "expression"), iterators);
  if ((t == "constraint" || t == "binop") && node.get("sem_type") == Value("boolean")) {
    // The cheaper answers come first: an atom or a truth term is used as it stands, and only a
    // remaining comparison costs a new binary with linking rows.
    if (auto atom = self._boolean_atom(node, iterators)) return *atom;
    if (self._is_truth_relation(node)) return self._truth_term(node, iterators);
    const std::string b = _new_bool_aux("cmp");
    _bind_comparison_to_binary(b, node, iterators);
    return b;
  }
  if (t == "not") {
    const std::string inner = _boolean_expr_to_binary(key(node, "value"), iterators);
    // The equality b + inner == 1 ties both directions, so b is 1 exactly when inner is 0.
    const std::string b = _new_bool_aux("not");
    line("model.addConstr(" + b + " + " + inner + " == 1, name=" + name("_notlink_" + b) + " )");
    return b;
  }
  if (t == "and" || t == "or" || t == "implies") {
    // Operands are lowered before the binary of the connective is created, so numbers grow
    // outwards: (a && b) || c gives and_b1 and then or_b2, if the counter starts at 0.
    const std::string l = _boolean_expr_to_binary(key(node, "left"), iterators);
    const std::string r = _boolean_expr_to_binary(key(node, "right"), iterators);
    const std::string b = _new_bool_aux(t == "implies" ? "imp" : t);
    if (t == "implies") {
      // b is "not l or r".
      line("model.addConstr(" + b + " >= 1 - " + l + ", name=" + name("_imp1_" + b) + " )");
      // The three rows leave one value of b for each pair of operands. With l = 1 and r = 0 the
      // last row forces b to 0; with l = 0 the first forces it to 1; with r = 1 this one does.
      line("model.addConstr(" + b + " >= " + r + ", name=" + name("_imp2_" + b) + " )");
      line("model.addConstr(" + b + " <= 1 - " + l + " + " + r + ", name=" + name("_imp3_" + b) + " )");
    } else if (t == "and") {
      // The upper rows make b 0 as soon as one operand is 0. The lower row matters when both are
      // 1, where 1 + 1 - 1 forces b to 1; without it b could stay 0.
      line("model.addConstr(" + b + " <= " + l + ", name=" + name("_and1_" + b) + " )");
      line("model.addConstr(" + b + " <= " + r + ", name=" + name("_and2_" + b) + " )");
      line("model.addConstr(" + b + " >= " + l + " + " + r + " - 1, name=" + name("_and3_" + b) + " )");
    } else {
      // The lower rows raise b to 1 when either operand is 1. The last row forces 0 when both are
      // 0, and is slack at 2 when both are 1.
      line("model.addConstr(" + b + " >= " + l + ", name=" + name("_or1_" + b) + " )");
      line("model.addConstr(" + b + " >= " + r + ", name=" + name("_or2_" + b) + " )");
      line("model.addConstr(" + b + " <= " + l + " + " + r + ", name=" + name("_or3_" + b) + " )");
    }
    return b;
  }
  if (t == "boolean_literal") {
    // A constant becomes a binary fixed by a row, so the connectives can treat it like any other
    // operand.
    const std::string b = _new_bool_aux("lit");
    const Value v = node.get("value");
    const char* val = v.is_bool() && v.as_bool() ? "1" : "0";
    line("model.addConstr(" + b + " == " + val + ", name=" + name("_lit_" + b) + " )");
    return b;
  }
  // A truth that is no connective here (a boolean variable under a relation, a relation of truths).
  if (self._truth_valued(node) && self._expr_depends_on_decision_var(node)) return self._truth_term(node, iterators);
  // Data under a connective, such as (p) with a boolean parameter p: its truth value as the script reads it.
  if ((t == "name" || t == "indexed_name") && !self._expr_depends_on_decision_var(node)) {
    // The check has to precede the term, since once written the script would silently take a value
    // such as 2 as true.
    check_truth_data(self, node);
    return self._truth_term(node, iterators);
  }
  const Value type = node.is_dict() ? node.get("type") : Value();
  throw ValueError("Unsupported boolean expression type for auxiliary binary: " + plain_text(type));
}

// The consequent operators a single linear row can state. "!=" is missing because it needs a
// choice between two sides.
bool is_five(const std::string& op) { return op == "==" || op == ">=" || op == "<=" || op == ">" || op == "<"; }

// b == 0/1, b >= 1 or b <= 0 on a boolean variable: one indicator on the consequent. Anything
// that does not fit (or fails to evaluate) leaves the implication to the flag lowering.
bool Implication::binary_antecedent_form(const Side& ant, const Side& cons) {
  try {
    const std::string aop = plain_text(ant.op);
    // The variable has to stand on the left: 1 == b does not match and goes on to the flag
    // lowering.
    if (!(aop == "==" || aop == ">=" || aop == "<=") || !is_binary_var(ant.left)) return false;
    const std::string rk = kind_of(ant.right);
    double rhs_val;
    if (rk == "number") {
      const Value v = key(ant.right, "value");
      if (!v.is_number()) return false;
      rhs_val = v.as_float();
    } else if (rk == "boolean_literal") {
      rhs_val = key(ant.right, "value").truthy() ? 1.0 : 0.0;
    } else {
      return false;
    }
    // The antecedent must select exactly one value of the binary. b == 0 and b <= 0 give 0, b == 1
    // and b >= 1 give 1. Others, such as b >= 0 or b == 0.5, select no single value and return
    // false.
    int binval;
    if (aop == "==" && (rhs_val == 0.0 || rhs_val == 1.0))
      binval = static_cast<int>(rhs_val);
    else if (aop == ">=" && rhs_val == 1.0)
      binval = 1;
    else if (aop == "<=" && rhs_val == 0.0)
      binval = 0;
    else
      return false;
    const std::string cop = plain_text(cons.op);
    if (!is_five(cop)) return false;
    // A strict consequent keeps its strict step; an indicator takes only <=, >= and ==.
    std::string body;
    const auto [step_below, step_above] = self._strict_gap_texts(cons.left, cons.right, current_iterators, cons.left_expr,
                                                                  cons.right_expr);
    // With a step of 1, x > 3 becomes x - 3 >= 1. The non-strict operators keep both sides as
    // written.
    if (cop == ">")
      body = cons.left_expr + " - " + cons.right_expr + " >= " + step_above;
    else if (cop == "<")
      body = cons.left_expr + " - " + cons.right_expr + " <= -" + step_below;
    else
      body = cons.left_expr + " " + cop + " " + cons.right_expr;
    const std::string text = "model.addGenConstrIndicator(" + ant.left_expr + ", " + std::to_string(binval) + ", " +
                             body + ", name=" + name("_indicator") + ")";
    // The line is added only after its whole text exists, so an evaluation error caught below does
    // not leave a half-built indicator in the script.
    line(text);
    return true;
  } catch (const PyError&) {
    return false;
  }
}

// The first half ties the flag to the antecedent in both directions; the second enforces the
// consequent while the flag is 1. Each half chooses between big-M rows and indicators on its own,
// depending on its own estimate.
void Implication::flag_lowering(const Side& ant, const Side& cons, const std::optional<double>& M_ant,
                                const std::optional<double>& M_cons) {
  const std::string flag_var = "implication_flag_" + constr_name_prefix;
  line(flag_var + " = model.addVar(vtype=GRB.BINARY, name=" + solver_name_arg(flag_var) + ")  # 1 if antecedent true");
  const double eps = EPS;
  const std::string e = number_text(eps), T = number_text(EQ_TOL);
  // The parentheses are needed because the equality rows negate this text by putting a minus sign
  // in front of it.
  const std::string diff = "(" + ant.left_expr + " - " + ant.right_expr + ")";
  const std::string aop = ant.op.is_str() ? ant.op.as_str() : std::string();
  auto ind = [&](int v, const std::string& cond, const std::string& suffix) {
    line("model.addGenConstrIndicator(" + flag_var + ", " + std::to_string(v) + ", " + cond + ", name=" +
         name(suffix) + ")");
  };
  auto row = [&](const std::string& ineq, const std::string& suffix) {
    line("model.addConstr(" + ineq + ", name=" + name(suffix) + ")");
  };
  // A strict side keeps the strict step of its difference (its lattice's, else the margin).
  // Its gaps are never wider than the room the bounds leave: a y in [1e-6, 1.5e-5] is above 0.
  const auto [ant_step, ant_above] = self._strict_gap_texts(ant.left, ant.right, current_iterators, ant.left_expr,
                                                                ant.right_expr);
  // In each pair the row at 1 states the antecedent and the row at 0 its negation. The second
  // keeps the implication binding: for x >= 5 with step 1, a flag of 0 demands x - 5 <= -1, so x =
  // 5 forces the flag to 1. Without it the solver could set the flag to 0 and escape the
  // consequent.
  if (aop == ">=") {
    ind(1, diff + " >= -" + e, "_ant_ge_ind1");
    ind(0, diff + " <= -" + ant_step, "_ant_ge_ind0");
  } else if (aop == ">") {
    ind(1, diff + " >= " + ant_above, "_ant_gt_ind1");
    ind(0, diff + " <= 0.0", "_ant_gt_ind0");
  } else if (aop == "<=") {
    ind(1, diff + " <= " + e, "_ant_le_ind1");
    ind(0, diff + " >= " + ant_above, "_ant_le_ind0");
  } else if (aop == "<") {
    ind(1, diff + " <= -" + ant_step, "_ant_lt_ind1");
    ind(0, diff + " >= 0.0", "_ant_lt_ind0");
  } else if (aop == "==" && (!M_ant || self._flag_hides_gap(*M_ant, ant.left, ant.right, current_iterators, 0))) {
    const auto named = [&](const std::string& tag) { return name(tag); };
    // The equality counts as met within EQ_TOL of 0, and a flag of 0 demands a full strict step
    // away from it.
    for (const std::string& l : reify_indicator_lines(flag_var, 1, "==", diff, ant_step, ant_above, T, "_ant_", named)) line(l);
  } else if (aop == "==") {
    const double ant_gap =
        self._widest_gap(ant.left, ant.right, current_iterators, self._strict_step(ant.left, ant.right, current_iterators));
    const std::string M = number_text(*M_ant);
    // Widened by the gap for the two not-equal rows, which would otherwise cut off the ends of the
    // range when relaxed.
    const std::string Mm = number_text(*M_ant + ant_gap);
    // At flag 1 the difference is held within T of 0; at flag 0 the limits move out by M.
    row(diff + " <= " + T + " + " + M + " * (1 - " + flag_var + ")", "_ant_eq1");
    row("-" + diff + " <= " + T + " + " + M + " * (1 - " + flag_var + ")", "_ant_eq2");
    row(diff + " >= -" + T + " - " + M + " * (1 - " + flag_var + ")", "_ant_eq3");
    row("-" + diff + " >= -" + T + " - " + M + " * (1 - " + flag_var + ")", "_ant_eq4");
    // The flag is 1 whenever the equality holds: at 0 the difference keeps a margin on one side.
    line(side_binary_line());
    const auto [below, above] = not_equal_rows(diff, flag_var, Mm, ant_step, ant_above);
    row(below, "_ant_eq5");
    row(above, "_ant_eq6");
  } else {
    // An antecedent "!=" between linear sides is not turned into a binary by run, so it is refused
    // here.
    throw SemanticError("Unsupported antecedent operator in implication: " + plain_text(ant.op));
  }
  const auto [cons_e, cons_above] =
      self._strict_gap_texts(cons.left, cons.right, current_iterators, cons.left_expr, cons.right_expr);
  // Appended directly after a big-M text: the product is 0 at flag 1, so the row binds, and the
  // full constant at flag 0, so it relaxes.
  const std::string l = cons.left_expr, r = cons.right_expr, relax = " * (1 - " + flag_var + ")";
  const std::string cop = cons.op.is_str() ? cons.op.as_str() : std::string();
  // The consequent needs rows for flag 1 alone, since a false antecedent demands nothing. That is
  // why no row at 0 appears in either form below.
  if (!M_cons || self._flag_hides_gap(*M_cons, cons.left, cons.right, current_iterators, flag_gap_side(cop))) {
    const std::string d = l + " - " + r;
    if (cop == "==") {
      ind(1, d + " <= " + T, "_cons_eq_ind1");
      ind(1, d + " >= -" + T, "_cons_eq_ind2");
    } else if (cop == ">=") {
      ind(1, d + " >= 0", "_cons_ge_ind");
    } else if (cop == ">") {
      ind(1, d + " >= " + cons_above, "_cons_gt_ind");
    } else if (cop == "<=") {
      ind(1, d + " <= 0", "_cons_le_ind");
    } else if (cop == "<") {
      ind(1, d + " <= -" + cons_e, "_cons_lt_ind");
    } else {
      throw SemanticError("Unsupported consequent operator in implication: " + plain_text(cons.op));
    }
    // Leaving here is required: the code below dereferences M_cons, which may be empty in this
    // branch.
    return;
  }
  const double bigM_cons = *M_cons;
  const double cons_step = self._strict_step(cons.left, cons.right, current_iterators);
  // For a strict ">" with M = 10 and gap 1, the relaxed row reads l - r >= 1 - 11 = -10 and keeps
  // the whole range, where plain M would stop at -9.
  const std::string M = number_text(bigM_cons), Mm = number_text(*M_cons + self._widest_gap(cons.left, cons.right, current_iterators, cons_step));
  if (cop == "==") {
    // The consequent equality has the same tolerance as the indicator form above, so the choice of
    // form does not change what counts as equal.
    row(l + " - " + r + " <= " + T + " + " + M + relax, "_cons_eq1");
    row(r + " - " + l + " <= " + T + " + " + M + relax, "_cons_eq2");
    row(l + " - " + r + " >= -" + T + " - " + M + relax, "_cons_eq3");
    row(r + " - " + l + " >= -" + T + " - " + M + relax, "_cons_eq4");
  } else if (cop == ">=") {
    row(l + " - " + r + " >= -" + M + relax, "_cons_ge");
  } else if (cop == ">") {
    row(l + " - " + r + " >= " + cons_above + " - " + Mm + relax, "_cons_gt");
  } else if (cop == "<=") {
    row(l + " - " + r + " <= " + M + relax, "_cons_le");
  } else if (cop == "<") {
    row(l + " - " + r + " <= -" + cons_e + " + " + Mm + relax, "_cons_lt");
  } else {
    throw SemanticError("Unsupported consequent operator in implication: " + plain_text(cons.op));
  }
}

void Implication::run(const Value& constraint_node) {
  // A side that relates two truth values ((a && b) == (x >= 2)) is a binary of its own as well.
  const auto composite = [&](const Value& side) { return is_composite_boolean(side) || self._is_truth_relation(side); };
  // So is a consequent "!=", which holds on one of two sides.
  const Value& consequent_side = key(constraint_node, "consequent");
  // Only a consequent of kind constraint is recognised as "!=" here.
  const bool neq_consequent = kind_of(consequent_side) == "constraint" && consequent_side.get("op") == Value("!=");
  // One composite side is enough to turn both into binaries, because the closing row compares two
  // 0/1 terms.
  if (composite(key(constraint_node, "antecedent")) || composite(consequent_side) || neq_consequent) {
    const std::string ant_bin = _boolean_expr_to_binary(key(constraint_node, "antecedent"), current_iterators);
    const std::string cons_bin = _boolean_expr_to_binary(key(constraint_node, "consequent"), current_iterators);
    // With the antecedent at 1 the row forces the consequent to 1; with the antecedent at 0 it
    // allows either value.
    line("model.addConstr(" + ant_bin + " <= " + cons_bin + ", name=" + name("_impl_bin") + ")");
    return;
  }
  const Value antecedent = wrap_boolean_literal_as_constraint(key(constraint_node, "antecedent"));
  const Value consequent = wrap_boolean_literal_as_constraint(key(constraint_node, "consequent"));
  const Side ant = extract_linear_constraint(antecedent);
  const Side cons = extract_linear_constraint(consequent);
  const std::optional<double> M_ant = self._estimate_bigM_for_difference(ant.left, ant.right);
  const std::optional<double> M_cons = self._estimate_bigM_for_difference(cons.left, cons.right);

  // Recognises b == 1 and b == true on a boolean variable, the shapes whose negation is simply b =
  // 0. A number node without a value is read as 0 and gives false; a value that is not a number
  // throws out of run.
  auto sets_binary = [&] {
    if (cons.op != Value("==") || !is_binary_var(cons.left)) return false;
    const std::string rk = kind_of(cons.right);
    if (rk == "number") {
      const Value v = cons.right.contains("value") ? cons.right.at("value") : Value(0);
      if (!v.is_number()) throw TypeError("float() argument must be a string or a real number, not '" +
                                          v.type_name() + "'");
      return v.as_float() == 1.0;
    }
    const Value v = cons.right.get("value");
    return rk == "boolean_literal" && v.is_bool() && v.as_bool();
  };
  const bool consequent_sets_binary = sets_binary();
  // Uses the contrapositive: (x > 5) => (b == 1) is the same as b = 0 => x <= 5. One indicator on
  // b suffices, with no flag and no big-M, and the negated side is non-strict, so no margin is
  // needed.
  if (consequent_sets_binary && ant.op == Value(">") && kind_of(ant.right) == "number") {
    line("model.addGenConstrIndicator(" + cons.left_expr + ", 0, " + ant.left_expr + " <= " + ant.right_expr +
         ", name=" + name("_indicator_contra") + ")");
    return;
  }
  // Here the negation is strict, x < 5, which an indicator cannot state, so it is written as x <=
  // 5 - EPS.
  if (consequent_sets_binary && ant.op == Value(">=") && kind_of(ant.right) == "number") {
    const std::string e = number_text(EPS);
    std::string text;
    // A numeric bound is folded into one constant. If its value cannot be read as a number, the
    // subtraction is left in the text for the script to do.
    try {
      const Value v = ant.right.contains("value") ? ant.right.at("value") : Value(0);
      if (!v.is_number()) throw TypeError("not a number");
      const double adjusted = v.as_float() - EPS;
      text = "model.addGenConstrIndicator(" + cons.left_expr + ", 0, " + ant.left_expr + " <= " + number_text(adjusted) +
             ", name=" + name("_indicator_contra_ge") + ")";
    } catch (const PyError&) {
      text = "model.addGenConstrIndicator(" + cons.left_expr + ", 0, " + ant.left_expr + " <= (" + ant.right_expr +
             " - " + e + "), name=" + name("_indicator_contra_ge") + ")";
    }
    line(text);
    return;
  }
  // Reached when no contrapositive form applied. The flag lowering comes last because it costs an
  // extra variable and several rows.
  if (binary_antecedent_form(ant, cons)) return;
  flag_lowering(ant, cons, M_ant, M_cons);
}

}  // namespace

std::string GurobiCodeGenerator::_logical_binary(const Value& node, const Iterators& its) {
  // Callers of this entry share one prefix, so their auxiliaries have names such as or_b4_aux and
  // are told apart by the counter alone.
  static const std::string prefix = "aux";
  return Implication(*this, prefix, its).binary_of(node);
}

void GurobiCodeGenerator::_emit_logical_constraint(const Value& expr, bool truth, const std::string& prefix,
                                                   const Iterators& its) {
  // The supporting rows only define b and do not restrict the expression; the row below is what
  // asserts it. With truth false it pins b to 0, so the expression must fail.
  const std::string b = Implication(*this, prefix, its).binary_of(expr);
  _add_code_line("model.addConstr(" + b + " == " + (truth ? "1" : "0") + ", name=" + _format_name_expr(prefix) + ")");
}

void GurobiCodeGenerator::_constraint_implication_constraint(const Value& node, const std::string& prefix,
                                                             const Iterators& its) {
  // The prefix goes into the flag's name without a counter, so two implications given the same
  // prefix would use the same flag name in the script.
  Implication(*this, prefix, its).run(node);
}

}  // namespace tessel::gurobi
