/*
 * Runs the MCP server end to end and checks what it writes. Most tests build a FastMCP with a few
 * small tools, hand it to a PipeSession that runs serve() in a thread, write request lines into
 * one pipe and read answers from the other. Closing the input makes serve() finish and the thread
 * join, after which the leftover answers are collected by id. Server, counters and promises are
 * declared before the session, because its thread uses them until it is joined. Two tests fork
 * instead, since stdout redirection and ending signals concern a whole process; the last ones call
 * call_tool() and the text helpers directly.
 */
#include "tessel/mcp/mcp.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "tessel/model_tree/call_stop.h"
#include "tessel/testing/test_support.h"

namespace tessel::mcp {
namespace {

using json = nlohmann::ordered_json;
using testing_support::error_of;

// Registration order matters here: the tools/list test finds echo, count and wrong at indexes 0, 1
// and 2 and expects five tools. A shared_future is taken because the block tool may wait on it
// from several workers at once.
FastMCP demo_server(std::shared_future<void> release = {}) {
  FastMCP s("Demo", "1.2");
  // The tool receives its arguments by position in parameter order, defaults filled in, so a[1] is
  // None when no suffix was sent. The untidy end of the description is deliberate data: tools/list
  // must give it back unchanged.
  s.tool({"echo", "Echo a text.\n    ", {{"text", ParamKind::Text, std::nullopt}, {"suffix", ParamKind::OptionalText, Value()}},
          ResultKind::Text, [](const std::vector<Value>& a) {
            return Value(a[0].as_str() + (a[1].is_none() ? "" : a[1].as_str()));
          }});
  s.tool({"count", "Count.", {{"n", ParamKind::Integer, Value(5)}}, ResultKind::Mapping,
          [](const std::vector<Value>& a) { return Value::dict({{"n", a[0]}, {"t", Value::tuple({1, "x"})}}); }});
  s.tool({"wrong", "Declares a mapping, returns a list.", {}, ResultKind::Mapping,
          [](const std::vector<Value>&) { return Value::list({1}); }});
  s.tool({"fail", "Always fails.", {}, ResultKind::Any,
          [](const std::vector<Value>&) -> Value { throw ValueError("boom"); }});
  s.tool({"block", "Waits for the test.", {}, ResultKind::Any, [release](const std::vector<Value>&) {
            // A default-constructed future has no shared state and must not be waited on, so
            // without a release the tool returns at once.
            if (release.valid()) release.wait();
            return Value("released");
          }});
  return s;
}

// A server on two pipes in a thread of its own; the test writes lines and reads answers.
class PipeSession {
 public:
  // Keeps only a reference to the server, which must therefore outlive the session. The wait is
  // how long a call may run, counted from its own start, once the input has ended.
  explicit PipeSession(const FastMCP& server, std::chrono::milliseconds answer_wait = std::chrono::seconds(2)) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    // The descriptors are copied into the thread because the two arrays end with the constructor.
    // The thread closes its own ends after serve() returns, and that is what lets next_line() see
    // the end of output.
    thread_ = std::thread([&server, r = in[0], w = out[1], answer_wait] {
      // Four workers: a call that blocks leaves three for the others, which the slow-call test
      // depends on.
      server.serve(r, w, 4, answer_wait);
      ::close(r);
      ::close(w);
    });
  }
  ~PipeSession() {
    // The server must be finished before the read end is closed. Closed earlier, the output would
    // look like a client that has gone, and a write to it could raise SIGPIPE in the test process.
    finish();
    ::close(from_server_);
  }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    // One write must take the whole line. For a line larger than the pipe it blocks until the
    // server has read enough of it.
    ASSERT_EQ(::write(to_server_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line the server writes, parsed; every line must be a JSON-RPC message.
  json next() {
    const std::string line = next_line();
    // A null value marks the end of output; finish_all() stops its loop on it.
    if (line.empty()) return json();
    json j = json::parse(line);
    EXPECT_EQ(j.at("jsonrpc"), "2.0") << line;
    // Comparing the two booleans with != demands exactly one of result and error: both or neither
    // fails.
    EXPECT_TRUE(j.contains("result") != j.contains("error")) << line;
    return j;
  }
  // The next line as written; empty at end of output.
  std::string next_line() {
    for (;;) {
      // Lines already buffered are served before another read, as one read may bring several
      // answers. With "A\nB\nC" in the buffer this returns A and keeps "B\nC"; C is returned only
      // once its newline has arrived.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char c[65536];
      const ssize_t n = ::read(from_server_, c, sizeof c);
      if (n <= 0) return "";
      buf_.append(c, static_cast<size_t>(n));
    }
  }
  // Ends input and collects every remaining answer by id.
  std::map<std::string, json> finish_all() {
    // The server is joined before anything is read, so the answers still to come must fit in the
    // pipe's buffer. A test with a large answer reads it with next_line() first.
    finish();
    std::map<std::string, json> by_id;
    // The key is the id's JSON text: the number 1 is found under "1", while a string id keeps its
    // quotes. Two answers with the same id would leave only the later one.
    for (json j = next(); !j.is_null(); j = next()) by_id[j["id"].dump()] = j;
    return by_id;
  }
  void finish() {
    // Closing the write end is what serve() sees as the end of input. The -1 and the joinable()
    // check let the destructor call this again after finish_all() without closing or joining
    // twice.
    if (to_server_ >= 0) {
      ::close(to_server_);
      to_server_ = -1;
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  int to_server_ = -1, from_server_ = -1;
  std::thread thread_;
  // Bytes read from the server but not yet returned as a line.
  std::string buf_;
};

std::string call(int id, const std::string& name, const std::string& args) {
  // Both strings are pasted in unescaped: args must already be JSON text, and name must need no
  // escaping.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + args + "}}";
}

TEST(McpProtocol, InitializeAnswersTheClientsVersionWhenSupportedElseTheNewest) {
  const FastMCP s = demo_server();
  // The asked version is raw JSON, hence the inner quotes. An unknown date and a value that is not
  // a string, 17, both fall back to the first entry of the supported list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("2025-06-18")", "2025-06-18"}, {R"("2024-11-05")", "2024-11-05"}, {R"("2025-03-26")", "2025-03-26"},
      {R"("1999-01-01")", "2025-11-25"}, {"17", "2025-11-25"}};
  for (const auto& [asked, answered] : cases) {
    PipeSession p(s);
    p.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" + asked +
           R"(,"capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    const json r = p.next();
    EXPECT_EQ(r["result"]["protocolVersion"], answered) << asked;
    EXPECT_EQ(r["result"]["serverInfo"]["name"], "Demo");
    EXPECT_EQ(r["result"]["serverInfo"]["version"], "1.2");
    EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
  }
}

TEST(McpProtocol, ErrorsCarryTheStandardCodesAndTheServerGoesOn) {
  const FastMCP s = demo_server();
  PipeSession p(s);
  // Line sent, expected code, expected id. The id comes back whenever it could be read and is a
  // string or an integer, even if the rest of the request is wrong, as with 3 and 4. It is null
  // when the line does not parse, is not an object, or has an object as its id.
  const std::vector<std::tuple<std::string, int, json>> cases = {
      {"{not json", -32700, nullptr},
      {"[1,2]", -32600, nullptr},
      {R"({"id":3,"method":"ping"})", -32600, 3},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", -32600, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", -32601, 5},
      {R"({"jsonrpc":"2.0","id":"s6","method":"tools/list","params":[1]})", -32602, "s6"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{}}})", -32602, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", -32602, 8},
  };
  for (const auto& [line, code, id] : cases) {
    p.send(line);
    const json r = p.next();
    EXPECT_EQ(r["error"]["code"], code) << line;
    EXPECT_EQ(r["id"], id) << line;
  }
  // Notifications and client responses get no answer; the next request still does.
  p.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  p.send(R"({"jsonrpc":"2.0","id":99,"result":{}})");
  p.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  // Lines are handled in order, so an answer to either of the two lines before the ping would be
  // read here first.
  const json r = p.next();
  EXPECT_EQ(r["id"], "p");
  EXPECT_EQ(r["result"], json::object());
}

