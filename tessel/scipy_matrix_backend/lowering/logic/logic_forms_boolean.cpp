// Logical constraint forms over truth values: boolean trees against literals, relations between
// boolean expressions, boolean variables tied to expressions and thresholds, AND/OR trees.
#include <cmath>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/lowering/logic/logic_predicates.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using namespace logic;

namespace {

std::string op_text(const Value& op) { return op.is_str() ? op.as_str() : op.str(); }

// float() of a literal's value: truth values give 1.0 and 0.0; text that is no number fails.
double float_of(const Value& v) {
  if (v.is_number()) return v.as_float();
  if (v.is_str())
    if (auto d = try_py_float(v.as_str())) return *d;
  throw ValueError("could not convert to float: " + v.repr());
}

}  // namespace

std::string ConstraintBuild::Branch::op() const { return op_text(lookup(constr, kw::op)); }

// ---------------------------------------------------------------------------------------------
// Before the constraint branch.

void ConstraintBuild::literal_side_right(Value& constr) {
  const std::string op = op_text(lookup(constr, kw::op));
  if (op != "==" && op != "!=") return;
  const Value& left = lookup(constr, kw::left);
  const Value& right = lookup(constr, kw::right);
  const Value l = _unwrap(left), r = _unwrap(right);
  auto composite = [](const Value& n) {
    const std::string_view t = type_of(n);
    return t == "and" || t == "or" || t == "not" || t == "implies";
  };
  auto literal = [](const Value& n) { return type_of(n) == "boolean_literal" || type_of(n) == "number"; };
  // "true == E" the relations below read as it stands.
  if (op == "==" && type_of(composite(l) ? r : l) == "boolean_literal") return;
  if (composite(l) && literal(r)) {
    if (type_of(left) == type_of(l) && type_of(right) == type_of(r)) return;
    constr.set(kw::left, l);
    constr.set(kw::right, r);
  } else if (composite(r) && literal(l)) {
    constr.set(kw::left, r);
    constr.set(kw::right, l);
  }
}

bool ConstraintBuild::form_truth_equation(const Value& constr, const Value& env) {
  const std::string op = op_text(lookup(constr, kw::op));
  if (op != "==" && op != "!=") return false;
  const Value sides[2] = {_unwrap(lookup(constr, kw::left)), _unwrap(lookup(constr, kw::right))};
  auto composite = [](const Value& n) {
    const std::string_view t = type_of(n);
    return t == "and" || t == "or" || t == "not" || t == "implies";
  };
  auto literal = [](const Value& n) { return type_of(n) == "boolean_literal" || type_of(n) == "number"; };
  if (!composite(sides[0]) && !composite(sides[1])) return false;
  if (literal(sides[0]) || literal(sides[1])) return false;
  // Each side is a truth column, or a linear form that the truth column of the other must equal.
  std::vector<CoeffMap::Entry> terms[2];
  Value constants[2] = {Value(0), Value(0)};
  bool truth[2];
  for (int k = 0; k < 2; ++k) truth[k] = _is_boolean_var_node(sides[k]) || (!_is_var(sides[k]) && !reify_refuses(sides[k]));
  for (int k = 0; k < 2; ++k) {
    const Value& n = sides[k];
    if (op == "!=" && !truth[0] && !truth[1])
      throw SemanticError("Unsupported constraint form: a logical expression compared by '!=' with " + n.str() +
                          ", which is no truth value, cannot be lowered");
    if (truth[k]) {
      terms[k].emplace_back(reify_side(n, env), 1.0);
      continue;
    }
    LinearForm f = self._accumulate_sum_to_dict(n, env, 1.0);
    if (f.symbolic || !f.aux_var.is_none())
      throw SemanticError("Unsupported constraint form: a logical expression compared with " + n.str() +
                          " cannot be lowered");
    terms[k] = f.coeffs.entries();
    constants[k] = f.constant;
  }
  if (op == "!=" && truth[0] && truth[1]) {
    // Two truth values differ: they sum to 1.
    link_row(eq, {{terms[0][0].first, 1.0}, {terms[1][0].first, 1.0}}, 1.0);
    return true;
  }
  if (op == "!=") {
    // A truth value unequal to a number: the other truth value, or nothing where the number is
    // neither 0 nor 1; unequal to a form over columns: the truth column of t - f != 0 holds.
    const int k = truth[0] ? 1 : 0;
    const ColKey t = terms[1 - k][0].first;
    const double c = constants[k].as_float();
    if (terms[k].empty()) {
      if (c == 0.0 || c == 1.0) link_row(eq, {{t, 1.0}}, 1.0 - c);
      return true;
    }
    CoeffMap d;
    d.add(t, 1.0);
    for (const auto& [col, v] : terms[k]) d.add(col, -v);
    link_row(eq, {{truth_of("!=", d.entries(), -c), 1.0}}, 1.0);
    return true;
  }
  linear_row("==", terms[0], constants[0], terms[1], constants[1]);
  return true;
}

