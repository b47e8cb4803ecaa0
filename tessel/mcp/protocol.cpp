// JSON-RPC 2.0 over newline-delimited streams: initialize, ping, tools/list, tools/call.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tessel/mcp/mcp.h"
#include "tessel/pylog/pylog.h"

namespace tessel::mcp {

using json = nlohmann::ordered_json;

const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> v = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return v;
}

namespace {

logging::Logger& log() { return logging::getLogger("tessel.mcp"); }

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

Value to_value(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return Value();
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(static_cast<long long>(j.get<int64_t>()));
    case json::value_t::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<long long>(u));
      return Value(static_cast<double>(u));
    }
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(to_value(e));
      return Value::list_of(std::move(items));
    }
    case json::value_t::object: {
      Value d = Value::dict();
      for (const auto& [k, v] : j.items()) d.set(Value(k), to_value(v));
      return d;
    }
    default: return Value();
  }
}

// A dict key as json.dumps writes it.
std::string key_text(const Value& k) {
  if (k.is_str()) return k.as_str();
  if (k.is_none()) return "null";
  if (k.is_bool()) return k.as_bool() ? "true" : "false";
  if (k.is_float()) return tessel::json::dumps(k);
  return k.str();
}

json to_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return nullptr;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Float: {
      const double d = v.as_float();
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Value::Kind::Str: return v.as_str();
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      json a = json::array();
      for (const auto& e : v.items()) a.push_back(to_json(e));
      return a;
    }
    case Value::Kind::Dict: {
      json o = json::object();
      for (const auto& [k, e] : v.entries()) o[key_text(k)] = to_json(e);
      return o;
    }
  }
  return nullptr;
}

// The result of a tool as MCP content: the text, and the value as structured content.
json tool_result(const Value& result) {
  std::string text;
  if (result.is_str()) {
    text = result.as_str();
  } else {
    tessel::json::DumpOptions o;
    o.indent = 2;
    o.ensure_ascii = false;
    o.default_str = true;
    text = tessel::json::dumps(result, o);
  }
  json out = json::object();
  out["content"] = json::array({json{{"type", "text"}, {"text", text}}});
  out["structuredContent"] = result.is_dict() ? to_json(result) : json{{"result", to_json(result)}};
  out["isError"] = false;
  return out;
}

json tool_error(const std::string& message) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  void send(const json& message) {
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_) return;
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        broken_ = true;
        log().warning("cannot write to the client; further responses are dropped");
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  bool broken_ = false;
};

