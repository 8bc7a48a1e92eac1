// The route table, the request guard, the plain-text error form, static files and clips.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "harness.hpp"
#include "metrics/metrics.hpp"
#include "server/files.hpp"

namespace servertest {
namespace {

// A row of the route table: the request to send and what must come back. An empty body or header
// list means "not checked", so a row names just what it is about, while the status is compared for
// each row.
struct RouteCase {
  const char* name;
  Call call;
  int status;
  std::string body;  // expected whole body, when not empty
  std::vector<std::pair<std::string, std::string>> headers;
};

// googletest finds this overload by argument-dependent lookup and prints the row's name when a
// case fails, so it has to stay in the namespace of RouteCase. Without it the struct would be
// shown as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Routes : public SharedServerTest<RouteCase> {};

// Leaves the method and the headers at Call's defaults. The table writes "-" as the host for a
// request that has no Host field.
Call get(std::string target, std::string host = {}) {
  Call c;
  c.target = std::move(target);
  c.host = std::move(host);
  return c;
}

Call with(http::verb method, std::string target,
          std::vector<std::pair<std::string, std::string>> headers, std::string host = {}) {
  Call c;
  c.method = method;
  c.target = std::move(target);
  c.headers = std::move(headers);
  c.host = std::move(host);
  return c;
}

// Compared as whole strings, charset included, so a new spelling of a content type breaks each row
// that names it.
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";

TEST_P(Routes, Answer) {
  const auto& c = GetParam();
  // The rows are built before the tests run and are const here, so the port is filled into a copy
  // of the call.
  auto call = c.call;
  // "{port}" in a header stands for the server's port.
  for (auto& [name, value] : call.headers) {
    if (auto at = value.find("{port}"); at != std::string::npos) {
      value.replace(at, 6, std::to_string(server_->port()));
    }
  }
  if (auto at = call.host.find("{port}"); at != std::string::npos) {
    call.host.replace(at, 6, std::to_string(server_->port()));
  }
  const auto res = Do(server_->port(), call);
  EXPECT_EQ(res.result_int(), c.status);
  // An empty expected body is no claim that the answer is empty: the page rows leave it out
  // because their HTML is not pinned here.
  if (!c.body.empty()) {
    EXPECT_EQ(res.body(), c.body);
  }
  // Indexing the response by a field that is absent gives an empty string, so a missing header
  // fails here as a mismatch rather than an exception. Field names match whatever their case.
  for (const auto& [name, value] : c.headers) {
    EXPECT_EQ(res[name], value) << name;
  }
  // Every refusal has the same plain form.
  if (c.status >= 400) {
    // Checked for each row from 400 up, on top of the row's own header list, so the refusal rows
    // need not repeat these fields.
    EXPECT_EQ(res[http::field::content_type], kText);
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_TRUE(res.body().ends_with("\n"));
  }
}

// The guard wants exactly the value "1": the row that sends "yes" gets 403.
const std::vector<std::pair<std::string, std::string>> kOverlay = {{"X-Overlay", "1"}};

INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(
        RouteCase{"root redirects to the dock", get("/"), 302, "", {{"Location", "/dock"}}},
        RouteCase{"dock page",
                  get("/dock"),
                  200,
                  "",
                  {{"Content-Type", kHtml}, {"Cache-Control", "no-store"}}},
        RouteCase{"video page", get("/video"), 200, "", {{"Content-Type", kHtml}}},
        RouteCase{"panel page", get("/panel"), 200, "", {{"Content-Type", kHtml}}},
        RouteCase{"page with a trailing slash", get("/dock/"), 404, "404 page not found\n"},
        RouteCase{"video with a trailing slash", get("/video/"), 404, "404 page not found\n"},
        RouteCase{"metric page of a catalogue key",
                  get("/metric/carry"),
                  200,
                  "",
                  {{"Content-Type", kHtml}}},
        RouteCase{"metric key with a capital", get("/metric/Carry"), 404, "404 page not found\n"},
        RouteCase{"metric key outside the catalogue", get("/metric/speed"), 404,
                  "404 page not found\n"},
        RouteCase{"no route", get("/nothing"), 404, "404 page not found\n"},
        RouteCase{"static script",
                  get("/static/common.js"),
                  200,
                  "",
                  {{"Content-Type", "text/javascript; charset=utf-8"},
                   {"Cache-Control", "no-store"},
                   {"Accept-Ranges", "bytes"}}},
        RouteCase{"static style sheet",
                  get("/static/style.css"),
                  200,
                  "",
                  {{"Content-Type", "text/css; charset=utf-8"}}},
        RouteCase{"static page", get("/static/dock.html"), 200, "", {{"Content-Type", kHtml}}},
        RouteCase{"icon for the browser's tab",
                  get("/favicon.ico"),
                  200,
                  "",
                  {{"Content-Type", "image/x-icon"}, {"Cache-Control", "no-store"}}},
        RouteCase{"static without its slash", get("/static"), 301, "", {{"Location", "/static/"}}},
        RouteCase{"other method of the static tree's own path",
                  with(http::verb::post, "/static", kOverlay),
                  405,
                  "Method Not Allowed\n",
                  {{"Allow", "GET, HEAD"}}},
        RouteCase{"static path with escaped letters",
                  get("/%73tatic/common%2Ejs"),
                  200,
                  "",
                  {{"Content-Type", "text/javascript; charset=utf-8"}}},
        RouteCase{"missing static file keeps no-store",
                  get("/static/nope.js"),
                  404,
                  "404 page not found\n",
                  {{"Cache-Control", "no-store"}}},
        RouteCase{"unclean path",
                  get("/static//common.js"),
                  301,
                  "",
                  {{"Location", "/static/common.js"}}},
        RouteCase{"dot-dot path", get("/api/../dock"), 301, "", {{"Location", "/dock"}}},
        RouteCase{"other method of a known path",
                  with(http::verb::delete_, "/api/config", kOverlay),
                  405,
                  "Method Not Allowed\n",
                  {{"Allow", "GET, HEAD, PUT"}}},
        RouteCase{"HEAD of a page",
                  with(http::verb::head, "/video", {}),
                  200,
                  "",
                  {{"Content-Type", kHtml}}},
        // The guard: loopback names only, for every method and path.
        RouteCase{"host without a port", get("/dock", "localhost"), 200},
        RouteCase{"IPv4 loopback with a port", get("/dock", "127.0.0.1:8765"), 200},
        RouteCase{"IPv6 loopback with a port", get("/dock", "[::1]:8765"), 200},
        RouteCase{"host in capitals", get("/dock", "LOCALHOST:8765"), 403,
                  "use http://localhost\n"},
        RouteCase{"LAN address", get("/dock", "192.168.1.20:8765"), 403, "use http://localhost\n"},
        RouteCase{"IPv6 loopback without a port", get("/dock", "[::1]"), 403,
                  "use http://localhost\n"},
        RouteCase{"no Host at all", get("/dock", "-"), 403, "use http://localhost\n"},
        RouteCase{"foreign host on the API",
                  with(http::verb::post, "/api/replay", kOverlay, "evil.example:8765"), 403,
                  "use http://localhost\n"},
        RouteCase{"POST with X-Overlay and no Origin",
                  with(http::verb::post, "/api/replay", kOverlay), 204},
        RouteCase{"POST without X-Overlay", with(http::verb::post, "/api/replay", {}), 403,
                  "missing X-Overlay header\n"},
        RouteCase{"POST with another X-Overlay value",
                  with(http::verb::post, "/api/replay", {{"x-overlay", "yes"}}), 403,
                  "missing X-Overlay header\n"},
        RouteCase{"preflight", with(http::verb::options, "/api/config", {}), 403,
                  "missing X-Overlay header\n"},
        RouteCase{"same origin",
                  with(http::verb::post, "/api/replay",
                       {{"X-Overlay", "1"}, {"Origin", "http://localhost:{port}"}}),
                  204},
        RouteCase{"origin naming another loopback name",
                  with(http::verb::post, "/api/replay",
                       {{"X-Overlay", "1"}, {"Origin", "http://127.0.0.1:{port}"}}),
                  403, "cross-origin request refused\n"},
        RouteCase{"origin in capitals (the guard is exact)",
                  with(http::verb::post, "/api/replay",
                       {{"X-Overlay", "1"}, {"Origin", "http://LOCALHOST:{port}"}}),
                  403, "cross-origin request refused\n"},
        RouteCase{"origin null",
                  with(http::verb::post, "/api/replay", {{"X-Overlay", "1"}, {"Origin", "null"}}),
                  403, "cross-origin request refused\n"},
        RouteCase{"origin whose host goes on after the port",
                  with(http::verb::post, "/api/replay",
                       {{"X-Overlay", "1"}, {"Origin", "http://localhost:{port}.evil.example"}}),
                  403, "cross-origin request refused\n"},
        RouteCase{"origin with user info",
                  with(http::verb::post, "/api/replay",
                       {{"X-Overlay", "1"}, {"Origin", "http://evil@localhost:{port}"}}),
                  403, "cross-origin request refused\n"},
        RouteCase{"origin with a character after the port",
                  with(http::verb::post, "/api/replay",
                       {{"X-Overlay", "1"}, {"Origin", "http://localhost:{port}x"}}),
                  403, "cross-origin request refused\n"},
        RouteCase{"origin with a path",
                  with(http::verb::post, "/api/replay",
                       {{"X-Overlay", "1"}, {"Origin", "http://localhost:{port}/dock"}}),
                  204},
        RouteCase{"origin with a path after another port",
                  with(http::verb::post, "/api/replay",
                       {{"X-Overlay", "1"}, {"Origin", "http://localhost:1/dock"}}),
                  403, "cross-origin request refused\n"},
        RouteCase{"origin with a path after a character after the port",
                  with(http::verb::post, "/api/replay",
                       {{"X-Overlay", "1"}, {"Origin", "http://localhost:{port}x/dock"}}),
                  403, "cross-origin request refused\n"},
        RouteCase{"two Host fields", with(http::verb::get, "/dock", {{"Host", "localhost"}}), 400,
                  "400 Bad Request\n"},
        RouteCase{"GET with a foreign origin passes",
                  with(http::verb::get, "/api/config", {{"Origin", "http://evil.example"}}), 200}));

TEST(OriginHost, IsSchemeHostAndPortWhateverPathFollows) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"http://localhost:8765", "localhost:8765"},
      {"http://localhost", "localhost"},
      {"https://127.0.0.1:443", "127.0.0.1:443"},
      {"http://[::1]:8765", "[::1]:8765"},
      {"HTTP://LOCALHOST:8765", "LOCALHOST:8765"},
      {"chrome-extension://abcdef", "abcdef"},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"http://", std::nullopt},
      {"http://:8765", std::nullopt},
      {"http://localhost:", std::nullopt},
      {"http://localhost:8765.evil.example", std::nullopt},
      {"http://evil@localhost:8765", std::nullopt},
      {"http://localhost:8765/", "localhost:8765"},
      {"http://localhost:8765/dock", "localhost:8765"},
      {"http://localhost:8765?a=1", "localhost:8765"},
      {"http://localhost#top", "localhost"},
      {"http://[::1]:8765/dock", "[::1]:8765"},
      {"http://localhost:8765/a b", std::nullopt},
      {"http:///dock", std::nullopt},
      {"http://evil@localhost:8765/dock", std::nullopt},
      {"http://localhost:8765x", std::nullopt},
      {"http://localhost:8765x/dock", std::nullopt},
      {"http://localhost:8765.evil.example/dock", std::nullopt},
      {"http://localhost:123456", std::nullopt},
      {"http://localhost:87:65", std::nullopt},
      {"http://local host", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[]:1", std::nullopt},
      {"http://[::1]x", std::nullopt},
      {"://localhost", std::nullopt},
      {"1http://localhost", std::nullopt},
      {"http:/localhost", std::nullopt},
  };
  for (const auto& [origin, host] : cases) {
    EXPECT_EQ(server::originHost(origin), host) << origin;
  }
}

