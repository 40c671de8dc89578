// Track records, their identity key and the unknown-track placeholder.
#include "core/track.hpp"

#include "util/case_fold.hpp"
#include "util/json_util.hpp"
#include "util/time_util.hpp"

#include <vector>

namespace corvane::core {

namespace {

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Every run of characters other than a-z/0-9 becomes one blank; blanks trimmed at both ends.
std::string reduce(std::string_view folded) {
  std::string out;
  out.reserve(folded.size());
  bool pending_blank = false;
  for (char c : folded) {
    if (is_key_char(c)) {
      if (pending_blank && !out.empty()) out.push_back(' ');
      pending_blank = false;
      out.push_back(c);
    } else {
      pending_blank = true;
    }
  }
  return out;
}

// Each "(" or "[" up to the nearest following ")" or "]" on the same line becomes a blank.
// Surrounding white space needs no special care: reduce() folds it into the blank anyway.
// One pass from the end finds every position's nearest closer, so the scan stays linear
// however many brackets are left open.
std::string drop_bracketed(std::string_view text) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::vector<std::size_t> closer(text.size() + 1, kNone);
  for (std::size_t i = text.size(); i-- > 0;) {
    char c = text[i];
    closer[i] = (c == ')' || c == ']') ? i : c == '\n' ? kNone : closer[i + 1];
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if ((c == '(' || c == '[') && closer[i + 1] != kNone) {
      out.push_back(' ');
      i = closer[i + 1] + 1;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

std::string track_key(std::string_view artist, std::string_view title) {
  std::string key = reduce(util::fold_case(artist));
  key += "::";
  key += reduce(drop_bracketed(util::fold_case(title)));
  return key;
}

std::string track_key(const Record& record) {
  return track_key(util::as_text(util::member(record, "artist")),
                   util::as_text(util::member(record, "title")));
}

void bound_texts(Record& record) {
  for (std::string_view key : {"artist", "title", "discogs_label", "discogs_catno", "discogs_year"}) {
    auto it = record.find(key);
    if (it != record.end() && it->value().is_string() && it->value().get_string().size() > TEXT_FIELD_LIMIT) {
      it->value() = util::first_code_points(it->value().get_string(), TEXT_FIELD_LIMIT);
    }
  }
  for (std::string_view key : {"artwork", "discogs_url"}) {
    auto it = record.find(key);
    if (it != record.end() && it->value().is_string() && it->value().get_string().size() > ADDRESS_LIMIT) {
      it->value() = nullptr;
    }
  }
}

std::string iso_time(SystemTime time) { return util::iso_utc(time); }

Record unknown_track(SystemTime now) {
  return Record{{"artist", "ID"},
                {"title", "ID"},
                {"artwork", nullptr},
                {"source", "unknown"},
                {"updated_at", iso_time(now)}};
}

bool has_id(const Record& record, std::int64_t id) {
  const json::value& stored = util::member(record, "id");
  return (stored.is_int64() || stored.is_uint64()) && util::whole_number(stored) == id;
}

bool has_id(const json::value& record, std::int64_t id) { return record.is_object() && has_id(record.get_object(), id); }

bool is_entry_of(const Record& entry, const Record& track) {
  const json::value& left = util::member(entry, "updated_at");
  return left.is_string() && !left.get_string().empty() && left == util::member(track, "updated_at");
}

std::string record_text(const Record& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

}  // namespace corvane::core
