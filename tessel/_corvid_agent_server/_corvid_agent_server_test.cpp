/*
 * Exercises the assistant server at two levels. Inside the test process, Recorder stands in for
 * the generative package: the Corvid fixture installs it, a tool call passes through the server
 * code to its closures, and the tests read back which function was called, with what options and
 * on which thread. At the level of the binary, JSON-RPC lines go to a child process whose OpenAI
 * requests are led to a local fake service by OPENAI_BASE_URL, and answers, files and request
 * counts are checked. The installed package is shared by the whole process, so the fixture must
 * take it out before its Recorder dies.
 */
#include "tessel/_corvid_agent_server/_corvid_agent_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tessel/genai/fake_llm_server.h"
#include "tessel/genai/genai_test_support.h"
#include "tessel/testing/test_support.h"

namespace tessel::corvid_agent_server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::error_of;
using testing_support::read_fixture;

// Serves both as the text the recorder writes and as the model in the fake service's reply. It
// solves to OPTIMAL with an empty data file, which the insight tests rely on.
const std::string kSmallModel = read_fixture("tests/fixtures/mcp/small.mod");

// A generative package that records its calls and writes a fixed pair.
struct Recorder {
  // One entry per call into the package. The listing functions have no options of their own, so
  // their prefix is kept in options.model_name.
  struct Call {
    std::string fn;
    std::string prompt, model_file, data_file;
    genai::GenerateOptions options;
    // Taken inside the call, so a test can prove that the backend ran on a worker and not on the
    // caller's thread.
    std::thread::id thread;
  };
  // Guards the append in record(), which can run on a worker. The tests read calls without it,
  // which holds because _run_in_thread joins its worker before the tool returns.
  std::mutex mu;
  std::vector<Call> calls;
  std::string model_text = kSmallModel;
  // Returned by both generation functions as it is. Tests replace it with a list or with none to
  // see how generate_tool treats a result that is not a dict.
  Value stats = Value::dict({{"rounds", 1}});
  // A function and not a plain value, so that a test can make the feedback step throw as well as
  // answer.
  std::function<Value()> feedback = [] { return Value::dict({{"feedback", "All good."}}); };
  // Makes generation throw after the call is recorded and before either file is written.
  bool fail_generation = false;

  // A prompt that is not a string is stored as its repr, so listing calls, which pass an empty
  // Value, can be recorded the same way.
  void record(const std::string& fn, const genai::Prompt& p, const std::string& m, const std::string& d,
              const genai::GenerateOptions& o) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({fn, p.is_str() ? p.as_str() : p.repr(), m, d, o, std::this_thread::get_id()});
  }
  // The closures hold a bare pointer to this Recorder, so it must outlive the time the package
  // stays installed. They read the fields when called, so a test may change stats, feedback or
  // model_text after the package has been installed.
  std::shared_ptr<genai::GenerativePackage> package() {
    auto pkg = std::make_shared<genai::GenerativePackage>();
    auto generate = [this](const std::string& name) {
      // The name is copied into the inner closure, since that one is kept in the package long
      // after the outer call has returned.
      return [this, name](const genai::Prompt& p, const std::string& m, const std::string& d,
                          const genai::GenerateOptions& o) -> Value {
        record(name, p, m, d, o);
        if (fail_generation) throw RuntimeError("service down");
        testing_support::write_file(m, model_text);
        testing_support::write_file(d, "");
        return stats;
      };
    };
    pkg->generative_solve = generate("generative_solve");
    pkg->generative_solve_async = generate("generative_solve_async");
    pkg->generative_feedback = [this](const genai::Prompt& p, const std::string& m, const std::string& d,
                                      const genai::GenerateOptions& o) {
      record("generative_feedback", p, m, d, o);
      return feedback();
    };
    // The answer carries the lister's name, e.g. "gemini-model", so the returned list alone shows
    // which provider was chosen.
    auto lister = [this](const std::string& name) {
      return [this, name](const std::optional<std::string>& prefix) {
        genai::GenerateOptions o;
        o.model_name = prefix;
        record(name, Value(), "", "", o);
        return std::vector<std::string>{name + "-model"};
      };
    };
    pkg->list_openai_models = lister("openai");
    pkg->list_gemini_models = lister("gemini");
    pkg->list_ollama_models = lister("ollama");
    return pkg;
  }
};

