// The music library end to end on real music: indexing, identifying at DJ speeds, saying
// "no match" for music it does not hold, skipping unreadable files, rescanning, and the
// command line.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "integration/library/music_fixture.hpp"
#include "library/command_line.hpp"
#include "library/music_library.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::library::IndexProgress;
using corvane::library::MusicLibrary;
using corvane::testing::TempDir;
using namespace corvane::testing;

// One library of two real tracks, indexed once for the whole suite.
class IndexedLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new TempDir();
    fs::create_directories(*scratch_ / "music");
    fs::copy_file(kFrontiers, *scratch_ / "music" / "frontiers.mp3");
    fs::copy_file(kMachineWars, *scratch_ / "music" / "machine_wars.mp3");
    library_ = new MusicLibrary(*scratch_ / "store");
    first_run_ = library_->add_folders({*scratch_ / "music"});
  }
  static void TearDownTestSuite() {
    delete library_;
    delete scratch_;
  }
  static TempDir* scratch_;
  static MusicLibrary* library_;
  static IndexProgress first_run_;
};
TempDir* IndexedLibrary::scratch_ = nullptr;
MusicLibrary* IndexedLibrary::library_ = nullptr;
IndexProgress IndexedLibrary::first_run_;

TEST_F(IndexedLibrary, IndexesEveryTrackWithItsTags) {
  EXPECT_EQ(first_run_.files_indexed, 2u);
  EXPECT_EQ(first_run_.files_skipped, 0u);
  auto totals = library_->store().totals();
  EXPECT_EQ(totals.tracks, 2u);
  EXPECT_NEAR(totals.seconds, 440.75 + 290.58, 1.0);
  auto track = library_->store().track_at((*scratch_ / "music" / "machine_wars.mp3").string());
  ASSERT_TRUE(track);
  EXPECT_FALSE(track->tags.title.empty());
}

TEST_F(IndexedLibrary, FindsTheTrackAtItsOffsetAtDjSpeeds) {
  struct Case {
    fs::path source;
    double start;
    const char* effect;
    double factor;
  };
  const Case cases[] = {
      {kFrontiers, 95.0, "", 1.0},       {kMachineWars, 31.5, "", 1.0},   {kFrontiers, 200.0, "speed", 0.95},
      {kFrontiers, 200.0, "speed", 1.05}, {kMachineWars, 120.0, "speed", 0.92}, {kMachineWars, 150.0, "speed", 1.08},
      {kFrontiers, 300.0, "tempo", 0.95}, {kMachineWars, 60.0, "tempo", 1.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + " " + c.effect + " " + std::to_string(c.factor));
    auto samples = excerpt_samples(c.source, c.start, 10.0, *scratch_ / "query.wav", c.effect, c.factor);
    auto found = library_->identify(samples);
    ASSERT_TRUE(found);
    EXPECT_EQ(fs::path(found->track.path).filename(), c.source.filename());
    EXPECT_NEAR(found->match.offset_seconds, c.start, 0.3);
    EXPECT_NEAR(found->match.speed, c.factor, 0.01);
    EXPECT_EQ(found->match.key_lock, std::string(c.effect) == "tempo");
  }
}

TEST_F(IndexedLibrary, MusicOutsideTheLibraryGivesNoMatch) {
  for (double start : {10.0, 80.0, 150.0, 220.0, 290.0}) {
    for (auto [effect, factor] : {std::pair{"", 1.0}, std::pair{"speed", 1.04}, std::pair{"tempo", 0.96}}) {
      SCOPED_TRACE(std::to_string(start) + " " + effect);
      auto samples = excerpt_samples(kHeldOut, start, 10.0, *scratch_ / "query.wav", effect, factor);
      EXPECT_FALSE(library_->identify(samples));
    }
  }
  auto noise_file = *scratch_ / "noise.wav";
  ASSERT_EQ(std::system(("sox -q -n -r 16000 -c 1 -b 16 " + quoted(noise_file) + " synth 10 pinknoise").c_str()), 0);
  EXPECT_FALSE(library_->identify(corvane::library::decode_file(noise_file)));
  std::vector<float> silence(10 * corvane::library::kFingerprintRate, 0.0f);
  EXPECT_FALSE(library_->identify(silence));
}

