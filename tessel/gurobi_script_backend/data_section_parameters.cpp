// The data section's parameters by the shape of their data, in three passes: positional nested
// lists over two or more dimensions, mapping data, and rows and lists over one set or range.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tessel/gurobi_script_backend/data_section.h"

namespace tessel::gurobi::data_detail {

// ---- first pass: positional nested lists over two or more dimensions

namespace {

// Cells of nested lists with their positions, outermost level first.
void flatten_positions(const Value& arr, std::vector<size_t>& pos,
                       const std::function<void(const std::vector<size_t>&, const Value&)>& cell) {
  // A list with at least one list inside is walked deeper, while a flat list hands its entries to
  // `cell`. [[5, 6], [7]] gives (0, 0): 5, (0, 1): 6 and (1, 0): 7. An empty list makes no call at
  // all, so an empty row leaves no trace in the result.
  if (arr.is_sequence()) {
    const auto& items = arr.items();
    bool nested = false;
    for (const Value& e : items)
      if (e.is_sequence()) {
        nested = true;
        break;
      }
    for (size_t i = 0; i < items.size(); ++i) {
      pos.push_back(i);
      if (nested) flatten_positions(items[i], pos, cell);
      else cell(pos, items[i]);
      pos.pop_back();
    }
    return;
  }
  // Reached for a scalar that sits beside lists, with a position shorter than that of its
  // neighbours' cells. In [[5, 6], 7] the 7 arrives at (1), and the callers see the wrong depth
  // and give the data up.
  cell(pos, arr);
}

}  // namespace

// Starts the chain of passes by emptying `already_emitted_`. The second and third passes skip the
// names stored there, so the order first, second, third keeps a parameter from being written
// twice.
void DataSection::first_pass() {
  already_emitted_.clear();
  for (const auto& [name, value] : working_data_pref_.entries())
    if (flattened_dict(name, value)) {
      record(name);
      already_emitted_.insert(name);
    }
}

// Turns a positional nested list into one mapping keyed by label tuples. With labels a, b and a
// range starting at 1, [[5, 6], [7, 8]] becomes (a, 1): 5, (a, 2): 6, (b, 1): 7, (b, 2): 8. A
// false return comes before anything is written, so the later passes find the script unchanged.
bool DataSection::flattened_dict(const Value& name, const Value& value) {
  const Value* decl = param_decl_map_.find(name);
  if (!decl || !value.is_sequence()) return false;
  const Value dims = dims_of(*decl);
  if (dims.size() < 2) return false;
  // One entry per dimension, in declaration order, so that position i of a cell is looked up in
  // entry i.
  std::vector<Labels> keys_per_dim;
  try {
    for (const Value& dim : dims.items()) {
      const std::string t = kind_text(dim);
      if (t == "named_range_dimension" || t == "range_index") {
        const int64_t s = eval_bound(key(dim, "start"), working_data_, Reading::Lenient);
        const int64_t e = eval_bound(key(dim, "end"), working_data_, Reading::Lenient);
        keys_per_dim.push_back(range_labels(s, e));
      } else if (t == "named_set_dimension") {
        const Value& set_name = key(dim, "name");
        // A set of tuples written in the model has no data entry: its members come from the tree.
        const Value entry = working_data_.contains(set_name) || find_decl(set_name, {"set_of_tuples"}).is_none()
                                ? working_data_.get(set_name, Value::list())
                                : TupleSetHelper::get_tuple_set(set_name, g_.ast, working_data_);
        Labels l;
        // A set found neither in the data nor as a set of tuples in the model has an empty list
        // here. The first cell is then out of bounds and the data is left to another path.
        l.elems = normalize_set_elems(entry);
        keys_per_dim.push_back(std::move(l));
      } else {
        return false;
      }
    }
  } catch (const PyError&) {
    // Labels that cannot be read are no error at this point: the parameter stays unrecorded and
    // the second pass tries it.
    return false;
  }
  // When the labels of every dimension are distinct no two cells share a key, and the line is
  // written cell by cell without a mapping of all keys.
  bool distinct = true;
  try {
    for (const Labels& l : keys_per_dim) {
      // The labels of a range are consecutive integers and cannot repeat, so the check is needed
      // for listed elements alone.
      if (l.is_range) continue;
      // Made anew for each dimension, since a label may occur in two dimensions without two cells
      // sharing a key: over a, b twice, (a, b) and (b, a) stay different.
      std::unordered_set<Value> seen;
      for (const Value& e : l.elems)
        if (!seen.insert(e).second) {
          distinct = false;
          break;
        }
    }
  } catch (const PyError&) {
    distinct = false;  // an unhashable label fails where a key is made of it
  }
  std::vector<size_t> pos;
  bool fits = true;
  if (distinct) {
    // The text of a listed label is made once here and reused for each cell under it. A range
    // leaves its entry empty, because its labels are computed from the position when the cell is
    // written.
    std::vector<std::vector<std::string>> texts(keys_per_dim.size());
    for (size_t i = 0; i < keys_per_dim.size(); ++i)
      for (const Value& e : keys_per_dim[i].elems) texts[i].push_back(literal(e));
    std::string text = "{";
    size_t count = 0;
    flatten_positions(value, pos, [&](const std::vector<size_t>& p, const Value& cell) {
      // The walk cannot be stopped from inside the callback, so after the first misfit the
      // remaining cells are passed over.
      if (!fits) return;
      if (p.size() != keys_per_dim.size()) {
        fits = false;
        return;
      }
      // Refuses positions past the last label of a dimension. A row shorter than its dimension
      // passes this test and yields fewer keys.
      for (size_t i = 0; i < p.size(); ++i)
        if (p[i] >= keys_per_dim[i].size()) {
          fits = false;
          return;
        }
      // The count is raised after the test, so the first cell gets no comma before it; the final
      // value is also the number of entries logged.
      if (count++) text += ", ";
      text += "(";
      for (size_t i = 0; i < p.size(); ++i) {
        if (i) text += ", ";
        const Labels& l = keys_per_dim[i];
        text += l.is_range ? std::to_string(l.start + static_cast<int64_t>(p[i])) : texts[i][p[i]];
      }
      text += "): " + literal(cell);
    });
    // The text has been built in a local string until now, so giving up here leaves no
    // half-written line in the script.
    if (!fits) return false;
    line(name, text + "}");
    info("flattened dict", name, count);
    return true;
  }
  // Labels may repeat on this route, so the cells are gathered in a mapping by key first, and the
  // logged size is that of the mapping, not the number of cells.
  Value flat = Value::dict();
  flatten_positions(value, pos, [&](const std::vector<size_t>& p, const Value& cell) {
    if (!fits) return;
    if (p.size() != keys_per_dim.size()) {
      fits = false;  // depth mismatch: another path may take the data
      return;
    }
    std::vector<Value> k;
    k.reserve(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] >= keys_per_dim[i].size()) {
        fits = false;  // out of bounds
        return;
      }
      k.push_back(keys_per_dim[i].at(p[i]));
    }
    flat.set(Value::tuple_of(std::move(k)), cell);
  });
  if (!fits) return false;
  line(name, literal(flat));
  info("flattened dict", name, flat.size());
  return true;
}

