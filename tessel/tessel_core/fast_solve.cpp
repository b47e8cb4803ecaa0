// The binary solve path: array files and header out, record and solution vector back.
#include "tessel/tessel_core/fast_solve.h"
#include "tessel/model_tree/loop_work.h"
#include "tessel/tessel_core/memory_estimate.h"

#include <malloc.h>
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

#include "tessel/model_tree/call_stop.h"
#include "tessel/tessel_core/runner_support.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/solve_driver/solve_driver.h"

namespace tessel::core {

namespace {

constexpr const char* kFormat = "tessel-lp";
constexpr int kVersion = 1;
constexpr const char* kSolutionFile = "solution.f64";

template <typename T>
T byte_swapped(T v) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
  std::memcpy(&v, b, sizeof(T));
  return v;
}

// The bytes of xs in little-endian order, without a copy where the machine is little-endian.
template <typename T>
void write_little_endian(const std::string& path, const std::vector<T>& xs) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    detail::write_file(path, std::string_view(reinterpret_cast<const char*>(xs.data()), xs.size() * sizeof(T)));
  } else {
    std::vector<T> swapped(xs.size());
    for (size_t i = 0; i < xs.size(); ++i) swapped[i] = byte_swapped(xs[i]);
    detail::write_file(path, std::string_view(reinterpret_cast<const char*>(swapped.data()), xs.size() * sizeof(T)));
  }
}

template <typename T>
const char* dtype_of() {
  if constexpr (std::is_same_v<T, double>) return "<f8";
  if constexpr (std::is_same_v<T, int64_t>) return "<i8";
  if constexpr (std::is_same_v<T, uint8_t>) return "|u1";
}

class ArrayWriter {
 public:
  ArrayWriter(std::string folder) : folder_(std::move(folder)), arrays_(Value::dict()) {}

  template <typename T>
  void add(const std::string& name, const std::vector<T>& xs) {
    const std::string file = name + (sizeof(T) == 1 ? ".u8" : std::is_same_v<T, double> ? ".f64" : ".i64");
    write_little_endian(folder_ + "/" + file, xs);
    arrays_.set(Value(name), Value::dict({{"file", Value(file)},
                                          {"dtype", Value(dtype_of<T>())},
                                          {"count", Value::from_size(xs.size())}}));
  }
  const Value& arrays() const { return arrays_; }

 private:
  std::string folder_;
  Value arrays_;
};

void check_rows(const scipy::TripletRows& t, size_t n_cols, const char* kind) {
  const std::string what = std::string("The linear program's ") + kind + " rows ";
  if (t.cols.size() != t.rows.size() || t.data.size() != t.rows.size())
    throw RuntimeError(what + "have triplet lists of different lengths.");
  const auto n_rows = static_cast<int64_t>(t.n_rows());
  const auto n = static_cast<int64_t>(n_cols);
  for (size_t k = 0; k < t.rows.size(); ++k)
    if (t.rows[k] < 0 || t.rows[k] >= n_rows || t.cols[k] < 0 || t.cols[k] >= n)
      throw RuntimeError(what + "name a row or column outside the matrix.");
}

void check_program(const scipy::LinearProgram& lp) {
  const size_t n = lp.n_cols();
  if (n == 0) throw RuntimeError("The linear program has no columns to solve.");
  if (lp.var_names.size() != n || lp.lower.size() != n || lp.upper.size() != n || lp.integrality.size() != n)
    throw RuntimeError("The linear program's column lists differ in length.");
  check_rows(lp.ub, n, "upper-bound");
  check_rows(lp.eq, n, "equality");
}

std::vector<double> read_solution(const std::string& path, size_t n) {
  const std::string bytes = detail::slurp(path);
  if (bytes.size() != n * sizeof(double))
    throw RuntimeError("The solve runner's solution vector is missing or incomplete (" +
                       std::to_string(bytes.size()) + " bytes for " + std::to_string(n) + " columns).");
  std::vector<double> x(n);
  std::memcpy(x.data(), bytes.data(), bytes.size());
  if constexpr (std::endian::native != std::endian::little)
    for (double& v : x) v = byte_swapped(v);
  return x;
}

}  // namespace

bool fast_solve_path_selected() {
  const char* env = std::getenv("TESSEL_SOLVE_PATH");
  if (!env || !*env) return true;
  const std::string_view v(env);
  if (v == "fast") return true;
  if (v == "script") return false;
  throw ValueError("TESSEL_SOLVE_PATH must be 'fast' or 'script', not " + str_repr(v));
}

void write_linear_program(const scipy::LinearProgram& lp, const std::string& folder) {
  check_program(lp);
  ArrayWriter w(folder);
  w.add("c", lp.c);
  w.add("lower", lp.lower);
  w.add("upper", lp.upper);
  w.add("integrality", lp.integrality);
  w.add("walls", lp.wall_rows);
  for (const auto& [kind, rows] : {std::pair<std::string, const scipy::TripletRows*>{"ub", &lp.ub}, {"eq", &lp.eq}}) {
    w.add(kind + "_rows", rows->rows);
    w.add(kind + "_cols", rows->cols);
    w.add(kind + "_data", rows->data);
    w.add(kind + "_rhs", rows->rhs);
  }
  Value header = Value::dict({{"format", Value(kFormat)},
                              {"version", Value(kVersion)},
                              {"n_cols", Value::from_size(lp.n_cols())},
                              {"maximize", Value(lp.maximize)},
                              {"objective_offset", Value(lp.objective_offset)},
                              {"pass_integrality", Value(lp.pass_integrality)},
                              {"arrays", w.arrays()}});
  detail::write_file(folder + "/header.json", json::dumps(header));
}

