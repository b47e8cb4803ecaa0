// Python's json.dumps and json.loads, including their error messages.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessel/pyvalue/decimal_text.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/pyvalue/threads.h"

namespace tessel::json {

namespace {

// ---------------------------------------------------------------- dumps

constexpr int kMaxDepth = 2000;

// The arguments stand in the order of the failed a < b, which fixes the order of the two type
// names in the message.
[[noreturn]] void not_supported(const Value& a, const Value& b) {
  throw TypeError("'<' not supported between instances of '" + a.type_name() + "' and '" + b.type_name() + "'");
}

bool py_eq(const Value& a, const Value& b) { return a == b; }

// Python's a < b for the kinds that can be dict keys.
bool py_lt(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) {
      if (a.is_float() && b.is_float()) return a.as_float() < b.as_float();
      // int against float: exact, as Python compares them.
      const Value& iv = a.is_float() ? b : a;
      double f = a.is_float() ? a.as_float() : b.as_float();
      int64_t i = iv.as_int();
      // NaN is neither less nor greater than an int. Leaving here also keeps it from the cast to
      // int64_t below, which would be undefined.
      if (std::isnan(f)) return false;
      bool int_less;  // i < f
      bool equal = false;
      // At 2^63 and above the float exceeds every int64_t, and below -2^63 it is under every one.
      // These tests come first because casting such a double is undefined; -2^63 itself fits and
      // takes the last branch.
      if (f >= 9223372036854775808.0) {
        int_less = true;
      } else if (f < -9223372036854775808.0) {
        int_less = false;
      } else {
        // Comparing with the floor avoids rounding the int to a double. For i = 3 and f = 3.5 the
        // floor equals i, and 3 < 3.5 makes int_less true; for i = -3 and f = -3.5 the floor is
        // -4, so it is false.
        double fl = std::floor(f);
        int64_t fi = static_cast<int64_t>(fl);
        if (i < fi) {
          int_less = true;
        } else if (i > fi) {
          int_less = false;
        } else {
          int_less = fl < f;
          equal = fl == f;
        }
      }
      if (equal) return false;
      // int_less answers i < f. With the float on the left the question is f < i, which is its
      // opposite once equality is ruled out.
      return a.is_float() ? !int_less : int_less;
    }
    return a.as_int() < b.as_int();
  }
  if (a.is_str() && b.is_str()) return a.as_str() < b.as_str();
  if (a.is_tuple() && b.is_tuple()) {
    const auto& x = a.items();
    const auto& y = b.items();
    // The first unequal pair decides; if there is none, the shorter sequence is less, so (1, 2)
    // comes before (1, 2, 0).
    size_t i = 0;
    for (; i < x.size() && i < y.size(); ++i)
      if (!py_eq(x[i], y[i])) break;
    if (i >= x.size() || i >= y.size()) return x.size() < y.size();
    return py_lt(x[i], y[i]);
  }
  if (a.is_list() && b.is_list()) {
    const auto& x = a.items();
    const auto& y = b.items();
    size_t i = 0;
    for (; i < x.size() && i < y.size(); ++i)
      if (!py_eq(x[i], y[i])) break;
    if (i >= x.size() || i >= y.size()) return x.size() < y.size();
    return py_lt(x[i], y[i]);
  }
  not_supported(a, b);
}

using Item = const std::pair<Value, Value>*;

// (key, value) < (key, value) as sorted(d.items()) compares them.
bool item_lt(Item a, Item b) {
  // Equality is tried first and order only at the first difference, as for Python tuples. Keys of
  // unlike types therefore reach py_lt and raise its TypeError.
  if (!py_eq(a->first, b->first)) return py_lt(a->first, b->first);
  return py_lt(a->second, b->second);
}

