// The six-segment status bar and the one write path of the status message.
#include <algorithm>

#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

namespace {
const char* const kSyntaxShownVar = "::status_syntax_shown_var";
const char* const kEllipsis = "\xE2\x80\xA6";
}  // namespace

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
    // The syntax field shows its message shortened to the room the other fields leave.
    const std::string shown = col == 1 ? kSyntaxShownVar : ordered[col].first;
    t("ttk::label", label, "-textvariable", shown, "-anchor", ordered[col].second, "-style",
      first ? "StatusBar.TLabel" : "StatusBarMeta.TLabel");
    t("grid", label, "-row", 0, "-column", static_cast<int>(col), "-sticky", first ? "ew" : "w", "-padx",
      first ? "0 0" : "10 0");
    status_bar_labels.push_back(label);
  }
  set_var(kSyntaxShownVar, var(status_syntax_var));
  const std::string refit = tk_->create_command([this](const tk::Args&) {
    set_var(kSyntaxShownVar, var(status_syntax_var));  // at once; shortened when the fit runs
    _schedule_status_syntax_fit();
    return std::string();
  });
  t("trace", "add", "variable", status_syntax_var, "write", refit);
  auto on_configure = [this](const tk::Args&) {
    _schedule_status_syntax_fit();
    return std::string();
  };
  tk_->bind(bar, "<Configure>", on_configure, true);
  for (size_t col = 2; col < status_bar_labels.size(); ++col) tk_->bind(status_bar_labels[col], "<Configure>", on_configure, true);
  _refresh_status_context();
}

void DEVOZO::_schedule_status_syntax_fit() {
  if (_status_syntax_fit_pending) return;
  _status_syntax_fit_pending = true;
  tk_->after_idle([this] {
    _status_syntax_fit_pending = false;
    _fit_status_syntax();
  });
}

// The syntax message, cut with an ellipsis to the width that the fields after it and a quarter
// of the bar for the status message leave, so that a long parse error never pushes the solver
// and assistant fields out of the window.
void DEVOZO::_fit_status_syntax() {
  if (!has_status_bar() || !tk_->exists(status_bar) || status_bar_labels.size() < 2) return;
  auto& t = tk();
  const std::string full = var(status_syntax_var);
  const int bar_width = std::stoi(t("winfo", "width", status_bar));
  if (bar_width <= 1) return set_var(kSyntaxShownVar, full);  // not laid out yet
  int others = 12 + 10;  // the bar's padding and this field's gap
  for (size_t col = 2; col < status_bar_labels.size(); ++col)
    others += std::stoi(t("winfo", "reqwidth", status_bar_labels[col])) + 10;
  const int message = std::min(std::stoi(t("winfo", "reqwidth", status_bar_labels[0])), bar_width / 4);
  const int room = std::max(0, bar_width - others - message);
  std::string font = t("ttk::style", "lookup", "StatusBarMeta.TLabel", "-font");
  if (font.empty()) font = "TkDefaultFont";
  auto width = [&](const std::string& s) { return std::stoi(t("font", "measure", font, s)); };
  std::string shown = full;
  if (width(full) > room) {
    // The longest start of the message, cut at a character boundary, that fits with the ellipsis.
    std::vector<size_t> cuts;
    for (size_t i = 0; i < full.size(); ++i)
      if ((static_cast<unsigned char>(full[i]) & 0xC0) != 0x80) cuts.push_back(i);
    size_t lo = 0, hi = cuts.size();  // cuts[lo] fits (or lo == 0), cuts[hi] does not
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      if (width(full.substr(0, cuts[mid]) + kEllipsis) <= room) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    shown = full.substr(0, cuts.empty() ? 0 : cuts[lo]) + kEllipsis;
  }
  if (var(kSyntaxShownVar) != shown) set_var(kSyntaxShownVar, shown);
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
