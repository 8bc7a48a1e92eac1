// The HTTP server under hostile clients: oversized headers, bodies and replies that stall, too
// many connections.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "harness.hpp"

namespace servertest {
namespace {

struct HostileCase {
  const char* name;
  std::string request;
  std::string status_line;  // what the answer starts with
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::string head(std::string fields, std::string target = "/dock") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + fields +
         "\r\n";
}

std::string chunkedLog(std::string after_body) {
  return "POST /api/log HTTP/1.1\r\nHost: localhost\r\nX-Overlay: 1\r\nConnection: close\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"
         "19\r\n{\"page\": \"t\", \"msg\": \"x\"}\r\n" +
         after_body;
}

class Hostile : public SharedServerTest<HostileCase> {};

// One request from any local process must never take the program down: it is answered, the
// connection closed, and the next client served.
TEST_P(Hostile, IsAnsweredAndTheServerLivesOn) {
  const auto& c = GetParam();
  const std::string got = Raw(server_->port(), c.request);
  EXPECT_TRUE(got.starts_with(c.status_line)) << got.substr(0, 200);
  if (!c.status_line.starts_with("HTTP/1.1 2")) {
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got.substr(0, 200);
  }
  EXPECT_EQ(Do(server_->port(), Call{.target = "/dock"}).result_int(), 200);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Hostile,
    ::testing::Values(
        HostileCase{"a field value of 65,534 bytes",
                    head("X-Big: " + std::string(65534, 'a') + "\r\n"), "HTTP/1.1 431 "},
        HostileCase{"a field value of 200 kB", head("X-Big: " + std::string(200000, 'a') + "\r\n"),
                    "HTTP/1.1 431 "},
        HostileCase{"a field name of 70,000 bytes", head(std::string(70000, 'n') + ": 1\r\n"),
                    "HTTP/1.1 431 "},
        HostileCase{"many fields over the limit",
                    [] {
                      std::string f;
                      for (int i = 0; i < 6000; ++i) f += "X-F" + std::to_string(i) + ": value\r\n";
                      return head(f);
                    }(),
                    "HTTP/1.1 431 "},
        HostileCase{"a long header under the limit",
                    head("X-Big: " + std::string(60000, 'a') + "\r\n"), "HTTP/1.1 200 "},
        HostileCase{"a chunked trailer of 2 MB",
                    chunkedLog("0\r\nX-Trailer: " + std::string(2000000, 't') + "\r\n\r\n"),
                    "HTTP/1.1 431 "},
        HostileCase{"a chunked trailer of many fields",
                    [] {
                      std::string t = "0\r\n";
                      for (int i = 0; i < 10000; ++i) t += "X-T" + std::to_string(i) + ": v\r\n";
                      return chunkedLog(t + "\r\n");
                    }(),
                    "HTTP/1.1 431 "},
        HostileCase{"a short chunked trailer", chunkedLog("0\r\nX-Trailer: t\r\n\r\n"),
                    "HTTP/1.1 204 "},
        HostileCase{"a chunk size that is not hex", chunkedLog("zz\r\n\r\n"), "HTTP/1.1 400 "},
        HostileCase{"an Origin of 500 kB on the stream",
                    head("Upgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" +
                             std::string(500000, 'o') + "\r\n",
                         "/ws"),
                    "HTTP/1.1 431 "},
        HostileCase{"two Host fields", head("Host: evil.example\r\n"), "HTTP/1.1 400 "},
        HostileCase{"a request line that is not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 "}));

// A server of its own with short limits, and a handler that answers with the body's size, with
// 32 MiB on "/big", and takes the connection over on "/take". On "/wait" it waits for the
// request's token to end; on "/ahead", for the client to send more, and then answers whether
// the token has ended. Both count the requests that started and the tokens that ended.
class PlainServer {
 public:
  explicit PlainServer(server::HttpServer::Options opts) : acceptor_(io_) {
    const tcp::endpoint at{asio::ip::make_address("127.0.0.1"), 0};
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    http_ = std::make_shared<server::HttpServer>(
        io_.get_executor(),
        [this](server::Exchange& exch) -> asio::awaitable<std::optional<server::Reply>> {
          if (exch.req.target() == "/take") {
            taken_.emplace_back(std::move(*exch.stream), exch.slot);
            exch.taken = true;
            co_return std::nullopt;
          }
          if (exch.req.target() == "/wait" || exch.req.target() == "/ahead") {
            ++started;
            if (exch.req.target() == "/wait") {
              auto waiting = exch.token.Wait();
              co_await std::move(waiting);
            } else {
              boost::system::error_code ec;
              const auto until = std::chrono::steady_clock::now() + kGuard;
              while (exch.stream->socket().available(ec) == 0 && !ec &&
                     std::chrono::steady_clock::now() < until) {
                auto pause = core::Sleep(exch.token, 1ms);
                co_await std::move(pause);
              }
              // Room for a wrong end to come (it never fails a right one).
              auto grace = core::Sleep(exch.token, 50ms);
              co_await std::move(grace);
            }
            if (exch.token.Done()) ++ended;
            co_return server::Reply(server::TextReply(http::status::ok,
                                                      exch.token.Done() ? "ended" : "live",
                                                      exch.req.version(), exch.req.keep_alive()));
          }
          const std::string body = exch.req.target() == "/big"
                                       ? std::string(32 << 20, 'b')
                                       : std::to_string(exch.req.body().size()) + " bytes";
          co_return server::Reply(
              server::TextReply(http::status::ok, body, exch.req.version(), exch.req.keep_alive()));
        },
        opts);
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          auto serve = http_->Serve(acceptor_);
          (void)co_await std::move(serve);
        },
        asio::detached);
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  ~PlainServer() {
    std::promise<void> stopped;
    asio::co_spawn(
        io_,
        [this, &stopped]() -> asio::awaitable<void> {
          auto shutdown = http_->Shutdown(std::chrono::milliseconds(100));
          co_await std::move(shutdown);
          taken_.clear();
          stopped.set_value();
        },
        asio::detached);
    stopped.get_future().wait_for(kGuard);
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<server::HttpServer> http_;
  std::vector<std::pair<beast::tcp_stream, std::shared_ptr<const void>>> taken_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

server::HttpServer::Options shortLimits() {
  server::HttpServer::Options o;
  o.read_header_timeout = 300ms;
  o.read_timeout = 200ms;
  o.write_timeout = 200ms;
  o.header_limit = 1024;
  o.body_limit = 1024;
  return o;
}

std::string post(std::string fields_and_body) {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + fields_and_body;
}

struct StallCase {
  const char* name;
  std::string request;
  std::string status_line;  // empty: closed without an answer
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Limits : public ::testing::TestWithParam<StallCase> {};

// A client that stops halfway is let go once it has been quiet for the set time; what exceeds a
// limit is refused.
TEST_P(Limits, ClientIsLetGo) {
  const auto& c = GetParam();
  PlainServer s(shortLimits());
  const std::string got = Raw(s.port(), c.request);
  if (c.status_line.empty()) {
    EXPECT_EQ(got, "");
  } else {
    EXPECT_TRUE(got.starts_with(c.status_line)) << got.substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Limits,
    ::testing::Values(
        StallCase{"a header that never ends", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
        StallCase{"a body promised and never sent", post("Content-Length: 10\r\n\r\n"), ""},
        StallCase{"half a body", post("Content-Length: 10\r\n\r\n12345"), ""},
        StallCase{"a chunked body that stops", post("Transfer-Encoding: chunked\r\n\r\n5\r\nab"),
                  ""},
        StallCase{"a whole body", post("Content-Length: 10\r\nConnection: close\r\n\r\n1234567890"),
                  "HTTP/1.1 200 "},
        StallCase{"a body over the limit", post("Content-Length: 2000\r\n\r\n"), "HTTP/1.1 413 "},
        StallCase{"a header over the limit", post("X: " + std::string(2000, 'x') + "\r\n\r\n"),
                  "HTTP/1.1 431 "}));

std::string plainGet(std::string target = "/") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// Waits (bounded) until a plain request is served again; false if it never is.
bool servedAgain(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < until) {
    if (Raw(port, plainGet()).starts_with("HTTP/1.1 200 ")) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A client that asks for a long reply and never reads it gives its place up when the write
// deadline passes; with room for one connection, nobody else would be served before.
TEST(HttpServer, ReaderThatStopsIsLetGo) {
  auto opts = shortLimits();
  opts.max_connections = 1;
  PlainServer s(opts);
  asio::io_context io;
  tcp::socket stalled(io);
  stalled.open(tcp::v4());
  stalled.set_option(asio::socket_base::receive_buffer_size(4096));
  stalled.connect({asio::ip::make_address("127.0.0.1"), s.port()});
  asio::write(stalled, asio::buffer(plainGet("/big")));
  EXPECT_TRUE(servedAgain(s.port()));
}

// Past the cap, connections are answered 503 and closed, with one log line for the burst;
// taken-over connections count too, and a place that frees up is taken again.
TEST(HttpServer, ConnectionsPastTheCapAreTurnedAway) {
  LogCapture log;
  auto opts = shortLimits();
  opts.max_connections = 2;
  opts.read_header_timeout = kGuard;
  PlainServer s(opts);
  asio::io_context io;
  const tcp::endpoint at{asio::ip::make_address("127.0.0.1"), s.port()};
  tcp::socket taken(io), idle(io);
  taken.connect(at);
  asio::write(taken, asio::buffer(std::string("GET /take HTTP/1.1\r\nHost: x\r\n\r\n")));
  idle.connect(at);
  for (int i = 0; i < 3; ++i) {
    // Nothing is sent, so nothing unread can turn the close into a reset.
    const std::string got = Raw(s.port(), "");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n503 Service Unavailable\n")) << got;
  }
  idle.close();
  EXPECT_TRUE(servedAgain(s.port()));
  int refusing = 0;
  bool again = false;
  for (const auto& line : log.Lines()) {
    if (line == "http: 2 connections open, the most allowed: refusing new ones") ++refusing;
    if (line.starts_with("http: accepting connections again (")) again = true;
  }
  EXPECT_EQ(refusing, 1);
  EXPECT_TRUE(again);
}

// Waits (bounded) until `n` reaches `want`.
bool reaches(const std::atomic<int>& n, int want) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (n.load() < want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return n.load() >= want;
}

// What a request started ends when its client goes away (a dock closed while it adds sources),
// and only then: a client that sends its next request ahead is still there.
TEST(HttpServer, ARequestsTokenEndsWhenItsClientGoes) {
  PlainServer s(server::HttpServer::Options{});
  asio::io_context io;
  const tcp::endpoint at{asio::ip::make_address("127.0.0.1"), s.port()};
  struct Case {
    const char* name;
    bool reset;  // closed with a reset instead of an orderly end
  };
  int n = 0;
  for (const Case c : {Case{"the client closes", false}, Case{"the client resets", true}}) {
    SCOPED_TRACE(c.name);
    ++n;
    tcp::socket client(io);
    client.connect(at);
    asio::write(client, asio::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(reaches(s.started, n));
    if (c.reset) client.set_option(asio::socket_base::linger(true, 0));
    client.close();
    EXPECT_TRUE(reaches(s.ended, n)) << "the request's token did not end";
  }

  tcp::socket client(io);
  client.connect(at);
  asio::write(client, asio::buffer(std::string("GET /ahead HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(reaches(s.started, n + 1));
  asio::write(client, asio::buffer(plainGet()));
  std::string got;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_NE(got.find("\r\n\r\nlive\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n0 bytes\n"), std::string::npos) << got << " (the next request)";
  EXPECT_EQ(s.ended.load(), n);
}

}  // namespace
}  // namespace servertest
