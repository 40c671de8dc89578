// LMDB: track records as JSON under their id, paths and skipped files under the path,
// posting segments under their sequence number. Segment files are only created, merged and
// deleted under an exclusive lock on `writer.lock`, so the program and the command line
// can share a library; readers take a segment list in a read transaction and never wait.
#include "library/index_store.hpp"

#include <boost/json.hpp>
#include <lmdb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "library/posting_segment.hpp"
#include "platform/files.hpp"
#include "util/log.hpp"

namespace corvane::library {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Room to grow into; LMDB only reserves address space, the file grows as it fills.
constexpr std::size_t kMapSize = std::size_t{64} << 30;
constexpr std::size_t kLongestPathKey = 480;
// A batch becomes a segment at this many postings (~70 MB of memory, ~18 h of audio) or
// this age, whichever comes first, so indexed tracks show up soon.
constexpr std::size_t kBatchPostings = std::size_t{4} << 20;
constexpr auto kBatchAge = std::chrono::seconds(30);
// Segments merge four at a time once four are of like size (within a factor of four), so
// there are a few per size class and O(log n) in all, each posting rewritten O(log n) times.
constexpr std::size_t kMergeWidth = 4;
constexpr std::uint64_t kSmallestClass = 1u << 16;
// All segments are merged once removed tracks hold this share of the postings.
constexpr double kStaleShare = 0.25;
// A merge looks at its stop flag every this many postings.
constexpr std::uint64_t kStopCheckPostings = std::uint64_t{1} << 16;

// A merge given up because the program is stopping.
struct MergeStopped {};

void check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) throw StoreError(std::string("Music library store: ") + what + ": " + mdb_strerror(rc));
}

// The stored totals, kept up to date by every change so stats need no scan.
struct Totals {
  std::uint32_t next_id = 1;
  std::uint64_t tracks = 0;
  double seconds = 0;
  std::uint64_t postings = 0;
  std::uint64_t stale = 0;
};

MDB_val view(const void* data, std::size_t size) { return MDB_val{size, const_cast<void*>(data)}; }
MDB_val view(const std::string& text) { return view(text.data(), text.size()); }
std::string text(const MDB_val& value) { return std::string(static_cast<const char*>(value.mv_data), value.mv_size); }

// A path as a key: itself, or for the rare path longer than LMDB's key limit its head and
// a hash of the whole.
std::string path_key(const std::string& path) {
  if (path.size() <= kLongestPathKey) return path;
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : path) hash = (hash ^ c) * 1099511628211ull;
  char tail[24];
  std::snprintf(tail, sizeof tail, "#%016llx", static_cast<unsigned long long>(hash));
  return path.substr(0, kLongestPathKey - 20) + tail;
}

json::object stamp_json(const FileStamp& stamp) {
  return {{"size", stamp.size}, {"mtime", stamp.mtime}};
}

FileStamp stamp_from(const json::object& object) {
  return FileStamp{object.at("size").to_number<std::uint64_t>(), object.at("mtime").to_number<std::int64_t>()};
}

std::string track_json(const TrackRecord& record) {
  json::object object = stamp_json(record.stamp);
  object["path"] = record.path;
  object["artist"] = record.tags.artist;
  object["title"] = record.tags.title;
  object["label"] = record.tags.label;
  object["year"] = record.tags.year;
  object["seconds"] = record.seconds;
  object["prints"] = record.prints;
  return json::serialize(object);
}

TrackRecord track_from(TrackId id, const std::string& text) {
  json::object object = json::parse(text).as_object();
  TrackRecord record;
  record.id = id;
  record.path = std::string(object.at("path").as_string());
  record.tags.artist = std::string(object.at("artist").as_string());
  record.tags.title = std::string(object.at("title").as_string());
  record.tags.label = std::string(object.at("label").as_string());
  record.tags.year = std::string(object.at("year").as_string());
  record.seconds = object.at("seconds").to_number<double>();
  record.prints = object.at("prints").to_number<std::uint64_t>();
  record.stamp = stamp_from(object);
  return record;
}