// ---- second pass: mapping data

void DataSection::second_pass() {
  for (const auto& [name, value] : working_data_pref_.entries()) {
    if (already_emitted_.count(name)) continue;
    const Value* found = param_decl_map_.find(name);
    // Stays none for a name without a parameter declaration; both paths below return false at once
    // for it.
    const Value pdecl = found ? *found : Value();
    // The order matters: whole index tuples are recognised first, and what `key_mapping` declines,
    // such as plain keys or members with rows, is then read level by level.
    if (key_mapping(name, value, pdecl) || labelled_flatten(name, value, pdecl)) {
      record(name);
      already_emitted_.insert(name);
      continue;
    }
    // A value written in the model over one set of tuples is checked, with its own message,
    // where its declaration is written.
    const bool inline_over_set =
        !data_.contains(name) && kind_text(pdecl.is_none() ? Value::dict() : pdecl) == "parameter_inline_indexed" &&
        dims_of(pdecl).size() == 1 && kind_text(dims_of(pdecl)[0]) == "named_set_dimension" &&
        !find_decl(key(dims_of(pdecl)[0], "name"), {"set_of_tuples"}).is_none();
    // Both paths above take mappings only, so list data not written by the first pass arrives here
    // and has its shape checked before the third pass tries it.
    if (!value.is_none() && value.is_sequence() && !pdecl.is_none() && !inline_over_set)
      check_shape(value, dims_of(pdecl), 0, working_data_, name, 0);
  }
}