// Gives each test its own folder and its own recorder, installed for the length of the test.
class Corvid : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvid_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder of the same name may remain from an earlier run
    // that broke off.
    fs::remove_all(root_);
    fs::create_directories(root_);
    genai::set_generative_package(rec_.package());
  }
  void TearDown() override {
    // Comes first, while rec_ is still alive: the package's closures point into it, and a package
    // left installed would reach the next test with a dangling pointer.
    genai::set_generative_package(nullptr);
    fs::remove_all(root_);
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  // Returns a copy, so clearing calls afterwards does no harm. EXPECT_EQ does not end the
  // function, hence the default Call for an empty list in place of an index out of range.
  Recorder::Call only_call() {
    EXPECT_EQ(rec_.calls.size(), 1u);
    return rec_.calls.empty() ? Recorder::Call{} : rec_.calls[0];
  }
  fs::path root_;
  Recorder rec_;
  // As a member it is built before SetUp runs, so its TMPDIR setting is already made when root_ is
  // chosen.
  genai::testing::ScopedEnv env_{{"TMPDIR", std::nullopt}};
};

// Case and surrounding blanks are ignored when a provider name is matched, but the error quotes
// the name exactly as given.
TEST(ProviderNames, NormalisedOrRefused) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> ok = {
      {std::nullopt, "openai"}, {"", "openai"}, {"GeMiNi", "google"}, {" Google ", "google"}, {"Ollama", "ollama"}};
  for (const auto& [in, out] : ok) EXPECT_EQ(_normalize_provider(in), out) << in.value_or("<none>");
  EXPECT_EQ(error_of([] { _normalize_provider(" anthropic"); }),
            "Unsupported provider ' anthropic'. Expected one of: gemini, google, ollama, openai.");
  // Only a truly empty string counts as not given. Two blanks are a name that matches nothing, and
  // are refused.
  EXPECT_EQ(error_of([] { _normalize_provider("  "); }),
            "Unsupported provider '  '. Expected one of: gemini, google, ollama, openai.");

  // Covers _build_llm_kwargs, where want_model and want_provider are what must be set, or left
  // unset, in the options.
  struct Case {
    std::optional<std::string> model, provider, want_model, want_provider;
  };
  // An empty or missing provider leaves llm_provider unset; the default "openai" is not filled in
  // at this stage. A model name goes through untouched, so " m1 " keeps its blanks, while "Gemini"
  // becomes "google".
  const std::vector<Case> kwargs = {{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                    {"", "", std::nullopt, std::nullopt},
                                    {" m1 ", std::nullopt, " m1 ", std::nullopt},
                                    {std::nullopt, "Gemini", std::nullopt, "google"}};
  for (const auto& c : kwargs) {
    const genai::GenerateOptions o = _build_llm_kwargs(c.model, c.provider);
    EXPECT_EQ(o.model_name, c.want_model);
    EXPECT_EQ(o.llm_provider, c.want_provider);
  }
}

TEST(WorkerThreads, ResultsAndErrorsCrossUnchanged) {
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  // The lambda may capture locals by reference because the call returns only after the worker has
  // been joined. The same join makes its write to worker visible here.
  const std::string joined = _run_in_thread(
      [&](const std::string& a, int b) {
        worker = std::this_thread::get_id();
        return a + std::to_string(b);
      },
      std::string("x"), 7);
  EXPECT_EQ(joined, "x7");
  EXPECT_NE(worker, caller);
  // Catching ValueError itself checks that the exception keeps its type across the thread, not
  // just its text: future.get() rethrows what the worker threw.
  try {
    _run_in_thread([]() -> int { throw ValueError("from the worker"); });
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.str(), "from the worker");
  }
  // A plain int is enough, since the worker has ended before the count is read. The factory must
  // run once, and on a thread other than the caller's.
  int factory_calls = 0;
  EXPECT_EQ(_run_coro_in_thread([&] {
              ++factory_calls;
              EXPECT_NE(std::this_thread::get_id(), caller);
              return Value("done");
            }),
            Value("done"));
  EXPECT_EQ(factory_calls, 1);
}

