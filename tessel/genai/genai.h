// The generative strategy package as its callers see it: model listings of the three providers,
// the strategy modules of the generation method table, and generation and feedback. The built-in
// implementation talks to the services (see llm_client.h for the environment it reads); a test
// may install a replacement of some or all of its functions.
#ifndef TESSEL_GENAI_GENAI_H
#define TESSEL_GENAI_GENAI_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::genai {

// Members' values are the provider ids.
enum class LLMProvider { OPENAI, GOOGLE, OLLAMA };
std::string value(LLMProvider p);                           // "openai", "google", "ollama"
std::optional<LLMProvider> provider_from_value(const std::string& id);
const std::vector<LLMProvider>& all_providers();            // in the order openai, google, ollama

// The keywords of generative_solve and generative_feedback; an empty optional is "absent".
// Absent provider: "openai"; absent model: the provider's default (gpt-5, gemini-2.5-flash,
// llama3.1); absent iterations: 5 (below 1 counts as 1). progress, when set, receives one line
// per step.
struct GenerateOptions {
  std::optional<int64_t> iterations;
  bool return_statistics = false;
  std::optional<std::string> model_name;
  std::optional<std::string> llm_provider;
  std::function<void(const std::string&)> progress;
};

// The generation method table: label and strategy module key, the first is the default.
const std::vector<std::pair<std::string, std::string>>& methods();

// The prompt as text, or from the workbench a mapping {"text": ..., "images": [{"path": ...}]}.
using Prompt = Value;
// method, provider, llm_model, iterations, rounds, llm_calls, validated, errors (one per round,
// None when it compiled), seconds, model_file, data_file, assessment, and prompt_tokens,
// completion_tokens, total_tokens when the service reports them.
using GenerationStats = Value;  // a dict
// The built-in strategies always return a dict with "feedback", "revised_model" and "revised_data"
// (a revision is offered only when it compiles); a replacement may return plain text.
using FeedbackResult = Value;

using GenerateFn = std::function<Value(const Prompt& prompt, const std::string& model_file,
                                       const std::string& data_file, const GenerateOptions& options)>;

// One strategy module tessel.genai.<key> of the generation method table.
struct Strategy {
  GenerateFn generative_solve;
  GenerateFn generative_feedback;
};

struct GenerativePackage {
  // prefix: absent when the caller passes none.
  std::function<std::vector<std::string>(const std::optional<std::string>& prefix)> list_openai_models;
  std::function<std::vector<std::string>(const std::optional<std::string>& prefix)> list_gemini_models;
  std::function<std::vector<std::string>(const std::optional<std::string>& prefix)> list_ollama_models;
  // Writes both files; with return_statistics, returns GenerationStats (a dict).
  GenerateFn generative_solve;
  // Reads both files; returns FeedbackResult (a dict) or plain text.
  GenerateFn generative_feedback;
  // Optional: the generation of tessel.genai.tessel_generative_meshline; generative_solve serves without it.
  GenerateFn generative_solve_async;
  // The strategy module of a method key; nullopt when the package has none of that name.
  std::function<std::optional<Strategy>(const std::string& key)> strategy;
};

class GenerativeUnavailable : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Installs a replacement (nullptr restores the built-in package); the functions it leaves empty
// stay built in. Thread-safe.
void set_generative_package(std::shared_ptr<const GenerativePackage> package);
bool generative_package_available();  // always true: the built-in package is part of the build

// Calls through the replacement where it has the function, else the built-in package.
// generative_solve is the strategy tessel_generative; the listings keep the names that start
// with prefix (all of them for an absent or empty prefix). Failures raise: ValueError for a
// missing key (naming its variable) or an unknown provider, LLMServiceError (http.h) for a
// failed exchange, OSError for files that cannot be read or written.
std::vector<std::string> list_openai_models(const std::optional<std::string>& prefix = std::nullopt);
std::vector<std::string> list_gemini_models(const std::optional<std::string>& prefix = std::nullopt);
std::vector<std::string> list_ollama_models(const std::optional<std::string>& prefix = std::nullopt);
Value generative_solve(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                       const GenerateOptions& options = {});
Value generative_feedback(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                          const GenerateOptions& options = {});

// tessel.genai.tessel_generative_meshline: the default strategy with its first candidates asked
// concurrently. Blocks until done (callers run it on a worker thread).
Value generative_solve_async(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                             const GenerateOptions& options = {});
bool has_generative_solve_async();
// The strategy module of a method key; GenerativeUnavailable ("No module named 'tessel.genai.<key>'")
// when it cannot be loaded, so that callers can fall back.
Strategy strategy(const std::string& key);

// A key as the environment gives it, without the blanks (spaces, tabs, line ends) around it: what
// is sent to a service and what scrub_secrets looks for.
std::string key_text(std::string_view value);

// Replaces every occurrence of the keys of OPENAI_API_KEY and GEMINI_API_KEY, each taken without
// the blanks around it (key_text) and of at least 8 characters (the shortest plausible key), by
// "***": so a key is masked in any form, with its blanks, without them or with some. The package
// applies it to every text of a reply and to the error texts that hold outside words (service
// errors); the front ends pass what they show or store (output, logs, panes, sessions) through it.
std::string scrub_secrets(std::string text);

// The grammar document of the modelling language (the package resource).
std::string_view grammar_document();

}  // namespace tessel::genai

#endif