std::string nested(size_t depth, const std::string& inner = "1") {
  // nested(2, "{}") gives [[{}]].
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(McpProtocol, DeepNestingIsAnInvalidRequestAndTheServerGoesOn) {
  const FastMCP s = demo_server();
  PipeSession p(s);
  // The excess depth sits in the params, the id, a tool argument and an object's member. The
  // reader allows 2000 open containers; in the last line the envelope and params take two, so the
  // 1999th of the 3000 arrays is refused.
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(200000) + "}",
      R"({"jsonrpc":"2.0","id":)" + nested(200000) + R"(,"method":"ping"})",
      call(3, "echo", R"({"text":)" + nested(200000) + "}"),
      R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"a":)" + nested(3000, "{}") + "}}",
  };
  for (const auto& line : lines) {
    p.send(line);
    const json r = p.next();
    EXPECT_EQ(r["error"]["code"], -32600) << line.substr(0, 60);
    // The id is null even where a good one stood earlier in the line, because a message refused
    // for its depth is answered without it.
    EXPECT_EQ(r["id"], nullptr);
  }
  // Nesting a request may reasonably hold still reaches the tool.
  p.send(call(5, "echo", R"({"text":)" + nested(500) + "}"));
  // Envelope, params and arguments add three levels to the 500, well under the limit of 2000. The
  // complaint therefore comes from the argument check and arrives as a tool result, not as a
  // JSON-RPC error.
  EXPECT_EQ(p.next()["result"]["content"][0]["text"], "Error executing tool echo: echo(): argument 'text' must be str, not list");
  p.send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  EXPECT_EQ(p.next()["id"], 6);
}

