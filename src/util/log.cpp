// Logging: one line per record on standard error, and the in-memory ring for diagnostics.
#include "util/log.hpp"

#include "util/json_util.hpp"
#include "util/time_util.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace corvane::util {

namespace {

// Atomic because log() reads it without taking a lock, while set_stderr_logging may change it from
// another thread.
std::atomic<bool> g_stderr_enabled{true};
// Held across the write and the flush, so that records logged by several threads at once come out
// whole.
std::mutex g_stderr_mutex;

// These must stay in lower case: word_at lowers the text but not the word.
constexpr std::string_view kSecretWords[] = {"authorization", "session", "secret", "token"};

bool is_separator(char c) { return c == '=' || c == ':' || c == ' '; }
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Compares at one position, ignoring the text's case. A word that would run past the end is no
// match, which also keeps the indexing in range.
bool word_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::critical:
      return "CRITICAL";
  }
  return "INFO";
}

// Tries each word at each position and copies one character when none applies. In "Token: abc ok"
// the word ends at 5, the value spans 7 to 10, and the result is "Token=[hidden] ok".
std::string mask_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (auto word : kSecretWords) {
      if (!word_at(text, i, word)) continue;
      std::size_t j = i + word.size();
      std::size_t separators = j;
      while (separators < text.size() && is_separator(text[separators])) ++separators;
      // A word with no separator right after it, as in "tokens", counts as ordinary text.
      if (separators == j) continue;
      std::size_t value_end = separators;
      while (value_end < text.size() && !is_blank(text[value_end])) ++value_end;
      if (value_end == separators) continue;
      out.append(text.substr(i, word.size()));
      out += "=[hidden]";
      // Going on from the end of the value is what keeps it out of the output.
      i = value_end;
      replaced = true;
      break;
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

MemoryLogHandler::MemoryLogHandler(std::size_t capacity, std::size_t max_chars)
    : capacity_(capacity), max_chars_(max_chars) {}

void MemoryLogHandler::add(std::string_view formatted_record) {
  // Masking comes before cutting: a cut inside "token=abc" could leave "en=abc", which no longer
  // matches any word.
  std::string masked = mask_credentials(formatted_record);
  std::size_t total = code_points(masked);
  if (total > max_chars_) {
    // Keep the end of the record: drop code points from the front.
    std::size_t drop = total - max_chars_;
    std::size_t pos = 0;
    // Each turn drops one lead byte and the continuation bytes (10xxxxxx) after it, so the kept
    // text never starts inside a UTF-8 character. With 503 code points and a limit of 500, three
    // are dropped.
    while (drop > 0 && pos < masked.size()) {
      ++pos;
      while (pos < masked.size() && (static_cast<unsigned char>(masked[pos]) & 0xC0) == 0x80) ++pos;
      --drop;
    }
    masked.erase(0, pos);
  }
  // Masking and cutting are done by now, so the lock covers only the queue.
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(masked));
  while (entries_.size() > capacity_) entries_.pop_front();
}

std::vector<std::string> MemoryLogHandler::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void MemoryLogHandler::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

MemoryLogHandler& memory_logs() {
  static MemoryLogHandler handler;
  return handler;
}

void set_stderr_logging(bool enabled) { g_stderr_enabled = enabled; }

void Logger::log(LogLevel level, std::string_view message, const std::exception* error) const {
  // Debug records stop here and reach neither the ring nor standard error.
  if (level < LogLevel::info) return;
  std::string record = local_log_time(std::chrono::system_clock::now());
  record += ' ';
  record += level_name(level);
  record += ' ';
  record += message;
  if (error != nullptr) {
    record += '\n';
    record += error->what();
  }
  // The ring gets the record even when standard error is switched off.
  memory_logs().add(record);
  if (g_stderr_enabled) {
    // Standard error gets the message as written: the masking rule would also eat ordinary
    // words. No secret is ever put into a message in the first place.
    std::string line = record + '\n';
    std::lock_guard lock(g_stderr_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

const Logger& app_log() {
  static const Logger logger("corvane");
  return logger;
}

}  // namespace corvane::util
