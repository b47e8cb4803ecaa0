// How one evaluation reads what is not a plain number; passed by value from an entry point down
// through the evaluator's handlers into the name resolution.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_EVAL_MODE_H
#define TESSEL_SCIPY_MATRIX_BACKEND_EVAL_MODE_H

namespace tessel::scipy {

struct EvalMode {
  // A comparison or boolean operator over decision variables or texts stays symbolic instead of
  // being an error (the constraint build and the filters of sums).
  bool allow_symbolic_bool = false;
};

}  // namespace tessel::scipy

#endif
