// Reification of boolean expressions: a binary column equal to the truth of an expression, the
// rows that link it to its operands, and the structural cache that shares columns.
#include <cmath>
#include <span>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/lowering/logic/logic_predicates.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using namespace logic;

namespace {

// Turns a boolean expression tree into one binary column whose value is the expression's truth,
// adding the rows that tie that column to its operands. _bool_expr_var is the centre: it asks
// struct_key for a key, returns the cached column on a hit, and otherwise reifies the operands
// first, creates or picks a column, links it and records it. The rows go into the ub (at most) and
// eq (equal) stores, and row_terms and key_scratch are buffers shared between calls. reify_side is
// the entry for sides of logical forms and peels off comparisons with true or false before handing
// over.
constexpr int kMaxReifyDepth = 1000;

bool is_var(const Value& x) { return ConstraintBuild::_is_var(x); }

bool _is_bool_var(const Value& x) { return is_var(x) && is_boolean_marked(x); }

// The key variant leaves "not" out; the reification variant takes it.
bool _is_bool_composite(const Value& x, bool with_not) {
  if (!is_boolean_marked(x)) return false;
  std::string_view t = type_of(x);
  return t == "and" || t == "or" || t == "binop" || t == "parenthesized_expression" || (with_not && t == "not");
}

// Recognises "v == E" in either order and returns the variable first, the expression second. Both
// sides must be marked boolean and exactly one must be a variable, so an equality of two variables
// gives nullopt.
std::optional<std::pair<Value, Value>> _extract_var_equality(const Value& n) {
  if (type_of(n) != "binop" || !is_text(lookup(n, kw::op), "==")) return std::nullopt;
  Value l = lookup(n, kw::left), r = lookup(n, kw::right);
  if (!l.is_dict() || !r.is_dict()) return std::nullopt;
  auto expr_side = [](const Value& e) { return is_boolean_marked(e) && !is_var(e); };
  if (_is_bool_var(l) && expr_side(r)) return std::make_pair(l, r);
  if (_is_bool_var(r) && expr_side(l)) return std::make_pair(r, l);
  return std::nullopt;
}

// Identity of a node while it lives; the cache keeps every node it keys by identity alive.
Value identity_of(const Value& node) {
  // The address is that of the entries, not of the Value passed in, because struct_key hands over
  // a local copy of the node.
  return Value(static_cast<int64_t>(reinterpret_cast<intptr_t>(&node.entries())));
}

}  // namespace

// Gives -1 both for a parameter and for a name without a column, so callers test for a negative
// key or look the column up before they link to it.
ConstraintBuild::ColKey ConstraintBuild::var_key(const Value& node, const Value& env) {
  if (names_parameter(node)) return -1;
  return column_of(_var_key_text(node, env)).value_or(-1);
}

// ---------------------------------------------------------------------------------------------
// New columns and linking rows.

ConstraintBuild::ColKey ConstraintBuild::_new_aux() {
  if (!self.aux_created) self.aux_created.emplace();
  // The counter names the column; a model column of that name pushes it on.
  size_t n = self.aux_created->size();
  // If the model owns "_baux0", the first call finds it taken and uses "_baux1". The next call
  // starts from size 1, finds "_baux1" taken in turn and uses "_baux2".
  std::string name = "_baux" + std::to_string(n);
  while (column_of(name)) name = "_baux" + std::to_string(++n);
  ColKey key = add_binary_column(name);
  self.aux_created->push_back(name);
  return key;
}

void ConstraintBuild::terms_row(RowTriplets& kind, const std::vector<std::pair<ColKey, double>>& terms, Value rhs) {
  terms_row(kind, terms.data(), terms.size(), std::move(rhs));
}

