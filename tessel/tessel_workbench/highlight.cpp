// Highlight tags, the colouring and validation pass (on the event loop, or for a scheduled pass
// on a worker), the tagging of what is in view, the offset conversion and the caret and syntax
// fields of the status bar.
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <thread>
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

struct View {
  int64_t line_lo = 1, line_hi = 0, col_lo = 0, col_hi = -1;
  bool covers(const View& v) const {
    return line_lo <= v.line_lo && v.line_hi <= line_hi && col_lo <= v.col_lo && v.col_hi <= col_hi;
  }
};

int64_t line_of(const std::string& index) { return std::stoll(index.substr(0, index.find('.'))); }
int64_t col_of(const std::string& index) {
  const auto dot = index.find('.');
  return dot == std::string::npos ? 0 : std::stoll(index.substr(dot + 1));
}

// The lines and columns in view: the lines from the top to the bottom of the window, the
// columns from the leftmost to the rightmost character shown on any of them (a line that ends
// left of the view shows none).
View view_shown(tk::Interp& t, const std::string& w) {
  const int height = std::max(1, std::stoi(t("winfo", "height", w)));
  const int width = std::max(1, std::stoi(t("winfo", "width", w)));
  int step = 1;
  try {
    step = std::max(1, std::stoi(t("font", "metrics", t(w, "cget", "-font"), "-linespace")));
  } catch (const std::exception&) {
  }
  View v;
  v.line_lo = line_of(t(w, "index", "@0,0"));
  v.line_hi = line_of(t(w, "index", "@0," + std::to_string(height)));
  v.col_lo = std::numeric_limits<int64_t>::max();
  v.col_hi = 0;
  for (int y = 0; y <= height; y += step) {
    const std::string at = "," + std::to_string(y);
    const std::string left = t(w, "index", "@0" + at), right = t(w, "index", "@" + std::to_string(width) + at);
    if (left == right) continue;
    v.col_lo = std::min(v.col_lo, col_of(left));
    v.col_hi = std::max(v.col_hi, col_of(right));
  }
  if (v.col_lo > v.col_hi) v.col_lo = v.col_hi = 0;
  return v;
}

