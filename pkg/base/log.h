// The structured text logger: one line per record,
//
//   time=2026-12-15T20:15:44.123+03:00 level=INFO msg=запуск version=0.13.1 debug=false
//
// A message or value is quoted (Go-style escapes) when it is empty or holds a
// blank, "=", a double quote or a character that is not printable. Records
// below INFO are dropped. Each record is one write(2) under the logger's lock,
// so lines from many threads never interleave.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value pair of a record.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v), quoteable(true) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v), quoteable(true) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : ""), quoteable(true) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, const Error& e) : key(k), value(e ? e.Message() : "<nil>"), quoteable(true) {}
  Attr(std::string_view k, Duration d);
  Attr(std::string_view k, double v);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Attr(std::string_view k, I v) : key(k), value(std::to_string(v)) {}

  std::string key;
  std::string value;
  bool quoteable = false;
};

// Where the lines go.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one whole line (with its line break).
  virtual void WriteLine(std::string_view line) = 0;
};

class Logger {
 public:
  // A logger that writes nowhere.
  Logger();
  Logger(std::shared_ptr<LogSink> sink, Clock* clock = nullptr);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Err(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }

  // The line that would be written (without its line break).
  std::string FormatLine(Level level, std::string_view msg, const Attr* attrs, size_t n) const;

 private:
  std::shared_ptr<LogSink> sink_;
  Clock* clock_;
};

// True when a message or value must be written quoted.
bool LogNeedsQuoting(std::string_view s);

// Keeps every line in memory (tests).
class MemorySink : public LogSink {
 public:
  void WriteLine(std::string_view line) override;
  std::vector<std::string> Lines();
  std::string Text();

 private:
  std::mutex mu_;
  std::string text_;
};

// Appends lines to an open file descriptor, one write per line.
class FdSink : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override;
  void WriteLine(std::string_view line) override;
  void Close();

 private:
  std::mutex mu_;
  int fd_;
};

// Largest log kept in place at start; a larger one is moved to "app.log.1".
inline constexpr int64_t kMaxLogSize = 2 * 1024 * 1024;

// Opens "app.log" in `folder` (created 0700, a real folder of this user's:
// see MkdirOwn): rotates a log above 2 MiB to "app.log.1", opens for
// appending (0600). A link, anything but a regular file, another user's file
// or one with a second name at "app.log" is refused (see OpenOwnFile).
// `closer` closes the file.
Error OpenLog(const std::string& folder, Logger* logger, std::shared_ptr<FdSink>* closer);

}  // namespace base
