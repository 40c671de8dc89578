// Files written so that a crash or power cut leaves the old or the new content, never a
// mix; files read whole; private files created exclusively.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// Writes `bytes` to `temp` (created fresh with `mode`; a leftover is replaced), forces it to
// the disk, renames it over `target` and forces the folder. The temp file is removed on
// every failure. Throws std::system_error naming the failed step and path.
//  - Linux and other POSIX systems: fsync on the file, rename, fsync on the folder.
//  - macOS: F_FULLFSYNC (fsync there leaves data in the drive's cache), fsync where the
//    file system refuses it.
//  - Windows: FlushFileBuffers, MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH).
void replace_durably(const std::filesystem::path& target, std::string_view bytes,
                     const std::filesystem::path& temp, unsigned mode);

// The whole file, or nothing when it does not exist. Throws when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Creates `path` only if nothing is there, owner-only, and writes `bytes`. Returns false
// when the name is taken; throws for other failures (and removes what it created).
bool create_private_file(const std::filesystem::path& path, std::string_view bytes);

// An exclusive lock on a file, held while this object lives (and released by the system
// when the process ends in any way). Empty when another process holds it.
//  - POSIX: flock(LOCK_EX | LOCK_NB) on a descriptor of the file (owner-only, created when
//    missing); the lock belongs to the open file, so it ends with the process.
//  - Windows: the file opened without sharing; a second open fails with a sharing violation.
class ExclusiveLock {
 public:
  ExclusiveLock() = default;
  ~ExclusiveLock();
  ExclusiveLock(ExclusiveLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  ExclusiveLock& operator=(ExclusiveLock&& other) noexcept;
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  explicit operator bool() const { return handle_ != kNone; }

 private:
  friend ExclusiveLock try_lock_exclusively(const std::filesystem::path& path);
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Takes the lock on `path` without waiting. Throws std::system_error when the file cannot be
// opened for a reason other than another holder.
ExclusiveLock try_lock_exclusively(const std::filesystem::path& path);

// Which file or folder a path leads to (links followed): equal for two paths only when they
// reach the same one, so a walk through folders can tell a folder it has already seen.
//  - POSIX: the device and inode of stat().
//  - Windows: the volume serial number and file index of GetFileInformationByHandle().
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// Nothing when the path cannot be reached.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace corvane::platform
