#include "tessel/scipy_backend_factory/scipy_backend_factory.h"

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel {

std::unique_ptr<SciPyCodeGeneratorBase> SciPyCodeGenerator(Value ast, Value data_dict, const Value& mode) {
  // The mode is checked before the tree or the data are looked at.
  if (!(mode.is_str() && mode.as_str() == "csc")) throw ValueError("Unknown mode: " + mode.str());
  return std::make_unique<scipy::SciPyCSCCodeGenerator>(std::move(ast), std::move(data_dict));
}

}  // namespace tessel
