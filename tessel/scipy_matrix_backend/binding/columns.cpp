// Decision-variable columns: the column table built from the dvar declarations, and its script lines.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "tessel/scipy_matrix_backend/data/flat_text.h"
#include "tessel/scipy_matrix_backend/evaluation/compiled_form.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/scipy_matrix_backend/writer/literal_text.h"

namespace tessel::scipy {

namespace {

using model_tree::is_text;

// Plain text of an index value inside a key; a whole real counts as the integer that references use.
std::string key_text(const Value& v) {
  if (v.is_float()) {
    double d = v.as_float();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
      return std::to_string(static_cast<int64_t>(d));
  }
  return v.str();
}

// The elements of a set value in stored order; a {"elements": [...]} record gives its list.
std::vector<Value> set_members(const Value& v) {
  if (v.is_sequence()) return v.items();
  if (v.is_dict()) {
    if (const Value* el = v.find(kw::elements); el && el->is_sequence()) return el->items();
    return v.keys();
  }
  throw TypeError("'" + v.type_name() + "' object is not iterable");
}

}  // namespace

std::pair<ColumnBounds, int> SciPyCSCCodeGenerator::_var_type_row(const Value& var_type) {
  if (var_type.is_str()) {
    const std::string& t = var_type.as_str();
    if (t == "boolean") return {{Value(0), Value(1)}, 1};
    if (t == "int+") return {{Value(0), Value()}, 1};
    if (t == "int") return {{Value(), Value()}, 1};
    if (t == "float+") return {{Value(0), Value()}, 0};
  }
  return {{Value(), Value()}, 0};
}

namespace {

// repr() of a scalar, appended; false for the kinds that hold other values.
bool append_scalar_repr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: out += "None"; return true;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; return true;
    case Value::Kind::Int: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr);
      return true;
    }
    case Value::Kind::Float: append_float_repr(out, v.as_float()); return true;
    case Value::Kind::Str: out += str_repr(v.as_str()); return true;
    default: return false;
  }
}

// Whether a dimension's elements are texts, no two alike: only then are their values kept.
bool distinct_texts(const SciPyCSCCodeGenerator::DvarBlock::Dim& d, const std::vector<Value>& elements) {
  if (d.by_text.size() != elements.size()) return false;
  for (const Value& e : elements)
    if (!e.is_str()) return false;
  return true;
}

}  // namespace

namespace {

constexpr size_t kFastKeyItems = 8;

// _single_set_key written into key (its old text replaced): one buffer serves a whole declaration.
void write_single_set_key(std::string& key, const std::string& name, const Value& element) {
  if (element.is_tuple() && element.items().size() <= kFastKeyItems) {
    // Numbers and short plain texts are formatted at once, as repr() writes them.
    char buf[4 + kFastKeyItems * (literal_text::kScalarMax + 2)];
    buf[0] = '[', buf[1] = '(';
    const auto& items = element.items();
    if (char* p = flat_text::put_items<true>(buf + 2, items)) {
      if (items.size() == 1) *p++ = ',';
      *p++ = ')', *p++ = ']';
      key.assign(name);
      key.append(buf, static_cast<size_t>(p - buf));
      return;
    }
  }
  key.assign(name);
  if (element.is_tuple()) {
    // A tuple of scalars is written here as repr() writes it, without its temporaries.
    key += "[(";
    const auto& items = element.items();
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) key += ", ";
      if (!append_scalar_repr(key, items[i])) {
        key.assign(name);
        key += '[';
        key += element.repr();
        key += ']';
        return;
      }
    }
    key += items.size() == 1 ? ",)]" : ")]";
    return;
  }
  key += '_';
  key += key_text(element);
}

// A key's head (the dvar's name and what follows it), copied as one block of fixed size where
// it fits: a call per key to copy a few bytes costs more than the key's numbers.
class KeyHead {
 public:
  explicit KeyHead(std::string text) : text_(std::move(text)) {
    if (text_.size() <= sizeof fixed_) std::memcpy(fixed_, text_.data(), text_.size());
  }
  size_t size() const { return text_.size(); }
  // Writes the head at p, which has room for size() bytes and ColumnNames' slack after them.
  char* put(char* p) const {
    if (text_.size() <= sizeof fixed_) std::memcpy(p, fixed_, sizeof fixed_);
    else std::memcpy(p, text_.data(), text_.size());
    return p + text_.size();
  }

