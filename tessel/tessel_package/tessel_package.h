// The package's top level: the operations every front end imports, and its version.
#ifndef TESSEL_TESSEL_PACKAGE_TESSEL_PACKAGE_H
#define TESSEL_TESSEL_PACKAGE_TESSEL_PACKAGE_H

#include <optional>
#include <string>
#include <string_view>

#include "tessel/genai/genai.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_core/tessel_core.h"

namespace tessel {

// The names are the package's own attribute names.
inline constexpr const char* __version__ = "0.1.0";
inline constexpr int __year__ = 2026;

// The core's solve: the result record of the generated script, as a dict.
Value solve(const std::string& model_path, const std::optional<std::string>& data_path,
            const std::string& solver = "scipy");

// The generative package's generation and feedback (strategy tessel_generative), see genai.h.
Value generative_solve(const genai::Prompt& prompt, const std::string& model_file, const std::string& data_file,
                       const genai::GenerateOptions& options = {});
Value generative_feedback(const genai::Prompt& prompt, const std::string& model_file, const std::string& data_file,
                          const genai::GenerateOptions& options = {});

// The grammar document grammars/Tessel grammar.md.
std::string_view grammar_document();

}  // namespace tessel

#endif
