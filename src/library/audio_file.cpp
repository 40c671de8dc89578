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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

#include "library/fingerprint.hpp"
#include "net/timed_process.hpp"
#include "platform/process_info.hpp"
#include "util/case_fold.hpp"
#include "util/json_util.hpp"

namespace corvane::library {

namespace fs = std::filesystem;

namespace {

// Turns music files into mono float samples at kFingerprintRate and reads their tags.
// decode_stream picks the decoder by file extension: libsndfile's output passes through
// ToFingerprintRate to the sink chunk by chunk, while ffmpeg converts by itself and its output
// reaches the sink in one piece. A file that cannot be decoded, holds no sound or exceeds the
// longest length ends in an UndecodableFile exception. Tags are read separately, and the file name
// fills in a missing artist or title.
std::string lower_extension(const fs::path& path) { return util::ascii_lower(path.extension().string()); }

// Goes by the extension alone, ignoring case: "Set.M4A" goes to ffmpeg. An extension added here
// must be in is_music_file's list too.
bool needs_ffmpeg(const fs::path& path) {
  std::string ext = lower_extension(path);
  return ext == ".m4a" || ext == ".aac" || ext == ".mp4" || ext == ".alac";
}

struct SndFileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

struct SoxrDeleter {
  void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};

// One decimal: 5400 seconds give "1.5 h".
std::string hours_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f h", seconds / 3600.0);
  return text;
}

// Builds the exception for the caller to throw. A 9000 second file against a limit of 7200 reads
// "longer than 2.0 h (2.5 h): too long to index". The length may be just what was read so far.
UndecodableFile too_long(double seconds, double longest_seconds) {
  return UndecodableFile("longer than " + hours_text(longest_seconds) + " (" + hours_text(seconds) +
                         "): too long to index");
}

// Interleaved frames in, mono at kFingerprintRate out to the sink, a chunk at a time; soxr
// keeps its filter state between chunks.
class ToFingerprintRate {
 public:
  // Keeps a reference to the sink, which must outlive the converter. At the target rate resampler_
  // stays null, and add and finish take that as the sign that no resampling is needed.
  ToFingerprintRate(int channels, int rate, const SampleSink& sink) : channels_(channels), rate_(rate), sink_(sink) {
    if (rate == kFingerprintRate) return;
    soxr_error_t error = nullptr;
    soxr_io_spec_t io_spec = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    // One channel, because add mixes down to mono before it resamples.
    resampler_.reset(soxr_create(rate, kFingerprintRate, 1, &error, &io_spec, &quality, nullptr));
    if (error || !resampler_) throw UndecodableFile(std::string("could not resample: ") + (error ? error : "no memory"));
  }

  // Averages the channels of each frame, so the mix cannot get louder than the loudest channel:
  // 0.5 and -0.1 become 0.2.
  void add(const float* interleaved, std::size_t frames) {
    mono_.resize(frames);
    const auto channels = static_cast<std::size_t>(channels_);
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
      mono_[i] = sum / static_cast<float>(channels_);
    }
    if (!resampler_) {
      sink_(mono_);
      return;
    }
    // Room for the frames at the new rate, plus 64 for samples held back from earlier chunks. At
    // twice the target rate, 16384 frames give 8192 + 64 slots.
    out_.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * kFingerprintRate / rate_)) + 64);
    // soxr may take only part of the input in one call, so the loop moves on by what it used.
    for (std::size_t done = 0; done < frames;) {
      std::size_t used = 0, made = 0;
      check(soxr_process(resampler_.get(), mono_.data() + done, frames - done, &used, out_.data(), out_.size(), &made));
      if (made > 0) sink_(std::span<const float>(out_.data(), made));
      // Without this, a call that neither takes nor makes samples would repeat forever.
      if (used == 0 && made == 0) break;
      done += used;
    }
  }

  // Hands on what the filter still holds.
  void finish() {
    if (!resampler_) return;
    out_.resize(4096);
    for (;;) {
      std::size_t made = 0;
      // A null input tells soxr that the sound has ended, so add must not be called after this.
      // The loop drains it until nothing more comes.
      check(soxr_process(resampler_.get(), nullptr, 0, nullptr, out_.data(), out_.size(), &made));
      if (made == 0) break;
      sink_(std::span<const float>(out_.data(), made));
    }
  }

 private:
  static void check(soxr_error_t error) {
    if (error) throw UndecodableFile(std::string("could not resample: ") + error);
  }
  int channels_, rate_;
  const SampleSink& sink_;
  std::unique_ptr<soxr, SoxrDeleter> resampler_;
  // Reused from chunk to chunk. The sink gets a view into one of them that the next chunk
  // overwrites, so it must copy what it wants to keep.
  std::vector<float> mono_, out_;
};

