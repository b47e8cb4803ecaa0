// The compile/solve tool server: its operations and its tool table.
#include "tessel/_tessel_tool_server/_tessel_tool_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tessel/pylog/pylog.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_package/tessel_package.h"

namespace tessel::tessel_tool_server {

namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>>& METHODS() { return genai::methods(); }

namespace {

logging::Logger& log() { return logging::getLogger("tessel._tessel_tool_server"); }

[[noreturn]] void raise_os_error(int err, const std::string& path) {
  throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + str_repr(path));
}

}  // namespace

void check_input_file(const std::string& path) {
  core::check_input_path(path);
  // O_NONBLOCK: a FIFO must not hang the server while we look at it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) raise_os_error(errno, path);
  struct stat st{};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) raise_os_error(err, path);
  if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + str_repr(path));
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxInputFileBytes)
    throw OSError("File too large: " + str_repr(path) + " holds " + std::to_string(st.st_size) +
                  " bytes, the limit is " + std::to_string(kMaxInputFileBytes));
}

std::string pure_path_text(const std::string& path) {
  std::string root;
  if (path.rfind("//", 0) == 0 && path.rfind("///", 0) != 0) root = "//";
  else if (!path.empty() && path[0] == '/') root = "/";
  std::string out = root;
  bool first = true;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!first) out += '/';
      out += part;
      first = false;
    }
    i = j + 1;
  }
  return out.empty() ? "." : out;
}

namespace {

// Where Python's tempfile makes its folders.
std::string temp_base() {
  for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0' && fs::is_directory(v)) return v;
  }
  return "/tmp";
}

}  // namespace

std::string make_temp_dir(const std::string& prefix) {
  std::string templ = (fs::path(temp_base()) / (prefix + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) raise_os_error(errno, templ);
  return templ;
}

std::string _read_text(const std::string& path) {
  check_input_file(path);
  return core::read_text(path);
}

std::string _normalize_solver(const std::optional<std::string>& solver) {
  if (!solver || solver->empty()) return "scipy";
  const std::string normalized = mcp::py_lower(mcp::py_strip(*solver));
  if (normalized == "highs" || normalized == "scipy") return "scipy";
  if (normalized == "gurobi") return "gurobi";
  return normalized;
}

std::string _solve_backend(const std::optional<std::string>& solver) {
  return _normalize_solver(solver) == "gurobi" ? "gurobi" : "scipy";
}

std::string _compile_to_python(const std::string& model_text, const std::optional<std::string>& data_text,
                               const std::string& solver) {
  const core::OPLCompiler compiler;
  return compiler.compile_model(model_text, data_text, _normalize_solver(solver)).code;
}

Value solve_from_files(const std::string& model_path, const std::optional<std::string>& data_path,
                       const std::string& solver) {
  const std::string model = pure_path_text(model_path);
  std::optional<std::string> data;
  if (data_path && !data_path->empty()) data = pure_path_text(*data_path);
  check_input_file(model);
  if (data) check_input_file(*data);
  Value result = tessel::solve(model, data, _solve_backend(solver));
  if (!result.is_dict() && !result.is_none())
    throw TypeError("Expected dict result from solve(), got " + result.type_name());
  return result;
}

Value solve_from_strings(const std::string& model_text, const std::optional<std::string>& data_text,
                         const std::string& solver) {
  // Marked and locked: the texts of a server that was killed meanwhile are removed by a later start.
  const core::PrivateDir dir(core::PrivateDir::kTextPrefix, temp_base());
  const std::string model_file = (fs::path(dir.path()) / "model.mod").string();
  core::write_text(model_file, model_text);
  std::optional<std::string> data_file;
  if (data_text) {
    data_file = (fs::path(dir.path()) / "data.dat").string();
    core::write_text(*data_file, *data_text);
  }
  return solve_from_files(model_file, data_file, solver);
}

std::string export_py_from_files(const std::string& model_path, const std::optional<std::string>& data_path,
                                 const std::string& solver) {
  const std::string model_text = _read_text(pure_path_text(model_path));
  std::optional<std::string> data_text;
  if (data_path && !data_path->empty()) data_text = _read_text(pure_path_text(*data_path));
  return _compile_to_python(model_text, data_text, solver);
}

std::string export_py_from_strings(const std::string& model_text, const std::optional<std::string>& data_text,
                                   const std::string& solver) {
  return _compile_to_python(model_text, data_text, solver);
}

fs::path package_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path installed = exe.parent_path().parent_path() / "share" / "tessel";
    if (fs::is_directory(installed, ec)) return installed;
  }
  return fs::path(TESSEL_PACKAGE_SOURCE_DIR);
}

std::string read_tessel_grammar_from(const fs::path& package) {
  return core::read_text((package / "grammars" / "Tessel grammar.md").string());
}

std::string read_tessel_grammar() { return read_tessel_grammar_from(package_dir()); }

std::string read_tessel_grammar_tool() { return read_tessel_grammar(); }

Value solve_files_tool(const std::string& model_path, const std::optional<std::string>& data_path,
                       const std::string& solver) {
  return solve_from_files(model_path, data_path, solver);
}

std::string export_py_files_tool(const std::string& model_path, const std::optional<std::string>& data_path,
                                 const std::string& solver) {
  return export_py_from_files(model_path, data_path, solver);
}

