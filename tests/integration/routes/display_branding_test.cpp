// Display settings, recognition timing, the switched-off presets and the interval logo
// through the real server.
#include <boost/asio.hpp>

#include <chrono>
#include <thread>

#include "route_fixture.hpp"
#include "support/app_state_access.hpp"

namespace corvane::testing {
namespace {

// Only the first eight bytes are a real PNG signature and the rest is plain text. That is enough
// for an upload to be accepted as image/png, so the type is judged by the leading bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
const std::string kGif = "GIF89a gif body";

// One form field, with its data sent byte for byte.
struct Part {
  std::string name;
  std::string data;
};

// The dashes here belong to the boundary itself. The form adds two more in front of each
// delimiter, as multipart requires.
constexpr const char* kBoundary = "----form7MA4YWxkTrZu0gW";

// Builds a multipart body by hand. The preamble before the first delimiter must be skipped by the
// server. Every part is declared as application/octet-stream with the same file name, so neither
// header tells what the image is. An empty list gives a body with only the closing delimiter.
std::string form(const std::vector<Part>& parts) {
  std::string body = "preamble\r\n";
  for (const auto& part : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name +
            "\"; filename=\"x.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + part.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// The default content type names the boundary that form() uses. Tests of malformed uploads pass
// another type to break that match.
HttpResult upload(const TestServer& server, const std::string& body,
                  std::string content_type = std::string("multipart/form-data; boundary=") + kBoundary) {
  CallOptions options;
  options.headers.emplace_back("Content-Type", std::move(content_type));
  return server.post("/api/branding/interval-logo", body, options);
}

class DisplayAndBranding : public RouteTest {
 protected:
  // Reads the settings the server holds, on its own loop, and returns a copy. They can differ from
  // what an answer reports: a stored theme of "minimal" is reported as "standard".
  json::object stored_display() {
    return server->on_loop([this] { return server->app().state().display(); });
  }
};

TEST_F(DisplayAndBranding, ADisplayRequestIsACompleteSetting) {
  // Sets values that differ from the defaults, so that a reset can be told from a field that was
  // left alone.
  server->on_loop([this] {
    auto& display = core::AppStateTestAccess::display(server->app().state());
    display["accent"] = "#000000";
    display["equalizer"] = false;
    display["show_dj_data"] = true;
    return display["theme"] = "minimal";
  });
  auto result = server->post_json("/api/display", json::object{{"layout", "text"}});
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.json().at("status"), "Waiting for audio");
  // Fields left out of the request go back to their defaults: the accent from #000000 to #53d5fd,
  // and the equalizer from false to true. The theme is the exception and keeps its stored
  // "minimal".
  json::object expected{{"layout", "text"},       {"accent", "#53d5fd"}, {"equalizer", true},
                        {"interval_visual", "vinyl"}, {"cdj_glow", "#d73aff"}, {"theme", "minimal"},
                        {"show_dj_data", false}};
  EXPECT_EQ(stored_display(), expected);
  EXPECT_EQ(saved().at("display"), expected);
  EXPECT_EQ(result.json().at("display").at("theme"), "standard");
}

TEST_F(DisplayAndBranding, DisplayValuesAreCheckedInOrder) {
  // "club_neon" is accepted as a known theme but stored as "standard". The switches take any value
  // by its truth, so 0 is false and "yes" is true, and the accent keeps its capitals.
  auto accepted = server->post_json("/api/display", json::object{{"theme", "club_neon"}, {"accent", "#ABCDEF"},
                                                                  {"equalizer", 0}, {"show_dj_data", "yes"}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  auto display = stored_display();
  EXPECT_EQ(display.at("theme"), "standard");
  EXPECT_EQ(display.at("accent"), "#ABCDEF");
  EXPECT_EQ(display.at("equalizer"), false);
  EXPECT_EQ(display.at("show_dj_data"), true);
  EXPECT_EQ(accepted.json().at("display").at("theme"), "standard");

  struct Case {
    json::object body;
    const char* message;
  };
  // Rows with two bad values show the order of the checks by the message that wins: layout,
  // interval visual, theme, then the colours. "#+12345" and "#0x1234" have the right length, and a
  // lenient number parser would take the sign or the prefix, so each character must be checked as
  // a hex digit.
  const Case cases[] = {
      {{{"layout", "grid"}, {"accent", "bad"}}, "Unknown display layout"},
      {{{"layout", nullptr}}, "Unknown display layout"},
      {{{"interval_visual", "tape"}, {"theme", "retro"}}, "Unknown interval visual"},
      {{{"theme", "retro"}, {"accent", "bad"}}, "Unknown overlay theme"},
      {{{"accent", "#12345"}}, "Accent must be a hex colour"},
      {{{"accent", "#+12345"}}, "Accent must be a hex colour"},
      {{{"accent", "#0x1234"}}, "Accent must be a hex colour"},
      {{{"accent", "53d5fd"}}, "Accent must be a hex colour"},
      {{{"accent", "#53d5fd"}, {"cdj_glow", "#53d5fg"}}, "CDJ glow must be a hex colour"},
  };
  // Taken after the accepted request, so the comparison at the end covers only the refusals.
  std::string file = data_file();
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.body));
    auto result = server->post_json("/api/display", c.body);
    EXPECT_EQ(result.status, 400);
    EXPECT_EQ(result.body, c.message);
  }
  EXPECT_EQ(server->post("/api/display", "[]").status, 500);
  // The last row has a valid accent that differs from the stored #ABCDEF, so this also shows that
  // a request is not applied in part.
  EXPECT_EQ(stored_display(), display);
  EXPECT_EQ(data_file(), file);
}

TEST_F(DisplayAndBranding, TimingSettings) {
  // The two numbers are compared only for accepted rows, and the message only for refused ones.
  struct Case {
    json::object body;
    int status;
    std::int64_t switch_delay;
    std::int64_t minimum_display;
    const char* message;
  };
  // The accepted ranges reach from 0 to 120 and from 0 to 300, with both ends included. The number
  // 12.7 is cut to 12, but the text "1.5" is refused. Missing fields become 10 and 20. In the row
  // with 500 and "soon" the message is about whole numbers, so both values are parsed before
  // either range is checked.
  const Case cases[] = {
      {{{"switch_delay_seconds", 0}, {"minimum_display_seconds", 0}}, 200, 0, 0, ""},
      {{{"switch_delay_seconds", 120}, {"minimum_display_seconds", 300}}, 200, 120, 300, ""},
      {{{"switch_delay_seconds", 12.7}, {"minimum_display_seconds", " 25 "}}, 200, 12, 25, ""},
      {json::object{}, 200, 10, 20, ""},
      {{{"switch_delay_seconds", 121}}, 400, 0, 0, "Timing setting is outside the allowed range"},
      {{{"minimum_display_seconds", 301}}, 400, 0, 0, "Timing setting is outside the allowed range"},
      {{{"switch_delay_seconds", -1}}, 400, 0, 0, "Timing setting is outside the allowed range"},
      {{{"switch_delay_seconds", 500}, {"minimum_display_seconds", "soon"}}, 400, 0, 0,
       "Timing settings must be whole seconds"},
      {{{"switch_delay_seconds", nullptr}}, 400, 0, 0, "Timing settings must be whole seconds"},
      {{{"switch_delay_seconds", "1.5"}}, 400, 0, 0, "Timing settings must be whole seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.body));
    // Read again for each row, because the accepted rows rewrite the file.
    auto before = data_file();
    auto result = server->post_json("/api/settings", c.body);
    ASSERT_EQ(result.status, c.status) << result.body;
    if (c.status != 200) {
      EXPECT_EQ(result.body, c.message);
      EXPECT_EQ(data_file(), before);
      continue;
    }
    json::object expected{{"switch_delay_seconds", c.switch_delay}, {"minimum_display_seconds", c.minimum_display}};
    EXPECT_EQ(result.json().at("settings"), expected);
    EXPECT_EQ(result.json().at("status"), "Recognition timing updated");
    EXPECT_EQ(saved().at("settings"), expected);
  }
}

TEST_F(DisplayAndBranding, NewTimingDropsTheVoteButNotTheTrack) {
  show_track("Shown", "Track");
  // Fills in a half-finished vote by hand: two hits for a candidate and one miss. Every field gets
  // a value other than its cleared one, so a reset is visible.
  server->on_loop([this] {
    auto& state = server->app().state();
    core::AppStateTestAccess::vote(state).last_candidate = "other::song";
    core::AppStateTestAccess::vote(state).candidate_count = 2;
    core::AppStateTestAccess::vote(state).candidate_streak = 2;
    core::AppStateTestAccess::vote(state).candidate_since = state.now();
    core::AppStateTestAccess::vote(state).consecutive_no_matches = 1;
    return 0;
  });
  ASSERT_EQ(server->post_json("/api/settings", json::object{{"switch_delay_seconds", 5}}).status, 200);
  server->on_loop([this] {
    auto& state = server->app().state();
    EXPECT_FALSE(state.confirmation().last_candidate);
    EXPECT_EQ(state.confirmation().candidate_count, 0);
    EXPECT_EQ(state.confirmation().candidate_streak, 0);
    EXPECT_FALSE(state.confirmation().candidate_since);
    // The miss counter is not part of the candidate and survives the change.
    EXPECT_EQ(state.confirmation().consecutive_no_matches, 1);
    EXPECT_EQ(core::record_text(state.track(), "artist"), "Shown");
    return 0;
  });
}

TEST_F(DisplayAndBranding, PresetsAreSwitchedOff) {
  for (const char* path : {"/api/display-presets/save", "/api/display-presets/apply", "/api/display-presets/delete"}) {
    auto result = server->post_json(path, json::object{{"name", "Mine"}, {"id", 1}});
    EXPECT_EQ(result.status, 403) << path;
    EXPECT_EQ(result.body, "Saved overlay presets are coming soon");
  }
  // Neither the list nor the data file has been touched. The file is still empty because no
  // earlier request in this test saved anything.
  EXPECT_TRUE(snapshot().at("display_presets").as_array().empty());
  EXPECT_EQ(data_file(), "");
}

TEST_F(DisplayAndBranding, LogoUploadServeReplaceAndRemove) {
  auto missing = server->get("/api/branding/interval-logo");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "No custom interval logo is saved");

  // The first part is another field; the logo is the second.
  auto result = upload(*server, form({{"name", "ignored"}, {"logo", kPng}}));
  ASSERT_EQ(result.status, 200) << result.body;
  auto state = result.json().as_object();
  EXPECT_EQ(state.at("status"), "Custom interval logo saved");
  const auto& branding = state.at("branding").as_object();
  EXPECT_EQ(branding.at("custom_interval_logo"), true);
  EXPECT_EQ(branding.at("saved_custom_interval_logo"), true);
  std::string first_url = branding.at("interval_logo_url").as_string().c_str();
  // Only the start of the address is fixed. The part after "v=" changes with each new logo, so
  // that browsers don't show an old one.
  ASSERT_EQ(first_url.rfind("/api/branding/interval-logo?v=", 0), 0u);
  EXPECT_EQ(saved().at("branding").at("interval_logo_mime"), "image/png");

  auto served = server->get(first_url);
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.body, kPng);
  EXPECT_EQ(served.header("Content-Type"), "image/png");
  EXPECT_EQ(served.header("Cache-Control"), "no-cache, must-revalidate");

