// The Gurobi back end: turns a model tree and its data dictionary into a gurobipy script.
#ifndef TESSEL_GUROBI_SCRIPT_BACKEND_GUROBI_SCRIPT_BACKEND_H
#define TESSEL_GUROBI_SCRIPT_BACKEND_GUROBI_SCRIPT_BACKEND_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/model_tree.h"
#include "tessel/model_tree/row_bounds.h"
#include "tessel/model_tree/strict_margin.h"
#include "tessel/pylog/pylog.h"
#include "tessel/pyvalue/pyvalue.h"

namespace tessel::gurobi {

// Margin of strict inequalities that are not whole-valued (a whole-valued one moves by 1), the
// rule of every back end; tolerance of equalities (implications and reification).
inline constexpr double EPS = model_tree::kStrictMargin;
inline constexpr double EQ_TOL = 1e-06;

// The module logger "tessel.gurobi_script_backend" (no level, no handler of its own).
logging::Logger& logger();

// This back end's reader of a set of tuples: from the data when it holds the name, else from the
// model's `set_of_tuples` declaration, else an empty list.
class TupleSetHelper {
 public:
  TupleSetHelper() = delete;
  static Value get_tuple_set(const Value& set_name, const Value& ast, const Value& data_dict);
};

// The loop variables in scope where a text is evaluated (each stands for itself in the script).
using Iterators = std::vector<std::string>;

// Loop variables and their range texts, outer loops first; a name appears once.
using RangeScope = std::vector<std::pair<std::string, std::string>>;

// The record of one sum of comparisons: its script list and length names and its scope.
struct ComparisonSum {
  std::string list_name;
  std::optional<std::string> len_var;
  std::optional<std::string> len_name;
  std::vector<std::string> scope_vars;
};

class GurobiCodeGenerator {
 public:
  explicit GurobiCodeGenerator(Value ast, const Value& data_dict = Value());

  // The whole script (lines joined by "\n", no line feed after the last). A failure names the
  // model's names as the model writes them.
  std::string generate_code();
  std::string _generate_code();

  // ---- driver and declarations
  void _check_declared_names() const;
  void _check_solver_numbers();
  void _add_code_line(std::string_view line);
  void _add_code_lines(std::string_view text);  // one line per line break of the text
  Value _find_declaration_by_name(const Value& name, const std::vector<std::string_view>* types = nullptr) const;
  void _generate_declarations(const Value& declarations);
  void _generate_objective(const Value& objective);
  std::string _range_bound_text(const Value& node, const Iterators& current_iterators, bool symbolic);
  // A range bound as the other back end reads it: "/" is floor division; a declared range's bound
  // is computed and then cut to a whole number (`real` says the text may not be whole), a loop's
  // (`per_leaf`) cuts each number it reads first.
  std::string _bound_text(const Value& node, const Iterators& its, bool symbolic, bool per_leaf, bool& real);
  std::string _emit_range_from_declaration(const Value& name, const Iterators& current_iterators, bool symbolic);
  std::optional<std::string> _emit_set_name_if_declared(const Value& name) const;

  // ---- data section (data_section.cpp): the data lines before the model is created; leaves the
  // names it wrote as mappings in dict_params and rewrites data_dict in place (tuple sets wrapped
  // in `elements`, flat key/value lists as mappings)
  void _generate_data_declarations(const Value& data_dict);

