// Brute force of the logical constraint forms: small random models over integer and boolean
// variables, each holding one constraint of one form, are solved through the tessel binary, and
// the status and optimum are compared with an exhaustive enumeration of the same model here.
//
// One table row per constraint form. A row marked pending names a form that this build does not
// lower yet: its one instance must be refused with a message (never solved to a wrong optimum);
// once the form lowers, the test says so and the row must be enabled.
//
// TESSEL_LOGIC_BRUTEFORCE_SEEDS sets the number of models over the enabled forms (default 240);
// the target logic_bruteforce_long runs many thousands outside the suite.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = tessel::testing_support;
using tessel::Value;

// x[1..3] integers in [lo, lo + 3], b[1..3] booleans.
struct Point {
  int x[4];
  int b[4];
};

using Predicate = std::function<bool(const Point&)>;

struct Instance {
  std::string text;  // the constraint lines of the model
  Predicate holds;
};

struct Form {
  const char* name;
  bool pending;  // not lowered by this build
  std::function<Instance(std::mt19937&, int lo)> make;
};

int pick(std::mt19937& rng, int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); }
template <class T>
const T& choose(std::mt19937& rng, const std::vector<T>& xs) {
  return xs[static_cast<size_t>(pick(rng, 0, static_cast<int>(xs.size()) - 1))];
}

bool compare(const std::string& op, double l, double r) {
  if (op == "<=") return l <= r;
  if (op == ">=") return l >= r;
  if (op == "==") return l == r;
  if (op == "<") return l < r;
  if (op == ">") return l > r;
  return l != r;
}

const std::vector<std::string> kAll = {"<=", ">=", "==", "<", ">"};
const std::vector<std::string> kInequalities = {"<=", ">=", "<", ">"};

std::string xs(int i) { return "x[" + std::to_string(i) + "]"; }
std::string bs(int i) { return "b[" + std::to_string(i) + "]"; }

// Two distinct indices of x.
std::pair<int, int> two(std::mt19937& rng) {
  int p = pick(rng, 1, 3), q = pick(rng, 1, 2);
  if (q >= p) ++q;
  return {p, q};
}

