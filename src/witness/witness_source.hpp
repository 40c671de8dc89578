// Witnesses: the DJ software's own word on what it plays, read from the files it writes while
// it plays. A witness names tracks with the DJ's own tags, but it names what is loaded, not
// what is heard; the listening pipeline weighs it against the audio.
//
// Thread: a source is read on a worker thread (files and databases may be slow or locked),
// one read at a time; its results are handed to the event loop by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::witness {

// One track the software says it has on a deck (or has played).
struct WitnessTrack {
  std::string artist;
  std::string title;                   // with the remix or version, as the DJ tagged it
  std::optional<int> deck;             // when the software says which
  std::optional<std::int64_t> started_at;  // Unix seconds, when the software says
  std::string source;                  // the source's code name ("serato", "virtualdj", ...)

  bool operator==(const WitnessTrack&) const = default;
};

// What the control page says of one source.
struct SourceStatus {
  enum class Phase {
    not_found,  // nothing at the place it is looked for: the software is not here or not used yet
    reading,    // found and read
    failed,     // found, but it could not be read (what went wrong is in `problem`)
  };
  Phase phase = Phase::not_found;
  std::filesystem::path where;  // the file or folder read (or looked for)
  std::string problem;          // with `failed`
  std::optional<WitnessTrack> last;
  // In place of the phase's words, for a source that is not a file ("receiving /live …").
  std::string summary;

  // One line for the control page: "found, reading <file>; last track: A — T" and the like.
  std::string line() const;
};

// What one read of a source found: the tracks it names now, newest first (both decks of a
// two-deck player may be named), and its status.
struct Reading {
  std::vector<WitnessTrack> tracks;
  SourceStatus status;
};

// A DJ program's name as the DJ reads it ("Serato DJ") from its code name; empty when unknown.
std::string_view label_of(std::string_view name);

class WitnessSource {
 public:
  virtual ~WitnessSource() = default;
  // The code name used in settings and in the history ("serato", "virtualdj", ...).
  virtual std::string name() const = 0;
  // The name the DJ reads ("Serato DJ", ...).
  std::string label() const;
  // Reads what the software wrote since the last read. Never throws: what goes wrong is in
  // the status. May block on the file system for a short while (a worker thread calls it).
  virtual Reading read() = 0;
};

// A file's size and modification time (and, with `wal`, those of its "-wal" journal): a
// change of either means something new was written. Empty when the file is not there.
struct FileSignature {
  std::optional<std::uint64_t> size;
  std::int64_t modified = 0;  // nanoseconds of the file system's clock
  std::optional<std::uint64_t> journal_size;
  std::int64_t journal_modified = 0;
  bool operator==(const FileSignature&) const = default;
};
FileSignature signature_of(const std::filesystem::path& file, bool with_journal);

}  // namespace corvane::witness
