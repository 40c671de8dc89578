// Server conventions every route relies on: 404/405/HEAD, the body limit, failures,
// and the Host/Origin guards, on a router of test routes.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fstream>
#include <thread>

#include "server/http_server.hpp"
#include "server/request_reader.hpp"
#include "server/server_runner.hpp"
#include "support/http_call.hpp"
#include "util/log.hpp"

namespace asio = boost::asio;
using corvane::server::HttpError;
using corvane::server::Request;
using corvane::server::Response;
using corvane::server::text_response;
using corvane::testing::CallOptions;
using corvane::testing::http_call;

namespace {

// Runs a real server on its own thread, with small routes that each provoke one behaviour, while
// the tests act as clients over loopback sockets. SetUp has to register the routes, listen and
// start before the loop thread runs; TearDown stops the loop and joins the thread before any
// member is destroyed.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps provoked errors out of the test output. The records still reach the in-memory log,
    // where several tests look for them.
    corvane::util::set_stderr_logging(false);
    router.add("POST", "/echo", [](Request& r) -> asio::awaitable<Response> {
      std::string body = co_await r.body();
      // Answers with the size and not the body, so the tests with megabytes of input get a few
      // bytes back.
      co_return text_response(200, std::to_string(body.size()));
    });
    router.add("POST", "/json", [](Request& r) -> asio::awaitable<Response> {
      auto object = co_await r.json_body();
      co_return corvane::server::json_response(object);
    });
    router.add("POST", "/count", [this](Request&) -> asio::awaitable<Response> {
      ++writes;
      co_return text_response(200, "ok");
    });
    router.add("GET", "/boom", [](Request&) -> asio::awaitable<Response> {
      throw std::runtime_error("exploded on purpose");
      // Never reached, but co_return makes the lambda a coroutine. The exception is then raised
      // when the handler is awaited and not when it is called.
      co_return Response{};
    });
    router.add("GET", "/throw-later", [this](Request&) -> asio::awaitable<Response> {
      // The posted function runs straight from the event loop, outside the handler's coroutine.
      // Its exception therefore leaves io.run() itself, which is the case run_guarded has to
      // survive.
      asio::post(io, [] { throw std::runtime_error("escaped the handler"); });
      co_return text_response(200, "posted");
    });
    router.add("GET", "/refuse", [](Request&) -> asio::awaitable<Response> {
      throw HttpError(409, "Not now");
      co_return Response{};
    });
    router.add("GET", "/items/{id}/name", [](Request& r) -> asio::awaitable<Response> {
      co_return text_response(200, "item " + r.path_param("id"));
    });
    server = std::make_unique<corvane::server::HttpServer>(io.get_executor(), router);
    // Port 0 lets the system pick a free port, and listen returns the one it got. The socket is
    // listening from here on, so clients can connect even before the loop thread is under way.
    port = server->listen(0);
    server->start();
    thread = std::thread([this] { corvane::server::run_guarded(io); });
  }
  void TearDown() override {
    io.stop();
    thread.join();
  }

  // Sends raw bytes and returns everything the server answers until it closes.
  std::string raw_exchange(const std::string& bytes) const {
    // A separate context for the client, used only for blocking calls; the server's loop is not
    // involved.
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(bytes));
    std::string answer;
    boost::system::error_code ec;
    char buffer[4096];
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      // The end of the connection arrives as an error and is the only way out of the loop. The
      // request must therefore make the server close, through "Connection: close" or a refusal
      // that ends the connection.
      if (ec) break;
      answer.append(buffer, n);
    }
    return answer;
  }

  // Expects chunks that are already framed, including the final zero chunk where a test wants one.
  // That lets callers send broken framing on purpose.
  std::string chunked_post(const std::string& chunks) const {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks;
  }

  // Declared first and so destroyed last, after the server and the router that were used with it.
  asio::io_context io{1};
  corvane::server::Router router;
  std::unique_ptr<corvane::server::HttpServer> server;
  std::thread thread;
  unsigned short port = 0;
  int writes = 0;
};

}  // namespace

