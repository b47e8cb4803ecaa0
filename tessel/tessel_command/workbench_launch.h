// How `tessel ide` opens the workbench: it runs the tessel-workbench program in its place, so
// that the command itself carries no Tk code.
#ifndef TESSEL_TESSEL_COMMAND_WORKBENCH_LAUNCH_H
#define TESSEL_TESSEL_COMMAND_WORKBENCH_LAUNCH_H

#include <optional>
#include <string>

#include "tessel/tessel_command/tessel_command.h"

namespace tessel::command {

// The tessel-workbench program: beside the running executable (an install), else `built` (the
// program of the build this one came from) when it exists; none when neither does.
std::optional<std::string> find_workbench_program(const std::optional<std::string>& built);

// A factory whose window replaces this process by the workbench program (argument vector, no
// shell). Creating it raises RuntimeError, saying how to build it, when the program is missing.
WorkbenchFactory external_workbench_factory(const std::optional<std::string>& built);

}  // namespace tessel::command

#endif
