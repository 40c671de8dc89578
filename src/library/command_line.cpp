// The library commands: add (with a progress bar on a terminal), identify, stats, remove.
#include "library/command_line.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <optional>

#include "library/music_library.hpp"
#include "platform/process_info.hpp"

namespace corvane::library {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kUsage =
    "Usage: corvane-live library add DIR...       index the music under the folders\n"
    "       corvane-live library identify FILE... name the library track each recording is from\n"
    "                                             (one JSON object a line)\n"
    "       corvane-live library stats            what the index holds\n"
    "       corvane-live library remove DIR       forget a folder and its tracks\n"
    "The index lives in the data folder (CORVANE_DATA_DIR).\n";

void draw_progress(const IndexProgress& progress) {
  const int width = 30;
  double share = progress.files_found ? static_cast<double>(progress.files_done) / progress.files_found : 1.0;
  int filled = static_cast<int>(share * width);
  // The first precision cuts the mark string to the filled part and the field width pads an empty
  // string for the rest, so the mark string must be at least `width` long.
  std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu files, %.1f h indexed, %zu skipped ", filled,
               "##############################", width - filled, "", progress.files_done, progress.files_found,
               progress.seconds_indexed / 3600.0, progress.files_skipped);
  std::fflush(stderr);
}

// Checks every folder before indexing any, so a bad argument at the end of the list does not leave
// the earlier folders half handled.
int add(MusicLibrary& library, const std::vector<std::string>& args, const fs::path& data_folder) {
  std::vector<fs::path> folders;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // With an error code a missing or unreadable path simply counts as no folder and ends in
    // status 2; the throwing overload would end in the caller's catch with status 1.
    std::error_code ec;
    if (!fs::is_directory(args[i], ec)) {
      std::fprintf(stderr, "corvane-live library: %s is not a folder\n", args[i].c_str());
      return 2;
    }
    if (auto refused = refused_music_folder(args[i], data_folder)) {
      std::fprintf(stderr, "corvane-live library: %s: %s\n", args[i].c_str(), refused->c_str());
      return 2;
    }
    folders.emplace_back(args[i]);
  }
  // The bar goes to stderr and only to a terminal, which keeps carriage returns out of logs and
  // out of the results on stdout.
  bool terminal = platform::standard_error_is_terminal();
  auto started = std::chrono::steady_clock::now();
  IndexProgress done = library.add_folders(folders, terminal ? ProgressFn(draw_progress) : ProgressFn());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (terminal) std::fputc('\n', stderr);
  // The list comes from the store, which keeps its entries between runs, so it can name files that
  // this run did not touch.
  for (const SkippedFile& file : library.store().skipped()) {
    std::printf("skipped: %s (%s)\n", file.path.c_str(), file.reason.c_str());
  }
  std::printf("%zu files: %zu indexed (%.2f h of audio in %.1f s), %zu unchanged, %zu skipped, %zu removed\n",
              done.files_found, done.files_indexed, done.seconds_indexed / 3600.0, seconds, done.files_unchanged,
              done.files_skipped, done.files_removed);
  // Checked after the summary, so what was indexed is still reported when the status is 1.
  if (!done.walk_failure.empty()) {
    std::fprintf(stderr, "corvane-live library: %s\n", done.walk_failure.c_str());
    return 1;
  }
  return 0;
}

