#include "witness/database_sources.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <locale>
#include <map>
#include <sstream>
#include <stdexcept>

namespace corvane::witness {

namespace fs = std::filesystem;

namespace {

// How long a read waits for the writer's lock before giving up for this turn.
constexpr int kBusyMilliseconds = 200;
// Read again after this many unchanged turns anyway: a file system whose clock is coarse may
// show two writes as one.
constexpr int kReadAnywayAfter = 15;

// A "file:" address of the path, which can carry mode=ro: '%', '?' and '#' escaped.
std::string file_uri(const fs::path& file) {
  std::string path = file.generic_string();
  std::string uri = "file:";
  if (!path.empty() && path.front() != '/') uri += "///";  // "C:/..." on Windows
  else uri += "//";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?mode=ro";
}

std::string sql_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The first of `wanted` that the table has, or empty.
std::string pick(const std::vector<std::string>& columns, std::initializer_list<const char*> wanted) {
  for (const char* name : wanted) {
    if (std::find(columns.begin(), columns.end(), name) != columns.end()) return name;
  }
  return {};
}

std::optional<std::int64_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // A stream in the classic locale: the decimal point stays '.' whatever the computer's
  // locale, and it reads floating point where older C++ libraries' from_chars cannot.
  std::istringstream in(*text);
  in.imbue(std::locale::classic());
  double value = 0;
  if (!(in >> value) || !std::isfinite(value) || std::abs(value) > 9e18) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Serato's times: seconds, or finer units in some versions (unverified); as Unix seconds.
std::optional<std::int64_t> unix_seconds(std::optional<std::int64_t> value) {
  if (!value || *value <= 0) return std::nullopt;
  if (*value > 100'000'000'000'000) return *value / 1'000'000;
  if (*value > 100'000'000'000) return *value / 1'000;
  return value;
}

}  // namespace

ReadOnlyDatabase::ReadOnlyDatabase(const fs::path& file) {
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file_uri(file).c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error(message);
  }
  sqlite3_busy_timeout(db_, kBusyMilliseconds);
}

ReadOnlyDatabase::~ReadOnlyDatabase() { sqlite3_close(db_); }

void ReadOnlyDatabase::query(const std::string& sql, const std::function<void(const Row&)>& each) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // The statement ends (and its read lock with it) however this returns.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(statement, sqlite3_finalize);
  int columns = sqlite3_column_count(statement);
  Row row(static_cast<std::size_t>(columns));
  for (;;) {
    int step = sqlite3_step(statement);
    if (step == SQLITE_DONE) return;
    if (step != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_));
    for (int i = 0; i < columns; ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      row[static_cast<std::size_t>(i)] =
          text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt;
    }
    each(row);
  }
}

std::vector<std::string> ReadOnlyDatabase::columns(const std::string& table) {
  std::vector<std::string> names;
  query("PRAGMA table_info(" + sql_name(table) + ")", [&](const Row& row) {
    if (row.size() > 1 && row[1]) names.push_back(*row[1]);
  });
  return names;
}

Reading DatabaseSource::read() {
  Reading reading;
  FileSignature now = signature_of(file_, true);
  if (!now.size) {
    reading.status = SourceStatus{SourceStatus::Phase::not_found, file_, {}, last_, {}};
    reading.tracks = tracks_;
    return reading;
  }
  if (now != signature_ || ++unchanged_reads_ >= kReadAnywayAfter) {
    unchanged_reads_ = 0;
    try {
      ReadOnlyDatabase db(file_);
      tracks_ = tracks_in(db);
      signature_ = now;
      if (!tracks_.empty()) last_ = tracks_.front();
    } catch (const std::exception& e) {
      // The signature stays old, so the next turn tries again.
      reading.status = SourceStatus{SourceStatus::Phase::failed, file_, e.what(), last_, {}};
      reading.tracks = tracks_;
      return reading;
    }
  }
  reading.status = SourceStatus{SourceStatus::Phase::reading, file_, {}, last_, {}};
  reading.tracks = tracks_;
  return reading;
}

std::vector<WitnessTrack> SeratoHistory::tracks_in(ReadOnlyDatabase& db) {
  // Column names vary between versions: each is taken from those the table has.
  std::vector<std::string> columns = db.columns("history_entry");
  if (columns.empty()) throw std::runtime_error("no history_entry table");
  std::string title = pick(columns, {"title", "name"});
  std::string artist = pick(columns, {"artist"});
  std::string session = pick(columns, {"session_id", "session"});
  if (title.empty() || artist.empty() || session.empty()) throw std::runtime_error("history_entry lacks artist or title");
  std::string deck = pick(columns, {"deck"});
  std::string start = pick(columns, {"start_time", "start"});
  auto or_null = [](const std::string& column) { return column.empty() ? std::string("NULL") : "e." + sql_name(column); };

  std::string sql = "SELECT e." + sql_name(artist) + ", e." + sql_name(title) + ", " + or_null(deck) + ", " + or_null(start) +
                    " FROM history_entry e WHERE e." + sql_name(session) +
                    " = (SELECT id FROM history_session WHERE end_time = -1 ORDER BY start_time DESC, id DESC LIMIT 1)"
                    " ORDER BY " + (start.empty() ? std::string() : or_null(start) + " DESC, ") + "e.rowid DESC LIMIT 16";
  std::vector<WitnessTrack> tracks;
  std::map<std::string, bool> decks_seen;
  db.query(sql, [&](const ReadOnlyDatabase::Row& row) {
    // What each deck holds now is its newest entry; whether the deck is heard (the
    // `played` flag, which some setups never set) is the audio's to judge.
    std::string deck_name = row[2].value_or("");
    if (decks_seen[deck_name]) return;
    decks_seen[deck_name] = true;
    WitnessTrack track;
    track.source = "serato";
    track.artist = row[0].value_or("");
    track.title = row[1].value_or("");
    if (auto n = number(row[2])) track.deck = static_cast<int>(*n);
    track.started_at = unix_seconds(number(row[3]));
    if (!track.artist.empty() && !track.title.empty()) tracks.push_back(std::move(track));
  });
  return tracks;
}

std::vector<WitnessTrack> MixxxHistory::tracks_in(ReadOnlyDatabase& db) {
  if (db.columns("PlaylistTracks").empty() || db.columns("library").empty()) {
    throw std::runtime_error("no PlaylistTracks or library table");
  }
  std::vector<WitnessTrack> tracks;
  db.query(
      "SELECT l.artist, l.title FROM PlaylistTracks p JOIN library l ON l.id = p.track_id"
      " WHERE p.playlist_id = (SELECT id FROM Playlists WHERE hidden = 2 ORDER BY id DESC LIMIT 1)"
      " ORDER BY p.position DESC LIMIT 1",
      [&](const ReadOnlyDatabase::Row& row) {
        WitnessTrack track;
        track.source = "mixxx";
        track.artist = row[0].value_or("");
        track.title = row[1].value_or("");
        if (!track.artist.empty() && !track.title.empty()) tracks.push_back(std::move(track));
      });
  return tracks;
}

}  // namespace corvane::witness