bool ConstraintBuild::form_bool_tree_literal(const Value& constr, const Value& env) {
  if (type_of(constr) != "constraint") return false;
  if (form_truth_equation(constr, env)) return true;
  const std::string op = op_text(lookup(constr, kw::op));
  if (op != "==" && op != ">=" && op != "<=" && op != "!=") return false;
  Value left = lookup(constr, kw::left), right = lookup(constr, kw::right);
  if (!_is_bool_tree(left)) return false;
  ColKey aux = _bool_expr_var(left, env);
  logging::Logger& log = module_logger();
  log.debug([&] { return "[DEBUG] Created auxiliary " + key_text(aux) + " for boolean expr: " + left.str(); });
  const Value rv = lookup(right, kw::value);
  const bool number = type_of(right) == "number";
  if (_is_tautology_bool_aux(op, right)) {
    log.debug([&] { return "[DEBUG] Skipping tautological constraint: " + key_text(aux) + " " + op + " " + right.str(); });
    return true;
  }
  if (op == "==") {
    link_row(eq, {{aux, 1.0}}, float_of(right.get(kw::value, Value(0))));
    return true;
  }
  if (op == ">=" && number && rv == Value(1)) {
    link_row(eq, {{aux, 1.0}}, 1.0);
    return true;
  }
  // A truth value differs from a literal exactly when it is the other one.
  if (op == "!=" && literal01(right) >= 0) {
    link_row(eq, {{aux, 1.0}}, 1.0 - literal01(right));
    return true;
  }
  return false;
}

void ConstraintBuild::form_bool_inequation_prepass(const Value& constr, const Value& env) {
  if (type_of(constr) != "constraint" || !is_text(lookup(constr, kw::op), "!=")) return;
  if (is_bool_expr(lookup(constr, kw::left)) && is_bool_expr(lookup(constr, kw::right))) _bool_expr_var(constr, env);
}

// ---------------------------------------------------------------------------------------------
// Relations between boolean expressions: comparisons against true/false, "!=", negations.

