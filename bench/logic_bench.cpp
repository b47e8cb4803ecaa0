// Lowering cost of implication rows and counted comparisons as their number grows: prints the
// time per 1,000 for n, 2n and 4n of them (a linear lowering keeps that figure flat).
//
//   logic_bench [n]   (default 20000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tessel/scipy_matrix_backend/lowering/constraints_build.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace {

using namespace tessel;
using namespace tessel::scipy;

Value num(int v) { return Value::dict({{"type", "number"}, {"value", v}}); }
Value elem(const char* name, const char* it) {
  return Value::dict({{"type", "indexed_name"},
                      {"name", name},
                      {"dimensions", Value::list({Value::dict({{"type", "name_reference_index"}, {"name", it}})})}});
}
Value con(const char* op, Value l, Value r) {
  return Value::dict({{"type", "constraint"}, {"op", op}, {"left", std::move(l)}, {"right", std::move(r)}});
}
Value range(int n) {
  return Value::dict({{"type", "range_specifier"}, {"start", num(1)}, {"end", num(n)}});
}

struct Setup {
  std::unique_ptr<SciPyCSCCodeGenerator> gen;
  std::unique_ptr<ConstraintBuild> build;
  explicit Setup(int n) {
    auto decl = [&](const char* name) {
      return Value::dict({{"type", "dvar_indexed"},
                          {"name", name},
                          {"var_type", "int+"},
                          {"dimensions", Value::list({Value::dict({{"type", "range_index"}, {"start", num(1)}, {"end", num(n)}})})}});
    };
    Value ast = Value::dict({{"declarations", Value::list({decl("x"), decl("y")})},
                             {"objective", Value::dict({{"type", "minimize"}, {"expression", num(0)}})},
                             {"constraints", Value::list()}});
    gen = std::make_unique<SciPyCSCCodeGenerator>(ast, Value::dict());
    gen->_build_variables();
    for (auto& b : gen->bounds) b.second = Value(5000);
    gen->_allow_symbolic_bool = true;
    gen->aux_created.emplace();
    build = std::make_unique<ConstraintBuild>(*gen);
  }
};

double implications(int n) {
  Setup s(n);
  const Value ant = con(">=", elem("x", "i"), num(2500)), cons = con("<=", elem("y", "i"), num(100));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= n; ++i) {
    Value env = Value::dict({{"i", i}});
    auto flag = s.build->_antecedent_flag(ant, env);
    s.build->_consequent_row(flag, cons, "<=", env);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double counted(int n) {
  Setup s(n);
  Value body = Value::dict({{"type", "binop"}, {"op", ">"}, {"left", elem("x", "i")}, {"right", num(3)}, {"sem_type", "boolean"}});
  Value sum = Value::dict({{"type", "sum"},
                           {"iterators", Value::list({Value::dict({{"iterator", "i"}, {"range", range(n)}})})},
                           {"expression", body}});
  auto t0 = std::chrono::steady_clock::now();
  auto z = s.build->_sum_comparison_truth_vars(sum, Value::dict());
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!z || z->size() != static_cast<size_t>(n)) std::fprintf(stderr, "unexpected count\n");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::printf("%-22s %10s %14s\n", "lowering", "count", "ms per 1000");
  for (int k : {n, 2 * n, 4 * n}) {
    std::printf("%-22s %10d %14.2f\n", "implications", k, 1000.0 * 1000.0 * implications(k) / k);
    std::printf("%-22s %10d %14.2f\n", "counted comparisons", k, 1000.0 * 1000.0 * counted(k) / k);
  }
  return 0;
}
