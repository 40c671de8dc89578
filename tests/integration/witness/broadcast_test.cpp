// The broadcast endpoint with ffmpeg as the broadcasting DJ program: Ogg Vorbis whose title
// changes mid-stream, Ogg Opus, MP3 with titles through the admin metadata request, and a
// wrong password. The audio itself goes nowhere.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "support/http_call.hpp"
#include "support/temp_dir.hpp"
#include "witness/broadcast_endpoint.hpp"
#include "witness/password_hash.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane::witness;
using corvane::testing::TempDir;

// Runs a real endpoint on its own io_context thread, while the test's thread plays the broadcaster
// through ffmpeg and watches the result through the witness.
class Broadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one, which url() and port() read back, so test runs do
    // not collide. The endpoint is given the password's hash, not the password.
    endpoint_ = std::make_unique<BroadcastEndpoint>(io_.get_executor(), BroadcastSettings{0, hash_password("hackme")});
    endpoint_->start();
    witness_ = endpoint_->witness();
    // The thread starts last: until then no handler can run, so the endpoint is set up without a
    // race.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    std::promise<void> gone;
    // The endpoint is destroyed on the thread that runs its handlers, so none of them can be in
    // the middle of using it.
    asio::post(io_, [&] {
      endpoint_.reset();
      gone.set_value();
    });
    // This wait has to come before stop(): a stopped context would not run the posted task, and
    // the wait would then hang.
    gone.get_future().wait();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& password = "hackme") const {
    return "icecast://source:" + password + "@127.0.0.1:" + std::to_string(endpoint_->port()) + "/live";
  }
  // Blocks until ffmpeg exits and returns 0 on success. The arguments pass through the shell, so
  // quotes and spaces in them follow shell rules. A test that must watch during the broadcast has
  // to call this from another thread.
  static int ffmpeg(const std::string& arguments) {
    return std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments).c_str());
  }
  // Reads the witness until `done` holds (or a generous while passes); every distinct last
  // track seen on the way is kept in `seen`.
  Reading read_until(const std::function<bool(const Reading&)>& done) {
    Reading reading;
    // 600 rounds with 25 ms of sleep make at least 15 seconds. Running out is not reported here:
    // the last reading is returned and the caller's checks have to notice.
    for (int i = 0; i < 600; ++i) {
      reading = witness_->read();
      if (reading.status.last) {
        std::string named = reading.status.last->artist + " — " + reading.status.last->title;
        // Compares with the newest entry alone, so A, A, B is kept as A, B, while a title that
        // returns later is listed again. A title shown for less than one polling step can be
        // missed.
        if (seen.empty() || seen.back() != named) seen.push_back(named);
      }
      if (done(reading)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return reading;
  }
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  static bool ended(const Reading& reading) { return reading.status.summary.rfind("the broadcast to /live ended", 0) == 0; }

  unsigned short port() const { return endpoint_->port(); }

  TempDir dir;
  std::vector<std::string> seen;
  asio::io_context io_;
  // Keeps run() from returning while the endpoint has nothing to do. It is built from io_, so it
  // must stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<BroadcastEndpoint> endpoint_;
  std::unique_ptr<WitnessSource> witness_;
  std::thread thread_;
};

TEST_F(Broadcast, OggVorbisWhoseTitleChangesMidStream) {
  // Two tracks chained in one Ogg file, sent on as they play: the title changes mid-stream.
  for (const char* track : {"First", "Second"}) {
    ASSERT_EQ(ffmpeg(std::string("-f lavfi -i sine=f=440:d=2 -c:a libvorbis -metadata artist=\"") + track +
                     " Artist\" -metadata title=\"" + track + " Title\" " + (dir / (std::string(track) + ".ogg")).string()),
              0);
  }
  std::string chained = (dir / "chained.ogg").string();
  // Ogg allows streams to be joined end to end, each with its own headers and tags, so plain cat
  // yields a valid file with a title change in the middle.
  ASSERT_EQ(std::system(("cat " + (dir / "First.ogg").string() + " " + (dir / "Second.ogg").string() + " > " + chained).c_str()), 0);
  auto client = std::async(std::launch::async, [&] {
    // -re sends at playing speed, about four seconds for the two tracks, which leaves the polling
    // time to see both titles; -c copy passes the audio on without encoding it again.
    return ffmpeg("-re -i " + chained + " -c copy -content_type application/ogg -f ogg " + url());
  });
  Reading reading = read_until(ended);
  EXPECT_EQ(client.get(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"First Artist — First Title", "Second Artist — Second Title"}));
  // Although two titles were seen, the final reading carries one track.
  ASSERT_EQ(reading.tracks.size(), 1u);
  EXPECT_EQ(reading.tracks[0].source, "broadcast");
  EXPECT_EQ(reading.status.line(), "the broadcast to /live ended; waiting for a broadcast on 127.0.0.1:" +
                                       std::to_string(port()) + "; last track: Second Artist — Second Title");
}