// Plain terms go straight to the store. Otherwise each key is resolved into the shared row_terms
// buffer, and an unknown key throws before the row is stored, so no partial row is left behind.
void ConstraintBuild::terms_row(RowTriplets& kind, const std::pair<ColKey, double>* terms, size_t n, Value rhs) {
  if (plain_terms(terms, n)) {
    if (n == 2) return store_two(kind, terms[0].first, terms[0].second, terms[1].first, terms[1].second, std::move(rhs));
    return store_row_of(kind, n, [terms](size_t i) { return terms[i]; }, std::move(rhs));
  }
  row_terms.clear();
  for (const auto& [key, coef] : std::span(terms, n)) {
    auto col = column_of(key);
    if (!col) throw SemanticError("Variable '" + key_text(key) + "' not found for boolean linearization");
    row_terms.emplace_back(*col, coef);
  }
  store_terms(kind, std::move(rhs));
}

void ConstraintBuild::store_terms(RowTriplets& kind, Value rhs, bool advance) {
  // Terms already ascending and nonzero are what merged_terms would make of them: a flag's or a
  // truth column's row (its terms, then the newest column) mostly comes so.
  int64_t last = -1;
  // Starting last at -1 lets column 0 come first. Columns 3, 5 pass as they are; 5, 3 or a
  // repeated 3 fails the ascending test and takes the merging path. The negated comparison also
  // sends a NaN coefficient there.
  for (const auto& [col, v] : row_terms) {
    if (col <= last || !(std::fabs(v) > kZeroTol)) return store_row(kind, merged_terms(), std::move(rhs), advance);
    last = col;
  }
  store_row(kind, row_terms, std::move(rhs), advance);
}

// Sorts by column, sums repeated columns and drops sums within kZeroTol. The result is a reference
// into row_terms or scratch, so it must be used before either buffer is filled again. For example
// (4, 1), (2, 3), (4, -1) becomes (2, 3): the two terms of column 4 cancel.
const std::vector<std::pair<int64_t, double>>& ConstraintBuild::merged_terms(bool negate) {
  std::vector<std::pair<int64_t, double>>& t = row_terms;
  // The insertion sort below is quadratic, so longer rows are accumulated in scratch instead.
  if (t.size() > 16) {
    scratch.clear();
    for (const auto& [col, v] : t) scratch.add(col, v);
    return scratch.take(negate);
  }
  // Stable: the terms of one column keep their order for the sum.
  for (size_t i = 1; i < t.size(); ++i) {
    // Copied out because the shifting loop overwrites slot i.
    const auto x = t[i];
    size_t j = i;
    for (; j > 0 && t[j - 1].first > x.first; --j) t[j] = t[j - 1];
    t[j] = x;
  }
  size_t out = 0;
  for (size_t i = 0; i < t.size();) {
    const int64_t col = t[i].first;
    double v = 0.0;
    for (; i < t.size() && t[i].first == col; ++i) v += t[i].second;
    if (negate) v = -v;
    // Writing in place is possible because out stays below i: each group has consumed at least one
    // entry before it writes at most one.
    if (std::fabs(v) > kZeroTol) t[out++] = {col, v};
  }
  t.resize(out);
  return t;
}

// Read as bounds on z, the rows say z >= y - x, z >= x - y, z <= x + y and z <= 2 - x - y. With x
// = 1, y = 0 the second forces z to 1; with x = y = 1 the last forces it to 0.
void ConstraintBuild::link_xor(const ColKey& z, const ColKey& x, const ColKey& y) {
  link_row(ub, {{z, -1.0}, {x, -1.0}, {y, 1.0}}, 0.0);
  link_row(ub, {{z, -1.0}, {x, 1.0}, {y, -1.0}}, 0.0);
  link_row(ub, {{z, 1.0}, {x, -1.0}, {y, -1.0}}, 0.0);
  link_row(ub, {{z, 1.0}, {x, 1.0}, {y, 1.0}}, 2.0);
}

// The first two rows hold z down to each operand, the third says z >= l + r - 1. With l = r = 1
// that gives z >= 1; with l = 1, r = 0 the second row gives z <= 0.
void ConstraintBuild::link_and(const ColKey& z, const ColKey& l, const ColKey& r) {
  link_row(ub, {{z, 1.0}, {l, -1.0}}, 0.0);
  link_row(ub, {{z, 1.0}, {r, -1.0}}, 0.0);
  link_row(ub, {{z, -1.0}, {l, 1.0}, {r, 1.0}}, 1.0);
}

