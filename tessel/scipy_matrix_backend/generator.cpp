// Construction of the SciPy generator and the script driver generate_code().
#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_set>

#include "tessel/model_tree/model_tree.h"
#include "tessel/tupleset_support/tupleset_support.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel::scipy {

namespace {
// The HiGHS of SciPy releases before 1.15 gives wrong MIP optima, false verdicts and aborts out
// of its presolve, and without presolve it is right on all of them.
constexpr const char* kOldHighsTest = "tuple(int(part) for part in scipy.__version__.split('.')[:2]) < (1, 15)";

// An answer is reported only once its point, the integer columns rounded, meets every row and
// bound within the solver's tolerance relative to the row: 1e-6 of the row's largest coefficient
// of a continuous column (a rounded integer's term is exact: x <= 2999999.5 + 3000001 * (1 - b)
// at b = 1 must hold without the slack 3 that 1e-6 of the M would give; a row over whole columns
// alone is held to 1e-9), 1e-9 of its continuous terms and 1e-12 of all (1e-9 of an M of 1e4
// swallowed a margin of 1e-5). HiGHS's integrality tolerance beside a big M, and its presolve,
// gave points that break rows. The same text stands in fast_runner.py.
const char* const kPointCheck[] = {
    "def point_holds(x, ub=None):",
    "    x = np.array(x, dtype=float)",
    "    whole = np.asarray(integrality) != 0",
    "    x[whole] = np.round(x[whole])",
    "    lim = np.array(bounds, dtype=float).reshape(len(x), 2)",
    "    slack = 1e-6 + 1e-9 * np.abs(x)",
    "    if np.any(x < np.nan_to_num(lim[:, 0], nan=-np.inf) - slack) or np.any(x > np.nan_to_num(lim[:, 1], nan=np.inf) + slack):",
    "        return None",
    "    counts = ~whole",
    "    for A, b, both in (ub or (A_ub, b_ub, False), (A_eq, b_eq, True)):",
    "        if A is None or b is None or len(b) == 0:",
    "            continue",
    "        b = np.asarray(b, dtype=float)",
    "        gap = A @ x - b",
    "        if both:",
    "            gap = np.abs(gap)",
    "        size = abs(A)",
    "        moving = size.multiply(counts.astype(float)).tocsr()",
    "        scale = moving.max(axis=1).toarray().ravel()",
    "        scale[scale == 0] = 1e-3",
    "        if np.any(gap > 1e-6 * scale + 1e-9 * (moving @ np.abs(x)) + 1e-12 * np.maximum(np.abs(b), size @ np.abs(x))):",
    "            return None",
    "    return x",
    "",
    "def fixed_answer(res):",
    "    # The continuous columns solved again with the integer ones held at res's rounded values.",
    "    x = np.round(np.asarray(res.x, dtype=float))",
    "    fixed = [(x[j], x[j]) if integrality[j] else bounds[j] for j in range(len(bounds))]",
    "    r = linprog(c, A_ub=A_ub, b_ub=b_ub if b_ub else None, A_eq=A_eq, b_eq=b_eq if b_eq else None, bounds=fixed, method='highs', options={'presolve': False})",
    "    y = point_holds(r.x) if r.status == 0 else None",
    "    if y is None:",
    "        return None",
    "    r.x, r.fun = y, float(np.dot(c, y))",
    "    return r",
    "",
    "def away_answer(res):",
    "    # HiGHS can meet a row by an integer column a fraction off its value (a flag at 3e-12 beside",
    "    # M = 3e6 meets a margin of 1e-5), so that no rounding holds. Such columns are held at their",
    "    # next value past the fraction and the rest solved again, for a few rounds; the answer must",
    "    # be as good as res within the MIP gap.",
    "    whole = np.asarray(integrality) != 0",
    "    size = np.zeros(len(bounds))",
    "    for A in (A_ub, A_eq):",
    "        if A is not None and A.nnz:",
    "            size = np.maximum(size, abs(A).max(axis=0).toarray().ravel())",
    "    held = [tuple(b) for b in bounds]",
    "    r = res",
    "    for _ in range(4):",
    "        v = np.asarray(r.x, dtype=float)",
    "        x = np.round(v)",
    "        moved = np.flatnonzero(whole & (size * np.abs(v - x) > 1e-9))",
    "        if len(moved) == 0:",
    "            return None",
    "        for j in moved:",
    "            t = x[j] + np.sign(v[j] - x[j])",
    "            lo, hi = bounds[j]",
    "            if (lo is not None and t < lo) or (hi is not None and t > hi):",
    "                return None",
    "            held[j] = (t, t)",
    "        r = linprog(c, A_ub=A_ub, b_ub=b_ub if b_ub else None, A_eq=A_eq, b_eq=b_eq if b_eq else None, bounds=held, method='highs', options={'presolve': False}, **({'integrality': integrality} if any(integrality) else {}))",
    "        if r.status != 0:",
    "            return None",
    "        y = point_holds(r.x)",
    "        if y is not None:",
    "            r.x, r.fun = y, float(np.dot(c, y))",
    "            return r if r.fun <= res.fun + 1e-4 * max(1.0, abs(res.fun)) else None",
    "    return None",
    "",
    "def held_answer(res, others, options):",
    "    # The first answer whose point holds (res, the others, a solve without presolve, a solve of",
    "    # the continuous columns with the integer ones fixed at res's rounded values, away_answer),",
    "    # its point rounded; where none holds, res as an ERROR.",
    "    if res.status != 0:",
    "        return res",
    "    for r in [res] + others + ['again', 'fixed', 'away']:",
    "        if r == 'again':",
    "            # Without presolve and with HiGHS's tightest tolerances: a row missed by less than",
    "            # 1e-7, or an integer column 1e-8 off its value, may be what the answer lived on.",
    "            # A SciPy that does not pass an option on warns and solves without it.",
    "            import warnings",
    "            with warnings.catch_warnings():",
    "                warnings.simplefilter('ignore')",
    "                r = linprog(c, A_ub=A_ub, b_ub=b_ub if b_ub else None, A_eq=A_eq, b_eq=b_eq if b_eq else None, bounds=bounds, method='highs', options=dict(options, presolve=False, primal_feasibility_tolerance=1e-10, mip_feasibility_tolerance=1e-10), **({'integrality': integrality} if any(integrality) else {}))",
    "        elif r in ('fixed', 'away'):",
    "            if not any(integrality):",
    "                break",
    "            held = fixed_answer(res) if r == 'fixed' else away_answer(res)",
    "            if r == 'fixed' and held is not None and held.fun > res.fun + 1e-4 * max(1.0, abs(res.fun)):",
    "                # Worse than the solver's objective: the point past its fractions may not be.",
    "                away = away_answer(res)",
    "                held = away if away is not None and away.fun < held.fun else held",
    "            r = held",
    "        if r is None or r.status != 0:",
    "            continue",
    "        x = point_holds(r.x)",
    "        if x is not None:",
    "            r.x = x",
    "            r.fun = float(np.dot(c, x))",
    "            return r",
    "    res.status, res.success = 4, False",
    "    res.message = 'no answer of the solver meets every row within its tolerance: ' + str(res.message)",
    "    return res",
    "",
};

// A big-M that stands for a side without a finite bound is a wall the model does not state. Where
// the answer lies on a wall that its flags relax, the flags of every wall are held at their values
// and the walls they relax dropped: that solve is UNBOUNDED where the model is, else its optimum
// is the answer (x != 5 beside x + y <= 3000000 ended at 1000004). A row over whole columns is on
// its wall short of it by less than one step of them (2 * z != -1 ended at 499999). Written where
// walls exist.
const char* const kWallCheck[] = {
    "def past_walls(res):",
    "    if res.status != 0 or A_ub is None:",
    "        return res",
    "    x = np.asarray(res.x, dtype=float)",
    "    A = csr_matrix(A_ub)",
    "    b = np.asarray(b_ub, dtype=float)",
    "    W = np.asarray(walls, dtype=float).reshape(-1, 3)",
    "    W = W[W[:, 0] < A.shape[0]]",
    "    act = A @ x",
    "    hold = np.zeros(len(x), dtype=bool)",
    "    keep = np.ones(A.shape[0], dtype=bool)",
    "    at_wall = False",
    "    whole = np.asarray(integrality, dtype=float) > 0",
    "    for r, M, beta in W:",
    "        r = int(r)",
    "        cols, vals = A.indices[A.indptr[r]:A.indptr[r + 1]], A.data[A.indptr[r]:A.indptr[r + 1]]",
    "        flags = np.abs(np.abs(vals) - M) <= 1e-9 * M",
    "        hold[cols[flags]] = True",
    "        if beta - np.dot(vals[flags], np.round(x[cols[flags]])) / M >= 1 - 1e-9:",
    "            keep[r] = False",
    "            s, step = b[r] - act[r], np.abs(vals[~flags & whole[cols]])",
    "            at_wall = at_wall or s <= 1e-6 * max(1.0, abs(b[r])) or (step.size > 0 and s < step.max())",
    "    if not at_wall:",
    "        return res",
    "    held = [(round(x[j]), round(x[j])) if hold[j] else bounds[j] for j in range(len(bounds))]",
    "    again = linprog(c, A_ub=A[keep] if keep.any() else None, b_ub=b[keep] if keep.any() else None, A_eq=A_eq, b_eq=b_eq if b_eq else None, bounds=held, method='highs', **({'integrality': integrality} if any(integrality) else {}))",
    "    if again.status == 3 or (again.status == 4 and 'unbounded or infeasible' in str(again.message).lower()):",
    "        again.status, again.success = 3, False",
    "        again.message = 'unbounded: past the big-M that stands for a side without a bound (' + str(again.message) + ')'",
    "        return again",
    "    if again.status == 0:",
    "        y = point_holds(again.x, (A[keep], b[keep], False))",
    "        if y is not None and float(np.dot(c, y)) <= float(res.fun):",
    "            again.x, again.fun = y, float(np.dot(c, y))",
    "            return again",
    "    return res",
    "",
};
}  // namespace

