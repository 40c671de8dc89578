// Decoding with libsndfile (ffmpeg for the formats it lacks), resampling with soxr, tags
// with TagLib.
#include "library/audio_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sndfile.h>
#include <soxr.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "library/fingerprint.hpp"
#include "net/timed_process.hpp"
#include "util/case_fold.hpp"
#include "util/json_util.hpp"

namespace corvane::library {

namespace fs = std::filesystem;

namespace {

std::string lower_extension(const fs::path& path) { return util::ascii_lower(path.extension().string()); }

bool needs_ffmpeg(const fs::path& path) {
  std::string ext = lower_extension(path);
  return ext == ".m4a" || ext == ".aac" || ext == ".mp4" || ext == ".alac";
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

struct SndFileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

std::vector<float> decode_with_sndfile(const fs::path& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw UndecodableFile(sf_strerror(nullptr));
  if (info.channels <= 0 || info.samplerate <= 0) throw UndecodableFile("no sound in the file");
  std::vector<float> interleaved;
  std::vector<float> chunk(static_cast<std::size_t>(65536) * info.channels);
  for (;;) {
    sf_count_t got = sf_readf_float(file.get(), chunk.data(), 65536);
    if (got <= 0) break;
    interleaved.insert(interleaved.end(), chunk.begin(), chunk.begin() + got * info.channels);
  }
  if (interleaved.empty()) throw UndecodableFile("no sound in the file");
  return to_fingerprint_rate(interleaved, info.channels, info.samplerate);
}

// ffmpeg writes raw mono float samples at the fingerprint rate to its output.
std::vector<float> decode_with_ffmpeg(const fs::path& path) {
  std::string ffmpeg = find_program("ffmpeg");
  if (ffmpeg.empty()) throw UndecodableFile("needs the ffmpeg program, which is not installed");
  boost::asio::io_context io;
  net::ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  options.max_output_bytes = std::size_t{1} << 30;
  std::vector<std::string> args{"-nostdin", "-v", "error", "-i", path.string(), "-vn", "-ac", "1",
                                "-ar", std::to_string(kFingerprintRate), "-f", "f32le", "-"};
  auto future = boost::asio::co_spawn(io, net::run_process(ffmpeg, std::move(args), options), boost::asio::use_future);
  io.run();
  net::ProcessResult result = future.get();
  if (result.status != 0) {
    std::string reason = result.err.substr(0, result.err.find('\n'));
    throw UndecodableFile("ffmpeg could not decode it" + (reason.empty() ? std::string() : ": " + reason));
  }
  std::vector<float> samples(result.out.size() / sizeof(float));
  std::memcpy(samples.data(), result.out.data(), samples.size() * sizeof(float));
  if (samples.empty()) throw UndecodableFile("no sound in the file");
  return samples;
}

}  // namespace

bool is_music_file(const fs::path& path) {
  static const char* kExtensions[] = {".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac", ".ogg", ".oga",
                                      ".opus", ".mp3", ".m4a", ".aac", ".mp4", ".alac"};
  std::string ext = lower_extension(path);
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* known) { return ext == known; });
}

std::vector<float> to_fingerprint_rate(const std::vector<float>& interleaved, int channels, int rate) {
  std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
  std::vector<float> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += interleaved[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    mono[i] = sum / static_cast<float>(channels);
  }
  if (rate == kFingerprintRate) return mono;
  std::vector<float> out(static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * kFingerprintRate / rate)) + 16);
  std::size_t done = 0;
  soxr_io_spec_t io_spec = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  soxr_error_t error = soxr_oneshot(rate, kFingerprintRate, 1, mono.data(), frames, nullptr, out.data(), out.size(),
                                    &done, &io_spec, &quality, nullptr);
  if (error) throw UndecodableFile(std::string("could not resample: ") + error);
  out.resize(done);
  return out;
}

std::vector<float> decode_file(const fs::path& path) {
  return needs_ffmpeg(path) ? decode_with_ffmpeg(path) : decode_with_sndfile(path);
}

TrackTags tags_from_file_name(const fs::path& path) {
  std::string stem = path.stem().string();
  std::replace(stem.begin(), stem.end(), '_', ' ');
  TrackTags tags;
  auto dash = stem.find(" - ");
  if (dash == std::string::npos) {
    tags.title = util::trim(stem);
  } else {
    tags.artist = util::trim(stem.substr(0, dash));
    tags.title = util::trim(stem.substr(dash + 3));
  }
  return tags;
}

TrackTags read_tags(const fs::path& path) {
  TrackTags tags;
  TagLib::FileRef file(path.c_str(), false);
  if (!file.isNull() && file.tag() != nullptr) {
    const TagLib::Tag* tag = file.tag();
    tags.artist = util::trim(tag->artist().to8Bit(true));
    tags.title = util::trim(tag->title().to8Bit(true));
    if (tag->year() > 0) tags.year = std::to_string(tag->year());
    TagLib::PropertyMap properties = file.file()->properties();
    for (const char* key : {"LABEL", "PUBLISHER", "ORGANIZATION"}) {
      auto it = properties.find(key);
      if (it != properties.end() && !it->second.isEmpty()) {
        tags.label = util::trim(it->second.front().to8Bit(true));
        break;
      }
    }
  }
  if (tags.artist.empty() || tags.title.empty()) {
    TrackTags fallback = tags_from_file_name(path);
    if (tags.artist.empty()) tags.artist = fallback.artist;
    if (tags.title.empty()) tags.title = fallback.title;
  }
  return tags;
}

}  // namespace corvane::library
