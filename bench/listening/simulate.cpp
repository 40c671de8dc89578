// Plays rendered DJ mixes through the listening pipeline and through today's cadence (an
// 11 s sample every 10 s, the library first, then the service), time-warped: the engine's
// clock is the mix's clock, so hours of sets take minutes. The recognition service is a
// fake that answers from the mix's ground truth after 0.5-3 s and refuses above a rate.
// Writes one events file per mix and policy for score.py.
//
// The witness policies add the DJ software as a second witness to the pipeline: "witness" names
// what a two-deck player holds (each track loaded a minute before it is heard, kept until its
// deck is loaded again), "witness-wrong" names, all set long, the track after the one heard
// (loaded, never audible while named).
//
//   simulate --mixes DIR --out DIR [--policies baseline,pipeline,witness,witness-wrong] [--rate 5] [--storm-at S]
//            [--storm-minutes 5] [--retry-after S] [--seed 1] [--store DIR]
//            [--variant NAME:setting=value,...]...
//
// A variant is one more pipeline policy with some of its settings changed, for comparing
// settings on the same mixes in one run (e.g. --variant no-chain:learn_forward_seconds=0).
#include <sndfile.h>
#include <time.h>

#include <boost/json.hpp>

#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/tracklist.hpp"
#include "library/audio_file.hpp"
#include "library/local_step.hpp"
#include "library/music_library.hpp"
#include "listening/pipeline.hpp"
#include "witness/witness_source.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace corvane;

namespace {

// utc_now adds this base and history_of takes it off again, so a history time of base + 12.5 s
// comes out as 12.5 s into the mix.
constexpr double kUtcBase = 1'765'800'000.0;  // the fake clock's UTC seconds at monotonic 0

// Time stands still until a run loop writes now, so everything that reads this clock sees mix
// seconds, however fast the loop turns.
class MixClock final : public core::Clock {
 public:
  double monotonic() override { return now; }
  core::SystemTime utc_now() override {
    // The sum is about 1.8e15 microseconds, below 2^53, so a double still holds it to the whole
    // microsecond before the cast.
    return core::SystemTime(std::chrono::microseconds(static_cast<long long>((kUtcBase + now) * 1e6)));
  }
  double now = 0;
};

// One ground-truth entry of a mix. FakeService judges what leads by takeover and end, while the
// witness policies go by start and takeover; all three are seconds from the start of the mix.
struct Track {
  std::string artist, title, known_by;
  double start = 0, takeover = 0, end = 0;
};

struct Mix {
  std::string name;
  double duration = 0;
  std::vector<Track> tracks;
  fs::path library_folder;
  // Indexed as seconds times rate, so the two fields must come from the same read_wav call.
  std::vector<float> audio;  // mono
  int rate = 44100;
};

struct Options {
  fs::path mixes, out, store;
  std::vector<std::string> policies = {"baseline", "pipeline"};
  // Keyed by policy name. The same name also stands in policies, which is what makes main run the
  // variant.
  std::map<std::string, listening::PipelineSettings> variants;
  int rate = 5;
  // A negative storm_at means no storm, and a retry_after of 0 means refusals carry no waiting
  // time.
  double storm_at = -1, storm_seconds = 300, retry_after = 0;
  unsigned seed = 1;
};

// Counts the CPU time of the calling thread only. Run loops take the difference of two readings,
// which leaves out time spent waiting and work done on other threads.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<float> read_wav(const fs::path& path, int& rate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
  // This call counts in frames, not single values, which is why the buffer above holds frames
  // times channels.
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  rate = info.samplerate;
  std::vector<float> mono(static_cast<std::size_t>(info.frames));
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0;
    for (int c = 0; c < info.channels; ++c) sum += interleaved[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)];
    // The average, not the sum, keeps the level in range: two channels at 0.8 give 0.8, where a
    // sum would give 1.6.
    mono[i] = sum / static_cast<float>(info.channels);
  }
  return mono;
}

