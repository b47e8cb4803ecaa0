// The model parser's expressions, by precedence from the conditional down to the primaries, with
// indexing, decision expressions expanded where they are read, and aggregates.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessel/tessel_core/opl_parser_internal.h"

namespace tessel::core::model_parser {

namespace {

// Turns tokens into expression trees by recursive descent: a method for one precedence level calls
// the next tighter one and returns an Expr, a node with its tree depth, mostly built through mk.
// Control runs from the conditional through implication, or, and, comparison, sums, products,
// signs and suffixes down to the primaries, which re-enter at the top for parentheses and
// arguments. All levels share the cursor cur_, the loop variables in scope_ and the count
// expanded_nodes_. Names are resolved while they are read, so loop variables must be in scope_
// before a body is parsed and removed after it. A decision expression is replaced on the spot by
// its body, with the iterators substituted when it has any.
bool is_comparison_op(K k) { return k == K::EQ || k == K::NEQ || k == K::LE || k == K::GE || k == K::LT || k == K::GT; }

// A kind without a case gives unknown_op rather than an error, so callers test the kind before
// they ask for its text.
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

}  // namespace

// The else branch is again a full expression, so a ? b : c ? d : e reads as a ? b : (c ? d : e).
Expr ModelParser::parse_expr() {
  Nest nest(*this);
  Expr c = parse_implies();
  if (cur_.accept(K::QUESTION)) {
    Expr then = parse_expr();
    expect(K::COLON, "':'");
    Expr els = parse_expr();
    // By now logical_operand may have turned a == 1 in "a == 1 && n > 2" into a constraint node.
    // to_ground sets such nodes back to "binop" in place, and c.v shows the change because it
    // shares them.
    to_ground(c.v);
    int d = std::max({c.depth, then.depth, els.depth}) + 1;
    return mk(Value::dict({{"type", "conditional"}, {"condition", c.v}, {"then", then.v}, {"else", els.v}}), d);
  }
  return c;
}

// Right associative through the recursion: a => b => c reads as a => (b => c). That recursion does
// not pass through parse_expr, so it enters a nesting level of its own.
Expr ModelParser::parse_implies() {
  Expr l = parse_or();
  if (cur_.accept(K::IMPLIES)) {
    Nest nest(*this);
    Expr r = parse_implies();
    return mk(Value::dict({{"type", "implies"}, {"left", logical_operand(l.v)}, {"right", logical_operand(r.v)}}),
              std::max(l.depth, r.depth) + 1);
  }
  return l;
}

// Folds to the left: a || b || c becomes or(or(a, b), c), one level deeper per operator. Operands
// go through logical_operand only once an operator is found, so a lone comparison reaches the
// caller unmarked.
Expr ModelParser::parse_or() {
  Expr l = parse_and();
  while (cur_.accept(K::OR)) {
    Expr r = parse_and();
    l = mk(Value::dict({{"type", "or"}, {"left", logical_operand(l.v)}, {"right", logical_operand(r.v)}}),
           std::max(l.depth, r.depth) + 1);
  }
  return l;
}

// Its operands are whole comparisons, so a == 1 && b == 0 needs no parentheses, and it binds
// tighter than parse_or, which calls it for each operand.
Expr ModelParser::parse_and() {
  Expr l = parse_comparison();
  while (cur_.accept(K::AND)) {
    Expr r = parse_comparison();
    l = mk(Value::dict({{"type", "and"}, {"left", logical_operand(l.v)}, {"right", logical_operand(r.v)}}),
           std::max(l.depth, r.depth) + 1);
  }
  return l;
}

Expr ModelParser::parse_comparison() {
  Expr l = parse_additive();
  // Kept in a variable because the cursor has moved past the operator by the time the node is
  // built.
  const K k = cur_.kind();
  if (is_comparison_op(k)) {
    cur_.next();
    Expr r = parse_additive();
    // Without this test the second operator of a <= b <= c would stay unread, and the caller would
    // stumble on it with a less helpful message.
    if (is_comparison_op(cur_.kind())) error_here("chained comparisons are not supported; write two constraints");
    const int depth = std::max(l.depth, r.depth) + 1;
    // The "boolean" sem_type is what tells a comparison from an arithmetic binop:
    // is_bool_comparison looks for it, and to_index leaves nodes that carry it alone.
    return mk(node(key::type, txt::binop, key::op, op_text(k), key::left, std::move(l.v), key::right, std::move(r.v),
                   key::sem_type, txt::boolean),
              depth);
  }
  return l;
}

// Collects every term of the sum before building any node, because additive_chain needs the whole
// list to balance the tree. A single term is returned as it is.
Expr ModelParser::parse_additive() {
  Expr first = parse_multiplicative();
  K k = cur_.kind();
  // UMINUS counts as subtraction here: a term has just ended, so a minus of either kind must join
  // it to the next one.
  if (k != K::PLUS && k != K::MINUS && k != K::UMINUS) return first;
  std::vector<Expr> terms;
  std::vector<bool> minus;  // minus[i]: term i is subtracted (minus[0] unused)
  terms.push_back(std::move(first));
  minus.push_back(false);
  for (; k == K::PLUS || k == K::MINUS || k == K::UMINUS; k = cur_.kind()) {
    cur_.next();
    terms.push_back(parse_multiplicative());
    // k still holds the operator before this term, since it is refreshed only in the loop header.
    minus.push_back(k != K::PLUS);
  }
  return additive_chain(terms, minus, 0, terms.size(), false);
}

// Terms [lo, hi) of a chain; `flip` turns every sign inside it (the chain sits behind a minus).
Expr ModelParser::additive_chain(std::vector<Expr>& terms, const std::vector<bool>& minus, size_t lo, size_t hi, bool flip) {
  // Builds one node from two finished parts. The parts are moved in, so each entry of terms is
  // used once and is spent afterwards.
  auto join = [&](Expr l, bool subtract, Expr r) {
    const int depth = std::max(l.depth, r.depth) + 1;
    return mk(node(key::type, txt::binop, key::op, subtract ? txt::minus : txt::plus, key::left, std::move(l.v),
                   key::right, std::move(r.v)),
              depth);
  };
  // Short runs keep the written order: a - b + c becomes (a - b) + c. The sign of terms[lo] is not
  // applied here; for a right part, the caller has already used it as the joining operator.
  if (hi - lo <= kLeftFoldedTerms) {
    Expr l = std::move(terms[lo]);
    for (size_t i = lo + 1; i < hi; ++i) l = join(std::move(l), minus[i] != flip, std::move(terms[i]));
    return l;
  }
  // Halving makes the depth grow with the logarithm of the number of terms instead of the number
  // itself, so a very long sum stays clear of the depth limits.
  const size_t mid = lo + (hi - lo) / 2;
  // The sign of term mid becomes the operator between the halves. For a + b - c + d split at mid =
  // 2, subtract is true and the right part gets flip = true, so d, written with a plus, is
  // subtracted from c: (a + b) - (c - d).
  const bool subtract = minus[mid] != flip;
  Expr l = additive_chain(terms, minus, lo, mid, flip);
  // a - (b + c) is a - b - c: behind a minus the signs inside the right part turn.
  Expr r = additive_chain(terms, minus, mid, hi, flip != subtract);
  return join(std::move(l), subtract, std::move(r));
}

// Folds strictly to the left and is never rebalanced: a / b * c must stay (a / b) * c, as a / (b *
// c) is a different value.
Expr ModelParser::parse_multiplicative() {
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

// Prefix operators bind tighter than any binary one, so !a == 1 reads as (!a) == 1; negating the
// comparison takes !(a == 1).
Expr ModelParser::parse_unary() {
  const K k = cur_.kind();
  // A prefix operator calls parse_unary again directly, so a run such as - - - x has to be counted
  // here; each operator enters three levels, a plain operand one.
  Nest nest(*this, k == K::MINUS || k == K::UMINUS || k == K::PLUS || k == K::NOT ? 3 : 1);
  if (k == K::MINUS || k == K::UMINUS) {
    cur_.next();
    Expr e = parse_unary();
    // A signed literal is one number, so bounds such as x >= -3 read as plain numbers.
    if (node_type(e.v) == "number") {
      // Folding works from the inside out, so - -3 becomes -3 and then 3. INT64_MIN has no
      // positive counterpart in int64_t and keeps its uminus node, as does -(3), whose operand is
      // a parenthesized_expression.
      Value x = e.v.get(key::value);
      if (x.is_float()) return mk(node(key::type, txt::number, key::value, Value(-x.as_float())), 1);
      if (x.is_int() && x.as_int() != INT64_MIN) return mk(node(key::type, txt::number, key::value, Value(-x.as_int())), 1);
    }
    const int depth = e.depth + 1;
    return mk(node(key::type, txt::uminus, key::value, std::move(e.v)), depth);
  }
  // A unary plus leaves no node in the tree.
  if (cur_.accept(K::PLUS)) return parse_unary();
  if (cur_.accept(K::NOT)) {
    Expr e = parse_unary();
    return mk(Value::dict({{"type", "not"}, {"value", logical_operand(e.v)}}), e.depth + 1);
  }
  return parse_postfix();
}

// A scalar decision expression that a name stands for where it is read (loop variables hide it).
const Symbol* ModelParser::scalar_dexpr(const std::string& name) const {
  // The scope is asked first, so the symbol table is not consulted for a name that a loop has
  // taken.
  const Symbol* s = scope_lookup(name) ? nullptr : lookup(name);
  return s != nullptr && s->kind == SymKind::Dexpr && s->iterators.empty() ? s : nullptr;
}

Expr ModelParser::parse_postfix() {
  Expr e;
  // A scalar decision expression is kept off this path: parse_primary turns it into its
  // parenthesized body, and the loop below then rejects the bracket.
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
      // Set only when the field is itself a tuple, which lets the next round of the loop resolve
      // the second step of a.b.c.
      std::string ft = field_tuple_type(base, field);
      if (!ft.empty()) fa.set("sem_type", ft);
      e = mk(fa, e.depth + 1);
    } else if (cur_.at(K::LBRACKET)) {
      std::string_view t = node_type(e.v);
      if (t != "name" && t != "indexed_name") error_here("only declared names can be indexed");
      if (t == "name") {
        // Only a bare name passes its text on; a node that already has brackets is passed whole,
        // so that x[i][j] adds to the same dimensions.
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
Expr ModelParser::index_brackets(Value indexed, const std::string& name, int depth) {
  const bool from_name = indexed.is_none();
  Value dims;
  if (from_name) {
    dims = Value::list();
    // The node and dims share one list, so indices appended to dims later show up in the node.
    // This is also why x[i][j] ends up as the same tree as x[i, j].
    indexed = node(key::type, txt::indexed_name, key::name, name_text(name), key::dimensions, dims);
    const Symbol* s = lookup(name);
    if (s != nullptr && s->kind == SymKind::TupleArray) indexed.set(key::sem_type, Value(s->tuple_type));
  } else {
    dims = indexed.at(key::dimensions);
  }
  // Stays null for a second bracket and for a loop variable, so expansion happens only at the
  // first bracket after a declared name.
  const Symbol* dexpr = !from_name || scope_lookup(name) ? nullptr : lookup(name);
  if (dexpr != nullptr && (dexpr->kind != SymKind::Dexpr || dexpr->iterators.empty())) dexpr = nullptr;
  const Token* open = cur_.next();
  // Neither back end reads a subscript through another array.
  if (from_name && dexpr == nullptr && subscript_depth_ > 0)
    error_at(open, "an indexed name cannot be used inside a subscript (such as x[p[i]]); sum over the index with "
                   "a filter instead: sum(j in R: j == p[i]) x[j]");
  // The arguments in expression form, filled only for a decision expression. The index form in
  // dims would not fit where the body uses an iterator as an ordinary value.
  std::vector<Value> raw;
  // The indices of one bracket, after its '['.
  auto bracket = [&](bool as_dimensions) {
    {
      // While this guard lives, logical_operand returns its operand untouched, so a logical
      // expression inside an index is not marked as a constraint.
      Ground g(*this);
      while (true) {
        Expr ix;
        if (!plain_index(ix, dexpr != nullptr, as_dimensions ? &dims : nullptr)) {
          // Raised only around parse_expr. In x[p[i]] plain_index declines p because '[' follows
          // it, and the nested call for p then finds a depth above 0 and reports the error. A
          // decision expression is let through, since its body takes its place.
          ++subscript_depth_;
          ix = parse_expr();
          --subscript_depth_;
          if (as_dimensions) dims.append(to_index(ix.v, 0));
        }
        // The name itself starts at depth 1, so x[i] has depth 2 and a deeper index pushes the
        // node down accordingly.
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
      // Once every iterator has an argument, a further '[' is left to parse_postfix, which refuses
      // to index the expanded body.
      cur_.next();
      // No dimensions are collected, because the indexed node is dropped in favour of the expanded
      // body.
      bracket(false);
    }
    return expand_dexpr(*dexpr, raw, open, depth);
  }
  return mk(std::move(indexed), depth);
}

// An index that is one number or one name before ',' or ']': its index node straight away
// (appended to dims when given), as parse_expr and to_index would make it. `keep` asks for
// the expression node too (a decision expression's argument). False for any other index.
bool ModelParser::plain_index(Expr& ix, bool keep, Value* dims) {
  const K k = cur_.kind();
  // Nothing has been consumed yet, so after a false result the caller can parse the same tokens in
  // full. For x[i + 1] the token after i is '+', and the general path takes over.
  if ((k != K::NUMBER && k != K::NAME) || !(cur_.at(K::COMMA, 1) || cur_.at(K::RBRACKET, 1))) return false;
  const Token* t = cur_.peek();
  // Such a name stands for a whole body, which only parse_primary puts in its place.
  if (k == K::NAME && scalar_dexpr(t->value) != nullptr) return false;
  // The levels parse_expr, parse_unary and parse_primary would enter at this token.
  { Nest levels(*this, 3); }
  cur_.next();
  ix.depth = 1;
  if (k == K::NUMBER) {
    std::optional<Value> v = detail::number_value(t->value);
    if (!v) error_at(t, "number out of range");
    if (dims != nullptr) dims->append(node(key::type, txt::number_literal_index, key::value, *v));
    // The value is moved out here, so the index node above has to be built first.
    if (keep) ix.v = node(key::type, txt::number, key::value, std::move(*v));
    return true;
  }
  Value n = name_node(t->value);
  if (dims != nullptr) {
    // Points into n, which is why n is moved out only at the very end.
    const Value* st = n.find(key::sem_type);
    Value d = node(key::type, txt::name_reference_index, key::name, n.get(key::value));
    if (st != nullptr) d.set(key::sem_type, *st);
    dims->append(std::move(d));
  }
  if (keep) ix.v = std::move(n);
  return true;
}

// Nodes of a tree, stopping at `limit` (shared sub-trees are counted at every use).
long ModelParser::count_nodes(const Value& v, long limit, int depth) {
  // A tree that is too deep is reported as having reached the limit, so the caller sees it as too
  // big rather than undercounted.
  if (depth > kMaxTreeDepth + 2) return limit;
  long n = 1;
  if (v.is_list()) {
    for (const Value& x : v.items()) {
      // Each child gets only what is left of the budget: with limit 10 and n at 4 it may count to
      // 6. This bounds the walk even where heavy sharing makes the tree huge when written out.
      n += count_nodes(x, limit - n, depth + 1);
      if (n >= limit) return limit;
    }
  } else if (v.is_dict()) {
    for (const auto& entry : v.entries()) {
      // Plain texts and numbers in a dict are not counted, so x + y counts as 3: the binop and its
      // two names.
      if (!entry.second.is_dict() && !entry.second.is_list()) continue;
      n += count_nodes(entry.second, limit - n, depth + 1);
      if (n >= limit) return limit;
    }
  }
  return n;
}

bool ModelParser::scope_lookup(const std::string& name) const {
  for (const auto& loop : scope_)
    if (loop.first == name) return true;
  return false;
}

// e[j] for "dexpr float e[i in I] = body": the body with i replaced by j.
Expr ModelParser::expand_dexpr(const Symbol& s, const std::vector<Value>& args, const Token* at, int index_depth) {
  // An iterator with an empty name has nothing in the body to bind to, so it is refused like a
  // wrong number of arguments.
  if (args.size() != s.iterators.size() ||
      std::any_of(s.iterators.begin(), s.iterators.end(), [](const std::string& n) { return n.empty(); }))
    error_at(at, "a decision expression is indexed by its declared iterators ('e[i in I]'), one per dimension");
  std::unordered_map<std::string, Value> bind;
  // All iterators are bound before the single pass over the body, and inserted arguments are not
  // searched again. So e[j, i] on a body i - j, declared over i and j, gives j - i.
  for (size_t k = 0; k < args.size(); ++k) bind[s.iterators[k]] = args[k];
  Value body = substitute(s.expression, bind, 0);
  // The parentheses keep the body together in 2 * e[i]. The depth is an upper bound: the deepest
  // argument might hang from the deepest leaf of the body.
  return mk(Value::dict({{"type", "parenthesized_expression"}, {"expression", body}}),
            s.depth + index_depth + 1);
}

// Builds new lists and dicts on the way down and leaves the stored body as it was, because later
// uses of the same decision expression start from it.
Value ModelParser::substitute(const Value& v, const std::unordered_map<std::string, Value>& bind, int depth) {
  if (depth > kMaxTreeDepth) return v;
  // The count runs on across expansions. Expressions that each use the previous one twice double
  // in size at every step, so a short model could otherwise fill memory.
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
    // The two node kinds keep the identifier under different keys, "value" in an expression and
    // "name" in an index.
    Value n = v.get(t == "name" ? "value" : "name");
    auto it = n.is_str() ? bind.find(n.as_str()) : bind.end();
    if (it != bind.end()) {
      // The argument must match the place it lands in: for e[3] with body x[i], the i becomes a
      // number_literal_index.
      Value arg = t == "name" ? it->second : to_index(it->second, 0);
      // The argument stands for the iterator: a field read of it needs the iterator's tuple type.
      if (v.get("sem_type").is_str() && arg.is_dict() && !arg.get("sem_type").is_str()) {
        // The bound argument may be used at several places in the body and elsewhere, so the type
        // is set on a copy.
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

// Gives an empty string when the base has no tuple type, the type or field is unknown, or the
// field is not itself a tuple. A non-empty result is therefore always a key of tuple_types_.
std::string ModelParser::field_tuple_type(const Value& base, const std::string& field) const {
  Value st = base.get("sem_type");
  if (!st.is_str()) return "";
  auto it = tuple_types_.find(st.as_str());
  if (it == tuple_types_.end()) return "";
  for (const auto& f : it->second)
    if (f.first == field) return tuple_types_.count(f.second) != 0 ? f.second : "";
  return "";
}

// Index expressions use their own node kinds for literals, names and field accesses.
Value ModelParser::to_index(const Value& e, int depth) {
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
  // Arithmetic is converted operand by operand: i + 1 becomes a binop over a name_reference_index
  // and a number_literal_index. A comparison carries a sem_type and falls through to the end
  // unchanged.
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
Value ModelParser::name_text(const std::string& name) {
  auto it = names_.find(name);
  if (it == names_.end()) it = names_.emplace(name, Value(name)).first;
  return it->second;
}

Value ModelParser::name_node(const std::string& name) {
  const std::string* sem = nullptr;
  bool in_scope = false;
  // Searched from the innermost loop outwards, so the nearest variable of that name decides the
  // type.
  for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
    if (it->first == name) {
      if (!it->second.empty()) sem = &it->second;
      // Set even when the loop variable has no tuple type; otherwise a tuple parameter of the same
      // name would lend it the wrong one.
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

// Raises depth to one more than the deepest argument and leaves it alone for "()". A comma must be
// followed by another expression, so f(a, ) is an error.
Value ModelParser::parse_args(int& depth) {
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
Expr ModelParser::parse_aggregate(const char* type) {
  expect(K::LPAREN, "'('");
  size_t scope_mark = scope_.size();
  Value filter;
  // Leaves the loop variables in scope_, which is how the body parsed below can resolve them.
  Value iterators = parse_iterators(filter);
  expect(K::RPAREN, "')'");
  // The body ends at the first plus or minus: sum(i in I) x[i] * 2 + 3 is the sum of x[i] * 2,
  // with 3 added once.
  Expr body = parse_multiplicative();
  // Must follow the body. If the entries stayed, i would go on hiding a declared name i after the
  // aggregate.
  scope_.resize(scope_mark);
  Value node = Value::dict({{"type", type}, {"iterators", iterators}});
  if (!filter.is_none()) node.set("index_constraint", filter);
  node.set("expression", body.v);
  return mk(node, body.depth + 1);
}

Expr ModelParser::parse_primary() {
  Nest nest(*this);
  // Kept because the branches advance the cursor and still need this token's text, or its position
  // for an error.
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
      // min and max are ordinary names, so the tokens ahead decide: "min(i in" starts an
      // aggregate, while min(a, b) becomes a funcall.
      if ((t->value == "min" || t->value == "max") && cur_.at(K::NAME, 1) && cur_.at(K::IN, 2))
        return parse_aggregate(t->value == "min" ? "min_agg" : "max_agg");
      int depth = 1;
      Value args = parse_args(depth);
      return mk(Value::dict({{"type", "funcall"}, {"name", t->value}, {"args", args}}), depth);
    }
    const Symbol* s = scope_lookup(t->value) ? nullptr : lookup(t->value);
    // An indexed decision expression named without brackets does not match and falls through to a
    // plain name node.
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
    // A tuple type passes through the parentheses, so a field read of (t) still resolves.
    // "boolean" is held back; strip_boolean_parens looks at the inner node instead.
    Value st = e.v.get("sem_type");
    if (st.is_str() && st != Value("boolean")) paren.set("sem_type", st);
    return mk(paren, e.depth + 1);
  }
  // No left operand exists at this point, so '<' cannot be a comparison and opens a tuple. "<>"
  // gives an empty element list.
  if (ty == K::LT) {
    cur_.next();
    Value elements = Value::list();
    int depth = 1;
    while (!cur_.accept(K::GT)) {
      // Elements are read below the comparison level, because parse_expr would take the closing
      // '>' as "greater than". Parentheses allow a comparison inside an element.
      Expr el = parse_additive();
      depth = std::max(depth, el.depth + 1);
      elements.append(el.v);
      if (!cur_.at(K::GT)) expect(K::COMMA, "',' or '>'");
    }
    return mk(Value::dict({{"type", "tuple_literal"}, {"elements", elements}}), depth);
  }
  error_here("expected an expression");
}

}  // namespace tessel::core::model_parser
