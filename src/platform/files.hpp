// Files written so that a crash or power cut leaves the old or the new content, never a
// mix; files read whole or mapped; private files created exclusively; locks between processes.
#pragma once

#include <compare>
#include <cstddef>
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
  friend ExclusiveLock lock_exclusively(const std::filesystem::path& path);
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Takes the lock on `path` without waiting. Throws std::system_error when the file cannot be
// opened for a reason other than another holder.
ExclusiveLock try_lock_exclusively(const std::filesystem::path& path);

// Takes the lock on `path` (created owner-only when missing), waiting while another process
// or another lock object holds it. Throws std::system_error when it cannot.
//  - POSIX: flock(LOCK_EX), retried when a signal interrupts it.
//  - Windows: LockFileEx(LOCKFILE_EXCLUSIVE_LOCK) on a handle shared with other waiters.
ExclusiveLock lock_exclusively(const std::filesystem::path& path);

// Forces a folder's entries (a file renamed or created in it) to the disk. Throws
// std::system_error when the folder cannot be opened or synced.
//  - POSIX: fsync on the folder (a file system that cannot sync folders, EINVAL, is accepted).
//  - Windows: FlushFileBuffers on the folder; NTFS journals names, so a refusal is accepted.
void sync_folder(const std::filesystem::path& folder);

// A new file (an old one at the path is emptied), owner-only, written front to back, its
// start patched once the rest is known, then forced to the disk. Throws std::system_error
// naming the step and path.
class NewFile {
 public:
  explicit NewFile(const std::filesystem::path& path);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  void append(const void* data, std::size_t size);
  // Overwrites bytes already appended.
  void write_at(std::uint64_t offset, const void* data, std::size_t size);
  // As `replace_durably` forces its file (F_FULLFSYNC on macOS, FlushFileBuffers on Windows).
  void sync();

 private:
  std::filesystem::path path_;
  std::intptr_t handle_;
};

// A whole file mapped read-only for as long as this object lives; writes to the file by
// others may show through, so it suits files that are never changed once written.
class MappedFile {
 public:
  // Throws std::filesystem::filesystem_error ("Cannot open", with the system's code: a
  // missing file is std::errc::no_such_file_or_directory) or std::system_error when the
  // file cannot be mapped. An empty file maps to no bytes.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Tells the system reads will jump around (no read-ahead); a hint only.
  void expect_random_reads() const;

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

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
