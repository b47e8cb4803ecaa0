// The language-model services behind one interface: a chat completion and a model listing for
// OpenAI, Gemini and Ollama. Where each service is and the keys come from the environment:
// OPENAI_BASE_URL and OPENAI_API_KEY, GEMINI_BASE_URL and GEMINI_API_KEY, OLLAMA_HOST.
#ifndef TESSEL_GENAI_LLM_CLIENT_H
#define TESSEL_GENAI_LLM_CLIENT_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/genai/genai.h"

namespace tessel::genai {

struct ImagePart {
  std::string mime_type;  // "image/png", ...
  std::string base64;
};

struct ChatMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
  std::vector<ImagePart> images;
};

struct ChatRequest {
  std::string model;
  std::string system;
  std::vector<ChatMessage> messages;
};

struct ChatReply {
  std::string text;
  // As the service reports them; absent when it does not.
  std::optional<int64_t> prompt_tokens, completion_tokens, total_tokens;
};

class LLMClient {
 public:
  virtual ~LLMClient() = default;
  virtual LLMProvider provider() const = 0;
  virtual ChatReply complete(const ChatRequest& request) = 0;
  // Model names as the chat call takes them, sorted.
  virtual std::vector<std::string> list_models() = 0;
};

// The client of a provider, configured from the environment. A missing key raises ValueError
// naming its variable, before anything is sent.
std::unique_ptr<LLMClient> make_client(LLMProvider provider);

// The model used when the caller names none.
std::string default_model(LLMProvider provider);

// "openai", "google" (also "gemini") or "ollama", in any letter case; else ValueError.
LLMProvider parse_provider(const std::string& id);

// Standard base64 of bytes.
std::string base64_encode(std::string_view bytes);
// The image MIME type of a path by its extension; ValueError for other files.
std::string image_mime_type(const std::string& path);
// The image file as a part; OSError when it cannot be read, ValueError when it is too large.
ImagePart read_image(const std::string& path);

}  // namespace tessel::genai

#endif
