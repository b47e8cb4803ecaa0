// How the `tessel` command opens the workbench: a factory of windows for its Bindings.
#ifndef TESSEL_TESSEL_WORKBENCH_COMMAND_ENTRY_H
#define TESSEL_TESSEL_WORKBENCH_COMMAND_ENTRY_H

#include <memory>
#include <stdexcept>
#include <string>

#include "tessel/tessel_command/tessel_command.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

// Thrown when the window cannot be opened (no display): one line for the user.
std::string window_failure_text(const std::exception& e);

inline tessel::command::WorkbenchFactory command_workbench_factory() {
  return [](bool debug) -> std::unique_ptr<tessel::command::WorkbenchWindow> {
    struct Window : tessel::command::WorkbenchWindow {
      DEVOZO window;
      explicit Window(bool d) : window(Options{.debug = d}) {}
      void mainloop() override { window.mainloop(); }
    };
    try {
      return std::make_unique<Window>(debug);
    } catch (const tk::TclError& e) {
      throw std::runtime_error(window_failure_text(e));
    }
  };
}

}  // namespace tessel::workbench

#endif
