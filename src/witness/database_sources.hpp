// Witnesses that are SQLite databases the DJ software writes while it plays: Serato DJ's
// history (master.sqlite) and Mixxx's history playlists (mixxxdb.sqlite).
//
// Both are opened read-only for each read and closed after it: the software keeps writing
// (in WAL mode), and a reader must never hold a lock that makes it wait. A change shows in
// the "-wal" journal long before the main file, so both are watched.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "witness/witness_source.hpp"

struct sqlite3;

namespace corvane::witness {

// A read-only connection for one read. Throws std::runtime_error with SQLite's message.
class ReadOnlyDatabase {
 public:
  explicit ReadOnlyDatabase(const std::filesystem::path& file);
  ~ReadOnlyDatabase();
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  // The names of a table's columns; empty when there is no such table.
  std::vector<std::string> columns(const std::string& table);
  // Runs `sql` (every value read as text, null as nothing) and hands each row over.
  using Row = std::vector<std::optional<std::string>>;
  void query(const std::string& sql, const std::function<void(const Row&)>& each);

 private:
  sqlite3* db_ = nullptr;
};

// Re-reads a database when it or its journal changed (or every so many reads regardless),
// and keeps the last tracks over a read that fails (a locked or half-replaced file).
class DatabaseSource : public WitnessSource {
 public:
  explicit DatabaseSource(std::filesystem::path file) : file_(std::move(file)) {}
  Reading read() final;

 protected:
  // The tracks in the database now, newest first.
  virtual std::vector<WitnessTrack> tracks_in(ReadOnlyDatabase& db) = 0;

 private:
  std::filesystem::path file_;
  FileSignature signature_;
  int unchanged_reads_ = 0;
  std::vector<WitnessTrack> tracks_;
  std::optional<WitnessTrack> last_;
};

// Serato DJ 4: history_session (the open one has end_time -1) and its history_entry rows,
// one per track loaded, with the deck, start time and whether it was played. The newest
// entry of each deck in the open session is named.
class SeratoHistory final : public DatabaseSource {
 public:
  using DatabaseSource::DatabaseSource;
  std::string name() const override { return "serato"; }

 private:
  std::vector<WitnessTrack> tracks_in(ReadOnlyDatabase& db) override;
};

// Mixxx: the newest history playlist (Playlists.hidden = 2), its last track from library.
class MixxxHistory final : public DatabaseSource {
 public:
  using DatabaseSource::DatabaseSource;
  std::string name() const override { return "mixxx"; }

 private:
  std::vector<WitnessTrack> tracks_in(ReadOnlyDatabase& db) override;
};

}  // namespace corvane::witness
