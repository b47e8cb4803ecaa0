// The declaration pass and its handlers, ranges and set names.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "tessel/model_tree/model_tree.h"
#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/script_text.h"

namespace tessel::gurobi {

namespace {
// Turns the model's declarations into lines of a Python script that builds a Gurobi model.
// _generate_declarations walks them in order, writes some kinds itself and sends the rest through
// the decl_handlers table, so script lines follow declaration order. Values come from the
// declaration or from data_dict, where a data entry wins over an inline value. For variables over
// several keys, plain_var_keys picks between Gurobi's own addVars and the script's _add_vars. The
// handlers share state: gurobi_var_map records variables, dict_params the parameters written as
// mappings, tuple_types the record fields, and _emitted_tuple_sets the sets already dealt with as
// dimensions.
std::vector<Value> items_of(const Value& v) { return v.is_sequence() ? v.items() : std::vector<Value>{}; }
}  // namespace

namespace {

// False for none, a mapping or an empty list alike, so callers treat all of these as members not
// known.
bool holds_members(const Value& v) { return v.is_sequence() && v.size() > 0; }

// The text ends in "name=" so that the caller can append the quoted name directly. A type outside
// the five listed clears `known` and leaves the vtype out, which gives Gurobi's default, a
// continuous variable.
std::string vtype_args(const Value& var_type, bool& known) {
  known = true;
  if (var_type == Value("boolean")) return "vtype=GRB.BINARY, name=";
  if (var_type == Value("int+") || var_type == Value("int")) return "vtype=GRB.INTEGER, name=";
  if (var_type == Value("float+") || var_type == Value("float")) return "vtype=GRB.CONTINUOUS, name=";
  known = false;
  return "name=";
}

std::string lb_arg(const Value& var_type) {
  if (var_type == Value("int+") || var_type == Value("float+")) return ", lb=0";
  if (var_type == Value("int") || var_type == Value("float")) return ", lb=-GRB.INFINITY";
  return "";
}

// The members of a typed set: the model's value when it holds members, else the data entry.
Value typed_set_members(const Value& decl, const Value& data_dict) {
  const Value& name = key(decl, "name");
  // The data file's elements win over the ones written in the model.
  Value elements = data_dict.contains(name) ? data_dict.at(name) : decl.get("value");
  // A data entry that is present but none ends here as an empty set: the model's own value is not
  // tried again, unlike in inline_or_data_value.
  if (elements.is_none()) elements = Value::list();
  if (!elements.is_sequence())
    throw TypeError("'" + elements.type_name() + "' object is not iterable");
  return elements;
}

// The members of the set a dimension runs over, as far as the compile knows them: empty when
// they are known only once the script runs.
Value known_members(const Value& set, const Value& ast, const Value& data_dict) {
  // The tuple set lookup comes first. Only when it gives no members are the declarations searched
  // for a typed set of that name, whose elements typed_set_members then reads, data before model.
  Value members = TupleSetHelper::get_tuple_set(set, ast, data_dict);
  if (holds_members(members)) return members;
  for (const Value& d : model_tree::declarations(ast).items())
    if (d.is_dict() && d.get("name") == set && (kind_of(d) == "typed_set" || kind_of(d) == "typed_set_external"))
      return typed_set_members(d, data_dict);
  // Still without members at this point, which plain_var_keys takes as "cannot say".
  return members;
}

// The length of str() of a scalar key member, or nothing where the solver could not take it in
// a name as it is (text outside ASCII, or a member that is not a scalar).
std::optional<size_t> member_text_length(const Value& m) {
  if (m.is_str()) {
    // A member that the script's _member_text quotes: its name is made there.
    if (m.as_str().empty()) return std::nullopt;
    // A single such character rules the member out. A comma or bracket, for one, could not be told
    // from those that addVars itself puts into a name such as x[a,b].
    for (unsigned char c : m.as_str())
      if (c >= 0x80 || c <= ' ' || c == 0x7f || c == ',' || c == '[' || c == ']' || c == '"' || c == '\'' ||
          c == '\\')
        return std::nullopt;
    return m.as_str().size();
  }
  if (m.is_int() || m.is_bool() || m.is_float()) return m.str().size() + 4;  // room for Python's spelling
  return std::nullopt;
}

// Whether addVars can take the keys of these dimensions and name its variables from them: scalar
// key members (a tuple set's members are keys of their own only as the one dimension) and names
// of ASCII text within the solver's 255 characters. Where the compile does not know a set's
// members, it cannot say.
bool plain_var_keys(const std::string& name, const Value& dims, const Value& ast, const Value& data_dict) {
  // Counts the name, two brackets and the commas between dimensions. Both callers have at least
  // one dimension by now, so size() - 1 cannot wrap. For "x" over a range and a set whose longest
  // member is "north", this gives 1 + 2 + 1 = 4, and the loop adds 20 and 5, making 29.
  size_t length = name.size() + 2 + (dims.size() - 1);
  for (const Value& dim : dims.items()) {
    const std::string type = key(dim, "type").str();
    if (type == "range_index" || type == "named_range_dimension") {
      // The bounds are not evaluated here, so a fixed allowance is used; 20 characters hold any
      // signed 64-bit integer, sign included.
      length += 20;
      continue;
    }
    if (type != "named_set_dimension") return false;
    const Value members = known_members(key(dim, "name"), ast, data_dict);
    // With unknown members neither their text nor their length can be checked, so the variable
    // goes to _add_vars.
    if (!holds_members(members)) return false;
    size_t longest = 0;
    for (const Value& m : members.items()) {
      size_t here = 0;
      if (m.is_sequence()) {
        // A tuple member next to another dimension would be a key inside a key, which is not the
        // scalar form required here.
        if (dims.size() > 1) return false;
        for (const Value& field : m.items()) {
          const auto n = member_text_length(field);
          if (!n) return false;
          // One more per field for the comma after it. ("a", "bc") counts 2 + 3 = 5 although
          // "a,bc" has 4 characters, so the estimate errs on the long side.
          here += *n + 1;
        }
      } else {
        const auto n = member_text_length(m);
        if (!n) return false;
        here = *n;
      }
      // Only the longest member matters, since the sum over the dimensions must bound the longest
      // name that can be formed.
      longest = std::max(longest, here);
    }
    length += longest;
  }
  return length <= 255;
}

// The variable type as a keyword argument that follows others (", vtype=..."), or nothing.
std::string vtype_keywords(const Value& var_type) {
  bool known = false;
  const std::string args = vtype_args(var_type, known);  // "vtype=..., name="
  // Cuts the trailing name argument off: "vtype=GRB.BINARY, name=" becomes ", vtype=GRB.BINARY".
  // _add_vars receives the name as a separate positional argument.
  return known ? ", " + args.substr(0, args.find(", name=")) : "";
}

std::string members_text(const Value& elements) {
  // The brackets are written here and not left to literal(), so a value held as a tuple also
  // becomes a list in the script.
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out += ", ";
    out += literal(elements[i]);
  }
  return out + "]";
}

}  // namespace