SkippedFile skipped_from(const std::string& text) {
  json::object object = json::parse(text).as_object();
  return SkippedFile{std::string(object.at("path").as_string()), std::string(object.at("reason").as_string()),
                     stamp_from(object)};
}

struct SegmentListing {
  std::uint64_t postings = 0;
  std::uint64_t bytes = 0;
};
using SegmentList = std::map<std::uint64_t, SegmentListing>;

std::string segment_name(std::uint64_t sequence) {
  char name[40];
  std::snprintf(name, sizeof name, "postings-%016llx.seg", static_cast<unsigned long long>(sequence));
  return name;
}

int size_class(std::uint64_t postings) {
  int size_class = 0;
  for (std::uint64_t bound = kSmallestClass; postings >= bound && size_class < 30; bound <<= 2) ++size_class;
  return size_class;
}

// Exclusive use of the segment files, across processes, for as long as it lives.
class WriterLock {
 public:
  explicit WriterLock(const fs::path& folder) {
    try {
      lock_ = platform::lock_exclusively(folder / "writer.lock");
    } catch (const std::system_error& e) {
      throw StoreError("Music library store: cannot lock " + folder.string() + " (" + e.what() + ")");
    }
  }

 private:
  platform::ExclusiveLock lock_;
};

class Txn {
 public:
  Txn(MDB_env* env, bool write) { check(mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_), "begin"); }
  ~Txn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  void commit() {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    check(rc, "commit");
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

class Cursor {
 public:
  Cursor(MDB_txn* txn, MDB_dbi dbi) { check(mdb_cursor_open(txn, dbi, &cursor_), "cursor"); }
  ~Cursor() { mdb_cursor_close(cursor_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  MDB_cursor* get() const { return cursor_; }

 private:
  MDB_cursor* cursor_ = nullptr;
};

std::optional<std::string> get(MDB_txn* txn, MDB_dbi dbi, MDB_val key) {
  MDB_val value{};
  int rc = mdb_get(txn, dbi, &key, &value);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  check(rc, "read");
  return text(value);
}

void put(MDB_txn* txn, MDB_dbi dbi, MDB_val key, MDB_val value, unsigned flags = 0) {
  check(mdb_put(txn, dbi, &key, &value, flags), "write");
}

void del(MDB_txn* txn, MDB_dbi dbi, MDB_val key) {
  int rc = mdb_del(txn, dbi, &key, nullptr);
  if (rc != MDB_NOTFOUND) check(rc, "delete");
}

}  // namespace

struct IndexStore::Impl {
  MDB_env* env = nullptr;
  MDB_dbi tracks = 0, paths = 0, skipped = 0, folders = 0, meta = 0, segments = 0;
  fs::path folder;

  // Segments mapped by readers, by sequence number, and those found damaged: both are
  // left out of lookups and merges (the tracks in them until they are indexed again).
  std::mutex cache_mutex;
  std::map<std::uint64_t, std::shared_ptr<const PostingSegment>> cache;
  std::set<std::uint64_t> damaged;

  void set_aside(std::uint64_t sequence, const std::exception& e) {
    std::lock_guard lock(cache_mutex);
    if (damaged.insert(sequence).second) {
      util::app_log().error("Music library: a postings file is damaged and is skipped; its tracks are not found until "
                            "they are indexed again", e);
    }
    cache.erase(sequence);
  }
  bool is_damaged(std::uint64_t sequence) {
    std::lock_guard lock(cache_mutex);
    return damaged.count(sequence) != 0;
  }

  // The batch being gathered (writer only); the lock is held while it is not empty.
  std::unique_ptr<WriterLock> batch_lock;
  std::vector<SegmentEntry> batch_entries;
  std::vector<TrackRecord> batch_records;
  TrackId batch_next_id = 0;
  std::chrono::steady_clock::time_point batch_started;

  Totals totals(MDB_txn* txn) const {
    Totals totals;
    if (auto stored = get(txn, meta, view("totals", 6)); stored && stored->size() == sizeof totals) {
      std::memcpy(&totals, stored->data(), sizeof totals);
    }
    return totals;
  }
  void save(MDB_txn* txn, const Totals& totals) { put(txn, meta, view("totals", 6), view(&totals, sizeof totals)); }

  std::uint64_t next_segment(MDB_txn* txn) const {
    std::uint64_t next = 1;
    if (auto stored = get(txn, meta, view("next_segment", 12)); stored && stored->size() == sizeof next) {
      std::memcpy(&next, stored->data(), sizeof next);
    }
    return next;
  }

  SegmentList segment_list(MDB_txn* txn) const {
    SegmentList list;
    Cursor cursor(txn, segments);
    MDB_val key{}, value{};
    for (int rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT)) {
      std::uint64_t sequence;
      SegmentListing listing;
      if (key.mv_size != sizeof sequence || value.mv_size != sizeof listing) continue;
      std::memcpy(&sequence, key.mv_data, sizeof sequence);
      std::memcpy(&listing, value.mv_data, sizeof listing);
      list.emplace(sequence, listing);
    }
    return list;
  }

  // The listed segments, mapped, by sequence number; segments no longer listed leave the
  // cache (readers still holding one keep it mapped), damaged ones are skipped. Throws
  // filesystem_error if a listed file was merged away after `list` was read.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const PostingSegment>>> mapped(const SegmentList& list) {
    std::unique_lock lock(cache_mutex);
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const PostingSegment>>> out;
    for (const auto& [sequence, listing] : list) {
      if (damaged.count(sequence) != 0) continue;
      auto& slot = cache[sequence];
      if (!slot) {
        try {
          slot = std::make_shared<PostingSegment>(folder / segment_name(sequence));
        } catch (const DamagedSegment& e) {
          cache.erase(sequence);
          lock.unlock();
          set_aside(sequence, e);
          lock.lock();
          continue;
        }
      }
      out.emplace_back(sequence, slot);
    }
    std::erase_if(cache, [&](const auto& item) { return list.count(item.first) == 0; });
    return out;
  }

  // Drops the path's track from the live set; its postings stay until a merge.
  void retire_path(MDB_txn* txn, Totals& totals, const std::string& path) {
    std::string key = path_key(path);
    if (auto id_text = get(txn, paths, view(key)); id_text && id_text->size() == sizeof(TrackId)) {
      TrackId id;
      std::memcpy(&id, id_text->data(), sizeof id);
      if (auto stored = get(txn, tracks, view(&id, sizeof id))) {
        TrackRecord old = track_from(id, *stored);
        totals.tracks -= 1;
        totals.seconds = std::max(0.0, totals.seconds - old.seconds);
        totals.postings -= std::min(totals.postings, old.prints);
        totals.stale += old.prints;
        del(txn, tracks, view(&id, sizeof id));
      }
      del(txn, paths, view(key));
    }
    del(txn, skipped, view(key));
  }

  // Files a crashed writer left behind: segments never listed, half-written temp files.
  void remove_unlisted_files() {
    Txn txn(env, false);
    SegmentList list = segment_list(txn.get());
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
      std::string name = item.path().filename().string();
      if (!name.starts_with("postings-")) continue;
      bool listed = false;
      for (const auto& [sequence, listing] : list) listed = listed || name == segment_name(sequence);
      if (!listed) fs::remove(item.path(), ec);
    }
  }

  // Writes a segment from `source` and lists it in the same transaction that `commit`
  // fills in; the file is removed again if that fails.
  void store_segment(const EntrySource& source, std::uint64_t most, const SegmentList& replaces,
                     const std::function<void(MDB_txn*, std::uint64_t written)>& commit) {
    std::uint64_t sequence;
    {
      Txn txn(env, false);
      sequence = next_segment(txn.get());
    }
    fs::path file = folder / segment_name(sequence), temp = file;
    temp += ".tmp";
    SegmentInfo info{};
    if (most > 0) {
      // A full disk, a stop or a damaged input must not leave the half-written file behind.
      try {
        info = write_segment(temp, source, most);
        if (info.postings > 0) {
          fs::rename(temp, file);
          platform::sync_folder(folder);
        }
      } catch (...) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
      }
      std::error_code ec;
      fs::remove(temp, ec);
    }
    try {
      Txn txn(env, true);
      if (info.postings > 0) {
        SegmentListing listing{info.postings, info.bytes};
        put(txn.get(), segments, view(&sequence, sizeof sequence), view(&listing, sizeof listing));
      }
      for (const auto& [old, listing] : replaces) del(txn.get(), segments, view(&old, sizeof old));
      std::uint64_t next = sequence + 1;
      put(txn.get(), meta, view("next_segment", 12), view(&next, sizeof next));
      commit(txn.get(), info.postings);
      txn.commit();
    } catch (...) {
      std::error_code ec;
      fs::remove(file, ec);
      throw;
    }
    std::error_code ec;
    for (const auto& [old, listing] : replaces) fs::remove(folder / segment_name(old), ec);
  }

  void store_batch() {
    std::sort(batch_entries.begin(), batch_entries.end());
    std::vector<SegmentEntry> entries = std::move(batch_entries);
    std::vector<TrackRecord> records = std::move(batch_records);
    batch_entries.clear();
    batch_records.clear();
    EntrySource source = [&](const EntrySink& sink) {
      for (const SegmentEntry& entry : entries) sink(entry);
    };
    store_segment(source, entries.size(), {}, [&](MDB_txn* txn, std::uint64_t) {
      Totals totals = this->totals(txn);
      for (const TrackRecord& record : records) {
        retire_path(txn, totals, record.path);
        put(txn, tracks, view(&record.id, sizeof record.id), view(track_json(record)));
        put(txn, paths, view(path_key(record.path)), view(&record.id, sizeof record.id));
        totals.tracks += 1;
        totals.seconds += record.seconds;
        totals.postings += record.prints;
      }
      totals.next_id = batch_next_id;
      save(txn, totals);
    });
  }

  // Merges `inputs` into one segment, leaving out tracks no longer in the library. A
  // damaged input is set aside and the merge given up; `stop` gives it up too.
  void merge(const SegmentList& inputs, const std::atomic<bool>* stop) {
    std::vector<std::unique_ptr<PostingSegment>> opened;
    std::vector<std::uint64_t> sequences;
    std::uint64_t most = 0;
    for (const auto& [sequence, listing] : inputs) {
      try {
        opened.push_back(std::make_unique<PostingSegment>(folder / segment_name(sequence)));
      } catch (const DamagedSegment& e) {
        return set_aside(sequence, e);
      }
      sequences.push_back(sequence);
      most += opened.back()->postings();
    }
    std::unordered_set<TrackId> live;
    {
      Txn txn(env, false);
      Cursor cursor(txn.get(), tracks);
      MDB_val key{}, value{};
      for (int rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_FIRST); rc == MDB_SUCCESS;
           rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT)) {
        TrackId id;
        if (key.mv_size == sizeof id) std::memcpy(&id, key.mv_data, sizeof id), live.insert(id);
      }
    }
    std::size_t reading = 0;  // which input, when one turns out damaged
    EntrySource source = [&](const EntrySink& sink) {
      std::vector<SegmentCursor> cursors;
      for (reading = 0; reading < opened.size(); ++reading) cursors.emplace_back(*opened[reading]);
      for (std::uint64_t taken = 1;; ++taken) {
        if (taken % kStopCheckPostings == 0 && stop != nullptr && stop->load()) throw MergeStopped{};
        SegmentCursor* least = nullptr;
        for (SegmentCursor& cursor : cursors) {
          if (!cursor.done() && (least == nullptr || cursor.entry() < least->entry())) least = &cursor;
        }
        if (least == nullptr) return;
        if (live.count(least->entry().track) != 0) sink(least->entry());
        reading = static_cast<std::size_t>(least - cursors.data());
        least->next();
      }
    };
    try {
      store_merged(source, most, inputs);
    } catch (const DamagedSegment& e) {
      return set_aside(sequences[std::min(reading, sequences.size() - 1)], e);
    }
    std::lock_guard lock(cache_mutex);
    for (const auto& [sequence, listing] : inputs) cache.erase(sequence);
  }

  void store_merged(const EntrySource& source, std::uint64_t most, const SegmentList& inputs) {
    store_segment(source, most, inputs, [&](MDB_txn* txn, std::uint64_t written) {
      Totals totals = this->totals(txn);
      totals.stale -= std::min(totals.stale, most - written);
      if (segment_list(txn).size() <= 1) totals.stale = 0;  // this merge took in every segment
      save(txn, totals);
    });
  }

  // Which segments to merge next, if any.
  SegmentList merge_plan() {
    Txn txn(env, false);
    SegmentList list = segment_list(txn.get());
    std::erase_if(list, [&](const auto& item) { return is_damaged(item.first); });
    Totals totals = this->totals(txn.get());
    if (list.empty()) return {};
    if (totals.stale > 0 && totals.stale >= kStaleShare * static_cast<double>(totals.postings + totals.stale)) return list;
    std::map<int, SegmentList> by_class;
    for (const auto& [sequence, listing] : list) by_class[size_class(listing.postings)].emplace(sequence, listing);
    for (auto& [size_class, members] : by_class) {
      if (members.size() >= kMergeWidth) return members;
    }
    return {};
  }

  void compact(const std::atomic<bool>* stop) {
    try {
      for (SegmentList inputs = merge_plan(); !inputs.empty(); inputs = merge_plan()) {
        if (stop != nullptr && stop->load()) return;
        merge(inputs, stop);
      }
    } catch (const MergeStopped&) {
      // The segments stay as they were; the next indexing run merges them.
    }
  }
};

