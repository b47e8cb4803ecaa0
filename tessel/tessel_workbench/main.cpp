// The workbench program `tessel-workbench`: opens the window and runs its event loop.
#include <iostream>

#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {
std::string window_failure_text(const std::exception& e);
}

int main() {
  try {
    tessel::workbench::DEVOZO ide;
    ide.mainloop();
  } catch (const tessel::tk::TclError& e) {
    std::cerr << "tessel-workbench: " << tessel::workbench::window_failure_text(e) << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "tessel-workbench: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
