// The data section of the gurobipy script: tuple sets, typed sets, tuple arrays and the parameters
// whose data becomes a mapping literal, with the checks of parameter data against the declared
// dimensions. Runs once per script, before the model is created.
// The parameter data by shape is in data_section_parameters.cpp, the helpers in data_section_values.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/gurobi_script_backend/data_section.h"

namespace tessel::gurobi {

namespace data_detail {

void DataSection::run() {
  logger().debug("Entering _generate_data_declarations");
  normalize_tuple_sets();
  shape_check_pass();
  declaration_pre_pass(true);
  build_working_data();
  g_._add_code_line("# Data from .dat file");
  build_param_decl_map();
  scalar_per_key_check();
  build_param_decl_map();
  first_pass();
  second_pass();
  declaration_pre_pass(false);
  build_param_decl_map();
  third_pass();
}

// ---- tuple sets, typed sets, tuple arrays

void DataSection::normalize_tuple_sets() {
  const Value ds = decls();
  for (const Value& d : ds.items()) {
    const std::string k = kind_text(d);
    if (k != "set_of_tuples" && k != "set_of_tuples_external") continue;
    const Value name = get(d, "name");
    const Value* entry = data_.is_dict() ? data_.find(name) : nullptr;
    if (entry && entry->is_list()) data_.set(name, Value::dict({{"elements", *entry}}));
  }
}

void DataSection::declaration_pre_pass(bool first_run) {
  if (first_run) g_.dict_params.clear();
  if (!g_.ast.is_dict() || !g_.ast.contains(model_tree::key::declarations)) return;
  const Value ds = decls();
  for (const Value& d : ds.items()) {
    const std::string k = kind_text(d);
    if (k == "tuple_type") {
      g_.tuple_types[key(d, "name").str()] = key(d, "fields");
    } else if (k == "set_of_tuples" || k == "set_of_tuples_external") {
      const Value& name = key(d, "name");
      // An empty set is written too: loops and sums over it run zero times.
      line(name, literal(TupleSetHelper::get_tuple_set(name, g_.ast, data_)));
      // Arrays over the set given as rows are read at a member's position.
      const std::string n = g_._script_name(name);
      g_._add_code_line(derived_name(n, "_index", "positions") + " = {v:i for i,v in enumerate(" + n + ")}");
    } else if (k == "typed_set" || k == "typed_set_external") {
      typed_set_lines(key(d, "name"), typed_set_value(d, data_));
    } else if (k == "set_declaration") {
      // An untyped set of the data indexes arrays read by position as a typed one does
      // (u[s][r] over set R2 read R2_index, which only typed sets wrote).
      Value v = data_.is_dict() ? data_.get(key(d, "name")) : Value();
      if (v.is_dict() && v.contains("elements")) v = v.get("elements");
      if (v.is_sequence()) typed_set_lines(key(d, "name"), v);
    } else if (k == "tuple_array" || k == "tuple_array_external") {
      emit_tuple_array(d);
    }
  }
}

// The records of a tuple array, keyed by the elements of its index set in order. The rows must
// match the index set one to one and the tuple type field for field: zip would silently drop or
// shift records, and a short row would lose fields.
void DataSection::emit_tuple_array(const Value& d) {
  const Value& arr_name = key(d, "name");
  const Value& tuple_type = key(d, "tuple_type");
  const Value& index_set = key(d, "index_set");
  Value entry = data_.is_dict() ? data_.get(arr_name) : Value();
  if (entry.is_none()) entry = get(d, "value");  // written in the model
  if (entry.is_none()) return;
  auto tt = g_.tuple_types.find(tuple_type.str());
  if (!tuple_type.is_str() || tt == g_.tuple_types.end()) return;
  const Value dims = get(d, "dimensions");
  if (dims.is_sequence() && dims.size() > 1)
    throw NotImplementedError("Tuple array '" + arr_name.str() +
                              "' over more than one dimension is not supported by the Gurobi code generator.");
  std::vector<std::string> field_names;
  for (const Value& f : iterate(tt->second)) field_names.push_back(key(f, "name").str());

  // The index set's elements: their count and the script text that runs over them.
  std::string index_text;
  std::optional<size_t> count;
  std::string index_label = index_set.is_none() ? std::string() : index_set.str();
  auto as_range = [&](int64_t s, int64_t e) {
    index_text = "range(" + std::to_string(s) + ", " + std::to_string(e) + " + 1)";
    count = e >= s ? static_cast<size_t>(range_length(s, e)) : 0;
  };
  if (index_set.is_none()) {
    const Value first = dims.is_sequence() && dims.size() == 1 ? dims[0] : Value();
    const int64_t s = eval_bound(key(first, "start"), data_, Reading::Lenient);
    const int64_t e = eval_bound(key(first, "end"), data_, Reading::Lenient);
    as_range(s, e);
    index_label = std::to_string(s) + ".." + std::to_string(e);
  } else {
    const Value set_decl = find_decl(index_set, {"typed_set", "typed_set_external", "set_of_tuples",
                                                 "set_of_tuples_external", "range_declaration_inline",
                                                 "set_declaration", "set"});
    const std::string sk = set_decl.is_none() ? std::string() : kind_text(set_decl);
    if (sk == "set")  // refused as a declaration; said before the tuple array reads it
      throw NotImplementedError("Declaration type 'set' is not supported by the Gurobi code generator.");
    if (sk == "set_declaration") {
      // The set's own script line comes later: its elements from the data are written here.
      const Value* given = data_.is_dict() ? data_.find(index_set) : nullptr;
      if (!given || given->is_none())
        throw SemanticError(*model_tree::missing_data_message("set_declaration", index_set.str()));
      const std::vector<Value> elems = normalize_set_elems(*given);
      count = elems.size();
      index_text = "[";
      for (size_t i = 0; i < elems.size(); ++i) index_text += (i ? ", " : "") + literal(elems[i]);
      index_text += "]";
    } else if (sk == "typed_set" || sk == "typed_set_external") {
      count = iterate(typed_set_value(set_decl, data_)).size();
      index_text = g_._script_name(index_set);
    } else if (sk == "set_of_tuples" || sk == "set_of_tuples_external") {
      const Value members = TupleSetHelper::get_tuple_set(index_set, g_.ast, data_);
      count = members.size();
      index_text = members.truthy() ? g_._script_name(index_set) : literal(members);
    } else if (sk == "range_declaration_inline") {
      as_range(eval_bound(key(set_decl, "start"), data_, Reading::Strict),
               eval_bound(key(set_decl, "end"), data_, Reading::Strict));
    } else if (const Value rec = data_.is_dict() ? data_.get(index_set) : Value();
               rec.is_dict() && rec.get("type") == Value("range_data")) {
      as_range(model_tree::bound_to_int(key(rec, "start")), model_tree::bound_to_int(key(rec, "end")));
    } else {
      throw SemanticError("Tuple array '" + arr_name.str() + "' is indexed by '" + index_set.str() +
                          "', whose elements are not known before the model is built.");
    }
  }

  const std::vector<Value> rows = iterate(entry);
  if (count && rows.size() != *count)
    throw SemanticError("Tuple array '" + arr_name.str() + "' has " + std::to_string(rows.size()) +
                        " rows but its index set '" + index_label + "' has " + std::to_string(*count) + " elements.");
  std::string records = "[";
  for (size_t r = 0; r < rows.size(); ++r) {
    const Value row = has_elements(rows[r]) ? rows[r].at(model_tree::key::elements) : rows[r];
    if (row.size() != field_names.size())
      throw SemanticError("Tuple array '" + arr_name.str() + "' row " + std::to_string(r + 1) + " has " +
                          std::to_string(row.size()) + " values but tuple type '" + tuple_type.str() + "' has " +
                          std::to_string(field_names.size()) + " fields.");
    if (r) records += ", ";
    records += "{";
    for (size_t i = 0; i < field_names.size(); ++i) {
      if (i) records += ", ";
      records += json_string(field_names[i]) + ": " + json_text(row[i]);
    }
    records += "}";
  }
  records += "]";
  const std::string n = g_._script_name(arr_name);
  const std::string data_name = derived_name(n, "_data", "records");
  g_._add_code_line(data_name + " = " + records);
  g_._add_code_line(n + " = {idx: rec for idx, rec in zip(" + index_text + ", " + data_name + ")}");
}

void DataSection::build_working_data() {
  working_data_ = data_.is_dict() ? data_.copy() : Value::dict();
  const Value ds = decls();
  for (const Value& d : ds.items()) {
    const std::string k = kind_text(d);
    const bool typed = k == "typed_set" || k == "typed_set_external";
    const bool inline_param = k == "parameter_inline" || k == "parameter_inline_indexed";
    if (!typed && !inline_param) continue;
    const Value& name = key(d, "name");
    const Value v = get(d, "value");
    if (!working_data_.contains(name) && !v.is_none()) working_data_.set(name, v);
  }
  working_data_pref_ = working_data_.copy();
  for (const auto& [name, v] : working_data_.entries()) {
    if (!name.is_str() || !name.as_str().ends_with("__map")) continue;
    const std::string& n = name.as_str();
    working_data_pref_.set(Value(n.substr(0, n.size() - 5)), v);
  }
}

void DataSection::build_param_decl_map() {
  param_decl_map_ = Value::dict();
  const Value ds = g_.ast.is_dict() ? g_.ast.get(model_tree::key::declarations) : Value();
  if (!ds.truthy()) return;
  for (const Value& d : iterate(ds))
    if (is_param_kind(get(d, "type"))) param_decl_map_.set(key(d, "name"), d);
}

// ---- shape checks

std::optional<int64_t> DataSection::expected_length(const Value& d, const Value& data) const {
  const std::string type = kind_text(d);
  if (type == "named_range_dimension") {
    const Value rd = find_decl(key(d, "name"), {"range_declaration_inline"});
    if (rd.is_none()) return std::nullopt;
    const int64_t s = eval_bound(key(rd, "start"), data, Reading::Strict);
    const int64_t e = eval_bound(key(rd, "end"), data, Reading::Strict);
    return range_length(s, e);
  }
  if (type == "named_set_dimension") {
    Value v = data.is_dict() ? data.get(key(d, "name")) : Value();
    if (v.is_none()) {  // a set written in the model
      const Value sd = find_decl(key(d, "name"), {"set_of_tuples", "typed_set"});
      if (kind_text(sd.is_none() ? Value::dict() : sd) == "set_of_tuples")
        v = TupleSetHelper::get_tuple_set(key(d, "name"), g_.ast, data);
      else if (!sd.is_none())
        v = get(sd, "value");
    }
    if (v.is_none()) return std::nullopt;
    if (has_elements(v)) return static_cast<int64_t>(v.at(model_tree::key::elements).size());
    return static_cast<int64_t>(v.size());
  }
  if (type == "range_index") {
    // Literal bounds are checked too: a short row would leave cells that read as missing.
    try {
      const int64_t s = eval_bound(key(d, "start"), data, Reading::Strict);
      const int64_t e = eval_bound(key(d, "end"), data, Reading::Strict);
      return range_length(s, e);
    } catch (const PyError&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void DataSection::check_shape(const Value& param_data, const Value& dims, size_t first, const Value& data,
                              const Value& param_name, int dim) {
  const size_t remaining = dims.is_sequence() && dims.size() > first ? dims.size() - first : 0;
  if (remaining == 0) {
    logger().log(logging::DEBUG, [&] {
      return "shape " + param_name.str() + ": reached scalar at dim " + std::to_string(dim);
    });
    return;
  }
  const Value& d = dims[first];
  const std::optional<int64_t> expected = expected_length(d, data);
  logger().log(logging::DEBUG, [&] {
    return "shape " + param_name.str() + ": dim " + std::to_string(dim + 1) + " expected_len=" +
           (expected ? std::to_string(*expected) : "None") + " actual=" +
           (param_data.is_sequence() ? std::to_string(param_data.size()) : "scalar") + " dim_type=" +
           get(d, "type").str() + " dim_name=" + get(d, "name").str();
  });
  if (!expected) return;
  if (!param_data.is_sequence()) {
    logger().log(logging::DEBUG, [&] {
      return "shape error " + param_name.str() + ": expected " + std::to_string(remaining) +
             "D array, got scalar at dim " + std::to_string(dim + 1);
    });
    throw SemanticError("Parameter '" + param_name.str() + "' expected a " + std::to_string(remaining) +
                        "D array, got scalar at dimension " + std::to_string(dim + 1) + ".");
  }
  if (static_cast<int64_t>(param_data.size()) != *expected) {
    const std::string dname = dimension_label(d, data);
    logger().log(logging::DEBUG, [&] {
      return "shape error " + param_name.str() + ": data length " + std::to_string(param_data.size()) +
             " does not match declared dimension '" + dname + "' length " + std::to_string(*expected) +
             " at dim " + std::to_string(dim + 1);
    });
    throw SemanticError("Parameter '" + param_name.str() + "' data length " + std::to_string(param_data.size()) +
                        " does not match declared dimension '" + dname + "' of length " +
                        std::to_string(*expected) + " at dimension " + std::to_string(dim + 1) + ".");
  }
  // A row given as a pair <key, cells> is keyed by its first item, not laid out by position.
  auto keyed_pair = [&](const Value& sub) {
    return remaining == 2 && sub.is_sequence() && sub.size() == 2 && sub[1].is_sequence() && !sub[0].is_sequence();
  };
  if (remaining > 1)
    for (const Value& sub : param_data.items())
      if (!keyed_pair(sub)) check_shape(sub, dims, first + 1, data, param_name, dim + 1);
}

void DataSection::shape_check_pass() {
  if (!g_.ast.is_dict() || !g_.ast.contains(model_tree::key::declarations)) return;
  const Value ds = decls();
  for (const Value& node : ds.items()) {
    if (!is_param_kind(get(node, "type")) || !get(node, "dimensions").truthy()) continue;
    const Value& name = key(node, "name");
    const Value param_data = data_.is_dict() ? data_.get(name) : Value();
    if (name == Value("Capacity") && data_.contains(Value("Stores"))) {
      logger().log(logging::DEBUG, [&] {
        const Value& stores = data_.at(Value("Stores"));
        const bool sized = stores.is_sequence() || stores.is_dict() || stores.is_str();
        return "[data_dict] Stores: " + stores.str() + " len=" + std::to_string(sized ? stores.size() : 0);
      });
    }
    if (Value mapping = model_tree::flat_kv_mapping(param_data); !mapping.is_none()) {
      data_.set(name, mapping);
      continue;
    }
    if (param_data.is_sequence()) check_shape(param_data, node.at("dimensions"), 0, data_, name, 0);
    // A mapping over the first dimension: the lists under its keys span the other dimensions.
    // (Rows over a named range have their own check where they are written.)
    const Value& pdims = node.at("dimensions");
    if (param_data.is_dict() && pdims.size() > 1 &&
        !(pdims.size() == 2 && kind_text(pdims[1]) == "named_range_dimension"))
      for (const auto& [k, rows] : param_data.entries())
        if (rows.is_sequence() && !k.is_tuple()) check_shape(rows, node.at("dimensions"), 1, data_, name, 1);
  }
}

void DataSection::scalar_per_key_check() {
  for (const auto& [name, decl] : param_decl_map_.entries()) {
    const Value dims = dims_of(decl);
    if (dims.size() != 1) continue;
    const std::string t = kind_text(dims[0]);
    if (t != "named_set_dimension" && t != "named_range_dimension") continue;
    const Value val = working_data_pref_.get(name);
    if (!val.is_dict()) continue;
    for (const auto& [k, v] : val.entries()) {
      if (!v.is_sequence() && !v.is_dict()) continue;
      const Value dim_name = dims[0].get("name");
      throw SemanticError("Parameter '" + name.str() + "' declared as 1-D over '" +
                          (dim_name.is_none() ? std::string() : dim_name.str()) +
                          "' expects scalar values per key, but data provides an array for key " + literal(k) +
                          ". Use scalar values (e.g., 2.0), not [2.0].");
    }
  }
}

}  // namespace data_detail

void GurobiCodeGenerator::_generate_data_declarations(const Value& data) {
  // A Value shares its mapping: the section rewrites the very data it is given (the generator's own).
  Value target = data;
  data_detail::DataSection(*this, target).run();
}

}  // namespace tessel::gurobi
