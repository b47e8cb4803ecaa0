// One Find and Replace dialog: its widgets and the actions behind its buttons and keys.
#ifndef TESSEL_TESSEL_WORKBENCH_FIND_REPLACE_H
#define TESSEL_TESSEL_WORKBENCH_FIND_REPLACE_H

#include <string>

#include "tessel/tessel_workbench/tessel_workbench.h"

namespace tessel::workbench {

class FindReplaceDialog {
 public:
  FindReplaceDialog(DEVOZO& window, int number);

  std::string dlg, find_entry, replace_entry;
  std::string fg_var, rp_var, regex_var, case_var;  // Tcl variable names, new for every dialog

  void _highlight_match(const std::string& start_idx, const std::string& end_idx);
  std::string _find_next();
  std::string _find_prev();
  void _replace_one();
  void _replace_all();
  std::string _dlg_undo();
  std::string _dlg_redo();

 private:
  DEVOZO& self;
  std::string find_text();
  std::string replace_text();
  bool regex_on();
  bool case_on();
  void regex_error();
  void after_replacement(const std::string& w);
  int64_t chars_to(const std::string& w, const std::string& index);
  std::string index_at(const std::string& w, int64_t offset);
};

}  // namespace tessel::workbench

#endif
