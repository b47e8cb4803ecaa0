// The model tree and its data, read alike by every back end:
//   - key::*   the keys of tree nodes, made once as Values (a key Value per lookup costs an allocation);
//   - kind::*  the texts of node and declaration types, and type_of, the one reader of a node's type;
//   - is_text / is_comparison_op / unwrap_parens: text tests and the node under parentheses;
//   - DeclarationIndex: name -> declarations in source order, built once per tree;
//   - declarations / find_declaration: the same over a tree, without an index;
//   - set_elements: the elements of a set (data first, then the tree), tuple literals as tuples;
//   - eval_bound / eval_bound_dynamic / bound_to_int: range bounds over data and loop values;
//   - list_position / dimension_start / read_by_shape: reading an indexed parameter's data, whatever
//     its shape (nested mappings, lists numbered from the dimension's start, tuples, texts);
//   - merge_inline_parameters / data_copy_with_inline: the data dictionary a back end works on.
#ifndef TESSEL_MODEL_TREE_MODEL_TREE_H
#define TESSEL_MODEL_TREE_MODEL_TREE_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::model_tree {

namespace key {
inline const Value args{"args"};
inline const Value base{"base"};
inline const Value condition{"condition"};
inline const Value constraint{"constraint"};
inline const Value constraints{"constraints"};
inline const Value declarations{"declarations"};
inline const Value dimensions{"dimensions"};
inline const Value elements{"elements"};
inline const Value else_{"else"};
inline const Value end{"end"};
inline const Value expression{"expression"};
inline const Value field{"field"};
inline const Value fields{"fields"};
inline const Value index_constraint{"index_constraint"};
inline const Value iterator{"iterator"};
inline const Value iterators{"iterators"};
inline const Value left{"left"};
inline const Value name{"name"};
inline const Value objective{"objective"};
inline const Value op{"op"};
inline const Value range{"range"};
inline const Value right{"right"};
inline const Value sem_type{"sem_type"};
inline const Value start{"start"};
inline const Value then_{"then"};
inline const Value tuple_type{"tuple_type"};
inline const Value type{"type"};
inline const Value value{"value"};
inline const Value var_type{"var_type"};
}  // namespace key

namespace kind {
// expressions
inline constexpr std::string_view number = "number";
inline constexpr std::string_view name = "name";
inline constexpr std::string_view indexed_name = "indexed_name";
inline constexpr std::string_view binop = "binop";
inline constexpr std::string_view uminus = "uminus";
inline constexpr std::string_view parenthesized_expression = "parenthesized_expression";
inline constexpr std::string_view conditional = "conditional";
inline constexpr std::string_view field_access = "field_access";
inline constexpr std::string_view sum = "sum";
inline constexpr std::string_view minl = "minl";
inline constexpr std::string_view maxl = "maxl";
inline constexpr std::string_view string_literal = "string_literal";
inline constexpr std::string_view boolean_literal = "boolean_literal";
inline constexpr std::string_view tuple_literal = "tuple_literal";
inline constexpr std::string_view name_reference_index = "name_reference_index";
inline constexpr std::string_view number_literal_index = "number_literal_index";
// ranges and sets as iterator domains and dimensions
inline constexpr std::string_view range_index = "range_index";
inline constexpr std::string_view named_range = "named_range";
inline constexpr std::string_view named_set = "named_set";
inline constexpr std::string_view named_range_dimension = "named_range_dimension";
inline constexpr std::string_view named_set_dimension = "named_set_dimension";
// constraints
inline constexpr std::string_view constraint = "constraint";
inline constexpr std::string_view forall_constraint = "forall_constraint";
inline constexpr std::string_view implication_constraint = "implication_constraint";
// declarations
inline constexpr std::string_view dvar = "dvar";
inline constexpr std::string_view dvar_indexed = "dvar_indexed";
inline constexpr std::string_view parameter_inline = "parameter_inline";
inline constexpr std::string_view parameter_inline_indexed = "parameter_inline_indexed";
inline constexpr std::string_view parameter_external = "parameter_external";
inline constexpr std::string_view parameter_external_indexed = "parameter_external_indexed";
inline constexpr std::string_view parameter_external_explicit = "parameter_external_explicit";
inline constexpr std::string_view parameter_external_explicit_indexed = "parameter_external_explicit_indexed";
inline constexpr std::string_view set = "set";
inline constexpr std::string_view typed_set = "typed_set";
inline constexpr std::string_view set_of_tuples = "set_of_tuples";
inline constexpr std::string_view set_of_tuples_external = "set_of_tuples_external";
inline constexpr std::string_view tuple_type = "tuple_type";
inline constexpr std::string_view tuple_array = "tuple_array";
inline constexpr std::string_view tuple_array_external = "tuple_array_external";
inline constexpr std::string_view range_declaration_inline = "range_declaration_inline";
inline constexpr std::string_view range_declaration_external = "range_declaration_external";
}  // namespace kind