// Mirror of link_and: z is at least each operand and at most their sum, so l = r = 0 leaves only z
// = 0.
void ConstraintBuild::link_or(const ColKey& z, const ColKey& l, const ColKey& r) {
  link_row(ub, {{z, -1.0}, {l, 1.0}}, 0.0);
  link_row(ub, {{z, -1.0}, {r, 1.0}}, 0.0);
  link_row(ub, {{z, 1.0}, {l, -1.0}, {r, -1.0}}, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Structural key.

Value ConstraintBuild::struct_key(const Value& n_in, const Value& env) {
  // Parentheses are stripped first, so a parenthesized expression and its content have one key.
  Value n = n_in;
  while (type_of(n) == "parenthesized_expression") n = lookup(n, kw::expression);
  if (!n.is_dict()) return Value::tuple({Value("lit"), n});
  std::string_view t = type_of(n);
  if (t == "constraint" && is_text(lookup(n, kw::op), "==")) {
    const Value& left = n.at(kw::left);
    const Value& right = n.at(kw::right);
    // An atom over a column; a loop variable or a datum compared with 0 or 1 is keyed by its value.
    try {
      // The key holds the variable's text and the number whichever side the variable is on, so "b
      // == 0" and "0 == b" meet. A PyError raised in this block is swallowed and the node falls
      // through to the identity key at the end.
      if (is_var(left) && is_num01(right) && var_key(left, env) >= 0)
        return Value::tuple({Value("atom"), Value(_var_key_text(left, env)), right.at(kw::value)});
      if (is_var(right) && is_num01(left) && var_key(right, env) >= 0)
        return Value::tuple({Value("atom"), Value(_var_key_text(right, env)), left.at(kw::value)});
      auto [d, c] = truth_difference(n, env);
      // comparison_key fills the shared key_scratch, so its numbers are copied into items at once,
      // before another key can overwrite them.
      comparison_key("==", d.entries(), c, key_scratch);
      std::vector<Value> items{Value("cmp")};
      for (int64_t k : key_scratch) items.emplace_back(k);
      return Value::tuple_of(std::move(items));
    } catch (const PyError&) {
    }
  } else if (t == "boolean_literal" && lookup(n, kw::value).is_bool()) {
    return Value::tuple({Value("truth"), lookup(n, kw::value)});
  } else if (t == "not") {
    return Value::tuple({Value("not"), struct_key(n.at(kw::value), env)});
  } else if (t == "and" || t == "or") {
    Value kl = struct_key(n.at(kw::left), env);
    Value kr = struct_key(n.at(kw::right), env);
    auto strip_link = [](Value k) {
      if (k.size() > 2 && is_text(k[0], "eq_link")) return k[2];
      return k;
    };
    kl = strip_link(kl);
    kr = strip_link(kr);
    // AND and OR do not depend on operand order, so the smaller key goes first and "a and b" finds
    // the column of "b and a".
    if (compare_key(kr, kl) < 0) std::swap(kl, kr);
    return Value::tuple({Value(std::string(t)), Value::tuple({kl, kr})});
  } else if (t == "binop" && is_boolean_marked(n)) {
    Value op = lookup(n, kw::op);
    if (is_comparison_op(op) || is_text(op, "!=")) {
      Value left = lookup(n, kw::left), right = lookup(n, kw::right);
      // The column of a variable, the meaning of a comparison; what cannot be read so is keyed
      // by identity below.
      try {
        if (is_text(op, "==") && left.is_dict() && right.is_dict()) {
          // The key names the variable as well as the expression, which keeps "b == E" apart from
          // E itself and from "c == E".
          if (_is_bool_var(left) && _is_bool_composite(right, false))
            return Value::tuple({Value("eq_link"), Value(_var_key_text(left, env)), struct_key(right, env)});
          if (_is_bool_var(right) && _is_bool_composite(left, false))
            return Value::tuple({Value("eq_link"), Value(_var_key_text(right, env)), struct_key(left, env)});
        }
        auto [d, c] = truth_difference(n, env);
        comparison_key(op.as_str(), d.entries(), c, key_scratch);
        std::vector<Value> items{Value("cmp")};
        for (int64_t t : key_scratch) items.emplace_back(t);
        return Value::tuple_of(std::move(items));
      } catch (const PyError&) {
      }
    }
  }
  // By identity, and per loop binding: one written node under two bindings is two expressions.
  return Value::tuple({Value("unknown"), identity_of(n), Value(env.is_dict() ? env.repr() : std::string("{}"))});
}

// ---------------------------------------------------------------------------------------------
// Atomic terms.

std::pair<ConstraintBuild::ColKey, int> ConstraintBuild::_atomic_bool(const Value& node, const Value& env) {
  // Returns the variable's column and a polarity: 1 for "a == 1", where the column itself is the
  // truth, and -1 for "a == 0", where its negation is. A comparison with another number, such as
  // "x == 2", throws.
  if (!node.is_dict()) throw SemanticError("Non-dict atomic boolean node");
  if (type_of(node) == "constraint" && is_text(lookup(node, kw::op), "==")) {
    const Value& left = node.at(kw::left);
    const Value& right = node.at(kw::right);
    if (is_var(left) && is_num01(right)) return {var_key(left, env), right.at(kw::value) == Value(1) ? 1 : -1};
    if (is_var(right) && is_num01(left)) return {var_key(right, env), left.at(kw::value) == Value(1) ? 1 : -1};
  }
  throw SemanticError("Unsupported atomic boolean literal");
}

// ---------------------------------------------------------------------------------------------
// Reification.

std::optional<ConstraintBuild::ColKey> ConstraintBuild::_try_expr(const Value& node, const Value& env) {
  // Turns a refusal into nullopt. Columns and rows added before the throw are not taken back here;
  // reify_refuses answers for the sure cases without adding anything.
  try {
    return _bool_expr_var(node, env);
  } catch (const PyError&) {
    return std::nullopt;
  }
}

// True means _bool_expr_var is sure to throw; false promises nothing. "x == 2" gets false here
// although _atomic_bool rejects it later. AND and OR need both operands refused, since one
// accepted operand may already have been reified and cached.
bool ConstraintBuild::reify_refuses(const Value& node) {
  Value n = node;
  while (type_of(n) == "parenthesized_expression") n = lookup(n, kw::expression);
  if (!n.is_dict()) return true;
  const std::string_view t = type_of(n);
  // Every kind _bool_expr_var takes; none of the others is ever cached, so it refuses them
  // before anything is added. An AND, OR or NOT is cached only when its operands were reified.
  if (t == "not") return n.contains(kw::value) && reify_refuses(n.at(kw::value));
  if (t == "and" || t == "or")
    return n.contains(kw::left) && n.contains(kw::right) && reify_refuses(n.at(kw::left)) &&
           reify_refuses(n.at(kw::right));
  // A name may be a boolean variable or a 0/1 datum; a truth literal is a fixed column.
  if (t == "aux_var" || t == "implies" || t == "name" || t == "indexed_name" || t == "boolean_literal") return false;
  const Value op = lookup(n, kw::op);
  if (t == "constraint") return !is_text(op, "==") && !is_text(op, "!=");
  if (t == "binop") return !is_boolean_marked(n) && !is_comparison_op(op) && !is_text(op, "==") && !is_text(op, "!=");
  return true;
}

// Works recursively: operands are turned into columns by the same method, so shared subexpressions
// meet in the cache at every level. Each kind of node has its own branch, and a node that no
// branch returns for ends at the final throw.
ConstraintBuild::ColKey ConstraintBuild::_bool_expr_var(const Value& node, const Value& env_in) {
  const Value env = env_in.is_dict() ? env_in : Value::dict();
  if (reify_depth >= kMaxReifyDepth) throw SemanticError("Boolean expression nested too deeply to lower");
  ++reify_depth;
  // Lowers the depth on return and on throw alike, so a refused expression caught by _try_expr
  // does not use up depth for later ones.
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{reify_depth};

  Value sk = struct_key(node, env);
  // An entry is the pair (column, node); only the column is wanted here. A non-dict node is never
  // recorded, so it misses and reaches the throw on the next line.
  if (const Value* hit = subtree_var_cache.find(sk)) return (*hit)[0].as_int();
  if (!node.is_dict()) throw SemanticError("Invalid boolean expr node (not a dict): " + node.str());
  // The node rides along with its column so that an identity in a key is never reused.
  auto record = [&](const ColKey& col) {
    subtree_var_cache.set(sk, Value::tuple({Value(col), node}));
    return col;
  };
  const Value t = lookup(node, kw::type);
  const std::string ts = t.is_str() ? t.as_str() : std::string();
  const Value op = lookup(node, kw::op);
  logging::Logger& log = module_logger();

  if (ts == "aux_var" && is_boolean_marked(node)) {
    const std::string vname = node.at(kw::name).as_str();
    auto col = column_of(vname);
    if (col) {
      log.debug([&] { return "[DEBUG] aux_var node already registered: " + vname + " (idx=" + std::to_string(*col) + ")"; });
    } else {
      // The first node with this name creates the column; later ones find it by name even if their
      // keys differ.
      col = add_binary_column(vname);
      log.debug([&] { return "[DEBUG] Registered aux_var node: " + vname + " (idx=" + std::to_string(*col) + ")"; });
    }
    return record(*col);
  }
  // No record is needed: struct_key strips the parentheses, so the inner call stores its column
  // under this same key.
  if (ts == "parenthesized_expression") return _bool_expr_var(lookup(node, kw::expression), env);

  const bool boolean_binop = ts == "binop" && is_boolean_marked(node);
  if ((boolean_binop && is_text(op, "!=")) || (ts == "constraint" && is_text(op, "!="))) {
    const Value& left = node.at(kw::left);
    const Value& right = node.at(kw::right);
    if (truth_operand(left) && truth_operand(right)) {
      // Both operands are reified before the new column is made, so a refusal of either leaves no
      // unlinked auxiliary column.
      ColKey x = _bool_expr_var(left, env);
      ColKey y = _bool_expr_var(right, env);
      ColKey z = _new_aux();
      link_xor(z, x, y);
      return record(z);
    }
    // A stated "!=" of values (an implication's side): the same truth column as the reified form.
    if (ts == "constraint") return record(_comparison_truth_column(pseudo_binop(op, left, right), env));
  }
  // Strict comparisons too: their truth columns are the complements of the non-strict ones.
  if (boolean_binop && (is_comparison_op(op) || is_text(op, "!="))) {
    Value left = lookup(node, kw::left), right = lookup(node, kw::right);
    if (is_text(op, "==") && left.is_dict() && right.is_dict()) {
      std::optional<std::pair<Value, Value>> link;
      // Here a "not" counts as a composite too, although struct_key gives such a node no eq_link
      // key.
      if (_is_bool_var(left) && _is_bool_composite(right, true)) link = std::make_pair(left, right);
      else if (_is_bool_var(right) && _is_bool_composite(left, true)) link = std::make_pair(right, left);
      if (link) {
        ColKey expr_var = _bool_expr_var(link->second, env);
        ColKey vname = var_key(link->first, env);
        // The equality becomes a row that always holds, and the variable's own column is the
        // result. For "b == (a and c)" the row is b - z = 0, with z the column of the AND, and b
        // is returned.
        if (column_of(vname) && column_of(expr_var)) link_row(eq, {{vname, 1.0}, {expr_var, -1.0}}, 0.0);
        return record(vname);
      }
      // Two truth values, not both variables, are equal where they do not differ.
      const Value ul = _unwrap(left), ur = _unwrap(right);
      if (truth_operand(ul) && truth_operand(ur) && !(is_var(ul) && is_var(ur))) {
        ColKey x = _bool_expr_var(ul, env);
        ColKey y = _bool_expr_var(ur, env);
        // Equality is built as the complement of the exclusive or: with x = y = 1, differ is 0 and
        // its negation 1. A pair of plain variables skips this and goes to the comparison truth
        // column below.
        ColKey differ = _new_aux();
        link_xor(differ, x, y);
        return record(negate_column(differ));
      }
    }
    return record(_comparison_truth_column(node, env));
  }
  if (ts == "constraint" && is_text(op, "==")) {
    auto [bcmp, pol] = _atomic_bool(node, env);
    // The column stands for the term only when it can take no value but 0 and 1.
    if (!is_binary_column(bcmp)) {
      // With x an integer in 0..3, "x == 1" cannot be x itself, because x = 2 is neither true nor
      // false. The comparison gets a truth column of its own instead.
      tiers.atom_truth_columns.insert(bcmp);
      return record(_comparison_truth_var(pseudo_binop(op, node.at(kw::left), node.at(kw::right)), env));
    }
    if (pol == 1) return record(bcmp);
    return record(negate_column(bcmp));
  }
  if (ts == "not") {
    ColKey c = _bool_expr_var(node.at(kw::value), env);
    // negate_column caches per column, so "not (a == 1)" and "a == 0" end at one column although
    // their keys differ.
    return record(negate_column(c));
  }
  if (ts == "and" || ts == "or") {
    std::vector<Value> tie_vars;
    Value left_node = node.at(kw::left), right_node = node.at(kw::right);
    // For an operand of the form "v == E" only E enters the AND or OR. The variable is set aside
    // and tied below to the column of the whole AND or OR, not to that of E.
    if (auto eq_l = _extract_var_equality(left_node)) {
      tie_vars.push_back(eq_l->first);
      left_node = eq_l->second;
    }
    if (auto eq_r = _extract_var_equality(right_node)) {
      tie_vars.push_back(eq_r->first);
      right_node = eq_r->second;
    }
    ColKey left_v = _bool_expr_var(left_node, env);
    ColKey right_v = _bool_expr_var(right_node, env);
    auto ties = [&](const ColKey& target) {
      for (const Value& var_node : tie_vars) {
        ColKey vname = var_key(var_node, env);
        if (column_of(vname) && column_of(target)) link_row(eq, {{vname, 1.0}, {target, -1.0}}, 0.0);
      }
    };
    // Both operands in one column means x and x, or x or x, which is x. The operand's column then
    // serves as the result without a new column or linking rows.
    if (left_v == right_v) {
      record(left_v);
      ties(left_v);
      return left_v;
    }
    ColKey z = _new_aux();
    if (ts == "and") link_and(z, left_v, right_v);
    else link_or(z, left_v, right_v);
    record(z);
    ties(z);
    return z;
  }
  if (ts == "boolean_literal" && lookup(node, kw::value).is_bool()) return record(_fixed_truth(lookup(node, kw::value).as_bool()));
  if (ts == "name" || ts == "indexed_name") {
    // Returned without a cache entry; writing the name again adds nothing, since a variable gives
    // its own column and a datum one of the two fixed columns.
    if (auto col = name_truth_column(node, env)) return *col;
    throw SemanticError("'" + _var_key_text(node, env) + "' is no truth value: a boolean decision variable or a 0/1 datum is expected");
  }
  if (ts == "implies") {
    // "l implies r" is lowered to "(not l) or r" and cached under the key of that OR, so it shares
    // its column with the same OR written out, in either operand order.
    Value not_left = Value::dict({{kw::type, Value("not")}, {kw::value, node.at(kw::left)}});
    Value lowered = Value::dict({{kw::type, Value("or")}, {kw::left, not_left}, {kw::right, node.at(kw::right)}});
    return _bool_expr_var(lowered, env);
  }
  throw SemanticError("Unsupported or non-resolvable boolean expression node type: " + (t.is_none() ? std::string("None") : t.str()) +
                      " (" + node.str() + ")");
}

std::optional<ConstraintBuild::ColKey> ConstraintBuild::name_truth_column(const Value& node, const Value& env) {
  // A boolean variable is its own truth column; a datum 0 or 1 is a fixed truth.
  LinearForm f = self._eval_expr(node, env);
  const auto& terms = f.coeffs.entries();
  // Only the bare form 1 * column + 0 qualifies, and the column must be binary as well. An integer
  // variable passes the first test, fails the second and gives nullopt, as does a datum such as 2.
  if (terms.size() == 1 && terms[0].second == 1.0 && f.constant.is_number() && f.constant.as_float() == 0.0) {
    if (auto col = column_of(terms[0].first); col && is_binary_column(*col)) return *col;
  } else if (terms.empty() && !f.symbolic && f.constant.is_number()) {
    const double v = f.constant.as_float();
    if (v == 0.0 || v == 1.0) return _fixed_truth(v == 1.0);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Helpers of the logical forms built on the reification.

ConstraintBuild::XorLink::XorLink(ConstraintBuild& b) : g(b.self) {
  // Both callbacks hold the builder by reference, so they are valid only while it lives. The
  // destructor resets them to null rather than to earlier values, so two of these objects on one
  // generator must not overlap.
  g._xor_link = [&b](ColumnId key, const Value& l, const Value& r, const Value& env) {
    b.link_xor(key, b._bool_expr_var(l, env), b._bool_expr_var(r, env));
  };
  g._truth_term = [&b](const Value& node, const Value& env) { return b.reify_side(node, env); };
}

ConstraintBuild::XorLink::~XorLink() {
  g._xor_link = nullptr;
  g._truth_term = nullptr;
}

ConstraintBuild::ColKey ConstraintBuild::_fixed_truth(bool v) {
  // A negative slot means the column does not exist yet. The first request creates it and fixes it
  // with the row z = 1 or z = 0; later requests reuse it.
  ColKey& z = fixed_truths[v ? 1 : 0];
  if (z < 0) {
    z = _new_aux();
    link_row(eq, {{z, 1.0}}, v ? 1.0 : 0.0);
  }
  return z;
}

// The row z + x = 1 makes z the complement. Only x to z is cached, so negating z gives a third
// column rather than x again.
ConstraintBuild::ColKey ConstraintBuild::negate_column(const ColKey& x) {
  if (const Value* n = neg_cache.find(Value(x))) return n->as_int();
  ColKey z = _new_aux();
  link_row(eq, {{z, 1.0}, {x, 1.0}}, 1.0);
  neg_cache.set(Value(x), Value(z));
  return z;
}

// Peels comparisons with a truth literal one level per call, then picks between a comparison truth
// column and _bool_expr_var.
ConstraintBuild::ColKey ConstraintBuild::reify_side(const Value& node_in, const Value& env) {
  Value node = _unwrap(node_in);
  std::string_view t = type_of(node);
  Value op = lookup(node, kw::op);
  if ((t == "constraint" || (t == "binop" && is_boolean_marked(node))) && (is_text(op, "==") || is_text(op, "!="))) {
    // E == true, false == E, E != true, ...
    Value l = lookup(node, kw::left), r = lookup(node, kw::right);
    const bool lit_right = type_of(r) == "boolean_literal" && lookup(r, kw::value).is_bool();
    const bool lit_left = type_of(l) == "boolean_literal" && lookup(l, kw::value).is_bool();
    if (lit_right || lit_left) {
      bool want = lookup(lit_right ? r : l, kw::value).as_bool();
      // "E != true" wants false, so E's column is negated; "E != false" wants true and returns it
      // unchanged. With literals on both sides the right one is the wanted value and the left one
      // is reified.
      if (is_text(op, "!=")) want = !want;
      ColKey s = reify_side(lit_right ? l : r, env);
      return want ? s : negate_column(s);
    }
  }
  if (t == "constraint" && (is_text(op, "==") || is_text(op, "!="))) {
    // Truth values equal or unequal, not both variables: their equivalence or exclusive or.
    const Value l = _unwrap(node.at(kw::left)), r = _unwrap(node.at(kw::right));
    // Rebuilding the constraint as a marked binop lets "==" reach the exclusive-or branch of
    // _bool_expr_var. As a constraint it would go to _atomic_bool, which accepts only a variable
    // against 0 or 1.
    if (truth_operand(l) && truth_operand(r) && !(is_var(l) && is_var(r))) return _bool_expr_var(pseudo_binop(op, l, r), env);
  }
  // Atoms such as "a == 1" are left out so that they fall through to the last line and can use the
  // variable's column directly.
  if (t == "constraint" && !_is_atomic_bool(node) && is_comparison_op(op))
    return _comparison_truth_column(pseudo_binop(op, node.at(kw::left), node.at(kw::right)), env);
  return _bool_expr_var(node, env);
}

}  // namespace tessel::scipy
