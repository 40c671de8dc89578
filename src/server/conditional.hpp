// Conditional GET: strong entity tags and 304 answers for what the pages poll.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http.hpp"

namespace corvane::server {

// A 64-bit FNV-1a hash of `text` in hexadecimal: the part of an entity tag that changes
// whenever the text does.
std::string text_digest(std::string_view text);

// Whether the request's If-None-Match names `etag` (or is "*"). Compared weakly, as the
// header asks; every tag this server makes is strong.
bool none_match_hits(const Request& request, std::string_view etag);

// 304 with no body when the request already holds `etag`, otherwise `make()`'s answer;
// both carry the tag. Browsers keep no copy: the pages keep the last answer themselves and
// send its tag, so nothing stale is ever shown from a cache.
template <typename MakeResponse>
Response conditional_response(const Request& request, const std::string& etag, MakeResponse make) {
  Response response;
  if (none_match_hits(request, etag)) {
    response.status = 304;
    response.content_type.clear();
  } else {
    response = make();
  }
  response.headers.emplace_back("ETag", etag);
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace corvane::server