TEST_F(Corvid, BackendChoiceAndItsKeywords) {
  // The first field selects the backend handed to _generate_with_backend; want_model and
  // want_provider are what must arrive in the recorded options.
  struct Case {
    bool async;
    std::optional<std::string> model, provider;
    std::string fn;
    std::optional<std::string> want_model, want_provider;
  };
  // The two backends treat missing keywords differently. The synchronous one gets them unset; the
  // asynchronous one gets "gpt-5" and "openai" filled in. The default model belongs to the default
  // provider, so with "Gemini" and no model the name stays unset instead of sending "gpt-5" to
  // Google.
  const std::vector<Case> cases = {
      {false, std::nullopt, std::nullopt, "generative_solve", std::nullopt, std::nullopt},
      {false, "", "GEMINI", "generative_solve", std::nullopt, "google"},
      {true, std::nullopt, std::nullopt, "generative_solve_async", "gpt-5", "openai"},
      {true, "", "", "generative_solve_async", "gpt-5", "openai"},
      {true, std::nullopt, "Gemini", "generative_solve_async", std::nullopt, "google"},
      {true, "gemini-x", "gemini", "generative_solve_async", "gemini-x", "google"},
  };
  // The backend is passed in explicitly below, so both branches can be tested although the probe
  // succeeds with the recorder's package installed.
  const auto meshline = _try_import_meshline();
  ASSERT_TRUE(meshline.has_value());
  for (const auto& c : cases) {
    // only_call() expects exactly one entry, so each case has to start from an empty list.
    rec_.calls.clear();
    const Value stats = _generate_with_backend(c.async ? meshline : std::nullopt, "P", path("a.mod"), path("a.dat"), 5,
                                               c.model, c.provider);
    EXPECT_EQ(stats, rec_.stats);
    const auto call = only_call();
    EXPECT_EQ(call.fn, c.fn);
    EXPECT_EQ(call.prompt, "P");
    EXPECT_EQ(call.model_file, path("a.mod"));
    EXPECT_EQ(call.options.iterations, 5);
    EXPECT_TRUE(call.options.return_statistics);
    EXPECT_EQ(call.options.model_name, c.want_model) << c.fn;
    EXPECT_EQ(call.options.llm_provider, c.want_provider) << c.fn;
    EXPECT_NE(call.thread, std::this_thread::get_id());
  }
  // An unknown provider must be refused before any backend is reached, which the list still being
  // empty afterwards proves.
  rec_.calls.clear();
  EXPECT_EQ(error_of([&] { _generate_with_best_available_backend("P", path("a.mod"), path("a.dat"), 5, std::nullopt, "x"); }),
            "Unsupported provider 'x'. Expected one of: gemini, google, ollama, openai.");
  EXPECT_TRUE(rec_.calls.empty());
  // Generation itself succeeds here; it is the check on the returned statistics that refuses a
  // list. None, tried next, is accepted and returned as none.
  rec_.stats = Value::list({1});
  EXPECT_EQ(error_of([&] { generate_tool("P", path("a.mod"), path("a.dat")); }),
            "Expected a mapping (dict) result, got list");
  rec_.stats = Value();
  EXPECT_EQ(generate_tool("P", path("a.mod"), path("a.dat")), Value());
  // root_ is a directory, so it exists but can't serve as the model file.
  EXPECT_EQ(error_of([&] { generate_tool("P", root_.string(), path("a.dat")); }),
            "Not a regular file: '" + root_.string() + "'");
}

TEST_F(Corvid, Listings) {
  EXPECT_EQ(list_providers_tool(), Value::list({"openai", "google", "ollama"}));
  EXPECT_EQ(list_models_tool(), Value::list({"openai-model"}));
  // An empty prefix reaches the lister as no prefix at all, whereas " Ab" in the next call is
  // passed on with its blank. A provider of none selects OpenAI, as the default argument does.
  EXPECT_EQ(list_models_tool(" Gemini ", ""), Value::list({"gemini-model"}));
  EXPECT_EQ(list_models_tool(std::nullopt, " Ab"), Value::list({"openai-model"}));
  EXPECT_EQ(list_models_tool("ollama"), Value::list({"ollama-model"}));
  // Must stop the test on failure, because the entries are indexed below.
  ASSERT_EQ(rec_.calls.size(), 4u);
  EXPECT_EQ(rec_.calls[0].options.model_name, std::nullopt);  // the prefix, as recorded
  EXPECT_EQ(rec_.calls[1].options.model_name, std::nullopt);
  EXPECT_EQ(rec_.calls[2].options.model_name, " Ab");
  EXPECT_EQ(error_of([] { list_models_tool("bard"); }),
            "Unsupported provider 'bard'. Expected one of: gemini, google, ollama, openai.");
  const Value methods = list_methods_tool();
  ASSERT_EQ(methods.size(), 7u);
  EXPECT_EQ(methods[0], Value::tuple({"Tendril", "tessel_generative"}));
  EXPECT_EQ(methods[6], Value::tuple({"Reflexion", "tessel_reflexion"}));
}

