// Files below the static folder, never outside it, never a directory listing.
#include "server/static_files.hpp"

#include <zlib.h>

#include <chrono>
#include <ctime>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "platform/process_info.hpp"
#include "server/conditional.hpp"
#include "storage/atomic_file.hpp"
#include "util/json_util.hpp"

namespace corvane::server {

namespace fs = std::filesystem;

// Turns a path below a folder into an HTTP response, either as plain bytes or with validators and
// optional gzip. Both response builders go through locate first and return its refusal unchanged;
// otherwise they read the file and pick its type from the extension. The caching one settles the
// encoding before it forms the entity tag, since the tag names the encoding, and then answers 304
// or a body. Compressed bodies are kept in a map for the life of the process, keyed by that tag.
std::string_view content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".webp", "image/webp"},
      {".gif", "image/gif"},                  {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".wav", "audio/wav"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The lookup is case-sensitive, so ".PNG" falls back to application/octet-stream, as does a name
  // without an extension.
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

namespace {

// The file `relative` names inside `folder`, or the refusal (404, 403) to answer instead.
struct Located {
  // Links are already resolved here; the path is empty when a refusal is set.
  fs::path file;
  std::optional<Response> refusal;
};

// Checks the text of the path first and the disk second. Callers must test the refusal before they
// use the file.
Located locate(const fs::path& folder, std::string_view relative) {
  const auto not_found = [] { return Located{{}, text_response(404, "Not Found")}; };
  // System calls end a path at a NUL, so the name opened could differ from the name checked.
  if (relative.find('\0') != std::string_view::npos) return not_found();
  fs::path rel(relative);
  // Appending an absolute path with "/" would replace the root instead of extending it.
  if (rel.is_absolute()) return not_found();
  for (const auto& part : rel) {
    // Any ".." is refused, even one that stays inside: "css/../app.js" gets 404.
    if (part == "..") return not_found();
  }
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return not_found();
  // Unlike canonical, this accepts a path whose last parts are missing; the status check below
  // turns those into 404.
  fs::path file = fs::weakly_canonical(root / rel, ec);
  if (ec) return not_found();
  // A link inside the folder must not lead out of it either.
  auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // The comparison goes part by part, so for the root /srv/static the path /srv/static-old/a is
  // outside although its text begins the same.
  if (root_end != root.end()) return not_found();
  auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return not_found();
  if (fs::is_directory(status)) return Located{{}, text_response(403, "Forbidden")};
  // Pipes and devices are turned away, as reading one could block or never end.
  if (!fs::is_regular_file(status)) return not_found();
  return Located{file, std::nullopt};
}

bool compressible(std::string_view content_type) {
  // Prefixes are compared because the types may carry "; charset=utf-8".
  return content_type.starts_with("text/") || content_type.starts_with("application/json") ||
         content_type.starts_with("image/svg+xml");
}

// An HTTP date (RFC 9110 IMF-fixdate) of the file's modification time.
std::string http_date(fs::file_time_type modified) {
  // HTTP dates have whole seconds, so the fraction is dropped.
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified));
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc = platform::utc_time(t);
  char text[40];
  // The result is 29 characters plus the terminator. Day and month names follow the C locale,
  // which must stay "C" for them to be English.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Compressed copies by entity tag: the files are few and small, and change only on update.
const std::string& gzip_cached(const std::string& etag, std::string_view body) {
  static std::unordered_map<std::string, std::string> cache;
  // The tag contains the content digest, so changed content gets a new key and an old entry cannot
  // answer for it.
  if (auto it = cache.find(etag); it != cache.end()) return it->second;
  // Clearing ends the life of strings returned earlier, so a caller must copy the result before
  // the next call. Nothing locks the map either.
  if (cache.size() >= 256) cache.clear();
  // Compression runs before the insertion, so nothing is stored when it throws.
  return cache.emplace(etag, gzip(body)).first->second;
}

}  // namespace

Response static_file(const fs::path& folder, std::string_view relative) {
  Located located = locate(folder, relative);
  if (located.refusal) return std::move(*located.refusal);
  auto bytes = storage::read_file(located.file);
  // The file can disappear between the check and the read.
  if (!bytes) return text_response(404, "Not Found");
  return Response{200, std::string(content_type_for(located.file)), std::move(*bytes), {}};
}

Response static_asset(const Request& request, const fs::path& folder, std::string_view relative) {
  Located located = locate(folder, relative);
  if (located.refusal) return std::move(*located.refusal);
  std::error_code ec;
  // The time is taken before the bytes. If the file changes in between, the response carries the
  // older date, which will not match later, and the file is sent again.
  auto modified = fs::last_write_time(located.file, ec);
  auto bytes = storage::read_file(located.file);
  if (!bytes || ec) return text_response(404, "Not Found");
  std::string content_type(content_type_for(located.file));
  // A text of 255 bytes goes out plain, one of 256 is compressed if the request allows it.
  bool zipped = compressible(content_type) && bytes->size() >= 256 && accepts_gzip(request);
  // Each encoding is its own representation with its own tag.
  std::string digest = text_digest(*bytes);
  std::string etag = "\"" + digest + (zipped ? "-gz\"" : "\"");
  std::string last_modified = http_date(modified);

  Response response;
  // If-None-Match takes precedence, and the date counts only without it. Dates are compared as
  // text, so only the exact value sent earlier matches.
  bool has_copy = request.header("If-None-Match").empty() ? request.header("If-Modified-Since") == last_modified
                                                           : none_match_hits(request, etag);
  if (has_copy) {
    response.status = 304;
    // A 304 has no body to describe; the local content_type is still needed for Vary below.
    response.content_type.clear();
  } else {
    response.content_type = content_type;
    response.body = zipped ? gzip_cached(etag, *bytes) : std::move(*bytes);
    if (zipped) response.headers.emplace_back("Content-Encoding", "gzip");
  }
  response.headers.emplace_back("ETag", etag);
  response.headers.emplace_back("Last-Modified", last_modified);
  response.headers.emplace_back("Cache-Control", "no-cache");
  // Sent with plain and 304 answers too, so that a cache keeps the encodings apart whichever it
  // saw first.
  if (compressible(content_type)) response.headers.emplace_back("Vary", "Accept-Encoding");
  return response;
}

// Walks the comma-separated codings. For "br, gzip;q=0.5" it skips "br", then finds "gzip" with
// the parameter "q=0.5" and accepts. A missing header gives false.
bool accepts_gzip(const Request& request) {
  // The views below point into this string, so it must outlive the loop.
  std::string header = request.header("Accept-Encoding");
  std::string_view rest = header;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto semicolon = item.find(';');
    std::string coding = util::trim(item.substr(0, semicolon));
    for (auto& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
    if (semicolon == std::string_view::npos) return true;
    std::string parameter = util::trim(item.substr(semicolon + 1));
    // "q=0", "q=0.0", "q=0.000": refused; any other weight accepts.
    if (!(parameter.starts_with("q=0") && parameter.find_first_not_of("0.", 2) == std::string::npos)) return true;
  }
  return false;
}

std::string gzip(std::string_view text) {
  // Zeroed allocator fields make zlib use its own allocation functions.
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: could not start the compressor");
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  // total_out is read before the stream is torn down, and the stream is released before the throw
  // below so that its memory is not lost.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("gzip: the text did not fit");
  return out;
}

}  // namespace corvane::server
