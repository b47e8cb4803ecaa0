/*
 * Implements a Python-like value of dynamic type: a 16-byte handle that holds small kinds in place
 * and points at heap objects for text, sequences and dicts. A dict keeps its entries in insertion
 * order in a vector; beyond kScanLimit it adds an index of stored hashes and slots, which must be
 * kept in step with the entries. Lookups rest on one rule shared by ==, hash and the number
 * helpers: equal values have equal hashes. Printing walks a value recursively with a stack of open
 * containers. Sequence objects come from per-thread pools once a process-wide switch is on.
 */
#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <cstring>
#include <ostream>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel {

namespace {


// Python's hash of a float equal to an int is the int's hash; keep that rule
// so 1, 1.0 and True land in one bucket.
size_t hash_number(double d) {
  if (std::isnan(d)) return 0;
  if (std::isinf(d)) return d > 0 ? 314159 : static_cast<size_t>(-314159);
  double ip;
  // The bounds are those of int64_t, the upper one exclusive, so the cast is defined: 2.0 hashes
  // as the integer 2, and 2^63 falls through to the double hash. -0.0 casts to 0 and so meets 0.
  if (std::modf(d, &ip) == 0.0 && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return std::hash<int64_t>()(static_cast<int64_t>(d));
  }
  return std::hash<double>()(d);
}

bool numbers_equal(const Value& a, const Value& b) {
  if (a.is_float() || b.is_float()) {
    double x = a.as_float(), y = b.as_float();
    // Exactness for large ints compared with floats: compare as Python does.
    if (!a.is_float() || !b.is_float()) {
      // One side is an integer here. Turning it into a double could round it: 9007199254740993
      // would equal 9007199254740992.0. So the float is turned into an integer instead, after the
      // checks show that this loses nothing.
      const Value& i = a.is_float() ? b : a;
      double f = a.is_float() ? x : y;
      if (std::isnan(f) || std::isinf(f)) return false;
      double ip;
      if (std::modf(f, &ip) != 0.0) return false;
      if (f < -9.3e18 || f > 9.3e18) return false;
      // The literal 9223372036854775807.0 rounds to 2^63, one past the largest int64_t. A float
      // from there on has no int64_t to equal, and the cast below would be undefined.
      if (f >= 9223372036854775807.0 || f < -9223372036854775808.0) return false;
      return static_cast<int64_t>(f) == i.as_int();
    }
    return x == y;
  }
  return a.as_int() == b.as_int();
}

}  // namespace

size_t ValueHash::operator()(const Value& v) const { return v.hash(); }
bool ValueKeyEq::operator()(const Value& a, const Value& b) const { return a == b; }

static_assert(sizeof(Value) == 16, "a tag and a pointer");

namespace {

std::atomic<bool> sequence_pools{false};

// Free objects as a list through their first bytes, and the rest of the last block.
struct SequencePool {
  void* free = nullptr;
  char* next = nullptr;
  char* end = nullptr;
};
thread_local SequencePool sequence_pool;

}  // namespace

// Nothing here switches the pools off again: operator delete would then pass addresses from inside
// a block to the global delete.
void pool_sequence_objects() { sequence_pools.store(true); }

// With pools on, takes a released object first, then the next piece of the block. The pieces have
// the size of SeqObj whatever size asks for, so a larger derived class must not come through here.
void* SeqObj::operator new(size_t size) {
  if (!sequence_pools.load(std::memory_order_relaxed)) return ::operator new(size);
  SequencePool& pool = sequence_pool;
  if (pool.free != nullptr) {
    void* p = pool.free;
    pool.free = *static_cast<void**>(p);
    return p;
  }
  if (pool.next == pool.end) {
    constexpr size_t kBlock = 4096 * sizeof(SeqObj);
    pool.next = static_cast<char*>(::operator new(kBlock));
    pool.end = pool.next + kBlock;
  }
  void* p = pool.next;
  pool.next += sizeof(SeqObj);
  return p;
}

// An object made before the pools were switched on joins them too: it is as large as the others.
void SeqObj::operator delete(void* p) {
  if (!sequence_pools.load(std::memory_order_relaxed)) {
    ::operator delete(p);
    return;
  }
  SequencePool& pool = sequence_pool;
  *static_cast<void**>(p) = pool.free;
  pool.free = p;
}

