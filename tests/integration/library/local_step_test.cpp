// The `local` step: a library match answers without asking the configured provider (so it
// needs no network); anything else goes to the provider as before.
#include <gtest/gtest.h>

#include "integration/library/music_fixture.hpp"
#include "library/local_step.hpp"
#include "support/run_to_completion.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane::testing;

// Stands in for the web service: counts the calls, answers with its own track.
class CountingProvider final : public corvane::recognition::RecognitionProvider {
 public:
  // Keeps a reference to the caller's counter: the step takes ownership of this provider, so a
  // test can read the count only through its own variable.
  explicit CountingProvider(int& calls) : calls_(calls) {}
  std::string name() const override { return "Counting provider"; }
  asio::awaitable<std::optional<corvane::core::Record>> recognize(std::string) override {
    ++calls_;
    co_return corvane::core::Record{{"artist", "Service"}, {"title", "Answer"}, {"artwork", nullptr}};
  }

 private:
  int& calls_;
};

class LocalStep : public ::testing::Test {
 protected:
  // The library holds seconds 100 to 140 of the track. A test sample matches only if it's cut from
  // that span; one starting at 112 lies 12 s into the stored file.
  void SetUp() override {
    fs::create_directories(scratch_ / "music");
    cut_excerpt(kFrontiers, 100, 40, scratch_ / "music" / "Corvane Test - Frontier Edit.wav");
    auto library = std::make_shared<corvane::library::MusicLibrary>(scratch_ / "store");
    library->add_folders({scratch_ / "music"});
    provider_ = std::make_unique<corvane::library::LocalFirstProvider>(library, std::make_unique<CountingProvider>(calls_));
  }
  // Overwrites the same sample.wav on each call, then drives the coroutine to its end, so calls_
  // is final when this returns.
  std::optional<corvane::core::Record> recognize(const fs::path& source, double start, const std::string& effect = "",
                                                 double factor = 1.0) {
    cut_excerpt(source, start, 10, scratch_ / "sample.wav", effect, factor);
    return run_to_completion(provider_->recognize(read_bytes(scratch_ / "sample.wav")));
  }
  TempDir scratch_;
  // Declared before provider_ and so destroyed after it, because the counting provider inside
  // refers to this variable.
  int calls_ = 0;
  std::unique_ptr<corvane::library::LocalFirstProvider> provider_;
};

TEST_F(LocalStep, LibraryMatchAnswersWithoutTheProvider) {
  // cut_excerpt takes 10 × 1.04 = 10.4 s of source and speeds it up to 10 s, so the sample covers
  // 112 to 122.4 s of the track and the reported speed should be 1.04.
  auto track = recognize(kFrontiers, 112, "speed", 1.04);
  ASSERT_TRUE(track);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(track->at("artist"), "Corvane Test");
  EXPECT_EQ(track->at("title"), "Frontier Edit");
  EXPECT_TRUE(track->at("artwork").is_null());
  EXPECT_TRUE(track->at("path").as_string().ends_with("Corvane Test - Frontier Edit.wav"));
  EXPECT_NEAR(track->at("speed").to_number<double>(), 1.04, 0.01);
  EXPECT_EQ(provider_->name(), "Counting provider");
}

TEST_F(LocalStep, NoLibraryMatchFallsThroughToTheProvider) {
  auto track = recognize(kHeldOut, 60);
  ASSERT_TRUE(track);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(track->at("artist"), "Service");
  EXPECT_FALSE(track->contains("path"));
}

// The 50,000 bytes of 'x' are no audio file. The local step must neither throw nor answer "no
// match" itself, but pass the sample on; one call and the provider's own title show that.
TEST_F(LocalStep, UnreadableSampleIsLeftToTheProvider) {
  auto track = run_to_completion(provider_->recognize(std::string(50'000, 'x')));
  EXPECT_EQ(calls_, 1);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->at("title"), "Answer");
}

}  // namespace
