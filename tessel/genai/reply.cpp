// Reading a language model's reply: fenced blocks, JSON objects (bare or fenced), and the model,
// data and feedback they hold. Apart from the engine so that it can be fuzzed on its own.
#include <cctype>
#include <nlohmann/json.hpp>

#include "tessel/genai/engine.h"

namespace tessel::genai {

namespace {

using nlohmann::json;

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

struct Block {
  std::string lang;
  std::string body;
};

std::vector<Block> fenced_blocks(std::string_view text) {
  std::vector<Block> blocks;
  std::optional<Block> open;
  std::string fence;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t indent = line.find_first_not_of(' ');
    std::string_view body = indent == std::string_view::npos ? std::string_view() : line.substr(indent);
    if (!open) {
      if (indent != std::string_view::npos && indent < 4 && (body.rfind("```", 0) == 0 || body.rfind("~~~", 0) == 0)) {
        const char c = body[0];
        size_t n = 0;
        while (n < body.size() && body[n] == c) ++n;
        fence = std::string(n, c);
        open = Block{trim(body.substr(n)), ""};
      }
    } else if (trim(body).rfind(fence, 0) == 0 && trim(body).find_first_not_of(fence[0]) == std::string::npos) {
      blocks.push_back(std::move(*open));
      open.reset();
    } else {
      open->body.append(line);
      open->body += '\n';
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  if (open) blocks.push_back(std::move(*open));  // a reply cut short still offers what it has
  return blocks;
}

// Replies often put raw line breaks inside JSON strings; escape them before parsing.
std::string escape_raw_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\n') {
        out += "\\n";
        continue;
      } else if (c == '\r') {
        out += "\\r";
        continue;
      } else if (c == '\t') {
        out += "\\t";
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    }
    out += c;
  }
  return out;
}

std::optional<json> json_object(std::string_view text) {
  const std::string t = trim(text);
  // Deep nesting would overflow the stack in the copies and dumps below; no model nests so.
  if (t.empty() || t.front() != '{' || tessel::json::nests_deeper(t)) return std::nullopt;
  json j = json::parse(t, nullptr, false);
  if (j.is_discarded()) j = json::parse(escape_raw_controls(t), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The JSON objects a reply may hold: fenced, bare, or between its first '{' and last '}'.
std::vector<json> json_objects(std::string_view reply, const std::vector<Block>& blocks) {
  std::vector<json> out;
  for (const Block& b : blocks)
    if (auto j = json_object(b.body)) out.push_back(*j);
  if (auto j = json_object(reply)) out.push_back(*j);
  const size_t a = reply.find('{'), z = reply.rfind('}');
  if (a != std::string_view::npos && z != std::string_view::npos && z > a)
    if (auto j = json_object(reply.substr(a, z - a + 1))) out.push_back(*j);
  return out;
}

std::string text_of(const json& j) {
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string as_file_text(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace

std::optional<Extracted> extract_model_and_data(std::string_view reply) {
  const std::vector<Block> blocks = fenced_blocks(reply);
  for (const json& j : json_objects(reply, blocks))
    // A blank model is no model, as a blank code block is none.
    if (j.contains("model") && j["model"].is_string() && !trim(j["model"].get<std::string>()).empty())
      return Extracted{as_file_text(j["model"].get<std::string>()),
                       j.contains("data") ? as_file_text(text_of(j["data"])) : ""};
  std::vector<const Block*> code;
  for (const Block& b : blocks)
    if (!json_object(b.body)) code.push_back(&b);
  if (code.empty() || trim(code[0]->body).empty()) return std::nullopt;
  return Extracted{code[0]->body, code.size() > 1 ? code[1]->body : ""};
}

Value parse_feedback_reply(std::string_view reply) {
  Value result = Value::dict();
  for (const json& j : json_objects(reply, fenced_blocks(reply))) {
    if (!j.contains("feedback") && !j.contains("revised_model") && !j.contains("revised_data") &&
        !j.contains("summary"))
      continue;
    result.set(Value("feedback"), Value(j.contains("feedback") ? text_of(j["feedback"]) : ""));
    result.set(Value("revised_model"), Value(j.contains("revised_model") ? text_of(j["revised_model"]) : ""));
    result.set(Value("revised_data"), Value(j.contains("revised_data") ? text_of(j["revised_data"]) : ""));
    if (j.contains("summary")) result.set(Value("summary"), Value(text_of(j["summary"])));
    return result;
  }
  result.set(Value("feedback"), Value(std::string(reply)));
  result.set(Value("revised_model"), Value(""));
  result.set(Value("revised_data"), Value(""));
  return result;
}

}  // namespace tessel::genai
