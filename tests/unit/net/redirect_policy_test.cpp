// Which redirects the HTTP client follows: the rules on their own.
#include <gtest/gtest.h>

#include "net/redirect_policy.hpp"

namespace corvane::net {
namespace {

// Judges single redirect hops from their two addresses and a context, with no network involved.
// Each row is split into parts, passed to judge_redirect and compared on following, dropping
// credentials and refusing. Not following and refusing are separate outcomes: a credentialed
// request is not followed, yet gets no refusal text. The url helper dereferences the split result
// unchecked, so each address in the table must be one that split_url can parse.
UrlParts url(const char* text) { return *split_url(text); }

TEST(RedirectPolicy, Decisions) {
  struct Case {
    const char* from;
    const char* to;
    RedirectContext context;
    bool follow;
    bool drop_credentials;
    bool refused;
  };
  // With started_outside unset, a hop from one loopback port to another is followed, but https to
  // http is still refused.
  const RedirectContext plain{};
  const RedirectContext outside{.started_outside = true};
  const RedirectContext credentialed{.credentialed = true, .started_outside = true};
  const RedirectContext body{.replays_body = true, .started_outside = true};
  const Case cases[] = {
      {"https://api.test/a", "https://api.test/b", outside, true, false, false},
      {"https://api.test/a", "https://cdn.test/b", outside, true, true, false},
      {"https://api.test/a", "https://api.test:8443/b", outside, true, true, false},
      {"https://api.test/a", "http://api.test/b", outside, false, false, true},
      {"https://api.test/a", "http://api.test/b", plain, false, false, true},
      {"http://api.test/a", "https://api.test/b", outside, true, true, false},
      {"https://api.test/a", "http://127.0.0.1:8765/api/history/clear", outside, false, false, true},
      {"https://api.test/a", "https://localhost/x", outside, false, false, true},
      {"https://api.test/a", "https://10.1.2.3/x", outside, false, false, true},
      {"https://api.test/a", "https://192.168.0.10/x", outside, false, false, true},
      {"https://api.test/a", "https://172.20.0.1/x", outside, false, false, true},
      {"https://api.test/a", "https://169.254.169.254/latest", outside, false, false, true},
      {"https://api.test/a", "https://[::1]:8765/x", outside, false, false, true},
      {"https://api.test/a", "https://[fd00::1]/x", outside, false, false, true},
      {"https://api.test/a", "https://[::ffff:127.0.0.1]/x", outside, false, false, true},
      {"https://api.test/a", "https://172.32.0.1/x", outside, true, true, false},
      {"http://127.0.0.1:9/a", "http://127.0.0.1:10/b", plain, true, true, false},
      {"https://api.test/a", "https://api.test/b", credentialed, false, false, false},
      {"https://api.test/a", "http://127.0.0.1:8765/api/state", credentialed, false, false, false},
      {"https://api.test/a", "https://api.test/b", body, true, false, false},
      {"https://api.test/a", "https://other.test/b", body, false, false, true},
  };
  for (const auto& c : cases) {
    auto decision = judge_redirect(url(c.from), url(c.to), c.context);
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(decision.follow, c.follow);
    // The flag only matters for a hop that is taken; in the other rows its false is a filler and
    // is not compared.
    if (c.follow) {
      EXPECT_EQ(decision.drop_credentials, c.drop_credentials);
    }
    EXPECT_EQ(!decision.refusal.empty(), c.refused) << decision.refusal;
  }
}

TEST(RedirectPolicy, CredentialedRequests) {
  HttpRequest request;
  EXPECT_FALSE(carries_credentials(request));
  for (const char* name : {"Authorization", "authorization", "Cookie", "Proxy-Authorization"}) {
    HttpRequest with_header;
    with_header.headers.emplace_back(name, "x");
    EXPECT_TRUE(carries_credentials(with_header)) << name;
  }
  request.headers.emplace_back("Client-Id", "public");
  EXPECT_FALSE(carries_credentials(request));
  // The request still holds only Client-Id here, so the flag alone makes it credentialed.
  request.credentials_in_body = true;
  EXPECT_TRUE(carries_credentials(request));
}

}  // namespace
}  // namespace corvane::net