// Handles mappings with at least one tuple or list as a key. Depending on keys and values it
// writes them as they are, spreads rows over the second set, or declines so that
// `labelled_flatten` can read the levels. It returns true only after a line has been written.
bool DataSection::key_mapping(const Value& name, const Value& value, const Value& pdecl) {
  if (pdecl.is_none() || !value.is_dict()) return false;
  bool any_seq = false;
  for (const auto& [k, _] : value.entries()) any_seq = any_seq || k.is_sequence();
  if (!any_seq) return false;
  const Value dims = dims_of(pdecl);
  // Tells whether an index of this dimension is itself a tuple. For a set of pairs followed by a
  // range, a full key looks like ((1, 2), 3), with a tuple in the first place and a scalar in the
  // second.
  auto wants_tuple = [&](const Value& dim) {
    if (kind_text(dim) != "named_set_dimension") return false;
    const Value sd = g_._find_declaration_by_name(get(dim, "name"));
    const std::string sk = sd.truthy() ? kind_text(sd) : std::string();
    return sk == "set_of_tuples" || sk == "set_of_tuples_external";
  };
  // Rows keyed by the members of a set of tuples: a member is one index, whatever its length.
  bool member_rows = dims.size() >= 2 && wants_tuple(dims[0]) && value.size() > 0;
  for (const auto& [k, v] : value.entries()) {
    if (!member_rows) break;
    bool flat = k.is_sequence();
    // A key with a tuple among its parts, such as ((1, 2), 3), already spans several dimensions
    // and is therefore not taken as one member.
    if (flat)
      for (const Value& part : k.items()) flat = flat && !part.is_sequence();
    // One entry that is not a flat key with a row or mapping under it settles the question for the
    // whole parameter, and the loop then stops.
    member_rows = flat && (v.is_sequence() || v.is_dict());
  }
  // The keys must agree in length, and that length must equal the number of dimensions; a scalar
  // key counts as length 1. Members of three parts over two dimensions give 3 against 2, so they
  // leave here and go to `labelled_flatten`.
  std::optional<size_t> key_length;
  for (const auto& [k, _] : value.entries()) {
    const size_t len = k.is_sequence() ? k.size() : 1;
    if (key_length && *key_length != len) return false;
    key_length = len;
  }
  if (!key_length || *key_length != dims.size()) return false;
  // Gives the keys one form: a list becomes a tuple and a scalar a tuple of one. Scalars get this
  // far only when the parameter has one dimension, because of the length test above.
  auto normalized = [&] {
    Value norm = Value::dict();
    for (const auto& [k, v] : value.entries())
      norm.set(k.is_tuple() ? k : k.is_list() ? Value::tuple_of(k.items()) : Value::tuple({k}), v);
    return norm;
  };
  try {
    bool has_list_vals = false;
    for (const auto& [_, v] : value.entries()) has_list_vals = has_list_vals || v.is_sequence();
    // The length alone does not prove a full index. Over a set of pairs and a range, (1, 2) has
    // the right length, but its first part is not a tuple, so it is a member of the set and not a
    // full key.
    auto is_full_key = [&](const Value& k) {
      if (!k.is_sequence() || k.size() != dims.size()) return false;
      for (size_t i = 0; i < dims.size(); ++i)
        if (k[i].is_sequence() != wants_tuple(dims[i])) return false;
      return true;
    };
    bool all_full = true;
    for (const auto& [k, _] : value.entries())
      if (!is_full_key(k)) {
        all_full = false;
        break;
      }
    if (!has_list_vals && all_full) {
      const Value norm = normalized();
      line(name, literal(norm));
      info("normalized scalar mapping", name, norm.size());
      return true;
    }
    // Keys are members of the first set and each row runs along the second. With second-set labels
    // a and b, the entry (1, 2): [5, 6] becomes ((1, 2), a): 5 and ((1, 2), b): 6.
    if (has_list_vals && !all_full && dims.size() == 2 && kind_text(dims[0]) == "named_set_dimension" &&
        kind_text(dims[1]) == "named_set_dimension") {
      Value set1;
      try {
        set1 = TupleSetHelper::get_tuple_set(get(dims[1], "name"), g_.ast, working_data_);
      } catch (const PyError&) {
        // A second set that cannot be read counts as absent; the expansion is skipped and the
        // tests below decide.
        set1 = Value();
      }
      if (set1.truthy()) {
        std::vector<Value> labels;
        for (const Value& e : iterate(set1)) labels.push_back(element_key(e));
        Value flat = Value::dict();
        bool ok = true;
        for (const auto& [k, row] : value.entries()) {
          // Each key has length two at this point, so it is a tuple or a list, and `items()` is
          // not asked of a scalar.
          const Value key_obj = k.is_tuple() ? k : Value::tuple_of(k.items());
          // One row that does not match the second set abandons the whole expansion; the entries
          // gathered so far are dropped with `flat`.
          if (!row.is_sequence() || row.size() != labels.size()) {
            ok = false;
            break;
          }
          for (size_t i = 0; i < labels.size(); ++i) flat.set(Value::tuple({key_obj, labels[i]}), row[i]);
        }
        if (ok) {
          line(name, literal(flat));
          info("expanded flat mapping", name, flat.size());
          return true;
        }
      }
    }
    // Keys that are elements of a set of tuples, with a mapping or a row under each: read level
    // by level, with the labels of the later dimensions, not as whole index tuples.
    if (member_rows) return false;
    // Nested mappings are left to `labelled_flatten`, which joins the keys of their levels into
    // one index tuple.
    for (const auto& [_, v] : value.entries())
      if (v.is_dict()) return false;
    // What remains is written with its keys made into tuples and its values unchanged, so a row
    // stays a list under its key.
    const Value norm = normalized();
    line(name, literal(norm));
    info("fallback normalized mapping", name, norm.size());
    return true;
  } catch (const PyError&) {
    return false;
  }
}

