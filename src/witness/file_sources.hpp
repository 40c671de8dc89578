// Witnesses that are plain files: djay Pro's now-playing text file and VirtualDJ's history
// playlists.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "witness/witness_source.hpp"

namespace corvane::witness {

// The text of a file in whatever encoding the software wrote it, as UTF-8: a byte-order mark
// says UTF-8 or UTF-16 (either order); without one, valid UTF-8 is taken as it is and
// anything else is read as Windows-1252, the other encoding Windows programs write.
std::string text_as_utf8(std::string_view bytes);

// djay Pro's NowPlaying.txt: "Title: …" and "Artist: …" lines, rewritten in place (or
// replaced) at once when a deck starts.
class NowPlayingFile final : public WitnessSource {
 public:
  explicit NowPlayingFile(std::filesystem::path file) : file_(std::move(file)) {}
  std::string name() const override { return "djay"; }
  Reading read() override;

 private:
  std::filesystem::path file_;
  // A read that catches the file half rewritten (no title or no artist yet) keeps this.
  std::optional<WitnessTrack> last_;
};

// The track a "Title:"/"Artist:" text names; nothing when either line is missing.
std::optional<WitnessTrack> parse_now_playing(std::string_view text);

// VirtualDJ's history: a playlist per day in the History folder, one "#EXTVDJ:" line of
// tagged fields before each played file. The newest playlist's last entry is the track.
class VirtualDjHistory final : public WitnessSource {
 public:
  explicit VirtualDjHistory(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::string name() const override { return "virtualdj"; }
  Reading read() override;

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;  // the playlist read last
  FileSignature signature_;
  std::optional<WitnessTrack> last_;
};

// Every entry of a history playlist's text (already UTF-8), in the order played.
std::vector<WitnessTrack> parse_vdj_history(std::string_view text);

}  // namespace corvane::witness
