// Reading the whole-number ids that history and saved-set requests name.
#pragma once

#include "server/http.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

// The member as a whole number, or a 400 refusal with `message`.
inline std::int64_t whole_field(const json::object& body, std::string_view key, const char* message) {
  auto number = util::whole_number(util::member(body, key));
  if (!number) throw HttpError{400, message};
  return *number;
}

// Whether a stored record carries this id. Stored ids are always JSON integers.
inline bool has_id(const json::object& record, std::int64_t id) {
  const json::value& stored = util::member(record, "id");
  return (stored.is_int64() || stored.is_uint64()) && util::whole_number(stored) == id;
}

}  // namespace corvane::server