// kind must match the type obj was made as, since it picks the destructor. List and Tuple share
// SeqObj, so either tag may release it.
void Value::destroy(Kind kind, detail::Counted* obj) {
  switch (kind) {
    case Kind::Str: delete static_cast<detail::TextObj*>(obj); return;
    case Kind::List:
    case Kind::Tuple: delete static_cast<SeqObj*>(obj); return;
    case Kind::Dict: delete static_cast<DictObj*>(obj); return;
    default: return;
  }
}

Value Value::list(std::initializer_list<Value> items) { return list_of(std::vector<Value>(items)); }
Value Value::list_of(std::vector<Value> items) {
  auto* seq = new SeqObj;
  seq->items = std::move(items);
  Value v;
  v.kind_ = Kind::List;
  v.u_.obj = seq;
  return v;
}
Value Value::tuple(std::initializer_list<Value> items) { return tuple_of(std::vector<Value>(items)); }
Value Value::tuple_of(std::vector<Value> items) {
  // A tuple is a list object under another tag; only the handle says that its items may not be
  // changed.
  Value v = list_of(std::move(items));
  v.kind_ = Kind::Tuple;
  return v;
}
Value Value::tuple_sharing(const Value& list) {
  if (!list.is_list()) list.wrong_kind("list");
  Value v(list);
  v.kind_ = Kind::Tuple;
  return v;
}
Value Value::dict() {
  Value v;
  v.kind_ = Kind::Dict;
  v.u_.obj = new DictObj;
  return v;
}
Value Value::dict(std::initializer_list<std::pair<Value, Value>> items) {
  Value v = dict();
  // One allocation per list, not one per doubling: trees are made of many small dicts.
  v.dict_obj().reserve(items.size());
  // Going through set settles duplicates: the first key keeps its place and the last value wins,
  // so 1 and 1.0 make one entry.
  for (const auto& [k, val] : items) v.set(k, val);
  return v;
}

bool Value::as_bool() const {
  if (is_bool()) return u_.b;
  throw TypeError("expected bool, got " + class_text());
}
void Value::wrong_number(bool whole) const {
  if (whole) throw TypeError("expected int, got " + class_text());
  throw TypeError("must be real number, not " + type_name());
}
size_t Value::size_slow() const {
  switch (kind()) {
    case Kind::Str: return utf8_length(as_str());
    case Kind::Dict: return dict_obj().entries.size();
    default: throw TypeError("object of type '" + type_name() + "' has no len()");
  }
}
void Value::wrong_kind(const char* wanted) const {
  const std::string w = wanted;
  if (w == "str") throw TypeError("expected str, got " + class_text());
  if (w == "sequence") throw TypeError("'" + type_name() + "' object is not a sequence");
  throw TypeError("'" + type_name() + "' object is not a mapping");
}

Value Value::shared_text(const char* s) {
  const size_t n = std::strlen(s);
  if (n > 40) return Value(std::string(s, n));
  // Keyed by the address (literals keep theirs) and checked by content (other buffers may not).
  struct Slot {
    const char* at = nullptr;
    Value text;
  };
  thread_local std::array<Slot, 512> cache;
  // The product's top 9 bits, 64 - 55, number the 512 slots. Two addresses that meet in one slot
  // replace each other.
  Slot& slot = cache[(reinterpret_cast<uintptr_t>(s) * 0x9E3779B97F4A7C15ull) >> 55];
  // An unused slot has a null at, which no s that passed strlen can match, so slot.text is a text
  // here. A buffer reused for other words fails the comparison and gets a new object.
  if (slot.at == s) {
    const std::string& t = slot.text.as_str();
    if (t.size() == n && std::memcmp(t.data(), s, n) == 0) return slot.text;
  }
  slot.at = s;
  slot.text = Value(std::string(s, n));
  return slot.text;
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return u_.b;
    case Kind::Int: return u_.i != 0;
    case Kind::Float: return u_.d != 0.0;
    case Kind::Str: return !as_str().empty();
    case Kind::List:
    case Kind::Tuple: return !items().empty();
    case Kind::Dict: return !dict_obj().entries.empty();
  }
  return false;
}

