#include "tessel/genai/llm_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tessel/genai/http.h"
#include "tessel/pylog/pylog.h"
#include "tessel/pyvalue/pyvalue.h"
#include "tessel/tessel_core/tessel_core.h"

namespace tessel::genai {

using nlohmann::json;

namespace {

constexpr size_t kMaxImageBytes = 20u << 20;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The key of a service from its variable, fit to travel in a header.
std::string api_key(const char* variable, const std::string& service) {
  const char* v = std::getenv(variable);
  if (!v || !*v) throw ValueError(std::string(variable) + " is not set: the " + service + " API needs a key in it");
  // Blanks pasted around a key (a line of a .env file) are no part of it.
  std::string key = key_text(v);
  if (key.empty()) throw ValueError(std::string(variable) + " is not set: the " + service + " API needs a key in it");
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f)
      throw ValueError(std::string(variable) + " holds control characters and cannot be sent");
  return key;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The service's own words for a failed request, else the start of the body.
std::string error_detail(const std::string& body) {
  json j = tessel::json::nests_deeper(body) ? json() : json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    const json& e = j["error"];
    if (e.is_string()) return e.get<std::string>();
    if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
  }
  std::string text = body.substr(0, 300);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text.empty() ? "(no details)" : text;
}

// A service may echo what it was sent, the key of the request included: no text of a reply keeps
// a key, whatever it is used for later (printed, written into a model file, sent on). Texts
// shorter than the shortest key that is masked cannot hold one.
void scrub_reply(json& j) {
  constexpr size_t kShortestKey = 8;
  if (j.is_string()) {
    std::string& s = j.get_ref<std::string&>();
    if (s.size() >= kShortestKey) s = scrub_secrets(std::move(s));
  } else if (j.is_array()) {
    for (json& x : j) scrub_reply(x);
  } else if (j.is_object()) {
    bool key_holds_one = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      scrub_reply(it.value());
      key_holds_one = key_holds_one || (it.key().size() >= kShortestKey && scrub_secrets(it.key()) != it.key());
    }
    if (!key_holds_one) return;
    json clean = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) clean[scrub_secrets(it.key())] = std::move(it.value());
    j = std::move(clean);
  }
}

json send_json(HttpRequest request) {
  request.headers.push_back("Accept: application/json");
  if (request.method == "POST") request.headers.push_back("Content-Type: application/json");
  HttpResponse response = http_send(request);
  if (response.status < 200 || response.status >= 300)
    throw LLMServiceError(
        request.service + " API error (HTTP " + std::to_string(response.status) + "): " + error_detail(response.body),
        response.status);
  if (tessel::json::nests_deeper(response.body))
    throw LLMServiceError(request.service + " reply nests too deeply to be read", response.status);
  json j = json::parse(response.body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw LLMServiceError(request.service + " reply is not a JSON object", response.status);
  scrub_reply(j);
  return j;
}

std::optional<int64_t> count_of(const json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_number_integer()) return obj[key].get<int64_t>();
  return std::nullopt;
}

// The token counts of a reply under each service's own names; a missing total is the sum.
void read_usage(ChatReply& r, const json& usage, const char* prompt, const char* completion, const char* total) {
  r.prompt_tokens = count_of(usage, prompt);
  r.completion_tokens = count_of(usage, completion);
  r.total_tokens = total ? count_of(usage, total) : std::nullopt;
  if (!r.total_tokens && r.prompt_tokens && r.completion_tokens) r.total_tokens = *r.prompt_tokens + *r.completion_tokens;
}

HttpRequest request_to(const char* service, const char* method, std::string url, std::vector<std::string> headers) {
  HttpRequest r;
  r.service = service;
  r.method = method;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.timeout_seconds = llm_timeout_seconds();
  return r;
}

