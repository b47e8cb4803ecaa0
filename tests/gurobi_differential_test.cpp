// Both back ends on every end-to-end fixture: SciPy directly, Gurobi through the real gurobipy
// where the interpreter has it and the model fits its licence, else through the stand-in
// (tests/gurobipy_standin), with the same status and objective required. The stand-in's own
// strictness is checked here too, since the comparison relies on it.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"
#include "tests/gurobi_runtime.h"
#include "tests/table_fields.h"

namespace {

using tessel::testing_support::run_process;
using tessel::testing_support::source_dir;

// The one list of fixtures that a back end refuses by design, with the message the run ends
// with; every other fixture of the end-to-end and logical tables must give the same status and
// objective on both back ends. (The Gurobi logical table's "gurobi" rows are those the SciPy back
// end may refuse; they are compared wherever it solves them.)
const std::map<std::string, std::string> kGurobiRefusals = {
};
// Models only the stand-in cannot solve: the real package solves them to the table's answer.
const std::map<std::string, std::string> kStandinRefusals = {
    // An implication on an integer with no bound: the stand-in never guesses a big-M.
    {"tests/fixtures/logical/bigm_int_unbounded.mod", "variable x has no finite bound, so no big-M can be derived"},
};

struct Run : tessel::testing_support::ProcResult {
  bool real = false;  // the Gurobi run went through the real package
};

// A solve by the binary; a Gurobi solve on the real package where it can, counted under table.
Run solve(const std::string& model, const std::string& data, const char* solver, const char* table = "big-M warnings") {
  std::vector<std::string> args = {TESSEL_BINARY, "solve", source_dir() + "/" + model};
  if (data != "-") args.push_back(source_dir() + "/" + data);
  args.insert(args.end(), {"--solver", solver});
  if (std::string(solver) != "gurobi") return {run_process(args), false};
  const auto run = tessel::testing_support::run_on_gurobipy(table, args);
  return {run.result, run.real};
}

// The one limit of the stand-in: it sizes a big-M for each indicator from the columns' declared
// bounds, and refuses where there are none (the real package solves such a model).
bool standin_cannot(const Run& r) {
  return !r.real && r.code != 0 && r.err.find("no big-M can be derived") != std::string::npos;
}

using tessel::testing_support::fixture_table_rows;

// The row's field at `i`, empty where the row is short.
std::string field_at(const std::vector<std::string>& row, size_t i) { return i < row.size() ? row[i] : ""; }

struct Fixture {
  std::string model, data;
};

std::vector<Fixture> fixtures(const char* table = "tests/fixtures/e2e/cases.tsv") {
  std::vector<Fixture> out;
  for (const auto& row : fixture_table_rows(table)) out.push_back({field_at(row, 0), field_at(row, 1)});
  return out;
}

// True where the model is pinned to a refusal of the Gurobi back end, after checking that the
// run ended with it.
bool ends_with_pinned_refusal(const std::string& model, const Run& gurobi) {
  const std::string* message = nullptr;
  if (auto it = kGurobiRefusals.find(model); it != kGurobiRefusals.end()) message = &it->second;
  if (auto it = kStandinRefusals.find(model); it != kStandinRefusals.end() && !gurobi.real) message = &it->second;
  if (!message) return false;
  EXPECT_EQ(gurobi.code, 1) << gurobi.out << gurobi.err;
  EXPECT_NE(gurobi.err.find(*message), std::string::npos) << gurobi.err;
  return true;
}

// One case per fixture, so that the shards ctest runs side by side split the solves.
class BothBackEnds : public ::testing::TestWithParam<size_t> {};

TEST_P(BothBackEnds, SameStatusAndObjective) {
  const std::vector<Fixture> all = fixtures();
  if (GetParam() >= all.size()) GTEST_SKIP() << "fewer fixtures";
  const Fixture& f = all[GetParam()];
  SCOPED_TRACE(f.model);
  auto gurobi = solve(f.model, f.data, "gurobi", "end-to-end");
  if (ends_with_pinned_refusal(f.model, gurobi)) return;
  auto scipy = solve(f.model, f.data, "highs");
  ASSERT_EQ(scipy.code, 0) << scipy.err;
  ASSERT_EQ(gurobi.code, 0) << gurobi.err;
  const tessel::Value s = tessel::json::loads(scipy.out);
  const tessel::Value g = tessel::json::loads(gurobi.out);
  EXPECT_EQ(g.get("status"), s.get("status")) << gurobi.out;
  const tessel::Value so = s.get("objective_value"), go = g.get("objective_value");
  EXPECT_EQ(go.is_number(), so.is_number()) << gurobi.out;
  if (so.is_number() && go.is_number()) {
    EXPECT_NEAR(go.as_float(), so.as_float(), 1e-6 * std::max(1.0, std::abs(so.as_float())));
  }
}

INSTANTIATE_TEST_SUITE_P(E2eFixtures, BothBackEnds, ::testing::Range<size_t>(0, 24));

// Parameter data in the shapes the Gurobi data section writes as mappings, and tuple arrays.
TEST(GurobiDifferential, DataShapesAgree) {
  for (const Fixture& f : fixtures("tests/fixtures/gurobi_data/cases.tsv")) {
    SCOPED_TRACE(f.model);
    auto scipy = solve(f.model, f.data, "highs");
    auto gurobi = solve(f.model, f.data, "gurobi", "data shapes");
    ASSERT_EQ(scipy.code, 0) << scipy.err;
    ASSERT_EQ(gurobi.code, 0) << gurobi.err;
    const tessel::Value s = tessel::json::loads(scipy.out);
    const tessel::Value g = tessel::json::loads(gurobi.out);
    EXPECT_EQ(g.get("status"), tessel::Value("OPTIMAL")) << gurobi.out;
    EXPECT_EQ(g.get("status"), s.get("status"));
    EXPECT_NEAR(g.get("objective_value").as_float(), s.get("objective_value").as_float(), 1e-6);
  }
}

TEST(GurobiDifferential, FixtureTableIsCovered) {
  const std::vector<Fixture> all = fixtures();
  EXPECT_LE(all.size(), 24u) << "raise the range of E2eFixtures";
  size_t supported = 0;
  for (const auto& f : all) supported += kGurobiRefusals.count(f.model) ? 0 : 1;
  EXPECT_GE(supported, 10u);
}

// Logical models: each back end that solves a model must reach its known status and optimum;
// rows marked "both" must be solved by both. The table is tests/fixtures/gurobi_logical/cases.tsv.
struct LogicalFixture {
  std::string model, data, status, objective, solvers;
};

std::vector<LogicalFixture> logical_fixtures() {
  std::vector<LogicalFixture> out;
  for (const auto& r : fixture_table_rows("tests/fixtures/gurobi_logical/cases.tsv"))
    out.push_back({field_at(r, 0), field_at(r, 1), field_at(r, 2), field_at(r, 3), field_at(r, 4)});
  return out;
}

void expect_known_result(const std::string& out, const LogicalFixture& f) {
  const tessel::Value r = tessel::json::loads(out);
  EXPECT_EQ(r.get("status"), tessel::Value(f.status)) << out;
  if (f.objective == "-") return;
  const double expected = std::stod(f.objective);
  const tessel::Value o = r.get("objective_value");
  ASSERT_TRUE(o.is_number()) << out;
  EXPECT_NEAR(o.as_float(), expected, 1e-6 * std::max(1.0, std::abs(expected))) << out;
}

class LogicalModels : public ::testing::TestWithParam<size_t> {};

TEST_P(LogicalModels, KnownOptimum) {
  const std::vector<LogicalFixture> all = logical_fixtures();
  if (GetParam() >= all.size()) GTEST_SKIP() << "fewer fixtures";
  const LogicalFixture& f = all[GetParam()];
  SCOPED_TRACE(f.model);
  auto gurobi = solve(f.model, f.data, "gurobi", "Gurobi logical");
  if (!standin_cannot(gurobi)) {
    ASSERT_EQ(gurobi.code, 0) << gurobi.err;
    expect_known_result(gurobi.out, f);
  }
  auto scipy = solve(f.model, f.data, "highs");
  if (f.solvers == "both") {
    ASSERT_EQ(scipy.code, 0) << scipy.err;
  }
  if (scipy.code == 0) expect_known_result(scipy.out, f);
}

INSTANTIATE_TEST_SUITE_P(LogicalFixtures, LogicalModels, ::testing::Range<size_t>(0, 40));

TEST(GurobiDifferential, LogicalFixtureTableIsCovered) {
  const std::vector<LogicalFixture> all = logical_fixtures();
  EXPECT_LE(all.size(), 40u) << "raise the range of LogicalFixtures";
  EXPECT_GE(all.size(), 10u);
  for (const auto& f : all) EXPECT_TRUE(f.solvers == "both" || f.solvers == "gurobi") << f.model;
}

// The SciPy back end's logical fixtures (tests/fixtures/logical/cases.tsv): both back ends must
// reach the table's status and optimum, except where kGurobiRefusals pins a refusal.
// Columns: form, model, data, status, objective.
std::vector<LogicalFixture> scipy_logical_fixtures() {
  std::vector<LogicalFixture> out;
  for (const auto& r : fixture_table_rows("tests/fixtures/logical/cases.tsv"))
    out.push_back({field_at(r, 1), field_at(r, 2), field_at(r, 3), field_at(r, 4), "both"});
  return out;
}

class ScipyLogicalModels : public ::testing::TestWithParam<size_t> {};

TEST_P(ScipyLogicalModels, BothBackEndsAgree) {
  const std::vector<LogicalFixture> all = scipy_logical_fixtures();
  if (GetParam() >= all.size()) GTEST_SKIP() << "fewer fixtures";
  const LogicalFixture& f = all[GetParam()];
  SCOPED_TRACE(f.model);
  auto gurobi = solve(f.model, f.data, "gurobi", "SciPy logical");
  if (ends_with_pinned_refusal(f.model, gurobi)) return;
  // The SciPy back end warns on stderr when it falls back to a default big-M; stdout is the result.
  auto scipy = solve(f.model, f.data, "highs");
  ASSERT_EQ(scipy.code, 0) << scipy.err;
  ASSERT_EQ(gurobi.code, 0) << gurobi.err;
  expect_known_result(scipy.out, f);
  expect_known_result(gurobi.out, f);
}

INSTANTIATE_TEST_SUITE_P(ScipyLogicalFixtures, ScipyLogicalModels, ::testing::Range<size_t>(0, 40));

TEST(GurobiDifferential, ScipyLogicalTableIsCovered) {
  const std::vector<LogicalFixture> all = scipy_logical_fixtures();
  EXPECT_LE(all.size(), 40u) << "raise the range of ScipyLogicalFixtures";
  size_t refused = 0;
  for (const auto& f : all) refused += kGurobiRefusals.count(f.model);
  for (const auto& f : all) refused += kStandinRefusals.count(f.model);
  // Every pinned refusal names a row of the table, and most rows are solved by both.
  EXPECT_EQ(refused, kGurobiRefusals.size() + kStandinRefusals.size());
  EXPECT_GE(all.size() - refused, 20u);
}

// Models this back end once solved wrongly or failed on inside its script: each must reach its
// sound answer through the Gurobi back end, or be refused at compile time with a clear message.
class GurobiRepro : public ::testing::TestWithParam<size_t> {};

TEST_P(GurobiRepro, SoundAnswer) {
  const auto rows = fixture_table_rows("tests/fixtures/gurobi_repro/cases.tsv");
  if (GetParam() >= rows.size()) GTEST_SKIP() << "fewer fixtures";
  const auto& row = rows[GetParam()];
  const std::string model = field_at(row, 0), data = field_at(row, 1), status = field_at(row, 2),
                    expected = field_at(row, 3);
  SCOPED_TRACE(model);
  auto gurobi = solve(model, data, "gurobi", "reproducers");
  if (status == "refused") {
    EXPECT_EQ(gurobi.code, 1) << gurobi.out;
    EXPECT_NE(gurobi.err.find("Error during solve/export: Semantic Error"), std::string::npos) << gurobi.err;
    EXPECT_NE(gurobi.err.find(expected), std::string::npos) << gurobi.err;
    // Refused before any script runs: no trace of Python in the message.
    EXPECT_EQ(gurobi.err.find("Traceback"), std::string::npos) << gurobi.err;
    return;
  }
  ASSERT_EQ(gurobi.code, 0) << gurobi.err;
  expect_known_result(gurobi.out, {model, data, status, expected, "gurobi"});
}

INSTANTIATE_TEST_SUITE_P(ReproFixtures, GurobiRepro, ::testing::Range<size_t>(0, 64));

TEST(GurobiDifferential, ReproTableIsCovered) {
  const auto rows = fixture_table_rows("tests/fixtures/gurobi_repro/cases.tsv");
  EXPECT_LE(rows.size(), 64u) << "raise the range of ReproFixtures";
  EXPECT_GE(rows.size(), 20u);
}

// A big-M sized from the bounds the model and its data state is used without a word; where a side
// has no finite bound no big-M is guessed (a guess cut off solutions beyond it): the comparison is
// tied to its binary by indicators, exact on the real package. The stand-in sizes a big-M for each
// indicator from the columns' declared bounds and refuses where there are none.
TEST(GurobiDifferential, UnboundedComparisonsGuessNoBigM) {
  auto sized = solve("tests/fixtures/gurobi_repro/bigm_from_data.mod", "tests/fixtures/gurobi_repro/bigm_from_data.dat",
                     "gurobi");
  ASSERT_EQ(sized.code, 0) << sized.err;
  EXPECT_EQ(sized.err.find("Big-M"), std::string::npos) << sized.err;
  std::vector<std::vector<std::string>> rows = fixture_table_rows("tests/fixtures/unbounded_logic/cases.tsv");
  ASSERT_GE(rows.size(), 10u);
  rows.push_back({"tests/fixtures/gurobi_repro/unbounded_bigm.mod", "-", "OPTIMAL", "2"});
  for (const auto& row : rows) {
    const LogicalFixture f{field_at(row, 0), field_at(row, 1), field_at(row, 2), field_at(row, 3), "gurobi"};
    SCOPED_TRACE(f.model);
    auto gurobi = solve(f.model, f.data, "gurobi", "unbounded logic");
    EXPECT_EQ(gurobi.err.find("Big-M"), std::string::npos) << gurobi.err;
    if (standin_cannot(gurobi)) continue;
    ASSERT_EQ(gurobi.code, 0) << gurobi.err;
    expect_known_result(gurobi.out, f);
  }
}

// Keys with tuple members and names the solver does not take (outside ASCII, past 255
// characters): each model solves, on the real package where it can and on the stand-in, and the
// result keeps the model's own names.
TEST(GurobiDifferential, KeysAndNamesTheSolverDoesNotTake) {
  const auto rows = fixture_table_rows("tests/fixtures/gurobi_names/cases.tsv");
  EXPECT_GE(rows.size(), 10u);
  for (const auto& row : rows) {
    const std::string model = field_at(row, 0), data = field_at(row, 1), name = field_at(row, 3);
    SCOPED_TRACE(model);
    std::vector<std::string> args = {TESSEL_BINARY, "solve", source_dir() + "/" + model};
    if (data != "-") args.push_back(source_dir() + "/" + data);
    args.insert(args.end(), {"--solver", "gurobi"});
    std::vector<tessel::testing_support::ProcResult> runs;
    if (tessel::testing_support::real_gurobipy())
      runs.push_back(tessel::testing_support::run_on_gurobipy("keys and names", args).result);
    tessel::testing_support::ProcOptions standin;
    standin.extra_env = tessel::testing_support::gurobi_env(false);
    runs.push_back(run_process(args, standin));
    for (const auto& r : runs) {
      ASSERT_EQ(r.code, 0) << r.err;
      expect_known_result(r.out, {model, data, "OPTIMAL", field_at(row, 2), "gurobi"});
      if (name == "-") continue;
      const tessel::Value solution = tessel::json::loads(r.out).get("solution");
      const tessel::Value* value = solution.find(tessel::Value(name));
      ASSERT_NE(value, nullptr) << r.out;
      EXPECT_NEAR(value->as_float(), std::stod(field_at(row, 4)), 1e-6) << r.out;
    }
  }
}

// The result holds the model's own variables under their names, whatever the solver calls the
// auxiliaries of the lowering (unnamed ones would be C<k>, the name of a model variable here).
TEST(GurobiDifferential, TheResultHoldsTheModelsOwnVariables) {
  auto r = solve("tests/fixtures/gurobi_repro/aux_name_clash.mod", "-", "gurobi");
  ASSERT_EQ(r.code, 0) << r.err;
  const tessel::Value solution = tessel::json::loads(r.out).get("solution");
  ASSERT_TRUE(solution.is_dict()) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : solution.entries()) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"C4", "x[1]", "x[2]"})) << r.out;
  EXPECT_EQ(solution.get("C4"), tessel::Value(7.0)) << r.out;
  EXPECT_NEAR(solution.get("x[1]").as_float() + solution.get("x[2]").as_float(), 1.0, 1e-9) << r.out;
}