Mix load_mix(const fs::path& json_path) {
  std::ifstream in(json_path);
  std::stringstream text;
  text << in.rdbuf();
  json::object doc = json::parse(text.str()).as_object();
  Mix mix;
  mix.name = json_path.stem().string();
  mix.duration = doc.at("duration_s").to_number<double>();
  for (const auto& value : doc.at("tracks").as_array()) {
    const auto& t = value.as_object();
    mix.tracks.push_back(Track{std::string(t.at("artist").as_string()), std::string(t.at("title").as_string()),
                               std::string(t.at("known_by").as_string()), t.at("start_s").to_number<double>(),
                               t.at("takeover_s").to_number<double>(), t.at("end_s").to_number<double>()});
  }
  // The key is optional. Without it the path stays empty, library_for returns null and the mix
  // runs with the service alone.
  if (auto it = doc.find("library_folder"); it != doc.end()) mix.library_folder = std::string(it->value().as_string());
  mix.audio = read_wav(fs::path(json_path).replace_extension(".wav"), mix.rate);
  return mix;
}

// The service as the fake on loopback behaves: answers for what leads the mix in the middle
// of the sample when only the service knows it, refuses above the rate and in a storm.
class FakeService {
 public:
  // Keeps references, so the mix and options must outlive it. Each run builds its own from the
  // same seed, so all policies draw from the same sequence of delays.
  FakeService(const Mix& mix, const Options& options) : mix_(mix), options_(options), random_(options.seed) {}

  struct Reply {
    listening::ServiceAnswer answer;
    double at;  // when it arrives
    int status;
  };

  // Calls must come in time order, because old requests are dropped from the front of recent_
  // until one younger than 60 s is met.
  Reply ask(double t, double sample_seconds) {
    while (!recent_.empty() && t - recent_.front() >= 60) recent_.pop_front();
    bool storm = options_.storm_at >= 0 && t >= options_.storm_at && t < options_.storm_at + options_.storm_seconds;
    bool over = static_cast<int>(recent_.size()) >= options_.rate;
    // Counted before the verdict, so refused requests use up the rate too. At rate 5, with asks
    // every 10 s from 0, the one at 50 is refused; at 60 the ask from 0 has expired, but those
    // from 10 to 50 still make five, so it is refused again.
    recent_.push_back(t);
    if (storm || over) {
      std::optional<double> retry;
      if (options_.retry_after > 0) retry = options_.retry_after;
      requests.push_back({t, 429});
      // A refusal arrives at the moment of asking and draws no random delay.
      return {{listening::ServiceAnswer::Kind::refused, {}, retry, {}}, t, 429};
    }
    requests.push_back({t, 200});
    double delay = std::uniform_real_distribution<double>(0.5, 3.0)(random_);
    // t is the end of the sample, so 11 s of audio asked about at 100 is judged by what leads at
    // 94.5.
    double middle = t - sample_seconds / 2;
    const Track* leading = nullptr;
    for (const Track& track : mix_.tracks) {
      // The last track that qualifies wins, which relies on the tracks being listed in order of
      // takeover.
      if (track.takeover <= middle) leading = &track;
    }
    // Nothing is named before the first takeover, after the leading track's end, or when the track
    // is not known by the service. Such an answer still takes its delay, as a real lookup would.
    if (!leading || leading->known_by != "service" || middle > leading->end) {
      return {{listening::ServiceAnswer::Kind::none, {}, {}, {}}, t + delay, 200};
    }
    core::Record record{{"artist", leading->artist}, {"title", leading->title}, {"artwork", nullptr}};
    return {{listening::ServiceAnswer::Kind::track, record, {}, {}}, t + delay, 200};
  }

  std::vector<std::pair<double, int>> requests;

 private:
  const Mix& mix_;
  const Options& options_;
  std::mt19937 random_;
  std::deque<double> recent_;
};

// What a run leaves for the scorer.
struct Recorder {
  json::array shown;
  // Keys built in observe contain a line break, so this start value equals none of them and the
  // first observation is always recorded, even when no track is shown.
  std::string last_key = "\x01";
  // Call it after each step's changes to the state. It records only changes of artist or title, so
  // a track that stays up for minutes leaves one entry with the time it first appeared.
  void observe(const core::AppState& state, double t) {
    const core::Record& track = state.track();
    // A track with this key is written with empty artist and title, so the scorer sees the moment
    // the display went blank as a change of its own.
    bool none = core::track_key(track) == "id::id";
    std::string artist = none ? "" : core::record_text(track, "artist");
    std::string title = none ? "" : core::record_text(track, "title");
    std::string key = artist + "\n" + title;
    if (key == last_key) return;
    last_key = key;
    shown.push_back(json::object{{"t", std::round(t * 1000) / 1000}, {"artist", artist}, {"title", title}});
  }
};

