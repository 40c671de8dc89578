// Durable files on POSIX systems (Linux, macOS, the BSDs).
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace corvane::platform {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error = errno) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Removes the file when the write it belongs to did not complete.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(const std::filesystem::path& path) : path_(path) {}
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  const std::filesystem::path& path_;
  bool kept_ = false;
};

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Forces a file's data to stable storage. On macOS fsync only reaches the drive's cache;
// F_FULLFSYNC reaches the medium, and some file systems (network shares) refuse it.
int sync_to_disk(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

void replace_durably(const std::filesystem::path& target, std::string_view bytes,
                     const std::filesystem::path& temp, unsigned mode) {
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A leftover temp file from an earlier failed attempt is replaced, never appended to.
  ::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) fail("Cannot create", temp);
  RemoveUnlessKept cleanup(temp);
  ::fchmod(fd.get(), static_cast<mode_t>(mode));  // the umask must not widen or narrow credentials files
  write_all(fd.get(), bytes, temp);
  if (sync_to_disk(fd.get()) != 0) fail("Cannot flush", temp);
  if (::close(fd.release()) != 0) fail("Cannot close", temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("Cannot replace", target);
  cleanup.keep();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) sync_to_disk(dir.get());
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A folder on the way that is a file: no such file either (as PATH_NOT_FOUND on Windows).
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("Cannot open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) fail("Cannot read", path, EISDIR);
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot read", path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    fail("Cannot create", path);
  }
  RemoveUnlessKept cleanup(path);
  write_all(fd.get(), bytes, path);
  if (::close(fd.release()) != 0) fail("Cannot close", path);
  cleanup.keep();
  return true;
}

ExclusiveLock::~ExclusiveLock() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

ExclusiveLock try_lock_exclusively(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail("Cannot open", path);
  ExclusiveLock lock;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return lock;
    fail("Cannot lock", path);
  }
  lock.handle_ = fd.release();
  return lock;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace corvane::platform
