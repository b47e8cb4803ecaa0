// Data section: checks of parameter, set and tuple-array data against their declarations, the
// normalised data stored back into the data dictionary, and the data lines of the script.
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "tessel/scipy_matrix_backend/data/flat_text.h"
#include "tessel/scipy_matrix_backend/evaluation/eval_support.h"
#include "tessel/scipy_matrix_backend/writer/literal_text.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/tupleset_support/tupleset_support.h"

namespace tessel::scipy {

namespace {

using model_tree::is_text;

// Turns model data into script lines in one pass that starts at _generate_data_declarations, which
// builds a DataSection over the generator and the caller's dictionary and calls run. The order in
// run matters: shape checks come first because they read plain lists, then two-dimensional data
// becomes nested mappings, then each declaration gets its lines, and last the remaining data
// entries get theirs. Early steps rewrite dd and later steps read the result, while names written
// during the declaration step are remembered so the last step does not write them again. Literal
// text goes through append_items, in pieces on several threads for long lists.
bool is_param_kind(const Value& t) { return t.is_str() && model_tree::is_parameter_kind(t.as_str()); }

// Python int() of a bound value.
int64_t to_int(const Value& v) {
  // Whole numbers and booleans pass straight through, so true counts as 1 in a range bound.
  if (v.is_int() || v.is_bool()) return v.as_int();
  if (v.is_float()) {
    double d = v.as_float();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
    // The limit sits just under 2^63 (about 9.223e18). Casting a double outside the int64_t range
    // is undefined in C++, so such values have to be refused before the cast below.
    if (std::fabs(d) >= 9.2e18) throw OverflowError("integer out of range");
    // Truncation goes toward zero, as Python's int() does: 2.7 gives 2 and -2.7 gives -2.
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_str()) return py_int(v.as_str());
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" + v.type_name() +
                  "'");
}

using detail::to_float;

// The flag is checked before the result is read: as two arguments of one call, their order would be unspecified.
void check_overflow(bool overflow) {
  if (overflow) throw OverflowError("integer overflow in range bound");
}

// Both refused cases are undefined for C++ integer division: a zero divisor, and INT64_MIN / -1,
// whose result 2^63 does not fit. They must be caught before the shared helper divides.
int64_t floor_div(int64_t a, int64_t b) {
  if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
  if (a == INT64_MIN && b == -1) throw OverflowError("integer overflow in range bound");
  return model_tree::floor_div(a, b);
}

// Computes in checked 64-bit arithmetic. Whatever is not "+", "-" or "*" falls through to
// division, so the caller has to filter operators first; eval_range_bound does this before
// calling.
int64_t apply_op(const std::string& op, int64_t l, int64_t r) {
  int64_t out = 0;
  if (op == "+") {
    check_overflow(__builtin_add_overflow(l, r, &out));
    return out;
  }
  if (op == "-") {
    check_overflow(__builtin_sub_overflow(l, r, &out));
    return out;
  }
  if (op == "*") {
    check_overflow(__builtin_mul_overflow(l, r, &out));
    return out;
  }
  return floor_div(l, r);
}

// A set element as a mapping key: a list or tuple becomes a tuple of its items (one level).
Value element_key(const Value& e) {
  // Nested lists stay as they are: [1, [2, 3]] becomes (1, [2, 3]). Code that stores data under a
  // set element and code that looks it up must both use this form, or the keys will not match.
  if (e.is_list()) return Value::tuple_of(e.items());
  return e;
}

using literal_text::append_literal;

// A set's elements as mapping keys and their hashes, where they are distinct as keys (else
// nullopt): the rows of a table over the set then share them, each key hashed once in all.
struct SharedKeys {
  // The two vectors run in parallel: hashes[j] belongs to keys[j]. shared_row passes them on side
  // by side, so an entry added to one needs its partner in the other.
  std::vector<Value> keys;
  std::vector<size_t> hashes;
};
std::optional<SharedKeys> distinct_keys(const std::vector<Value>& elements) {
  SharedKeys out;
  out.keys.reserve(elements.size());
  out.hashes.reserve(elements.size());
  Value seen = Value::dict();
  seen.reserve(elements.size());
  for (const Value& e : elements) {
    out.keys.push_back(element_key(e));
    out.hashes.push_back(out.keys.back().hash());
    seen.set(out.keys.back(), Value());
  }
  // Equal keys collapse in the throwaway dict, so a smaller dict reveals a duplicate. The elements
  // [1, 2] and (1, 2) both become the key (1, 2), leaving one entry for two keys, and the result
  // is nullopt.
  if (seen.size() != out.keys.size()) return std::nullopt;
  return out;
}

// One row as a mapping from shared keys to its numbers, in their order.
Value shared_row(const SharedKeys& shared, const Value& row, double (*number)(const Value&)) {
  // Reads row[j] for every shared key without checking the length, so the row must hold at least
  // as many items as there are keys. The callers in the set x set pass compare the sizes
  // beforehand.
  std::vector<std::pair<Value, Value>> entries;
  entries.reserve(shared.keys.size());
  for (size_t j = 0; j < shared.keys.size(); ++j) entries.emplace_back(shared.keys[j], Value(number(row[j])));
  return Value::dict_of(std::move(entries), shared.hashes);
}

// A dict of keys known distinct (the keys of another dict, or whole numbers of a range) and
// their values: each key hashed once, no lookups.
class DistinctKeys {
 public:
  explicit DistinctKeys(size_t n) {
    entries_.reserve(n);
    // Hashes are collected up front just for dicts above the scan limit. The reserved capacity
    // doubles as the switch that add() tests, so dropping this reserve would turn hashing during
    // add() off.
    if (n > DictObj::kScanLimit) hashes_.reserve(n);
  }
  void add(Value key, Value value) {
    if (hashes_.capacity() != 0) hashes_.push_back(key.hash());
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // More entries than announced: their keys are hashed here.
  Value dict() {
    // A builder announced as small may still have grown past the limit with no hashes gathered.
    // The two sizes then differ, and all hashes are rebuilt in entry order.
    if (entries_.size() > DictObj::kScanLimit && hashes_.size() != entries_.size()) {
      hashes_.clear();
      hashes_.reserve(entries_.size());
      for (const auto& e : entries_) hashes_.push_back(e.first.hash());
    }
    // Both vectors are moved out, so a builder yields its dict once. A dict that stayed within the
    // limit may pass an empty hash list.
    return Value::dict_of(std::move(entries_), std::move(hashes_));
  }

 private:
  std::vector<std::pair<Value, Value>> entries_;
  std::vector<size_t> hashes_;
};

// At least the length of the literal: the line is sized once, and room never written costs no
// memory.
size_t literal_bound(const Value& v) {
  constexpr size_t kScalar = 24;  // the longest float repr, more than any int, None or bool
  switch (v.kind()) {
    // The extra 2 is for the quotes: a text of 3 bytes is given 4 * 3 + 2 = 14.
    case Value::Kind::Str: return 4 * v.as_str().size() + 2;  // an escape is at most 4 per byte
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      // The 3 covers two brackets and the comma of a one-item tuple, and each item gets 2 more for
      // its separator. Two integers come to 3 + 2 * (24 + 2) = 55. The kind comparison below
      // relies on the scalar kinds being ordered before Str in the enum; a container kind placed
      // there would be sized as a scalar.
      size_t n = 3;
      // Numbers, most of a data line's items, without the call.
      for (const Value& x : v.items()) n += (x.kind() < Value::Kind::Str ? kScalar : literal_bound(x)) + 2;
      return n;
    }
    case Value::Kind::Dict: {
      // Two braces, then 4 per entry for the ": " and ", " around its key and value.
      size_t n = 2;
      for (const auto& [k, x] : v.entries()) n += literal_bound(k) + literal_bound(x) + 4;
      return n;
    }
    default: return kScalar;
  }
}

// Rows of at most this many items are written by flat_text.
constexpr size_t kRowItems = 16;
// The 3 again stands for two brackets and a one-item tuple's comma. append_items reserves this
// much before each item, so a larger kRowItems also raises the room it needs in its buffer.
constexpr size_t kRowMax = 3 + flat_text::items_room(kRowItems);

// literal_text::append_literal_items of items [a, b): whole numbers and rows of whole numbers and
// texts, most of a data line, are written without a call per item; anything else as there.
void append_items(std::string& out, const std::vector<Value>& items, size_t a, size_t b) {
  // Text is gathered here and handed to out in blocks, which replaces many small appends.
  char buf[8192];
  char* p = buf;
  for (size_t i = a; i < b; ++i) {
    // The writers below get no end pointer, so this check is what keeps them inside buf. It makes
    // room for a separator (2) plus the longest short row before anything of the item is written.
    if (static_cast<size_t>(buf + sizeof buf - p) < 2 + kRowMax) {
      out.append(buf, static_cast<size_t>(p - buf));
      p = buf;
    }
    const Value& x = items[i];
    // Writing happens through q, while p moves on after a success. A failed attempt therefore
    // leaves p in place, and whatever it wrote past p is overwritten or dropped.
    char* q = p;
    // The separator depends on the absolute index, not on a, so separately formatted pieces can be
    // joined as they are. For [1, 2, 3] cut at 2, the pieces are "1, 2" and ", 3".
    if (i) *q++ = ',', *q++ = ' ';
    if (x.kind() == Value::Kind::Int) {
      p = flat_text::put_int(q, x.as_int());
      continue;
    }
    if ((x.is_list() || x.is_tuple()) && x.items().size() <= kRowItems) {
      const bool list = x.is_list();
      *q = list ? '[' : '(';
      // A null result means put_items could not write this row. Control then falls to the general
      // writers, which start again at q and overwrite the bracket but keep the separator.
      if (char* e = flat_text::put_items(q + 1, x.items())) {
        // Python reads (5) as a number in parentheses, so a one-item tuple needs its comma: (5,).
        if (!list && x.items().size() == 1) *e++ = ',';
        *e++ = list ? ']' : ')';
        p = e;
        continue;
      }
    }
    // Other scalars and short rows as append_literal_items writes them, still in the buffer.
    if (char* e = literal_text::write_scalar(q, x)) {
      p = e;
      continue;
    }
    if (char* e = literal_text::write_flat(q, x)) {
      p = e;
      continue;
    }
    // The buffer is flushed up to p, which leaves out the separator already placed at p, because
    // append_literal_items is given the real index i and writes its own. Flushing first keeps the
    // items in order.
    out.append(buf, static_cast<size_t>(p - buf));
    p = buf;
    literal_text::append_literal_items(out, items, i, i + 1);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

// append_literal, lists and tuples through append_items.
void append_value(std::string& out, const Value& v) {
  // Dicts and scalars have no top-level items to batch, so they go to the general writer whole.
  if (!v.is_list() && !v.is_tuple()) return append_literal(out, v);
  const bool list = v.is_list();
  const auto& items = v.items();
  out += list ? '[' : '(';
  append_items(out, items, 0, items.size());
  if (!list && items.size() == 1) out += ',';
  out += list ? ']' : ')';
}

// At least the length of a data line's literal where its items are alike: a long list is sized
// from its first item (a longer item further on only grows the line), not walked twice.
size_t line_bound(const Value& v) {
  if (!v.is_list() && !v.is_tuple()) return literal_bound(v);
  const auto& items = v.items();
  // Up to 64 items the list is measured exactly item by item. Beyond that the first item speaks
  // for the rest: 1000 integers give 3 + 1000 * (24 + 2) = 26003 bytes.
  if (items.size() <= 64) return literal_bound(v);
  return 3 + items.size() * (literal_bound(items[0]) + 2);
}

// Decides whether a list gets an _index line. One float or nested list makes it false; an empty
// list gives true, so a caller that wants no index for an empty list has to test the size itself.
bool all_int_or_text(const Value& list) {
  for (const Value& v : list.items())
    if (!(v.is_int() || v.is_bool() || v.is_str())) return false;
  return true;
}

// Holds the state of one run over one data dictionary. It is built by aggregate initialisation in
// _generate_data_declarations, so the order of these fields is part of that call.
struct DataSection {
  SciPyCSCCodeGenerator& g;
  Value dd;  // the data dictionary of the call
  // Names of inline parameters keyed by tuples that declaration_lines has already written. The
  // data-file loop in run skips them so that no second assignment follows.
  std::unordered_set<std::string> emitted_inline_tuple_params;
  // True once the script line creating opl_data is out, so the line appears once and before the
  // first entry stored in the dict.
  bool opl_data_defined = false;

  const Value& decls() const {
    // Stands in when the model has no declarations. Being static, it can be returned by reference,
    // and callers can loop over it without a null check.
    static const Value empty = Value::list();
    const Value* d = g.ast.find(kw::declarations);
    return d ? *d : empty;
  }

  // ---- script lines
  // The script variable a data name is written to: the name itself when it is a safe identifier,
  // else an entry of the dict opl_data (keywords, names the script uses, anything else).
  std::string target(const Value& name) {
    if (name.is_str() && SciPyCSCCodeGenerator::_is_safe_script_name(name.as_str())) return name.as_str();
    // Calling target can itself add a script line. Callers therefore need the text from here
    // before they add their own line, or the creation of opl_data would land after its first use.
    if (!opl_data_defined) {
      g._add_code_line("opl_data = {}");
      opl_data_defined = true;
    }
    return "opl_data[" + SciPyCSCCodeGenerator::_script_literal(name) + "]";
  }
  std::string target(const std::string& name) { return target(Value(name)); }
  void assign(const Value& name, const Value& value) {
    // Returning before target is called also keeps opl_data from being created for a script that
    // is not written.
    if (!g.write_script) return;  // the table alone needs no data lines
    std::string t = target(name);
    t += " = ";
    // Just lists and tuples can be cut into pieces, so for dicts and scalars the count handed to
    // piece_threads is 0.
    const size_t n = value.is_list() || value.is_tuple() ? value.items().size() : 0;
    if (const size_t threads = piece_threads(n); threads > 1) {
      append_long_literal(t, value, threads);
    } else {
      t.reserve(t.size() + line_bound(value));
      append_value(t, value);
    }
    g._add_owned_line(std::move(t));
  }
  // A long list or tuple's literal, its elements formatted a piece at a time on several threads.
  static void append_long_literal(std::string& t, const Value& value, size_t threads) {
    const bool list = value.is_list();
    const auto& items = value.items();
    std::vector<PieceJob> jobs;
    // Each job keeps a reference to the items but copies its bounds, since a and b end with the
    // callback. The value must stay alive and unchanged until run_ordered_pieces returns.
    split_items(items.size(), [&](size_t a, size_t b) {
      jobs.push_back([&items, a, b](std::string& out) { append_items(out, items, a, b); });
    });
    t += list ? '[' : '(';
    size_t done = 0;
    run_ordered_pieces(jobs, threads, [&](std::string& piece) {
      // The last piece may be shorter, hence the min. The reserve below extrapolates from the
      // share done: with 1 of 4 equal pieces in and 1000 bytes to hold, it asks for 1000 * 1.1 * 4
      // = 4400. The ratio is at least 1, so the current piece fits in any case.
      done += std::min(kPieceItems, items.size() - done);
      // Room for the rest at the pace so far, so the line is copied about once.
      if (t.size() + piece.size() > t.capacity())
        t.reserve(static_cast<size_t>(static_cast<double>(t.size() + piece.size()) * 1.1 *
                                      static_cast<double>(items.size()) / static_cast<double>(done)));
      t += piece;
    });
    if (!list && items.size() == 1) t += ',';
    t += list ? ']' : ')';
  }
  // Adds a script dict from each value to its zero-based position: ["a", "b"] gives {"a": 0, "b":
  // 1}, and for a repeated value the last position stays. The line reads the variable of name, so
  // it must come after that variable's assign.
  void index_line(const Value& name) {
    std::string src = target(name);
    std::string dst = target(Value(name.str() + "_index"));
    g._add_code_line(dst + " = {v: i for i, v in enumerate(" + src + ")}");
  }

  // ---- range-bound evaluators: numbers, names of data and + - * / over them. With short errors the
  // node kind is read leniently and every refusal says only "Unsupported range bound expr".
  static int64_t eval_range_bound(const Value& expr, const Value& data, bool short_errors) {
    // The shape is tested before at() is used, so that a malformed node ends in the short message
    // and not in a lookup error.
    if (short_errors && (!expr.is_dict() || !expr.contains(kw::type))) throw ValueError("Unsupported range bound expr");
    const Value& t = expr.at(kw::type);
    if (is_text(t, "number")) return to_int(expr.at(kw::value));
    if (is_text(t, "name")) return to_int(data.at(expr.at(kw::value)));
    // Evaluates the tree bottom-up in whole numbers. For n * 2 - 1 with n = 5 in the data, the
    // left side gives 10 and the result is 9. Conversion happens at the leaves, so n = 5.9 also
    // counts as 5.
    if (is_text(t, "binop")) {
      const Value& op = expr.at(kw::op);
      // Both operands are evaluated before the operator is examined, so an unusable operand is
      // reported ahead of an unsupported operator.
      int64_t l = eval_range_bound(expr.at(kw::left), data, short_errors);
      int64_t r = eval_range_bound(expr.at(kw::right), data, short_errors);
      // This list must stay in step with apply_op, which treats every operator it does not
      // recognise as division.
      if (op.is_str() && (op.as_str() == "+" || op.as_str() == "-" || op.as_str() == "*" || op.as_str() == "/"))
        return apply_op(op.as_str(), l, r);
      if (short_errors) throw ValueError("Unsupported range bound expr");
      throw ValueError("Unsupported binop in range bound expr: " + op.str());
    }
    if (short_errors) throw ValueError("Unsupported range bound expr");
    throw ValueError("Unsupported range bound expr: " + expr.repr());
  }
  int64_t eval_expr(const Value& expr) { return eval_range_bound(expr, dd, false); }
  int64_t eval_bound_short(const Value& expr, const Value& data) { return eval_range_bound(expr, data, true); }
  int64_t _eval_bound_local(const Value& expr) { return eval_bound_short(expr, dd); }
  int64_t eval_bound(const Value& expr) {
    (void)expr.at(kw::type);
    // The lookup above is made for its effect alone: a node without a type meets at() before the
    // short error text can apply.
    return eval_bound_short(expr, dd);
  }

  // Tries three sources in turn: bounds written in the dimension itself, an inline range
  // declaration of that name, and a range_data record in the data. The model's declaration thus
  // wins over the data. Both ends are inclusive, and the end may lie below the start, which
  // callers have to handle.
  std::pair<int64_t, int64_t> get_range_bounds(const Value& rng_dim) {
    Value start = rng_dim.get(kw::start), end = rng_dim.get(kw::end);
    if (start.is_dict() && end.is_dict()) {
      int64_t s = eval_bound(start);
      return {s, eval_bound(end)};
    }
    Value name = rng_dim.get(kw::name);
    Value decl = g._find_decl(name, "range_declaration_inline");
    if (decl.is_dict()) {
      int64_t s = eval_bound(decl.at(kw::start));
      return {s, eval_bound(decl.at(kw::end))};
    }
    Value rec = dd.get(name);
    if (rec.is_dict() && is_text(rec.get(kw::type), "range_data")) {
      int64_t s = to_int(rec.at(kw::start));
      return {s, to_int(rec.at(kw::end))};
    }
    throw SemanticError("Named range '" + name.str() + "' has no bounds.");
  }

  // ---- set elements
  // The elements a set declaration writes in the model: the parser stores them under `elements`
  // (sets of tuples and untyped sets) or `value` (typed sets).
  static Value inline_elements(const Value& decl) {
    if (const Value* e = decl.find(kw::elements)) return *e;
    return decl.get(kw::value);
  }
  // Data comes before the model's own elements. nullopt means the set's elements are unknown,
  // while an empty vector means it was found without elements. Elements from a typed set's
  // declaration come back unconverted, so callers pass results through element_key before using
  // them as keys.
  std::optional<std::vector<Value>> _resolve_set_elems(const Value& set_name) {
    if (const Value* v = dd.find(set_name)) {
      std::vector<Value> src;
      if (v->is_dict() && v->contains(kw::elements)) {
        const Value& el = v->at(kw::elements);
        if (!el.is_sequence()) throw TypeError("'" + el.type_name() + "' object is not iterable");
        src = el.items();
      } else if (v->is_sequence()) {
        src = v->items();
      } else if (v->is_dict()) {
        // A plain dict without an elements entry counts as a set of its keys.
        src = v->keys();
      } else {
        throw TypeError("'" + v->type_name() + "' object is not iterable");
      }
      std::vector<Value> out;
      out.reserve(src.size());
      for (const Value& e : src) out.push_back(element_key(e));
      return out;
    }
    for (const Value& d : decls().items()) {
      if (!(d.get(kw::name) == set_name)) continue;
      Value t = d.get(kw::type);
      if (is_text(t, "typed_set") || is_text(t, "set_declaration") || is_text(t, "set")) {
        Value v = inline_elements(d);
        if (v.truthy() && v.is_sequence()) return v.items();
        return std::vector<Value>{};
      }
      if (is_text(t, "set_of_tuples")) {
        Value v = inline_elements(d);
        // Unlike a typed set, which returns an empty vector here, a tuple set without inline
        // elements lets the search go on and may end in nullopt.
        if (!v.truthy() || !v.is_sequence()) continue;
        std::vector<Value> out;
        for (const Value& e : v.items()) {
          // A tuple may be written as a node with an elements list or as a bare sequence; both end
          // up as a tuple.
          if (e.is_dict() && e.contains(kw::elements)) out.push_back(Value::tuple_of(e.at(kw::elements).items()));
          else if (e.is_sequence()) out.push_back(Value::tuple_of(e.items()));
          else throw TypeError("'" + e.type_name() + "' object is not iterable");
        }
        return out;
      }
    }
    return std::nullopt;
  }

  // ---- shape checks
  void check_shape(const Value& param_data, const Value& dims, const Value& data, const Value& param_name) {
    // Mappings are exempt because their values are found by key, not by position.
    if (!dims.is_list() || param_data.is_dict()) return;
    if (dims.size() == 1 && param_data.is_list()) {
      const Value& dim = dims[0];
      Value t = dim.get(kw::type);
      int64_t n = static_cast<int64_t>(param_data.size());
      if (is_text(t, "range_index")) {
        check_lengths(param_data, dims, {declared_length(dim)}, 0, param_name);
      } else if (is_text(t, "named_range_dimension")) {
        const Value& rng_name = dim.at(kw::name);
        for (const Value& d : decls().items()) {
          if (!is_text(d.get(kw::type), "range_declaration_inline") || !(d.get(kw::name) == rng_name)) continue;
          int64_t s = eval_bound_short(d.at(kw::start), data);
          int64_t e = eval_bound_short(d.at(kw::end), data);
          int64_t expected = e < s ? 0 : e - s + 1;  // a reversed range is empty
          if (n != expected)
            throw SemanticError("Parameter '" + param_name.str() + "' has " + std::to_string(n) +
                                " items but declared range '" + rng_name.str() + "' expects " +
                                std::to_string(expected) + ".");
          break;
        }
      } else if (is_text(t, "named_set_dimension")) {
        const Value& set_name = dim.at(kw::name);
        Value elems = data.get(set_name);
        // Asks whether the key is present, not whether its value is set: a set that is in the data
        // hides its declaration even when the stored value is none.
        if (!data.contains(set_name)) {
          elems = Value();
          for (const Value& d : decls().items()) {
            if (!(d.get(kw::name) == set_name)) continue;
            Value dt = d.get(kw::type);
            if (is_text(dt, "typed_set") || is_text(dt, "set_declaration") || is_text(dt, "set") ||
                is_text(dt, "set_of_tuples")) {
              Value v = inline_elements(d);
              elems = v.truthy() ? v : Value::list();
            }
            // The first declaration with this name decides, whatever its type.
            break;
          }
        }
        int64_t set_len = 0;
        if (elems.is_dict() && elems.contains(kw::elements)) set_len = static_cast<int64_t>(elems.at(kw::elements).size());
        else if (elems.is_sequence() || elems.is_dict() || elems.is_str()) set_len = static_cast<int64_t>(elems.size());
        else if (!elems.is_none()) throw TypeError("object of type '" + elems.type_name() + "' has no len()");
        // A length of 0 stands for an empty set as well as an unknown one, so no comparison is
        // made in that case.
        if (set_len > 0 && n != set_len)
          throw SemanticError("Parameter '" + param_name.str() + "' has " + std::to_string(n) +
                              " items but declared set '" + set_name.str() + "' has " + std::to_string(set_len) +
                              " elements.");
      }
      return;
    }
    if (dims.size() == 2 && param_data.is_list()) {
      // Data with a row that is not a sequence, such as a mapping, leaves here and skips the
      // length checks further down too.
      for (const Value& row : param_data.items())
        if (!row.is_sequence()) return;
      size_t row_len = param_data.size() ? param_data[0].size() : 0;
      for (const Value& row : param_data.items())
        if (row.size() != row_len)
          throw SemanticError("Parameter '" + param_name.str() +
                              "' 2-D data must be rectangular (all rows same length).");
    }
    // Lists are read by position: a level longer or shorter than its declared set or range would
    // pair values with the wrong index.
    if (dims.size() >= 2 && param_data.is_list()) {
      std::vector<std::optional<int64_t>> expected;
      for (const Value& dim : dims.items()) expected.push_back(declared_length(dim));
      check_lengths(param_data, dims, expected, 0, param_name);
    }
  }

  // A value written in the model must fit its dimensions as data from the file must: a list
  // level longer or shorter than its set or range would drop values or leave indices without one.
  void check_inline_shape(const Value& value, const Value& dims, const Value& param_name) {
    // Mirrors check_shape for values the model itself supplies; run calls it when the data has no
    // entry of that name.
    if (!dims.is_list() || !value.is_list()) return;
    // One dimension over a named range or a set of values is checked where the value is written.
    if (dims.size() == 1) {
      const Value t = dims[0].get(kw::type);
      if (is_text(t, "named_range_dimension")) return;
      if (is_text(t, "named_set_dimension")) {
        const Value set_decl = g._find_decl(dims[0].get(kw::name));
        const Value st = set_decl.is_dict() ? set_decl.get(kw::type) : Value();
        if (!is_text(st, "set_of_tuples") && !is_text(st, "set_of_tuples_external")) return;
      }
    }
    std::vector<std::optional<int64_t>> expected;
    for (const Value& dim : dims.items()) expected.push_back(declared_length(dim));
    check_lengths(value, dims, expected, 0, param_name);
  }

  // The number of indices of a dimension, where the model and data tell it; nullopt otherwise.
  std::optional<int64_t> declared_length(const Value& dim) {
    const Value t = dim.get(kw::type);
    if (is_text(t, "named_set_dimension")) {
      std::optional<std::vector<Value>> elems;
      try {
        // An unreadable set or range counts as unknown length, not as an error, because
        // check_lengths skips levels without an expected length.
        elems = _resolve_set_elems(dim.get(kw::name));
      } catch (const PyError&) {
        return std::nullopt;
      }
      if (!elems || elems->empty()) return std::nullopt;
      return static_cast<int64_t>(elems->size());
    }
    if (is_text(t, "named_range_dimension") || is_text(t, "range_index")) {
      try {
        const auto [s, e] = get_range_bounds(dim);
        // The end is inclusive, so 2..4 has 3 indices. A reversed range such as 5..3 would give -1
        // and is raised to 0.
        return std::max<int64_t>(0, e - s + 1);
      } catch (const PyError&) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Names the dimension in error messages. Without a name of its own, a range from 1 to 5 reads
  // "1..5"; if its bounds cannot be evaluated, the text of the missing name is used.
  std::string dimension_label(const Value& dim) {
    const Value name = dim.get(kw::name);
    if (name.is_str()) return name.as_str();
    try {
      const auto [s, e] = get_range_bounds(dim);
      return std::to_string(s) + ".." + std::to_string(e);
    } catch (const PyError&) {
      return name.str();
    }
  }

  void check_lengths(const Value& level, const Value& dims, const std::vector<std::optional<int64_t>>& expected,
                     size_t d, const Value& param_name) {
    // Walks the nested lists level by level; expected needs one entry per dimension. For lengths 2
    // and 3, [[1, 2, 3], [4, 5]] passes at the top, then its second row fails at dimension 2 with
    // 2 against 3. An unknown length is skipped, but the levels below it are still checked.
    if (d >= dims.size() || !level.is_list()) return;
    if (expected[d] && static_cast<int64_t>(level.size()) != *expected[d])
      throw SemanticError("Parameter '" + param_name.str() + "' data length " + std::to_string(level.size()) +
                          " does not match declared dimension '" + dimension_label(dims[d]) + "' of length " +
                          std::to_string(*expected[d]) + " at dimension " + std::to_string(d + 1) + ".");
    if (d + 1 < dims.size())
      for (const Value& row : level.items()) check_lengths(row, dims, expected, d + 1, param_name);
  }

  // A list over a set of tuples, read in the set's order, becomes the mapping from each tuple to
  // its value: tuple-indexed references look their values up by key.
  void key_list_by_tuples(const Value& name, const Value& dims, const Value& list) {
    if (dims.size() != 1 || !is_text(dims[0].get(kw::type), "named_set_dimension")) return;
    const Value& set_name = dims[0].get(kw::name);
    const Value set_decl = g._find_decl(set_name);
    const Value st = set_decl.is_dict() ? set_decl.get(kw::type) : Value();
    if (!is_text(st, "set_of_tuples") && !is_text(st, "set_of_tuples_external")) return;
    const Value element_list = TupleSetHelper::get_tuple_set(set_name, g.ast, g.data_dict);
    const std::vector<Value>& elements = element_list.items();
    // Pairing goes by position, so a list of another length is left as it is. With tuples (1, 2)
    // and (1, 3), the list [10, 20] becomes {(1, 2): 10, (1, 3): 20}.
    if (elements.size() != list.size()) return;
    Value mapping = Value::dict();
    mapping.reserve(elements.size());
    for (size_t n = 0; n < elements.size(); ++n)
      mapping.set(elements[n].is_list() ? Value::tuple_of(elements[n].items()) : elements[n], list[n]);
    dd.set(name, mapping);
  }

  // ---- phase 2: two-dimensional data into nested mappings
  void normalise_two_dimensional() {
    for (const Value& d : decls().items()) {  // pass 1: set x range
      if (!is_param_kind(d.get(kw::type))) continue;
      Value dims = d.get(kw::dimensions);
      if (!dims.is_sequence() || dims.size() != 2 || !is_text(dims[0].get(kw::type), "named_set_dimension") ||
          !is_text(dims[1].get(kw::type), "named_range_dimension"))
        continue;
      const Value& name = d.at(kw::name);
      Value val = dd.get(name);
      if (val.is_none()) continue;
      int64_t start = 0, end = 0;
      // This pass reads bounds from the dimension node itself. When they are absent or cannot be
      // evaluated, the parameter is left alone, and a list may still be converted by pass 3.
      try {
        start = _eval_bound_local(dims[1].at(kw::start));
        end = _eval_bound_local(dims[1].at(kw::end));
      } catch (const std::exception&) {
        continue;
      }
      const int64_t expected = end - start + 1;
      auto elems = _resolve_set_elems(dims[0].at(kw::name));
      // One scalar among the rows is enough to rule out the mapping form, and the data then stays
      // unchanged.
      bool mapping_form = val.is_dict();
      if (mapping_form)
        for (const auto& [k, row] : val.entries())
          if (!(row.is_sequence() || row.is_dict())) mapping_form = false;
      if (mapping_form) {
        Value result = Value::dict();
        result.reserve(val.size());
        for (const auto& [k, row] : val.entries()) {
          Value inner;
          if (row.is_dict()) {
            inner = Value::dict();
            inner.reserve(row.size());
            // Converting keys can merge them, since 2.0 and 2 both become 2. That is why this row
            // uses set, where the later value wins, and not DistinctKeys, which needs keys known
            // to be distinct.
            for (const auto& [rk, rv] : row.entries()) inner.set(Value(to_int(rk)), Value(to_float(rv)));
          } else {
            // A row whose length does not match the range is left out of the result, while the
            // other rows are kept.
            if (static_cast<int64_t>(row.size()) != expected) continue;
            DistinctKeys keys(row.size());
            // Positions are shifted to range numbers: over 2..4 the row [7, 8, 9] becomes {2: 7.0,
            // 3: 8.0, 4: 9.0}.
            for (int64_t i = start; i <= end; ++i)
              keys.add(Value(static_cast<long long>(i)), Value(to_float(row[static_cast<size_t>(i - start)])));
            inner = keys.dict();
          }
          result.set(element_key(k), std::move(inner));
        }
        // If every row was left out, the original data stays in place and is not replaced by an
        // empty mapping.
        if (result.size()) dd.set(name, result);
      } else if (val.is_list() && elems && elems->size() == val.size()) {
        // In list form one unsuitable row stops the whole conversion, because rows are tied to set
        // elements by position.
        bool ok = true;
        for (const Value& row : val.items())
          if (!row.is_sequence() || static_cast<int64_t>(row.size()) != expected) ok = false;
        if (!ok) continue;
        Value result = Value::dict();
        result.reserve(elems->size());
        for (size_t n = 0; n < elems->size(); ++n) {
          // A negative expected cannot reach this cast: no row has a negative length, and without
          // rows the loop does not run.
          DistinctKeys keys(static_cast<size_t>(expected));
          for (int64_t i = start; i <= end; ++i)
            keys.add(Value(static_cast<long long>(i)), Value(to_float(val[n][static_cast<size_t>(i - start)])));
          result.set(element_key((*elems)[n]), keys.dict());
        }
        dd.set(name, result);
      }
    }
    for (const Value& d : decls().items()) {  // pass 2: set x set
      if (!is_param_kind(d.get(kw::type))) continue;
      Value dims = d.get(kw::dimensions);
      if (!dims.is_sequence() || dims.size() != 2 || !is_text(dims[0].get(kw::type), "named_set_dimension") ||
          !is_text(dims[1].get(kw::type), "named_set_dimension"))
        continue;
      const Value& name = d.at(kw::name);
      Value val = dd.get(name);
      if (val.is_none()) continue;
      auto keys1 = _resolve_set_elems(dims[0].at(kw::name));
      auto keys2 = _resolve_set_elems(dims[1].at(kw::name));
      // Both sets must be known and non-empty, since their elements supply the keys for positional
      // data.
      if (!keys1 || !keys2 || keys1->empty() || keys2->empty()) continue;
      bool list_form = val.is_list() && val.size() == keys1->size();
      if (list_form)
        for (const Value& row : val.items())
          if (!row.is_sequence() || row.size() != keys2->size()) list_form = false;
      // Computed once for the second set and reused by every row, so a table of many rows hashes
      // each column key a single time.
      const std::optional<SharedKeys> shared = distinct_keys(*keys2);
      const auto row_dict = [&](const Value& row) {
        if (shared) return shared_row(*shared, row, to_float);
        Value inner = Value::dict();
        inner.reserve(keys2->size());
        // Fallback for repeated elements, where the later column wins: columns a, b, a with the
        // row [1, 2, 3] give {a: 3.0, b: 2.0}.
        for (size_t j = 0; j < keys2->size(); ++j) inner.set(element_key((*keys2)[j]), Value(to_float(row[j])));
        return inner;
      };
      if (list_form) {
        Value result = Value::dict();
        result.reserve(keys1->size());
        for (size_t i = 0; i < keys1->size(); ++i) result.set(element_key((*keys1)[i]), row_dict(val[i]));
        dd.set(name, result);
        continue;
      }
      bool mapping_form = val.is_dict();
      if (mapping_form)
        for (const auto& [k, row] : val.entries())
          if (!(row.is_sequence() || row.is_dict())) mapping_form = false;
      if (!mapping_form) continue;
      Value result = Value::dict();
      result.reserve(val.size());
      for (const auto& [k1, row] : val.entries()) {
        Value inner;
        if (row.is_dict()) {
          DistinctKeys keys(row.size());
          for (const auto& [rk, rv] : row.entries()) keys.add(element_key(rk), Value(to_float(rv)));
          inner = keys.dict();
        } else {
          // Positional rows need one item per element of the second set. This test is also what
          // lets row_dict index the row without a check.
          if (row.size() != keys2->size()) continue;
          inner = row_dict(row);
        }
        result.set(element_key(k1), std::move(inner));
      }
      if (result.size()) dd.set(name, result);
    }
    for (const Value& d : decls().items()) {  // pass 3: tuple set x range
      if (!is_param_kind(d.get(kw::type))) continue;
      const Value& name = d.at(kw::name);
      Value val = dd.get(name);
      Value dims = d.get(kw::dimensions);
      // Parameters that pass 1 turned into mappings are no longer lists and drop out here. What
      // remains includes lists over ranges whose bounds stand in a declaration or in the data,
      // which get_range_bounds can find.
      if (!val.is_list() || !dims.is_sequence() || dims.size() != 2 ||
          !is_text(dims[0].get(kw::type), "named_set_dimension") || !is_text(dims[1].get(kw::type), "named_range_dimension"))
        continue;
      const Value& set_name = dims[0].at(kw::name);
      const Value& rng = dims[1];
      Value set_decl = g._find_decl(set_name, "set_of_tuples");
      if (!set_decl.is_dict()) set_decl = g._find_decl(set_name, "set_of_tuples_external");
      std::vector<Value> element_values;
      // Elements from the data come before those written in the model, and with neither the
      // parameter is left as it is.
      if (const Value* entry = dd.find(set_name)) {
        Value src = (entry->is_dict() && entry->contains(kw::elements)) ? entry->at(kw::elements) : *entry;
        if (src.is_none()) continue;
        element_values = src.is_dict() ? src.keys() : src.items();
      } else if (set_decl.is_dict() && inline_elements(set_decl).truthy()) {
        for (const Value& item : inline_elements(set_decl).items())
          element_values.push_back(item.is_dict() ? item.at(kw::elements) : item);
      } else {
        continue;
      }
      // Plain elements key the data by themselves, as the lookups index them; only tuples stay tuples.
      std::vector<Value> keys;
      keys.reserve(element_values.size());
      for (const Value& e : element_values) keys.push_back(element_key(e));
      // Unlike pass 1, there is no catch here: a range without usable bounds ends the run with an
      // error.
      auto [start, end] = get_range_bounds(rng);
      const int64_t expected = end - start + 1;
      if (keys.size() != val.size()) continue;
      bool ok = true;
      for (const Value& row : val.items())
        if (!row.is_sequence() || static_cast<int64_t>(row.size()) != expected) ok = false;
      if (!ok) continue;
      Value result = Value::dict();
      result.reserve(keys.size());
      for (size_t n = 0; n < keys.size(); ++n) {
        Value inner = Value::dict();
        inner.reserve(static_cast<size_t>(expected));
        for (int64_t i = start; i <= end; ++i)
          inner.set(Value(static_cast<long long>(i)), Value(to_float(val[n][static_cast<size_t>(i - start)])));
        result.set(keys[n], std::move(inner));
      }
      dd.set(name, result);
    }
  }

  // ---- phase 3: declaration lines
  void declaration_lines() {
    // Works in declaration order, and later branches depend on earlier ones: a tuple array is
    // skipped unless its tuple type has already been recorded in g.tuple_types.
    for (const Value& d : decls().items()) {
      Value t = d.get(kw::type);
      if (is_text(t, "tuple_type")) {
        if (!g.has_tuple_types) {
          g.tuple_types = Value::dict();
          g.has_tuple_types = true;
        }
        g.tuple_types.set(d.at(kw::name), d.at(kw::fields));
      } else if (is_text(t, "set_of_tuples")) {
        const Value& name = d.at(kw::name);
        // The fresh list of the set's tuples itself: a copy of its items would cost a count per tuple.
        Value tuple_list = TupleSetHelper::get_tuple_set(name, g.ast, g.data_dict);
        // An empty tuple set gets no script line and leaves g.data_dict untouched.
        if (tuple_list.size() == 0) continue;
        assign(name, tuple_list);
        g.data_dict.set(name, tuple_list);
      } else if (is_text(t, "typed_set") || is_text(t, "typed_set_external")) {
        const Value& name = d.at(kw::name);
        Value set_vals;
        if (const Value* e = dd.find(name)) set_vals = *e;
        else if (d.get(kw::value).truthy()) set_vals = d.at(kw::value);
        else set_vals = Value::list();
        assign(name, set_vals);
        // The script line is already out at this point. A value that cannot be read as a set
        // merely leaves g.data_dict without the plain element list.
        try {
          std::vector<Value> items;
          if (set_vals.is_dict() && set_vals.contains(kw::elements)) items = set_vals.at(kw::elements).items();
          else if (set_vals.is_sequence()) items = set_vals.items();
          else if (set_vals.is_dict()) items = set_vals.keys();
          else throw TypeError("not iterable");
          g.data_dict.set(name, Value::list_of(std::move(items)));
        } catch (const std::exception&) {
        }
        // The index is limited to lists of plain values. An empty set qualifies as well and gets
        // an empty index dict.
        if (set_vals.is_list() && all_int_or_text(set_vals)) index_line(name);
      } else if (is_text(t, "tuple_array") || is_text(t, "tuple_array_external")) {
        const Value& array = d.at(kw::name);
        const Value& type_name = d.at(kw::tuple_type);
        const Value& index_set = d.at("index_set");
        // Records from the data file, else the ones the model gives inline.
        Value data_list = dd.contains(array) ? dd.get(array) : d.get(kw::value);
        if (data_list.is_none() || !g.has_tuple_types || !g.tuple_types.contains(type_name)) continue;
        std::vector<Value> field_names;
        for (const Value& f : g.tuple_types.at(type_name).items()) field_names.push_back(f.at(kw::name));
        std::vector<Value> tuple_dicts;
        for (const Value& row : data_list.items()) {
          Value rec = Value::dict();
          // Pairs fields with values up to the shorter of the two: the row [1, "a"] for the fields
          // id, name, cost gives a record with id and name and no cost.
          for (size_t k = 0; k < field_names.size() && k < row.size(); ++k) rec.set(field_names[k], row[k]);
          tuple_dicts.push_back(rec);
        }
        assign(Value(array.str() + "_data"), Value::list_of(tuple_dicts));
        // The mapping is written as a literal: the index set's own script variable may not exist yet.
        Value index_vals = dd.get(index_set);
        if (index_vals.is_dict() && index_vals.contains(kw::elements)) index_vals = index_vals.at(kw::elements);
        const Value adims = d.get(kw::dimensions);
        // Over a range named by the model or given by the data, as over one written in the declaration.
        const bool named_range =
            index_set.is_str() && !index_vals.is_list() &&
            (g._find_decl(index_set, "range_declaration_inline").is_dict() ||
             (dd.get(index_set).is_dict() && is_text(dd.get(index_set).get(kw::type), "range_data")));
        if ((index_set.is_none() && adims.is_sequence() && adims.size() == 1) || named_range) {
          // Over a range: its numbers index the records.
          std::optional<std::pair<int64_t, int64_t>> bounds;
          try {
            // A named range has no dimension node here, so a small one holding just the name is
            // made for get_range_bounds to resolve. If the bounds cannot be found, the code goes
            // on with whatever index values the data gave.
            bounds = get_range_bounds(named_range ? Value::dict({{kw::name, index_set}}) : adims[0]);
          } catch (const PyError&) {
          }
          if (bounds) {
            const auto [lo, hi] = *bounds;
            // The reversed case is settled before the conversion to unsigned, where a negative
            // difference would wrap to a huge count. For 1..3 the count is 3, for 3..1 it is 0.
            const uint64_t count = hi < lo ? 0 : static_cast<uint64_t>(hi - lo) + 1;
            if (count != tuple_dicts.size())
              throw SemanticError("Tuple array '" + array.str() + "' has " + std::to_string(tuple_dicts.size()) +
                                  " rows but its index set '" +
                                  (named_range ? index_set.str() : std::to_string(lo) + ".." + std::to_string(hi)) +
                                  "' has " + std::to_string(count) + " elements.");
          }
          // Records of the data file over a named range are read by position, as the list stands.
          if (bounds && !(named_range && dd.contains(array))) {
            const auto [lo, hi] = *bounds;
            std::vector<Value> numbers;
            numbers.reserve(tuple_dicts.size());
            for (int64_t i = lo; i <= hi; ++i) numbers.emplace_back(static_cast<long long>(i));
            index_vals = Value::list_of(std::move(numbers));
          }
        }
        // The keyed mapping needs one index value per record. Without that match, the "_data" list
        // written above is all the script gets from this branch.
        if (index_vals.is_list() && index_vals.size() == tuple_dicts.size()) {
          try {
            Value m = Value::dict();
            for (size_t n = 0; n < tuple_dicts.size(); ++n) m.set(element_key(index_vals[n]), tuple_dicts[n]);
            assign(array, m);
            g.data_dict.set(array, m);
          } catch (const std::exception&) {
          }
        }
      } else if (is_text(t, "parameter_inline_indexed")) {
        Value dims = d.get(kw::dimensions);
        const Value& name = d.at(kw::name);
        if (dd.contains(name)) continue;  // the data file's value wins
        if (dims.is_sequence() && dims.size() == 1 && is_text(dims[0].get(kw::type), "named_set_dimension")) {
          const Value& set_name = dims[0].at(kw::name);
          Value set_decl = g._find_decl(set_name, "set_of_tuples");
          if (set_decl.is_dict()) {
            std::vector<Value> keys;
            // Keys take tuple form so that they match the references that look them up.
            for (const Value& e : g._tuple_set_elements(set_name))
              keys.push_back(e.is_tuple() ? e : (e.is_sequence() ? Value::tuple_of(e.items()) : e));
            const Value& values = d.at(kw::value);
            Value param = Value::dict();
            if (values.is_dict()) {  // keyed by the tuples themselves
              for (const auto& [k, v] : values.entries()) param.set(model_tree::to_tuple_recursive(k), v);
            } else {
              // Positional values are paired in set order, stopping at the shorter side.
              for (size_t n = 0; n < keys.size() && n < values.size(); ++n) param.set(keys[n], values[n]);
            }
            assign(name, param);
            g.data_dict.set(name, param);  // read by its tuples, as data from the file is
            // Records that the line is written. The data-file loop in run would otherwise assign
            // the same name again if the dictionary holds it.
            emitted_inline_tuple_params.insert(name.str());
            continue;
          }
        }
        const Value& value = d.at(kw::value);
        assign(name, value);
        try {
          g.data_dict.set(name, value);
        } catch (const std::exception&) {
        }
      }
    }
  }

  void run() {
    // Phase 1: parameter data checks.
    Value decl_map = g._get_param_decl_map();
    // Refuses array values under a one-dimensional parameter before any conversion: {"a": [2.0]}
    // is an error, {"a": 2.0} is accepted.
    for (const auto& [name, decl] : decl_map.entries()) {
      Value dims = decl.get(kw::dimensions);
      if (!dims.is_sequence() || dims.size() != 1) continue;
      Value dt = dims[0].get(kw::type);
      if (!is_text(dt, "named_set_dimension") && !is_text(dt, "named_range_dimension")) continue;
      Value val = dd.get(name);
      if (!val.is_dict()) continue;
      for (const auto& [k, v] : val.entries()) {
        if (v.is_sequence() || v.is_dict()) {
          Value dim_name = dims[0].get(kw::name);
          throw SemanticError("Parameter '" + name.str() + "' declared as 1-D over '" +
                              (dim_name.is_none() ? std::string() : dim_name.str()) +
                              "' expects scalar values per key, but data provides an array for key " + k.repr() +
                              ". Use scalar values (e.g., 2.0), not [2.0].");
        }
      }
    }
    for (const Value& d : decls().items()) {
      if (!is_param_kind(d.get(kw::type))) continue;
      Value dims = d.get(kw::dimensions);
      if (!dims.truthy()) continue;
      const Value& name = d.at(kw::name);
      // The model's own value is checked when the data has no entry of that name, because a data
      // entry takes its place.
      if (!dd.contains(name) && is_text(d.get(kw::type), "parameter_inline_indexed")) {
        check_inline_shape(d.get(kw::value), dims, name);
        continue;
      }
      Value param_data = dd.get(name);
      Value converted = model_tree::flat_kv_mapping(param_data);
      // Flat key-value data is stored as a mapping and skips the positional checks, which do not
      // apply to keyed values.
      if (!converted.is_none()) {
        dd.set(name, converted);
        continue;
      }
      // The check has to precede key_list_by_tuples: once the list has become a mapping,
      // check_shape would pass over it.
      if (param_data.is_sequence()) check_shape(param_data, dims, dd, name);
      if (param_data.is_list()) key_list_by_tuples(name, dims, param_data);
    }
    // Phase 2 and 3.
    normalise_two_dimensional();
    Value decl_map2 = g._get_param_decl_map();
    declaration_lines();
    // Phase 4: data-file lines.
    if (dd.size() == 0) {
      g._add_code_line("");
      return;
    }
    g._add_code_line("# Data from .dat file");
    // tuple_names covers tuple arrays and tuple sets and suppresses index lines, while
    // tuple_array_names holds the arrays alone and suppresses the whole entry.
    std::unordered_set<std::string> tuple_array_names, tuple_names;
    for (const Value& d : decls().items()) {
      Value t = d.get(kw::type);
      bool arr = is_text(t, "tuple_array") || is_text(t, "tuple_array_external");
      bool tup = arr || is_text(t, "set_of_tuples") || is_text(t, "set_of_tuples_external");
      if (arr) tuple_array_names.insert(d.get(kw::name).str());
      if (tup) tuple_names.insert(d.get(kw::name).str());
    }
    // Entries are copied first: nothing below changes the dict, but the loop must not see a moving target.
    const auto entries = dd.entries();
    for (const auto& [name, value] : entries) {
      const std::string name_text = name.str();
      if (name.is_str() && emitted_inline_tuple_params.count(name_text)) continue;
      // Lists alone are compared here; parameters turned into mappings earlier are matched by key.
      // Bounds go through eval_expr, whose errors name the unsupported expression.
      if (const Value* decl = decl_map2.find(name); decl && value.is_list() && value.size() > 0) {
        Value dims = decl->get(kw::dimensions);
        if (dims.is_sequence() && dims.size() == 1) {
          const Value& node = dims[0];
          Value nt = node.get(kw::type);
          int64_t n = static_cast<int64_t>(value.size());
          if (is_text(nt, "named_range_dimension")) {
            Value rng = g._find_decl(node.at(kw::name), "range_declaration_inline");
            if (rng.is_dict()) {
              int64_t s = eval_expr(rng.at(kw::start));
              int64_t e = eval_expr(rng.at(kw::end));
              int64_t expected = e < s ? 0 : e - s + 1;  // a reversed range is empty
              if (n != expected)
                throw SemanticError("Parameter '" + name_text + "' has " + std::to_string(n) +
                                    " items but declared range '" + node.at(kw::name).str() + "' expects " +
                                    std::to_string(expected) + ".");
            }
          } else if (is_text(nt, "named_set_dimension")) {
            Value set_data = dd.get(node.at(kw::name));
            if (!set_data.is_none()) {
              int64_t m = static_cast<int64_t>(
                  (set_data.is_dict() && set_data.contains(kw::elements)) ? set_data.at(kw::elements).size() : set_data.size());
              if (n != m)
                throw SemanticError("Parameter '" + name_text + "' has " + std::to_string(n) +
                                    " items but declared set '" + node.at(kw::name).str() + "' has " +
                                    std::to_string(m) + " elements.");
            }
          }
        }
      }
      // Tuple arrays are the business of declaration_lines, which writes them as a "_data" list
      // and, where the index matches, as a mapping.
      if (name.is_str() && tuple_array_names.count(name_text)) continue;
      // A range record supplies bounds to get_range_bounds and has no script variable of its own.
      if (value.is_dict() && is_text(value.get(kw::type), "range_data")) continue;
      assign(name, value);
      // Tuple sets are excluded by name, and an empty list gets no index line here.
      if (value.is_list() && value.size() > 0 && all_int_or_text(value) && !(name.is_str() && tuple_names.count(name_text)))
        index_line(name);
    }
    g._add_code_line("");
  }
};

}  // namespace

Value SciPyCSCCodeGenerator::_get_param_decl_map() const {
  Value out = Value::dict();
  const Value* decls = ast.find(kw::declarations);
  if (!decls) return out;
  for (const Value& d : decls->items()) {
    // Entries that are not mappings are passed over. If two parameter declarations share a name,
    // the later one replaces the earlier in the map.
    if (!d.is_dict() || !is_param_kind(d.get(kw::type))) continue;
    out.set(d.at(kw::name), d);
  }
  return out;
}

// Gives the keyed form of flat key-value data; run treats a none result as data that is not in
// that form.
Value SciPyCSCCodeGenerator::_convert_flat_kv_to_dict(const Value& param_data) {
  return model_tree::flat_kv_mapping(param_data);
}

void SciPyCSCCodeGenerator::_generate_data_declarations(Value data_dict_arg) {
  if (!data_dict_arg.is_dict()) throw TypeError("data_dict must be a mapping, got " + data_dict_arg.class_text());
  // The braces fill the fields of DataSection in their declared order: generator, dictionary, an
  // empty name set, and opl_data not yet created. Each call therefore starts with fresh state.
  DataSection section{*this, data_dict_arg, {}, false};
  section.run();
}

}  // namespace tessel::scipy