// The comparisons of CPython's list.sort in the order it makes them (natural runs extended by
// binary insertion to minrun), so that a failing comparison names the same two types.
void binarysort(std::vector<Item>& v, size_t lo, size_t hi, size_t start) {
  // The range [lo, start) must already be sorted; when it is empty, the first item alone counts as
  // sorted.
  if (lo == start) ++start;
  for (; start < hi; ++start) {
    size_t l = lo, r = start;
    Item pivot = v[r];
    // Finds the first place whose item is greater than the pivot. An equal item sends the search
    // to the right, so the pivot lands after its equals and the sort stays stable.
    do {
      size_t p = l + ((r - l) >> 1);
      if (item_lt(pivot, v[p]))
        r = p;
      else
        l = p + 1;
    } while (l < r);
    for (size_t p = start; p > l; --p) v[p] = v[p - 1];
    v[l] = pivot;
  }
}

// Returns the length of the run at lo, which must be below hi. A descending run has to fall
// strictly, because python_sort reverses it and reversing equal items would break stability: 3, 2,
// 2 gives a run of two.
size_t count_run(const std::vector<Item>& v, size_t lo, size_t hi, bool& descending) {
  descending = false;
  if (lo + 1 == hi) return 1;
  size_t n = 2;
  size_t i = lo + 1;
  if (item_lt(v[i], v[i - 1])) {
    descending = true;
    for (++i; i < hi; ++i, ++n)
      if (!item_lt(v[i], v[i - 1])) break;
  } else {
    for (++i; i < hi; ++i, ++n)
      if (item_lt(v[i], v[i - 1])) break;
  }
  return n;
}

// Keeps the top six bits of n and adds one if a dropped bit was set: 200 gives 50 and 201 gives
// 51. Below 64 it returns n itself, so a short vector is sorted by binary insertion as a single
// run.
size_t compute_minrun(size_t n) {
  size_t r = 0;
  while (n >= 64) {
    r |= n & 1;
    n >>= 1;
  }
  return n + r;
}

void python_sort(std::vector<Item>& v) {
  size_t n = v.size();
  if (n < 2) return;
  size_t minrun = compute_minrun(n);
  std::vector<std::pair<size_t, size_t>> runs;
  size_t lo = 0;
  while (lo < n) {
    bool desc;
    size_t len = count_run(v, lo, n, desc);
    if (desc) std::reverse(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(lo + len));
    if (len < minrun) {
      // A short run is stretched to minrun, or to the end of the vector when fewer items remain.
      // binarysort starts at lo + len because the items before that are in order already.
      size_t force = n - lo <= minrun ? n - lo : minrun;
      binarysort(v, lo, lo + force, lo + len);
      len = force;
    }
    runs.emplace_back(lo, len);
    lo += len;
  }
  // Stable merges of neighbouring runs until one is left.
  std::vector<Item> buf;
  while (runs.size() > 1) {
    std::vector<std::pair<size_t, size_t>> next;
    for (size_t k = 0; k + 1 < runs.size(); k += 2) {
      size_t a = runs[k].first, na = runs[k].second, nb = runs[k + 1].second;
      size_t b = a + na;
      // Only the left run is copied out. The write position cannot pass j while buf still has
      // items, and right-hand items left over at the end are already in place.
      buf.assign(v.begin() + static_cast<std::ptrdiff_t>(a), v.begin() + static_cast<std::ptrdiff_t>(b));
      size_t i = 0, j = b, out = a, end = b + nb;
      while (i < buf.size() && j < end) {
        // The right item goes first only when it is strictly less, so ties keep the left one in
        // front.
        if (item_lt(v[j], buf[i]))
          v[out++] = v[j++];
        else
          v[out++] = buf[i++];
      }
      while (i < buf.size()) v[out++] = buf[i++];
      next.emplace_back(a, na + nb);
    }
    // With an odd number of runs the last one has no partner and goes into the next round as it
    // is.
    if (runs.size() % 2) next.push_back(runs.back());
    runs.swap(next);
  }
}

// A text key by its sixteen bytes past the prefix that every key of its dict shares, big-endian,
// zeros past its end; keys alike in them are ordered by their whole texts.
struct Keyed {
  uint64_t head[2];
  Item item;
};

// Zero padding makes a key that ends early look the same as one that goes on with NUL bytes, so
// equal heads do not prove equal keys and the whole texts decide.
bool keyed_less(const Keyed& a, const Keyed& b) {
  if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
  if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
  return a.item->first.as_str() < b.item->first.as_str();
}