std::vector<Value>& Value::mutable_items() {
  if (is_list()) return static_cast<SeqObj*>(u_.obj)->items;
  throw TypeError("'" + type_name() + "' object does not support item assignment");
}
const Value& Value::operator[](size_t i) const {
  const auto& it = items();
  if (i >= it.size()) throw IndexError(type_name() + " index out of range");
  return it[i];
}
void Value::append(Value v) { mutable_items().push_back(std::move(v)); }


namespace {

// Key equality for lookups: a shared text object is equal to itself without comparing bytes.
bool same_key(const Value& a, const Value& b) {
  if (a.is_str() && b.is_str()) return a.is(b) || a.as_str() == b.as_str();
  return a == b;
}

// Slot of a hash in a table of 2^bits slots (Fibonacci hashing spreads runs of small ints).
size_t home_slot(size_t hash, size_t mask) {
  // mask must be a power of two less one. The shift brings down the high half of the product,
  // which depends on more bits of the hash than the low half. With mask 15 the hashes 1, 2 and 3
  // land in slots 9, 2 and 12.
  return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

// The base starts anew because the copy has holders of its own. The index can be copied as it is:
// its slots hold positions in entries, not addresses.
DictObj::DictObj(const DictObj& other)
    : detail::Counted(), entries(other.entries), index(other.index ? std::make_unique<Index>(*other.index) : nullptr) {}

DictObj& DictObj::operator=(const DictObj& other) {
  if (this != &other) {
    entries = other.entries;
    index = other.index ? std::make_unique<Index>(*other.index) : nullptr;
  }
  return *this;
}

size_t DictObj::scan(const Value& key) const {
  if (key.kind_ == Value::Kind::Str) {
    // Texts by object first, then by length and bytes: the keys of a tree node are shared texts.
    const std::string& ks = key.as_str();
    for (size_t i = 0; i < entries.size(); ++i) {
      const Value& e = entries[i].first;
      if (e.kind_ != Value::Kind::Str) continue;
      if (e.u_.obj == key.u_.obj) return i;
      const std::string& es = e.as_str();
      if (es.size() == ks.size() && std::memcmp(es.data(), ks.data(), ks.size()) == 0) return i;
    }
    return kNoEntry;
  }
  for (size_t i = 0; i < entries.size(); ++i)
    if (same_key(entries[i].first, key)) return i;
  return kNoEntry;
}

// hash is unused without an index. With one, a slot holds an entry's position plus one, and 0 ends
// the search. The walk ends because the table is at most half full, so an empty slot exists.
size_t DictObj::lookup(const Value& key, size_t hash) const {
  if (!index) return scan(key);
  const std::vector<size_t>& hashes = index->hashes;
  const std::vector<uint32_t>& slots = index->slots;
  const size_t mask = slots.size() - 1;
  for (size_t s = home_slot(hash, mask);; s = (s + 1) & mask) {
    const uint32_t e = slots[s];
    if (e == 0) return kNoEntry;
    if (hashes[e - 1] == hash && same_key(entries[e - 1].first, key)) return e - 1;
  }
}

// capacity must be a power of two and larger than the number of entries. Works from the stored
// hashes alone, so no key is hashed or compared; the entries are taken to be distinct.
void DictObj::rebuild_slots(size_t capacity) {
  std::vector<uint32_t>& slots = index->slots;
  const std::vector<size_t>& hashes = index->hashes;
  slots.assign(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t i = 0; i < hashes.size(); ++i) {
    size_t s = home_slot(hashes[i], mask);
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<uint32_t>(i + 1);
  }
}

void DictObj::build_index(size_t capacity) {
  index = std::make_unique<Index>();
  index->hashes.reserve(std::max(entries.capacity(), entries.size()));
  for (const auto& e : entries) index->hashes.push_back(e.first.hash());
  rebuild_slots(capacity);
}

// A table at most half full.
static size_t table_capacity(size_t n) {
  // Powers of two, as the masks need: 8 entries fit 16 slots, 9 need 18 and get 32.
  size_t cap = 16;
  while (cap < 2 * n) cap *= 2;
  return cap;
}

// The key must be absent, as set has checked; a duplicate would be stored twice. hash matters only
// when an index exists, and must then be the key's own.
void DictObj::add(Value key, Value value, size_t hash) {
  entries.emplace_back(std::move(key), std::move(value));
  const size_t n = entries.size();
  if (!index) {
    if (n > kScanLimit) build_index(table_capacity(n));
    return;
  }
  index->hashes.push_back(hash);
  std::vector<uint32_t>& slots = index->slots;
  // rebuild_slots places the new entry too, since its hash is already in the list, hence the
  // return. A table of 16 is replaced by one of 32 at the ninth entry.
  if (2 * n > slots.size()) {
    rebuild_slots(table_capacity(n));
    return;
  }
  const size_t mask = slots.size() - 1;
  size_t s = home_slot(hash, mask);
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = static_cast<uint32_t>(n);
}

// Takes the entries as given: keys must be distinct and, beyond kScanLimit, hashes must hold each
// key's Value::hash in the same order. Neither is checked.
Value Value::dict_of(std::vector<std::pair<Value, Value>> entries, std::vector<size_t> hashes) {
  Value v = dict();
  DictObj& d = v.dict_obj();
  const size_t n = entries.size();
  d.entries = std::move(entries);
  if (n > DictObj::kScanLimit) {
    d.index = std::make_unique<DictObj::Index>();
    d.index->hashes = std::move(hashes);
    d.rebuild_slots(table_capacity(n));
  }
  return v;
}

// n is the total to make room for, not an addition. Above kScanLimit the index is built at once,
// even for an empty dict, so that adding up to n entries does not rebuild the slots on the way.
void DictObj::reserve(size_t n) {
  entries.reserve(n);
  if (n <= kScanLimit) return;
  if (!index) {
    build_index(table_capacity(n));
  } else {
    index->hashes.reserve(n);
    if (table_capacity(n) > index->slots.size()) rebuild_slots(table_capacity(n));
  }
}

// A small dict is searched for a text or number key by equality alone, which costs less than
// hashing the key (equal keys have equal hashes, so the answer is the same); containers are
// hashed, so that an unhashable one still raises.
size_t DictObj::position(const Value& key) const {
  if (index || key.is_sequence() || key.is_dict()) return lookup(key, key.hash());
  if (key.kind_ == Value::Kind::Str) return scan(key);
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].first == key) return i;
  return kNoEntry;
}