// Turns the state's history into mix seconds, leaving out entries whose source is "unidentified".
// An entry whose start time cannot be parsed is placed at 0.
json::array history_of(const core::AppState& state) {
  json::array out;
  for (const auto& entry : state.history()) {
    if (core::record_text(entry, "source") == "unidentified") continue;
    auto micros = core::parse_utc_time(core::record_text(entry, "started_at"));
    double at = micros ? static_cast<double>(*micros) / 1e6 - kUtcBase : 0;
    out.push_back(json::object{{"artist", core::record_text(entry, "artist")},
                               {"title", core::record_text(entry, "title")},
                               {"started_at_s", std::round(at * 1000) / 1000}});
  }
  return out;
}

// Root mean square of the chunk, with 0 for an empty one to avoid dividing by zero.
double level_of(std::span<const float> chunk) {
  double sum = 0;
  for (float s : chunk) sum += static_cast<double>(s) * s;
  return chunk.empty() ? 0 : std::sqrt(sum / static_cast<double>(chunk.size()));
}

// Only the overall level is real here; the visualizer bands are filled with zeros.
void post_level(core::AppState& state, std::span<const float> chunk) {
  state.note_reading(core::LevelReading{std::vector<double>(core::VISUALIZER_BANDS, 0.0), level_of(chunk), {}, {}});
}

struct RunResult {
  Recorder recorder;
  std::vector<std::pair<double, int>> requests;
  std::uint64_t local_lookups = 0;
  double cpu = 0;
  json::array history;
};

// Today: an 11 s sample every 10 s; the library, then the service; one at a time.
RunResult run_baseline(const Mix& mix, const Options& options, const std::shared_ptr<const library::MusicLibrary>& lib) {
  MixClock clock;
  core::AppState state(clock, nullptr);
  state.set_listening(true);
  FakeService service(mix, options);
  RunResult result;
  double cpu = thread_cpu();
  const double half = 0.5;
  // The first sample waits until 11 s have played, so the t - 11 below never goes negative.
  double next_sample = 11;
  std::optional<FakeService::Reply> pending;
  // Capped at the mix's duration. Both ends of a chunk use this same rounding, so neighbouring
  // chunks meet without a gap or an overlap.
  auto samples_at = [&](double t) { return static_cast<std::size_t>(std::min(t, mix.duration) * mix.rate); };
  // Steps of 0.5 are exact in binary, so t gathers no rounding error over hours of mix.
  for (double t = half; t <= mix.duration; t += half) {
    // Set before anything touches the state, so that what happens in this step is stamped with
    // this step's time.
    clock.now = t;
    post_level(state, std::span<const float>(mix.audio).subspan(samples_at(t - half), samples_at(t) - samples_at(t - half)));
    // An answer is handed over at the first step not before its arrival: asked at 11 with a delay
    // of 1.3 s, it lands at 12.5. This comes ahead of sampling, so a new sample can start in the
    // same step.
    if (pending && pending->at <= t) {
      const auto& answer = pending->answer;
      if (answer.kind == listening::ServiceAnswer::Kind::track) {
        state.note_match(*answer.record);
      } else if (answer.kind == listening::ServiceAnswer::Kind::none) {
        state.note_miss();
      } else {
        state.note_recognition_failure(core::AppState::RecognitionFailure::error);
      }
      pending.reset();
    }
    // While an answer is outstanding no sample is taken, even if one is due. The next is counted
    // from the moment of this one, so a late sample moves the later ones back too.
    if (!pending && t >= next_sample) {
      next_sample = t + 10;
      std::span<const float> sample(mix.audio.data() + samples_at(t - 11), samples_at(t) - samples_at(t - 11));
      std::optional<library::Identified> found;
      if (lib) {
        ++result.local_lookups;
        found = lib->identify(library::to_fingerprint_rate(std::vector<float>(sample.begin(), sample.end()), 1, mix.rate));
      }
      if (found) {
        state.note_match(library::record_of(*found));
      } else {
        // Reached only when the library is absent or found nothing; a library match is noted at
        // once and costs no service request.
        pending = service.ask(t, 11);
      }
    }
    result.recorder.observe(state, t);
  }
  result.cpu = thread_cpu() - cpu;
  result.requests = service.requests;
  result.history = history_of(state);
  return result;
}