  // ---- expressions: text (a str Value) or, for number and boolean literals, the number itself
  Value _traverse_expression(const Value& expr_node, const Iterators& current_iterators, bool symbolic = false);
  Value _expr_indexed_name(const Value& expr_node, const Iterators& current_iterators, bool symbolic);
  Value _expr_field_access(const Value& expr_node, const Iterators& current_iterators, bool symbolic);
  bool _expr_depends_on_decision_var(const Value& node) const;
  std::optional<model_tree::RealStep> _lattice(const Value& node, const Iterators& current_iterators) const;
  // The step of "left - right" on its lattice, 0 where it has none (with a constant side off the
  // other's lattice, the larger of _constant_gaps; with one only the script knows, twice the form's
  // step, above any gap _lattice_gap gives).
  double _strict_step(const Value& left, const Value& right, const Iterators& current_iterators) const;
  // The gaps that close "left < right" and "left > right" where one side is a constant and the
  // other a form on a lattice of its own, the constant off it; nothing otherwise.
  std::optional<std::pair<double, double>> _constant_gaps(const Value& left, const Value& right,
                                                          const Iterators& current_iterators) const;
  // The gaps that close "left - right < 0" (first) and "> 0" (second): the lattice step (or the
  // constant's gaps), else the margin scaled to the row's coefficients and held within the room the bounds leave
  // (model_tree::strict_gap); as script text too.
  // flagged: the row stands beside a flag's big-M, whose integrality tolerance the gap outgrows
  // (model_tree::flag_gap_floor); false for a row of its own.
  std::pair<double, double> _strict_gaps(const Value& left, const Value& right, const Iterators& current_iterators,
                                         bool flagged = true) const;
  // What a big-M row widens M by so that the other side's row stays slack: the step, the margin
  // and the gaps (a gap beside a large M outgrows the margin).
  double _widest_gap(const Value& left, const Value& right, const Iterators& current_iterators, double step) const;
  // Whether a flag beside big-M m hides the gap of "left - right" that it keeps (side -1: the gap of
  // "<", 1: of ">", 0: both): at the script's integrality tolerance the flag may sit m * 1e-9 off
  // its value. Such a flag takes indicators, which the solver meets exactly.
  bool _flag_hides_gap(double m, const Value& left, const Value& right, const Iterators& current_iterators,
                       int side) const;
  // As script text, given the sides' own texts: a constant the script alone knows (1000 * i, r[i])
  // beside a form on a lattice of its own closes at its lattice point, by the script's _lattice_gap.
  std::pair<std::string, std::string> _strict_gap_texts(const Value& left, const Value& right,
                                                        const Iterators& current_iterators,
                                                        const std::string& left_text,
                                                        const std::string& right_text, bool flagged = true) const;
  // Where one side is free of decision variables yet no number here and the other a form whose
  // lattice the constant's leaves (1000.00000001 * x[i] > 1000 * i): the form's step, and whether
  // the constant is the left side.
  std::optional<std::pair<double, bool>> _script_constant_step(const Value& left, const Value& right,
                                                               const Iterators& current_iterators) const;
  // The largest magnitude of a coefficient in node of a continuous variable that can move (first)
  // and of any decision variable (second); nullopt where unread. `columns` collects the
  // declarations of the moving ones.
  // A continuous column a form meets: the sign of its term (0: not known), the least and
  // greatest magnitude of its coefficient, how many times sums around it repeat it, and whether
  // it stands outside any sum or alternative.
  struct ColumnTerm {
    Value decl;
    int sign;
    double lo, hi, mult;
    bool alone;
  };
  // least_moving, when given, takes the least coefficient of a moving column (infinity: none).
  std::optional<std::pair<double, double>> _coef_scale(const Value& node, std::vector<ColumnTerm>* columns = nullptr,
                                                       int sign = 1, double* least_moving = nullptr) const;

  // ---- constraints and loops
  void _generate_constraints(const Value& constraints);
  void _generate_single_constraint(const Value& constraint_node, const std::string& prefix,
                                   const Iterators& current_iterators);
  std::string _format_name_expr(const std::string& base_prefix, const std::string& suffix = "") const;
  std::string _compute_label_expr(const Value& label_template) const;
  std::string _forall_range_expr(const Value& rng, const Iterators& current_iterators);
  std::pair<std::vector<std::string>, std::vector<std::string>> _active_scope_iterators(
      const Iterators& current_iterators, const std::vector<std::string>& local_loop_vars = {}) const;
  // The active iterators that no forall loop written around this point binds (a sum's own).
  std::pair<std::vector<std::string>, std::vector<std::string>> _unwritten_scope_iterators(
      const Iterators& current_iterators) const;
  Value _emit_index_condition(const Value& node, const Iterators& current_iterators);
  std::string _construct_loop_header(const std::vector<std::string>& loop_vars,
                                     const std::vector<std::string>& loop_ranges);
  void _open_loops(const std::vector<std::string>& vars, const std::vector<std::string>& ranges);