// A million members: linear work answers at once, a search per member would take hours.
TEST(McpProtocol, WideObjectsAreReadAndWrittenInLinearTime) {
  constexpr int kMembers = 1000000;
  FastMCP s("Wide");
  s.tool({"wide", "A dict of n members.", {{"n", ParamKind::Integer, std::nullopt}}, ResultKind::Mapping,
          [](const std::vector<Value>& a) {
            Value d = Value::dict();
            for (long long i = 0; i < a[0].as_int(); ++i) d.set(Value("k" + std::to_string(i)), Value(i));
            return d;
          }});
  PipeSession p(s);
  std::string args = "{";
  // Builds {"m0":0,"m1":1,...}; only the first member goes without a leading comma.
  for (int i = 0; i < kMembers; ++i) args += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  args += "}";
  p.send(call(1, "wide", args));
  // The required n is missing too, yet the unexpected name is what gets reported, and it is the
  // first one in message order.
  EXPECT_EQ(p.next()["result"]["content"][0]["text"], "Error executing tool wide: wide() got an unexpected keyword argument 'm0'");
  p.send(call(2, "wide", R"({"n":)" + std::to_string(kMembers) + "}"));
  const nlohmann::json r = nlohmann::json::parse(p.next_line());  // hashed, not ordered: the check stays linear
  const auto& sc = r["result"]["structuredContent"];
  ASSERT_EQ(sc.size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(sc["k999999"], 999999);
  // The order of the members is checked in the text, since a plain nlohmann::json sorts the keys
  // of its own objects.
  EXPECT_NE(r["result"]["content"][0]["text"].get<std::string>().find("{\n  \"k0\": 0,\n  \"k1\": 1,"), std::string::npos);
}

// A tool's answer is written straight from its value: the line must be what the library writes
// for the same message (escapes, numbers, texts that are not UTF-8, keys that are not texts).
TEST(McpProtocol, ToolAnswersAreWrittenAsTheLibraryWritesThem) {
  FastMCP s("Bytes");
  // The length 14 takes in the literal's closing NUL after its 13 characters, so a zero byte is
  // escaped as well. The remaining entries cover valid and broken UTF-8, floats at the edges of
  // their notation, both ends of the 64-bit range, empty containers, and keys of each scalar kind.
  const Value tricky = Value::dict({
      {"controls", Value(std::string("\x01\b\t\n\x0b\f\r\x1f \"\\/\x7f", 14))},
      {"utf8", Value("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")},
      {"invalid", Value("a\xff\xc3(b\xe2\x82")},
      {"floats", Value::list({0.0, -0.0, 0.1, 1e16, 1e-7, 123456789.125, 1e300, -2.5e-308,
                              std::nan(""), HUGE_VAL, -HUGE_VAL})},
      {"ints", Value::list({Value(0), Value(-1), Value(static_cast<long long>(INT64_MAX)),
                            Value(static_cast<long long>(INT64_MIN))})},
      {"nested", Value::tuple({Value::dict(), Value::list(), Value(), Value(true), Value(false)})},
      {"keys", Value::dict({{Value(), 1}, {Value(true), 2}, {Value(2.5), 3}, {Value(7), 4}, {Value("\xe9"), 5}})},
  });
  s.tool({"tricky", "Tricky values.", {}, ResultKind::Mapping, [tricky](const std::vector<Value>&) { return tricky; }});
  s.tool({"text", "A text.", {}, ResultKind::Text, [](const std::vector<Value>&) { return Value("t\xc3\xa9\n\"x\""); }});
  s.tool({"list", "A list.", {}, ResultKind::Any, [](const std::vector<Value>&) { return Value::list({1.5, "\x02"}); }});
  PipeSession p(s);
  for (const char* name : {"tricky", "text", "list"}) {
    p.send(call(1, name, "{}"));
    const std::string line = p.next_line();
    const json parsed = json::parse(line);
    // The line is parsed and dumped again, compactly and with bad UTF-8 replaced, and must come
    // out byte for byte the same. This works only because ordered_json keeps the members in the
    // order they were read.
    EXPECT_EQ(parsed.dump(-1, ' ', false, json::error_handler_t::replace), line) << name;
    EXPECT_EQ(parsed["result"]["isError"], false) << name;
  }
  p.send(call(2, "tricky", "{}"));
  const json r = json::parse(p.next_line());
  const json& sc = r["result"]["structuredContent"];
  EXPECT_EQ(sc["controls"], std::string("\x01\b\t\n\x0b\f\r\x1f \"\\/\x7f", 14));
  // Three replacement characters: one for the stray 0xff, one for 0xc3, which is not followed by a
  // continuation byte, and a single one for the cut-off pair 0xe2 0x82. The "(" after 0xc3
  // survives.
  EXPECT_EQ(sc["invalid"], "a\xef\xbf\xbd\xef\xbf\xbd(b\xef\xbf\xbd");
  // NaN and both infinities have no JSON form and become null, while -0.0 keeps its sign.
  EXPECT_EQ(sc["floats"].dump(), "[0.0,-0.0,0.1,1e+16,1e-07,123456789.125,1e+300,-2.5e-308,null,null,null]");
  EXPECT_EQ(sc["ints"].dump(), "[0,-1,9223372036854775807,-9223372036854775808]");
  EXPECT_EQ(sc["nested"].dump(), "[{},[],null,true,false]");
  // Keys that are not texts are written as Python's json.dumps would: None as null, True as true,
  // numbers as their text.
  EXPECT_EQ(sc["keys"].dump(-1, ' ', false, json::error_handler_t::replace),
            "{\"null\":1,\"true\":2,\"2.5\":3,\"7\":4,\"\xef\xbf\xbd\":5}");
  EXPECT_EQ(r["id"], 2);
}

TEST(McpProtocol, ToolsListInRegistrationOrderWithSchemas) {
  const FastMCP s = demo_server();
  PipeSession p(s);
  p.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const json tools = p.next()["result"]["tools"];
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["description"], "Echo a text.\n    ");
  // Comparing the dumped text pins the order of the members as well as their values. A parameter
  // with a default is left out of "required", and an optional text also admits null.
  EXPECT_EQ(tools[0]["inputSchema"].dump(),
            R"({"type":"object","properties":{"text":{"type":"string"},"suffix":{"anyOf":[{"type":"string"},)"
            R"({"type":"null"}],"default":null}},"required":["text"]})");
  EXPECT_EQ(tools[1]["inputSchema"].dump(),
            R"({"type":"object","properties":{"n":{"type":"integer","default":5}}})");
  // With no required parameter the "required" member is absent, not an empty list.
  EXPECT_EQ(tools[2]["inputSchema"].dump(), R"({"type":"object","properties":{}})");
}