// Mapping data nested over two or more dimensions, keyed by full index tuples: mapping levels
// give their keys, list levels the labels of their dimension.
bool DataSection::labelled_flatten(const Value& name, const Value& value, const Value& pdecl) {
  // Walks the data one dimension per level, collecting a key part at each, and writes a single
  // mapping. For a set and a range starting at 1, {a: [5, 6]} becomes (a, 1): 5 and (a, 2): 6.
  if (pdecl.is_none() || !value.is_dict()) return false;
  const Value dims = dims_of(pdecl);
  if (dims.size() < 2) return false;
  try {
    // An empty optional means that the labels of the dimension are not known. The walk goes on in
    // that case and numbers list positions from 1.
    std::vector<std::optional<Labels>> labels;
    for (const Value& dim : dims.items()) {
      const std::string t = kind_text(dim);
      if (t == "named_set_dimension") {
        const Value& set_name = key(dim, "name");
        // An entry in the working data wins over what the model declares; the declaration is
        // consulted when there is none.
        Value set_value = working_data_.get(set_name);
        if (set_value.is_none()) {
          const Value sd = find_decl(set_name, {"typed_set", "typed_set_external", "set_declaration", "set_of_tuples",
                                                "set_of_tuples_external"});
          // A set of tuples keeps what the model writes under `elements`.
          const std::string sk = sd.is_none() ? std::string() : kind_text(sd);
          if (sk == "set_of_tuples" || sk == "set_of_tuples_external")
            set_value = TupleSetHelper::get_tuple_set(set_name, g_.ast, working_data_);
          else if (!sd.is_none())
            set_value = get(sd, "value");
        }
        if (set_value.is_none()) {
          labels.emplace_back();
        } else {
          Labels l;
          l.elems = normalize_set_elems(set_value);
          labels.emplace_back(std::move(l));
        }
      } else if (t == "named_range_dimension" || t == "range_index") {
        // A named range is read through its declaration or the data's range record when the
        // dimension carries no bounds of its own.
        const auto [s, e] = get_range_bounds(dim);
        labels.emplace_back(range_labels(s, e));
      } else {
        labels.emplace_back();
      }
    }
    Value dict_val = Value::dict();
    const size_t last = dims.size() - 1;
    // Holds the key parts from the outermost level down to the current one. `step` pushes one part
    // and pops it again after the child is done, so siblings start from the same prefix.
    std::vector<Value> prefix;
    // Held in a `std::function` because the lambda calls itself for the next level, which a plain
    // lambda cannot do by name.
    std::function<void(const Value&, size_t)> flatten = [&](const Value& node, size_t d) {
      auto step = [&](const Value& component, const Value& child) {
        prefix.push_back(component);
        // At the last dimension the child is stored whatever it is, so a list nested deeper than
        // the dimensions stays whole as a value.
        if (d == last) dict_val.set(Value::tuple_of(prefix), child);
        else flatten(child, d + 1);
        prefix.pop_back();
      };
      // Picks the label for position j of a list with `provided` entries. Known labels must match
      // the list's length: three entries against a set of two raise a refusal, since positions
      // could no longer be tied to the right members.
      auto label = [&](size_t j, size_t provided) -> Value {
        const auto& l = labels[d];
        if (l && l->is_range) {
          // A list over a range must cover it exactly; labels past its end would be wrong keys.
          // Rows of a set over a named range are checked, with their keys, by the mapped rows.
          if (provided != l->size()) {
            if (two_dims_set_then_range(pdecl)) throw PassOn{};
            throw Refusal{"Parameter '" + name.str() + "' data length " + std::to_string(provided) +
                          " does not match declared dimension '" + dimension_label(dims[d], working_data_) +
                          "' of length " + std::to_string(l->size()) + " at dimension " + std::to_string(d + 1) +
                          "."};
          }
          return l->at(j);
        }
        if (l && l->size() == provided) return l->at(j);
        if (l && l->size() > 0)  // a row that does not cover its set would be read at the wrong keys
          throw Refusal{"Parameter '" + name.str() + "' data length " + std::to_string(provided) +
                        " does not match declared dimension '" + dimension_label(dims[d], working_data_) +
                        "' of length " + std::to_string(l->size()) + " at dimension " + std::to_string(d + 1) + "."};
        // Reached when the labels are unknown or the set is empty: the first entry gets key 1, the
        // second key 2.
        return Value(static_cast<long long>(j + 1));
      };
      if (node.is_dict()) {
        // Keys given by the data are used as they stand and are not compared with the labels of
        // the dimension.
        for (const auto& [k, v] : node.entries()) step(to_key(k), v);
      } else if (node.is_sequence()) {
        const auto& items = node.items();
        for (size_t j = 0; j < items.size(); ++j) step(label(j, items.size()), items[j]);
      } else {
        // A scalar above the last level stands for a single entry. Over a range it gets the first
        // label, so {a: 5} with a range starting at 1 yields (a, 1): 5. Over a set with known
        // members it is accepted only if there is exactly one; a larger set leads to a refusal.
        const auto& l = labels[d];
        step(l && l->is_range && l->size() > 0 ? l->at(0) : label(0, 1), node);
      }
    };
    flatten(value, 0);
    // Nothing was collected, as with an empty mapping, so no line is written and the name stays
    // open for the third pass.
    if (dict_val.size() == 0) return false;
    line(name, literal(dict_val));
    return true;
  } catch (const PyError&) {
    return false;
  } catch (const PassOn&) {
    // Rows of the wrong length over a set and a range end here without a message, so that
    // `mapped_rows` can name the key of the offending row.
    return false;
  } catch (const Refusal& r) {
    // A refusal must reach the user and not be taken for a path that merely did not fit, so it is
    // turned into an error instead of a false return.
    throw SemanticError(r.message);
  }
}

