/*
 * Drives the command's main function in-process with an argument vector and string streams, then
 * checks the exit code, both outputs and the files left in a fresh working directory. Solving,
 * compiling, the workbench and the clock are replaced through Bindings passed to each run. The
 * generative functions are replaced through a package installed for the whole process by
 * set_generative_package, so the fixture resets it after each test. The Binary tests at the end
 * start the built program instead, and need TESSEL_BINARY_DIR and, for the JSON comparison,
 * TESSEL_SOURCE_DIR in the environment.
 */
#include "tessel/tessel_command/tessel_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tessel/genai/genai.h"
#include "tessel/tessel_core/tessel_core.h"
#include "tessel/testing/test_support.h"

namespace fs = std::filesystem;
using tessel::Value;
using namespace tessel::command;

namespace {

struct Outcome {
  int code;
  std::string out, err;
};

// With no bindings given, main gets an empty Bindings, so a test that leaves them out sees the
// command with no workbench, solver or clock replaced.
Outcome run(const std::vector<std::string>& args, const Bindings& b = {}) {
  std::ostringstream out, err;
  int code = tessel::command::main(args, out, err, b);
  return {code, out.str(), err.str()};
}

using tessel::testing_support::read_file;
using tessel::testing_support::write_file;

// Each test works in its own fresh directory.
class CommandTest : public ::testing::Test {
 protected:
  // The directory name joins the test name and the process id, so tests running in parallel
  // processes do not share files. Clearing it first removes what an earlier process with the same
  // id may have left. The old working directory has to be read before the change, because TearDown
  // returns to it.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::path(testing::TempDir()) /
           ("tessel_cmd_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it; later tests would otherwise start from a working
    // directory that no longer exists, and current_path would fail in their SetUp.
    fs::current_path(old_);
    fs::remove_all(dir_);
    // A fake package holds pointers to a FakeGenai on the stack of the test body, which is gone by
    // now, so it must not stay installed for the next test.
    tessel::genai::set_generative_package(nullptr);
  }
  fs::path old_, dir_;
};

// What the fake solver was last asked to do. The strings are overwritten by each call while count
// adds up, so a count of 0 proves that the command stopped before solving.
struct SolveCall {
  std::string model;
  std::optional<std::string> data;
  std::string solver;
  int count = 0;
};

// Builds bindings whose solve records its arguments and returns a fixed result. The call is
// captured by reference, so it has to outlive the bindings; the result is copied into the
// function.
Bindings solving(SolveCall& call, Value result) {
  Bindings b;
  b.solve = [&call, result](const std::string& m, const std::optional<std::string>& d, const std::string& s) {
    call.model = m;
    call.data = d;
    call.solver = s;
    ++call.count;
    return result;
  };
  return b;
}

// A record made to be awkward to print: the keys are not in sorted order, and the values cover
// number formats, escapes, nulls and values that JSON has no form for. kSampleJson is the text it
// must give.
Value sample_record() {
  // The numbers check Python's float format: 1e16 prints as 1e+16, -0.0 keeps its sign and 2.0
  // keeps its fraction. As text a_10 sorts before a_2, since '1' comes before '2'.
  Value solution = Value::dict({{"y", 1e-05}, {"x", 2.0}, {"a_10", 1e16}, {"a_2", -0.0}});
  Value stats = Value::dict({{"time", 0.5},
                             {"nit", 2},
                             {"message", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
                             {"crossover_nit", Value()},
                             {"gap", NAN},
                             {"flag", true},
                             {"inf", -INFINITY}});
  return Value::dict({{"status", "OPTIMAL"}, {"objective_value", 280.0}, {"solution", solution}, {"stats", stats}});
}

// Python's json.dumps(sample_record(), indent=2, sort_keys=True, default=str), with null for the values that
// are no finite number (strict JSON).
const char* kSampleJson =
    "{\n  \"objective_value\": 280.0,\n  \"solution\": {\n    \"a_10\": 1e+16,\n    \"a_2\": -0.0,\n    \"x\": 2.0,\n"
    "    \"y\": 1e-05\n  },\n  \"stats\": {\n    \"crossover_nit\": null,\n    \"flag\": true,\n    \"gap\": null,\n"
    "    \"inf\": null,\n    \"message\": \"caf\\u00e9 \\ud83d\\ude00\",\n    \"nit\": 2,\n    \"time\": 0.5\n"
    "  },\n  \"status\": \"OPTIMAL\"\n}";

// Its loop returns at once, so the command can finish. The counter lives in the test because the
// window is handed over in a unique_ptr and can be gone when the test looks.
struct FakeWindow : WorkbenchWindow {
  int* loops;
  explicit FakeWindow(int* l) : loops(l) {}
  void mainloop() override { ++*loops; }
};

}  // namespace

// No sub-command behaves like ide without --debug: the first two runs both pass false to the
// factory and each enters the main loop once, as the third does with true.
TEST_F(CommandTest, WorkbenchBranches) {
  std::vector<bool> debugs;
  int loops = 0;
  Bindings b;
  b.DEVOZO = [&](bool debug) {
    debugs.push_back(debug);
    return std::make_unique<FakeWindow>(&loops);
  };
  EXPECT_EQ(run({}, b).code, 0);
  EXPECT_EQ(run({"ide"}, b).code, 0);
  EXPECT_EQ(run({"ide", "--debug"}, b).code, 0);
  EXPECT_EQ(debugs, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(loops, 3);

  // Without a workbench in the build, and when building it fails: one line, non-zero, no abort.
  Outcome none = run({});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Error: The Tessel workbench is not available in this build.\n");
  EXPECT_EQ(run({"ide", "--debug"}).code, 1);
  // The factory throws instead of returning a window; main has to turn the exception into its
  // error line, not let it reach the caller.
  b.DEVOZO = [](bool) -> std::unique_ptr<WorkbenchWindow> { throw tessel::RuntimeError("no display"); };
  Outcome broken = run({"ide"}, b);
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err, "Error: no display\n");
}

// Each argument list is wrong in one way: an option before its sub-command, a missing argument, a
// value outside the choices, or a number that does not parse. All must end with status 2 and the
// usage text on the error stream, before any binding is called. Note that list-models takes google
// as a provider while insight refuses gemini.
TEST_F(CommandTest, ParseErrorsRunNoBranch) {
  SolveCall call;
  Bindings b = solving(call, Value::dict());
  const std::vector<std::vector<std::string>> cases = {
      {"--debug", "ide"},
      {"solve"},
      {"solve", "m.mod", "--solver", "cplex"},
      {"solve", "m.mod", "--out", "xml"},
      {"genai", "generate", "p", "--data-file", "d"},
      {"genai", "generate", "p", "--model-file", "m", "--data-file", "d", "--iterations", "x"},
      {"genai", "list-models", "azure"},
      {"genai", "insight", "p", "--provider", "gemini"},
      {"bogus"},
  };
  for (const auto& args : cases) {
    Outcome r = run(args, b);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("usage: tessel")) << r.err;
    EXPECT_NE(r.err.find(": error: "), std::string::npos);
  }
  EXPECT_EQ(call.count, 0);
  // Help is no error: it goes to standard output with status 0, and comes before the check for the
  // missing model argument.
  Outcome help = run({"solve", "-h"}, b);
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: tessel solve [-h]"));
  EXPECT_EQ(help.err, "");
}

