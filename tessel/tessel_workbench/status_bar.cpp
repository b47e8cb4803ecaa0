// The six-segment status bar and the one write path of the status message.
#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

void DEVOZO::_setup_status_bar() {
  set_var(status_message_var, "Ready");
  set_var(status_syntax_var, "Syntax OK");
  set_var(status_caret_var, "Ln 1, Col 0");
  set_var(status_solver_var, "Solver: Gurobi");
  set_var(status_genai_var, "GenAI: none");
  set_var(status_runtime_var, "");
  status_var = _StatusVarProxy([this](const std::string& m) { _set_status_message(m); },
                               [this] { return var(status_message_var); });
  auto& t = tk();
  const std::string bar = ".status_bar";
  t("ttk::frame", bar, "-style", "StatusBar.TFrame", "-padding", "6 1");
  t("pack", bar, "-side", "bottom", "-fill", "x");
  t("grid", "columnconfigure", bar, 0, "-weight", 1);
  status_bar = bar;
  status_bar_labels.clear();
  const std::vector<std::pair<std::string, std::string>> segments = {
      {status_message_var, "w"}, {status_syntax_var, "w"}, {status_solver_var, "w"},
      {status_genai_var, "w"},   {status_runtime_var, "e"}};
  // Column order: message, syntax, caret, solver, assistant, run time.
  const std::vector<std::pair<std::string, std::string>> ordered = {
      segments[0], segments[1], {status_caret_var, "w"}, segments[2], segments[3], segments[4]};
  for (size_t col = 0; col < ordered.size(); ++col) {
    const std::string label = bar + ".l" + std::to_string(col);
    const bool first = col == 0;
    t("ttk::label", label, "-textvariable", ordered[col].first, "-anchor", ordered[col].second, "-style",
      first ? "StatusBar.TLabel" : "StatusBarMeta.TLabel");
    t("grid", label, "-row", 0, "-column", static_cast<int>(col), "-sticky", first ? "ew" : "w", "-padx",
      first ? "0 0" : "10 0");
    status_bar_labels.push_back(label);
  }
  _refresh_status_context();
}

void DEVOZO::_set_status_message(const std::string& message) {
  set_var(status_message_var, message.empty() ? "Ready" : message);
}

void DEVOZO::_refresh_status_context() {
  const std::string solver_name = tk_->var_exists(solver) && var(solver) == "gurobi" ? "Gurobi" : "SciPy";
  set_var(status_solver_var, "Solver: " + solver_name);
  const std::string method =
      tk_->var_exists(genai_method_var) ? _label_for_method(var(genai_method_var)) : std::string("Tendril");
  if (genai_provider && genai_model && !genai_provider->empty() && !genai_model->empty()) {
    set_var(status_genai_var, "GenAI: " + *genai_provider + " \xE2\x80\xA2 " + *genai_model + " \xE2\x80\xA2 " + method);
  } else {
    set_var(status_genai_var, "GenAI: none");
  }
}

}  // namespace tessel::workbench