// Speaks raw HTTP over a socket because the order on the wire is what matters: head, interim
// answer, body, final answer. A server that waited for the body before sending 100 would leave
// both ends waiting for each other.
TEST(HttpServer, AnswersExpectContinueBeforeTheBody) {
  TestServer s;
  asio::io_context io;
  const std::string body = R"({"page": "t", "msg": "x"})";
  // Content-Length is taken from the body, 25 bytes here, so the two cannot drift apart. Host has
  // no port, which the guard accepts for localhost.
  const std::string head =
      "POST /api/log HTTP/1.1\r\nHost: localhost\r\nX-Overlay: 1\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  // The captures live in the closure, not in the coroutine's frame, so talk and the locals it
  // refers to must stay alive until the coroutine has finished. Keeping it in a named variable
  // does that.
  auto talk = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    tcp::socket sock(io);
    const tcp::endpoint at{asio::ip::make_address_v4("127.0.0.1"), s.port()};
    // An awaitable is move-only and starts its work when it is awaited, hence the std::move in
    // each co_await below.
    auto connecting = sock.async_connect(at, asio::use_awaitable);
    co_await std::move(connecting);
    // These buffers are views of head and body, not copies, so both strings must outlive the
    // writes.
    const auto head_buf = asio::buffer(head), body_buf = asio::buffer(body);
    std::string got;
    auto in = asio::dynamic_buffer(got);
    auto writing_head = asio::async_write(sock, head_buf, asio::use_awaitable);
    co_await std::move(writing_head);
    // The body is held back until the server asks for it.
    auto reading_interim = asio::async_read_until(sock, in, "\r\n\r\n", asio::use_awaitable);
    // n counts the bytes up to and including the blank line. The read may have taken in more than
    // that, and the surplus stays in got.
    const std::size_t n = co_await std::move(reading_interim);
    std::string interim = got.substr(0, n);
    // Drops the interim answer. If it stayed, the next read_until would find its blank line again
    // at once and the "final" head would be the 100 answer.
    got.erase(0, n);
    auto writing_body = asio::async_write(sock, body_buf, asio::use_awaitable);
    co_await std::move(writing_body);
    auto rest = asio::dynamic_buffer(got);
    auto reading_final = asio::async_read_until(sock, rest, "\r\n\r\n", asio::use_awaitable);
    const std::size_t m = co_await std::move(reading_final);
    // The second half holds the status line and header fields of the final answer, up to its blank
    // line.
    co_return std::pair{interim, got.substr(0, m)};
  };
  const auto [interim, final_head] = RunOn(io, talk());
  // An exact match: the interim answer has no header fields.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // The space after 204 makes sure the status code ends there, while the reason phrase is left
  // open.
  EXPECT_TRUE(final_head.starts_with("HTTP/1.1 204 ")) << final_head;
}

