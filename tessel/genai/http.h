// One HTTP exchange with a language-model service, through libcurl: TLS verification on,
// connect and total timeouts, no redirects, a cap on the reply size.
#ifndef TESSEL_GENAI_HTTP_H
#define TESSEL_GENAI_HTTP_H

#include <cstddef>
#include <string>
#include <vector>

#include "tessel/genai/genai.h"
#include "tessel/pyvalue/errors.h"

namespace tessel::genai {

// A failed exchange with a service; the text names the service. Services may echo what they were
// sent, so the keys are masked out of every such text.
class LLMServiceError : public RuntimeError {
 public:
  LLMServiceError(std::string message, long status = 0)
      : RuntimeError(scrub_secrets(std::move(message))), status_(status) {}
  // The HTTP status, or 0 when no answer came.
  long status() const noexcept { return status_; }

 private:
  long status_;
};

struct HttpRequest {
  std::string service;               // "OpenAI", "Gemini", "Ollama": names the service in errors
  std::string method = "GET";        // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with POST
  double timeout_seconds = 300;      // whole exchange
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

inline constexpr size_t kMaxReplyBytes = 16u << 20;

// Sends the request and returns the answer whatever its status. A transport failure, a timeout
// or a reply beyond kMaxReplyBytes raises LLMServiceError.
HttpResponse http_send(const HttpRequest& request);

// The total timeout of one request: $TESSEL_LLM_TIMEOUT seconds, else 300.
double llm_timeout_seconds();

}  // namespace tessel::genai

#endif