logging::Logger& module_logger() {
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
std::atomic<bool> typed_binding{true};
}  // namespace

bool typed_binding_enabled() { return typed_binding.load(std::memory_order_relaxed); }
void set_typed_binding(bool on) { typed_binding.store(on, std::memory_order_relaxed); }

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
  if (!ast_in.is_dict()) throw TypeError("ast must be a mapping, got " + ast_in.class_text());
  if (!data_dict_in.is_none() && !data_dict_in.is_dict())
    throw TypeError("data_dict must be a mapping or None, got " + data_dict_in.class_text());
  module_logger();
  logger = logger_in ? logger_in : default_generator_logger();
  ast = std::move(ast_in);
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
    if (!d.is_dict()) continue;
    const Value* n = d.find(kw::name);
    if (!n || !n->is_str()) continue;
    if (!seen.insert(n->as_str()).second)
      throw SemanticError("Duplicate declaration of '" + n->as_str() + "'.");
  }
}

bool is_zero_or_one(const Value& v) {
  if (!v.is_number()) return false;
  double d = v.as_float();
  return d == 0.0 || d == 1.0;
}

}  // namespace

std::string SciPyCSCCodeGenerator::generate_code() {
  _build_table();
  return _script_text();
}

void SciPyCSCCodeGenerator::_build_table() {
  check_duplicate_declarations(ast);
  {
    const Value* obj = ast.find(kw::objective);
    if (!obj || obj->is_none()) {
      // No objective: minimise 0 on a shallow copy, the caller's tree stays as it is.
      ast = ast.copy();
      ast.set("objective", zero_objective());
    }
  }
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
  _add_code_line("try:");
  ++indent_level;
  _add_code_line("results_container");
  --indent_level;
  _add_code_line("except NameError:");
  ++indent_level;
  _add_code_line("results_container = {}");
  --indent_level;
  _add_code_line("sense = " + str_repr(sense_text));
  _add_code_line("");

  // 2. Builder sections.
  _generate_data_declarations(data_dict);
  _add_code_line("");
  _add_code_line("# Build LP vectors/matrices");
  _build_variables();
  _build_objective();
  _build_constraints();

  // 3. No columns: the result record without a solver call.
  if (var_names.empty() || empty_row_fails) {
    bool feasible = !empty_row_fails;
    if (b_eq.is_sequence()) {
      for (const Value& b : b_eq.items())
        if (b.is_number() && !(std::fabs(b.as_float()) <= 1e-9)) feasible = false;
    }
    if (b_ub.is_sequence()) {
      for (const Value& b : b_ub.items())
        if (b.is_number() && !(b.as_float() >= -1e-9)) feasible = false;
    }
    double constant = 0.0;
    {
      const Value& obj = ast.at(kw::objective);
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
      auto make_present = [&] {
        present_made = true;
        const SparseRows& eq = A_eq_rows_sparse;
        if (!b_eq.is_list() || eq.n_rows() != b_eq.size()) return;
        for (size_t r = 0; r < eq.n_rows(); ++r) {
          const Value& b = b_eq[r];
          if (!b.is_number()) continue;
          int64_t col = -1;
          int nonzero = 0;
          bool unit = false;
          for (auto k = eq.row_ptr[r]; k < eq.row_ptr[r + 1]; ++k) {
            const double a = eq.data[static_cast<size_t>(k)];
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
        const std::optional<ColumnId> col =
            is_text(ltype, "indexed_name") ? indexed_key_column_(left.get(kw::name).str(), key)
                                           : (var_indices.find(key) == var_indices.end()
                                                  ? std::nullopt
                                                  : std::optional<ColumnId>(var_indices.find(key)->second));
        if (!col) continue;
        double value = rv.as_float();
        if (is_present(*col, value)) continue;
        if (!b_eq.is_list()) b_eq = Value::list();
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
    int saved = indent_level;
    indent_level = 0;
    _add_section(Section::VarNames);
    _add_section(Section::Bounds);
    _add_section(Section::Integrality);
    _add_code_line("");

    // 5. Solve block.
    const std::string& r = results_varname;
    bool any_integer = false;
    for (int f : integrality)
      if (f != 0) any_integer = true;
    auto L = [&](int level, const std::string& text) {
      indent_level = level;
      _add_code_line(text);
    };
    L(0, r + " = {}");
    const std::string rows_and_bounds =
        "A_ub=A_ub, b_ub=b_ub if b_ub else None, A_eq=A_eq, b_eq=b_eq if b_eq else None, bounds=bounds, "
        "method='highs'" +
        std::string(any_integer ? ", integrality=integrality" : "");
    const std::string lp_options =
        any_integer ? "" : std::string(", options={'presolve': False} if ") + kOldHighsTest + " else {}";
    for (const char* line : kPointCheck) L(0, line);
    if (!wall_rows.empty()) {
      std::string w = "walls = [";
      for (size_t k = 0; k < wall_rows.size(); ++k) {
        if (k) w += ", ";
        w += float_repr(wall_rows[k]);
      }
      L(0, w + "]");
      for (const char* line : kWallCheck) L(0, line);
    }
    L(0, "try:");
    L(1, "start_time = time.time()");
    if (any_integer) {
      // Without presolve that HiGHS may search a long time where presolve is quick and right,
      // so the presolving answer goes first and a solve without it has the last word when it
      // ends in time.
      // The current HiGHS's MIP presolve can miss the optimum, beside big-M rows of 1e5 and more
      // (tests/fixtures/solver/presolve_bigm_*) and in small models without them, and can call a
      // sound model infeasible: a solve without it runs too, and the better answer that holds wins.
      const std::string confirm_line = "confirm = linprog(c, " + rows_and_bounds +
                                       ", options={'presolve': False, 'time_limit': max(10.0, 10 * (time.time() - start_time))})";
      L(1, "res = linprog(c, " + rows_and_bounds + ")");
      L(1, "first = res");
      L(1, confirm_line);
      L(1, std::string("if ") + kOldHighsTest + ":");
      L(2, "if confirm.status in (0, 3) or (confirm.status == 2 and 'infeasible' in str(confirm.message).lower()):");
      L(3, "res = confirm");
      // A better answer that breaks a row beside a big M (a flag at 1.25e-7) is taken with its
      // integer columns held and the rest solved again.
      L(1, "elif confirm.status == 0 and (res.status != 0 or confirm.fun < res.fun - 1e-9 * max(1.0, abs(res.fun))):");
      L(2, "better = confirm if point_holds(confirm.x) is not None else fixed_answer(confirm)");
      L(2, "if better is not None and (res.status != 0 or better.fun < res.fun - 1e-9 * max(1.0, abs(res.fun))):");
      L(3, "res = better");
    } else {
      L(1, "first = None");
      L(1, "res = linprog(c, " + rows_and_bounds + lp_options + ")");
    }
    // HiGHS's presolve can end a sound model in a solve error; a solve without it decides.
    L(1, "if res.status == 4 and 'unbounded or infeasible' not in str(res.message).lower():");
    L(2, "res = linprog(c, " + rows_and_bounds + ", options={'presolve': False})");
    L(1, "res = held_answer(res, [first] if first is not None and first is not res else [], {'time_limit': max(10.0, 10 * (time.time() - start_time))})");
    if (!wall_rows.empty()) L(1, "res = past_walls(res)");
    L(1, "end_time = time.time()");
    L(1, "status_map = {0: 'OPTIMAL', 1: 'ITERATION_LIMIT', 2: 'INFEASIBLE', 3: 'UNBOUNDED'}");
    L(1, "status_str = status_map.get(res.status, 'ERROR')");
    // HiGHS also ends a model error with status 2: only its own infeasible verdict is a proof.
    L(1, "if res.status == 2 and 'infeasible' not in str(res.message).lower():");
    L(2, "status_str = 'ERROR'");
    // HiGHS may leave "infeasible or unbounded" open; whether any point is feasible decides it.
    L(1, "if res.status == 4 and 'unbounded or infeasible' in str(res.message).lower():");
    L(2, "probe = linprog(np.zeros(len(c)), " + rows_and_bounds + lp_options + ")");
    // Its presolve can end that solve in a numerical error as well (seen on a free integer row).
    L(2, "if probe.status not in (0, 2):");
    L(3, "probe = linprog(np.zeros(len(c)), " + rows_and_bounds + ", options={'presolve': False})");
    L(2, "if probe.status == 2 and 'infeasible' in str(probe.message).lower():");
    L(3, "status_str = 'INFEASIBLE'");
    L(2, "elif probe.status == 0:");
    L(3, "status_str = 'UNBOUNDED'");
    L(1, "if res.success and res.status == 0:");
    L(2, "print('Optimal solution found:')");
    L(2, "solution = {}");
    L(2, "for i, name in enumerate(var_names):");
    L(3, "solution[name] = res.x[i]");
    L(3, "if abs(res.x[i]) > 1e-8:");
    L(4, "print(f'{name}: {res.x[i]}')");
    L(2, "# Patch: Fix objective sign for maximization");
    L(2, "objective_value = res.fun");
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
    L(0, "results_container['scipy_output'] = " + r);
    indent_level = saved;
  }
}

}  // namespace tessel::scipy

namespace tessel::scipy {

std::vector<Value> SciPyCSCCodeGenerator::_tuple_set_elements(const Value& set_name) const {
  return TupleSetHelper::get_tuple_set(set_name, ast, data_dict).items();
}

}  // namespace tessel::scipy