// The order is checked by where the links stand in the page: each search starts at the previous
// hit, so a link that comes too early is not found.
TEST(StaticFiles, RootListsEveryFileInNameOrder) {
  TestServer s;
  const auto res = Do(s.port(), get("/static/"));
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], kHtml);
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  const std::vector<std::string> files = {"common.js",  "dock.html", "favicon.ico", "metric.html",
                                          "panel.html", "replay.js", "style.css",   "video.html"};
  std::size_t at = 0;
  for (const auto& f : files) {
    // The name must appear both as the link target and as its text, with nothing else between the
    // tags.
    const auto found = res.body().find("<a href=\"" + f + "\">" + f + "</a>", at);
    // Has to stop the test: going on would set the search position to npos and make each later
    // file fail too.
    ASSERT_NE(found, std::string::npos) << f << " missing or out of order";
    at = found;
  }
}

// Fetches the script whole and then in part, and compares the two answers, so the test holds
// whatever the script's text is.
TEST(StaticFiles, ServesTheEmbeddedBytes) {
  TestServer s;
  const auto whole = Do(s.port(), get("/static/replay.js"));
  ASSERT_EQ(whole.result_int(), 200);
  EXPECT_FALSE(whole.body().empty());
  EXPECT_EQ(whole[http::field::content_length], std::to_string(whole.body().size()));
  // Asks for the field's absence through find, because indexing gives the same empty string for an
  // absent field and an empty one.
  EXPECT_EQ(whole.find(http::field::last_modified), whole.end());
  Call part = get("/static/replay.js");
  // Both ends of a byte range are inclusive, so 0-9 is ten bytes and matches substr(0, 10).
  part.headers = {{"Range", "bytes=0-9"}};
  const auto res = Do(s.port(), part);
  EXPECT_EQ(res.result_int(), 206);
  EXPECT_EQ(res.body(), whole.body().substr(0, 10));
}