// The pointer leads into the entries vector: adding or erasing an entry may leave it dangling.
const Value* Value::find(const Value& key) const {
  const DictObj& d = dict_obj();
  const size_t i = d.position(key);
  return i == DictObj::kNoEntry ? nullptr : &d.entries[i].second;
}
Value* Value::find(const Value& key) {
  DictObj& d = dict_obj();
  const size_t i = d.position(key);
  return i == DictObj::kNoEntry ? nullptr : &d.entries[i].second;
}
Value Value::get(const Value& key, const Value& def) const {
  if (!is_dict()) return def;
  const Value* v = find(key);
  return v ? *v : def;
}
const Value& Value::at(const Value& key) const {
  const Value* v = find(key);
  if (!v) throw KeyError(key.repr());
  return *v;
}
Value& Value::at(const Value& key) {
  Value* v = find(key);
  if (!v) throw KeyError(key.repr());
  return *v;
}
bool Value::contains(const Value& key) const {
  switch (kind()) {
    case Kind::Dict: return find(key) != nullptr;
    case Kind::List:
    case Kind::Tuple:
      for (const auto& e : items())
        if (e == key) return true;
      return false;
    case Kind::Str:
      if (!key.is_str()) throw TypeError("'in <string>' requires string as left operand, not " + key.type_name());
      // A search by bytes is enough: in valid UTF-8 no character's encoding starts inside
      // another's. The empty text is found in each string.
      return as_str().find(key.as_str()) != std::string::npos;
    default: throw TypeError("argument of type '" + type_name() + "' is not iterable");
  }
}
void Value::set(const Value& key, Value v) {
  DictObj& d = dict_obj();
  // Unhashable keys raise before anything changes; a small dict needs no other hash.
  const bool hashed = d.index || key.is_sequence() || key.is_dict();
  const size_t h = hashed ? key.hash() : 0;
  const size_t i = d.index ? d.lookup(key, h) : d.scan(key);
  if (i != DictObj::kNoEntry) {
    d.entries[i].second = std::move(v);
    return;
  }
  d.add(key, std::move(v), h);
}
void Value::reserve(size_t n) {
  if (is_list()) return mutable_items().reserve(n);
  dict_obj().reserve(n);
}
bool Value::erase(const Value& key) {
  DictObj& d = dict_obj();
  const size_t pos = d.lookup(key, key.hash());
  if (pos == DictObj::kNoEntry) return false;
  d.entries.erase(d.entries.begin() + static_cast<std::ptrdiff_t>(pos));
  // Entries behind pos have moved down by one, which keeps the order but makes their slot numbers
  // wrong. So the matching hash goes too and the slots are filled afresh at the same size; this
  // costs time in proportion to the dict.
  if (d.index) {
    d.index->hashes.erase(d.index->hashes.begin() + static_cast<std::ptrdiff_t>(pos));
    d.rebuild_slots(d.index->slots.size());
  }
  return true;
}
Value Value::setdefault(const Value& key, Value def) {
  if (const Value* v = find(key)) return *v;
  set(key, def);
  return def;
}
std::vector<Value> Value::keys() const {
  std::vector<Value> out;
  const DictObj& d = dict_obj();
  out.reserve(d.entries.size());
  for (const auto& e : d.entries) out.push_back(e.first);
  return out;
}
const std::vector<std::pair<Value, Value>>& Value::entries() const { return dict_obj().entries; }

