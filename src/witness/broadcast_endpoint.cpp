/*
 * Accepts broadcast clients on the loopback address, checks their password and turns the titles
 * they send into witness tracks. start() opens the listener and spawns accept_loop, which spawns
 * one serve coroutine for each connection. serve reads the request head, then either handles a
 * metadata request or reads a stream until it ends. Both routes write to one Shared object under
 * its mutex, and the witnesses copy their readings from there. The coroutines hold their own
 * references to Shared and to the alive flag, and check the flag after waiting, before they use
 * the endpoint again.
 */
#include "witness/broadcast_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "net/url.hpp"
#include "witness/ogg_comments.hpp"
#include "witness/password_hash.hpp"

namespace corvane::witness {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bounds what a client can make the buffer hold before its head is complete; a longer head ends
// the read with an error.
constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr const char* kName = "broadcast";

struct Head {
  std::string method, path, query;
  std::map<std::string, std::string> headers;  // names in lower case
  // Takes the name in lower case, as parse_head stores it. A missing header gives the same empty
  // text as an empty one.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Splits "GET /admin/metadata?mode=updinfo HTTP/1.0" at its two spaces, then the target at '?'. A
// request line without two spaces gives an empty Head, which serve refuses because it carries no
// authorization header.
Head parse_head(std::string_view text) {
  Head head;
  auto line_end = text.find("\r\n");
  std::string_view request = text.substr(0, line_end);
  auto first = request.find(' ');
  auto second = request.find(' ', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return head;
  head.method = std::string(request.substr(0, first));
  std::string_view target = request.substr(first + 1, second - first - 1);
  auto question = target.find('?');
  head.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) head.query = std::string(target.substr(question + 1));
  text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 2);
  while (!text.empty()) {
    auto end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    auto colon = line.find(':');
    // Skips the blank line that ends the head as well as malformed lines. Of repeated headers, the
    // last one wins.
    if (colon == std::string_view::npos) continue;
    head.headers[lower(std::string(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
  }
  return head;
}

// Collects six bits per character and emits a byte once eight are there. "YTpi" gives "a:b": the
// count goes 6, 12 (byte out, 4 left), 10 (2 left), 8 (0 left). Decoding ends at the first '=',
// and any other foreign character makes the whole text invalid.
std::optional<std::string> base64_decoded(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') break;
    else return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace

bool basic_password_matches(std::string_view authorization, std::string_view password_hash) {
  // A header shorter than six characters fails here, so the substr(6) below cannot throw.
  if (lower(std::string(authorization.substr(0, 6))) != "basic ") return false;
  auto credentials = base64_decoded(trimmed(authorization.substr(6)));
  if (!credentials) return false;
  // Splits at the first colon: a Basic user name cannot contain one, but the password may.
  auto colon = credentials->find(':');
  if (colon == std::string::npos) return false;
  return password_matches(password_hash, std::string_view(*credentials).substr(colon + 1));
}

// What the broadcasts named and the status line, read from any thread.
struct BroadcastEndpoint::Shared {
  std::mutex mutex;
  SourceStatus status;
  std::vector<WitnessTrack> tracks;

  // Leaves the tracks and status.last alone, so the last title named outlives a refused client or
  // the end of a broadcast.
  void set_status(SourceStatus::Phase phase, std::string summary) {
    std::lock_guard lock(mutex);
    status.phase = phase;
    status.summary = std::move(summary);
  }
  // Replaces the list instead of adding to it: the witness reports one current track, whichever
  // client named it last.
  void named(const StreamTitle& title) {
    std::lock_guard lock(mutex);
    WitnessTrack track{title.artist, title.title, std::nullopt, std::nullopt, kName};
    status.last = track;
    tracks = {std::move(track)};
  }
};

namespace {

class BroadcastWitness final : public WitnessSource {
 public:
  explicit BroadcastWitness(std::shared_ptr<BroadcastEndpoint::Shared> shared) : shared_(std::move(shared)) {}
  std::string name() const override { return kName; }
  Reading read() override {
    // Tracks and status are copied under one lock, so a reading never mixes two updates.
    std::lock_guard lock(shared_->mutex);
    return Reading{shared_->tracks, shared_->status};
  }

 private:
  std::shared_ptr<BroadcastEndpoint::Shared> shared_;
};

}  // namespace

BroadcastEndpoint::BroadcastEndpoint(asio::any_io_executor loop, BroadcastSettings settings)
    : loop_(std::move(loop)), settings_(std::move(settings)), acceptor_(loop_), shared_(std::make_shared<Shared>()) {
  // Needs no lock, as no witness or coroutine shares the state yet.
  shared_->status.summary = "not started";
}

BroadcastEndpoint::~BroadcastEndpoint() { stop(); }

std::unique_ptr<WitnessSource> BroadcastEndpoint::witness() const { return std::make_unique<BroadcastWitness>(shared_); }

void BroadcastEndpoint::start() {
  const std::string where = "127.0.0.1:" + std::to_string(settings_.port);
  try {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), settings_.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Asks the socket for its port, because with a set port of 0 the system picks one.
    port_ = acceptor_.local_endpoint().port();
  } catch (const std::exception& e) {
    // Closing may fail too; the error code form keeps that from throwing out of the handler.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    shared_->set_status(SourceStatus::Phase::failed, "cannot listen on " + where + ": " + e.what());
    return;
  }
  shared_->set_status(SourceStatus::Phase::not_found, "waiting for a broadcast on 127.0.0.1:" + std::to_string(port_));
  asio::co_spawn(loop_, accept_loop(), asio::detached);
}

void BroadcastEndpoint::stop() {
  *alive_ = false;
  boost::system::error_code ignored;
  // Closing completes the pending accept with operation_aborted. The alive flag is cleared first,
  // so the coroutines find it false when they resume.
  acceptor_.close(ignored);
}

asio::awaitable<void> BroadcastEndpoint::accept_loop() {
  // A copy of the pointer, since the endpoint may be destroyed during the wait; it must be checked
  // before acceptor_ is touched again.
  auto alive = alive_;
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!*alive) co_return;
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(loop_, serve(std::move(socket)), asio::detached);
  }
}

// One client: a source that streams until it stops, or an admin request. Only the shared
// state, the alive flag and copies are used after the first wait: the endpoint may be gone.
asio::awaitable<void> BroadcastEndpoint::serve(tcp::socket socket) {
  auto alive = alive_;
  auto shared = shared_;
  const std::string password_hash = settings_.password_hash;
  const std::string waiting = "waiting for a broadcast on 127.0.0.1:" + std::to_string(port_);
  std::string buffer;
  // May read beyond the blank line. head_size counts only up to the end of the head, and the rest
  // of the buffer already belongs to the stream.
  auto [read_error, head_size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kHeadLimit), "\r\n\r\n",
                                                                  asio::as_tuple(asio::use_awaitable));
  if (read_error || !*alive) co_return;
  Head head = parse_head(std::string_view(buffer).substr(0, head_size));
  // Takes the text by value so that it lives in the coroutine until the write is done. Write
  // errors are dropped; for a stream, a broken connection shows at the next read.
  auto answer = [&](std::string text) -> asio::awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  };

