// The About box and closing the window.
#include "tessel/tessel_package/tessel_package.h"
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {
const char* kRightsHolder = "The Tessel developers";
}

void DEVOZO::show_about() {
  const std::string version = tessel::__version__;
  const std::string year = std::to_string(tessel::__year__);
  const std::string message = "Corvid " + version + "\n" +
                              "A workbench for linear and mixed-integer optimization models in OPL.\n\n" +
                              "\xC2\xA9 " + year + " " + kRightsHolder;
  dialogs().showinfo(tk(), "About Corvid", message);
}

void DEVOZO::_on_close() {
  _shutting_down = true;
  // Only a running solve is stopped: a close never writes a stop line into an idle session.
  if (_solver_process && _solver_process->is_alive()) {
    try {
      stop_model();
    } catch (const std::exception&) {
    }
  }
  _save_settings();
  try {
    _write_session_file();
  } catch (const std::exception&) {
  }
  std::exception_ptr failure;
  try {
    if (tk_->main_window_alive()) tk()("destroy", ".");
  } catch (...) {
    failure = std::current_exception();
  }
  tk_->quit();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tessel::workbench