// One level deep: nested containers are not passed through copy themselves. A dict's index comes
// along, so no key is hashed again. Kinds other than list and dict come back as they are.
Value Value::copy() const {
  if (is_list()) return list_of(items());
  if (is_dict()) {
    Value out = dict();
    out.dict_obj() = dict_obj();
    return out;
  }
  return *this;
}

// Identity for two values of the same kind, which the caller must have established: None answers
// true without a look at other.
bool Value::is_scalar(const Value& other) const {
  switch (kind()) {
    case Kind::None: return true;
    case Kind::Bool: return as_bool() == other.as_bool();
    case Kind::Int: return as_int() == other.as_int();
    case Kind::Float: {
      double a = as_float(), b = other.as_float();
      // Comparing bits makes a nan identical to itself and keeps 0.0 apart from -0.0, both unlike
      // ==.
      return std::memcmp(&a, &b, sizeof a) == 0;
    }
    case Kind::Str:
    case Kind::List:
    case Kind::Tuple:
    case Kind::Dict: return u_.obj == other.u_.obj;
  }
  return false;
}

bool operator==(const Value& a, const Value& b) {
  // Numbers come first, since True, 1 and 1.0 are equal across kinds. Beyond them differing kinds
  // are unequal, so a list never equals a tuple.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::None: return true;
    case Value::Kind::Str: return a.as_str() == b.as_str();
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      if (a.is(b)) return true;
      const auto& x = a.items();
      const auto& y = b.items();
      if (x.size() != y.size()) return false;
      // Identity is tried before equality, as in Python, so a list holding nan can equal a copy of
      // itself.
      for (size_t i = 0; i < x.size(); ++i)
        if (!(x[i].is(y[i]) || x[i] == y[i])) return false;
      return true;
    }
    case Value::Kind::Dict: {
      if (a.is(b)) return true;
      const auto& x = a.entries();
      if (x.size() != b.entries().size()) return false;
      for (const auto& [k, v] : x) {
        const Value* w = b.find(k);
        if (!w || !(v.is(*w) || v == *w)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Must give equal values equal hashes, or lookup would miss keys: True goes through as_int and so
// meets 1.
size_t Value::hash() const {
  switch (kind()) {
    case Kind::None: return 0x9e3779b9u;
    case Kind::Bool:
    case Kind::Int: return std::hash<int64_t>()(as_int());
    case Kind::Float: return hash_number(as_float());
    case Kind::Str: return std::hash<std::string>()(as_str());
    case Kind::Tuple: {
      size_t h = 0x345678u;
      // Mixing after each item makes the order count. An unhashable item raises from its own hash,
      // so a tuple holding a list is unhashable too.
      for (const auto& e : items()) h = (h ^ e.hash()) * 1000003u + 0x9e3779b97f4a7c15ull;
      return h;
    }
    case Kind::List: throw TypeError("unhashable type: 'list'");
    case Kind::Dict: throw TypeError("unhashable type: 'dict'");
  }
  return 0;
}

std::string Value::type_name() const {
  switch (kind()) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
  }
  return "object";
}

namespace {
// Containers being printed, so that a container inside itself shows as [...], {...} or (...).
using ReprStack = std::vector<const void*>;
// script: the text of generated source, where inf and nan are no names and a container inside
// itself has no literal.
void repr_into(const Value& v, std::string& out, ReprStack& active, bool script);

void repr_seq(const std::vector<Value>& items, std::string& out, ReprStack& active, bool script) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    repr_into(items[i], out, active, script);
  }
}

// active holds the containers now open, not all those seen, so a list that occurs twice side by
// side is printed in full. On true the caller must pop the entry when done.
bool enter(const void* id, ReprStack& active) {
  for (const void* p : active)
    if (p == id) return false;
  // Bounds the native recursion: 901 containers may be open at once and one more raises.
  if (active.size() > 900) throw RuntimeError("maximum recursion depth exceeded while getting the repr of an object");
  active.push_back(id);
  return true;
}

void repr_into(const Value& v, std::string& out, ReprStack& active, bool script) {
  switch (v.kind()) {
    case Value::Kind::None: out += "None"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::Float: out += script ? script_float(v.as_float()) : float_repr(v.as_float()); return;
    case Value::Kind::Str: out += str_repr(v.as_str()); return;
    case Value::Kind::List:
      if (!enter(&v.items(), active)) {
        if (script) throw ValueError("A container that holds itself has no literal form");
        out += "[...]";
        return;
      }
      out += '[';
      repr_seq(v.items(), out, active, script);
      out += ']';
      active.pop_back();
      return;
    case Value::Kind::Tuple:
      if (!enter(&v.items(), active)) {
        if (script) throw ValueError("A container that holds itself has no literal form");
        out += "(...)";
        return;
      }
      out += '(';
      repr_seq(v.items(), out, active, script);
      // Without the comma, (1) would read as a number in brackets.
      if (v.items().size() == 1) out += ',';
      out += ')';
      active.pop_back();
      return;
    case Value::Kind::Dict: {
      if (!enter(&v.entries(), active)) {
        if (script) throw ValueError("A container that holds itself has no literal form");
        out += "{...}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, val] : v.entries()) {
        if (!first) out += ", ";
        first = false;
        repr_into(k, out, active, script);
        out += ": ";
        repr_into(val, out, active, script);
      }
      out += '}';
      active.pop_back();
      return;
    }
  }
}
}  // namespace