// ---- third pass

std::pair<int64_t, int64_t> DataSection::get_range_bounds(const Value& rng_dim) const {
  return range_bounds(rng_dim, working_data_);
}

// Looks for bounds in a fixed order: the dimension's own start and end, then an inline range
// declaration of that name, then a range record in `names`. The dimension's own bounds count only
// when both are present as tree nodes; one alone sends the search on to the name.
std::pair<int64_t, int64_t> DataSection::range_bounds(const Value& rng_dim, const Value& names) const {
  const Value start = get(rng_dim, "start");
  const Value end = get(rng_dim, "end");
  if (start.is_dict() && end.is_dict())
    return {eval_bound(start, names, Reading::Lenient), eval_bound(end, names, Reading::Lenient)};
  const Value name = get(rng_dim, "name");
  const Value rd = find_decl(name, {"range_declaration_inline"});
  if (rd.is_dict()) {
    const int64_t s = eval_bound(key(rd, "start"), names, Reading::Lenient);
    return {s, eval_bound(key(rd, "end"), names, Reading::Lenient)};
  }
  const Value rec = names.get(name);
  if (rec.is_dict() && rec.get("type") == Value("range_data"))
    return {model_tree::bound_to_int(key(rec, "start")), model_tree::bound_to_int(key(rec, "end"))};
  throw SemanticError("Named range '" + name.str() + "' has no bounds.");
}

