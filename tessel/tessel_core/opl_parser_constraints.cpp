// The model parser's statements: constraints, forall blocks and their iterators, and the boolean
// shapes the back ends read as trees.
#include <string>
#include <string_view>
#include <vector>

#include "tessel/tessel_core/opl_parser_internal.h"

namespace tessel::core::model_parser {

namespace {

// The text at key k of a dict node is s.
bool text_at(const Value& v, const Value& k, std::string_view s) {
  const Value* x = v.is_dict() ? v.find(k) : nullptr;
  return x != nullptr && x->is_str() && x->as_str() == s;
}

bool is_bool_comparison(const Value& v) { return node_type(v) == "binop" && text_at(v, key::sem_type, "boolean"); }

bool is_var_ref(const Value& v) {
  std::string_view t = node_type(v);
  return t == "name" || t == "indexed_name";
}

bool is_number_01(const Value& v) {
  if (node_type(v) != "number") return false;
  Value x = v.get(key::value);
  return x == Value(0) || x == Value(1);
}

// A variable compared with 0 or 1 by "==".
bool is_atom_shape(const Value& v) {
  if (!is_bool_comparison(v) || !text_at(v, key::op, "==")) return false;
  Value l = v.get(key::left), r = v.get(key::right);
  return (is_var_ref(l) && is_number_01(r)) || (is_var_ref(r) && is_number_01(l));
}

bool is_boolean_shaped(const Value& v) {
  std::string_view t = node_type(v);
  return is_bool_comparison(v) || t == "constraint" || t == "and" || t == "or" || t == "not" || t == "implies" ||
         t == "boolean_literal";
}

Value strip_boolean_parens(Value v) {
  while (node_type(v) == "parenthesized_expression" && is_boolean_shaped(v.get(key::expression)))
    v = v.get(key::expression);
  return v;
}

}  // namespace

void ModelParser::parse_statement(Value& out) {
  Nest nest(*this);
  std::string label;
  const Token* label_tok = nullptr;
  if (cur_.at(K::NAME) && cur_.at(K::COLON, 1)) {
    label_tok = cur_.next();
    label = label_tok->value;
    cur_.next();
  }
  Value node;
  const Token* start = cur_.peek();
  if (cur_.at(K::FORALL)) {
    node = parse_forall();
  } else {
    const Token* first = cur_.peek();
    if (first == nullptr) error_here("expected a constraint");
    Expr e = parse_expr();
    expect(K::SEMI, "';'");
    // The keys added below: the line, and the label with its template.
    const size_t added = 1 + (label_tok != nullptr ? (forall_iterators_.empty() ? 1 : 2) : 0);
    node = statement_node(std::move(e.v), first, added);
  }
  if (label_tok != nullptr) {
    node.set(key::label, Value(label));
    if (!forall_iterators_.empty()) {
      Value its = Value::list();
      for (const std::string& s : forall_iterators_) its.append(s);
      node.set(key::label_template, Value::dict({{"name", label}, {"iterators", its}}));
    }
  }
  // The line lets later errors about this constraint point at it.
  node.set(key::lineno, (label_tok != nullptr ? label_tok : start)->lineno);
  out.append(std::move(node));
}

Value ModelParser::parse_forall() {
  cur_.next();
  expect(K::LPAREN, "'('");
  size_t scope_mark = scope_.size();
  size_t iter_mark = forall_iterators_.size();
  Value filter;
  Value iterators = parse_iterators(filter);
  expect(K::RPAREN, "')'");
  for (const Value& it : iterators.items()) forall_iterators_.push_back(it.at("iterator").as_str());
  Value node = Value::dict({{"type", "forall_constraint"}, {"iterators", iterators}});
  if (!filter.is_none()) node.set("index_constraint", filter);
  if (cur_.accept(K::LBRACE)) {
    Value inner = Value::list();
    while (!cur_.accept(K::RBRACE)) {
      if (cur_.at_end()) error_here("expected '}'");
      parse_statement(inner);
    }
    cur_.accept(K::SEMI);
    node.set("constraints", inner);
  } else {
    Value inner = Value::list();
    parse_statement(inner);
    node.set("constraint", inner[0]);
    // A forall around one labelled constraint names its family by the same template.
    Value tmpl = inner[0].get("label_template");
    if (tmpl.is_dict()) node.set("label_template", tmpl);
  }
  scope_.resize(scope_mark);
  forall_iterators_.resize(iter_mark);
  return node;
}

// Iterators "i in R, j in 1..n : filter"; every loop variable stays in scope for the caller.
Value ModelParser::parse_iterators(Value& filter) {
  Value iterators = Value::list();
  while (true) {
    std::string name = expect_name("a loop variable");
    expect(K::IN, "'in'");
    Value range = parse_iterator_range();
    iterators.append(Value::dict({{"iterator", name}, {"range", range}}));
    scope_.emplace_back(name, tuple_type_of_range(range));
    if (cur_.accept(K::COLON)) {
      Ground g(*this);
      Expr f = parse_expr();
      filter = filter.is_none() ? f.v : Value::dict({{"type", "and"}, {"left", filter}, {"right", f.v}});
    }
    if (!cur_.accept(K::COMMA)) break;
  }
  return iterators;
}

Value ModelParser::parse_iterator_range() {
  if (cur_.at(K::NAME) && (cur_.at(K::COMMA, 1) || cur_.at(K::COLON, 1) || cur_.at(K::RPAREN, 1) ||
                          cur_.at(K::RBRACKET, 1))) {
    std::string name = cur_.next()->value;
    const Symbol* s = lookup(name);
    if (s != nullptr && s->kind == SymKind::Range) return Value::dict({{"type", "named_range"}, {"name", name}});
    return Value::dict({{"type", "named_set"}, {"name", name}});
  }
  Ground g(*this);
  Expr start = parse_additive();
  expect(K::DOTDOT, "'..' or a declared range or set");
  Expr end = parse_additive();
  return Value::dict({{"type", "range_specifier"}, {"start", start.v}, {"end", end.v}});
}

std::string ModelParser::tuple_type_of_range(const Value& range) const {
  if (node_type(range) != "named_set") return "";
  const Symbol* s = lookup(range.at("name").as_str());
  return s != nullptr && s->kind == SymKind::TupleSet ? s->tuple_type : "";
}

// Room for `added` more keys (the label and the line that parse_statement adds): a model may
// hold a million.
Value ModelParser::fresh_constraint(Value op, Value left, Value right, size_t added) {
  Value c = Value::dict();
  c.reserve(4 + added);
  c.set(key::type, txt::constraint);
  c.set(key::op, std::move(op));
  c.set(key::left, std::move(left));
  c.set(key::right, std::move(right));
  return c;
}

Value ModelParser::fresh_constraint(const Value& cmp, size_t added) {
  return fresh_constraint(cmp.get(key::op), cmp.get(key::left), cmp.get(key::right), added);
}

Value ModelParser::implication_side(Value v) {
  v = strip_boolean_parens(v);
  if (is_bool_comparison(v) || node_type(v) == "constraint") return fresh_constraint(v);
  return v;
}

// x + y + 1 over scalar boolean variables and numbers only.
bool ModelParser::is_boolean_sum(const Value& v, int depth) const {
  if (depth > kMaxTreeDepth) return false;
  std::string_view t = node_type(v);
  if (t == "number") return true;
  if (t == "name") return is_boolean_dvar(v);
  return t == "binop" && v.get("op") == Value("+") && is_boolean_sum(v.get("left"), depth + 1) &&
         is_boolean_sum(v.get("right"), depth + 1);
}

// b == (x + y + z >= 2) over boolean variables is a threshold constraint: the comparison side
// becomes a constraint node, which the back ends lower without big-M rows.
void ModelParser::mark_threshold_side(const Value& op, const Value& left, const Value& right) const {
  if (!op.is_str() || op.as_str() != "==") return;
  for (const Value* var_side : {&left, &right}) {
    const Value& var = *var_side;
    Value other = strip_boolean_parens(var_side == &left ? right : left);
    if (node_type(var) == "name" && is_boolean_dvar(var) && is_bool_comparison(other) &&
        text_at(other, key::op, ">=") && is_boolean_sum(other.get(key::left)) &&
        node_type(other.get(key::right)) == "number") {
      other.set(key::type, txt::constraint);
      return;
    }
  }
}

Value ModelParser::statement_node(Value e, const Token* first, size_t added) {
  e = strip_boolean_parens(std::move(e));
  if (is_bool_comparison(e)) {
    // (a == 1 && b == 0) == true: a boolean side is read as a tree, so its parentheses go.
    Value op = e.get(key::op);
    Value left = strip_boolean_parens(e.get(key::left));
    Value right = strip_boolean_parens(e.get(key::right));
    // The comparison may be a decision expression's body, which shows the same sides.
    e.set(key::left, left);
    e.set(key::right, right);
    mark_threshold_side(op, left, right);
    return fresh_constraint(std::move(op), std::move(left), std::move(right), added);
  }
  const std::string t(node_type(e));
  if (t == "implies")
    return Value::dict({{"type", "implication_constraint"},
                        {"antecedent", implication_side(e.get("left"))},
                        {"consequent", implication_side(e.get("right"))}});
  if (t == "constraint" || t == "and" || t == "or" || t == "not" || t == "boolean_literal" || t == "name" ||
      t == "indexed_name")
    return Value::dict({{"type", "constraint"},
                        {"op", "=="},
                        {"left", e},
                        {"right", Value::dict({{"type", "boolean_literal"}, {"value", true}, {"sem_type", "boolean"}})}});
  error_at(first, "a constraint must be a comparison, a logical expression or an implication");
}

// Operand of a logical operator in a constraint: drop parentheses around it and mark atoms.
Value ModelParser::logical_operand(Value v) const {
  if (ground_ > 0) return v;
  v = strip_boolean_parens(v);
  if (is_atom_shape(v)) {
    v.set("type", "constraint");
  } else if (is_boolean_dvar(v)) {
    // A boolean variable standing alone means "b == 1", the atom the back ends reify.
    v = Value::dict({{"type", "constraint"},
                     {"op", "=="},
                     {"left", v},
                     {"right", Value::dict({{"type", "number"}, {"value", 1}})},
                     {"sem_type", "boolean"}});
  }
  return v;
}

bool ModelParser::is_boolean_dvar(const Value& v) const {
  std::string_view t = node_type(v);
  if (t != "name" && t != "indexed_name") return false;
  Value name = t == "name" ? v.get("value") : v.get("name");
  if (!name.is_str()) return false;
  for (const auto& loop : scope_)
    if (loop.first == name.as_str()) return false;
  const Symbol* s = lookup(name.as_str());
  return s != nullptr && s->kind == SymKind::DVar && s->boolean_var;
}

// Conditions are evaluated, not lowered: undo the atom marking inside them.
void ModelParser::to_ground(const Value& v, int depth) {
  if (!v.is_dict() || depth > kMaxTreeDepth) return;
  const std::string t(node_type(v));
  if (t == "constraint") {
    Value node = v;
    node.set("type", "binop");
    return;
  }
  if (t == "and" || t == "or" || t == "implies") {
    to_ground(v.get("left"), depth + 1);
    to_ground(v.get("right"), depth + 1);
  } else if (t == "not") {
    to_ground(v.get("value"), depth + 1);
  } else if (t == "parenthesized_expression") {
    to_ground(v.get("expression"), depth + 1);
  }
}

}  // namespace tessel::core::model_parser
