// The SciPy back end: turns a model tree and its data into a script that solves with linprog/HiGHS.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_SCIPY_MATRIX_BACKEND_H
#define TESSEL_SCIPY_MATRIX_BACKEND_SCIPY_MATRIX_BACKEND_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessel/pylog/pylog.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_backend_core/scipy_backend_core.h"
#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/linear_form.h"

namespace tessel::scipy {

class ExpressionEvaluator;

// Big-M taken when no bound-based value can be derived.
inline constexpr double BIG_M_DEFAULT = 1000000.0;
// Tolerance of the rows that tie a 0/1 truth column to a comparison.
inline constexpr double BOOL_EPS = 0.000001;

// The module logger "tessel.scipy_matrix_backend"; every logging method of the back end writes here.
logging::Logger& module_logger();

// True when node (a dict) or anything inside it (dict values, list items; not tuples) is an implication_constraint.
bool contains_implication_constraint(const Value& node);

// Each subsystem keeps its members in its own section below and its code in its own .cpp file.
class SciPyCSCCodeGenerator : public SciPyCodeGeneratorBase {
 public:
  // ---- driver, state and script layout (generator.cpp, script_layout.cpp) ----
  // ast must be a dict, data_dict a dict or None (TypeError otherwise). The data dict is copied at
  // the top level and completed with non-indexed inline parameters the data lack.
  explicit SciPyCSCCodeGenerator(Value ast, Value data_dict = Value(), logging::Logger* logger = nullptr);
  ~SciPyCSCCodeGenerator() override;

  std::string generate_code() override;

  // Expression-to-text emitters (comment lines of the script).
  std::string _emit_python_expr(const Value& expr, const Value& env = Value()) const;
  std::string _emit_symbolic_expr(const Value& expr) const;
  std::string _traverse_expression(const Value& expr) const;

  // Declaration lookup: the tree's own dicts; None / empty when nothing matches. decl_type None = any kind.
  Value _find_decl(const Value& name, const Value& decl_type = Value()) const;
  std::vector<Value> _find_decls(const Value& name, const Value& decl_type = Value()) const;
  std::string _indent() const;
  void _add_code_line(std::string_view line);
  // Error builders: the caller throws the result.
  SemanticError _not_found_error(const Value& what, const Value& name) const;
  SemanticError _unsupported_type_error(const Value& context, const Value& typ) const;
  SemanticError _unsupported_operator_error(const Value& context, const Value& op) const;
  std::unordered_set<std::string> _get_tuple_set_names(const Value& iterators) const;

  // Fields, in construction order (ast, data_dict, scipy_code_lines, indent_level, var_names,
  // var_indices, bounds, c, A_eq, b_eq, A_ub, b_ub and results_varname live in the base).
  logging::Logger* logger = nullptr;  // the generator's own logger; nothing writes to it
  Value data;                         // the same dict as data_dict
  Value _comparison_truth_cache = Value::dict();  // comparison key -> truth column key
  Value _bool_subtree_cache = Value::dict();      // structural key -> column key
  std::vector<Value> lower_bounds;                // only _add_variable appends
  std::vector<Value> upper_bounds;
  Value var_index_map = Value::dict();            // unused
  Value var_index_tuple_map = Value::dict();      // unused
  Value var_bounds = Value::list();               // unused
  Value var_integrality = Value::list();          // unused
  double obj_const_offset = 0.0;

  // Fields that exist only once their creator has run ("hasattr" in the original design).
  bool has_integrality = false;  // integrality (base) is created by _build_variables
  bool has_tuple_types = false;  // tuple_types (base) is created by the data section or _build_variables
  std::shared_ptr<ExpressionEvaluator> _expr_evaluator;  // created by the first _eval_expr
  std::optional<bool> _allow_symbolic_bool;              // set while constraints are lowered
  std::optional<std::unordered_map<std::string, double>> _collected_lbs;  // created by _build_constraints
  std::optional<std::unordered_map<std::string, double>> _collected_ubs;
  std::optional<std::vector<std::string>> aux_created;  // keys of auxiliary columns, creation order
  std::optional<int64_t> _impl_counter;                 // implication flag columns made so far
  // The replaceable parameter-resolution entry: true while the linear accumulation's fallback
  // evaluation wants missing data counted as zero (restore on every exit).
  bool _resolve_param_missing_as_zero = false;

 private:
  // Lazy name -> declaration positions index over ast["declarations"].
  mutable std::unordered_map<std::string, std::vector<size_t>> decl_index_;
  mutable const void* decl_index_list_ = nullptr;
  mutable size_t decl_index_size_ = 0;
  const std::vector<size_t>* decl_positions_(const std::string& name) const;

 public:

  // ---- name and index resolution (resolution.cpp) ----

  // ---- decision-variable columns (columns.cpp) ----

  // ---- linear accumulation and objective (accumulation.cpp) ----

  // ---- data section (data_section.cpp) ----

  // ---- constraint-matrix driver, truth variables, row adders, bounds, lowering (constraints*.cpp) ----
};

}  // namespace tessel::scipy

#endif