TEST(MusicLibrary, UnreadableFilesAreSkippedAndListed) {
  TempDir scratch;
  fs::create_directories(scratch / "music" / "sub");
  cut_excerpt(kFrontiers, 30, 20, scratch / "music" / "Some Artist - Good Track.wav");
  std::ofstream(scratch / "music" / "broken.mp3") << "this is not audio at all";
  std::ofstream(scratch / "music" / "sub" / "empty.flac");
  std::ofstream(scratch / "music" / "notes.txt") << "not music, not even looked at";
  MusicLibrary library(scratch / "store");
  IndexProgress run = library.add_folders({scratch / "music"});
  EXPECT_EQ(run.files_found, 3u);
  EXPECT_EQ(run.files_indexed, 1u);
  EXPECT_EQ(run.files_skipped, 2u);
  auto skipped = library.store().skipped();
  ASSERT_EQ(skipped.size(), 2u);
  for (const auto& file : skipped) {
    EXPECT_TRUE(file.path.ends_with("broken.mp3") || file.path.ends_with("empty.flac")) << file.path;
    // The file is there: the reason is that it could not be decoded, not that it is missing.
    EXPECT_TRUE(file.reason.starts_with("could not be decoded")) << file.reason;
    EXPECT_EQ(file.reason.find("does not exist"), std::string::npos) << file.reason;
  }
  auto track = library.store().track_at(fs::weakly_canonical(scratch / "music" / "Some Artist - Good Track.wav").string());
  ASSERT_TRUE(track);
  EXPECT_EQ(track->tags.artist, "Some Artist");
  EXPECT_EQ(track->tags.title, "Good Track");
  // Unchanged failures are not tried again.
  EXPECT_EQ(library.add_folders({scratch / "music"}).files_skipped, 2u);
  EXPECT_EQ(library.add_folders({scratch / "music"}).files_indexed, 0u);
}

TEST(MusicLibrary, RescanIndexesOnlyWhatChanged) {
  TempDir scratch;
  fs::create_directories(scratch / "music");
  auto a = scratch / "music" / "a.wav", b = scratch / "music" / "b.wav", c = scratch / "music" / "c.wav";
  cut_excerpt(kFrontiers, 40, 30, a);
  cut_excerpt(kMachineWars, 40, 30, b);
  MusicLibrary library(scratch / "store");
  EXPECT_EQ(library.add_folders({scratch / "music"}).files_indexed, 2u);

  IndexProgress again = library.rescan();
  EXPECT_EQ(again.files_indexed, 0u);
  EXPECT_EQ(again.files_unchanged, 2u);

  // b now holds other music, c is new, a is gone.
  cut_excerpt(kHeldOut, 100, 30, b);
  cut_excerpt(kHeldOut, 200, 30, c);
  fs::remove(a);
  IndexProgress changed = library.rescan();
  EXPECT_EQ(changed.files_indexed, 2u);
  EXPECT_EQ(changed.files_unchanged, 0u);
  EXPECT_EQ(changed.files_removed, 1u);
  EXPECT_EQ(library.store().totals().tracks, 2u);

  auto query = scratch / "query.wav";
  EXPECT_FALSE(library.identify(excerpt_samples(kFrontiers, 45, 10, query))) << "a was removed";
  EXPECT_FALSE(library.identify(excerpt_samples(kMachineWars, 45, 10, query))) << "b's old music was replaced";
  auto found = library.identify(excerpt_samples(kHeldOut, 105, 10, query));
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(found->track.path).filename(), "b.wav");
  EXPECT_NEAR(found->match.offset_seconds, 5.0, 0.3);
}

TEST(MusicLibrary, RemovedFolderIsForgotten) {
  TempDir scratch;
  fs::create_directories(scratch / "keep");
  fs::create_directories(scratch / "drop");
  cut_excerpt(kFrontiers, 60, 30, scratch / "keep" / "kept.wav");
  cut_excerpt(kMachineWars, 60, 30, scratch / "drop" / "dropped.wav");
  MusicLibrary library(scratch / "store");
  library.add_folders({scratch / "keep", scratch / "drop"});
  EXPECT_EQ(library.remove_folder(scratch / "drop"), 1u);
  EXPECT_EQ(library.store().folders().size(), 1u);
  auto query = scratch / "query.wav";
  EXPECT_FALSE(library.identify(excerpt_samples(kMachineWars, 65, 10, query)));
  EXPECT_TRUE(library.identify(excerpt_samples(kFrontiers, 65, 10, query)));
  EXPECT_EQ(library.rescan().files_found, 1u) << "the removed folder is not scanned again";
}

