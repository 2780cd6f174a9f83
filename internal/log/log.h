// The structured text logger: one record per line, "time=… level=… msg=…" and the
// record's own attributes, each line written whole with a single write.
#pragma once

#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"

namespace logging {

enum class Level { kInfo, kWarn, kError };

// One attribute of a record: a key and a text, an integer or an error's message.
// Attributes borrow their texts; they live only for the call that logs them.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(std::int64_t{v}) {}
  Attr(std::string_view k, const base::Error& e) : key(k), value(std::string_view(e.message())) {}

  std::string_view key;
  std::variant<std::string_view, std::int64_t> value;
};

class Logger {
 public:
  // Writes to fd, which stays owned by the caller (standard error by default).
  explicit Logger(int fd = STDERR_FILENO) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

 private:
  int fd_;
  std::mutex mu_;
};

// The whole line of one record, line feed included.
std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs);

// Local time as RFC 3339 with exactly three fractional digits (truncated), and Z or ±hh:mm.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

// A text value as a record shows it: bare, or in double quotes with escapes when it is
// empty or holds a space, '=', '"', a control character, invalid UTF-8, or a non-ASCII
// space or unprintable character.
void AppendText(std::string& out, std::string_view v);
bool NeedsQuoting(std::string_view v);

}  // namespace logging