// Maps a declaration's kind to its handler. The set_of_tuples and typed_set kinds have no row
// because _generate_declarations deals with them before the lookup; a new kind needs either a row
// here or a branch there.
const std::unordered_map<std::string, GurobiCodeGenerator::DeclHandler>& GurobiCodeGenerator::decl_handlers() {
  static const std::unordered_map<std::string, DeclHandler> table = {
      {"dvar", &GurobiCodeGenerator::_decl_dvar},
      {"dvar_indexed", &GurobiCodeGenerator::_decl_dvar_indexed},
      {"parameter_inline", &GurobiCodeGenerator::_decl_parameter_inline},
      {"parameter_inline_indexed", &GurobiCodeGenerator::_decl_parameter_inline_indexed},
      {"parameter_external", &GurobiCodeGenerator::_decl_parameter_external},
      {"parameter_external_indexed", &GurobiCodeGenerator::_decl_parameter_external_indexed},
      {"parameter_external_explicit", &GurobiCodeGenerator::_decl_parameter_external_explicit},
      {"parameter_external_explicit_indexed", &GurobiCodeGenerator::_decl_parameter_external_explicit_indexed},
      {"set_declaration", &GurobiCodeGenerator::_decl_set_declaration},
      {"range_declaration_inline", &GurobiCodeGenerator::_decl_range_declaration_inline},
      {"range_declaration_external", &GurobiCodeGenerator::_decl_range_declaration_external},
      {"tuple_type", &GurobiCodeGenerator::_decl_tuple_type},
  };
  return table;
}

