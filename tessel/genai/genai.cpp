#include "tessel/genai/genai.h"

#include <cstdlib>
#include <mutex>

#include "tessel/genai/engine.h"
#include "tessel/genai/llm_client.h"
#include "tessel/genai/strategies.h"

namespace tessel::genai {

namespace {

std::mutex& package_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const GenerativePackage>& package_slot() {
  static std::shared_ptr<const GenerativePackage> p;
  return p;
}

std::shared_ptr<const GenerativePackage> current() {
  std::lock_guard<std::mutex> lock(package_mutex());
  return package_slot();
}

std::vector<std::string> listing(LLMProvider provider, const std::optional<std::string>& prefix) {
  std::vector<std::string> names = make_client(provider)->list_models();
  if (!prefix || prefix->empty()) return names;
  std::vector<std::string> kept;
  for (std::string& n : names)
    if (n.rfind(*prefix, 0) == 0) kept.push_back(std::move(n));
  return kept;
}

const Strategy& default_strategy() {
  static const Strategy s = builtin_strategy(*find_strategy_spec("tessel_generative"));
  return s;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& methods() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"Tendril", "tessel_generative"},
      {"Standard", "tessel_standard"},
      {"Chain of Thought", "tessel_chain_of_thought"},
      {"Tree of Thoughts", "tessel_tree_of_thoughts"},
      {"LOXA", "tessel_loxa"},
      {"Chain of Experts", "tessel_chain_of_experts"},
      {"Reflexion", "tessel_reflexion"},
  };
  return table;
}

std::string value(LLMProvider p) {
  switch (p) {
    case LLMProvider::OPENAI:
      return "openai";
    case LLMProvider::GOOGLE:
      return "google";
    case LLMProvider::OLLAMA:
      return "ollama";
  }
  return "openai";
}

std::optional<LLMProvider> provider_from_value(const std::string& id) {
  for (LLMProvider p : all_providers())
    if (value(p) == id) return p;
  return std::nullopt;
}

const std::vector<LLMProvider>& all_providers() {
  static const std::vector<LLMProvider> all = {LLMProvider::OPENAI, LLMProvider::GOOGLE, LLMProvider::OLLAMA};
  return all;
}

void set_generative_package(std::shared_ptr<const GenerativePackage> package) {
  std::lock_guard<std::mutex> lock(package_mutex());
  package_slot() = std::move(package);
}

bool generative_package_available() { return true; }

std::vector<std::string> list_openai_models(const std::optional<std::string>& prefix) {
  auto p = current();
  if (p && p->list_openai_models) return p->list_openai_models(prefix);
  return listing(LLMProvider::OPENAI, prefix);
}
std::vector<std::string> list_gemini_models(const std::optional<std::string>& prefix) {
  auto p = current();
  if (p && p->list_gemini_models) return p->list_gemini_models(prefix);
  return listing(LLMProvider::GOOGLE, prefix);
}
std::vector<std::string> list_ollama_models(const std::optional<std::string>& prefix) {
  auto p = current();
  if (p && p->list_ollama_models) return p->list_ollama_models(prefix);
  return listing(LLMProvider::OLLAMA, prefix);
}

Value generative_solve(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                       const GenerateOptions& options) {
  auto p = current();
  if (p && p->generative_solve) return p->generative_solve(prompt, model_file, data_file, options);
  return default_strategy().generative_solve(prompt, model_file, data_file, options);
}

Value generative_feedback(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                          const GenerateOptions& options) {
  auto p = current();
  if (p && p->generative_feedback) return p->generative_feedback(prompt, model_file, data_file, options);
  return default_strategy().generative_feedback(prompt, model_file, data_file, options);
}

Value generative_solve_async(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                             const GenerateOptions& options) {
  auto p = current();
  if (p && p->generative_solve_async) return p->generative_solve_async(prompt, model_file, data_file, options);
  if (p && p->generative_solve) return p->generative_solve(prompt, model_file, data_file, options);
  return run_generation(meshline_spec(), prompt, model_file, data_file, options);
}

bool has_generative_solve_async() { return true; }

Strategy strategy(const std::string& key) {
  auto p = current();
  if (p && p->strategy) {
    std::optional<Strategy> s = p->strategy(key);
    if (s && s->generative_solve && s->generative_feedback) return *s;
  }
  if (const StrategySpec* spec = find_strategy_spec(key)) return builtin_strategy(*spec);
  throw GenerativeUnavailable("No module named 'tessel.genai." + key + "'");
}

std::string key_text(std::string_view value) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const size_t a = value.find_first_not_of(kBlanks);
  if (a == std::string_view::npos) return "";
  return std::string(value.substr(a, value.find_last_not_of(kBlanks) - a + 1));
}

std::string scrub_secrets(std::string text) {
  for (const char* name : {"OPENAI_API_KEY", "GEMINI_API_KEY"}) {
    const char* secret = std::getenv(name);
    if (!secret) continue;
    // The trimmed key is within every form it travels in: as set, trimmed (as sent, and as a
    // service reads a header), with blanks on one side only.
    const std::string s = key_text(secret);
    if (s.size() < 8) continue;
    // A mask without letters or digits cannot spell a real key.
    const std::string mask = "***";
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + mask.size()))
      text.replace(at, s.size(), mask);
  }
  return text;
}

std::string_view grammar_document() { return grammar_text(); }

}  // namespace tessel::genai