TEST_F(Corvid, AskPassesTheAnswerThrough) {
  // ask_tool refuses paths that don't name existing regular files, so both are written before the
  // call is expected to reach the recorder.
  testing_support::write_file(path("m.mod"), kSmallModel);
  testing_support::write_file(path("m.dat"), "");
  // An answer that is plain text must come back as text, without being wrapped in a dict.
  rec_.feedback = [] { return Value("plain answer"); };
  EXPECT_EQ(ask_tool("Why?", path("m.mod"), path("m.dat"), "gm", "GEMINI"), Value("plain answer"));
  auto call = only_call();
  EXPECT_EQ(call.fn, "generative_feedback");
  EXPECT_EQ(call.options.model_name, "gm");
  EXPECT_EQ(call.options.llm_provider, "google");
  // These two options belong to generation. Feedback gets only the model and the provider, so they
  // must keep their unset values.
  EXPECT_EQ(call.options.iterations, std::nullopt);
  EXPECT_FALSE(call.options.return_statistics);
  rec_.calls.clear();
  ask_tool("Why?", path("m.mod"), path("m.dat"), "", std::nullopt);
  EXPECT_EQ(only_call().options.model_name, std::nullopt);
  EXPECT_EQ(error_of([&] { ask_tool("Why?", path("none.mod"), path("m.dat")); }),
            "[Errno 2] No such file or directory: '" + path("none.mod") + "'");
  // A device can be opened and read like a file, but this one never reaches an end, so the kind of
  // file has to be checked before reading.
  EXPECT_EQ(error_of([&] { ask_tool("Why?", "/dev/zero", path("m.dat")); }), "Not a regular file: '/dev/zero'");
  // Made-up files (the environment with its keys, a log that never ends) and a path a NUL would cut.
  for (const std::string bad : {"/proc/self/environ", "/sys/kernel/mm/transparent_hugepage/enabled"})
    EXPECT_EQ(error_of([&] { ask_tool("Why?", bad, path("m.dat")); }), "Not a regular file: '" + bad + "'");
  // The length 5 counts the NUL and ".txt". Without it the string would be built only up to the
  // NUL, that is empty, and the test would pass a good path.
  EXPECT_EQ(error_of([&] { ask_tool("Why?", path("m.mod") + std::string("\0.txt", 5), path("m.dat")); }),
            "embedded null byte");
  // The same refusal for a path that is to be written: cut at the NUL it would name m.mod, which
  // exists, and overwrite it.
  EXPECT_EQ(error_of([&] { generate_tool("P", path("m.mod") + std::string("\0.txt", 5), path("n.dat")); }),
            "embedded null byte");
}

TEST_F(Corvid, InsightGeneratesSolvesAndExplains) {
  // Goes through the server object and not the C++ function, so argument conversion is covered
  // too: 3.9 is cut to 3, as the recorded iterations show further down.
  const Value r = server().call_tool("insight_tool", Value::dict({{"prompt", "Plan\nthe week"}, {"iterations", 3.9}}));
  // Collected into a vector because the order of the keys is part of what is checked.
  std::vector<std::string> keys;
  for (const auto& k : r.keys()) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"model_path", "data_path", "stats", "results", "feedback", "markdown"}));
  const fs::path model = r.at("model_path").as_str();
  const fs::path dir = model.parent_path();
  EXPECT_EQ(dir.parent_path(), fs::temp_directory_path());
  EXPECT_EQ(dir.filename().string().rfind("tessel_mcp_", 0), 0u);
  // The folder may hold the user's problem in clear text inside a shared temporary directory, so
  // its owner has full access and group and others have none.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(model.filename().string().rfind("gen_tessel_", 0), 0u);
  EXPECT_EQ(model.extension(), ".mod");
  // Model and data file share one stem and differ only in the extension.
  EXPECT_EQ(r.at("data_path").as_str(), (dir / (model.stem().string() + ".dat")).string());
  EXPECT_TRUE(fs::exists(model));  // left for the caller
  EXPECT_EQ(r.at("results").at("status"), Value("OPTIMAL"));
  EXPECT_EQ(r.at("markdown"), Value("# GenAI Insight\n\n## Problem Description\n\nPlan\nthe week\n\n## Insight\n\nAll good.\n"));
  // One generation, then one request for an explanation, in that order; solving makes no call into
  // the package.
  ASSERT_EQ(rec_.calls.size(), 2u);
  EXPECT_EQ(rec_.calls[0].options.iterations, 3);
  // The explanation prompt embeds the results as JSON with sorted keys and an indent of 2. The
  // expected text must be dumped with the same settings to match byte for byte.
  tessel::json::DumpOptions sorted;
  sorted.indent = 2;
  sorted.sort_keys = true;
  sorted.default_str = true;
  EXPECT_EQ(rec_.calls[1].prompt,
            "Translate the following optimization solution into clear, non-technical language for a lay user. "
            "Include key findings and suggested next steps.\n\nSolution:\n" + tessel::json::dumps(r.at("results"), sorted));
  EXPECT_EQ(rec_.calls[1].options.iterations, std::nullopt);
  // The tool leaves its folder to the caller, which here is the test; it lies outside root_, so
  // TearDown would not remove it.
  fs::remove_all(dir);
}

