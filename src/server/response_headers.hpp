// Protective headers of the answers, kept in one place.
#pragma once

#include "server/http.hpp"

namespace corvane::server {

enum class Page { control, overlay };

// Every answer, refusals included: browsers take the declared type, never a guess; the
// Server header names the program for the launcher's "already running" check.
void add_answer_headers(Response& response);

// The two pages: scripts only from this server; the control page is never framed (no
// click-through), the overlay only by its own origin (the control page's preview).
void add_page_headers(Response& response, Page page);

}  // namespace corvane::server
