// JSON-RPC 2.0 over newline-delimited streams: initialize, ping, tools/list, tools/call.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <functional>
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "tessel/mcp/mcp.h"
#include "tessel/model_tree/call_stop.h"
#include "tessel/pylog/pylog.h"
#include "tessel/tessel_core/ending_signals.h"
#include "tessel/tessel_core/solve_interrupted.h"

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

// Deeper requests are refused before anything recursive touches them.
constexpr size_t kMaxNesting = 2000;

// Once the input closes: how long the stopped calls have to clear up before the server leaves them.
constexpr std::chrono::seconds kStopAfterClose{3};

// The wait at the end of input of the server programs: the solve time limit (its default when
// unknown) and a margin for the compile before it and the clearing up after it.
constexpr double kDefaultSolveLimit = 600;
constexpr std::chrono::milliseconds kAnswerMargin{5000};

// Reads one message straight into a Value: members are appended to hashed dicts (linear in the
// message), nesting is bounded, and the envelope's "id" is kept as written so it is echoed exactly.
class MessageReader : public nlohmann::json_sax<json> {
 public:
  bool too_deep = false;
  Value result;
  json id;          // the last top-level "id" seen
  bool has_id = false;
  json request_id;  // params.requestId (of a cancel) as written, so that any id it names matches
  bool has_request_id = false;

  bool null() override { return add(Value()); }
  bool boolean(bool v) override { return add(Value(v)); }
  bool number_integer(number_integer_t v) override { return add(Value(static_cast<long long>(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return add(Value(static_cast<long long>(v)));
    return add(Value(static_cast<double>(v)), json(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return add(Value(v)); }
  bool string(string_t& v) override { return add(Value(std::move(v))); }
  bool binary(binary_t&) override { return add(Value()); }
  bool start_object(std::size_t) override { return open(Value::dict()); }
  bool key(string_t& k) override {
    keys_.back() = Value(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::list()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open(Value container) {
    if (stack_.size() >= kMaxNesting) {
      too_deep = true;
      return false;
    }
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(done));
  }
  bool add(Value v, std::optional<json> exact = std::nullopt) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_dict()) {
      if (stack_.size() == 1 && keys_.back().is_str() && keys_.back().as_str() == "id") {
        has_id = true;
        id = exact ? std::move(*exact) : scalar_json(v);
      } else if (stack_.size() == 2 && is_text(keys_[0], "params") && is_text(keys_.back(), "requestId")) {
        has_request_id = true;
        request_id = exact ? std::move(*exact) : scalar_json(v);
      }
      top.set(keys_.back(), std::move(v));
    } else {
      top.append(std::move(v));
    }
    return true;
  }
  static bool is_text(const Value& k, std::string_view t) { return k.is_str() && k.as_str() == t; }
  static json scalar_json(const Value& v) {
    if (v.is_str()) return v.as_str();
    if (v.is_int() && !v.is_bool()) return v.as_int();
    return nullptr;  // not a valid id; only its presence counts
  }
  std::vector<Value> stack_;
  std::vector<Value> keys_;
};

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
      // Append in order: a dict's keys are distinct, and a search per member made large results quadratic.
      json o = json::object();
      auto& members = static_cast<std::vector<std::pair<const std::string, json>>&>(o.get_ref<json::object_t&>());
      members.reserve(v.entries().size());
      for (const auto& [k, e] : v.entries()) members.emplace_back(key_text(k), to_json(e));
      return o;
    }
  }
  return nullptr;
}

// JSON text of one value, byte for byte what dumping to_json(v) compactly (invalid UTF-8
// replaced) writes, without building that tree: a large result is most of a response's cost.
void append_json_text(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c >= 0x80) {
      // Multi-byte and invalid sequences are the library's to write.
      out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
  }
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c <= 0x1F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::Float: {
      const double d = v.as_float();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      char buf[64];
      char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, static_cast<size_t>(end - buf));
      return;
    }
    case Value::Kind::Str: append_json_text(out, v.as_str()); return;
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Dict: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.entries()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_text(out, key_text(k));
        out.push_back(':');
        append_json(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

// The response to a tool call that returned: the text, and the value as structured content.
std::string tool_result_line(const json& id, const Value& result) {
  std::string text;
  if (result.is_str()) {
    text = result.as_str();
  } else {
    tessel::json::DumpOptions o;
    o.indent = 2;
    o.ensure_ascii = false;
    o.default_str = true;
    o.non_finite_as_null = true;  // as in the structured content
    text = tessel::json::dumps(result, o);
  }
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  line += id.dump(-1, ' ', false, json::error_handler_t::replace);
  line += ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":";
  append_json_text(line, text);
  text = std::string();
  line += "}],\"structuredContent\":";
  if (result.is_dict()) {
    append_json(line, result);
  } else {
    line += "{\"result\":";
    append_json(line, result);
    line += "}";
  }
  line += ",\"isError\":false}}\n";
  return line;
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
    send_line(line);
  }
  // One whole message, its newline included.
  void send_line(const std::string& line) {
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
  // Drops the jobs not started and waits up to `grace` for the running ones; false if some still run.
  bool drain(std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> lock(mu_);
    jobs_.clear();
    return idle_.wait_for(lock, grace, [this] { return running_ == 0; });
  }
  // Waits up to `wait` for every job to be done; true when none is left.
  bool wait_idle(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    return idle_.wait_for(lock, wait, [this] { return running_ == 0 && jobs_.empty(); });
  }
  // Leaves the workers to the process's exit instead of joining them.
  void abandon() {
    for (auto& t : threads_) t.detach();
    threads_.clear();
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
        ++running_;
      }
      job();
      {
        std::lock_guard<std::mutex> lock(mu_);
        --running_;
      }
      idle_.notify_all();
    }
  }
  std::condition_variable idle_;
  int running_ = 0;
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