  // ---- implications and reification
  // Bounds: declared-type bounds of a variable, the single-variable bounds stated by the model's
  // constraints (collected once per generation) and interval bounds of linear expressions; a
  // missing side is nullopt.
  void _collect_variable_bounds(const Value& constraints);
  Value _declaration_of_reference(const Value& node) const;  // of a name or indexed name, else None
  std::pair<std::optional<double>, std::optional<double>> _var_bounds_safe(const Value& var_node) const;
  // Data the bounds read: a parameter's interval over its data, an expression's value over
  // numbers and parameters, and what is known of a loop's range.
  std::optional<std::pair<double, double>> _parameter_range(const Value& node) const;
  std::optional<double> _data_number(const Value& node) const;
  bool _range_surely_nonempty(const Value& rng) const;
  std::optional<int64_t> _range_size(const Value& rng) const;
  // Faults the script would raise, refused here with the line (data_faults.cpp).
  std::optional<double> _data_value_at(const Value& node, const Value& env) const;
  std::optional<std::vector<double>> _reached_data_values(const Value& node, const Iterators& its) const;
  void _check_divisor(const Value& divisor, const Iterators& its) const;
  void _check_sqrt_argument(const Value& arg, const Iterators& its) const;
  std::optional<std::pair<std::string, Value>> _static_kind(const Value& node) const;
  void _check_filter_comparison(const Value& node) const;
  void _check_nesting(std::string_view line) const;
  // A name read as an index must hold one value: no decision variable, array, set or range.
  void _check_index_name(const Value& name) const;
  // The operands of + - * /: numbers, and at most one side of a product, and no divisor, over
  // decision variables.
  void _check_linear_operands(const Value& binop) const;
  // A side of a row or of arithmetic that is a text.
  void _check_number_operand(const Value& operand) const;
  bool _in_sum_filter = false;                  // a filter being written is a sum's
  Value _current_line;                          // the line of the top constraint being written
  std::vector<std::string> _guarded_loop_vars;  // loop variables under a filter or condition
  // The filters of the loops being written, with their loop variables: a read under a filter of
  // data alone reaches the members the filter keeps.
  std::vector<std::pair<std::vector<std::string>, Value>> _loop_filters;
  // Whether a filter of data holds with the loop variables at env; none where it cannot be told.
  std::optional<bool> _filter_holds(const Value& filter, const Value& env) const;
  std::optional<std::vector<Value>> _set_members(const std::string& set_name) const;
  const std::vector<Value>& _tuple_members(const std::string& set_name) const;
  mutable std::unordered_map<std::string, std::vector<Value>> _tuple_members_cache;
  void _check_mapping_read(const Value& node, const Value& mapping, const Iterators& its) const;
  void _check_fixed_keys(const Value& node, const Value& mapping, const std::vector<Value>& dims,
                         const std::vector<std::vector<Value>>& per_dim, const std::vector<bool>& fixed) const;
  bool _reached_indices(const Value& node, const Iterators& its, std::vector<std::vector<Value>>& per_dim,
                        std::vector<bool>* fixed = nullptr) const;
  void _check_domain_read(const Value& node, const Value& decl, const Iterators& its) const;
  std::pair<std::optional<double>, std::optional<double>> _linear_bounds_safe(const Value& node) const;
  // The largest |left - right| within the bounds (at least 1e-9); nullopt (or 1e6) without bounds.
  std::optional<double> _estimate_bigM_for_difference(const Value& left, const Value& right) const;
  double _estimate_M(const Value& left, const Value& right) const;
  std::string _reify_scoped_comparison(const Value& comp_node, const Iterators& current_iterators);
  // `==` or `!=` between two truth values, as a 0/1 term of a linear row.
  std::string _reify_truth_relation(const Value& node, const Iterators& current_iterators);
  // Whether a node is `==` or `!=` between truth values (a comparison, a connective, a boolean
  // variable or literal), one side at least being a comparison or a connective.
  bool _is_truth_relation(const Value& node) const;
  bool _truth_valued(const Value& node) const;
  // A boolean variable compared with 0 or 1 by `==` or `!=`: the variable's own 0/1 text or its
  // complement, without a binary of its own.
  std::optional<std::string> _boolean_atom(const Value& node, const Iterators& current_iterators);
  // Any truth value over decision variables as a 0/1 term: a boolean variable, a reified
  // comparison, or the binary of a logical tree, made per index of the loops not written here.
  std::string _truth_term(const Value& node, const Iterators& current_iterators);
  // The text of an operand: a truth value over decision variables as its 0/1 term, anything
  // else as its expression.
  std::string _value_text(const Value& node, const Iterators& current_iterators);
  // The binary of a logical tree (and, or, not, =>, comparisons), with its linking rows.
  std::string _logical_binary(const Value& node, const Iterators& current_iterators);
  std::string _emit_reify_comparison(const Value& left_node, const Value& right_node, const std::string& left_expr,
                                     const std::string& right_expr, const std::string& op,
                                     const std::string& aux_sym);
  std::pair<std::string, std::optional<std::string>> _comparison_sum_accessors(
      const ComparisonSum& meta, const Iterators& current_iterators) const;
  std::string _format_scope_key_expr(const std::vector<std::string>& scope_vars,
                                     const Iterators& current_iterators) const;
  // A logical expression (and, or, not) stated as a constraint, true or false.
  void _emit_logical_constraint(const Value& expr, bool truth, const std::string& prefix,
                                const Iterators& current_iterators);
  // Numbers the auxiliary binaries of implications across the whole script; never reset.
  int _bool_aux_counter = 0;
  // The script variable of the helper binary that makes "not equal" a two-sided margin.
  static inline const std::string kSideBinary = "_cmp_side";