// ---- clips --------------------------------------------------------------------------------

class Clips : public ::testing::Test {
 protected:
  // Puts a clip of 1000 bytes into the server's cache and keeps a copy to compare with. The
  // letters repeat every 26 bytes, so neighbouring bytes differ and an answer shifted by one does
  // not match.
  void SetUp() override {
    for (int i = 0; i < 1000; ++i) clip_.push_back(static_cast<char>('a' + i % 26));
    server_.OnLoop([&] {
      // putClipLocked is called with the hub's mutex held, and from OnLoop; the other tests that
      // add clips do the same.
      std::lock_guard lock(server_.hub->mu());
      // The name contains a space and has no extension, while the URL is "/clip/shot%201.mp4". The
      // lookup thus has to undo the percent escape and take off ".mp4".
      server_.hub->putClipLocked("shot 1", std::make_shared<const std::string>(clip_));
      return 0;
    });
  }
  // Requests the fixture's clip with the given Range value. Further fields, such as If-Range, are
  // appended after it.
  Response range(std::string value, std::vector<std::pair<std::string, std::string>> more = {}) {
    Call c = get("/clip/shot%201.mp4");
    c.headers = {{"Range", std::move(value)}};
    for (auto& h : more) c.headers.push_back(std::move(h));
    return Do(server_.port(), c);
  }
  TestServer server_;
  std::string clip_;
};

