// Reading the whole-number ids that history and saved-set requests name, in the body or the path.
#pragma once

#include "core/refusal.hpp"
#include "server/http.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

// The member as a whole number; nothing when it is not one (the engine refuses that).
inline core::RecordId id_field(const json::object& body, std::string_view key) {
  return util::whole_number(util::member(body, key));
}

// The path's `{name}` part as a whole number; nothing when it is not one.
inline core::RecordId id_param(const Request& request, std::string_view name) {
  return util::whole_number(json::value(request.path_param(name)));
}

}  // namespace corvane::server
