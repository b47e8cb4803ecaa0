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

#include "tessel/model_tree/solver_constants.h"
#include "tessel/pylog/pylog.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_backend_core/scipy_backend_core.h"
#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/model_tree/model_tree.h"
#include "tessel/scipy_matrix_backend/evaluation/eval_mode.h"
#include "tessel/scipy_matrix_backend/sums/field_index.h"
#include "tessel/scipy_matrix_backend/table/linear_form.h"
#include "tessel/scipy_matrix_backend/table/linear_program.h"
#include "tessel/scipy_matrix_backend/writer/ordered_pieces.h"

namespace tessel::scipy {

namespace kw = model_tree::key;

class ExpressionEvaluator;
struct LogicTiers;

// Big-M taken when no bound-based value can be derived.
inline constexpr double BIG_M_DEFAULT = model_tree::kDefaultBigM;
// Tolerance of the rows that tie a 0/1 truth column to a comparison.
inline constexpr double BOOL_EPS = model_tree::kBoolEps;

// The module logger "tessel.scipy_matrix_backend"; every logging method of the back end writes here.
logging::Logger& module_logger();

// References to dvar blocks and parameter lists are answered by their typed binding before the
// general resolution, whatever the log level. Off, the general resolution answers every one: how
// the tests check that both answer alike.
bool typed_binding_enabled();
void set_typed_binding(bool on);

// True when node (a dict) or anything inside it (dict values, list items; not tuples) is an implication_constraint.
bool contains_implication_constraint(const Value& node);

// The linear program whose script generate_code would write for the same tree and data, built
// without the script; raises exactly what generate_code raises. A model without columns gives an
// empty table.
LinearProgram build_linear_program(const Value& ast, const Value& data_dict);

// Each subsystem keeps its members in its own section below and its code in its own .cpp file.
class SciPyCSCCodeGenerator : public SciPyCodeGeneratorBase {
  friend class ExpressionEvaluator;  // its typed reference reads the name bindings
  friend struct CompiledAccess;       // compiled forms read the same bindings once per program

 public:
  // ---- driver, state and script layout (generator.cpp, script_layout.cpp) ----
  // ast must be a dict, data_dict a dict or None (TypeError otherwise). The data dict is copied at
  // the top level and completed with non-indexed inline parameters the data lack.
  explicit SciPyCSCCodeGenerator(Value ast, Value data_dict = Value(), logging::Logger* logger = nullptr);
  ~SciPyCSCCodeGenerator() override;

  std::string generate_code() override;
  void write_code(const ScriptSink& sink) override;

  // Expression-to-text emitters (comment lines of the script).
  std::string _emit_python_expr(const Value& expr, const Value& env = Value()) const;
  std::string _emit_symbolic_expr(const Value& expr) const;
  std::string _traverse_expression(const Value& expr) const;

  // Declaration lookup: the tree's own dicts; None / empty when nothing matches. decl_type None = any kind.
  Value _find_decl(const Value& name, const Value& decl_type = Value()) const;
  std::vector<Value> _find_decls(const Value& name, const Value& decl_type = Value()) const;
  std::string _indent() const;
  // Both keep nothing while write_script is false.
  void _add_code_line(std::string_view line);
  // The same for a line made for the purpose (moved in, not copied).
  void _add_owned_line(std::string line);
  // Error builders: the caller throws the result.
  SemanticError _not_found_error(const Value& what, const Value& name) const;
  SemanticError _unsupported_type_error(const Value& context, const Value& typ) const;
  SemanticError _unsupported_operator_error(const Value& context, const Value& op) const;
  std::unordered_set<std::string> _get_tuple_set_names(const Value& iterators) const;