// libsndfile's reason when it cannot open a file; for a file it does not recognise it may
// claim the file does not exist, which it does: then the plain reason.
std::string open_failure(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return "not a regular file, or it cannot be read";
  // With a null handle libsndfile reports its last failed open, so this must run before another
  // file is opened.
  std::string detail = sf_strerror(nullptr);
  if (detail.starts_with("File does not exist")) detail = "not audio in a format this program reads, or damaged";
  while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ')) detail.pop_back();
  return "could not be decoded: " + detail;
}

void decode_with_sndfile(const fs::path& path, const SampleSink& sink, double longest_seconds) {
  // libsndfile wants the format field zeroed before it opens a file for reading.
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(reinterpret_cast<const char*>(path.u8string().c_str()), SFM_READ, &info));
  if (!file) throw UndecodableFile(open_failure(path));
  if (info.channels <= 0 || info.samplerate <= 0) throw UndecodableFile("no sound in the file");
  const double rate = info.samplerate;
  // Refuses an overlong file by its header, before anything is decoded.
  if (info.frames > 0 && static_cast<double>(info.frames) / rate > longest_seconds) {
    throw too_long(static_cast<double>(info.frames) / rate, longest_seconds);
  }
  ToFingerprintRate converter(info.channels, info.samplerate, sink);
  constexpr sf_count_t kChunkFrames = 16384;
  // Samples of all channels lie side by side: a stereo chunk holds 32768 floats.
  std::vector<float> chunk(static_cast<std::size_t>(kChunkFrames) * static_cast<std::size_t>(info.channels));
  // Headers may understate the length (or not know it): the frames read are counted too.
  const auto most_frames = static_cast<sf_count_t>(longest_seconds * rate);
  sf_count_t read = 0;
  for (;;) {
    sf_count_t got = sf_readf_float(file.get(), chunk.data(), kChunkFrames);
    if (got <= 0) break;
    read += got;
    // Checked before the chunk is converted, but the sink may already hold earlier chunks when
    // this throws.
    if (read > most_frames) throw too_long(static_cast<double>(read) / rate, longest_seconds);
    converter.add(chunk.data(), static_cast<std::size_t>(got));
  }
  if (read == 0) throw UndecodableFile("no sound in the file");
  converter.finish();
}

// ffmpeg writes raw mono float samples at the fingerprint rate to its output, which is
// kept whole: at most the longest length (and one second more, to tell it is too long).
void decode_with_ffmpeg(const fs::path& path, const SampleSink& sink, double longest_seconds) {
  std::optional<fs::path> ffmpeg = platform::find_program("ffmpeg");
  if (!ffmpeg) throw UndecodableFile("needs the ffmpeg program, which is not installed");
  boost::asio::io_context io;
  net::ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  const double most_seconds = longest_seconds + 1;
  // The cap is in bytes, one float per sample, with 4096 to spare over what -t lets ffmpeg write.
  options.max_output_bytes = static_cast<std::size_t>(most_seconds * kFingerprintRate) * sizeof(float) + 4096;
  // -nostdin keeps ffmpeg off the terminal's input, -vn skips pictures such as cover art, and the
  // final "-" sends the samples to standard output.
  std::vector<std::string> args{"-nostdin", "-v", "error", "-i", path.string(), "-vn", "-t", std::to_string(most_seconds),
                                "-ac", "1", "-ar", std::to_string(kFingerprintRate), "-f", "f32le", "-"};
  // Named: the coroutine keeps a reference to it until io.run() returns.
  const std::string program = ffmpeg->string();
  auto future = boost::asio::co_spawn(io, net::run_process(program, std::move(args), options), boost::asio::use_future);
  io.run();
  // run() has already finished the coroutine, so get() does not block; it rethrows whatever the
  // coroutine threw.
  net::ProcessResult result = future.get();
  if (result.status != 0) {
    // Keeps the first line of ffmpeg's error output, or all of it when there is no line break.
    std::string reason = result.err.substr(0, result.err.find('\n'));
    throw UndecodableFile("ffmpeg could not decode it" + (reason.empty() ? std::string() : ": " + reason));
  }
  // The division drops an incomplete last sample: 4098 bytes give 1024 floats.
  std::vector<float> samples(result.out.size() / sizeof(float));
  std::memcpy(samples.data(), result.out.data(), samples.size() * sizeof(float));
  result.out.clear();
  if (samples.empty()) throw UndecodableFile("no sound in the file");
  double seconds = static_cast<double>(samples.size()) / kFingerprintRate;
  if (seconds > longest_seconds) throw too_long(seconds, longest_seconds);
  sink(samples);
}

}  // namespace

