// Binding: what an indexed reference stands for, decided from typed tables instead of key texts.
// A dvar's columns form a block (base and strides), a parameter's list data is read by position;
// whatever these tables cannot answer exactly goes through the general resolution.
#include <charconv>
#include <unordered_set>

#include "tessel/model_tree/model_tree.h"
#include "tessel/scipy_matrix_backend/evaluation/eval_support.h"
#include "tessel/scipy_matrix_backend/evaluation/expression_evaluator.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

using namespace detail;

namespace {

// An index value as the key text of a column names it (bools and whole reals as ints), for the
// kinds a block can answer; nullopt for the others.
std::optional<Value> key_index(const Value& v) {
  if (v.is_bool()) return Value(v.as_int());
  if (v.is_int() || v.is_str()) return v;
  if (v.is_float()) {
    Value n = normalise_whole(v);
    if (n.is_int()) return n;
  }
  return std::nullopt;
}

}  // namespace

void SciPyCSCCodeGenerator::_bind_dvar_block(const Value& decl, ColumnId base, std::vector<DvarBlock::Dim> dims) {
  if (dims.empty()) return;
  for (const auto& d : dims)
    if (d.size == 0) return;
  for (size_t i = dims.size(); i-- > 0;) dims[i].stride = i + 1 < dims.size() ? dims[i + 1].stride * dims[i + 1].size : 1;
  DvarBlock b;
  b.decl = decl;
  b.base = base;
  b.dims = std::move(dims);
  const std::string name = decl.at(model_tree::key::name).str();
  // A name declared twice keeps no block: its first declaration is not the only one with columns.
  auto [it, fresh] = dvar_blocks_.try_emplace(name, std::move(b));
  if (!fresh) it->second.dims.clear();
}

namespace {

constexpr size_t kMaxDims = 8;  // references with more dimensions take the spellings

}  // namespace

bool SciPyCSCCodeGenerator::block_bracket_free_(DvarBlock& blk, const std::string& name) {
  if (!blk.bracket_free) {
    const std::string prefix = name + "[";
    // The bracket is read first: a key of the block has none there, and the table may be long.
    auto opens = [&](std::string_view k) {
      return k.size() >= prefix.size() && k[prefix.size() - 1] == '[' && k.starts_with(prefix);
    };
    bool free = true;
    // A column renamed to its bracket spelling keeps its place in its own block.
    std::unordered_set<ColumnId> renamed;
    for (const auto& [k, col] : renamed_columns_) renamed.insert(col);
    for (size_t i = 0; i < var_names.size(); ++i)
      if (opens(var_names[i]) && !renamed.count(static_cast<ColumnId>(i))) {
        free = false;
        break;
      }
    for (const auto& [k, v] : data_dict.entries()) free = free && !(k.is_str() && opens(k.as_str()));
    blk.bracket_free = free;
  }
  return *blk.bracket_free;
}

SciPyCSCCodeGenerator::DvarBlock* SciPyCSCCodeGenerator::_keyed_block(const std::string& name) {
  auto it = dvar_blocks_.find(name);
  if (it == dvar_blocks_.end()) return nullptr;
  DvarBlock& blk = it->second;
  if (blk.dims.empty() || blk.dims.size() > kMaxDims || var_names.size() != var_indices.size()) return nullptr;
  if (static_cast<size_t>(blk.base) + blk.count() > var_names.size()) return nullptr;
  return block_bracket_free_(blk, name) ? &blk : nullptr;
}

