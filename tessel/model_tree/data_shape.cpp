// Every value of the data file and of an inline initialiser read by the declaration it names,
// with the declaration's shape and types: what the declaration cannot hold is refused here, once
// for both back ends, before any code is written.
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/data_check.h"
#include "tessel/model_tree/model_tree.h"

namespace tessel::model_tree {

namespace {

// A value as a message shows it: its repr, cut short when long (a row of a large array).
std::string shown(const Value& v) {
  // A repr of 80 characters is kept whole; one of 81 becomes its first 76 plus the four of " ...",
  // so the result never passes 80.
  std::string r = v.repr();
  if (r.size() > 80) r = r.substr(0, 76) + " ...";
  return r;
}

// A record as the data write it: <1, 'x'>.
std::string shown_record(const Value& rec) {
  if (!rec.is_sequence()) return shown(rec);
  std::string r = "<";
  // The length is tested before each field, so the last one added may carry the text past 80; the
  // fields after it are left out.
  for (size_t i = 0; i < rec.size() && r.size() < 80; ++i) r += (i ? ", " : "") + shown(rec[i]);
  return r + ">";
}

// 3 and 3.0 are whole, 3.5 is not. The test for finite comes before floor because an infinity
// equals its own floor and would pass.
bool whole(const Value& v) {
  if (v.is_int()) return true;
  return v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::floor(v.as_float());
}
bool number(const Value& v) { return v.is_int() || v.is_float(); }
// An index value as a key compares: a whole real as its int.
Value as_key(const Value& v) {
  // Below 9e15, which is under 2^53, a whole double is exact and fits an int64_t, so 3.0 becomes 3
  // without loss. Larger reals and fractions stay as they are.
  if (v.is_float() && whole(v) && std::fabs(v.as_float()) < 9e15) return Value(static_cast<int64_t>(v.as_float()));
  return v;
}

// Whether a scalar fits a declared type; nullopt for a type this check does not know (boolean,
// a tuple type, which is checked field by field).
std::optional<bool> fits_type(std::string_view type, const Value& v) {
  // The sign is not looked at: "int+" takes what "int" takes, and "float+" what "float" takes.
  if (type == "int" || type == "int+") return whole(v);
  if (type == "float" || type == "float+") return number(v);
  if (type == "string") return v.is_str();
  // A boolean gets a definite answer too: true, 0 and 1.0 fit, 2 and a text do not. What is left
  // for nullopt is a name not listed here, such as a tuple type or the empty text of a parameter
  // without a type.
  if (type == "boolean")
    return v.is_bool() || (v.is_int() && (v.as_int() == 0 || v.as_int() == 1)) ||
           (v.is_float() && (v.as_float() == 0.0 || v.as_float() == 1.0));
  return std::nullopt;
}

std::string plural(size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// The index values of one dimension, where the model and data tell them.
struct Domain {
  // Unknown switches the checks off: size() gives nothing to compare a length with and holds()
  // accepts every key. lo and hi count only for Range, members only for Members.
  enum class Kind { Unknown, Range, Members } kind = Kind::Unknown;
  int64_t lo = 1, hi = 0;
  std::vector<Value> members;
  mutable std::unordered_set<Value> member_set;  // made at the first key out of the members' order
  bool tuples = false;  // a set of tuples
  bool named = false;   // a range or set declared by name (not a..b in the dimension)
  std::string label;

  std::optional<size_t> size() const {
    // Both ends belong to the range: 2..5 has 4 values, and 3..1 has none rather than a negative
    // count.
    if (kind == Kind::Range) return hi < lo ? 0 : static_cast<size_t>(hi - lo) + 1;
    if (kind == Kind::Members) return members.size();
    return std::nullopt;
  }
  bool holds(const Value& k) const {
    if (kind == Kind::Range) {
      // A text or a fraction is in no range. A whole real is compared by its value, so 3.0 is an
      // index of 1..5 just as 3 is.
      if (!whole(k)) return false;
      const double x = k.is_int() ? static_cast<double>(k.as_int()) : k.as_float();
      return x >= static_cast<double>(lo) && x <= static_cast<double>(hi);
    }
    if (kind == Kind::Members) {
      // The set is filled once, from the members as they stand, so members must not change after
      // the first call that gets here.
      if (member_set.empty() && !members.empty()) member_set.insert(members.begin(), members.end());
      return member_set.count(k) > 0;
    }
    return true;
  }
  // k is a member: the one at `position` (keys written in the set's order cost no hashing), or
  // any other.
  bool holds_at(const Value& k, size_t position) const {
    if (kind == Kind::Members && position < members.size() && members[position] == k) return true;
    return holds(k);
  }
};

// Reads each declaration together with the value it takes. run() sets decl_, name_ and from_data_
// for the declaration in hand, the check for its kind walks the value against the Domains of its
// dimensions or the plan of its tuple type, and the first fault leaves through refuse(), which
// reads those three fields to word and place the error. There is no list of faults: one throw ends
// the whole check.
class ShapeCheck {
 public:
  ShapeCheck(const Value& ast, const Value& data, const Value& data_lines)
      : data_(data), lines_(data_lines), decls_(declarations(ast)), index_(decls_) {
    // Inline scalars are merged in so that a range such as 1..n can be worked out when n is
    // written in the model and not in the data.
    bounds_data_ = data_copy_with_inline(ast, data, MissingInlineValue::StoreNone);
    // Has to be complete before run(): plan_of remembers its answer for a name, also the answer
    // that there is no such tuple type. The first declaration of a name is the one kept.
    for (const Value& d : decls_.items())
      if (type_of(d) == kind::tuple_type && d.get(key::name).is_str())
        tuple_types_.emplace(d.get(key::name).as_str(), d.get(key::fields));
  }

  void run() {
    for (const Value& d : decls_.items()) {
      if (!d.is_dict() || !d.get(key::name).is_str()) continue;
      const std::string_view t = type_of(d);
      const Value* given = given_for(d);
      // Nothing to read, so nothing to check: a value that is required but missing is refused in
      // check_data, before this class runs.
      if (given == nullptr) continue;
      decl_ = &d;
      name_ = d.get(key::name).as_str();
      // given_for may have found the declaration's own value. The decision kinds below are
      // therefore refused only when the data give the name, not for what the model itself writes.
      from_data_ = from_data(d);
      if (is_parameter_kind(t)) check_parameter(d, *given);
      else if (t == kind::tuple_array || t == kind::tuple_array_external) check_tuple_array(d, *given);
      else if (t == kind::typed_set || t == "typed_set_external") check_typed_set(d, *given);
      else if (t == kind::set_of_tuples || t == kind::set_of_tuples_external) check_tuple_set(d, *given);
      else if (t == kind::set || t == "set_declaration") check_plain_set(*given);
      else if (t == kind::dvar || t == kind::dvar_indexed || t == "dexpr" || t == "dexpr_indexed")
        if (from_data_) refuse("The data give '" + name_ + "', which the model declares as a decision " +
                               (t.starts_with("dvar") ? "variable" : "expression") + ": it takes no data.");
    }
    // Comes last because it overwrites decl_, name_ and from_data_, and so that a fault in a
    // declared value is told before an unknown name.
    check_undeclared();
  }

 private:
  // Held by reference, as lines_ is: both must outlive the object.
  const Value& data_;
  const Value& lines_;
  // Must stay declared before index_, which the constructor builds from it; members are
  // initialised in the order of declaration.
  Value decls_;
  DeclarationIndex index_;
  Value bounds_data_;  // the data with the model's scalar parameters, for range bounds
  // The plans in plans_ point at the field lists held here, so nothing may be removed or replaced
  // once checking has begun.
  std::unordered_map<std::string, Value> tuple_types_;
  // Null until run() reaches a declaration with a value. refuse() reads it without a test, so it
  // must be set before any check is called.
  const Value* decl_ = nullptr;
  std::string name_;
  bool from_data_ = false;

  const Value* data_entry(const std::string& name) const { return data_.is_dict() ? data_.find(Value(name)) : nullptr; }
  bool from_data(const Value& d) const {
    const std::string& n = d.get(key::name).as_str();
    return data_entry(n) != nullptr || data_entry(n + "__map") != nullptr;
  }
  // The value the declaration is read from: the data's (a map companion first), else its own.
  const Value* given_for(const Value& d) const {
    const std::string& n = d.get(key::name).as_str();
    if (const Value* m = data_entry(n + "__map")) return m;
    if (const Value* v = data_entry(n)) return v;
    // Reached only when the data give neither form of the name, so a value in the data hides the
    // model's value completely.
    if (const Value* v = d.find(key::value)) return v;
    if (const Value* v = d.find(key::elements)) return v;
    return nullptr;
  }

  [[noreturn]] void refuse(const std::string& message) const {
    if (from_data_ && lines_.is_dict()) {
      // Picks the map companion first, as given_for does, so that the line belongs to the entry
      // that was read. Without a line for that entry the error goes to the declaration's line.
      const Value* line = data_entry(name_ + "__map") ? lines_.find(Value(name_ + "__map")) : lines_.find(Value(name_));
      if (line != nullptr && line->truthy()) throw SemanticError::in_data_file(message, *line);
    }
    throw SemanticError(message, decl_->get("lineno"));
  }

  // ---- the index values of a dimension
  Domain domain_of(const Value& dim) const {
    // Each early return below hands back a domain of kind Unknown, perhaps with a label. A
    // dimension that cannot be worked out thus accepts any length and any key instead of causing a
    // refusal.
    Domain out;
    const std::string_view t = type_of(dim);
    try {
      if (t == kind::range_index || (t == kind::named_range_dimension && dim.find(key::start) && dim.find(key::end))) {
        out.lo = bound_to_int(eval_bound(dim.at(key::start), Value(), bounds_data_));
        out.hi = bound_to_int(eval_bound(dim.at(key::end), Value(), bounds_data_));
        // Set only once both bounds are known. If the end bound throws, lo has changed already but
        // the kind is still Unknown, and the catch returns a domain that checks nothing.
        out.kind = Domain::Kind::Range;
        out.label = t == kind::range_index ? std::to_string(out.lo) + ".." + std::to_string(out.hi)
                                           : dim.get(key::name).str();
        out.named = t != kind::range_index;
        return out;
      }
    } catch (const PyError&) {
      return out;
    }
    const Value name = dim.get(key::name);
    if (!name.is_str()) return out;
    out.label = name.as_str();
    out.named = true;
    if (t == kind::named_range_dimension) {
      const Value* rec = data_entry(name.as_str());
      // A named range without its own bounds takes them from the data's range record. Anything but
      // two ints leaves it Unknown; check_data refuses such a record on its own account.
      if (rec != nullptr && rec->is_dict() && rec->get(key::type) == Value("range_data") &&
          rec->get(key::start).is_int() && rec->get(key::end).is_int()) {
        out.lo = rec->get(key::start).as_int();
        out.hi = rec->get(key::end).as_int();
        out.kind = Domain::Kind::Range;
      }
      return out;
    }
    if (t != kind::named_set_dimension) return out;
    const Value* set_decl = nullptr;
    // Other kinds of declaration under the same name are passed over; the first that is a set
    // decides.
    for (const Value* d : index_.find_all(name.as_str())) {
      const std::string_view dt = type_of(*d);
      if (dt == kind::typed_set || dt == "typed_set_external" || dt == kind::set || dt == "set_declaration" ||
          dt == kind::set_of_tuples || dt == kind::set_of_tuples_external) {
        set_decl = d;
        break;
      }
    }
    if (set_decl == nullptr) return out;
    // The same precedence as for values: the data's elements, else the model's. A dict is then
    // opened at its elements entry.
    const Value* elems = data_entry(name.as_str());
    if (elems == nullptr) elems = set_decl->find(key::value);
    if (elems == nullptr) elems = set_decl->find(key::elements);
    if (elems != nullptr && elems->is_dict()) elems = elems->find(key::elements);
    if (elems == nullptr || !elems->is_sequence()) return out;
    out.tuples = type_of(*set_decl) == kind::set_of_tuples || type_of(*set_decl) == kind::set_of_tuples_external;
    out.members.reserve(elems->size());
    for (const Value& e : elems->items()) {
      // An element without a hash (a list in a set of numbers): the set's own check speaks of it.
      if (!out.tuples && (e.is_sequence() || e.is_dict())) return Domain{};
      // Tuples are brought to one form, so that an element written as the list [1, 2] equals the
      // mapping key (1, 2).
      out.members.push_back(out.tuples ? to_tuple_recursive(e) : e);
    }
    out.kind = Domain::Kind::Members;
    return out;
  }

  // Entry i belongs to dimension i; the walks below use their depth as the index into this vector.
  std::vector<Domain> domains_of(const Value& dims) const {
    std::vector<Domain> out;
    for (const Value& dim : dims.items()) out.push_back(domain_of(dim));
    return out;
  }

  // ---- parameters
  void check_parameter(const Value& d, const Value& given) {
    const Value dims = d.get(key::dimensions);
    const Value ptype = d.get("param_type");
    const std::string type = ptype.is_str() ? ptype.as_str() : "";
    if (!dims.is_sequence() || dims.size() == 0) {
      // A scalar parameter of a tuple type takes one record, so a sequence or dict is expected
      // there, while for the other types the next test refuses it.
      if (auto fields = tuple_types_.find(type); fields != tuple_types_.end()) {
        check_record(given, type, "Parameter '" + name_ + "'", 0);
        return;
      }
      if (given.is_sequence() || given.is_dict())
        refuse("Parameter '" + name_ + "' is a single value, but its data hold " + shown(given) + ".");
      leaf(type, given);
      return;
    }
    const std::vector<Domain> domains = domains_of(dims);
    const Value* value = &given;
    Value mapping;
    // Only lists from the data get this reading. A list written in the model is taken by position.
    if (given.is_list() && from_data_) {
      // A flat key/value list of the data file, read as its mapping, as the back ends read it.
      mapping = flat_kv_mapping(given);
      if (!mapping.is_none()) value = &mapping;
    }
    walk(*value, 0, domains, type);
    // Only a mapping can leave out an index unnoticed: for a list, walk has already compared the
    // length with the dimension wherever its size is known. Parameters without values in the model
    // are not held to this.
    if (from_data_ && type_of(d) == kind::parameter_inline_indexed && value->is_dict()) check_whole(*value, domains);
  }

  // Data that replace a value written in the model replace it whole: a mapping that lacks an
  // index of the declared domain is refused, not mixed with the model's values.
  void check_whole(const Value& mapping, const std::vector<Domain>& domains) const {
    // Kept as a double so that the product of several large dimensions cannot overflow before it
    // is compared with the limit.
    double total = 1;
    for (const Domain& dom : domains) {
      const std::optional<size_t> n = dom.size();
      if (!n) return;
      total *= static_cast<double>(*n);
    }
    // Past a million combinations the check is left out, since present would need a key for each.
    // 1000 by 1000 is exactly at the limit and is still checked.
    if (total > 1e6) return;
    std::unordered_set<Value> present;
    std::vector<Value> path;
    // Brings the ways of writing a key to one: {1: {2: 7}} and {(1, 2): 7} both enter the key (1,
    // 2). path holds the index values gathered on the way down.
    std::function<void(const Value&)> collect = [&](const Value& v) {
      if (path.size() >= domains.size() || !v.is_dict()) {
        if (path.size() == domains.size()) present.insert(Value::tuple_of(path));
        return;
      }
      for (const auto& [k, x] : v.entries()) {
        const size_t before = path.size();
        const Domain& dom = domains[before];
        // The same split as in walk: a tuple key is spread over several dimensions unless it is
        // itself a member of this dimension's set of tuples. The two must agree, or a key accepted
        // there would be counted under another index here.
        if (k.is_tuple() && k.size() >= 2 && before + k.size() <= domains.size() && !(dom.tuples && dom.holds(k)))
          for (const Value& part : k.items()) path.push_back(as_key(part));
        else
          path.push_back(dom.tuples ? k : as_key(k));
        collect(x);
        // Cuts back to the length before this entry, whether its key added one index value or
        // several.
        path.resize(before);
      }
    };
    collect(mapping);
    // walk has refused keys outside the domains, so as many distinct keys as there are
    // combinations means that none is lacking. An empty dimension makes total 0 and also returns
    // here.
    if (static_cast<double>(present.size()) >= total) return;
    // One counter per dimension. No dimension is empty at this point, so position 0 exists in
    // each.
    std::vector<size_t> at(domains.size(), 0);
    auto member = [&](size_t i) {
      const Domain& dom = domains[i];
      return dom.kind == Domain::Kind::Range ? Value(dom.lo + static_cast<int64_t>(at[i])) : dom.members[at[i]];
    };
    for (;;) {
      std::vector<Value> key;
      for (size_t i = 0; i < domains.size(); ++i) key.push_back(member(i));
      if (!present.count(Value::tuple_of(key))) {
        // With one dimension the message shows the bare value, 3, and not a tuple of one.
        const Value shown_key = key.size() == 1 ? key[0] : Value::tuple_of(key);
        refuse("Parameter '" + name_ + "' has no data for the index " + shown(shown_key) +
               ": the data replace its value in the model whole.");
      }
      // Counts on like an odometer, last dimension fastest. With sizes 2 and 3, positions (0, 2)
      // step to (1, 0): the last reaches 3, returns to 0 and carries. From (1, 2) both wrap, i
      // comes to 0 and the search ends.
      size_t i = domains.size();
      while (i > 0 && ++at[i - 1] == *domains[i - 1].size()) at[--i] = 0;
      if (i == 0) return;
    }
  }

  // Goes down one dimension per call, or several for a tuple key. Each level decides for itself
  // between list and mapping, so a mapping may hold lists. A list is matched by position and
  // length, a mapping by its keys.
  void walk(const Value& v, size_t depth, const std::vector<Domain>& domains, const std::string& type) {
    if (depth == domains.size()) {
      if (v.is_sequence() || v.is_dict())
        refuse("Parameter '" + name_ + "' has " + plural(domains.size(), "dimension") + ", but its data hold " +
               shown(v) + " where one value belongs.");
      leaf(type, v);
      return;
    }
    const Domain& dom = domains[depth];
    if (v.is_sequence()) {
      // One dimension over a named range or a set of values keeps the message it had before.
      if (auto n = dom.size(); n && v.size() != *n && domains.size() == 1 && dom.named && !dom.tuples) {
        refuse("Parameter '" + name_ + "' has " + std::to_string(v.size()) + " items but declared " +
               (dom.kind == Domain::Kind::Range ? "range '" + dom.label + "' expects " + std::to_string(*n)
                                                : "set '" + dom.label + "' has " + std::to_string(*n) + " elements") +
               ".");
      }
      // Stands before the general length test, so that rows of unequal length are reported as such
      // and not as a wrong length of dimension 2. Only rows that are sequences are compared, each
      // with the first.
      if (depth == 0 && domains.size() == 2 && v.size() > 0 && v[0].is_sequence()) {
        // A list of rows of two lengths keeps the message both back ends gave before.
        for (const Value& row : v.items())
          if (row.is_sequence() && row.size() != v[0].size())
            refuse("Parameter '" + name_ + "' 2-D data must be rectangular (all rows same length).");
      }
      // A domain of unknown size lets any length through. Three items for 1..4 are refused at
      // dimension 1, as messages count dimensions from 1.
      if (auto n = dom.size(); n && v.size() != *n)
        refuse("Parameter '" + name_ + "' data length " + std::to_string(v.size()) +
               " does not match declared dimension '" + dom.label + "' of length " + std::to_string(*n) +
               " at dimension " + std::to_string(depth + 1) + ".");
      if (depth + 1 == domains.size()) {
        // Values of the declared kind (most of them) need no walk of their own.
        const bool ints = type == "int" || type == "int+", numbers = type == "float" || type == "float+";
        // Failing this quick test is no fault yet: 3.0 for an int goes on to walk, which ends in
        // leaf and accepts it. For types such as string and boolean both flags are false, so every
        // item takes that way.
        for (const Value& x : v.items())
          if (!(ints ? x.is_int() : numbers && number(x))) walk(x, depth + 1, domains, type);
        return;
      }
      for (const Value& x : v.items()) walk(x, depth + 1, domains, type);
      return;
    }
    if (v.is_dict()) {
      // The entry's place in the mapping, handed to holds_at as a guess at the member's place in
      // the set. A wrong guess costs only the lookup by hash.
      size_t position = 0;
      for (const auto& [k, x] : v.entries()) {
        // A tuple key that is no member of this dimension's set of tuples spans the next dimensions.
        if (k.is_tuple() && k.size() >= 2 && depth + k.size() <= domains.size() &&
            !(dom.tuples && dom.holds_at(k, position))) {
          // Over 1..2 and 1..3 the key (2, 3) has 2 looked up in the first dimension and 3 in the
          // second, and the walk goes on two levels deeper. SIZE_MAX rules out the guess by
          // position, since the entry's place says nothing about the place of each part.
          for (size_t j = 0; j < k.size(); ++j) key_in(k[j], depth + j, domains, SIZE_MAX);
          walk(x, depth + k.size(), domains, type);
        } else {
          // A tuple longer than the dimensions left also comes here and counts as one key, which a
          // range then refuses.
          key_in(k, depth, domains, position);
          walk(x, depth + 1, domains, type);
        }
        ++position;
      }
      return;
    }
    refuse("Parameter '" + name_ + "' has " + plural(domains.size(), "dimension") + ", but its data hold the single value " +
           shown(v) + " where dimension " + std::to_string(depth + 1) + " ('" + dom.label +
           "') needs a list or a mapping.");
  }

  void key_in(const Value& k, size_t depth, const std::vector<Domain>& domains, size_t position) const {
    const Domain& dom = domains[depth];
    if (!dom.holds_at(k, position))
      refuse("Parameter '" + name_ + "' has data for the index " + shown(k) + ", which dimension " +
             std::to_string(depth + 1) + " ('" + dom.label + "') does not hold.");
  }

  void leaf(const std::string& type, const Value& v) const {
    // No answer from fits_type lets the value pass; only a definite false is refused.
    const std::optional<bool> ok = fits_type(type, v);
    if (ok && !*ok) refuse("Parameter '" + name_ + "' is declared " + type + " but its data holds " + shown(v) + ".");
  }

  // What each field of a tuple type takes, worked out once per type rather than once per record.
  struct FieldSlot {
    // Skip is what remains for a field whose type is missing or not recognised: its value is not
    // looked at.
    enum class Kind { Skip, Record, Whole, Number, Text, Truth } kind = Kind::Skip;
    std::string type;
  };
  struct RecordPlan {
    // Points into tuple_types_ and is not owned; it serves to name the fields in messages.
    const Value* fields = nullptr;
    std::vector<FieldSlot> slots;
  };
  // ---- records of a tuple type
  // `what` names the holder ("Set 'S'", "Tuple array 'q'").
  void check_record(const Value& rec, const std::string& tuple_type, const std::string& what, int depth) const {
    // A name that is no tuple type has no plan, and its records pass unread. The depth limit
    // bounds the recursion where tuple types nest or contain themselves: records nested deeper
    // than 20 are not looked into.
    if (const RecordPlan* plan = plan_of(tuple_type); plan != nullptr && depth <= 20)
      check_record(rec, *plan, tuple_type, what, depth);
  }

  void check_record(const Value& rec, const RecordPlan& plan, const std::string& tuple_type, const std::string& what,
                    int depth) const {
    const Value& fields = *plan.fields;
    const Value* items = &rec;
    if (rec.is_dict()) items = rec.find(key::elements);
    if (items == nullptr || !items->is_sequence())
      refuse(what + " holds " + shown(rec) + " where a tuple of type '" + tuple_type + "' belongs.");
    const size_t n = plan.slots.size();
    // Has to come before the loop, which pairs values and slots by position and reads xs[i]
    // without a test of its own.
    if (items->size() != n) {
      std::string names;
      for (const Value& f : fields.items()) names += (names.empty() ? "" : ", ") + f.get(key::name).str();
      refuse(what + " holds " + shown_record(*items) + " with " + plural(items->size(), "field") + ", but tuple '" +
             tuple_type + "' has " + std::to_string(n) + " (" + names + ").");
    }
    const std::vector<Value>& xs = items->items();
    for (size_t i = 0; i < n; ++i) {
      const FieldSlot& f = plan.slots[i];
      if (f.kind == FieldSlot::Kind::Skip) continue;
      const Value& x = xs[i];
      if (f.kind == FieldSlot::Kind::Record) {
        check_record(x, f.type, what, depth + 1);
        continue;
      }
      const bool ok = f.kind == FieldSlot::Kind::Whole    ? whole(x)
                      : f.kind == FieldSlot::Kind::Number ? number(x)
                      : f.kind == FieldSlot::Kind::Truth  ? *fits_type("boolean", x)
                                                          : x.is_str();
      if (!ok || x.is_sequence() || x.is_dict())
        refuse(what + " holds " + shown_record(*items) + ", whose field " + fields[i].get(key::name).str() + " is declared " +
               f.type + " but holds " + shown(x) + ".");
    }
  }

  // Whether check_record would pass a record at once: its fields are as many as the type's and
  // each fits, none of a tuple type. Most records are so, and skip its general walk.
  static bool fits_plainly(const Value& rec, const RecordPlan& plan) {
    // False is not a refusal here: it only sends the record to check_record, which decides and
    // words the message. True skips that check, so nothing may pass here that check_record would
    // refuse.
    if (!rec.is_sequence()) return false;
    const std::vector<Value>& xs = rec.items();
    if (xs.size() != plan.slots.size()) return false;
    for (size_t i = 0; i < xs.size(); ++i) {
      const Value& x = xs[i];
      switch (plan.slots[i].kind) {
        case FieldSlot::Kind::Skip: break;
        case FieldSlot::Kind::Whole:
          if (!x.is_int() && !whole(x)) return false;
          break;
        case FieldSlot::Kind::Number:
          if (!number(x)) return false;
          break;
        case FieldSlot::Kind::Text:
          if (!x.is_str()) return false;
          break;
        case FieldSlot::Kind::Truth:
          if (!*fits_type("boolean", x)) return false;
          break;
        case FieldSlot::Kind::Record: return false;
      }
    }
    return true;
  }

  // Filled by the const plan_of, hence mutable. An empty optional records that a name is no tuple
  // type. Pointers to the plans stay valid while nested types add theirs, because an unordered_map
  // does not move its elements when it grows; a vector would.
  mutable std::unordered_map<std::string, std::optional<RecordPlan>> plans_;

  const RecordPlan* plan_of(const std::string& tuple_type) const {
    auto [at, fresh] = plans_.try_emplace(tuple_type);
    if (fresh) {
      auto it = tuple_types_.find(tuple_type);
      if (it != tuple_types_.end() && it->second.is_sequence()) {
        RecordPlan plan;
        plan.fields = &it->second;
        for (const Value& field : it->second.items()) {
          FieldSlot slot;
          const Value ft = field.get("field_type");
          if (ft.is_str()) {
            slot.type = ft.as_str();
            // Declared tuple types are looked up before the built-in names. The nested plan is not
            // built here but when a record first needs it, so a type that contains itself causes
            // no endless building.
            if (tuple_types_.count(slot.type)) slot.kind = FieldSlot::Kind::Record;
            else if (slot.type == "int" || slot.type == "int+") slot.kind = FieldSlot::Kind::Whole;
            else if (slot.type == "float" || slot.type == "float+") slot.kind = FieldSlot::Kind::Number;
            else if (slot.type == "string") slot.kind = FieldSlot::Kind::Text;
            else if (slot.type == "boolean") slot.kind = FieldSlot::Kind::Truth;
          }
          // Done for every field, also one of kind Skip, so that slot i and field i stay in step.
          plan.slots.push_back(std::move(slot));
        }
        at->second = std::move(plan);
      }
    }
    return at->second ? &*at->second : nullptr;
  }

  void check_tuple_array(const Value& d, const Value& given) {
    const Value dims = d.get(key::dimensions);
    const std::string type = d.get(key::tuple_type).str();
    const std::string what = "Tuple array '" + name_ + "'";
    if (!dims.is_sequence() || dims.size() == 0) return;
    const std::vector<Domain> domains = domains_of(dims);
    walk_records(given, 0, domains, type, what);
  }

  // Unlike walk this takes lists only, one level for each dimension: with two dimensions, a list
  // of lists of records. Once every dimension is used up, v is a single record.
  void walk_records(const Value& v, size_t depth, const std::vector<Domain>& domains, const std::string& type,
                    const std::string& what) {
    if (depth == domains.size()) {
      check_record(v, type, what, 0);
      return;
    }
    const Domain& dom = domains[depth];
    if (!v.is_sequence())
      refuse(what + " takes a list of records, one for each element of '" + dom.label + "' in its order, not " +
             shown(v) + ".");
    if (auto n = dom.size(); n && v.size() != *n)
      refuse(what + " has " + std::to_string(v.size()) + " rows but its index set '" + dom.label + "' has " +
             std::to_string(*n) + " elements.");
    for (const Value& x : v.items()) walk_records(x, depth + 1, domains, type, what);
  }

  // ---- sets
  const Value* set_items(const Value& given) const {
    // The result points into given, so it is good only as long as given is.
    const Value* items = &given;
    if (given.is_dict()) items = given.find(key::elements);
    if (items == nullptr || !items->is_sequence())
      refuse("Set '" + name_ + "' does not hold a list of elements (got " + given.class_text() + ").");
    return items;
  }

  void check_typed_set(const Value& d, const Value& given) {
    const Value* items = set_items(given);
    const Value et = d.get("element_type");
    if (!et.is_str()) return;
    for (const Value& x : items->items()) {
      const std::optional<bool> ok = fits_type(et.as_str(), x);
      // The answer is missing because of the type, which is the same for all elements, so the
      // first one without an answer ends the check.
      if (!ok) return;
      if (!*ok || x.is_sequence() || x.is_dict())
        refuse("Set '" + name_ + "' is declared {" + et.as_str() + "} but its data holds " + shown(x) + ".");
    }
  }

  void check_tuple_set(const Value& d, const Value& given) {
    const Value* items = set_items(given);
    const std::string type = d.get(key::tuple_type).str();
    // Fetched once for the whole set, so that a large set does not look up its type for each
    // record.
    const RecordPlan* plan = plan_of(type);
    if (plan == nullptr) return;
    const std::string what = "Set '" + name_ + "'";
    for (const Value& x : items->items())
      if (!fits_plainly(x, *plan)) check_record(x, *plan, type, what, 0);
  }

  // Only the container is checked: these sets declare no element type to hold the elements to.
  void check_plain_set(const Value& given) { (void)set_items(given); }

  // ---- names of the data that the model does not declare
  void check_undeclared() {
    if (!data_.is_dict()) return;
    for (const auto& [k, v] : data_.entries()) {
      if (!k.is_str()) continue;
      std::string_view n = k.as_str();
      if (index_.find(n) != nullptr) continue;
      // Cuts off the five characters of "__map", so cost__map is accepted where cost is declared.
      // A declared name that itself ends so has already passed the test above.
      if (n.ends_with("__map") && index_.find(n.substr(0, n.size() - 5)) != nullptr) continue;
      name_ = std::string(n);
      from_data_ = true;
      // There is no declaration to point at, but refuse() reads decl_ when the data file's line is
      // not known. An empty dict stands in, and being static it outlives the throw.
      static const Value no_decl = Value::dict();
      decl_ = &no_decl;
      refuse("The data give '" + name_ + "', which the model does not declare.");
    }
  }
};

}  // namespace

void check_data_shapes(const Value& ast, const Value& data, const Value& data_lines) {
  if (!ast.is_dict()) return;
  // Data that are no dict count as empty, so the model's own values are still checked. The object
  // keeps only a reference to this temporary, which lasts to the end of the statement and so
  // through run().
  ShapeCheck(ast, data.is_dict() ? data : Value::dict(), data_lines).run();
}

Value with_data_over_inline(const Value& ast, const Value& data) {
  if (!ast.is_dict() || !data.is_dict() || data.size() == 0) return ast;
  const Value decls = declarations(ast);
  Value out;
  for (size_t i = 0; i < decls.size(); ++i) {
    const Value& d = decls[i];
    const Value name = lookup(d, key::name);
    if (!name.is_str() || (!data.contains(name) && !data.contains(Value(name.as_str() + "__map")))) continue;
    const std::string_view t = type_of(d);
    std::string external;
    if (t == kind::parameter_inline) external = kind::parameter_external;
    else if (t == kind::parameter_inline_indexed) external = kind::parameter_external_indexed;
    else if (t == kind::tuple_array) external = kind::tuple_array_external;
    else continue;
    // Copied at the first declaration that changes, so a tree without any is returned as it came.
    // The declarations get a copy of their own because entries are replaced in it below.
    if (out.is_none()) {
      out = ast.copy();
      out.set(key::declarations, decls.copy());
    }
    Value copy = d.copy();
    copy.set(key::type, Value(external));
    // The model's value is dropped so that no reader can fall back on it for an index that the
    // data lack.
    copy.erase(key::value);
    // Each flag is changed only where the declaration has it already; no new key is added.
    if (copy.contains(Value("inline"))) copy.set(Value("inline"), Value(false));
    if (copy.contains(Value("external"))) copy.set(Value("external"), Value(true));
    // Replaced at the same position, so the order of the declarations stays as written.
    out.at(key::declarations).mutable_items()[i] = copy;
  }
  return out.is_none() ? ast : out;
}

}  // namespace tessel::model_tree
