// The comparison truth cache in two tiers: keys made of columns, numbers, names and arithmetic as
// flat token lists in a typed table (what the compiled logical forms look up without building a
// key), every other key in the generator's Value dict. A key goes to the same tier whichever path
// made it, so both paths see every entry.
#include <cmath>
#include <cstring>

#include "tessel/scipy_matrix_backend/constraints_build.h"

namespace tessel::scipy {

namespace {

// Tokens. A key: the op code, the left part, the right part. A part: one of the kinds below
// with its payload (binop: the op code, then both operands).
enum Token : int64_t { kCol = 1, kText, kNameInt, kNameText, kNumInt, kNumFloat, kBinop };

constexpr int64_t kExact = int64_t{1} << 53;

int64_t cmp_code(const std::string& op) {
  static const char* kOps[] = {"<=", ">=", "==", "!=", "<", ">"};
  for (int64_t i = 0; i < 6; ++i)
    if (op == kOps[i]) return i + 1;
  return 0;
}

int64_t arith_code(const std::string& op) {
  if (op.size() != 1) return 0;
  switch (op[0]) {
    case '+': return 1;
    case '-': return 2;
    case '*': return 3;
    case '/': return 4;
    default: return 0;
  }
}

const char kArith[] = {0, '+', '-', '*', '/'};

// A number as Python compares it with other numbers: whole values (ints, truth values, whole
// floats) by their integer, other floats by their bits; nothing for a NaN or an integer a float
// cannot hold exactly.
bool number_token(const Value& v, int64_t int_tag, int64_t float_tag, std::vector<int64_t>& out) {
  if (v.is_bool() || v.is_int()) {
    const int64_t i = v.as_int();
    if (i > kExact || i < -kExact) return false;
    out.push_back(int_tag);
    out.push_back(i);
    return true;
  }
  if (!v.is_float()) return false;
  const double d = v.as_float();
  if (std::isnan(d)) return false;
  if (d == std::floor(d) && std::fabs(d) <= static_cast<double>(kExact)) {
    out.push_back(int_tag);
    out.push_back(static_cast<int64_t>(d));
    return true;
  }
  if (float_tag == 0) return false;
  int64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  out.push_back(float_tag);
  out.push_back(bits);
  return true;
}

int sign_of(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The table.

uint64_t TruthKeyTable::hash_of(const int64_t* tokens, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<uint64_t>(tokens[i]) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
  }
  return h ^ (h >> 31);
}

size_t TruthKeyTable::probe(const int64_t* tokens, size_t n, uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = tag_of(h);
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.col < 0) return i;
    if (s.tag == tag && s.length == n && std::equal(tokens, tokens + n, arena_.data() + s.offset)) return i;
  }
}

ColumnId TruthKeyTable::find(const int64_t* tokens, size_t n, uint64_t hash) const {
  if (slots_.empty()) return -1;
  return slots_[probe(tokens, n, hash)].col;
}

