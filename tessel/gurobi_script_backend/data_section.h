// The data section's shared parts: the class that runs its passes, and the readers of the tree and
// writers of value text that its files use (data_section.cpp: the passes in order, sets, tuple
// arrays and shape checks; data_section_parameters.cpp: parameter data by shape;
// data_section_values.cpp: the helpers). Internal to the Gurobi back end.
#ifndef TESSEL_GUROBI_SCRIPT_BACKEND_DATA_SECTION_H
#define TESSEL_GUROBI_SCRIPT_BACKEND_DATA_SECTION_H

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/script_text.h"
#include "tessel/model_tree/model_tree.h"

namespace tessel::gurobi::data_detail {

using NameSet = std::unordered_set<Value>;

// Lenient reads of the tree and of data values.
bool is_param_kind(const Value& t);
Value get(const Value& node, const char* k);
Value dims_of(const Value& decl);
std::string kind_text(const Value& node);
bool has_elements(const Value& v);
std::vector<Value> iterate(const Value& v);
Value to_key(const Value& x);
std::vector<Value> normalize_set_elems(const Value& obj);
Value element_key(const Value& e);

// Range bounds.
enum class Reading { Strict, Lenient };
int64_t range_length(int64_t start, int64_t end);
int64_t eval_bound(const Value& expr, const Value& names, Reading reading);
std::string dimension_label(const Value& d, const Value& data);

// Text of values.
std::string json_string(std::string_view text);
std::string json_text(const Value& v);
std::string json_mapping(const Value& dict_val, bool decimal_keys);

// The labels of one dimension: a run of integers, or a list of elements.
struct Labels {
  bool is_range = false;
  int64_t start = 0;
  size_t count = 0;
  std::vector<Value> elems;
  size_t size() const { return is_range ? count : elems.size(); }
  Value at(size_t j) const { return is_range ? Value(static_cast<long long>(start + static_cast<int64_t>(j))) : elems[j]; }
};

Labels range_labels(int64_t start, int64_t end);
Value typed_set_value(const Value& decl, const Value& data);
std::string elements_text(const Value& value);
bool two_dims_set_then_range(const Value& decl);

// The parameter was not taken by a path: the next path is tried (internal, never leaves the section).
struct PassOn {};
// Data that no path may take, found inside a path whose other errors are swallowed.
struct Refusal {
  std::string message;
};

class DataSection {
 public:
  DataSection(GurobiCodeGenerator& gen, Value& data) : g_(gen), data_(data) {}
  void run();

 private:
  GurobiCodeGenerator& g_;
  Value& data_;  // the generator's own data dictionary, rewritten in place
  Value working_data_ = Value::dict();
  Value working_data_pref_ = Value::dict();
  Value param_decl_map_ = Value::dict();
  NameSet already_emitted_;

  Value decls() const { return model_tree::declarations(g_.ast); }
  Value find_decl(const Value& name, std::initializer_list<std::string_view> kinds) const {
    const std::vector<std::string_view> types(kinds);
    return g_._find_declaration_by_name(name, &types);
  }
  void line(const Value& name, const std::string& rhs) { g_._add_code_line(g_._script_name(name) + " = " + rhs); }
  // A script name made from a model name; the model must not declare it itself.
  std::string derived_name(const std::string& base, const char* suffix, const char* what) const {
    const std::string n = base + suffix;
    if (!g_._find_declaration_by_name(Value(n)).is_none())
      throw SemanticError("The name " + str_repr(n) + " cannot be used in the generated Gurobi script (it holds the " +
                          what + " of '" + base + "'); rename it in the model.");
    return n;
  }
  void typed_set_lines(const Value& name, const Value& elements) {
    const std::string text = elements_text(elements);
    const std::string n = g_._script_name(name);
    g_._add_code_line(n + " = " + text);
    g_._add_code_line(derived_name(n, "_index", "positions") + " = {v:i for i,v in enumerate(" + n + ")}");
  }
  void record(const Value& name) { g_.dict_params.insert(name.str()); }
  static void info(const char* strategy, const Value& name, size_t entries) {
    logger().log(logging::INFO, [&] {
      return std::string("Emitting ") + strategy + " for '" + name.str() + "' with " + std::to_string(entries) +
             " entries";
    });
  }

  void normalize_tuple_sets();
  void shape_check_pass();
  void check_shape(const Value& param_data, const Value& dims, size_t first, const Value& data,
                   const Value& param_name, int dim);
  std::optional<int64_t> expected_length(const Value& d, const Value& data) const;
  void declaration_pre_pass(bool first_run);
  void emit_tuple_array(const Value& decl);
  void build_working_data();
  void build_param_decl_map();
  void scalar_per_key_check();
  void first_pass();
  bool flattened_dict(const Value& name, const Value& value);
  void second_pass();
  bool key_mapping(const Value& name, const Value& value, const Value& pdecl);
  bool labelled_flatten(const Value& name, const Value& value, const Value& pdecl);
  void third_pass();
  bool mapped_rows(const Value& name, const Value& value, const Value& decl);
  bool list_layouts(const Value& name, const Value& value, const Value& decl);
  void one_dimensional(const Value& name, const Value& value, const Value& decl);
  bool named_set_path(const Value& name, const Value& value, const Value& decl);
  std::pair<int64_t, int64_t> get_range_bounds(const Value& rng_dim) const;
  std::pair<int64_t, int64_t> range_bounds(const Value& rng_dim, const Value& names) const;
};

}  // namespace tessel::gurobi::data_detail

#endif
