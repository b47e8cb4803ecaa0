#include "tessel/genai/genai.h"

#include <cstdlib>
#include <mutex>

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

[[noreturn]] void unavailable(const char* what) {
  throw GenerativeUnavailable(std::string("The generative package (tessel.genai) is not available in this build: ") +
                              what + " cannot run.");
}

template <typename Fn>
const Fn& need(const std::shared_ptr<const GenerativePackage>& p, Fn GenerativePackage::*member, const char* name) {
  if (!p || !((*p).*member)) unavailable(name);
  return (*p).*member;
}

}  // namespace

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

bool generative_package_available() { return current() != nullptr; }

std::vector<std::string> list_openai_models(const std::optional<std::string>& prefix) {
  auto p = current();
  return need(p, &GenerativePackage::list_openai_models, "list_openai_models")(prefix);
}
std::vector<std::string> list_gemini_models(const std::optional<std::string>& prefix) {
  auto p = current();
  return need(p, &GenerativePackage::list_gemini_models, "list_gemini_models")(prefix);
}
std::vector<std::string> list_ollama_models(const std::optional<std::string>& prefix) {
  auto p = current();
  return need(p, &GenerativePackage::list_ollama_models, "list_ollama_models")(prefix);
}
Value generative_solve(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                       const GenerateOptions& options) {
  auto p = current();
  return need(p, &GenerativePackage::generative_solve, "generative_solve")(prompt, model_file, data_file, options);
}
Value generative_feedback(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                          const GenerateOptions& options) {
  auto p = current();
  return need(p, &GenerativePackage::generative_feedback, "generative_feedback")(prompt, model_file, data_file,
                                                                                 options);
}

Value generative_solve_async(const Prompt& prompt, const std::string& model_file, const std::string& data_file,
                             const GenerateOptions& options) {
  auto p = current();
  if (p && p->generative_solve_async) return p->generative_solve_async(prompt, model_file, data_file, options);
  return need(p, &GenerativePackage::generative_solve, "generative_solve")(prompt, model_file, data_file, options);
}

bool has_generative_solve_async() {
  auto p = current();
  return p && p->generative_solve_async;
}

Strategy strategy(const std::string& key) {
  auto p = current();
  std::optional<Strategy> s;
  if (p && p->strategy) s = p->strategy(key);
  if (!s || !s->generative_solve || !s->generative_feedback)
    throw GenerativeUnavailable("No module named 'tessel.genai." + key + "'");
  return *s;
}

std::string scrub_secrets(std::string text) {
  for (const char* name : {"OPENAI_API_KEY", "GEMINI_API_KEY"}) {
    const char* secret = std::getenv(name);
    if (!secret) continue;
    const std::string s(secret);
    if (s.empty()) continue;
    // A mask without letters or digits cannot spell a real key.
    const std::string mask = "***";
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + mask.size()))
      text.replace(at, s.size(), mask);
  }
  return text;
}

}  // namespace tessel::genai
