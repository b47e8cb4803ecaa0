// The generator's state, the line emitter, the script layout and the objective.
#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tessel/model_tree/model_tree.h"
#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/gurobi_script_backend/script_names.h"
#include "tessel/gurobi_script_backend/script_text.h"

namespace tessel::gurobi {

logging::Logger& logger() { return logging::getLogger("tessel.gurobi_script_backend"); }

namespace {

Value converted_list(const Value& members, bool model_path) {
  std::vector<Value> out;
  for (const Value& m : members.items()) {
    if (model_path && m.is_dict() && m.contains("elements"))
      out.push_back(model_tree::to_tuple_recursive(m.at("elements")));
    else
      out.push_back(model_tree::to_tuple_recursive(m));
  }
  return Value::list_of(std::move(out));
}

bool word_byte(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
         ch >= 0x80;
}

// The lowercase words true and false become True and False outside string literals and comments;
// the inside of a literal is data and stays as it is.
std::string capitalize_truth_words(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  auto blocked = [&](size_t pos) {
    unsigned char ch = static_cast<unsigned char>(text[pos]);
    return word_byte(ch) || ch == '"' || ch == '\'' || ch == '\\';
  };
  while (i < n) {
    const char ch = text[i];
    if (ch == '\'' || ch == '"') {
      const size_t start = i++;
      while (i < n && text[i] != ch && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
      if (i < n) ++i;
      out.append(text, start, std::min(i, n) - start);
      continue;
    }
    if (ch == '#') {
      const size_t end = text.find('\n', i);
      const size_t stop = end == std::string::npos ? n : end;
      out.append(text, i, stop - i);
      i = stop;
      continue;
    }
    for (std::string_view word : {std::string_view("true"), std::string_view("false")}) {
      if (text.compare(i, word.size(), word) == 0 && (i == 0 || !blocked(i - 1)) &&
          (i + word.size() == n || !blocked(i + word.size()))) {
        out += word == "true" ? "True" : "False";
        i += word.size();
        goto next;
      }
    }
    out += ch;
    ++i;
  next:;
  }
  return out;
}

}  // namespace

Value TupleSetHelper::get_tuple_set(const Value& set_name, const Value& ast, const Value& data_dict) {
  if (data_dict.is_dict()) {
    if (const Value* e = data_dict.find(set_name)) {
      if (e->is_dict() && e->contains("elements")) return converted_list(e->at("elements"), false);
      if (e->is_list()) return converted_list(*e, false);
      return *e;
    }
  }
  const Value decls = model_tree::declarations(ast);
  for (const Value& d : decls.items()) {
    if (!d.is_dict() || d.get("type") != Value("set_of_tuples") || d.get("name") != set_name) continue;
    // Our parser keeps the members under `elements`; `value` is read first.
    Value members = d.get("value");
    if (members.is_none()) members = d.get("elements");
    if (members.is_none()) continue;
    return converted_list(members, true);
  }
  return Value::list();
}


namespace {

// The same error with the model's own spelling of every name that the script writes otherwise.
[[noreturn]] void rethrow_with_model_names(const std::unordered_map<std::string, std::string>& names) {
  try {
    throw;
  } catch (const SemanticError& e) {
    if (names.empty()) throw;
    const std::string text = with_model_names(e.message(), names);
    if (e.data_file_line()) throw SemanticError::in_data_file(text, e.lineno());
    throw SemanticError(text, e.lineno());
  } catch (const ValueError& e) {
    if (names.empty()) throw;
    throw ValueError(with_model_names(e.message(), names));
  } catch (const TypeError& e) {
    if (names.empty()) throw;
    throw TypeError(with_model_names(e.message(), names));
  } catch (const NotImplementedError& e) {
    if (names.empty()) throw;
    throw NotImplementedError(with_model_names(e.message(), names));
  }
}

}  // namespace

GurobiCodeGenerator::GurobiCodeGenerator(Value ast_in, const Value& data_dict_in) {
  ScriptNaming naming = with_script_names(ast_in, data_dict_in);
  _model_names = std::move(naming.model_names);
  try {
    ast = model_tree::with_external_ranges_resolved(naming.ast, naming.data);
    data_dict = model_tree::data_copy_with_inline(ast, naming.data, model_tree::MissingInlineValue::StoreNone);
    model_tree::take_map_companions(ast, data_dict);
  } catch (...) {
    rethrow_with_model_names(_model_names);
  }
}

std::string GurobiCodeGenerator::_model_text(const std::string& script_name) const {
  const auto it = _model_names.find(script_name);
  return it == _model_names.end() ? script_name : it->second;
}

void GurobiCodeGenerator::_add_code_line(std::string_view line) {
  std::string out;
  if (indent_level > 0) out.assign(static_cast<size_t>(indent_level) * 4, ' ');
  out += line;
  _check_nesting(out);
  gurobi_code_lines.push_back(std::move(out));
}

void GurobiCodeGenerator::_add_code_lines(std::string_view text) {
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    _add_code_line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

Value GurobiCodeGenerator::_find_declaration_by_name(const Value& name, const std::vector<std::string_view>* types) const {
  const Value decls = model_tree::declarations(ast);
  if (!name.is_str()) {
    for (const Value& d : decls.items()) {
      if (d.get("name") != name) continue;
      if (!types) return d;
      for (std::string_view k : *types)
        if (model_tree::type_of(d) == k) return d;
    }
    return Value();
  }
  if (!decl_index_.covers(decls)) decl_index_ = model_tree::DeclarationIndex(decls);
  for (const Value* d : decl_index_.find_all(name.as_str())) {
    if (!types) return *d;
    const std::string_view t = model_tree::type_of(*d);
    for (std::string_view k : *types)
      if (!t.empty() && t == k) return *d;
  }
  return Value();
}

// Every model name of the tree is a script identifier already (script_names.h): plain, or
// written anew; anything else would be a name the rewrite does not know, refused here rather
// than left to break the script.
std::string GurobiCodeGenerator::_script_name(const Value& name) const {
  const std::string text = name.is_str() ? name.as_str() : name.str();
  if (!name.is_str() || !(is_plain_script_name(text) || _model_names.count(text)))
    throw SemanticError("The name " + str_repr(_model_text(text)) +
                        " cannot be written in the generated Gurobi script; rename it in the model.");
  return text;
}

// Before any line is written: every name the model uses is declared, a loop variable in scope or
// given by the data, and no name is declared twice; otherwise the compile stops at its line
// instead of the script failing on an unbound Python name.
void GurobiCodeGenerator::_check_declared_names() const {
  std::unordered_set<std::string> declared;
  const Value decls = model_tree::declarations(ast);
  for (const Value& d : decls.items()) {
    const Value n = d.is_dict() ? d.get("name") : Value();
    if (!n.is_str()) continue;
    if (!declared.insert(n.as_str()).second)
      throw SemanticError("Duplicate declaration of '" + n.as_str() + "'.", d.get("lineno"));
  }
  std::vector<std::string> scope;
  std::function<void(const Value&, const Value&)> walk = [&](const Value& node, const Value& line_in) {
    if (node.is_sequence()) {
      for (const Value& item : node.items()) walk(item, line_in);
      return;
    }
    if (!node.is_dict()) return;
    const Value line = node.get("lineno").truthy() ? node.get("lineno") : line_in;
    const std::string k = kind_of(node);
    auto check = [&](const Value& name) {
      if (!name.is_str()) return;
      const std::string& t = name.as_str();
      if (declared.count(t) || in(scope, t) || data_dict.contains(name)) return;
      throw SemanticError("Undeclared name '" + t + "'.", line);
    };
    if (k == "name") return check(node.get("value"));
    if (k == "name_reference_index" || k == "named_range" || k == "named_set" || k == "named_set_dimension" ||
        k == "named_range_dimension")
      check(node.get("name"));
    if (k == "indexed_name") check(node.get("name"));
    if (k == "funcall") return walk(node.get("args"), line);
    const Value its = node.get("iterators");
    if (its.is_sequence() && (k == "sum" || k == "forall_constraint" || k == "min_agg" || k == "max_agg")) {
      const size_t mark = scope.size();
      for (const Value& it : its.items()) {
        if (!it.is_dict()) continue;
        walk(it.get("range"), line);
        if (it.get("iterator").is_str()) scope.push_back(it.get("iterator").as_str());
      }
      for (const auto& [key_v, child] : node.entries())
        if (key_v != Value("iterators")) walk(child, line);
      scope.resize(mark);
      return;
    }
    for (const auto& [key_v, child] : node.entries())
      if (key_v != Value("label_template")) walk(child, line);
  };
  for (const Value& d : decls.items()) {
    if (!d.is_dict()) continue;
    // The iterators of a declaration's dimensions (dexpr e[i in I]) are in scope in its body.
    const size_t mark = scope.size();
    for (const char* part : {"dimensions", "start", "end", "expression"}) {
      const Value* v = d.find(part);
      if (!v) continue;
      walk(*v, d.get("lineno"));
      if (std::string_view(part) == "dimensions" && v->is_sequence())
        for (const Value& dim : v->items())
          if (dim.is_dict() && dim.get("iterator").is_str()) scope.push_back(dim.get("iterator").as_str());
    }
    scope.resize(mark);
  }
  if (const Value* obj = ast.find("objective")) walk(*obj, obj->is_dict() ? obj->get("lineno") : Value());
  if (const Value* cs = ast.find("constraints")) walk(*cs, Value());
}

namespace {

// gurobipy takes a number of magnitude 1e100 or more for its infinity (GRB.INFINITY): such a
// coefficient, bound or constant would be solved as an infinite one.
constexpr double kSolverInfinity = 1e100;

bool beyond_solver(double v) { return std::isfinite(v) && std::fabs(v) >= kSolverInfinity; }

const Value* first_beyond_solver(const Value& v) {
  if (v.is_bool()) return nullptr;
  if (v.is_number()) return beyond_solver(v.as_float()) ? &v : nullptr;
  if (v.is_list() || v.is_tuple()) {
    for (const Value& x : v.items())
      if (const Value* bad = first_beyond_solver(x)) return bad;
  } else if (v.is_dict()) {
    for (const auto& [k, x] : v.entries()) {
      if (const Value* bad = first_beyond_solver(k)) return bad;
      if (const Value* bad = first_beyond_solver(x)) return bad;
    }
  }
  return nullptr;
}

std::string beyond_solver_text(const Value& v) {
  return "number out of range for the Gurobi solver: " + float_repr(v.as_float()) +
         " (gurobipy takes numbers of magnitude 1e100 and above for infinity); scale the model, or solve it with "
         "--solver highs.";
}

// The first number literal of a subtree that the solver would read as infinite, and its line.
const Value* first_beyond_literal(const Value& node, Value& line) {
  if (node.is_list() || node.is_tuple()) {
    for (const Value& v : node.items())
      if (const Value* bad = first_beyond_literal(v, line)) return bad;
    return nullptr;
  }
  if (!node.is_dict()) return nullptr;
  const Value outer = line;
  if (const Value* l = node.find(Value("lineno")); l != nullptr && l->is_int()) line = *l;
  if (model_tree::type_of(node) == model_tree::kind::number) {
    const Value* v = node.find(Value("value"));
    if (v && !v->is_bool() && v->is_number() && beyond_solver(v->as_float())) return v;
  } else {
    for (const auto& [k, v] : node.entries())
      if (const Value* bad = first_beyond_literal(v, line)) return bad;
  }
  line = outer;
  return nullptr;
}

void check_literals(const Value& node) {
  Value line;
  if (const Value* bad = first_beyond_literal(node, line)) throw SemanticError(beyond_solver_text(*bad), line);
}

// Every text of a subtree: the names it reads, and more (an over-count only refuses more).
void collect_texts(const Value& node, std::unordered_set<std::string>& out) {
  if (node.is_str()) {
    out.insert(node.as_str());
  } else if (node.is_list() || node.is_tuple()) {
    for (const Value& v : node.items()) collect_texts(v, out);
  } else if (node.is_dict()) {
    for (const auto& [k, v] : node.entries()) collect_texts(v, out);
  }
}

}  // namespace

// Before any line is written: a number of a row or a bound that the solver would read as infinite
// is refused at its line (the data file's, for data), as a number beyond a double is. The
// objective takes such numbers: its constant stays outside the solver, and an objective that may
// hold such a coefficient is solved scaled by a power of two (exact), found when the script runs.
void GurobiCodeGenerator::_check_solver_numbers() {
  const Value decls = model_tree::declarations(ast);
  std::unordered_set<std::string> read_by_rows, read_by_objective;
  for (const Value& d : decls.items()) {
    const std::string_view t = model_tree::type_of(d);
    if (t == "dvar" || t == "dvar_indexed" || t == "dexpr" || t == "dexpr_indexed") {
      collect_texts(d, read_by_rows);
    } else if (d.is_dict()) {
      // A parameter computed from others (float d = c * 2;) may carry them into a row.
      for (const auto& [k, v] : d.entries())
        if (k != Value("name")) collect_texts(v, read_by_rows);
    }
  }
  if (const Value* cs = ast.find("constraints")) collect_texts(*cs, read_by_rows);
  const Value* objective = ast.find("objective");
  if (objective) collect_texts(*objective, read_by_objective);
  Value line;
  _objective_beyond_solver = objective && first_beyond_literal(*objective, line) != nullptr;
  for (const Value& d : decls.items()) {
    if (!d.is_dict()) continue;
    const Value name = d.get("name");
    const std::string_view t = model_tree::type_of(d);
    // An indexed value written in the model is not in the data dictionary: its declaration holds it.
    const Value* held = !name.is_str() || t == "dvar" || t == "dvar_indexed" || t == "dexpr" || t == "dexpr_indexed"
                            ? nullptr
                        : data_dict.contains(name) ? data_dict.find(name)
                        : d.contains("value")      ? d.find("value")
                                                   : d.find("elements");
    if (const Value* bad = held ? first_beyond_solver(*held) : nullptr) {
      if (read_by_rows.count(name.as_str()))
        // Without a line the compile shows it at the data file's line that assigns the name, or
        // at the declaration for a value written in the model.
        throw SemanticError("Parameter '" + name.as_str() + "' holds a " + beyond_solver_text(*bad));
      if (read_by_objective.count(name.as_str())) _objective_beyond_solver = true;
    }
    if (t == "dvar" || t == "dvar_indexed" || t == "dexpr" || t == "dexpr_indexed") check_literals(d);
  }
  if (const Value* cs = ast.find("constraints")) check_literals(*cs);
}

void GurobiCodeGenerator::_generate_objective(const Value& objective) {
  if (!objective.is_dict()) throw TypeError("'" + objective.type_name() + "' object is not subscriptable");
  const Value& type = objective.at("type");
  const std::string sense = type == Value("maximize") ? "GRB.MAXIMIZE" : "GRB.MINIMIZE";
  _current_line = objective.get("lineno");
  const Value expr = at_line_of(objective, [&] { return _traverse_expression(objective.at("expression"), {}); });
  _current_line = Value();
  _add_code_line("_objective, _objective_offset = _split_constant(" + plain_text(expr) + ")");
  _add_code_line("_objective_scale = 1.0");
  if (_objective_beyond_solver) {
    // gurobipy takes 1e100 for infinity: a larger coefficient is brought below it by a power of two.
    _add_code_line("if isinstance(_objective, gp.LinExpr) and _objective.size():");
    _add_code_line("    _largest = max(abs(_objective.getCoeff(_i)) for _i in range(_objective.size()))");
    _add_code_line("    if _largest >= 1e100:");
    _add_code_line("        _objective_scale = 2.0 ** -math.ceil(math.log2(_largest / 1e90))");
    _add_code_line("        _objective = _objective * _objective_scale");
  }
  _add_code_line("model.setObjective(_objective, " + sense + ")");
  _add_code_line("");
}

namespace {

// The solver takes names of ASCII text up to 255 characters and keys of scalar members only.
// Any other name is given a numbered ASCII one (unique: no name the script makes otherwise ends
// in '#' and digits), and the result reads the model's own text back from _names.
const char* const kNameHelpers[] = {
    "_names = {}",
    "",
    "def _solver_name(text):",
    "    if len(text) <= 255 and text.isascii():",
    "        return text",
    "    short = text.encode('ascii', 'backslashreplace').decode('ascii')[:200] + '#' + str(len(_names))",
    "    _names[short] = text",
    "    return short",
    "",
    "# A text member that could be read as more than one (a comma, a bracket, a quote, a backslash, a",
    "# character that cannot be printed, a blank at either end, or nothing) is written in double",
    "# quotes, escaped; a blank inside (New York) reads one way and stays as the solver writes it.",
    "def _member_text(m):",
    "    t = str(m)",
    "    if not isinstance(m, str) or (t and t.isprintable() and t == t.strip(' ') and not any(c in t for c in ',[]\"\\'\\\\')):",
    "        return t",
    "    out = []",
    "    for c in t:",
    "        if c in '\"\\\\':",
    "            out.append('\\\\' + c)",
    "        elif c.isprintable():",
    "            out.append(c)",
    "        else:",
    "            out.append('\\\\x%02x' % ord(c) if ord(c) < 256 else '\\\\u%04x' % ord(c) if ord(c) < 65536 else '\\\\U%08x' % ord(c))",
    "    return '\"' + ''.join(out) + '\"'",
    "",
    "def _flat_key(key):",
    "    if not isinstance(key, tuple):",
    "        return key",
    "    return tuple(m for part in key for m in (_flat_key(part) if isinstance(part, tuple) else (part,)))",
    "",
    "# The solver gets flat keys and names it takes; the script keeps its own keys.",
    "def _add_vars(keys, name, **options):",
    "    keys = list(keys)",
    "    flat = [_flat_key(k) for k in keys]",
    "    texts = [name + '[' + (','.join(_member_text(m) for m in f) if isinstance(f, tuple) else _member_text(f)) + ']' for f in flat]",
    "    names = [_solver_name(t) for t in texts]",
    "    if len(flat) == 1:  # a list of one name would be taken as the prefix of the key's name",
    "        return {keys[0]: model.addVar(name=names[0], **options)}",
    "    made = model.addVars(flat, name=names, **options)",
    "    return dict(zip(keys, made.values()))",
};

// The objective's constant stays out of the solver's objective (and out of its ObjCon), so that the
// relative MIP gap is taken of what the variables contribute; the record adds it back.
const char* const kObjectiveHelper[] = {
    "# The objective's constant stays outside the solver, whose relative MIP gap is then taken of what",
    "# the variables contribute; a dexpr's expression, which rows may read too, is copied, not changed.",
    "def _split_constant(e):",
    "    if isinstance(e, gp.LinExpr):",
    "        c = e.getConstant()",
    "        return (e - c if c else e), c",
    "    if isinstance(e, gp.Var):",
    "        return e, 0.0",
    "    return gp.LinExpr(), float(e)",
    "",
};

// How far below r the greatest point of step's lattice below r lies, as model_tree::strict_below
// finds it: r on the lattice to the rounding of doubles closes a whole step lower.
const char* const kLatticeGap[] = {
    "def _lattice_gap(r, step):",
    "    q = r / step",
    "    k = round(q) - 1.0 if abs(q - round(q)) <= 1.7763568394002505e-15 * max(1.0, abs(q)) else math.floor(q)",
    "    return r - k * step",
    "",
};

}  // namespace

std::string GurobiCodeGenerator::generate_code() {
  try {
    return _generate_code();
  } catch (...) {
    rethrow_with_model_names(_model_names);
  }
}

std::string GurobiCodeGenerator::_generate_code() {
  static const char* const header[] = {"import gurobipy as gp", "from gurobipy import GRB",
                                       "import itertools  # needed for multi-index forall",
                                       "import math  # for math.sqrt and friends", ""};
  for (const char* line : header) _add_code_line(line);
  _add_code_line("def _safe_get(container, key, default=0):");
  indent_level += 1;
  _add_code_line("try:");
  indent_level += 1;
  _add_code_line("return container[key]");
  indent_level -= 1;
  _add_code_line("except Exception:");
  indent_level += 1;
  _add_code_line("return default");
  indent_level -= 2;
  _add_code_line("");
  for (const char* line : kNameHelpers) _add_code_line(line);
  _add_code_line("");
  for (const char* line : kObjectiveHelper) _add_code_line(line);
  const size_t helpers_end = gurobi_code_lines.size();

  _check_declared_names();
  _check_solver_numbers();
  _generate_data_declarations(data_dict);
  // A licence that gurobipy cannot use (none found, unreadable, rejected, expired) stops it here:
  // the record says so in the solver's words, and the caller reports it as the licence's fault.
  for (const char* line :
       {"try:", "    model = gp.Model('OPLModel')", "except gp.GurobiError as _error:",
        "    if getattr(_error, 'errno', None) != 10009:  # GRB.Error.NO_LICENSE", "        raise",
        "    results_container['gurobi_output'] = {'status': 'LICENCE_REFUSED', 'solver_message': str(_error)}",
        "    raise SystemExit"})
    _add_code_line(line);
  // The smallest tolerances the solver takes: the margins of strict, != and reified rows and
  // the big-M rows stay larger than what it lets a row or an integer miss by.
  _add_code_line("model.setParam('FeasibilityTol', 1e-9)");
  _add_code_line("model.setParam('IntFeasTol', 1e-9)");
  // An objective coefficient below the default optimality tolerance (1e-6) is a reduced cost the
  // solver calls zero: 1e-6 * z over a z without a bound was OPTIMAL, not UNBOUNDED.
  _add_code_line("model.setParam('OptimalityTol', 1e-9)");
  _add_code_line("");
  _generate_declarations(ast.at("declarations"));
  // The bounds the constraints state size the big-M of comparisons in the objective too.
  const Value* constraints = ast.find("constraints");
  _collect_variable_bounds(constraints ? *constraints : Value::list());
  _generate_objective(ast.at("objective"));
  _generate_constraints(ast.at("constraints"));
  if (_uses_lattice_gap)
    gurobi_code_lines.insert(gurobi_code_lines.begin() + static_cast<std::ptrdiff_t>(helpers_end),
                             std::begin(kLatticeGap), std::end(kLatticeGap));

  // A size-limited licence refuses a larger model when it is solved: the record says so, with the
  // sizes that count (the back end's auxiliaries among them), and the caller reports it.
  std::vector<std::string> own_vars;
  for (const Value& d : ast.at("declarations").items()) {
    const std::string k = kind_of(d);
    if (k != "dvar" && k != "dvar_indexed") continue;
    const auto it = gurobi_var_map.find(d.get("name").str());
    if (it != gurobi_var_map.end()) own_vars.push_back(k == "dvar" ? "1" : "len(" + it->second + ")");
  }
  for (const std::string& line :
       {std::string("_licence_limit = None"), std::string("try:"), std::string("    model.optimize()"),
        std::string("    if model.status == GRB.INF_OR_UNBD:"),
        std::string("        model.setParam(GRB.Param.DualReductions, 0)"), std::string("        model.optimize()"),
        // An unbounded status shows a ray, not a feasible point: a copy solved without objective
        // settles whether any point is feasible (the model itself, solved again, ended at 1e100).
        std::string("    if model.status == GRB.UNBOUNDED:"), std::string("        _probe = model.copy()"),
        std::string("        _probe.setObjective(gp.LinExpr(), GRB.MINIMIZE)"), std::string("        _probe.optimize()"),
        std::string("        if _probe.status == GRB.INFEASIBLE:"), std::string("            model = _probe"),
        std::string("except gp.GurobiError as _error:"),
        std::string("    if getattr(_error, 'errno', None) != 10010:  # GRB.Error.SIZE_LIMIT_EXCEEDED"), std::string("        raise"),
        std::string("    model.update()"),
        std::string("    _licence_limit = {'variables': model.NumVars, 'model_variables': " +
                    (own_vars.empty() ? std::string("0") : join(own_vars, " + ")) +
                    ", 'linear_constraints': model.NumConstrs, 'general_constraints': model.NumGenConstrs, "
                    "'solver_message': str(_error)}"),
        std::string("")})
    _add_code_line(line);
  _add_code_line("results = {}");
  _add_code_line("if _licence_limit is not None:");
  indent_level += 1;
  _add_code_line("results['status'] = 'LICENCE_LIMIT'");
  _add_code_line("results['licence_limit'] = _licence_limit");
  indent_level -= 1;
  _add_code_line("elif model.status == GRB.OPTIMAL:");
  indent_level += 1;
  _add_code_line("print('Optimal solution found:')");
  _add_code_line("solution = {}");
  // The model's own variables, in declaration order: auxiliaries stay out of the result.
  std::vector<std::string> own;
  for (const Value& d : ast.at("declarations").items()) {
    const std::string k = kind_of(d);
    if (k != "dvar" && k != "dvar_indexed") continue;
    const auto it = gurobi_var_map.find(d.get("name").str());
    if (it != gurobi_var_map.end())
      own.push_back(k == "dvar" ? "[" + it->second + "]" : "list(" + it->second + ".values())");
  }
  _add_code_line("for v in " + (own.empty() ? std::string("[]") : join(own, " + ")) + ":");
  indent_level += 1;
  _add_code_line("print(f'{v.VarName}: {v.X}')");
  _add_code_line("solution[_names.get(v.VarName, v.VarName)] = v.X");
  indent_level -= 1;
  for (const char* line :
       {"print(f'Objective value: {model.ObjVal / _objective_scale + _objective_offset}')", "results['solution'] = solution",
        "results['objective_value'] = model.ObjVal / _objective_scale + _objective_offset", "results['status'] = 'OPTIMAL'", "stats = {}", "try:"})
    _add_code_line(line);
  indent_level += 1;
  _add_code_line("stats['MIPGap'] = model.MIPGap");
  indent_level -= 1;
  _add_code_line("except AttributeError:");
  indent_level += 1;
  _add_code_line("stats['MIPGap'] = None");
  indent_level -= 1;
  for (const char* line : {"stats['Runtime'] = model.Runtime", "stats['NodeCount'] = model.NodeCount",
                           "stats['IterCount'] = model.IterCount", "results['stats'] = stats"})
    _add_code_line(line);
  indent_level -= 1;
  struct Outcome {
    const char *test, *print, *status;
  };
  for (const Outcome& o : {Outcome{"elif model.status == GRB.INF_OR_UNBD:", "print('Model is infeasible or unbounded')",
                                   "results['status'] = 'INF_OR_UNBD'"},
                           Outcome{"elif model.status == GRB.INFEASIBLE:", "print('Model is infeasible')",
                                   "results['status'] = 'INFEASIBLE'"},
                           Outcome{"elif model.status == GRB.UNBOUNDED:", "print('Model is unbounded')",
                                   "results['status'] = 'UNBOUNDED'"},
                           Outcome{"else:", "print(f'Optimization ended with status {model.status}')",
                                   "results['status'] = f'OPTIMIZATION_STATUS_{model.status}'"}}) {
    _add_code_line(o.test);
    indent_level += 1;
    _add_code_line(o.print);
    _add_code_line(o.status);
    indent_level -= 1;
  }
  _add_code_line("results_container['gurobi_output'] = results");

  std::string text;
  size_t total = 0;
  for (const auto& l : gurobi_code_lines) total += l.size() + 1;
  text.reserve(total);
  for (size_t i = 0; i < gurobi_code_lines.size(); ++i) {
    if (i) text += '\n';
    text += gurobi_code_lines[i];
  }
  return capitalize_truth_words(text);
}

std::string generate_gurobi_code(const Value& ast, const Value& data_dict) {
  return GurobiCodeGenerator(ast, data_dict).generate_code();
}

}  // namespace tessel::gurobi
