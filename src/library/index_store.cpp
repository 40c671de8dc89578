// LMDB: postings as fixed-size duplicates (eight bytes each, packed in pages) under the
// hash's high bits, the low bits leading each posting, so even a small library fills its
// few thousand keys densely; track records as JSON under their id, paths and skipped files
// under the path.
#include "library/index_store.hpp"

#include <boost/json.hpp>
#include <lmdb.h>

#include <algorithm>
#include <cstring>

namespace corvane::library {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Room to grow into; LMDB only reserves address space, the file grows as it fills.
constexpr std::size_t kMapSize = std::size_t{64} << 30;
constexpr std::size_t kLongestPathKey = 480;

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
  MDB_dbi postings = 0, tracks = 0, paths = 0, skipped = 0, folders = 0, meta = 0;
  fs::path folder;

  Totals totals(MDB_txn* txn) const {
    Totals totals;
    if (auto stored = get(txn, meta, view("totals", 6)); stored && stored->size() == sizeof totals) {
      std::memcpy(&totals, stored->data(), sizeof totals);
    }
    return totals;
  }
  void save(MDB_txn* txn, const Totals& totals) { put(txn, meta, view("totals", 6), view(&totals, sizeof totals)); }

  // Drops the path's track from the live set; its postings stay until a compaction.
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
};

IndexStore::IndexStore(const fs::path& folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw StoreError("Music library store: cannot create " + folder.string() + ": " + ec.message());
  check(mdb_env_create(&impl_->env), "create");
  mdb_env_set_maxdbs(impl_->env, 8);
  mdb_env_set_mapsize(impl_->env, kMapSize);
  int rc = mdb_env_open(impl_->env, folder.c_str(), MDB_NOTLS | MDB_NOMETASYNC, 0600);
  if (rc != MDB_SUCCESS) {
    mdb_env_close(impl_->env);
    check(rc, ("open " + folder.string()).c_str());
  }
  Txn txn(impl_->env, true);
  auto open = [&](const char* name, unsigned flags, MDB_dbi& dbi) {
    check(mdb_dbi_open(txn.get(), name, flags | MDB_CREATE, &dbi), name);
  };
  open("postings", MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP, impl_->postings);
  open("tracks", MDB_INTEGERKEY, impl_->tracks);
  open("paths", 0, impl_->paths);
  open("skipped", 0, impl_->skipped);
  open("folders", 0, impl_->folders);
  open("meta", 0, impl_->meta);
  txn.commit();
}

IndexStore::~IndexStore() { mdb_env_close(impl_->env); }

TrackId IndexStore::add_track(TrackRecord record, std::vector<Print> prints) {
  Txn txn(impl_->env, true);
  Totals totals = impl_->totals(txn.get());
  impl_->retire_path(txn.get(), totals, record.path);
  if (totals.next_id > kMaxTrackId) throw StoreError("Music library store: no track ids left; rebuild the index");
  TrackId id = totals.next_id++;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> entries;
  entries.reserve(prints.size());
  for (const Print& print : prints) entries.emplace_back(posting_key(print.hash), pack_posting(id, print));
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  {
    Cursor cursor(txn.get(), impl_->postings);
    for (auto& [hash, packed] : entries) {
      MDB_val key = view(&hash, sizeof hash), value = view(&packed, sizeof packed);
      check(mdb_cursor_put(cursor.get(), &key, &value, 0), "write posting");
    }
  }
  record.id = id;
  record.prints = entries.size();
  put(txn.get(), impl_->tracks, view(&id, sizeof id), view(track_json(record)));
  put(txn.get(), impl_->paths, view(path_key(record.path)), view(&id, sizeof id));
  totals.tracks += 1;
  totals.seconds += record.seconds;
  totals.postings += record.prints;
  impl_->save(txn.get(), totals);
  txn.commit();
  return id;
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
  auto bytes = fs::file_size(impl_->folder / "data.mdb", ec);
  return StoreTotals{totals.tracks, totals.seconds, totals.postings, totals.stale, stat.ms_entries, ec ? 0 : bytes};
}

std::optional<Match> IndexStore::match(const std::vector<Print>& query, const MatchSettings& settings) const {
  Txn txn(impl_->env, false);
  Cursor cursor(txn.get(), impl_->postings);
  // The postings under the key whose leading bits are the hash's low bits: one seek, then
  // whole pages of them until the leading bits change. A key holding a single posting
  // leaves `value` as the seek found it.
  PostingLookup lookup = [&](std::uint32_t hash, std::vector<std::uint64_t>& out) {
    std::uint32_t high = posting_key(hash);
    const std::uint64_t low = posting_hash_bits(hash), low_mask = posting_hash_bits(~0u);
    std::uint64_t first = low;
    MDB_val key = view(&high, sizeof high), value = view(&first, sizeof first);
    if (mdb_cursor_get(cursor.get(), &key, &value, MDB_GET_BOTH_RANGE) != MDB_SUCCESS) return;
    for (int rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_GET_MULTIPLE); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT_MULTIPLE)) {
      const auto* items = static_cast<const std::uint64_t*>(value.mv_data);
      std::size_t count = value.mv_size / sizeof(std::uint64_t);
      for (std::size_t i = 0; i < count; ++i) {  // a page may start before the seek position
        if ((items[i] & low_mask) < low) continue;
        if ((items[i] & low_mask) > low) return;
        out.push_back(items[i]);
      }
    }
  };
  TrackFilter is_live = [&](TrackId id) {
    MDB_val key = view(&id, sizeof id), value{};
    return mdb_get(txn.get(), impl_->tracks, &key, &value) == MDB_SUCCESS;
  };
  return best_match(query, lookup, is_live, settings);
}

}  // namespace corvane::library
