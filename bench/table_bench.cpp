// Times the two ends of a SciPy compile on one model and data file: the linear-program table alone
// (build_linear_program, the fast solve path) and the whole script (generate_code). Not a test:
// prints the best CPU seconds of `repeat` runs each. A fourth argument "table" or "script" runs that
// end only (for counting its instructions under perf stat).
#include <cstdio>
#include <ctime>
#include <string>

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/tessel_core/tessel_core.h"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: table_bench MODEL.mod DATA.dat [repeat] [table|script]\n");
    return 2;
  }
  const int repeat = argc > 3 ? std::stoi(argv[3]) : 3;
  const std::string only = argc > 4 ? argv[4] : "";
  const bool table = only != "script", script = only != "table";
  const std::string model = tessel::core::read_text(argv[1]);
  const std::string data = tessel::core::read_text(argv[2]);
  const tessel::core::CompileResult parsed = tessel::core::parse_model_and_data(model, data);
  double best_table = 1e99, best_script = 1e99;
  size_t cols = 0, bytes = 0;
  for (int r = 0; r < repeat; ++r) {
    double t0 = cpu_seconds();
    if (table) {
      tessel::scipy::LinearProgram lp = tessel::scipy::build_linear_program(parsed.ast, parsed.data_dict);
      cols = lp.n_cols();
    }
    double t1 = cpu_seconds();
    if (script) {
      tessel::scipy::SciPyCSCCodeGenerator gen(parsed.ast, parsed.data_dict);
      bytes = gen.generate_code().size();
    }
    double t2 = cpu_seconds();
    if (t1 - t0 < best_table) best_table = t1 - t0;
    if (t2 - t1 < best_script) best_script = t2 - t1;
  }
  std::printf("columns %zu, script %zu bytes\n", cols, bytes);
  std::printf("build_linear_program  %.3f s\n", best_table);
  std::printf("generate_code         %.3f s\n", best_script);
  return 0;
}