TEST(McpProtocol, ToolCallsGiveTextAndStructuredContentOrAnErrorResult) {
  const FastMCP s = demo_server();
  PipeSession p(s);
  p.send(call(1, "echo", R"({"text":"a\nb","suffix":"é"})"));
  p.send(call(2, "count", R"({"n":3.9})"));
  p.send(call(3, "echo", R"({"text":null})"));
  p.send(call(4, "nope", "{}"));
  p.send(call(5, "fail", "{}"));
  p.send(call(6, "wrong", "{}"));
  p.send(call(7, "echo", R"({"text":"x","other":1})"));
  p.send(call(8, "count", R"({"n":"5"})"));
  p.send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"count"}})");
  // Several workers answer in whatever order they finish, so the answers are matched by id instead
  // of being read one after another.
  auto r = p.finish_all();
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r["1"]["result"]["content"][0]["text"], "a\nbé");
  // Structured content has to be an object, so a result that is not a dict is wrapped under
  // "result".
  EXPECT_EQ(r["1"]["result"]["structuredContent"], (json{{"result", "a\nbé"}}));
  // 3.9 reaches the tool as 3, and the tuple comes out as a JSON array.
  EXPECT_EQ(r["2"]["result"]["structuredContent"], (json{{"n", 3}, {"t", {1, "x"}}}));
  EXPECT_EQ(r["2"]["result"]["content"][0]["text"], "{\n  \"n\": 3,\n  \"t\": [\n    1,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(r["9"]["result"]["structuredContent"]["n"], 5);
  // Whatever goes wrong once a tools/call is well formed, an unknown tool name included, comes
  // back as a result marked isError and not as a JSON-RPC error.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"3", "Error executing tool echo: echo(): argument 'text' must be str, not NoneType"},
      {"4", "Unknown tool: nope"},
      {"5", "Error executing tool fail: boom"},
      {"6", "Error executing tool wrong: Expected dict result from wrong(), got list"},
      {"7", "Error executing tool echo: echo() got an unexpected keyword argument 'other'"},
      {"8", "Error executing tool count: count(): argument 'n' must be int, not str"},
  };
  for (const auto& [id, text] : errors) {
    EXPECT_EQ(r[id]["result"]["isError"], true) << id;
    EXPECT_EQ(r[id]["result"]["content"][0]["text"], text) << id;
  }
}

