// Named loggers with Python's logging rules: a dotted hierarchy, propagation,
// the root at WARNING, handlers with a level and a format.
#ifndef TESSEL_PYLOG_PYLOG_H
#define TESSEL_PYLOG_PYLOG_H

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessel::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
// "DEBUG" ... "CRITICAL", "NOTSET", or "Level <n>" for other numbers, as Python names them.
std::string level_name(int level);

struct LogRecord {
  std::string name;
  int levelno;
  std::string levelname;
  std::string message;
};

inline constexpr const char* kDefaultFormat = "[%(levelname)s] %(name)s: %(message)s";

class Handler {
 public:
  explicit Handler(std::string format = kDefaultFormat) : format_(std::move(format)) {}
  virtual ~Handler() = default;
  int level = NOTSET;
  void handle(const LogRecord& r);
  // %(levelname)s %(name)s %(message)s %(levelno)d, with Python's flags, width and precision;
  // other keys are left as written.
  std::string format(const LogRecord& r) const;
  void set_format(std::string f) { format_ = std::move(f); }

 protected:
  virtual void emit(const std::string& line, const LogRecord& r) = 0;

 private:
  std::string format_;
};

// Writes each line and "\n" to a stdio stream (stderr by default, as Python's StreamHandler).
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream = stderr, std::string format = kDefaultFormat)
      : Handler(std::move(format)), stream_(stream) {}

 protected:
  void emit(const std::string& line, const LogRecord& r) override;

 private:
  std::FILE* stream_;
};

// Keeps formatted lines in memory; tests and the workbench read them.
class ListHandler : public Handler {
 public:
  using Handler::Handler;
  std::vector<std::string> lines;

 protected:
  void emit(const std::string& line, const LogRecord&) override { lines.push_back(line); }
};

class Logger {
 public:
  const std::string& name() const { return name_; }
  int level = NOTSET;
  bool propagate = true;
  bool disabled = false;
  Logger* parent() const { return parent_; }

  void setLevel(int lv) { level = lv; }
  int getEffectiveLevel() const;
  bool isEnabledFor(int lv) const;
  void addHandler(std::shared_ptr<Handler> h);
  void removeHandler(const std::shared_ptr<Handler>& h);
  const std::vector<std::shared_ptr<Handler>>& handlers() const { return handlers_; }
  // This logger or an ancestor reached by propagation has a handler.
  bool hasHandlers() const;

  void log(int lv, std::string_view msg);
  // The message callable runs only when the level is on.
  template <class F, class = std::enable_if_t<std::is_invocable_v<F>>>
  void log(int lv, F&& make) {
    if (isEnabledFor(lv)) log(lv, std::string_view(std::string(make())));
  }
  template <class M>
  void debug(M&& m) { log(DEBUG, std::forward<M>(m)); }
  template <class M>
  void info(M&& m) { log(INFO, std::forward<M>(m)); }
  template <class M>
  void warning(M&& m) { log(WARNING, std::forward<M>(m)); }
  template <class M>
  void error(M&& m) { log(ERROR, std::forward<M>(m)); }

 private:
  friend Logger& getLogger(std::string_view);
  std::string name_;
  Logger* parent_ = nullptr;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// "" or "root" is the root logger (level WARNING); dotted names form the hierarchy.
Logger& getLogger(std::string_view name = "");

// Python's last-resort handler: with no handler anywhere, WARNING and above go to stderr as the bare message.
void set_last_resort_enabled(bool on);

}  // namespace tessel::logging

#endif