// Takes what the earlier passes left. The two-dimensional paths come first and are recorded here,
// while `one_dimensional` records for itself because it may end without writing a mapping.
void DataSection::third_pass() {
  for (const auto& [name, value] : working_data_pref_.entries()) {
    if (already_emitted_.count(name)) continue;
    const Value* decl = param_decl_map_.find(name);
    if (decl && (mapped_rows(name, value, *decl) || list_layouts(name, value, *decl))) {
      record(name);
      continue;
    }
    if (decl)
      logger().log(logging::DEBUG, [&, &name = name] {
        return "_generate_data_declarations: Emitting parameter " + name.str() + " type=" + get(*decl, "type").str() +
               " dims=" + get(*decl, "dimensions").str();
      });
    if (!find_decl(name, {"typed_set", "typed_set_external"}).is_none()) {
      // A typed set gets its element line and its index line but no entry in `dict_params`, as it
      // is not a mapping of parameter values.
      typed_set_lines(name, value);
      continue;
    }
    if (decl) one_dimensional(name, value, *decl);
  }
}


// Reads a mapping from set members to rows over a range. With a range starting at 2, {a: [5, 6]}
// gives (a, 2): 5 and (a, 3): 6. If one value is not a row, the whole mapping is declined.
bool DataSection::mapped_rows(const Value& name, const Value& value, const Value& decl) {
  if (!value.is_dict() || !two_dims_set_then_range(decl)) return false;
  for (const auto& [_, row] : value.entries())
    if (!row.is_sequence()) return false;
  const auto [start, end] = get_range_bounds(decl.at("dimensions")[1]);
  const int64_t expected_len = range_length(start, end);
  Value dict_val = Value::dict();
  for (const auto& [k, row] : value.entries()) {
    // A row of the wrong length is an error and not a reason to decline, and the message carries
    // the key so that the user can find the row.
    if (static_cast<int64_t>(row.size()) != expected_len)
      throw SemanticError("Parameter '" + name.str() + "' row for key " + k.str() + " has length " +
                          std::to_string(row.size()) + "; expected " + std::to_string(expected_len) + ".");
    // A key given as a list is made a tuple, since a list cannot be part of a dictionary key in
    // the generated Python.
    const Value key_obj = k.is_sequence() ? Value::tuple_of(k.items()) : k;
    for (size_t j = 0; j < row.size(); ++j)
      dict_val.set(Value::tuple({key_obj, Value(static_cast<long long>(start + static_cast<int64_t>(j)))}), row[j]);
  }
  line(name, literal(dict_val));
  return true;
}

