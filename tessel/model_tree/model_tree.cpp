/*
 * Answers questions about a parsed model, a tree of dict nodes that each name their kind under
 * "type", and the data that goes with it. Reading a parameter walks its value one index at a time,
 * and each list met on the way asks the dimension's numbering where an index lies; that numbering
 * comes from evaluated range bounds or from a set's elements. Declarations are found by scanning
 * the model or through a DeclarationIndex, which answers for the list it was built from. The last
 * functions prepare model and data beforehand, filling in inline values and turning ranges given
 * in the data into inline ones.
 */
#include "tessel/model_tree/model_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "tessel/diagnostic_hints/diagnostic_hints.h"

namespace tessel::model_tree {

namespace {

// Guards the lookups by key that follow, so that a malformed node raises a Python-style error.
void require_mapping(const Value& v) {
  if (!v.is_dict()) throw TypeError("'" + v.type_name() + "' object has no attribute 'get'");
}

// The items Python's iteration yields: sequence items, dict keys, or the characters of a text.
std::vector<Value> iterate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Tuple: return v.items();
    case Value::Kind::Dict: return v.keys();
    case Value::Kind::Str: {
      std::vector<Value> out;
      for (char32_t cp : utf8_decode(v.as_str())) out.emplace_back(utf8_encode(cp));
      return out;
    }
    default: throw TypeError("'" + v.type_name() + "' object is not iterable");
  }
}

// The outer level stays a list while its members become tuples at every depth: [[1, 2], [3, [4,
// 5]]] becomes a list of (1, 2) and (3, (4, 5)).
Value converted_list(const Value& items) {
  std::vector<Value> out;
  for (const Value& t : iterate(items)) out.push_back(to_tuple_recursive(t));
  return Value::list_of(std::move(out));
}

SemanticError unsupported_bound(const Value& what) {
  return SemanticError("Unsupported expr in index bound type: " + what.str());
}

SemanticError unsupported_bound_operator(const Value& op) {
  return SemanticError("Unsupported operator in index bound binop: " + op.str());
}

// Callers pass only "+", "-" or "*"; whatever is neither of the first two multiplies. Two operands
// that are not reals give an int, and one real makes the result a real.
Value bound_arith(const std::string& op, const Value& l, const Value& r) {
  if (!l.is_number() || !r.is_number())
    throw TypeError("unsupported operand type(s) for " + op + ": '" + l.type_name() + "' and '" + r.type_name() + "'");
  if (!l.is_float() && !r.is_float()) {
    // The result is formed in a wider type so that it can be held against the limits before the
    // cast; signed overflow in int64_t itself would be undefined.
    long double a = static_cast<long double>(l.as_int()), b = static_cast<long double>(r.as_int());
    long double x = op == "+" ? a + b : op == "-" ? a - b : a * b;
    if (x > static_cast<long double>(std::numeric_limits<int64_t>::max()) ||
        x < static_cast<long double>(std::numeric_limits<int64_t>::min()))
      throw OverflowError("range bound overflows 64-bit integers");
    return Value(static_cast<int64_t>(x));
  }
  double a = l.as_float(), b = r.as_float();
  return Value(op == "+" ? a + b : op == "-" ? a - b : a * b);
}

Value bound_negate(const Value& v) {
  if (v.is_bool() || v.is_int()) {
    // The smallest int64_t has no positive counterpart, so negating it would overflow.
    if (v.as_int() == std::numeric_limits<int64_t>::min()) throw OverflowError("range bound overflows 64-bit integers");
    return Value(-v.as_int());
  }
  if (v.is_float()) return Value(-v.as_float());
  throw TypeError("bad operand type for unary -: '" + v.type_name() + "'");
}

bool bound_less(const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number())
    throw TypeError("'<' not supported between instances of '" + a.type_name() + "' and '" + b.type_name() + "'");
  // Ints are compared as ints because doubles cannot tell neighbouring values above 2^53 apart.
  if (!a.is_float() && !b.is_float()) return a.as_int() < b.as_int();
  return a.as_float() < b.as_float();
}