// Byte 0 is the first text byte after the shared prefix. For b = 9 this shifts head[1] right by 48
// bits and keeps the lowest eight.
unsigned keyed_byte(const Keyed& k, size_t b) { return (k.head[b / 8] >> (8 * (7 - b % 8))) & 0xFFu; }

// Most significant byte first: into buckets by each byte of the heads in turn (scratch as large
// as the range); a small bucket, and keys alike in all sixteen bytes, by comparison.
void radix_sort(Keyed* a, Keyed* scratch, size_t n, size_t byte) {
  for (;; ++byte) {
    // At byte 16 both heads are used up, and only the comparison can still look at the rest of the
    // texts.
    if (n < 64 || byte == 16) {
      std::sort(a, a + n, keyed_less);
      return;
    }
    size_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[keyed_byte(a[i], byte)];
    if (count[keyed_byte(a[0], byte)] == n) continue;  // one bucket: the next byte decides
    size_t start[257];
    start[0] = 0;
    for (size_t d = 0; d < 256; ++d) start[d + 1] = start[d] + count[d];
    // From here count holds the next free slot of each bucket, while start keeps the bucket limits
    // for the recursion below.
    for (size_t d = 0; d < 256; ++d) count[d] = start[d];
    for (size_t i = 0; i < n; ++i) scratch[count[keyed_byte(a[i], byte)]++] = a[i];
    std::copy(scratch, scratch + n, a);
    // A bucket of one is already in order. The byte index rises with each call, so the recursion
    // is at most sixteen deep.
    for (size_t d = 0; d < 256; ++d)
      if (start[d + 1] - start[d] > 1) radix_sort(a + start[d], scratch + start[d], start[d + 1] - start[d], byte + 1);
    return;
  }
}

// Items whose keys are distinct texts, in byte order of the keys (code-point order, as Python
// sorts them): by radix on each key's sixteen bytes past the prefix that every key shares (a
// solution's million names share their variable's), rarely reaching the text itself.
void sort_text_keys(std::vector<Item>& order) {
  const size_t n = order.size();
  if (n < 2) return;
  const std::string_view first = order[0]->first.as_str();
  // Shrinks to the longest prefix common to the keys: "x1", "x12" and "x2" leave 1, so the heads
  // begin at the digits.
  size_t shared = first.size();
  for (Item e : order) {
    const std::string_view k = e->first.as_str();
    // Cutting to the length of k first keeps mismatch from reading past its end.
    shared = std::min(shared, k.size());
    shared = static_cast<size_t>(std::mismatch(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(shared),
                                               k.begin()).first - first.begin());
  }
  const auto keyed_of = [shared](Item e) {
    const std::string_view rest = std::string_view(e->first.as_str()).substr(shared);
    unsigned char bytes[16] = {};
    std::memcpy(bytes, rest.data(), std::min<size_t>(rest.size(), 16));
    Keyed k{{0, 0}, e};
    std::memcpy(k.head, bytes, 16);
    // The swap puts the first text byte in the highest place, so comparing the integers gives the
    // same order as comparing the bytes.
    if constexpr (std::endian::native == std::endian::little) {
      k.head[0] = __builtin_bswap64(k.head[0]);
      k.head[1] = __builtin_bswap64(k.head[1]);
    }
    return k;
  };
  const auto less = keyed_less;
  // A large dict (a solution's names) is sorted in parts on helper threads, then merged.
  const size_t parts = n < (size_t{1} << 16) ? 1 : usable_cores(8);
  // Part k covers bounds[k] up to but not including bounds[k + 1]. With n = 100000 and four parts
  // the bounds are 0, 25000, 50000, 75000 and 100000.
  std::vector<size_t> bounds;
  for (size_t k = 0; k <= parts; ++k) bounds.push_back(n * k / parts);
  // The arrays start uninitialised; sort_part fills its range of keyed before sorting it, and
  // other is written before it is read.
  std::unique_ptr<Keyed[]> keyed(new Keyed[n]), other(new Keyed[n]);
  // The parts use separate ranges of keyed and other and only read order, so the threads need no
  // lock.
  const auto sort_part = [&](size_t k) {
    for (size_t i = bounds[k]; i < bounds[k + 1]; ++i) keyed[i] = keyed_of(order[i]);
    radix_sort(keyed.get() + bounds[k], other.get() + bounds[k], bounds[k + 1] - bounds[k], 0);
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < parts; ++k) helpers.push_back(quiet_thread([&, k] { sort_part(k); }));
  sort_part(0);
  // The merges read what the helpers wrote, so each helper has to finish first.
  for (std::thread& t : helpers) t.join();
  // Neighbouring parts merged pairwise, each round's merges on threads of their own, down to two.
  while (bounds.size() > 3) {
    std::vector<size_t> next;
    std::vector<std::thread> merges;
    for (size_t k = 0; k + 1 < bounds.size(); k += 2) {
      next.push_back(bounds[k]);
      // A part without a partner is copied, because after the swap other's contents become the
      // whole array.
      if (k + 2 >= bounds.size()) {
        std::copy(keyed.get() + bounds[k], keyed.get() + n, other.get() + bounds[k]);
        break;
      }
      const size_t a = bounds[k], m = bounds[k + 1], b = bounds[k + 2];
      merges.push_back(quiet_thread([&, a, m, b] {
        std::merge(keyed.get() + a, keyed.get() + m, keyed.get() + m, keyed.get() + b, other.get() + a, less);
      }));
    }
    // Joined before the swap, as the threads hold keyed, other and bounds by reference.
    for (std::thread& t : merges) t.join();
    next.push_back(n);
    keyed.swap(other);
    bounds.swap(next);
  }
  // The last merge writes the items themselves.
  const size_t m = bounds.size() > 2 ? bounds[1] : n;
  // With a single part m equals n, so the right side is empty and the items are just copied out.
  // order may be overwritten now because keyed holds its own copies of the pointers.
  size_t i = 0, j = m, out = 0;
  while (i < m && j < n) order[out++] = less(keyed[j], keyed[i]) ? keyed[j++].item : keyed[i++].item;
  while (i < m) order[out++] = keyed[i++].item;
  while (j < n) order[out++] = keyed[j++].item;
}