IndexStore::IndexStore(const fs::path& folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw StoreError("Music library store: cannot create " + folder.string() + ": " + ec.message());
  check(mdb_env_create(&impl_->env), "create");
  mdb_env_set_maxdbs(impl_->env, 8);
  mdb_env_set_mapsize(impl_->env, kMapSize);
  // LMDB takes the folder's name as UTF-8 on every system.
  const std::u8string name = folder.u8string();
  int rc = mdb_env_open(impl_->env, reinterpret_cast<const char*>(name.c_str()), MDB_NOTLS | MDB_NOMETASYNC, 0600);
  if (rc != MDB_SUCCESS) {
    mdb_env_close(impl_->env);
    check(rc, ("open " + folder.string()).c_str());
  }
  Txn txn(impl_->env, true);
  auto open = [&](const char* name, unsigned flags, MDB_dbi& dbi) {
    check(mdb_dbi_open(txn.get(), name, flags | MDB_CREATE, &dbi), name);
  };
  open("tracks", MDB_INTEGERKEY, impl_->tracks);
  open("paths", 0, impl_->paths);
  open("skipped", 0, impl_->skipped);
  open("folders", 0, impl_->folders);
  open("meta", 0, impl_->meta);
  open("segments", MDB_INTEGERKEY, impl_->segments);
  // Libraries from before segments kept postings in LMDB: those tracks are forgotten (the
  // folders stay), so the next scan indexes them again into segments.
  MDB_dbi legacy = 0;
  if (mdb_dbi_open(txn.get(), "postings", 0, &legacy) == MDB_SUCCESS) {
    check(mdb_drop(txn.get(), legacy, 1), "drop old postings");
    check(mdb_drop(txn.get(), impl_->tracks, 0), "drop old tracks");
    check(mdb_drop(txn.get(), impl_->paths, 0), "drop old paths");
    Totals totals;
    totals.next_id = impl_->totals(txn.get()).next_id;
    impl_->save(txn.get(), totals);
  }
  txn.commit();
}