// What the calls share with the reader. Owned by both, so that a call left running after a stop
// never reaches freed memory.
struct Shared {
  explicit Shared(int out_fd) : out(out_fd) {
    if (::pipe2(wake, O_CLOEXEC) != 0) throw OSError(std::string("Cannot make a pipe: ") + std::strerror(errno));
  }
  ~Shared() {
    ::close(wake[0]);
    ::close(wake[1]);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  Writer out;
  int wake[2] = {-1, -1};         // a call that saw a stop signal wakes the reader through it
  std::atomic<int> stop_signal{0};  // the signal that interrupted a solve, 0 while none did

  // The stop flags of the calls waiting or running, by the text of their id.
  using Flag = std::shared_ptr<std::atomic<bool>>;
  Flag add_call(const std::string& id, const std::string& tool) {
    Flag flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(calls_mu);
    calls.emplace(id, Call{flag, tool, std::nullopt});
    return flag;
  }
  // A worker took the call: its wait at the end of input counts from now.
  void start_call(const std::string& id, const Flag& flag) {
    std::lock_guard<std::mutex> lock(calls_mu);
    for (auto [it, end] = calls.equal_range(id); it != end; ++it)
      if (it->second.flag == flag) it->second.started = std::chrono::steady_clock::now();
  }
  // Stops the calls that have run for `wait` or longer and are still open; names them as
  // open_calls() does.
  std::pair<size_t, std::string> stop_overdue(std::chrono::milliseconds wait) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(calls_mu);
    std::string text;
    size_t n = 0;
    for (auto& [id, call] : calls) {
      if (call.flag->load() || !call.started || now - *call.started < wait) continue;
      call.flag->store(true);
      text += (n++ == 0 ? "" : ", ") + ("id " + id + " (" + call.tool + ")");
    }
    return {n, text};
  }
  // Forgets the call; true when it was stopped (it is then not answered).
  bool end_call(const std::string& id, const Flag& flag) {
    std::lock_guard<std::mutex> lock(calls_mu);
    for (auto [it, end] = calls.equal_range(id); it != end; ++it) {
      if (it->second.flag == flag) {
        calls.erase(it);
        break;
      }
    }
    return flag->load();
  }
  void stop_call(const std::string& id) {
    std::lock_guard<std::mutex> lock(calls_mu);
    for (auto [it, end] = calls.equal_range(id); it != end; ++it) it->second.flag->store(true);
  }
  void stop_all_calls() {
    std::lock_guard<std::mutex> lock(calls_mu);
    for (auto& [id, call] : calls) call.flag->store(true);
  }
  size_t open_count() {
    std::lock_guard<std::mutex> lock(calls_mu);
    size_t n = 0;
    for (const auto& [id, call] : calls) n += call.flag->load() ? 0 : 1;
    return n;
  }
  // The calls not yet answered nor cancelled, as "id 3 (solve_files_tool)", and how many.
  std::pair<size_t, std::string> open_calls() {
    std::lock_guard<std::mutex> lock(calls_mu);
    std::string text;
    size_t n = 0;
    for (const auto& [id, call] : calls) {
      if (call.flag->load()) continue;
      text += (n++ == 0 ? "" : ", ") + ("id " + id + " (" + call.tool + ")");
    }
    return {n, text};
  }

