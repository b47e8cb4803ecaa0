// The generative-assistant tool server: names, worker threads, backend choice and its six tools.
#include "tessel/_corvid_agent_server/_corvid_agent_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "tessel/tessel_core/tessel_core.h"
#include "tessel/tessel_package/tessel_package.h"

namespace tessel::corvid_agent_server {

namespace fs = std::filesystem;

namespace {

// provider_aliases, in their order.
const std::vector<std::pair<std::string, std::string>>& provider_aliases() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"openai", "openai"}, {"google", "google"}, {"gemini", "google"}, {"ollama", "ollama"}};
  return t;
}

Value require_mapping_or_none(const Value& v) {
  if (!v.is_dict() && !v.is_none()) throw TypeError("Expected a mapping (dict) result, got " + v.type_name());
  return v;
}

// The generative package writes the pair; an existing target must be a plain file.
void check_output_file(const std::string& path) {
  core::check_path_text(path);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw OSError("Not a regular file: " + str_repr(path));
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

}  // namespace

std::string _normalize_provider(const std::optional<std::string>& provider) {
  if (!provider || provider->empty()) return DEFAULT_PROVIDER;
  const std::string normalized = mcp::py_lower(mcp::py_strip(*provider));
  for (const auto& [name, id] : provider_aliases())
    if (name == normalized) return id;
  // The accepted names, sorted: gemini, google, ollama, openai.
  throw ValueError("Unsupported provider '" + *provider + "'. Expected one of: gemini, google, ollama, openai.");
}

genai::GenerateOptions _build_llm_kwargs(const std::optional<std::string>& llm_model,
                                         const std::optional<std::string>& provider) {
  genai::GenerateOptions kwargs;
  if (llm_model && !llm_model->empty()) kwargs.model_name = *llm_model;
  if (provider && !provider->empty()) kwargs.llm_provider = _normalize_provider(provider);
  return kwargs;
}

Value _run_coro_in_thread(const std::function<Value()>& coro_factory) {
  auto _runner = [coro_factory] { return coro_factory(); };
  return _run_in_thread(_runner);
}

