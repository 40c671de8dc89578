// A real server with a data file in a fresh folder, and shortcuts the route tests share.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace corvane::testing {

namespace json = boost::json;

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(util::Config config = {}) {
    server.reset();
    server = std::make_unique<TestServer>(TestServerOptions{std::move(config), dir / "track-history.json", {}});
  }

  json::object snapshot() { return server->get("/api/state").json().as_object(); }

  // The data file as written, or empty text before the first save.
  std::string data_file() {
    std::ifstream in(dir / "track-history.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  json::object saved() { return json::parse(data_file()).as_object(); }

  // Adds a history entry as recognition would, and returns its id.
  std::int64_t add_history(const std::string& artist, const std::string& title, json::object extra = {}) {
    return server->on_loop([&] {
      auto& state = server->app().state();
      core::Record record{{"artist", artist},  {"title", title},
                          {"artwork", nullptr}, {"source", "automatic"},
                          {"updated_at", state.utc_text()}};
      for (const auto& field : extra) record[field.key()] = field.value();
      state.add_to_history(record);
      return state.history().back().at("id").as_int64();
    });
  }

  // Shows a track as the DJ would enter it; it becomes the last history entry.
  json::object show_track(const std::string& artist, const std::string& title) {
    auto result = server->post_json("/api/manual", json::object{{"artist", artist}, {"title", title}});
    EXPECT_EQ(result.status, 200) << result.body;
    return result.json().as_object();
  }

  TempDir dir;
  std::unique_ptr<TestServer> server;
};

}  // namespace corvane::testing
