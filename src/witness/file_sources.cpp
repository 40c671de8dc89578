/*
 * Finds the track a DJ program is playing from the text files it leaves behind. Both read()
 * methods fetch raw bytes, pass them through text_as_utf8 and hand the result to a parser, which
 * works on views into that text and copies out only the fields it keeps. A complete track lands in
 * last_ and is reported again when a later read fails or yields no track. Standard exceptions
 * raised while reading become a failed status instead of reaching the caller.
 */
#include "witness/file_sources.hpp"

#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "platform/files.hpp"

namespace corvane::witness {

namespace fs = std::filesystem;

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// U8_NEXT moves i past one whole character and sets c negative on a malformed sequence, so a
// single bad byte anywhere rejects the text. Empty text counts as valid.
bool valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string converted(std::string_view bytes, const char* encoding) {
  icu::UnicodeString text(bytes.data(), static_cast<std::int32_t>(bytes.size()), encoding);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Splits at '\n' only, so a Windows line keeps its '\r' until trimmed() drops it from a field. A
// final newline adds no empty line: "a\nb\n" gives "a" and "b". The views point into text, which
// must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

SourceStatus failed(const fs::path& where, std::string problem, const std::optional<WitnessTrack>& last) {
  return SourceStatus{SourceStatus::Phase::failed, where, std::move(problem), last, {}};
}

}  // namespace

std::string text_as_utf8(std::string_view bytes) {
  // The marks are tested before valid_utf8 because this one is itself valid UTF-8: left in place,
  // it would stick to the first field name and "Title" would no longer match.
  if (starts_with_bytes(bytes, "\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (starts_with_bytes(bytes, "\xFF\xFE")) return converted(bytes.substr(2), "UTF-16LE");
  if (starts_with_bytes(bytes, "\xFE\xFF")) return converted(bytes.substr(2), "UTF-16BE");
  if (valid_utf8(bytes)) return std::string(bytes);
  return converted(bytes, "windows-1252");
}

// ---- djay Pro ----

std::optional<WitnessTrack> parse_now_playing(std::string_view text) {
  WitnessTrack track;
  track.source = "djay";
  for (std::string_view line : lines_of(text)) {
    // Only the first colon separates, so "Title: Intro: Part 2" keeps "Intro: Part 2" as its
    // title.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string field = trimmed(line.substr(0, colon));
    // Field names match in whatever case they are written. The lambda takes unsigned char because
    // std::tolower is undefined for negative values, which bytes above 127 can be as plain char.
    std::transform(field.begin(), field.end(), field.begin(), [](unsigned char c) { return std::tolower(c); });
    if (field == "title") track.title = trimmed(line.substr(colon + 1));
    if (field == "artist") track.artist = trimmed(line.substr(colon + 1));
  }
  if (track.title.empty() || track.artist.empty()) return std::nullopt;
  return track;
}

Reading NowPlayingFile::read() {
  // The file is a few lines: read whole on every turn, since a rewrite in place within one
  // tick of the file system's clock would leave its signature unchanged.
  Reading reading;
  try {
    auto bytes = platform::read_whole_file(file_);
    if (!bytes) {
      // A missing file reports no tracks at all, while the status still carries the last one
      // known; a failed read, by contrast, goes on reporting it.
      reading.status = SourceStatus{SourceStatus::Phase::not_found, file_, {}, last_, {}};
      return reading;
    }
    // Assigned only when both fields were found, so an incomplete text leaves the earlier track
    // standing.
    if (auto track = parse_now_playing(text_as_utf8(*bytes))) last_ = std::move(track);
    reading.status = SourceStatus{SourceStatus::Phase::reading, file_, {}, last_, {}};
  } catch (const std::exception& e) {
    reading.status = failed(file_, e.what(), last_);
  }
  if (last_) reading.tracks.push_back(*last_);
  return reading;
}

// ---- VirtualDJ ----

namespace {

// The text between <name> and </name> in an #EXTVDJ line, its XML escapes undone.
std::string element(std::string_view line, std::string_view name) {
  std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  auto from = line.find(open);
  if (from == std::string_view::npos) return {};
  from += open.size();
  auto to = line.find(close, from);
  if (to == std::string_view::npos) return {};
  std::string_view raw = line.substr(from, to - from);
  std::string out;
  // Each pass copies the text up to the next '&' and then resolves that one entity. Output is not
  // scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
  while (!raw.empty()) {
    auto amp = raw.find('&');
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp);
    auto semi = raw.find(';');
    // Without a semicolon the entity is empty, matches nothing below and falls through to the
    // literal '&'.
    std::string_view entity = raw.substr(1, semi == std::string_view::npos ? 0 : semi - 1);
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
    bool done = false;
    for (auto [entity_name, text] : kNamed) {
      if (entity == entity_name) {
        out.append(text);
        done = true;
      }
    }
    // Numeric references come in decimal or hex: "&#233;" and "&#xE9;" both give é. The digits
    // must be used up entirely and the code must lie within Unicode's range, zero excluded.
    if (!done && entity.size() > 1 && entity[0] == '#') {
      std::uint32_t code = 0;
      bool hex = entity[1] == 'x' || entity[1] == 'X';
      auto digits = entity.substr(hex ? 2 : 1);
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (error == std::errc() && end == digits.data() + digits.size() && code > 0 && code <= 0x10FFFF) {
        icu::UnicodeString(static_cast<UChar32>(code)).toUTF8String(out);
        done = true;
      }
    }
    // An ampersand that starts no known entity is kept as text and scanning resumes right after
    // it, so "R&B" survives unchanged.
    if (!done) {
      out.push_back('&');
      raw.remove_prefix(1);
      continue;
    }
    // Reached only when an entity was resolved, which means semi is a real position here and not
    // npos.
    raw.remove_prefix(semi + 1);
  }
  return trimmed(out);
}

}  // namespace

std::vector<WitnessTrack> parse_vdj_history(std::string_view text) {
  std::vector<WitnessTrack> entries;
  for (std::string_view line : lines_of(text)) {
    if (!starts_with_bytes(line, "#EXTVDJ:")) continue;
    WitnessTrack track;
    track.source = "virtualdj";
    track.artist = element(line, "artist");
    track.title = element(line, "title");
    // The remix becomes part of the title: "Song" with remix "Dub" reads "Song (Dub)".
    if (std::string remix = element(line, "remix"); !remix.empty()) track.title += " (" + remix + ")";
    std::string played = element(line, "lastplaytime");
    std::int64_t seconds = 0;
    // Leading digits are enough for a time; an absent or unreadable one leaves started_at as it
    // was and does not cost the entry.
    if (!played.empty() && std::from_chars(played.data(), played.data() + played.size(), seconds).ec == std::errc()) {
      track.started_at = seconds;
    }
    if (!track.artist.empty() && !track.title.empty()) entries.push_back(std::move(track));
  }
  return entries;
}

Reading VirtualDjHistory::read() {
  Reading reading;
  try {
    // The playlist written last; a new one appears with each day of playing.
    fs::path newest;
    fs::file_time_type newest_time{};
    std::error_code error;
    // The error_code overloads keep a missing folder from throwing: the loop ends at once and the
    // result is not_found. An error on a single entry only skips that entry, since a successful
    // increment clears it again.
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file(error) || it->path().extension() != ".m3u") continue;
      auto time = it->last_write_time(error);
      if (error) continue;
      // Equal times are settled by the greater path, so the choice does not depend on the order in
      // which the folder is listed.
      if (newest.empty() || time > newest_time || (time == newest_time && it->path() > newest)) {
        newest = it->path();
        newest_time = time;
      }
    }
    if (newest.empty()) {
      reading.status = SourceStatus{SourceStatus::Phase::not_found, folder_, {}, last_, {}};
      return reading;
    }
    // Taken before the bytes are read: if the program appends during the read, the stored
    // signature is already outdated and the next turn reads the file again.
    FileSignature now = signature_of(newest, false);
    if (newest != file_ || now != signature_) {
      auto bytes = platform::read_whole_file(newest);
      if (!bytes) throw std::runtime_error("the playlist went away while it was read");
      auto entries = parse_vdj_history(text_as_utf8(*bytes));
      // The file and signature are remembered only after a successful read and parse, so a failure
      // before this point is retried on the next turn even if the playlist has not changed.
      file_ = newest;
      signature_ = now;
      // A playlist without usable entries does not clear the track found earlier, even when that
      // came from another playlist.
      if (!entries.empty()) last_ = entries.back();
    }
    reading.status = SourceStatus{SourceStatus::Phase::reading, file_, {}, last_, {}};
  } catch (const std::exception& e) {
    reading.status = failed(file_.empty() ? folder_ : file_, e.what(), last_);
  }
  if (last_) reading.tracks.push_back(*last_);
  return reading;
}

}  // namespace corvane::witness