// Looks at the name only, so a match does not mean that the file can be decoded.
bool is_music_file(const fs::path& path) {
  static const char* kExtensions[] = {".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac", ".ogg", ".oga",
                                      ".opus", ".mp3", ".m4a", ".aac", ".mp4", ".alac"};
  std::string ext = lower_extension(path);
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* known) { return ext == known; });
}

// channels must be above zero, as it divides the sample count. An incomplete last frame is
// dropped: 7 stereo values make 3 frames.
std::vector<float> to_fingerprint_rate(const std::vector<float>& interleaved, int channels, int rate) {
  std::vector<float> out;
  // A named variable, because the converter keeps only a reference to it.
  SampleSink collect = [&](std::span<const float> samples) { out.insert(out.end(), samples.begin(), samples.end()); };
  ToFingerprintRate converter(channels, rate, collect);
  converter.add(interleaved.data(), interleaved.size() / static_cast<std::size_t>(channels));
  converter.finish();
  return out;
}

// Exceptions from either decoder pass through, possibly after the sink has received samples.
void decode_stream(const fs::path& path, const SampleSink& sink, double longest_seconds) {
  needs_ffmpeg(path) ? decode_with_ffmpeg(path, sink, longest_seconds) : decode_with_sndfile(path, sink, longest_seconds);
}

// Holds the whole decoded file in memory; decode_stream avoids that for the libsndfile formats.
std::vector<float> decode_file(const fs::path& path, double longest_seconds) {
  std::vector<float> samples;
  decode_stream(path, [&](std::span<const float> chunk) { samples.insert(samples.end(), chunk.begin(), chunk.end()); },
                longest_seconds);
  return samples;
}

TrackTags tags_from_file_name(const fs::path& path) {
  std::string stem = path.stem().string();
  // Done before the search for the dash, so that "A_-_B" splits as well.
  std::replace(stem.begin(), stem.end(), '_', ' ');
  TrackTags tags;
  // The first separator counts: "A - B - C" gives artist "A" and title "B - C". Without one, the
  // whole name is the title and the artist stays empty.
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
  // false skips the audio properties such as length and bit rate, which are not used here.
  TagLib::FileRef file(path.c_str(), false);
  if (!file.isNull() && file.tag() != nullptr) {
    const TagLib::Tag* tag = file.tag();
    tags.artist = util::trim(tag->artist().to8Bit(true));
    tags.title = util::trim(tag->title().to8Bit(true));
    // TagLib gives 0 when no year is set; the field then stays as it was.
    if (tag->year() > 0) tags.year = std::to_string(tag->year());
    TagLib::PropertyMap properties = file.file()->properties();
    // In order of preference: the first key that has a value supplies the label.
    for (const char* key : {"LABEL", "PUBLISHER", "ORGANIZATION"}) {
      auto it = properties.find(key);
      if (it != properties.end() && !it->second.isEmpty()) {
        tags.label = util::trim(it->second.front().to8Bit(true));
        break;
      }
    }
  }
  // Each field falls back on its own, so a tagged title survives a missing artist.
  if (tags.artist.empty() || tags.title.empty()) {
    TrackTags fallback = tags_from_file_name(path);
    if (tags.artist.empty()) tags.artist = fallback.artist;
    if (tags.title.empty()) tags.title = fallback.title;
  }
  return tags;
}

}  // namespace corvane::library
