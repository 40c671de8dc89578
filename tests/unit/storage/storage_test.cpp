// The data folder on disk: where it is, crash-safe replacement, the logo and image types.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "core/app_state.hpp"
#include "storage/atomic_file.hpp"
#include "storage/data_paths.hpp"
#include "storage/file_store.hpp"
#include "storage/image_mime.hpp"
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
    EXPECT_EQ(corvane::storage::default_history_path(env, c.platform), fs::path(c.expected)) << c.expected;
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
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
    state.onboarding_complete = true;
    state.edit_history().push_back(boost::json::object{{"artist", "A"}, {"title", "T"}, {"id", 1}});
    state.save_history();
  }
  {
    corvane::storage::FileStore store(data_file);
    corvane::core::AppState state(clock, &store);
    EXPECT_TRUE(state.onboarding_complete);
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