bool SciPyCSCCodeGenerator::_block_key_is_own(DvarBlock& blk, const std::string& name, ColumnId col) {
  if (col < blk.base || var_names.size() != var_indices.size()) return false;
  auto offset = static_cast<size_t>(col - blk.base);
  if (offset >= blk.count() || static_cast<size_t>(col) >= var_names.size()) return false;
  // The key must be the joined spelling of the texts the column's positions stand for.
  std::string_view rest(var_names[static_cast<size_t>(col)]);
  if (!rest.starts_with(name)) return false;
  rest.remove_prefix(name.size());
  for (auto& d : blk.dims) {
    const size_t pos = offset / d.stride;
    offset %= d.stride;
    char digits[24];
    std::string_view t;
    if (d.range) {
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, d.lo + static_cast<int64_t>(pos));
      t = std::string_view(digits, static_cast<size_t>(end - digits));
    } else {
      if (d.text_at.empty()) {
        d.text_at.assign(d.size, nullptr);
        for (const auto& [text, p] : d.by_text)
          if (p < d.size) d.text_at[p] = &text;
      }
      if (!d.text_at[pos]) return false;
      t = *d.text_at[pos];
    }
    if (!rest.starts_with('_') || rest.substr(1, t.size()) != t) return false;
    rest.remove_prefix(1 + t.size());
  }
  return rest.empty();
}

SciPyCSCCodeGenerator::DvarBlock* SciPyCSCCodeGenerator::_key_block(const Value& name_value, size_t dims) {
  if (!name_value.is_str()) return nullptr;
  const std::string& name = name_value.as_str();
  auto it = dvar_blocks_.find(name);
  if (it == dvar_blocks_.end()) return nullptr;
  DvarBlock& blk = it->second;
  if (blk.dims.empty() || blk.dims.size() != dims || var_names.size() != var_indices.size()) return nullptr;
  if (!blk.decl.is(bound_decl_(binding_(name), name_value))) return nullptr;
  if (static_cast<size_t>(blk.base) + blk.count() > var_names.size()) return nullptr;
  if (!block_bracket_free_(blk, name)) return nullptr;
  // The spellings write an index by str(): 2.0 and True would not name the block's columns.
  if (dims > kMaxDims) return nullptr;
  return &blk;
}

ColumnId SciPyCSCCodeGenerator::_range_block_column(const DvarBlock& blk, const std::string& name, int64_t i) const {
  if (blk.dims.size() != 1 || !blk.dims[0].range || var_names.size() != var_indices.size()) return -1;
  if (static_cast<size_t>(blk.base) + blk.count() > var_names.size()) return -1;
  const int64_t k = i - blk.dims[0].lo;
  if (k < 0 || static_cast<uint64_t>(k) >= blk.dims[0].size) return -1;
  const size_t col = static_cast<size_t>(blk.base) + static_cast<size_t>(k);
  if (blk.spelled) return static_cast<ColumnId>(col);
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  const std::string_view key = var_names[col], t(digits, static_cast<size_t>(end - digits));
  const bool spelled = key.size() == name.size() + 1 + t.size() && key.starts_with(name) && key[name.size()] == '_' &&
                       key.ends_with(t);
  return spelled ? static_cast<ColumnId>(col) : -1;
}

ColumnId SciPyCSCCodeGenerator::_block_column(const DvarBlock& blk, const std::string& name,
                                              const std::vector<Value>& indices) {
  // A whole number over one range, the most common reference, without the general walk.
  if (indices.size() == 1 && !blk.dims.empty() && blk.dims[0].range && indices[0].is_int())
    return _range_block_column(blk, name, indices[0].as_int());
  if (blk.dims.size() != indices.size() || indices.size() > kMaxDims || var_names.size() != var_indices.size())
    return -1;
  if (static_cast<size_t>(blk.base) + blk.count() > var_names.size()) return -1;
  std::string_view texts[kMaxDims];
  char digits[kMaxDims][24];
  for (size_t i = 0; i < indices.size(); ++i) {
    const Value& v = indices[i];
    if (v.is_bool() || !(v.is_int() || v.is_str())) return -1;
    if (v.is_str()) {
      texts[i] = v.as_str();
    } else {
      auto [end, ec] = std::to_chars(digits[i], digits[i] + sizeof digits[i], v.as_int());
      texts[i] = std::string_view(digits[i], static_cast<size_t>(end - digits[i]));
    }
  }
  size_t offset = 0;
  for (size_t i = 0; i < indices.size(); ++i) {
    const auto& d = blk.dims[i];
    size_t pos;
    if (d.range) {
      if (!indices[i].is_int()) return -1;
      const int64_t k = indices[i].as_int() - d.lo;
      if (k < 0 || static_cast<uint64_t>(k) >= d.size) return -1;
      pos = static_cast<size_t>(k);
    } else {
      auto p = d.by_text.find(std::string(texts[i]));
      if (p == d.by_text.end()) return -1;
      pos = p->second;
    }
    offset += pos * d.stride;
  }
  const size_t col = static_cast<size_t>(blk.base) + offset;
  // The column's key must be the joined spelling "<name>_<i0>_<i1>...".
  std::string_view rest(var_names[col]);
  if (!rest.starts_with(name)) return -1;
  rest.remove_prefix(name.size());
  for (size_t i = 0; i < indices.size(); ++i) {
    const std::string_view t = texts[i];
    if (!rest.starts_with('_') || rest.substr(1, t.size()) != t) return -1;
    rest.remove_prefix(1 + t.size());
  }
  return rest.empty() ? static_cast<ColumnId>(col) : -1;
}

