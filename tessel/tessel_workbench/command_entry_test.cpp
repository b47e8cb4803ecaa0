// Starting the workbench where no display can be opened: one clear line and exit 1.
#include <gtest/gtest.h>

#include "tessel/testing/test_support.h"

namespace {

using tessel::testing_support::run_process;

TEST(WorkbenchStart, WithoutADisplayEveryEntryFailsWithOneLine) {
  const std::string bin = std::getenv("TESSEL_BINARY_DIR") ? std::getenv("TESSEL_BINARY_DIR") : ".";
  const std::string tessel = bin + "/tessel/tessel_command/tessel";
  const std::string workbench = bin + "/tessel/tessel_workbench/tessel-workbench";
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{tessel, "ide"}, "Error: "},
      {{tessel, "ide", "--debug"}, "Error: "},
      {{tessel}, "Error: "},
      {{workbench}, "tessel-workbench: "},
  };
  for (const auto& c : cases) {
    for (const std::string display : {"DISPLAY=", "DISPLAY=:987"}) {
      const auto r = run_process(c.args, "", {display, "XDG_CONFIG_HOME=/tmp"});
      EXPECT_EQ(r.code, 1) << display;
      const std::string head = c.prefix + "cannot open the workbench window: couldn't connect to display ";
      EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line, no traceback
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