 private:
  std::string text_;
  char fixed_[24] = {};  // within ColumnNames' slack of 32 bytes
};

// Appends element's key, as write_single_set_key writes it, formatted where it stays in names;
// false, names unchanged, for an element that takes the long way. tuple_head: the name and "[(";
// head: the name and '_'.
bool push_single_set_key(ColumnNames& names, const KeyHead& tuple_head, const KeyHead& head, const Value& element) {
  switch (element.kind()) {
    case Value::Kind::Tuple: {
      const auto& items = element.items();
      if (items.size() > kFastKeyItems) return false;
      char* p = tuple_head.put(names.key_room(tuple_head.size() + 2 + kFastKeyItems * (literal_text::kScalarMax + 2)));
      p = flat_text::put_items<true>(p, items);
      if (!p) return false;
      if (items.size() == 1) *p++ = ',';
      *p++ = ')', *p++ = ']';
      names.push_written(p);
      return true;
    }
    case Value::Kind::Str: {
      const std::string& t = element.as_str();
      char* p = head.put(names.key_room(head.size() + t.size()));
      std::memcpy(p, t.data(), t.size());
      names.push_written(p + t.size());
      return true;
    }
    case Value::Kind::Int: {
      char* p = head.put(names.key_room(head.size() + 20));
      names.push_written(flat_text::put_int(p, element.as_int()));
      return true;
    }
    default: return false;
  }
}

}  // namespace

std::string SciPyCSCCodeGenerator::_single_set_key(const std::string& name, const Value& element) {
  std::string key;
  write_single_set_key(key, name, element);
  return key;
}

namespace {

SemanticError duplicate_column(std::string_view key) {
  return SemanticError("Duplicate decision variable column '" + std::string(key) +
                       "': two declarations or set elements give the same name.");
}

// Enters var_names[first], ... (the keys appended last) into var_indices in column order and
// returns how many went in before the first key already taken. The column table's keys are read
// where they are, not copied: var_names only grows, or is cut back below keys that failed here.
size_t index_names(SciPyCSCCodeGenerator& g, size_t first, const ColumnNames& var_names) {
  const size_t n = var_names.size() - first;
  if (&var_names == &g.var_names) return g.var_indices.insert_names(var_names, first, n, static_cast<int64_t>(first));
  return g.var_indices.insert_run(n, static_cast<int64_t>(first),
                                  [&](size_t i) -> std::string_view { return var_names[first + i]; });
}

// Appends one column; a key made twice would make var_indices point at one column only.
void add_column(SciPyCSCCodeGenerator& g, std::string_view key, const std::pair<ColumnBounds, int>& type_row,
                ColumnNames& var_names, std::vector<ColumnBounds>& bounds,
                std::vector<int>& integrality) {
  var_names.emplace_back(key);
  if (index_names(g, var_names.size() - 1, var_names) == 0) {
    var_names.pop_back();
    throw duplicate_column(key);
  }
  bounds.push_back(type_row.first);
  integrality.push_back(type_row.second);
}

// The keys that ColumnNames::push_grid wrote.
struct GridKeys {
  std::string_view head;
  std::span<const ColumnNames::NumberedDim> dims;
};

// The bracket spelling of the column at an offset of its declaration: x['1'], y[1, 'b'].
using Spelling = std::function<std::string(size_t offset)>;

// The columns of one declaration appended from first on, without their keys in var_indices yet,
// enter it in column order. A key that another declaration's column holds, or a scalar
// variable's name, is given to this column in its bracket spelling instead (two columns never
// merge); a key that this declaration makes twice is refused, as add_column would.
// grid: how the keys were written, when push_grid wrote them.
void index_appended_columns(SciPyCSCCodeGenerator& g, const std::string& name, size_t first, ColumnNames& var_names,
                            std::vector<ColumnBounds>& bounds, std::vector<int>& integrality, const Spelling& spelling,
                            std::optional<GridKeys> grid = std::nullopt) {
  const size_t n = var_names.size() - first;
  // A scalar variable's name that spells a key of this one's is reserved for the scalar.
  const bool reserved = g.scalar_prefixes_.count(name) > 0;
  auto scalar_name = [&](const std::string& key) {
    return reserved && g.declaration_index().find(key, "dvar") != nullptr;
  };
  size_t done = 0;
  if (!reserved) {
    done = grid && &var_names == &g.var_names ? g.var_indices.insert_grid(var_names, grid->head, grid->dims, first)
                                              : index_names(g, first, var_names);
    if (done == n) return;
  }
  std::vector<std::string> rest;
  rest.reserve(n - done);
  for (size_t i = first + done; i < first + n; ++i) rest.emplace_back(var_names[i]);
  var_names.resize(first + done);
  for (size_t k = 0; k < rest.size(); ++k) {
    const std::string& key = rest[k];
    const auto taken = g.var_indices.find(key);
    const bool other = (taken != g.var_indices.end() && static_cast<size_t>(taken->second) < first) ||
                       scalar_name(key);
    if (taken != g.var_indices.end() && !other) {
      var_names.resize(first + done + k);
      bounds.resize(first + done + k);
      integrality.resize(first + done + k);
      throw duplicate_column(key);
    }
    const auto col = static_cast<ColumnId>(var_names.size());
    var_names.emplace_back(other ? spelling(done + k) : key);
    if (index_names(g, var_names.size() - 1, var_names) == 0) {
      const std::string own(var_names.back());
      var_names.pop_back();
      bounds.resize(var_names.size());
      integrality.resize(var_names.size());
      throw duplicate_column(own);
    }
    if (other) g.renamed_columns_[SciPyCSCCodeGenerator::renamed_key_(name, key)] = col;
  }
}

// repr() of an index value inside a bracket spelling: texts quoted, whole reals as ints.
std::string index_repr(const Value& v) {
  if (v.is_float()) {
    const double d = v.as_float();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return std::to_string(static_cast<int64_t>(d));
  }
  return v.repr();
}

}  // namespace

