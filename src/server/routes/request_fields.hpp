// Reading the whole-number ids that history and saved-set requests name.
#pragma once

#include "core/refusal.hpp"
#include "server/http.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

// The member as a whole number; nothing when it is not one (the engine refuses that).
inline core::RecordId id_field(const json::object& body, std::string_view key) {
  return util::whole_number(util::member(body, key));
}

}  // namespace corvane::server