// Stands between the pipeline and FakeService: ask works out the reply at once but parks it in
// replies, and run_pipeline delivers it when the mix clock reaches its arrival time.
class SimService final : public listening::ServiceCaller {
 public:
  SimService(FakeService& fake, MixClock& clock) : fake_(fake), clock_(clock) {}
  void ask(std::uint64_t request, std::vector<float> audio) override {
    // The length follows from the sample count, so the audio must already be at kServiceRate;
    // FakeService needs it to find the middle of the sample.
    double seconds = static_cast<double>(audio.size()) / listening::kServiceRate;
    // The program posts the sample as WAV; the encoding is part of the cost.
    std::string bytes = listening::wav_bytes(audio, listening::kServiceRate);
    replies.emplace_back(request, fake_.ask(clock_.now, seconds));
  }
  // In order of asking, each with the request number that the pipeline needs to match the answer
  // to its question.
  std::deque<std::pair<std::uint64_t, FakeService::Reply>> replies;

 private:
  FakeService& fake_;
  MixClock& clock_;
};

// What the DJ software names at a mix second under a witness policy, newest first.
using Witness = std::function<std::vector<witness::WitnessTrack>(double t)>;

constexpr double kLoadedBefore = 60;  // a track is loaded this long before it is heard

witness::WitnessTrack named(const Track& track) {
  return witness::WitnessTrack{track.artist, track.title, std::nullopt, std::nullopt, "serato"};
}

// The functions returned hold a reference to the mix and must not outlive it. Any other policy
// gets an empty function, which run_pipeline takes as no witness at all.
Witness witness_for(const Mix& mix, const std::string& policy) {
  if (policy == "witness") {
    // Two decks: the newest two tracks loaded by now.
    return [&mix](double t) {
      std::vector<witness::WitnessTrack> decks;
      for (auto it = mix.tracks.rbegin(); it != mix.tracks.rend() && decks.size() < 2; ++it) {
        // Tracks heard within the first minute count as loaded from 0. With starts at 0, 40 and
        // 300, the decks hold the second and first tracks until 240, then the third and second.
        if (std::max(0.0, it->start - kLoadedBefore) <= t) decks.push_back(named(*it));
      }
      return decks;
    };
  }
  if (policy == "witness-wrong") {
    // Always the track after the one that leads: it is loaded, but not heard while named.
    return [&mix](double t) {
      std::vector<witness::WitnessTrack> decks;
      for (std::size_t i = 0; i < mix.tracks.size(); ++i) {
        // A track stops leading here as soon as the next one starts, not at its takeover. If the
        // next starts at 200 and takes over at 230, nothing is named in between, so the named
        // track is never one that can be heard.
        bool leads = mix.tracks[i].takeover <= t && (i + 1 == mix.tracks.size() || mix.tracks[i + 1].start > t);
        // The last track has no successor, so nothing is named while it leads.
        if (leads && i + 1 < mix.tracks.size()) decks.push_back(named(mix.tracks[i + 1]));
      }
      return decks;
    };
  }
  return {};
}