// A listing waits less long than a chat.
json get_listing(HttpRequest request) {
  request.timeout_seconds = std::min(30.0, request.timeout_seconds);
  return send_json(std::move(request));
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

class OpenAIClient : public LLMClient {
 public:
  OpenAIClient()
      : base_(without_trailing_slash(env_or("OPENAI_BASE_URL", "https://api.openai.com/v1"))),
        key_(api_key("OPENAI_API_KEY", "OpenAI")) {}
  LLMProvider provider() const override { return LLMProvider::OPENAI; }

  ChatReply complete(const ChatRequest& request) override {
    json messages = json::array();
    if (!request.system.empty()) messages.push_back({{"role", "system"}, {"content", request.system}});
    for (const ChatMessage& m : request.messages) {
      if (m.images.empty()) {
        messages.push_back({{"role", m.role}, {"content", m.text}});
        continue;
      }
      json parts = json::array({{{"type", "text"}, {"text", m.text}}});
      for (const ImagePart& img : m.images)
        parts.push_back(
            {{"type", "image_url"}, {"image_url", {{"url", "data:" + img.mime_type + ";base64," + img.base64}}}});
      messages.push_back({{"role", m.role}, {"content", parts}});
    }
    json body = {{"model", request.model}, {"messages", messages}};
    json j = send_json(post("/chat/completions", dump(body)));
    ChatReply r;
    const json* msg = nullptr;
    if (j.contains("choices") && j["choices"].is_array() && !j["choices"].empty() && j["choices"][0].is_object() &&
        j["choices"][0].contains("message") && j["choices"][0]["message"].is_object())
      msg = &j["choices"][0]["message"];
    if (!msg) throw LLMServiceError("OpenAI reply holds no message");
    const json& content = msg->contains("content") ? (*msg)["content"] : json();
    if (content.is_string()) {
      r.text = content.get<std::string>();
    } else if (content.is_array()) {
      for (const json& part : content)
        if (part.is_object() && part.contains("text") && part["text"].is_string()) r.text += part["text"].get<std::string>();
    } else if (msg->contains("refusal") && (*msg)["refusal"].is_string()) {
      throw LLMServiceError("OpenAI declined the request: " + (*msg)["refusal"].get<std::string>());
    } else {
      throw LLMServiceError("OpenAI reply holds no message text");
    }
    if (j.contains("usage")) read_usage(r, j["usage"], "prompt_tokens", "completion_tokens", "total_tokens");
    return r;
  }

  std::vector<std::string> list_models() override {
    json j = get_listing(base_request("GET", "/models"));
    std::vector<std::string> names;
    if (j.contains("data") && j["data"].is_array())
      for (const json& m : j["data"])
        if (m.is_object() && m.contains("id") && m["id"].is_string()) names.push_back(m["id"].get<std::string>());
    return sorted(names);
  }

 private:
  HttpRequest base_request(const char* method, const std::string& path) const {
    return request_to("OpenAI", method, base_ + path, {"Authorization: Bearer " + key_});
  }
  HttpRequest post(const std::string& path, std::string body) const {
    HttpRequest r = base_request("POST", path);
    r.body = std::move(body);
    return r;
  }
  std::string base_, key_;
};

// Gemini names models "models/<id>"; only the id goes into the request path.
std::string gemini_model_id(const std::string& name) {
  std::string id = name.rfind("models/", 0) == 0 ? name.substr(7) : name;
  bool ok = !id.empty();
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) ok = false;
  if (!ok) throw ValueError("Invalid Gemini model name: " + str_repr(name));
  return id;
}

class GeminiClient : public LLMClient {
 public:
  GeminiClient()
      : base_(without_trailing_slash(env_or("GEMINI_BASE_URL", "https://generativelanguage.googleapis.com"))),
        key_(api_key("GEMINI_API_KEY", "Gemini")) {}
  LLMProvider provider() const override { return LLMProvider::GOOGLE; }

