// The one engine behind every strategy: prompts, reading the reply, validation by our own
// compiler, the repair loop, the files and the statistics.
#ifndef TESSEL_GENAI_ENGINE_H
#define TESSEL_GENAI_ENGINE_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/genai/genai.h"
#include "tessel/genai/llm_client.h"

namespace tessel::genai {

// How a strategy prompts and iterates.
struct StrategySpec {
  std::string key;               // "tessel_standard", ...
  std::string approach;          // words added to the system prompt
  int candidates = 1;            // first-round candidates, scored by the compiler
  bool parallel_candidates = false;
  bool formulate_first = false;  // a formulation round before the code
  std::string formulation_role;  // who writes the formulation
  int critique_rounds = 0;       // critique-and-revise rounds once a model validates
  std::string critic_role;       // who critiques
};

// The model and data of a reply, when it holds them.
struct Extracted {
  std::string model;
  std::string data;
};
// Two fenced blocks (model first, data second, any language tag), one block (the model, no
// data), or a JSON object with "model" and "data", fenced or bare.
std::optional<Extracted> extract_model_and_data(std::string_view reply);

// The error text of compiling the pair with the SciPy back end, or nullopt when it compiles.
std::optional<std::string> validation_error(const std::string& model, const std::string& data);

// A feedback reply read leniently: a JSON object {feedback, revised_model, revised_data}
// (fenced or not); plain text becomes the feedback with no revisions.
Value parse_feedback_reply(std::string_view reply);

// The system prompt of generation and of feedback: role, grammar, answer format.
std::string generation_system_prompt(const StrategySpec& spec);
std::string feedback_system_prompt(const StrategySpec& spec);

// Makes the client of a provider; tests replace it.
using ClientFactory = std::function<std::unique_ptr<LLMClient>(LLMProvider)>;

Value run_generation(const StrategySpec& spec, const Prompt& prompt, const std::string& model_file,
                     const std::string& data_file, const GenerateOptions& options,
                     const ClientFactory& factory = make_client);
Value run_feedback(const StrategySpec& spec, const Prompt& prompt, const std::string& model_file,
                   const std::string& data_file, const GenerateOptions& options,
                   const ClientFactory& factory = make_client);

// The grammar document of the modelling language.
std::string_view grammar_text();

// Writes text to path as core::write_text does: through links, a regular file by a temporary file renamed over it.
void replace_file(const std::string& path, std::string_view text);

}  // namespace tessel::genai

#endif