// A real with a whole value becomes the int of that value; everything else is unchanged.
Value normalise_whole(const Value& v) {
  if (v.is_float()) {
    double d = v.as_float();
    // The limits lie just inside the 64-bit range, which ends near 9.223e18, so the cast is
    // defined; isfinite keeps out NaN and the infinities. 3.0 becomes 3, while 3.5 stays a real.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18 && d == std::trunc(d)) return Value(static_cast<int64_t>(d));
  }
  return v;
}

}  // namespace

// C++ division cuts towards zero, so the quotient is lowered by one when there is a remainder and
// the signs differ: -7 / 2 gives -3 with remainder -1, and the result is -4. The caller must rule
// out b == 0 and the smallest int64_t divided by -1 beforehand.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Gives an empty view for a node that is no dict or has no text under its type, so callers can
// compare without checking first. The view points into the node's own text and must not outlive
// it.
std::string_view type_of(const Value& node) {
  if (!node.is_dict()) return {};
  const Value* t = node.find(key::type);
  return (t && t->is_str()) ? std::string_view(t->as_str()) : std::string_view();
}

const Value& unwrap_parens(const Value& node) {
  // Static, because the function returns a reference and this value stands in when a pair of
  // parentheses holds no expression.
  static const Value none;
  const Value* n = &node;
  while (type_of(*n) == kind::parenthesized_expression) {
    n = n->find(key::expression);
    if (!n) return none;
  }
  return *n;
}

bool is_parameter_kind(std::string_view t) {
  return t == kind::parameter_inline || t == kind::parameter_inline_indexed || t == kind::parameter_external ||
         t == kind::parameter_external_indexed || t == kind::parameter_external_explicit ||
         t == kind::parameter_external_explicit_indexed;
}

Value declarations(const Value& ast) {
  require_mapping(ast);
  Value decls = ast.get("declarations");
  return decls.truthy() ? decls : Value::list();
}

// The first match in model order wins. With no kinds given the name alone decides; otherwise a
// declaration of the same name but another kind is passed over and the search goes on. None means
// that nothing matched.
Value find_declaration(const Value& ast, std::string_view name, std::initializer_list<std::string_view> kinds) {
  Value decls = declarations(ast);
  Value k(name);
  for (const Value& d : decls.items()) {
    require_mapping(d);
    if (d.get("name") != k) continue;
    if (kinds.size() == 0) return d;
    Value type = d.get("type");
    if (!type.is_str()) continue;
    for (std::string_view want : kinds)
      if (type.as_str() == want) return d;
  }
  return Value();
}

// ---------------------------------------------------------------- declaration index

DeclarationIndex::DeclarationIndex(const Value& declarations) {
  // Anything but a list leaves the index empty, so it finds nothing and covers nothing.
  if (!declarations.is_list()) return;
  decls_ = declarations;
  size_ = declarations.size();
  const auto& items = declarations.items();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_dict()) continue;
    const Value* n = items[i].find(key::name);
    // Positions are added in rising order, so a name declared more than once keeps its
    // declarations in model order. Both lookups rely on this.
    if (n && n->is_str()) by_name_[n->as_str()].push_back(static_cast<uint32_t>(i));
  }
}

// Compares the identity and length of the list, not its contents: an equal list stored elsewhere
// is not covered, nor is the same list once it has grown or shrunk.
bool DeclarationIndex::covers(const Value& declarations) const {
  return declarations.is_list() && decls_.is_list() && &declarations.items() == &decls_.items() &&
         declarations.size() == size_;
}

// An empty kind accepts any declaration of the name. The pointer returned leads into the indexed
// list and is valid only as long as that list's storage is.
const Value* DeclarationIndex::find(std::string_view name, std::string_view kind) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return nullptr;
  const auto& items = decls_.items();
  for (uint32_t i : it->second) {
    // The positions rise, so once one lies past the end of the list the rest do too.
    if (i >= items.size()) break;
    if (kind.empty() || type_of(items[i]) == kind) return &items[i];
  }
  return nullptr;
}

std::vector<const Value*> DeclarationIndex::find_all(std::string_view name) const {
  std::vector<const Value*> out;
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return out;
  const auto& items = decls_.items();
  for (uint32_t i : it->second)
    if (i < items.size()) out.push_back(&items[i]);
  return out;
}

// ---------------------------------------------------------------- set elements

