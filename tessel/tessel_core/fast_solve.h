// The binary solve path of the SciPy back end: the linear program reaches linprog/HiGHS as raw
// little-endian arrays read by one fixed runner, instead of as a generated script to compile.
// The record it returns is the one the generated script would store, field for field.
#ifndef TESSEL_TESSEL_CORE_FAST_SOLVE_H
#define TESSEL_TESSEL_CORE_FAST_SOLVE_H

#include <optional>
#include <string>
#include <string_view>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"
#include "tessel/tessel_core/tessel_core.h"

namespace tessel::core {

// TESSEL_SOLVE_PATH unset, empty or "fast": the binary path; "script": the generated script.
// Any other value raises ValueError rather than silently picking one.
bool fast_solve_path_selected();

// Writes header.json and the array files of lp into folder. RuntimeError when the table is not
// consistent (lengths, row and column numbers), so that a faulty table never reaches the solver.
void write_linear_program(const scipy::LinearProgram& lp, const std::string& folder);

// Solves lp (at least one column) with the fixed runner in a private folder and returns the
// result record. Runner faults (missing or short array files, NumPy or SciPy missing, no result)
// raise RuntimeError. Takes the table so that its arrays are freed, once written, while the
// solver runs.
Value solve_linear_program(scipy::LinearProgram lp, const SolveOptions& options = {});

// The binary path of solve() for texts already read: the record, or nullopt when it does not
// apply (another solver, TESSEL_SOLVE_PATH=script, a replaced "scipy" generator, a model without
// columns, whose script takes its short cut without a solver).
std::optional<Value> solve_texts_fast(const std::string& model_text, const std::optional<std::string>& data_text,
                                      const std::string& solver, const SolveOptions& options = {});

// The runner shipped inside the binary.
std::string_view fast_runner_source();

}  // namespace tessel::core

#endif
