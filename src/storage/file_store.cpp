// The data folder on disk: track-history.json and the interval logo.
#include "storage/file_store.hpp"

#include <chrono>

#include "storage/atomic_file.hpp"
#include "util/time_util.hpp"

namespace corvane::storage {

FolderInUse::FolderInUse(const std::filesystem::path& folder)
    : std::runtime_error("Another Corvane ZERA is already using the data folder " + folder.string()) {}

FileStore::FileStore(std::filesystem::path data_file) : data_file_(std::move(data_file)) {}

namespace {

constexpr const char* kLockFile = "corvane-live.lock";

// "name.tmp" and "name.<anything>.tmp" of the data file and the logo.
bool is_leftover_temp(const std::filesystem::path& file) {
  if (file.extension() != ".tmp") return false;
  std::string name = file.filename().string();
  for (std::string_view owner : {"track-history.", "interval-logo."}) {
    if (name.starts_with(owner)) return true;
  }
  return false;
}

}  // namespace

void FileStore::lock_folder() {
  std::filesystem::create_directories(folder());
  auto lock = platform::try_lock_exclusively(folder() / kLockFile);
  if (!lock) throw FolderInUse(folder());
  folder_lock_ = std::move(lock);
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(folder(), ec)) {
    if (is_leftover_temp(item.path())) std::filesystem::remove(item.path(), ec);
  }
}

void FileStore::take_folder() {
  if (!folder_lock_) lock_folder();
}

std::optional<std::string> FileStore::read_data() { return read_file(data_file_); }

void FileStore::write_data(std::string_view text) { replace_file(data_file_, text, unique_temp_path(data_file_), 0600); }

std::optional<std::filesystem::path> FileStore::keep_unreadable_copy() {
  if (copy_kept_ || !std::filesystem::is_regular_file(data_file_)) return std::nullopt;
  auto stamp = util::iso_utc(std::chrono::system_clock::now()).substr(0, 19);
  for (auto& c : stamp) {
    if (c == ':') c = '-';
  }
  auto copy = data_file_.parent_path() / (data_file_.stem().string() + ".unreadable-" + stamp + ".json");
  try {
    std::filesystem::copy_file(data_file_, copy, std::filesystem::copy_options::skip_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  } catch (const std::filesystem::filesystem_error&) {
    std::error_code ignored;  // a partial copy must not pass for a kept one on the next try
    std::filesystem::remove(copy, ignored);
    throw;
  }
  copy_kept_ = true;
  return copy;
}

std::filesystem::path FileStore::interval_logo_path() const { return folder() / "interval-logo"; }

namespace {

// FNV-1a, kept within 53 bits so the version reads the same as a JSON number anywhere.
std::int64_t content_version(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<std::int64_t>(hash & ((1ull << 53) - 1));
}

}  // namespace

void FileStore::write_interval_logo(std::string_view bytes) {
  logo_stamp_.reset();
  replace_file(interval_logo_path(), bytes, unique_temp_path(interval_logo_path()), 0644);
  logo_stamp_ = stamp_logo(content_version(bytes));
}

void FileStore::remove_interval_logo() {
  logo_stamp_.reset();
  std::filesystem::remove(interval_logo_path());
}

std::optional<FileStore::LogoStamp> FileStore::stamp_logo(std::int64_t version) const {
  std::error_code ec;
  LogoStamp stamp{std::filesystem::last_write_time(interval_logo_path(), ec), 0, version};
  if (!ec) stamp.size = std::filesystem::file_size(interval_logo_path(), ec);
  if (ec) return std::nullopt;
  return stamp;
}

std::optional<std::int64_t> FileStore::interval_logo_version() const {
  // One look at the file per call, as the snapshot asks on every poll; the bytes are only
  // read again when the file changed behind the program's back.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(interval_logo_path(), ec)) return std::nullopt;
  auto now = stamp_logo(0);
  if (!now) return std::nullopt;
  if (logo_stamp_ && logo_stamp_->written == now->written && logo_stamp_->size == now->size) {
    return logo_stamp_->version;
  }
  try {
    auto bytes = read_file(interval_logo_path());
    if (!bytes) return std::nullopt;
    now->version = content_version(*bytes);
  } catch (const std::system_error&) {
    return std::nullopt;  // unreadable now: shown as no logo, asked again next time
  }
  logo_stamp_ = now;
  return now->version;
}

}  // namespace corvane::storage