TEST_F(Clips, WholeClip) {
  const auto res = Do(server_.port(), get("/clip/shot%201.mp4"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "video/mp4");
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  EXPECT_EQ(res[http::field::accept_ranges], "bytes");
  EXPECT_EQ(res[http::field::content_length], "1000");
  EXPECT_EQ(res.body(), clip_);
}

// Content-Range gives first and last byte, both inclusive, and the full size. "-10" means the last
// ten bytes, so of 1000 it covers 990 to 999.
TEST_F(Clips, SingleRange) {
  const auto res = range("bytes=0-99");
  EXPECT_EQ(res.result_int(), 206);
  EXPECT_EQ(res[http::field::content_range], "bytes 0-99/1000");
  EXPECT_EQ(res[http::field::content_type], "video/mp4");
  EXPECT_EQ(res.body(), clip_.substr(0, 100));
  const auto tail = range("bytes=-10");
  EXPECT_EQ(tail[http::field::content_range], "bytes 990-999/1000");
  EXPECT_EQ(tail.body(), clip_.substr(990));
}

// Answers on one connection, one after the other: a clip far larger than the socket buffers
// and ranges of it arrive whole, and each answer ends exactly where the next begins.
TEST_F(Clips, LargeClipAndItsRangesKeepOneConnectionInStep) {
  // 6 MiB in a pattern that repeats every 251 bytes. Because 65536 is no multiple of 251, two
  // neighbouring 64 KiB blocks start at different points of the pattern, and a block that is lost,
  // doubled or swapped shows up.
  std::string big(6 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  server_.OnLoop([&] {
    std::lock_guard lock(server_.hub->mu());
    server_.hub->putClipLocked("big", std::make_shared<const std::string>(big));
    return 0;
  });
  // An empty range means the request goes out without a Range field.
  struct Case {
    std::string range;
    int status;
    std::string body;
  };
  // 65536-131071 is 131071 - 65536 + 1 = 65536 bytes. The whole clip comes again at the end to
  // show that the connection is still in step after the short answers.
  const Case cases[] = {
      {"", 200, big},
      {"bytes=65536-131071", 206, big.substr(65536, 65536)},
      {"bytes=-3", 206, big.substr(big.size() - 3)},
      {"bytes=0-0", 206, big.substr(0, 1)},
      {"", 200, big},
  };
  asio::io_context io;
  // The lambda is a temporary that is gone before the coroutine ends. It therefore captures
  // nothing and takes the port and the pointers as parameters, which are copied into the
  // coroutine's frame. The array itself must outlive the run.
  RunOn(io, [](std::uint16_t port, const Case* first, const Case* last) -> asio::awaitable<void> {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    auto connect = stream.async_connect(to, asio::use_awaitable);
    co_await std::move(connect);
    // One buffer for all the answers: bytes read past the end of one belong to the next and wait
    // here. A new buffer for each request would lose them.
    beast::flat_buffer buf;
    for (const Case* c = first; c != last; ++c) {
      // Version 11 is HTTP/1.1, where a connection stays open between requests unless one side
      // says otherwise.
      http::request<http::empty_body> req{http::verb::get, "/clip/big.mp4", 11};
      req.set(http::field::host, "localhost:" + std::to_string(port));
      if (!c->range.empty()) req.set(http::field::range, c->range);
      auto write = wire::Write(stream, req);
      auto [wec, wn] = co_await std::move(write);
      // An exception ends the whole loop, since after a failed write or read the later answers
      // could no longer be matched to their requests.
      if (wec) throw boost::system::system_error(wec, "write");
      // A parser handles a single message, so each answer gets its own.
      http::response_parser<http::string_body> parser;
      // 64 MiB is well above the clip's 6 MiB. A body over the limit would make the read fail, not
      // cut the body short.
      parser.body_limit(64 << 20);
      auto read = wire::Read(stream, buf, parser);
      auto [rec, rn] = co_await std::move(read);
      if (rec) throw boost::system::system_error(rec, "read");
      const auto res = parser.release();
      EXPECT_EQ(res.result_int(), c->status) << c->range;
      // Sizes are compared first, and the bodies below as a plain bool, so that a failure does not
      // print megabytes of bytes.
      EXPECT_EQ(res.body().size(), c->body.size()) << c->range;
      EXPECT_TRUE(res.body() == c->body) << c->range;
    }
  }(server_.port(), std::begin(cases), std::end(cases)));
}

// A player that seeks closes its connection in the middle of a clip, unread bytes and all (the
// system then resets the connection): the program goes on serving.
TEST_F(Clips, AReaderThatHangsUpMidClipEndsOnlyItsConnection) {
  const std::string big(8 << 20, 'k');
  server_.OnLoop([&] {
    std::lock_guard lock(server_.hub->mu());
    server_.hub->putClipLocked("big", std::make_shared<const std::string>(big));
    return 0;
  });
  asio::io_context io;
  // Each round opens a connection, asks for the 8 MiB clip and drops it after the first few bytes.
  for (int i = 0; i < 20; ++i) {
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), server_.port()});
    const std::string req =
        fmt::format("GET /clip/big.mp4 HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", server_.port());
    asio::write(sock, asio::buffer(req));
    char head[12];
    // read returns once the whole array is filled, and "HTTP/1.1 200" is exactly 12 characters.
    // The answer has then begun, and the rest of it is still unread at the close.
    asio::read(sock, asio::buffer(head));
    ASSERT_EQ(std::string_view(head, 12), "HTTP/1.1 200");
    sock.close();
  }
  // The fixture's clip over a new connection shows that the server still answers.
  EXPECT_EQ(Do(server_.port(), get("/clip/shot%201.mp4")).body(), clip_);
}

