// Random small LP/MIP models in the modelling language, with the problem kept as plain numbers so
// that a test can state it again another way. Shared by the differential tests.
#ifndef TESSEL_TESTS_RANDOM_MODELS_H
#define TESSEL_TESTS_RANDOM_MODELS_H

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/testing/test_support.h"

namespace tessel::random_models {

namespace ts = tessel::testing_support;

struct Problem {
  int n = 0, m = 0;
  bool maximize = false;
  std::string var_type;  // float+, int+, boolean
  std::vector<std::vector<int>> a;
  std::vector<int> b, c;
  std::vector<std::string> ops;  // per row: <=, >=, ==, <
  int upper = 0;                 // x[j] <= upper for every j (keeps maximisation bounded)
  bool external = false;         // data in a .dat file instead of inline
  int offset = 0;                // constant added to the objective
};

inline Problem random_problem(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Problem p;
  p.n = pick(2, 5);
  p.m = pick(1, 4);
  p.maximize = pick(0, 1) == 1;
  const char* types[] = {"float+", "int+", "boolean"};
  p.var_type = types[pick(0, 2)];
  p.upper = pick(3, 9);
  p.external = pick(0, 1) == 1;
  p.offset = pick(-5, 5);
  const char* ops[] = {"<=", "<=", ">=", "==", "<"};
  for (int i = 0; i < p.m; ++i) {
    std::vector<int> row;
    for (int j = 0; j < p.n; ++j) row.push_back(pick(-3, 6));
    p.a.push_back(row);
    p.b.push_back(pick(0, 20));
    p.ops.push_back(ops[pick(0, 4)]);
  }
  for (int j = 0; j < p.n; ++j) p.c.push_back(pick(-4, 9));
  return p;
}

inline std::string list_text(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

inline std::string matrix_text(const std::vector<std::vector<int>>& a) {
  std::string s = "[";
  for (size_t i = 0; i < a.size(); ++i) s += (i ? ", " : "") + list_text(a[i]);
  return s + "]";
}

// The model: rows grouped by operator, each group one labelled forall with a filter on the row's kind.
inline void write_model(const Problem& p, const std::filesystem::path& mod, const std::filesystem::path& dat) {
  std::ostringstream m, d;
  std::vector<int> kind;
  for (const auto& op : p.ops) kind.push_back(op == "<=" ? 0 : op == ">=" ? 1 : op == "==" ? 2 : 3);
  if (p.external) {
    m << "int n = ...;\nint m = ...;\n";
    d << "n = " << p.n << ";\nm = " << p.m << ";\n";
  } else {
    m << "int n = " << p.n << ";\nint m = " << p.m << ";\n";
  }
  m << "range V = 1..n;\nrange C = 1..m;\n";
  auto param = [&](const std::string& decl, const std::string& name, const std::string& value) {
    if (p.external) {
      m << decl << " = ...;\n";
      d << name << " = " << value << ";\n";
    } else {
      m << decl << " = " << value << ";\n";
    }
  };
  param("float a[C][V]", "a", matrix_text(p.a));
  param("float b[C]", "b", list_text(p.b));
  param("float c[V]", "c", list_text(p.c));
  param("int kind[C]", "kind", list_text(kind));
  m << "float offset = " << p.offset << ";\n";
  m << "dvar " << p.var_type << " x[V];\n";
  m << (p.maximize ? "maximize" : "minimize") << " sum(j in V) c[j] * x[j] + offset;\n";
  m << "subject to {\n";
  m << "  forall(i in C : kind[i] == 0) ctLe: sum(j in V) a[i][j] * x[j] <= b[i];\n";
  m << "  forall(i in C : kind[i] == 1) ctGe: sum(j in V) a[i][j] * x[j] >= b[i];\n";
  m << "  forall(i in C : kind[i] == 2) ctEq: sum(j in V) a[i][j] * x[j] == b[i];\n";
  m << "  forall(i in C : kind[i] == 3) ctLt: sum(j in V) a[i][j] * x[j] < b[i];\n";
  m << "  forall(j in V) x[j] <= " << p.upper << ";\n";
  m << "}\n";
  ts::write_file(mod, m.str());
  if (p.external) ts::write_file(dat, d.str());
}

}  // namespace tessel::random_models

#endif