// The parser accepts genai alone, so the failure comes later than a parse error: still status 2,
// but with one line and no usage text.
TEST_F(CommandTest, GenaiWithoutSubcommandIsUnknown) {
  Outcome r = run({"genai"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Unknown command\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(CommandTest, SolveChecksPathsBeforeSolving) {
  SolveCall call;
  Bindings b = solving(call, Value::dict());
  // Both files are missing and just the model is reported, so the model is checked first. The
  // message shows the tidied path: ./none//m.mod becomes none/m.mod.
  Outcome both = run({"solve", "./none//m.mod", "none.dat"}, b);
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err, "Error: model file not found: none/m.mod\n");
  // With the model in place the check moves on to the data file. An empty model is enough, since
  // the solver is a fake and must not be reached.
  write_file("m.mod", "");
  Outcome data = run({"solve", "m.mod", "./d.dat/"}, b);
  EXPECT_EQ(data.code, 2);
  EXPECT_EQ(data.err, "Error: data file not found: d.dat\n");
  // A link that points to itself cannot be resolved. It gets its own message, as the name does
  // exist in the directory and "not found" would mislead.
  fs::create_symlink("loop.mod", "loop.mod");
  Outcome loop = run({"solve", "loop.mod"}, b);
  EXPECT_EQ(loop.code, 2);
  EXPECT_EQ(loop.err, "Error: model file is a symbolic-link loop: loop.mod\n");
  // A path that would not print as itself is quoted, so that the message stays one line.
  const std::pair<std::vector<std::string>, std::string> odd[] = {
      {{"solve", "nl\nmissing.mod"}, "Error: model file not found: 'nl\\nmissing.mod'\n"},
      {{"solve", "m.mod", "tab\t.dat"}, "Error: data file not found: 'tab\\t.dat'\n"},
      {{"solve", "it's.mod"}, "Error: model file not found: it's.mod\n"},
  };
  for (const auto& [args, err] : odd) {
    Outcome r = run(args, b);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(call.count, 0);
}

// The output never replaces an input of the same command, however the path is spelt.
TEST_F(CommandTest, SolveRefusesAnOutFileThatIsAnInput) {
  write_file("m.mod", "model text");
  write_file("d.dat", "data text");
  // The link has another name but leads to the data file, so comparing the path texts alone would
  // miss it; writing through it would overwrite d.dat.
  fs::create_symlink("d.dat", "d_link");
  SolveCall call;
  // A solver that would succeed: if the check were missing, the sample record would replace an
  // input and the read-backs below would show it.
  Bindings b = solving(call, sample_record());
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"solve", "m.mod", "d.dat", "--out-file", "m.mod"}, "Error: --out-file m.mod is the model file of this command"},
      {{"solve", "m.mod", "d.dat", "--out-file", "./d.dat"}, "Error: --out-file d.dat is the data file of this command"},
      {{"solve", "m.mod", "d.dat", "--out", "py", "--out-file", "d_link"},
       "Error: --out-file d_link is the data file of this command"},
  };
  for (const auto& [args, message] : cases) {
    Outcome r = run(args, b);
    EXPECT_EQ(r.code, 2) << message;
    EXPECT_EQ(r.err, message + "; nothing was written\n");
    EXPECT_EQ(read_file("m.mod"), "model text");
    EXPECT_EQ(read_file("d.dat"), "data text");
  }
  // The link must also survive as a link, not be replaced by a regular file of the same name.
  EXPECT_TRUE(fs::is_symlink("d_link"));
  EXPECT_EQ(call.count, 0);
}