namespace {

// An integer column takes its bounds inward to whole numbers (the ceiling of the lower side, the
// floor of the upper): HiGHS's MIP presolve answers wrongly on a fractional one (y in [-0.5, 0.5]
// came out 1), and every big-M is derived from these. A pair with no integer between stays
// crossed, which the solvers report as infeasible.
void round_integer_bounds(std::vector<ColumnBounds>& bounds, const std::vector<int>& integrality) {
  auto inward = [](ColumnBound& b, bool lower) {
    if (!b.is_float()) return;
    const double v = b.as_float();
    if (!std::isfinite(v)) return;
    const double r = std::round(v);
    // The rounding of a whole number read from text or summed stays that number.
    if (std::fabs(v - r) <= 1e-9 * std::max(1.0, std::fabs(v))) {
      if (v != r) b = ColumnBound::of_float(r);
      return;
    }
    b = ColumnBound::of_float(lower ? std::ceil(v) : std::floor(v));
  };
  for (size_t i = 0; i < bounds.size() && i < integrality.size(); ++i) {
    if (integrality[i] != 1) continue;
    inward(bounds[i].first, true);
    inward(bounds[i].second, false);
  }
}

}  // namespace

void SciPyCSCCodeGenerator::_build_variables() {
  _add_code_line("# Variable definitions");
  dvar_blocks_.clear();
  tuple_blocks_.clear();
  // The column table is filled in place: ids handed out while bounds are tightened must name
  // their keys already.
  var_names.clear();
  bounds.clear();
  integrality.clear();
  ColumnNames& new_names = var_names;
  std::vector<ColumnBounds>& new_bounds = bounds;
  std::vector<int>& new_integrality = integrality;
  const Value& decls = ast.at(kw::declarations);
  tuple_types = Value::dict();
  has_tuple_types = true;
  renamed_columns_.clear();
  scalar_prefixes_.clear();
  for (const Value& decl : decls.items()) {
    if (!decl.is_dict() || !is_text(decl.get(kw::type), "dvar") || !decl.get(kw::name).is_str()) continue;
    const std::string& n = decl.get(kw::name).as_str();
    for (size_t p = n.find('_', 1); p != std::string::npos; p = n.find('_', p + 1)) scalar_prefixes_.insert(n.substr(0, p));
  }
  for (const Value& decl : decls.items()) {
    at_line_of(decl, [&] {
      Value lenient = decl.get(kw::type);
      if (is_text(lenient, "dexpr") || is_text(lenient, "dexpr_indexed")) return;
      const Value& kind_v = decl.at(kw::type);
      const std::string kind = kind_v.is_str() ? kind_v.as_str() : std::string();
      if (kind == "tuple_type") {
        _handle_tuple_type_declaration(decl);
      } else if (kind == "set_of_tuples" || kind == "set_of_tuples_external" || kind == "typed_set" ||
                 kind == "typed_set_external" || kind == "tuple_array" || kind == "tuple_array_external") {
        _handle_set_of_tuples_declaration(decl, data_dict);
      } else if (kind == "dvar") {
        _handle_scalar_variable_declaration(decl, new_names, new_bounds, new_integrality);
      } else if (kind == "dvar_indexed") {
        _handle_indexed_variable_declaration(decl, new_names, new_bounds, new_integrality);
      } else if (kind == "range_declaration_inline" || kind == "range_declaration_external" ||
                 kind == "set_declaration" || kind == "parameter_inline" || kind == "parameter_inline_indexed" ||
                 kind == "parameter_external" || kind == "parameter_external_indexed" ||
                 kind == "parameter_external_explicit" || kind == "parameter_external_explicit_indexed") {
        return;
      } else {
        throw SemanticError("Unsupported declaration type: " + kind_v.str());
      }
    });
  }
  Value constraints = ast.get(kw::constraints);
  if (!constraints.is_list()) constraints = Value::list();
  _tighten_bounds_from_constraints(new_bounds, new_names, var_indices, constraints);
  round_integer_bounds(new_bounds, new_integrality);
  has_integrality = true;

  // The writer prints the table lines and the alias comments of the columns made so far.
  _add_section(Section::VarNames);
  _add_section(Section::Aliases, var_names.size());
  _add_section(Section::Bounds);
  _add_section(Section::Integrality);
}