// Tries two readings of a list over a set and a range: pairs of a member and its row, then bare
// rows in the order of the set. The pair reading goes first because it carries its own keys.
bool DataSection::list_layouts(const Value& name, const Value& value, const Value& decl) {
  if (!is_param_kind(get(decl, "type")) || !value.is_list() || value.size() == 0 || !two_dims_set_then_range(decl))
    return false;
  const Value& dims = decl.at("dimensions");
  const Value members = TupleSetHelper::get_tuple_set(key(dims[0], "name"), g_.ast, working_data_);
  // Stays empty when the set has no members. The second reading then fails on the count, as the
  // list is known to hold at least one row.
  std::vector<Value> set_elems;
  if (members.truthy())
    for (const Value& e : iterate(members)) set_elems.push_back(element_key(e));
  const auto [start, end] = get_range_bounds(dims[1]);
  const int64_t expected_len = range_length(start, end);
  const auto& rows = value.items();

  // Length two alone is ambiguous: [[1, 2], [3, 4]] passes this test although it may be two rows
  // over a range of two. The loop below then finds that 2 is not a row, drops the pair reading,
  // and the data is tried as bare rows.
  bool pairs = true;
  for (const Value& item : rows) pairs = pairs && item.is_sequence() && item.size() == 2;
  if (pairs) {
    Value dict_val = Value::dict();
    bool stored = true;
    for (const Value& item : rows) {
      const Value& key_raw = item[0];
      const Value& row = item[1];
      const Value key_obj = key_raw.is_sequence() ? Value::tuple_of(key_raw.items()) : key_raw;
      if (!row.is_sequence() || static_cast<int64_t>(row.size()) != expected_len) {
        stored = false;
        break;
      }
      for (size_t i = 0; i < row.size(); ++i)
        dict_val.set(Value::tuple({key_obj, Value(static_cast<long long>(start + static_cast<int64_t>(i)))}), row[i]);
    }
    // With an empty range the rows are empty and nothing is stored, so the pair reading is not
    // accepted on that ground alone.
    if (stored && dict_val.size() > 0) {
      line(name, literal(dict_val));
      info("tuple-range flattened dict", name, dict_val.size());
      return true;
    }
  }

  // Row i belongs to member i, so the counts must agree before the two lists are walked together.
  if (set_elems.size() != rows.size()) return false;
  for (const Value& row : rows)
    if (!row.is_sequence() || static_cast<int64_t>(row.size()) != expected_len) return false;
  Value dict_val = Value::dict();
  for (size_t i = 0; i < set_elems.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j)
      dict_val.set(Value::tuple({set_elems[i], Value(static_cast<long long>(start + static_cast<int64_t>(j)))}),
                   rows[i][j]);
  line(name, literal(dict_val));
  info("row-major flattened dict", name, dict_val.size());
  return true;
}