// The generative commands refuse the same before any request: ask's files are the user's own,
// and generate's are written first and would be replaced by the statistics.
TEST_F(CommandTest, GenaiRefusesAnOutFileThatIsAModelOrDataFile) {
  write_file("m.mod", "model text");
  write_file("d.dat", "data text");
  // The ask cases name files that exist. The generate cases name files that do not exist yet, one
  // in a missing directory and one given as an absolute path, so the match cannot depend on
  // finding the file on disk.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"genai", "ask", "q", "--model-file", "m.mod", "--data-file", "d.dat", "--out-file", "./m.mod"},
       "Error: --out-file m.mod is the model file of this command"},
      {{"genai", "ask", "q", "--model-file", "m.mod", "--data-file", "d.dat", "--out-file", "d.dat"},
       "Error: --out-file d.dat is the data file of this command"},
      {{"genai", "generate", "p", "--model-file", "new/g.mod", "--data-file", "g.dat", "--out-file", "./new//g.mod"},
       "Error: --out-file new/g.mod is the model file of this command"},
      {{"genai", "generate", "p", "--model-file", "g.mod", "--data-file", "g.dat", "--out-file", fs::absolute("g.dat").string()},
       "Error: --out-file " + fs::absolute("g.dat").string() + " is the data file of this command"},
  };
  for (const auto& [args, message] : cases) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 2) << message;
    EXPECT_EQ(r.err, message + "; nothing was written\n");
    EXPECT_EQ(read_file("m.mod"), "model text");
    EXPECT_EQ(read_file("d.dat"), "data text");
  }
  // The refusal comes before generate creates the directory or writes either file.
  EXPECT_FALSE(fs::exists("new"));
  EXPECT_FALSE(fs::exists("g.dat"));
}

// A stream that takes no more text (a full disk, a closed stdout) is a failure, never exit 0.
TEST_F(CommandTest, AFailedWriteToStandardOutputIsAnError) {
  write_file("m.mod", "");
  SolveCall call;
  Bindings b = solving(call, sample_record());
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"solve", "m.mod"}, "Error during solve/export: Cannot write to standard output"},
      {{"genai", "list-methods"}, "Error: Cannot write to standard output"},
  };
  for (const auto& [args, message] : cases) {
    // A stream without a buffer is in a failed state from the start, so whatever is written to it
    // is lost. The command has to look at the stream's state after writing to notice.
    std::ostream broken(nullptr);
    std::ostringstream err;
    EXPECT_EQ(tessel::command::main(args, broken, err, b), 1) << message;
    EXPECT_EQ(err.str(), message + "\n");
  }
}

// Credentials are kept from the child process; solve output is never altered to hide them.
TEST_F(CommandTest, SolveOutputIsNeverMasked) {
  ::setenv("GEMINI_API_KEY", "a", 1);
  ::setenv("OPENAI_API_KEY", "2.0", 1);
  write_file("m.mod", "");
  SolveCall call;
  Bindings b = solving(call, sample_record());
  Outcome r = run({"solve", "m.mod"}, b);
  Outcome f = run({"solve", "m.mod", "--out-file", "o.json"}, b);
  // The same holds for the solver's error text, which quotes the name a.
  Bindings failing;
  failing.solve = [](const std::string&, const std::optional<std::string>&, const std::string&) -> Value {
    throw tessel::SemanticError("Undeclared name 'a'", Value(2));
  };
  Outcome e = run({"solve", "m.mod"}, failing);
  ::unsetenv("GEMINI_API_KEY");
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(r.out, std::string(kSampleJson) + "\n");
  // The file holds the bare JSON; the final newline is added on standard output alone.
  EXPECT_EQ(read_file("o.json"), kSampleJson);
  EXPECT_TRUE(e.err.starts_with("Error during solve/export: Semantic Error (Line 2): Undeclared name 'a'")) << e.err;
}