TEST_F(Corvid, InsightRecordsSolveAndFeedbackErrorsAndGoesOn) {
  ::setenv("TMPDIR", root_.c_str(), 1);
  // Breaks off in the middle of a statement, so generation succeeds and the solve that follows
  // fails.
  rec_.model_text = "dvar float x; minimize x subject";
  rec_.feedback = []() -> Value { throw RuntimeError("no answer"); };
  // Both later steps fail, yet the call returns: each error is recorded under its own key and the
  // workflow goes on to the end.
  const Value r = insight_tool("P");
  const std::string solve_error = r.at("results").at("error").as_str();
  EXPECT_EQ(solve_error.rfind("Error solving generated model: ", 0), 0u) << solve_error;
  EXPECT_EQ(r.at("results").size(), 1u);
  EXPECT_EQ(r.at("feedback"), Value::dict({{"error", "Error generating feedback: no answer"}}));
  // The feedback dict has neither "feedback" nor "summary", so the markdown shows the whole dict
  // as indented JSON.
  EXPECT_EQ(r.at("markdown").as_str(),
            "# GenAI Insight\n\n## Problem Description\n\nP\n\n## Insight\n\n{\n  \"error\": \"Error generating feedback: no answer\"\n}\n");
  // The explanation is still asked for after a failed solve, with the error dict standing where
  // the solution would be.
  EXPECT_EQ(rec_.calls.back().prompt.substr(rec_.calls.back().prompt.find("Solution:\n")),
            "Solution:\n{\n  \"error\": " + tessel::json::dumps(Value(solve_error)) + "\n}");

  // The summary: "feedback", else "summary", else the mapping in its own order; text as it is.
  const std::vector<std::pair<Value, std::string>> summaries = {
      {Value::dict({{"feedback", ""}, {"summary", "S"}}), "S"},
      {Value::dict({{"feedback", "F"}, {"summary", "S"}}), "F"},
      {Value::dict({{"revised_model", "m"}, {"revised_data", ""}}), "{\n  \"revised_model\": \"m\",\n  \"revised_data\": \"\"\n}"},
      {Value("plain"), "plain"},
      {Value::dict({{"feedback", 42}}), "42"},
  };
  // The first row shows that an empty "feedback" counts as missing and gives way to "summary"; the
  // last shows that a number is turned into text. This choice affects the markdown only: the
  // "feedback" entry returns the answer unchanged.
  for (const auto& [fb, want] : summaries) {
    rec_.feedback = [fb = fb] { return fb; };
    const Value s = insight_tool("P");
    EXPECT_EQ(s.at("feedback"), fb);
    EXPECT_EQ(s.at("markdown").as_str(), "# GenAI Insight\n\n## Problem Description\n\nP\n\n## Insight\n\n" + want + "\n");
  }
  // A failed generation ends the tool; it names no path, so its folder goes too.
  rec_.fail_generation = true;
  // The six successful calls above each left a folder in root_, now the temporary folder, so the
  // count is compared with its earlier value and not with zero.
  const size_t before = static_cast<size_t>(std::distance(fs::directory_iterator(root_), {}));
  EXPECT_EQ(error_of([] { insight_tool("P"); }), "service down");
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(root_), {})), before);
  EXPECT_EQ(error_of([] { server().call_tool("insight_tool", Value::dict({{"prompt", "P"}, {"solver", Value()}})); }),
            "insight_tool(): argument 'solver' must be str, not NoneType");
  // A fractional number was accepted as an integer earlier, but text is not converted, even when
  // it spells one.
  EXPECT_EQ(error_of([] { server().call_tool("insight_tool", Value::dict({{"prompt", "P"}, {"iterations", "5"}})); }),
            "insight_tool(): argument 'iterations' must be int, not str");
}

// ---- the binary against a fake OpenAI service

