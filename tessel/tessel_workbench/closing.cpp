// The About box and closing the window, which asks before unsaved edits are lost.
#include <algorithm>

#include "tessel/tessel_core/tessel_core.h"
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

namespace {

// The editor's text is kept when its file reads as that text (also as a save would have written
// it, without the trailing line feeds) or when a session snapshot holds it.
bool kept(DEVOZO& w, const std::string& editor, const std::optional<std::string>& file, const char* snapshot_key) {
  const std::string shown = w._shown_text(editor);
  const std::string written = w._written_form(editor);
  if (file && !file->empty()) {
    try {
      const std::string on_disk = core::read_text(*file);
      if (on_disk == shown || on_disk == written) return true;
    } catch (const std::exception&) {
    }
  } else if (written.empty()) {
    return true;  // an empty editor without a file holds nothing to lose
  }
  for (const auto& [id, snapshot] : w._output_session_artifacts) {
    const Value* t = snapshot.find(snapshot_key);
    if (t && t->is_str() && t->as_str() == written) return true;
  }
  return false;
}

}  // namespace

std::string Dialogs::ask_save_discard_cancel(tk::Interp& tk, const std::string& title, const std::string& message) {
  const std::string dlg = ".unsaved_changes";
  if (tk("winfo", "exists", dlg) == "1") tk("destroy", dlg);
  const std::string pick = tk("tk_dialog", dlg, title, message, "warning", "0", "Save", "Discard", "Cancel");
  return pick == "0" ? "save" : pick == "1" ? "discard" : "cancel";
}

std::vector<std::string> DEVOZO::_editors_with_unkept_edits() {
  std::vector<std::string> names;
  try {
    if (!kept(*this, model_text, model_file, "model_text")) names.push_back("Model");
    if (!kept(*this, data_text, data_file, "data_text")) names.push_back("Data");
  } catch (const std::exception&) {
  }
  return names;
}

bool DEVOZO::_keep_unkept_edits(const std::vector<std::string>& editors, const std::string& before) {
  std::vector<std::string> unkept;
  for (const std::string& name : _editors_with_unkept_edits())
    if (std::find(editors.begin(), editors.end(), name) != editors.end()) unkept.push_back(name);
  if (unkept.empty()) return true;
  const std::string which = unkept.size() == 2 ? "model and the data" : unkept[0] == "Model" ? "model" : "data";
  const std::string answer = dialogs().ask_save_discard_cancel(
      tk(), "Unsaved Changes", "The " + which + " editor" + (unkept.size() == 2 ? "s hold" : " holds") +
                                   " changes that are not saved. Save them before " + before + "?");
  if (answer == "cancel") return false;
  if (answer == "save") {
    for (const std::string& name : unkept) {
      if (!(name == "Model" ? save_model() : save_data())) return false;  // cancelled or failed
    }
  }
  return true;
}

void DEVOZO::_on_close() {
  // Edits that neither a file nor a session snapshot holds would be gone: ask first.
  if (!_shutting_down && !_keep_unkept_edits({"Model", "Data"}, "closing")) return;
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