std::vector<Form> forms() {
  std::vector<Form> f;
  f.push_back({"general linear row", false, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 int a = pick(rng, -2, 2), c = pick(rng, 1, 2), k = pick(rng, 2 * lo - 1, lo + 5);
                 std::string op = choose(rng, kAll);
                 return Instance{std::to_string(a) + " * " + xs(p) + " + " + std::to_string(c) + " * " + xs(q) + " " + op + " " +
                                     std::to_string(k) + ";",
                                 [=](const Point& v) { return compare(op, a * v.x[p] + c * v.x[q], k); }};
               }});
  f.push_back({"forall of linear rows", false, [](std::mt19937& rng, int lo) {
                 int k = pick(rng, 2 * lo, 2 * lo + 5);
                 std::string op = choose(rng, kAll);
                 return Instance{"forall(i in 1..2) x[i] + x[i + 1] " + op + " " + std::to_string(k) + ";",
                                 [=](const Point& v) {
                                   return compare(op, v.x[1] + v.x[2], k) && compare(op, v.x[2] + v.x[3], k);
                                 }};
               }});
  f.push_back({"implication with a linear antecedent", false, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 std::string aop = choose(rng, kAll), cop = choose(rng, kInequalities);
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3);
                 return Instance{xs(p) + " " + aop + " " + std::to_string(k) + " => " + xs(q) + " " + cop + " " + std::to_string(m) + ";",
                                 [=](const Point& v) { return !compare(aop, v.x[p], k) || compare(cop, v.x[q], m); }};
               }});
  f.push_back({"implication between sums", false, [](std::mt19937& rng, int lo) {
                 std::string aop = choose(rng, kAll), cop = choose(rng, kInequalities);
                 int k = pick(rng, 2 * lo, 2 * lo + 6), m = pick(rng, lo - 1, lo + 4);
                 return Instance{"x[1] + x[2] " + aop + " " + std::to_string(k) + " => x[3] - x[1] " + cop + " " + std::to_string(m) + ";",
                                 [=](const Point& v) {
                                   return !compare(aop, v.x[1] + v.x[2], k) || compare(cop, v.x[3] - v.x[1], m);
                                 }};
               }});
  f.push_back({"implication with a conjunctive antecedent", false, [](std::mt19937& rng, int lo) {
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3), n = pick(rng, lo, lo + 3);
                 return Instance{"(x[1] >= " + std::to_string(k) + " && x[2] <= " + std::to_string(m) + ") => x[3] >= " +
                                     std::to_string(n) + ";",
                                 [=](const Point& v) { return !(v.x[1] >= k && v.x[2] <= m) || v.x[3] >= n; }};
               }});
  f.push_back({"implication from a boolean variable", false, [](std::mt19937& rng, int lo) {
                 int i = pick(rng, 1, 3), q = pick(rng, 1, 3), m = pick(rng, lo, lo + 3);
                 std::string cop = choose(rng, kInequalities);
                 return Instance{bs(i) + " == 1 => " + xs(q) + " " + cop + " " + std::to_string(m) + ";",
                                 [=](const Point& v) { return v.b[i] == 0 || compare(cop, v.x[q], m); }};
               }});
  f.push_back({"implication between single variables", false, [](std::mt19937& rng, int) {
                 int i = pick(rng, 1, 3);
                 auto [p, q] = two(rng);
                 if (pick(rng, 0, 1) == 0)
                   return Instance{xs(p) + " == 0 => " + xs(q) + " == 0;", [=](const Point& v) { return v.x[p] != 0 || v.x[q] == 0; }};
                 std::string op = choose(rng, std::vector<std::string>{">", ">="});
                 return Instance{xs(p) + " " + op + " 0 => " + bs(i) + " == 1;",
                                 [=](const Point& v) { return !compare(op, v.x[p], 0) || v.b[i] == 1; }};
               }});
  f.push_back({"implication compared with a literal", false, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3);
                 bool t = pick(rng, 0, 1) == 1;
                 return Instance{"(" + xs(p) + " >= " + std::to_string(k) + " => " + xs(q) + " <= " + std::to_string(m) + ") == " +
                                     (t ? "true" : "false") + ";",
                                 [=](const Point& v) { return (v.x[p] < k || v.x[q] <= m) == t; }};
               }});
  f.push_back({"boolean tree", false, [](std::mt19937& rng, int) {
                 struct Tree {
                   const char* text;
                   Predicate holds;
                 };
                 static const std::vector<Tree> trees = {
                     {"b[1] && !b[2];", [](const Point& v) { return v.b[1] == 1 && v.b[2] == 0; }},
                     {"b[1] || !b[2];", [](const Point& v) { return v.b[1] == 1 || v.b[2] == 0; }},
                     {"!(b[1] && b[2]);", [](const Point& v) { return !(v.b[1] == 1 && v.b[2] == 1); }},
                     {"(b[1] || b[2]) && !b[3];", [](const Point& v) { return (v.b[1] || v.b[2]) && v.b[3] == 0; }},
                     {"(b[1] == 1 || b[3] == 0) == false;", [](const Point& v) { return !(v.b[1] == 1 || v.b[3] == 0); }},
                     {"(b[2] && b[3]) == false;", [](const Point& v) { return !(v.b[2] == 1 && v.b[3] == 1); }},
                 };
                 const Tree& t = choose(rng, trees);
                 return Instance{t.text, t.holds};
               }});
  f.push_back({"disjunction of comparisons", false, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 std::string op1 = choose(rng, kAll), op2 = choose(rng, kAll);
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3);
                 return Instance{"(" + xs(p) + " " + op1 + " " + std::to_string(k) + ") || (" + xs(q) + " " + op2 + " " +
                                     std::to_string(m) + ");",
                                 [=](const Point& v) { return compare(op1, v.x[p], k) || compare(op2, v.x[q], m); }};
               }});
  f.push_back({"conjunction of comparisons", false, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 std::string op1 = choose(rng, kAll), op2 = choose(rng, kAll);
                 int k = pick(rng, lo, lo + 3), m = pick(rng, lo, lo + 3);
                 return Instance{"(" + xs(p) + " " + op1 + " " + std::to_string(k) + ") && (" + xs(q) + " " + op2 + " " +
                                     std::to_string(m) + ");",
                                 [=](const Point& v) { return compare(op1, v.x[p], k) && compare(op2, v.x[q], m); }};
               }});
  f.push_back({"negated comparison", false, [](std::mt19937& rng, int lo) {
                 int p = pick(rng, 1, 3), k = pick(rng, lo, lo + 3);
                 std::string op = choose(rng, kAll);
                 return Instance{"!(" + xs(p) + " " + op + " " + std::to_string(k) + ");",
                                 [=](const Point& v) { return !compare(op, v.x[p], k); }};
               }});
  f.push_back({"inequation", false, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 int i = pick(rng, 1, 3), j = pick(rng, 1, 3), k = pick(rng, lo, lo + 3);
                 switch (pick(rng, 0, 3)) {
                   case 0:
                     return Instance{xs(p) + " != " + xs(q) + ";", [=](const Point& v) { return v.x[p] != v.x[q]; }};
                   case 1:
                     return Instance{xs(p) + " != " + std::to_string(k) + ";", [=](const Point& v) { return v.x[p] != k; }};
                   case 2:
                     return Instance{xs(p) + " != " + xs(p) + ";", [](const Point&) { return false; }};
                   default:
                     return Instance{bs(i) + " != " + bs(j) + ";", [=](const Point& v) { return v.b[i] != v.b[j]; }};
                 }
               }});
  f.push_back({"count of comparisons", false, [](std::mt19937& rng, int lo) {
                 int k = pick(rng, lo, lo + 3), n = pick(rng, 0, 3);
                 std::string inner = choose(rng, kAll), op = choose(rng, std::vector<std::string>{">=", "==", "<="});
                 return Instance{"sum(i in 1..3) (x[i] " + inner + " " + std::to_string(k) + ") " + op + " " + std::to_string(n) + ";",
                                 [=](const Point& v) {
                                   int count = 0;
                                   for (int i = 1; i <= 3; ++i) count += compare(inner, v.x[i], k);
                                   return compare(op, count, n);
                                 }};
               }});
  f.push_back({"boolean equal to a count", false, [](std::mt19937& rng, int lo) {
                 int i = pick(rng, 1, 3), k = pick(rng, lo, lo + 3), n = pick(rng, 1, 3);
                 std::string inner = choose(rng, kAll), op = choose(rng, std::vector<std::string>{">=", ">"});
                 return Instance{bs(i) + " == (sum(j in 1..3) (x[j] " + inner + " " + std::to_string(k) + ") " + op + " " +
                                     std::to_string(n) + ");",
                                 [=](const Point& v) {
                                   int count = 0;
                                   for (int j = 1; j <= 3; ++j) count += compare(inner, v.x[j], k);
                                   return v.b[i] == (compare(op, count, n) ? 1 : 0);
                                 }};
               }});
  f.push_back({"weighted boolean sum", false, [](std::mt19937& rng, int lo) {
                 int k = pick(rng, lo, lo + 3), n = pick(rng, 0, 9);
                 std::string inner = choose(rng, kAll), op = choose(rng, kAll);
                 return Instance{"sum(i in 1..3) (i + 1) * (x[i] " + inner + " " + std::to_string(k) + ") " + op + " " +
                                     std::to_string(n) + ";",
                                 [=](const Point& v) {
                                   int s = 0;
                                   for (int i = 1; i <= 3; ++i) s += (i + 1) * compare(inner, v.x[i], k);
                                   return compare(op, s, n);
                                 }};
               }});
  f.push_back({"boolean equal to a comparison", false, [](std::mt19937& rng, int lo) {
                 auto [p, q] = two(rng);
                 int i = pick(rng, 1, 3), k = pick(rng, 2 * lo, 2 * lo + 6);
                 std::string op = choose(rng, kAll);
                 return Instance{bs(i) + " == (" + xs(p) + " + " + xs(q) + " " + op + " " + std::to_string(k) + ");",
                                 [=](const Point& v) { return v.b[i] == (compare(op, v.x[p] + v.x[q], k) ? 1 : 0); }};
               }});
  f.push_back({"boolean related to a comparison", false, [](std::mt19937& rng, int lo) {
                 int i = pick(rng, 1, 3), p = pick(rng, 1, 3), k = pick(rng, lo, lo + 3);
                 std::string rel = choose(rng, std::vector<std::string>{"<=", ">="}), op = choose(rng, kAll);
                 return Instance{bs(i) + " " + rel + " (" + xs(p) + " " + op + " " + std::to_string(k) + ");",
                                 [=](const Point& v) { return compare(rel, v.b[i], compare(op, v.x[p], k) ? 1 : 0); }};
               }});
  f.push_back({"boolean equal to a threshold of booleans", false, [](std::mt19937& rng, int) {
                 int n = pick(rng, 1, 2);
                 return Instance{"b[1] == (b[2] + b[3] >= " + std::to_string(n) + ");",
                                 [=](const Point& v) { return v.b[1] == (v.b[2] + v.b[3] >= n ? 1 : 0); }};
               }});
  return f;
}