// Writes one block of the script, declaration by declaration. The early branches matter in their
// order: each ends in `continue`, and whatever is left must have a row in decl_handlers.
// tuple_types is emptied first, so record types from an earlier run do not linger.
void GurobiCodeGenerator::_generate_declarations(const Value& declarations) {
  _add_code_line("# Decision Variables and Parameters");
  tuple_types.clear();
  logger().debug("Entering _generate_declarations");
  for (const Value& decl : declarations.items()) {
    const std::string type = kind_of(decl);
    // Without this skip, and the one for tuple arrays below, the lookup at the end would find no
    // handler and throw NotImplementedError.
    if (type == "dexpr" || type == "dexpr_indexed") continue;
    if (type.starts_with("parameter_")) {
      logger().log(logging::DEBUG, [&] {
        return "_generate_declarations: Emitting parameter '" + decl.get("name").str() + "' type=" +
               decl.get("type").str() + " inline=" + decl.get("inline").str() +
               " external=" + decl.get("external").str();
      });
    }
    if (type == "set_of_tuples" || type == "set_of_tuples_external") {
      _decl_set_of_tuples(decl);
      continue;
    }
    if (type == "tuple_array" || type == "tuple_array_external") continue;
    if (type == "typed_set" || type == "typed_set_external") {
      _decl_typed_set(decl);
      continue;
    }
    if (type == "dvar_indexed") {
      const Value dims = decl.get("dimensions");
      // The script loops over what a dimension's name holds: a range or a set, nothing else.
      for (const Value& dim : items_of(dims)) {
        const std::string dk = kind_of(dim);
        static const std::vector<std::string_view> domains = {"range_declaration_inline", "set_of_tuples",
                                                              "set_of_tuples_external", "set_declaration",
                                                              "typed_set", "typed_set_external"};
        // A dimension that carries its own start needs no declaration and passes. Otherwise the
        // name must belong to one of the listed kinds, so one that names a parameter, or a range
        // declared as external, is refused here with the declaration's line.
        if ((dk == "named_range_dimension" || dk == "named_set_dimension") && !dim.contains("start") &&
            _find_declaration_by_name(dim.get("name"), &domains).is_none())
          throw SemanticError("Dimension '" + dim.get("name").str() + "' of '" + decl.get("name").str() +
                                  "' names no range or set.",
                              decl.get("lineno"));
      }
      // One named set is handled here and never reaches _decl_dvar_indexed. The set is referred to
      // by name and its members are not written by this branch, so the script must have bound that
      // name by the time this line runs.
      if (dims.is_sequence() && dims.size() == 1 && kind_of(dims[0]) == "named_set_dimension") {
        const std::string name = _script_name(key(decl, "name"));
        const std::string set_name = _script_name(key(dims[0], "name"));
        const Value& var_type = key(decl, "var_type");
        // Unlike vtype_args, this has no unknown case: a type that is neither boolean nor begins
        // with "int" becomes continuous, and unless it is "float+" it also gets no finite lower
        // bound.
        const std::string vtype = var_type == Value("boolean")              ? "GRB.BINARY"
                                  : var_type.is_str() && var_type.as_str().starts_with("int") ? "GRB.INTEGER"
                                                                              : "GRB.CONTINUOUS";
        const std::string lb = var_type == Value("boolean")                              ? ""
                               : var_type == Value("int+") || var_type == Value("float+") ? ", lb=0"
                                                                                          : ", lb=-GRB.INFINITY";
        const std::string shown = _model_text(name);
        // The same choice as in _decl_dvar_indexed: addVars builds the names from the keys only if
        // they are known to be acceptable, else _add_vars makes them when the script runs.
        if (plain_var_keys(shown, dims, ast, data_dict))
          _add_code_line(name + " = model.addVars(" + set_name + ", vtype=" + vtype + ", name=" + literal(shown) + lb +
                         ")");
        else
          _add_code_line(name + " = _add_vars(" + set_name + ", " + literal(shown) + ", vtype=" + vtype + lb + ")");
        gurobi_var_map[name] = name;
        continue;
      }
    }
    // _decl_parameter_inline_indexed enters names in dict_params as it writes mappings; a
    // parameter whose name is already there is passed over.
    if (type.starts_with("parameter_") && dict_params.count(decl.get("name").str())) continue;
    auto it = decl_handlers().find(type);
    if (it == decl_handlers().end())
      throw NotImplementedError("Declaration type '" + decl.get("type").str() +
                                "' is not supported by the Gurobi code generator.");
    (this->*(it->second))(decl);
  }
  // Gurobi holds new variables back until update(), so the call closes the block, before later
  // script lines can query them.
  _add_code_line("");
  _add_code_line("model.update()");
  _add_code_line("");
}

