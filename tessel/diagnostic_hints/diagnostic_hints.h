// The error of a faulty model or data file, with a repair hint chosen from a fixed table.
#ifndef TESSEL_DIAGNOSTIC_HINTS_DIAGNOSTIC_HINTS_H
#define TESSEL_DIAGNOSTIC_HINTS_DIAGNOSTIC_HINTS_H

#include <string>
#include <string_view>

#include "tessel/pyvalue/errors.h"
#include "tessel/pyvalue/pyvalue.h"

namespace tessel {

// Appends the first matching repair hint (one blank, then "Hint: ..."); unchanged when the
// message already holds "Hint:" or nothing matches.
std::string _with_repair_hint(std::string_view message);
inline std::string _with_repair_hint(const char* message) { return _with_repair_hint(std::string_view(message)); }
inline std::string _with_repair_hint(const std::string& message) { return _with_repair_hint(std::string_view(message)); }
// A non-text value is refused with TypeError.
std::string _with_repair_hint(const Value& message);

// The text with its control characters (ESC, BEL, CR, DEL and the C1 range, not line ends and
// tabs) written as \x1b etc.: a message that quotes a model may not steer the terminal.
std::string escape_controls(std::string_view text);

// Custom exception for semantic errors.
class SemanticError : public PyError {
 public:
  // message: the enriched text (hint appended); lineno: None when not known.
  explicit SemanticError(std::string_view message, Value lineno = Value());
  explicit SemanticError(const Value& message, Value lineno = Value());
  explicit SemanticError(const char* message, Value lineno = Value())
      : SemanticError(std::string_view(message), std::move(lineno)) {}
  explicit SemanticError(const std::string& message, Value lineno = Value())
      : SemanticError(std::string_view(message), std::move(lineno)) {}
  // An error object as the message: its text, as str(e) gives it. (A SemanticError argument
  // selects the copy constructor; pass e.str() to wrap one.)
  explicit SemanticError(const PyError& cause, Value lineno = Value())
      : SemanticError(std::string_view(cause.str()), std::move(lineno)) {}
  // A fault of the data file at its line: "Semantic Error (Line <n> of the data file): <message>".
  static SemanticError in_data_file(std::string_view message, Value lineno);
  const char* type_name() const noexcept override { return "SemanticError"; }
  // "Semantic Error (Line <n>): <message>" or "Semantic Error: <message>"
  std::string str() const override { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  // The line in the model, or in the data file when data_file_line() says so.
  const Value& lineno() const { return lineno_; }
  bool data_file_line() const { return data_file_line_; }

 private:
  Value lineno_;
  std::string text_;
  bool data_file_line_ = false;
};

// Runs fn. A SemanticError that knows no line takes the line of `node` (a declaration or a
// constraint of the model tree) when the parser recorded one there.
template <class Fn>
decltype(auto) at_line_of(const Value& node, Fn&& fn) {
  try {
    return fn();
  } catch (const SemanticError& e) {
    const Value* line = !e.lineno().truthy() && node.is_dict() ? node.find(Value("lineno")) : nullptr;
    if (line != nullptr && line->truthy()) throw SemanticError(e.message(), *line);
    throw;
  }
}

}  // namespace tessel

#endif
