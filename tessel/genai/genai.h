// The generative strategy package as its callers see it: an implementation is plugged in at
// start-up (or by a test); without one every call fails with GenerativeUnavailable.
#ifndef TESSEL_GENAI_GENAI_H
#define TESSEL_GENAI_GENAI_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::genai {

// Members' values are the provider ids.
enum class LLMProvider { OPENAI, GOOGLE, OLLAMA };
std::string value(LLMProvider p);                           // "openai", "google", "ollama"
std::optional<LLMProvider> provider_from_value(const std::string& id);
const std::vector<LLMProvider>& all_providers();            // in the order openai, google, ollama

// The keywords of generative_solve and generative_feedback; an empty optional is "absent".
struct GenerateOptions {
  std::optional<int64_t> iterations;
  bool return_statistics = false;
  std::optional<std::string> model_name;
  std::optional<std::string> llm_provider;
  std::function<void(const std::string&)> progress;
};

// The prompt as text, or from the workbench a mapping {"text": ..., "images": [{"path": ...}]}.
using Prompt = Value;
using GenerationStats = Value;  // a dict
using FeedbackResult = Value;   // a dict with "feedback", "revised_model", "revised_data", "summary"; or text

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

// Installs the implementation (nullptr restores the unavailable default). Thread-safe.
void set_generative_package(std::shared_ptr<const GenerativePackage> package);
bool generative_package_available();

// Calls through the installed implementation; a missing function raises GenerativeUnavailable.
std::vector<std::string> list_openai_models(const std::optional<std::string>& prefix = std::nullopt);
std::vector<std::string> list_gemini_models(const std::optional<std::string>& prefix = std::nullopt);
std::vector<std::string> list_ollama_models(const std::optional<std::string>& prefix = std::nullopt);
Value generative_solve(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                       const GenerateOptions& options = {});
Value generative_feedback(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                          const GenerateOptions& options = {});

// generative_solve_async when the package has it, else generative_solve.
Value generative_solve_async(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                             const GenerateOptions& options = {});
bool has_generative_solve_async();
// The strategy module of a method key; GenerativeUnavailable ("No module named 'tessel.genai.<key>'")
// when it cannot be loaded, so that callers can fall back.
Strategy strategy(const std::string& key);

// Replaces the values of OPENAI_API_KEY and GEMINI_API_KEY in a text by "***" before it is shown.
std::string scrub_secrets(std::string text);

}  // namespace tessel::genai

#endif
