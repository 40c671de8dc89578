/*
 * Puts a source's name and status into words for the DJ, and takes the signatures that show
 * whether its files changed. label() looks up the code name a source gives for itself, and line()
 * builds its text from the status alone. A file that cannot be queried gives empty signature
 * fields, not an exception.
 */
#include "witness/witness_source.hpp"

#include <chrono>
#include <system_error>

namespace corvane::witness {

namespace fs = std::filesystem;

std::string_view label_of(std::string_view name) {
  if (name == "serato") return "Serato DJ";
  if (name == "virtualdj") return "VirtualDJ";
  if (name == "djay") return "djay Pro";
  if (name == "mixxx") return "Mixxx";
  if (name == "broadcast") return "Live broadcast";
  return {};
}

std::string WitnessSource::label() const { return std::string(label_of(name())); }

std::string SourceStatus::line() const {
  std::string text = summary;
  if (text.empty()) {
    switch (phase) {
      case Phase::not_found:
        text = "not found at " + where.string();
        break;
      case Phase::reading:
        text = "found, reading " + where.filename().string();
        break;
      case Phase::failed:
        text = "cannot read " + where.filename().string() + ": " + problem;
        break;
    }
  }
  if (last) text += "; last track: " + last->artist + " — " + last->title;
  return text;
}

namespace {

// Sets both values or neither: a file that vanishes between the two queries leaves the size empty
// and the time untouched.
void stat_into(const fs::path& file, std::optional<std::uint64_t>& size, std::int64_t& modified) {
  std::error_code error;
  auto bytes = fs::file_size(file, error);
  if (error) return;
  auto time = fs::last_write_time(file, error);
  if (error) return;
  size = bytes;
  modified = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

FileSignature signature_of(const fs::path& file, bool with_journal) {
  FileSignature signature;
  stat_into(file, signature.size, signature.modified);
  // The suffix goes after the full name: library.db gives library.db-wal.
  if (with_journal) stat_into(fs::path(file.string() + "-wal"), signature.journal_size, signature.journal_modified);
  return signature;
}

}  // namespace corvane::witness
