// The pages, static files and the state route through the real application.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

using corvane::testing::TestServer;

TEST(Pages, PagesAndStaticFiles) {
  TestServer server;
  auto overlay = server.get("/overlay?v=15");
  EXPECT_EQ(overlay.status, 200);
  EXPECT_EQ(overlay.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(overlay.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(overlay.body.find("<html"), std::string::npos);
  auto index = server.get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Cache-Control"), "no-store, no-cache, must-revalidate");

  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"/static/../CMakeLists.txt", 404},  {"/static/%2e%2e/CMakeLists.txt", 404},
      {"/static/css/../../README.md", 404}, {"/static/no-such-file.js", 404},
      {"/static/css", 403},                 {"/static/", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(server.get(c.target).status, c.status) << c.target;
}

TEST(Pages, StaticFilesStayInsideTheirFolder) {
  corvane::testing::TempDir dir;
  std::filesystem::create_directories(dir / "static");
  std::ofstream(dir / "static/app.js") << "export {};";
  std::ofstream(dir / "secret.txt") << "secret";
  std::filesystem::create_symlink(dir / "secret.txt", dir / "static/link.txt");
  corvane::testing::TestServerOptions options;
  options.static_dir = dir / "static";
  TestServer server(options);
  auto script = server.get("/static/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(server.get("/static/link.txt").status, 404) << "a link must not lead out of the folder";
  EXPECT_EQ(server.get("/").status, 404) << "a missing page file answers 404";
}

TEST(Pages, StateRoute) {
  TestServer server;
  auto state = server.get("/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.header("Cache-Control"), "no-store");
  EXPECT_EQ(state.header("Content-Type"), "application/json");
  EXPECT_EQ(state.json().at("app_version"), "0.1.38");
  EXPECT_EQ(server.post("/api/state").status, 405);
  EXPECT_EQ(server.get("/api/nothing").status, 404);
  auto head = corvane::testing::http_call(server.port(), "HEAD", "/api/state");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(state.body.size()));
}

TEST(Pages, FramingScriptAndSniffingProtection) {
  TestServer server;
  auto index = server.get("/");
  EXPECT_EQ(index.header("X-Frame-Options"), "DENY");
  std::string control_policy = index.header("Content-Security-Policy");
  EXPECT_NE(control_policy.find("frame-ancestors 'none'"), std::string::npos) << control_policy;
  EXPECT_NE(control_policy.find("script-src 'self';"), std::string::npos) << control_policy;

  auto overlay = server.get("/overlay");
  std::string overlay_policy = overlay.header("Content-Security-Policy");
  EXPECT_NE(overlay_policy.find("script-src 'self';"), std::string::npos) << overlay_policy;
  EXPECT_EQ(overlay_policy.find("frame-ancestors 'none'"), std::string::npos) << "the control page previews it";
  EXPECT_EQ(overlay.header("X-Frame-Options"), "");

  // Every answer, refusals and the server's own errors included.
  for (const char* target : {"/", "/overlay", "/api/state", "/static/css/control.css", "/api/nothing",
                             "/static/no-such-file.js"}) {
    EXPECT_EQ(server.get(target).header("X-Content-Type-Options"), "nosniff") << target;
  }
  EXPECT_EQ(server.post("/api/state").header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(server.get("/", corvane::testing::CallOptions{{}, "evil.example"}).header("X-Content-Type-Options"),
            "nosniff");
}
