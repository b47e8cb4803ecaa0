#include "tessel/_tessel_tool_server/_tessel_tool_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tessel/model_tree/call_stop.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/testing/test_support.h"

namespace tessel::tessel_tool_server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::error_of;
using testing_support::read_fixture;
using testing_support::write_file;

const std::string kSmallModel = read_fixture("tests/fixtures/mcp/small.mod");

// A private folder for the test, set as $TMPDIR so that the temporary folders land in it.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tessel_tool_server_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    old_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(root_), {})); }
  fs::path root_;
  std::optional<std::string> old_tmpdir_;
};

// A stopped call (cancelled, or its client gone) ends inside the loops of a compile that would run
// 10^10 times, on the script writer's path and on the solve's, and leaves no folder behind.
TEST_F(TempRoot, AStoppedCallEndsInsideTheLoopsOfItsCompile) {
  const std::string nested =
      "dvar float+ x;\nmaximize x;\nsubject to { x <= sum(i in 1..100000) sum(j in 1..100000 : j <= 1) 1; }\n";
  const std::string forall_of_sum =
      "dvar float+ x[1..100000];\nmaximize sum(i in 1..100000) x[i];\n"
      "subject to { forall(i in 1..100000) x[i] <= sum(j in 1..100000 : j <= 1) 1; }\n";
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"export, nested sums", [&] { export_py_strings_tool(nested, std::nullopt); }},
      {"export, sum in a forall", [&] { export_py_strings_tool(forall_of_sum, std::nullopt); }},
      {"solve, nested sums", [&] { solve_strings_tool(nested, std::nullopt); }},
      {"solve, sum in a forall", [&] { solve_strings_tool(forall_of_sum, std::nullopt); }},
  };
  for (const auto& [name, fn] : calls) {
    SCOPED_TRACE(name);
    const std::atomic<bool> stopped{true};
    const CallStopScope scope(&stopped);
    bool ended = false;
    try {
      fn();
    } catch (const CallStopped&) {
      ended = true;
    } catch (const SemanticError&) {
      ended = true;  // refused before any loop ran: also done at once
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(entries(), 0u);
  }
}

TEST(SolverNames, CompileAndSolveKeys) {
  struct Case {
    std::optional<std::string> name;
    std::string compile_key, solve_key;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "scipy", "scipy"},    {"", "scipy", "scipy"},          {" HiGhS ", "scipy", "scipy"},
      {"SciPy", "scipy", "scipy"},         {"GUROBI ", "gurobi", "gurobi"}, {"  ", "", "scipy"},
      {" My-Solver ", "my-solver", "scipy"}, {"\u00a0CPLEX\u2003", "cplex", "scipy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(_normalize_solver(c.name), c.compile_key) << c.name.value_or("<none>");
    EXPECT_EQ(_solve_backend(c.name), c.solve_key) << c.name.value_or("<none>");
  }
}