std::optional<genai::GenerateFn> _try_import_meshline() {
  try {
    if (!genai::has_generative_solve_async()) return std::nullopt;
    return genai::GenerateFn(
        [](const genai::Prompt& prompt, const std::string& model_file, const std::string& data_file,
           const genai::GenerateOptions& options) {
          return genai::generative_solve_async(prompt, model_file, data_file, options);
        });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Value _generate_with_backend(const std::optional<genai::GenerateFn>& async_backend, const std::string& prompt,
                             const std::string& model_file, const std::string& data_file, int64_t iterations,
                             const std::optional<std::string>& llm_model, const std::optional<std::string>& provider) {
  const genai::GenerateOptions llm_kwargs = _build_llm_kwargs(llm_model, provider);
  if (!async_backend) {
    genai::GenerateOptions options = llm_kwargs;
    options.iterations = iterations;
    options.return_statistics = true;
    return require_mapping_or_none(_run_in_thread(
        [](const std::string& p, const std::string& m, const std::string& d, const genai::GenerateOptions& o) {
          return tessel::generative_solve(Value(p), m, d, o);
        },
        prompt, model_file, data_file, options));
  }
  genai::GenerateOptions options;
  options.llm_provider = llm_kwargs.llm_provider.value_or(DEFAULT_PROVIDER);
  // The default model is an OpenAI model: other providers keep their own default.
  if (llm_kwargs.model_name) options.model_name = llm_kwargs.model_name;
  else if (*options.llm_provider == DEFAULT_PROVIDER) options.model_name = DEFAULT_MODEL;
  options.iterations = iterations;
  options.return_statistics = true;
  const genai::GenerateFn generative_solve_async = *async_backend;
  auto _coro = [=] {
    return require_mapping_or_none(generative_solve_async(Value(prompt), model_file, data_file, options));
  };
  return require_mapping_or_none(_run_coro_in_thread(_coro));
}

Value _generate_with_best_available_backend(const std::string& prompt, const std::string& model_file,
                                            const std::string& data_file, int64_t iterations,
                                            const std::optional<std::string>& llm_model,
                                            const std::optional<std::string>& provider) {
  // An unsupported provider fails before the backend is probed.
  (void)_build_llm_kwargs(llm_model, provider);
  return _generate_with_backend(_try_import_meshline(), prompt, model_file, data_file, iterations, llm_model, provider);
}

Value _ask_for_feedback(const std::string& prompt, const std::string& model_file, const std::string& data_file,
                        const std::optional<std::string>& llm_model, const std::optional<std::string>& provider) {
  const genai::GenerateOptions llm_kwargs = _build_llm_kwargs(llm_model, provider);
  return _run_in_thread(
      [](const std::string& p, const std::string& m, const std::string& d, const genai::GenerateOptions& o) {
        return tessel::generative_feedback(Value(p), m, d, o);
      },
      prompt, model_file, data_file, llm_kwargs);
}

Value list_providers() {
  try {
    Value out = Value::list();
    for (genai::LLMProvider p : genai::all_providers()) out.append(Value(genai::value(p)));
    return out;
  } catch (const std::exception&) {
    return Value::list({"openai", "google", "ollama"});
  }
}

Value list_models(const std::optional<std::string>& provider, const std::optional<std::string>& prefix) {
  const std::string normalized_provider = _normalize_provider(provider);
  const std::optional<std::string> p = (prefix && !prefix->empty()) ? prefix : std::nullopt;
  std::vector<std::string> names;
  if (normalized_provider == "openai") names = genai::list_openai_models(p);
  else if (normalized_provider == "google") names = genai::list_gemini_models(p);
  else names = genai::list_ollama_models(p);
  Value out = Value::list();
  for (auto& n : names) out.append(Value(std::move(n)));
  return out;
}

Value list_providers_tool() { return list_providers(); }

Value list_models_tool(const std::optional<std::string>& provider, const std::optional<std::string>& prefix) {
  return list_models(provider, prefix);
}

Value list_methods_tool() {
  Value out = Value::list();
  for (const auto& [label, key] : METHODS()) out.append(Value::tuple({Value(label), Value(key)}));
  return out;
}

Value generate_tool(const std::string& prompt, const std::string& model_file, const std::string& data_file,
                    const std::optional<std::string>& llm_model, const std::optional<std::string>& provider,
                    int64_t iterations) {
  check_output_file(model_file);
  check_output_file(data_file);
  return require_mapping_or_none(
      _generate_with_best_available_backend(prompt, model_file, data_file, iterations, llm_model, provider));
}

Value ask_tool(const std::string& prompt, const std::string& model_file, const std::string& data_file,
               const std::optional<std::string>& llm_model, const std::optional<std::string>& provider) {
  // Their contents go to an outside service: plain files of a sane size only.
  tessel_tool_server::check_input_file(model_file);
  tessel_tool_server::check_input_file(data_file);
  return _ask_for_feedback(prompt, model_file, data_file, llm_model, provider);
}

namespace {
Value _insight_in(const std::string& artifact_dir, const std::string& prompt, const std::optional<std::string>& provider,
                  const std::optional<std::string>& llm_model, int64_t iterations, const std::string& solver);
}  // namespace

Value insight_tool(const std::string& prompt, const std::optional<std::string>& provider,
                   const std::optional<std::string>& llm_model, int64_t iterations, const std::string& solver) {
  const std::string artifact_dir = tessel_tool_server::make_temp_dir("tessel_mcp_");
  try {
    return _insight_in(artifact_dir, prompt, provider, llm_model, iterations, solver);
  } catch (...) {
    // A failed call names no path: nothing of it may stay behind.
    std::error_code ignored;
    fs::remove_all(artifact_dir, ignored);
    throw;
  }
}

namespace {

Value _insight_in(const std::string& artifact_dir, const std::string& prompt, const std::optional<std::string>& provider,
                  const std::optional<std::string>& llm_model, int64_t iterations, const std::string& solver) {
  const std::string base_name = "gen_tessel_" + local_timestamp();
  const std::string model_path = (fs::path(artifact_dir) / (base_name + ".mod")).string();
  const std::string data_path = (fs::path(artifact_dir) / (base_name + ".dat")).string();

  const Value stats = _generate_with_best_available_backend(prompt, model_path, data_path, iterations, llm_model, provider);

  Value results;
  try {
    results = tessel::solve(model_path, data_path, _solve_backend(solver));
  } catch (const std::exception& e) {
    results = Value::dict({{"error", Value("Error solving generated model: " + mcp::error_text(e))}});
  }

  json::DumpOptions sorted;
  sorted.indent = 2;
  sorted.sort_keys = true;
  sorted.default_str = true;
  const std::string solution_json = json::dumps(results, sorted);
  const std::string feedback_prompt =
      "Translate the following optimization solution into clear, non-technical language for a lay user. "
      "Include key findings and suggested next steps.\n\nSolution:\n" +
      solution_json;

  Value feedback;
  try {
    feedback = _ask_for_feedback(feedback_prompt, model_path, data_path, llm_model, provider);
  } catch (const std::exception& e) {
    feedback = Value::dict({{"error", Value("Error generating feedback: " + mcp::error_text(e))}});
  }

  Value summary;
  if (feedback.is_dict()) {
    if (const Value* f = feedback.find(Value("feedback")); f && f->truthy()) summary = *f;
    else if (const Value* s = feedback.find(Value("summary")); s && s->truthy()) summary = *s;
    else {
      json::DumpOptions own_order;
      own_order.indent = 2;
      own_order.default_str = true;
      summary = Value(json::dumps(feedback, own_order));
    }
  } else {
    summary = Value(feedback.str());
  }
  // A summary that is not text is shown by its text form rather than failing after all the work.
  const std::string summary_text = summary.is_str() ? summary.as_str() : summary.str();
  const std::string markdown =
      "# GenAI Insight\n\n## Problem Description\n\n" + prompt + "\n\n## Insight\n\n" + summary_text + "\n";

  return Value::dict({{"model_path", Value(model_path)},
                      {"data_path", Value(data_path)},
                      {"stats", stats},
                      {"results", results},
                      {"feedback", feedback},
                      {"markdown", Value(markdown)}});
}

const char* const kListProvidersToolDoc =
    "Return supported LLM provider identifiers.\n"
    "\n"
    "    Returns a list of canonical provider names (strings), e.g.\n"
    "    `['openai', 'google', 'ollama']`.\n"
    "\n"
    "    Returns:\n"
    "        A list of provider name strings.\n"
    "    ";

const char* const kListModelsToolDoc =
    "List available LLM models for a provider.\n"
    "\n"
    "    The `provider` argument is normalized (aliases like ``gemini`` ->\n"
    "    ``google`` are accepted). When `prefix` is supplied, the returned\n"
    "    models are filtered to those starting with the prefix.\n"
    "\n"
    "    Args:\n"
    "        provider: Provider identifier (e.g., ``openai``, ``google``, ``ollama``).\n"
    "        prefix: Optional prefix for filtering model names.\n"
    "\n"
    "    Returns:\n"
    "        A list of model names (strings). The exact format depends on the\n"
    "        provider but is typically a list of model identifier strings.\n"
    "\n"
    "    Raises:\n"
    "        ValueError: if an unsupported provider is supplied.\n"
    "    ";

const char* const kListMethodsToolDoc =
    "List available generative method choices.\n"
    "\n"
    "    Returns a list of tuples ``(display_name, method_id)`` where\n"
    "    ``display_name`` is a human-friendly label and ``method_id`` is the\n"
    "    identifier used by the MCP client to select the method.\n"
    "    ";

const char* const kGenerateToolDoc =
    "Generate an OPL model and data file from a natural-language prompt.\n"
    "\n"
    "    This is a potentially long-running operation that uses a generative\n"
    "    LLM to produce a `.mod` model file and a `.dat` data file at the\n"
    "    specified output paths. The function writes those files as a side\n"
    "    effect and returns statistics and metadata describing the\n"
    "    generation/refinement process.\n"
    "\n"
    "    Important: generative backends require appropriate environment\n"
    "    variables (for example `OPENAI_API_KEY` or `GEMINI_API_KEY`) to be set.\n"
    "\n"
    "    Args:\n"
    "        prompt: Natural-language problem description.\n"
    "        model_file: Path where the generated `.mod` will be written.\n"
    "        data_file: Path where the generated `.dat` will be written.\n"
    "        llm_model: Optional explicit model identifier to use.\n"
    "        provider: Optional LLM provider override.\n"
    "        iterations: Number of refinement iterations to run.\n"
    "\n"
    "    Returns:\n"
    "        A dictionary containing generation statistics and metadata. Keys\n"
    "        typically include timing, chosen model, and any per-iteration\n"
    "        diagnostics; exact contents are backend-dependent.\n"
    "\n"
    "    Raises:\n"
    "        Exceptions raised by the LLM client or I/O operations are\n"
    "        propagated to the caller.\n"
    "    ";

const char* const kAskToolDoc =
    "Ask an LLM for feedback on an existing OPL model and data file.\n"
    "\n"
    "    The tool reads the model and data from the supplied filesystem paths\n"
    "    and sends a feedback request to the configured LLM provider. The\n"
    "    returned value may be a plain string (text feedback) or a structured\n"
    "    dictionary containing richer metadata (for example, score, suggested\n"
    "    edits, or structured comments) depending on the backend.\n"
    "\n"
    "    Args:\n"
    "        prompt: Question or feedback request about the supplied model/data pair.\n"
    "        model_file: Path to an existing `.mod` file (read by the tool).\n"
    "        data_file: Path to an existing `.dat` file (read by the tool).\n"
    "        llm_model: Optional model name to use.\n"
    "        provider: Optional LLM provider.\n"
    "\n"
    "    Returns:\n"
    "        A feedback string or a structured dictionary, backend-dependent.\n"
    "\n"
    "    Raises:\n"
    "        Exceptions from file I/O or the LLM client are propagated.\n"
    "    ";

const char* const kInsightToolDoc =
    "Generate, solve, and provide insights on an optimization problem from a prompt.\n"
    "\n"
    "    This tool creates a model/data pair in a persistent temporary directory,\n"
    "    attempts to solve the generated problem, and produces a non-technical summary\n"
    "    of the results.\n"
    "\n"
    "    Returns:\n"
    "        A dictionary containing:\n"
    "            - model_path: Path to the generated `.mod` file.\n"
    "            - data_path: Path to the generated `.dat` file.\n"
    "            - stats: Generation statistics.\n"
    "            - results: Solver output or an error payload.\n"
    "            - feedback: LLM-generated explanation or an error payload.\n"
    "            - markdown: A human-readable markdown summary.\n"
    "\n"
    "        Retention and cleanup:\n"
    "                - Artifacts are written into a persistent directory under the system\n"
    "                    temporary directory (see `tempfile.gettempdir()`) and are named with\n"
    "                    the prefix ``tessel_mcp_``. Example on macOS: ``/var/folders/.../T/tessel_mcp_*``.\n"
    "                - The directories and files are intentionally persistent and are NOT\n"
    "                    removed automatically by this function so the MCP client can access\n"
    "                    the produced `.mod`/`.dat` files after the call returns.\n"
    "                - The returned ``model_path`` and ``data_path`` point to the exact\n"
    "                    files; callers are responsible for removing the artifact directory\n"
    "                    when it is no longer needed (either manually or via an explicit\n"
    "                    cleanup tool).\n"
    "    ";

mcp::FastMCP build_server() {
  using mcp::ParamKind;
  using mcp::ResultKind;
  const mcp::Param none_text_model{"llm_model", ParamKind::OptionalText, Value()};
  const mcp::Param none_text_provider{"provider", ParamKind::OptionalText, Value()};
  const mcp::Param iterations{"iterations", ParamKind::Integer, Value(5)};
  auto text = [](const char* name) { return mcp::Param{name, ParamKind::Text, std::nullopt}; };

  mcp::FastMCP s("Corvid MCP", tessel::__version__);
  s.tool({"list_providers_tool", kListProvidersToolDoc, {}, ResultKind::List,
          [](const std::vector<Value>&) { return list_providers_tool(); }});
  s.tool({"list_models_tool", kListModelsToolDoc,
          {{"provider", ParamKind::OptionalText, Value(DEFAULT_PROVIDER)}, {"prefix", ParamKind::OptionalText, Value()}},
          ResultKind::List, [](const std::vector<Value>& a) { return list_models_tool(mcp::optional_text(a[0]), mcp::optional_text(a[1])); }});
  s.tool({"list_methods_tool", kListMethodsToolDoc, {}, ResultKind::Any,
          [](const std::vector<Value>&) { return list_methods_tool(); }});
  s.tool({"generate_tool", kGenerateToolDoc,
          {text("prompt"), text("model_file"), text("data_file"), none_text_model, none_text_provider, iterations},
          ResultKind::Mapping, [](const std::vector<Value>& a) {
            return generate_tool(a[0].as_str(), a[1].as_str(), a[2].as_str(), mcp::optional_text(a[3]), mcp::optional_text(a[4]),
                                 a[5].as_int());
          }});
  s.tool({"ask_tool", kAskToolDoc,
          {text("prompt"), text("model_file"), text("data_file"), none_text_model, none_text_provider},
          ResultKind::Any, [](const std::vector<Value>& a) {
            return ask_tool(a[0].as_str(), a[1].as_str(), a[2].as_str(), mcp::optional_text(a[3]), mcp::optional_text(a[4]));
          }});
  s.tool({"insight_tool", kInsightToolDoc,
          {text("prompt"), none_text_provider, none_text_model, iterations,
           {"solver", ParamKind::Text, Value(DEFAULT_SOLVER)}},
          ResultKind::Mapping, [](const std::vector<Value>& a) {
            return insight_tool(a[0].as_str(), mcp::optional_text(a[1]), mcp::optional_text(a[2]), a[3].as_int(), a[4].as_str());
          }});
  return s;
}

}  // namespace

const mcp::FastMCP& server() {
  static const mcp::FastMCP s = build_server();
  return s;
}

}  // namespace tessel::corvid_agent_server