// The view with a margin of one more screen (at least 40 lines and 200 columns) each way, so
// that small scrolls find their tags in place.
View with_margin(const View& v) {
  const int64_t lines = std::max<int64_t>(40, v.line_hi - v.line_lo + 1);
  const int64_t cols = std::max<int64_t>(200, v.col_hi - v.col_lo + 1);
  return {v.line_lo - lines, v.line_hi + lines, std::max<int64_t>(0, v.col_lo - cols), v.col_hi + cols};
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

int64_t FastIndex::line_start(int64_t line) const {
  if (line < 1) return 0;
  if (static_cast<size_t>(line) > line_starts_.size()) return length_;
  return line_starts_[static_cast<size_t>(line - 1)];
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

struct DEVOZO::HighlightState {
  struct Range {
    int64_t start, end;  // Tk character offsets into code
    uint32_t tag;
  };
  std::string code;
  bool is_data = false;
  bool validated = false;  // error holds the lexer's and parser's verdict
  std::optional<std::pair<std::string, SyntaxFault>> error;  // "Lexer" or "Parser", the fault
  FastIndex index{std::string_view()};
  std::vector<std::string> tags;  // by first use
  std::vector<Range> ranges;      // by start
  std::vector<int64_t> max_end;   // the largest end of the ranges up to each one
  View tagged;                    // the lines and columns whose ranges carry their tags
  bool stale = false;             // the text changed after this pass
  bool view_check_pending = false;

  uint32_t tag_id(const std::string& tag) {
    for (uint32_t i = 0; i < tags.size(); ++i)
      if (tags[i] == tag) return i;
    tags.push_back(tag);
    return static_cast<uint32_t>(tags.size() - 1);
  }
  void finish_ranges() {
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    max_end.resize(ranges.size());
    int64_t m = std::numeric_limits<int64_t>::min();
    for (size_t i = 0; i < ranges.size(); ++i) max_end[i] = m = std::max(m, ranges[i].end);
  }

  // Adds the tags of the ranges that meet view v, each range whole, per tag in the order of
  // first use, at most 2000 indices per call.
  void apply(tk::Interp& t, const std::string& widget, const View& v) {
    std::vector<std::vector<std::string>> by_tag(tags.size());
    size_t next = 0;
    const int64_t last_line = std::min(v.line_hi, index.lines());
    for (int64_t line = std::max<int64_t>(1, v.line_lo); line <= last_line; ++line) {
      const int64_t begin = index.line_start(line), end_of_line = index.line_start(line + 1);
      const int64_t a = begin + v.col_lo, b = std::min(end_of_line, begin + v.col_hi + 1);
      if (a >= b) continue;
      size_t i = static_cast<size_t>(std::upper_bound(max_end.begin(), max_end.end(), a) - max_end.begin());
      for (i = std::max(i, next); i < ranges.size() && ranges[i].start < b; ++i) {
        const Range& r = ranges[i];
        if (r.end <= a || r.end <= r.start) continue;
        auto& list = by_tag[r.tag];
        list.push_back(index(r.start));
        list.push_back(index(r.end));
        next = i + 1;
      }
    }
    for (size_t tag = 0; tag < tags.size(); ++tag) {
      const auto& indices = by_tag[tag];
      for (size_t i = 0; i < indices.size(); i += kIndicesPerTagAdd) {
        std::vector<std::string> w = {widget, "tag", "add", tags[tag]};
        const size_t e = std::min(indices.size(), i + kIndicesPerTagAdd);
        w.insert(w.end(), indices.begin() + static_cast<long>(i), indices.begin() + static_cast<long>(e));
        t.call(w);
      }
    }
    tagged = v;
  }
};

namespace {

// The token colours of a model text and, when the lexer fails, its fault; the parser's verdict.
void analyse_model(DEVOZO::HighlightState& st) {
  std::vector<core::Token> tokens;
  bool lexed = false;
  try {
    tokens = core::OPLLexer().tokenize(st.code);
    lexed = true;
  } catch (const std::exception& e) {
    tokens.clear();
    st.error = std::make_pair(std::string("Lexer"), fault_of(e));
  }
  if (lexed) {
    try {
      core::OPLParser().parse(tokens);
    } catch (const std::exception& e) {
      st.error = std::make_pair(std::string("Parser"), fault_of(e));
    }
  }
  st.validated = true;
  const CodePointMap units(st.code);
  std::map<std::string, uint32_t> coloured;  // tag id by token type, once the type is met
  for (const auto& entry : TOKEN_COLORS) coloured.emplace(entry.first, std::numeric_limits<uint32_t>::max());
  for (const auto& tok : tokens) {
    auto it = coloured.find(tok.type);
    if (it == coloured.end()) continue;
    if (it->second == std::numeric_limits<uint32_t>::max()) it->second = st.tag_id(tok.type);
    // The token's whole source text is coloured (a string literal with its quotes).
    st.ranges.push_back({units(tok.index), units(tok.index + tok.length), it->second});
  }
  st.finish_ranges();
}

// The keyword and number colours of a data text: the words param, set, true and false between
// word boundaries, and every run of digits with an optional fraction. One scan finds both, as
// their matches cannot overlap; the tags come in the order PARAM, SET, BOOLEAN, NUMBER.
void match_data(DEVOZO::HighlightState& st) {
  static const Regex pattern("\\b(?:(param)|(set)|(true|false))\\b|(\\d+(?:\\.\\d+)?)", false);
  for (const char* tag : {"PARAM", "SET", "BOOLEAN", "NUMBER"}) st.tag_id(tag);
  const Utf16Offsets units(st.code);
  const std::vector<ByteSpan> spans = pattern.finditer_groups(st.code);
  const size_t stride = pattern.groups() + 1;
  st.ranges.reserve(spans.size() / stride);
  for (size_t i = 0; i < spans.size(); i += stride) {
    uint32_t tag = 3;
    for (uint32_t g = 1; g <= 3; ++g)
      if (spans[i + g].first != std::string::npos) tag = g - 1;
    st.ranges.push_back({units(spans[i].first), units(spans[i].second), tag});
  }
  st.finish_ranges();
}

void validate_data(DEVOZO::HighlightState& st) {
  core::OPLDataLexer lexer;
  std::vector<core::Token> tokens;
  bool lexed = false;
  try {
    tokens = lexer.tokenize(st.code);
    lexed = true;
  } catch (const std::exception& e) {
    st.error = std::make_pair(std::string("Lexer"), fault_of(e));
  }
  if (lexed) {
    try {
      core::OPLDataParser().parse(tokens, &lexer);
    } catch (const std::exception& e) {
      st.error = std::make_pair(std::string("Parser"), fault_of(e));
    }
  }
  st.validated = true;
}

// The findings of one pass over st.code.
void analyse(DEVOZO::HighlightState& st, bool validate) {
  st.index = FastIndex(st.code);
  if (!st.is_data) return analyse_model(st);
  match_data(st);
  if (validate) validate_data(st);
}

}  // namespace

struct DEVOZO::HighlightWorkers {
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  void start(std::function<void()> fn) {
    std::erase_if(workers, [](Worker& w) {
      if (!*w.done) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([fn = std::move(fn), done] {
                         fn();
                         *done = true;
                       }),
                       done});
  }
  ~HighlightWorkers() {
    for (auto& w : workers) w.thread.join();
  }
};

void DEVOZO::highlight(const std::string& text_widget, bool is_data, bool validate) {
  if (!is_data && !validate) return;
  auto& t = tk();
  std::string code = t(text_widget, "get", "1.0", "end");
  const View shown = view_shown(t, text_widget);  // before the tags change the layout
  // The same text as the last pass (a tab switch, a second call on open): its findings serve.
  auto& st = _highlight_states[text_widget];
  bool analysed = false;
  if (!st || st->code != code || st->is_data != is_data) {
    st = std::make_shared<HighlightState>();
    st->code = std::move(code);
    st->is_data = is_data;
    analysed = true;
    analyse(*st, validate);
  }
  if (validate && !st->validated) {
    analysed = true;
    validate_data(*st);
  }
  if (analysed) ++_highlight_analyses;
  st->stale = false;

  for (const auto& entry : TOKEN_COLORS) t(text_widget, "tag", "remove", entry.first, "1.0", "end");
  t(text_widget, "tag", "remove", "ERROR", "1.0", "end");
  _last_syntax_error_by_widget[text_widget] = std::nullopt;
  _last_syntax_error = std::nullopt;
  if (validate && st->error) {
    const auto& [kind, f] = *st->error;
    const std::string line = std::to_string(f.line);
    t(text_widget, "tag", "add", "ERROR", line + ".0", line + ".end");
    const std::string msg = kind + " Error on line " + line + ": " + f.text;
    _last_syntax_error_by_widget[text_widget] = msg;
    _last_syntax_error = msg;
  }
  st->apply(t, text_widget, with_margin(shown));
  // The syntax and caret fields follow the marks just set, whatever path changed the text.
  if (_get_active_editor() == text_widget) _update_caret_position(text_widget);
}

void DEVOZO::_watch_editor_view(const std::string& text_widget) {
  const std::string check = tk_->create_command([this, text_widget](const tk::Args&) {
    _on_editor_view_changed(text_widget);
    return std::string();
  }, "view");
  // Tk reports every change of the view to the scroll commands: the horizontal one is ours, the
  // vertical one belongs to the scrollbar, which we only watch.
  tk()(text_widget, "configure", "-xscrollcommand", check);
  if (auto it = vbar.find(text_widget); it != vbar.end() && tk_->exists(it->second)) {
    tk()("trace", "add", "execution", it->second, "enter", check);
  }
}

void DEVOZO::_on_editor_view_changed(const std::string& text_widget) {
  auto it = _highlight_states.find(text_widget);
  if (it == _highlight_states.end() || it->second->view_check_pending) return;
  it->second->view_check_pending = true;
  tk_->after_idle([this, text_widget] {
    auto it = _highlight_states.find(text_widget);
    if (it == _highlight_states.end()) return;
    HighlightState& st = *it->second;
    st.view_check_pending = false;
    // An edited text waits for its pass: the offsets found before the edit no longer hold.
    if (st.stale || _shutting_down || !tk_->exists(text_widget)) return;
    auto& t = tk();
    const View shown = view_shown(t, text_widget);
    if (st.tagged.covers(shown)) return;
    for (const auto& entry : TOKEN_COLORS) t(text_widget, "tag", "remove", entry.first, "1.0", "end");
    st.apply(t, text_widget, with_margin(shown));
  });
}

void DEVOZO::_mark_highlight_stale(const std::string& text_widget) {
  ++_highlight_edits[text_widget];
  if (auto it = _highlight_states.find(text_widget); it != _highlight_states.end()) it->second->stale = true;
}

void DEVOZO::_run_scheduled_highlight(const std::string& text_widget, bool is_data, bool validate) {
  if (_shutting_down) return;
  if (!tk_->exists(text_widget)) return;
  std::string code = tk()(text_widget, "get", "1.0", "end");
  const auto it = _highlight_states.find(text_widget);
  const bool known = it != _highlight_states.end() && it->second->code == code && it->second->is_data == is_data &&
                     (it->second->validated || !validate);
  if ((!is_data && !validate) || known) {
    highlight(text_widget, is_data, validate);
    return;
  }
  // Lexing, parsing and matching a large text take longer than a keystroke may wait: they run on
  // a worker over a copy of the text, and the event loop only tags what the worker found.
  auto fresh = std::make_shared<HighlightState>();
  fresh->code = std::move(code);
  fresh->is_data = is_data;
  const uint64_t edits = _highlight_edits[text_widget];
  if (!_highlight_workers) _highlight_workers = std::make_shared<HighlightWorkers>();
  _highlight_workers->start([fresh, validate, edits, text_widget, is_data, this,
                             poster = tk_->poster()] {
    try {
      analyse(*fresh, validate);
    } catch (const std::exception&) {
      return;  // the next pass on the event loop meets the fault itself
    }
    poster.post([fresh, validate, edits, text_widget, is_data, this] {
      if (_shutting_down || !tk_->exists(text_widget)) return;
      if (_highlight_edits[text_widget] != edits) return;  // the pass of the later edit follows
      ++_highlight_analyses;
      _highlight_states[text_widget] = fresh;
      highlight(text_widget, is_data, validate);
    });
  });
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
