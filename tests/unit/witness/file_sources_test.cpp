// The plain-file witnesses on files written here the way the DJ programs write them: a
// history playlist in each encoding it occurs in, and a now-playing file rewritten in place
// (caught half written) and replaced by a rename.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "witness/file_sources.hpp"
#include "witness/locations.hpp"

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using namespace corvane::witness;

namespace {

// Writes small files into temporary folders, reads them through the witnesses and compares tracks
// and status, then checks which paths are accepted and proposed. One source object is often read
// several times, since what it remembers between reads is part of the test. This helper empties an
// existing file first, which makes it a rewrite in place, and the temporary stream is closed at
// the end of the statement, so the following read sees the full bytes. Binary mode keeps line
// endings as given.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// UTF-8 text as UTF-16 bytes with a byte-order mark (the text here is within the BMP).
std::string utf16_with_bom(const std::string& utf8, bool little_endian) {
  // Goes through code points because one UTF-8 character may take several bytes. The input must be
  // well-formed UTF-8: the lead byte alone decides how many bytes are read after it.
  std::u32string wide;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    // The mask strips the length bits from the lead byte. For é, bytes C3 A9, one byte follows: C3
    // & 1F is 3, and 3 shifted by six bits plus 29 gives E9.
    char32_t code = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    wide.push_back(code);
    i += extra + 1;
  }
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char32_t code : wide) {
    char high = static_cast<char>(code >> 8), low = static_cast<char>(code & 0xFF);
    // Building from a list of two chars keeps zero bytes, which any ASCII letter produces: "T"
    // becomes 54 00 in little-endian order.
    out += little_endian ? std::string{low, high} : std::string{high, low};
  }
  return out;
}

// One playlist entry is two lines, the tagged comment and the track's path. Artist and title go in
// unescaped, so a caller wanting "&" in a tag passes "&amp;". An empty remix leaves its tag out
// altogether.
std::string vdj_entry(const std::string& artist, const std::string& title, const std::string& remix, long played_at) {
  return "#EXTVDJ:<time>21:04</time><lastplaytime>" + std::to_string(played_at) +
         "</lastplaytime><filesize>9912345</filesize><artist>" + artist + "</artist><title>" + title + "</title>" +
         (remix.empty() ? "" : "<remix>" + remix + "</remix>") + "\r\nC:\\Music\\" + title + ".mp3\r\n";
}

TEST(TextEncodings, EachEncodingAProgramWritesReadsAsTheSameText) {
  const std::string text = "Beyoncé – Déjà Vu";  // an é and an en dash: both differ in each encoding
  // The last row has no mark to go by. Its byte E9 followed by a space is not valid UTF-8, and
  // byte 96 is an en dash in Windows-1252 but a control character in Latin-1.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-8", text},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + text},
      {"UTF-16LE with mark", utf16_with_bom(text, true)},
      {"UTF-16BE with mark", utf16_with_bom(text, false)},
      {"Windows-1252", "Beyonc\xE9 \x96 D\xE9j\xE0 Vu"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_as_utf8(c.bytes), text) << c.name;
}

TEST(VirtualDjHistory, TheNewestPlaylistsLastEntryInEveryEncoding) {
  // The second entry has an escaped ampersand, accented letters and a remix, so one expected
  // result covers unescaping, decoding and the remix joined to the title in brackets.
  const std::string playlist = "#EXTM3U\r\n" + vdj_entry("Daft Punk", "One More Time", "", 1765000000) +
                               vdj_entry("Beyoncé &amp; Jay-Z", "Déjà Vu", "Freemasons Club Mix", 1765000300);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-8", playlist},
      {"UTF-16LE", utf16_with_bom(playlist, true)},
      {"Windows-1252",
       "#EXTM3U\r\n" + vdj_entry("Daft Punk", "One More Time", "", 1765000000) +
           vdj_entry("Beyonc\xE9 &amp; Jay-Z", "D\xE9j\xE0 Vu", "Freemasons Club Mix", 1765000300)},
  };
  for (const Case& c : cases) {
    // A fresh folder per encoding, so no playlist from the previous round can be picked up.
    TempDir dir;
    fs::create_directory(dir / "History");
    write_bytes(dir / "History" / "2026-12-17.m3u", "#EXTM3U\r\n" + vdj_entry("Yesterday", "Old", "", 1764900000));
    // Both files are written within moments of each other. Setting this one back 20 hours makes it
    // clearly older, so its date and its name agree on which playlist is newest.
    fs::last_write_time(dir / "History" / "2026-12-17.m3u", fs::file_time_type::clock::now() - std::chrono::hours(20));
    write_bytes(dir / "History" / "2026-12-18.m3u", c.bytes);
    VirtualDjHistory source(dir / "History");
    Reading reading = source.read();
    ASSERT_EQ(reading.tracks.size(), 1u) << c.name;
    EXPECT_EQ(reading.tracks[0].artist, "Beyoncé & Jay-Z") << c.name;
    EXPECT_EQ(reading.tracks[0].title, "Déjà Vu (Freemasons Club Mix)") << c.name;
    EXPECT_EQ(reading.tracks[0].started_at, 1765000300) << c.name;
    EXPECT_EQ(reading.status.phase, SourceStatus::Phase::reading) << c.name;
    EXPECT_EQ(reading.status.where.filename(), "2026-12-18.m3u") << c.name;
  }
}

