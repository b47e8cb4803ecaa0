/*
 * Writing a script goes through the virtual generate_code, so a subclass that overrides it alone
 * can also write.
 */
#include "tessel/scipy_backend_core/scipy_backend_core.h"

namespace tessel {

// A non-empty data_dict stays shared with the caller; an empty or None one gives way to a fresh
// dict.
SciPyCodeGeneratorBase::SciPyCodeGeneratorBase(Value ast_in, Value data_dict_in)
    : ast(std::move(ast_in)), data_dict(data_dict_in.truthy() ? std::move(data_dict_in) : Value::dict()) {}

std::string SciPyCodeGeneratorBase::generate_code() {
  throw NotImplementedError("Subclasses must implement generate_code()");
}

void SciPyCodeGeneratorBase::write_code(const ScriptSink& sink) {
  std::string code = generate_code();
  sink(code);
}

}  // namespace tessel