TEST(GurobiDifferential, WithoutGurobipyTheErrorSaysSo) {
  // A module path that holds no gurobipy: Debian's Python has none of its own.
  std::vector<std::string> args = {TESSEL_BINARY, "solve", source_dir() + "/tests/fixtures/e2e/inline_lp.mod",
                                   "--solver", "gurobi"};
  tessel::testing_support::ProcOptions opts;
  opts.extra_env = {"TESSEL_PYTHONPATH=" + source_dir() + "/tests/fixtures",
                    std::string("TESSEL_PYTHON=") + tessel::testing_support::kPython};
  auto r = run_process(args, opts);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error during solve/export: The Gurobi solver cannot run: gurobipy is not installed for "
                   "/usr/bin/python3.\n");
}

TEST(GurobiStandin, RefusesWhatAWrongScriptWouldLeanOn) {
  const char* checks = R"(
import gurobipy as gp
from gurobipy import GRB
m = gp.Model('t')
x = m.addVar(name='x', lb=0)
y = m.addVars(range(2), vtype=GRB.BINARY, name='y')
cases = {
    'strict <': lambda: m.addConstr(x < 3),
    'strict >': lambda: m.addConstr(x > 3),
    'constraint as truth value': lambda: bool(x <= 3),
    'variable as truth value': lambda: bool(x),
    'and over variables': lambda: x and y[0],
    'min of variables': lambda: min(x, y[0]),
    'product of variables': lambda: x * y[1],
    'unknown parameter': lambda: m.setParam('TimeLimit', 5),
    'unknown method': lambda: m.addGenConstrMax(x, [y[0]]),
    'unknown keyword': lambda: m.addVar(foo=1),
    'ObjVal before solve': lambda: m.ObjVal,
}
for name, fn in cases.items():
    try:
        fn()
        print('accepted:', name)
    except Exception:
        pass
assert isinstance(y, dict) and sorted(y) == [0, 1]
assert [v.VarName for v in m.getVars()] == ['x', 'y[0]', 'y[1]']
m.setObjective(x + y[0] + 2 * y[1], GRB.MAXIMIZE)
m.addConstr(x + y[0] <= 2.5, name='c')
m.optimize()
assert m.status == GRB.OPTIMAL and abs(m.ObjVal - 4.5) < 1e-9, (m.status, m.ObjVal)
print('done')
)";
  tessel::testing_support::ProcOptions opts;
  opts.extra_env = {"PYTHONPATH=" + source_dir() + "/tests/gurobipy_standin"};
  auto r = run_process({tessel::testing_support::kPython, "-c", checks}, opts);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
}

}  // namespace