// One-dimensional list data over a named range (a typed set of the data, or an inline range
// declaration) or over a named set.
void DataSection::one_dimensional(const Value& name, const Value& value, const Value& decl) {
  // Data that is not a filled list gets an empty dimension list, which fails the next test and
  // ends the method without a line.
  const bool list_entry = is_param_kind(get(decl, "type")) && value.is_list() && value.size() > 0;
  const Value dims = list_entry ? dims_of(decl) : Value::list();
  if (dims.size() != 1) return;
  const std::string dim_type = kind_text(dims[0]);
  if (dim_type == "named_range_dimension") {
    const Value& range_name = key(dims[0], "name");
    const Value set_decl = find_decl(range_name, {"typed_set", "typed_set_external"});
    if (set_decl.truthy() && data_.contains(range_name)) {
      const Value& set_elems = data_.at(range_name);
      // Elements and values are matched by position, so a difference in length stops the run
      // instead of leaving elements without a value.
      if (set_elems.size() != value.size())
        throw SemanticError("Parameter '" + name.str() + "' has " + std::to_string(value.size()) +
                            " items but declared set '" + range_name.str() + "' has " +
                            std::to_string(set_elems.size()) + " elements.");
      Value dict_val = Value::dict();
      const std::vector<Value> elems = iterate(set_elems);
      for (size_t i = 0; i < elems.size(); ++i) dict_val.set(elems[i], value[i]);
      line(name, json_mapping(dict_val, false));
      record(name);
      return;
    }
    const Value range_decl = find_decl(range_name, {"range_declaration_inline"});
    if (!range_decl.truthy()) return;
    // The bounds are read with `Reading::Strict`, unlike the other `eval_bound` calls of these
    // passes, which use the lenient reading.
    const int64_t s = eval_bound(key(range_decl, "start"), working_data_, Reading::Strict);
    const int64_t e = eval_bound(key(range_decl, "end"), working_data_, Reading::Strict);
    const int64_t expected_len = range_length(s, e);
    if (static_cast<int64_t>(value.size()) != expected_len)
      throw SemanticError("Parameter '" + name.str() + "' has " + std::to_string(value.size()) +
                          " items but declared range '" + range_name.str() + "' expects " +
                          std::to_string(expected_len) + ".");
    Value dict_val = Value::dict();
    // Keys count up from the start of the range: three items over a range that starts at 3 get the
    // keys 3, 4 and 5.
    for (size_t j = 0; j < value.size(); ++j) dict_val.set(Value(static_cast<long long>(s + static_cast<int64_t>(j))), value[j]);
    line(name, json_mapping(dict_val, true));
    record(name);
    return;
  }
  if (dim_type == "named_set_dimension") {
    // When no set matches the list, a blank line is added and the name is not recorded as a
    // mapping.
    if (named_set_path(name, value, decl)) record(name);
    else g_._add_code_line("");
  }
}

// Pairs the values with the members of the set by position, first through the set's declaration
// and then through the data entry of the same name. A length that does not match is reported by
// returning false, not by an error.
bool DataSection::named_set_path(const Value& name, const Value& value, const Value& decl) {
  const Value& set_name = key(decl.at("dimensions")[0], "name");
  auto unwrap = [](const Value& v) { return has_elements(v) ? v.at(model_tree::key::elements) : v; };
  // Indexes `value` by the positions of the set's elements, so the callers compare the two sizes
  // before calling it.
  auto positional = [&](const Value& set_elems) {
    Value dict_val = Value::dict();
    const std::vector<Value> elems = iterate(set_elems);
    for (size_t i = 0; i < elems.size(); ++i) dict_val.set(elems[i], value[i]);
    return dict_val;
  };
  const Value set_decl = find_decl(set_name, {"set_of_tuples", "set_of_tuples_external", "typed_set",
                                              "typed_set_external", "set_declaration"});
  if (!set_decl.is_none()) {
    const std::string sk = kind_text(set_decl);
    Value set_elems;
    if (sk == "set_of_tuples" || sk == "set_of_tuples_external") {
      set_elems = TupleSetHelper::get_tuple_set(set_name, g_.ast, data_);
      if (!set_elems.truthy()) set_elems = Value::list();
    } else {
      // Elements from the data take precedence over a value written in the model.
      set_elems = data_.contains(set_name) ? data_.at(set_name) : get(set_decl, "value");
      if (set_elems.is_none()) set_elems = Value::list();
    }
    set_elems = unwrap(set_elems);
    if (!set_elems.is_none() && set_elems.size() == value.size()) {
      line(name, literal(positional(set_elems)));
      return true;
    }
  }
  // Serves sets without a declaration among the kinds above, and declared ones whose members did
  // not match the list in number.
  if (!data_.contains(set_name)) return false;
  const Value set_elems = unwrap(data_.at(set_name));
  if (set_elems.size() != value.size()) return false;
  line(name, json_mapping(positional(set_elems), false));
  return true;
}

}  // namespace tessel::gurobi::data_detail