Value to_tuple_recursive(const Value& val) {
  // A dict counts as a tuple when it has elements, so {"elements": [1, [2, 3]]} becomes (1, (2,
  // 3)). A dict without them, and any single value, comes back unchanged.
  const Value* source = nullptr;
  if (val.is_dict()) {
    source = val.find(key::elements);
    if (!source) return val;
  } else if (val.is_sequence()) {
    source = &val;
  } else {
    return val;
  }
  std::vector<Value> out;
  for (const Value& e : iterate(*source)) out.push_back(to_tuple_recursive(e));
  return Value::tuple_of(std::move(out));
}

// The data has the first say, and the model's declarations are read only when the data has no
// entry of a usable shape. An unknown set gives an empty list, which a caller cannot tell from a
// set that is really empty.
Value set_elements(const Value& set_name, const Value& ast, const Value& data) {
  if (const Value* tuple_set = data.find(set_name)) {
    if (tuple_set->is_dict()) {
      if (const Value* e = tuple_set->find(key::elements)) return converted_list(*e);
      if (const Value* v = tuple_set->find(key::value)) return converted_list(*v);
    } else if (tuple_set->is_list()) {
      return converted_list(*tuple_set);
    }
  }
  require_mapping(ast);
  const Value decls = ast.get(key::declarations, Value::list());
  for (const Value& decl : iterate(decls)) {
    require_mapping(decl);
    if (decl.get(key::name) != set_name) continue;
    std::string_view type = type_of(decl);
    // Other kinds are skipped even when the name fits, and a set with neither elements nor a value
    // lets the search go on to later declarations.
    if (type != kind::set && type != kind::set_of_tuples) continue;
    if (const Value* e = decl.find(key::elements)) return converted_list(*e);
    if (const Value* v = decl.find(key::value)) return converted_list(*v);
  }
  return Value::list();
}

// ---------------------------------------------------------------- range bounds

int64_t bound_to_int(const Value& v) {
  if (v.is_bool() || v.is_int()) return v.as_int();
  if (v.is_float()) {
    double d = v.as_float();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
    // Keeps the cast below within the 64-bit range. Fractions are then cut towards zero, so 2.9
    // gives 2 and -2.9 gives -2.
    if (d >= 9.2e18 || d <= -9.2e18) throw OverflowError("integer out of 64-bit range");
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_str()) return py_int(v.as_str());
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" + v.type_name() + "'");
}

// Evaluates a bound and keeps its number type, so a real stays a real until the caller converts
// it. Names are looked up in env and then in data, never in the declarations, so an inline
// parameter must already be merged into the data. Callers outside a loop pass None as env.
Value eval_bound(const Value& expr, const Value& env, const Value& data) {
  if (!expr.is_dict()) throw unsupported_bound(Value(expr.class_text()));
  const std::string_view t = type_of(expr);
  if (t == kind::number) return expr.at(key::value);
  if (t == kind::name) {
    const Value& id = expr.at(key::value);
    // A bound may use the loop variables in scope; a name known nowhere is an error, not 1.
    if (env.is_dict()) {
      // A loop variable hides a data entry of the same name. Its whole reals become ints here, so
      // that arithmetic on them stays in ints.
      if (const Value* v = env.find(id)) return normalise_whole(*v);
    }
    if (const Value* v = data.find(id)) return *v;
    throw SemanticError("Not found: parameter in range bound '" + id.str() + "'");
  }
  if (t == kind::binop) {
    Value l = eval_bound(expr.at(key::left), env, data);
    Value r = eval_bound(expr.at(key::right), env, data);
    const Value& op = expr.at(key::op);
    if (op == Value("+") || op == Value("-") || op == Value("*")) return bound_arith(op.as_str(), l, r);
    if (op == Value("/")) {
      // Floor division of the whole bounds, as a bound read in a loop divides.
      const int64_t a = bound_to_int(l), b = bound_to_int(r);
      // Both sides were cut to ints first, so a divisor such as 0.5 counts as zero here too, and
      // 7.9 / 2 is worked out as 7 / 2, giving 3.
      if (b == 0) throw SemanticError("Division by zero in a range bound.");
      if (a == std::numeric_limits<int64_t>::min() && b == -1)
        throw OverflowError("range bound overflows 64-bit integers");
      return Value(floor_div(a, b));
    }
    throw unsupported_bound_operator(op);
  }
  if (t == kind::uminus) return bound_negate(eval_bound(expr.at(key::value), env, data));
  if (t == kind::parenthesized_expression) return eval_bound(expr.at(key::expression), env, data);
  if (t == kind::minl || t == kind::maxl) {
    const Value* args = expr.find(key::args);
    if (args && args->is_none()) throw TypeError("'NoneType' object is not iterable");
    if (!args || args->size() == 0) throw unsupported_bound(expr.get(key::type));
    std::vector<Value> vals;
    for (const Value& a : args->items()) vals.push_back(eval_bound(a, env, data));
    Value best = vals[0];
    const bool is_min = t == kind::minl;
    // The comparison is strict, so the first of equal values is kept along with its number type:
    // the least of 2 and 2.0 is the int 2.
    for (size_t i = 1; i < vals.size(); ++i)
      if (is_min ? bound_less(vals[i], best) : bound_less(best, vals[i])) best = vals[i];
    return best;
  }
  throw unsupported_bound(expr.get(key::type));
}

