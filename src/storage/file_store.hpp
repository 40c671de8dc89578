// The data folder on disk: track-history.json and the interval logo.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "core/store.hpp"
#include "platform/files.hpp"

namespace corvane::storage {

// Another program holds the data folder.
struct FolderInUse : std::runtime_error {
  explicit FolderInUse(const std::filesystem::path& folder);
};

class FileStore final : public core::Store {
 public:
  explicit FileStore(std::filesystem::path data_file);

  // Takes the data folder for this process (creating it when missing) and removes temp files
  // that an earlier run left behind when it was stopped mid-write. Throws FolderInUse when
  // another program holds it: two writers would overwrite each other's changes.
  void lock_folder();
  // lock_folder() unless the folder is held already.
  void take_folder() override;

  std::optional<std::string> read_data() override;
  void write_data(std::string_view text) override;
  std::optional<std::filesystem::path> keep_unreadable_copy() override;
  std::filesystem::path interval_logo_path() const override;
  void write_interval_logo(std::string_view bytes) override;
  void remove_interval_logo() override;
  // A hash of the stored logo's bytes: two different logos never share an address, the
  // same logo keeps its address across restarts.
  std::optional<std::int64_t> interval_logo_version() const override;

  const std::filesystem::path& data_file() const { return data_file_; }
  std::filesystem::path folder() const { return data_file_.parent_path(); }

 private:
  std::filesystem::path data_file_;
  platform::ExclusiveLock folder_lock_;
  bool copy_kept_ = false;
  // The logo's version, derived from its bytes, for the file as it was when last hashed.
  struct LogoStamp {
    std::filesystem::file_time_type written;
    std::uintmax_t size = 0;
    std::int64_t version = 0;
  };
  std::optional<LogoStamp> stamp_logo(std::int64_t version) const;
  mutable std::optional<LogoStamp> logo_stamp_;
};

}  // namespace corvane::storage