TEST_F(Broadcast, OggOpus) {
  // Without -re the two seconds are sent as fast as possible, and the call returns when ffmpeg is
  // done. Polling starts after that, so only the last track is checked, not the ones seen on the
  // way.
  EXPECT_EQ(ffmpeg("-f lavfi -i sine=f=440:d=2 -c:a libopus -metadata artist=\"Opus Artist\" -metadata title=\"Opus Title\" "
                   "-content_type application/ogg -f ogg " + url()),
            0);
  Reading reading = read_until(ended);
  ASSERT_TRUE(reading.status.last);
  EXPECT_EQ(reading.status.last->title, "Opus Title");
  EXPECT_EQ(reading.status.last->artist, "Opus Artist");
}

TEST_F(Broadcast, Mp3WithTitlesFromTheAdminRequest) {
  auto client = std::async(std::launch::async, [&] {
    // Four seconds at playing speed keep the broadcast open while the title requests below are
    // made.
    return ffmpeg("-re -f lavfi -i sine=f=440:d=4 -c:a libmp3lame -content_type audio/mpeg -f mp3 " + url());
  });
  // The title request names the mount /live, so the test first waits until the endpoint reports
  // that it is receiving MP3 there.
  Reading reading = read_until([](const Reading& r) { return r.status.summary.rfind("receiving /live (MP3", 0) == 0; });
  ASSERT_EQ(reading.status.phase, SourceStatus::Phase::reading) << reading.status.line();

  auto admin = [&](const std::string& credentials, const std::string& query) {
    corvane::testing::CallOptions options;
    options.headers.emplace_back("Authorization", "Basic " + credentials);
    return corvane::testing::http_call(port(), "GET", "/admin/metadata?" + query, "", options);
  };
  // "source:hackme" and "source:wrong".
  auto result = admin("c291cmNlOmhhY2ttZQ==", "mode=updinfo&mount=%2Flive&song=Ros%C3%A9+Royce+-+Car+Wash+%28Edit%29");
  EXPECT_EQ(result.status, 200);
  EXPECT_NE(result.body.find("Metadata update successful"), std::string::npos);
  // Sent after the good request on purpose of order: had it been accepted, the last track would
  // read "Wrong" and "Password" and the checks below would fail.
  EXPECT_EQ(admin("c216lkTyJizoz69h", "mode=updinfo&mount=%2Flive&song=Wrong+-+Password").status, 401);

  reading = read_until([](const Reading& r) { return r.status.last.has_value(); });
  ASSERT_TRUE(reading.status.last);
  EXPECT_EQ(reading.status.last->artist, "Rosé Royce");
  EXPECT_EQ(reading.status.last->title, "Car Wash (Edit)");
  EXPECT_EQ(client.get(), 0);
}

TEST_F(Broadcast, AWrongPasswordIsRefusedAndSaidSo) {
  // ffmpeg must itself see the refusal and exit with an error. The call returns after that, so a
  // single read is enough and no polling is needed.
  EXPECT_NE(ffmpeg("-f lavfi -i sine=f=440:d=1 -c:a libvorbis -content_type application/ogg -f ogg " + url("guess")), 0);
  Reading reading = witness_->read();
  EXPECT_EQ(reading.status.phase, SourceStatus::Phase::failed);
  EXPECT_EQ(reading.status.line().rfind("a broadcast was refused: wrong password", 0), 0u) << reading.status.line();
  // A refused broadcast must not leave a track behind.
  EXPECT_TRUE(reading.tracks.empty());
}

}  // namespace