bool ConstraintBuild::form_bool_relations(Branch& b) {
  auto reread = [&] {
    b.left = b.constr.at(kw::left);
    b.right = b.constr.at(kw::right);
    b.op_sym_top = lookup(b.constr, kw::op);
  };
  auto is_rel_binop = [](const Value& n) {
    return type_of(n) == "binop" && is_boolean_marked(n) &&
           (is_comparison_op(lookup(n, kw::op)) || is_text(lookup(n, kw::op), "!="));
  };
  auto is_lit = [](const Value& n) { return type_of(n) == "boolean_literal" && lookup(n, kw::value).is_bool(); };
  if ((is_text(b.op_sym_top, "==") || is_text(b.op_sym_top, "!=")) && is_lit(b.left) && !is_lit(b.right)) {
    // "false == E" says what "E == false" says.
    b.constr.set(kw::left, b.right);
    b.constr.set(kw::right, b.left);
    reread();
  }
  const bool right_lit = is_lit(b.right);
  if (is_text(b.op_sym_top, "!=") && right_lit && is_rel_binop(b.left)) {
    // A comparison unequal to a truth value equals the other one.
    b.constr.set(kw::op, Value("=="));
    b.constr.set(kw::right, bool_literal(!lookup(b.right, kw::value).as_bool()));
    reread();
  }
  const bool eq_top = is_text(b.op_sym_top, "==");
  if (eq_top && right_lit && is_rel_binop(b.left)) {
    Value cmp = b.left;
    if (lookup(b.right, kw::value).as_bool()) {
      b.constr.set(kw::op, lookup(cmp, kw::op));
      b.constr.set(kw::left, lookup(cmp, kw::left));
      b.constr.set(kw::right, lookup(cmp, kw::right));
    } else {
      Value wrapped = pseudo_constraint(lookup(cmp, kw::op), lookup(cmp, kw::left), lookup(cmp, kw::right));
      b.constr.set(kw::left, Value::dict({{kw::type, Value("not")}, {kw::value, wrapped}, {kw::sem_type, Value("boolean")}}));
      b.constr.set(kw::right, bool_literal(true));
    }
    reread();
  }

  if (eq_top && is_rel_binop(b.left) && is_rel_binop(b.right)) {
    // Two comparisons with the same truth value: their truth columns are equal.
    const ColKey l = _comparison_truth_column(b.left, b.env), r = _comparison_truth_column(b.right, b.env);
    if (l != r) link_row(eq, {{l, 1.0}, {r, -1.0}}, 0.0);
    return true;
  }

  if (is_text(b.op_sym_top, "!=")) {
    const bool bl = _is_boolean_var_node(b.left), br = _is_boolean_var_node(b.right);
    auto nl01 = [](const Value& n) { return is_num01(n); };
    if (bl && br) {
      // x != x adds 1.0 twice: 2x = 1 has no 0/1 solution.
      link_row(eq, {{var_key(b.left, b.env), 1.0}, {var_key(b.right, b.env), 1.0}}, 1.0);
      self._add_code_line("# encoded != (boolean xor)");
      return true;
    }
    if ((bl && nl01(b.right)) || (br && nl01(b.left))) {
      const Value& var_node = bl ? b.left : b.right;
      const Value& lit_node = bl ? b.right : b.left;
      link_row(eq, {{var_key(var_node, b.env), 1.0}}, 1.0 - lookup(lit_node, kw::value).as_float());
      self._add_code_line("# encoded != (boolean var vs literal)");
      return true;
    }
    if ((bl || is_bool_expr(b.left)) && (br || is_bool_expr(b.right))) {
      // Two truth values differ: their exclusive or holds (the prepass made its column).
      ColKey z = _bool_expr_var(b.constr, b.env);
      link_row(eq, {{z, 1.0}}, 1.0);
      self._add_code_line("# encoded != (boolean xor)");
      return true;
    }
    // A logical expression differs from every number but 0 and 1: its column, and no row.
    auto logical = [](const Value& n) {
      const std::string_view t = type_of(n);
      return t == "and" || t == "or" || t == "not" || t == "implies";
    };
    auto other_number = [](const Value& n) { return type_of(n) == "number" && literal01(n) < 0; };
    const Value ul = _unwrap(b.left), ur = _unwrap(b.right);
    if ((logical(ul) && other_number(ur)) || (logical(ur) && other_number(ul))) {
      _bool_expr_var(logical(ul) ? ul : ur, b.env);
      return true;
    }
    ColKey bvar = _comparison_truth_var(pseudo_binop(Value("!="), b.left, b.right), b.env);
    link_row(eq, {{bvar, 1.0}}, 1.0);
    self._add_code_line("# encoded != via truth var fallback");
    return true;
  }

  if (eq_top && type_of(b.left) == "not" && type_of(b.right) == "boolean_literal") {
    Value inner = _unwrap(b.left.at(kw::value));
    if (!lookup(b.right, kw::value).truthy()) {
      handle_constraint(pseudo_constraint(Value("=="), inner, bool_literal(true)), b.env);
      return true;
    }
    if (type_of(inner) == "constraint") {
      Value op_in = lookup(inner, kw::op), l_in = lookup(inner, kw::left), r_in = lookup(inner, kw::right);
      // The opposite comparison, strict where the original was not: the general row gives a
      // strict row its margin (the whole step on integer rows, which a fixed epsilon is not).
      Value new_c;
      if (is_text(op_in, "<=")) new_c = pseudo_constraint(Value(">"), l_in, r_in);
      else if (is_text(op_in, ">=")) new_c = pseudo_constraint(Value("<"), l_in, r_in);
      else if (is_text(op_in, "<")) new_c = pseudo_constraint(Value(">="), l_in, r_in);
      else if (is_text(op_in, ">")) new_c = pseudo_constraint(Value("<="), l_in, r_in);
      else if (is_text(op_in, "!=")) new_c = pseudo_constraint(Value("=="), l_in, r_in);
      else if (is_text(op_in, "==")) {
        self._add_code_line("# encoded != (NOT of ==)");
        new_c = pseudo_constraint(Value("!="), l_in, r_in);
      }
      if (!new_c.is_none()) {
        handle_constraint(new_c, b.env);
        return true;
      }
    }
    handle_constraint(pseudo_constraint(Value("=="), inner, bool_literal(false)), b.env);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Binary variables equal or related to boolean expressions.

bool ConstraintBuild::form_var_eq_bool_expr(Branch& b) {
  if (!is_text(b.op_sym_top, "==") || !b.left.is_dict() || !b.right.is_dict()) return false;
  auto binary_side = [&](const Value& n) { return _is_decl_bool_var(n, b.env); };
  for (int side = 0; side < 2; ++side) {
    const Value& var = side == 0 ? b.left : b.right;
    const Value& other = side == 0 ? b.right : b.left;
    if (!binary_side(var) || reify_refuses(other)) continue;
    auto expr_var = _try_expr(other, b.env);
    if (!expr_var) continue;
    ColKey k = var_key(var, b.env);
    if (*expr_var != k) link_row(eq, {{k, 1.0}, {*expr_var, -1.0}}, 0.0);
    return true;
  }
  return false;
}

bool ConstraintBuild::form_var_eq_sum_threshold(Branch& b) {
  if (b.op() != "==") return false;
  auto threshold_side = [](const Value& n) { return type_of(n) == "constraint" && is_text(lookup(n, kw::op), ">="); };
  auto scalar_bool = [&](const Value& n) { return type_of(n) == "name" && _is_boolean_var_node(n); };
  Value bool_side, ineq;
  if (scalar_bool(b.left) && threshold_side(b.right)) bool_side = b.left, ineq = b.right;
  else if (scalar_bool(b.right) && threshold_side(b.left)) bool_side = b.right, ineq = b.left;
  else return false;
  Value k_node = lookup(ineq, kw::right);
  if (type_of(k_node) != "number") return false;
  // Summed boolean variables with their multiplicity, and the numeric terms.
  const auto sum = _collect_sum(lookup(ineq, kw::left));
  if (!sum) return false;
  std::vector<std::pair<ColKey, double>> counts;
  for (size_t i = 0; i < sum->vars.size(); ++i) counts.emplace_back(sum->vars[i], sum->counts[i]);
  const double c_off = sum->c_off.as_float();
  double n = 0.0;
  for (const auto& [key, m] : counts) n += m;
  // The sum is whole, so sum >= k is sum >= ceil(k).
  const double k_adj = std::ceil(k_node.at(kw::value).as_float() - c_off - 1e-9);
  const ColKey target = var_key(bool_side, b.env);
  if (k_adj <= 0) {
    link_row(eq, {{target, 1.0}}, 1.0);
  } else if (k_adj > n) {
    link_row(eq, {{target, 1.0}}, 0.0);
  } else {
    std::vector<std::pair<ColKey, double>> row1{{target, k_adj}}, row2;
    for (const auto& [key, m] : counts) {
      row1.emplace_back(key, -m);
      row2.emplace_back(key, m);
    }
    row2.emplace_back(target, -(n - k_adj + 1.0));
    terms_row(ub, row1, Value(0.0));
    terms_row(ub, row2, Value(k_adj - 1.0));
  }
  return true;
}

bool ConstraintBuild::form_tree_vs_literal(Branch& b) {
  std::string op = b.op();
  if (op != "==" && op != "<=" && op != ">=") return false;
  auto lit = [](const Value& n) { return type_of(n) == "boolean_literal" || is_num01(n); };
  if (!((_is_bool_tree(b.left) && lit(b.right)) || (_is_bool_tree(b.right) && lit(b.left)))) return false;
  if (_is_bool_tree(b.right)) {
    std::swap(b.left, b.right);
    if (op == "<=") op = ">=";
    else if (op == ">=") op = "<=";
  }
  int t = type_of(b.right) == "boolean_literal" ? (lookup(b.right, kw::value).truthy() ? 1 : 0)
                                                : static_cast<int>(lookup(b.right, kw::value).as_float());
  std::optional<int> required;
  const bool and_or = type_of(b.left) == "and" || type_of(b.left) == "or";
  if (op == "==") {
    if (!and_or) required = t;
  } else if (op == ">=") {
    if (t == 1) required = 1;
  } else if (t == 0) {
    required = 0;
  }
  if (!required) return op != "==";
  ColKey z = _bool_expr_var(b.left, b.env);
  link_row(eq, {{z, 1.0}}, static_cast<double>(*required));
  return true;
}

bool ConstraintBuild::form_bool_var_relation(Branch& b) {
  const std::string op = b.op();
  if (op != "==" && op != "<=" && op != ">=") return false;
  const bool left_is_bool = _is_boolean_var_node(b.left), right_is_bool = _is_boolean_var_node(b.right);
  if (left_is_bool == right_is_bool) return false;
  b.call.rel_op = op;
  const Value expr = _unwrap(left_is_bool ? b.right : b.left);
  // A side that is no truth value makes the row linear: the general row takes it.
  if (reify_refuses(expr)) return false;
  try {
    // A name that is no truth value (a float column, a datum other than 0 and 1) says so here:
    // the general row takes it, and no error is made per row.
    std::optional<ColKey> named;
    const std::string_view et = type_of(expr);
    if (et == "name" || et == "indexed_name") {
      named = name_truth_column(expr, b.env);
      if (!named) return false;
    }
    ColKey target = named ? *named : _bool_expr_var(expr, b.env);
    ColKey var = var_key(left_is_bool ? b.left : b.right, b.env);
    if (target == var) return true;
    // The constraint's left side comes first: b <= E gives b - z <= 0, E <= b gives z - b <= 0.
    const ColKey& lhs = left_is_bool ? var : target;
    const ColKey& rhs = left_is_bool ? target : var;
    if (_emit_bool_relation(b.call.rel_op, lhs, rhs) == "eq") ++eq.row_idx;
    else ++ub.row_idx;
    return true;
  } catch (const SemanticError&) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// AND and OR trees compared with a literal.

bool ConstraintBuild::form_and_or_atoms(Branch& b) {
  if (type_of(b.left) == "boolean_literal" && is_and_or(b.right)) std::swap(b.left, b.right);
  if (!is_and_or(b.left) || type_of(b.right) != "boolean_literal" || b.op() != "==") return false;
  const std::string bool_op(type_of(b.left));
  const bool want_true = b.right.get(kw::value, Value(true)).truthy();

  // Direct rows only over atoms of binary columns; anything else is reified below.
  std::vector<std::pair<ColKey, int>> literals;
  try {
    for (const Value& leaf : flatten(b.left, bool_op)) {
      auto lit = var_and_polarity(leaf, b.env);
      if (!lit) {
        literals.clear();
        break;
      }
      literals.push_back(*lit);
    }
  } catch (const SemanticError&) {
    literals.clear();
  }
  if (!literals.empty()) {
    const double n = static_cast<double>(literals.size());
    std::vector<std::pair<ColKey, double>> row;
    double const_shift = 0.0;
    for (const auto& [key, pol] : literals) {
      row.emplace_back(key, pol == 1 ? 1.0 : -1.0);
      if (pol != 1) const_shift += 1.0;
    }
    if (bool_op == "and") {
      if (want_true) {
        for (const auto& [key, pol] : literals) link_row(eq, {{key, 1.0}}, pol == 1 ? 1.0 : 0.0);
      } else {
        terms_row(ub, row, Value(n - 1.0 - const_shift));
      }
    } else {
      if (want_true) {
        for (auto& term : row) term.second = -term.second;
        terms_row(ub, row, Value(const_shift - 1.0));
      } else {
        terms_row(eq, row, Value(-const_shift));
      }
      return true;
    }
  }
  if (reify_refuses(b.left)) return false;
  try {
    ColKey bool_var = _bool_expr_var(b.left, b.env);
    link_row(eq, {{bool_var, 1.0}}, want_true ? 1.0 : 0.0);
    return true;
  } catch (const SemanticError&) {
    return false;
  }
}

bool ConstraintBuild::form_and_or_linear(Branch& b) {
  const std::string_view left_type = type_of(b.left);
  if ((left_type != "and" && left_type != "or") || b.op() != "==") return false;
  const bool target_val = type_of(b.right) == "boolean_literal" && lookup(b.right, kw::value).is_bool() && lookup(b.right, kw::value).as_bool();
  // Dropping the constraint would report a model that was not solved.
  if (!target_val)
    throw SemanticError("Unsupported constraint form: an AND or OR of comparisons compared with " + b.right.str() +
                        " cannot be lowered");
  if (left_type == "and") {
    _emit_conj(b.left, b.env);
    return true;
  }
  // One flag per disjunct; the disjunct's comparisons hold where its flag is 1.
  std::vector<ColKey> z_vars;
  for (const std::vector<Value>& disjunct : _disjuncts(b.left)) {
    std::string name = "or_flag_" + std::to_string(z_vars.size());
    while (column_of(name)) name += "_";
    z_vars.push_back(add_binary_column(name));
    for (const Value& comp : disjunct) _flagged_comparison_rows(comp, z_vars.back(), b.env);
  }
  _at_least_one_row(z_vars);
  return true;
}

}  // namespace tessel::scipy
