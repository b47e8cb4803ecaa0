// Foreground operations: the guard, the operation record, the busy state and the interrupt.
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

bool DEVOZO::_ensure_no_active_operation(const std::string& requested_label) {
  if (!_active_operation) return true;
  const std::string msg = _active_operation->label + " is already running. Wait for it to finish before starting " +
                          requested_label + ".";
  try {
    status_var.set(msg);
  } catch (const std::exception&) {
  }
  try {
    dialogs().showinfo(tk(), requested_label, msg);
  } catch (const std::exception&) {
  }
  return false;
}

ForegroundOperation DEVOZO::_start_foreground_operation(const std::string& kind, const std::string& label,
                                                        const std::string& header, const std::string& status) {
  if (!_ensure_no_active_operation(label)) return nullptr;
  auto op = std::make_shared<_ForegroundOperation>();
  op->kind = kind;
  op->label = label;
  op->session_id = _begin_new_output_session(header);
  _active_operation = op;
  status_var.set(status);
  _refresh_foreground_operation_ui();
  return op;
}

void DEVOZO::_finish_foreground_operation(const ForegroundOperation& op) {
  // Only the registered record ends: a late step of an earlier run never ends a later one.
  if (!op || op != _active_operation) return;
  _active_operation.reset();
  _refresh_foreground_operation_ui();
}

void DEVOZO::_set_editors_locked(bool locked) {
  for (const std::string& w : {model_text, data_text}) {
    if (!w.empty() && tk_->exists(w)) tk()(w, "configure", "-state", locked ? "disabled" : "normal");
  }
}

void DEVOZO::_refresh_foreground_operation_ui() {
  _set_editors_locked(static_cast<bool>(_active_operation));
  if (_genai_loading) {
    try {
      tk()(genai_menu, "delete", 0, "end");
      tk()(genai_menu, "add", "command", "-label", "Loading models...", "-state", "disabled");
      if (_active_operation) {
        tk()(genai_menu, "add", "separator");
        tk()(genai_menu, "add", "command", "-label", "Interrupt " + _active_operation->label, "-command",
             command([this] { interrupt_active_operation(); }));
      }
      tk()(menubar, "entryconfigure", "GenAI", "-state", "normal");
    } catch (const std::exception&) {
    }
  } else {
    _populate_genai_model_menus(_genai_provider_models);
  }
  _refresh_genai_panel_state();
}

void DEVOZO::interrupt_active_operation() {
  const ForegroundOperation op = _active_operation;
  if (!op) return;
  if (op->kind == "solve" && _solver_process && _solver_process->is_alive()) {
    stop_model();
    return;
  }
  op->cancel_requested = true;
  _append_output("\nOperation interrupted by user.\n", op->session_id);
  status_var.set(op->label + " interrupted.");
  _finish_foreground_operation(op);
}

}  // namespace tessel::workbench
