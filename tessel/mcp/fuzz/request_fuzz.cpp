// libFuzzer entry over the MCP request reader: the input is the whole standard input of a
// session (lines of JSON-RPC) served by a small tool table. Every answer must be one JSON-RPC
// line; a crash, a hang or a sanitizer report ends the run.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTESSEL_FUZZ=ON
//   cmake --build build-fuzz --target mcp_request_fuzz
//   ASAN_OPTIONS=detect_leaks=0 build-fuzz/tessel/mcp/mcp_request_fuzz -max_total_time=300 -max_len=100000 corpus
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "tessel/mcp/mcp.h"

namespace {

const tessel::mcp::FastMCP& server() {
  using namespace tessel::mcp;
  static const FastMCP s = [] {
    FastMCP m("Fuzz", "1");
    m.tool({"echo", "Echo.", {{"text", ParamKind::Text, std::nullopt}, {"suffix", ParamKind::OptionalText, tessel::Value()}},
            ResultKind::Text, [](const std::vector<tessel::Value>& a) {
              return tessel::Value(a[0].as_str() + (a[1].is_none() ? "" : a[1].as_str()));
            }});
    m.tool({"count", "Count.", {{"n", ParamKind::Integer, tessel::Value(5)}}, ResultKind::Mapping,
            [](const std::vector<tessel::Value>& a) {
              return tessel::Value::dict({{"n", a[0]}, {"t", tessel::Value::tuple({1, "x"})}});
            }});
    m.tool({"fail", "Fails.", {}, ResultKind::Any,
            [](const std::vector<tessel::Value>&) -> tessel::Value { throw tessel::ValueError("boom"); }});
    return m;
  }();
  return s;
}

int memory_file(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int in = memory_file(data, size);
  const int out = ::memfd_create("answers", MFD_CLOEXEC);
  if (server().serve(in, out, 2) != 0) std::abort();
  std::string answers(static_cast<size_t>(::lseek(out, 0, SEEK_END)), '\0');
  if (::pread(out, answers.data(), answers.size(), 0) != static_cast<ssize_t>(answers.size())) std::abort();
  ::close(in);
  ::close(out);
  for (size_t start = 0; start < answers.size();) {
    const size_t nl = answers.find('\n', start);
    if (nl == std::string::npos) std::abort();  // every answer ends its line
    const nlohmann::json j = nlohmann::json::parse(answers.substr(start, nl - start), nullptr, false);
    if (!j.is_object() || j.value("jsonrpc", "") != "2.0" || j.contains("result") == j.contains("error"))
      std::abort();
    start = nl + 1;
  }
  return 0;
}