IndexStore::~IndexStore() {
  try {
    flush();
  } catch (const std::exception&) {
    // Those tracks were not stored; the next scan indexes them again.
  }
  impl_->batch_lock.reset();
  mdb_env_close(impl_->env);
}

TrackId IndexStore::add_track(TrackRecord record, std::vector<Print> prints) {
  Impl& impl = *impl_;
  if (!impl.batch_lock) {
    impl.batch_lock = std::make_unique<WriterLock>(impl.folder);
    impl.remove_unlisted_files();
    Txn txn(impl.env, false);
    impl.batch_next_id = impl.totals(txn.get()).next_id;
    impl.batch_started = std::chrono::steady_clock::now();
  }
  if (impl.batch_next_id > kMaxTrackId) throw StoreError("Music library store: no track ids left; rebuild the index");
  TrackId id = impl.batch_next_id++;
  std::vector<SegmentEntry> entries;
  entries.reserve(prints.size());
  for (const Print& print : prints) entries.push_back(segment_entry(id, print));
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  record.id = id;
  record.prints = entries.size();
  impl.batch_entries.insert(impl.batch_entries.end(), entries.begin(), entries.end());
  impl.batch_records.push_back(std::move(record));
  if (impl.batch_entries.size() >= kBatchPostings || std::chrono::steady_clock::now() - impl.batch_started >= kBatchAge) {
    flush();
  }
  return id;
}