// Evaluates a bound inside a loop, turning each operand into an int as it is read, where
// eval_bound keeps reals through +, - and *. So 2.5 * 2 is 2 * 2 here and gives 4. Both env and
// expr must be dicts.
int64_t eval_bound_dynamic(const Value& expr, const Value& env, const Value& data, const DeclarationIndex& decls) {
  if (!expr.is_dict()) throw TypeError("expr must be a dict, not " + expr.type_name());
  if (!env.is_dict()) throw TypeError("env must be a dict, not " + env.type_name());
  const std::string_view t = type_of(expr);
  auto rec = [&](const Value& e) { return eval_bound_dynamic(e, env, data, decls); };
  if (t == kind::number) {
    Value v = expr.get(key::value, Value(int64_t{0}));
    if (!v.is_number()) throw SemanticError("Unsupported number literal in index bound type: " + v.class_text());
    return bound_to_int(v);
  }
  if (t == kind::name) {
    Value id = expr.get(key::value);
    if (const Value* v = env.find(id)) return bound_to_int(*v);
    // An entry that is no number is passed over, so that the name can still be found as a declared
    // range.
    if (const Value* v = data.find(id); v && v->is_number()) return bound_to_int(*v);
    if (id.is_str()) {
      const Value* rd = decls.find(id.as_str(), kind::range_declaration_inline);
      // The name of an inline range stands for its last value: with a range 1..5 the name reads as
      // 5. The end is evaluated without env, so it cannot use loop variables.
      if (rd && rd->truthy()) return bound_to_int(eval_bound(rd->at(key::end), Value(), data));
    }
    throw SemanticError("Unsupported name in index bound type: " + id.str());
  }
  if (t == kind::binop) {
    int64_t l = rec(expr.get(key::left));
    int64_t r = rec(expr.get(key::right));
    Value op = expr.get(key::op);
    if (op == Value("+") || op == Value("-") || op == Value("*"))
      return bound_arith(op.as_str(), Value(l), Value(r)).as_int();
    if (op == Value("/")) {
      if (r == 0) throw ZeroDivisionError("integer division or modulo by zero");
      if (l == std::numeric_limits<int64_t>::min() && r == -1)
        throw OverflowError("range bound overflows 64-bit integers");
      return floor_div(l, r);
    }
    throw unsupported_bound_operator(op);
  }
  if (t == kind::uminus) return bound_negate(Value(rec(expr.get(key::value)))).as_int();
  if (t == kind::parenthesized_expression) return rec(expr.get(key::expression));
  if (t == kind::minl || t == kind::maxl) {
    Value args = expr.get(key::args);
    if (!args.is_sequence() || args.size() == 0) throw unsupported_bound(expr.get(key::type));
    std::vector<int64_t> vals;
    for (const Value& a : args.items()) vals.push_back(rec(a));
    return t == kind::minl ? *std::min_element(vals.begin(), vals.end()) : *std::max_element(vals.begin(), vals.end());
  }
  throw unsupported_bound(expr.get(key::type));
}

// ---------------------------------------------------------------- parameter data by shape