struct Model {
  std::string text;
  Predicate holds;
  int lo;
  int cx[4], cb[4];
  bool maximize;
};

Model random_model(std::mt19937& rng, const Form& form) {
  Model m;
  m.lo = pick(rng, -1, 0);
  m.maximize = pick(rng, 0, 1) == 1;
  for (int i = 1; i <= 3; ++i) m.cx[i] = pick(rng, -3, 3), m.cb[i] = pick(rng, -2, 2);
  Instance inst = form.make(rng, m.lo);
  m.holds = inst.holds;
  std::ostringstream s;
  s << "dvar int x[1..3];\ndvar boolean b[1..3];\n" << (m.maximize ? "maximize " : "minimize ");
  for (int i = 1; i <= 3; ++i) s << (i > 1 ? " + " : "") << m.cx[i] << " * x[" << i << "] + " << m.cb[i] << " * b[" << i << "]";
  s << ";\nsubject to {\n  forall(i in 1..3) {\n    x[i] >= " << m.lo << ";\n    x[i] <= " << m.lo + 3 << ";\n  }\n  "
    << inst.text << "\n}\n";
  m.text = s.str();
  return m;
}

// (feasible, optimum) by enumeration.
std::pair<bool, double> enumerate(const Model& m) {
  bool any = false;
  double best = 0.0;
  Point v{};
  for (int code = 0; code < 4 * 4 * 4 * 8; ++code) {
    int c = code;
    for (int i = 1; i <= 3; ++i, c /= 4) v.x[i] = m.lo + c % 4;
    for (int i = 1; i <= 3; ++i, c /= 2) v.b[i] = c % 2;
    if (!m.holds(v)) continue;
    double obj = 0.0;
    for (int i = 1; i <= 3; ++i) obj += m.cx[i] * v.x[i] + m.cb[i] * v.b[i];
    if (!any || (m.maximize ? obj > best : obj < best)) best = obj;
    any = true;
  }
  return {any, best};
}