TEST(CorvidMcpBinary, AWholeSessionAgainstAFakeService) {
  const std::string fenced = genai::testing::fenced_reply(kSmallModel, "");
  const std::string feedback = json{{"feedback", "Make three of x."}, {"revised_model", ""}, {"revised_data", ""}}.dump();
  // One service plays all the roles: a GET is the model listing, and any other request is told
  // apart by its text. The insight explanation starts with "Translate the following" and the ask
  // call carries "ASK-THIS"; whatever else arrives is taken as generation and gets the fenced
  // model.
  genai::testing::FakeHttpServer service([&](const genai::testing::RecordedRequest& r) {
    if (r.method == "GET")
      return genai::testing::FakeResponse{200, json{{"object", "list"}, {"data", {{{"id", "gpt-5"}}, {{"id", "o3"}}}}}.dump()};
    const bool asks = r.body.find("Translate the following") != std::string::npos ||
                      r.body.find("ASK-THIS") != std::string::npos;
    return genai::testing::FakeResponse{200, genai::testing::openai_chat_reply(asks ? feedback : fenced)};
  });
  const fs::path dir = fs::temp_directory_path() / ("corvid_bin_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string mod = (dir / "g.mod").string(), dat = (dir / "g.dat").string();
  auto call = [](int id, const std::string& tool, const json& args) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
        .dump();
  };
  // Thirteen lines that yield twelve answers: the ids 1 to 11 and one with a null id for the line
  // that is not JSON. The "initialized" notification has no id and gets no answer.
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      call(3, "list_providers_tool", json::object()),
      call(4, "list_models_tool", {{"prefix", "gpt"}}),
      call(5, "list_methods_tool", json::object()),
      call(6, "generate_tool", {{"prompt", "Make x"}, {"model_file", mod}, {"data_file", dat}, {"iterations", 2}}),
      call(7, "insight_tool", {{"prompt", "Make x"}, {"iterations", 1}}),
      call(8, "list_models_tool", {{"provider", "mistral"}}),
      call(9, "generate_tool", {{"prompt", "Make x"}}),
      "not json",
      R"({"jsonrpc":"2.0","id":10,"method":"resources/list"})",
      call(11, "ask_tool",
           {{"prompt", "ASK-THIS: is it right?"},
            {"model_file", testing_support::source_dir() + "/tests/fixtures/mcp/with_data.mod"},
            {"data_file", testing_support::source_dir() + "/tests/fixtures/mcp/with_data.dat"},
            {"provider", "OpenAI"}}),
  };
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  testing_support::ProcOptions opts;
  opts.input = input;
  opts.extra_env = {"OPENAI_BASE_URL=" + service.url() + "/v1", "OPENAI_API_KEY=" + std::string(genai::testing::kOpenAIKey),
                    "TMPDIR=" + dir.string()};
  const auto proc = testing_support::run_session({CORVID_MCP_BINARY}, opts, 12);
  ASSERT_EQ(proc.code, 0) << proc.err;
  // Keyed by the id as JSON text, so the answers may arrive in any order and the null id has a key
  // of its own, "null".
  std::map<std::string, json> r;
  for (const auto& line : testing_support::split_lines(proc.out)) {
    const json j = json::parse(line);
    EXPECT_EQ(j.at("jsonrpc"), "2.0");
    r[j.at("id").dump()] = j;
  }
  ASSERT_EQ(r.size(), 12u);
  EXPECT_EQ(r["1"]["result"]["serverInfo"]["name"], "Corvid MCP");
  // The tool names and descriptions are what a client sees, so they are held to a fixture, order
  // included.
  const json expected = json::parse(read_fixture("tests/fixtures/mcp/corvid_mcp_tools.json"));
  const json tools = r["2"]["result"]["tools"];
  ASSERT_EQ(tools.size(), expected.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], expected[i]["name"]);
    EXPECT_EQ(tools[i]["description"], expected[i]["description"]) << tools[i]["name"];
  }
  // Only the prompt is required; parameters with a default must be listed as optional, with the
  // default shown to the client.
  EXPECT_EQ(tools[5]["inputSchema"]["required"], json::array({"prompt"}));
  EXPECT_EQ(tools[5]["inputSchema"]["properties"]["iterations"], (json{{"type", "integer"}, {"default", 5}}));
  EXPECT_EQ(r["3"]["result"]["structuredContent"]["result"], json::array({"openai", "google", "ollama"}));
  EXPECT_EQ(r["4"]["result"]["structuredContent"]["result"], json::array({"gpt-5"}));
  EXPECT_EQ(r["5"]["result"]["structuredContent"]["result"][0], json::array({"Tendril", "tessel_generative"}));
  EXPECT_EQ(r["6"]["result"]["isError"], false) << r["6"].dump();
  EXPECT_EQ(testing_support::read_file(mod), kSmallModel);
  const json insight = r["7"]["result"]["structuredContent"];
  EXPECT_EQ(insight["results"]["status"], "OPTIMAL") << r["7"].dump();
  EXPECT_EQ(insight["feedback"]["feedback"], "Make three of x.");
  EXPECT_NE(insight["markdown"].get<std::string>().find("## Insight\n\nMake three of x.\n"), std::string::npos);
  // A bad provider or a missing argument fails inside the tool and comes back as a result flagged
  // isError, which the client's model can read.
  EXPECT_EQ(r["8"]["result"]["isError"], true);
  EXPECT_EQ(r["9"]["result"]["content"][0]["text"],
            "Error executing tool generate_tool: generate_tool() missing 2 required arguments: 'model_file' and 'data_file'");
  // Faults of the protocol itself give JSON-RPC errors instead: -32700 for a line that can't be
  // parsed, -32601 for an unknown method.
  EXPECT_EQ(r["null"]["error"]["code"], -32700);
  EXPECT_EQ(r["10"]["error"]["code"], -32601);
  EXPECT_EQ(r["11"]["result"]["structuredContent"]["feedback"], "Make three of x.") << r["11"].dump();
  // Exactly one request may carry the question, so a retry or a doubled call would show here.
  size_t asked = 0;
  for (const auto& req : service.requests()) asked += req.body.find("ASK-THIS") != std::string::npos;
  EXPECT_EQ(asked, 1u);
  // Without a key the tools fail clearly and the server goes on.
  opts.extra_env = {"OPENAI_BASE_URL=" + service.url() + "/v1", "OPENAI_API_KEY=", "TMPDIR=" + dir.string()};
  // The ping after the failing call shows that the server still answers once a tool has failed.
  opts.input = call(1, "generate_tool", {{"prompt", "x"}, {"model_file", mod}, {"data_file", dat}}) + "\n" +
               R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
  const auto nokey = testing_support::run_process({CORVID_MCP_BINARY}, opts);
  EXPECT_EQ(nokey.code, 0);
  EXPECT_NE(nokey.out.find("OPENAI_API_KEY"), std::string::npos) << nokey.out;
  EXPECT_NE(nokey.out.find(R"("id":2,"result":{})"), std::string::npos) << nokey.out;
  fs::remove_all(dir);
}