// Writes four hex digits, so cp must be at most 0xFFFF; encode_string splits larger code points in
// two before it calls. The six characters and the terminator fit in buf.
void append_u4(std::string& out, unsigned cp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  out += buf;
}

// Bytes that stand for themselves whatever ensure_ascii says.
bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Appends s to out as a quoted JSON string. Each turn copies a run of plain bytes and then deals
// with one byte or code point that needs care.
void encode_string(std::string_view s, bool ensure_ascii, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of plain bytes in one append: keys and names are mostly nothing else.
    size_t j = i;
    while (j < s.size() && plain_byte(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u4(out, c);
      ++i;
      continue;
    }
    if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Without ensure_ascii, bytes from 0x7F up are copied one by one, so UTF-8 sequences come out
    // as they went in.
    if (!ensure_ascii) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == 0x7F) {
      append_u4(out, c);
      ++i;
      continue;
    }
    // Decode one code point; an invalid byte shows as its surrogate-escape form.
    char32_t cp = 0;
    size_t n = 0;
    // The leading bits give the length of the sequence. A stray continuation byte, or a byte from
    // 0xF8 up, leaves n at 0 and is treated as invalid.
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    }
    bool ok = n && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 80 decode to 0,
      // below the 0x80 that two bytes must reach.
      if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      // Only one byte is consumed, so decoding starts afresh at the next. The byte 0xFF is written
      // as the escape for 0xDCFF.
      append_u4(out, 0xDC00 + c);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // A code point past 0xFFFF needs two escapes: U+1F600 leaves v = 0xF600, which gives 0xD83D
      // and 0xDE00.
      char32_t v = cp - 0x10000;
      append_u4(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u4(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u4(out, static_cast<unsigned>(cp));
    }
    i += n;
  }
  out += '"';
}

// Walks a value recursively and appends its text to out; level is the nesting depth used for
// indentation. The options are held by reference and must outlive the encoder.
struct Encoder {
  const DumpOptions& opts;
  std::string out;
  std::vector<const void*> stack;  // containers being encoded, for the circular check
  std::string indent_unit;