// A fixed set of workers; the destructor lets the queue drain, then joins them.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned n) {
    for (unsigned i = 0; i < std::max(1u, n); ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

json error_response(const json& id, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json result_response(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

class Session {
 public:
  Session(const FastMCP& server, Writer& out, WorkerPool& pool) : server_(server), out_(out), pool_(pool) {}

  void handle_line(std::string_view line) {
    json msg;
    try {
      msg = json::parse(line);
    } catch (const json::exception&) {
      out_.send(error_response(nullptr, kParseError, "Parse error"));
      return;
    }
    if (!msg.is_object()) {
      out_.send(error_response(nullptr, kInvalidRequest, "Invalid Request"));
      return;
    }
    const bool has_id = msg.contains("id");
    json id = has_id ? msg["id"] : json(nullptr);
    const bool id_ok = has_id && (id.is_string() || id.is_number_integer() || id.is_number_unsigned());
    if (!msg.contains("method")) {
      // A response from the client: we send no requests, so there is nothing to match.
      if (msg.contains("result") || msg.contains("error")) return;
      out_.send(error_response(id_ok ? id : json(nullptr), kInvalidRequest, "Invalid Request"));
      return;
    }
    const auto v = msg.find("jsonrpc");
    const bool version_ok = v != msg.end() && *v == "2.0";
    if (!version_ok || !msg["method"].is_string() || (has_id && !id_ok)) {
      out_.send(error_response(id_ok ? id : json(nullptr), kInvalidRequest, "Invalid Request"));
      return;
    }
    const std::string method = msg["method"].get<std::string>();
    const json params = msg.contains("params") ? msg["params"] : json::object();
    if (!has_id) {
      // Notifications (initialized, cancelled, ...) need no answer.
      return;
    }
    if (!params.is_object()) {
      out_.send(error_response(id, kInvalidParams, "Invalid params: params must be an object"));
      return;
    }
    if (method == "initialize") {
      out_.send(result_response(id, initialize(params)));
    } else if (method == "ping") {
      out_.send(result_response(id, json::object()));
    } else if (method == "tools/list") {
      out_.send(result_response(id, list_tools()));
    } else if (method == "tools/call") {
      call_tool(id, params);
    } else {
      out_.send(error_response(id, kMethodNotFound, "Method not found: " + method));
    }
  }

 private:
  json initialize(const json& params) const {
    std::string version = supported_protocol_versions().front();
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
      for (const auto& s : supported_protocol_versions())
        if (s == it->get<std::string>()) version = s;
    }
    json info = {{"name", server_.name()}};
    if (!server_.version().empty()) info["version"] = server_.version();
    else info["version"] = "0";
    return json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", info}};
  }

  json list_tools() const {
    json tools = json::array();
    for (const auto& t : server_.tools()) {
      tools.push_back(json{{"name", t.name},
                           {"description", t.description},
                           {"inputSchema", to_json(FastMCP::input_schema(t))}});
    }
    return json{{"tools", tools}};
  }

  void call_tool(const json& id, const json& params) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      out_.send(error_response(id, kInvalidParams, "Invalid params: tools/call needs a tool name"));
      return;
    }
    const auto args = params.find("arguments");
    if (args != params.end() && !args->is_object() && !args->is_null()) {
      out_.send(error_response(id, kInvalidParams, "Invalid params: arguments must be an object"));
      return;
    }
    std::string tool_name = name->get<std::string>();
    Value arguments = args == params.end() ? Value() : to_value(*args);
    pool_.submit([this, id, tool_name = std::move(tool_name), arguments] {
      json result;
      try {
        if (server_.find_tool(tool_name) == nullptr) {
          result = tool_error("Unknown tool: " + tool_name);
        } else {
          result = tool_result(server_.call_tool(tool_name, arguments));
        }
      } catch (const std::exception& e) {
        log().warning([&] { return "tool " + tool_name + " failed: " + error_text(e); });
        result = tool_error("Error executing tool " + tool_name + ": " + error_text(e));
      } catch (...) {
        result = tool_error("Error executing tool " + tool_name + ": unknown error");
      }
      try {
        out_.send(result_response(id, std::move(result)));
      } catch (const std::exception& e) {
        out_.send(error_response(id, kInternalError, std::string("Internal error: ") + e.what()));
      }
    });
  }

  const FastMCP& server_;
  Writer& out_;
  WorkerPool& pool_;
};

}  // namespace

void FastMCP::serve(int in_fd, int out_fd, unsigned workers) const {
  Writer out(out_fd);
  {
    WorkerPool pool(workers);
    Session session(*this, out, pool);
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buffer.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        session.handle_line(line);
      }
      buffer.erase(0, start);
    }
    if (buffer.find_first_not_of(" \t\r") != std::string::npos) session.handle_line(buffer);
  }  // the pool finishes the calls in flight here
}

std::string error_text(const std::exception& e) {
  if (const auto* pe = dynamic_cast<const PyError*>(&e)) return pe->str();
  return e.what();
}

std::optional<std::string> optional_text(const Value& v) {
  if (v.is_none()) return std::nullopt;
  return v.as_str();
}

int serve_main(const FastMCP& server, const char* program) {
  try {
    server.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, error_text(e).c_str());
    return 1;
  }
  return 0;
}

void FastMCP::run(unsigned workers) const {
  ::signal(SIGPIPE, SIG_IGN);
  int protocol_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0) protocol_fd = 1;
  else ::dup2(2, 1);
  serve(0, protocol_fd, workers);
}

}  // namespace tessel::mcp
