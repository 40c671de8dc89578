// What the engine needs from storage: the data file and the interval logo. The engine
// itself does no I/O; storage implements this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

class Store {
 public:
  virtual ~Store() = default;

  // The data file's bytes, or nothing when it does not exist. Throws when it cannot be read.
  virtual std::optional<std::string> read_data() = 0;
  // Replaces the data file with `text` in one step. Throws on failure.
  virtual void write_data(std::string_view text) = 0;
  // Called once when the data file could not be read in full, before anything overwrites
  // it: keeps a copy so that nothing the DJ had is lost. Returns where the copy went.
  virtual std::optional<std::filesystem::path> keep_unreadable_copy() = 0;
  // Makes the data folder ready to write into (created, and held by this program). Throws
  // with the reason when it cannot be; saving then waits and asks again with the next change.
  virtual void take_folder() {}

  virtual std::filesystem::path interval_logo_path() const = 0;
  // Replaces the logo file in one step. Throws on failure.
  virtual void write_interval_logo(std::string_view bytes) = 0;
  // Deletes the logo file if it exists. Throws on failure.
  virtual void remove_interval_logo() = 0;
  // The logo file's modification time in nanoseconds, when it exists as a regular file.
  virtual std::optional<std::int64_t> interval_logo_version() const = 0;
};

}  // namespace corvane::core