TEST(McpProtocol, ASlowCallDoesNotBlockPingOrOtherCalls) {
  std::promise<void> release;
  const FastMCP s = demo_server(release.get_future().share());
  PipeSession p(s);
  p.send(call(1, "block", "{}"));
  p.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // The ping is answered by the reading thread itself and the echo by a free worker, so both
  // arrive while call 1 is still held.
  EXPECT_EQ(p.next()["id"], 2);
  p.send(call(3, "echo", R"({"text":"quick"})"));
  EXPECT_EQ(p.next()["id"], 3);
  // The input is still open, so no time limit runs for the held call: without this the next read
  // would wait forever.
  release.set_value();
  const json last = p.next();
  EXPECT_EQ(last["id"], 1);
  EXPECT_EQ(last["result"]["content"][0]["text"], "released");
}

TEST(McpProtocol, EndOfInputFinishesTheCallsInFlight) {
  std::promise<void> release;
  const FastMCP s = demo_server(release.get_future().share());
  PipeSession p(s);
  p.send(call(1, "block", "{}"));
  // The release comes from another thread because finish_all() does not return until the call has
  // ended. Whether it happens before or after the input closes, the answer must be the same.
  std::thread later([&] { release.set_value(); });
  auto r = p.finish_all();
  later.join();
  EXPECT_EQ(r["1"]["result"]["content"][0]["text"], "released");
}

