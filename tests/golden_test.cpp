// The whole script of every pinned model, byte for byte, and the linear-program table that the
// fast solve path reads, checked against the lines of that same script.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tessel/pylog/pylog.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/testing/test_support.h"

namespace {

namespace ts = tessel::testing_support;
using tessel::Value;

// One pinned model. The paths of model and data start at the source root, with "-" for no data,
// while golden is a file name inside the golden fixture directory.
struct Case {
  std::string model, data, golden;
};

std::vector<Case> load_cases() {
  std::istringstream in(ts::read_fixture("tests/fixtures/golden/cases.tsv"));
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines that start with "#" are not cases.
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    Case c;
    std::getline(ss, c.model, '\t');
    std::getline(ss, c.data, '\t');
    std::getline(ss, c.golden, '\t');
    cases.push_back(c);
  }
  return cases;
}

std::string first_difference(const std::string& want, const std::string& got) {
  auto a = ts::split_lines(want), b = ts::split_lines(got);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::string x = i < a.size() ? a[i] : "<end>", y = i < b.size() ? b[i] : "<end>";
    if (x != y) return "line " + std::to_string(i + 1) + ":\n  pinned: " + x.substr(0, 300) + "\n  now:    " + y.substr(0, 300);
  }
  // Reached only when the split lines are all equal, so the difference must lie in what splitting
  // drops.
  return "same lines, different line ends";
}

// The solve driver's lines between its two markers, and the script without them (the markers
// stay): the pinned scripts hold the rest; the block is checked against the driver file itself.
constexpr const char* kBegin = "# ---- solve driver: begin ----\n";
constexpr const char* kEnd = "# ---- solve driver: end ----\n";

// Returns the script with the block cut out, then the block: A, begin, B, end, C gives "A, begin,
// end, C" and "B". If a marker is missing or they are out of order, the whole script comes back
// with an empty block, and the comparison with the pinned text shows the difference.
std::pair<std::string, std::string> split_driver_block(const std::string& script) {
  const size_t b = script.find(kBegin), e = script.find(kEnd);
  if (b == std::string::npos || e == std::string::npos || e < b) return {script, ""};
  const size_t inner = b + std::string(kBegin).size();
  return {script.substr(0, inner) + script.substr(e), script.substr(inner, e - inner)};
}

// Runs the command for the script only. A failed run is recorded with EXPECT, because ASSERT
// cannot be used in a function that returns a value; the caller then goes on with whatever was
// printed.
std::string script_of(const Case& c) {
  std::vector<std::string> args = {TESSEL_BINARY, "solve", ts::source_dir() + "/" + c.model};
  if (c.data != "-") args.push_back(ts::source_dir() + "/" + c.data);
  args.insert(args.end(), {"--out", "py"});
  auto r = ts::run_process(args);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

TEST(GoldenScripts, EveryPinnedModelPrintsItsScriptByteForByte) {
  auto cases = load_cases();
  ASSERT_GE(cases.size(), 15u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string got = split_driver_block(script_of(c)).first;
    const std::string want = ts::read_fixture("tests/fixtures/golden/" + c.golden);
    // Stops on an empty pinned text, which would say nothing about the script.
    ASSERT_FALSE(want.empty());
    // The texts are compared inside EXPECT_TRUE, so a failure prints the first differing line and
    // not two whole scripts.
    EXPECT_TRUE(got == want) << first_difference(want, got);
  }
}

// The sections of the driver file, read at test time: "# [section NAME]" to the next one.
std::string driver_section(const std::string& driver, const std::string& name) {
  const std::string head = "# [section " + name + "]\n";
  const size_t at = driver.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  const size_t to = driver.find("\n# [section ", from);
  // The search string starts with the newline before the next header, so the + 1 keeps that
  // newline in the body. The last section runs to the end of the file.
  std::string body = driver.substr(from, to == std::string::npos ? std::string::npos : to + 1 - from);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  // Trailing newlines are gone by now, so a caller that joins sections must add its own
  // separators.
  return body;
}

// A MIP's script carries the common, MIP, walls and linprog sections verbatim; an LP's no MIP
// section; the fast runner's own HiGHS section never reaches a script.
TEST(GoldenScripts, TheDriverBlockIsTheDriverFilesSections) {
  const std::string driver = ts::read_fixture("tessel/solve_driver/solve_driver.py");
  // If the header format changed, sections would come back empty, and the expected text would be
  // built from nothing.
  ASSERT_FALSE(driver_section(driver, "common").empty());
  struct Want {
    std::string model, data;
    bool mip, walls;
  };
  // The three models cover a MIP without the walls section, an LP with neither section, and a MIP
  // with both.
  const Want wants[] = {{"examples/knapsack.mod", "examples/knapsack.dat", true, false},
                        {"examples/transport.mod", "examples/transport.dat", false, false},
                        {"tests/fixtures/solver/unbounded_probe_solve_error.mod",
                         "tests/fixtures/solver/unbounded_probe_solve_error.dat", true, true}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.model);
    // The order is part of the expectation: common, then mip and walls where wanted, then linprog,
    // with "\n\n" after each, the last one included.
    std::string want = driver_section(driver, "common") + "\n\n";
    if (w.mip) want += driver_section(driver, "mip") + "\n\n";
    if (w.walls) want += driver_section(driver, "walls") + "\n\n";
    want += driver_section(driver, "linprog") + "\n\n";
    const std::string block = split_driver_block(script_of({w.model, w.data, ""})).second;
    EXPECT_TRUE(block == want) << first_difference(want, block);
    EXPECT_EQ(block.find("def fixed_answer("), w.mip ? block.find("def fixed_answer(") : std::string::npos);
    EXPECT_EQ(block.find("def highs_attempt_maker("), std::string::npos);
  }
}