std::string Value::repr() const {
  std::string out;
  ReprStack active;
  repr_into(*this, out, active, false);
  return out;
}

// Unlike repr, raises ValueError on a container inside itself: Python would read [...] as a list
// holding Ellipsis.
std::string script_repr(const Value& v) {
  std::string out;
  ReprStack active;
  repr_into(v, out, active, true);
  return out;
}

// Stricter than Python: ASCII only, no leading double underscore, and match and case are refused
// though Python allows them as names. So _x1 passes, 1x and __init__ do not.
bool is_python_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; };
  if (!alpha(name[0])) return false;
  for (char ch : name)
    if (!alpha(ch) && !(ch >= '0' && ch <= '9')) return false;
  if (name.starts_with("__")) return false;
  static const std::unordered_set<std::string_view> keywords = {
      "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
      "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda",
      "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield", "match", "case"};
  return keywords.count(name) == 0;
}

// The reserved words are legal names, but binding one would hide the builtin from the code that
// follows: lists passes, list does not.
bool is_bindable_python_name(std::string_view name) {
  static const std::unordered_set<std::string_view> reserved = {
      "type", "abs", "all", "any", "bool", "dict", "enumerate", "float", "int", "isinstance", "len", "list", "max",
      "min", "print", "range", "round", "set", "sorted", "str", "sum", "tuple", "zip", "Exception",
      "AttributeError", "KeyError", "ValueError", "TypeError"};
  return is_python_identifier(name) && reserved.count(name) == 0;
}

std::string script_float(double d) {
  std::string out;
  append_script_float(out, d);
  return out;
}
// Text comes back bare at the top level; inside a container it is still quoted, as repr does the
// rest.
std::string Value::str() const {
  if (is_str()) return as_str();
  return repr();
}

void PrintTo(const Value& v, std::ostream* os) { *os << v.repr(); }

}  // namespace tessel
