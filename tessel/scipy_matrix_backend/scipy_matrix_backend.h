// The SciPy back end: turns a model tree and its data into a script that solves with linprog/HiGHS.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_SCIPY_MATRIX_BACKEND_H
#define TESSEL_SCIPY_MATRIX_BACKEND_SCIPY_MATRIX_BACKEND_H

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessel/pylog/pylog.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_backend_core/scipy_backend_core.h"
#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/scipy_matrix_backend/linear_form.h"

namespace tessel::scipy {

class ExpressionEvaluator;

// Each subsystem keeps its members in its own section below and its code in its own .cpp file.
class SciPyCSCCodeGenerator : public SciPyCodeGeneratorBase {
 public:
  // ---- driver, state and script layout (generator.cpp, script_layout.cpp) ----

  // ---- name and index resolution (resolution.cpp) ----

  // ---- decision-variable columns (columns.cpp) ----

  // ---- linear accumulation and objective (accumulation.cpp) ----

  // ---- data section (data_section.cpp) ----

  // ---- constraint-matrix driver, truth variables, row adders, bounds, lowering (constraints*.cpp) ----
};

}  // namespace tessel::scipy

#endif