  // Script text helpers shared by every section. Non-finite floats become float('inf') etc. so that
  // the script runs; everything else is Python's repr (texts through str_repr).
  static std::string _script_float(double d);
  static std::string _script_literal(const Value& v);
  // The three column-table lines ("var_names = [...]", "bounds = [...]", "integrality = [...]").
  std::string _var_names_line() const;
  std::string _bounds_line() const;
  std::string _integrality_line() const;
  // A comment line is one line: line breaks and other control characters are escaped.
  static std::string _comment_text(std::string_view text);
  // A name usable as a script variable: an identifier, not a keyword, not a name the script defines.
  static bool _is_safe_script_name(std::string_view name);
  // TupleSetHelper::get_tuple_set(name, ast, data_dict) as a list of elements.
  std::vector<Value> _tuple_set_elements(const Value& set_name) const;

  // Fields, in construction order (ast, data_dict, scipy_code_lines, indent_level, var_names,
  // var_indices, bounds, c, A_eq, b_eq, A_ub, b_ub and results_varname live in the base).
  logging::Logger* logger = nullptr;  // the generator's own logger; nothing writes to it
  Value data;                         // the same dict as data_dict
  Value _bool_subtree_cache = Value::dict();      // structural key -> column key
  std::shared_ptr<LogicTiers> logic_tiers_;  // the truth cache and its neighbours (logic_truth_keys.cpp)
  std::vector<Value> lower_bounds;                // only _add_variable appends
  std::vector<Value> upper_bounds;
  double obj_const_offset = 0.0;

  // Fields that exist only once their creator has run ("hasattr" in the original design).
  bool has_integrality = false;  // integrality (base) is created by _build_variables
  bool has_tuple_types = false;  // tuple_types (base) is created by the data section or _build_variables
  std::shared_ptr<ExpressionEvaluator> _expr_evaluator;  // created by the first _eval_expr
  // Set while constraints are lowered; the entry points read it into the mode of their evaluation.
  std::optional<bool> _allow_symbolic_bool;
  std::optional<std::vector<std::string>> aux_created;  // keys of auxiliary columns, creation order
  std::optional<int64_t> _impl_counter;                 // implication flag columns made so far
  // Set while constraints are lowered: links the column of a "!=" between two truth values
  // (column, left operand, right operand, env) so that it equals their exclusive or.
  std::function<void(ColumnId, const Value&, const Value&, const Value&)> _xor_link;
  // Set while constraints are lowered: the 0/1 column equal to the truth of a comparison or
  // logical expression over decision variables under env, for such a truth value used as a number.
  std::function<ColumnId(const Value& node, const Value& env)> _truth_term;
  // Truth terms of the objective's sums over decision variables: the 0/1 column that stands in c
  // for each, with its loop values; the constraint build ties each column to its term's truth.
  struct ObjectiveTruth {
    ColumnId col;
    Value term;
    Value env;
  };
  std::vector<ObjectiveTruth> objective_truths_;

 private:
  // Declarations by name over ast["declarations"], rebuilt when the tree's list changes.
  mutable model_tree::DeclarationIndex decl_index_;
  // _ensure_aux_binary: per base name, the suffix its next probe starts from (0: the bare name).
  std::unordered_map<std::string, int64_t> aux_probe_start_;

 public:
  // Sections of the script that the writer prints from the typed table, at the place of a
  // placeholder line in scipy_code_lines: the column table, its alias comments, c and the rows.
  enum class Section : uint8_t { VarNames, Aliases, Bounds, Integrality, Objective, Rows };
  struct SectionMark {
    size_t line = 0;          // the placeholder's position in scipy_code_lines
    Section what = Section::VarNames;
    size_t count = 0;         // Aliases: the columns they cover; Rows: the equality rows printed
    bool dropped = false;     // the section moved on: the placeholder prints nothing, not even a line
  };
  std::vector<SectionMark> sections_;
  bool objective_built_ = false;  // _build_objective ran: c follows the columns the lowering adds
  // Appends the placeholder of section s (at indent 0).
  void _add_section(Section s, size_t count = 0);
  // The script: every line, each section written in place, into one buffer; with a sink, handed
  // to it a few megabytes at a time instead (the text returned is then empty).
  std::string _script_text(const ScriptSink* sink = nullptr) const;
  // The same lines one by one (sections expanded, dropped ones left out).
  std::vector<std::string> _script_lines() const;
  // The typed table without any script text: the phases run, no line is kept (build_linear_program).
  bool write_script = true;
  // Runs every phase of generate_code up to the script text.
  void _build_table();