// Writes nothing. A tuple set's members are written by _decl_dvar_indexed when the set first
// serves as a dimension there.
void GurobiCodeGenerator::_decl_set_of_tuples(const Value&) {}

// With [1, 2] in the model and [3] in the data for a set S, the script line is S = [3].
void GurobiCodeGenerator::_decl_typed_set(const Value& decl) {
  const Value elements = typed_set_members(decl, data_dict);
  _add_code_line(_script_name(key(decl, "name")) + " = " + members_text(elements));
}

// Adds no script line; it only keeps the fields under the type's name, and a later type of the
// same name replaces them.
void GurobiCodeGenerator::_decl_tuple_type(const Value& decl) {
  const Value& fields = key(decl, "fields");
  tuple_types[key(decl, "name").str()] = fields;
}

// An "int+" variable becomes model.addVar(vtype=GRB.INTEGER, name=..., lb=0). For an unlisted type
// both vtype and lb are left out and Gurobi's defaults apply, so `known` is not consulted.
void GurobiCodeGenerator::_decl_dvar(const Value& decl) {
  const std::string name = _script_name(key(decl, "name"));
  const Value& var_type = key(decl, "var_type");
  bool known = false;
  const std::string args = vtype_args(var_type, known);
  _add_code_line(name + " = model.addVar(" + args + solver_name_arg(_model_text(name)) + lb_arg(var_type) + ")");
  gurobi_var_map[name] = name;
}

// Builds one iterable text per dimension, joins them into a single index, then writes the
// variable. Any set assignments are added while the dimensions are read, so they stand above the
// variable line that uses them.
void GurobiCodeGenerator::_decl_dvar_indexed(const Value& decl) {
  const std::string name = _script_name(key(decl, "name"));
  const Value& var_type = key(decl, "var_type");
  const Value& dims = key(decl, "dimensions");
  std::vector<std::string> index_texts;
  for (const Value& dim : dims.items()) {
    const std::string type = key(dim, "type").str();
    if (type == "range_index") {
      const std::string start = _range_bound_text(key(dim, "start"), {}, true);
      const std::string end = _range_bound_text(key(dim, "end"), {}, true);
      // Model ranges include their end and Python's do not, hence the + 1: 1..3 becomes range(1, 3
      // + 1).
      index_texts.push_back("range(" + start + ", " + end + " + 1)");
    } else if (type == "named_range_dimension") {
      // The range's own start: a range may begin at 0 or below.
      static const std::vector<std::string_view> ranges = {"range_declaration_inline"};
      // The start is taken from the dimension itself, then from the range's declaration, and is 1
      // if neither gives one.
      const Value rd = dim.contains("start") ? Value() : _find_declaration_by_name(key(dim, "name"), &ranges);
      const std::string start = dim.contains("start") ? _range_bound_text(dim.at("start"), {}, true)
                                : rd.is_dict()          ? _range_bound_text(key(rd, "start"), {}, true)
                                                        : "1";
      // The range's name can serve as the end because _decl_range_declaration_inline binds it to
      // the upper bound. For Items = 2..5 the script has Items = 5, and the dimension reads
      // range(2, Items + 1).
      index_texts.push_back("range(" + start + ", " + _script_name(key(dim, "name")) + " + 1)");
    } else if (type == "named_set_dimension") {
      const Value& set = key(dim, "name");
      const std::string set_name = _script_name(set);
      const Value members = TupleSetHelper::get_tuple_set(set, ast, data_dict);
      index_texts.push_back(set_name);
      // A set shared by several variables is written once. The name is recorded even when no
      // members were found, in which case no assignment is written and the name must be bound by
      // another script line.
      if (!_emitted_tuple_sets.count(set_name)) {
        if (holds_members(members)) _add_code_line(set_name + " = " + literal(members));
        _emitted_tuple_sets.insert(set_name);
      }
    } else {
      throw ValueError("Unsupported dimension type in declaration for " + name + ": " + type);
    }
  }
  // Must come before plain_var_keys, which subtracts one from the number of dimensions.
  if (index_texts.empty())
    throw ValueError("Indexed decision variable '" + name + "' declares no dimension.");
  // A single dimension is not wrapped: itertools.product over one iterable yields one-item tuples,
  // so keys would be (1,) instead of 1.
  const std::string index = index_texts.size() == 1 ? index_texts[0] : "itertools.product(" + join(index_texts, ", ") + ")";
  bool known = false;
  const std::string args = vtype_args(var_type, known);
  const std::string shown = _model_text(name);
  if (plain_var_keys(shown, dims, ast, data_dict))
    _add_code_line(name + " = model.addVars(" + index + ", " + args + literal(shown) + lb_arg(var_type) + ")");
  else
    _add_code_line(name + " = _add_vars(" + index + ", " + literal(shown) + vtype_keywords(var_type) + lb_arg(var_type) +
                   ")");
  gurobi_var_map[name] = name;
}