// A tool that works until its call is stopped, as a long compile or a solve does.
FastMCP spinning_server(std::atomic<int>& started, std::atomic<int>& stopped) {
  FastMCP s("Spin");
  s.tool({"spin", "Works until stopped.", {}, ResultKind::Any, [&started, &stopped](const std::vector<Value>&) -> Value {
            ++started;
            try {
              for (;;) {
                throw_if_call_stopped();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
            } catch (const CallStopped&) {
              ++stopped;
              // Passing the exception on is what tells the session that the call was stopped and
              // must not be answered.
              throw;
            }
          }});
  return s;
}

// Every id the server accepts can be cancelled, one past 2^63 and a negative one too.
TEST(McpProtocol, ACancelledCallStopsAndIsNotAnswered) {
  // The id as sent in the call, then as named in the cancel. The two above 2^63 do not fit a
  // signed 64-bit integer, and 9007199254740993 is 2^53 + 1, which a double would round to its
  // neighbour; matching therefore needs the ids exactly as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "1"},
      {"\"a\"", "\"a\""},
      {"12345678901234567890", "12345678901234567890"},
      {"18446744073709551615", "18446744073709551615"},
      {"-3", "-3"},
      {"9007199254740993", "9007199254740993"}};
  for (const auto& [id, request] : cases) {
    SCOPED_TRACE(id);
    std::atomic<int> started{0}, stopped{0};
    const FastMCP s = spinning_server(started, stopped);
    PipeSession p(s);
    p.send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"spin"}})");
    // Bounded wait for the call to run.
    for (int i = 0; i < 10000 && started == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + request + "}}");
    p.send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
    // The ping was sent after the cancel, so its answer shows that the cancel has been handled,
    // and that the stopped call wrote nothing before it.
    EXPECT_EQ(p.next()["id"], 9);
    auto rest = p.finish_all();
    // The streamed part is evaluated only when the check fails, that is, when there is a first
    // element to name.
    EXPECT_TRUE(rest.empty()) << rest.begin()->first;
    // The counter is final here, as finish_all() has joined the server.
    EXPECT_EQ(stopped, 1);
  }
}

TEST(McpProtocol, ResultsAreStrictJson) {
  FastMCP s("Numbers");
  s.tool({"odd", "Numbers that are none.", {}, ResultKind::Mapping, [](const std::vector<Value>&) {
            return Value::dict({{"objective_value", Value(HUGE_VAL)}, {"gap", Value(NAN)}, {"x", Value(1.5)}});
          }});
  PipeSession p(s);
  p.send(call(1, "odd", "{}"));
  const std::string line = p.next_line();
  // The raw line is searched, so this covers the text content and the structured content together.
  for (const char* bare : {"Infinity", "NaN"}) EXPECT_EQ(line.find(bare), std::string::npos) << line;
  const json r = json::parse(line)["result"];
  // The text content is itself a JSON document inside a string, hence the second parse.
  EXPECT_EQ(json::parse(r["content"][0]["text"].get<std::string>()),
            json::parse(R"({"objective_value": null, "gap": null, "x": 1.5})"));
  EXPECT_EQ(r["structuredContent"], json::parse(R"({"objective_value": null, "gap": null, "x": 1.5})"));
}

