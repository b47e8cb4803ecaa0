// The code lines of a script being generated.
#ifndef TESSEL_SCIPY_BACKEND_CORE_SCRIPT_LINES_H
#define TESSEL_SCIPY_BACKEND_CORE_SCRIPT_LINES_H

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// Lines kept as views into blocks of text: a compile may add a comment line per auxiliary column,
// a million of them, and a string apiece would take a heap block each. A line equal to the one
// before it shares its text.
class ScriptLines {
 public:
  ScriptLines() = default;
  ScriptLines(const ScriptLines& other) { *this = other; }
  ScriptLines& operator=(const ScriptLines& other) {
    if (this == &other) return *this;
    clear();
    reserve(other.size());
    for (std::string_view l : other.lines_) push_back(l);
    return *this;
  }
  ScriptLines(ScriptLines&&) noexcept = default;
  ScriptLines& operator=(ScriptLines&&) noexcept = default;

  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  std::string_view operator[](size_t i) const { return lines_[i]; }
  std::string_view back() const { return lines_.back(); }
  std::vector<std::string_view>::const_iterator begin() const { return lines_.begin(); }
  std::vector<std::string_view>::const_iterator end() const { return lines_.end(); }
  size_t capacity() const { return lines_.capacity(); }
  void reserve(size_t n) { lines_.reserve(n); }

  void push_back(std::string_view line) {
    if (!lines_.empty() && lines_.back() == line) {
      lines_.push_back(lines_.back());
      return;
    }
    if (line.size() > left_) {
      block_ = std::min(std::max(block_ * 2, kFirstBlock), kLastBlock);
      const size_t size = std::max(block_, line.size());
      blocks_.emplace_back(new char[size]);  // not zero-filled: every byte is written before it is read
      free_ = blocks_.back().get();
      left_ = size;
    }
    if (!line.empty()) std::memcpy(free_, line.data(), line.size());
    lines_.emplace_back(free_, line.size());
    free_ += line.size();
    left_ -= line.size();
  }
  void push_back(const char* line) { push_back(std::string_view(line)); }
  // A long line keeps its own buffer rather than being copied (a data line may be megabytes).
  void push_back(std::string&& line) {
    if (line.size() < kOwnedLine) {
      push_back(std::string_view(line));
      return;
    }
    owned_.push_back(std::make_unique<std::string>(std::move(line)));
    lines_.emplace_back(*owned_.back());
  }
  void emplace_back() { lines_.emplace_back(); }
  void clear() {
    lines_.clear();
    blocks_.clear();
    owned_.clear();
    free_ = nullptr;
    left_ = block_ = 0;
  }
  // The lines as strings.
  std::vector<std::string> texts() const { return {lines_.begin(), lines_.end()}; }

 private:
  static constexpr size_t kFirstBlock = size_t{1} << 12;
  static constexpr size_t kLastBlock = size_t{1} << 20;
  static constexpr size_t kOwnedLine = size_t{1} << 10;
  std::vector<std::string_view> lines_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<std::string>> owned_;
  char* free_ = nullptr;
  size_t left_ = 0;
  size_t block_ = 0;
};

}  // namespace tessel

#endif
