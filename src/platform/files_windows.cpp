// Durable files on Windows. Not compiled on the project's Linux machines: kept to the
// documented Win32 calls and reviewed against the POSIX variant's behaviour.
#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace corvane::platform {

namespace {

// Wraps Win32 file handles for whole-file reads, replacement by rename, exclusive creation, locks,
// an output file that can be patched in place and a read-only mapped view. Handles needed within
// one function sit in Handle, which closes them on every way out, while ExclusiveLock and NewFile
// hold theirs as an integer for the object's lifetime. Failures go through fail, whose default
// argument reads GetLastError at the call; where another call could come first, the code is saved
// and passed in. Files are written through write_all, except for NewFile::write_at, which needs
// explicit offsets.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, DWORD error = GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what + " " + path.string());
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Forgets the handle without closing it. valid() tests only for INVALID_HANDLE_VALUE, so a null
  // handle would otherwise be passed to CloseHandle.
  void release() { handle_ = INVALID_HANDLE_VALUE; }  // for calls that return null on failure
  // The member is cleared before the result is known, so a later call or the destructor does not
  // close twice. An already closed handle reports success.
  bool close() {
    if (!valid()) return true;
    return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
  }

 private:
  HANDLE handle_;
};

void write_all(HANDLE file, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so large content goes in pieces of at most 1 GiB: 2.5 GiB
    // takes writes of 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) fail("Cannot write", path);
    bytes.remove_prefix(written);
  }
}

// CREATE_NEW fails if the name exists, and share mode 0 keeps others from opening the file until
// it is closed.
Handle create_new(const std::filesystem::path& path) {
  return Handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

// `mode` has no meaning here: files in the user's profile folder are private to the user.
void replace_durably(const std::filesystem::path& target, std::string_view bytes,
                     const std::filesystem::path& temp, unsigned) {
  // The result is ignored because there is usually nothing to delete. A leftover that cannot be
  // removed makes create_new fail below, outside the try, so it is not deleted as if it were ours.
  DeleteFileW(temp.c_str());
  Handle file = create_new(temp);
  if (!file.valid()) fail("Cannot create", temp);
  try {
    write_all(file.get(), bytes, temp);
    // Flushed before the rename, so that the target's name does not come to stand for content
    // still in the cache.
    if (!FlushFileBuffers(file.get())) fail("Cannot flush", temp);
    // The handle shares nothing, not even deletion, so the rename would be refused while it is
    // open.
    if (!file.close()) fail("Cannot close", temp);
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      fail("Cannot replace", target);
    }
  } catch (...) {
    // Deleting needs the handle closed too; this does nothing if it already is. The exception
    // already carries its error code, so these calls cannot disturb it.
    file.close();
    DeleteFileW(temp.c_str());
    throw;
  }
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // Others may read, rename or delete the file meanwhile, but the open fails while someone has it
  // open for writing.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail("Cannot open", path, error);
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) fail("Cannot read", path);
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

bool create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  Handle file = create_new(path);
  if (!file.valid()) {
    DWORD error = GetLastError();
    // Only a taken name returns false, and that file is left untouched. Failures after creation
    // delete the new file. Success means written and closed, not flushed to disk.
    if (error == ERROR_FILE_EXISTS) return false;
    fail("Cannot create", path, error);
  }
  try {
    write_all(file.get(), bytes, path);
    if (!file.close()) fail("Cannot close", path);
  } catch (...) {
    file.close();
    DeleteFileW(path.c_str());
    throw;
  }
  return true;
}

ExclusiveLock::~ExclusiveLock() {
  // Closing is the whole release, both for a file opened without sharing and for a LockFileEx
  // range.
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

ExclusiveLock try_lock_exclusively(const std::filesystem::path& path) {
  // Share mode 0 is the lock itself: while this handle is open, another open fails with a sharing
  // violation, reported below as an empty lock. The file is created if missing and stays after
  // release.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ExclusiveLock lock;
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) return lock;
    fail("Cannot lock", path);
  }
  lock.handle_ = reinterpret_cast<std::intptr_t>(file);
  return lock;
}