// Binds the name to the upper bound alone. The lower bound is not in the script under this name,
// so code that needs it must go back to the declaration, as _decl_dvar_indexed and
// _emit_range_from_declaration do.
void GurobiCodeGenerator::_decl_range_declaration_inline(const Value& decl) {
  const std::string name = _script_name(key(decl, "name"));
  const std::string end = _range_bound_text(key(decl, "end"), {}, true);
  _add_code_line(name + " = " + end);
}

void GurobiCodeGenerator::_decl_range_declaration_external(const Value& decl) {
  throw SemanticError("Range '" + key(decl, "name").str() +
                      "' declared as external. Ranges must be defined in the model with explicit bounds (e.g., "
                      "range Items = 1..N;)",
                      decl.get("lineno"));
}

// A bound of a range: Python's range() takes whole numbers only, so a bound that the model
// writes with real numbers is made one (a whole real such as 1.0 keeps its value).
std::string GurobiCodeGenerator::_range_bound_text(const Value& node, const Iterators& its, bool symbolic) {
  // _bound_text reports through `real` whether the text needs int(). Python's int() cuts toward
  // zero, so a bound of 2.5 would end as 2.
  bool real = false;
  const std::string text = _bound_text(node, its, symbolic, false, real);
  return real ? "int(" + text + ")" : text;
}

// Writes both bounds out from the declaration, with `its` passed on to each, whereas a dimension
// in _decl_dvar_indexed ends at the range's name. A name that is no inline range throws.
std::string GurobiCodeGenerator::_emit_range_from_declaration(const Value& name, const Iterators& its,
                                                              bool symbolic) {
  static const std::vector<std::string_view> kinds = {"range_declaration_inline"};
  const Value decl = _find_declaration_by_name(name, &kinds);
  if (decl.is_none()) throw SemanticError("Range '" + name.str() + "' not found in declarations.");
  const std::string start = _range_bound_text(key(decl, "start"), its, symbolic);
  const std::string end = _range_bound_text(key(decl, "end"), its, symbolic);
  return "range(" + start + ", " + end + " + 1)";
}

// Ranges are not among the kinds, so a range's name gives nothing, just as an undeclared one does.
std::optional<std::string> GurobiCodeGenerator::_emit_set_name_if_declared(const Value& name) const {
  static const std::vector<std::string_view> kinds = {"set_of_tuples", "set_of_tuples_external", "set_declaration",
                                                      "typed_set", "typed_set_external"};
  if (_find_declaration_by_name(name, &kinds).is_none()) return std::nullopt;
  return _script_name(name);
}

// The value of a parameter declared with an inline value: the data file's, when it gives one.
namespace {
// A none entry in the data counts as not given. The result refers either into data_dict or to
// `inline_value` itself, so a caller that passes a temporary must copy the result at once, as
// _decl_parameter_inline_indexed does with decl.get("value").
const Value& inline_or_data_value(const Value& decl, const Value& data_dict, const Value& inline_value) {
  const Value* v = data_dict.find(key(decl, "name"));
  return v && !v->is_none() ? *v : inline_value;
}
}  // namespace

