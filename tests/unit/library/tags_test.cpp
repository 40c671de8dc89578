// Track names from file names when the tags say nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "library/audio_file.hpp"

namespace {

using corvane::library::read_tags;
using corvane::library::tags_from_file_name;

TEST(Tags, FileNameFallback) {
  struct Case {
    const char* path;
    const char* artist;
    const char* title;
  };
  // The first spaced hyphen divides artist from title, so "A - B - C" gives "A" and "B - C";
  // underscores count as spaces, outer spaces are trimmed, and a name with no hyphen leaves the
  // artist empty.
  const Case cases[] = {
      {"/m/Floating Points - Silhouettes (I, II & III).flac", "Floating Points", "Silhouettes (I, II & III)"},
      {"/m/DJ_Koze_-_Pick_Up.mp3", "DJ Koze", "Pick Up"},
      {"/m/A - B - C.wav", "A", "B - C"},
      {"/m/untitled edit 3.aiff", "", "untitled edit 3"},
      {"/m/  Spaced  -  Out  .ogg", "Spaced", "Out"},
  };
  for (const Case& c : cases) {
    auto tags = tags_from_file_name(c.path);
    EXPECT_EQ(tags.artist, c.artist) << c.path;
    EXPECT_EQ(tags.title, c.title) << c.path;
  }
}

TEST(Tags, UnreadableFileFallsBackToItsName) {
  auto path = std::filesystem::temp_directory_path() / "Nobody - Nothing.mp3";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // read_tags opens the file.
  std::ofstream(path) << "not an mp3";
  auto tags = read_tags(path);
  std::filesystem::remove(path);
  EXPECT_EQ(tags.artist, "Nobody");
  EXPECT_EQ(tags.title, "Nothing");
}

}  // namespace