std::optional<std::string_view> SciPyCSCCodeGenerator::_block_key(const Value& name_value,
                                                                  const std::vector<Value>& indices) {
  DvarBlock* blk = _key_block(name_value, indices.size());
  if (!blk) return std::nullopt;
  const ColumnId col = _block_column(*blk, name_value.as_str(), indices);
  if (col < 0) return std::nullopt;
  return var_names[static_cast<size_t>(col)];
}

std::optional<bool> SciPyCSCCodeGenerator::_block_holds(const Value& name_value, const std::vector<Value>& indices) {
  if (!name_value.is_str()) return std::nullopt;
  auto it = dvar_blocks_.find(name_value.as_str());
  if (it == dvar_blocks_.end()) return std::nullopt;
  const DvarBlock& blk = it->second;
  if (blk.dims.empty() || blk.dims.size() != indices.size()) return std::nullopt;
  if (!blk.decl.is(bound_decl_(binding_(name_value.as_str()), name_value))) return std::nullopt;
  for (size_t i = 0; i < indices.size(); ++i) {
    const auto& d = blk.dims[i];
    auto v = key_index(indices[i]);
    if (!v) {
      // A tuple is known by the text its column key writes; other kinds the block cannot tell.
      if (!indices[i].is_tuple()) return std::nullopt;
      if (d.range || !d.by_text.count(indices[i].str())) return false;
      continue;
    }
    if (d.range) {
      if (!v->is_int()) return false;
      const int64_t k = v->as_int() - d.lo;
      if (k < 0 || static_cast<uint64_t>(k) >= d.size) return false;
    } else if (!d.by_text.count(v->is_str() ? v->as_str() : std::to_string(v->as_int()))) {
      return false;
    }
  }
  return true;
}