 private:
  void _write_section(const SectionMark& m, std::string& out, bool& first) const;
  // The pieces of section m's text in order; `first`: nothing is written before them. Returns the
  // list items they hold.
  size_t _plan_section(const SectionMark& m, bool& first, std::vector<PieceJob>& jobs) const;
  // The pieces of the whole script in order, and the list items they hold.
  std::vector<PieceJob> _script_pieces(size_t& items) const;

 public:
  const model_tree::DeclarationIndex& declaration_index() const;

 public:

  // ---- name and index resolution (resolution*.cpp) ----
  // Answer of a name lookup: (true, column key, false) for a decision variable; (false, value,
  // false) for a loop variable or parameter. A name or datum that nothing resolves is an error,
  // so the lookups never answer is_symbolic.
  struct LookupResult {
    bool is_variable = false;
    Value value_or_varname;
    bool is_symbolic = false;
    ColumnId column = -1;  // the variable's column (is_variable only)
  };
  using IndexEvaluator = std::function<LinearForm(const Value& dim_expr, const Value& env)>;

  // The two entries into the evaluator (created on first use). env: dict or None. The mode is
  // _entry_mode() unless given.
  LinearForm _eval_expr(const Value& expr, const Value& env = Value());
  LinearForm _eval_expr(const Value& expr, const Value& env, EvalMode mode);
  // An operand of arithmetic or a summand, as ExpressionEvaluator::operand takes it.
  LinearForm _eval_operand(const Value& expr, const Value& env);
  // The mode of the evaluation that called into the lowering through _xor_link (set for that
  // call only): the lowering has no mode parameter, so its own evaluations take this one up.
  std::optional<EvalMode> _callback_mode;
  // _callback_mode when set; else symbolic booleans as _allow_symbolic_bool says (absent: no)
  EvalMode _entry_mode() const {
    return _callback_mode ? *_callback_mode : EvalMode{_allow_symbolic_bool.value_or(false)};
  }
  // dim_expr and env must be dicts (TypeError otherwise).
  LinearForm _eval_index_expr(const Value& dim_expr, const Value& env);

  // indices: a list of evaluated index values, or None for a plain name; env: dict or None.
  // Goes through _resolve_param_value. Data that the model reads and the data lack is an error.
  LookupResult _lookup_var_or_param(const Value& name, const Value& indices = Value(), const Value& env = Value());
  LookupResult _resolve_param_value(const Value& name, const Value& indices = Value(), const Value& env = Value());
  std::optional<LookupResult> _resolve_variable(const Value& name, const Value& indices);
  // Whether a declaration makes `name` something other than a decision variable (a parameter, a
  // set, a range, a tuple array, a decision expression): then no column key answers for it, even
  // one that spells it.
  bool _declared_non_column(const std::string& name) const;
  // The names that _declared_non_column answers true for, made once per tree.
  mutable std::unordered_set<std::string> non_column_names_;
  mutable const void* non_column_decls_ = nullptr;
  mutable size_t non_column_decls_size_ = 0;
  LookupResult _resolve_parameter(const Value& name, const Value& indices, const Value& env);
  LookupResult _resolve_ast_parameter(const Value& name, const Value& indices);
  // Column number of a tuple-form key written with other spacing/quoting; nullopt when the
  // bracket part does not parse; SemanticError "Variable '<vname>' not found in environment.".
  std::optional<int64_t> _resolve_tuple_index_varname(const std::string& vname) const;
  // Field of a tuple (by the recorded type's field order) or of a mapping; None when unknown.
  Value _resolve_tuple_field(const Value& tuple_type, const Value& field, const Value& tuple_val) const;
  // A text index read as a literal, small integer arithmetic or a decimal int; other values unchanged.
  Value _eval_index(const Value& idx, const Value& env) const;
  // Column key of an indexed_name reference; the bare name when no candidate is known. Indices are
  // evaluated by eval_index_expr, or by _eval_index_expr when none is given.
  std::string _multi_indexed_var_name(const Value& expr, const Value& env, const IndexEvaluator& eval_index_expr = {});
  // Range bound: number, name (loop env first, then data; unknown names are a not-found error),
  // + - *, uminus, parentheses, minl/maxl.
  Value _eval_bound(const Value& expr, const Value& env = Value()) const;
  int64_t _eval_bound_dynamic(const Value& expr, const Value& env) const;
  // Integer value of a bound result (bool, int, real truncated, integer text); ValueError/TypeError.
  static int64_t _bound_to_int(const Value& v);
  static Value normalize_index(const Value& idx);
  Value _normalize_index_for_varname(const Value& idx) const { return idx; }
  std::string _format_varname(const std::string& base, const Value& indices, bool is_tuple_indexed) const;
  bool _is_field_access_index(const Value& dim) const;
  bool _is_number_literal_index(const Value& dim) const;
  bool _is_tuple_indexed(const Value& decl) const;
  Value _extract_normal_index(const Value& dim, const Value& env);
  Value _extract_tuple_index(const Value& dim, const Value& env);
  Value _extract_field_access_index(const Value& dim, const Value& env);

