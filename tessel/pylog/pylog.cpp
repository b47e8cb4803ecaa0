/*
 * Keeps a process-wide table of loggers and carries each message from a logger to its handlers.
 * getLogger creates a logger on the first request for its name and links it into the tree,
 * whatever order the names arrive in. log tests the level on the logger it is called on, builds
 * one record and climbs the parent links, and each handler it meets applies its own level, formats
 * the record and emits the line. getLogger, log and the changes to handler lists share one
 * recursive mutex.
 */
#include "tessel/pylog/pylog.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>

namespace tessel::logging {

namespace {
// Recursive because getLogger calls itself for the root while it holds the lock; a handler that
// logs from emit also re-enters on the same thread.
std::recursive_mutex& registry_mutex() {
  static std::recursive_mutex m;
  return m;
}
// The unique_ptr keeps a Logger at one address while the map grows, which the returned references
// and the raw parent_ pointers rely on. std::less<> lets find take a string_view.
std::map<std::string, std::unique_ptr<Logger>, std::less<>>& registry() {
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> r;
  return r;
}
bool g_last_resort = true;
}  // namespace

std::string level_name(int level) {
  switch (level) {
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    case NOTSET: return "NOTSET";
    default: return "Level " + std::to_string(level);
  }
}

namespace {
// One "%(key)<flags><width>.<precision><conv>" directive applied to its text.
std::string apply_spec(std::string text, bool left, size_t width, std::optional<size_t> precision, char conv) {
  if (conv == 's' && precision && text.size() > *precision) text.resize(*precision);
  if (text.size() < width) {
    std::string pad(width - text.size(), ' ');
    text = left ? text + pad : pad + text;
  }
  return text;
}
}  // namespace

// A directive is replaced only when its key is known and it ends in s, d or i. Otherwise just the
// '%' is copied and the scan goes on with the next character, so the rest comes out as written.
// Inserted values are not scanned again.
std::string Handler::format(const LogRecord& r) const {
  std::string out;
  const std::string& f = format_;
  for (size_t i = 0; i < f.size();) {
    if (f.compare(i, 2, "%%") == 0) {
      out += '%';
      i += 2;
      continue;
    }
    if (f.compare(i, 2, "%(") == 0) {
      size_t close = f.find(')', i);
      if (close != std::string::npos) {
        std::string key = f.substr(i + 2, close - i - 2);
        size_t j = close + 1;
        bool left = false;
        while (j < f.size() && std::strchr("-+ #0", f[j])) left |= f[j++] == '-';
        size_t width = 0;
        while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) width = width * 10 + (f[j++] - '0');
        std::optional<size_t> precision;
        if (j < f.size() && f[j] == '.') {
          size_t p = 0;
          for (++j; j < f.size() && std::isdigit(static_cast<unsigned char>(f[j])); ++j) p = p * 10 + (f[j] - '0');
          precision = p;
        }
        if (j < f.size() && std::strchr("sdi", f[j])) {
          const char* known = nullptr;
          std::string value;
          if (key == "levelname") value = r.levelname, known = "s";
          else if (key == "name") value = r.name, known = "s";
          else if (key == "message") value = r.message, known = "s";
          else if (key == "levelno") value = std::to_string(r.levelno), known = "d";
          if (known) {
            out += apply_spec(std::move(value), left, width, precision, f[j]);
            i = j + 1;
            continue;
          }
        }
      }
    }
    out += f[i++];
  }
  return out;
}

void Handler::handle(const LogRecord& r) {
  if (r.levelno < level) return;
  emit(format(r), r);
}

void StreamHandler::emit(const std::string& line, const LogRecord&) {
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

int Logger::getEffectiveLevel() const {
  for (const Logger* l = this; l; l = l->parent_)
    if (l->level != NOTSET) return l->level;
  return NOTSET;
}

// Only this logger's own disabled flag counts; a disabled parent does not silence its children.
bool Logger::isEnabledFor(int lv) const { return !disabled && lv >= getEffectiveLevel(); }

void Logger::addHandler(std::shared_ptr<Handler> h) {
  std::lock_guard<std::recursive_mutex> g(registry_mutex());
  if (std::find(handlers_.begin(), handlers_.end(), h) == handlers_.end()) handlers_.push_back(std::move(h));
}
void Logger::removeHandler(const std::shared_ptr<Handler>& h) {
  std::lock_guard<std::recursive_mutex> g(registry_mutex());
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), h), handlers_.end());
}

bool Logger::hasHandlers() const {
  for (const Logger* l = this; l; l = l->parent_) {
    if (!l->handlers_.empty()) return true;
    if (!l->propagate) break;
  }
  return false;
}

void Logger::log(int lv, std::string_view msg) {
  if (!isEnabledFor(lv)) return;
  LogRecord r{name_, lv, level_name(lv), std::string(msg)};
  // Held for the whole walk, so that another thread cannot change a handler list while it is
  // iterated.
  std::lock_guard<std::recursive_mutex> g(registry_mutex());
  bool found = false;
  for (Logger* l = this; l; l = l->parent_) {
    for (auto& h : l->handlers_) {
      // Set before the handler's level is tested, so a handler that drops the record still holds
      // back the last-resort output.
      found = true;
      h->handle(r);
    }
    if (!l->propagate) break;
  }
  if (!found && g_last_resort && lv >= WARNING) {
    std::fwrite(r.message.data(), 1, r.message.size(), stderr);
    std::fputc('\n', stderr);
  }
}

Logger& getLogger(std::string_view name) {
  std::lock_guard<std::recursive_mutex> g(registry_mutex());
  auto& reg = registry();
  if (name.empty() || name == "root") {
    auto it = reg.find("");
    if (it == reg.end()) {
      auto root = std::unique_ptr<Logger>(new Logger());
      root->name_ = "root";
      root->level = WARNING;
      it = reg.emplace("", std::move(root)).first;
    }
    return *it->second;
  }
  auto it = reg.find(name);
  if (it != reg.end()) return *it->second;
  // The root must exist first, as it is the parent when no dotted ancestor is found.
  Logger& root = getLogger("");
  auto lg = std::unique_ptr<Logger>(new Logger());
  lg->name_ = std::string(name);
  Logger* raw = lg.get();
  reg.emplace(std::string(name), std::move(lg));
  // Parent: nearest existing dotted ancestor, else root.
  std::string_view n = name;
  raw->parent_ = &root;
  // Drops one dotted part per turn: "h1.b.c" tries "h1.b", then "h1".
  while (true) {
    size_t dot = n.rfind('.');
    if (dot == std::string_view::npos) break;
    n = n.substr(0, dot);
    auto p = reg.find(n);
    if (p != reg.end()) {
      raw->parent_ = p->second.get();
      break;
    }
  }
  // Existing descendants whose parent skipped this level now hang under it.
  std::string prefix = std::string(name) + ".";
  for (auto& [k, l] : reg) {
    if (l.get() == raw || k.compare(0, prefix.size(), prefix) != 0) continue;
    Logger* p = l->parent_;
    // Both parents are ancestors of l, so the longer name is the nearer one. Creating "h1.b" takes
    // "h1.b.c" from "h1", but creating "h1" later leaves it under "h1.b". The root is tested by
    // address because the length of its name says nothing about its place.
    if (p == &root || (p && p->name_.size() < raw->name_.size())) l->parent_ = raw;
  }
  return *raw;
}

void set_last_resort_enabled(bool on) { g_last_resort = on; }

}  // namespace tessel::logging
