// Our MCP server layer: tools registered from a function table, served as JSON-RPC 2.0 over
// standard input and output (one JSON message per line).
#ifndef TESSEL_MCP_MCP_H
#define TESSEL_MCP_MCP_H

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel::mcp {

// Declared kinds of tool parameters, enforced before a tool runs.
enum class ParamKind {
  Text,          // a string; null refused
  OptionalText,  // a string or null
  Integer,       // any number, fraction dropped (a boolean counts as 0 or 1)
};

struct Param {
  std::string name;
  ParamKind kind = ParamKind::Text;
  std::optional<Value> default_value;  // nullopt: required
};

// What a tool declares as its result; Mapping and List results must be of that kind or null.
enum class ResultKind { Any, Text, Mapping, List };

// Receives the arguments in declared order, defaults filled in and kinds checked.
using ToolFn = std::function<Value(const std::vector<Value>& args)>;

struct Tool {
  std::string name;
  std::string description;  // word for word, as the tool's documentation text
  std::vector<Param> params;
  ResultKind result = ResultKind::Any;
  ToolFn fn;
};

// Protocol versions we speak, newest first.
const std::vector<std::string>& supported_protocol_versions();

class FastMCP {
 public:
  explicit FastMCP(std::string name, std::string version = "");

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

  // Registers a tool; it is callable as soon as this returns. A second tool of one name replaces the first.
  void tool(Tool t);
  const std::vector<Tool>& tools() const { return tools_; }
  const Tool* find_tool(std::string_view name) const;

  // Binds the arguments of a call (a dict, or null for none) to the declared parameters and runs the
  // tool. Raises TypeError for a missing, unknown or wrongly kinded argument, and for a result that
  // does not match the declared kind; the tool's own errors pass through.
  Value call_tool(std::string_view name, const Value& arguments) const;

  // The JSON Schema of a tool's input.
  static Value input_schema(const Tool& t);

  // Serves requests read from in_fd and writes responses to out_fd until end of input. Several
  // tool calls run at once. notifications/cancelled stops the call it names (call_stop.h: its
  // solver and folders go at once) and that call is not answered. At the end of input the calls
  // in flight are named on stderr and answered when they finish within answer_wait of their own
  // start (a call waiting for a worker starts its time when one takes it); the rest are stopped
  // likewise and named on stderr, and it returns 0 once they are gone (after 3 seconds more it
  // leaves those that cannot be stopped to the process's exit). A client that is gone (the reader
  // of out_fd closed: POLLERR/POLLHUP) stops reading and every call at once, answered or not, and
  // it returns 0 likewise. A signal that would end
  // the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGXCPU ...: core::ending_signals())
  // stops reading and every call (a solve's children end, a request to a service ends at its next
  // progress check); nothing more is answered, and it returns 128 + the signal number once the
  // calls are done (or after a few seconds, leaving those that still run).
  int serve(int in_fd, int out_fd, unsigned workers = 8,
            std::chrono::milliseconds answer_wait = std::chrono::seconds(2)) const;

  // serve() on standard input and output. First reserves the protocol stream: the original stdout
  // is kept for protocol messages only and file descriptor 1 is pointed at stderr, so stray output
  // (ours or a child's) cannot corrupt it.
  int run(unsigned workers = 8, std::chrono::milliseconds answer_wait = std::chrono::seconds(2)) const;

 private:
  std::string name_;
  std::string version_;
  std::vector<Tool> tools_;
};

// The body of a server program: run() with every failure reported on stderr; the exit code (a
// stop signal during a solve ends the process with 128 + its number at once; calls left running
// end with the process, without its destructors). Calls in flight at the end of input are waited
// for up to solve_timeout() seconds (600 when it is empty or fails) and 5 more.
int serve_main(const FastMCP& server, const char* program, const std::function<double()>& solve_timeout = {});

// str(e) of our errors, what() of any other.
std::string error_text(const std::exception& e);
// A text argument that may be null.
std::optional<std::string> optional_text(const Value& v);

// Python's str.strip() (Unicode white space at both ends) and str.lower() (Unicode full lower-case
// mapping) for argument texts.
std::string py_strip(std::string_view s);
std::string py_lower(std::string_view s);

}  // namespace tessel::mcp

#endif
