// Highlight tags, the colouring and validation pass, the offset conversion and the caret and
// syntax fields of the status bar.
#include <algorithm>
#include <map>

#include "tessel/diagnostic_hints/diagnostic_hints.h"
#include "tessel/tessel_core/opl_parser.h"
#include "tessel/tessel_workbench/tessel_workbench.h"
#include "tessel/tessel_workbench/text_regex.h"

namespace tessel::workbench {

namespace {

constexpr size_t kIndicesPerTagAdd = 2000;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// First line of a message, split as Python's splitlines() splits.
std::string first_line(const std::string& m) {
  for (size_t i = 0; i < m.size(); ++i) {
    const auto c = static_cast<unsigned char>(m[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return m.substr(0, i);
    if (c == 0xC2 && i + 1 < m.size() && static_cast<unsigned char>(m[i + 1]) == 0x85) return m.substr(0, i);
    if (c == 0xE2 && i + 2 < m.size() && static_cast<unsigned char>(m[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(m[i + 2]) == 0xA8 || static_cast<unsigned char>(m[i + 2]) == 0xA9)) {
      return m.substr(0, i);
    }
  }
  return m;
}

// Code point offsets of the lexer -> Tk character offsets (characters beyond the BMP count two).
class CodePointMap {
 public:
  explicit CodePointMap(std::string_view code) {
    int64_t cp = 0;
    for (size_t i = 0; i < code.size(); ++i) {
      const auto c = static_cast<unsigned char>(code[i]);
      if (is_continuation(c)) continue;
      if (c >= 0xF0) astral_.push_back(cp);
      ++cp;
    }
  }
  int64_t operator()(int64_t cp) const {
    if (astral_.empty()) return cp;
    return cp + (std::lower_bound(astral_.begin(), astral_.end(), cp) - astral_.begin());
  }

 private:
  std::vector<int64_t> astral_;
};

// Ranges gathered per tag, in the order of each tag's first use, then added in slices.
class TagRanges {
 public:
  void add(const std::string& tag, std::string a, std::string b) {
    auto it = index_.find(tag);
    if (it == index_.end()) {
      it = index_.emplace(tag, lists_.size()).first;
      lists_.push_back({tag, {}});
    }
    auto& v = lists_[it->second].second;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
  }
  void apply(tk::Interp& tk, const std::string& widget) const {
    for (const auto& [tag, indices] : lists_) {
      for (size_t i = 0; i < indices.size(); i += kIndicesPerTagAdd) {
        std::vector<std::string> w = {widget, "tag", "add", tag};
        const size_t end = std::min(indices.size(), i + kIndicesPerTagAdd);
        w.insert(w.end(), indices.begin() + static_cast<long>(i), indices.begin() + static_cast<long>(end));
        tk.call(w);
      }
    }
  }

 private:
  std::map<std::string, size_t> index_;
  std::vector<std::pair<std::string, std::vector<std::string>>> lists_;
};

struct SyntaxFault {
  int line = 1;
  std::string text;
};

SyntaxFault fault_of(const std::exception& e) {
  SyntaxFault f;
  std::string message = e.what();
  if (const auto* se = dynamic_cast<const SemanticError*>(&e)) {
    if (se->lineno().is_int() && !se->lineno().is_bool()) f.line = static_cast<int>(se->lineno().as_int());
    message = se->str();
  }
  f.text = first_line(message);
  if (f.text.empty()) f.text = "Unknown syntax error";
  return f;
}

}  // namespace

FastIndex::FastIndex(std::string_view code) {
  line_starts_.push_back(0);
  int64_t u = 0;
  for (char ch : code) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_continuation(c)) continue;
    u += c >= 0xF0 ? 2 : 1;
    if (c == '\n') line_starts_.push_back(u);
  }
  length_ = u;
}

std::string FastIndex::operator()(int64_t pos) const {
  pos = std::clamp<int64_t>(pos, 0, length_);
  const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), pos);
  const auto i = (it - line_starts_.begin()) - 1;
  return std::to_string(i + 1) + "." + std::to_string(pos - line_starts_[static_cast<size_t>(i)]);
}