Value solve_strings_tool(const std::string& model_text, const std::optional<std::string>& data_text,
                         const std::string& solver) {
  return solve_from_strings(model_text, data_text, solver);
}

std::string export_py_strings_tool(const std::string& model_text, const std::optional<std::string>& data_text,
                                   const std::string& solver) {
  return export_py_from_strings(model_text, data_text, solver);
}

namespace {

const char* const kGrammarToolDoc = "MCP tool returning the Tessel grammar as a string.";

const char* const kSolveFilesToolDoc =
    "Solve an optimization model from `.mod` and optional `.dat` files.\n"
    "\n"
    "    Args:\n"
    "        model_path: Path to the OPL model file.\n"
    "        data_path: Optional path to the OPL data file.\n"
    "        solver: Solver name or alias. Supported values currently map to SciPy/HiGHS\n"
    "            or Gurobi depending on configuration.\n"
    "\n"
    "    Returns:\n"
    "        A dictionary containing solver outputs (status, objective value, variable\n"
    "        assignments, and any solver metadata) as produced by :func:`solve`.\n"
    "    ";

const char* const kExportPyFilesToolDoc =
    "Compile an OPL model (and optional data) to Python source.\n"
    "\n"
    "    This tool reads the given `.mod` and optional `.dat` file paths,\n"
    "    compiles them to Python using the internal compiler, and returns the\n"
    "    generated Python code as a string. It does not write the generated\n"
    "    code to disk (the caller may do so).\n"
    "\n"
    "    Args:\n"
    "        model_path: Filesystem path to an OPL model file (.mod).\n"
    "        data_path: Optional path to an OPL data file (.dat).\n"
    "        solver: Solver name or alias influencing backend codegen.\n"
    "\n"
    "    Returns:\n"
    "        A string containing the compiled Python source.\n"
    "\n"
    "    Raises:\n"
    "        Exceptions from the compiler (syntax/semantic errors) or I/O\n"
    "        errors reading the input files are propagated.\n"
    "    ";

const char* const kSolveStringsToolDoc =
    "Solve an OPL model and optional data provided as strings.\n"
    "\n"
    "    Args:\n"
    "        model_text: OPL model source code as a string.\n"
    "        data_text: Optional OPL data file contents as a string.\n"
    "        solver: Solver name or alias. This maps to the internal solver\n"
    "            backends (for example, ``highs`` -> SciPy/HiGHS or ``gurobi``).\n"
    "\n"
    "    Returns:\n"
    "        A dictionary containing solver outputs (status, objective value,\n"
    "        variable assignments, and any solver metadata) as produced by\n"
    "        :func:`solve`.\n"
    "    ";

const char* const kExportPyStringsToolDoc =
    "Compile OPL model and optional data provided as strings to Python.\n"
    "\n"
    "    Useful for programmatic use where model/data are held in memory. The\n"
    "    function returns the compiled Python source as a string.\n"
    "\n"
    "    Args:\n"
    "        model_text: OPL model source as a string.\n"
    "        data_text: Optional OPL data contents as a string.\n"
    "        solver: Solver name or alias affecting code generation.\n"
    "\n"
    "    Returns:\n"
    "        A string with the compiled Python source.\n"
    "\n"
    "    Raises:\n"
    "        Compilation errors or other exceptions raised by the internal\n"
    "        compiler are propagated to the caller.\n"
    "    ";

// model (text), data (text or none), solver (text, "highs").
std::vector<mcp::Param> three_params(const std::string& model, const std::string& data) {
  return {{model, mcp::ParamKind::Text, std::nullopt},
          {data, mcp::ParamKind::OptionalText, Value()},
          {"solver", mcp::ParamKind::Text, Value(DEFAULT_SOLVER)}};
}

mcp::FastMCP build_server() {
  mcp::FastMCP s("Tessel MCP", tessel::__version__);
  using mcp::ResultKind;
  s.tool({"read_tessel_grammar_tool", kGrammarToolDoc, {}, ResultKind::Text,
          [](const std::vector<Value>&) { return Value(read_tessel_grammar_tool()); }});
  s.tool({"solve_files_tool", kSolveFilesToolDoc, three_params("model_path", "data_path"), ResultKind::Mapping,
          [](const std::vector<Value>& a) { return solve_files_tool(a[0].as_str(), mcp::optional_text(a[1]), a[2].as_str()); }});
  s.tool({"export_py_files_tool", kExportPyFilesToolDoc, three_params("model_path", "data_path"), ResultKind::Text,
          [](const std::vector<Value>& a) {
            return Value(export_py_files_tool(a[0].as_str(), mcp::optional_text(a[1]), a[2].as_str()));
          }});
  s.tool({"solve_strings_tool", kSolveStringsToolDoc, three_params("model_text", "data_text"), ResultKind::Mapping,
          [](const std::vector<Value>& a) {
            return solve_strings_tool(a[0].as_str(), mcp::optional_text(a[1]), a[2].as_str());
          }});
  s.tool({"export_py_strings_tool", kExportPyStringsToolDoc, three_params("model_text", "data_text"),
          ResultKind::Text, [](const std::vector<Value>& a) {
            return Value(export_py_strings_tool(a[0].as_str(), mcp::optional_text(a[1]), a[2].as_str()));
          }});
  return s;
}

}  // namespace

const mcp::FastMCP& server() {
  static const mcp::FastMCP s = build_server();
  return s;
}

}  // namespace tessel::tessel_tool_server
