// The solve child: a program of our own that solves two files through the core and leaves one
// framed message in a file. The window runs it through core::run_child, never by forking.
#ifndef TESSEL_TESSEL_WORKBENCH_SOLVE_CHILD_H
#define TESSEL_TESSEL_WORKBENCH_SOLVE_CHILD_H

#include <optional>
#include <string>
#include <string_view>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::workbench {

// The one message of a run: ("success", the result record) or ("error", the failure text).
struct _SolverQueueMessage {
  std::string kind;
  Value payload;
};

// "<kind>\n<byte count>\n<payload>": the count tells a whole message from a cut one.
std::string frame_message(const _SolverQueueMessage& message);
// nullopt for anything that is not one whole frame.
std::optional<_SolverQueueMessage> unframe_message(std::string_view bytes);

// The child's work: solve(model, data, solver) and the framed message written to out_path.
void _solve_wrapper(const std::string& model_file, const std::string& data_file, const std::string& solver_choice,
                    const std::string& out_path);

// The path of the child program: beside this executable, else the one of this build.
std::string solve_child_program();

}  // namespace tessel::workbench

#endif