bool ExpressionEvaluator::_typed_reference(const Value& name, const std::vector<Value>& idx, LinearForm& out) {
  SciPyCSCCodeGenerator& g = parent;
  if (!name.is_str() || g.var_names.size() != g.var_indices.size()) return false;
  const std::string& n = name.as_str();
  SciPyCSCCodeGenerator::NameBinding& b = g.binding_(n);
  const Value& decl = g.bound_decl_(b, name);
  if (!decl.is_dict()) return false;
  const std::string_view kind = model_tree::type_of(decl);

  if (kind == model_tree::kind::dvar_indexed) {
    auto it = g.dvar_blocks_.find(n);
    if (it == g.dvar_blocks_.end()) return false;
    const SciPyCSCCodeGenerator::DvarBlock& blk = it->second;
    if (blk.dims.empty() || !blk.decl.is(decl) || blk.dims.size() != idx.size()) return false;
    if (static_cast<size_t>(blk.base) + blk.count() > g.var_names.size()) return false;
    size_t offset = 0;
    std::string text;
    for (size_t i = 0; i < idx.size(); ++i) {
      const auto& d = blk.dims[i];
      auto v = key_index(idx[i]);
      if (!v) return false;
      size_t pos;
      if (d.range) {
        if (!v->is_int()) return false;
        const int64_t k = v->as_int() - d.lo;
        if (k < 0 || static_cast<uint64_t>(k) >= d.size) return false;
        pos = static_cast<size_t>(k);
      } else {
        const std::string* t = &text;
        if (v->is_str()) t = &v->as_str();
        else text = std::to_string(v->as_int());
        auto p = d.by_text.find(*t);
        if (p == d.by_text.end()) return false;
        pos = p->second;
      }
      offset += pos * d.stride;
    }
    out = LinearForm();
    out.coeffs.set(blk.base + static_cast<ColumnId>(offset), 1.0);
    return true;
  }

  if (kind.substr(0, 9) != "parameter") return false;
  // No column key may stand for the reference (the general resolution would try it first).
  if (g.may_name_indexed_column_(b, n)) return false;
  if (b.map_key.is_none()) b.map_key = Value(n + "__map");
  const Value* val = g.data_dict.find(b.map_key);
  if (!val) val = g.data_dict.find(name);
  if (!val) return false;
  // Keyed data (a mapping from index tuples) is read by the same probe the general path makes.
  const bool keyed = val->is_dict();
  if (!keyed && (!val->is_list() || !mapping_of_pairs(*val).is_none())) return false;

  // Set elements stand for their 1-based positions in a list over a named set.
  const Value* ddims = decl.find(model_tree::key::dimensions);
  const bool remap = ddims && ddims->is_sequence() && ddims->size() == idx.size();
  if (ddims && ddims->is_sequence() && ddims->size() == 1 &&
      model_tree::type_of((*ddims)[0]) == model_tree::kind::named_set_dimension) {
    // Over a set of tuples the reference is a tuple-indexed access.
    const Value set_name = (*ddims)[0].get(model_tree::key::name);
    if (!set_name.is_str()) return false;
    const std::string_view set_kind = model_tree::type_of(g.bound_decl_(g.binding_(set_name.as_str()), set_name));
    if (set_kind == model_tree::kind::set_of_tuples || set_kind == model_tree::kind::set_of_tuples_external)
      return false;
  }
  if (keyed) {
    // The whole index tuple first, then one level of nested mappings per index.
    const Value* hit = nullptr;
    try {
      hit = val->find((idx.size() == 1 && idx[0].is_tuple()) ? idx[0] : Value::tuple_of(idx));
      if (!hit) {
        hit = val;
        for (const Value& x : idx) {
          if (!hit->is_dict()) return false;
          hit = hit->find(x);
          if (!hit) return false;
        }
      }
    } catch (const PyError&) {
      return false;
    }
    if (!hit->is_number()) return false;
    out = constant_form(Value(hit->as_float()));
    return true;
  }
  const Value* cur = val;
  for (size_t i = 0; i < idx.size(); ++i) {
    Value x = idx[i];
    if (x.is_str()) {
      if (!remap) return false;
      const Value& d = (*ddims)[i];
      if (model_tree::type_of(d) != model_tree::kind::named_set_dimension) return false;
      const Value* elements = g.data_dict.find(d.get(model_tree::key::name));
      if (!elements || !elements->is_list()) return false;
      const size_t p = set_position_(*elements, x);
      if (!p) return false;
      x = Value(static_cast<int64_t>(p));
    } else if (!x.is_int() && !x.is_bool()) {
      return false;
    }
    if (!cur->is_list()) return false;
    const int64_t off = g.list_numbering_(b, decl, i).offset(x, x.as_int());
    if (off < 0 || off >= static_cast<int64_t>(cur->size())) return false;
    cur = &cur->items()[static_cast<size_t>(off)];
  }
  if (!cur->is_number()) return false;
  out = constant_form(Value(cur->as_float()));
  return true;
}

}  // namespace tessel::scipy
