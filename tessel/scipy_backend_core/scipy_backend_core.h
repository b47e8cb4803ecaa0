// Abstract base of SciPy code generators: the state every SciPy generator carries.
#ifndef TESSEL_SCIPY_BACKEND_CORE_SCIPY_BACKEND_CORE_H
#define TESSEL_SCIPY_BACKEND_CORE_SCIPY_BACKEND_CORE_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_backend_core/column_bound.h"
#include "tessel/scipy_backend_core/column_index.h"
#include "tessel/scipy_backend_core/script_lines.h"
#include "tessel/scipy_backend_core/script_sink.h"

namespace tessel {

// Abstract base class for SciPy code generators.
// Subclasses must implement the required methods.
class SciPyCodeGeneratorBase {
 public:
  explicit SciPyCodeGeneratorBase(Value ast, Value data_dict = Value());
  virtual ~SciPyCodeGeneratorBase() = default;
  SciPyCodeGeneratorBase(const SciPyCodeGeneratorBase&) = delete;
  SciPyCodeGeneratorBase& operator=(const SciPyCodeGeneratorBase&) = delete;

  // Returns the whole generated script. The base raises NotImplementedError.
  virtual std::string generate_code();
  // The script of generate_code handed to `sink` in pieces; it raises what generate_code raises,
  // before any piece. The base hands generate_code's text as one piece.
  virtual void write_code(const ScriptSink& sink);

  Value ast;
  Value data_dict;
  ScriptLines scipy_code_lines;
  int indent_level = 0;
  // Column table. Native containers: these grow to hundreds of thousands of columns.
  ColumnNames var_names;                                // column keys in column order
  ColumnIndex var_indices;                              // column key -> column number
  std::vector<ColumnBounds> bounds;                     // (lower, upper); None is open; ints stay ints
  std::vector<double> c;                                // objective coefficient per column
  Value A_eq = Value::list();
  Value b_eq = Value::list();
  Value A_ub = Value::list();
  Value b_ub = Value::list();
  std::string results_varname = "results";
  std::vector<int> integrality;  // 0 or 1 per column
  Value tuple_types = Value::dict();

 protected:
  // For subclasses that set up their own state.
  SciPyCodeGeneratorBase() = default;
};

}  // namespace tessel

#endif