std::optional<int64_t> list_position(const Value& x) {
  // Ints and whole reals have a position, so 2.0 gives 2. A fraction, a text or a tuple gives
  // none, and read_by_shape then looks for it among the set's elements.
  if (x.is_bool() || x.is_int()) return x.as_int();
  Value n = normalise_whole(x);
  if (n.is_int() || n.is_bool()) return n.as_int();
  return std::nullopt;
}

// Finds the index value that the first item of a list stands for: over a range 0..4 it is 0, over
// 3..7 it is 3. Bounds are evaluated without loop variables.
int64_t dimension_start(const Value& decl, size_t i, const Value& data, const DeclarationIndex& decls) {
  try {
    Value dims = decl.is_dict() ? decl.get(key::dimensions) : Value();
    if (!dims.is_sequence() || dims.size() <= i) return 1;
    const Value& d = dims[i];
    const std::string_view t = type_of(d);
    if (t == kind::range_index) return bound_to_int(eval_bound(d.at(key::start), Value(), data));
    if (t == kind::named_range_dimension) {
      const Value& n = d.at(key::name);
      const Value* rd = n.is_str() ? decls.find(n.as_str(), kind::range_declaration_inline) : nullptr;
      if (rd && rd->truthy()) return bound_to_int(eval_bound(rd->at(key::start), Value(), data));
    }
  } catch (const PyError&) {
  }
  // Also reached when evaluating the start raised a PyError, so a start that cannot be worked out
  // counts as 1.
  return 1;
}

namespace {

// The elements of the set that dimension i of decl names (data first, then the model), when
// they are all numbers, or the tuples of a set of tuples; None when the dimension is no named
// set, or its elements are unknown or of another kind.
// A named set's elements as the data or its declaration give them.
static Value named_set_elements(const Value& name, const Value& data, const DeclarationIndex& decls) {
  Value elems = data.is_dict() ? data.get(name) : Value();
  // Only a list in the data is taken; any other entry leaves the answer to the declarations. There
  // the first declaration of a fitting kind ends the search, and the kind decides which key holds
  // the elements.
  if (!elems.is_list()) {
    for (const Value* d : decls.find_all(name.as_str())) {
      const std::string_view t = type_of(*d);
      if (t == kind::typed_set || t == "set_declaration" || t == "typed_set_external") elems = d->get(key::value);
      else if (t == "set") elems = d->get(key::elements);
      else continue;
      break;
    }
  }
  return elems;
}

Value numeric_set_elements(const Value& decl, size_t i, const Value& data, const DeclarationIndex& decls) {
  const Value dims = decl.is_dict() ? decl.get(key::dimensions) : Value();
  if (!dims.is_sequence() || dims.size() <= i || type_of(dims[i]) != kind::named_set_dimension) return Value();
  const Value name = dims[i].get(key::name);
  if (!name.is_str()) return Value();
  for (const Value* d : decls.find_all(name.as_str())) {
    const std::string_view t = type_of(*d);
    if (t == kind::set_of_tuples || t == kind::set_of_tuples_external) {
      // set_elements expects a whole model, so this one declaration is wrapped in one. The data
      // still comes first, which is where the elements of an external set are found.
      const Value tuples = set_elements(name, Value::dict({{"declarations", Value::list({*d})}}), data);
      for (const Value& e : tuples.items())
        if (!e.is_tuple()) return Value();
      // An empty set of tuples gives None, so the dimension is then numbered from its start.
      return tuples.size() ? tuples : Value();
    }
  }
  const Value elems = named_set_elements(name, data, decls);
  if (!elems.is_list()) return Value();
  for (const Value& e : elems.items())
    if (!e.is_int() && !e.is_float()) return Value();
  // An empty set passes the check above and comes back as an empty list, for which no index has a
  // position.
  return elems;
}

// The elements of dimension i's set when they are all texts: a list over it is read in its order.
static Value text_set_elements(const Value& decl, size_t i, const Value& data, const DeclarationIndex& decls) {
  const Value dims = decl.is_dict() ? decl.get(key::dimensions) : Value();
  if (!dims.is_sequence() || dims.size() <= i || type_of(dims[i]) != kind::named_set_dimension) return Value();
  const Value name = dims[i].get(key::name);
  if (!name.is_str()) return Value();
  const Value elems = named_set_elements(name, data, decls);
  // An empty set gives None here, because it could not show that its elements are texts.
  if (!elems.is_list() || elems.size() == 0) return Value();
  for (const Value& e : elems.items())
    if (!e.is_str()) return Value();
  return elems;
}

// Position of x among the elements, through an index of the set last asked about (a loop over a
// set reads every element, so a linear search would be quadratic). -1 when x is no element.
int64_t element_position(const Value& elems, const Value& x) {
  struct Cache {
    Value set;  // held, so that its storage cannot be reused by another list meanwhile
    const void* storage = nullptr;
    size_t size = 0;
    std::unordered_map<Value, int64_t, ValueHash, ValueKeyEq> at;
  };
  // Each thread has its own cache, so no lock is needed. It remembers one set, so reads that
  // alternate between two sets rebuild the index at every change.
  thread_local Cache cache;
  const void* storage = &elems.items();
  // The list is recognised by its storage address and length, so its elements must not be changed
  // in place between lookups.
  if (cache.storage != storage || cache.size != elems.size()) {
    cache.at.clear();
    // Filling from the end lets the earliest of equal elements write last: for [5, 7, 5] the value
    // 5 ends up at position 0.
    for (size_t k = elems.size(); k-- > 0;) cache.at[elems[k]] = static_cast<int64_t>(k);  // first wins
    cache.set = elems;
    cache.storage = storage;
    cache.size = elems.size();
  }
  auto it = cache.at.find(x);
  return it == cache.at.end() ? -1 : it->second;
}

}  // namespace

