// The listening pipeline: the captured audio in, one verdict per stretch of it out to the
// confirmation engine's vote. It keeps the last minute and a half of sound, asks the
// library and what it has learned every few seconds, asks the recognition service only
// when nothing local knows what plays, within a budget and a back-off, and learns the
// fingerprints of what the service names.
//
// Thread: every method is called on one thread (the event loop in the program, the
// simulator's own thread in the benchmark); time comes from the state's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/app_state.hpp"
#include "listening/print_index.hpp"
#include "listening/service_budget.hpp"
#include "listening/sources.hpp"
#include "listening/witness_fusion.hpp"

namespace corvane::listening {

inline constexpr int kServiceRate = 16000;

struct PipelineSettings {
  double window_seconds = 6;   // audio in one local lookup
  double first_window_seconds = 4;  // the first lookups after a start take what there is
  double hop_seconds = 2.5;    // a lookup every this much new audio
  double hop_searching_seconds = 2;  // the same while nothing is on screen
  double keep_seconds = 90;    // sound kept for the look-back and the service
  double look_back_seconds = 60;
  // One miss per this much unknown audio reaches the engine, whatever the lookup cadence:
  // the engine's miss and silence rules count samples of the page's old 10 s cadence.
  double miss_period_seconds = 10;
  // Unknown audio heard before the service is asked: a dip in a known track or a blend the
  // library cannot read yet is no change; with nothing on screen one more window will do.
  double unknown_before_service_seconds = 8;
  double unknown_before_service_searching_seconds = 2;
  double service_sample_seconds = 10;
  // After the service named a track, the following seconds are its learned prints' to
  // confirm; each time it names the track on screen again the pause doubles, to the longest.
  double quiet_after_named_seconds = 30;
  double quiet_after_named_longest_seconds = 120;
  // While the track it named is still a candidate (its learned prints may not hold enough of
  // the following audio to carry the vote), the service is asked again sooner.
  double quiet_while_confirming_seconds = 10;
  // After the service found nothing, the wait before asking again grows to the longest.
  double retry_unknown_seconds = 15;
  double retry_unknown_longest_seconds = 60;
  // After the service names a track, the windows its learned prints name are learned too,
  // for this long (each overlaps the last, so the chain follows the track). Off: on music it
  // was not tuned on, 30 s named service-only tracks 3 s sooner but showed 3 wrong tracks in
  // 10 h of sets, where none may be shown.
  double learn_forward_seconds = 0;
  double learn_forward_share = 0.8;  // of the chain's best share of a window
  // RMS below which a window is silence: nothing asked, no verdict.
  double silence_rms = 0.001;
  BudgetSettings budget;
  PrintIndexLimits learned;
};

// What the control page shows of the pipeline's work.
struct PipelineStatus {
  std::string last_answer;  // "library", "learned", "service", "none" or "" before any
  double last_answer_at = core::kNever;
  int service_requests = 0;           // all of this run
  int service_used_last_hour = 0;
  int service_budget_per_hour = 0;
  int service_budget_per_minute = 0;
  std::optional<double> backing_off_for;  // seconds until the next try while refused
  int refusals = 0;
  int failures = 0;
  std::size_t learned_tracks = 0;
  std::uint64_t local_lookups = 0;
  bool waiting_for_service = false;
  // With a DJ program as a witness: whether it and the audio agree, and if not, why.
  std::string witness;
};

// Where the heavy part of a lookup runs (fingerprinting, the library's index): `work` runs
// there and returns what to do with its result, which then runs on the pipeline's thread.
// This one runs both at once (the tests and the simulator); the program's runs `work` on its
// worker threads, so the event loop never waits for a lookup.
class Offload {
 public:
  virtual ~Offload() = default;
  using Continuation = std::function<void()>;
  virtual void run(std::function<Continuation()> work) { work()(); }
};

class Pipeline {
 public:
  // `offload` must outlive every job handed to it; by default lookups run in the caller.
  Pipeline(core::AppState& state, TrackLookup& library, ServiceCaller& service, PipelineSettings settings = {},
           Offload* offload = nullptr);

