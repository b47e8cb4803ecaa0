// The generator's state, the line emitter, the script layout and the objective.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tessel/model_tree/model_tree.h"
#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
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


GurobiCodeGenerator::GurobiCodeGenerator(Value ast_in, const Value& data_dict_in)
    : ast(model_tree::with_external_ranges_resolved(ast_in, data_dict_in)),
      data_dict(model_tree::data_copy_with_inline(ast, data_dict_in, model_tree::MissingInlineValue::StoreNone)) {
  model_tree::take_map_companions(ast, data_dict);
}

void GurobiCodeGenerator::_add_code_line(std::string_view line) {
  std::string out;
  if (indent_level > 0) out.assign(static_cast<size_t>(indent_level) * 4, ' ');
  out += line;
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

namespace {

// The binaries of the boolean lowering: `<kind>_b<counter>_<label>`.
bool is_boolean_aux_name(std::string_view text) {
  for (std::string_view kind : {"cmp", "not", "and", "or", "lit", "imp"}) {
    if (!text.starts_with(kind) || text.substr(kind.size()).substr(0, 2) != "_b") continue;
    std::string_view rest = text.substr(kind.size() + 2);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits > 0 && digits < rest.size() && rest[digits] == '_') return true;
  }
  return false;
}

}  // namespace

namespace {

// Python's keywords (the soft keywords match and case are ordinary names) and the builtins the
// script calls while it builds the model or reports it; a model name equal to one would break it.
bool clashes_with_python(std::string_view name) {
  static const std::unordered_set<std::string_view> taken = {
      "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
      "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda",
      "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield",
      "abs", "all", "any", "bool", "dict", "enumerate", "float", "int", "isinstance", "len", "list", "max", "min",
      "print", "range", "round", "set", "sorted", "str", "sum", "tuple", "zip", "Exception", "AttributeError",
      "KeyError", "ValueError", "TypeError"};
  if (name.empty() || name.starts_with("__") || taken.count(name)) return true;
  auto alpha = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; };
  if (!alpha(name[0])) return true;
  for (char ch : name)
    if (!alpha(ch) && !(ch >= '0' && ch <= '9')) return true;
  return false;
}

}  // namespace

// The names the script binds while it builds the model, fixed or generated, are refused as model
// names, so that no script name can replace a value of the model. The result record's names
// (results, solution, stats, v) are bound only once the model is solved and stay free.
std::string GurobiCodeGenerator::_script_name(const Value& name) const {
  static const std::unordered_set<std::string_view> script_names = {
      "gp", "GRB", "gurobipy", "itertools", "math", "model", "_safe_get", "results_container",
      "_names", "_solver_name", "_flat_key", "_add_vars"};
  static const std::string_view generated_prefixes[] = {"_cmp_", "cmp_aux_", "neq_flag_", "implication_flag_"};
  const std::string text = name.is_str() ? name.as_str() : name.str();
  bool ok = name.is_str() && !clashes_with_python(text) && !script_names.count(text) && !is_boolean_aux_name(text);
  for (std::string_view p : generated_prefixes) ok = ok && !text.starts_with(p);
  if (!ok)
    throw SemanticError("The name " + str_repr(text) +
                        " cannot be used in the generated Gurobi script (a Python keyword, a builtin or a name "
                        "the script defines); rename it in the model.");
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

void GurobiCodeGenerator::_generate_objective(const Value& objective) {
  if (!objective.is_dict()) throw TypeError("'" + objective.type_name() + "' object is not subscriptable");
  const Value& type = objective.at("type");
  const std::string sense = type == Value("maximize") ? "GRB.MAXIMIZE" : "GRB.MINIMIZE";
  _current_line = objective.get("lineno");
  const Value expr = at_line_of(objective, [&] { return _traverse_expression(objective.at("expression"), {}); });
  _current_line = Value();
  _add_code_line("model.setObjective(" + plain_text(expr) + ", " + sense + ")");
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
    "def _flat_key(key):",
    "    if not isinstance(key, tuple):",
    "        return key",
    "    return tuple(m for part in key for m in (_flat_key(part) if isinstance(part, tuple) else (part,)))",
    "",
    "# The solver gets flat keys and names it takes; the script keeps its own keys.",
    "def _add_vars(keys, name, **options):",
    "    keys = list(keys)",
    "    flat = [_flat_key(k) for k in keys]",
    "    texts = [name + '[' + (','.join(str(m) for m in f) if isinstance(f, tuple) else str(f)) + ']' for f in flat]",
    "    names = [_solver_name(t) for t in texts]",
    "    if len(flat) == 1:  # a list of one name would be taken as the prefix of the key's name",
    "        return {keys[0]: model.addVar(name=names[0], **options)}",
    "    made = model.addVars(flat, name=names, **options)",
    "    return dict(zip(keys, made.values()))",
};

}  // namespace

std::string GurobiCodeGenerator::generate_code() {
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

  _check_declared_names();
  _generate_data_declarations(data_dict);
  _add_code_line("model = gp.Model('OPLModel')");
  // The smallest tolerances the solver takes: the margins of strict, != and reified rows and
  // the big-M rows stay larger than what it lets a row or an integer miss by.
  _add_code_line("model.setParam('FeasibilityTol', 1e-9)");
  _add_code_line("model.setParam('IntFeasTol', 1e-9)");
  _add_code_line("");
  _generate_declarations(ast.at("declarations"));
  // The bounds the constraints state size the big-M of comparisons in the objective too.
  const Value* constraints = ast.find("constraints");
  _collect_variable_bounds(constraints ? *constraints : Value::list());
  _generate_objective(ast.at("objective"));
  _generate_constraints(ast.at("constraints"));

  _add_code_line("model.optimize()");
  _add_code_line("if model.status == GRB.INF_OR_UNBD:");
  indent_level += 1;
  _add_code_line("model.setParam(GRB.Param.DualReductions, 0)");
  _add_code_line("model.optimize()");
  indent_level -= 1;
  // An unbounded status shows a ray, not a feasible point: a solve without objective settles
  // whether any point is feasible before the answer is UNBOUNDED.
  // (On a copy: the model solved again after it ends at a nonsense optimum of 1e100.)
  _add_code_line("if model.status == GRB.UNBOUNDED:");
  indent_level += 1;
  _add_code_line("_probe = model.copy()");
  _add_code_line("_probe.setObjective(gp.LinExpr(), GRB.MINIMIZE)");
  _add_code_line("_probe.optimize()");
  _add_code_line("if _probe.status == GRB.INFEASIBLE:");
  indent_level += 1;
  _add_code_line("model = _probe");
  indent_level -= 2;
  _add_code_line("");
  _add_code_line("results = {}");
  _add_code_line("if model.status == GRB.OPTIMAL:");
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
       {"print(f'Objective value: {model.ObjVal}')", "results['solution'] = solution",
        "results['objective_value'] = model.ObjVal", "results['status'] = 'OPTIMAL'", "stats = {}", "try:"})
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