// Two ranges with a gap between them stay separate parts, in the order asked for. The boundary is
// the server's choice, so it is read from Content-Type and the expected body is built around it.
TEST_F(Clips, SeveralRangesAreMultipart) {
  const auto res = range("bytes=0-9,500-509");
  ASSERT_EQ(res.result_int(), 206);
  const std::string type(res[http::field::content_type]);
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string expected =
      "--" + boundary + "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: video/mp4\r\n\r\n" +
      clip_.substr(0, 10) + "\r\n--" + boundary +
      "\r\nContent-Range: bytes 500-509/1000\r\nContent-Type: "
      "video/mp4\r\n\r\n" +
      clip_.substr(500, 10) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(res.body(), expected);
  // The length covers the delimiters and part headers too, not just the 20 bytes of clip.
  EXPECT_EQ(res[http::field::content_length], std::to_string(expected.size()));
}

// Ranges that overlap merge into one part; so many ranges, or parts that would come to more
// than the clip, get the whole clip: an answer is never much longer than the clip.
TEST_F(Clips, RangesNeverAmplifyTheAnswer) {
  // Ranges two bytes apart, so that none touches the next and nothing merges: 3 gives
  // "bytes=0-0,2-2,4-4".
  auto oneByteRanges = [](int n) {
    std::string v = "bytes=";
    for (int i = 0; i < n; ++i)
      v += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return v;
  };
  // An empty content_range means that the field must be absent, as it is when the whole clip is
  // sent.
  struct Case {
    const char* name;
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // The last two rows reach the whole clip in different ways. 4,598 ranges are over the limit of
  // 100 that the ParseRanges table shows. 60 are under it, but each part needs more than 60 bytes
  // of delimiter and headers, which comes to over 3,600 bytes for a clip of 1000.
  const std::vector<Case> cases = {
      {"overlapping", "bytes=0-9,5-19", 206, "bytes 0-19/1000", clip_.substr(0, 20)},
      {"touching", "bytes=10-19,0-9", 206, "bytes 0-19/1000", clip_.substr(0, 20)},
      {"the same twice", "bytes=100-199,100-199", 206, "bytes 100-199/1000",
       clip_.substr(100, 100)},
      {"the whole twice", "bytes=0-,0-", 206, "bytes 0-999/1000", clip_},
      {"4,598 one-byte ranges", oneByteRanges(4598), 200, "", clip_},
      {"60 one-byte ranges", oneByteRanges(60), 200, "", clip_},
  };
  for (const auto& c : cases) {
    const auto res = range(c.range);
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res[http::field::content_range], c.content_range) << c.name;
    EXPECT_EQ(res.body(), c.body) << c.name;
  }
}

