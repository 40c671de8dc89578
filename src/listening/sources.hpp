// The seams of the listening pipeline: what knows tracks locally (the DJ's library), the
// recognition service, and the stream resampler every consumer reads its rate from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/track.hpp"
#include "library/fingerprint.hpp"
#include "library/matcher.hpp"

namespace corvane::library {
class MusicLibrary;
}

namespace corvane::listening {

struct LocalMatch {
  core::Record record;    // artist, title, artwork (and what the source adds)
  std::uint64_t ref = 0;  // the source's own name for the track, for `holds`
};

// The DJ's library as the pipeline asks it. Called on the pipeline's thread.
class TrackLookup {
 public:
  virtual ~TrackLookup() = default;
  // A confident match of one window's prints, or nothing.
  virtual std::optional<LocalMatch> identify(const std::vector<library::Print>& prints) = 0;
  // Whether a stretch's prints hold that track (a looser test than naming it).
  virtual bool holds(const std::vector<library::Print>& prints, std::uint64_t ref) = 0;
};

// The library in the running program: none until the DJ adds music.
class LibraryLookup final : public TrackLookup {
 public:
  using Source = std::function<std::shared_ptr<const library::MusicLibrary>()>;
  explicit LibraryLookup(Source source);
  std::optional<LocalMatch> identify(const std::vector<library::Print>& prints) override;
  bool holds(const std::vector<library::Print>& prints, std::uint64_t ref) override;

 private:
  Source source_;
};

// What became of one request to the service.
struct ServiceAnswer {
  enum class Kind { track, none, refused, failed };
  Kind kind = Kind::none;
  std::optional<core::Record> record;       // with `track`
  std::optional<double> retry_after;        // with `refused`, when the service said
  std::string message;                      // with `failed`
};

// Sends audio to the recognition service. `ask` returns at once; the answer comes back
// through Pipeline::service_answered with the same request number, on the pipeline's thread.
class ServiceCaller {
 public:
  virtual ~ServiceCaller() = default;
  // `audio`: mono at kServiceRate, the most recent sound last.
  virtual void ask(std::uint64_t request, std::vector<float> audio) = 0;
};

// Streaming resampler (soxr) from one rate to another, state kept between chunks so the
// joins leave no clicks for the fingerprint to mistake for onsets.
class Resampler {
 public:
  Resampler(double from, double to);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  void process(std::span<const float> in, std::vector<float>& out);

 private:
  void* soxr_ = nullptr;
  double ratio_;
};

// 16-bit PCM mono WAV bytes of float samples, what the service's clients post.
std::string wav_bytes(std::span<const float> samples, int rate);

}  // namespace corvane::listening