  ChatReply complete(const ChatRequest& request) override {
    json contents = json::array();
    for (const ChatMessage& m : request.messages) {
      json parts = json::array();
      if (!m.text.empty() || m.images.empty()) parts.push_back({{"text", m.text}});
      for (const ImagePart& img : m.images)
        parts.push_back({{"inline_data", {{"mime_type", img.mime_type}, {"data", img.base64}}}});
      contents.push_back({{"role", m.role == "assistant" ? "model" : "user"}, {"parts", parts}});
    }
    json body = {{"contents", contents}};
    if (!request.system.empty()) body["system_instruction"] = {{"parts", {{{"text", request.system}}}}};
    HttpRequest req = base_request("POST", "/v1beta/models/" + gemini_model_id(request.model) + ":generateContent");
    req.body = dump(body);
    json j = send_json(req);
    ChatReply r;
    if (!j.contains("candidates") || !j["candidates"].is_array() || j["candidates"].empty()) {
      std::string why;
      if (j.contains("promptFeedback") && j["promptFeedback"].is_object() &&
          j["promptFeedback"].contains("blockReason") && j["promptFeedback"]["blockReason"].is_string())
        why = " (blocked: " + j["promptFeedback"]["blockReason"].get<std::string>() + ")";
      throw LLMServiceError("Gemini reply holds no answer" + why);
    }
    const json& cand = j["candidates"][0];
    bool any = false;
    if (cand.is_object() && cand.contains("content") && cand["content"].is_object() &&
        cand["content"].contains("parts") && cand["content"]["parts"].is_array())
      for (const json& part : cand["content"]["parts"]) {
        if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) continue;
        if (part.contains("thought") && part["thought"] == true) continue;
        r.text += part["text"].get<std::string>();
        any = true;
      }
    if (!any) {
      std::string why;
      if (cand.is_object() && cand.contains("finishReason") && cand["finishReason"].is_string())
        why = " (finish reason: " + cand["finishReason"].get<std::string>() + ")";
      throw LLMServiceError("Gemini reply holds no text" + why);
    }
    if (j.contains("usageMetadata"))
      read_usage(r, j["usageMetadata"], "promptTokenCount", "candidatesTokenCount", "totalTokenCount");
    return r;
  }

  std::vector<std::string> list_models() override {
    std::vector<std::string> names;
    std::string token;
    for (int page = 0; page < 50; ++page) {
      std::string path = "/v1beta/models?pageSize=1000";
      if (!token.empty()) path += "&pageToken=" + url_escape(token);
      json j = get_listing(base_request("GET", path));
      if (j.contains("models") && j["models"].is_array())
        for (const json& m : j["models"]) {
          if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) continue;
          if (m.contains("supportedGenerationMethods") && m["supportedGenerationMethods"].is_array()) {
            const json& methods = m["supportedGenerationMethods"];
            if (std::find(methods.begin(), methods.end(), json("generateContent")) == methods.end()) continue;
          }
          std::string name = m["name"].get<std::string>();
          names.push_back(name.rfind("models/", 0) == 0 ? name.substr(7) : name);
        }
      if (!j.contains("nextPageToken") || !j["nextPageToken"].is_string() ||
          j["nextPageToken"].get<std::string>().empty())
        break;
      token = j["nextPageToken"].get<std::string>();
    }
    return sorted(names);
  }

 private:
  static std::string url_escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }
  HttpRequest base_request(const char* method, const std::string& path) const {
    return request_to("Gemini", method, base_ + path, {"x-goog-api-key: " + key_});
  }
  std::string base_, key_;
};

// OLLAMA_HOST may be "host:port" without a scheme, as Ollama itself takes it.
std::string ollama_base() {
  std::string host = without_trailing_slash(env_or("OLLAMA_HOST", "http://127.0.0.1:11434"));
  if (host.find("://") == std::string::npos) host = "http://" + host;
  const std::string rest = host.substr(host.find("://") + 3);
  const bool loopback = rest.rfind("127.", 0) == 0 || rest.rfind("localhost", 0) == 0 || rest.rfind("[::1]", 0) == 0;
  if (host.rfind("http://", 0) == 0 && !loopback) {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      logging::getLogger("tessel.genai")
          .warning("OLLAMA_HOST points away from this machine over plain HTTP: prompts and models travel unencrypted.");
    });
  }
  return host;
}