 private:
  struct Call {
    Flag flag;
    std::string tool;
    std::optional<std::chrono::steady_clock::time_point> started;  // none while it waits for a worker
  };
  std::mutex calls_mu;
  std::multimap<std::string, Call> calls;
};

// The program name on the lines about the end of input (serve_main sets it).
std::string g_program = "mcp server";

std::string seconds_text(std::chrono::milliseconds d) {
  const long long ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms / 1000) + "." +
                                                                std::to_string(ms % 1000 / 100) + " s";
}

std::string calls_word(size_t n) { return std::to_string(n) + (n == 1 ? " call" : " calls"); }

// Set when serve() left calls running: the process must then end without its destructors.
std::atomic<bool> g_calls_left_running{false};

// A signal that would end the process (SIGTERM from a client's close(), QUIT, a limit) while
// it serves is noted and wakes the reader instead: every call is stopped first, so that their
// folders and solvers go, and the server then ends with 128 + its number. A solve's own watch
// takes the signals while its child runs and hands them on the same way.
volatile std::sig_atomic_t g_serve_signal = 0;
std::atomic<int> g_serve_wake{-1};

extern "C" void note_serve_signal(int sig) {
  g_serve_signal = sig;
  const int fd = g_serve_wake.load();
  const char byte = 1;
  if (fd >= 0) (void)!::write(fd, &byte, 1);
}

class ServeSignals {
 public:
  explicit ServeSignals(int wake_fd) {
    g_serve_signal = 0;
    g_serve_wake = wake_fd;
    const std::vector<int>& sigs = core::ending_signals();
    for (size_t i = 0; i < sigs.size() && i < std::size(saved_); ++i) {
      installed_[i] = false;
      if (::sigaction(sigs[i], nullptr, &saved_[i]) != 0 || saved_[i].sa_handler != SIG_DFL) continue;
      struct sigaction ours{};
      ours.sa_handler = note_serve_signal;
      sigemptyset(&ours.sa_mask);
      installed_[i] = ::sigaction(sigs[i], &ours, nullptr) == 0;
    }
  }
  ~ServeSignals() {
    const std::vector<int>& sigs = core::ending_signals();
    for (size_t i = 0; i < sigs.size() && i < std::size(saved_); ++i)
      if (installed_[i]) ::sigaction(sigs[i], &saved_[i], nullptr);
    g_serve_wake = -1;
  }
  ServeSignals(const ServeSignals&) = delete;
  ServeSignals& operator=(const ServeSignals&) = delete;

 private:
  struct sigaction saved_[96]{};
  bool installed_[96] = {};
};

