// The HTTP client against two loopback fakes: what a redirect may carry on.
#include <gtest/gtest.h>

#include "fakes/fake_http_server.hpp"
#include "net/http_client.hpp"
#include "support/run_to_completion.hpp"

namespace corvane::net {
namespace {

using fakes::FakeHttpServer;
using fakes::ScriptedResponse;
using testing::run_to_completion;

ScriptedResponse redirect(int status, const std::string& location) {
  ScriptedResponse response;
  response.status = status;
  response.headers.emplace_back("Location", location);
  return response;
}

// Two servers on separate ports, so a redirect from `first` to `second` leaves the original
// address, and the requests `second` recorded show exactly what was carried over.
class HttpClientRedirectTest : public ::testing::Test {
 protected:
  HttpResponse send(HttpRequest request) {
    HttpClient client;
    return run_to_completion(client.request(std::move(request)));
  }
  FakeHttpServer first;
  FakeHttpServer second;
};

// Covers both places a secret can travel: the Authorization header and the body. A 307 keeps
// method and body, so following it would hand the refresh token to the other server. The caller
// gets the 3xx answer itself instead.
TEST_F(HttpClientRedirectTest, CredentialedRequestsAnswerWithTheRedirectItself) {
  first.on("GET", "/validate", redirect(302, second.url() + "/steal"));
  first.on("POST", "/token", redirect(307, second.url() + "/steal"));
  HttpRequest bearer;
  bearer.url = first.url() + "/validate";
  bearer.headers.emplace_back("Authorization", "OAuth live-token");
  EXPECT_EQ(send(bearer).status, 302);

  HttpRequest token;
  token.method = "POST";
  token.url = first.url() + "/token";
  token.body = "refresh_token=live-refresh";
  // No header gives this secret away, so the request has to declare that its body holds
  // credentials.
  token.credentials_in_body = true;
  EXPECT_EQ(send(token).status, 307);
  EXPECT_TRUE(second.requests().empty()) << "nothing reached the other address";
}

TEST_F(HttpClientRedirectTest, APlainRequestFollowsWithoutReplayingItsBodyElsewhere) {
  first.on("GET", "/cover", redirect(302, second.url() + "/cdn/cover.jpg"));
  second.on("GET", "/cdn/cover.jpg", fakes::text_answer("picture"));
  HttpRequest cover;
  cover.url = first.url() + "/cover";
  auto answer = send(cover);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "picture");

  // 308 also demands the same method and body. With no credentials involved the client still
  // doesn't resend the body to another address, but fails with NetworkError.
  first.on("POST", "/upload", redirect(308, second.url() + "/elsewhere"));
  HttpRequest upload;
  upload.method = "POST";
  upload.url = first.url() + "/upload";
  upload.body = "sample bytes";
  HttpClient client;
  EXPECT_THROW(run_to_completion(client.request(upload)), NetworkError);
  // `second` has already served the cover's GET, so its list isn't empty; only a POST would mean
  // that the body moved.
  for (const auto& seen : second.requests()) EXPECT_NE(seen.method, "POST") << "the body stayed with its address";
}

}  // namespace
}  // namespace corvane::net
