// The helper-process provider against scripted fake helpers, the fallback rule and the
// provider selection.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/stat.h>

#include <fstream>

#include "net/http_types.hpp"
#include "recognition/provider.hpp"
#include "support/run_to_completion.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace corvane::recognition;
using corvane::testing::TempDir;

namespace {

using corvane::testing::run_to_completion;

// A fake helper: checks it got exactly one argument, notes the file it was given and the
// file's mode, then runs `body`.
fs::path fake_helper(const TempDir& dir, const std::string& body) {
  auto path = dir / "helper.sh";
  // The file is closed when this statement ends, which has to happen before it is run: Linux
  // refuses to execute a file still open for writing. The notes are written ahead of the body, so
  // they exist even when the body hangs or kills itself.
  std::ofstream(path) << "#!/bin/sh\n"
                      << "[ $# -eq 1 ] || { echo \"bad arguments: $#\" >&2; exit 9; }\n"
                      << "echo \"$1\" > '" << (dir / "given").string() << "'\n"
                      << "stat -c %a \"$1\" > '" << (dir / "mode").string() << "'\n"
                      << body << "\n";
  // The new file has no execute permission by default, and the provider has to start it directly.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Drops the newline that echo and stat append, so a noted path can be used as it is. A missing
// file reads as empty text.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A plain no-match leaves all three members empty, which keeps it apart from a failure, where kind
// is set.
struct Outcome {
  std::optional<corvane::core::Record> track;
  std::string error;
  std::string kind;  // "service", "timeout", "general" or empty
};

// Turns the three ways a call can end into values that a table can compare. The handler for
// std::exception stands last, so "general" means a failure that is neither a service error nor a
// timeout.
Outcome recognize_with(RecognitionProvider& provider) {
  Outcome outcome;
  try {
    // The bytes are no real audio, which does not matter as the fake helpers never read them. The
    // fallback test relies on the length of 44,100.
    outcome.track = run_to_completion(provider.recognize(std::string(44'100, 'w')));
  } catch (const RecognitionServiceError& e) {
    outcome.kind = "service";
    outcome.error = e.what();
  } catch (const corvane::net::TimeoutError& e) {
    outcome.kind = "timeout";
    outcome.error = e.what();
  } catch (const std::exception& e) {
    outcome.kind = "general";
    outcome.error = e.what();
  }
  return outcome;
}

// An asio coroutine starts only when it is awaited, so calls counts lookups that really ran and
// not merely created ones.
class StubProvider final : public RecognitionProvider {
 public:
  int calls = 0;
  std::string last_audio;
  asio::awaitable<std::optional<corvane::core::Record>> recognize(std::string audio) override {
    ++calls;
    last_audio = audio;
    co_return corvane::core::Record{{"artist", "Backup"}, {"title", "Track"}, {"artwork", nullptr}};
  }
};

}  // namespace

TEST(ShazamKitProvider, HelperOutcomes) {
  // An empty error leaves the message unchecked while the kind still is; an empty track means that
  // none may be returned.
  struct Case {
    const char* name;
    std::string body;
    std::string kind;
    std::string error;
    std::string track;  // serialized, when a track is expected
  };
  // With "matched" false, the trimmed message decides: "   " is an ordinary no-match, while "
  // Network down " is a service failure. In a match, names are trimmed, a blank artist becomes
  // "Unknown artist", a blank title stays empty and a missing artwork becomes null. Death by
  // signal 9 is reported as -9, and the invalid byte \377 on stderr is replaced by U+FFFD.
  const Case cases[] = {
      {"match", R"(echo '{"matched":true,"artist":" Ann ","title":"Song","artwork":"https://a/b.jpg"}')", "", "",
       R"({"artist":"Ann","title":"Song","artwork":"https://a/b.jpg"})"},
      {"match with gaps", R"(echo '{"matched":true,"artist":"","title":"  "}')", "", "",
       R"({"artist":"Unknown artist","title":"","artwork":null})"},
      {"no match", R"(echo '{"matched":false}')", "", "", ""},
      {"blank message", R"(echo '{"matched":false,"message":"   "}')", "", "", ""},
      {"lookup failed", R"(echo '{"matched":false,"message":" Network down "}')", "service", "Network down", ""},
      {"exit 1 with text", "echo 'ShazamKit recognition timed out' >&2; exit 1", "general",
       "ShazamKit recognition timed out", ""},
      {"exit 3 silent", "exit 3", "general", "ShazamKit helper exited with 3", ""},
      {"killed", "kill -9 $$", "general", "ShazamKit helper exited with -9", ""},
      {"bad utf-8 on stderr", R"(printf 'bad \377 byte\n' >&2; exit 1)", "general", "bad \xEF\xBF\xBD byte", ""},
      {"not json", "echo garbage", "general", "", ""},
      {"not an object", "echo '[1]'", "general", "ShazamKit helper output is not a JSON object", ""},
      {"huge output", "head -c 30000000 /dev/zero | tr '\\0' x", "general", "", ""},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one helper's notes from being read as another's.
    TempDir dir;
    ShazamKitProvider provider(fake_helper(dir, c.body));
    auto outcome = recognize_with(provider);
    EXPECT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.error;
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.error, c.error) << c.name;
    }
    if (!c.track.empty()) {
      ASSERT_TRUE(outcome.track) << c.name;
      EXPECT_EQ(json::serialize(*outcome.track), c.track) << c.name;
    } else {
      EXPECT_FALSE(outcome.track) << c.name;
    }
    auto given = read(dir / "given");
    EXPECT_TRUE(fs::path(given).filename().string().starts_with("corvane-live-")) << given;
    EXPECT_TRUE(given.ends_with(".wav")) << given;
    // The script noted the mode while the sample still existed. 600 means that only the owner can
    // read or write the recording.
    EXPECT_EQ(read(dir / "mode"), "600") << c.name;
    EXPECT_FALSE(fs::exists(given)) << c.name << ": the temporary sample must be gone";
  }
}

TEST(ShazamKitProvider, HelperThatHangsIsEndedAtTheLimit) {
  TempDir dir;
  // The grandchild keeps the pipes open: only killing the whole group ends the wait.
  ShazamKitProvider provider(fake_helper(dir, "sleep 30 & sleep 30"), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto outcome = recognize_with(provider);
  EXPECT_EQ(outcome.kind, "timeout");
  // The bound lies far above the 300 ms limit and far below the 30 s sleeps, so passing shows that
  // the helper was ended and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(read(dir / "given")));
}

TEST(ShazamKitProvider, CancelledCallRemovesItsFile) {
  TempDir dir;
  ShazamKitProvider provider(fake_helper(dir, "sleep 30"));
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool done = false;
  // Binding the slot to the completion handler is what connects the signal to the coroutine. The
  // handler ignores the exception, since here it matters only that the call ends.
  asio::co_spawn(io, provider.recognize(std::string(100, 'x')),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { done = true; }));
  // The delay leaves the helper time to start and note its file before the call is cancelled.
  asio::steady_timer later(io, std::chrono::milliseconds(300));
  later.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  // Bounds the test: if the cancellation were ignored, the loop would stop after 10 s with done
  // still false.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done);
  EXPECT_FALSE(fs::exists(read(dir / "given")));
}

// The path is checked in the constructor, so a wrong setting shows up before any sample is
// recorded for it.
TEST(ShazamKitProvider, MissingHelperFailsAtConstruction) {
  try {
    ShazamKitProvider provider("/no/such/helper");
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ShazamKit helper was not found at /no/such/helper");
  }
  TempDir dir;
  EXPECT_THROW(ShazamKitProvider provider(dir.path()), std::runtime_error) << "a folder is no helper";
}

// Only a failed lookup, the service kind of error, is passed on. A match, a plain no-match and a
// crashed helper are all final.
TEST(BetaFallbackProvider, OnlyLookupFailuresReachTheFallback) {
  struct Case {
    std::string body;
    bool fallback_asked;
  };
  const Case cases[] = {
      {R"(echo '{"matched":false,"message":"No media item returned"}')", true},
      {R"(echo '{"matched":false}')", false},
      {R"(echo '{"matched":true,"artist":"A","title":"T"}')", false},
      {"echo 'boom' >&2; exit 1", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto fallback = std::make_unique<StubProvider>();
    // The raw pointer is taken before ownership moves into the provider. It stays valid because
    // the provider lives until the end of the loop body.
    auto* stub = fallback.get();
    BetaFallbackProvider provider(std::make_unique<ShazamKitProvider>(fake_helper(dir, c.body)),
                                    std::move(fallback));
    auto outcome = recognize_with(provider);
    EXPECT_EQ(stub->calls, c.fallback_asked ? 1 : 0) << c.body;
    if (c.fallback_asked) {
      EXPECT_EQ(stub->last_audio.size(), 44'100u) << "the same bytes go to the fallback";
      EXPECT_EQ(outcome.track->at("artist"), "Backup");
    }
  }
}

TEST(CreateProvider, SelectionWords) {
  TempDir dir;
  fs::create_directories(dir / "native");
  auto helper = fake_helper(dir, "true");
  // This is where a provider chosen without an explicit helper path looks, below the folder given
  // to create_provider. The copy keeps the execute permission.
  fs::copy_file(helper, dir / "native/corvane-shazamkit");
  struct Case {
    std::string word;
    std::optional<std::string> helper;
    std::string name_or_error;
  };
  // Words are trimmed and compared without regard to case. The folding is a full one, as "Straße"
  // comes back as "strasse", and an empty word is an error, not a default. An explicit helper path
  // that doesn't exist fails even though the native folder holds a usable helper.
  const Case cases[] = {
      {"test", {}, "Shazam test connection"},
      {" Prototype ", {}, "Shazam test connection"},
      {"SHAZAM", {}, "Shazam test connection"},
      {" ShazamKit ", helper.string(), "Apple ShazamKit with beta backup"},
      {"apple", {}, "Apple ShazamKit with beta backup"},
      {"official", "/missing/helper", "ShazamKit helper was not found at /missing/helper"},
      {"", {}, "Unknown recognition provider: "},
      {"Straße", {}, "Unknown recognition provider: strasse"},
  };
  for (const auto& c : cases) {
    corvane::util::Config config;
    config.recognition_provider = c.word;
    config.shazamkit_helper = c.helper;
    std::string got;
    // A name and an error message land in the same variable, so one comparison serves both kinds
    // of row.
    try {
      got = create_provider(config, dir.path())->name();
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.name_or_error) << c.word;
  }
}

TEST(ShazamKitProvider, CallAfterATimedOutRaceCompletes) {
  using namespace asio::experimental::awaitable_operators;
  TempDir dir;
  auto flag = (dir / "second").string();
  // The flag file makes the helper behave differently per call: the first run creates it and
  // sleeps past the limit, the second finds it and answers at once.
  ShazamKitProvider provider(fake_helper(dir, "if [ -e '" + flag + "' ]; then echo '{\"matched\":false}'; else touch '" +
                                                        flag + "'; sleep 30; fi"));
  // The result tells where it went wrong: 1 when the first call ended before its limit, 2 when the
  // second one did not finish within 5 s.
  auto result = run_to_completion([&]() -> asio::awaitable<int> {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    // The operator cancels the losing side and waits for it to finish, so the second call starts
    // only after the first has wound down. Index 1 means that the timer won.
    auto first = co_await (provider.recognize("x") || limit.async_wait(asio::use_awaitable));
    if (first.index() != 1) co_return 1;
    asio::steady_timer limit2(co_await asio::this_coro::executor, std::chrono::seconds(5));
    auto second = co_await (provider.recognize("y") || limit2.async_wait(asio::use_awaitable));
    co_return second.index() == 0 ? 0 : 2;
  }());
  EXPECT_EQ(result, 0);
}
