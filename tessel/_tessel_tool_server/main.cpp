// tessel-mcp: the "Tessel MCP" server over standard input and output.
#include <exception>
#include <iostream>

#include "tessel/_tessel_tool_server/_tessel_tool_server.h"

int main() {
  try {
    tessel::tessel_tool_server::server().run();
  } catch (const std::exception& e) {
    std::cerr << "tessel-mcp: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
