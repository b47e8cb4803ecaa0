// A dynamic value with Python's semantics: the one type for model trees,
// data dictionaries, results, settings and tool arguments.
#ifndef TESSEL_PYVALUE_PYVALUE_H
#define TESSEL_PYVALUE_PYVALUE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tessel/pyvalue/errors.h"

namespace tessel {

class Value;
struct DictObj;

struct ValueHash {
  size_t operator()(const Value& v) const;
};
struct ValueKeyEq {
  bool operator()(const Value& a, const Value& b) const;
};

namespace detail {
// The reference count that texts, lists, tuples and dicts begin with; a Value holding one of
// them is a kind tag and a pointer (16 bytes): model trees hold millions of Values.
struct Counted {
  Counted() = default;
  Counted(const Counted&) {}  // a copy is a new object: its own count
  Counted& operator=(const Counted&) { return *this; }
  mutable std::atomic<uint64_t> refs{1};
};
// Texts are never mutated after construction.
struct TextObj : Counted {
  explicit TextObj(std::string s) : text(std::move(s)) {}
  std::string text;
};
}  // namespace detail

// List and tuple storage. Tuples are never mutated after construction.
struct SeqObj final : detail::Counted {
  std::vector<Value> items;
  // From the thread's pool once pool_sequence_objects() was called, else from the heap.
  static void* operator new(size_t size);
  static void operator delete(void* p);
};

// From now on, for the rest of the process, lists and tuples take their objects from pools of
// each thread: a heap block of one costs half as much again, and a large data file holds
// millions of tuples. A pool never returns its memory; for a process that compiles once.
void pool_sequence_objects();

class Value {
 public:
  enum class Kind : uint8_t { None, Bool, Int, Float, Str, List, Tuple, Dict };

  Value() : kind_(Kind::None) { u_.i = 0; }
  Value(std::nullptr_t) : Value() {}
  Value(bool b) : kind_(Kind::Bool) {
    u_.i = 0;
    u_.b = b;
  }
  Value(int i) : kind_(Kind::Int) { u_.i = i; }
  Value(long i) : kind_(Kind::Int) { u_.i = i; }
  Value(long long i) : kind_(Kind::Int) { u_.i = i; }
  Value(unsigned i) : kind_(Kind::Int) { u_.i = i; }
  Value(double d) : kind_(Kind::Float) { u_.d = d; }
  Value(const char* s) : Value(shared_text(s)) {}
  Value(std::string s) : kind_(Kind::Str) { u_.obj = new detail::TextObj(std::move(s)); }
  Value(std::string_view s) : kind_(Kind::Str) { u_.obj = new detail::TextObj(std::string(s)); }
  // size_t and friends would be ambiguous; make callers say what they mean.
  Value(unsigned long) = delete;
  Value(unsigned long long) = delete;

  Value(const Value& o) : kind_(o.kind_), u_(o.u_) { retain(); }
  Value(Value&& o) noexcept : kind_(o.kind_), u_(o.u_) { o.kind_ = Kind::None; }
  Value& operator=(const Value& o) {
    // The source may live inside what this Value releases: read it first.
    const Kind k = o.kind_;
    const Payload p = o.u_;
    if (k >= Kind::Str) p.obj->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    kind_ = k;
    u_ = p;
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      const Kind k = o.kind_;
      const Payload p = o.u_;
      o.kind_ = Kind::None;
      release();
      kind_ = k;
      u_ = p;
    }
    return *this;
  }
  ~Value() { release(); }