TEST_F(CommandTest, SolvePrintsPythonJson) {
  fs::create_directories("models");
  write_file("models/m.mod", "");
  write_file("d.dat", "");
  SolveCall call;
  Bindings b = solving(call, sample_record());
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> data;
    std::string solver;
  };
  // Covers the defaults and the empty arguments. An empty data argument counts as no data file, an
  // empty --out-file still prints to standard output, no --solver means scipy, and highs is passed
  // on as scipy too.
  const Case cases[] = {
      {{"solve", "./models//m.mod", "d.dat"}, "d.dat", "scipy"},
      {{"solve", "models/m.mod", "", "--solver", "highs"}, std::nullopt, "scipy"},
      {{"solve", "models/m.mod", "--solver", "gurobi", "--out-file", ""}, std::nullopt, "gurobi"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args, b);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kSampleJson) + "\n");
    EXPECT_EQ(r.err, "");
    // The solver gets the tidied path, so ./models//m.mod and models/m.mod reach it as the same
    // text.
    EXPECT_EQ(call.model, "models/m.mod");
    EXPECT_EQ(call.data, c.data);
    EXPECT_EQ(call.solver, c.solver);
  }
  // Number keys sort as numbers.
  Bindings nums = solving(call, Value::dict({{10, "a"}, {2, "b"}}));
  EXPECT_EQ(run({"solve", "models/m.mod"}, nums).out, "{\n  \"2\": \"b\",\n  \"10\": \"a\"\n}\n");
  // Strict JSON: a value that is no finite number is null.
  Bindings odd = solving(call, Value::dict({{"objective_value", Value(HUGE_VAL)},
                                            {"solution", Value::dict({{"x", Value(-HUGE_VAL)}, {"y", Value(NAN)}})}}));
  EXPECT_EQ(run({"solve", "models/m.mod"}, odd).out,
            "{\n  \"objective_value\": null,\n  \"solution\": {\n    \"x\": null,\n    \"y\": null\n  }\n}\n");
}

TEST_F(CommandTest, SolveOutFileAndFailures) {
  write_file("m.mod", "");
  SolveCall call;
  Bindings ok = solving(call, sample_record());
  // This run leaves a good out.json behind, which the failing runs below must not touch.
  Outcome w = run({"solve", "m.mod", "--out-file", "./out.json"}, ok);
  EXPECT_EQ(w.code, 0);
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(read_file("out.json"), kSampleJson);

  struct Case {
    const char* name;
    std::function<Value()> fail;
    std::string line;
  };
  // The first two fail inside solve. With mixed keys solve succeeds and the failure comes while
  // the keys are sorted for printing, so the JSON has to be complete before the output file is
  // replaced.
  const Case cases[] = {
      {"semantic", [] () -> Value { throw tessel::SemanticError("Undeclared name 'q'", Value(3)); },
       "Error during solve/export: Semantic Error (Line 3): Undeclared name 'q'"},
      {"runtime", [] () -> Value { throw tessel::RuntimeError("The generated script failed: boom"); },
       "Error during solve/export: The generated script failed: boom"},
      {"mixed keys", [] { return Value::dict({{"a", 1}, {1, 2}}); },
       "Error during solve/export: '<' not supported between instances of"},
  };
  for (const Case& c : cases) {
    Bindings b;
    b.solve = [&](const std::string&, const std::optional<std::string>&, const std::string&) { return c.fail(); };
    Outcome r = run({"solve", "m.mod", "--out-file", "out.json"}, b);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with(c.line)) << c.name << ": " << r.err;
    // One newline means the whole failure is one line, whatever text follows the prefix checked
    // above.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file("out.json"), kSampleJson) << c.name << ": the old output file must stay";
  }
  // A missing directory for the output is not created; the command reports the failed open in
  // Python's wording.
  Outcome nodir = run({"solve", "m.mod", "--out-file", "nodir/x.json"}, ok);
  EXPECT_EQ(nodir.code, 1);
  EXPECT_EQ(nodir.err, "Error during solve/export: [Errno 2] No such file or directory: 'nodir/x.json'\n");
}

TEST_F(CommandTest, ExportPy) {
  // The Windows line ends are there to check the reading: the compiler must get the text with
  // plain \n, as Python's text mode would give it.
  write_file("m.mod", "dvar float x;\r\nminimize x;\r\n");
  write_file("d.dat", "n = 1;\n");
  std::string seen_model, seen_solver;
  std::optional<std::string> seen_data;
  Bindings b;
  // The binding takes the texts of the model and the data, not their paths, unlike solve. Only
  // this one is set, since an export compiles the model without solving it.
  b.compile_model = [&](const std::string& m, const std::optional<std::string>& d, const std::string& s) {
    seen_model = m;
    seen_data = d;
    seen_solver = s;
    return tessel::core::CompileResult{Value::dict(), "x = 1\nresults_container['scipy_output'] = {}", Value::dict()};
  };
  Outcome r = run({"solve", "m.mod", "--out", "py"}, b);
  EXPECT_EQ(r.code, 0) << r.err;
  // On standard output the script gains a final newline; the file written further down holds it
  // exactly as compiled.
  EXPECT_EQ(r.out, "x = 1\nresults_container['scipy_output'] = {}\n");
  EXPECT_EQ(seen_model, "dvar float x;\nminimize x;\n");
  EXPECT_FALSE(seen_data.has_value());
  EXPECT_EQ(seen_solver, "scipy");

  Outcome f = run({"solve", "m.mod", "d.dat", "--out", "py", "--solver", "gurobi", "--out-file", "s.py"}, b);
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(read_file("s.py"), "x = 1\nresults_container['scipy_output'] = {}");
  EXPECT_EQ(seen_data, std::optional<std::string>("n = 1;\n"));
  EXPECT_EQ(seen_solver, "gurobi");

  // A directory passes the check that the path exists and fails when it is read, so the status is
  // 1 and not the 2 of a missing file.
  fs::create_directories("adir");
  Outcome d = run({"solve", "adir", "--out", "py"}, b);
  EXPECT_EQ(d.code, 1);
  EXPECT_EQ(d.err, "Error during solve/export: [Errno 21] Is a directory: 'adir'\n");
  // The byte 0xff cannot occur in UTF-8, so decoding stops at position 0. The message names the
  // data file, which the codec's own text would not.
  write_file("bad.dat", "\xff");
  Outcome u = run({"solve", "m.mod", "bad.dat", "--out", "py"}, b);
  EXPECT_EQ(u.code, 1);
  EXPECT_EQ(u.err,
            "Error during solve/export: data file 'bad.dat': 'utf-8' codec can't decode byte 0xff in position 0: "
            "invalid start byte\n");
}

