// Recursive-descent parser of model text into the model tree.
//
// Tree conventions worth knowing (the grammar document has the full list):
// * a comparison standing as a constraint is a `constraint` node; a comparison used as a value
//   is a `binop` with sem_type "boolean";
// * inside `&&`, `||` and `!` (outside filters and conditions) parentheses around boolean operands
//   are dropped and an atom (a variable compared by "==" with 0 or 1) becomes a `constraint` node,
//   so the back ends can read the operands as a boolean tree;
// * the sides of a top-level `=>` are `constraint` nodes;
// * a constraint statement that is not a comparison means `<expr> == true`.
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/opl_parser_internal.h"

namespace tessel::core {

namespace model_parser {

// A token list can be checked for nesting before the parse. Streamed text cannot, so there the
// check runs after the parse, whether it succeeded or failed.
Value ModelParser::parse() {
  if (!cur_.streaming()) {
    check_grouping_depth();
    return parse_items();
  }
  // Read as it is scanned, the text reports what a token list would have reported first: a
  // lexical error anywhere, then a bracket nested too deep, then the parse's own error.
  Value tree;
  try {
    tree = parse_items();
  } catch (const SemanticError&) {
    if (!cur_.lexical_error()) {
      // If either of these two calls throws, its error replaces the one caught here; the bare
      // throw below is reached only when both return.
      cur_.finish();
      check_grouping_depth();
    }
    throw;
  }
  check_grouping_depth();
  return tree;
}

// The kind of the first token selects the parser of each item. Items may come in any order, but a
// name has to be declared before an item whose reading depends on it. Several constraint blocks
// add to the same list.
Value ModelParser::parse_items() {
  Value declarations = Value::list();
  Value constraints = Value::list();
  Value objective;
  while (!cur_.at_end()) {
    // Between top-level items no token is referenced.
    cur_.release();
    // This pointer is valid until the next release(), so the item parsers must copy out what they
    // want to keep in the tree.
    const Token* t = cur_.peek();
    const K ty = cur_.kind();
    if (ty == K::SEMI) {
      cur_.next();
    } else if (ty == K::DVAR) {
      declarations.append(parse_dvar());
    } else if (ty == K::DEXPR) {
      declarations.append(parse_dexpr());
    } else if (ty == K::PARAM || is_type_keyword(ty)) {
      declarations.append(parse_param());
    } else if (ty == K::RANGE) {
      declarations.append(parse_range());
    } else if (ty == K::LBRACE) {
      declarations.append(parse_typed_set());
    } else if (ty == K::SET) {
      declarations.append(parse_set());
    } else if (ty == K::TUPLE) {
      declarations.append(parse_tuple_type());
    } else if (ty == K::NAME && tuple_types_.count(t->value) != 0) {
      declarations.append(parse_param());
    } else if (ty == K::MINIMIZE || ty == K::MAXIMIZE) {
      if (!objective.is_none()) error_here("only one objective is allowed");
      const int64_t line = cur_.next()->lineno;
      Expr e = parse_expr();
      expect(K::SEMI, "';'");
      objective = Value::dict(
          {{"type", ty == K::MINIMIZE ? "minimize" : "maximize"}, {"expression", e.v}, {"lineno", line}});
    } else if (ty == K::SUBJECT_TO || ty == K::CONSTRAINTS) {
      cur_.next();
      expect(K::LBRACE, "'{'");
      while (!cur_.at(K::RBRACE)) {
        // Without this test a block that lacks its closing brace would go on asking for statements
        // after the last token.
        if (cur_.at_end()) error_here("expected '}'");
        parse_statement(constraints);
        cur_.release();
      }
      cur_.next();
    } else {
      error_here("expected a declaration, an objective or a constraint block");
    }
  }
  // A model without an objective is a feasibility problem.
  if (objective.is_none())
    objective = Value::dict({{"type", "minimize"}, {"expression", Value::dict({{"type", "number"}, {"value", 0}})}});
  return Value::dict({{"declarations", declarations}, {"objective", objective}, {"constraints", constraints}});
}

// A scalar type keyword or the name of a tuple type.
std::string ModelParser::parse_type(const char* what) {
  const Token* t = cur_.peek();
  const K k = cur_.kind();
  if (t != nullptr && is_type_keyword(k)) {
    cur_.next();
    if (k == K::INT_POS) return "int+";
    if (k == K::FLOAT_POS) return "float+";
    return t->value;
  }
  if (t != nullptr && k == K::NAME && tuple_types_.count(t->value) != 0) {
    cur_.next();
    return t->value;
  }
  error_here(std::string("expected ") + what);
}

// ---- declarations ----
Value ModelParser::parse_dimensions() {
  // Brackets may be repeated or hold a comma list: "[I][J]" and "[I, J]" both give one flat list
  // of two dimensions. Iterators found on the way are left in scope_, so the caller must cut it
  // back to its earlier size.
  Value dims = Value::list();
  while (cur_.accept(K::LBRACKET)) {
    while (true) {
      dims.append(parse_dimension());
      if (!cur_.accept(K::COMMA)) break;
    }
    expect(K::RBRACKET, "']'");
  }
  return dims;
}

Value ModelParser::named_dimension(const std::string& name) {
  const Symbol* s = lookup(name);
  // A name that is not known as a range at this point becomes a set dimension, without an error
  // here. Ranges therefore have to be declared before they are used as dimensions.
  if (s != nullptr && s->kind == SymKind::Range) {
    Value d = Value::dict({{"type", "named_range_dimension"}, {"name", name}});
    // A range declared with "= ..." has no bounds yet, so its dimension carries the name alone.
    if (!s->start.is_none()) {
      d.set("start", s->start);
      d.set("end", s->end);
    }
    return d;
  }
  return Value::dict({{"type", "named_set_dimension"}, {"name", name}});
}

Value ModelParser::parse_dimension() {
  Nest nest(*this);
  // Two tokens decide the form: a name before "]" or "," is a declared range or set, a name before
  // "in" is an iterator. Anything else, such as "1..N" or "N..10", is read as a pair of bounds.
  if (cur_.at(K::NAME) && (cur_.at(K::RBRACKET, 1) || cur_.at(K::COMMA, 1))) return named_dimension(cur_.next()->value);
  if (cur_.at(K::NAME) && cur_.at(K::IN, 1)) {
    // An iterator dimension (dexpr e[i in I] = ...): the index name stays visible in the body.
    std::string it = cur_.next()->value;
    cur_.next();
    Value range = parse_iterator_range();
    Value d;
    std::string_view rt = node_type(range);
    if (rt == "range_specifier")
      d = Value::dict({{"type", "range_index"}, {"start", range.get("start")}, {"end", range.get("end")}});
    else
      d = named_dimension(range.at("name").as_str());
    d.set("iterator", it);
    // The iterator enters the scope after its own range has been parsed, so the range cannot refer
    // to it, while later dimensions can.
    scope_.emplace_back(it, tuple_type_of_range(range));
    return d;
  }
  Ground g(*this);
  Expr start = parse_additive();
  expect(K::DOTDOT, "'..' or a declared range or set");
  Expr end = parse_additive();
  return Value::dict({{"type", "range_index"}, {"start", start.v}, {"end", end.v}});
}

Value ModelParser::parse_dvar() {
  int64_t line = cur_.next()->lineno;
  // parse_type would also accept types that a variable cannot have, such as string or a tuple
  // type, so the kind is checked first.
  const K tt = cur_.kind();
  if (cur_.at_end() ||
      !(tt == K::INT || tt == K::INT_POS || tt == K::FLOAT || tt == K::FLOAT_POS || tt == K::BOOLEAN))
    error_here("expected a variable type (int, int+, float, float+ or boolean)");
  std::string var_type = parse_type("a variable type");
  std::string name = expect_name("a variable name");
  size_t scope_mark = scope_.size();
  Value dims = parse_dimensions();
  // Iterators named in the dimensions end here, since a variable has no body that could use them.
  scope_.resize(scope_mark);
  expect(K::SEMI, "';'");
  // The name is declared after its dimensions are read, so they cannot refer to the variable
  // itself. The last field records whether the variable is boolean.
  declare(name, Symbol{SymKind::DVar, {}, {}, "", var_type == "boolean"});
  if (dims.size() == 0)
    return Value::dict({{"type", "dvar"}, {"name", name}, {"var_type", var_type}, {"lineno", line}});
  return Value::dict(
      {{"type", "dvar_indexed"}, {"name", name}, {"var_type", var_type}, {"dimensions", dims}, {"lineno", line}});
}

Value ModelParser::parse_dexpr() {
  int64_t line = cur_.next()->lineno;
  std::string var_type = parse_type("an expression type");
  std::string name = expect_name("an expression name");
  size_t scope_mark = scope_.size();
  Value dims = parse_dimensions();
  expect(K::EQUALS, "'='");
  Expr e = parse_expr();
  // The scope is cut back only after the body: in "dexpr float e[i in I] = ..." the body needs i.
  // After this line i is free again.
  scope_.resize(scope_mark);
  expect(K::SEMI, "';'");
  Symbol sym{SymKind::Dexpr, {}, {}, ""};
  // The symbol keeps the body with its depth and node count beside it. Because declare() comes
  // later, the body was parsed while this name was not yet bound to it.
  sym.expression = e.v;
  sym.depth = e.depth;
  sym.size = count_nodes(e.v, kMaxExpandedNodes + 1);
  for (const Value& d : dims.items()) {
    Value it = d.get("iterator");
    // A dimension without an iterator adds an empty string, so positions match the dimensions:
    // "e[i in I][1..3]" gives "i" and "".
    sym.iterators.push_back(it.is_str() ? it.as_str() : "");
  }
  declare(name, std::move(sym));
  if (dims.size() == 0)
    return Value::dict(
        {{"type", "dexpr"}, {"name", name}, {"var_type", var_type}, {"expression", e.v}, {"lineno", line}});
  return Value::dict({{"type", "dexpr_indexed"},
                      {"name", name},
                      {"var_type", var_type},
                      {"dimensions", dims},
                      {"expression", e.v},
                      {"lineno", line}});
}

Value ModelParser::parse_param() {
  // The line is taken by peeking because the "param" keyword is optional and the first token may
  // already be the type.
  int64_t line = cur_.peek()->lineno;
  bool param_keyword = cur_.accept(K::PARAM);
  std::string ptype = parse_type("a parameter type");
  std::string name = expect_name("a parameter name");
  size_t scope_mark = scope_.size();
  Value dims = parse_dimensions();
  scope_.resize(scope_mark);
  bool indexed = dims.size() > 0;
  bool tuple_typed = tuple_types_.count(ptype) != 0;
  Value value;
  // Three forms are told apart: "= value" is inline, "= ..." is explicitly external, and no "=" at
  // all is external too. The node type built below keeps this difference, except for tuple arrays,
  // where both external forms look the same.
  bool has_value = false, explicit_external = false;
  if (cur_.accept(K::EQUALS)) {
    if (cur_.accept(K::ELLIPSIS)) {
      explicit_external = true;
    } else {
      value = parse_decl_value(name);
      has_value = true;
    }
  }
  expect(K::SEMI, "';'");
  (void)param_keyword;

  if (tuple_typed && indexed) {
    declare(name, Symbol{SymKind::TupleArray, {}, {}, ptype});
    Value first = dims[0];
    // Only the first dimension supplies the index set; if it is a pair of bounds there is no name
    // to give and the entry is none.
    Value index_set = node_type(first) == "range_index" ? Value() : first.get("name");
    Value d = Value::dict({{"type", has_value ? "tuple_array" : "tuple_array_external"},
                           {"name", name},
                           {"tuple_type", ptype},
                           {"index_set", index_set},
                           {"dimensions", dims}});
    if (has_value) d.set("value", value);
    d.set("lineno", line);
    return d;
  }
  declare(name, Symbol{SymKind::Param, {}, {}, tuple_typed ? ptype : ""});
  std::string kind;
  if (has_value)
    kind = "parameter_inline";
  else if (explicit_external)
    kind = "parameter_external_explicit";
  else
    kind = "parameter_external";
  if (indexed) kind += "_indexed";
  // Inline values without dimensions are remembered so that fold() can use them in later
  // declarations: after "int n = 4;" the value "n * 2" folds to 8. Indexed ones are left out, as
  // fold() resolves plain names only.
  if (has_value && !indexed) const_values_[name] = value;
  Value d = Value::dict({{"type", kind}, {"name", name}, {"param_type", ptype}});
  if (indexed) d.set("dimensions", dims);
  if (has_value) d.set("value", value);
  d.set("inline", has_value);
  d.set("external", !has_value);
  d.set("lineno", line);
  return d;
}

Value ModelParser::parse_range() {
  int64_t line = cur_.next()->lineno;
  std::string name = expect_name("a range name");
  expect(K::EQUALS, "'='");
  if (cur_.accept(K::ELLIPSIS)) {
    expect(K::SEMI, "';'");
    // Empty bounds mark the range as external; named_dimension tests for that before it copies
    // them.
    declare(name, Symbol{SymKind::Range, {}, {}, ""});
    return Value::dict({{"type", "range_declaration_external"}, {"name", name}, {"lineno", line}});
  }
  Ground g(*this);
  Expr start = parse_additive();
  expect(K::DOTDOT, "'..'");
  Expr end = parse_additive();
  expect(K::SEMI, "';'");
  // The bounds are stored as expression trees, not as folded numbers, and are copied into each
  // dimension that names this range.
  declare(name, Symbol{SymKind::Range, start.v, end.v, ""});
  return Value::dict(
      {{"type", "range_declaration_inline"}, {"name", name}, {"start", start.v}, {"end", end.v}, {"lineno", line}});
}

Value ModelParser::parse_typed_set() {
  // The token consumed here is the opening brace of the element type, as in "{string} S = {...};".
  int64_t line = cur_.next()->lineno;
  std::string elem_type = parse_type("an element type");
  expect(K::RBRACE, "'}'");
  std::string name = expect_name("a set name");
  bool tuples = tuple_types_.count(elem_type) != 0;
  Value value;
  bool has_value = false;
  if (cur_.accept(K::EQUALS)) {
    if (!cur_.accept(K::ELLIPSIS)) {
      // parse_decl_value would also take a scalar or a bracketed list, so the brace is demanded
      // here. A missing value and "..." both lead to the external form.
      if (!cur_.at(K::LBRACE)) error_here("expected '{' or '...'");
      value = parse_decl_value(name);
      has_value = true;
    }
  }
  expect(K::SEMI, "';'");
  declare(name, Symbol{tuples ? SymKind::TupleSet : SymKind::Set, {}, {}, tuples ? elem_type : ""});
  Value d;
  if (tuples) {
    d = Value::dict({{"type", has_value ? "set_of_tuples" : "set_of_tuples_external"},
                     {"name", name},
                     {"tuple_type", elem_type}});
    // Sets of tuples store their content under "elements", sets of scalars under "value"; readers
    // of the tree must look under the right key.
    if (has_value) d.set("elements", value);
  } else {
    d = Value::dict({{"type", has_value ? "typed_set" : "typed_set_external"},
                     {"name", name},
                     {"element_type", elem_type}});
    if (has_value) d.set("value", value);
  }
  d.set("lineno", line);
  return d;
}

Value ModelParser::parse_set() {
  int64_t line = cur_.next()->lineno;
  std::string name = expect_name("a set name");
  Value value;
  bool has_value = false;
  if (cur_.accept(K::EQUALS)) {
    if (!cur_.accept(K::ELLIPSIS)) {
      if (!cur_.at(K::LBRACE)) error_here("expected '{' or '...'");
      value = parse_decl_value(name);
      has_value = true;
    }
  }
  expect(K::SEMI, "';'");
  declare(name, Symbol{SymKind::Set, {}, {}, ""});
  // The untyped form has its own node names and keeps its content under "elements", although its
  // symbol is the same kind as that of a typed scalar set.
  if (has_value) return Value::dict({{"type", "set"}, {"name", name}, {"elements", value}, {"lineno", line}});
  return Value::dict({{"type", "set_declaration"}, {"name", name}, {"lineno", line}});
}

Value ModelParser::parse_tuple_type() {
  int64_t line = cur_.next()->lineno;
  std::string name = expect_name("a tuple type name");
  expect(K::LBRACE, "'{'");
  Value fields = Value::list();
  std::vector<std::pair<std::string, std::string>> field_types;
  while (!cur_.accept(K::RBRACE)) {
    if (cur_.at_end()) error_here("expected '}'");
    // "key" is not a keyword of the lexer but a plain name with a meaning in this place. It
    // applies to the whole comma list: "key int a, b;" marks both fields.
    bool key = cur_.at(K::NAME) && cur_.peek()->value == "key" && !cur_.at(K::SEMI, 1);
    if (key) cur_.next();
    std::string ftype = parse_type("a field type");
    while (true) {
      std::string fname = expect_name("a field name");
      // The search covers all fields read so far, not just those of the current line, so a name is
      // caught even when repeated under another type.
      for (auto& f : field_types)
        if (f.first == fname) error_here("field '" + fname + "' is declared twice");
      Value f = Value::dict({{"name", fname}, {"field_type", ftype}});
      if (key) f.set("key", true);
      fields.append(f);
      field_types.emplace_back(fname, ftype);
      if (!cur_.accept(K::COMMA)) break;
    }
    expect(K::SEMI, "';'");
  }
  cur_.accept(K::SEMI);
  // The type is registered after its fields, so it is not yet known while they are read. From here
  // on parse_items and parse_type accept its name.
  tuple_types_[name] = std::move(field_types);
  declare(name, Symbol{SymKind::TupleType, {}, {}, ""});
  return Value::dict({{"type", "tuple_type"}, {"name", name}, {"fields", fields}, {"lineno", line}});
}

// The value after "=" in a parameter or set declaration, as plain data.
Value ModelParser::parse_decl_value(const std::string& decl_name) {
  Nest nest(*this);
  const Token* t = cur_.peek();
  if (t == nullptr) error_here("expected a value");
  // Reads items up to the closing token. An empty sequence is accepted, and so is a comma before
  // the close, because the loop tests for the close again after each comma. Both "[...]" and
  // "{...}" become plain lists, so the tree does not show which was written.
  auto sequence = [&](K close, const char* close_text) {
    Value items = Value::list();
    while (!cur_.accept(close)) {
      items.append(parse_decl_value(decl_name));
      if (!cur_.at(close)) expect(K::COMMA, (std::string("',' or ") + close_text).c_str());
    }
    return items;
  };
  if (cur_.accept(K::LBRACKET)) return sequence(K::RBRACKET, "']'");
  if (cur_.accept(K::LBRACE)) return sequence(K::RBRACE, "'}'");
  if (cur_.accept(K::LT)) {
    Value items = Value::list();
    while (!cur_.accept(K::GT)) {
      // Tuple items go through the scalar reader with the flag set, so that ">" can end the tuple
      // instead of being read as a comparison.
      items.append(parse_decl_value_scalar(decl_name, true));
      if (!cur_.at(K::GT)) expect(K::COMMA, "',' or '>'");
    }
    return items;
  }
  if (cur_.accept(K::HASH_LBRACKET)) {
    Value map = Value::dict();
    while (!cur_.accept(K::RBRACKET_HASH)) {
      const Token* key_start = cur_.peek();
      // Lists become tuples before the key is tested and stored, so a key like <1, 2> can be
      // hashed and compared with earlier ones.
      const Value key = as_key(parse_decl_value(decl_name));
      // A mapping (alone or inside a tuple) is no key: it has no hash.
      std::function<bool(const Value&)> holds_map = [&](const Value& v) {
        if (v.is_dict()) return true;
        if (v.is_tuple() || v.is_list())
          for (const Value& x : v.items())
            if (holds_map(x)) return true;
        return false;
      };
      if (holds_map(key)) error_at(key_start, "a key cannot be a mapping");
      // A second value for a key would silently replace the first.
      if (map.contains(key))
        throw SemanticError("Duplicate key " + key.repr() + " in the value of '" + decl_name + "'",
                            Value(key_start->lineno));
      expect(K::COLON, "':'");
      Value v = parse_decl_value(decl_name);
      map.set(key, v);
      if (!cur_.at(K::RBRACKET_HASH)) expect(K::COMMA, "',' or ']#'");
    }
    return map;
  }
  return parse_decl_value_scalar(decl_name, false);
}

Value ModelParser::parse_decl_value_scalar(const std::string& decl_name, bool in_tuple) {
  // A nested tuple goes back to the general reader. "<1, <2, 3>>" closes properly because the
  // lexer yields two separate ">" tokens.
  if (in_tuple && cur_.at(K::LT)) return parse_decl_value(decl_name);
  // The first token is kept so that an unsupported value is reported on the line where it starts,
  // not where the expression ended.
  const Token* start = cur_.peek();
  Ground g(*this);
  Expr e = in_tuple ? parse_additive() : parse_expr();
  std::optional<Value> v = fold(e.v);
  if (!v)
    throw SemanticError("Unsupported value in the declaration of '" + decl_name +
                            "': only literals and arithmetic on earlier inline parameters can stand here",
                        Value(start->lineno));
  return *v;
}

// Converts nested lists as well: [1, [2, 3]] becomes a tuple that holds a tuple. A mapping is
// returned unchanged, which lets the caller find and reject it.
Value ModelParser::as_key(const Value& v) {
  if (!v.is_list()) return v;
  std::vector<Value> items;
  for (const Value& x : v.items()) items.push_back(as_key(x));
  return Value::tuple_of(std::move(items));
}

// Evaluates an expression tree to plain data. An empty result means that the value cannot be
// settled here, and one such part makes the whole expression fail; the caller turns that into an
// error.
std::optional<Value> ModelParser::fold(const Value& e) const {
  std::string_view t = node_type(e);
  if (t == "number" || t == "string_literal" || t == "boolean_literal") return e.get("value");
  if (t == "parenthesized_expression") return fold(e.get("expression"));
  if (t == "name") {
    auto it = const_values_.find(e.get("value").as_str());
    if (it == const_values_.end()) return std::nullopt;
    return it->second;
  }
  if (t == "uminus") {
    auto v = fold(e.get("value"));
    if (!v || !v->is_number()) return std::nullopt;
    if (v->is_float()) return Value(-v->as_float());
    int64_t x = v->as_int();
    // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
    if (x == INT64_MIN) return std::nullopt;
    return Value(-x);
  }
  if (t == "tuple_literal") {
    Value out = Value::list();
    // The elements are folded one by one into a list, the same shape that parse_decl_value builds
    // for a tuple.
    for (const Value& el : e.get("elements").items()) {
      auto v = fold(el);
      if (!v) return std::nullopt;
      out.append(*v);
    }
    return out;
  }
  if (t == "binop") {
    auto l = fold(e.get("left"));
    auto r = fold(e.get("right"));
    if (!l || !r || !l->is_number() || !r->is_number()) return std::nullopt;
    std::string op = e.get("op").as_str();
    bool ints = !l->is_float() && !r->is_float();
    if (op == "/") {
      // Division is done in floating point even for two integers, so 7 / 2 gives 3.5 and 4 / 2
      // gives 2.0. A zero divisor leaves the value unsettled.
      if (r->as_float() == 0.0) return std::nullopt;
      return Value(l->as_float() / r->as_float());
    }
    if (ints) {
      int64_t a = l->as_int(), b = r->as_int(), out = 0;
      // The builtins report overflow instead of wrapping around. An operator other than these
      // three takes the final branch, counts as overflow and so yields no value.
      bool overflow = op == "+"   ? __builtin_add_overflow(a, b, &out)
                      : op == "-" ? __builtin_sub_overflow(a, b, &out)
                      : op == "*" ? __builtin_mul_overflow(a, b, &out)
                                  : true;
      if (overflow) return std::nullopt;
      return Value(out);
    }
    // Reached when at least one side is a float; the other is widened, so 2 + 0.5 gives 2.5.
    double a = l->as_float(), b = r->as_float();
    if (op == "+") return Value(a + b);
    if (op == "-") return Value(a - b);
    if (op == "*") return Value(a * b);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace model_parser

using model_parser::ModelParser;

// Each call builds its own ModelParser, so the names, tuple types and constants of one model do
// not carry over to the next.
Value OPLParser::parse(const std::vector<Token>& tokens) const { return ModelParser(tokens).parse(); }

Value OPLParser::parse_text(std::string_view text) const { return ModelParser(text).parse(); }

}  // namespace tessel::core
