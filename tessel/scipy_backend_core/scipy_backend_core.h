// Abstract base of SciPy code generators: the state every SciPy generator carries.
#ifndef TESSEL_SCIPY_BACKEND_CORE_SCIPY_BACKEND_CORE_H
#define TESSEL_SCIPY_BACKEND_CORE_SCIPY_BACKEND_CORE_H

#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"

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

  Value ast;
  Value data_dict;
  std::vector<std::string> scipy_code_lines;
  int indent_level = 0;
  Value var_names = Value::list();    // column keys in column order
  Value var_indices = Value::dict();  // column key -> column number
  Value bounds = Value::list();
  Value c = Value::list();
  Value A_eq = Value::list();
  Value b_eq = Value::list();
  Value A_ub = Value::list();
  Value b_ub = Value::list();
  std::string results_varname = "results";
  Value integrality = Value::list();
  Value tuple_types = Value::dict();

 protected:
  // For subclasses that set up their own state.
  SciPyCodeGeneratorBase() = default;
};

}  // namespace tessel

#endif