// A JSON object written member by member, so numbers keep a readable fixed precision.
class JsonLine {
 public:
  JsonLine& text(const char* key, const std::optional<std::string>& value) {
    return raw(key, value ? json::serialize(json::value(*value)) : "null");
  }
  // An absent value becomes null; otherwise 1.0234 with 3 decimals is written as 1.023.
  JsonLine& number(const char* key, std::optional<double> value, int decimals) {
    if (!value) return raw(key, "null");
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, *value);
    return raw(key, buffer);
  }
  JsonLine& flag(const char* key, std::optional<bool> value) { return raw(key, value ? (*value ? "true" : "false") : "null"); }
  // `value` goes in as it stands and must already be valid JSON; only the key is quoted and
  // escaped here.
  JsonLine& raw(const char* key, const std::string& value) {
    // `out_` starts as the opening brace alone, so a length of 1 means no member yet and no comma.
    out_ += (out_.size() > 1 ? "," : "") + json::serialize(json::value(key)) + ":" + value;
    return *this;
  }
  std::string done() const { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

// Processor time of this process: the work a query costs, whatever else the machine runs.
double cpu_ms() {
  // 2 s and 500,000,000 ns give 2000 + 500 = 2500 ms. Time spent in a child process, such as
  // ffmpeg decoding, is not in this clock.
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Prints one line for a recording it could decode, match or not. An unreadable one gives only a
// message on stderr, so output lines pair up with the arguments only if no file failed. Other
// exceptions pass to run_library_command and end the whole run.
int identify(const MusicLibrary& library, const std::string& file) {
  // Both clocks start before decoding, so the reported times cover reading the file as well as the
  // search.
  auto started = std::chrono::steady_clock::now();
  const double cpu_started = cpu_ms();
  std::vector<float> samples;
  try {
    samples = decode_file(file);
  } catch (const UndecodableFile& e) {
    std::fprintf(stderr, "corvane-live library: cannot read %s: %s\n", file.c_str(), e.what());
    return 1;
  }
  auto found = library.identify(samples);
  double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  double cpu = cpu_ms() - cpu_started;
  // Without a match each picked member is null, so the object has the same keys either way; the
  // score is 0 instead.
  auto pick = [&](auto get) { return found ? std::optional(get(*found)) : std::nullopt; };
  JsonLine answer;
  answer.flag("match", found.has_value())
      .text("artist", pick([](const Identified& f) { return f.track.tags.artist; }))
      .text("title", pick([](const Identified& f) { return f.track.tags.title; }))
      .text("path", pick([](const Identified& f) { return f.track.path; }))
      .number("offset_seconds", pick([](const Identified& f) { return f.match.offset_seconds; }), 2)
      .number("speed", pick([](const Identified& f) { return f.match.speed; }), 3)
      .flag("key_lock", pick([](const Identified& f) { return f.match.key_lock; }))
      .number("score", found ? found->match.score : 0, 0)
      .number("elapsed_ms", elapsed, 1)
      .number("cpu_ms", cpu, 1);
  std::printf("%s\n", answer.done().c_str());
  // Output to a pipe is normally held in a buffer; flushing lets a reading script have each answer
  // before the next file is decoded.
  std::fflush(stdout);
  return 0;
}

int stats(const MusicLibrary& library) {
  StoreTotals totals = library.store().totals();
  double hours = totals.seconds / 3600.0;
  json::array folders;
  for (const std::string& folder : library.store().folders()) folders.emplace_back(folder);
  JsonLine answer;
  // The counts pass through double, which is exact for whole numbers up to 2^53. With no hours
  // indexed, bytes_per_hour is 0, since a division by zero would print something that is not JSON.
  answer.number("tracks", static_cast<double>(totals.tracks), 0)
      .number("hours", hours, 3)
      .number("postings", static_cast<double>(totals.postings), 0)
      .number("stale_postings", static_cast<double>(totals.stale_postings), 0)
      .number("skipped_files", static_cast<double>(totals.skipped), 0)
      .number("bytes", static_cast<double>(totals.bytes), 0)
      .number("bytes_per_hour", hours > 0 ? static_cast<double>(totals.bytes) / hours : 0.0, 0)
      .raw("folders", json::serialize(folders));
  std::printf("%s\n", answer.done().c_str());
  return 0;
}

}  // namespace

int run_library_command(const std::vector<std::string>& args, const fs::path& data_folder) {
  const std::string command = args.empty() ? "" : args[0];
  // Arguments are checked before the library is opened. stats and remove take an exact count, so a
  // surplus argument is a usage error and is not silently ignored.
  bool known = (command == "add" && args.size() >= 2) || (command == "identify" && args.size() >= 2) ||
               (command == "stats" && args.size() == 1) || (command == "remove" && args.size() == 2);
  if (!known) {
    // Help is not among the known commands and so lands here too, but as a success on stdout; no
    // command or a wrong one gets the same text on stderr with status 2.
    std::fputs(kUsage, command == "help" || command == "--help" ? stdout : stderr);
    return command == "help" || command == "--help" ? 0 : 2;
  }
  try {
    MusicLibrary library(library_folder(data_folder));
    if (command == "add") return add(library, args, data_folder);
    if (command == "identify") {
      // One process for many recordings, as in the running program: the index is opened and
      // mapped once.
      int worst = 0;
      // An unreadable file does not stop the ones after it: results 0, 1, 0 give status 1.
      for (std::size_t i = 1; i < args.size(); ++i) worst = std::max(worst, identify(library, args[i]));
      return worst;
    }
    if (command == "stats") return stats(library);
    // Only remove gets this far, as the check above lets no other command through.
    std::printf("%zu files removed from the library\n", library.remove_folder(args[1]));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane-live library: %s\n", e.what());
    return 1;
  }
}

}  // namespace corvane::library