  // Captured sound, mono, at `rate`, ending now (the clock's time). Runs every lookup the
  // new audio completes.
  void feed(std::span<const float> samples, int rate);
  // The service's answer to request `request`; a late answer to a forgotten request still
  // teaches the prints but gives no vote.
  void service_answered(std::uint64_t request, const ServiceAnswer& answer);
  // Gap in the stream (the page lost chunks): the next window starts afresh.
  void restart_stream();

  // The service was asked outside the stream (a whole sample posted the older way): it
  // counts toward the budget, and its refusal backs the stream's requests off too.
  void note_service_asked_elsewhere(const ServiceAnswer& answer);
  // Seconds until the service may be asked again while it refuses (429); nothing otherwise.
  std::optional<double> refused_for() const;

  // What a DJ program names now (newest first; `source` its code name, `label` the name the
  // DJ reads): a track the audio names too goes on air at once, with the program's tags.
  void note_witness(const std::string& source, const std::string& label,
                    const std::vector<witness::WitnessTrack>& tracks) {
    witnesses_.note_claims(source, label, tracks, now());
  }
  void forget_witness(const std::string& source) { witnesses_.forget(source); }

  // Learned tracks: forget one (by its artist and title key), or look at them.
  bool forget_learned(const std::string& key) { return learned_.forget(key); }
  const PrintIndex& learned() const { return learned_; }

  PipelineStatus status() const;
  const PipelineSettings& settings() const { return settings_; }

 private:
  struct Identity {
    enum class Source { library, learned } source;
    std::uint64_t ref;
  };
  struct Pending {
    std::uint64_t request;
    double asked_at;
    std::vector<library::Print> prints;
  };

  double now() const { return state_.now(); }
  double time_of_sample(std::uint64_t index) const;  // on the 8 kHz timeline
  void run_window();
  void decide(const std::vector<library::Print>& prints, const std::optional<LocalMatch>& in_library);
  void on_learned(const IndexedMatch& found, const std::vector<library::Print>& prints);
  void on_local(const LocalMatch& found, Identity identity, const char* origin);
  void on_unknown();
  void vote(const core::Record& record, const Identity& identity, bool always = false);
  double vote_period() const;
  double hop() const;
  void miss();
  bool service_needed() const;
  void ask_service();
  void look_back(const std::string& key);
  std::vector<float> print_audio_between(std::uint64_t from, std::uint64_t to) const;

  core::AppState& state_;
  TrackLookup& library_;
  ServiceCaller& service_;
  PipelineSettings settings_;
  ServiceBudget budget_;
  PrintIndex learned_;
  WitnessFusion witnesses_;
  Offload* offload_;
  bool window_lookup_running_ = false;  // a window due meanwhile is skipped

  std::unique_ptr<Resampler> to_service_rate_;
  std::unique_ptr<Resampler> to_print_rate_;
  int input_rate_ = kServiceRate;
  // Sound at both rates; index 0 of each is the absolute sample `*_start_`.
  std::vector<float> service_audio_;
  std::vector<float> print_audio_;
  std::uint64_t service_start_ = 0, service_total_ = 0;
  std::uint64_t print_start_ = 0, print_total_ = 0;
  std::uint64_t next_window_end_ = 0;  // absolute 8 kHz sample
  std::uint64_t stream_begin_ = 0;     // where the unbroken stream began
  double fed_at_ = 0;                  // clock time of the last fed sample

  std::unordered_map<std::string, Identity> identities_;
  std::string learning_key_;                   // the track whose windows are learned, until
  double learning_until_ = core::kNever;
  double learning_strength_ = 0;
  std::optional<double> unknown_since_;
  double last_miss_at_ = core::kNever;
  double last_verdict_at_ = core::kNever;
  double last_vote_at_ = core::kNever;
  double last_local_answer_at_ = core::kNever;
  double service_quiet_until_ = core::kNever;
  int service_unknown_in_row_ = 0;
  int service_same_in_row_ = 0;  // answers naming the track already on screen
  std::optional<Pending> pending_;
  std::uint64_t next_request_ = 1;
  int service_requests_ = 0;
  std::uint64_t local_lookups_ = 0;
  std::string last_answer_;
  double last_answer_at_ = core::kNever;
};

}  // namespace corvane::listening