int64_t FastIndex::offset(const std::string& index) const {
  const auto dot = index.find('.');
  const int64_t line = std::stoll(index.substr(0, dot));
  const int64_t col = dot == std::string::npos ? 0 : std::stoll(index.substr(dot + 1));
  if (line < 1) return 0;
  if (static_cast<size_t>(line) > line_starts_.size()) return length_;
  return std::min(length_, line_starts_[static_cast<size_t>(line - 1)] + col);
}

std::optional<std::string> _strip_hint(const std::optional<std::string>& message) {
  if (!message || message->empty()) return message;
  const std::string& m = *message;
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = m.size();
  while (b < e && ws(m[b])) ++b;
  while (e > b && ws(m[e - 1])) --e;
  std::string s = m.substr(b, e - b);
  size_t cut = s.find(" Hint:");
  if (cut == std::string::npos) cut = s.find("\nHint:");
  if (cut == std::string::npos) return s;
  s.resize(cut);
  while (!s.empty() && ws(s.back())) s.pop_back();
  return s;
}

void DEVOZO::_setup_tag_configs() {
  for (const auto& [tag, colour] : TOKEN_COLORS) {
    tk()(model_text, "tag", "configure", tag, "-foreground", colour);
    tk()(data_text, "tag", "configure", tag, "-foreground", colour);
  }
  for (const std::string& w : {model_text, data_text}) {
    tk()(w, "tag", "configure", "ERROR", "-background", "#e06c75", "-foreground", "black");
  }
  tk()(model_text, "tag", "configure", "COMMENT", "-font",
       tk_->merge_list({editor_font_family, std::to_string(current_font_size), "italic"}));
}

void DEVOZO::highlight(const std::string& text_widget, bool is_data, bool validate) {
  if (!is_data && !validate) return;
  auto& t = tk();
  for (const auto& entry : TOKEN_COLORS) t(text_widget, "tag", "remove", entry.first, "1.0", "end");
  t(text_widget, "tag", "remove", "ERROR", "1.0", "end");
  const std::string code = t(text_widget, "get", "1.0", "end");
  const FastIndex fast_index(code);
  _last_syntax_error_by_widget[text_widget] = std::nullopt;
  _last_syntax_error = std::nullopt;

  auto report = [&](const char* kind, const std::exception& e) {
    const SyntaxFault f = fault_of(e);
    const std::string line = std::to_string(f.line);
    t(text_widget, "tag", "add", "ERROR", line + ".0", line + ".end");
    const std::string msg = std::string(kind) + " Error on line " + line + ": " + f.text;
    _last_syntax_error_by_widget[text_widget] = msg;
    _last_syntax_error = msg;
  };

  TagRanges ranges;
  if (!is_data) {
    std::vector<core::Token> tokens;
    bool lexed = false;
    try {
      tokens = core::OPLLexer().tokenize(code);
      lexed = true;
    } catch (const std::exception& e) {
      tokens.clear();
      report("Lexer", e);
    }
    if (lexed) {
      try {
        core::OPLParser().parse(tokens);
      } catch (const std::exception& e) {
        report("Parser", e);
      }
    }
    const CodePointMap units(code);
    std::map<std::string, bool> coloured;
    for (const auto& [tag, colour] : TOKEN_COLORS) coloured[tag] = true;
    for (const auto& tok : tokens) {
      if (!coloured.count(tok.type)) continue;
      // The token's whole source text is coloured (a string literal with its quotes).
      ranges.add(tok.type, fast_index(units(tok.index)), fast_index(units(tok.index + tok.length)));
    }
    ranges.apply(t, text_widget);
    return;
  }

  if (validate) {
    core::OPLDataLexer lexer;
    std::vector<core::Token> tokens;
    bool lexed = false;
    try {
      tokens = lexer.tokenize(code);
      lexed = true;
    } catch (const std::exception& e) {
      report("Lexer", e);
    }
    if (lexed) {
      try {
        core::OPLDataParser().parse(tokens, &lexer);
      } catch (const std::exception& e) {
        report("Parser", e);
      }
    }
  }
  static const std::vector<std::pair<std::string, std::string>> keywords = {
      {"param", "PARAM"}, {"set", "SET"}, {"true", "BOOLEAN"}, {"false", "BOOLEAN"}};
  for (const auto& [word, tag] : keywords) {
    const Regex re("\\b" + word + "\\b", false);
    Utf16Cursor cur(code);
    for (const auto& [s, e] : re.finditer(code)) ranges.add(tag, fast_index(cur.at(s)), fast_index(cur.at(e)));
  }
  static const Regex number("\\d+(\\.\\d+)?", false);
  Utf16Cursor cur(code);
  for (const auto& [s, e] : number.finditer(code)) ranges.add("NUMBER", fast_index(cur.at(s)), fast_index(cur.at(e)));
  ranges.apply(t, text_widget);
}

