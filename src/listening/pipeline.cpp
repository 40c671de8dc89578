#include "listening/pipeline.hpp"

#include <algorithm>
#include <cmath>

#include "library/fingerprint.hpp"

namespace corvane::listening {

namespace {

constexpr double kPrintRate = library::kFingerprintRate;
// The look-back reads the last minute in stretches this long, this far apart.
constexpr double kLookBackStretch = 6;
constexpr double kLookBackStep = 1;
constexpr int kLookBackLeastScore = 5;

std::uint64_t samples_in(double seconds, double rate) { return static_cast<std::uint64_t>(std::llround(seconds * rate)); }

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Drops the front of a buffer so that it keeps `keep` samples, once it is `slack` over.
void trim(std::vector<float>& audio, std::uint64_t& start, std::uint64_t keep, std::uint64_t slack) {
  if (audio.size() <= keep + slack) return;
  std::size_t drop = audio.size() - keep;
  audio.erase(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(drop));
  start += drop;
}

// Seconds into `all` (prints of `seconds` of audio) of the earliest stretch that holds the
// track, two stretches in a row: one alone may be a chance alignment with a similar loop.
std::optional<double> earliest_held(const std::vector<library::Print>& all, double seconds,
                                    const std::function<bool(const std::vector<library::Print>&)>& holds) {
  const double frames_per_second = library::kFramesPerSecond;
  bool previous_held = false;
  for (double at = 0; at + kLookBackStretch <= seconds; at += kLookBackStep) {
    float first = static_cast<float>(at * frames_per_second);
    float last = static_cast<float>((at + kLookBackStretch) * frames_per_second);
    std::vector<library::Print> stretch;
    for (library::Print print : all) {
      if (print.frame < first || print.frame >= last) continue;
      print.frame -= first;
      stretch.push_back(print);
    }
    bool held = !stretch.empty() && holds(stretch);
    if (held && previous_held) return at - kLookBackStep;
    previous_held = held;
  }
  return std::nullopt;
}

Offload inline_offload;

// How much of a window a match explains: its aligned hits over the window's prints.
double strength_of(const library::Match& match) {
  return match.query_prints == 0 ? 0 : static_cast<double>(match.score) / static_cast<double>(match.query_prints);
}

}  // namespace

Pipeline::Pipeline(core::AppState& state, TrackLookup& library, ServiceCaller& service, PipelineSettings settings,
                   Offload* offload)
    : state_(state),
      library_(library),
      service_(service),
      settings_(settings),
      budget_(settings.budget),
      learned_(settings.learned),
      offload_(offload != nullptr ? offload : &inline_offload) {
  restart_stream();
}

void Pipeline::restart_stream() {
  to_service_rate_ = std::make_unique<Resampler>(input_rate_, kServiceRate);
  to_print_rate_ = std::make_unique<Resampler>(input_rate_, kPrintRate);
  service_start_ = service_total_;
  print_start_ = print_total_;
  service_audio_.clear();
  print_audio_.clear();
  stream_begin_ = print_total_;
  next_window_end_ = print_total_ + samples_in(settings_.first_window_seconds, kPrintRate);
  unknown_since_.reset();
}

void Pipeline::feed(std::span<const float> samples, int rate) {
  if (rate != input_rate_) {
    input_rate_ = rate;
    restart_stream();
  }
  std::size_t before = service_audio_.size();
  to_service_rate_->process(samples, service_audio_);
  service_total_ += service_audio_.size() - before;
  before = print_audio_.size();
  to_print_rate_->process(samples, print_audio_);
  print_total_ += print_audio_.size() - before;
  fed_at_ = now();
  trim(service_audio_, service_start_, samples_in(settings_.keep_seconds, kServiceRate), samples_in(10, kServiceRate));
  trim(print_audio_, print_start_, samples_in(settings_.keep_seconds, kPrintRate), samples_in(10, kPrintRate));

  if (print_total_ < next_window_end_) return;
  // A chunk longer than the hop: only the newest window is looked at, at the time it ends.
  std::uint64_t hop = std::max<std::uint64_t>(1, samples_in(this->hop(), kPrintRate));
  while (next_window_end_ + hop <= print_total_) next_window_end_ += hop;
  run_window();
  next_window_end_ += hop;
}

// While nothing is on screen the first track needs only min(4, delay) of votes: a little
// denser lookups bring it on sooner.
double Pipeline::hop() const {
  return state_.track_shown() ? settings_.hop_seconds : std::min(settings_.hop_seconds, settings_.hop_searching_seconds);
}

double Pipeline::time_of_sample(std::uint64_t index) const {
  return fed_at_ - static_cast<double>(static_cast<std::int64_t>(print_total_ - index)) / kPrintRate;
}

std::vector<float> Pipeline::print_audio_between(std::uint64_t from, std::uint64_t to) const {
  from = std::max(from, print_start_);
  to = std::min(to, print_total_);
  if (to <= from) return {};
  auto first = print_audio_.begin() + static_cast<std::ptrdiff_t>(from - print_start_);
  return std::vector<float>(first, first + static_cast<std::ptrdiff_t>(to - from));
}

void Pipeline::run_window() {
  std::uint64_t end = next_window_end_;
  std::uint64_t begin = std::max(stream_begin_, end - std::min(end, samples_in(settings_.window_seconds, kPrintRate)));
  begin = std::max(begin, print_start_);
  std::span<const float> audio(print_audio_.data() + (begin - print_start_), end - begin);
  if (rms(audio) < settings_.silence_rms) {
    // Silence is the level readings' business: no lookup, no verdict.
    unknown_since_.reset();
    return;
  }
  if (window_lookup_running_) return;  // the lookups fell behind: this window is skipped
  window_lookup_running_ = true;
  offload_->run([this, window = std::vector<float>(audio.begin(), audio.end())]() -> Offload::Continuation {
    std::vector<library::Print> prints = library::fingerprint(window);
    std::optional<LocalMatch> found = library_.identify(prints);
    return [this, prints = std::move(prints), found = std::move(found)] {
      window_lookup_running_ = false;
      decide(prints, found);
    };
  });
}

// The library's answer came from the worker; what the service taught is asked here, on the
// pipeline's thread, where it changes.
void Pipeline::decide(const std::vector<library::Print>& prints, const std::optional<LocalMatch>& in_library) {
  ++local_lookups_;
  if (in_library) {
    on_local(*in_library, Identity{Identity::Source::library, in_library->ref}, "library");
    return;
  }
  if (auto found = learned_.identify(prints)) {
    on_learned(*found, prints);
    return;
  }
  on_unknown();
}

// A window the learned prints name. Shortly after the service named that track, the window's
// own prints are learned too: each window overlaps the one before, so the track stays known
// locally while its votes carry the switch, past the few seconds the service was given.
void Pipeline::on_learned(const IndexedMatch& found, const std::vector<library::Print>& prints) {
  std::string key = core::track_key(found.record);
  double strength = strength_of(found.match);
  if (key == learning_key_ && now() < learning_until_) {
    // A window the track explains less of than the chain so far holds other audio too (the
    // next track coming in): the chain stops there, so that no other music is learned as it.
    if (strength >= settings_.learn_forward_share * learning_strength_) {
      learning_strength_ = std::max(learning_strength_, strength);
      learned_.add(key, found.record, prints);
    } else {
      learning_until_ = core::kNever;
    }
  }
  on_local(LocalMatch{found.record, found.track}, Identity{Identity::Source::learned, found.track}, "learned");
}

void Pipeline::on_local(const LocalMatch& found, Identity identity, const char* origin) {
  unknown_since_.reset();
  last_local_answer_at_ = now();
  service_unknown_in_row_ = 0;
  last_answer_ = origin;
  last_answer_at_ = now();
  vote(found.record, identity);
}

// The engine's list keeps 5 votes (4 while searching) and a switch needs the leader's oldest
// kept vote to be the switch delay old: votes closer together than this would push the old
// ones out before the delay is reached, and no track would ever switch.
double Pipeline::vote_period() const {
  auto delay = static_cast<double>(state_.candidate_delay());
  int spans = state_.track_shown() ? 4 : 2;
  return std::max(hop(), delay / spans) - 0.05;
}

void Pipeline::vote(const core::Record& record, const Identity& identity, bool always) {
  // A DJ program naming the same track is a second witness: no need to wait for more votes.
  const WitnessClaim* claim = witnesses_.agreeing(record);
  bool witnessed_change = claim != nullptr && core::track_key(record) != state_.current_key();
  // The service's rare answers always count; the dense local ones keep the pace.
  if (!always) {
    if (!witnessed_change && now() - last_vote_at_ < vote_period()) return;
    last_vote_at_ = now();
  }
  if (identities_.size() > 4096) identities_.clear();
  identities_.insert_or_assign(core::track_key(record), identity);
  core::MatchOutcome outcome = claim != nullptr ? state_.note_witnessed_match(with_witness_tags(record, *claim),
                                                                             claim->track.source, claim->label)
                                                : state_.note_match(record);
  witnesses_.note_heard(record);
  std::string key = core::track_key(outcome.record);
  identities_.insert_or_assign(key, identity);
  last_verdict_at_ = now();
  if (outcome.changed) look_back(key);
}

void Pipeline::miss() {
  state_.note_miss();
  last_miss_at_ = now();
  last_verdict_at_ = last_miss_at_;
}

void Pipeline::on_unknown() {
  if (!unknown_since_) unknown_since_ = now();
  last_answer_ = "none";
  last_answer_at_ = now();
  if (service_needed()) {
    ask_service();
    return;
  }
  if (pending_) return;  // the service's verdict is on its way
  // The service found nothing in this audio and nothing local knows it either: the stretch
  // is unknown, counted at the engine's cadence.
  if (service_unknown_in_row_ > 0 && now() - last_miss_at_ >= settings_.miss_period_seconds) miss();
}

bool Pipeline::service_needed() const {
  if (pending_ || !unknown_since_) return false;
  double t = now();
  // With a track on screen a short dip of the lookups is no change of track.
  double unknown_for = t - *unknown_since_;
  if (unknown_for < (state_.track_shown() ? settings_.unknown_before_service_seconds
                                          : settings_.unknown_before_service_searching_seconds)) {
    return false;
  }
  if (t < service_quiet_until_) return false;
  return budget_.may_ask(t);
}

void Pipeline::ask_service() {
  std::uint64_t wanted = samples_in(settings_.service_sample_seconds, kServiceRate);
  std::uint64_t from = service_total_ - std::min<std::uint64_t>(service_total_ - service_start_, wanted);
  std::vector<float> audio(service_audio_.begin() + static_cast<std::ptrdiff_t>(from - service_start_),
                           service_audio_.end());
  std::uint64_t print_from =
      print_total_ - std::min<std::uint64_t>(print_total_ - std::max(print_start_, stream_begin_),
                                             samples_in(settings_.service_sample_seconds, kPrintRate));
  std::uint64_t request = next_request_++;
  pending_ = Pending{request, now(), {}};
  budget_.note_request(now());
  ++service_requests_;
  // The prints to learn if the service names the track are made before it is asked, so that
  // they are there whenever its answer comes.
  offload_->run([this, request, audio = std::move(audio),
                 print_audio = print_audio_between(print_from, print_total_)]() mutable -> Offload::Continuation {
    std::vector<library::Print> prints = library::fingerprint(print_audio);
    return [this, request, audio = std::move(audio), prints = std::move(prints)]() mutable {
      if (pending_ && pending_->request == request) pending_->prints = std::move(prints);
      service_.ask(request, std::move(audio));
    };
  });
}

void Pipeline::service_answered(std::uint64_t request, const ServiceAnswer& answer) {
  std::vector<library::Print> prints;
  double asked_at = core::kNever;
  if (pending_ && pending_->request == request) {
    prints = std::move(pending_->prints);
    asked_at = pending_->asked_at;
    pending_.reset();
  }
  double t = now();
  switch (answer.kind) {
    case ServiceAnswer::Kind::track: {
      budget_.note_answer();
      if (!answer.record || answer.record->empty()) break;
      const core::Record& record = *answer.record;
      library::TrackId id = learned_.add(core::track_key(record), record, prints);
      learning_key_ = core::track_key(record);
      learning_until_ = t + settings_.learn_forward_seconds;
      learning_strength_ = 0;
      service_unknown_in_row_ = 0;
      unknown_since_.reset();
      // Naming the track on screen again says the audio still continues it: ask less often.
      bool same = state_.track_shown() && core::track_key(state_.match_vinyl(record)) == state_.current_key();
      service_same_in_row_ = same ? service_same_in_row_ + 1 : 0;
      service_quiet_until_ = t + std::min(settings_.quiet_after_named_longest_seconds,
                                          settings_.quiet_after_named_seconds * std::exp2(service_same_in_row_));
      last_answer_ = "service";
      last_answer_at_ = t;
      vote(record, Identity{Identity::Source::learned, id}, true);
      if (core::track_key(state_.match_vinyl(record)) != state_.current_key()) {
        service_quiet_until_ = t + settings_.quiet_while_confirming_seconds;
      }
      return;
    }
    case ServiceAnswer::Kind::none:
      break;
    case ServiceAnswer::Kind::refused:
      // Not a verdict on the audio: the track on screen stays.
      budget_.note_refusal(t, answer.retry_after);
      return;
    case ServiceAnswer::Kind::failed:
      budget_.note_failure(t);
      return;
  }
  budget_.note_answer();
  ++service_unknown_in_row_;
  double wait = std::min(settings_.retry_unknown_longest_seconds,
                         settings_.retry_unknown_seconds * std::exp2(service_unknown_in_row_ - 1));
  service_quiet_until_ = t + wait;
  last_answer_ = "service";
  last_answer_at_ = t;
  // Something local has named the audio since the sample was taken: that verdict is newer.
  if (last_local_answer_at_ > asked_at) return;
  if (t - last_miss_at_ >= settings_.miss_period_seconds) miss();
}

void Pipeline::look_back(const std::string& key) {
  auto it = identities_.find(key);
  if (it == identities_.end()) return;
  const Identity identity = it->second;
  std::uint64_t span = samples_in(settings_.look_back_seconds, kPrintRate);
  std::uint64_t from = std::max({print_start_, stream_begin_, print_total_ - std::min(print_total_, span)});
  const double seconds = static_cast<double>(print_total_ - from) / kPrintRate;
  const double begins_at = time_of_sample(from);
  library::MatchSettings loose;
  loose.min_score = kLookBackLeastScore;
  offload_->run([this, key, identity, seconds, begins_at, loose,
                 audio = print_audio_between(from, print_total_)]() -> Offload::Continuation {
    auto all = std::make_shared<std::vector<library::Print>>(library::fingerprint(audio));
    std::optional<double> found;
    if (identity.source == Identity::Source::library) {
      found = earliest_held(*all, seconds, [&](const auto& prints) { return library_.holds(prints, identity.ref); });
    }
    return [this, key, identity, seconds, begins_at, loose, all, found]() mutable {
      if (identity.source == Identity::Source::learned) {
        found = earliest_held(*all, seconds, [&](const auto& prints) {
          return learned_.match_track(prints, static_cast<library::TrackId>(identity.ref), loose).has_value();
        });
      }
      // Another track may have gone on screen while the worker read the minute.
      if (found && state_.current_key() == key) state_.note_track_heard_since(begins_at + *found);
    };
  });
}

void Pipeline::note_service_asked_elsewhere(const ServiceAnswer& answer) {
  double t = now();
  budget_.note_request(t);
  ++service_requests_;
  switch (answer.kind) {
    case ServiceAnswer::Kind::refused:
      budget_.note_refusal(t, answer.retry_after);
      break;
    case ServiceAnswer::Kind::failed:
      budget_.note_failure(t);
      break;
    default:
      budget_.note_answer();
  }
}

std::optional<double> Pipeline::refused_for() const {
  double t = now();
  if (auto until = budget_.refused_until(t)) return *until - t;
  return std::nullopt;
}

PipelineStatus Pipeline::status() const {
  double t = now();
  PipelineStatus status;
  status.last_answer = last_answer_;
  status.last_answer_at = last_answer_at_;
  status.service_requests = service_requests_;
  status.service_used_last_hour = budget_.used_last_hour(t);
  status.service_budget_per_hour = budget_.settings().per_hour;
  status.service_budget_per_minute = budget_.settings().per_minute;
  if (auto until = budget_.backing_off_until(t)) status.backing_off_for = *until - t;
  status.refusals = budget_.refusals();
  status.failures = budget_.failures();
  status.learned_tracks = learned_.tracks();
  status.local_lookups = local_lookups_;
  status.waiting_for_service = pending_.has_value();
  status.witness = witnesses_.explanation(t);
  return status;
}

}  // namespace corvane::listening
