// Music files to mono samples at the fingerprint rate, and what their tags say.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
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

// The longest recording the library takes in: a DJ's recorded set of three or four hours
// fits with room to spare; a longer file is listed as skipped, with this as the reason.
inline constexpr double kLongestRecordingSeconds = 6 * 3600.0;

// Mono samples at kFingerprintRate, full scale 1, a chunk at a time.
using SampleSink = std::function<void(std::span<const float> samples)>;

// Decodes the file as a stream into `sink`, so memory depends on the chunk and not on the
// file. WAV, AIFF, FLAC, Ogg and MP3 through libsndfile; M4A/AAC through the ffmpeg program
// when it is on the PATH. Throws UndecodableFile with the reason, also for a file longer
// than `longest_seconds` (before decoding it when its header says so).
void decode_stream(const std::filesystem::path& path, const SampleSink& sink,
                   double longest_seconds = kLongestRecordingSeconds);

// The whole file at once: for recordings to identify, which are short.
std::vector<float> decode_file(const std::filesystem::path& path, double longest_seconds = kLongestRecordingSeconds);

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