// A call that is cancelled, or whose client goes (its input closed, a SIGTERM as an SDK's close()
// sends), writes no file and leaves no folder behind; cancelled or ended by the signal, it asks
// the service nothing more.
TEST(CorvidMcpBinary, AStoppedCallAsksNothingMoreAndLeavesNothing) {
  // Every request waits 1.5 s; the model never compiles, so a generation would go on for its rounds.
  genai::testing::FakeHttpServer service([](const genai::testing::RecordedRequest&) {
    genai::testing::FakeResponse r{200, genai::testing::openai_chat_reply(genai::testing::fenced_reply("dvar x;", ""))};
    r.stall_seconds = 1.5;
    return r;
  });
  const fs::path dir = fs::temp_directory_path() / ("corvid_stop_" + std::to_string(::getpid()));
  auto call = [](const json& id, const std::string& tool, const json& args) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
        .dump();
  };
  // Counts by the "tessel_" prefix, so that m.mod and m.dat, which have checks of their own, don't
  // count as leftover folders.
  auto folders_left = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("tessel_");
    return n;
  };
  // One way of stopping one tool, with the exit code it must lead to. SIGTERM is 15 on Linux, so
  // that case expects 143.
  struct Case {
    const char* tool;
    const char* how;  // "cancel", "close", "sigterm" or "gone" (both pipes closed, no signal: the client died)
    int code;
  };
  const Case cases[] = {{"generate_tool", "cancel", 0}, {"insight_tool", "cancel", 0},
                        {"insight_tool", "close", 0},   {"insight_tool", "sigterm", 128 + SIGTERM},
                        {"generate_tool", "sigterm", 128 + SIGTERM}, {"generate_tool", "gone", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.how);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string mod = (dir / "m.mod").string(), dat = (dir / "m.dat").string();
    // Above the largest signed 64-bit integer but within the unsigned range, and too long for a
    // double to hold exactly. The cancellation finds its call only if the id is kept digit for
    // digit.
    const json id = json::parse("12345678901234567890");
    const json args = std::string(c.tool) == "generate_tool"
                          ? json{{"prompt", "Make x"}, {"model_file", mod}, {"data_file", dat}, {"iterations", 4}}
                          : json{{"prompt", "Make x"}, {"iterations", 1}};
    const std::string how = c.how;
    testing_support::ProcOptions opts;
    // Keeps the child's input open after the first line. Otherwise it would meet the end of input
    // at once, and each case would turn into "close".
    opts.hold_input = true;
    // Only the "gone" case needs a pipe here, because it has to close the reading end itself.
    opts.pipe_output = how == "gone";
    opts.input = call(id, c.tool, args) + "\n";
    opts.extra_env = {"OPENAI_BASE_URL=" + service.url() + "/v1",
                      "OPENAI_API_KEY=" + std::string(genai::testing::kOpenAIKey), "TMPDIR=" + dir.string()};
    // The service is shared by all the cases, so each one measures from the count it starts with.
    const size_t before = service.requests().size();
    testing_support::StartedProcess p = testing_support::start_process({CORVID_MCP_BINARY}, opts);
    // Waits up to 30 s (3000 times 10 ms) for the first request, so that the stop hits a call
    // already under way and not one that hasn't begun.
    for (int i = 0; i < 3000 && service.requests().size() == before; ++i) ::usleep(10000);
    ASSERT_GT(service.requests().size(), before);
    if (how == "cancel") {
      const std::string cancel =
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12345678901234567890}})"
          "\n";
      ASSERT_EQ(::write(p.in_fd, cancel.data(), cancel.size()), static_cast<ssize_t>(cancel.size()));
    } else if (how == "close") {
      testing_support::close_input(p);
    } else if (how == "gone") {
      // Output goes first, so that by the time the server notices the end of its input there is
      // nobody left to answer.
      testing_support::close_output(p);
      testing_support::close_input(p);
    } else {
      ::kill(p.pid, SIGTERM);
    }
    ::usleep(300000);
    // Taken 0.3 s after the stop, which gives it time to take effect; a request sent in that
    // moment is not mistaken for a new round.
    const size_t asked = service.requests().size();
    ::usleep(2500000);  // longer than a request takes: a round that went on would have asked again
    // (At the end of input the calls have two seconds to finish and be answered.)
    if (how != "close") { EXPECT_EQ(service.requests().size(), asked); }
    // Takes p over by move, so it must not be used after this.
    const testing_support::ProcResult r = testing_support::finish_process(std::move(p), 30);
    EXPECT_EQ(r.code, c.code) << r.err;
    // A call that ends within the wait after the end of input is answered, its folder named in
    // the answer; one that is not answered leaves nothing.
    if (how != "close") { EXPECT_EQ(r.out, ""); }
    // Matters for generate_tool, which was given these paths. insight_tool picks its own, and the
    // folder count below covers it.
    EXPECT_FALSE(fs::exists(mod));
    EXPECT_FALSE(fs::exists(dat));
    // Ties the folder to the answer: one folder if the caller was told its name, none if nothing
    // was written to the output.
    EXPECT_EQ(folders_left(), r.out.empty() ? 0u : 1u) << r.out.substr(0, 200);
  }
  fs::remove_all(dir);
}