  // Comes before any look at the method or path, so metadata requests need the password as well.
  if (!basic_password_matches(head.header("authorization"), password_hash)) {
    shared->set_status(SourceStatus::Phase::failed, "a broadcast was refused: wrong password; " + waiting);
    co_await answer("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\n"
                    "Content-Length: 0\r\n\r\n");
    co_return;
  }

  if (head.method == "GET" && head.path == "/admin/metadata") {
    // The DJ program's query, decoded as any request's is ('+' a space, %XX a byte).
    std::map<std::string, std::string> fields;
    for (auto& [key, value] : net::query_params(head.path + "?" + head.query)) fields[key] = std::move(value);
    StreamTitle title;
    // A non-empty "song" takes precedence and is split into artist and title; otherwise the
    // separate fields are used.
    if (!fields["song"].empty()) title = split_stream_title(fields["song"]);
    else title = {fields["artist"], fields["title"]};
    // A request without a title is refused here, before it can replace the current track.
    if (fields["mode"] != "updinfo" || title.title.empty()) {
      co_await answer("HTTP/1.0 400 Bad Request\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    shared->named(title);
    std::string body =
        "<?xml version=\"1.0\"?>\n<iceresponse><message>Metadata update successful</message><return>1</return></iceresponse>\n";
    co_await answer("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    co_return;
  }

  if (head.method != "SOURCE" && head.method != "PUT") {
    co_await answer("HTTP/1.0 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    co_return;
  }
  // A PUT that asks first is told to go on; an older SOURCE client wants the plain answer.
  bool asks = lower(head.header("expect")) == "100-continue";
  co_await answer(asks ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.0 200 OK\r\n\r\n");
  const std::string mount = head.path;
  const bool ogg = lower(head.header("content-type")).find("ogg") != std::string::npos;
  std::string codec = ogg ? "Ogg" : "MP3, titles from the metadata requests";
  shared->set_status(SourceStatus::Phase::reading, "receiving " + mount + " (" + codec + ")");

  OggCommentReader reader([&](const StreamTitle& title) { shared->named(title); });
  // Hands over stream bytes that arrived along with the head; without them the reader would miss
  // the start of the Ogg data.
  if (ogg) reader.feed(std::string_view(buffer).substr(head_size));
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    auto [error, size] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error || !*alive) break;
    // The audio is still read and thrown away, which lets the client keep sending and shows when
    // it stops.
    if (!ogg) continue;  // MP3 audio: nothing in it to read
    reader.feed(std::string_view(chunk.data(), size));
    // Writes the status only when the reader reports a different codec, not for each chunk.
    if (!reader.codec().empty() && reader.codec() != codec) {
      codec = reader.codec();
      shared->set_status(SourceStatus::Phase::reading, "receiving " + mount + " (" + codec + ")");
    }
  }
  // After stop() the status stays as it was, since the endpoint no longer waits for a broadcast.
  if (*alive) shared->set_status(SourceStatus::Phase::not_found, "the broadcast to " + mount + " ended; " + waiting);
}

}  // namespace corvane::witness