void GurobiCodeGenerator::_decl_parameter_inline(const Value& decl) {
  const std::string name = _script_name(key(decl, "name"));
  Value value = inline_or_data_value(decl, data_dict, key(decl, "value"));
  // A record of a tuple type is a tuple, so that it can index a variable or a mapping.
  if (value.is_list() && decl.get("param_type").is_str() &&
      !model_tree::find_declaration(ast, decl.get("param_type").as_str(), {"tuple_type"}).is_none())
    value = model_tree::to_tuple_recursive(value);
  _add_code_line(name + " = " + literal(value));
}

// A list over one set with known members is turned into a mapping: members "a" and "b" with [3, 5]
// give {"a": 3, "b": 5}. Mappings, several dimensions and sets with unknown members fall through
// to the end, where the value is written as it stands.
void GurobiCodeGenerator::_decl_parameter_inline_indexed(const Value& decl) {
  const std::string name = _script_name(key(decl, "name"));
  const Value dims = decl.get("dimensions");
  if (dims.is_sequence() && dims.size() == 1 && key(dims[0], "type") == Value("named_set_dimension")) {
    const Value& set_name = key(dims[0], "name");
    const Value keys = TupleSetHelper::get_tuple_set(set_name, ast, data_dict);
    Value given = inline_or_data_value(decl, data_dict, decl.get("value"));
    // A mapping is keyed by the members already; only a list is paired with them by position.
    if (holds_members(keys) && !given.is_dict()) {
      Value vals = given;
      // A missing or none value becomes an empty list, so it is reported below as length 0 against
      // the set's length.
      if (!vals.truthy()) vals = Value::list();
      if (vals.size() != keys.size())
        throw SemanticError("Parameter '" + name + "' length " + std::to_string(vals.size()) +
                            " does not match index set '" + set_name.str() + "' length " +
                            std::to_string(keys.size()) + ".");
      // Keyed by the members themselves, as the reads of a mapping parameter index it.
      Value param_dict = Value::dict();
      for (size_t i = 0; i < keys.size(); ++i) param_dict.set(keys[i], vals.is_dict() ? vals.entries()[i].second : vals[i]);
      // Marks the parameter as a mapping although the model gave a list; the assignment below no
      // longer has positions to read by.
      dict_params.insert(name);
      _add_code_line(name + " = " + literal(param_dict));
      return;
    }
  }
  const Value& given = inline_or_data_value(decl, data_dict, key(decl, "value"));
  // A mapping is read by its keys over every kind of dimension, never by position.
  if (given.is_dict()) dict_params.insert(name);
  // A list that gets here keeps its positional form and is not entered in dict_params.
  _add_code_line(name + " = " + literal(given));
}

// Shared by the parameter and set handlers whose values must come from the data file. Only an
// absent entry is an error; one that is present but none passes the check and is written like any
// other.
void GurobiCodeGenerator::write_data_entry(const Value& decl, const std::string& missing_message) {
  const Value& name = key(decl, "name");
  const Value* entry = data_dict.find(name);
  if (!entry) throw SemanticError(missing_message, decl.get("lineno"));
  _add_code_line(_script_name(name) + " = " + literal(*entry));
}

void GurobiCodeGenerator::_decl_parameter_external(const Value& decl) {
  write_data_entry(decl, "Parameter '" + key(decl, "name").str() +
                             "' declared in .mod but not found in .dat file. Add '= ...;' to explicitly declare it "
                             "as external if intended.");
}

void GurobiCodeGenerator::_decl_parameter_external_explicit(const Value& decl) {
  write_data_entry(decl, "Parameter '" + key(decl, "name").str() +
                             "' declared with '= ...' in .mod but not found in .dat file.");
}

void GurobiCodeGenerator::_decl_set_declaration(const Value& decl) {
  write_data_entry(decl, "Set '" + key(decl, "name").str() + "' declared in .mod but not found in .dat file.");
}

// The dimensions play no part: the data entry is written whole, without being paired with set
// members or entered in dict_params. The explicit form below works the same way and differs only
// in its message.
void GurobiCodeGenerator::_decl_parameter_external_indexed(const Value& decl) { _decl_parameter_external(decl); }

void GurobiCodeGenerator::_decl_parameter_external_explicit_indexed(const Value& decl) {
  _decl_parameter_external_explicit(decl);
}

}  // namespace tessel::gurobi