// M4A/AAC goes through the ffmpeg program: a track in it is found like any other, and an
// M4A file ffmpeg cannot decode is listed, not fatal.
TEST(MusicLibrary, ReadsM4aThroughFfmpeg) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir scratch;
  fs::create_directories(scratch / "music");
  cut_excerpt(kFrontiers, 30, 40, scratch / "source.wav");
  std::string encode = "ffmpeg -nostdin -loglevel error -i " + quoted(scratch / "source.wav") +
                       " -c:a aac -b:a 128k -metadata artist='M4A Artist' -metadata title='Promo Edit' " +
                       quoted(scratch / "music" / "promo.m4a");
  ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
  std::ofstream(scratch / "music" / "broken.m4a") << "not an MP4 container";
  MusicLibrary library(scratch / "store");
  IndexProgress run = library.add_folders({scratch / "music"});
  EXPECT_EQ(run.files_indexed, 1u);
  EXPECT_EQ(run.files_skipped, 1u);
  auto skipped = library.store().skipped();
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].path.ends_with("broken.m4a")) << skipped[0].path;
  EXPECT_NE(skipped[0].reason.find("ffmpeg"), std::string::npos) << skipped[0].reason;

  auto found = library.identify(excerpt_samples(kFrontiers, 45, 10, scratch / "query.wav", "speed", 1.05));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->track.path.ends_with("promo.m4a")) << found->track.path;
  EXPECT_EQ(found->track.tags.artist, "M4A Artist");
  EXPECT_EQ(found->track.tags.title, "Promo Edit");
  EXPECT_NEAR(found->match.offset_seconds, 15.0, 0.3);
  EXPECT_NEAR(found->match.speed, 1.05, 0.01);
}

}  // namespace

namespace {

// Each JSON line the command printed.
std::vector<boost::json::object> json_lines(const std::string& text) {
  std::vector<boost::json::object> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
  }
  return out;
}

}  // namespace

// The command line on the program's data folder: one JSON object a recording, in order, a
// recording that cannot be read told on standard error without stopping the others.
TEST(LibraryCommandLine, IdentifiesEachRecordingOnALineOfItsOwn) {
  using corvane::library::run_library_command;
  TempDir scratch;
  fs::create_directories(scratch / "music");
  cut_excerpt(kMachineWars, 60, 40, scratch / "music" / "Corvane Test - Machine Edit.wav");
  ASSERT_EQ(run_library_command({"add", (scratch / "music").string()}, scratch / "data"), 0);
  EXPECT_TRUE(fs::exists(scratch / "data" / "music-library"));
  cut_excerpt(kMachineWars, 70, 10, scratch / "known.wav", "speed", 1.03);
  cut_excerpt(kHeldOut, 70, 10, scratch / "unknown.wav");
  std::ofstream(scratch / "broken.wav") << "not audio";

  ::testing::internal::CaptureStdout();
  int status = run_library_command({"identify", (scratch / "known.wav").string(), (scratch / "broken.wav").string(),
                                    (scratch / "unknown.wav").string()},
                                   scratch / "data");
  auto answers = json_lines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(status, 1) << "one recording could not be read";
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].at("match"), true);
  EXPECT_EQ(answers[0].at("title"), "Machine Edit");
  EXPECT_NEAR(answers[0].at("offset_seconds").to_number<double>(), 10.0, 0.3);
  EXPECT_NEAR(answers[0].at("speed").to_number<double>(), 1.03, 0.01);
  EXPECT_GE(answers[0].at("cpu_ms").to_number<double>(), 0.0);
  EXPECT_EQ(answers[1].at("match"), false);
  EXPECT_TRUE(answers[1].at("path").is_null());
}