// Whether the reader of the output is gone (the other end of a pipe or socket closed): nothing
// sent could be read any more.
bool output_closed(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// The text that names a request id in the table of calls: its compact JSON.
std::string id_key(const json& id) { return id.dump(-1, ' ', false, json::error_handler_t::replace); }

class Session {
 public:
  Session(const FastMCP& server, std::shared_ptr<Shared> shared, WorkerPool& pool)
      : server_(server), shared_(std::move(shared)), out_(shared_->out), pool_(pool) {}

  void handle_line(std::string_view line) {
    MessageReader reader;
    if (!json::sax_parse(line, &reader)) {
      if (reader.too_deep) out_.send(error_response(nullptr, kInvalidRequest, "Invalid Request"));
      else out_.send(error_response(nullptr, kParseError, "Parse error"));
      return;
    }
    const Value& msg = reader.result;
    if (!msg.is_dict()) {
      out_.send(error_response(nullptr, kInvalidRequest, "Invalid Request"));
      return;
    }
    const bool has_id = reader.has_id;
    const json& id = reader.id;
    const bool id_ok = has_id && (id.is_string() || id.is_number_integer() || id.is_number_unsigned());
    const Value* method_v = msg.find(Value("method"));
    if (method_v == nullptr) {
      // A response from the client: we send no requests, so there is nothing to match.
      if (msg.find(Value("result")) != nullptr || msg.find(Value("error")) != nullptr) return;
      out_.send(error_response(id_ok ? id : json(nullptr), kInvalidRequest, "Invalid Request"));
      return;
    }
    const Value* v = msg.find(Value("jsonrpc"));
    const bool version_ok = v != nullptr && v->is_str() && v->as_str() == "2.0";
    if (!version_ok || !method_v->is_str() || (has_id && !id_ok)) {
      out_.send(error_response(id_ok ? id : json(nullptr), kInvalidRequest, "Invalid Request"));
      return;
    }
    const std::string method = method_v->as_str();
    const Value* given = msg.find(Value("params"));
    const Value params = given != nullptr ? *given : Value::dict();
    if (!has_id) {
      // Notifications need no answer. A cancelled request is stopped: its solver and folders go
      // at once and it is not answered.
      if (method == "notifications/cancelled" && params.is_dict() && reader.has_request_id &&
          !reader.request_id.is_null())
        shared_->stop_call(id_key(reader.request_id));
      return;
    }
    if (!params.is_dict()) {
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
  json initialize(const Value& params) const {
    std::string version = supported_protocol_versions().front();
    if (const Value* it = params.find(Value("protocolVersion")); it != nullptr && it->is_str()) {
      for (const auto& s : supported_protocol_versions())
        if (s == it->as_str()) version = s;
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

  void call_tool(const json& id, const Value& params) {
    const Value* name = params.find(Value("name"));
    if (name == nullptr || !name->is_str()) {
      out_.send(error_response(id, kInvalidParams, "Invalid params: tools/call needs a tool name"));
      return;
    }
    const Value* args = params.find(Value("arguments"));
    if (args != nullptr && !args->is_dict() && !args->is_none()) {
      out_.send(error_response(id, kInvalidParams, "Invalid params: arguments must be an object"));
      return;
    }
    std::string tool_name = name->as_str();
    Value arguments = args == nullptr ? Value() : *args;
    const std::string key = id_key(id);
    Shared::Flag flag = shared_->add_call(key, tool_name);
    pool_.submit([&server = server_, shared = shared_, id, key, flag, tool_name = std::move(tool_name), arguments] {
      json result;
      std::string line;
      shared->start_call(key, flag);
      try {
        const CallStopScope scope(flag.get());
        throw_if_call_stopped();  // stopped while it waited for a worker
        if (server.find_tool(tool_name) == nullptr) {
          result = tool_error("Unknown tool: " + tool_name);
        } else {
          line = tool_result_line(id, server.call_tool(tool_name, arguments));
        }
      } catch (const CallStopped&) {
        shared->end_call(key, flag);
        return;
      } catch (const core::SolveInterrupted& stop) {
        shared->end_call(key, flag);
        // A stop signal ended the solve's children: the server ends too, as the command line does.
        int none = 0;
        shared->stop_signal.compare_exchange_strong(none, stop.signal_number);
        const char byte = 1;
        (void)!::write(shared->wake[1], &byte, 1);
        return;
      } catch (const std::exception& e) {
        log().warning([&] { return "tool " + tool_name + " failed: " + error_text(e); });
        result = tool_error("Error executing tool " + tool_name + ": " + error_text(e));
      } catch (...) {
        result = tool_error("Error executing tool " + tool_name + ": unknown error");
      }
      if (shared->end_call(key, flag)) return;  // cancelled: no answer, whatever it came to
      try {
        if (!line.empty()) shared->out.send_line(line);
        else shared->out.send(result_response(id, std::move(result)));
      } catch (const std::exception& e) {
        shared->out.send(error_response(id, kInternalError, std::string("Internal error: ") + e.what()));
      }
    });
  }

  const FastMCP& server_;
  std::shared_ptr<Shared> shared_;
  Writer& out_;
  WorkerPool& pool_;
};

}  // namespace

int FastMCP::serve(int in_fd, int out_fd, unsigned workers, std::chrono::milliseconds answer_wait) const {
  auto shared = std::make_shared<Shared>(out_fd);
  int stop = 0;
  {
    const ServeSignals signals(shared->wake[1]);
    WorkerPool pool(workers);
    Session session(*this, shared, pool);
    std::string buffer;
    char chunk[65536];
    // A client that is gone (killed, its pipes closed) shows at once on the output.
    bool gone = false;
    for (;;) {
      pollfd fds[3] = {{in_fd, POLLIN, 0}, {shared->wake[0], POLLIN, 0}, {out_fd, 0, 0}};
      const int polled = ::poll(fds, 3, -1);
      if (const int sig = g_serve_signal; sig != 0) {
        int none = 0;
        shared->stop_signal.compare_exchange_strong(none, sig);
      }
      if (shared->stop_signal != 0) break;
      if (polled < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[2].revents & (POLLERR | POLLHUP)) != 0) {
        gone = true;
        break;
      }
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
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
    gone = gone || output_closed(out_fd);
    if (shared->stop_signal == 0 && !gone && buffer.find_first_not_of(" \t\r") != std::string::npos)
      session.handle_line(buffer);
    // The input is closed. Each call in flight is still answered when it ends within answer_wait
    // of its own start (piped requests get their answers; one that waits for a worker has its time
    // once it starts); those that run longer are stopped (their solvers and folders go), and the
    // few that cannot be stopped (a request to a service) are left to the exit. Both steps are
    // said on stderr. A client that is gone gets nothing more: every call is stopped at once. A
    // stop signal cuts this short: the other solves were stopped by the same signal and clear up
    // within moments, a call that runs no child is not waited for.
    if (const auto [n, which] = shared->open_calls(); n > 0 && shared->stop_signal == 0 && !gone)
      std::fprintf(stderr, "%s: the input ended with %s in flight (%s); waiting up to %s from each call's start for the answers\n",
                   g_program.c_str(), calls_word(n).c_str(), which.c_str(), seconds_text(answer_wait).c_str());
    // Once no call is left whose answer would be sent (the rest were stopped or cancelled), what
    // still runs has kStopAfterClose to clear up.
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    auto leave_the_gone_client = [&] {
      if (const auto [n, which] = shared->open_calls(); n > 0)
        std::fprintf(stderr, "%s: the client is gone (its end of the output closed); %s stopped unanswered: %s\n",
                     g_program.c_str(), calls_word(n).c_str(), which.c_str());
      shared->stop_all_calls();
      stopped_at = std::chrono::steady_clock::now();
    };
    if (gone && shared->stop_signal == 0) leave_the_gone_client();
    while (!pool.wait_idle(std::chrono::milliseconds(50))) {
      if (const int sig = g_serve_signal; sig != 0) {
        int none = 0;
        shared->stop_signal.compare_exchange_strong(none, sig);
      }
      if (shared->stop_signal != 0) break;
      if (!stopped_at) {
        if (output_closed(out_fd)) {
          leave_the_gone_client();
          continue;
        }
        if (const auto [n, which] = shared->stop_overdue(answer_wait); n > 0)
          std::fprintf(stderr, "%s: %s not answered within %s of %s start, stopped: %s\n", g_program.c_str(),
                       calls_word(n).c_str(), seconds_text(answer_wait).c_str(), n == 1 ? "its" : "their",
                       which.c_str());
        if (shared->open_count() > 0) continue;
        stopped_at = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - *stopped_at >= kStopAfterClose) {
        g_calls_left_running = true;
        pool.abandon();
        break;
      }
    }
    stop = shared->stop_signal;
    if (stop != 0) shared->stop_all_calls();  // a call that waits on a service ends too
    if (stop != 0 && !pool.drain(std::chrono::seconds(5))) {
      g_calls_left_running = true;
      pool.abandon();
    }
  }  // the pool's workers end here
  return stop == 0 ? 0 : 128 + stop;
}

std::string error_text(const std::exception& e) {
  if (const auto* pe = dynamic_cast<const PyError*>(&e)) return pe->str();
  return e.what();
}

std::optional<std::string> optional_text(const Value& v) {
  if (v.is_none()) return std::nullopt;
  return v.as_str();
}

int serve_main(const FastMCP& server, const char* program, const std::function<double()>& solve_timeout) {
  int status = 0;
  g_program = program;
  try {
    // A call in flight at the end of input is waited for as long as its solve may still run.
    double limit = kDefaultSolveLimit;
    if (solve_timeout) {
      try {
        limit = solve_timeout();
      } catch (const std::exception&) {
        // The solve itself reports an unreadable limit.
      }
    }
    const double ms = std::min(limit, 1e7) * 1000 + kAnswerMargin.count();
    status = server.run(8, std::chrono::milliseconds(static_cast<long long>(ms)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, error_text(e).c_str());
    return 1;
  }
  if (status != 0 || g_calls_left_running) {
    // Calls that were not waited for may still run: leave without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return 0;
}

int FastMCP::run(unsigned workers, std::chrono::milliseconds answer_wait) const {
  ::signal(SIGPIPE, SIG_IGN);
  int protocol_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0) protocol_fd = 1;
  else ::dup2(2, 1);
  return serve(0, protocol_fd, workers, answer_wait);
}

}  // namespace tessel::mcp
