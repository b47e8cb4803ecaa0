// tessel-mcp: the "Tessel MCP" server over standard input and output.
#include "tessel/_tessel_tool_server/_tessel_tool_server.h"
#include "tessel/tessel_core/tessel_core.h"

int main() {
  return tessel::mcp::serve_main(tessel::tessel_tool_server::server(), "tessel-mcp",
                                 [] { return tessel::core::solve_timeout_seconds(); });
}