void TruthKeyTable::rehash(size_t want) {
  size_t cap = 64;
  while (cap < want) cap *= 2;
  if (cap <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(cap, Slot{});
  const size_t mask = cap - 1;
  for (const Slot& s : old) {
    if (s.col < 0) continue;
    const uint64_t h = hash_of(arena_.data() + s.offset, s.length);
    size_t i = static_cast<size_t>(h) & mask;
    while (slots_[i].col >= 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void TruthKeyTable::reserve(size_t keys, size_t tokens) {
  if (keys * 2 > slots_.size()) rehash(keys * 2);
  if (tokens > arena_.capacity()) arena_.reserve(tokens);
}

void TruthKeyTable::insert(const int64_t* tokens, size_t n, uint64_t h, ColumnId col) {
  if (col < 0 || col > INT32_MAX || arena_.size() + n > UINT32_MAX)
    throw RuntimeError("comparison truth cache: column " + std::to_string(col) + " out of range");
  if ((used_ + 1) * 2 > slots_.size()) rehash(std::max<size_t>(64, slots_.size() * 2));
  Slot& s = slots_[probe(tokens, n, h)];
  if (s.col < 0) {
    ++used_;
    s.tag = tag_of(h);
    s.offset = static_cast<uint32_t>(arena_.size());
    s.length = static_cast<uint32_t>(n);
    arena_.insert(arena_.end(), tokens, tokens + n);
  }
  s.col = static_cast<int32_t>(col);
}

int64_t LogicTiers::text_id(const std::string& t) {
  auto [it, fresh] = text_ids.try_emplace(t, static_cast<int64_t>(texts.size()));
  if (fresh) texts.push_back(t);
  return it->second;
}

LogicTiers& logic_tiers_of(SciPyCSCCodeGenerator& g) {
  if (!g.logic_tiers_) g.logic_tiers_ = std::make_shared<LogicTiers>();
  return *g.logic_tiers_;
}

// ---------------------------------------------------------------------------------------------
// Keys as tokens.

void ConstraintBuild::indexed_token(const std::string& text, std::vector<int64_t>& out) {
  // A text that named no column once stays a text, so that a key keeps its tier for good.
  if (tiers.orphans.empty() || !tiers.orphans.count(text)) {
    if (auto it = self.var_indices.find(text); it != self.var_indices.end()) {
      out.push_back(kCol);
      out.push_back(it->second);
      return;
    }
    tiers.orphans.emplace(text, true);
  }
  out.push_back(kText);
  out.push_back(tiers.text_id(text));
}

bool ConstraintBuild::name_token(const Value& v, std::vector<int64_t>& out) {
  if (v.is_str()) {
    out.push_back(kNameText);
    out.push_back(tiers.text_id(v.as_str()));
    return true;
  }
  return number_token(v, kNameInt, 0, out);
}

bool ConstraintBuild::part_tokens(const Value& part, std::vector<int64_t>& out) {
  if (!part.is_tuple() || part.size() < 2 || !part[0].is_str()) return false;
  const std::string& kind = part[0].as_str();
  if (part.size() == 2) {
    const Value& v = part[1];
    if (kind == "indexed") {
      if (!v.is_str()) return false;
      indexed_token(v.as_str(), out);
      return true;
    }
    if (kind == "name") return name_token(v, out);
    if (kind == "number") return number_token(v, kNumInt, kNumFloat, out);
    return false;
  }
  if (kind != "binop" || part.size() != 4 || !part[1].is_str()) return false;
  const int64_t code = arith_code(part[1].as_str());
  if (!code) return false;
  out.push_back(kBinop);
  out.push_back(code);
  return part_tokens(part[2], out) && part_tokens(part[3], out);
}

bool ConstraintBuild::key_tokens(const Value& key, std::vector<int64_t>& out) {
  out.clear();
  if (!key.is_tuple() || key.size() != 4 || !model_tree::is_text(key[0], "cmp") || !key[1].is_str()) return false;
  const int64_t code = cmp_code(key[1].as_str());
  if (!code) return false;
  out.push_back(code);
  // A part that names no column records its text as it is read: the same key read again takes
  // the same tier.
  return part_tokens(key[2], out) && part_tokens(key[3], out);
}

int ConstraintBuild::compare_part_tokens(const int64_t*& a, const int64_t*& b) const {
  // The kind texts order the parts: "binop" < "indexed" < "name" < "number".
  auto rank = [](int64_t t) {
    switch (t) {
      case kBinop: return 0;
      case kCol:
      case kText: return 1;
      case kNameInt:
      case kNameText: return 2;
      default: return 3;
    }
  };
  auto skip = [](const int64_t*& p) {
    for (int64_t pending = 1; pending > 0; --pending) {
      if (*p == kBinop) {
        p += 2;
        pending += 2;
      } else {
        p += 2;
      }
    }
  };
  const int64_t ta = a[0], tb = b[0];
  const int ra = rank(ta), rb = rank(tb);
  if (ra != rb) {
    skip(a);
    skip(b);
    return ra < rb ? -1 : 1;
  }
  auto text_of = [&](int64_t tag, int64_t payload) -> const std::string& {
    return tag == kCol ? self.var_names[static_cast<size_t>(payload)] : tiers.texts[static_cast<size_t>(payload)];
  };
  int c = 0;
  switch (ra) {
    case 0: {
      // ("binop", op, l, r): the op texts, then the operands.
      const char oa = kArith[a[1]], ob = kArith[b[1]];
      a += 2;
      b += 2;
      c = oa < ob ? -1 : (oa > ob ? 1 : 0);
      if (c) {
        skip(a), skip(a), skip(b), skip(b);
        return c;
      }
      c = compare_part_tokens(a, b);
      if (c) {
        skip(a), skip(b);
        return c;
      }
      return compare_part_tokens(a, b);
    }
    case 1:
      c = sign_of(text_of(ta, a[1]).compare(text_of(tb, b[1])));
      break;
    case 2:
      // Numbers before texts; numbers by value, texts by their characters.
      if (ta != tb) c = ta == kNameInt ? -1 : 1;
      else if (ta == kNameInt) c = a[1] < b[1] ? -1 : (a[1] > b[1] ? 1 : 0);
      else c = sign_of(tiers.texts[static_cast<size_t>(a[1])].compare(tiers.texts[static_cast<size_t>(b[1])]));
      break;
    default: {
      if (ta == kNumInt && tb == kNumInt) {
        c = a[1] < b[1] ? -1 : (a[1] > b[1] ? 1 : 0);
      } else {
        auto as_double = [](int64_t tag, int64_t payload) {
          if (tag == kNumInt) return static_cast<double>(payload);
          double d;
          std::memcpy(&d, &payload, sizeof d);
          return d;
        };
        const double x = as_double(ta, a[1]), y = as_double(tb, b[1]);
        c = x < y ? -1 : (x > y ? 1 : 0);
      }
    }
  }
  a += 2;
  b += 2;
  return c;
}

// ---------------------------------------------------------------------------------------------
// The cache.

std::optional<ColumnId> ConstraintBuild::truth_find(const Value& key) {
  if (key_tokens(key, key_scratch)) {
    const ColumnId col = tiers.truths.find(key_scratch.data(), key_scratch.size());
    if (col >= 0) return col;
    return std::nullopt;
  }
  if (const Value* hit = comparison_truth_cache.find(key)) return hit->as_int();
  return std::nullopt;
}

void ConstraintBuild::truth_put(const Value& key, ColumnId col) {
  if (key_tokens(key, key_scratch)) tiers.truths.insert(key_scratch.data(), key_scratch.size(), col);
  else comparison_truth_cache.set(key, Value(col));
}

size_t ConstraintBuild::truth_size() const { return comparison_truth_cache.size() + tiers.truths.size(); }

}  // namespace tessel::scipy