RunResult run_pipeline(const Mix& mix, const Options& options, const std::shared_ptr<const library::MusicLibrary>& lib,
                       const Witness& witness = {}, const listening::PipelineSettings& settings = {}) {
  MixClock clock;
  core::AppState state(clock, nullptr);
  state.set_listening(true);
  FakeService fake(mix, options);
  SimService service(fake, clock);
  // The lookup gets a function rather than the library itself, and that function returns null for
  // a mix without a library.
  listening::LibraryLookup library([lib] { return lib; });
  RunResult result;
  double cpu = thread_cpu();
  {
    // The inner block destroys the pipeline before the CPU time and the history are read, and
    // while the state, library and service it was given still exist.
    listening::Pipeline pipeline(state, library, service, settings);
    const double chunk = 0.5;  // level readings at the page's pace; audio in the same steps
    auto samples_at = [&](double t) { return static_cast<std::size_t>(std::min(t, mix.duration) * mix.rate); };
    for (double t = chunk; t <= mix.duration; t += chunk) {
      clock.now = t;
      std::span<const float> audio(mix.audio.data() + samples_at(t - chunk), samples_at(t) - samples_at(t - chunk));
      post_level(state, audio);
      // Given before the audio, so the pipeline knows the decks' contents when it works on this
      // step's sound.
      if (witness) pipeline.note_witness("serato", "Serato DJ", witness(t));
      pipeline.feed(audio, mix.rate);
      // Only the front is tested, so answers are delivered in the order of asking. One asked at 20
      // and due at 22.8 holds back one asked at 21 and due at 21.6; both go in at 23.
      while (!service.replies.empty() && service.replies.front().second.at <= t) {
        auto [request, reply] = service.replies.front();
        // The reply is copied out and removed first, so the queue is in order should
        // service_answered lead to another ask.
        service.replies.pop_front();
        pipeline.service_answered(request, reply.answer);
      }
      result.recorder.observe(state, t);
    }
    result.local_lookups = pipeline.status().local_lookups;
  }
  result.cpu = thread_cpu() - cpu;
  result.requests = fake.requests;
  result.history = history_of(state);
  return result;
}

// Opens and indexes each library folder once and shares it among the mixes that name it. This
// happens before the runs start their CPU count, so indexing is not charged to any policy.
std::shared_ptr<const library::MusicLibrary> library_for(const Mix& mix, const Options& options,
                                                         std::map<fs::path, std::shared_ptr<library::MusicLibrary>>& cache) {
  if (mix.library_folder.empty() || !fs::exists(mix.library_folder)) return nullptr;
  // A reference into the cache: a new folder gets a null entry here, and the assignment below
  // fills it for later mixes.
  auto& lib = cache[mix.library_folder];
  if (!lib) {
    // The folder name is a hash of the library's path, which keeps the stores of different
    // libraries apart under one parent.
    fs::path store = options.store / std::to_string(std::hash<std::string>()(mix.library_folder.string()));
    fs::create_directories(store);
    lib = std::make_shared<library::MusicLibrary>(store);
    auto progress = lib->add_folders({mix.library_folder}, {}, nullptr, 1);
    std::cerr << "library " << mix.library_folder << ": " << progress.files_indexed << " indexed, "
              << progress.files_unchanged << " unchanged\n";
  }
  return lib;
}

void write_events(const Options& options, const Mix& mix, const std::string& policy, const RunResult& result) {
  json::array requests;
  for (const auto& [t, status] : result.requests) requests.push_back(json::object{{"t", t}, {"status", status}});
  json::object events{{"mix", mix.name},
                      {"policy", policy},
                      {"shown", result.recorder.shown},
                      {"history", result.history},
                      {"service_requests", requests},
                      {"local_lookups", result.local_lookups},
                      {"cpu_seconds", result.cpu},
                      {"listened_seconds", mix.duration}};
  // One file per mix and policy, such as set1.pipeline.json; a repeat run with the same names
  // replaces it.
  std::ofstream(options.out / (mix.name + "." + policy + ".json")) << json::serialize(events) << "\n";
}