void IndexStore::flush(const std::atomic<bool>* stop) {
  Impl& impl = *impl_;
  if (!impl.batch_lock) return;
  std::unique_ptr<WriterLock> lock = std::move(impl.batch_lock);
  try {
    impl.store_batch();
  } catch (...) {
    impl.batch_entries.clear();
    impl.batch_records.clear();
    throw;
  }
  impl.compact(stop);
}

void IndexStore::compact(const std::atomic<bool>* stop) {
  if (impl_->batch_lock) return flush(stop);
  WriterLock lock(impl_->folder);
  impl_->remove_unlisted_files();
  impl_->compact(stop);
}

void IndexStore::add_skipped(const SkippedFile& file) {
  Txn txn(impl_->env, true);
  Totals totals = impl_->totals(txn.get());
  impl_->retire_path(txn.get(), totals, file.path);
  json::object object = stamp_json(file.stamp);
  object["path"] = file.path;
  object["reason"] = file.reason;
  put(txn.get(), impl_->skipped, view(path_key(file.path)), view(json::serialize(object)));
  impl_->save(txn.get(), totals);
  txn.commit();
}

void IndexStore::remove_path(const std::string& path) {
  Txn txn(impl_->env, true);
  Totals totals = impl_->totals(txn.get());
  impl_->retire_path(txn.get(), totals, path);
  impl_->save(txn.get(), totals);
  txn.commit();
}