TEST(VirtualDjHistory, AnAppendedEntryIsNoticedAndAMissingFolderSaysSo) {
  TempDir dir;
  // The source is made before its folder exists and is kept for the whole test: a missing folder
  // must not stop later reads from finding it.
  VirtualDjHistory source(dir / "History");
  Reading reading = source.read();
  EXPECT_EQ(reading.status.phase, SourceStatus::Phase::not_found);
  EXPECT_TRUE(reading.tracks.empty());

  fs::create_directory(dir / "History");
  const fs::path day = dir / "History" / "2026-12-18.m3u";
  write_bytes(day, "#EXTM3U\r\n" + vdj_entry("A", "First", "", 1));
  EXPECT_EQ(source.read().tracks.at(0).title, "First");
  // Appending makes the file longer, so the change shows in its size even if both writes get the
  // same modification time.
  std::ofstream(day, std::ios::binary | std::ios::app) << vdj_entry("B", "Second", "", 2);
  reading = source.read();
  EXPECT_EQ(reading.tracks.at(0).title, "Second");
  // The status line names the file without its folder, and puts the artist before the title.
  EXPECT_EQ(reading.status.line(), "found, reading 2026-12-18.m3u; last track: B — Second");
}

TEST(NowPlayingFile, RewrittenInPlaceCaughtHalfWayAndReplacedByRename) {
  TempDir dir;
  const fs::path file = dir / "NowPlaying.txt";
  NowPlayingFile source(file);
  EXPECT_EQ(source.read().status.phase, SourceStatus::Phase::not_found);

  write_bytes(file, "Title: Strings of Life\nArtist: Rhythim Is Rhythim\nAlbum: \nTime: 7:20\n");
  Reading reading = source.read();
  ASSERT_EQ(reading.tracks.size(), 1u);
  EXPECT_EQ(reading.tracks[0].title, "Strings of Life");
  EXPECT_EQ(reading.tracks[0].artist, "Rhythim Is Rhythim");
  EXPECT_EQ(reading.tracks[0].source, "djay");

  // Rewritten in place: emptied, then the title written before the artist.
  write_bytes(file, "");
  // An empty file is taken for a write in progress, so the previous track stays instead of
  // disappearing.
  EXPECT_EQ(source.read().tracks.at(0).title, "Strings of Life");
  write_bytes(file, "Title: Plastic Dreams\n");
  // A title without an artist is not reported yet. Otherwise the new title would show up with the
  // artist missing, or with the earlier one.
  EXPECT_EQ(source.read().tracks.at(0).title, "Strings of Life");
  write_bytes(file, "Title: Plastic Dreams\nArtist: Jaydee\n");
  EXPECT_EQ(source.read().tracks.at(0).artist, "Jaydee");

  // Replaced: a new file renamed over the old one; tempo and key follow a moment later.
  write_bytes(dir / "NowPlaying.tmp", "Title: Can You Feel It\r\nArtist: Mr. Fingers\r\n");
  // The rename puts a different file under the same path, so the source has to follow the path and
  // not a file it opened before. The new file also uses CRLF line ends, which must not end up in
  // the title or artist.
  fs::rename(dir / "NowPlaying.tmp", file);
  reading = source.read();
  EXPECT_EQ(reading.tracks.at(0).title, "Can You Feel It");
  EXPECT_EQ(reading.tracks.at(0).artist, "Mr. Fingers");
  // The rewrite adds lines but names the same track, so the track read must stay the same.
  write_bytes(file, "Title: Can You Feel It\nArtist: Mr. Fingers\nBPM: 120\nKey: 8A\n");
  EXPECT_EQ(source.read().tracks.at(0).title, "Can You Feel It");

  fs::remove(file);
  reading = source.read();
  EXPECT_EQ(reading.status.phase, SourceStatus::Phase::not_found);
  // The last track outlives the file: the phase turns to not found while the status still
  // remembers what was heard.
  EXPECT_EQ(reading.status.last->title, "Can You Feel It");
}