namespace {

struct FakeGenai {
  std::vector<std::string> calls;
  std::vector<tessel::genai::GenerateOptions> options;
  std::vector<std::string> prompts;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> models = {"gpt-5", "gpt-4o"};
  Value stats = Value::dict({{"iterations", 2}, {"best", "ok"}});
  Value feedback = Value::dict({{"feedback", "Make 8 desks."}, {"summary", "s"}});
  std::string fail;  // name of the function that raises

  std::shared_ptr<tessel::genai::GenerativePackage> package() {
    auto p = std::make_shared<tessel::genai::GenerativePackage>();
    // Makes one listing function per provider. The log entry shows whether a prefix arrived:
    // list_gemini_models(prefix=gem) with one, list_openai_models() without.
    auto lister = [this](const char* name) {
      return [this, name](const std::optional<std::string>& prefix) {
        calls.push_back(std::string(name) + (prefix ? "(prefix=" + *prefix + ")" : "()"));
        if (fail == name) throw tessel::RuntimeError("listing failed");
        return models;
      };
    };
    p->list_openai_models = lister("list_openai_models");
    p->list_gemini_models = lister("list_gemini_models");
    p->list_ollama_models = lister("list_ollama_models");
    p->generative_solve = [this](const Value& prompt, const std::string& m, const std::string& d,
                                 const tessel::genai::GenerateOptions& o) {
      calls.push_back("generative_solve");
      prompts.push_back(prompt.as_str());
      files.emplace_back(m, d);
      options.push_back(o);
      if (fail == "generative_solve") throw tessel::RuntimeError("no model answered");
      // The files are really written, as later steps depend on them: insight must find the names
      // of an earlier run taken when it looks for a free pair.
      tessel::core::write_text(m, "dvar float x;");
      tessel::core::write_text(d, "");
      return stats;
    };
    p->generative_feedback = [this](const Value& prompt, const std::string& m, const std::string& d,
                                    const tessel::genai::GenerateOptions& o) {
      calls.push_back("generative_feedback");
      prompts.push_back(prompt.as_str());
      files.emplace_back(m, d);
      options.push_back(o);
      if (fail == "generative_feedback") throw tessel::RuntimeError("feedback failed");
      return feedback;
    };
    return p;
  }
};

}  // namespace

TEST_F(CommandTest, ListMethods) {
  Outcome r = run({"genai", "list-methods"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Tendril: tessel_generative\nStandard: tessel_standard\nChain of Thought: tessel_chain_of_thought\n"
            "Tree of Thoughts: tessel_tree_of_thoughts\nLOXA: tessel_loxa\nChain of Experts: tessel_chain_of_experts\n"
            "Reflexion: tessel_reflexion\n");
}

TEST_F(CommandTest, ListModels) {
  FakeGenai fake;
  tessel::genai::set_generative_package(fake.package());
  struct Case {
    std::vector<std::string> args;
    std::string call;
  };
  // The provider defaults to openai, google selects the gemini function, and an empty --prefix
  // arrives as no prefix at all.
  const Case cases[] = {
      {{"genai", "list-models"}, "list_openai_models()"},
      {{"genai", "list-models", "google", "--prefix", "gem"}, "list_gemini_models(prefix=gem)"},
      {{"genai", "list-models", "ollama", "--prefix", ""}, "list_ollama_models()"},
  };
  for (const Case& c : cases) {
    fake.calls.clear();
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "gpt-5\ngpt-4o\n");
    EXPECT_EQ(fake.calls, std::vector<std::string>{c.call});
  }
  // An empty list still prints its line end, so the output is one blank line and not nothing.
  fake.models.clear();
  EXPECT_EQ(run({"genai", "list-models"}).out, "\n");
  fake.fail = "list_gemini_models";
  Outcome f = run({"genai", "list-models", "google"});
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.err, "Error listing models for google: listing failed\n");
}

