// How one evaluation reads what is not a plain number; passed by value from an entry point down
// through the evaluator's handlers into the name resolution.
#ifndef TESSEL_SCIPY_MATRIX_BACKEND_EVAL_MODE_H
#define TESSEL_SCIPY_MATRIX_BACKEND_EVAL_MODE_H

namespace tessel::scipy {

struct EvalMode {
  // A comparison or boolean operator over decision variables or texts stays symbolic instead of
  // being an error (the constraint build and the filters of sums).
  bool allow_symbolic_bool = false;
  // A declared parameter without data reads as zero (the fallback of the linear accumulation).
  bool missing_as_zero = false;
};

}  // namespace tessel::scipy

#endif