  // ---- script text
  // A name of the (rewritten) tree as a script name; SemanticError for one the rewrite does not
  // know (script_names.h).
  std::string _script_name(const Value& name) const;
  // The model's own spelling of a script name (solver names and the result use it).
  std::string _model_text(const std::string& script_name) const;
  std::unordered_map<std::string, std::string> _model_names;  // script name -> model name, where they differ

  // Fields (public: the sections of this back end and its tests read them).
  Value ast;
  Value data_dict;
  std::vector<std::string> gurobi_code_lines;
  int indent_level = 0;
  std::unordered_map<std::string, std::string> gurobi_var_map;
  std::optional<std::string> _active_label_name_expr;
  std::unordered_map<std::string, Value> tuple_types;  // tuple type name -> its `fields` list
  std::unordered_set<std::string> dict_params;
  std::unordered_set<std::string> _emitted_tuple_sets;
  Value _collected_lbs;  // None until the bounds are collected
  Value _collected_ubs;
  // The bounds the model's top-level linear rows imply (model_tree::RowBoundPass over the bound
  // keys of _collect_variable_bounds), folded into the collected bounds; the pass keeps the rows'
  // forms for _difference_bounds.
  std::shared_ptr<model_tree::RowBoundPass> _row_pass;
  std::unordered_map<std::string, int32_t> _row_keys;
  // A term of a linear form under its bound key (single: the key names one element or scalar),
  // and a row: its merged terms and the interval their sum lies in.
  struct KeyedTerm {
    std::string key;
    double coef;
    Value node;
    bool single;
  };
  using KeyedRow = std::pair<std::vector<std::pair<std::string, double>>, std::pair<double, double>>;
  void _derive_row_bounds(const std::vector<KeyedRow>& rows, const std::unordered_map<std::string, Value>& key_nodes);
  // The interval of left - right, each side open where no bound closes it (a row that states the
  // same form bounds it too).
  // mag: the magnitude of the terms the bounds were summed from, where asked.
  std::pair<std::optional<double>, std::optional<double>> _difference_bounds(const Value& left, const Value& right,
                                                                             double* mag = nullptr) const;
  int _comparison_expr_counter = 0;
  int _sum_cmp_counter = 0;
  std::unordered_map<const void*, ComparisonSum> _comparison_sum_meta;  // by sum node identity
  std::unordered_map<std::string, ComparisonSum> _comparison_sum_key_map;
  RangeScope _active_iterator_ranges;
  int _materialized_loop_depth = 0;
  std::vector<std::string> _materialized_loop_vars;  // the variables of the forall loops written around
  std::unordered_set<const void*> _local_sums;        // sum records valid only inside their loop body
  mutable bool _uses_lattice_gap = false;             // the script needs _lattice_gap
  bool _objective_beyond_solver = false;  // the objective may hold a coefficient of 1e100 or more
  // Loop ranges whose bounds the compile knows, by their script text: the reads in them are checked.
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> _known_ranges;