TEST(Paths, PurePathText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a//b/./c/", "a/b/c"}, {"", "."}, {".", "."}, {"./a", "a"}, {"../a/..", "../a/.."},
      {"/", "/"}, {"//a/b", "//a/b"}, {"///a", "/a"}, {"/x//y", "/x/y"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(pure_path_text(in), out) << in;
}

TEST_F(TempRoot, InputFilesMustBeRegularAndWithinTheLimit) {
  const std::string fifo = (root_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (root_ / "big.mod").string();
  write_file(big, "");
  fs::resize_file(big, kMaxInputFileBytes + 1);
  EXPECT_EQ(error_of([&] { check_input_file(fifo); }), "Not a regular file: '" + fifo + "'");
  EXPECT_EQ(error_of([] { check_input_file("/dev/zero"); }), "Not a regular file: '/dev/zero'");
  EXPECT_EQ(error_of([&] { check_input_file(root_.string()); }), "[Errno 21] Is a directory: '" + root_.string() + "'");
  EXPECT_EQ(error_of([&] { check_input_file(big); }),
            "File too large: '" + big + "' holds 67108865 bytes, the limit is 67108864");
  EXPECT_EQ(error_of([] { export_py_files_tool("/no/such.mod", "/no/such.dat"); }),
            "[Errno 2] No such file or directory: '/no/such.mod'");
  EXPECT_EQ(error_of([&] { solve_files_tool(fifo, std::nullopt); }), "Not a regular file: '" + fifo + "'");
  EXPECT_EQ(error_of([] { export_py_files_tool("", std::nullopt); }), "[Errno 21] Is a directory: '.'");
  // The kernel's made-up files (an environment with its keys) and a path that a NUL would cut.
  write_file(root_ / "ok.mod", kSmallModel);
  for (const std::string bad : {"/proc/self/environ", "/proc/self/status", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    EXPECT_EQ(error_of([&] { solve_files_tool(bad, std::nullopt); }), "Not a regular file: '" + bad + "'");
    EXPECT_EQ(error_of([&] { export_py_files_tool((root_ / "ok.mod").string(), bad); }), "Not a regular file: '" + bad + "'");
  }
  const std::string cut = (root_ / "ok.mod").string() + std::string("\0.txt", 5);
  EXPECT_EQ(error_of([&] { solve_files_tool(cut, std::nullopt); }), "embedded null byte");
  EXPECT_EQ(error_of([&] { export_py_files_tool((root_ / "ok.mod").string(), cut); }), "embedded null byte");
}

TEST_F(TempRoot, ExportGivesTheCompilersWholeScript) {
  const std::string expected = core::OPLCompiler().compile_model(kSmallModel, std::nullopt, "scipy").code;
  EXPECT_EQ(export_py_strings_tool(kSmallModel, std::nullopt), expected);
  EXPECT_EQ(export_py_strings_tool(kSmallModel, std::nullopt, " HIGHS "), expected);
  // CR LF line ends read as LF; an empty data path means no data.
  std::string crlf;
  for (char ch : kSmallModel) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  write_file(root_ / "m.mod", crlf);
  EXPECT_EQ(export_py_files_tool((root_ / "m.mod").string(), ""), expected);
  EXPECT_NE(expected.find("results_container['scipy_output']"), std::string::npos);
  // A lone CR ends a line in raw text as it does in a file: one text, one answer.
  const std::string lone_cr = "dvar float+ x;\rmaximize x;\nsubject to {\n  x <= 5; // no limit\r  x <= 1;\n}\n";
  std::string lf = lone_cr;
  std::replace(lf.begin(), lf.end(), '\r', '\n');
  EXPECT_EQ(export_py_strings_tool(lone_cr, std::nullopt), export_py_strings_tool(lf, std::nullopt));
  write_file(root_ / "cr.mod", lone_cr);
  EXPECT_EQ(solve_strings_tool(lone_cr, std::nullopt).at("objective_value"), Value(1.0));
  EXPECT_EQ(solve_files_tool((root_ / "cr.mod").string(), std::nullopt).at("objective_value"), Value(1.0));
  EXPECT_EQ(error_of([] { export_py_strings_tool("dvar float x;\rminimize x;\rsubject to { x >= \"a\rb\"; }", std::nullopt); }),
            error_of([] { export_py_strings_tool("dvar float x;\nminimize x;\nsubject to { x >= \"a\nb\"; }", std::nullopt); }));
  // Names outside the table reach the compiler trimmed and in lower case.
  EXPECT_EQ(error_of([] { export_py_strings_tool(kSmallModel, std::nullopt, " CPLEX"); }),
            error_of([] { core::OPLCompiler().compile_model(kSmallModel, std::nullopt, "cplex"); }));
  EXPECT_NE(error_of([] { export_py_strings_tool("dvar float x; minimize x subject", std::nullopt); }), "<no error>");
}

TEST_F(TempRoot, StringSolveUsesAPrivateFolderThatIsRemoved) {
  const Value r = solve_strings_tool(kSmallModel, std::nullopt);
  EXPECT_EQ(r.at("status"), Value("OPTIMAL"));
  EXPECT_EQ(r.at("objective_value"), Value(11.0));
  const Value d = solve_strings_tool(read_fixture("tests/fixtures/mcp/with_data.mod"), std::string("n = 4;\n"), "Scipy");
  EXPECT_EQ(d.at("objective_value"), Value(4.0));
  // A failing solve removes its folder too.
  EXPECT_NE(error_of([] { solve_strings_tool("dvar float x; minimize x subject", std::nullopt); }), "<no error>");
  {
    // Debian's Python has no gurobipy, so the script's run fails.
    testing_support::ScopedEnv python("TESSEL_PYTHON", testing_support::kPython);
    EXPECT_NE(error_of([] { solve_strings_tool(kSmallModel, std::nullopt, "gurobi"); }), "<no error>");
  }
  EXPECT_EQ(entries(), 0u);
  const std::string dir = make_temp_dir("tessel_mcp_");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::path(dir).filename().string().rfind("tessel_mcp_", 0), 0u);
}

TEST(Grammar, ReadFromThePackageFolderAtEachCall) {
  const std::string g = read_tessel_grammar_tool();
  EXPECT_EQ(g, testing_support::read_fixture("tessel/grammars/Tessel grammar.md"));
  EXPECT_EQ(error_of([] { read_tessel_grammar_from("/nonexistent"); }),
            "[Errno 2] No such file or directory: '/nonexistent/grammars/Tessel grammar.md'");
}

// ---- the binary, driven over pipes

std::map<std::string, json> session(const std::vector<std::string>& lines, size_t answers,
                                    std::string* raw = nullptr) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  testing_support::ProcOptions opts;
  opts.input = input;
  const auto r = testing_support::run_session({TESSEL_MCP_BINARY}, opts, answers);
  EXPECT_EQ(r.code, 0) << r.err;
  if (raw) *raw = r.out;
  std::map<std::string, json> by_id;
  for (const auto& line : testing_support::split_lines(r.out)) {
    const json j = json::parse(line);  // every line is one JSON-RPC message
    EXPECT_EQ(j.at("jsonrpc"), "2.0");
    EXPECT_TRUE(j.contains("result") != j.contains("error")) << line;
    by_id[j.at("id").dump()] = j;
  }
  return by_id;
}

std::string call(int id, const std::string& tool, const json& args) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
      .dump();
}

