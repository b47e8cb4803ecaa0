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
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessel/model_tree/model_tree.h"
#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/parser_support.h"

namespace tessel::core {

namespace {

using detail::kMaxNesting;
using detail::kMaxTreeDepth;
using detail::TokenCursor;
using K = detail::TokKind;

// Keys and texts of the tree, made once: nodes share them (no text is made per node), and the
// back ends' look-ups with the same key objects match them by identity first.
namespace key {
using namespace model_tree::key;
const Value label{"label"};
const Value label_template{"label_template"};
const Value lineno{"lineno"};
const Value antecedent{"antecedent"};
const Value consequent{"consequent"};
}  // namespace key

namespace txt {
const Value number{"number"};
const Value name{"name"};
const Value indexed_name{"indexed_name"};
const Value number_literal_index{"number_literal_index"};
const Value name_reference_index{"name_reference_index"};
const Value field_access_index{"field_access_index"};
const Value binop{"binop"};
const Value uminus{"uminus"};
const Value parenthesized_expression{"parenthesized_expression"};
const Value constraint{"constraint"};
const Value boolean{"boolean"};
const Value eq{"=="};
const Value neq{"!="};
const Value le{"<="};
const Value ge{">="};
const Value lt{"<"};
const Value gt{">"};
const Value plus{"+"};
const Value minus{"-"};
const Value times{"*"};
const Value divide{"/"};
const Value unknown_op{"?"};
}  // namespace txt

// A node with these keys in this order, each given once.
inline void put(Value&) {}
template <class... Rest>
void put(Value& d, const Value& k, Value v, Rest&&... rest) {
  d.set(k, std::move(v));
  put(d, std::forward<Rest>(rest)...);
}
template <class... KV>
Value node(KV&&... kv) {
  Value d = Value::dict();
  d.reserve(sizeof...(KV) / 2);
  put(d, std::forward<KV>(kv)...);
  return d;
}

struct Expr {
  Value v;
  int depth = 1;
};

enum class SymKind { Range, Set, TupleSet, Param, TupleArray, DVar, Dexpr, TupleType };

struct Symbol {
  Symbol() = default;
  Symbol(SymKind k, Value s, Value e, std::string tuple, bool boolean = false)
      : kind(k), start(std::move(s)), end(std::move(e)), tuple_type(std::move(tuple)), boolean_var(boolean) {}
  SymKind kind = SymKind::Param;
  Value start;  // inline ranges: the bound expressions
  Value end;
  std::string tuple_type;  // sets of tuples, tuple arrays, tuple-typed parameters
  bool boolean_var = false;
  // decision expressions: the body, its depth and the iterator of each dimension
  Value expression;
  int depth = 0;
  long size = 0;  // nodes of the body as printed (shared sub-trees counted each time)
  std::vector<std::string> iterators;
};

bool is_comparison_op(K k) { return k == K::EQ || k == K::NEQ || k == K::LE || k == K::GE || k == K::LT || k == K::GT; }

// The node's type text; empty for anything else. The view lasts as long as the node.
std::string_view node_type(const Value& v) {
  if (!v.is_dict()) return {};
  const Value* t = v.find(key::type);
  return t != nullptr && t->is_str() ? std::string_view(t->as_str()) : std::string_view();
}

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

const Value& op_text(K k) {
  switch (k) {
    case K::EQ: return txt::eq;
    case K::NEQ: return txt::neq;
    case K::LE: return txt::le;
    case K::GE: return txt::ge;
    case K::LT: return txt::lt;
    case K::GT: return txt::gt;
    case K::PLUS: return txt::plus;
    case K::MINUS:
    case K::UMINUS: return txt::minus;
    case K::TIMES: return txt::times;
    case K::DIVIDE: return txt::divide;
    default: return txt::unknown_op;
  }
}

class ModelParser {
 public:
  explicit ModelParser(const std::vector<Token>& tokens) : cur_(tokens) {}
  explicit ModelParser(std::string_view text) : cur_(text) {}

  Value parse() {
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
        cur_.finish();
        check_grouping_depth();
      }
      throw;
    }
    check_grouping_depth();
    return tree;
  }

