// The workbench program `tessel-workbench [--debug]`: opens the window and runs its event loop.
// `tessel ide` runs it in its own place with --from-tessel, and then a failure to start is written
// as the tessel command writes its errors ("Error: ...").
#include <iostream>
#include <string>

#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {
std::string window_failure_text(const std::exception& e);
}

int main(int argc, char** argv) {
  bool debug = false;
  std::string prefix = "tessel-workbench: ";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--debug") {
      debug = true;
    } else if (arg == "--from-tessel") {
      prefix = "Error: ";
    } else {
      std::cerr << "usage: tessel-workbench [--debug]\ntessel-workbench: unknown argument: " << arg << std::endl;
      return 2;
    }
  }
  try {
    tessel::workbench::Options options;
    options.debug = debug;
    tessel::workbench::DEVOZO ide(options);
    ide.mainloop();
  } catch (const tessel::tk::TclError& e) {
    std::cerr << prefix << tessel::workbench::window_failure_text(e) << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << prefix << e.what() << std::endl;
    return 1;
  }
  return 0;
}
