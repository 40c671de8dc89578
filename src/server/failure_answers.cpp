// Where a handler's failure becomes the answer the DJ reads: the router's one boundary.
#include "server/failure_answers.hpp"

#include "discogs/discogs_client.hpp"
#include "twitch/twitch_chat.hpp"

namespace corvane::server {

namespace {

// The two routes that wait on Twitch while the DJ waits for the answer. Connecting answers
// what the DJ can mend with 400; fetching the picture answers Twitch's failures with 502.
// 0: the failure is unexpected there (500).
constexpr std::string_view kTwitchConnect = "/api/twitch/connect";
constexpr std::string_view kTwitchPicture = "/api/branding/interval-logo/twitch";

struct TwitchFailureStatus {
  twitch::FailureKind kind;
  int connect;
  int profile_picture;
};
constexpr TwitchFailureStatus kTwitchFailureStatuses[] = {
    {twitch::FailureKind::invalid_input, 400, 502}, {twitch::FailureKind::not_found, 0, 502},
    {twitch::FailureKind::connection, 400, 502},    {twitch::FailureKind::authorization, 0, 502},
    {twitch::FailureKind::timeout, 0, 0},           {twitch::FailureKind::unreadable, 400, 0},
};

int twitch_failure_status(twitch::FailureKind kind, std::string_view path) {
  for (const auto& entry : kTwitchFailureStatuses) {
    if (entry.kind != kind) continue;
    if (path == kTwitchConnect) return entry.connect;
    if (path == kTwitchPicture) return entry.profile_picture;
  }
  return 0;
}

}  // namespace

std::exception_ptr answer_for_failure(const Request& request, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const core::Refusal& refusal) {
    return std::make_exception_ptr(HttpError{http_status(refusal.kind), refusal.what()});
  } catch (const discogs::DiscogsError& error) {
    return std::make_exception_ptr(HttpError{502, error.what()});
  } catch (const twitch::TwitchError& error) {
    if (int status = twitch_failure_status(error.kind, request.path)) {
      return std::make_exception_ptr(HttpError{status, error.what()});
    }
  } catch (...) {
  }
  return failure;
}

}  // namespace corvane::server