void IndexStore::add_folder(const std::string& folder) {
  Txn txn(impl_->env, true);
  put(txn.get(), impl_->folders, view(path_key(folder)), view(folder));
  txn.commit();
}

void IndexStore::remove_folder(const std::string& folder) {
  Txn txn(impl_->env, true);
  del(txn.get(), impl_->folders, view(path_key(folder)));
  txn.commit();
}

std::vector<std::string> IndexStore::folders() const {
  Txn txn(impl_->env, false);
  Cursor cursor(txn.get(), impl_->folders);
  std::vector<std::string> out;
  MDB_val key{}, value{};
  for (int rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_FIRST); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT)) {
    out.push_back(text(value));
  }
  return out;
}

std::optional<TrackRecord> IndexStore::track(TrackId id) const {
  Txn txn(impl_->env, false);
  auto stored = get(txn.get(), impl_->tracks, view(&id, sizeof id));
  if (!stored) return std::nullopt;
  return track_from(id, *stored);
}

std::optional<TrackRecord> IndexStore::track_at(const std::string& path) const {
  Txn txn(impl_->env, false);
  auto id_text = get(txn.get(), impl_->paths, view(path_key(path)));
  if (!id_text || id_text->size() != sizeof(TrackId)) return std::nullopt;
  TrackId id;
  std::memcpy(&id, id_text->data(), sizeof id);
  auto stored = get(txn.get(), impl_->tracks, view(&id, sizeof id));
  if (!stored) return std::nullopt;
  return track_from(id, *stored);
}