 private:
  mutable model_tree::DeclarationIndex decl_index_;  // built on the first lookup
  using DeclHandler = void (GurobiCodeGenerator::*)(const Value&);
  using ExprHandler = Value (GurobiCodeGenerator::*)(const Value&, const Iterators&, bool);
  using ConstraintHandler = void (GurobiCodeGenerator::*)(const Value&, const std::string&, const Iterators&);
  static const std::unordered_map<std::string, DeclHandler>& decl_handlers();
  static const std::unordered_map<std::string, ExprHandler>& expr_handlers();
  static const std::unordered_map<std::string, ConstraintHandler>& constraint_handlers();

  void _decl_set_of_tuples(const Value& decl);
  void _decl_typed_set(const Value& decl);
  void _decl_tuple_type(const Value& decl);
  void _decl_dvar(const Value& decl);
  void _decl_dvar_indexed(const Value& decl);
  void _decl_range_declaration_inline(const Value& decl);
  void _decl_range_declaration_external(const Value& decl);
  void _decl_set_declaration(const Value& decl);
  void _decl_parameter_inline(const Value& decl);
  void _decl_parameter_inline_indexed(const Value& decl);
  void _decl_parameter_external(const Value& decl);
  void _decl_parameter_external_indexed(const Value& decl);
  void _decl_parameter_external_explicit(const Value& decl);
  void _decl_parameter_external_explicit_indexed(const Value& decl);
  void write_data_entry(const Value& decl, const std::string& missing_message);

  Value _expr_number(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_boolean_literal(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_string_literal(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_name(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_binop(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_uminus(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_not(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_parenthesized_expression(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_and(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_or(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_conditional(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_funcall(const Value& node, const Iterators& its, bool symbolic);
  std::string call_text(const char* function, const Value& node, const Iterators& its, bool symbolic);
  Value _expr_minl(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_maxl(const Value& node, const Iterators& its, bool symbolic);
  Value _expr_sum(const Value& node, const Iterators& its, bool symbolic);
  std::string emit_index_expr(const Value& dim_expr, const Iterators& its, bool symbolic);
  std::string tuple_text(const Value& tuple_node, const Iterators& its, bool symbolic);
  bool is_tuple_indexed(const Value& decl) const;
  std::string position_text(const Value& decl, size_t k, const std::string& index_text, bool real = false);
  bool _index_may_be_real(const Value& dim, const Iterators& its) const;
  std::optional<std::string> record_type_of(const Value& base, const Iterators& its) const;
  std::optional<std::string> _struct_key(const Value& sum_node, const Iterators& its);
  Value sum_of_comparisons(const Value& node, const Value& comparison, const Iterators& current_iterators,
                           const Iterators& extended, const std::vector<std::string>& loop_vars,
                           const std::vector<std::string>& loop_ranges, const std::vector<std::string>& scope_vars,
                           const std::vector<std::string>& scope_ranges, const std::optional<std::string>& key,
                           const Value& filter);

  void _constraint_constraint(const Value& node, const std::string& prefix, const Iterators& its);
  void _constraint_forall_constraint(const Value& node, const std::string& prefix, const Iterators& its);
  void _constraint_implication_constraint(const Value& node, const std::string& prefix, const Iterators& its);
  bool cardinality_case(const std::string& op, const Value& left_node, const Value& right_node,
                        const std::string& prefix, const Iterators& its);
  bool reified_cardinality_case(const Value& left_node, const Value& right_node, const std::string& prefix,
                                const Iterators& its);
  void _constant_row(const Value& node, const std::string& prefix, const Iterators& its);
  void not_equal_case(const Value& left_node, const Value& right_node, const std::string& prefix,
                      const Iterators& its);
  const ComparisonSum* translate_sum_for_record(const Value& sum_node, const Iterators& its);
  void _emit_forall_inner_constraints(const Value& node, const std::string& prefix,
                                      const std::vector<std::string>& loop_vars, const Iterators& new_iterators);
  std::string range_text(const Value& rng, const Iterators& its, const char* what);
  bool is_bool_dvar_node(const Value& node) const;
};

// The whole gurobipy script of a model tree and its data dictionary.
std::string generate_gurobi_code(const Value& ast, const Value& data_dict);

}  // namespace tessel::gurobi

#endif
