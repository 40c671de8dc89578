// Listening, level readings and recognition through the real server, with a fake helper
// that plays back scripted answers one sample at a time.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using corvane::testing::TempDir;
using corvane::testing::TestServer;
using corvane::testing::TestServerOptions;

namespace {

// Each run answers with the next line of `answers` (the last one repeats). A line
// "sleep N" sleeps first; every run is logged as "start"/"end" for the ordering test.
class ScriptedHelper {
 public:
  // Writes the answers one per line, so an answer must not contain a line break, and creates the
  // script that serves them. The script keeps its state in files beside itself, because each run
  // is a new process and can't remember which answer came last.
  explicit ScriptedHelper(std::vector<std::string> answers) {
    {
      std::ofstream out(dir_ / "answers");
      for (const auto& line : answers) out << line << "\n";
    }
    auto d = dir_.path().string();
    std::ofstream(path()) << "#!/bin/sh\n"
                          << "echo start >> '" << d << "/log'\n"
                          << "n=$(cat '" << d << "/count' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" << d
                          << "/count'\n"
                          << "line=$(sed -n \"${n}p\" '" << d << "/answers')\n"
                          << "[ -n \"$line\" ] || line=$(tail -n 1 '" << d << "/answers')\n"
                          << "case \"$line\" in sleep*) $line; line='{\"matched\":false}';; esac\n"
                          << "echo end >> '" << d << "/log'\n"
                          << "echo \"$line\"\n";
    // The server starts the script as a program, so it needs the execute bit. The temporary stream
    // above is closed at the end of its statement, so the script is complete by now.
    fs::permissions(path(), fs::perms::owner_all);
  }
  fs::path path() const { return dir_ / "helper.sh"; }
  // Gives an empty string while no run has started, because the missing file reads as empty. Tests
  // rely on this to show that the helper was not called.
  std::string log() const {
    std::ifstream in(dir_ / "log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  // Holds the script, its answers, its counter and its log. Tests declare the helper before the
  // server, so the directory object outlives the server that runs the script from it.
  TempDir dir_;
};

TestServerOptions helper_options(const ScriptedHelper& helper) {
  TestServerOptions options;
  options.config.recognition_provider = "shazamkit";
  options.config.shazamkit_helper = helper.path().string();
  options.config.shazam_url = "http://127.0.0.1:9";  // the backup must never leave this machine
  return options;
}

// The default is the smallest size the server accepts: one byte less is answered with 400.
std::string sample(std::size_t size = 44'100) { return std::string(size, 'w'); }

// The names go into the JSON text without escaping, so they must hold no quotes, backslashes or
// control characters.
std::string match(const std::string& artist, const std::string& title) {
  return R"({"matched":true,"artist":")" + artist + R"(","title":")" + title + R"("})";
}

}  // namespace

TEST(Recognize, RefusalsBeforeTheProvider) {
  ScriptedHelper helper({match("A", "T")});
  TestServer server(helper_options(helper));
  // The sample has an acceptable size, so the 409 can only come from listening being off.
  auto stopped = server.post("/api/recognize", sample());
  EXPECT_EQ(stopped.status, 409);
  auto body = stopped.json().as_object();
  EXPECT_EQ(body.at("matched"), false);
  EXPECT_EQ(body.at("message"), "Listening is stopped");
  EXPECT_EQ(body.at("state").at("status"), "Waiting for audio") << "the status is unchanged";

  // The value is the text "false", not the boolean, and so it switches listening on.
  auto listening = server.post_json("/api/listening", json::object{{"listening", "false"}});
  EXPECT_EQ(listening.json().at("listening"), true) << "non-empty text counts as true";
  EXPECT_EQ(listening.json().at("status"), "Listening");

  // One byte under the minimum, then a sample over the upper limit. Listening is on by now, so
  // size is the only reason left to refuse.
  auto short_sample = server.post("/api/recognize", sample(44'099));
  EXPECT_EQ(short_sample.status, 400);
  EXPECT_EQ(short_sample.body, R"({"matched":false,"message":"Audio sample was too short"})");
  EXPECT_EQ(server.post("/api/recognize", sample(5'000'001)).status, 413);
  EXPECT_EQ(helper.log(), "") << "no refusal reaches the helper";

  EXPECT_EQ(server.post("/api/recognize", sample(44'100)).status, 200);
  EXPECT_EQ(helper.log(), "start\nend\n");
  // A body without the "listening" key counts as false and stops listening.
  EXPECT_EQ(server.post_json("/api/listening", json::object{}).json().at("status"), "Stopped");
}

TEST(Recognize, ScriptedAnswersConfirmATrack) {
  // One miss, three readings of one song, then a repeat. The second and third answers differ in
  // letter case and in "(Radio Edit)", yet they count for the same candidate: 1/3, 2/3, then
  // identified.
  ScriptedHelper helper({R"({"matched":false})", match("Ann", "Song (Radio Edit)"), match("ANN", "Song"),
                         match("Ann", "Song"), match("Ann", "Song")});
  TestServer server(helper_options(helper));
  // With both times at zero, only the number of matching answers decides when the track changes,
  // so the test needs no waiting.
  server.on_loop([&] {
    server.app().state().set_timing(corvane::core::TimingSettings{0, 0});
    return 0;
  });
  server.post_json("/api/listening", json::object{{"listening", true}});

  std::vector<std::string> statuses;
  json::object last;
  for (int i = 0; i < 5; ++i) {
    auto result = server.post("/api/recognize", sample());
    // Stops here on a refusal, since the lines below expect a JSON object with a state in it.
    ASSERT_EQ(result.status, 200) << result.body;
    last = result.json().as_object();
    statuses.push_back(std::string(last.at("state").at("status").as_string()));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"No match — keeping current track",
                                                "Incoming track detected — confirming 1/3",
                                                "Incoming track detected — confirming 2/3", "Track identified",
                                                "Current track confirmed"}));
  const auto& state = last.at("state").as_object();
  EXPECT_EQ(state.at("track").at("artist"), "Ann");
  EXPECT_EQ(state.at("track").at("source"), "automatic");
  // Three readings and one confirmation of the same song leave a single history entry.
  EXPECT_EQ(state.at("history").as_array().size(), 1u);
  // The fifth answer only confirms the track that the fourth one set.
  EXPECT_EQ(last.at("changed"), false);
  EXPECT_EQ(last.at("track").at("title"), "Song");
  EXPECT_EQ(state.at("recognition_provider"), "Apple ShazamKit with beta backup");
}

TEST(Recognize, SamplesAreIdentifiedOneAtATime) {
  // The pause makes the two requests overlap. If both helpers ran together, the log would read
  // start, start, end, end.
  ScriptedHelper helper({"sleep 0.4"});
  TestServer server(helper_options(helper));
  server.post_json("/api/listening", json::object{{"listening", true}});
  auto first = std::async(std::launch::async, [&] { return server.post("/api/recognize", sample()); });
  auto second = std::async(std::launch::async, [&] { return server.post("/api/recognize", sample()); });
  // Other routes stay responsive while the helper works.
  EXPECT_EQ(server.get("/api/state").status, 200);
  // Both answers must be in before the log is read, or the second "end" could still be missing.
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(helper.log(), "start\nend\nstart\nend\n");
}

TEST(Recognize, TimeOutAndFailureAnswers) {
  // One answer for each request below. The run that times out has already counted itself, so the
  // second request gets the text that is not JSON and the third gets the match.
  ScriptedHelper helper({"sleep 5", R"(not json)", match("A", "T")});
  auto options = helper_options(helper);
  // Well below the five-second sleep, so the first request must end by the time limit.
  options.config.recognition_timeout = std::chrono::milliseconds(1500);
  TestServer server(options);
  server.post_json("/api/listening", json::object{{"listening", true}});

  auto timed_out = server.post("/api/recognize", sample());
  EXPECT_EQ(timed_out.status, 504);
  EXPECT_EQ(timed_out.body, R"({"matched":false,"message":"Recognition timed out — trying again"})");
  EXPECT_EQ(server.get("/api/state").json().at("status"), "Recognition timed out — trying again");

  // Drops earlier entries, so the last one read below belongs to this failure.
  corvane::util::memory_logs().clear();
  auto failed = server.post("/api/recognize", sample());
  EXPECT_EQ(failed.status, 502) << "a failure answers at once, not at the time limit";
  EXPECT_EQ(failed.json().at("matched"), false);
  EXPECT_NE(std::string(failed.json().at("message").as_string()).find("not JSON"), std::string::npos);
  EXPECT_EQ(server.get("/api/state").json().at("status"), "Recognition error — trying again");
  auto logs = corvane::util::memory_logs().entries();
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find("ERROR Recognition failed"), std::string::npos);
  server.on_loop([&] {
    EXPECT_EQ(server.app().state().confirmation().consecutive_no_matches, 0) << "a failure is no miss";
    return 0;
  });
  EXPECT_EQ(server.post("/api/recognize", sample()).status, 200) << "the next call starts afresh";
}

TEST(Recognize, ShutdownWhileASampleIsBeingIdentifiedUnwindsCleanly) {
  // The waiting request holds the recognition lock of the application; its frame must
  // unwind before the application goes (run under AddressSanitizer to see the fault).
  ScriptedHelper helper({"sleep 5"});
  // Declared outside the block so that the result can be collected after the server is gone.
  std::future<corvane::testing::HttpResult> pending;
  {
    TestServer server(helper_options(helper));
    server.post_json("/api/listening", json::object{{"listening", true}});
    unsigned short port = server.port();
    // The port is copied into the lambda, because the call may still be running while the server
    // object is being destroyed.
    pending = std::async(std::launch::async, [port] { return corvane::testing::http_call(port, "POST", "/api/recognize", sample()); });
    // Stopping before the helper has started would miss the case under test, so this polls the
    // log, for ten seconds at most.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (helper.log().find("start") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(helper.log().find("start"), std::string::npos);
    server.stop();
  }
  EXPECT_THROW(pending.get(), std::exception) << "the connection closes unanswered";
}

TEST(Visualizer, ReadingsAreCheckedAndStored) {
  TestServer server;
  auto post = [&](const char* body) { return server.post("/api/visualizer", body); };
  // The last two values lie outside 0 to 1 on purpose: 1.7 must be stored as 1.0 and -0.2 as 0.0.
  const std::string twelve = "[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8,0.9,1.0,1.7,-0.2]";
  EXPECT_EQ(post(R"({"bands":[1,2,3,4,5,6,7,8,9,10,11]})").body, "Visualizer requires twelve bands");
  EXPECT_EQ(post(R"({"level":0.5})").status, 400);
  EXPECT_EQ(post(R"({"bands":["abc",0,0,0,0,0,0,0,0,0,0,0]})").body, "Visualizer bands must be numbers");
  EXPECT_EQ(post(R"({"bands":[null,0,0,0,0,0,0,0,0,0,0,0]})").status, 400);
  // The level may come as text, the tempo of 59.5 is stored as 60, and the key loses its outer
  // spaces.
  EXPECT_EQ(post(("{\"bands\":" + twelve + ",\"level\":\"0.25\",\"bpm\":59.5,\"key\":\"  8A  \"}").c_str()).status, 204);

  // Fetches the state anew on each call and returns a copy, so every check sees the effect of the
  // post before it.
  auto state = [&] { return server.get("/api/state").json().as_object(); };
  server.post_json("/api/listening", json::object{{"listening", true}});
  auto bands = server.get("/api/visualizer").json().as_object();
  EXPECT_EQ(bands.at("active"), true);
  EXPECT_EQ(bands.at("bands").as_array()[10], 1.0);
  EXPECT_EQ(bands.at("bands").as_array()[11], 0.0);
  EXPECT_EQ(state().at("dj_data"), json::parse(R"({"bpm":60,"key":"8A"})"));

  // 200.5 is stored as 200 while 59.5 became 60, so halves go to the even neighbour. The result is
  // within range, whereas 201 below is not. The key is cut from 40 characters to 32.
  EXPECT_EQ(post(("{\"bands\":" + twelve + ",\"bpm\":200.5,\"key\":\"" + std::string(40, 'k') + "\"}").c_str()).status, 204);
  EXPECT_EQ(state().at("dj_data"), json::parse("{\"bpm\":200,\"key\":\"" + std::string(32, 'k') + "\"}"));
  post(("{\"bands\":" + twelve + ",\"bpm\":201}").c_str());
  EXPECT_EQ(state().at("dj_data").at("bpm"), 200) << "an out-of-range tempo leaves the last reading";
  // Unlike an out-of-range tempo, an explicit null clears the reading, and a key of 0 becomes
  // empty text.
  post(("{\"bands\":" + twelve + ",\"bpm\":null,\"key\":0}").c_str());
  EXPECT_EQ(state().at("dj_data"), json::parse(R"({"bpm":null,"key":""})"));
  // A tempo of the wrong type is refused with 400, while a body that is not an object at all gives
  // 500.
  EXPECT_EQ(post(("{\"bands\":" + twelve + ",\"bpm\":[1]}").c_str()).status, 400);
  EXPECT_EQ(post("[]").status, 500);

  server.post_json("/api/listening", json::object{{"listening", false}});
  EXPECT_EQ(server.get("/api/visualizer").json().at("active"), false);
}
