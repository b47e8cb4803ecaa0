// corvid-mcp: the "Corvid MCP" server over standard input and output.
#include "tessel/_corvid_agent_server/_corvid_agent_server.h"
#include "tessel/tessel_core/tessel_core.h"

int main() {
  return tessel::mcp::serve_main(tessel::corvid_agent_server::server(), "corvid-mcp",
                                 [] { return tessel::core::solve_timeout_seconds(); });
}
