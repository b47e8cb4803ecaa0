// corvid-mcp: the "Corvid MCP" server over standard input and output.
#include <exception>
#include <iostream>

#include "tessel/_corvid_agent_server/_corvid_agent_server.h"

int main() {
  try {
    tessel::corvid_agent_server::server().run();
  } catch (const std::exception& e) {
    std::cerr << "corvid-mcp: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
