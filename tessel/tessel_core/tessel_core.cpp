#include "tessel/tessel_core/tessel_core.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tessel/model_tree/data_check.h"
#include "tessel/model_tree/loop_work.h"
#include "tessel/tessel_core/memory_estimate.h"
#include "tessel/model_tree/model_tree.h"
#include "tessel/gurobi_script_backend/gurobi_script_backend.h"
#include "tessel/scipy_backend_factory/scipy_backend_factory.h"
#include "tessel/tessel_core/opl_parser.h"

namespace tessel::core {

namespace {

// Back ends whose tables the exit frees (see prepare_single_compile_process).
void keep_until_exit(std::unique_ptr<SciPyCodeGeneratorBase> generator) {
  static std::mutex mutex;
  static auto* kept = new std::vector<SciPyCodeGeneratorBase*>();
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(generator.release());
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, CodeGeneratorFn> generators;
  std::map<std::string, CodeStreamerFn> streamers;  // the back ends that can write in pieces
  bool builtin_scipy = false;  // "scipy" is still the SciPy selector's generator
  // The package's own back ends, registered by name.
  Registry() {
    generators["scipy"] = [](const Value& ast, const Value& data_dict) {
      auto generator = SciPyCodeGenerator(ast, data_dict, Value("csc"));
      std::string code = generator->generate_code();
      // Freeing a large model's tables would only delay the exit that frees them anyway; kept
      // reachable, they are no leak.
      if (is_single_compile_process()) keep_until_exit(std::move(generator));
      return code;
    };
    streamers["scipy"] = [](const Value& ast, Value data_dict, const ScriptSink& sink) {
      auto generator = SciPyCodeGenerator(ast, std::move(data_dict), Value("csc"));
      generator->write_code(sink);
      if (is_single_compile_process()) keep_until_exit(std::move(generator));
    };
    builtin_scipy = true;
    generators["gurobi"] = gurobi::generate_gurobi_code;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

CodeGeneratorFn find_generator(const std::string& solver) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.generators.find(solver);
  return it == r.generators.end() ? CodeGeneratorFn() : it->second;
}

CodeStreamerFn find_streamer(const std::string& solver) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.streamers.find(solver);
  return it == r.streamers.end() ? CodeStreamerFn() : it->second;
}

// The back end of a key, or the error of a key that has none.
CodeGeneratorFn generator_of(const std::string& solver) {
  // The key is checked first so that a wrong key never costs a parse.
  CodeGeneratorFn generator = find_generator(solver);
  if (!generator) {
    if (solver == "gurobi")
      throw RuntimeError("The Gurobi back end is not available in this build; use the SciPy back end (highs).");
    if (solver == "scipy") throw RuntimeError("The SciPy back end is not available in this build.");
    throw ValueError("Unknown solver: " + str_repr(solver) + " (expected 'scipy' or 'gurobi')");
  }
  return generator;
}

bool only_blanks(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

Value parse_model(std::string_view model_text) {
#ifdef TESSEL_HAVE_OPL_PARSER
  return OPLParser().parse_text(model_text);
#else
  (void)model_text;
  throw RuntimeError("The model parser is not available in this build.");
#endif
}

Value parse_data(std::string_view data_text, Value& lines) {
#ifdef TESSEL_HAVE_OPL_PARSER
  return OPLDataParser().parse_text(data_text, &lines);
#else
  (void)data_text;
  (void)lines;
  throw RuntimeError("The data parser is not available in this build.");
#endif
}

// Loops past the iteration limit are refused before any of their work; the built-in SciPy back
// end answers filters of the form T == K from an index. So is a model whose columns, rows and
// terms would take more memory than there is, for the compile alone or for the solve too.
void check_loop_work(const CompileResult& r, const std::string& solver, bool for_solve) {
  const std::vector<model_tree::StatementSize> sizes =
      model_tree::check_loop_work(r.ast, r.data_dict, solver == "scipy" && scipy_generator_is_builtin());
  if (solver == "scipy") check_memory(sizes, for_solve ? MemoryUse::scipy_script_solve : MemoryUse::scipy_script);
  if (solver == "gurobi") check_memory(sizes, for_solve ? MemoryUse::gurobi_solve : MemoryUse::gurobi_script);
}

}  // namespace

Value declaration_named_by(const std::string& message, const Value& ast) {
  static constexpr std::string_view kStart = "Parameter '";
  if (!message.starts_with(kStart)) return Value();
  const size_t end = message.find('\'', kStart.size());
  if (end == std::string::npos) return Value();
  return model_tree::find_declaration(ast, std::string_view(message).substr(kStart.size(), end - kStart.size()));
}

void check_data(const Value& ast, const Value& data_dict, const Value& data_lines) {
  model_tree::check_data(ast, data_dict, data_lines);
}

void register_code_generator(const std::string& solver, CodeGeneratorFn generator) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (solver == "scipy") r.builtin_scipy = false;
  r.streamers.erase(solver);  // the generator registered is the one that writes
  if (generator)
    r.generators[solver] = std::move(generator);
  else
    r.generators.erase(solver);
}

bool has_code_generator(const std::string& solver) { return static_cast<bool>(find_generator(solver)); }

bool scipy_generator_is_builtin() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.builtin_scipy;
}

CompileResult parse_model_and_data(std::string_view model_text, const std::optional<std::string>& data_text) {
  CompileResult result;
  result.ast = parse_model(model_text);
  result.data_lines = Value::dict();
  result.data_dict =
      (!data_text || only_blanks(*data_text)) ? Value::dict() : parse_data(*data_text, result.data_lines);
  if (!result.data_dict.is_dict()) result.data_dict = Value::dict();
  check_data(result.ast, result.data_dict, result.data_lines);
  check_constant_range(result.ast, result.data_dict);
  result.ast = model_tree::with_data_over_inline(result.ast, result.data_dict);
  return result;
}

CompileResult OPLCompiler::compile_model(std::string_view model_text, const std::optional<std::string>& data_text,
                                         const std::string& solver) const {
  CodeGeneratorFn generator = generator_of(solver);
  CompileResult result = parse_model_and_data(model_text, data_text);
  check_loop_work(result, solver, estimate_for_solve);
  result.code =
      at_parameter_line(result.ast, [&] { return generator(result.ast, result.data_dict); }, result.data_lines);
  if (result.code.empty()) throw RuntimeError("The " + solver + " back end generated an empty script.");
  return result;
}

CompileResult OPLCompiler::compile_model_to(std::string_view model_text, std::optional<std::string> data_text,
                                            const std::string& solver, const ScriptSink& sink) const {
  CodeGeneratorFn generator = generator_of(solver);
  CodeStreamerFn streamer = find_streamer(solver);
  CompileResult result = parse_model_and_data(model_text, data_text);
  check_loop_work(result, solver, estimate_for_solve);
  data_text.reset();  // tens of megabytes that the tables can use instead
  size_t bytes = 0;
  const ScriptSink counted = [&](std::string& piece) {
    if (piece.empty()) return;
    bytes += piece.size();
    sink(piece);
  };
  at_parameter_line(result.ast, [&] {
    if (streamer) {
      streamer(result.ast, std::exchange(result.data_dict, Value()), counted);
    } else {
      std::string code = generator(result.ast, result.data_dict);
      counted(code);
    }
  }, result.data_lines);
  if (bytes == 0) throw RuntimeError("The " + solver + " back end generated an empty script.");
  return result;
}

}  // namespace tessel::core
