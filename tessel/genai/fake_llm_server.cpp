#include "tessel/genai/fake_llm_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tessel::genai::testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
  ::close(listen_fd_);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void FakeHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void FakeHttpServer::handle(int fd) {
  std::string data;
  char buf[65536];
  auto read_more = [&]() {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 10);
      if (r < 0) return false;
      if (r == 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) return;
  RecordedRequest req;
  const std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  req.method = request_line.substr(0, sp1);
  req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string h = head.substr(pos, e - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos) req.headers[lower(trim(h.substr(0, colon)))] = trim(h.substr(colon + 1));
    pos = e + 2;
  }
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
  while (data.size() < head_end + 4 + length)
    if (!read_more()) return;
  req.body = data.substr(head_end + 4, length);

  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req);
    handler = handler_;
  }
  FakeResponse res = handler ? handler(req) : FakeResponse{404, "{}"};
  if (res.stall_seconds > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_.wait_for(lock, std::chrono::duration<double>(res.stall_seconds), [this] { return stop_.load(); });
    if (stop_) return;
  }
  send_all(fd, "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) +
                   "\r\nContent-Type: " + res.content_type + "\r\nContent-Length: " +
                   std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body);
}

std::string openai_chat_reply(const std::string& content, int prompt_tokens, int completion_tokens) {
  nlohmann::json j = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"model", "gpt-fake"},
      {"choices",
       {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
      {"usage",
       {{"prompt_tokens", prompt_tokens},
        {"completion_tokens", completion_tokens},
        {"total_tokens", prompt_tokens + completion_tokens}}}};
  return j.dump();
}

std::string gemini_chat_reply(const std::string& content, int prompt_tokens, int completion_tokens) {
  nlohmann::json j = {
      {"candidates",
       {{{"content", {{"role", "model"}, {"parts", {{{"text", content}}}}}}, {"finishReason", "STOP"}}}},
      {"usageMetadata",
       {{"promptTokenCount", prompt_tokens},
        {"candidatesTokenCount", completion_tokens},
        {"totalTokenCount", prompt_tokens + completion_tokens}}}};
  return j.dump();
}

std::string ollama_chat_reply(const std::string& content, int prompt_tokens, int completion_tokens) {
  nlohmann::json j = {{"model", "llama-fake"},
                      {"created_at", "2026-01-01T00:00:00Z"},
                      {"message", {{"role", "assistant"}, {"content", content}}},
                      {"done", true},
                      {"prompt_eval_count", prompt_tokens},
                      {"eval_count", completion_tokens}};
  return j.dump();
}

std::string fenced_reply(const std::string& model, const std::string& data, const std::string& preamble) {
  auto body = [](const std::string& s) { return s.empty() || s.back() == '\n' ? s : s + "\n"; };
  return preamble + (preamble.empty() ? "" : "\n\n") + "```opl\n" + body(model) + "```\n\n```\n" + body(data) +
         "```\n";
}

FakeLLMService::FakeLLMService(std::string provider, std::vector<std::string> replies, std::vector<std::string> models)
    : provider_(std::move(provider)),
      replies_(std::move(replies)),
      models_(std::move(models)),
      server_([this](const RecordedRequest& r) { return answer(r); }) {}

std::string FakeLLMService::base_url() const { return provider_ == "openai" ? url() + "/v1" : url(); }

std::vector<RecordedRequest> FakeLLMService::chat_requests() const {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : server_.requests())
    if (r.method == "POST") out.push_back(r);
  return out;
}

FakeResponse FakeLLMService::answer(const RecordedRequest& r) {
  if (r.method == "GET") {
    nlohmann::json j;
    if (provider_ == "openai") {
      j = {{"object", "list"}, {"data", nlohmann::json::array()}};
      for (const std::string& m : models_) j["data"].push_back({{"id", m}, {"object", "model"}, {"owned_by", "fake"}});
    } else if (provider_ == "google") {
      j = {{"models", nlohmann::json::array()}};
      for (const std::string& m : models_)
        j["models"].push_back({{"name", "models/" + m}, {"supportedGenerationMethods", {"generateContent"}}});
    } else {
      j = {{"models", nlohmann::json::array()}};
      for (const std::string& m : models_) j["models"].push_back({{"name", m}, {"model", m}});
    }
    return {200, j.dump()};
  }
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text = replies_.empty() ? "" : replies_[std::min(next_, replies_.size() - 1)];
    ++next_;
  }
  if (provider_ == "openai") return {200, openai_chat_reply(text)};
  if (provider_ == "google") return {200, gemini_chat_reply(text)};
  return {200, ollama_chat_reply(text)};
}

}  // namespace tessel::genai::testing