  // Constructors of the container kinds.
  static Value list(std::initializer_list<Value> items = {});
  static Value list_of(std::vector<Value> items);
  static Value tuple(std::initializer_list<Value> items = {});
  static Value tuple_of(std::vector<Value> items);
  // A tuple of a list's items sharing their storage, for a list that is never changed afterwards.
  static Value tuple_sharing(const Value& list);
  static Value dict();
  static Value dict(std::initializer_list<std::pair<Value, Value>> items);
  // A dict of entries whose keys are distinct, in their order, sized to them; hashes[i] is
  // entries[i].first.hash() (read only for a dict that keeps a table; may be empty otherwise).
  static Value dict_of(std::vector<std::pair<Value, Value>> entries, std::vector<size_t> hashes);
  static Value from_size(size_t n) { return Value(static_cast<int64_t>(n)); }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }  // not bool
  bool is_float() const { return kind() == Kind::Float; }
  // int, float or bool (Python's numbers.Number, as bool is an int)
  bool is_number() const { return is_int() || is_float() || is_bool(); }
  bool is_str() const { return kind() == Kind::Str; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_tuple() const { return kind() == Kind::Tuple; }
  bool is_dict() const { return kind() == Kind::Dict; }
  bool is_sequence() const { return is_list() || is_tuple(); }

  // Accessors; the wrong kind raises TypeError.
  bool as_bool() const;
  int64_t as_int() const;     // int or bool
  double as_float() const;    // int, float or bool
  const std::string& as_str() const;

  // Python truthiness.
  bool truthy() const;
  explicit operator bool() const = delete;  // say truthy() or is_none()

  // Sequence access (list or tuple).
  const std::vector<Value>& items() const;
  std::vector<Value>& mutable_items();  // list only
  size_t size() const;                  // len(): str (code points), list, tuple, dict
  const Value& operator[](size_t i) const;
  void append(Value v);  // list only

  // Dict access. Keys compare and hash as Python's (1 == 1.0 == True).
  Value get(const Value& key, const Value& def = Value()) const;  // None for a missing key
  const Value& at(const Value& key) const;                        // KeyError for a missing key
  Value& at(const Value& key);
  const Value* find(const Value& key) const;  // nullptr when missing
  Value* find(const Value& key);
  bool contains(const Value& key) const;  // dict key, or list/tuple element, or substring
  void set(const Value& key, Value v);    // d[key] = v (keeps the first key object, Python-like)
  void reserve(size_t n);                 // list or dict: room for n items without regrowing
  bool erase(const Value& key);           // del d[key]; false when missing
  Value setdefault(const Value& key, Value def);
  std::vector<Value> keys() const;
  const std::vector<std::pair<Value, Value>>& entries() const;  // insertion order

  // Shallow copy of a list or dict (new container, same elements); other kinds return themselves.
  Value copy() const;
  // Identity (Python "is"): same container for list/dict/tuple/str; equal for None/bool; equal value otherwise.
  bool is(const Value& other) const {
    // Inline for the common case, one text against another (a key against the last one seen).
    if (kind_ != other.kind_) return false;
    if (kind_ >= Kind::Str) return u_.obj == other.u_.obj;
    return is_scalar(other);
  }

  // Python == (numbers across kinds; containers elementwise; str never equals a number).
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }
  // Python's hash; raises TypeError "unhashable type: 'list'" for list and dict.
  size_t hash() const;

  std::string repr() const;
  std::string str() const;
  // Python's type name: "NoneType", "bool", "int", "float", "str", "list", "tuple", "dict".
  std::string type_name() const;
  // "<class 'int'>"
  std::string class_text() const { return "<class '" + type_name() + "'>"; }

 private:
  friend struct DictObj;
  union Payload {
    bool b;
    int64_t i;
    double d;
    detail::Counted* obj;  // texts, lists, tuples and dicts
  };
  Kind kind_;
  Payload u_;
  void retain() const {
    if (kind_ >= Kind::Str) u_.obj->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (kind_ >= Kind::Str && u_.obj->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(kind_, u_.obj);
  }
  static void destroy(Kind kind, detail::Counted* obj);
  const DictObj& dict_obj() const;
  DictObj& dict_obj();
  // The text of a C string; texts a thread makes again and again (keys such as "type") share
  // one object instead of a new allocation each time.
  static Value shared_text(const char* s);
  [[noreturn]] void wrong_kind(const char* wanted) const;
  bool is_scalar(const Value& other) const;  // is() for two values of one kind below Str
  [[noreturn]] void wrong_number(bool whole) const;
  size_t size_slow() const;  // len() of what is no list or tuple
};

// Insertion-ordered dict. A small dict is searched by key equality alone (equal keys hash
// alike, so the answer is a hash table's) and stores no hashes: model trees are millions of
// dicts of a few keys. A larger one keeps each key's hash and an open-addressing table of entry
// positions. Erasure keeps order.
struct DictObj : detail::Counted {
  static constexpr size_t kNoEntry = static_cast<size_t>(-1);
  static constexpr size_t kScanLimit = 8;  // up to this many entries, no table

  struct Index {
    std::vector<size_t> hashes;   // hashes[i]: hash of entries[i].first
    std::vector<uint32_t> slots;  // entry position + 1, 0 for a free slot
  };
  std::vector<std::pair<Value, Value>> entries;
  std::unique_ptr<Index> index;  // null while the dict has never held more than kScanLimit entries

  DictObj() = default;
  DictObj(const DictObj& other);
  DictObj& operator=(const DictObj& other);

  size_t scan(const Value& key) const;                 // position of key by equality, or kNoEntry
  size_t lookup(const Value& key, size_t hash) const;  // position of key, or kNoEntry
  size_t position(const Value& key) const;             // the same, hashing only where it pays
  void add(Value key, Value value, size_t hash);       // key must be missing; hash read only with a table
  void reserve(size_t n);
  void build_index(size_t capacity);  // hashes every key
  void rebuild_slots(size_t capacity);
};