namespace {

// The runner starts (Python, NumPy, SciPy) before the table exists and waits for it, so that its
// start-up overlaps the compile; its time limit runs only from the moment the arrays are ready.
class EarlyRunner {
 public:
  explicit EarlyRunner(const SolveOptions& options) : options_(options), call_stop_(current_call_stop()) {
    arrays_ = dir_.path() + "/arrays";
    if (::mkdir(arrays_.c_str(), 0700) != 0)
      throw OSError("Cannot create " + arrays_ + ": " + std::strerror(errno));
    const std::string runner_path = dir_.path() + "/tessel_fast_runner.py";
    detail::write_file(runner_path, fast_runner_source());
    detail::write_file(dir_.path() + "/tessel_solve_driver.py", solve_driver::driver_source());
    call_.folder = dir_.path();
    call_.folder_held = &dir_;
    call_.result_path = dir_.path() + "/result.json";
    call_.args = {runner_path, arrays_, call_.result_path, "--wait", go_path(), abort_path()};
    call_.what = "The solve runner";
    call_.solver_deadline = true;
    call_.clock_held = &waiting_;
    call_.stop = &stop_;
    // Page faults are much of a large solve's time: glibc's malloc asks for transparent huge
    // pages where the system offers them on request (ignored where it does not).
    call_.glibc_tunables = "glibc.malloc.hugetlb=1";
  }
  EarlyRunner(const EarlyRunner&) = delete;
  EarlyRunner& operator=(const EarlyRunner&) = delete;
  // Without a table the runner is ended at once (it may still be importing); its answer does
  // not matter then.
  ~EarlyRunner() {
    if (!thread_.joinable()) return;
    stop_ = true;
    signal(abort_path());
    thread_.join();
  }

  // Starts the runner before the table exists; without it, solve starts it once the arrays are
  // complete.
  void start() {
    thread_ = std::thread([this] {
      const CallStopScope scope(call_stop_);  // a stop of the call ends its runner too
      try {
        payload_ = detail::run_runner(call_, options_);
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }

  Value solve(scipy::LinearProgram lp) {
    try {
      write_linear_program(lp, arrays_);
    } catch (const OSError&) {
      // The runner already holds the folder: its removal is told as the script path tells it.
      if (!dir_.intact())
        throw RuntimeError("The private folder " + str_repr(dir_.path()) + " of Python was removed while it ran.");
      throw;
    }
    const size_t n_cols = lp.n_cols();
    ColumnNames var_names = std::move(lp.var_names);
    lp = scipy::LinearProgram();
    ::malloc_trim(0);  // hand the freed table back before the solver's process grows
    signal(go_path());
    if (!thread_.joinable()) start();
    thread_.join();
    if (error_) std::rethrow_exception(error_);
    const Value& payload = payload_;

    Value record = payload.get(Value("record"));
    if (!record.is_dict())
      throw RuntimeError("The solve runner stored a result record that is not a mapping: " + record.repr());
    if (record.find(Value("solution"))) {
      if (payload.get(Value("solution_file")) != Value(kSolutionFile))
        throw RuntimeError("The solve runner named no solution vector for its solution.");
      const std::vector<double> x = read_solution(arrays_ + "/" + kSolutionFile, n_cols);
      Value solution = Value::dict();
      solution.reserve(x.size());
      for (size_t i = 0; i < x.size(); ++i) solution.set(Value(std::string(var_names[i])), Value(x[i]));
      record.set(Value("solution"), std::move(solution));
    }
    return record;
  }

 private:
  std::string go_path() const { return dir_.path() + "/go"; }
  std::string abort_path() const { return dir_.path() + "/abort"; }
  // Creates the signal file; the clock starts whatever happens, so a runner that never sees the
  // file still ends at its time limit.
  void signal(const std::string& path) {
    try {
      detail::write_file(path, "");
    } catch (const PyError&) {
    }
    waiting_ = false;
  }

  PrivateDir dir_;  // first: removed only after the runner has ended
  SolveOptions options_;
  std::string arrays_;
  detail::RunnerCall call_;
  std::atomic<bool> waiting_{true};
  std::atomic<bool> stop_{false};
  const std::atomic<bool>* call_stop_;
  Value payload_;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace

Value solve_linear_program(scipy::LinearProgram lp, const SolveOptions& options) {
  return EarlyRunner(options).solve(std::move(lp));
}

std::optional<Value> solve_texts_fast(const std::string& model_text, const std::optional<std::string>& data_text,
                                      const std::string& solver, const SolveOptions& options) {
  if (solver != "scipy" || options.compile || !scipy_generator_is_builtin() || !fast_solve_path_selected())
    return std::nullopt;
  EarlyRunner runner(options);
  runner.start();
  scipy::LinearProgram lp;
  {
    // The tree and the data are not needed while the solver runs.
    const CompileResult parsed = parse_model_and_data(model_text, data_text);
    check_memory(model_tree::check_loop_work(parsed.ast, parsed.data_dict, true), MemoryUse::scipy_fast_solve);
    lp = at_parameter_line(
        parsed.ast, [&] { return scipy::build_linear_program(parsed.ast, parsed.data_dict); }, parsed.data_lines);
  }
  if (lp.n_cols() == 0) return std::nullopt;
  return runner.solve(std::move(lp));
}

}  // namespace tessel::core
