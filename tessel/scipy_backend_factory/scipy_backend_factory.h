// The selector through which the core obtains a SciPy generator.
#ifndef TESSEL_SCIPY_BACKEND_FACTORY_SCIPY_BACKEND_FACTORY_H
#define TESSEL_SCIPY_BACKEND_FACTORY_SCIPY_BACKEND_FACTORY_H

#include <memory>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_backend_core/scipy_backend_core.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel {

// The concrete generator, the base and SemanticError are reachable from this header too.
using scipy::SciPyCSCCodeGenerator;

// Mode "csc" gives a SciPyCSCCodeGenerator; any other mode raises ValueError "Unknown mode: <mode>".
std::unique_ptr<SciPyCodeGeneratorBase> SciPyCodeGenerator(Value ast, Value data_dict = Value(),
                                                           const Value& mode = Value("csc"));

}  // namespace tessel

#endif
