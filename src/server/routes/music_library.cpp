// The "My music" endpoints: the DJ's music folders, the background indexing and its progress,
// the index's size. Scans run on the library's own threads; these routes only queue them
// and read the store.
#include <filesystem>

#include "library/library_service.hpp"
#include "server/app.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

namespace {

namespace fs = std::filesystem;

// Lets the page manage the folders of the background music index and follow its progress. Every
// route gets the service through this one lookup, which refuses when there is none, so the
// handlers can use the reference without a check of their own. Folder changes check the text from
// the body first, then call the service and answer 202 with its status at that moment. The work
// itself may still be going on, so the page reads the outcome from later status requests.
library::LibraryService& music_library(Application& app) {
  library::LibraryService* service = app.music_library();
  if (service == nullptr) throw core::Refusal(core::RefusalKind::unavailable, "My music needs the app's data folder");
  return *service;
}

// Progress counts audio in seconds but is reported in hours: 5400 seconds become 1.5. The divisor
// is 3600.0 so that fractions of an hour survive.
json::object progress_json(const library::IndexProgress& progress) {
  return {{"files_found", progress.files_found},         {"files_done", progress.files_done},
          {"files_indexed", progress.files_indexed},     {"files_unchanged", progress.files_unchanged},
          {"files_skipped", progress.files_skipped},     {"files_removed", progress.files_removed},
          {"hours_indexed", progress.seconds_indexed / 3600.0}};
}

json::object status_json(const library::LibraryStatus& status) {
  json::array folders, skipped;
  for (const std::string& folder : status.folders) folders.emplace_back(folder);
  // This list and `skipped_count` come from different members of the status, so a page should show
  // the count it is given and not the list's length.
  for (const library::SkippedFile& file : status.skipped) {
    skipped.emplace_back(json::object{{"path", file.path}, {"reason", file.reason}});
  }
  // Also the divisor for `bytes_per_hour`: 7200 seconds and 10,000,000 bytes give 2 hours and
  // 5,000,000 bytes an hour. With nothing indexed yet the rate is null, which avoids dividing by
  // zero.
  double hours = status.totals.seconds / 3600.0;
  return {{"folders", std::move(folders)},
          {"indexing", status.indexing},
          {"removing", status.removing},
          {"current_folder", status.current_folder},
          {"progress", progress_json(status.progress)},
          {"tracks", status.totals.tracks},
          {"hours", hours},
          {"index_bytes", status.totals.bytes},
          {"bytes_per_hour", hours > 0 ? json::value(static_cast<double>(status.totals.bytes) / hours) : nullptr},
          {"skipped_count", status.totals.skipped},
          {"skipped", std::move(skipped)},
          {"error", status.error}};
}

// Asks the service for its status anew, so a handler must call this after its change for the reply
// to have a chance of showing it.
Response status_answer(library::LibraryService& service, int code = 200) {
  return json_response(status_json(service.status()), code);
}

// A folder as the DJ typed it: a full path to an existing folder that may hold music.
fs::path folder_to_add(library::LibraryService& service, const json::object& body) {
  std::string text = util::text_field(body, "folder");
  if (text.empty()) throw core::Refusal(core::RefusalKind::invalid, "Type the full path of a music folder");
  fs::path folder(text);
  // A relative path would depend on the directory the server was started in, so it is refused
  // before the disk is looked at.
  if (!folder.is_absolute()) throw core::Refusal(core::RefusalKind::invalid, "Type the folder's full path, starting at the top of the disk");
  std::error_code ec;
  // With an error code passed in, is_directory answers false instead of throwing, so a missing
  // folder, a plain file and an unreadable path all end in this refusal.
  if (!fs::is_directory(folder, ec)) throw core::Refusal(core::RefusalKind::invalid, "That folder does not exist or cannot be opened");
  // The service has the last word, with its own reason as the message. It is asked only about
  // paths already known to be existing folders.
  if (auto refused = service.refusal(folder)) throw core::Refusal(core::RefusalKind::invalid, *refused);
  return folder;
}

// A folder from the list, as the list spells it.
fs::path folder_to_remove(library::LibraryService& service, const json::object& body) {
  std::string text = util::text_field(body, "folder");
  if (text.empty()) throw core::Refusal(core::RefusalKind::invalid, "Choose a folder to remove");
  // The text must equal a listed folder exactly: "/music/" does not match "/music". The disk is
  // not consulted, so a folder that has since been deleted or unplugged can still be removed from
  // the list.
  for (const std::string& folder : service.status().folders) {
    if (folder == text) return folder;
  }
  throw core::Refusal(core::RefusalKind::not_found, "That folder is not in My music");
}

}  // namespace

void add_music_library_routes(Application& app, Router& router) {
  router.add("GET", "/api/music-library",
             [&app](Request&) -> asio::awaitable<Response> { co_return status_answer(music_library(app)); });
  router.add("POST", "/api/music-library/folders", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    auto& service = music_library(app);
    // The folder is checked while the argument is built, so a refused one never reaches
    // add_folder.
    service.add_folder(folder_to_add(service, body));
    co_return status_answer(service, 202);
  });
  router.add("POST", "/api/music-library/folders/remove", [&app](Request& request) -> asio::awaitable<Response> {
    json::object body = co_await request.json_body();
    auto& service = music_library(app);
    service.remove_folder(folder_to_remove(service, body));
    co_return status_answer(service, 202);
  });
  router.add("POST", "/api/music-library/rescan", [&app](Request&) -> asio::awaitable<Response> {
    auto& service = music_library(app);
    service.rescan();
    co_return status_answer(service, 202);
  });
  router.add("POST", "/api/music-library/cancel", [&app](Request&) -> asio::awaitable<Response> {
    auto& service = music_library(app);
    service.cancel_scans();
    co_return status_answer(service, 202);
  });
}

}  // namespace corvane::server
