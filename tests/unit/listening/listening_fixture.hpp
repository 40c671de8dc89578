// A listening pipeline on a fake clock with a fake library and a fake recognition service,
// fed synthetic mixes: random melodies (which fingerprint like music) cut and blended as a
// DJ would, played in one-second chunks as the control page sends them.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "library/audio_file.hpp"
#include "listening/pipeline.hpp"
#include "support/fake_clock.hpp"

namespace corvane::testing {

constexpr int kRate = listening::kServiceRate;

// A random melody of decaying tones with overtones, `seconds` long: phrases of 8 s, each
// played twice, as dance music repeats itself.
inline std::vector<float> melody(unsigned seed, double seconds) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> note(0, 36), length(0.1, 0.4);
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  const auto phrase = static_cast<std::size_t>(8 * kRate);
  std::size_t at = 0;
  while (at < out.size()) {
    if (at % (2 * phrase) >= phrase) {
      std::size_t count = std::min(phrase - at % phrase, out.size() - at);
      std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(at - phrase), count, out.begin() + static_cast<std::ptrdiff_t>(at));
      at += count;
      continue;
    }
    double frequency = 220.0 * std::exp2(note(random) / 12.0);
    auto count = std::min(static_cast<std::size_t>(length(random) * kRate), phrase - at % phrase);
    for (std::size_t i = 0; i < count && at + i < out.size(); ++i) {
      double t = static_cast<double>(i) / kRate, envelope = std::exp(-4.0 * t);
      out[at + i] += static_cast<float>(0.3 * envelope *
                                        (std::sin(2 * M_PI * frequency * t) + 0.5 * std::sin(4 * M_PI * frequency * t)));
    }
    at += count;
  }
  return out;
}

inline core::Record named(const std::string& artist) {
  return core::Record{{"artist", artist}, {"title", "Song"}, {"artwork", nullptr}};
}

// The library as an in-memory index of whole tracks.
class FakeLibrary final : public listening::TrackLookup {
 public:
  void add(const std::string& artist, const std::vector<float>& audio) {
    index_.add(artist, named(artist), library::fingerprint(library::to_fingerprint_rate(audio, 1, kRate)));
  }
  std::optional<listening::LocalMatch> identify(const std::vector<library::Print>& prints) override {
    ++lookups;
    auto found = index_.identify(prints);
    if (!found) return std::nullopt;
    return listening::LocalMatch{found->record, found->track};
  }
  bool holds(const std::vector<library::Print>& prints, std::uint64_t ref) override {
    library::MatchSettings loose;
    loose.min_score = 5;
    return index_.match_track(prints, static_cast<library::TrackId>(ref), loose).has_value();
  }
  int lookups = 0;

 private:
  listening::PrintIndex index_;
};

// Records each request; the test decides the answer (by default: what plays, from the mix).
class FakeService final : public listening::ServiceCaller {
 public:
  struct Request {
    std::uint64_t id;
    double at;
    std::size_t samples;
  };
  void ask(std::uint64_t id, std::vector<float> audio) override { asked.push_back({id, clock->monotonic(), audio.size()}); }
  std::vector<Request> asked;
  FakeClock* clock = nullptr;
};

// Runs each job's work and its result only when told: a worker that is always a little late.
class LateOffload final : public listening::Offload {
 public:
  void run(std::function<Continuation()> work) override { jobs_.push_back(std::move(work)); }
  // Finishes the jobs handed over before this call; those they hand over wait for the next.
  void finish_waiting() {
    std::deque<std::function<Continuation()>> now;
    now.swap(jobs_);
    for (auto& work : now) work()();
  }

 private:
  std::deque<std::function<Continuation()>> jobs_;
};

class ListeningTest : public ::testing::Test {
 protected:
  static constexpr double kStart = 1000.0;
  static constexpr double kChunk = 0.5;

  struct Part {
    std::string artist;
    unsigned seed;
    double from, to;     // mix seconds, full level in between
    double fade = 0;     // seconds of linear fade in before `from` and out after `to`
  };

  ListeningTest() {
    clock.set(kStart);
    service.clock = &clock;
    state.set_listening(true);
  }

  void make_pipeline(listening::PipelineSettings settings = {}, listening::Offload* offload = nullptr) {
    pipeline = std::make_unique<listening::Pipeline>(state, library, service, settings, offload);
  }