// The value of the script line "<name> = <literal>" of numbers, read as JSON (None and float('inf')
// spelled for it).
Value script_value(const std::string& script, const std::string& name) {
  for (const std::string& line : ts::split_lines(script)) {
    // Tests for a prefix at column 0, so an indented assignment or a longer name that ends the
    // same way does not match. The first matching line is used.
    if (line.rfind(name + " = ", 0) != 0) continue;
    std::string text = line.substr(name.size() + 3);
    auto replace_all = [&](const std::string& from, const std::string& to) {
      // The position moves past the inserted text, so a replacement is not searched again.
      for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size()) text.replace(p, from.size(), to);
    };
    replace_all("float('-inf')", "-Infinity");
    replace_all("float('inf')", "Infinity");
    replace_all("None", "null");
    return tessel::json::loads(text);
  }
  // Fails the test but still returns an empty value, so the caller's own comparisons go on.
  ADD_FAILURE() << "no line " << name;
  return Value();
}

// Doubles are compared exactly, without tolerance: a number printed in the script has to read back
// as the very double in the table. The sizes are checked first, since the loop indexes both lists.
void expect_numbers(const Value& listed, const std::vector<double>& got, const std::string& what) {
  ASSERT_EQ(listed.size(), got.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(listed[i].as_float(), got[i]) << what << "[" << i << "]";
}

// Turns the table's integer lists into doubles, so that one comparison serves all lists.
template <class T>
std::vector<double> as_doubles(const std::vector<T>& xs) {
  return std::vector<double>(xs.begin(), xs.end());
}

// The table that the fast path reads against the script's own lines.
void expect_table_holds(const std::string& model, const std::optional<std::string>& data) {
  // The table is built from the syntax tree and data of the same compilation that produced the
  // script, so a difference can only come from the two ways of writing the model out.
  auto compiled = tessel::core::OPLCompiler().compile_model(model, data);
  const auto lp = tessel::scipy::build_linear_program(compiled.ast, compiled.data_dict);
  const std::string& s = compiled.code;
  // A script without this call has no linear program to compare; the table must then have no
  // columns, and the remaining checks, which look for its lines, are left out.
  if (s.find(" res = script_solve(") == std::string::npos) {
    EXPECT_EQ(lp.n_cols(), 0u);
    return;
  }
  std::string names = "\nvar_names = [";
  // Names are compared as Python literals in one line, so quoting and order count as well.
  for (size_t i = 0; i < lp.var_names.size(); ++i) names += (i ? ", " : "") + tessel::str_repr(lp.var_names[i]);
  EXPECT_NE(s.find(names + "]\n"), std::string::npos);
  expect_numbers(script_value(s, "c"), lp.c, "c");
  EXPECT_EQ(script_value(s, "objective_offset").as_float(), lp.objective_offset);
  EXPECT_EQ(lp.maximize, s.find("\nsense = 'maximize'\n") != std::string::npos);
  const Value bounds = script_value(s, "bounds");
  ASSERT_EQ(bounds.size(), lp.n_cols());
  for (size_t i = 0; i < bounds.size(); ++i) {
    // The script writes None for a missing bound where the table holds an infinity, so None is
    // mapped before comparing.
    EXPECT_EQ(bounds[i][0].is_none() ? -INFINITY : bounds[i][0].as_float(), lp.lower[i]);
    EXPECT_EQ(bounds[i][1].is_none() ? INFINITY : bounds[i][1].as_float(), lp.upper[i]);
  }
  expect_numbers(script_value(s, "integrality"), as_doubles(lp.integrality), "integrality");
  // A MIP's script carries the driver's MIP section and records the gap.
  EXPECT_EQ(lp.pass_integrality, s.find("\ndef fixed_answer(") != std::string::npos);
  EXPECT_EQ(lp.pass_integrality, s.find("stats['mip_gap'] = res.mip_gap") != std::string::npos);
  // Both kinds of rows have the same shape: parallel lists of row, column and coefficient, and one
  // right-hand side per row. The kind completes the names, so "ub" reads A_ub_rows, A_ub_cols,
  // A_ub_data and b_ub.
  for (const auto& [kind, rows] : {std::pair{std::string("ub"), &lp.ub}, std::pair{std::string("eq"), &lp.eq}}) {
    expect_numbers(script_value(s, "A_" + kind + "_rows"), as_doubles(rows->rows), kind + " rows");
    expect_numbers(script_value(s, "A_" + kind + "_cols"), as_doubles(rows->cols), kind + " cols");
    expect_numbers(script_value(s, "A_" + kind + "_data"), rows->data, kind + " data");
    expect_numbers(script_value(s, "b_" + kind), rows->rhs, "b_" + kind);
  }
}

TEST(LinearProgramTable, HoldsWhatTheScriptPrints) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.model);
    std::optional<std::string> data;
    if (c.data != "-") data = ts::read_fixture(c.data);
    expect_table_holds(ts::read_fixture(c.model), data);
  }
}