 private:
  Value parse_items() {
    Value declarations = Value::list();
    Value constraints = Value::list();
    Value objective;
    while (!cur_.at_end()) {
      // Between top-level items no token is referenced.
      cur_.release();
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

  TokenCursor cur_;
  std::unordered_map<std::string, Symbol> symbols_;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> tuple_types_;
  std::unordered_map<std::string, Value> const_values_;  // inline scalar parameters, for folding
  std::unordered_map<std::string, Value> names_;         // the text of each name met
  std::vector<std::pair<std::string, std::string>> scope_;  // loop variable, tuple type ("" if none)
  std::vector<std::string> forall_iterators_;
  int nesting_ = 0;
  int ground_ = 0;  // > 0 while parsing filters, conditions, indices and declaration values
  int subscript_depth_ = 0;  // > 0 while parsing the expression of a subscript
  static constexpr long kMaxExpandedNodes = 2000000;
  long expanded_nodes_ = 0;

  // The levels a user sees are parentheses, brackets and braces, counted exactly here before
  // any recursion. The recursion guard below allows the few calls that each of those levels
  // costs, so it only stops nesting that is deeper still (chains of unary signs, tuples).
  void check_grouping_depth() const {
    if (const Token* t = cur_.first_deeper_than(kMaxNesting))
      throw SemanticError("Syntax error at or near token " + detail::token_display(*t) + ": nesting deeper than " +
                              std::to_string(kMaxNesting) + " levels is not supported",
                          Value(t->lineno));
  }
  static constexpr int kMaxRecursion = 3 * kMaxNesting + 16;

  // cost: the share of the recursion budget; a unary operator is a whole level (3).
  struct Nest {
    ModelParser& p;
    int cost;
    explicit Nest(ModelParser& parser, int c = 1) : p(parser), cost(c) {
      p.nesting_ += cost;
      if (p.nesting_ > kMaxRecursion) {
        p.nesting_ -= cost;
        p.error_here("nesting deeper than " + std::to_string(kMaxNesting) + " levels is not supported");
      }
    }
    ~Nest() { p.nesting_ -= cost; }
  };
  struct Ground {
    ModelParser& p;
    explicit Ground(ModelParser& parser) : p(parser) { ++p.ground_; }
    ~Ground() { --p.ground_; }
  };

  // ---- errors ----
  [[noreturn]] void error_here(const std::string& detail) const {
    const Token* t = cur_.peek();
    if (t == nullptr) {
      throw SemanticError("Syntax error at end of file" + (detail.empty() ? "" : ": " + detail),
                          Value(cur_.last_line()));
    }
    throw SemanticError("Syntax error at or near token " + cur_.display(t) + (detail.empty() ? "" : ": " + detail),
                        Value(t->lineno));
  }
  [[noreturn]] void error_at(const Token* t, const std::string& detail) const {
    throw SemanticError("Syntax error at or near token " + cur_.display(t) + ": " + detail,
                        Value(t->lineno));
  }
  const Token* expect(K kind, const char* what) {
    if (!cur_.at(kind)) error_here(std::string("expected ") + what);
    return cur_.next();
  }
  std::string expect_name(const char* what) { return expect(K::NAME, what)->value; }

  Expr mk(Value v, int depth) const {
    if (depth > kMaxTreeDepth) error_here("expression nested deeper than " + std::to_string(kMaxTreeDepth) + " levels");
    return Expr{std::move(v), depth};
  }

  static bool is_type_keyword(K t) {
    return t == K::INT || t == K::INT_POS || t == K::FLOAT || t == K::FLOAT_POS || t == K::BOOLEAN || t == K::STRING;
  }
  // A scalar type keyword or the name of a tuple type.
  std::string parse_type(const char* what) {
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

  void declare(const std::string& name, Symbol s) { symbols_[name] = std::move(s); }
  const Symbol* lookup(const std::string& name) const {
    auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : &it->second;
  }

  // ---- declarations ----
  Value parse_dimensions() {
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

  Value named_dimension(const std::string& name) {
    const Symbol* s = lookup(name);
    if (s != nullptr && s->kind == SymKind::Range) {
      Value d = Value::dict({{"type", "named_range_dimension"}, {"name", name}});
      if (!s->start.is_none()) {
        d.set("start", s->start);
        d.set("end", s->end);
      }
      return d;
    }
    return Value::dict({{"type", "named_set_dimension"}, {"name", name}});
  }

  Value parse_dimension() {
    Nest nest(*this);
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
      scope_.emplace_back(it, tuple_type_of_range(range));
      return d;
    }
    Ground g(*this);
    Expr start = parse_additive();
    expect(K::DOTDOT, "'..' or a declared range or set");
    Expr end = parse_additive();
    return Value::dict({{"type", "range_index"}, {"start", start.v}, {"end", end.v}});
  }

  Value parse_dvar() {
    int64_t line = cur_.next()->lineno;
    const K tt = cur_.kind();
    if (cur_.at_end() ||
        !(tt == K::INT || tt == K::INT_POS || tt == K::FLOAT || tt == K::FLOAT_POS || tt == K::BOOLEAN))
      error_here("expected a variable type (int, int+, float, float+ or boolean)");
    std::string var_type = parse_type("a variable type");
    std::string name = expect_name("a variable name");
    size_t scope_mark = scope_.size();
    Value dims = parse_dimensions();
    scope_.resize(scope_mark);
    expect(K::SEMI, "';'");
    declare(name, Symbol{SymKind::DVar, {}, {}, "", var_type == "boolean"});
    if (dims.size() == 0)
      return Value::dict({{"type", "dvar"}, {"name", name}, {"var_type", var_type}, {"lineno", line}});
    return Value::dict(
        {{"type", "dvar_indexed"}, {"name", name}, {"var_type", var_type}, {"dimensions", dims}, {"lineno", line}});
  }

  Value parse_dexpr() {
    int64_t line = cur_.next()->lineno;
    std::string var_type = parse_type("an expression type");
    std::string name = expect_name("an expression name");
    size_t scope_mark = scope_.size();
    Value dims = parse_dimensions();
    expect(K::EQUALS, "'='");
    Expr e = parse_expr();
    scope_.resize(scope_mark);
    expect(K::SEMI, "';'");
    Symbol sym{SymKind::Dexpr, {}, {}, ""};
    sym.expression = e.v;
    sym.depth = e.depth;
    sym.size = count_nodes(e.v, kMaxExpandedNodes + 1);
    for (const Value& d : dims.items()) {
      Value it = d.get("iterator");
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

  Value parse_param() {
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
    if (has_value && !indexed) const_values_[name] = value;
    Value d = Value::dict({{"type", kind}, {"name", name}, {"param_type", ptype}});
    if (indexed) d.set("dimensions", dims);
    if (has_value) d.set("value", value);
    d.set("inline", has_value);
    d.set("external", !has_value);
    d.set("lineno", line);
    return d;
  }

  Value parse_range() {
    int64_t line = cur_.next()->lineno;
    std::string name = expect_name("a range name");
    expect(K::EQUALS, "'='");
    if (cur_.accept(K::ELLIPSIS)) {
      expect(K::SEMI, "';'");
      declare(name, Symbol{SymKind::Range, {}, {}, ""});
      return Value::dict({{"type", "range_declaration_external"}, {"name", name}, {"lineno", line}});
    }
    Ground g(*this);
    Expr start = parse_additive();
    expect(K::DOTDOT, "'..'");
    Expr end = parse_additive();
    expect(K::SEMI, "';'");
    declare(name, Symbol{SymKind::Range, start.v, end.v, ""});
    return Value::dict(
        {{"type", "range_declaration_inline"}, {"name", name}, {"start", start.v}, {"end", end.v}, {"lineno", line}});
  }

  Value parse_typed_set() {
    int64_t line = cur_.next()->lineno;
    std::string elem_type = parse_type("an element type");
    expect(K::RBRACE, "'}'");
    std::string name = expect_name("a set name");
    bool tuples = tuple_types_.count(elem_type) != 0;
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
    declare(name, Symbol{tuples ? SymKind::TupleSet : SymKind::Set, {}, {}, tuples ? elem_type : ""});
    Value d;
    if (tuples) {
      d = Value::dict({{"type", has_value ? "set_of_tuples" : "set_of_tuples_external"},
                       {"name", name},
                       {"tuple_type", elem_type}});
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

  Value parse_set() {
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
    if (has_value) return Value::dict({{"type", "set"}, {"name", name}, {"elements", value}, {"lineno", line}});
    return Value::dict({{"type", "set_declaration"}, {"name", name}, {"lineno", line}});
  }

  Value parse_tuple_type() {
    int64_t line = cur_.next()->lineno;
    std::string name = expect_name("a tuple type name");
    expect(K::LBRACE, "'{'");
    Value fields = Value::list();
    std::vector<std::pair<std::string, std::string>> field_types;
    while (!cur_.accept(K::RBRACE)) {
      if (cur_.at_end()) error_here("expected '}'");
      bool key = cur_.at(K::NAME) && cur_.peek()->value == "key" && !cur_.at(K::SEMI, 1);
      if (key) cur_.next();
      std::string ftype = parse_type("a field type");
      while (true) {
        std::string fname = expect_name("a field name");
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
    tuple_types_[name] = std::move(field_types);
    declare(name, Symbol{SymKind::TupleType, {}, {}, ""});
    return Value::dict({{"type", "tuple_type"}, {"name", name}, {"fields", fields}, {"lineno", line}});
  }

  // The value after "=" in a parameter or set declaration, as plain data.
  Value parse_decl_value(const std::string& decl_name) {
    Nest nest(*this);
    const Token* t = cur_.peek();
    if (t == nullptr) error_here("expected a value");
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
        items.append(parse_decl_value_scalar(decl_name, true));
        if (!cur_.at(K::GT)) expect(K::COMMA, "',' or '>'");
      }
      return items;
    }
    if (cur_.accept(K::HASH_LBRACKET)) {
      Value map = Value::dict();
      while (!cur_.accept(K::RBRACKET_HASH)) {
        const Token* key_start = cur_.peek();
        const Value key = as_key(parse_decl_value(decl_name));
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

  Value parse_decl_value_scalar(const std::string& decl_name, bool in_tuple) {
    if (in_tuple && cur_.at(K::LT)) return parse_decl_value(decl_name);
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

  static Value as_key(const Value& v) {
    if (!v.is_list()) return v;
    std::vector<Value> items;
    for (const Value& x : v.items()) items.push_back(as_key(x));
    return Value::tuple_of(std::move(items));
  }

  std::optional<Value> fold(const Value& e) const {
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
      if (x == INT64_MIN) return std::nullopt;
      return Value(-x);
    }
    if (t == "tuple_literal") {
      Value out = Value::list();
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
        if (r->as_float() == 0.0) return std::nullopt;
        return Value(l->as_float() / r->as_float());
      }
      if (ints) {
        int64_t a = l->as_int(), b = r->as_int(), out = 0;
        bool overflow = op == "+"   ? __builtin_add_overflow(a, b, &out)
                        : op == "-" ? __builtin_sub_overflow(a, b, &out)
                        : op == "*" ? __builtin_mul_overflow(a, b, &out)
                                    : true;
        if (overflow) return std::nullopt;
        return Value(out);
      }
      double a = l->as_float(), b = r->as_float();
      if (op == "+") return Value(a + b);
      if (op == "-") return Value(a - b);
      if (op == "*") return Value(a * b);
      return std::nullopt;
    }
    return std::nullopt;
  }

  // ---- constraints ----
  void parse_statement(Value& out) {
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

  Value parse_forall() {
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
  Value parse_iterators(Value& filter) {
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

  Value parse_iterator_range() {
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

  std::string tuple_type_of_range(const Value& range) const {
    if (node_type(range) != "named_set") return "";
    const Symbol* s = lookup(range.at("name").as_str());
    return s != nullptr && s->kind == SymKind::TupleSet ? s->tuple_type : "";
  }

  // Room for `added` more keys (the label and the line that parse_statement adds): a model may
  // hold a million.
  static Value fresh_constraint(Value op, Value left, Value right, size_t added) {
    Value c = Value::dict();
    c.reserve(4 + added);
    c.set(key::type, txt::constraint);
    c.set(key::op, std::move(op));
    c.set(key::left, std::move(left));
    c.set(key::right, std::move(right));
    return c;
  }
  static Value fresh_constraint(const Value& cmp, size_t added = 2) {
    return fresh_constraint(cmp.get(key::op), cmp.get(key::left), cmp.get(key::right), added);
  }

  static Value implication_side(Value v) {
    v = strip_boolean_parens(v);
    if (is_bool_comparison(v) || node_type(v) == "constraint") return fresh_constraint(v);
    return v;
  }

  // x + y + 1 over scalar boolean variables and numbers only.
  bool is_boolean_sum(const Value& v, int depth = 0) const {
    if (depth > kMaxTreeDepth) return false;
    std::string_view t = node_type(v);
    if (t == "number") return true;
    if (t == "name") return is_boolean_dvar(v);
    return t == "binop" && v.get("op") == Value("+") && is_boolean_sum(v.get("left"), depth + 1) &&
           is_boolean_sum(v.get("right"), depth + 1);
  }

  // b == (x + y + z >= 2) over boolean variables is a threshold constraint: the comparison side
  // becomes a constraint node, which the back ends lower without big-M rows.
  void mark_threshold_side(const Value& op, const Value& left, const Value& right) const {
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

  Value statement_node(Value e, const Token* first, size_t added) {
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
  Value logical_operand(Value v) const {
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

  bool is_boolean_dvar(const Value& v) const {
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
  static void to_ground(const Value& v, int depth = 0) {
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

  // ---- expressions ----
  Expr parse_expr() {
    Nest nest(*this);
    Expr c = parse_implies();
    if (cur_.accept(K::QUESTION)) {
      Expr then = parse_expr();
      expect(K::COLON, "':'");
      Expr els = parse_expr();
      to_ground(c.v);
      int d = std::max({c.depth, then.depth, els.depth}) + 1;
      return mk(Value::dict({{"type", "conditional"}, {"condition", c.v}, {"then", then.v}, {"else", els.v}}), d);
    }
    return c;
  }

  Expr parse_implies() {
    Expr l = parse_or();
    if (cur_.accept(K::IMPLIES)) {
      Nest nest(*this);
      Expr r = parse_implies();
      return mk(Value::dict({{"type", "implies"}, {"left", logical_operand(l.v)}, {"right", logical_operand(r.v)}}),
                std::max(l.depth, r.depth) + 1);
    }
    return l;
  }

  Expr parse_or() {
    Expr l = parse_and();
    while (cur_.accept(K::OR)) {
      Expr r = parse_and();
      l = mk(Value::dict({{"type", "or"}, {"left", logical_operand(l.v)}, {"right", logical_operand(r.v)}}),
             std::max(l.depth, r.depth) + 1);
    }
    return l;
  }

  Expr parse_and() {
    Expr l = parse_comparison();
    while (cur_.accept(K::AND)) {
      Expr r = parse_comparison();
      l = mk(Value::dict({{"type", "and"}, {"left", logical_operand(l.v)}, {"right", logical_operand(r.v)}}),
             std::max(l.depth, r.depth) + 1);
    }
    return l;
  }

  Expr parse_comparison() {
    Expr l = parse_additive();
    const K k = cur_.kind();
    if (is_comparison_op(k)) {
      cur_.next();
      Expr r = parse_additive();
      if (is_comparison_op(cur_.kind())) error_here("chained comparisons are not supported; write two constraints");
      const int depth = std::max(l.depth, r.depth) + 1;
      return mk(node(key::type, txt::binop, key::op, op_text(k), key::left, std::move(l.v), key::right, std::move(r.v),
                     key::sem_type, txt::boolean),
                depth);
    }
    return l;
  }

  // A written-out chain a + b - c ... is not nesting: short chains fold to the left as read; a
  // long one is grouped into a balanced tree of the same value, so its depth grows with the log of
  // its length and no pass over the tree recurses once a term.
  static constexpr size_t kLeftFoldedTerms = 32;

  Expr parse_additive() {
    Expr first = parse_multiplicative();
    K k = cur_.kind();
    if (k != K::PLUS && k != K::MINUS && k != K::UMINUS) return first;
    std::vector<Expr> terms;
    std::vector<bool> minus;  // minus[i]: term i is subtracted (minus[0] unused)
    terms.push_back(std::move(first));
    minus.push_back(false);
    for (; k == K::PLUS || k == K::MINUS || k == K::UMINUS; k = cur_.kind()) {
      cur_.next();
      terms.push_back(parse_multiplicative());
      minus.push_back(k != K::PLUS);
    }
    return additive_chain(terms, minus, 0, terms.size(), false);
  }

  // Terms [lo, hi) of a chain; `flip` turns every sign inside it (the chain sits behind a minus).
  Expr additive_chain(std::vector<Expr>& terms, const std::vector<bool>& minus, size_t lo, size_t hi, bool flip) {
    auto join = [&](Expr l, bool subtract, Expr r) {
      const int depth = std::max(l.depth, r.depth) + 1;
      return mk(node(key::type, txt::binop, key::op, subtract ? txt::minus : txt::plus, key::left, std::move(l.v),
                     key::right, std::move(r.v)),
                depth);
    };
    if (hi - lo <= kLeftFoldedTerms) {
      Expr l = std::move(terms[lo]);
      for (size_t i = lo + 1; i < hi; ++i) l = join(std::move(l), minus[i] != flip, std::move(terms[i]));
      return l;
    }
    const size_t mid = lo + (hi - lo) / 2;
    const bool subtract = minus[mid] != flip;
    Expr l = additive_chain(terms, minus, lo, mid, flip);
    // a - (b + c) is a - b - c: behind a minus the signs inside the right part turn.
    Expr r = additive_chain(terms, minus, mid, hi, flip != subtract);
    return join(std::move(l), subtract, std::move(r));
  }

  Expr parse_multiplicative() {
    Expr l = parse_unary();
    for (K k = cur_.kind(); k == K::TIMES || k == K::DIVIDE; k = cur_.kind()) {
      cur_.next();
      Expr r = parse_unary();
      const int depth = std::max(l.depth, r.depth) + 1;
      l = mk(node(key::type, txt::binop, key::op, op_text(k), key::left, std::move(l.v), key::right, std::move(r.v)),
             depth);
    }
    return l;
  }

  Expr parse_unary() {
    const K k = cur_.kind();
    Nest nest(*this, k == K::MINUS || k == K::UMINUS || k == K::PLUS || k == K::NOT ? 3 : 1);
    if (k == K::MINUS || k == K::UMINUS) {
      cur_.next();
      Expr e = parse_unary();
      // A signed literal is one number, so bounds such as x >= -3 read as plain numbers.
      if (node_type(e.v) == "number") {
        Value x = e.v.get(key::value);
        if (x.is_float()) return mk(node(key::type, txt::number, key::value, Value(-x.as_float())), 1);
        if (x.is_int() && x.as_int() != INT64_MIN) return mk(node(key::type, txt::number, key::value, Value(-x.as_int())), 1);
      }
      const int depth = e.depth + 1;
      return mk(node(key::type, txt::uminus, key::value, std::move(e.v)), depth);
    }
    if (cur_.accept(K::PLUS)) return parse_unary();
    if (cur_.accept(K::NOT)) {
      Expr e = parse_unary();
      return mk(Value::dict({{"type", "not"}, {"value", logical_operand(e.v)}}), e.depth + 1);
    }
    return parse_postfix();
  }

  // A scalar decision expression that a name stands for where it is read (loop variables hide it).
  const Symbol* scalar_dexpr(const std::string& name) const {
    const Symbol* s = scope_lookup(name) ? nullptr : lookup(name);
    return s != nullptr && s->kind == SymKind::Dexpr && s->iterators.empty() ? s : nullptr;
  }

  Expr parse_postfix() {
    Expr e;
    if (cur_.at(K::NAME) && cur_.at(K::LBRACKET, 1) && scalar_dexpr(cur_.peek()->value) == nullptr) {
      // x[...]: parse_primary would give the name node that the bracket replaces at once.
      { Nest primary(*this); }
      e = index_brackets(Value(), cur_.next()->value, 1);
    } else {
      e = parse_primary();
    }
    while (true) {
      if (cur_.at(K::DOT)) {
        cur_.next();
        std::string field = expect_name("a field name");
        Value base = e.v;
        Value fa = Value::dict({{"type", "field_access"}, {"base", base}, {"field", field}});
        std::string ft = field_tuple_type(base, field);
        if (!ft.empty()) fa.set("sem_type", ft);
        e = mk(fa, e.depth + 1);
      } else if (cur_.at(K::LBRACKET)) {
        std::string_view t = node_type(e.v);
        if (t != "name" && t != "indexed_name") error_here("only declared names can be indexed");
        if (t == "name") {
          const std::string name = e.v.get(key::value).as_str();
          e = index_brackets(Value(), name, e.depth);
        } else {
          e = index_brackets(e.v, std::string(), e.depth);
        }
      } else {
        return e;
      }
    }
  }

  // The brackets that follow a name (`indexed` None) or an indexed name, from the '['. A
  // decision expression indexed by its iterators becomes its body.
  Expr index_brackets(Value indexed, const std::string& name, int depth) {
    const bool from_name = indexed.is_none();
    Value dims;
    if (from_name) {
      dims = Value::list();
      indexed = node(key::type, txt::indexed_name, key::name, name_text(name), key::dimensions, dims);
      const Symbol* s = lookup(name);
      if (s != nullptr && s->kind == SymKind::TupleArray) indexed.set(key::sem_type, Value(s->tuple_type));
    } else {
      dims = indexed.at(key::dimensions);
    }
    const Symbol* dexpr = !from_name || scope_lookup(name) ? nullptr : lookup(name);
    if (dexpr != nullptr && (dexpr->kind != SymKind::Dexpr || dexpr->iterators.empty())) dexpr = nullptr;
    const Token* open = cur_.next();
    // Neither back end reads a subscript through another array.
    if (from_name && dexpr == nullptr && subscript_depth_ > 0)
      error_at(open, "an indexed name cannot be used inside a subscript (such as x[p[i]]); sum over the index with "
                     "a filter instead: sum(j in R: j == p[i]) x[j]");
    std::vector<Value> raw;
    // The indices of one bracket, after its '['.
    auto bracket = [&](bool as_dimensions) {
      {
        Ground g(*this);
        while (true) {
          Expr ix;
          if (!plain_index(ix, dexpr != nullptr, as_dimensions ? &dims : nullptr)) {
            ++subscript_depth_;
            ix = parse_expr();
            --subscript_depth_;
            if (as_dimensions) dims.append(to_index(ix.v, 0));
          }
          depth = std::max(depth, ix.depth + 1);
          if (dexpr != nullptr) raw.push_back(std::move(ix.v));
          if (!cur_.accept(K::COMMA)) break;
        }
      }
      expect(K::RBRACKET, "']'");
    };
    bracket(true);
    if (dexpr != nullptr) {
      // e[i][j] gives the indices bracket by bracket, as e[i, j] gives them at once.
      while (raw.size() < dexpr->iterators.size() && cur_.at(K::LBRACKET)) {
        cur_.next();
        bracket(false);
      }
      return expand_dexpr(*dexpr, raw, open, depth);
    }
    return mk(std::move(indexed), depth);
  }

  // An index that is one number or one name before ',' or ']': its index node straight away
  // (appended to dims when given), as parse_expr and to_index would make it. `keep` asks for
  // the expression node too (a decision expression's argument). False for any other index.
  bool plain_index(Expr& ix, bool keep, Value* dims) {
    const K k = cur_.kind();
    if ((k != K::NUMBER && k != K::NAME) || !(cur_.at(K::COMMA, 1) || cur_.at(K::RBRACKET, 1))) return false;
    const Token* t = cur_.peek();
    if (k == K::NAME && scalar_dexpr(t->value) != nullptr) return false;
    // The levels parse_expr, parse_unary and parse_primary would enter at this token.
    { Nest levels(*this, 3); }
    cur_.next();
    ix.depth = 1;
    if (k == K::NUMBER) {
      std::optional<Value> v = detail::number_value(t->value);
      if (!v) error_at(t, "number out of range");
      if (dims != nullptr) dims->append(node(key::type, txt::number_literal_index, key::value, *v));
      if (keep) ix.v = node(key::type, txt::number, key::value, std::move(*v));
      return true;
    }
    Value n = name_node(t->value);
    if (dims != nullptr) {
      const Value* st = n.find(key::sem_type);
      Value d = node(key::type, txt::name_reference_index, key::name, n.get(key::value));
      if (st != nullptr) d.set(key::sem_type, *st);
      dims->append(std::move(d));
    }
    if (keep) ix.v = std::move(n);
    return true;
  }

  // Nodes of a tree, stopping at `limit` (shared sub-trees are counted at every use).
  static long count_nodes(const Value& v, long limit, int depth = 0) {
    if (depth > kMaxTreeDepth + 2) return limit;
    long n = 1;
    if (v.is_list()) {
      for (const Value& x : v.items()) {
        n += count_nodes(x, limit - n, depth + 1);
        if (n >= limit) return limit;
      }
    } else if (v.is_dict()) {
      for (const auto& entry : v.entries()) {
        if (!entry.second.is_dict() && !entry.second.is_list()) continue;
        n += count_nodes(entry.second, limit - n, depth + 1);
        if (n >= limit) return limit;
      }
    }
    return n;
  }

  bool scope_lookup(const std::string& name) const {
    for (const auto& loop : scope_)
      if (loop.first == name) return true;
    return false;
  }

  // e[j] for "dexpr float e[i in I] = body": the body with i replaced by j.
  Expr expand_dexpr(const Symbol& s, const std::vector<Value>& args, const Token* at, int index_depth) {
    if (args.size() != s.iterators.size() ||
        std::any_of(s.iterators.begin(), s.iterators.end(), [](const std::string& n) { return n.empty(); }))
      error_at(at, "a decision expression is indexed by its declared iterators ('e[i in I]'), one per dimension");
    std::unordered_map<std::string, Value> bind;
    for (size_t k = 0; k < args.size(); ++k) bind[s.iterators[k]] = args[k];
    Value body = substitute(s.expression, bind, 0);
    return mk(Value::dict({{"type", "parenthesized_expression"}, {"expression", body}}),
              s.depth + index_depth + 1);
  }

  Value substitute(const Value& v, const std::unordered_map<std::string, Value>& bind, int depth) {
    if (depth > kMaxTreeDepth) return v;
    if (++expanded_nodes_ > kMaxExpandedNodes)
      error_here("decision expressions expand to more than " + std::to_string(kMaxExpandedNodes) + " nodes");
    if (v.is_list()) {
      Value out = Value::list();
      for (const Value& x : v.items()) out.append(substitute(x, bind, depth + 1));
      return out;
    }
    if (!v.is_dict()) return v;
    std::string_view t = node_type(v);
    if (t == "name" || t == "name_reference_index") {
      Value n = v.get(t == "name" ? "value" : "name");
      auto it = n.is_str() ? bind.find(n.as_str()) : bind.end();
      if (it != bind.end()) {
        Value arg = t == "name" ? it->second : to_index(it->second, 0);
        // The argument stands for the iterator: a field read of it needs the iterator's tuple type.
        if (v.get("sem_type").is_str() && arg.is_dict() && !arg.get("sem_type").is_str()) {
          arg = arg.copy();
          arg.set("sem_type", v.get("sem_type"));
        }
        return arg;
      }
    }
    Value out = Value::dict();
    for (const auto& [k, x] : v.entries()) out.set(k, substitute(x, bind, depth + 1));
    return out;
  }

  std::string field_tuple_type(const Value& base, const std::string& field) const {
    Value st = base.get("sem_type");
    if (!st.is_str()) return "";
    auto it = tuple_types_.find(st.as_str());
    if (it == tuple_types_.end()) return "";
    for (const auto& f : it->second)
      if (f.first == field) return tuple_types_.count(f.second) != 0 ? f.second : "";
    return "";
  }

  // Index expressions use their own node kinds for literals, names and field accesses.
  static Value to_index(const Value& e, int depth) {
    if (depth > kMaxTreeDepth) return e;
    std::string_view t = node_type(e);
    if (t == "number") return Value::dict({{"type", "number_literal_index"}, {"value", e.get("value")}});
    if (t == "name") {
      Value d = Value::dict({{"type", "name_reference_index"}, {"name", e.get("value")}});
      if (e.get("sem_type").is_str()) d.set("sem_type", e.get("sem_type"));
      return d;
    }
    if (t == "field_access") {
      Value d = Value::dict({{"type", "field_access_index"}, {"base", e.get("base")}, {"field", e.get("field")}});
      if (e.get("sem_type").is_str()) d.set("sem_type", e.get("sem_type"));
      return d;
    }
    if (t == "binop" && !e.get("sem_type").is_str())
      return Value::dict({{"type", "binop"},
                          {"op", e.get("op")},
                          {"left", to_index(e.get("left"), depth + 1)},
                          {"right", to_index(e.get("right"), depth + 1)}});
    if (t == "uminus") return Value::dict({{"type", "uminus"}, {"value", to_index(e.get("value"), depth + 1)}});
    if (t == "parenthesized_expression")
      return Value::dict({{"type", "parenthesized_expression"}, {"expression", to_index(e.get("expression"), depth + 1)}});
    return e;
  }

  // One text object per name, shared by every node that names it.
  Value name_text(const std::string& name) {
    auto it = names_.find(name);
    if (it == names_.end()) it = names_.emplace(name, Value(name)).first;
    return it->second;
  }

  Value name_node(const std::string& name) {
    const std::string* sem = nullptr;
    bool in_scope = false;
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->first == name) {
        if (!it->second.empty()) sem = &it->second;
        in_scope = true;
        break;
      }
    }
    if (!in_scope) {
      const Symbol* s = lookup(name);
      if (s != nullptr && s->kind == SymKind::Param && !s->tuple_type.empty()) sem = &s->tuple_type;
    }
    if (sem == nullptr) return node(key::type, txt::name, key::value, name_text(name));
    return node(key::type, txt::name, key::value, name_text(name), key::sem_type, Value(*sem));
  }


  Value parse_args(int& depth) {
    Value args = Value::list();
    expect(K::LPAREN, "'('");
    if (cur_.accept(K::RPAREN)) return args;
    while (true) {
      Expr a = parse_expr();
      depth = std::max(depth, a.depth + 1);
      args.append(a.v);
      if (!cur_.accept(K::COMMA)) break;
    }
    expect(K::RPAREN, "')' or ','");
    return args;
  }

  // sum(...) body, min(...) body and max(...) body share this iterator head.
  Expr parse_aggregate(const char* type) {
    expect(K::LPAREN, "'('");
    size_t scope_mark = scope_.size();
    Value filter;
    Value iterators = parse_iterators(filter);
    expect(K::RPAREN, "')'");
    Expr body = parse_multiplicative();
    scope_.resize(scope_mark);
    Value node = Value::dict({{"type", type}, {"iterators", iterators}});
    if (!filter.is_none()) node.set("index_constraint", filter);
    node.set("expression", body.v);
    return mk(node, body.depth + 1);
  }

  Expr parse_primary() {
    Nest nest(*this);
    const Token* t = cur_.peek();
    if (t == nullptr) error_here("expected an expression");
    const K ty = cur_.kind();
    if (ty == K::NUMBER) {
      cur_.next();
      std::optional<Value> v = detail::number_value(t->value);
      if (!v) error_at(t, "number out of range");
      return mk(node(key::type, txt::number, key::value, std::move(*v)), 1);
    }
    if (ty == K::STRING_LITERAL) {
      cur_.next();
      return mk(Value::dict({{"type", "string_literal"}, {"value", t->value}}), 1);
    }
    if (ty == K::BOOLEAN_LITERAL) {
      cur_.next();
      return mk(Value::dict({{"type", "boolean_literal"}, {"value", t->value == "true"}, {"sem_type", "boolean"}}), 1);
    }
    if (ty == K::SUM) {
      cur_.next();
      return parse_aggregate("sum");
    }
    if (ty == K::MINL || ty == K::MAXL) {
      cur_.next();
      int depth = 1;
      Value args = parse_args(depth);
      return mk(Value::dict({{"type", ty == K::MINL ? "minl" : "maxl"}, {"args", args}}), depth);
    }
    if (ty == K::NAME) {
      cur_.next();
      if (cur_.at(K::LPAREN)) {
        if ((t->value == "min" || t->value == "max") && cur_.at(K::NAME, 1) && cur_.at(K::IN, 2))
          return parse_aggregate(t->value == "min" ? "min_agg" : "max_agg");
        int depth = 1;
        Value args = parse_args(depth);
        return mk(Value::dict({{"type", "funcall"}, {"name", t->value}, {"args", args}}), depth);
      }
      const Symbol* s = scope_lookup(t->value) ? nullptr : lookup(t->value);
      if (s != nullptr && s->kind == SymKind::Dexpr && s->iterators.empty()) {
        // The back ends skip decision expressions, so a reference stands for its body. Bodies
        // are shared, not copied, but count against the expansion budget as if copied.
        expanded_nodes_ += s->size;
        if (expanded_nodes_ > kMaxExpandedNodes)
          error_at(t, "decision expressions expand to more than " + std::to_string(kMaxExpandedNodes) + " nodes");
        return mk(Value::dict({{"type", "parenthesized_expression"}, {"expression", s->expression}}), s->depth + 1);
      }
      return mk(name_node(t->value), 1);
    }
    if (ty == K::LPAREN) {
      cur_.next();
      Expr e = parse_expr();
      expect(K::RPAREN, "')'");
      Value paren = Value::dict({{"type", "parenthesized_expression"}, {"expression", e.v}});
      Value st = e.v.get("sem_type");
      if (st.is_str() && st != Value("boolean")) paren.set("sem_type", st);
      return mk(paren, e.depth + 1);
    }
    if (ty == K::LT) {
      cur_.next();
      Value elements = Value::list();
      int depth = 1;
      while (!cur_.accept(K::GT)) {
        Expr el = parse_additive();
        depth = std::max(depth, el.depth + 1);
        elements.append(el.v);
        if (!cur_.at(K::GT)) expect(K::COMMA, "',' or '>'");
      }
      return mk(Value::dict({{"type", "tuple_literal"}, {"elements", elements}}), depth);
    }
    error_here("expected an expression");
  }
};

}  // namespace

Value OPLParser::parse(const std::vector<Token>& tokens) const { return ModelParser(tokens).parse(); }

Value OPLParser::parse_text(std::string_view text) const { return ModelParser(text).parse(); }

}  // namespace tessel::core
