// Track titles from an Ogg broadcast: comment packets of both codecs, a comment packet split
// over pages, a fresh comment mid-stream and a chained stream, whatever pieces the bytes
// arrive in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "witness/ogg_comments.hpp"

using namespace corvane::witness;

namespace {

std::string le32(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string comments(const std::string& magic, const std::vector<std::string>& entries, const std::string& vendor = "Lavf59") {
  std::string out = magic + le32(static_cast<std::uint32_t>(vendor.size())) + vendor +
                    le32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& entry : entries) out += le32(static_cast<std::uint32_t>(entry.size())) + entry;
  return out;
}
std::string vorbis_comments(const std::vector<std::string>& entries, const std::string& vendor = "Lavf59") {
  return comments(std::string("\x03vorbis", 7), entries, vendor) + "\x01";
}

// One page holding `pieces`; the last piece ends its packet unless `open_end`.
std::string page(std::uint32_t serial, std::uint8_t flags, const std::vector<std::string>& pieces, bool open_end = false) {
  std::string lacing, body;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::size_t size = pieces[i].size();
    lacing.append(size / 255, static_cast<char>(255));
    if (!(open_end && i + 1 == pieces.size())) lacing += static_cast<char>(size % 255);
    body += pieces[i];
  }
  return std::string("OggS", 4) + '\0' + static_cast<char>(flags) + std::string(8, '\0') + le32(serial) +
         std::string(8, '\0') + static_cast<char>(lacing.size()) + lacing + body;
}

TEST(OggComments, TitlesFromEachKindOfCommentPacket) {
  struct Case {
    const char* name;
    std::string packet;
    std::string artist, title;  // empty title: nothing named
  } cases[] = {
      {"Vorbis", vorbis_comments({"artist=Floorplan", "title=Never Grow Old", "ALBUM=Victorious"}), "Floorplan", "Never Grow Old"},
      {"Opus", comments("OpusTags", {"TITLE=Spastik", "ARTIST=Plastikman"}), "Plastikman", "Spastik"},
      {"two artists", vorbis_comments({"ARTIST=Kerri Chandler", "ARTIST=Jerome Sydenham", "TITLE=Drumetrics"}),
       "Kerri Chandler, Jerome Sydenham", "Drumetrics"},
      {"title only, as a stream title", vorbis_comments({"TITLE=Robert Hood - Minus"}), "Robert Hood", "Minus"},
      {"no title", vorbis_comments({"ARTIST=Nobody"}), "", ""},
      {"cut short", vorbis_comments({"ARTIST=A", "TITLE=B"}).substr(0, 30), "", ""},
      {"an identification header", std::string("\x01vorbis", 7) + std::string(23, '\0'), "", ""},
  };
  for (const Case& c : cases) {
    auto found = comment_title(c.packet);
    if (c.title.empty()) {
      EXPECT_FALSE(found) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->artist, c.artist) << c.name;
    EXPECT_EQ(found->title, c.title) << c.name;
  }
}

TEST(OggComments, AStreamInAnyPiecesNamesEachTrackOnce) {
  const std::string id = std::string("\x01vorbis", 7) + std::string(23, '\x02');
  const std::string audio(700, '\x04');  // even first byte: an audio packet, three pages' worth of lacing
  // The first comment carries a long vendor text, so its packet runs over two pages.
  std::string first = vorbis_comments({"ARTIST=First", "TITLE=One"}, std::string(400, 'v'));
  std::string stream = "junk before the first page";
  stream += page(7, 0x02, {id});
  stream += page(7, 0x00, {first.substr(0, 255)}, true);  // an open packet fills whole segments
  stream += page(7, 0x01, {first.substr(255), audio});
  stream += page(7, 0x00, {audio, audio});
  // A fresh comment within the same stream (what a program sends when the title changes).
  stream += page(7, 0x00, {vorbis_comments({"ARTIST=Second", "TITLE=Two"}), audio});
  stream += page(7, 0x04, {audio});
  // A new chained stream in the other codec.
  stream += page(9, 0x02, {"OpusHead" + std::string(11, '\x01')});
  stream += page(9, 0x00, {comments("OpusTags", {"ARTIST=Third", "TITLE=Three"})});
  stream += page(9, 0x00, {audio});

  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    std::vector<std::string> named;
    OggCommentReader reader([&](const StreamTitle& title) { named.push_back(title.artist + " — " + title.title); });
    for (std::size_t at = 0; at < stream.size(); at += piece) reader.feed(std::string_view(stream).substr(at, piece));
    EXPECT_EQ(named, (std::vector<std::string>{"First — One", "Second — Two", "Third — Three"})) << piece;
    EXPECT_EQ(reader.codec(), "Ogg Opus") << piece;
  }
}

}  // namespace