 private:
  // Index of column keys with parentheses for the loose match of _resolve_variable.
  struct LooseKeyIndex;
  std::shared_ptr<LooseKeyIndex> loose_key_index_;
  // What a referenced name is, decided once per name: whether any column key can stand for an
  // indexed reference to it, its declaration, and the starts of its list dimensions.
  struct NameBinding {
    bool column_prefix = false;  // some column key starts with "<name>_"
    size_t columns_seen = 0;     // var_names scanned for that so far
    bool decl_read = false;
    Value decl;
    std::vector<model_tree::ListNumbering> numbering;  // of its list dimensions, first ones first
    Value map_key;  // "<name>__map", the data key of its map companion (made on first use)
  };
  std::unordered_map<std::string, NameBinding> bindings_;
  const void* bindings_decls_ = nullptr;  // the declarations list and data they were made for
  size_t bindings_decls_size_ = 0;
  Value bindings_data_;
  NameBinding& binding_(const std::string& name);
  const Value& bound_decl_(NameBinding& b, const Value& name);
  bool may_name_indexed_column_(NameBinding& b, const std::string& name);
  // The numbering of list dimension i of b's declaration decl, read once.
  const model_tree::ListNumbering& list_numbering_(NameBinding& b, const Value& decl, size_t i);

 public:
  // The columns of one indexed dvar as a block: the column of index (i0, i1, ...) is base +
  // sum(pos_k * stride_k), the last dimension fastest, as _build_variables numbers them.
  struct DvarBlock {
    struct Dim {
      bool range = false;  // integer range lo .. lo + size - 1; else positions by key text
      int64_t lo = 0;
      size_t size = 0;
      size_t stride = 1;
      std::unordered_map<std::string, size_t> by_text;
      std::vector<const std::string*> text_at;  // by_text inverted, made on first use
      // The texts' values by position when no two share a text: a loop over the same set finds
      // its next element here by identity, without hashing.
      std::vector<Value> values;
    };
    Value decl;  // the declaration that made the block
    ColumnId base = 0;
    std::vector<Dim> dims;
    // Whether no column and no data entry is named "<name>[...]", so that only the block's own
    // keys answer a reference by whole numbers and texts (found once, on first use).
    std::optional<bool> bracket_free;
    // Whether the columns' keys are known to be the name and their numbers (a block over ranges
    // whose keys were all written in one piece): a range reference needs no reading of its key.
    bool spelled = false;
    size_t count() const { return dims.empty() ? 0 : dims.front().size * dims.front().stride; }
  };
  // Records the block of decl's columns just appended from column base on (binding.cpp).
  void _bind_dvar_block(const Value& decl, ColumnId base, std::vector<DvarBlock::Dim> dims);
  // The key of the block column that indices (whole numbers, texts) of name reach, exactly as
  // _multi_indexed_var_name's spellings would find it; nothing where the block cannot tell.
  std::optional<std::string_view> _block_key(const Value& name, const std::vector<Value>& indices);
  // _block_key in two steps, for a caller that asks of one name many times: the block when the
  // block can answer references of that many indices to name (what holds for the whole tree and
  // data, and for the columns so far), nullptr otherwise; then the column that indices reach in
  // it, -1 where _block_key would answer nothing.
  DvarBlock* _key_block(const Value& name, size_t dims);
  ColumnId _block_column(const DvarBlock& blk, const std::string& name, const std::vector<Value>& indices);
  // _block_column of the one whole number i in a block over one range.
  ColumnId _range_block_column(const DvarBlock& blk, const std::string& name, int64_t i) const;
  // Whether every index is an element of its dimension of name's block; nullopt when name has no
  // block of that many dimensions. A key text alone cannot tell ("a_b", "c") from ("a", "b_c").
  std::optional<bool> _block_holds(const Value& name, const std::vector<Value>& indices);
  // name's block when _block_key can answer references to it (no column or datum is named
  // "<name>[...]", found once; at most 8 dimensions); nullptr otherwise.
  DvarBlock* _keyed_block(const std::string& name);
  // Whether _block_key gives column col of blk (name's block, from _keyed_block) its own key for
  // the whole numbers and texts that reach col: the key text of such a reference is var_names[col].
  bool _block_key_is_own(DvarBlock& blk, const std::string& name, ColumnId col);
  // Whether name's columns form a block (references to it are positions, not key texts).
  bool _has_dvar_block(const std::string& name) const {
    auto it = dvar_blocks_.find(name);
    return it != dvar_blocks_.end() && !it->second.dims.empty();
  }