struct SolveRun {
  std::string form;
  Model model;
  bool pending = false;
  bool first_of_form = false;
  ts::ProcResult result;  // the script, or the refusal
  ts::ProcResult solved;  // the binary's own solve (first model of a form)
};

// Runs each script given after the output path in one interpreter; writes their records as JSON.
const char* kRunScripts =
    "import sys, json, io, contextlib\n"
    "out = []\n"
    "for path in sys.argv[2:]:\n"
    "    g = {'__name__': '__main__'}\n"
    "    with contextlib.redirect_stdout(io.StringIO()):\n"
    "        exec(compile(open(path).read(), path, 'exec'), g)\n"
    "    r = g['results_container']['scipy_output']\n"
    "    v = r.get('objective_value')\n"
    "    out.append({'status': r['status'], 'objective_value': None if v is None else float(v),\n"
    "                'solution': {k: float(x) for k, x in (r.get('solution') or {}).items()}})\n"
    "json.dump(out, open(sys.argv[1], 'w'))\n";

int total_seeds() {
  const char* env = std::getenv("TESSEL_LOGIC_BRUTEFORCE_SEEDS");
  return env && *env ? std::max(1, std::atoi(env)) : 240;
}

TEST(LogicBruteForce, SolvesAgreeWithEnumeration) {
  const std::vector<Form> table = forms();
  size_t enabled = 0;
  for (const Form& f : table) enabled += !f.pending;
  ASSERT_GT(enabled, 0u);
  const int per_form = std::max(1, total_seeds() / static_cast<int>(enabled));

  std::vector<SolveRun> runs;
  std::mt19937 rng(20261217);
  for (const Form& f : table) {
    for (int s = 0; s < (f.pending ? 1 : per_form); ++s)
      runs.push_back({f.name, random_model(rng, f), f.pending, s == 0 && !f.pending, {}, {}});
  }

  const fs::path dir = fs::path(::testing::TempDir()) / ("tessel_logic_bruteforce_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The binary writes every model's script; one Python process then runs them all (a Python
  // start per model would cost the suite minutes). The first model of each enabled form is also
  // solved by the binary itself, whose record must agree.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < runs.size();) {
        const fs::path mod = dir / ("m" + std::to_string(k) + ".mod");
        ts::write_file(mod, runs[k].model.text);
        runs[k].result = ts::run_process({TESSEL_BINARY, "solve", mod.string(), "--out", "py"});
        if (runs[k].first_of_form) runs[k].solved = ts::run_process({TESSEL_BINARY, "solve", mod.string()});
      }
    });
  for (auto& t : workers) t.join();

  std::vector<std::string> args = {ts::kPython, "-c", kRunScripts, (dir / "records.json").string()};
  for (size_t k = 0; k < runs.size(); ++k) {
    if (runs[k].pending || runs[k].result.code != 0) continue;
    const fs::path py = dir / ("m" + std::to_string(k) + ".py");
    ts::write_file(py, runs[k].result.out);
    args.push_back(py.string());
  }
  const ts::ProcResult py = ts::run_process(args);
  ASSERT_EQ(py.code, 0) << py.err;
  const Value records = tessel::json::loads(ts::read_file(dir / "records.json"));

  int checked = 0;
  size_t record = 0;
  for (const SolveRun& r : runs) {
    SCOPED_TRACE(r.form + "\n" + r.model.text);
    if (r.pending) {
      // Not lowered here: refused with a message, never a wrong model.
      EXPECT_EQ(r.result.code, 1) << "the form lowers now: enable its row";
      EXPECT_NE(r.result.err.find("Unsupported constraint form"), std::string::npos) << r.result.err;
      continue;
    }
    ASSERT_EQ(r.result.code, 0) << r.result.err;
    const Value rec = records[static_cast<int64_t>(record++)];
    const auto [feasible, best] = enumerate(r.model);
    ASSERT_EQ(rec.get("status").str(), feasible ? "OPTIMAL" : "INFEASIBLE") << rec.repr();
    if (feasible) {
      EXPECT_NEAR(rec.get("objective_value").as_float(), best, 1e-6) << rec.repr();
      // The reported solution meets the constraint.
      const Value sol = rec.get("solution");
      Point v{};
      for (int i = 1; i <= 3; ++i) {
        v.x[i] = static_cast<int>(std::lround(sol.get("x_" + std::to_string(i)).as_float()));
        v.b[i] = static_cast<int>(std::lround(sol.get("b_" + std::to_string(i)).as_float()));
      }
      EXPECT_TRUE(r.model.holds(v)) << rec.repr();
    }
    if (r.first_of_form) {
      ASSERT_EQ(r.solved.code, 0) << r.solved.err;
      const Value direct = tessel::json::loads(r.solved.out);
      EXPECT_EQ(direct.get("status"), rec.get("status")) << r.solved.out;
      if (feasible) {
        EXPECT_NEAR(direct.get("objective_value").as_float(), best, 1e-6) << r.solved.out;
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, static_cast<int>(enabled) * per_form);
  fs::remove_all(dir);
}

}  // namespace