// The accessors that every walk over a tree calls, inline; the wrong kind raises TypeError.
inline const std::string& Value::as_str() const {
  if (kind_ == Kind::Str) return static_cast<const detail::TextObj*>(u_.obj)->text;
  wrong_kind("str");
}
inline const std::vector<Value>& Value::items() const {
  if (kind_ == Kind::List || kind_ == Kind::Tuple) return static_cast<const SeqObj*>(u_.obj)->items;
  wrong_kind("sequence");
}
inline int64_t Value::as_int() const {
  if (kind_ == Kind::Int) return u_.i;
  if (kind_ == Kind::Bool) return u_.b ? 1 : 0;
  wrong_number(true);
}
inline double Value::as_float() const {
  if (kind_ == Kind::Float) return u_.d;
  if (kind_ == Kind::Int) return static_cast<double>(u_.i);
  if (kind_ == Kind::Bool) return u_.b ? 1.0 : 0.0;
  wrong_number(false);
}
inline size_t Value::size() const {
  if (kind_ == Kind::List || kind_ == Kind::Tuple) return static_cast<const SeqObj*>(u_.obj)->items.size();
  return size_slow();
}
inline const DictObj& Value::dict_obj() const {
  if (kind_ == Kind::Dict) return *static_cast<const DictObj*>(u_.obj);
  wrong_kind("mapping");
}
inline DictObj& Value::dict_obj() {
  if (kind_ == Kind::Dict) return *static_cast<DictObj*>(u_.obj);
  wrong_kind("mapping");
}

// Test frameworks print a Value as its repr (GoogleTest finds this by argument lookup).
void PrintTo(const Value& v, std::ostream* os);

// Python's printed forms.
std::string float_repr(double d);               // repr(float): shortest round trip, 1e-05, 1e+16, inf, nan
void append_float_repr(std::string& out, double d);  // the same text appended to out
// The same text written at out (at most kFloatReprMax bytes); returns its end.
inline constexpr size_t kFloatReprMax = 32;
char* format_float_repr(char* out, double d);
std::string str_repr(std::string_view utf8);    // repr(str) with Python's quote choice and escapes
// The literal of a value in generated Python source: repr, except that infinite and NaN floats are
// written float('inf'), float('-inf') and float('nan') (bare inf and nan are no names) and that a
// container holding itself raises ValueError.
std::string script_repr(const Value& v);
std::string script_float(double d);
void append_script_float(std::string& out, double d);  // the same text appended to out
char* format_script_float(char* out, double d);  // written at out, as format_float_repr
// An ASCII identifier that is not a keyword (soft keywords included) and not a dunder name.
bool is_python_identifier(std::string_view name);
// An ASCII identifier that generated source may bind: not a keyword (soft keywords included), not a
// builtin name that such source calls, not a dunder name.
bool is_bindable_python_name(std::string_view name);

// Python int()/float() of text: blanks around, a sign, single underscores between digits, ".5",
// "1e3", inf/infinity/nan in any case; no hex, ASCII digits only. py_* raise ValueError with
// Python's message on bad text; try_* return nullopt instead. An int literal that does not fit
// in 64 bits raises OverflowError from both (Python would give a big int).
int64_t py_int(std::string_view text);
double py_float(std::string_view text);
std::optional<int64_t> try_py_int(std::string_view text);
std::optional<double> try_py_float(std::string_view text);

// Code points of a UTF-8 text (len() of a str). Invalid bytes count one each.
// Byte length of the character at s[i] when Python's str.isspace() holds for it, else 0.
size_t py_space_at(std::string_view s, size_t i);
// str.rstrip() and str.strip() without arguments: every str.isspace() character goes.
std::string_view py_rstrip(std::string_view s);
std::string_view py_strip(std::string_view s);
size_t utf8_length(std::string_view s);
// Decode UTF-8 to code points; invalid bytes throw ValueError.
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(char32_t cp);
bool utf8_valid(std::string_view s);

namespace json {

struct DumpOptions {
  std::optional<int> indent;  // None: compact one-line form with ", " and ": "
  bool sort_keys = false;
  bool ensure_ascii = true;
  bool default_str = false;  // default=str for values JSON cannot hold
  bool allow_nan = true;
  // Not Python's: NaN and the infinities written as null, so that the text is strict JSON.
  bool non_finite_as_null = false;
};

// Python's json.dumps. sort_keys compares keys as Python's sort does (mixed str/int keys raise
// TypeError "'<' not supported between instances of ..."); cycles raise ValueError.
std::string dumps(const Value& v, const DumpOptions& opts = {});
// Python's json.loads: NaN, Infinity and -Infinity accepted; raises ValueError with Python's
// "Expecting value: line 1 column 1 (char 0)" messages on bad text. Departures: an integer beyond
// 64 bits raises ValueError "Integer out of 64-bit range: ..."; a lone \uD800-\uDFFF escape
// becomes U+FFFD; nesting deeper than 2000 raises RuntimeError.
Value loads(std::string_view text);

// Whether JSON text opens more than `limit` arrays and objects inside one another (brackets in
// strings do not count). Readers that recurse check this first: deep text would overflow the stack.
bool nests_deeper(std::string_view text, size_t limit = 2000);

}  // namespace json

}  // namespace tessel

template <>
struct std::hash<tessel::Value> {
  size_t operator()(const tessel::Value& v) const { return v.hash(); }
};

#endif