// No fake is installed here, so the missing key has to be reported by the command itself. Listing
// fails with status 3 and the commands that generate or ask with 4.
TEST_F(CommandTest, GenaiWithoutKey) {
  ::unsetenv("OPENAI_API_KEY");
  Outcome l = run({"genai", "list-models"});
  EXPECT_EQ(l.code, 3);
  EXPECT_TRUE(l.err.starts_with("Error listing models for openai: OPENAI_API_KEY is not set")) << l.err;
  Outcome g = run({"genai", "generate", "p", "--model-file", "m.mod", "--data-file", "d.dat"});
  EXPECT_EQ(g.code, 4);
  EXPECT_TRUE(g.err.starts_with("Error during generative_solve: OPENAI_API_KEY is not set")) << g.err;
  // The failure comes before the model file is created.
  EXPECT_FALSE(fs::exists("m.mod"));
  Outcome a = run({"genai", "ask", "p", "--model-file", "m.mod", "--data-file", "d.dat"});
  EXPECT_EQ(a.code, 4);
  Outcome i = run({"genai", "insight", "p"});
  EXPECT_EQ(i.code, 4);
  EXPECT_TRUE(i.err.starts_with("Error during generation: OPENAI_API_KEY is not set")) << i.err;
}

TEST_F(CommandTest, GenerateAndAsk) {
  FakeGenai fake;
  tessel::genai::set_generative_package(fake.package());
  Outcome g = run({"genai", "generate", "a plan", "--model-file", "./m.mod", "--data-file", "d.dat"});
  EXPECT_EQ(g.code, 0) << g.err;
  EXPECT_EQ(g.out, "{\n  \"best\": \"ok\",\n  \"iterations\": 2\n}\n");
  ASSERT_EQ(fake.options.size(), 1u);
  // The paths reach the package as typed, so ./m.mod keeps its dot, where solve tidies its paths
  // first.
  EXPECT_EQ(fake.files[0], (std::pair<std::string, std::string>("./m.mod", "d.dat")));
  // Without --iterations the count is 5, while the model name and the provider stay empty when
  // they are not given.
  EXPECT_EQ(fake.options[0].iterations, std::optional<int64_t>(5));
  EXPECT_TRUE(fake.options[0].return_statistics);
  EXPECT_FALSE(fake.options[0].model_name.has_value());
  EXPECT_FALSE(fake.options[0].llm_provider.has_value());

  Outcome g2 = run({"genai", "generate", "p", "--model-file", "m", "--data-file", "d", "--llm-model", "gpt-5",
                "--provider", "google", "--iterations", "2", "--out-file", "stats.json"});
  EXPECT_EQ(g2.code, 0);
  EXPECT_EQ(g2.out, "");
  EXPECT_EQ(read_file("stats.json"), "{\n  \"best\": \"ok\",\n  \"iterations\": 2\n}");
  EXPECT_EQ(fake.options[1].iterations, std::optional<int64_t>(2));
  EXPECT_EQ(fake.options[1].model_name, std::optional<std::string>("gpt-5"));
  EXPECT_EQ(fake.options[1].llm_provider, std::optional<std::string>("google"));

  // A statistics file that cannot be opened is reported with the same prefix and status as a
  // failed generation.
  Outcome g3 = run({"genai", "generate", "p", "--model-file", "m", "--data-file", "d", "--out-file", "no/x.json"});
  EXPECT_EQ(g3.code, 4);
  EXPECT_EQ(g3.err, "Error during generative_solve: [Errno 2] No such file or directory: 'no/x.json'\n");

  // The feedback may be a plain string instead of a mapping; it is printed as JSON, hence the
  // quotes.
  fake.feedback = Value("Looks fine.");
  Outcome a = run({"genai", "ask", "is it ok?", "--model-file", "m", "--data-file", "d", "--provider", "ollama"});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, "\"Looks fine.\"\n");
  // The log is shared by generate and ask, so the newest entry belongs to this call. An ask sets
  // neither an iteration count nor the statistics flag.
  EXPECT_FALSE(fake.options.back().iterations.has_value());
  EXPECT_FALSE(fake.options.back().return_statistics);
  EXPECT_EQ(fake.options.back().llm_provider, std::optional<std::string>("ollama"));
  fake.fail = "generative_feedback";
  Outcome af = run({"genai", "ask", "q", "--model-file", "m", "--data-file", "d"});
  EXPECT_EQ(af.code, 4);
  EXPECT_EQ(af.err, "Error during generative_feedback: feedback failed\n");
}

