#include "tessel/diagnostic_hints/diagnostic_hints.h"

namespace tessel {

// Placeholder until the hint table lands.
std::string _with_repair_hint(std::string_view message) { return std::string(message); }

SemanticError::SemanticError(std::string_view message, Value lineno)
    : PyError(_with_repair_hint(message)), lineno_(std::move(lineno)) {
  text_ = lineno_.truthy() ? "Semantic Error (Line " + lineno_.str() + "): " + message_ : "Semantic Error: " + message_;
}

SemanticError::SemanticError(const Value& message, Value lineno) : SemanticError(message.str(), std::move(lineno)) {}

}  // namespace tessel