  // The mix's audio from its parts (each part plays its own melody from its own start).
  static std::vector<float> render(const std::vector<Part>& parts, double seconds) {
    std::vector<float> mix(static_cast<std::size_t>(seconds * kRate));
    for (const Part& part : parts) {
      double begin = part.from - part.fade, end = part.to + part.fade;
      std::vector<float> audio = melody(part.seed, end - begin + 1);
      for (std::size_t i = 0; i < mix.size(); ++i) {
        double t = static_cast<double>(i) / kRate;
        if (t < begin || t >= end) continue;
        double gain = 1;
        if (t < part.from) gain = (t - begin) / part.fade;
        if (t > part.to) gain = (end - t) / part.fade;
        mix[i] += static_cast<float>(gain) * audio[static_cast<std::size_t>((t - begin) * kRate)];
      }
    }
    return mix;
  }

  // Who plays loudest at a mix second: the fake service's truth.
  static std::string playing(const std::vector<Part>& parts, double t) {
    std::string best;
    double loudest = 0;
    for (const Part& part : parts) {
      double gain = 0;
      if (t >= part.from && t < part.to) gain = 1;
      else if (part.fade > 0 && t >= part.from - part.fade && t < part.from) gain = (t - part.from + part.fade) / part.fade;
      else if (part.fade > 0 && t >= part.to && t < part.to + part.fade) gain = (part.to + part.fade - t) / part.fade;
      if (gain > loudest) {
        loudest = gain;
        best = part.artist;
      }
    }
    return best;
  }

  // What the fake service says to a request made at a mix second; latency in seconds.
  using Answerer = std::function<listening::ServiceAnswer(double at)>;

  // Plays the mix from its second `from` to `to` in half-second chunks (as the control page
  // sends them), with a level reading per chunk, delivering the service's answers `latency` seconds after each request.
  // Calls `each_second` after every chunk.
  void play(const std::vector<float>& mix, double from, double to, const Answerer& answer, double latency = 1.5,
            const std::function<void(double)>& each_second = {}) {
    for (double t = from; t < to; t += kChunk) {
      clock.set(kStart + t + kChunk);
      auto first = static_cast<std::size_t>(t * kRate);
      std::span<const float> chunk(mix.data() + first, std::min<std::size_t>(static_cast<std::size_t>(kRate * kChunk), mix.size() - first));
      double level = 0;
      for (float s : chunk) level = std::max(level, static_cast<double>(std::abs(s)));
      state.note_reading(core::LevelReading{std::vector<double>(core::VISUALIZER_BANDS, 0.0), level, {}, {}});
      pipeline->feed(chunk, kRate);
      while (answered_ < service.asked.size() && service.asked[answered_].at + latency <= clock.monotonic()) {
        const auto& request = service.asked[answered_++];
        pipeline->service_answered(request.id, answer(request.at - kStart));
      }
      if (each_second) each_second(t + kChunk);
      std::string now_shown = core::record_text(state.track(), "artist");
      if (shown.empty() || shown.back().second != now_shown) shown.emplace_back(t + kChunk, now_shown);
    }
  }

  Answerer truth(const std::vector<Part>& parts, const std::set<std::string>& known) {
    return [parts, known](double at) {
      std::string who = playing(parts, at);
      if (!known.contains(who)) return listening::ServiceAnswer{listening::ServiceAnswer::Kind::none, {}, {}, {}};
      return listening::ServiceAnswer{listening::ServiceAnswer::Kind::track, named(who), {}, {}};
    };
  }

  // When `artist` first went on screen, or -1.
  double shown_at(const std::string& artist) const {
    for (const auto& [at, who] : shown) {
      if (who == artist) return at;
    }
    return -1;
  }
  std::vector<std::string> shown_order() const {
    std::vector<std::string> out;
    for (const auto& [at, who] : shown) out.push_back(who);
    return out;
  }
  // A history entry's started_at in mix seconds.
  double started_at_of(const std::string& artist) const;

  FakeClock clock;
  core::AppState state{clock, nullptr};
  FakeLibrary library;
  FakeService service;
  std::unique_ptr<listening::Pipeline> pipeline;
  std::vector<std::pair<double, std::string>> shown;  // every change of the shown artist
  std::size_t answered_ = 0;
};

}  // namespace corvane::testing