TEST_F(CommandTest, Insight) {
  FakeGenai fake;
  tessel::genai::set_generative_package(fake.package());
  SolveCall call;
  Bindings b = solving(call, Value::dict({{"status", "OPTIMAL"}, {"objective_value", 1.5}}));
  const std::time_t when = 1765800000;  // any fixed instant
  b.now = [when] { return when; };
  // The command names its files by local time, so the expected stamp is worked out in the zone of
  // the machine that runs the test rather than written down.
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  const std::string stem = std::string("tmp/gen_tessel_") + stamp;
  // The model name is free but the data name is taken: both move to the suffix _1.
  fs::create_directories("tmp");
  write_file(stem + ".dat", "old");

  Outcome r = run({"genai", "insight", "Plan production.", "--solver", "gurobi", "--iterations", "3"}, b);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "# GenAI Insight\n\n## Problem Description\n\nPlan production.\n\n## Insight\n\nMake 8 desks.\n\n");
  // The log holds the two generative calls in order; the solve between them goes through the
  // binding and shows up in call instead.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"generative_solve", "generative_feedback"}));
  EXPECT_EQ(fake.files[0], (std::pair<std::string, std::string>(stem + "_1.mod", stem + "_1.dat")));
  // Generation, solving and feedback must all work on the same pair of files.
  EXPECT_EQ(fake.files[1], fake.files[0]);
  EXPECT_EQ(call.model, stem + "_1.mod");
  EXPECT_EQ(call.data, std::optional<std::string>(stem + "_1.dat"));
  EXPECT_EQ(call.solver, "gurobi");
  EXPECT_EQ(fake.options[0].iterations, std::optional<int64_t>(3));
  EXPECT_TRUE(fake.options[0].return_statistics);
  // The second prompt is the one for the feedback. It carries the solver's record as JSON with
  // sorted keys, so objective_value precedes status although the record has them the other way
  // round.
  EXPECT_EQ(fake.prompts[1],
            "Translate the following optimization solution into clear, non-technical language targeting a lay user. "
            "Include key findings and suggested next steps.\n\nSolution:\n"
            "{\n  \"objective_value\": 1.5,\n  \"status\": \"OPTIMAL\"\n}");
  EXPECT_EQ(read_file(stem + ".dat"), "old");

  // The next run takes the next free pair; the summary stands in for an empty answer.
  fake.feedback = Value::dict({{"feedback", ""}, {"summary", "Summary text"}});
  Outcome s = run({"genai", "insight", "P", "--out-file", "insight.md"}, b);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.out, "");
  // The file ends with one newline, where standard output has a second one after the text.
  EXPECT_EQ(read_file("insight.md"), "# GenAI Insight\n\n## Problem Description\n\nP\n\n## Insight\n\nSummary text\n");
  // Each insight run logs two calls, so index 2 is the generation of the second run. The plain
  // name is blocked by the old data file and _1 by the first run's files, which leaves _2.
  EXPECT_EQ(fake.files[2].first, stem + "_2.mod");
  EXPECT_EQ(call.solver, "scipy");

  // Neither: the mapping as JSON, keys in their own order.
  fake.feedback = Value::dict({{"summary", ""}, {"feedback", ""}, {"revised_model", ""}});
  Outcome j = run({"genai", "insight", "P"}, b);
  EXPECT_NE(j.out.find("## Insight\n\n{\n  \"summary\": \"\",\n  \"feedback\": \"\",\n  \"revised_model\": \"\"\n}\n\n"),
            std::string::npos)
      << j.out;
}

TEST_F(CommandTest, InsightFailures) {
  FakeGenai fake;
  tessel::genai::set_generative_package(fake.package());
  Bindings b;
  b.solve = [](const std::string&, const std::optional<std::string>&, const std::string&) -> Value {
    throw tessel::SemanticError("Syntax error at end of file", Value(1));
  };
  // A generated model that does not solve ends with status 1; a failing generation or feedback,
  // below, ends with 4. Each step has its own prefix in the message.
  Outcome s = run({"genai", "insight", "P"}, b);
  EXPECT_EQ(s.code, 1);
  EXPECT_TRUE(s.err.starts_with("Error solving generated model: Semantic Error (Line 1): Syntax error at end of file"))
      << s.err;
  EXPECT_TRUE(fs::exists(fake.files[0].first)) << "the generated pair stays";

  SolveCall call;
  Bindings ok = solving(call, Value::dict({{"status", "OPTIMAL"}}));
  fake.fail = "generative_solve";
  Outcome g = run({"genai", "insight", "P"}, ok);
  EXPECT_EQ(g.code, 4);
  EXPECT_EQ(g.err, "Error during generation: no model answered\n");
  fake.fail = "generative_feedback";
  Outcome f = run({"genai", "insight", "P"}, ok);
  EXPECT_EQ(f.code, 4);
  EXPECT_EQ(f.err, "Error during feedback/translation: feedback failed\n");

  // Unguarded steps end as one line and a non-zero status.
  fake.fail.clear();
  // Writing the report has no prefix of its own, so the failure falls through to the general error
  // line and status 1.
  Outcome w = run({"genai", "insight", "P", "--out-file", "missing/dir/x.md"}, ok);
  EXPECT_EQ(w.code, 1);
  EXPECT_EQ(w.err, "Error: [Errno 2] No such file or directory: 'missing/dir/x.md'\n");
  // The earlier runs made tmp a real directory, so it has to go before a link can take its name.
  // The command must then refuse to write its files through the link, which the empty target
  // directory proves.
  fs::remove_all("tmp");
  fs::create_directories("elsewhere");
  fs::create_directory_symlink("elsewhere", "tmp");
  Outcome l = run({"genai", "insight", "P"}, ok);
  EXPECT_EQ(l.code, 1);
  EXPECT_TRUE(fs::is_empty("elsewhere"));
}

