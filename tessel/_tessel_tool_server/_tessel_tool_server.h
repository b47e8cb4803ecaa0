// The compile/solve MCP server "Tessel MCP": the grammar, solving and exporting models from files
// or texts. An example client entry: {"Tessel MCP": {"type": "stdio", "command": "tessel-mcp"}}.
#ifndef TESSEL_TESSEL_TOOL_SERVER_TESSEL_TOOL_SERVER_H
#define TESSEL_TESSEL_TOOL_SERVER_TESSEL_TOOL_SERVER_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/mcp/mcp.h"
#include "tessel/pyvalue/pyvalue.h"

namespace tessel::tessel_tool_server {

inline constexpr const char* DEFAULT_SOLVER = "highs";
inline constexpr const char* DEFAULT_PROVIDER = "openai";
inline constexpr const char* DEFAULT_MODEL = "gpt-5";
// The generation method table: (label, strategy module key).
const std::vector<std::pair<std::string, std::string>>& METHODS();

// Files that the tools read must be regular files of at most this size.
inline constexpr std::uintmax_t kMaxInputFileBytes = 64u << 20;
// Raises OSError unless path names a readable regular file within the size limit.
void check_input_file(const std::string& path);

// The text of a path as Python's pathlib writes it: repeated separators and "." parts dropped,
// "" becomes "."; ".." stays and nothing is resolved.
std::string pure_path_text(const std::string& path);

// A new private directory (mode 0700) named prefix + six random characters under the system
// temporary folder ($TMPDIR, $TEMP or $TMP, else /tmp), as tempfile.mkdtemp makes it.
std::string make_temp_dir(const std::string& prefix);

// The whole file as UTF-8 text with universal newlines (checked as check_input_file does).
std::string _read_text(const std::string& path);
// Solver name to compile key: "scipy" for none, "", "highs" and "scipy"; "gurobi"; any other name
// trimmed and in lower case.
std::string _normalize_solver(const std::optional<std::string>& solver);
// Solver name to solve key: "gurobi" or "scipy".
std::string _solve_backend(const std::optional<std::string>& solver);
// The whole generated script of a new compiler's compile_model.
std::string _compile_to_python(const std::string& model_text, const std::optional<std::string>& data_text,
                               const std::string& solver = DEFAULT_SOLVER);
Value solve_from_files(const std::string& model_path, const std::optional<std::string>& data_path,
                       const std::string& solver = DEFAULT_SOLVER);
// Solves from model.mod (and data.dat when data_text is given) in a private temporary directory
// that is removed afterwards.
Value solve_from_strings(const std::string& model_text, const std::optional<std::string>& data_text,
                         const std::string& solver = DEFAULT_SOLVER);
std::string export_py_from_files(const std::string& model_path, const std::optional<std::string>& data_path,
                                 const std::string& solver = DEFAULT_SOLVER);
std::string export_py_from_strings(const std::string& model_text, const std::optional<std::string>& data_text,
                                   const std::string& solver = DEFAULT_SOLVER);

// The package's resource folder: <prefix>/share/tessel beside an installed executable, else the
// source tree's tessel folder.
std::filesystem::path package_dir();
// "grammars/Tessel grammar.md" of that folder, read anew at each call.
std::string read_tessel_grammar();
std::string read_tessel_grammar_from(const std::filesystem::path& package);

// The tools.
std::string read_tessel_grammar_tool();
Value solve_files_tool(const std::string& model_path, const std::optional<std::string>& data_path,
                       const std::string& solver = DEFAULT_SOLVER);
std::string export_py_files_tool(const std::string& model_path, const std::optional<std::string>& data_path,
                                 const std::string& solver = DEFAULT_SOLVER);
Value solve_strings_tool(const std::string& model_text, const std::optional<std::string>& data_text,
                         const std::string& solver = DEFAULT_SOLVER);
std::string export_py_strings_tool(const std::string& model_text, const std::optional<std::string>& data_text,
                                   const std::string& solver = DEFAULT_SOLVER);

// The server object "Tessel MCP" with its five tools, built on first use.
const mcp::FastMCP& server();

}  // namespace tessel::tessel_tool_server

#endif
