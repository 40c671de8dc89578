// Logging: one line per record on standard error, and the in-memory ring for diagnostics.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::util {

enum class LogLevel { debug, info, warning, error, critical };

std::string_view level_name(LogLevel level);

// Replaces every "token/secret/authorization/session" + separators + value with
// the word as written followed by "=[hidden]".
std::string mask_credentials(std::string_view text);

// The last records, each masked and cut to its last characters, oldest first.
class MemoryLogHandler {
 public:
  explicit MemoryLogHandler(std::size_t capacity = 80, std::size_t max_chars = 500);
  void add(std::string_view formatted_record);
  std::vector<std::string> entries() const;
  void clear();

 private:
  std::size_t capacity_;
  std::size_t max_chars_;
  mutable std::mutex mutex_;
  std::deque<std::string> entries_;
};

MemoryLogHandler& memory_logs();

// Turns standard-error output on or off (tests keep their output quiet).
void set_stderr_logging(bool enabled);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  void log(LogLevel level, std::string_view message, const std::exception* error = nullptr) const;
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void warning(std::string_view message) const { log(LogLevel::warning, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void error(std::string_view message, const std::exception& e) const { log(LogLevel::error, message, &e); }
  void critical(std::string_view message) const { log(LogLevel::critical, message); }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The program's own logger ("corvane").
const Logger& app_log();

}  // namespace corvane::util