// The calls that outlast the wait are stopped unanswered, and stderr says which, at the end of
// input and when they are stopped.
TEST(McpProtocol, AClosedInputStopsTheCallsThatRunOnAndSaysSo) {
  std::atomic<int> started{0}, stopped{0};
  const FastMCP s = spinning_server(started, stopped);
  ::testing::internal::CaptureStderr();
  {
    // The inner scope ends the session, and with it the server's writing, before stderr is
    // collected. The 300 ms appear as "0.3 s" in the messages.
    PipeSession p(s, std::chrono::milliseconds(300));
    p.send(call(1, "spin", "{}"));
    p.send(call(2, "spin", "{}"));
    // Both calls must be running before the input ends, as the wait for each counts from the
    // moment a worker takes it.
    for (int i = 0; i < 10000 && started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(p.finish_all().empty());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stopped, 2);
  const std::string ended =
      "mcp server: the input ended with 2 calls in flight (id 1 (spin), id 2 (spin)); waiting up to 0.3 s from each "
      "call's start for the answers\n";
  // The two started within moments of each other: stopped on one line or on two.
  const std::vector<std::string> either = {
      ended + "mcp server: 2 calls not answered within 0.3 s of their start, stopped: id 1 (spin), id 2 (spin)\n",
      ended + "mcp server: 1 call not answered within 0.3 s of its start, stopped: id 1 (spin)\n"
              "mcp server: 1 call not answered within 0.3 s of its start, stopped: id 2 (spin)\n"};
  EXPECT_TRUE(err == either[0] || err == either[1]) << err;
}

// A call that ends within the wait is answered after the end of input; a cancelled one is not
// counted as in flight.
TEST(McpProtocol, ACallEndingWithinTheWaitIsAnsweredAfterTheEndOfInput) {
  std::promise<void> release;
  const FastMCP s = demo_server(release.get_future().share());
  ::testing::internal::CaptureStderr();
  std::map<std::string, json> r;
  {
    PipeSession p(s, std::chrono::seconds(60));
    p.send(call(1, "block", "{}"));
    p.send(call(2, "block", "{}"));
    // The block tool never looks at its stop flag, so call 2 runs on until the release. It is
    // merely marked as stopped: left out of the count on stderr, and its result is dropped.
    p.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    p.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    EXPECT_EQ(p.next()["id"], 3);
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the old 2 s cut
      release.set_value();
    });
    r = p.finish_all();
    later.join();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only call 1 is left: the ping's answer was read above and the cancelled call gives none.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["1"]["result"]["content"][0]["text"], "released");
  EXPECT_EQ(err,
            "mcp server: the input ended with 1 call in flight (id 1 (block)); waiting up to 60 s from each call's "
            "start for the answers\n");
}

