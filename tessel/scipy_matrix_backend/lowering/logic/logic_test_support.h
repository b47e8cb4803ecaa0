// A lowering context over a small model for the logical-lowering tests, and an exhaustive check of
// the rows it stored: for fixed values of the model's columns, is there a 0/1 assignment of every
// other column that meets every row?
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_LOGIC_TEST_SUPPORT_H
#define TESSEL_SCIPY_MATRIX_BACKEND_LOGIC_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/scipy_matrix_backend/scipy_test_util.h"

namespace tessel::scipy::logic_testing {

using namespace tessel::scipy::testing;

inline Value con(const std::string& op, Value l, Value r) {
  return Value::dict({{"type", "constraint"}, {"op", op}, {"left", std::move(l)}, {"right", std::move(r)}});
}
inline Value land(Value l, Value r) { return Value::dict({{"type", "and"}, {"left", std::move(l)}, {"right", std::move(r)}}); }
inline Value lor(Value l, Value r) { return Value::dict({{"type", "or"}, {"left", std::move(l)}, {"right", std::move(r)}}); }
inline Value lnot(Value v) { return Value::dict({{"type", "not"}, {"value", std::move(v)}}); }
inline Value truth(bool v) { return Value::dict({{"type", "boolean_literal"}, {"value", v}}); }

// Columns declared by the test with their var_type and, optionally, bounds written over the
// declared ones (as the bound pre-pass would leave them).
struct Col {
  std::string name;
  std::string var_type;
  Value lo = Value("declared"), hi = Value("declared");
};

struct Lowering {
  std::unique_ptr<SciPyCSCCodeGenerator> gen;
  std::unique_ptr<ConstraintBuild> build;

  explicit Lowering(const std::vector<Col>& cols, std::vector<Value> extra_decls = {}) {
    std::vector<Value> decls;
    for (const Col& c : cols) decls.push_back(dvar(c.name, Value(c.var_type)));
    for (Value& d : extra_decls) decls.push_back(std::move(d));
    gen = std::make_unique<SciPyCSCCodeGenerator>(model(decls), Value::dict());
    gen->_build_variables();
    for (const Col& c : cols) {
      auto& b = gen->bounds[static_cast<size_t>(gen->var_indices.at(c.name))];
      if (!(c.lo.is_str())) b.first = c.lo;
      if (!(c.hi.is_str())) b.second = c.hi;
    }
    gen->_allow_symbolic_bool = true;
    gen->aux_created.emplace();
    build = std::make_unique<ConstraintBuild>(*gen);
  }
  ConstraintBuild* operator->() { return build.get(); }
  ConstraintBuild& b() { return *build; }
  // Column id of a key, and key of a column id, through the column table.
  ColumnId id(const std::string& key) const { return gen->var_indices.at(key); }
  std::string name(ColumnId c) const { return std::string(gen->var_names.at(static_cast<size_t>(c))); }
  SciPyCSCCodeGenerator& g() { return *gen; }
};

struct Row {
  std::vector<std::pair<size_t, double>> entries;
  double rhs;
  bool eq;
};

inline std::vector<Row> stored_rows(const ConstraintBuild& b) {
  std::vector<Row> rows;
  for (const auto* kind : {&b.eq, &b.ub}) {
    size_t first = rows.size();
    for (size_t r = 0; r < kind->rhs.size(); ++r) rows.push_back({{}, kind->rhs[r].as_float(), kind == &b.eq});
    for (size_t r = 0; r < kind->rhs.size(); ++r)
      for (auto k = static_cast<size_t>(kind->row_ptr[r]); k < static_cast<size_t>(kind->row_ptr[r + 1]); ++k)
        rows[first + r].entries.emplace_back(static_cast<size_t>(kind->cols[k]), kind->data[k]);
  }
  return rows;
}

// Some 0/1 values of the columns outside `fixed` meet every stored row (and every column bound).
inline bool rows_satisfiable(SciPyCSCCodeGenerator& g, const ConstraintBuild& b, const std::map<std::string, double>& fixed) {
  const size_t n = g.var_names.size();
  std::vector<double> x(n, 0.0);
  std::vector<size_t> free_cols;
  for (size_t c = 0; c < n; ++c) {
    auto it = fixed.find(std::string(g.var_names[c]));
    if (it != fixed.end()) {
      x[c] = it->second;
      continue;
    }
    const auto& [lo, hi] = g.bounds[c];
    // Every column the lowering adds must be a 0/1 column.
    EXPECT_TRUE(g.integrality[c] == 1 && lo.is_number() && hi.is_number() && lo.as_float() >= 0 && hi.as_float() <= 1)
        << g.var_names[c];
    free_cols.push_back(c);
  }
  EXPECT_LE(free_cols.size(), 16u);
  const std::vector<Row> rows = stored_rows(b);
  for (uint64_t mask = 0; mask < (uint64_t{1} << free_cols.size()); ++mask) {
    for (size_t i = 0; i < free_cols.size(); ++i) x[free_cols[i]] = (mask >> i) & 1 ? 1.0 : 0.0;
    bool ok = true;
    for (const Row& r : rows) {
      double lhs = 0.0;
      for (const auto& [c, v] : r.entries) lhs += v * x[c];
      const double tol = 1e-9;
      if (r.eq ? std::fabs(lhs - r.rhs) > tol : lhs > r.rhs + tol) {
        ok = false;
        break;
      }
    }
    if (ok) return true;
  }
  return false;
}

// Every combination of the domains: the rows are satisfiable exactly where `holds` is true.
inline void expect_rows_mean(SciPyCSCCodeGenerator& g, const ConstraintBuild& b,
                             const std::vector<std::pair<std::string, std::vector<double>>>& domains,
                             const std::function<bool(const std::map<std::string, double>&)>& holds,
                             const std::string& what) {
  std::map<std::string, double> point;
  int mismatches = 0;
  std::function<void(size_t)> walk = [&](size_t k) {
    if (mismatches > 3) return;
    if (k == domains.size()) {
      const bool expected = holds(point);
      if (rows_satisfiable(g, b, point) != expected) {
        ++mismatches;
        std::string at;
        for (const auto& [name, v] : point) at += name + "=" + float_repr(v) + " ";
        ADD_FAILURE() << what << ": at " << at << "the rows are " << (expected ? "infeasible" : "feasible")
                      << " but the constraint " << (expected ? "holds" : "fails");
      }
      return;
    }
    for (double v : domains[k].second) {
      point[domains[k].first] = v;
      walk(k + 1);
    }
  };
  walk(0);
}

inline std::vector<double> span(int a, int b) {
  std::vector<double> out;
  for (int v = a; v <= b; ++v) out.push_back(v);
  return out;
}

inline bool compare(const std::string& op, double l, double r) {
  if (op == "<=") return l <= r;
  if (op == ">=") return l >= r;
  if (op == "==") return l == r;
  if (op == "<") return l < r;
  if (op == ">") return l > r;
  if (op == "!=") return l != r;
  ADD_FAILURE() << "operator " << op;
  return false;
}

}  // namespace tessel::scipy::logic_testing

#endif
