// Construction of the SciPy generator and the script driver generate_code().
#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_set>

#include "tessel/model_tree/model_tree.h"
#include "tessel/tupleset_support/tupleset_support.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/solve_driver/solve_driver.h"

namespace tessel::scipy {

// Turns a model tree and its data into a Python script that solves the model with SciPy's linprog.
// The constructor checks the inputs and resets the row and line state; generate_code() then has
// _build_table() record everything before it asks for the text. The builder sections fill shared
// members such as var_names, bounds and the sparse rows, which the closing steps complete. Those
// steps write either a fixed result record or the solve block, and both store their outcome under
// the same key of results_container.
logging::Logger& module_logger() {
  // A function-local static is initialised once, even when several threads arrive together, so the
  // handler is not added twice. A handler that is already in place is kept.
  static logging::Logger& lg = [] () -> logging::Logger& {
    logging::Logger& l = logging::getLogger("tessel.scipy_matrix_backend");
    if (!l.hasHandlers()) {
      auto h = std::make_shared<logging::StreamHandler>(stderr, logging::kDefaultFormat);
      h->level = logging::DEBUG;
      l.addHandler(h);
    }
    return l;
  }();
  return lg;
}

namespace {
// Atomic so that one thread may switch it while another reads it. Relaxed order is enough because
// the flag guards no other memory.
std::atomic<bool> typed_binding{true};
}  // namespace

bool typed_binding_enabled() { return typed_binding.load(std::memory_order_relaxed); }
void set_typed_binding(bool on) { typed_binding.store(on, std::memory_order_relaxed); }

// Searches depth first through dict values and list items and stops at the first match. Dict keys
// are not searched, and a scalar gives false.
bool contains_implication_constraint(const Value& node) {
  if (node.is_dict()) {
    const Value* t = node.find(kw::type);
    if (t && t->is_str() && t->as_str() == "implication_constraint") return true;
    for (const auto& [k, v] : node.entries()) {
      if (contains_implication_constraint(v)) return true;
    }
    return false;
  }
  if (node.is_list()) {
    for (const Value& v : node.items()) {
      if (contains_implication_constraint(v)) return true;
    }
  }
  return false;
}

namespace {

// Runs for each generator built without its own logger, so INFO replaces whatever level was set on
// the shared logger before. The handler is added only when there is none.
logging::Logger* default_generator_logger() {
  logging::Logger& l = logging::getLogger("SciPyCSCCodeGenerator");
  if (!l.hasHandlers()) {
    l.addHandler(std::make_shared<logging::StreamHandler>(stderr, logging::kDefaultFormat));
  }
  l.setLevel(logging::INFO);
  return &l;
}

using model_tree::is_text;

// The minimise-0 objective of a model that has none.
Value zero_objective() {
  return Value::dict({{"type", "minimize"}, {"expression", Value::dict({{"type", "number"}, {"value", 0}})}});
}

}  // namespace

SciPyCSCCodeGenerator::SciPyCSCCodeGenerator(Value ast_in, Value data_dict_in, logging::Logger* logger_in) {
  // Both type checks come before any member is assigned. None is accepted for the data and becomes
  // an empty dict below, while the tree has to be a dict.
  if (!ast_in.is_dict()) throw TypeError("ast must be a mapping, got " + ast_in.class_text());
  if (!data_dict_in.is_none() && !data_dict_in.is_dict())
    throw TypeError("data_dict must be a mapping or None, got " + data_dict_in.class_text());
  // Called for its side effect only: the module's logger gets its handler here at the latest.
  module_logger();
  logger = logger_in ? logger_in : default_generator_logger();
  ast = std::move(ast_in);
  // Working on a copy keeps top-level changes to data_dict out of the caller's mapping.
  data_dict = data_dict_in.is_none() ? Value::dict() : data_dict_in.copy();
  data = data_dict;
  model_tree::merge_inline_parameters(ast, data_dict);
  // The base's integrality and tuple_types do not exist yet (has_* flags); the rest start empty.
  scipy_code_lines.clear();
  indent_level = 0;
  results_varname = "results";
  A_eq = Value::list();
  b_eq = Value::list();
  A_ub = Value::list();
  b_ub = Value::list();
}

SciPyCSCCodeGenerator::~SciPyCSCCodeGenerator() = default;

namespace {

// Two declarations of one name make every later lookup ambiguous: refuse them.
void check_duplicate_declarations(const Value& ast) {
  const Value* decls = ast.find(kw::declarations);
  if (!decls || !decls->is_sequence()) return;
  std::unordered_set<std::string> seen;
  for (const Value& d : decls->items()) {
    // Entries that are not dicts, or whose name is missing or not text, are passed over here. For
    // the names x, y, x the third insert fails and throws.
    if (!d.is_dict()) continue;
    const Value* n = d.find(kw::name);
    if (!n || !n->is_str()) continue;
    if (!seen.insert(n->as_str()).second)
      throw SemanticError("Duplicate declaration of '" + n->as_str() + "'.");
  }
}

bool is_zero_or_one(const Value& v) {
  if (!v.is_number()) return false;
  // The comparison is exact, so 1 and 1.0 pass but 0.9999999 does not.
  double d = v.as_float();
  return d == 0.0 || d == 1.0;
}

}  // namespace

std::string SciPyCSCCodeGenerator::generate_code() {
  // Must run first, because the text is put together from the lines, sections and rows recorded
  // here.
  _build_table();
  return _script_text();
}

void SciPyCSCCodeGenerator::_build_table() {
  check_duplicate_declarations(ast);
  {
    // A missing objective and one that is None are treated alike. Later steps can then read the
    // objective without asking again.
    const Value* obj = ast.find(kw::objective);
    if (!obj || obj->is_none()) {
      // No objective: minimise 0 on a shallow copy, the caller's tree stays as it is.
      ast = ast.copy();
      ast.set("objective", zero_objective());
    }
  }
  // Done before any builder section runs, so that they all work on the same resolved tree.
  ast = model_tree::with_external_ranges_resolved(ast, data_dict);

  // 1. Header.
  std::string sense_text = "minimize";
  {
    Value obj = ast.get(kw::objective);
    if (obj.is_dict()) {
      Value t = obj.get(kw::type);
      if (!t.is_none()) sense_text = t.str();
    }
  }
  _add_code_line("import numpy as np");
  _add_code_line("import time");
  _add_code_line("import scipy");
  _add_code_line("from scipy.optimize import linprog");
  _add_code_line("from scipy.sparse import csr_matrix");
  // Naming the variable is the test: if the script runs in a namespace that already holds
  // results_container, that one is kept, otherwise the NameError creates an empty dict.
  _add_code_line("try:");
  ++indent_level;
  _add_code_line("results_container");
  --indent_level;
  _add_code_line("except NameError:");
  ++indent_level;
  _add_code_line("results_container = {}");
  --indent_level;
  // The solve block compares this text with 'maximize' to restore the sign of the objective, so it
  // has to be defined ahead of that block.
  _add_code_line("sense = " + str_repr(sense_text));
  _add_code_line("");

  // 2. Builder sections.
  _generate_data_declarations(data_dict);
  _add_code_line("");
  _add_code_line("# Build LP vectors/matrices");
  // Variables come before the objective and the constraints, since both refer to columns by key.
  _build_variables();
  _build_objective();
  _build_constraints();

  // 3. No columns: the result record without a solver call.
  if (var_names.empty() || empty_row_fails) {
    bool feasible = !empty_row_fails;
    if (b_eq.is_sequence()) {
      // Without columns an equality row reads 0 == b, so it holds only for b within 1e-9 of zero.
      // The negated test also makes a NaN infeasible; entries that are not numbers are skipped.
      for (const Value& b : b_eq.items())
        if (b.is_number() && !(std::fabs(b.as_float()) <= 1e-9)) feasible = false;
    }
    if (b_ub.is_sequence()) {
      // An inequality row reads 0 <= b here: b = 3 holds, b = -2 makes the model infeasible.
      for (const Value& b : b_ub.items())
        if (b.is_number() && !(b.as_float() >= -1e-9)) feasible = false;
    }
    double constant = 0.0;
    {
      const Value& obj = ast.at(kw::objective);
      // With no columns the objective is just its constant, evaluated in an empty environment. A
      // constant that is not a number leaves the reported value at 0.
      LinearForm lf = _eval_expr(obj.at(kw::expression), Value::dict());
      if (lf.constant.is_number()) constant = lf.constant.as_float();
    }
    _add_code_line("");
    _add_code_line("# No decision variables: short-circuit without linprog");
    _add_code_line("results = {}");
    if (feasible) {
      _add_code_line("results['status'] = 'OPTIMAL'");
      _add_code_line("results['objective_value'] = " + _script_float(constant));
    } else {
      _add_code_line("results['status'] = 'INFEASIBLE'");
      _add_code_line("results['objective_value'] = None");
    }
    _add_code_line("results['solution'] = {}");
    _add_code_line("results_container['scipy_output'] = results");
  } else {
    // 4.1 Equality rows for top-level x == 0 / x == 1 (generator rows only, sparse {column: 1.0}).
    const Value constraints = ast.get(kw::constraints);
    if (constraints.is_sequence()) {
      // Right-hand sides of the rows of A_eq that hold one unit coefficient, by its column; made
      // at the first statement that needs it (most models have none).
      std::unordered_map<int64_t, std::vector<double>> present;
      bool present_made = false;
      // Scans the equality rows once, at the first lookup. Rows appended later are entered in the
      // map by the loop itself, so no second scan is needed.
      auto make_present = [&] {
        present_made = true;
        const SparseRows& eq = A_eq_rows_sparse;
        // Rows and right-hand sides are paired by position. If their counts differ no pairing is
        // possible and the map stays empty.
        if (!b_eq.is_list() || eq.n_rows() != b_eq.size()) return;
        for (size_t r = 0; r < eq.n_rows(); ++r) {
          const Value& b = b_eq[r];
          if (!b.is_number()) continue;
          int64_t col = -1;
          int nonzero = 0;
          bool unit = false;
          for (auto k = eq.row_ptr[r]; k < eq.row_ptr[r + 1]; ++k) {
            const double a = eq.data[static_cast<size_t>(k)];
            // Stored zeros do not count, so a row with the coefficients 1 and 0 still counts as
            // having one coefficient.
            if (a == 0.0) continue;
            ++nonzero;
            col = eq.cols[static_cast<size_t>(k)];
            unit = std::fabs(std::fabs(a) - 1.0) < 1e-8;
          }
          if (nonzero == 1 && unit) present[col].push_back(b.as_float());
        }
      };
      auto is_present = [&](int64_t col, double v) {
        if (!present_made) make_present();
        auto p = present.find(col);
        if (p == present.end()) return false;
        for (double b : p->second)
          if (std::fabs(b - v) < 1e-8) return true;
        return false;
      };
      for (const Value& con : constraints.items()) {
        // Only a variable on the left and a literal number on the right match; 1 == x passes by
        // without an extra row.
        if (!con.is_dict() || !is_text(con.get(kw::type), "constraint") || !is_text(con.get(kw::op), "=="))
          continue;
        Value left = con.get(kw::left);
        Value right = con.get(kw::right);
        if (!left.is_dict() || !right.is_dict() || !is_text(right.get(kw::type), "number")) continue;
        Value ltype = left.get(kw::type);
        if (!is_text(ltype, "name") && !is_text(ltype, "indexed_name")) continue;
        if (const Value base = left.get(is_text(ltype, "name") ? kw::value : kw::name);
            !base.is_str() || _declared_non_column(base.as_str()))
          continue;
        Value rv = right.get(kw::value);
        if (!is_zero_or_one(rv)) continue;
        std::string key;
        if (is_text(ltype, "indexed_name")) {
          key = _multi_indexed_var_name(left, Value::dict());
        } else {
          Value lv = left.get(kw::value);
          if (!lv.is_str()) continue;
          key = lv.as_str();
        }
        // Indexed names go through their own key lookup, plain names straight to var_indices. A
        // name without a column gets no row; none is created for it.
        const std::optional<ColumnId> col =
            is_text(ltype, "indexed_name") ? indexed_key_column_(left.get(kw::name).str(), key)
                                           : (var_indices.find(key) == var_indices.end()
                                                  ? std::nullopt
                                                  : std::optional<ColumnId>(var_indices.find(key)->second));
        if (!col) continue;
        double value = rv.as_float();
        // Stops a second row for the same column and value, such as x == 1 stated twice. x == 0
        // beside x == 1 keeps both rows, so the contradiction stays visible.
        if (is_present(*col, value)) continue;
        if (!b_eq.is_list()) b_eq = Value::list();
        // The matrix row, its right-hand side and the map entry are added together. Rows and b_eq
        // must stay equally long, and the map entry lets a later duplicate be found.
        A_eq_rows_sparse.append_row({{*col, 1.0}});
        b_eq.append(Value(value));
        present[*col].push_back(value);
      }
    }
    // 4.2 Columns without their own entries become 0/1 integer columns.
    while (bounds.size() < var_names.size()) bounds.emplace_back(ColumnBound::of_int(0), ColumnBound::of_int(1));
    while (integrality.size() < var_names.size()) integrality.push_back(1);
    has_integrality = true;
    // 4.3 The column table stands behind the constraint section.
    for (SectionMark& m : sections_)
      if (m.what == Section::VarNames || m.what == Section::Bounds || m.what == Section::Integrality) m.dropped = true;
    // L() below sets the indentation outright and leaves it changed, so the old level is saved
    // here and put back at the end.
    int saved = indent_level;
    indent_level = 0;
    _add_section(Section::VarNames);
    _add_section(Section::Bounds);
    _add_section(Section::Integrality);
    _add_code_line("");

    // 5. Solve block.
    const std::string& r = results_varname;
    // Decides both which solve block the driver supplies and whether the script reads mip_gap.
    bool any_integer = false;
    for (int f : integrality)
      if (f != 0) any_integer = true;
    auto L = [&](int level, const std::string& text) {
      indent_level = level;
      _add_code_line(text);
    };
    L(0, r + " = {}");
    // The same condition governs this list, the driver's block and the extra argument of
    // script_solve(). They have to agree, or the call would not match the names and parameters in
    // the script.
    if (!wall_rows.empty()) {
      std::string w = "walls = [";
      for (size_t k = 0; k < wall_rows.size(); ++k) {
        if (k) w += ", ";
        w += float_repr(wall_rows[k]);
      }
      L(0, w + "]");
    }
    // The solve policy is the solve driver's, carried verbatim: the attempts, the answer check
    // and the re-solves that the model's SciPy release needs.
    {
      const std::string block = solve_driver::script_block(any_integer, !wall_rows.empty());
      // Splits the block so that each line goes through _add_code_line(). The bound includes
      // block.size(): "a" followed by a newline gives "a" and then an empty line, after which the
      // index passes the end.
      for (size_t at = 0; at <= block.size();) {
        const size_t end = std::min(block.find('\n', at), block.size());
        L(0, block.substr(at, end - at));
        at = end + 1;
      }
    }
    // The script catches exceptions from the solve and from reading its result, and turns them
    // into an 'ERROR' record instead of letting them escape.
    L(0, "try:");
    L(1, "start_time = time.time()");
    L(1, std::string("res = script_solve(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality") +
             (wall_rows.empty() ? "" : ", walls") + ")");
    L(1, "end_time = time.time()");
    L(1, "status_map = {0: 'OPTIMAL', 1: 'ITERATION_LIMIT', 2: 'INFEASIBLE', 3: 'UNBOUNDED'}");
    // A status code outside the map, such as 4, becomes 'ERROR' before settle() gets the text.
    L(1, "status_str = status_map.get(res.status, 'ERROR')");
    L(1, "status_str = res.settle(status_str)");
    L(1, "if res.success and res.status == 0:");
    L(2, "print('Optimal solution found:')");
    L(2, "solution = {}");
    L(2, "for i, name in enumerate(var_names):");
    L(3, "solution[name] = res.x[i]");
    // The threshold limits only what is printed; the solution dict receives every column, zeros
    // included.
    L(3, "if abs(res.x[i]) > 1e-8:");
    L(4, "print(f'{name}: {res.x[i]}')");
    L(2, "# Patch: Fix objective sign for maximization");
    L(2, "objective_value = res.fun");
    // The sign is turned back before the offset is added, because the offset is kept in the
    // model's own sense. Maximising 3x + 2 at x = 4 gives -12 from the solver, then 12, then 14;
    // the other order would give 10.
    L(2, "if sense == 'maximize':");
    L(3, "objective_value = -objective_value");
    L(2, "objective_value += objective_offset");
    L(2, "print(f'Objective value: {objective_value}')");
    L(2, r + "['solution'] = solution");
    L(2, r + "['objective_value'] = objective_value");
    L(2, r + "['status'] = status_str");
    L(2, "stats = {}");
    L(2, "stats['status'] = res.status");
    L(2, "stats['message'] = res.message");
    L(2, "stats['nit'] = res.nit");
    L(2, "stats['crossover_nit'] = getattr(res, 'crossover_nit', None)");
    L(2, "stats['time'] = end_time - start_time");
    // Read only for integer models, as the result of a purely continuous solve may lack the
    // attribute, and the error would turn a good solve into 'ERROR'.
    if (any_integer) L(2, "stats['mip_gap'] = res.mip_gap");
    L(2, r + "['stats'] = stats");
    L(1, "else:");
    L(2, "print('Optimization failed: ' + res.message)");
    L(2, r + "['status'] = status_str");
    L(2, r + "['message'] = res.message");
    L(2, r + "['objective_value'] = None");
    L(0, "except Exception as e:");
    L(1, r + "['status'] = 'ERROR'");
    L(1, r + "['message'] = str(e)");
    L(1, r + "['objective_value'] = None");
    // Stands outside the try block, so a failed solve is stored as well.
    L(0, "results_container['scipy_output'] = " + r);
    indent_level = saved;
  }
}

}  // namespace tessel::scipy

namespace tessel::scipy {

// Resolves the name against the current ast and data_dict at each call, so it sees the tree as
// _build_table() has left it.
std::vector<Value> SciPyCSCCodeGenerator::_tuple_set_elements(const Value& set_name) const {
  return TupleSetHelper::get_tuple_set(set_name, ast, data_dict).items();
}

}  // namespace tessel::scipy