void SciPyCSCCodeGenerator::_handle_tuple_type_declaration(const Value& decl) {
  const Value& fields = decl.at(kw::fields);
  const Value& name = decl.at(kw::name);
  if (!has_tuple_types) {
    tuple_types = Value::dict();
    has_tuple_types = true;
  }
  tuple_types.set(name, fields);
}

void SciPyCSCCodeGenerator::_handle_set_of_tuples_declaration(const Value&, const Value&) {}

void SciPyCSCCodeGenerator::_handle_scalar_variable_declaration(const Value& decl, ColumnNames& names,
                                                                std::vector<ColumnBounds>& bnds,
                                                                std::vector<int>& integ) {
  if (!decl.is_dict()) throw TypeError("decl must be a mapping, got " + decl.class_text());
  const Value& name = decl.at(kw::name);
  add_column(*this, name.str(), _var_type_row(decl.get(kw::var_type)), names, bnds, integ);
}

void SciPyCSCCodeGenerator::_handle_indexed_variable_declaration(const Value& decl,
                                                                 ColumnNames& names,
                                                                 std::vector<ColumnBounds>& bnds,
                                                                 std::vector<int>& integ) {
  if (!decl.is_dict()) throw TypeError("decl must be a mapping, got " + decl.class_text());
  const std::string name = decl.at(kw::name).str();
  const Value& dims = decl.at(kw::dimensions);
  const Value vtype = decl.get(kw::var_type);
  const auto type_row = _var_type_row(vtype);
  logging::Logger& log = module_logger();
  log.debug([&] {
    return "[SciPyCSCCodeGenerator] _handle_indexed_variable_declaration: name=" + name + ", dims=" + dims.str();
  });

  Value tuple_list;  // the elements of a set of tuples, as the loops over it see them
  // in_list: the elements of a set of tuples are left in tuple_list, not copied.
  auto set_elements = [&](const Value& set_name, bool fall_back_to_value, bool in_list = false) -> std::vector<Value> {
    Value set_decl = _find_decl(set_name);
    if (set_decl.is_dict()) {
      Value t = set_decl.get(kw::type);
      if (is_text(t, "set_of_tuples") || is_text(t, "set_of_tuples_external")) {
        tuple_list = tuple_set_list(*this, set_name);
        if (in_list) return {};
        return tuple_list.items();
      }
    }
    if (const Value* d = data_dict.find(set_name)) return set_members(*d);
    if (fall_back_to_value && set_decl.is_dict()) {
      Value v = set_decl.get(kw::value);
      if (v.truthy()) return set_members(v);
    }
    return {};
  };

  const ColumnId base = static_cast<ColumnId>(names.size());
  if (dims.size() == 1 && is_text(dims[0].get(kw::type), "named_set_dimension")) {
    const Value set_name = dims[0].at(kw::name);
    const std::vector<Value> owned = set_elements(set_name, true, true);
    const std::vector<Value>& elements = tuple_list.is_list() ? tuple_list.items() : owned;
    log.debug([&] {
      return "[SciPyCSCCodeGenerator] Elements for " + name + " over " + set_name.str() + ": " +
             Value::list_of(elements).str();
    });
    const size_t first = names.size();
    names.reserve(first + elements.size());
    bnds.reserve(first + elements.size());
    integ.reserve(first + elements.size());
    std::string key;
    const KeyHead tuple_head(name + "[("), head(name + "_");
    for (const Value& e : elements) {
      if (!push_single_set_key(names, tuple_head, head, e)) {
        write_single_set_key(key, name, e);
        names.emplace_back(key);
      }
      // Text for the rest at twice the first key's length: room never written takes no memory.
      if (names.size() == first + 1) names.reserve_text(2 * names.back().size() * (elements.size() - 1));
    }
    bnds.insert(bnds.end(), elements.size(), type_row.first);
    integ.insert(integ.end(), elements.size(), type_row.second);
    index_appended_columns(*this, name, first, names, bnds, integ,
                           [&](size_t k) { return name + "[" + index_repr(elements[k]) + "]"; });
    // References over a set of tuples are tuple-indexed accesses, which name their columns by text.
    Value set_decl = _find_decl(set_name);
    Value st = set_decl.is_dict() ? set_decl.get(kw::type) : Value();
    if (is_text(st, "set_of_tuples") || is_text(st, "set_of_tuples_external")) {
      // A name declared twice keeps no block: its first declaration is not the only one with columns.
      auto [it, fresh] = tuple_blocks_.try_emplace(name, TupleBlock{decl, base, tuple_list});
      if (!fresh) it->second.elements = Value();
      return;
    }
    DvarBlock::Dim d;
    d.size = elements.size();
    for (size_t k = 0; k < elements.size(); ++k) {
      if (elements[k].is_tuple()) return;
      d.by_text.emplace(key_text(elements[k]), k);
    }
    if (distinct_texts(d, elements)) d.values = elements;
    _bind_dvar_block(decl, base, {std::move(d)});
    return;
  }

  log.debug([&] { return "[SciPyCSCCodeGenerator] Fallback for " + name + ", dims=" + dims.str(); });
  // Per dimension, the key texts of its values: a range's numbers are written as they are needed.
  struct DimKeys {
    bool range = false;
    int64_t lo = 0;
    size_t size = 0;
    std::vector<std::string> texts;  // a set's
    std::vector<std::string> reprs;  // a set's elements as a bracket spelling shows them
  };
  std::vector<DimKeys> dim_texts;
  std::vector<DvarBlock::Dim> block_dims;
  std::vector<std::string> symbolic;
  auto add_range = [&](const Value& start, const Value& end, const char* label) {
    Value sv = _eval_bound(start);
    Value ev = _eval_bound(end);
    log.debug([&] {
      return std::string("[SciPyCSCCodeGenerator] ") + label + " for " + name + ": start=" + sv.str() +
             ", end=" + ev.str();
    });
    int64_t s = _bound_to_int(sv), e = _bound_to_int(ev);
    const size_t n = e < s ? 0 : static_cast<size_t>(static_cast<uint64_t>(e) - static_cast<uint64_t>(s)) + 1;
    DvarBlock::Dim d;
    d.range = true;
    d.lo = s;
    d.size = n;
    block_dims.push_back(std::move(d));
    dim_texts.push_back(DimKeys{true, s, n, {}});
    symbolic.push_back("range(" + _emit_symbolic_expr(start) + ", " + _emit_symbolic_expr(end) + " + 1)");
  };
  for (const Value& dim : dims.items()) {
    const Value& t = dim.at(kw::type);
    if (is_text(t, "range_index")) {
      add_range(dim.at(kw::start), dim.at(kw::end), "Range");
    } else if (is_text(t, "named_range_dimension")) {
      const Value& rname = dim.at(kw::name);
      Value rng = _find_decl(rname, "range_declaration_inline");
      if (!rng.is_dict()) throw _not_found_error("range", rname);
      add_range(rng.at(kw::start), rng.at(kw::end), "Named range");
    } else if (is_text(t, "named_set_dimension")) {
      const Value& set_name = dim.at(kw::name);
      std::vector<Value> vals = set_elements(set_name, true);
      log.debug([&] {
        return "[SciPyCSCCodeGenerator] Named set for " + name + ": " + Value::list_of(vals).str();
      });
      std::vector<std::string> texts, reprs;
      texts.reserve(vals.size());
      for (const Value& v : vals) texts.push_back(key_text(v));
      for (const Value& v : vals) reprs.push_back(index_repr(v));
      DvarBlock::Dim d;
      d.size = texts.size();
      for (size_t k = 0; k < texts.size(); ++k) d.by_text.emplace(texts[k], k);
      if (distinct_texts(d, vals)) d.values = std::move(vals);
      block_dims.push_back(std::move(d));
      const size_t n = texts.size();
      dim_texts.push_back(DimKeys{false, 0, n, std::move(texts), std::move(reprs)});
      symbolic.push_back(set_name.str());
    }
  }
  std::string parts;
  for (size_t i = 0; i < symbolic.size(); ++i) parts += (i ? ", " : "") + symbolic[i];
  _add_code_line(_comment_text("# OPL: dvar " + vtype.str() + " " + name + "[" + parts + "]"));

  for (const auto& d : dim_texts)
    if (d.size == 0) return;
  // Recorded before the columns exist: a failure below leaves the compile anyway.
  _bind_dvar_block(decl, base, std::move(block_dims));
  size_t total = 1;
  for (const auto& d : dim_texts) total = total > SIZE_MAX / d.size ? SIZE_MAX : total * d.size;
  if (total < (size_t{1} << 28)) {
    names.reserve(names.size() + total);
    bnds.reserve(bnds.size() + total);
    integ.reserve(integ.size() + total);
    var_indices.reserve(var_indices.size() + total);
  }
  // The bracket spelling of the column at an offset: its position in each dimension, last fastest.
  const Spelling spelling = [&](size_t offset) {
    std::vector<std::string> parts(dim_texts.size());
    for (size_t i = dim_texts.size(); i-- > 0;) {
      const DimKeys& d = dim_texts[i];
      const size_t pos = offset % d.size;
      offset /= d.size;
      parts[i] = d.range ? std::to_string(d.lo + static_cast<int64_t>(pos)) : d.reprs[pos];
    }
    std::string out = name + "[";
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out + "]";
  };
  // With tracing on, each key is traced as its column is added (and a duplicate stops the trace).
  const bool debug = log.isEnabledFor(logging::DEBUG);
  bool all_ranges = true;
  for (const auto& d : dim_texts) all_ranges = all_ranges && d.range;
  if (all_ranges && !debug && !dim_texts.empty()) {
    // Numbers only: the keys are laid out at once, and the index can take them without reading.
    std::vector<ColumnNames::NumberedDim> grid;
    for (const auto& d : dim_texts) grid.push_back({d.lo, d.size});
    const std::string head = name + "_";
    const size_t first = names.size();
    names.push_grid(head, grid);
    const size_t n = names.size() - first;
    bnds.insert(bnds.end(), n, type_row.first);
    integ.insert(integ.end(), n, type_row.second);
    index_appended_columns(*this, name, first, names, bnds, integ, spelling, GridKeys{head, grid});
    // Every key is the name and the numbers of its position, as written above.
    if (auto it = dvar_blocks_.find(name); it != dvar_blocks_.end() && it->second.decl.is(decl))
      it->second.spelled = true;
    return;
  }
  // Odometer over the product, last dimension fastest. The key is rewritten in place from the
  // first dimension whose position changed: start[i] is where dimension i's text begins.
  const size_t nd = dim_texts.size();
  std::vector<size_t> pos(nd, 0), start(nd, 0);
  std::string key = name + "_";
  auto append_text = [&](size_t i) {
    const DimKeys& d = dim_texts[i];
    if (!d.range) {
      key += d.texts[pos[i]];
      return;
    }
    char buf[24];
    key.append(buf, std::to_chars(buf, buf + sizeof buf, d.lo + static_cast<int64_t>(pos[i])).ptr);
  };
  for (size_t i = 0; i < nd; ++i) {
    if (i) key += '_';
    start[i] = key.size();
    append_text(i);
  }
  const size_t first = names.size();
  while (true) {
    if (debug) log.debug("[SciPyCSCCodeGenerator] Adding range-indexed variable: " + key);
    names.push_back(key);
    bnds.push_back(type_row.first);
    integ.push_back(type_row.second);
    size_t i = nd;
    bool done = nd == 0;
    while (i > 0) {
      --i;
      if (++pos[i] < dim_texts[i].size) break;
      pos[i] = 0;
      if (i == 0) done = true;
    }
    if (done) {
      index_appended_columns(*this, name, first, names, bnds, integ, spelling);
      return;
    }
    key.resize(start[i]);
    append_text(i);
    for (size_t j = i + 1; j < nd; ++j) {
      key += '_';
      start[j] = key.size();
      append_text(j);
    }
  }
}