 private:
  bool block_bracket_free_(DvarBlock& blk, const std::string& name);
  std::unordered_map<std::string, DvarBlock> dvar_blocks_;

 public:
  // Columns of indexed variables whose joined key another column holds (x["1"] beside a scalar
  // x_1, x_1[1] beside x[1][1]): each keeps a key of its own, its name and indices in brackets
  // (x['1']), and is found here by its name and its joined key.
  std::unordered_map<std::string, ColumnId> renamed_columns_;
  // The heads of the scalar variables' names before each '_' (x and x_1 of x_1_2): a family of
  // such a name may make a key that a scalar's name holds, which is reserved for the scalar.
  std::unordered_set<std::string> scalar_prefixes_;
  static std::string renamed_key_(const std::string& name, const std::string& joined) { return name + '\0' + joined; }
  // The column an indexed reference to `name` names by its joined key: a renamed one first.
  std::optional<ColumnId> indexed_key_column_(const std::string& name, const std::string& joined) const;

 private:
  // The columns of a dvar over a set of tuples: element k of elements is column base + k.
  struct TupleBlock {
    Value decl;
    ColumnId base = 0;
    Value elements;  // the list the columns were made from (its tuples are the loops' values)
  };
  std::unordered_map<std::string, TupleBlock> tuple_blocks_;
  // A set of tuples as tuple values, converted once from the data's own list (source).
  struct TupleSetCache {
    Value source, list;
    size_t size = 0;
  };
  std::unordered_map<std::string, TupleSetCache> tuple_sets_;
  friend Value tuple_set_list(SciPyCSCCodeGenerator& g, const Value& set_name);

 public:

  // ---- decision-variable columns (columns.cpp) ----
  void _build_variables();
  void _handle_tuple_type_declaration(const Value& decl);
  void _handle_set_of_tuples_declaration(const Value& decl, const Value& data_dict);
  void _handle_scalar_variable_declaration(const Value& decl, ColumnNames& var_names,
                                           std::vector<ColumnBounds>& bounds,
                                           std::vector<int>& integrality);
  void _handle_indexed_variable_declaration(const Value& decl, ColumnNames& var_names,
                                            std::vector<ColumnBounds>& bounds,
                                            std::vector<int>& integrality);
  // Adds a column under the first free of base_name, base_name_1, ...; not used by script generation.
  std::pair<std::string, int64_t> _add_variable(const std::string& base_name, double lower = 0.0,
                                                double upper = 1.0);
  // Bounds pair and integrality of a var_type ("boolean", "int+", "int", "float+", "float"; else float).
  static std::pair<ColumnBounds, int> _var_type_row(const Value& var_type);
  // "name[(1, 'a')]" for a tuple element, "name_<plain text>" otherwise.
  static std::string _single_set_key(const std::string& name, const Value& element);
  // Auxiliary columns: the first of base + n, base + (n + 1), ... that is not a column key (a declared
  // variable may already bear the numbered name), and the append of a 0/1 integer column with
  // objective coefficient 0.0 under a free key (RuntimeError for a taken key). Returns its number.
  std::string _free_numbered_key(const std::string& base, int64_t n) const;
  int64_t _append_binary_column(const std::string& key);
  // _append_binary_column(_free_numbered_key(base, n)), with one probe of the index when the first
  // number is free.
  int64_t _append_free_binary_column(const std::string& base, int64_t n);
  int64_t _push_binary_column(std::string key);

  // ---- linear accumulation and objective (accumulation.cpp) ----
  // Writes "# Objective vector c", any "# Symbolic objective: ..." lines, "c = [...]" and
  // "objective_offset = <float>"; sets c and obj_const_offset. A tree without objective (or a
  // None one) minimises 0.
  void _build_objective();
  // Dispatch of the objective expression: a top-level sum or binop to the two methods below,
  // anything else through the evaluator. c is changed in place.
  void _accumulate_objective(const Value& expr, std::vector<double>& c);
  void _accumulate_objective_sum(const Value& expr, std::vector<double>& c, double sign = 1.0);
  void _accumulate_objective_binop(const Value& expr, std::vector<double>& c);
  // op "+" adds, "-" subtracts, anything else (empty) writes; keys that are no column are skipped.
  void _update_vector_from_coef_dict(const CoeffMap& coef_dict, std::vector<double>& vector,
                                     std::string_view op = {});

  // Linear form of an expression that may hold sums, scaled by sign; the constant is a float.
  // Keys are column keys only: a term the original design records under its column number is
  // recorded under that column's key (rows add both forms into one column anyway).
  LinearForm _accumulate_sum_to_dict(const Value& expr, const Value& env, double sign = 1.0);
  // A binop with a direct sum operand; only "+" and "-" (else "Unsupported operator in binop-with-sum").
  void _accumulate_binop_with_sum(const Value& expr, const Value& env, CoeffMap& coef_dict, double sign,
                                  double& const_ref);
  // One sum node added term by term into coef_dict / const_ref.
  void _accumulate_sum_expr(const Value& expr, const Value& env, CoeffMap& coef_dict, double sign,
                            double& const_ref);

  // (loop variable names, one value list per iterator, first iterator first). Bounds see env (a
  // dict or None: the enclosing loop variables; pass it from nested loops) but not the list's own
  // iterators (SemanticError; loops like i in I, j in i+1..n need _for_each_iteration);
  // SemanticError for an undeclared range or set or an unsupported range kind.
  std::pair<std::vector<std::string>, std::vector<std::vector<Value>>> _unroll_iterators(
      const Value& iterators, const Value& env = Value());
  // One (env_snapshot dict, idx_tuple) per combination, first iterator outermost; later ranges
  // see earlier iterators and outer_env. iterators must be a list, outer_env a dict.
  std::vector<std::pair<Value, Value>> _iterate_iterators_dynamic(const Value& iterators, const Value& outer_env);
  // The same enumeration without materialising it: fn(env_snapshot, loop values) per combination;
  // env_snapshot is the loop's own dict, valid during the call only (copy it to keep it).
  void _for_each_iteration(const Value& iterators, const Value& outer_env,
                           const std::function<void(const Value& env_snapshot, const std::vector<Value>& idx)>& fn);

  // Tuple sets and their columns by value, for filters that look tuples up by a field (field_index.cpp).
  FieldIndexesPtr field_indexes_;

