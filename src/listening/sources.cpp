/*
 * Matches prints against the music library, brings a stream of samples to another rate through
 * soxr, and wraps float samples as a WAV file in memory. The library is fetched from its source
 * afresh for each question, and an exception there becomes no match. A resampler holds its soxr
 * state from construction to destruction, so one object serves one stream, its chunks given in
 * order.
 */
#include "listening/sources.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "library/local_step.hpp"
#include "library/music_library.hpp"
#include "util/log.hpp"

namespace corvane::listening {

LibraryLookup::LibraryLookup(Source source) : source_(std::move(source)) {}

// A library that cannot be read (a store damaged under it, a drive gone) knows nothing: the
// service and the learned prints carry on.
std::optional<LocalMatch> LibraryLookup::identify(const std::vector<library::Print>& prints) {
  try {
    // The shared pointer keeps this library alive for the whole lookup, even if the source starts
    // handing out another.
    auto library = source_();
    if (!library || prints.empty()) return std::nullopt;
    auto found = library->identify_prints(prints);
    if (!found) return std::nullopt;
    return LocalMatch{library::record_of(*found), found->track.id};
  } catch (const std::exception& e) {
    util::app_log().error("Music library lookup failed", e);
    return std::nullopt;
  }
}

bool LibraryLookup::holds(const std::vector<library::Print>& prints, std::uint64_t ref) {
  try {
    auto library = source_();
    if (!library || prints.empty()) return false;
    library::MatchSettings loose;
    loose.min_score = 5;
    // `ref` is the track id that identify gave out, cast back to the library's own type.
    return library->match_track(prints, static_cast<library::TrackId>(ref), loose).has_value();
  } catch (const std::exception& e) {
    util::app_log().error("Music library lookup failed", e);
    return false;
  }
}

Resampler::Resampler(double from, double to) : ratio_(to / from) {
  // Equal rates leave soxr_ null, and process then copies the samples straight through.
  if (from == to) return;
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  soxr_ = soxr_create(from, to, 1, &error, &io, &quality, nullptr);
  if (error) throw std::runtime_error(std::string("could not resample: ") + error);
}

Resampler::~Resampler() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  if (!soxr_) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  // The scaled input rounded up, plus 64 spare samples: 1000 samples at a ratio of 0.25 get 250 +
  // 64 = 314.
  std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(in.size()) * ratio_)) + 64;
  std::size_t start = out.size();
  out.resize(start + room);
  std::size_t used = 0, made = 0;
  soxr_process(static_cast<soxr_t>(soxr_), in.data(), in.size(), &used, out.data() + start, room, &made);
  // Trimmed to what was made, which can be nothing while soxr fills its delay. Samples already in
  // `out` stay in front.
  out.resize(start + made);
}

std::string wav_bytes(std::span<const float> samples, int rate) {
  // Lowest byte first, as WAV requires, whatever the machine's own order.
  auto put32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  };
  auto put16 = [](std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // This size leaves out the 8 bytes up to and including itself, hence 36 of the 44 header bytes.
  put32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  // The format block: 16 bytes long, PCM, one channel, the rate, bytes per second, bytes per frame
  // and bits per sample.
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(rate));
  put32(out, static_cast<std::uint32_t>(rate * 2));
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, data_bytes);
  for (float sample : samples) {
    // Clamped first so a sample beyond full scale cannot wrap to the opposite sign: 1.5 becomes
    // 32767 and -1.5 becomes -32767.
    auto value = static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
    put16(out, static_cast<std::uint16_t>(value));
  }
  return out;
}

}  // namespace corvane::listening