// node.get(key) for a mapping, None for anything else.
inline Value lookup(const Value& node, const Value& k) { return node.is_dict() ? node.get(k) : Value(); }
// The node's `type` text; empty when the node is no mapping or its type is no text.
std::string_view type_of(const Value& node);
inline bool is_kind(const Value& node, std::string_view k) { return type_of(node) == k; }
// v is the text s (a type or operator read from a node).
inline bool is_text(const Value& v, std::string_view s) { return v.is_str() && v.as_str() == s; }
// One of the five comparison operators <= >= == < > ("!=" not included).
inline bool is_comparison_op(const Value& op) {
  if (!op.is_str()) return false;
  const std::string& o = op.as_str();
  return o == "<=" || o == ">=" || o == "==" || o == "<" || o == ">";
}
// The same or "!=".
inline bool is_any_comparison_op(const Value& op) { return is_comparison_op(op) || is_text(op, "!="); }
// The node under any parentheses; None for parentheses without an `expression`. The result lives
// as long as `node`.
const Value& unwrap_parens(const Value& node);
// One of the six parameter declaration kinds.
bool is_parameter_kind(std::string_view type);

// The root's `declarations`, or an empty list when the tree has none. A root that is not a
// mapping raises TypeError.
Value declarations(const Value& ast);

// The first declaration (in source order) whose `name` is `name` and, when kinds are given, whose
// `type` is one of them; None when there is none. Declarations are read with `get`.
Value find_declaration(const Value& ast, std::string_view name, std::initializer_list<std::string_view> kinds = {});