TEST_F(HttpServerTest, RoutingAnswers) {
  EXPECT_EQ(http_call(port, "GET", "/nothing").status, 404);
  EXPECT_EQ(http_call(port, "GET", "/echo").status, 405);
  EXPECT_EQ(http_call(port, "GET", "/items/7/name").body, "item 7");
  // The query string takes no part in matching the path.
  EXPECT_EQ(http_call(port, "GET", "/items/7/name?x=1").body, "item 7");
  // An empty segment does not match {id}, so a handler is not called with an empty id.
  EXPECT_EQ(http_call(port, "GET", "/items//name").status, 404);
  auto refused = http_call(port, "GET", "/refuse");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "Not now");
  EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(HttpServerTest, HeadAnswersLikeGetWithoutBody) {
  auto head = http_call(port, "HEAD", "/items/42/name");
  EXPECT_EQ(head.status, 200);
  // The length of "item 7" would be 6; "item 42" has 7 bytes. HEAD reports the size GET would
  // send, with no body after it.
  EXPECT_EQ(head.header("Content-Length"), "7");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(http_call(port, "HEAD", "/echo").status, 405);
}

TEST_F(HttpServerTest, BodyLimit) {
  // Exactly 5,000,000 bytes still pass, so the limit is inclusive. The refusal of the larger body
  // must name both the limit and the size that was sent.
  EXPECT_EQ(http_call(port, "POST", "/echo", std::string(5'000'000, 'x')).body, "5000000");
  auto refused = http_call(port, "POST", "/echo", std::string(6'000'000, 'x'));
  EXPECT_EQ(refused.status, 413);
  EXPECT_NE(refused.body.find("5000000"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("6000000"), std::string::npos) << refused.body;

  std::string chunked = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // F4240 is 1,000,000 in hexadecimal, so six chunks make 6,000,000 bytes. No Content-Length
  // announces this, and the server has to count as it reads. The request does not ask for a close,
  // so raw_exchange returns only because the server ends the connection after refusing.
  for (int i = 0; i < 6; ++i) chunked += "F4240\r\n" + std::string(1'000'000, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_TRUE(raw_exchange(chunked).starts_with("HTTP/1.1 413")) << "chunked bodies are limited too";
}

TEST_F(HttpServerTest, ExpectContinueIsAnswered) {
  std::string request = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nabc";
  std::string answer = raw_exchange(request);
  // The interim answer has to come first even though the body was sent along without waiting for
  // it. The closing "3" is the echoed size of "abc".
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n3"));
}

TEST_F(HttpServerTest, UnexpectedFailuresAnswer500AndAreLogged) {
  // Emptied first, so that the records checked below come from this test's requests.
  corvane::util::memory_logs().clear();
  auto result = http_call(port, "GET", "/boom");
  EXPECT_EQ(result.status, 500);
  // The exception's text belongs in the log and not in the answer.
  EXPECT_EQ(result.body.find("exploded"), std::string::npos) << "no internals in the answer";
  auto logs = corvane::util::memory_logs().entries();
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find("ERROR"), std::string::npos);
  EXPECT_NE(logs.back().find("exploded on purpose"), std::string::npos);

  EXPECT_EQ(http_call(port, "POST", "/json", "{not json").status, 500);
  EXPECT_EQ(http_call(port, "POST", "/json", "[1]").status, 500);
  EXPECT_EQ(http_call(port, "POST", "/json", R"({"a":1})").body, R"({"a":1})");
  EXPECT_EQ(http_call(port, "GET", "/items/1/name").status, 200) << "the server keeps running";
}

TEST_F(HttpServerTest, LargeJsonBodiesAreParsedLikeSmallOnes) {
  // Bodies past 64 KB are parsed on a worker thread: same answers, same refusals.
  std::string big = R"({"a":")" + std::string(200'000, 'x') + R"("})";
  // The body is a little over 200,000 bytes, well past the threshold, and must come back
  // unchanged.
  EXPECT_EQ(http_call(port, "POST", "/json", big).body, big);
  // Without the closing brace the document is incomplete. The failure arises on the worker thread
  // and still has to reach the request as a 500, as it does for a small body.
  EXPECT_EQ(http_call(port, "POST", "/json", big.substr(0, big.size() - 1)).status, 500);
  EXPECT_EQ(http_call(port, "POST", "/json", "[" + std::string(100'000, '1') + "]").status, 500);
}

TEST_F(HttpServerTest, HostAndOriginGuards) {
  // An empty host leaves the choice to http_call, whose usual Host the server accepts, as the
  // first case in the table shows.
  auto with = [](std::vector<std::pair<std::string, std::string>> headers, std::string host = "") {
    CallOptions options;
    options.headers = std::move(headers);
    options.host = std::move(host);
    return options;
  };
  const std::string port_text = std::to_string(port);
  EXPECT_EQ(http_call(port, "GET", "/items/1/name", "", with({}, "localhost:" + port_text)).status, 200);
  EXPECT_EQ(http_call(port, "GET", "/items/1/name", "", with({}, "evil.example:" + port_text)).status, 403);
  // The right address with the wrong port is refused too: the guard compares the port as well as
  // the name.
  EXPECT_EQ(http_call(port, "GET", "/items/1/name", "", with({}, "127.0.0.1:1")).status, 403);

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // A request with neither header passes, since programs other than browsers send none. Both
  // loopback names count as the server's own origin. "same-site" is refused because it covers
  // other origins of the same site, such as a page on another port.
  const Case cases[] = {
      {{}, 200},
      {{{"Origin", "http://127.0.0.1:" + port_text}}, 200},
      {{{"Origin", "http://localhost:" + port_text}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  int expected_writes = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(http_call(port, "POST", "/count", "", with(c.headers)).status, c.status);
    if (c.status == 200) ++expected_writes;
  }
  // The counter is raised inside the handler, so this shows that a 403 was given before the
  // handler ran and not after its work was done.
  EXPECT_EQ(writes, expected_writes) << "refused requests never reach their handler";
  EXPECT_EQ(http_call(port, "GET", "/items/1/name", "", with({{"Origin", "https://evil.example"}})).status, 200)
      << "reads stay open for other pages' navigations";
}

namespace {

// Returns the memory this process holds in RAM, or 0 where the system offers no such file. The
// kernel gives the value in kB, hence the factor; stoul skips the blanks before the number and
// stops at the unit.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

TEST_F(HttpServerTest, ChunkedBodiesAreBoundedAndMalformedOnesAnswered) {
  std::string many_chunks;
  // One byte per chunk makes a body of 65,537 bytes, far below the body limit, so it is the number
  // of chunks that gets it refused.
  for (int i = 0; i < 65'537; ++i) many_chunks += "1\r\nz\r\n";
  struct Case {
    const char* name;
    std::string chunks;
    std::string status_line;
  };
  // Extensions and trailers are allowed while small, which the first case guards. Too much of
  // either, or too many chunks, gives 413; broken framing gives 400. Each one must end in an
  // answer and not in a dropped connection.
  const Case cases[] = {
      {"small extension and trailer", "3;name=value\r\nabc\r\n0\r\nX-Check: 1\r\n\r\n", "HTTP/1.1 200"},
      // Over Beast's own field limit: the parser used to throw out of the event loop.
      {"65,534-byte trailer field", "3\r\nabc\r\n0\r\nX-Big: " + std::string(65'534, 'a') + "\r\n\r\n", "HTTP/1.1 413"},
      {"9,000-byte trailer block", "3\r\nabc\r\n0\r\nX-Big: " + std::string(9'000, 'a') + "\r\n\r\n", "HTTP/1.1 413"},
      {"9,000-byte chunk extension", "3;" + std::string(9'000, 'e') + "\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 413"},
      {"65,537 chunks", many_chunks + "0\r\n\r\n", "HTTP/1.1 413"},
      {"chunk size that is not hex", "zz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"chunk data longer than its size", "3\r\nabcdef\r\n0\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = raw_exchange(chunked_post(c.chunks));
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 200);
    // A new connection after every case shows that the failure stayed with the request that caused
    // it.
    EXPECT_EQ(http_call(port, "GET", "/items/1/name").status, 200) << "the server keeps serving";
  }
  EXPECT_NE(raw_exchange(chunked_post("zz\r\n")).find("Malformed chunked request body"), std::string::npos);
}

TEST_F(HttpServerTest, EndlessChunkExtensionIsRefusedWithoutHoldingIt) {
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::size_t before = resident_bytes();
  boost::system::error_code ec;
  // Opens an extension that never ends: no line break follows, so the server can neither finish
  // the chunk header nor count any body bytes.
  asio::write(socket, asio::buffer(chunked_post("5;")), ec);
  const std::string piece(64 * 1024, 'e');
  // Sending stops when the server closes the connection, which shows up as a write error, or after
  // about 10 MB.
  std::size_t sent = 0;
  while (!ec && sent < 10'000'000) sent += asio::write(socket, asio::buffer(piece), ec);
  // Client and server share this process, so whatever the server stored would show here. The
  // client adds little, since it sends the same 64 KB piece again and again. Storing the whole
  // extension would go well past the 4 MB allowed.
  std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, 4'000'000u) << "the server held the extension it was sent";

  std::string answer;
  char buffer[4096];
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    answer.append(buffer, n);
  }
  // The refusal has to be readable even though the client was still sending when the server gave
  // up.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 200);
  EXPECT_EQ(http_call(port, "GET", "/items/1/name").status, 200);
}

TEST_F(HttpServerTest, HandlerThrowingOutOfTheLoopLeavesTheServerServing) {
  corvane::util::memory_logs().clear();
  EXPECT_EQ(http_call(port, "GET", "/throw-later").body, "posted");
  // Besides showing that the loop runs again, this second request gives the posted function its
  // turn before the log is read.
  EXPECT_EQ(http_call(port, "GET", "/items/1/name").status, 200);
  auto logs = corvane::util::memory_logs().entries();
  ASSERT_FALSE(logs.empty());
  // The log was emptied above, so the escaped exception must be the first record since then.
  EXPECT_NE(logs.front().find("ERROR"), std::string::npos);
  EXPECT_NE(logs.front().find("escaped the handler"), std::string::npos);
}

// With a pending limit above Beast's 65,535-byte field size, the parser itself throws on
// a long trailer field: the reader turns that into a refusal instead of letting it out.
TEST(RequestReaderTest, ParserThatThrowsEndsOnlyTheRequest) {
  corvane::util::set_stderr_logging(false);
  corvane::util::memory_logs().clear();
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // Connecting works before accept is called, because the listening socket queues the connection.
  // Both ends can therefore live on one thread.
  client.connect(acceptor.local_endpoint());
  boost::beast::tcp_stream server(acceptor.accept());
  std::string request = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Big: " +
                        std::string(70'000, 'a') + "\r\n\r\n";
  // Nothing reads until io.run(), so the request of some 70 KB has to fit into the sockets'
  // buffers, or this blocking write would not return.
  asio::write(client, asio::buffer(request));

  // The pending limit is raised above the field's 70,000 bytes, so the reader's own check does not
  // stop the request before the parser sees it.
  corvane::server::ReadLimits generous{.pending = 256 * 1024, .chunks = 10};
  corvane::server::RequestReader reader(generous, generous);
  corvane::server::RequestParser parser;
  std::optional<corvane::server::ReadOutcome> header, body;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Header and body share one parser, and the header has to be complete before the body can be
    // read. The results go into locals, which outlive the coroutine because run() returns only
    // when it has finished.
    header = co_await reader.read_header(server, parser);
    body = co_await reader.read_body(server, parser);
  }, asio::detached);
  EXPECT_NO_THROW(io.run());
  EXPECT_EQ(header, corvane::server::ReadOutcome::complete);
  // The parser's exception comes back as an ordinary outcome. The header was already accepted, so
  // only the body is reported as malformed.
  EXPECT_EQ(body, corvane::server::ReadOutcome::malformed);
  auto logs = corvane::util::memory_logs().entries();
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find("Request parser failed"), std::string::npos);
}

namespace {

// A server with a small connection cap, on its own loop.
struct CappedServer {
  explicit CappedServer(corvane::server::ConnectionLimits limits) {
    corvane::util::set_stderr_logging(false);
    router.add("GET", "/ping", [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "pong"); });
    server = std::make_unique<corvane::server::HttpServer>(io.get_executor(), router, limits);
    port = server->listen(0);
    server->start();
    thread = std::thread([this] { corvane::server::run_guarded(io); });
  }
  // The loop must have ended before the server and the router go, and a thread that is destroyed
  // while still joinable would terminate the program.
  ~CappedServer() {
    io.stop();
    thread.join();
  }
  asio::io_context io{1};
  corvane::server::Router router;
  std::unique_ptr<corvane::server::HttpServer> server;
  std::thread thread;
  unsigned short port = 0;
};

// Connections that send nothing, and how many of them the server has closed.
struct IdleClients {
  // These connects can succeed even beyond the server's cap, since the system completes them
  // before the server accepts. Whether one is kept shows only later, through closed_by_server.
  IdleClients(unsigned short port, int count) {
    for (int i = 0; i < count; ++i) {
      sockets.emplace_back(io);
      sockets.back().connect({asio::ip::make_address("127.0.0.1"), port});
      // Lets the check below read without waiting on a connection that is open but silent.
      sockets.back().non_blocking(true);
    }
  }
  int closed_by_server() {
    int closed = 0;
    for (auto& socket : sockets) {
      char byte = 0;
      boost::system::error_code ec;
      socket.read_some(asio::buffer(&byte, 1), ec);
      // would_block means the connection is open with nothing to read; any other error, such as
      // end of file or a reset, means the server closed it. Sockets already counted are counted
      // again on the next call, so the result is a total.
      if (ec && ec != asio::error::would_block) ++closed;
    }
    return closed;
  }
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> sockets;
};

}  // namespace

TEST(HttpServerConnections, IdleConnectionsMakeRoomForNewOnesAtTheCap) {
  // The idle timeout is far longer than the test, so connections that close here were pushed out
  // by newer ones and did not expire.
  CappedServer server({.max_connections = 8, .crowded_idle_timeout = std::chrono::minutes(1)});
  IdleClients idle(server.port, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto answer = http_call(server.port, "GET", "/ping");
  EXPECT_EQ(answer.status, 200) << "a request gets a place however many wait idle";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Of the 8 places one went to the request, which leaves at most 7 for idle clients: 20 - 7 = 13
  // closed.
  EXPECT_GE(idle.closed_by_server(), 13) << "at most 8 connections stay open";
}

TEST(HttpServerConnections, NearTheCapIdleConnectionsCloseSooner) {
  CappedServer server({.max_connections = 8, .crowded_idle_timeout = std::chrono::milliseconds(300)});
  // Three quarters of 8 is 6, so 5 connections are not crowded. They outlast the 300 ms timeout
  // although the wait is 800 ms.
  IdleClients few(server.port, 5);  // below three quarters: the usual keep-alive time
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(few.closed_by_server(), 0);
  IdleClients more(server.port, 2);  // now 7 of 8
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The two newcomers bring the count to 7, and the short timeout then applies to all of them,
  // including the five that were accepted before the server was crowded.
  EXPECT_EQ(few.closed_by_server() + more.closed_by_server(), 7);
  EXPECT_EQ(http_call(server.port, "GET", "/ping").status, 200);
}