// Lists long enough to be written in many pieces, on several threads where there are cores: every
// item once, in order, whether the script is returned whole or streamed into a file.
TEST(LinearProgramTable, LongListsPrintWholeAcrossPieces) {
  // The kinds scatter three sorts of row over the index range, so lists for both inequalities and
  // equations grow long. The link rows stop at n-3 because they use x[i+3].
  const std::string model =
      "int n = ...; range I = 1..n; int w[I] = ...; int kind[I] = ...;\n"
      "dvar int+ x[I]; dvar boolean y[I]; dvar float+ z[I];\n"
      "maximize sum(i in I) (w[i] * x[i] - y[i] - 0.5 * z[i]);\n"
      "subject to {\n"
      "  forall(i in I) cap: x[i] <= 10 * y[i];\n"
      "  forall(i in 1..n-3: kind[i] == 1) link: x[i] + x[i+1] + 2 * x[i+3] + z[i] <= w[i] + 5;\n"
      "  forall(i in I: kind[i] == 2) low: x[i] + z[i] >= 0.25;\n"
      "  forall(i in I: kind[i] == 3) fix: x[i] + z[i] == 3;\n"
      "}\n";
  const int n = 60000;
  std::string data = "n = " + std::to_string(n) + ";\nw = [";
  // A fixed pattern in place of random data: w starts 2, 4, 6 and stays within 0 to 12, and kind
  // below starts 4, 3, 2 and stays within 0 to 4, where 0 and 4 select none of the filtered rows.
  // The largest product, 60000 * 7919 = 475140000, still fits an int.
  for (int i = 1; i <= n; ++i) data += (i > 1 ? ", " : "") + std::to_string((i * 7919) % 13);
  data += "];\nkind = [";
  for (int i = 1; i <= n; ++i) data += (i > 1 ? ", " : "") + std::to_string((i * 7919) % 5);
  data += "];\n";
  expect_table_holds(model, data);

  const auto dir = std::filesystem::temp_directory_path() / ("tessel_pieces_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ts::write_file(dir / "m.mod", model);
  ts::write_file(dir / "m.dat", data);
  auto r = ts::run_process({TESSEL_BINARY, "solve", (dir / "m.mod").string(), (dir / "m.dat").string(), "--out", "py",
                            "--out-file", (dir / "m.py").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  // Read before the directory is removed in the next step.
  const std::string streamed = ts::read_file(dir / "m.py");
  std::filesystem::remove_all(dir);
  const std::string whole = tessel::core::OPLCompiler().compile_model(model, data).code;
  // Holds the script above 4194304 bytes, so that a later, smaller model cannot quietly turn this
  // into a test of short lists.
  EXPECT_GT(whole.size(), size_t{4} << 20);
  EXPECT_TRUE(streamed == whole) << first_difference(whole, streamed);
}

TEST(LinearProgramTable, RaisesWhatTheScriptWriterRaises) {
  // An objective with an undeclared name, a parameter without its data, a name declared twice, and
  // an implication between plain variables.
  const char* models[] = {
      "dvar float+ x; minimize y; subject to { x >= 1; }",
      "int n = ...; dvar float+ x[1..n]; minimize sum(i in 1..n) x[i];",
      "dvar float+ x; dvar float+ x; minimize x;",
      "dvar float+ x; minimize x; subject to { x => x; }",
  };
  for (const char* m : models) {
    SCOPED_TRACE(m);
    const std::string script_error =
        ts::error_of([&] { tessel::core::OPLCompiler().compile_model(m, std::nullopt); });
    // If a model compiled after all, both sides could read "<no error>" and the comparison below
    // would prove nothing.
    ASSERT_NE(script_error, "<no error>");
    std::string table_error;
    try {
      // Parsing stays outside error_of, because its result is needed by the two steps that follow;
      // its own error is caught separately below.
      const Value ast = tessel::core::OPLParser().parse_text(m);
      table_error = ts::error_of([&] {
        tessel::core::check_data(ast, Value::dict());  // compile_model checks the data first
        tessel::scipy::build_linear_program(ast, Value::dict());
      });
    } catch (const tessel::PyError& e) {
      table_error = e.str();  // the parser refused it, for both paths alike
    }
    EXPECT_EQ(table_error, script_error);
  }
}

// The typed binding of references (dvar blocks, parameter lists by position) answers exactly what
// the general resolution answers, and neither depends on the log level: the general path runs
// alone with the typed binding off, and traces at DEBUG there.
TEST(TypedBinding, SameScriptOrErrorAsTheGeneralResolution) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : load_cases()) pairs.emplace_back(c.model, c.data);
  std::istringstream in(ts::read_fixture("tests/fixtures/binding/cases.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    // These rows have two fields, so all that follows the first tab is the data path, with "-" for
    // none.
    pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  ASSERT_GE(pairs.size(), 19u);
  // Turns a failure into text, so a model that must be refused is compared just like one that
  // compiles, and the logger and the switch are still put back after it.
  auto compile = [](const std::string& model, const std::optional<std::string>& data) {
    std::string out;
    const std::string err = ts::error_of([&] { out = tessel::core::OPLCompiler().compile_model(model, data).code; });
    return err == "<no error>" ? out : "error: " + err;
  };
  // This logger is shared by the whole process, so its level, propagation and handlers are saved
  // for each model and put back afterwards.
  auto& log = tessel::scipy::module_logger();
  for (const auto& [model_path, data_path] : pairs) {
    SCOPED_TRACE(model_path);
    const std::string model = ts::read_fixture(model_path);
    std::optional<std::string> data;
    if (data_path != "-") data = ts::read_fixture(data_path);
    // The first of three runs: typed binding at the level found, typed binding at DEBUG, then
    // general resolution at DEBUG. The second separates an effect of logging from an effect of
    // binding.
    const std::string typed = compile(model, data);
    auto trace = std::make_shared<tessel::logging::ListHandler>();
    const int level = log.level;
    const bool propagate = log.propagate;
    // A copy of the list, so removing handlers in the next loop does not disturb the iteration.
    const auto own = log.handlers();  // the trace goes to the test only
    for (const auto& h : own) log.removeHandler(h);
    log.setLevel(tessel::logging::DEBUG);
    log.propagate = false;
    log.addHandler(trace);
    const std::string typed_traced = compile(model, data);
    tessel::scipy::set_typed_binding(false);
    const std::string general = compile(model, data);
    // The switch outlives the compiler object, so it has to be on again before the next model's
    // first run.
    tessel::scipy::set_typed_binding(true);
    log.removeHandler(trace);
    for (const auto& h : own) log.addHandler(h);
    log.propagate = propagate;
    log.setLevel(level);
    // Shows that DEBUG output was really produced; with an empty trace the two later runs would
    // say nothing about the log level.
    EXPECT_FALSE(trace->lines.empty());
    EXPECT_TRUE(typed == general) << first_difference(general, typed);
    EXPECT_TRUE(typed_traced == typed) << first_difference(typed, typed_traced);
  }
}

}  // namespace