// Declarations by name, built once over one declarations list (which it keeps alive).
class DeclarationIndex {
 public:
  DeclarationIndex() = default;
  explicit DeclarationIndex(const Value& declarations);
  // Built over this very list, and the list has not grown or shrunk since.
  bool covers(const Value& declarations) const;
  // The first declaration named `name` whose type is `kind` (any when empty); nullptr when none.
  const Value* find(std::string_view name, std::string_view kind = {}) const;
  // Every declaration named `name`, in source order.
  std::vector<const Value*> find_all(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  Value decls_;
  size_t size_ = 0;
  std::unordered_map<std::string, std::vector<uint32_t>, Hash, std::equal_to<>> by_name_;
};

// The elements of the set `set_name`, in order, as a new list, every tuple literal (a mapping with
// `elements`, a list or a tuple) turned into a tuple value to any depth. Read from data[set_name]
// when that is a list or a mapping with `elements` (else `value`); otherwise from the first `set`
// or `set_of_tuples` declaration of that name with `elements` or `value`; otherwise empty.
Value set_elements(const Value& set_name, const Value& ast, const Value& data);
Value to_tuple_recursive(const Value& val);

// A range bound: a number, a name (env first, a whole real there read as int; then the data;
// otherwise SemanticError "Not found: parameter in range bound '<name>'"), + - * over numbers,
// uminus, parentheses, minl/maxl. Other kinds raise "Unsupported expr in index bound type: <t>".
Value eval_bound(const Value& expr, const Value& env, const Value& data);
// The same as an int while loops run: env and data give numbers, an inline range's name stands for
// its end, "/" divides with floor.
int64_t eval_bound_dynamic(const Value& expr, const Value& env, const Value& data, const DeclarationIndex& decls);
// int() of a bound value: bool and int as they are, a real truncated, an integer text parsed.
int64_t bound_to_int(const Value& v);

// The position an index value takes at a list level: bool and int as they are, a whole real as
// its int; nullopt otherwise.
std::optional<int64_t> list_position(const Value& x);
// The first index of dimension i of an indexed declaration: its range's start, or the start of
// the inline range it names; 1 when there is none or it cannot be read.
int64_t dimension_start(const Value& decl, size_t i, const Value& data, const DeclarationIndex& decls);
// How a list level of one dimension is numbered: in the order of the set of numbers the dimension
// names (numeric_set, a list), or from a start (the dimension's range start, else 1).
struct ListNumbering {
  Value numeric_set;
  Value text_set;  // the elements of a set of texts, where the dimension is one
  int64_t start = 1;
  // The list position of index x (whose integer value is pos); negative when x is no element.
  int64_t offset(const Value& x, int64_t pos) const;
};
ListNumbering list_numbering(const Value& decl, size_t i, const Value& data, const DeclarationIndex& decls);

// The entry of `value` at `indices`, level by level: a mapping by key (KeyError), a list by its
// dimension's numbering(level number) (IndexError outside it), a tuple or text by position; a
// position that is no integer raises ValueError "Index '<x>' could not be resolved to int ...".
// on_step(index, level, nullopt) sees each step first; a list level then calls it once more with
// the start the position was counted from.
using ShapeStep = std::function<void(const Value& index, const Value& level, std::optional<int64_t> list_start)>;
using DimensionNumbering = std::function<const ListNumbering&(size_t dimension)>;
Value read_by_shape(const Value& value, const std::vector<Value>& indices, const Value& param_name,
                    const DimensionNumbering& numbering, const Value& env = Value(), const ShapeStep& on_step = {});
// The same with the numbering of decl's dimensions (list_numbering).
Value read_by_shape(const Value& value, const std::vector<Value>& indices, const Value& param_name, const Value& decl,
                    const Value& data, const DeclarationIndex& decls, const Value& env = Value(),
                    const ShapeStep& on_step = {});

// What the merge does with a `parameter_inline` declaration that has no `value`.
enum class MissingInlineValue {
  Raise,      // KeyError, as the SciPy back end reads it
  StoreNone,  // store None, as the Gurobi back end reads it
};

// Adds, to `data`, the `value` of every `parameter_inline` declaration whose `name` the data does
// not hold yet (the data file's value and the first inline declaration win). Indexed inline
// parameters are left out. A declaration without `name` raises KeyError.
void merge_inline_parameters(const Value& ast, Value& data, MissingInlineValue missing = MissingInlineValue::Raise);

// The data dictionary a back end works on: a shallow copy of `data_dict` (empty for None or an
// empty mapping) with the non-indexed inline parameters merged in. The caller's mapping is not
// changed; the copy's entries are the caller's value objects.
Value data_copy_with_inline(const Value& ast, const Value& data_dict,
                            MissingInlineValue missing = MissingInlineValue::Raise);

// The message for an external declaration of kind `type` named `name` that the data does not
// give; nullopt for a kind that needs no data.
std::optional<std::string> missing_data_message(std::string_view type, const std::string& name);

// The mapping a flat key/value list of an indexed parameter's data stands for (["a", 1, "b", 2]:
// texts at the even positions, numbers at the odd ones, a later key winning); None for any other
// value. Whole numbers at the even positions are values, not keys: such a list is read by
// position, and one longer than its dimension is refused.
Value flat_kv_mapping(const Value& data);


// Puts the map companion `<name>__map` of each indexed parameter in `data` under the plain
// name: the companion's keyed data win over a list of the same parameter.
void take_map_companions(const Value& ast, Value& data);

// The tree with every range whose data gives a range record (declared "= ..." or with bounds of
// its own: the data win) rewritten as a range declared in the model with the data's bounds (a
// copy; the tree itself when there is none), so that iterators and dimensions over it resolve
// as over any other range.
Value with_external_ranges_resolved(const Value& ast, const Value& data_dict);

// Python's a // b for 64-bit integers; b must not be 0, nor (a, b) be (INT64_MIN, -1).
int64_t floor_div(int64_t a, int64_t b);

}  // namespace tessel::model_tree

#endif
