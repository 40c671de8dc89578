// The data folder on disk: track-history.json and the interval logo.
#include "storage/file_store.hpp"

#include <sys/stat.h>

#include <chrono>

#include "storage/atomic_file.hpp"
#include "util/time_util.hpp"

namespace corvane::storage {

FileStore::FileStore(std::filesystem::path data_file) : data_file_(std::move(data_file)) {}

std::optional<std::string> FileStore::read_data() { return read_file(data_file_); }

void FileStore::write_data(std::string_view text) {
  auto temp = data_file_;
  temp.replace_extension(".tmp");
  replace_file(data_file_, text, temp, 0600);
}

std::optional<std::filesystem::path> FileStore::keep_unreadable_copy() {
  if (copy_kept_ || !std::filesystem::is_regular_file(data_file_)) return std::nullopt;
  auto stamp = util::iso_utc(std::chrono::system_clock::now()).substr(0, 19);
  for (auto& c : stamp) {
    if (c == ':') c = '-';
  }
  auto copy = data_file_.parent_path() / (data_file_.stem().string() + ".unreadable-" + stamp + ".json");
  std::filesystem::copy_file(data_file_, copy, std::filesystem::copy_options::skip_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  copy_kept_ = true;
  return copy;
}

std::filesystem::path FileStore::interval_logo_path() const { return folder() / "interval-logo"; }

void FileStore::write_interval_logo(std::string_view bytes) {
  replace_file(interval_logo_path(), bytes, folder() / "interval-logo.tmp", 0644);
}

void FileStore::remove_interval_logo() { std::filesystem::remove(interval_logo_path()); }

std::optional<std::int64_t> FileStore::interval_logo_version() const {
  struct stat st {};
  if (::stat(interval_logo_path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace corvane::storage