  // File times are coarse: let the clock move on so the new logo gets a new address.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  result = upload(*server, form({{"logo", kGif}}));
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_NE(result.json().at("branding").at("interval_logo_url").as_string(), first_url);
  // The version does not choose a file: any value returns the current logo.
  served = server->get("/api/branding/interval-logo?v=whatever");
  EXPECT_EQ(served.body, kGif);
  EXPECT_EQ(served.header("Content-Type"), "image/gif");

  result = server->post("/api/branding/interval-logo/remove");
  ASSERT_EQ(result.status, 200);
  EXPECT_EQ(result.json().at("status"), "Standard Corvane interval cover restored");
  EXPECT_EQ(result.json().at("branding"),
            (json::object{{"custom_interval_logo", false}, {"saved_custom_interval_logo", false}, {"interval_logo_url", ""}}));
  // Removal deletes the file as well as the setting, so nothing is left to be served.
  EXPECT_FALSE(std::filesystem::exists(dir / "interval-logo"));
  EXPECT_EQ(saved().at("branding").at("interval_logo_mime"), "");
  EXPECT_EQ(server->get("/api/branding/interval-logo").status, 404);
  // Removing a logo when there is none succeeds too.
  EXPECT_EQ(server->post("/api/branding/interval-logo/remove").status, 200);
}

TEST_F(DisplayAndBranding, LogoSizeLimits) {
  // The signature and text of kPng take 16 bytes, so 2,999,984 fill bytes bring the image to
  // exactly 3,000,000. The form around it makes the request larger, which shows that this limit
  // applies to the logo alone.
  std::string exact = kPng + std::string(3'000'000 - kPng.size(), 'x');
  auto result = upload(*server, form({{"logo", exact}}));
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(server->get("/api/branding/interval-logo").body.size(), 3'000'000u);

  // One byte more is refused, and the size in the message is that of the logo, not of the request.
  // The logo saved before must stay in place.
  result = upload(*server, form({{"logo", exact + "x"}}));
  EXPECT_EQ(result.status, 413);
  EXPECT_EQ(result.body, "Request body is too large: 3000001 bytes (the limit is 3000000 bytes)");
  EXPECT_EQ(server->get("/api/branding/interval-logo").body, exact);
}

TEST_F(DisplayAndBranding, DeclaredUploadAboveTheLimitIsRefusedBeforeReading) {
  namespace asio = boost::asio;
  // A plain socket is used because the test has to declare a length without sending the body.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  // The declared length is one byte above the limit of 3,500,000 for the whole request, which is
  // higher than the logo limit to leave room for the form around the image.
  std::string head = "POST /api/branding/interval-logo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                     "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: 3500001\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  // No body follows: the answer can only come from the declared length.
  std::string answer;
  boost::system::error_code ec;
  // Reads until the server closes the connection. The end of the stream arrives in ec instead of
  // being thrown, and the answer is judged by its text.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find("Request body is too large: 3500001 bytes (the limit is 3500000 bytes)"), std::string::npos);
}

TEST_F(DisplayAndBranding, LogoRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* message;
  };
  // The logo is looked up by the field name "logo", so a valid image under "other" counts as no
  // logo. An empty logo has its own message, and a start of "BM" matches none of the four accepted
  // formats.
  const Case cases[] = {
      {"no logo part", form({{"other", kPng}}), 400, "Choose a logo image first"},
      {"no parts", form({}), 400, "Choose a logo image first"},
      {"empty logo", form({{"logo", ""}}), 400, "The selected logo is empty"},
      {"bitmap", form({{"logo", "BM\x36\x00\x00\x00 bitmap"}}), 400, "Use a PNG, JPEG, WebP or GIF image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = upload(*server, c.body);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.message);
  }
  // Each refusal comes before anything is saved.
  EXPECT_EQ(data_file(), "");
  EXPECT_EQ(snapshot().at("branding").at("custom_interval_logo"), false);
}

TEST_F(DisplayAndBranding, MalformedUploadsGetTheGenericAnswer) {
  std::string whole = form({{"logo", kPng}});
  // In order: a body that is no form, a form type without a boundary, a boundary that never occurs
  // in the body, a body cut three bytes into the image, and one cut inside the part headers.
  const std::pair<std::string, std::string> cases[] = {
      {"application/json", "{}"},
      {"multipart/form-data", whole},
      {std::string("multipart/form-data; boundary=other"), whole},
      {std::string("multipart/form-data; boundary=") + kBoundary, whole.substr(0, whole.find(kPng) + 3)},
      {std::string("multipart/form-data; boundary=") + kBoundary, whole.substr(0, whole.find("Content-Type"))},
  };
  for (const auto& [type, body] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(upload(*server, body, type).status, 500);
  }
  // The same body with the right type is accepted, so the failures came from the changes above,
  // and the server still works after them.
  EXPECT_EQ(upload(*server, whole).status, 200);
}

TEST(LogoStorage, UnavailableWithoutADataFile) {
  // Started with default options and so without a data file, which leaves no place to keep a logo.
  TestServer memory_only;
  auto result = upload(memory_only, form({{"logo", kPng}}));
  EXPECT_EQ(result.status, 503);
  EXPECT_EQ(result.body, "Custom branding storage is unavailable");
  // Removal needs no storage when no logo exists, so it succeeds where the upload gives 503.
  EXPECT_EQ(memory_only.post("/api/branding/interval-logo/remove").status, 200);
}

}  // namespace
}  // namespace corvane::testing