int64_t ListNumbering::offset(const Value& x, int64_t pos) const {
  // With a numeric set the place of x in it counts and pos is ignored: in {10, 20, 30}, 20 gives
  // 1. Otherwise it is the distance from the start, so position 5 in a list starting at 3 gives 2.
  // A negative result means that x lies outside.
  return numeric_set.is_list() ? element_position(numeric_set, x) : pos - start;
}

ListNumbering list_numbering(const Value& decl, size_t i, const Value& data, const DeclarationIndex& decls) {
  ListNumbering n;
  // A list over a set of numbers follows the set's order, whatever the values.
  n.numeric_set = numeric_set_elements(decl, i, data, decls);
  if (!n.numeric_set.is_list()) {
    // The start and the texts matter only without a numeric set, since offset ignores the start
    // when it has one.
    n.start = dimension_start(decl, i, data, decls);
    n.text_set = text_set_elements(decl, i, data, decls);
  }
  return n;
}

Value read_by_shape(const Value& value, const std::vector<Value>& indices, const Value& param_name, const Value& decl,
                    const Value& data, const DeclarationIndex& decls, const Value& env, const ShapeStep& on_step) {
  // Each dimension's numbering is worked out on first use and then kept, so a value made of
  // nothing but dicts never evaluates a bound.
  std::vector<ListNumbering> seen;
  auto numbering = [&](size_t i) -> const ListNumbering& {
    while (seen.size() <= i) seen.push_back(list_numbering(decl, seen.size(), data, decls));
    // The reference holds only until a higher dimension is asked for, as the vector may then move
    // its items. The walk below keeps to this by using it within one step.
    return seen[i];
  };
  return read_by_shape(value, indices, param_name, numbering, env, on_step);
}

