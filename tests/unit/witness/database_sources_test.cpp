// The database witnesses on databases made here in each program's layout, with the writer's
// connection still open in WAL mode as it is while the program plays: what it committed is
// read from the journal, what it has not committed is not, and the reader never holds a
// lock the writer waits for.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"
#include "witness/database_sources.hpp"

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using namespace corvane::witness;

namespace {

// The DJ program's own connection.
class Writer {
 public:
  explicit Writer(const fs::path& file) {
    if (sqlite3_open(file.string().c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open");
    // Checkpoints off: what is written stays in the journal, as between the program's checkpoints.
    run("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  }
  ~Writer() { sqlite3_close(db_); }
  int run(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  void must(const std::string& sql) {
    if (run(sql) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_) + (": " + sql));
  }

 private:
  sqlite3* db_ = nullptr;
};

constexpr const char* kSeratoLayout =
    "CREATE TABLE history_session (id INTEGER PRIMARY KEY, start_time INTEGER, end_time INTEGER);"
    "CREATE TABLE history_entry (id INTEGER PRIMARY KEY, session_id INTEGER, deck INTEGER, start_time INTEGER,"
    " played INTEGER, artist TEXT, name TEXT, file_name TEXT);";

std::string serato_entry(int session, int deck, long start, const std::string& artist, const std::string& title) {
  return "INSERT INTO history_entry (session_id, deck, start_time, played, artist, name, file_name) VALUES (" +
         std::to_string(session) + ", " + std::to_string(deck) + ", " + std::to_string(start) + ", 0, '" + artist +
         "', '" + title + "', '/Music/" + title + ".mp3');";
}

TEST(SeratoHistory, EachDecksNewestEntryOfTheOpenSessionFromTheJournal) {
  TempDir dir;
  const fs::path file = dir / "master.sqlite";
  Writer serato(file);
  serato.must(kSeratoLayout);
  serato.must("INSERT INTO history_session VALUES (1, 1765000000, 1765009000);" + serato_entry(1, 1, 1765000100, "Old", "Closed Session"));
  serato.must("INSERT INTO history_session VALUES (2, 1765100000, -1);" +
              serato_entry(2, 1, 1765100010, "Moodymann", "Shades of Jae") +
              serato_entry(2, 2, 1765100200, "Theo Parrish", "Summertime Is Here") +
              serato_entry(2, 1, 1765100400, "Kerri Chandler", "Rain"));
  ASSERT_TRUE(fs::exists(dir / "master.sqlite-wal"));

  SeratoHistory source(file);
  Reading reading = source.read();
  EXPECT_EQ(reading.status.phase, SourceStatus::Phase::reading) << reading.status.problem;
  ASSERT_EQ(reading.tracks.size(), 2u);
  EXPECT_EQ(reading.tracks[0].title, "Rain");
  EXPECT_EQ(reading.tracks[0].deck, 1);
  EXPECT_EQ(reading.tracks[0].started_at, 1765100400);
  EXPECT_EQ(reading.tracks[1].title, "Summertime Is Here");
  EXPECT_EQ(reading.tracks[1].deck, 2);
  EXPECT_EQ(reading.tracks[1].source, "serato");

  // The main file does not change while the writer only appends to the journal: the read
  // notices the journal.
  auto main_size = fs::file_size(file);
  serato.must(serato_entry(2, 2, 1765100600, "Larry Heard", "Missing You"));
  EXPECT_EQ(fs::file_size(file), main_size);
  reading = source.read();
  ASSERT_FALSE(reading.tracks.empty());
  EXPECT_EQ(reading.tracks[0].title, "Missing You");

  // A write in progress is neither seen nor held up by the reader.
  serato.must("BEGIN IMMEDIATE;" + serato_entry(2, 1, 1765100800, "Uncommitted", "Not Yet"));
  reading = source.read();
  EXPECT_EQ(reading.tracks.at(0).title, "Missing You");
  EXPECT_EQ(serato.run("COMMIT;"), SQLITE_OK);
  EXPECT_EQ(source.read().tracks.at(0).title, "Not Yet");
}

TEST(SeratoHistory, ALockedOrMissingDatabaseIsAStatusAndTheLastTracksStay) {
  TempDir dir;
  const fs::path file = dir / "master.sqlite";
  SeratoHistory source(file);
  EXPECT_EQ(source.read().status.phase, SourceStatus::Phase::not_found);
  EXPECT_FALSE(fs::exists(file)) << "a read-only reader must not create the database";

  {
    Writer serato(file);
    serato.must(kSeratoLayout);
    serato.must("INSERT INTO history_session VALUES (1, 1765100000, -1);" + serato_entry(1, 1, 1765100010, "A", "Heard"));
    ASSERT_EQ(source.read().tracks.at(0).title, "Heard");
    // A writer that keeps the database to itself (exclusive locking) shuts every reader out
    // until it closes.
    serato.must("PRAGMA locking_mode=EXCLUSIVE;" + serato_entry(1, 2, 1765100020, "B", "Locked"));
    Reading reading = source.read();
    EXPECT_EQ(reading.status.phase, SourceStatus::Phase::failed);
    EXPECT_FALSE(reading.status.problem.empty());
    EXPECT_EQ(reading.tracks.at(0).title, "Heard");
  }
  // Closed and released: the next read gets what was committed.
  EXPECT_EQ(source.read().tracks.at(0).title, "Locked");

  fs::remove(file);
  Reading reading = source.read();
  EXPECT_EQ(reading.status.phase, SourceStatus::Phase::not_found);
  EXPECT_EQ(reading.status.last->title, "Locked");
}

TEST(SeratoHistory, AnotherLayoutIsAStatusNotACrash) {
  TempDir dir;
  Writer other(dir / "master.sqlite");
  other.must("CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT);");
  SeratoHistory source(dir / "master.sqlite");
  Reading reading = source.read();
  EXPECT_EQ(reading.status.phase, SourceStatus::Phase::failed);
  EXPECT_EQ(reading.status.problem, "no history_entry table");
}

TEST(MixxxHistory, TheNewestHistoryPlaylistsLastTrack) {
  TempDir dir;
  const fs::path file = dir / "mixxxdb.sqlite";
  Writer mixxx(file);
  mixxx.must(
      "CREATE TABLE library (id INTEGER PRIMARY KEY, artist TEXT, title TEXT, album TEXT);"
      "CREATE TABLE Playlists (id INTEGER PRIMARY KEY, name TEXT, position INTEGER, hidden INTEGER DEFAULT 0,"
      " date_created DATETIME, date_modified DATETIME, locked INTEGER DEFAULT 0);"
      "CREATE TABLE PlaylistTracks (id INTEGER PRIMARY KEY, playlist_id INTEGER, track_id INTEGER, position INTEGER,"
      " pl_datetime_added TEXT);"
      "INSERT INTO library VALUES (1, 'Robert Hood', 'Minus', ''), (2, 'Jeff Mills', 'The Bells', ''),"
      " (3, 'DJ Rolando', 'Knights of the Jaguar', '');"
      "INSERT INTO Playlists (id, name, hidden) VALUES (1, 'Warm-up', 0), (2, '2026-12-17', 2), (3, '2026-12-18', 2),"
      " (4, 'Later', 0);"
      "INSERT INTO PlaylistTracks (playlist_id, track_id, position) VALUES (2, 3, 1), (3, 1, 1), (3, 2, 2), (4, 3, 1);");
  MixxxHistory source(file);
  Reading reading = source.read();
  ASSERT_EQ(reading.tracks.size(), 1u) << reading.status.problem;
  EXPECT_EQ(reading.tracks[0].artist, "Jeff Mills");
  EXPECT_EQ(reading.tracks[0].title, "The Bells");

  mixxx.must("INSERT INTO PlaylistTracks (playlist_id, track_id, position) VALUES (3, 3, 3);");
  EXPECT_EQ(source.read().tracks.at(0).title, "Knights of the Jaguar");
  EXPECT_EQ(source.read().status.line(), "found, reading mixxxdb.sqlite; last track: DJ Rolando — Knights of the Jaguar");
}

}  // namespace