// Waits for other holders that came through here, as LOCKFILE_FAIL_IMMEDIATELY is not given. A
// holder from try_lock_exclusively shares nothing, so against it the open fails and this throws
// instead of waiting.
ExclusiveLock lock_exclusively(const std::filesystem::path& path) {
  // Shared opening, so that other waiters can open the file and queue on the lock.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("Cannot open", path);
  ExclusiveLock lock;
  // Stored before locking, so a failed LockFileEx still closes the handle.
  lock.handle_ = reinterpret_cast<std::intptr_t>(file);
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) fail("Cannot lock", path);
  return lock;  // closing the handle releases the lock
}

void sync_folder(const std::filesystem::path& folder) {
  // A folder opens only with backup semantics; flushing it needs write access.
  Handle dir(CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) {
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return;  // NTFS journals the names; nothing more to force
    fail("Cannot open", folder, error);
  }
  if (!FlushFileBuffers(dir.get())) {
    DWORD error = GetLastError();
    // These two codes are taken to mean that the folder cannot be flushed here, and are accepted;
    // other errors are reported.
    if (error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_FUNCTION) fail("Cannot flush", folder, error);
  }
}

// CREATE_ALWAYS empties an existing file. Others may read while it is written but not write. If
// this throws, the destructor does not run, so the invalid handle is not closed.
NewFile::NewFile(const std::filesystem::path& path)
    : path_(path),
      handle_(reinterpret_cast<std::intptr_t>(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))) {
  if (reinterpret_cast<HANDLE>(handle_) == INVALID_HANDLE_VALUE) fail("Cannot create", path);
}

NewFile::~NewFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// Writes at the handle's current position, which write_at restores after its own writes.
void NewFile::append(const void* data, std::size_t size) {
  write_all(reinterpret_cast<HANDLE>(handle_), std::string_view(static_cast<const char*>(data), size), path_);
}

void NewFile::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  // Unlike pwrite, a write at an explicit offset moves a synchronous handle's file position:
  // it is put back afterwards, since appends go there.
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER end{};
  // Moving by zero from the current position just reports it.
  if (!SetFilePointerEx(handle, LARGE_INTEGER{}, &end, FILE_CURRENT)) fail("Cannot write", path_);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    OVERLAPPED at{};
    // The 64-bit offset is split in halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    // A write of zero bytes counts as a failure, since the loop would otherwise never advance.
    if (!WriteFile(handle, bytes, chunk, &written, &at) || written == 0) fail("Cannot write", path_);
    bytes += written;
    size -= written;
    offset += written;
  }
  if (!SetFilePointerEx(handle, end, nullptr, FILE_BEGIN)) fail("Cannot write", path_);
}

void NewFile::sync() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) fail("Cannot flush", path_);
}

MappedFile::MappedFile(const std::filesystem::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    DWORD error = GetLastError();
    std::error_code code(static_cast<int>(error), std::system_category());
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      // A missing file or folder becomes the portable code, so callers can test for it without
      // knowing Windows error numbers.
      code = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    throw std::filesystem::filesystem_error("Cannot open", path, code);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) fail("Cannot read", path);
  size_ = static_cast<std::size_t>(size.QuadPart);
  // Windows refuses to map an empty file, so size_ stays 0 and no view is made.
  if (size_ == 0) return;
  // The view keeps the mapping alive; both handles can go once it exists.
  Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  // CreateFileMappingW reports failure as null, not INVALID_HANDLE_VALUE, hence the separate test
  // and the release().
  if (mapping.get() == nullptr) {
    DWORD error = GetLastError();
    mapping.release();
    fail("Cannot map", path, error);
  }
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) fail("Cannot map", path);
  data_ = static_cast<const std::uint8_t*>(view);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

// Windows offers no advice for a mapped view that would help here.
void MappedFile::expect_random_reads() const {}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // Backup semantics let CreateFileW open a folder; no access is asked for, only attributes.
  Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  // The high half is widened before the shift, which would not fit in 32 bits: high 2 and low 5
  // give 8589934597.
  return FileIdentity{info.dwVolumeSerialNumber,
                      static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

}  // namespace corvane::platform