namespace {

// One call at a time on the real package and on the stand-in: each must do what its column of
// tests/fixtures/gurobipy_behaviour/cases.tsv says, so that the stand-in refuses what the real
// package refuses and differs from it only where the table (and the stand-in's docstring) says.
const char* kOneCall = R"(
import sys, io, math, contextlib
import gurobipy as gp
from gurobipy import GRB
for line in sys.stdin:
    code = bytes.fromhex(line.strip()).decode('utf-8')
    ns = {'gp': gp, 'GRB': GRB, 'math': math}
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            m = gp.Model('t')
            ns.update(m=m, x=m.addVar(ub=10, name='x'), y=m.addVars(2, vtype=GRB.BINARY, name='y'))
            exec(code, ns)
            said = 'ok' + (' ' + str(ns['out']) if 'out' in ns else '')
        except Exception as e:
            said = 'error ' + type(e).__name__
    print('=>', said)
)";

std::vector<std::string> one_call_outcomes(const std::vector<std::vector<std::string>>& rows, bool real) {
  std::string input;
  for (const auto& row : rows) input += tessel::testing_support::hex(field_at(row, 1)) + "\n";
  tessel::testing_support::ProcOptions opts;
  opts.input = input;
  std::vector<std::string> args = {tessel::testing_support::scripts_python(), "-I", "-c", kOneCall};
  if (!real) {
    args = {tessel::testing_support::kPython, "-c", kOneCall};
    opts.extra_env = {"PYTHONPATH=" + tessel::testing_support::standin_folder()};
  }
  const auto r = run_process(args, opts);
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> out;
  for (const auto& line : tessel::testing_support::split_lines(r.out))
    if (line.starts_with("=> ")) out.push_back(line.substr(3));
  return out;
}

TEST(GurobiStandin, DoesWhatTheRealPackageDoes) {
  const auto rows = fixture_table_rows("tests/fixtures/gurobipy_behaviour/cases.tsv");
  ASSERT_GE(rows.size(), 20u);
  for (const bool real : {true, false}) {
    if (real && !tessel::testing_support::real_gurobipy()) continue;
    const auto said = one_call_outcomes(rows, real);
    ASSERT_EQ(said.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string expected = real || field_at(rows[i], 3) == "=" ? field_at(rows[i], 2) : field_at(rows[i], 3);
      EXPECT_EQ(said[i], expected) << (real ? "real package: " : "stand-in: ") << field_at(rows[i], 0);
    }
  }
}

}  // namespace