TEST(ParseRanges, Table) {
  using server::ByteRange;
  using server::RangeResult;
  // Like the helper above but three bytes apart: 3 gives "bytes=0-0,3-3,6-6". With 100 ranges the
  // last one is byte 297, still inside the 1000.
  auto spaced = [](int n) {
    std::string v = "bytes=";
    for (int i = 0; i < n; ++i)
      v += (i ? "," : "") + std::to_string(3 * i) + "-" + std::to_string(3 * i);
    return v;
  };
  // A ByteRange is a start and a length, so "0-99" becomes {0, 100}. Ok with an empty list stands
  // for sending the whole content, as for 101 ranges.
  struct Case {
    std::string header;
    RangeResult result;
    std::vector<ByteRange> ranges;
  };
  // Merging also works across ranges that came earlier: in "0-9,20-29,5-24" the third bridges the
  // other two, giving {0, 30}. Ranges that stay apart keep the order asked for. An end past the
  // content is cut to it, and a start past it is dropped if another range can be met; NoOverlap is
  // the result when none can. The 20-digit start does not fit in 64 bits and is Invalid.
  const std::vector<Case> cases = {
      {"bytes=0-99", RangeResult::Ok, {{0, 100}}},
      {"bytes=0-9,500-509", RangeResult::Ok, {{0, 10}, {500, 10}}},
      {"bytes=500-509,0-9", RangeResult::Ok, {{500, 10}, {0, 10}}},
      {"bytes=0-9,5-19", RangeResult::Ok, {{0, 20}}},
      {"bytes=10-19,0-9", RangeResult::Ok, {{0, 20}}},
      {"bytes=0-9,20-29,5-24", RangeResult::Ok, {{0, 30}}},
      {"bytes=-10", RangeResult::Ok, {{990, 10}}},
      {"bytes=990-,-20", RangeResult::Ok, {{980, 20}}},
      {"bytes=0-5000", RangeResult::Ok, {{0, 1000}}},
      {"bytes= 1-2 , ,3-4", RangeResult::Ok, {{1, 4}}},
      {"bytes=1000-", RangeResult::NoOverlap, {}},
      {"bytes=1000-,0-0", RangeResult::Ok, {{0, 1}}},
      {"bytes=x", RangeResult::Invalid, {}},
      {"bytes=5-1", RangeResult::Invalid, {}},
      {"bytes=-", RangeResult::Invalid, {}},
      {"bytes=99999999999999999999-", RangeResult::Invalid, {}},
      {"items=0-1", RangeResult::Invalid, {}},
      {spaced(100), RangeResult::Ok,
       [] {
         std::vector<ByteRange> r;
         for (std::uint64_t i = 0; i < 100; ++i) r.push_back({3 * i, 1});
         return r;
       }()},
      {spaced(101), RangeResult::Ok, {}},
  };
  for (const auto& c : cases) {
    std::vector<ByteRange> got;
    // The content is 1000 bytes long in each row. The name is cut to 40 characters because the
    // generated headers run to hundreds.
    EXPECT_EQ(server::ParseRanges(c.header, 1000, &got), c.result) << c.header.substr(0, 40);
    // The list is compared for Ok alone; what it holds after the other results is left open.
    if (c.result == RangeResult::Ok) {
      EXPECT_EQ(got, c.ranges) << c.header.substr(0, 40);
    }
  }
}

