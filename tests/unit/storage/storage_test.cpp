// The data folder on disk: where it is, crash-safe replacement, the logo and image types.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/app_state.hpp"
#include "storage/atomic_file.hpp"
#include "storage/data_paths.hpp"
#include "storage/file_store.hpp"
#include "storage/image_mime.hpp"
#include "support/app_state_access.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
using corvane::storage::Platform;
using corvane::testing::TempDir;

TEST(DefaultHistoryPath, PerPlatform) {
  struct Case {
    std::map<std::string, std::string> env;
    Platform platform;
    std::string expected;
  };
  const Case cases[] = {
      {{{"HOME", "/home/dj"}, {"CORVANE_DATA_DIR", "/data/z"}}, Platform::macos, "/data/z/track-history.json"},
      {{{"HOME", "/home/dj"}, {"CORVANE_DATA_DIR", "~/zera"}}, Platform::other, "/home/dj/zera/track-history.json"},
      {{{"HOME", "/home/dj"}, {"CORVANE_DATA_DIR", ""}}, Platform::macos,
       "/home/dj/Library/Application Support/Corvane ZERA/track-history.json"},
      {{{"HOME", "/home/dj"}, {"APPDATA", "/c/AppData"}}, Platform::windows, "/c/AppData/Corvane ZERA/track-history.json"},
      {{{"HOME", "/home/dj"}}, Platform::windows, "/home/dj/Corvane ZERA/track-history.json"},
      {{{"HOME", "/home/dj"}, {"XDG_DATA_HOME", "/xdg"}}, Platform::other, "/xdg/corvane-live/track-history.json"},
      {{{"HOME", "/home/dj"}}, Platform::other, "/home/dj/.local/share/corvane-live/track-history.json"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // Compared as absolute paths: on Windows a path from the root ("/data/z") is on the
    // working folder's drive, which the program may or may not spell out.
    EXPECT_EQ(fs::absolute(corvane::storage::default_history_path(env, c.platform)), fs::absolute(c.expected))
        << c.expected;
  }
  auto relative = [](const char* name) -> std::optional<std::string> {
    return std::string(name) == "CORVANE_DATA_DIR" ? std::optional<std::string>("rel/dir") : std::nullopt;
  };
  EXPECT_EQ(corvane::storage::default_history_path(relative, Platform::other),
            fs::current_path() / "rel/dir/track-history.json");
}

TEST(ImageMime, LeadingBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n"s, "image/png"},
      {"\x89PNG\r\n\x1a"s, std::nullopt},
      {"\xff\xd8\xff\xe0rest"s, "image/jpeg"},
      {"RIFF1234WEBP"s, "image/webp"},
      {"RIFF1234WEB"s, std::nullopt},
      {"GIF89a..."s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"GIF88a"s, std::nullopt},
      {"BM......"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::storage::image_mime(c.bytes), c.mime) << c.bytes;
}

TEST(ReplaceFile, WritesWholeFileWithModeAndLeavesNoTemp) {
  TempDir dir;
  auto target = dir / "sub/folder/creds.json";
  corvane::storage::replace_file(target, "first", 0600);
  corvane::storage::replace_file(target, "second", 0600);
  EXPECT_EQ(corvane::storage::read_file(target), "second");
#ifndef _WIN32  // Windows keeps files in the user's profile private; there is no mode to check
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_FALSE(fs::exists(dir / "sub/folder/creds.tmp"));
}

TEST(ReplaceFile, FailedRenameThrowsAndCleansUp) {
  TempDir dir;
  auto target = dir / "data.json";
  fs::create_directories(target / "inside");  // a rename over a non-empty folder fails, even for root
  EXPECT_THROW(corvane::storage::replace_file(target, "new"), std::system_error);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(fs::exists(dir / "data.tmp"));
}

TEST(FileStore, StateSurvivesARestartAndUnreadableFileIsKept) {
  corvane::util::set_stderr_logging(false);
  TempDir dir;
  auto data_file = dir / "data/track-history.json";
  corvane::testing::FakeClock clock;
  {
    corvane::storage::FileStore store(data_file);
    corvane::core::AppState state(clock, &store);
    EXPECT_FALSE(fs::exists(data_file.parent_path())) << "the folder appears with the first change";
    corvane::core::AppStateTestAccess::onboarding_complete(state) = true;
    corvane::core::AppStateTestAccess::history(state).push_back(boost::json::object{{"artist", "A"}, {"title", "T"}, {"id", 1}});
    state.save_history();
  }
  {
    corvane::storage::FileStore store(data_file);
    corvane::core::AppState state(clock, &store);
    EXPECT_TRUE(state.onboarding_complete());
    ASSERT_EQ(state.history().size(), 1u);
  }
  std::ofstream(data_file) << "{\"history\": {";
  corvane::storage::FileStore store(data_file);
  corvane::core::AppState state(clock, &store);
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(data_file.parent_path())) {
    if (entry.path().filename().string().starts_with("track-history.unreadable-")) {
      ++copies;
      EXPECT_EQ(corvane::storage::read_file(entry.path()), "{\"history\": {");
    }
  }
  EXPECT_EQ(copies, 1) << "a data file that could not be read is copied aside before a save replaces it";
}