void DEVOZO::_update_caret_position(const std::string& text_widget) {
  if (text_widget.empty() || !tk_->exists(text_widget)) {
    set_var(status_syntax_var, "Syntax OK");
    set_var(status_caret_var, "Ln 1, Col 0");
    return;
  }
  try {
    const std::string insert = tk()(text_widget, "index", "insert");
    long caret_line = 1, caret_col = 0;
    if (const auto dot = insert.find('.'); dot != std::string::npos) {
      size_t used = 0;
      caret_line = std::stol(insert.substr(0, dot), &used);
      if (used != dot) throw ValueError("invalid literal for int() with base 10: " + str_repr(insert.substr(0, dot)));
      caret_col = std::stol(insert.substr(dot + 1));
    }
    std::vector<long> error_lines;
    const std::vector<std::string> ranges = tk_->split_list(tk()(text_widget, "tag", "ranges", "ERROR"));
    for (size_t i = 0; i + 1 < ranges.size(); i += 2) {
      const long a = std::stol(ranges[i].substr(0, ranges[i].find('.')));
      const long b = std::stol(ranges[i + 1].substr(0, ranges[i + 1].find('.')));
      for (long l = a; l <= b; ++l) error_lines.push_back(l);
    }
    std::optional<std::string> last_error;
    if (auto it = _last_syntax_error_by_widget.find(text_widget); it != _last_syntax_error_by_widget.end()) {
      last_error = it->second;
    }
    std::optional<std::string> error_msg;
    if (!error_lines.empty()) {
      const bool on_error = std::find(error_lines.begin(), error_lines.end(), caret_line) != error_lines.end();
      const long ref = on_error ? caret_line : error_lines.front();
      if (last_error && !last_error->empty() && last_error->find("line " + std::to_string(ref)) != std::string::npos) {
        error_msg = _strip_hint(last_error);
      } else {
        error_msg = "Syntax Error on line " + std::to_string(ref);
      }
    }
    set_var(status_caret_var, "Ln " + std::to_string(caret_line) + ", Col " + std::to_string(caret_col));
    _refresh_status_context();
    set_var(status_syntax_var, error_msg && !error_msg->empty() ? *error_msg : "Syntax OK");
  } catch (const tk::TclError&) {
    set_var(status_syntax_var, "Syntax OK");
    set_var(status_caret_var, "Ln 1, Col 0");
  } catch (const std::exception& e) {
    set_var(status_syntax_var, "Status error");
    set_var(status_caret_var, "Ln ?, Col ?");
    status_var.set(std::string("Error updating status: ") + e.what());
  }
}

}  // namespace tessel::workbench