  explicit Encoder(const DumpOptions& o) : opts(o) {
    // An indent of zero or less leaves the unit empty, but line breaks are still written because
    // they depend only on whether indent has a value.
    if (o.indent && *o.indent > 0) indent_unit.assign(static_cast<size_t>(*o.indent), ' ');
  }

  // A key is quoted text whatever it holds: only a value needs null for strict JSON.
  std::string float_text(double d, bool key = false) const {
    if (std::isnan(d) || std::isinf(d)) {
      // Tested before allow_nan, so with non_finite_as_null a value becomes null instead of
      // raising, while a non-finite key still raises when allow_nan is off.
      if (opts.non_finite_as_null && !key) return "null";
      if (!opts.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
      if (std::isnan(d)) return "NaN";
      return d > 0 ? "Infinity" : "-Infinity";
    }
    return float_repr(d);
  }
  void append_float(double d) {
    if (std::isfinite(d))
      append_float_repr(out, d);
    else
      out += float_text(d);
  }

  void newline(int level) {
    out += '\n';
    for (int k = 0; k < level; ++k) out += indent_unit;
  }

  // Looks only at containers that are still open, so one list may appear twice side by side, but
  // not inside itself. The depth limit also bounds this linear search.
  void enter(const void* id) {
    for (const void* p : stack)
      if (p == id) throw ValueError("Circular reference detected");
    if (stack.size() >= static_cast<size_t>(kMaxDepth))
      throw RuntimeError("maximum recursion depth exceeded while encoding a JSON object");
    stack.push_back(id);
  }

  void encode(const Value& v, int level) {
    switch (v.kind()) {
      case Value::Kind::None: out += "null"; return;
      case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
      case Value::Kind::Int: out += std::to_string(v.as_int()); return;
      case Value::Kind::Float: append_float(v.as_float()); return;
      case Value::Kind::Str: encode_string(v.as_str(), opts.ensure_ascii, out); return;
      case Value::Kind::List:
      case Value::Kind::Tuple: encode_seq(v, level); return;
      case Value::Kind::Dict: encode_dict(v, level); return;
    }
  }

  void encode_seq(const Value& v, int level) {
    const auto& items = v.items();
    if (items.empty()) {
      out += "[]";
      return;
    }
    // The address of items identifies the container on the stack. Empty sequences have returned
    // already, so each push here is matched by the pop at the end.
    enter(&items);
    out += '[';
    bool pretty = opts.indent.has_value();
    if (pretty) newline(level + 1);
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) {
        if (pretty) {
          out += ',';
          newline(level + 1);
        } else {
          out += ", ";
        }
      }
      encode(items[i], level + 1);
    }
    if (pretty) newline(level);
    out += ']';
    stack.pop_back();
  }

  void encode_dict(const Value& v, int level) {
    const auto& entries = v.entries();
    if (entries.empty()) {
      out += "{}";
      return;
    }
    enter(&entries);
    // Sorting works on pointers, so the dict is not changed, and without sort_keys the entries
    // keep their stored order.
    std::vector<Item> order;
    order.reserve(entries.size());
    for (const auto& e : entries) order.push_back(&e);
    if (opts.sort_keys) {
      // Text keys of one dict are distinct and always comparable: any sort gives Python's order.
      const bool all_text = std::all_of(order.begin(), order.end(), [](Item e) { return e->first.is_str(); });
      if (all_text)
        sort_text_keys(order);
      else
        python_sort(order);
    }
    out += '{';
    const bool pretty = opts.indent.has_value();
    if (pretty) newline(level + 1);
    const size_t parts = entries.size() < (size_t{1} << 16) ? 1 : usable_cores(8);
    // Relies on the kinds declared before List being plain values; a container kind placed ahead
    // of it would break this. Plain values never call enter, so the pieces can do without this
    // encoder's stack.
    const bool scalars = parts > 1 && std::all_of(order.begin(), order.end(), [](Item e) {
      return e->second.kind() < Value::Kind::List;
    });
    if (!scalars) {
      for (size_t i = 0; i < order.size(); ++i) encode_entry(order[i], level, i == 0);
    } else {
      // A large dict of plain values (a solution) is written in parts on helper threads; an
      // error is the one of the first entry that fails, as one pass would meet it.
      std::vector<Encoder> pieces(parts, Encoder(opts));
      std::vector<std::exception_ptr> errors(parts);
      // Each thread writes only its own piece and error slot. An exception that left a thread's
      // function would end the process, so it is kept and rethrown after the joins.
      const auto write = [&](size_t k) {
        try {
          // Only entry 0 counts as first, so each later piece begins with its separator and the
          // pieces can be joined with nothing between them.
          for (size_t i = order.size() * k / parts; i < order.size() * (k + 1) / parts; ++i)
            pieces[k].encode_entry(order[i], level, i == 0);
        } catch (...) {
          errors[k] = std::current_exception();
        }
      };
      std::vector<std::thread> helpers;
      for (size_t k = 1; k < parts; ++k) helpers.push_back(quiet_thread([&write, k] { write(k); }));
      write(0);
      for (std::thread& t : helpers) t.join();
      for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
      size_t size = out.size();
      for (const Encoder& piece : pieces) size += piece.out.size();
      // The extra room is for the closing line break, its indentation and the brace.
      out.reserve(size + 2 + static_cast<size_t>(level) * indent_unit.size());
      for (const Encoder& piece : pieces) out += piece.out;
    }
    if (pretty) newline(level);
    out += '}';
    stack.pop_back();
  }

  void encode_entry(Item e, int level, bool first) {
    const Value& key = e->first;
    std::string ktext;
    switch (key.kind()) {
      case Value::Kind::Str: break;
      case Value::Kind::Float: ktext = float_text(key.as_float(), true); break;
      case Value::Kind::Bool: ktext = key.as_bool() ? "true" : "false"; break;
      case Value::Kind::None: ktext = "null"; break;
      case Value::Kind::Int: ktext = std::to_string(key.as_int()); break;
      // A tuple can be a dict key but has no JSON form. This is raised when the entry is written,
      // so with sort_keys a failed comparison is reported first.
      default: throw TypeError("keys must be str, int, float, bool or None, not " + key.type_name());
    }
    if (!first) {
      if (opts.indent.has_value()) {
        out += ',';
        newline(level + 1);
      } else {
        out += ", ";
      }
    }
    encode_string(key.is_str() ? std::string_view(key.as_str()) : std::string_view(ktext), opts.ensure_ascii, out);
    out += ": ";
    encode(e->second, level + 1);
  }
};

