// Evaluator: names, indexed names, tuple-indexed access, index expressions, tuple literals and
// field access.
#include <cmath>
#include <limits>

#include "tessel/scipy_matrix_backend/evaluation/eval_support.h"
#include "tessel/scipy_matrix_backend/evaluation/expression_evaluator.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/tupleset_support/tupleset_support.h"

namespace tessel::scipy {

using namespace detail;

namespace {

using model_tree::is_kind;

bool starts_with(const Value& v, std::string_view prefix) {
  return v.is_str() && v.as_str().compare(0, prefix.size(), prefix) == 0;
}

// Data of a parameter: its map companion when present, else its own entry (None when absent).
Value param_data(const Value& data_dict, const Value& name) {
  Value companion(name.str() + "__map");
  if (const Value* p = data_dict.find(companion)) return *p;
  return data_dict.get(name);
}

// The arithmetic arrives as long double, so the range test runs before the cast; casting a value
// outside int64_t would be undefined behaviour. Out-of-range results raise OverflowError instead
// of wrapping.
int64_t checked(long double r) {
  if (r > static_cast<long double>(std::numeric_limits<int64_t>::max()) ||
      r < static_cast<long double>(std::numeric_limits<int64_t>::min()))
    throw OverflowError("index arithmetic overflows 64-bit integers");
  return static_cast<int64_t>(r);
}

// Python int() of a text, for the index text-number rule.
Value text_number(const Value& v) {
  // Text that parses as a whole number becomes an int, so "12" gives 12, while "north" and every
  // non-text value come back unchanged.
  if (v.is_str()) {
    if (auto i = try_py_int(v.as_str())) return Value(*i);
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------- indexed names

LinearForm ExpressionEvaluator::_eval_indexed_name(const Value& expr, const Value& env, EvalMode mode) {
  // Resolution goes from the most specific source to the most general: typed tables, then
  // tuple-set access, then the parent's lookup with text indices turned into positions where the
  // data is a plain list. Each stage either returns or leaves the reference to the next, and a
  // reference that none resolves raises an error.
  require_dict(expr, "expr");
  require_dict(env, "env");
  const Value& name = expr.at(kw::name);
  const Value& dims = expr.at(kw::dimensions);
  std::vector<Value> idx;
  if (!dims.is_sequence()) throw TypeError("'" + dims.type_name() + "' object is not iterable");
  idx.reserve(dims.size());
  // Indices are evaluated once, in order, and just their constants are kept; all later stages work
  // on these ground values rather than on the nodes.
  for (const Value& d : dims.items()) idx.push_back(_eval_index_expr(d, env, mode).constant);
  if (typed_binding_enabled()) {
    LinearForm typed;
    if (_typed_reference(name, idx, typed)) {
      module_logger().debug([&] { return "[eval_indexed_name] Typed binding answered: " + name.str(); });
      return typed;
    }
  }
  Value remapped = Value::list_of(idx);

  // Without a non-empty declaration the index rewriting below is skipped, and the parent's lookup
  // gets the indices as evaluated.
  Value decl = parent._find_decl(name);
  if (decl.is_dict() && decl.truthy()) {
    Value ddims = decl.get(kw::dimensions);
    if (ddims.is_none()) ddims = Value::list();
    // One dimension over a set of tuples means the single index is itself a whole tuple used as a
    // key, so it takes the tuple path instead of being treated as a position.
    if (ddims.is_sequence() && ddims.size() == 1 && is_kind(ddims[0], "named_set_dimension")) {
      Value set_decl = parent._find_decl(ddims[0].get(kw::name));
      if (set_decl.is_dict() && set_decl.truthy()) {
        Value st = set_decl.get(kw::type);
        if (st == Value("set_of_tuples") || st == Value("set_of_tuples_external"))
          return _handle_tuple_indexed(expr, remapped);
      }
    }
    if (starts_with(decl.get(kw::type, Value("")), "parameter")) {
      Value data = param_data(parent.data_dict, name);
      // List data is addressed by position, so a text index must become its 1-based place in its
      // set: with the set ["a", "b", "c"], index "b" becomes 2. Data held as a map is left alone
      // because this branch requires a list, and the index count must match the declared
      // dimensions so that ddims[i] belongs to idx[i].
      if (data.is_list() && ddims.is_sequence() && ddims.size() == idx.size()) {
        std::vector<Value> fresh;
        bool any = false;
        for (size_t i = 0; i < idx.size(); ++i) {
          const Value& v = idx[i];
          const Value& d = ddims[i];
          if (is_kind(d, "named_set_dimension") && v.is_str()) {
            Value s = d.get(kw::name);
            // Elements supplied in the data take precedence over those in the declaration, which
            // is consulted when the data has no entry for the set.
            Value elements = parent.data_dict.get(s);
            if (elements.is_none()) {
              Value sd = parent._find_decl(s);
              if (sd.is_dict() && sd.truthy()) {
                Value sdt = sd.get(kw::type);
                if (sdt == Value("typed_set") || sdt == Value("typed_set_external") || sdt == Value("set_declaration")) {
                  elements = sd.get(kw::value);
                  if (!elements.truthy()) elements = Value::list();
                }
              }
            }
            if (elements.is_list()) {
              // Position 0 means the text is not in the set; the index then stays as text and is
              // pushed unchanged below.
              if (size_t pos = set_position_(elements, v)) {
                fresh.push_back(Value(static_cast<int64_t>(pos)));
                any = true;
                continue;
              }
            }
          }
          // Every other index (a number, a tuple of a set of tuples) keeps its place.
          fresh.push_back(v);
        }
        if (any) remapped = Value::list_of(std::move(fresh));
      }
    }
  }

  // From here the parent decides whether the reference is a column or a value; a column becomes a
  // form with coefficient 1 and constant 0.
  auto lr = parent._lookup_var_or_param(name, remapped, env);
  if (lr.is_variable) {
    LinearForm f;
    f.coeffs.set(lr.column, 1.0);
    f.constant = Value(0.0);
    return f;
  }
  if (!lr.is_symbolic) {
    const Value& v = lr.value_or_varname;
    // Numbers are converted to float, while text and dict values pass through as they are. Any
    // other kind of value raises, so a list or tuple cannot slip into a linear form from here.
    if (v.is_number()) return constant_form(Value(v.as_float()));
    if (v.is_str() || v.is_dict()) return constant_form(v);
    throw SemanticError("Expected float, str, or dict for parameter value, got " + v.class_text() + ": " + v.str());
  }
  // Nothing resolved the reference: a missing datum never becomes a made-up variable term.
  std::string vname = parent._multi_indexed_var_name(
      expr, env, [this, mode](const Value& d, const Value& e) { return _eval_index_expr(d, e, mode); });
  // The name in this error was rebuilt from the expression's own nodes through _eval_index_expr,
  // so it shows the indices before text was replaced by set positions.
  throw parent._not_found_error("indexed variable or parameter", Value(vname));
}

// A simpler rule than name_lookup in _eval_index_expr: the loop binding is used if there is one,
// otherwise the name itself, and the data is not consulted. A bound 3 gives 3.0; an unbound i
// gives the text "i".
LinearForm ExpressionEvaluator::_eval_name_reference_index(const Value& expr, const Value& env, EvalMode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  Value n = expr.get(kw::name);
  Value name = n.is_str() ? n : Value(n.str());
  Value v = env.contains(name) ? env.at(name) : name;
  if (v.is_number()) return constant_form(Value(v.as_float()));
  return constant_form(Value(v.str()));
}

size_t ExpressionEvaluator::set_position_(const Value& elements, const Value& v) {
  const auto& items = elements.items();
  // Short lists are scanned directly, since building a hash index for fewer than 16 elements would
  // gain little.
  if (items.size() < 16) {
    for (size_t k = 0; k < items.size(); ++k)
      if (items[k] == v) return k + 1;
    return 0;
  }
  SetIndex& ix = set_indexes_[static_cast<const void*>(&items)];
  // A new entry holds no list yet, so the first lookup builds the index. Later lookups reuse it as
  // long as the list is the same object with the same size; replacing elements in place without
  // changing the length does not trigger a rebuild, so indexed set lists must keep their contents.
  if (!ix.list.is(elements) || ix.size != items.size()) {
    ix.list = elements;
    ix.size = items.size();
    ix.first.clear();
    for (size_t k = 0; k < items.size(); ++k) {
      try {
        // try_emplace keeps the first position of a duplicate, matching the linear scan: in a list
        // where "a" stands at places 1 and 3, the answer is 1.
        ix.first.try_emplace(items[k], k + 1);
      } catch (const TypeError&) {
        // An unhashable element is never equal to a text index.
      }
    }
  }
  auto it = ix.first.find(v);
  return it == ix.first.end() ? 0 : it->second;
}

// ---------------------------------------------------------------- tuple-indexed access

Value ExpressionEvaluator::_extract_index_value(const Value& idx) {
  // A pair whose first part is a dict carries the real index in its second part, so ({...}, 5)
  // yields 5; all other values are returned as they are.
  if (idx.is_tuple() && idx.size() == 2 && idx[0].is_dict()) return idx[1];
  return idx;
}

// Tries four sources in order: a column named with the key's repr, the parameter's data by key, an
// inline parameter's value list by position in its set, and last a column named with the key's
// plain text. The order matters because the first hit wins.
LinearForm ExpressionEvaluator::_handle_tuple_indexed(const Value& expr, const Value& indices) {
  require_dict(expr, "expr");
  if (!indices.is_list()) throw TypeError("indices must be a list, not " + indices.type_name());
  const std::string name = expr.at(kw::name).str();
  if (indices.size() == 0) throw IndexError("list index out of range");
  Value tuple_key = _extract_index_value(indices[0]);
  // A list key is normalised first, because both the column name and the map lookup below depend
  // on the form of the key.
  if (tuple_key.is_list()) tuple_key = SciPyCSCCodeGenerator::normalize_index(tuple_key);

  auto column = [&](const std::string& key) -> std::optional<LinearForm> {
    auto it = parent.var_indices.find(key);
    if (it == parent.var_indices.end()) return std::nullopt;
    LinearForm f;
    f.coeffs.set(it->second, 1.0);
    return f;
  };
  const std::string vname_tuple = name + "[" + tuple_key.repr() + "]";
  if (auto f = column(vname_tuple)) return *f;

  Value data = param_data(parent.data_dict, Value(name));
  if (data.is_dict()) {
    if (const Value* p = data.find(tuple_key)) return constant_form(*p);
  }

  // Inline values form a list parallel to the set's elements, so the key is located in the set and
  // the value at the same 0-based place is returned. If the second element matches, pos is 1 and
  // val[1] is the answer.
  for (const Value& decl : parent._find_decls(Value(name), Value("parameter_inline_indexed"))) {
    Value dims = decl.get(kw::dimensions);
    if (dims.is_none()) dims = Value::list();
    if (!(dims.is_sequence() && dims.size() == 1 && is_kind(dims[0], "named_set_dimension"))) continue;
    const Value& set_name = dims[0].at(kw::name);
    Value elements = TupleSetHelper::get_tuple_set(set_name, parent.ast, parent.data_dict);
    if (!elements.is_sequence()) continue;
    std::optional<size_t> pos;
    const auto& items = elements.items();
    for (size_t k = 0; k < items.size(); ++k) {
      // Scalar elements are wrapped as one-element tuples before the comparison, so a set element
      // 5 matches the key (5,).
      Value key = items[k].is_tuple() ? items[k] : Value::tuple({items[k]});
      if (key == tuple_key) {
        pos = k;
        break;
      }
    }
    if (!pos) continue;
    Value val = decl.get(kw::value);
    // A value list too short to reach the position does not raise here; the loop moves on to the
    // next declaration of the same name.
    if (val.is_list() && val.size() > *pos) return constant_form(val[*pos]);
  }

  // This second spelling covers columns whose names were built from the key's plain text, in case
  // that differs from its repr.
  if (auto f = column(name + "[" + tuple_key.str() + "]")) return *f;
  throw parent._not_found_error("tuple-indexed variable or parameter", Value(vname_tuple));
}

// ---------------------------------------------------------------- index expressions

Value ExpressionEvaluator::index_tuple_element_(const Value& e, const Value& env, EvalMode mode) {
  // Nested tuple literals are rebuilt recursively so that the key keeps its nesting. Other nodes
  // are evaluated as index expressions, and elements that are already plain values pass through.
  if (is_kind(e, "tuple_literal")) {
    const Value& els = e.at(kw::elements);
    std::vector<Value> out;
    for (const Value& x : els.items()) out.push_back(index_tuple_element_(x, env, mode));
    return Value::tuple_of(std::move(out));
  }
  if (e.is_dict()) return _eval_index_expr(e, env, mode).constant;
  return e;
}

LinearForm ExpressionEvaluator::_eval_index_expr(const Value& dim_expr, const Value& env, EvalMode mode) {
  // Works on ground values instead of coefficients. Parts that cannot be reduced to a number are
  // carried as text, which lets an unresolved index still appear in a readable name.
  require_dict(dim_expr, "dim_expr");
  require_dict(env, "env");
  const Value t = dim_expr.get(kw::type);
  // A type that is not text gets a marker equal to none of the kinds tested below, so such a node
  // reaches the generic value and name fallback at the end. The view points into t, which must
  // therefore stay alive for the whole method.
  const std::string_view ts = t.is_str() ? std::string_view(t.as_str()) : std::string_view("\x01");

  // Loop values are used as bound (set elements are data, not text to re-read); a name the loop
  // does not bind is read from the data, whose numeric texts count as numbers.
  auto name_lookup = [&](const Value& n) -> Value {
    if (const Value* b = env.find(n)) {
      // A record of a set of tuples kept as a list indexes like the tuple it stands for.
      if (b->is_list()) return SciPyCSCCodeGenerator::normalize_index(*b);
      return normalise_whole(*b);
    }
    // Numeric text from the data is converted but a bound loop value is not: "7" read from the
    // data becomes 7, whereas a set element "7" bound by a loop stays text and still matches its
    // set.
    if (const Value* p = parent.data_dict.find(n)) return text_number(normalise_whole(*p));
    // A name found in neither place stands for itself, and becomes an int if it reads as one.
    return text_number(n);
  };

  if (ts == "field_access_index" || ts == "field_access") {
    LinearForm r = _eval_field_access(dim_expr, env, mode);
    // Whole reals are turned into ints because a field value of 2.0 has to address the same entry
    // as the index 2.
    r.constant = normalise_whole(r.constant);
    return r;
  }
  if (ts == "number_literal_index") return constant_form(normalise_whole(dim_expr.at(kw::value)));
  if (ts == "name_reference_index") return constant_form(name_lookup(dim_expr.get(kw::name)));
  if (ts == "name") return constant_form(name_lookup(dim_expr.get(kw::value)));
  // A quoted literal stays text even when it looks numeric, unlike a name whose data is numeric
  // text.
  if (ts == "string_literal") return constant_form(dim_expr.get(kw::value));
  if (ts == "binop") {
    const Value& left = dim_expr.at(kw::left);
    const Value& right = dim_expr.at(kw::right);
    const Value& op = dim_expr.at(kw::op);
    Value l = _eval_index_expr(left, env, mode).constant;
    Value r = _eval_index_expr(right, env, mode).constant;
    auto whole = [](const Value& v) { return v.is_int() || v.is_bool(); };
    // If either side is not whole, the operation is written out instead of computed: an unresolved
    // i plus 1 gives "(i + 1)". This happens before the operator is examined, so an unsupported
    // operator raises just for two whole operands.
    if (!whole(l) || !whole(r)) return constant_form(Value("(" + l.str() + " " + op.str() + " " + r.str() + ")"));
    // Widening before the operation avoids signed 64-bit overflow in the arithmetic itself;
    // checked() then tests the range of the result.
    const long double a = static_cast<long double>(l.as_int()), b = static_cast<long double>(r.as_int());
    if (op == Value("+")) return constant_form(Value(checked(a + b)));
    if (op == Value("-")) return constant_form(Value(checked(a - b)));
    if (op == Value("*")) return constant_form(Value(checked(a * b)));
    throw parent._unsupported_operator_error("index", op);
  }
  if (ts == "uminus") {
    // Text is wrapped, so i becomes "-(i)", while whole values stay ints. Negation goes through
    // checked() because the smallest int64_t has no positive counterpart.
    Value v = _eval_index_expr(dim_expr.at(kw::value), env, mode).constant;
    if (v.is_str()) return constant_form(Value("-(" + v.as_str() + ")"));
    v = normalise_whole(v);
    if (v.is_int() || v.is_bool()) return constant_form(Value(checked(-static_cast<long double>(v.as_int()))));
    if (v.is_float()) return constant_form(Value(-v.as_float()));
    throw TypeError("bad operand type for unary -: '" + v.type_name() + "'");
  }
  if (ts == "parenthesized_expression") return _eval_index_expr(dim_expr.at(kw::expression), env, mode);
  if (ts == "minl" || ts == "maxl") {
    // The general min/max handlers do the work; just their constant is used, brought back to an
    // int when whole.
    LinearForm r = ts == "minl" ? _eval_minl(dim_expr, env, mode) : _eval_maxl(dim_expr, env, mode);
    return constant_form(normalise_whole(r.constant));
  }
  if (ts == "tuple_literal") {
    const Value& els = dim_expr.at(kw::elements);
    if (!els.is_sequence()) throw TypeError("'" + els.type_name() + "' object is not iterable");
    std::vector<Value> out;
    for (const Value& e : els.items()) out.push_back(index_tuple_element_(e, env, mode));
    return constant_form(Value::tuple_of(std::move(out)));
  }
  // Node kinds not listed above are read literally, with the value taking precedence over the
  // name. The value is not evaluated, and a name is replaced by its loop binding but is not looked
  // up in the data. A node with neither raises.
  if (const Value* v = dim_expr.find(kw::value)) return constant_form(normalise_whole(*v));
  if (const Value* n = dim_expr.find(kw::name)) {
    return constant_form(normalise_whole(env.contains(*n) ? env.at(*n) : *n));
  }
  throw parent._unsupported_type_error("index expr", t);
}

// ---------------------------------------------------------------- tuple literals and plain names

Value ExpressionEvaluator::literal_tuple_element_(const Value& e, const Value& env, EvalMode mode) {
  // Differs from index_tuple_element_ in using the full evaluator rather than the index rules.
  // Boolean literals are handled before it so that they remain truth values inside the tuple.
  if (is_kind(e, "tuple_literal")) {
    std::vector<Value> out;
    for (const Value& x : e.at(kw::elements).items()) out.push_back(literal_tuple_element_(x, env, mode));
    return Value::tuple_of(std::move(out));
  }
  if (is_kind(e, "boolean_literal")) return Value(e.get(kw::value, Value(false)).truthy());
  if (e.is_dict()) {
    Value v = eval(e, env, mode).constant;
    // Tuple elements must be numbers, text or tuples; a mapping or any other result raises instead
    // of being stored in the tuple.
    if (v.is_number() || v.is_str() || v.is_tuple()) return v;
    throw SemanticError("Tuple element evaluated to unsupported type: " + v.class_text());
  }
  return e;
}

LinearForm ExpressionEvaluator::_eval_tuple_literal(const Value& expr, const Value& env, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  const Value& els = expr.at(kw::elements);
  if (!els.is_sequence()) throw TypeError("'" + els.type_name() + "' object is not iterable");
  std::vector<Value> out;
  // Elements are kept in the order written, and no whole-real conversion is applied to them here,
  // in contrast to tuples built by _eval_index_expr.
  for (const Value& e : els.items()) out.push_back(literal_tuple_element_(e, env, mode));
  return constant_form(Value::tuple_of(std::move(out)));
}

LinearForm ExpressionEvaluator::_eval_name(const Value& expr, const Value& env, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  const Value& name = expr.at(kw::value);
  // The empty Value in place of indices asks the parent for an unindexed reference.
  auto lr = parent._lookup_var_or_param(name, Value(), env);
  if (lr.is_variable) {
    LinearForm f;
    f.coeffs.set(lr.column, 1.0);
    return f;
  }
  // The value is passed on whatever its type, so a name bound to a tuple or a mapping keeps its
  // structure for a caller such as _eval_field_access.
  if (!lr.is_symbolic) return constant_form(lr.value_or_varname);
  throw SemanticError("Unresolved name '" + name.str() + "' in expression (missing parameter or variable)");
}

// ---------------------------------------------------------------- field access

namespace {
// Raises the depth for the lifetime of a scope; the destructor lowers it on exceptions as well as
// on normal return. Copying is disabled because a copy would lower the counter a second time.
struct DepthGuard {
  int& depth;
  explicit DepthGuard(int& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};
}  // namespace

LinearForm ExpressionEvaluator::_eval_field_access(const Value& expr, const Value& env, EvalMode mode) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  // Must come before the base is evaluated: a record's base may be a mapping, and eval lets
  // mapping values through while this depth is above zero. Nested accesses each add one.
  DepthGuard guard(field_access_depth_);
  const Value& base = expr.at(kw::base);
  const Value& field = expr.at(kw::field);
  auto& log = module_logger();
  log.debug([&] {
    return "[_eval_field_access] base expr: " + base.str() + ", field: " + field.str() + ", env: " + env.str();
  });
  LinearForm r = eval(base, env, mode);
  log.debug([&] { return "[_eval_field_access] eval(base) result: " + form_repr(r, parent.var_names); });
  const Value base_val = r.constant;
  log.debug([&] {
    return "[_eval_field_access] base_val: " + base_val.str() + " (type: " + base_val.class_text() + ")";
  });
  // The type annotated on the base node is tried first, since it can turn a field name into a
  // value through the declared tuple type. A None result is not an error and leads on to the
  // mapping lookup.
  Value sem_type = base.get(kw::sem_type);
  if (sem_type.truthy()) {
    Value res = parent._resolve_tuple_field(sem_type, field, base_val);
    log.debug([&] { return "[_eval_field_access] _resolve_tuple_field result: " + res.str(); });
    if (!res.is_none()) return constant_form(res);
  }
  if (base_val.is_dict() && base_val.contains(field)) {
    Value entry = base_val.at(field);
    log.debug([&] { return "[_eval_field_access] Returning field from dict: " + field.str() + " -> " + entry.str(); });
    return constant_form(entry);
  }
  // When neither way finds the field, the access is kept as symbolic text: base name p and field
  // cost give "p['cost']".
  std::string base_name = is_kind(base, "name") ? base.at(kw::value).str() : base.str();
  std::string text = base_name + "['" + field.str() + "']";
  log.debug([&] { return "[_eval_field_access] Fallback to string field access: " + text; });
  return symbolic_form(text);
}

LinearForm ExpressionEvaluator::_resolve_tuple_field_access_by_index(const Value& base, const Value& field,
                                                                     const Value& tuple_val) {
  // Turns a field name into a position within the tuple. With fields from and to and the value (3,
  // 7), asking for to finds i = 1 and returns 7.
  const Value iterator = base.at(kw::value);
  Value tt = _find_tuple_type_for_iterator(iterator);
  auto by_fields = [&](const Value& fields) -> std::optional<Value> {
    const auto& fs = fields.items();
    for (size_t i = 0; i < fs.size(); ++i) {
      if (fs[i].at(kw::name) == field) {
        // A tuple shorter than its declared type raises here rather than being read past its end.
        if (i >= tuple_val.size()) throw IndexError("tuple index out of range");
        return tuple_val[i];
      }
    }
    return std::nullopt;
  };
  // Once the iterator's type is known, a missing field is an error; other types are not searched,
  // as they could supply a wrong position.
  if (tt.truthy() && parent.has_tuple_types && parent.tuple_types.contains(tt)) {
    if (auto v = by_fields(parent.tuple_types.at(tt))) return constant_form(*v);
    throw parent._not_found_error(
        "tuple field", Value(field.str() + " in tuple type " + tt.str() + " for value " + iterator.str()));
  }
  if (parent.has_tuple_types) {
    for (const auto& [name, fields] : parent.tuple_types.entries()) {
      // With the type unknown, the first registered type that has the same number of fields and
      // contains the requested one decides the position. Types with equal length but a different
      // field order can therefore give different answers, depending on their registration order.
      if (!fields.is_sequence() || !tuple_val.is_sequence() || fields.size() != tuple_val.size()) continue;
      if (auto v = by_fields(fields)) return constant_form(*v);
    }
    throw parent._not_found_error("tuple field",
                                  Value(field.str() + " in tuple types for value " + iterator.str()));
  }
  return symbolic_form(iterator.str() + "[" + field.str() + "]");
}

// Searches the model depth first for a sum that binds this iterator over a named set and returns
// that set's tuple type, or None when there is none. The name is the sole link, so if several sums
// reuse an iterator name, the first one that yields a type wins.
Value ExpressionEvaluator::_find_tuple_type_for_iterator(const Value& iterator_name) {
  const Value& ast = parent.ast;
  if (!ast.is_dict()) return Value();
  Value decls = ast.get(kw::declarations);
  if (decls.is_none()) decls = Value::list();
  // std::function gives the lambda a name it can call itself by while walking nested dicts and
  // lists.
  std::function<Value(const Value&)> search = [&](const Value& e) -> Value {
    if (e.is_dict()) {
      if (e.get(kw::type) == Value("sum")) {
        Value its = e.get(kw::iterators);
        if (its.is_none()) its = Value::list();
        for (const Value& it : its.items()) {
          if (it.at(kw::iterator) != iterator_name) continue;
          const Value& rng = it.at(kw::range);
          if (rng.at(kw::type) != Value("named_range")) continue;
          const Value& set_name = rng.at(kw::name);
          // A declared set of tuples is preferred; failing that, the type may come from a data
          // entry that is a mapping with its own tuple type.
          for (const Value& d : decls.items()) {
            if (d.get(kw::type) == Value("set_of_tuples") && d.get(kw::name) == set_name) return d.get(kw::tuple_type);
          }
          Value entry = parent.data_dict.get(set_name);
          if (entry.is_dict() && entry.contains(kw::tuple_type)) return entry.at(kw::tuple_type);
        }
      }
      // A node's own iterators are checked before its children, so an outer sum takes precedence
      // over one nested inside it.
      for (const auto& [k, v] : e.entries()) {
        Value r = search(v);
        if (r.truthy()) return r;
      }
      return Value();
    }
    if (e.is_list()) {
      for (const Value& x : e.items()) {
        Value r = search(x);
        if (r.truthy()) return r;
      }
    }
    return Value();
  };
  // The objective is searched before the constraints, which settles the choice when both use the
  // same iterator name.
  for (const char* root : {"objective", "constraints"}) {
    if (const Value* p = ast.find(root)) {
      Value r = search(*p);
      if (r.truthy()) {
        if (!r.is_str()) throw TypeError("tuple type name must be str, not " + r.type_name());
        return r;
      }
    }
  }
  return Value();
}

}  // namespace tessel::scipy