class OllamaClient : public LLMClient {
 public:
  OllamaClient() : base_(ollama_base()) {}
  LLMProvider provider() const override { return LLMProvider::OLLAMA; }

  ChatReply complete(const ChatRequest& request) override {
    json messages = json::array();
    if (!request.system.empty()) messages.push_back({{"role", "system"}, {"content", request.system}});
    for (const ChatMessage& m : request.messages) {
      json msg = {{"role", m.role}, {"content", m.text}};
      if (!m.images.empty()) {
        msg["images"] = json::array();
        for (const ImagePart& img : m.images) msg["images"].push_back(img.base64);
      }
      messages.push_back(msg);
    }
    json body = {{"model", request.model}, {"messages", messages}, {"stream", false}};
    HttpRequest req = base_request("POST", "/api/chat");
    req.body = dump(body);
    json j = send_json(req);
    if (!j.contains("message") || !j["message"].is_object() || !j["message"].contains("content") ||
        !j["message"]["content"].is_string())
      throw LLMServiceError("Ollama reply holds no message text");
    ChatReply r;
    r.text = j["message"]["content"].get<std::string>();
    read_usage(r, j, "prompt_eval_count", "eval_count", nullptr);
    return r;
  }

  std::vector<std::string> list_models() override {
    json j = get_listing(base_request("GET", "/api/tags"));
    std::vector<std::string> names;
    if (j.contains("models") && j["models"].is_array())
      for (const json& m : j["models"]) {
        if (!m.is_object()) continue;
        const char* key = m.contains("name") ? "name" : "model";
        if (m.contains(key) && m[key].is_string()) names.push_back(m[key].get<std::string>());
      }
    return sorted(names);
  }

 private:
  HttpRequest base_request(const char* method, const std::string& path) const {
    return request_to("Ollama", method, base_ + path, {});
  }
  std::string base_;
};

}  // namespace

std::unique_ptr<LLMClient> make_client(LLMProvider provider) {
  switch (provider) {
    case LLMProvider::OPENAI:
      return std::make_unique<OpenAIClient>();
    case LLMProvider::GOOGLE:
      return std::make_unique<GeminiClient>();
    case LLMProvider::OLLAMA:
      return std::make_unique<OllamaClient>();
  }
  throw ValueError("Unknown LLM provider");
}

std::string default_model(LLMProvider provider) {
  switch (provider) {
    case LLMProvider::OPENAI:
      return "gpt-5";
    case LLMProvider::GOOGLE:
      return "gemini-2.5-flash";
    case LLMProvider::OLLAMA:
      return "llama3.1";
  }
  return "gpt-5";
}

LLMProvider parse_provider(const std::string& id) {
  const std::string l = lower(id);
  if (l == "gemini") return LLMProvider::GOOGLE;
  if (auto p = provider_from_value(l)) return *p;
  throw ValueError("Unsupported LLM provider: " + str_repr(id) + " (expected 'openai', 'google' or 'ollama')");
}

std::string base64_encode(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += table[n >> 18];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += table[n >> 18];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string image_mime_type(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                              ? ""
                              : lower(path.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "gif") return "image/gif";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  throw ValueError("Unsupported image file (expected PNG, JPEG, WebP, BMP, GIF or TIFF): " + str_repr(path));
}

ImagePart read_image(const std::string& path) {
  ImagePart part;
  part.mime_type = image_mime_type(path);
  core::check_path_text(path);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw OSError("Cannot read the image file " + str_repr(path));
  try {
    core::check_input_path(path);  // not a made-up file of /proc or /sys
  } catch (const OSError&) {
    throw OSError("Cannot read the image file " + str_repr(path));
  }
  if (static_cast<size_t>(st.st_size) > kMaxImageBytes)
    throw ValueError("The image file " + str_repr(path) + " is larger than 20 MiB");
  std::ifstream f(path, std::ios::binary);
  if (!f) throw OSError("Cannot read the image file " + str_repr(path));
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  part.base64 = base64_encode(bytes);
  return part;
}

}  // namespace tessel::genai