TEST_F(Clips, UnsatisfiableRange) {
  const auto res = range("bytes=1000-");
  EXPECT_EQ(res.result_int(), 416);
  EXPECT_EQ(res[http::field::content_range], "bytes */1000");
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  EXPECT_EQ(res[http::field::content_type], kText);
  EXPECT_EQ(res[http::field::accept_ranges], "bytes");

  const auto bad = range("bytes=x");
  EXPECT_EQ(bad.result_int(), 416);
  EXPECT_EQ(bad.body(), "invalid range\n");
  EXPECT_EQ(bad[http::field::accept_ranges], "bytes");
}

// If-Range asks for the part only if the tag still matches. This one does not, so the Range is
// ignored and the answer is a 200 with all 1000 bytes.
TEST_F(Clips, ConditionalRangeGetsTheWholeClip) {
  const auto res = range("bytes=0-99", {{"If-Range", "\"some-tag\""}});
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), clip_);
}

TEST_F(Clips, HeadHasTheHeadersOnly) {
  Call c = get("/clip/shot%201.mp4");
  c.method = http::verb::head;
  const auto res = Do(server_.port(), c);
  EXPECT_EQ(res.result_int(), 200);
  // The length is the one a GET would announce, although no body follows.
  EXPECT_EQ(res[http::field::content_length], "1000");
  EXPECT_EQ(res[http::field::content_type], "video/mp4");
  EXPECT_TRUE(res.body().empty());
}

TEST_F(Clips, NamesThatAreNotCachedClips) {
  // In turn: the extension in capitals, no extension, an empty name, and a name that was not put
  // into the cache.
  for (const char* target :
       {"/clip/shot%201.MP4", "/clip/shot%201", "/clip/.mp4", "/clip/other.mp4"}) {
    const auto res = Do(server_.port(), get(target));
    EXPECT_EQ(res.result_int(), 404) << target;
    EXPECT_EQ(res.body(), "404 page not found\n") << target;
  }
  // Once five newer clips pushed it out of the cache, it is gone.
  server_.OnLoop([&] {
    std::lock_guard lock(server_.hub->mu());
    // The names differ so that each clip takes a place of its own. The fixture's clip is then the
    // oldest of six.
    for (int i = 0; i < 5; ++i) {
      server_.hub->putClipLocked("other " + std::to_string(i),
                                 std::make_shared<const std::string>("x"));
    }
    return 0;
  });
  EXPECT_EQ(Do(server_.port(), get("/clip/shot%201.mp4")).result_int(), 404);
}

}  // namespace
}  // namespace servertest
