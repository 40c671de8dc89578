// Music files to mono samples at the fingerprint rate, and what their tags say.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::library {

class UndecodableFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Extensions worth looking at when scanning a folder (lower case, with the dot).
bool is_music_file(const std::filesystem::path& path);

// Mono samples at kFingerprintRate, full scale 1. WAV, AIFF, FLAC, Ogg and MP3 through
// libsndfile; M4A/AAC through the ffmpeg program when it is on the PATH. Throws
// UndecodableFile with the reason.
std::vector<float> decode_file(const std::filesystem::path& path);

// Down-mixed interleaved samples resampled to kFingerprintRate.
std::vector<float> to_fingerprint_rate(const std::vector<float>& interleaved, int channels, int rate);

struct TrackTags {
  std::string artist;
  std::string title;
  std::string label;
  std::string year;
};

// Tags through TagLib; a missing artist or title comes from an "Artist - Title" file name
// (the whole name as title when it has no " - ").
TrackTags read_tags(const std::filesystem::path& path);
TrackTags tags_from_file_name(const std::filesystem::path& path);

}  // namespace corvane::library