TEST(TesselMcpBinary, AWholeSession) {
  const std::string model_path = testing_support::source_dir() + "/tests/fixtures/mcp/with_data.mod";
  const std::string data_path = testing_support::source_dir() + "/tests/fixtures/mcp/with_data.dat";
  auto r = session({
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      call(3, "read_tessel_grammar_tool", json::object()),
      call(4, "solve_files_tool", {{"model_path", model_path}, {"data_path", data_path}}),
      call(5, "export_py_files_tool", {{"model_path", model_path}, {"data_path", data_path}, {"solver", "highs"}}),
      call(6, "solve_strings_tool", {{"model_text", kSmallModel}}),
      call(7, "export_py_strings_tool", {{"model_text", kSmallModel}, {"data_text", nullptr}}),
      call(8, "solve_strings_tool", {{"model_text", kSmallModel}, {"solver", nullptr}}),
      call(9, "export_py_strings_tool", {{"model_text", "dvar float x; minimize x subject to { x >= ; }"}}),
      "{\"jsonrpc\":\"2.0\",\"id\":10,",
      R"({"jsonrpc":"2.0","id":11,"method":"prompts/list"})",
      R"({"jsonrpc":"2.0","id":12,"method":"ping"})",
  }, 12);
  ASSERT_EQ(r.size(), 12u);  // the broken line is answered with id null
  EXPECT_EQ(r["1"]["result"]["serverInfo"]["name"], "Tessel MCP");
  EXPECT_EQ(r["1"]["result"]["protocolVersion"], "2025-06-18");

  const json expected = json::parse(read_fixture("tests/fixtures/mcp/tessel_mcp_tools.json"));
  const json tools = r["2"]["result"]["tools"];
  ASSERT_EQ(tools.size(), expected.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], expected[i]["name"]);
    EXPECT_EQ(tools[i]["description"], expected[i]["description"]) << tools[i]["name"];
  }
  EXPECT_EQ(tools[0]["inputSchema"].dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(tools[3]["inputSchema"].dump(),
            R"({"type":"object","properties":{"model_text":{"type":"string"},"data_text":{"anyOf":[{"type":"string"},)"
            R"({"type":"null"}],"default":null},"solver":{"type":"string","default":"highs"}},"required":["model_text"]})");

  EXPECT_EQ(r["3"]["result"]["content"][0]["text"], read_fixture("tessel/grammars/Tessel grammar.md"));
  EXPECT_EQ(r["4"]["result"]["structuredContent"]["objective_value"], 3.0);
  EXPECT_EQ(r["5"]["result"]["content"][0]["text"],
            export_py_strings_tool(read_fixture("tests/fixtures/mcp/with_data.mod"), read_fixture("tests/fixtures/mcp/with_data.dat")));
  EXPECT_EQ(r["6"]["result"]["structuredContent"]["status"], "OPTIMAL");
  EXPECT_EQ(r["7"]["result"]["isError"], false);
  EXPECT_EQ(r["8"]["result"]["isError"], true);
  EXPECT_EQ(r["8"]["result"]["content"][0]["text"],
            "Error executing tool solve_strings_tool: solve_strings_tool(): argument 'solver' must be str, not NoneType");
  EXPECT_EQ(r["9"]["result"]["isError"], true);
  EXPECT_EQ(r["null"]["error"]["code"], -32700);
  EXPECT_EQ(r["11"]["error"]["code"], -32601);
  EXPECT_EQ(r["12"]["result"], json::object());
}

}  // namespace
}  // namespace tessel::tessel_tool_server