// An allowed place is an absolute path ending in the name that belongs to that source. A "." or
// ".." step is refused even when the ending is right, and so is another program's file name, as
// with master.sqlite for mixxx. A source outside the known ones is refused too.
TEST(WitnessLocations, OnlyTheProgramsOwnFileNamesMayBeSet) {
  struct Case {
    const char* source;
    const char* place;
    bool allowed;
  } cases[] = {
      {"serato", "/Users/dj/Library/Application Support/Serato/Library/master.sqlite", true},
      {"serato", "Library/master.sqlite", false},
      {"serato", "/Users/dj/Library/../../etc/master.sqlite", false},
      {"serato", "/Users/dj/.ssh/id_ed25519", false},
      {"mixxx", "/home/dj/.mixxx/mixxxdb.sqlite", true},
      {"mixxx", "/home/dj/.mixxx/master.sqlite", false},
      {"djay", "/Users/dj/Music/djay/djay Media Library.djayMediaLibrary/NowPlaying.txt", true},
      {"djay", "/Users/dj/./NowPlaying.txt", false},
      {"virtualdj", "/Users/dj/Documents/VirtualDJ/History", true},
      {"virtualdj", "/Users/dj/Documents/VirtualDJ", false},
      {"rekordbox", "/Users/dj/master.db", false},
  };
  for (const Case& c : cases) {
    // The function returns a value when it refuses, so an empty result means the place is allowed.
    EXPECT_EQ(!refuse_location(c.source, c.place).has_value(), c.allowed) << c.source << " " << c.place;
  }
}

TEST(WitnessLocations, EachSystemsFoldersAndNoneWhereTheProgramIsMissing) {
  using corvane::platform::System;
  // Stands in for the real environment, so the folders of every system can be checked on any
  // machine. HOME and USERPROFILE give the same root, and an unknown name counts as unset.
  auto env = [](const char* name) -> std::optional<std::string> {
    std::string n = name;
    if (n == "HOME" || n == "USERPROFILE") return "/home/dj";
    if (n == "APPDATA") return "/home/dj/AppData/Roaming";
    if (n == "LOCALAPPDATA") return "/home/dj/AppData/Local";
    return std::nullopt;
  };
  struct Case {
    const char* source;
    System system;
    const char* first;  // empty: not looked for there
  } cases[] = {
      {"serato", System::macos, "/home/dj/Library/Application Support/Serato/Library/master.sqlite"},
      {"serato", System::windows, "/home/dj/AppData/Roaming/Serato/Library/master.sqlite"},
      {"serato", System::other, ""},
      {"virtualdj", System::windows, "/home/dj/Documents/VirtualDJ/History"},
      {"djay", System::macos, "/home/dj/Music/djay/djay Media Library.djayMediaLibrary/NowPlaying.txt"},
      {"djay", System::windows, ""},
      {"mixxx", System::windows, "/home/dj/AppData/Local/Mixxx/mixxxdb.sqlite"},
      {"mixxx", System::other, "/home/dj/.mixxx/mixxxdb.sqlite"},
  };
  for (const Case& c : cases) {
    auto places = default_locations(c.source, corvane::platform::user_folders(env, c.system), c.system);
    // Forward slashes on every host let one expected string serve everywhere. No places at all
    // becomes an empty string, matching the rows where the program is not looked for.
    std::string first = places.empty() ? "" : places.front().generic_string();
    // Just the first place is compared exactly; any further ones are checked by the loop below.
    EXPECT_EQ(first, c.first) << c.source;
    // Every default place is one a setting could name too.
    for (const auto& place : places) EXPECT_FALSE(refuse_location(c.source, place).has_value()) << place;
  }
}

}  // namespace
