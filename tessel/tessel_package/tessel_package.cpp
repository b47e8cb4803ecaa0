#include "tessel/tessel_package/tessel_package.h"

namespace tessel {

Value solve(const std::string& model_path, const std::optional<std::string>& data_path, const std::string& solver) {
  return core::solve(model_path, data_path, solver);
}

Value generative_solve(const genai::Prompt& prompt, const std::string& model_file, const std::string& data_file,
                       const genai::GenerateOptions& options) {
  return genai::generative_solve(prompt, model_file, data_file, options);
}

Value generative_feedback(const genai::Prompt& prompt, const std::string& model_file, const std::string& data_file,
                          const genai::GenerateOptions& options) {
  return genai::generative_feedback(prompt, model_file, data_file, options);
}

std::string_view grammar_document() { return genai::grammar_document(); }

}  // namespace tessel