std::pair<std::string, int64_t> SciPyCSCCodeGenerator::_add_variable(const std::string& base_name, double lower,
                                                                     double upper) {
  std::string name = base_name;
  for (int64_t k = 1; var_indices.count(name); ++k) name = base_name + "_" + std::to_string(k);
  int64_t position = static_cast<int64_t>(var_names.size());
  var_names.push_back(name);
  index_names(*this, var_names.size() - 1, var_names);
  lower_bounds.push_back(Value(lower));
  upper_bounds.push_back(Value(upper));
  return {name, position};
}

}  // namespace tessel::scipy

namespace tessel::scipy {

std::string SciPyCSCCodeGenerator::_free_numbered_key(const std::string& base, int64_t n) const {
  std::string key = base + std::to_string(n);
  while (var_indices.count(key)) key = base + std::to_string(++n);
  return key;
}

namespace {

// The bounds, integrality and objective entries of a 0/1 column whose key was appended last.
[[gnu::always_inline]] inline int64_t binary_column_entries(SciPyCSCCodeGenerator& g) {
  const size_t cols = g.var_names.size();
  g.bounds.emplace_back(ColumnBound::of_int(0), ColumnBound::of_int(1));
  if (!g.has_integrality) {
    g.integrality.clear();
    g.has_integrality = true;
  }
  g.integrality.push_back(1);
  // Most often c lacks only this column's entry (a flag per row): no resize call then.
  if (g.c.size() + 1 == cols) g.c.push_back(0.0);
  else if (g.c.size() < cols) g.c.resize(cols, 0.0);
  return static_cast<int64_t>(cols) - 1;
}

}  // namespace

int64_t SciPyCSCCodeGenerator::_append_binary_column(const std::string& key) {
  var_names.push_back(key);
  if (index_names(*this, var_names.size() - 1, var_names) == 0) {
    var_names.pop_back();
    throw RuntimeError("column key '" + key + "' is taken");
  }
  return binary_column_entries(*this);
}

int64_t SciPyCSCCodeGenerator::_append_free_binary_column(const std::string& base, int64_t n) {
  // The key is written where it stays: a loop adding a flag per row makes no temporary per key.
  var_names.push_numbered(base, n);
  // A key that is taken entered nothing: the last key of the table is free to be replaced.
  while (var_indices.insert_pushed(var_names, base, n) == 0) {
    var_names.pop_back();
    var_names.push_numbered(base, ++n);
  }
  return binary_column_entries(*this);
}

// The column's entries once its key is in var_indices.
int64_t SciPyCSCCodeGenerator::_push_binary_column(std::string key) {
  var_names.push_back(std::move(key));
  return binary_column_entries(*this);
}

}  // namespace tessel::scipy