// generate_tool refuses a data file that is a link to the model file not written yet, as any
// other spelling of one file; and a key pasted with a blank after it, which a service echoes, is
// masked in the answers and on stderr.
TEST(CorvidMcpBinary, ALinkToTheModelFileAndAKeyWithBlanks) {
  const std::string key = "sk-SECRETKEY-9876543210abcdef";
  // Echoes the key it received, once inside a model id in a successful reply and once in an error
  // message, so masking is tested on both routes.
  genai::testing::FakeHttpServer service([](const genai::testing::RecordedRequest& r) {
    // Skips the seven characters of "Bearer " and keeps the key.
    const std::string sent = r.header("authorization").substr(7);
    if (r.method == "GET") return genai::testing::FakeResponse{200, json{{"data", {{{"id", "m-" + sent}}}}}.dump()};
    return genai::testing::FakeResponse{401, json{{"error", {{"message", "Incorrect API key provided: " + sent}}}}.dump()};
  });
  const fs::path dir = fs::temp_directory_path() / ("corvid_link_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The target is relative to the link's own folder and doesn't exist yet. The two paths can
  // therefore not be matched as one existing file; the link has to be resolved.
  fs::create_symlink("m.mod", dir / "d.dat");
  const std::string mod = (dir / "m.mod").string();
  auto call = [](int id, const std::string& tool, const json& args) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
               .dump() +
           "\n";
  };
  testing_support::ProcOptions opts;
  // The first call must be refused for its paths; the second and third reach the service and bring
  // the echoed key back.
  opts.input = call(1, "generate_tool", {{"prompt", "LINKED-PROMPT"}, {"model_file", mod}, {"data_file", (dir / "d.dat").string()}}) +
               call(2, "list_models_tool", json::object()) +
               call(3, "generate_tool", {{"prompt", "p"}, {"model_file", mod}, {"data_file", (dir / "n.dat").string()}});
  opts.extra_env = {"OPENAI_BASE_URL=" + service.url() + "/v1", "OPENAI_API_KEY=" + key + " ", "TMPDIR=" + dir.string()};
  const auto proc = testing_support::run_session({CORVID_MCP_BINARY}, opts, 3);
  ASSERT_EQ(proc.code, 0) << proc.err;
  // at("result") throws if an answer is a protocol error, so this also checks that the failures
  // come back as tool results.
  std::map<int, json> r;
  for (const auto& line : testing_support::split_lines(proc.out)) {
    const json j = json::parse(line);
    r[j.at("id").get<int>()] = j.at("result");
  }
  ASSERT_EQ(r.size(), 3u) << proc.out;
  // The message names the file the link leads to, not the link.
  EXPECT_EQ(r[1]["content"][0]["text"],
            "Error executing tool generate_tool: The model file and the data file are the same path: " +
                str_repr(mod));
  EXPECT_EQ(r[2]["structuredContent"]["result"], json::array({"m-***"}));
  EXPECT_EQ(r[3]["content"][0]["text"],
            "Error executing tool generate_tool: OpenAI API error (HTTP 401): Incorrect API key provided: ***");
  // Neither generation may create the model file: one is refused at the start, the other gets no
  // model from the service.
  EXPECT_FALSE(fs::exists(mod));
  EXPECT_NE(proc.err.find("Incorrect API key provided: ***"), std::string::npos) << proc.err;
  // Searches for the key without its trailing blank, which finds a leak whether or not the blank
  // was kept.
  for (const std::string& text : {proc.out, proc.err}) EXPECT_EQ(text.find(key), std::string::npos) << text;
  // The refused generation asked the service nothing.
  for (const auto& q : service.requests()) EXPECT_EQ(q.body.find("LINKED-PROMPT"), std::string::npos);
  fs::remove_all(dir);
}
}  // namespace
}  // namespace tessel::corvid_agent_server