TEST_F(CommandTest, SecretsNeverShown) {
  ::setenv("OPENAI_API_KEY", "sk-live-0123456789", 1);
  ::setenv("GEMINI_API_KEY", "AIzaSecretValue", 1);
  FakeGenai fake;
  auto p = fake.package();
  // The listing is replaced before the package is installed, with one whose error text quotes both
  // keys.
  p->list_openai_models = [](const std::optional<std::string>&) -> std::vector<std::string> {
    throw tessel::RuntimeError("GET https://api.example/v1/models?key=AIzaSecretValue failed (sk-live-0123456789)");
  };
  tessel::genai::set_generative_package(p);
  Outcome r = run({"genai", "list-models"});
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("GEMINI_API_KEY");
  EXPECT_EQ(r.code, 3);
  // Both keys must be masked although the provider is openai and just one of them belongs to it.
  // The rest of the message stays, with *** where the key stood.
  EXPECT_EQ(r.err.find("AIzaSecretValue"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("sk-live-0123456789"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error listing models for openai: GET https://api.example/v1/models?key=***"));
}

TEST(RenderPath, AsPathlib) {
  // Single dots, doubled slashes and a trailing slash are dropped. A ".." stays, since a/../b need
  // not be b when a is a link. Exactly two leading slashes are kept and three become one, as POSIX
  // gives a meaning of its own to two. An empty path becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"./models//plant.mod", "models/plant.mod"}, {"a/../b/", "a/../b"}, {"//x/y", "//x/y"}, {"///a", "/a"},
      {"", "."}, {"./", "."}, {"/", "/"}, {"a/./b/.", "a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(render_path(in), want) << in;
}

// A few runs through the built program.
TEST(Binary, EndToEnd) {
  const char* bin = std::getenv("TESSEL_BINARY_DIR");
  // An ASSERT, as going on would build a string from a null pointer.
  ASSERT_NE(bin, nullptr);
  const std::string tessel = std::string(bin) + "/tessel/tessel_command/tessel";
  using tessel::testing_support::run_process;
  auto methods = run_process({tessel, "genai", "list-methods"});
  EXPECT_EQ(methods.code, 0);
  EXPECT_TRUE(methods.out.starts_with("Tendril: tessel_generative\n"));
  auto genai = run_process({tessel, "genai"});
  EXPECT_EQ(genai.code, 2);
  EXPECT_EQ(genai.err, "Unknown command\n");
  // No sub-command opens the workbench; with no display that fails with one line.
  auto none = run_process({tessel}, "", {"DISPLAY="});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.err.starts_with("Error: cannot open the workbench window: ")) << none.err;
  auto bad = run_process({tessel, "solve"});
  EXPECT_EQ(bad.code, 2);
  auto missing = run_process({tessel, "solve", "/nonexistent/m.mod"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "Error: model file not found: /nonexistent/m.mod\n");
}

// `tessel solve` prints exactly what Python's json.dumps prints for the script's own record.
TEST(Binary, SolveJsonMatchesPython) {
  const char* bin = std::getenv("TESSEL_BINARY_DIR");
  const char* src = std::getenv("TESSEL_SOURCE_DIR");
  ASSERT_TRUE(bin && src);
  const std::string tessel = std::string(bin) + "/tessel/tessel_command/tessel";
  const std::string root = src;
  using tessel::testing_support::run_process;
  // The solve time differs between two runs; everything else must agree.
  auto without_time = [](std::string s) {
    const std::string key = "\"time\": ";
    size_t at = s.find(key);
    if (at != std::string::npos) {
      size_t end = s.find_first_of(",\n", at);
      s.replace(at + key.size(), end - at - key.size(), "T");
    }
    return s;
  };
  // An empty second name means the model has no data file, and the argument is then left out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"examples/production.mod", "examples/production.dat"},
      {"tests/fixtures/e2e/infeasible.mod", ""},
  };
  const fs::path dir = fs::path(testing::TempDir()) / ("tessel_json_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& [model, data] : cases) {
    std::vector<std::string> args = {tessel, "solve", model};
    if (!data.empty()) args.push_back(data);
    std::vector<std::string> py_args = args;
    const std::string script = (dir / "script.py").string();
    // The export takes the same arguments as the solve below, so the script and the printed record
    // come from the same model, data and default solver.
    py_args.insert(py_args.end(), {"--out", "py", "--out-file", script});
    auto exported = run_process(py_args, root);
    // Without the exported script there is no reference to compare with, so the test stops here.
    ASSERT_EQ(exported.code, 0) << exported.err;
    // The interpreter the command itself runs scripts with: HiGHS's texts differ between releases.
    auto ref = run_process({tessel::core::python_executable(), "-I", root + "/tests/fixtures/cli/print_record.py", script,
                            "scipy_output"});
    ASSERT_EQ(ref.code, 0) << ref.err;
    // The model paths are relative to the source tree, so the program has to start there, as it
    // did for the export.
    auto got = run_process(args, root);
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(without_time(got.out), without_time(ref.out)) << model;
    EXPECT_EQ(got.err, "") << model;
  }
  fs::remove_all(dir);
}