// ---------------------------------------------------------------- loads

struct Decoder {
  // A view, so the text must outlive the decoder. The parsing methods take a byte index into it
  // and hand back the index after what they read through end.
  std::string_view s;
  int depth = 0;

  // Position in code points, as Python's messages count.
  size_t char_pos(size_t byte_pos) const {
    // Counts the bytes that do not continue a UTF-8 sequence, which is one per code point because
    // decode checks the text first.
    size_t n = 0;
    for (size_t i = 0; i < byte_pos && i < s.size(); ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    return n;
  }

  // Lines and columns count from 1. With the last line break at character 3, an error at character
  // 5 is in column 2.
  [[noreturn]] void fail(const std::string& msg, size_t pos) const {
    size_t line = 1;
    size_t last_nl = std::string_view::npos;
    for (size_t i = 0; i < pos && i < s.size(); ++i) {
      if (s[i] == '\n') {
        ++line;
        last_nl = i;
      }
    }
    size_t cpos = char_pos(pos);
    size_t col = last_nl == std::string_view::npos ? cpos + 1 : cpos - char_pos(last_nl);
    throw ValueError(msg + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
                     std::to_string(cpos) + ")");
  }

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  size_t skip_ws(size_t i) const {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at i; -1 when one is not a hex digit.
  long hex4(size_t i) const {
    // Reads four bytes without a bounds check; the caller makes sure that they are there.
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexval(s[i + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A string whose opening quote is at begin; end receives the index after the closing quote.
  std::string scan_string(size_t begin, size_t& end) const {
    std::string out;
    size_t len = s.size();
    size_t i = begin + 1;
    while (true) {
      // Takes everything up to the next quote or backslash in one append. Raw control characters
      // are refused where they stand, while a missing closing quote is reported at the opening
      // one.
      size_t j = i;
      while (j < len) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d == '"' || d == '\\') break;
        if (d <= 0x1F) fail("Invalid control character at", j);
        ++j;
      }
      out.append(s.substr(i, j - i));
      if (j >= len) fail("Unterminated string starting at", begin);
      if (s[j] == '"') {
        end = j + 1;
        return out;
      }
      size_t next = j + 1;
      if (next >= len) fail("Unterminated string starting at", begin);
      char c = s[next];
      if (c != 'u') {
        switch (c) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: fail("Invalid \\escape", j);
        }
        i = next + 1;
        continue;
      }
      size_t u = next;
      size_t stop = u + 5;  // index after the four digits
      // One more byte must follow the four digits, since the string still needs its closing quote;
      // stop therefore has to be a valid index.
      if (stop >= len) fail("Invalid \\uXXXX escape", u);
      long cp = hex4(u + 1);
      if (cp < 0) fail("Invalid \\uXXXX escape", u);
      // The second escape takes six bytes, and one more must follow. 0xD83D and 0xDE00 give
      // 0x10000 + 0xF400 + 0x200 = 0x1F600. If the second is not a low surrogate, stop stays put
      // and the next turn reads it by itself.
      if (cp >= 0xD800 && cp <= 0xDBFF && stop + 6 < len && s[stop] == '\\' && s[stop + 1] == 'u') {
        long lo = hex4(stop + 2);
        if (lo < 0) fail("Invalid \\uXXXX escape", stop + 1);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          stop += 6;
        }
      }
      // A lone surrogate has no UTF-8 form: it becomes U+FFFD.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      out += utf8_encode(static_cast<char32_t>(cp));
      i = stop;
    }
  }

  // Thrown when no value starts at pos. It unwinds through the open containers to decode, which
  // turns it into "Expecting value".
  struct StopIteration {
    size_t pos;
  };

  Value scan_number(size_t i, size_t& end) const {
    size_t start = i, len = s.size();
    auto digit = [&](size_t k) { return k < len && s[k] >= '0' && s[k] <= '9'; };
    if (i < len && s[i] == '-') {
      ++i;
      if (i >= len) throw StopIteration{start};
    }
    if (i < len && s[i] >= '1' && s[i] <= '9') {
      ++i;
      while (digit(i)) ++i;
    } else if (i < len && s[i] == '0') {
      // A leading zero ends the integer part: "01" reads as 0 and leaves the "1" for the caller to
      // reject.
      ++i;
    } else {
      throw StopIteration{start};
    }
    bool is_float = false;
    // The dot belongs to the number only when a digit follows, so "1." reads as 1 and leaves the
    // dot.
    if (i + 1 < len && s[i] == '.' && digit(i + 1)) {
      is_float = true;
      i += 2;
      while (digit(i)) ++i;
    }
    if (i + 1 < len && (s[i] == 'e' || s[i] == 'E')) {
      // Remembers the 'e' so that an exponent without digits can be given back: "1e+" reads as 1
      // and leaves "e+".
      size_t e_start = i++;
      if (i + 1 < len && (s[i] == '-' || s[i] == '+')) ++i;
      while (digit(i)) ++i;
      if (digit(i - 1))
        is_float = true;
      else
        i = e_start;
    }
    end = i;
    std::string_view text = s.substr(start, i - start);
    if (is_float) return Value(detail::decimal_to_double(text));
    // Without a fraction or an exponent the number stays an int. 9223372036854775808 does not fit
    // and raises instead of turning into a float.
    if (auto v = detail::decimal_to_int64(text)) return Value(*v);
    fail("Integer out of 64-bit range", start);
  }

  bool starts(size_t i, std::string_view word) const { return s.substr(i, word.size()) == word; }

  Value scan_once(size_t i, size_t& end) {
    if (i >= s.size()) throw StopIteration{i};
    switch (s[i]) {
      case '"': return Value(scan_string(i, end));
      case '{': return parse_object(i + 1, end);
      case '[': return parse_array(i + 1, end);
      default: break;
    }
    // The bare words Python's decoder accepts, NaN and the infinities included.
    static const std::pair<std::string_view, double> kNumbers[] = {
        {"NaN", std::nan("")}, {"Infinity", HUGE_VAL}, {"-Infinity", -HUGE_VAL}};
    auto word = [&](size_t n, Value v) {
      end = i + n;
      return v;
    };
    if (starts(i, "null")) return word(4, Value());
    if (starts(i, "true")) return word(4, Value(true));
    if (starts(i, "false")) return word(5, Value(false));
    // Tried before scan_number, which would stop at the '-' of "-Infinity" because no digit
    // follows.
    for (const auto& [text, number] : kNumbers)
      if (starts(i, text)) return word(text.size(), Value(number));
    return scan_number(i, end);
  }

  void enter(const char* what) {
    // Raises before deep nesting can use up the native stack. The parse methods lower depth only
    // on success, as a decoder that has thrown is not used again.
    if (++depth > kMaxDepth)
      throw RuntimeError(std::string("maximum recursion depth exceeded while decoding a JSON ") + what +
                         " from a unicode string");
  }

  Value parse_object(size_t i, size_t& end) {
    enter("object");
    Value obj = Value::dict();
    size_t len = s.size();
    i = skip_ws(i);
    // An empty object skips the loop. Either way i ends on the closing brace, so end is one past
    // it.
    if (i >= len || s[i] != '}') {
      while (true) {
        // A comma leads back here, so the trailing one in {"a": 1,} is reported as a missing
        // property name.
        if (i >= len || s[i] != '"') fail("Expecting property name enclosed in double quotes", i);
        size_t next;
        std::string key = scan_string(i, next);
        i = skip_ws(next);
        if (i >= len || s[i] != ':') fail("Expecting ':' delimiter", i);
        i = skip_ws(i + 1);
        Value val = scan_once(i, next);
        obj.set(Value(std::move(key)), std::move(val));
        i = skip_ws(next);
        if (i < len && s[i] == '}') break;
        if (i >= len || s[i] != ',') fail("Expecting ',' delimiter", i);
        i = skip_ws(i + 1);
      }
    }
    end = i + 1;
    --depth;
    return obj;
  }

  Value parse_array(size_t i, size_t& end) {
    enter("array");
    Value arr = Value::list();
    size_t len = s.size();
    i = skip_ws(i);
    if (i >= len || s[i] != ']') {
      while (true) {
        size_t next;
        // After a trailing comma scan_once meets the ']' and throws StopIteration, so the error
        // reads "Expecting value".
        arr.append(scan_once(i, next));
        i = skip_ws(next);
        if (i < len && s[i] == ']') break;
        if (i >= len || s[i] != ',') fail("Expecting ',' delimiter", i);
        i = skip_ws(i + 1);
      }
    }
    end = i + 1;
    --depth;
    return arr;
  }

  Value decode() {
    if (!utf8_valid(s)) utf8_decode(s);  // raises with the codec's message
    if (starts(0, "\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    size_t i = skip_ws(0);
    size_t end = 0;
    Value v;
    try {
      v = scan_once(i, end);
    } catch (const StopIteration& stop) {
      fail("Expecting value", stop.pos);
    }
    end = skip_ws(end);
    // Only whitespace may follow the first value, so "1 2" fails at the 2.
    if (end != s.size()) fail("Extra data", end);
    return v;
  }
};

}  // namespace

std::string dumps(const Value& v, const DumpOptions& opts) {
  Encoder enc(opts);
  enc.encode(v, 0);
  // out is a member, so without the move the whole text would be copied.
  return std::move(enc.out);
}

// Counts brackets without parsing, so it also works on malformed text. "[[1]]" with limit 1
// returns true at the second bracket; brackets inside strings do not count, and a closer at depth
// zero is ignored.
bool nests_deeper(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      // A backslash covers just the next character, so an escaped quote does not end the string
      // but a quote after an escaped backslash does.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Value loads(std::string_view text) {
  Decoder dec{text};
  return dec.decode();
}

}  // namespace tessel::json