std::optional<SkippedFile> IndexStore::skipped_at(const std::string& path) const {
  Txn txn(impl_->env, false);
  auto stored = get(txn.get(), impl_->skipped, view(path_key(path)));
  if (!stored) return std::nullopt;
  return skipped_from(*stored);
}

std::vector<std::string> IndexStore::paths_under(const std::string& folder) const {
  std::string prefix = path_key(folder.ends_with('/') ? folder : folder + "/");
  Txn txn(impl_->env, false);
  std::vector<std::string> out;
  for (MDB_dbi dbi : {impl_->paths, impl_->skipped}) {
    Cursor cursor(txn.get(), dbi);
    MDB_val key = view(prefix), value{};
    for (int rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_SET_RANGE); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT)) {
      std::string found = text(key);
      if (!found.starts_with(prefix)) break;
      if (dbi == impl_->skipped) {
        out.push_back(skipped_from(text(value)).path);
      } else if (value.mv_size == sizeof(TrackId)) {
        TrackId id;
        std::memcpy(&id, value.mv_data, sizeof id);
        if (auto stored = get(txn.get(), impl_->tracks, view(&id, sizeof id))) out.push_back(track_from(id, *stored).path);
      }
    }
  }
  return out;
}

std::vector<SkippedFile> IndexStore::skipped(std::size_t most) const {
  Txn txn(impl_->env, false);
  Cursor cursor(txn.get(), impl_->skipped);
  std::vector<SkippedFile> out;
  MDB_val key{}, value{};
  for (int rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_FIRST); rc == MDB_SUCCESS && out.size() < most;
       rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT)) {
    out.push_back(skipped_from(text(value)));
  }
  return out;
}

StoreTotals IndexStore::totals() const {
  Txn txn(impl_->env, false);
  Totals totals = impl_->totals(txn.get());
  MDB_stat stat{};
  check(mdb_stat(txn.get(), impl_->skipped, &stat), "stat");
  std::error_code ec;
  std::uint64_t bytes = fs::file_size(impl_->folder / "data.mdb", ec);
  if (ec) bytes = 0;
  SegmentList list = impl_->segment_list(txn.get());
  for (const auto& [sequence, listing] : list) bytes += listing.bytes;
  std::uint64_t damaged = 0;
  for (const auto& [sequence, listing] : list) damaged += impl_->is_damaged(sequence);
  return StoreTotals{totals.tracks, totals.seconds, totals.postings, totals.stale, stat.ms_entries, bytes, list.size(),
                     damaged};
}

std::optional<Match> IndexStore::match(const std::vector<Print>& query, const MatchSettings& settings,
                                       const TrackFilter& only) const {
  // A writer may merge segments away between our reading the list and mapping them: then
  // the list is read again.
  for (int attempt = 0;; ++attempt) {
    Txn txn(impl_->env, false);
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const PostingSegment>>> segments;
    try {
      segments = impl_->mapped(impl_->segment_list(txn.get()));
    } catch (const fs::filesystem_error& e) {
      if (attempt < 3 && e.code() == std::errc::no_such_file_or_directory) continue;
      throw StoreError(std::string("Music library store: ") + e.what());
    }
    PostingLookup lookup = [&](std::uint32_t hash, std::uint64_t most, std::vector<std::uint64_t>& out) {
      if (most > 0) {
        std::uint64_t estimate = 0;
        for (const auto& [sequence, segment] : segments) estimate += segment ? segment->bucket_postings(hash) : 0;
        if (estimate > most) return false;
      }
      for (auto& [sequence, segment] : segments) {
        if (!segment) continue;
        // A damaged segment adds nothing and is left out from here on.
        try {
          segment->lookup(hash, out);
        } catch (const DamagedSegment& e) {
          impl_->set_aside(sequence, e);
          segment.reset();
        }
      }
      return true;
    };
    TrackFilter is_live = [&](TrackId id) {
      if (only && !only(id)) return false;
      MDB_val key = view(&id, sizeof id), value{};
      return mdb_get(txn.get(), impl_->tracks, &key, &value) == MDB_SUCCESS;
    };
    return best_match(query, lookup, is_live, settings);
  }
}

}  // namespace corvane::library
