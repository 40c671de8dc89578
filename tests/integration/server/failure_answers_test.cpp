// The router's one boundary: which answer each kind of failure gets, and on which route.
#include <gtest/gtest.h>

#include "discogs/discogs_client.hpp"
#include "server/failure_answers.hpp"
#include "twitch/twitch_chat.hpp"

namespace corvane::server {
namespace {

using core::Refusal;
using core::RefusalKind;
using twitch::FailureKind;
using twitch::TwitchError;

// Runs a table of failures through answer_for_failure and rethrows each result to see what it
// became. The function hands back an exception pointer, so its type and text can only be examined
// by catching it.
TEST(FailureAnswers, EachFailureGetsItsStatusAndKeepsItsText) {
  struct Case {
    const char* name;
    std::string path;
    std::exception_ptr failure;
    int status;  // 0: unexpected, passed on as it is (500)
  };
  // A Refusal is translated by its kind. A TwitchError also depends on the path: invalid_input
  // while connecting gives 400 and not_found for the picture gives 502, but authorization while
  // connecting, unreadable for the picture and a connection failure on the disconnect route pass
  // through untranslated.
  const Case cases[] = {
      {"invalid", "/api/x", std::make_exception_ptr(Refusal(RefusalKind::invalid, "m")), 400},
      {"not found", "/api/x", std::make_exception_ptr(Refusal(RefusalKind::not_found, "m")), 404},
      {"conflict", "/api/x", std::make_exception_ptr(Refusal(RefusalKind::conflict, "m")), 409},
      {"switched off", "/api/x", std::make_exception_ptr(Refusal(RefusalKind::switched_off, "m")), 403},
      {"unavailable", "/api/x", std::make_exception_ptr(Refusal(RefusalKind::unavailable, "m")), 503},
      {"upstream", "/api/x", std::make_exception_ptr(Refusal(RefusalKind::upstream, "m")), 502},
      {"Discogs", "/api/discogs/search", std::make_exception_ptr(discogs::DiscogsError("m")), 502},
      {"Twitch, connecting, bad channel", "/api/twitch/connect",
       std::make_exception_ptr(TwitchError(FailureKind::invalid_input, "m")), 400},
      {"Twitch, connecting, expired authorization", "/api/twitch/connect",
       std::make_exception_ptr(TwitchError(FailureKind::authorization, "m")), 0},
      {"Twitch, picture, not found", "/api/branding/interval-logo/twitch",
       std::make_exception_ptr(TwitchError(FailureKind::not_found, "m")), 502},
      {"Twitch, picture, unreadable", "/api/branding/interval-logo/twitch",
       std::make_exception_ptr(TwitchError(FailureKind::unreadable, "m")), 0},
      {"Twitch, another route", "/api/twitch/disconnect", std::make_exception_ptr(TwitchError(FailureKind::connection, "m")),
       0},
      {"anything else", "/api/x", std::make_exception_ptr(std::runtime_error("m")), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.path = c.path;
    auto answer = answer_for_failure(request, c.failure);
    try {
      std::rethrow_exception(answer);
    } catch (const HttpError& error) {
      // Also catches an unwanted translation: a case marked 0 that arrives here as an HttpError
      // fails on its status.
      EXPECT_EQ(error.status, c.status);
      EXPECT_STREQ(error.what(), "m");
    } catch (...) {
      EXPECT_EQ(c.status, 0);
      // Exception pointers are equal only when they refer to the same exception object, so a copy
      // or a rewrapped failure would not pass.
      EXPECT_EQ(answer, c.failure) << "an unexpected failure passes on unchanged";
    }
  }
}

}  // namespace
}  // namespace corvane::server