void set_setting(listening::PipelineSettings& settings, const std::string& item) {
  auto equals = item.find('=');
  if (equals == std::string::npos) throw std::runtime_error("a setting is name=value: " + item);
  std::string name = item.substr(0, equals);
  // Text that does not start with a number makes stod throw, which ends the program through main's
  // handler.
  double value = std::stod(item.substr(equals + 1));
  // Maps names to the fields of the caller's settings, so the write below changes them in place. A
  // setting has to be listed here before --variant can reach it.
  std::map<std::string, double*> numbers = {
      {"window_seconds", &settings.window_seconds},
      {"hop_seconds", &settings.hop_seconds},
      {"unknown_before_service_seconds", &settings.unknown_before_service_seconds},
      {"quiet_after_named_seconds", &settings.quiet_after_named_seconds},
      {"quiet_while_confirming_seconds", &settings.quiet_while_confirming_seconds},
      {"learn_forward_seconds", &settings.learn_forward_seconds},
      {"learn_forward_share", &settings.learn_forward_share},
  };
  if (auto it = numbers.find(name); it != numbers.end()) *it->second = value;
  else throw std::runtime_error("no such setting: " + name);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i on to the value it returns, so the loop does not read that value as the next
    // argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--mixes") options.mixes = value();
    else if (arg == "--out") options.out = value();
    else if (arg == "--store") options.store = value();
    else if (arg == "--rate") options.rate = std::stoi(value());
    else if (arg == "--storm-at") options.storm_at = std::stod(value());
    else if (arg == "--storm-minutes") options.storm_seconds = std::stod(value()) * 60;
    else if (arg == "--retry-after") options.retry_after = std::stod(value());
    else if (arg == "--seed") options.seed = static_cast<unsigned>(std::stoul(value()));
    else if (arg == "--policies") {
      // Replaces the default list and also drops names that an earlier --variant added, so
      // --policies belongs before --variant.
      options.policies.clear();
      std::stringstream list(value());
      for (std::string name; std::getline(list, name, ',');) options.policies.push_back(name);
    } else if (arg == "--variant") {
      std::string text = value();
      auto colon = text.find(':');
      // Without a colon this takes the whole text as the name, and the variant keeps the default
      // settings.
      std::string name = text.substr(0, colon);
      listening::PipelineSettings settings;
      std::stringstream list(colon == std::string::npos ? "" : text.substr(colon + 1));
      for (std::string item; std::getline(list, item, ',');) set_setting(settings, item);
      options.variants[name] = settings;
      options.policies.push_back(name);
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  if (options.mixes.empty() || options.out.empty()) throw std::runtime_error("--mixes and --out are needed");
  if (options.store.empty()) options.store = options.out / "library-store";
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options = parse(argc, argv);
    fs::create_directories(options.out);
    std::vector<fs::path> mixes;
    for (const auto& entry : fs::directory_iterator(options.mixes)) {
      // Descriptions without a recording beside them are passed over, since load_mix needs both.
      if (entry.path().extension() == ".json" && fs::exists(fs::path(entry.path()).replace_extension(".wav"))) {
        mixes.push_back(entry.path());
      }
    }
    // Directory order is unspecified; sorting makes the order of runs and messages repeatable.
    std::sort(mixes.begin(), mixes.end());
    std::map<fs::path, std::shared_ptr<library::MusicLibrary>> cache;
    double listened = 0;
    std::map<std::string, double> cpu;
    for (const auto& path : mixes) {
      Mix mix = load_mix(path);
      auto lib = library_for(mix, options, cache);
      // Added once per mix, while each policy has its own CPU sum, so every policy is measured
      // against the full listening time.
      listened += mix.duration;
      for (const auto& policy : options.policies) {
        auto variant = options.variants.find(policy);
        // "baseline" is tested first, then the variants. Any name left over runs the pipeline with
        // its default settings, with a witness only if witness_for knows the name.
        RunResult result = policy == "baseline" ? run_baseline(mix, options, lib)
                           : variant != options.variants.end()
                               ? run_pipeline(mix, options, lib, {}, variant->second)
                               : run_pipeline(mix, options, lib, witness_for(mix, policy));
        cpu[policy] += result.cpu;
        // Written straight after each run, so finished results are already on disk if a later mix
        // throws.
        write_events(options, mix, policy, result);
        std::cerr << mix.name << " " << policy << ": " << result.requests.size() << " service requests, "
                  << result.local_lookups << " local lookups, " << result.cpu << " s CPU\n";
      }
    }
    for (const auto& [policy, seconds] : cpu) {
      // For example, 36 s of CPU over 7,200 s listened prints 0.5 %. The lower bound of 1 s avoids
      // dividing by zero when no mix was found.
      std::cout << policy << ": " << listened / 3600 << " h listened, " << seconds << " s CPU, "
                << 100 * seconds / std::max(listened, 1.0) << " % of one core while listening\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "simulate: " << e.what() << "\n";
    return 1;
  }
}
