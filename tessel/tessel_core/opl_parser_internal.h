// The model parser shared by its files: opl_parser.cpp (top-level items and declarations),
// opl_parser_constraints.cpp and opl_parser_expressions.cpp. Internal to the parser library.
#ifndef TESSEL_TESSEL_CORE_OPL_PARSER_INTERNAL_H
#define TESSEL_TESSEL_CORE_OPL_PARSER_INTERNAL_H

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessel/model_tree/model_tree.h"
#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/parser_support.h"

namespace tessel::core::model_parser {

using detail::kMaxNesting;
using detail::kMaxTreeDepth;
using detail::TokenCursor;
using K = detail::TokKind;

// Keys and texts of the tree, made once: nodes share them (no text is made per node), and the
// back ends' look-ups with the same key objects match them by identity first.
namespace key {
using namespace model_tree::key;
inline const Value label{"label"};
inline const Value label_template{"label_template"};
inline const Value lineno{"lineno"};
inline const Value antecedent{"antecedent"};
inline const Value consequent{"consequent"};
}  // namespace key

namespace txt {
inline const Value number{"number"};
inline const Value name{"name"};
inline const Value indexed_name{"indexed_name"};
inline const Value number_literal_index{"number_literal_index"};
inline const Value name_reference_index{"name_reference_index"};
inline const Value field_access_index{"field_access_index"};
inline const Value binop{"binop"};
inline const Value uminus{"uminus"};
inline const Value parenthesized_expression{"parenthesized_expression"};
inline const Value constraint{"constraint"};
inline const Value boolean{"boolean"};
inline const Value eq{"=="};
inline const Value neq{"!="};
inline const Value le{"<="};
inline const Value ge{">="};
inline const Value lt{"<"};
inline const Value gt{">"};
inline const Value plus{"+"};
inline const Value minus{"-"};
inline const Value times{"*"};
inline const Value divide{"/"};
inline const Value unknown_op{"?"};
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

// The node's type text; empty for anything else. The view lasts as long as the node.
inline std::string_view node_type(const Value& v) {
  if (!v.is_dict()) return {};
  const Value* t = v.find(key::type);
  return t != nullptr && t->is_str() ? std::string_view(t->as_str()) : std::string_view();
}

class ModelParser {
 public:
  explicit ModelParser(const std::vector<Token>& tokens) : cur_(tokens) {}
  explicit ModelParser(std::string_view text) : cur_(text) {}

  Value parse();

 private:
  Value parse_items();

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
  std::string parse_type(const char* what);

  void declare(const std::string& name, Symbol s) { symbols_[name] = std::move(s); }
  const Symbol* lookup(const std::string& name) const {
    auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : &it->second;
  }

  // ---- declarations ----
  Value parse_dimensions();
  Value named_dimension(const std::string& name);
  Value parse_dimension();
  Value parse_dvar();
  Value parse_dexpr();
  Value parse_param();
  Value parse_range();
  Value parse_typed_set();
  Value parse_set();
  Value parse_tuple_type();
  Value parse_decl_value(const std::string& decl_name);
  Value parse_decl_value_scalar(const std::string& decl_name, bool in_tuple);
  static Value as_key(const Value& v);
  std::optional<Value> fold(const Value& e) const;

  // ---- constraints ----
  void parse_statement(Value& out);
  Value parse_forall();
  Value parse_iterators(Value& filter);
  Value parse_iterator_range();
  std::string tuple_type_of_range(const Value& range) const;
  static Value fresh_constraint(Value op, Value left, Value right, size_t added);
  static Value fresh_constraint(const Value& cmp, size_t added = 2);
  static Value implication_side(Value v);
  bool is_boolean_sum(const Value& v, int depth = 0) const;
  void mark_threshold_side(const Value& op, const Value& left, const Value& right) const;
  Value statement_node(Value e, const Token* first, size_t added);
  Value logical_operand(Value v) const;
  bool is_boolean_dvar(const Value& v) const;
  static void to_ground(const Value& v, int depth = 0);

  // ---- expressions ----
  Expr parse_expr();
  Expr parse_implies();
  Expr parse_or();
  Expr parse_and();
  Expr parse_comparison();

  // A written-out chain a + b - c ... is not nesting: short chains fold to the left as read; a
  // long one is grouped into a balanced tree of the same value, so its depth grows with the log of
  // its length and no pass over the tree recurses once a term.
  static constexpr size_t kLeftFoldedTerms = 32;
  Expr parse_additive();
  Expr additive_chain(std::vector<Expr>& terms, const std::vector<bool>& minus, size_t lo, size_t hi, bool flip);
  Expr parse_multiplicative();
  Expr parse_unary();
  const Symbol* scalar_dexpr(const std::string& name) const;
  Expr parse_postfix();
  Expr index_brackets(Value indexed, const std::string& name, int depth);
  bool plain_index(Expr& ix, bool keep, Value* dims);
  static long count_nodes(const Value& v, long limit, int depth = 0);
  bool scope_lookup(const std::string& name) const;
  Expr expand_dexpr(const Symbol& s, const std::vector<Value>& args, const Token* at, int index_depth);
  Value substitute(const Value& v, const std::unordered_map<std::string, Value>& bind, int depth);
  std::string field_tuple_type(const Value& base, const std::string& field) const;
  static Value to_index(const Value& e, int depth);
  Value name_text(const std::string& name);
  Value name_node(const std::string& name);
  Value parse_args(int& depth);
  Expr parse_aggregate(const char* type);
  Expr parse_primary();
};

}  // namespace tessel::core::model_parser

#endif