// Goes one level deeper for each index and returns whatever it reaches, so with fewer indices than
// levels the result is still a list or dict, and with none it is the value itself. env serves only
// the text of an error.
Value read_by_shape(const Value& value, const std::vector<Value>& indices, const Value& param_name,
                    const DimensionNumbering& numbering, const Value& env, const ShapeStep& on_step) {
  Value cur = value;
  for (size_t i = 0; i < indices.size(); ++i) {
    const Value& x = indices[i];
    // Called before each lookup without a start; a list read by position reports again below, once
    // its start is known.
    if (on_step) on_step(x, cur, std::nullopt);
    if (cur.is_dict()) {
      const Value* p = cur.find(x);
      if (!p) throw KeyError(x.repr());
      // The item is copied out before cur is replaced, because it lies in storage that cur may be
      // the last to hold. The other branches do the same.
      Value next = *p;
      cur = next;
      continue;
    }
    auto pos = list_position(x);
    // A tuple has the position of its element in a set of tuples, a text in a set of texts.
    const Value& text_set = numbering(i).text_set;
    if (!pos && x.is_str() && cur.is_list() && text_set.is_list()) {
      // A text is read by its place in the set: with {"a", "b", "c"}, "b" takes item 1. A text
      // that is not in the set gives -1 and raises just below.
      const int64_t offset = element_position(text_set, x);
      if (offset < 0 || offset >= static_cast<int64_t>(cur.size())) throw IndexError("list index out of range");
      Value next = cur[static_cast<size_t>(offset)];
      cur = next;
      continue;
    }
    // A tuple, or a fraction, by its position in the set of tuples or numbers.
    if (!pos && (x.is_tuple() || x.is_float()) && cur.is_list() && numbering(i).numeric_set.is_list()) {
      // The 0 is never used, because offset ignores the position when there is a numeric set. In
      // {1.5, 2.5} the index 2.5 takes item 1.
      const int64_t offset = numbering(i).offset(x, 0);
      if (offset < 0 || offset >= static_cast<int64_t>(cur.size())) throw IndexError("list index out of range");
      Value next = cur[static_cast<size_t>(offset)];
      cur = next;
      continue;
    }
    if (!pos) {
      throw ValueError("Index '" + x.str() + "' could not be resolved to int (got " + x.repr() + ") for param '" +
                       param_name.str() + "' with env=" + env.str());
    }
    if (cur.is_list()) {
      const int64_t offset = numbering(i).offset(x, *pos);
      // Reports the index value that item 0 stands for at this step: position 5 at offset 2 gives
      // 3. It comes before the range check, so the callback also sees an index that is then
      // refused.
      if (on_step) on_step(x, cur, *pos - offset);
      // Below the start is outside the array, not a position counted from its end.
      if (offset < 0 || offset >= static_cast<int64_t>(cur.size())) throw IndexError("list index out of range");
      Value next = cur[static_cast<size_t>(offset)];
      cur = next;
      continue;
    }
    if (cur.is_tuple() || cur.is_str()) {
      int64_t len = static_cast<int64_t>(cur.size());
      // Here the position counts from 0 as it stands, without the dimension's start.
      int64_t p = *pos;
      if (p < 0 || p >= len) throw IndexError("index out of range");
      if (cur.is_tuple()) {
        Value next = cur[static_cast<size_t>(p)];
        cur = next;
      } else {
        std::u32string u = utf8_decode(cur.as_str());
        cur = Value(utf8_encode(u[static_cast<size_t>(p)]));
      }
      continue;
    }
    throw TypeError("'" + cur.type_name() + "' object is not subscriptable");
  }
  return cur;
}

// ---------------------------------------------------------------- inline parameters

void merge_inline_parameters(const Value& ast, Value& data, MissingInlineValue missing) {
  Value decls = declarations(ast);
  const Value inline_kind("parameter_inline");
  for (const Value& d : decls.items()) {
    require_mapping(d);
    if (d.get("type") != inline_kind) continue;
    const Value& name = d.at("name");
    // A value given in the data wins over the model's own. The same test makes the first of two
    // declarations with one name count, since its value is in the data by the time the second is
    // reached.
    if (data.contains(name)) continue;
    data.set(name, missing == MissingInlineValue::Raise ? d.at("value") : d.get("value"));
  }
}

Value data_copy_with_inline(const Value& ast, const Value& data_dict, MissingInlineValue missing) {
  // The merge writes into the copy, so the caller's dict gains no entries. None or an empty value
  // starts a new dict, while any other value that is no dict is refused below.
  Value copy = data_dict.truthy() ? data_dict.copy() : Value::dict();
  if (!copy.is_dict()) throw TypeError("data dictionary must be a mapping, not " + data_dict.type_name());
  merge_inline_parameters(ast, copy, missing);
  return copy;
}

