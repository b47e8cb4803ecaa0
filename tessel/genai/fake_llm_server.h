// Test support: an HTTP/1.1 server on 127.0.0.1 (a free port) that records every request and
// answers from a handler, plus replies in each provider's wire format. Used by the tests of the
// generative package and of its callers; not part of the program.
#ifndef TESSEL_GENAI_FAKE_LLM_SERVER_H
#define TESSEL_GENAI_FAKE_LLM_SERVER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessel::genai::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                            // with the query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  double stall_seconds = 0;  // wait this long before answering (ends early when the server stops)
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;
  void set_handler(Handler handler);

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Chat replies in each provider's format, with token counts.
std::string openai_chat_reply(const std::string& content, int prompt_tokens = 11, int completion_tokens = 7);
std::string gemini_chat_reply(const std::string& content, int prompt_tokens = 11, int completion_tokens = 7);
std::string ollama_chat_reply(const std::string& content, int prompt_tokens = 11, int completion_tokens = 7);

// A reply that holds a model and its data in two fenced blocks.
std::string fenced_reply(const std::string& model, const std::string& data, const std::string& preamble = "");

// A fake service of one provider ("openai", "google", "ollama"): chat requests get the scripted
// replies in turn (the last one repeats), listings get `models`. Point the client at url() with
// OPENAI_BASE_URL (url() + "/v1"), GEMINI_BASE_URL or OLLAMA_HOST.
class FakeLLMService {
 public:
  FakeLLMService(std::string provider, std::vector<std::string> replies, std::vector<std::string> models = {});
  std::string url() const { return server_.url(); }
  std::string base_url() const;  // what the environment variable should hold
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> chat_requests() const;
  FakeHttpServer& server() { return server_; }

 private:
  FakeResponse answer(const RecordedRequest& r);
  std::string provider_;
  std::vector<std::string> replies_;
  std::vector<std::string> models_;
  std::mutex mutex_;
  size_t next_ = 0;
  FakeHttpServer server_;
};

}  // namespace tessel::genai::testing

#endif