TEST(FileStore, IntervalLogoPresenceAndVersion) {
  TempDir dir;
  corvane::storage::FileStore store(dir / "track-history.json");
  corvane::testing::FakeClock clock;
  corvane::core::AppState state(clock, &store);
  state.save_interval_logo("GIF89a", "image/gif");
  EXPECT_TRUE(state.interval_logo_present());
  auto url = state.public_branding().at("interval_logo_url").as_string();
  EXPECT_TRUE(url.starts_with("/api/branding/interval-logo?v=")) << url;

  // The address follows the content: a second logo within the same instant gets a new one,
  // the same logo keeps its address after a restart.
  state.save_interval_logo("GIF89b", "image/gif");
  auto second = state.public_branding().at("interval_logo_url").as_string();
  EXPECT_NE(second, url);
  {
    corvane::storage::FileStore restarted(dir / "track-history.json");
    corvane::core::AppState again(clock, &restarted);
    EXPECT_EQ(again.public_branding().at("interval_logo_url").as_string(), second);
  }

  fs::remove(dir / "interval-logo");
  EXPECT_FALSE(state.interval_logo_present()) << "a logo deleted by hand counts as absent";
  EXPECT_EQ(state.public_branding().at("custom_interval_logo"), false);

  corvane::core::AppState memory_only(clock, nullptr);
  EXPECT_THROW(memory_only.save_interval_logo("GIF89a", "image/gif"), std::runtime_error);
}

namespace {

std::vector<std::string> temp_files_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") found.push_back(entry.path().filename().string());
  }
  return found;
}

}  // namespace

// Two programs on one data folder would overwrite each other's changes: the second one to
// ask is refused until the first lets go.
TEST(FileStore, OneHolderOfTheDataFolderAtATime) {
  TempDir dir;
  auto data_file = dir / "data/track-history.json";
  corvane::storage::FileStore second(data_file);
  {
    corvane::storage::FileStore first(data_file);
    first.lock_folder();
    try {
      second.lock_folder();
      ADD_FAILURE() << "a second holder was let in";
    } catch (const corvane::storage::FolderInUse& e) {
      EXPECT_EQ(std::string(e.what()),
                "Another Corvane ZERA is already using the data folder " + data_file.parent_path().string());
    }
  }
  EXPECT_NO_THROW(second.lock_folder());
}

// Another writer's temp file (a second program, an older version) is not this save's to
// remove; the save leaves no temp file of its own, also when it fails.
TEST(FileStore, SavesUseTempFilesOfTheirOwn) {
  TempDir dir;
  auto data_file = dir / "track-history.json";
  std::ofstream(dir / "track-history.tmp") << "another writer";
  corvane::storage::FileStore store(data_file);
  store.write_data("{\"version\": 5}");
  store.write_interval_logo("GIF89a");
  EXPECT_EQ(corvane::storage::read_file(dir / "track-history.tmp"), "another writer");
  EXPECT_EQ(corvane::storage::read_file(data_file), "{\"version\": 5}");
  EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{"track-history.tmp"});

  fs::remove(data_file);
  fs::create_directories(data_file / "inside");  // the rename fails
  EXPECT_THROW(store.write_data("{}"), std::system_error);
  EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{"track-history.tmp"});

  auto first = corvane::storage::unique_temp_path(data_file);
  EXPECT_NE(first, corvane::storage::unique_temp_path(data_file));
  EXPECT_EQ(first.parent_path(), dir.path());
  EXPECT_EQ(first.extension(), ".tmp");
}

// Holding the folder means every temp file of the data file and the logo there is a
// leftover of a run that was stopped mid-write.
TEST(FileStore, TakingTheFolderRemovesLeftoverTempFiles) {
  TempDir dir;
  for (const char* name : {"track-history.tmp", "track-history.4242-7.tmp", "interval-logo.tmp",
                           "interval-logo.99-1.tmp", "twitch-auth.tmp", "notes.txt"}) {
    std::ofstream(dir / name) << "x";
  }
  corvane::storage::FileStore store(dir / "track-history.json");
  store.lock_folder();
  EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{"twitch-auth.tmp"});
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}