  // Filter of a sum under one combination: true admits. The filter must not mention decision
  // variables and must evaluate to a constant (errors reach the caller).
  bool _sum_filter_admits(const Value& index_constraint, const Value& env);
  // Evaluates one summand; a comparison or boolean summand must be ground (it counts 1/0),
  // otherwise SemanticError instead of being dropped.
  LinearForm _eval_sum_term(const Value& term, const Value& env);
  // Does node mention a decision variable (a name not bound in env that is a dvar or a column)?
  bool _mentions_decision_variable(const Value& node, const Value& env) const;
  // (env with loop_vars bound to idx_tuple, include flag); not used by script generation.
  std::pair<Value, bool> _should_include_sum_term(const std::vector<std::string>& loop_vars, const Value& idx_tuple,
                                                  const std::unordered_set<std::string>& tuple_set_names,
                                                  const Value& env, const Value& index_constraint,
                                                  const Value& expr = Value(), const Value& eval_env = Value());
  // (column number, coefficient) ascending, duplicates summed, keys that are no column skipped;
  // the sparse form of the original dense row; not used by script generation.
  std::vector<std::pair<int64_t, double>> _make_constraint_row(const CoeffMap& coef_dict) const;

 private:
  mutable std::optional<std::unordered_set<std::string>> dvar_decl_names_;  // lazy, from ast declarations

 public:

  // ---- data section (data_section.cpp) ----
  void _generate_data_declarations(Value data_dict);
  // Parameter declarations by name: first position, last declaration.
  Value _get_param_decl_map() const;
  // ["a", 1, "b", 2] -> {"a": 1, "b": 2}; None when the value is not such a flat list.
  static Value _convert_flat_kv_to_dict(const Value& param_data);

  // ---- constraint-matrix driver, truth variables, row adders, bounds, lowering (constraints*.cpp) ----
  // (declared by H5 for the driver and the columns)
  void _build_constraints();
  void _tighten_bounds_from_constraints(std::vector<ColumnBounds>& bounds,
                                        const ColumnNames& var_names,
                                        const ColumnIndex& var_indices,
                                        const Value& constraints);
  // Adds a 0/1 column under the first free of base_name, base_name_1, ... and returns its id.
  ColumnId _ensure_aux_binary(const std::string& base_name);
  // Big-M of a comparison node {left, right} under env: at least 1.0; BIG_M_DEFAULT when a side
  // is unbounded or anything fails.
  double _big_m_for_comparison(const Value& comp, const Value& env = Value());

  // The finished rows of one kind in compressed-row form; they stand for the dense A_eq / A_ub of
  // the original design. Entries of row r are cols/data[row_ptr[r] .. row_ptr[r + 1]), ascending
  // by column. The right-hand sides are the base's b_eq / b_ub lists, one per row. The base's
  // A_eq and A_ub stay empty lists: no Value copy of the rows is made.
  struct SparseRows {
    std::vector<int64_t> row_ptr{0};
    std::vector<int32_t> cols;  // a column past INT32_MAX is refused when its row is stored
    std::vector<double> data;
    size_t n_rows() const { return row_ptr.size() - 1; }
    // Appends one row; entries must be ascending by column.
    void append_row(const std::vector<std::pair<int64_t, double>>& entries);
    // Coefficient at (r, col), 0.0 when absent.
    double at(size_t r, int64_t col) const;
  };
  SparseRows A_eq_rows_sparse;  // set by _build_constraints; the closing pass appends here and to b_eq
  SparseRows A_ub_rows_sparse;
  size_t eq_rows_in_script = 0;  // rows of A_eq_rows_sparse that the script prints
  // Rows of A_ub whose big-M stands for a side without a finite bound (BIG_M_DEFAULT beyond the
  // comparison's constant): row, M, and the multiple of M in its right-hand side. The row's
  // entries of magnitude M are its flags; at the flags' values it is relaxed where the multiple
  // less their terms over M reaches 1. The solve moves past such a wall (see the README).
  std::vector<double> wall_rows;
  bool empty_row_fails = false;  // a row without columns that no solution meets: the model is infeasible
};

}  // namespace tessel::scipy

#endif
