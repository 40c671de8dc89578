// Track records, their identity key and the unknown-track placeholder.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace corvane::core {

namespace json = boost::json;

// A track record: artist, title, artwork, source, updated_at and whatever else it carries.
using Record = json::object;

inline constexpr std::string_view kNoTrackKey = "id::id";

// Longest free texts kept in a record: artist, title, label, catalogue number and year are
// cut to this many code points; an artwork or page address longer than ADDRESS_LIMIT bytes
// is dropped (a cut address would lead somewhere else).
inline constexpr std::size_t TEXT_FIELD_LIMIT = 500;
inline constexpr std::size_t ADDRESS_LIMIT = 2048;
// Containers nested inside a stored record's value: deeper ones are stored as null.
inline constexpr int RECORD_VALUE_LEVELS = 16;

// Applies the text limits above to the record's known text fields, in place.
void bound_texts(Record& record);

// "artist part::title part": case-folded, bracketed title segments removed, every run of
// characters other than a-z and 0-9 turned into one blank, trimmed.
std::string track_key(const Record& record);
std::string track_key(std::string_view artist, std::string_view title);

// Artist "ID", title "ID", artwork null, source "unknown", updated_at now.
Record unknown_track(SystemTime now);

std::string iso_time(SystemTime time);

// Text of a string member, or empty.
std::string record_text(const Record& record, std::string_view key);

// Whether a stored record (history entry, saved set or saved-set track) carries this id.
// Stored ids are always JSON integers; anything that is not an object carries none.
bool has_id(const json::value& record, std::int64_t id);
// The same for a record in hand (no conversion to a value, which would copy it).
bool has_id(const Record& record, std::int64_t id);

// Whether `entry` is the history entry of the current track `track`: both carry the same
// non-empty updated_at text. A missing, empty or non-text value links nothing.
bool is_entry_of(const Record& entry, const Record& track);

}  // namespace corvane::core