std::optional<std::string> missing_data_message(std::string_view type, const std::string& name) {
  const std::string quoted = "'" + name + "'";
  if (type == kind::parameter_external || type == kind::parameter_external_indexed)
    return "Parameter " + quoted +
           " declared in .mod but not found in .dat file. Add '= ...;' to explicitly declare it as external if "
           "intended.";
  if (type == kind::parameter_external_explicit || type == kind::parameter_external_explicit_indexed ||
      type == kind::tuple_array_external)
    return "Parameter " + quoted + " declared with '= ...' in .mod but not found in .dat file.";
  if (type == "typed_set_external" || type == kind::set_of_tuples_external)
    return "Set " + quoted + " declared with '= ...' in .mod but not found in .dat file.";
  if (type == "set_declaration") return "Set " + quoted + " declared in .mod but not found in .dat file.";
  if (type == kind::range_declaration_external)
    return "Range " + quoted + " declared with '= ...' in .mod but not found in .dat file.";
  // No message for the remaining kinds, which callers must tell apart from an empty text.
  return std::nullopt;
}

// Reads a flat list of names and numbers as a dict: ["a", 1, "b", 2] becomes {"a": 1, "b": 2}. An
// empty list, an odd length or a single pair of the wrong kinds gives None. If a name comes twice,
// its later number stays.
Value flat_kv_mapping(const Value& data) {
  if (!data.is_list()) return Value();
  const size_t n = data.size();
  if (n % 2 != 0 || n == 0) return Value();
  for (size_t i = 0; i < n; i += 2)
    if (!data[i].is_str() || !data[i + 1].is_number()) return Value();
  Value out = Value::dict();
  for (size_t i = 0; i < n; i += 2) out.set(data[i], data[i + 1]);
  return out;
}

// Where the data has an entry "cost__map" for an indexed parameter "cost", that entry becomes the
// value of "cost", whether or not it had one. Parameters without dimensions are left alone.
void take_map_companions(const Value& ast, Value& data) {
  if (!data.is_dict() || !ast.is_dict()) return;
  const Value* decls = ast.find(key::declarations);
  if (!decls || !decls->is_list()) return;
  for (const Value& d : decls->items()) {
    if (!is_parameter_kind(type_of(d)) || !d.get(key::dimensions).truthy()) continue;
    const Value name = d.get(key::name);
    if (!name.is_str()) continue;
    if (const Value* companion = data.find(Value(name.as_str() + "__map"))) data.set(name, *companion);
  }
}

// Returns the model itself when no range changes, otherwise a copy with the replaced declarations.
// A DeclarationIndex built earlier still refers to the old list.
Value with_external_ranges_resolved(const Value& ast, const Value& data_dict) {
  const Value* decls = ast.is_dict() ? ast.find(key::declarations) : nullptr;
  if (!decls || !decls->is_list() || !data_dict.is_dict()) return ast;
  Value out_decls;
  const auto& items = decls->items();
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& d = items[i];
    // A range given in the data is read from there, also when the model gives its bounds.
    if (!d.is_dict() || (d.get(key::type) != Value("range_declaration_external") &&
                         d.get(key::type) != Value("range_declaration_inline")))
      continue;
    const Value record = data_dict.get(d.get(key::name));
    // The record must be marked as a range and have numbers at both ends; if not, the declaration
    // stays as the model wrote it.
    if (!record.is_dict() || record.get(key::type) != Value("range_data")) continue;
    const Value* start = record.find(key::start);
    const Value* end = record.find(key::end);
    if (!start || !end || !start->is_number() || !end->is_number()) continue;
    // The list is copied at the first replacement only, and until then None marks that nothing has
    // changed. Positions in the copy match those in the original, which the write by index below
    // relies on.
    if (out_decls.is_none()) out_decls = decls->copy();
    Value inline_decl = d.copy();
    inline_decl.set("type", "range_declaration_inline");
    // The ends become number nodes, which eval_bound reads without looking anything up: a record
    // from 2 to 6 gives the same nodes as a range written 2..6.
    inline_decl.set("start", Value::dict({{"type", "number"}, {"value", *start}}));
    inline_decl.set("end", Value::dict({{"type", "number"}, {"value", *end}}));
    out_decls.mutable_items()[i] = inline_decl;
  }
  if (out_decls.is_none()) return ast;
  Value copy = ast.copy();
  copy.set("declarations", out_decls);
  return copy;
}

}  // namespace tessel::model_tree