TEST(McpProtocol, RunKeepsStrayOutputOffTheProtocolStream) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // The child keeps only descriptors 0 and 1. A leftover copy of in[1] would hold its own input
    // open, and run() would never see the end.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    FastMCP s("Noisy");
    s.tool({"noise", "Prints, and starts a child that prints.", {}, ResultKind::Any, [](const std::vector<Value>&) {
              std::printf("stray text\n");
              // Flushed at once so that the text really leaves through descriptor 1 while the
              // server is running.
              std::fflush(stdout);
              char prog[] = "/bin/echo", word[] = "child text";
              char* argv[] = {prog, word, nullptr};
              pid_t child = -1;
              // The spawned program inherits descriptor 1, which run() has pointed at stderr; the
              // duplicate that carries the protocol is closed on exec.
              if (::posix_spawn(&child, prog, nullptr, nullptr, argv, environ) == 0) ::waitpid(child, nullptr, 0);
              return Value("quiet");
            }});
    s.run(1);
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string req = call(1, "noise", "{}") + "\n";
  ASSERT_EQ(::write(in[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ::close(in[1]);
  std::string got;
  char c[4096];
  // Reads until the child has closed its output, and only then waits for it, so the child cannot
  // get stuck on a full pipe.
  for (ssize_t n; (n = ::read(out[0], c, sizeof c)) > 0;) got.append(c, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto lines = testing_support::split_lines(got);
  ASSERT_EQ(lines.size(), 1u) << got;
  EXPECT_EQ(json::parse(lines[0])["result"]["content"][0]["text"], "quiet");
}

// A signal that would end the server (a client's SIGTERM, QUIT, USR1, a CPU limit) stops every
// call first, one that runs no child too: what the call holds goes, and the server ends with
// 128 + the signal's number, answering nothing more.
TEST(McpProtocol, AnEndingSignalStopsTheCallsBeforeTheServerEnds) {
  // The process id keeps test runs that go on at the same time from sharing the file.
  const std::string mark = ::testing::TempDir() + "/mcp_call_held_" + std::to_string(::getpid());
  for (int sig : {SIGTERM, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU}) {
    SCOPED_TRACE(sig);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd : {in[1], out[0]}) ::close(fd);
      ::signal(sig, SIG_DFL);  // a runner started in the background may hand QUIT on ignored
      FastMCP s("Held");
      s.tool({"hold", "Holds a file until stopped.", {}, ResultKind::Any, [&mark](const std::vector<Value>&) -> Value {
                testing_support::write_file(mark, "held");
                // The file is removed only when the exception from throw_if_call_stopped() unwinds
                // the tool. Its absence later shows that the call was really stopped and did not
                // just die with the process.
                struct Remove {
                  const std::string& path;
                  ~Remove() { std::remove(path.c_str()); }
                } remove{mark};
                for (;;) {
                  throw_if_call_stopped();
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
              }});
      ::_exit(s.serve(in[0], out[1], 2));
    }
    ::close(in[0]);
    ::close(out[1]);
    const std::string req = call(1, "hold", "{}") + "\n";
    ASSERT_EQ(::write(in[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // The signal must find the call holding its file, so it is sent only once the file exists.
    for (int i = 0; i < 10000 && !std::filesystem::exists(mark); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(std::filesystem::exists(mark));
    ::kill(pid, sig);
    // in[1] is still open while waiting, so the signal, not the end of input, is what ends the
    // server.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(in[1]);
    std::string got;
    char c[4096];
    for (ssize_t n; (n = ::read(out[0], c, sizeof c)) > 0;) got.append(c, static_cast<size_t>(n));
    ::close(out[0]);
    // The child must leave by an exit status and not be killed by the signal itself; SIGTERM,
    // number 15, gives 143.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_EQ(got, "");
  }
}

TEST(McpCallTool, IntegersDropTheirFractionAndBooleansCount) {
  const FastMCP s = demo_server();
  // The fraction is cut towards zero, so -2.5 becomes -2 and not -3, and True counts as 1.
  const std::vector<std::pair<Value, Value>> cases = {{Value(3.9), Value(3)}, {Value(-2.5), Value(-2)},
                                                      {Value(true), Value(1)}, {Value(7), Value(7)}};
  for (const auto& [given, got] : cases)
    EXPECT_EQ(s.call_tool("count", Value::dict({{"n", given}})).at("n"), got) << given.repr();
  // 1e300 is far beyond a 64-bit integer and is refused instead of being converted.
  EXPECT_EQ(error_of([&] { s.call_tool("count", Value::dict({{"n", Value(1e300)}})); }),
            "count(): argument 'n' is out of range: 1e+300");
  // None in place of the arguments counts as no arguments at all; only text is missing, as suffix
  // has a default.
  EXPECT_EQ(error_of([&] { s.call_tool("echo", Value()); }), "echo() missing 1 required argument: 'text'");
}

TEST(McpText, PythonStripAndLower) {
  // The no-break space, the em space and the control character 0x1c are all white space to
  // Python's strip().
  EXPECT_EQ(py_lower(py_strip("\u00a0 HiGHS\u2003\x1c")), "highs");
  EXPECT_EQ(py_strip(" \t\n"), "");
  EXPECT_EQ(py_strip("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
  EXPECT_EQ(py_lower("GUROBI"), "gurobi");
  // One character becomes two, so the lowered text can be longer than its input: two bytes of
  // UTF-8 turn into three.
  EXPECT_EQ(py_lower("\u0130"), "i\u0307");  // as Python: 'İ'.lower() keeps the dot
  EXPECT_EQ(py_lower("ÄÖÜ"), "äöü");
}

}  // namespace
}  // namespace tessel::mcp
