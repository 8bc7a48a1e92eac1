/*
 * Starts a complete server inside the test process and talks to it over loopback sockets.
 * TestServer runs the hub, the optional session and the HTTP server on one io_context driven by
 * its own thread, so tests reach that state through OnLoop instead of touching it directly. The
 * clients each have a separate io_context, which RunOn drives on the calling thread, so a test
 * blocks in one client operation at a time while the server carries on. A failed connect or write
 * in Do, WsClient and RawWsClient leaves RunOn as an exception, whereas the end of a stream is an
 * ordinary result for Raw, Read and DrainToEnd.
 */
#include "harness.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <random>

#include "platform/platform.hpp"

namespace servertest {

TempDir::TempDir() {
  std::random_device rd;
  // Two random numbers in the name keep test programs that run at the same time out of each
  // other's folders.
  path_ = std::filesystem::temp_directory_path() /
          ("ko-server-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure instead of throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::str(std::string_view name) const {
  // An empty name gives the folder itself; joining an empty path would add a trailing separator.
  return platform::FromPath(name.empty() ? path_ : path_ / platform::ToPath(name));
}

// Owned jointly by the LogCapture and the callback it installs, so a callback still held elsewhere
// never writes to a destroyed mutex or vector.
struct LogCapture::Shared {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : s_(std::make_shared<Shared>()) {
  core::Logger::Get().SetCapture([s = s_](const std::string& line) {
    std::lock_guard lock(s->mu);
    s->lines.push_back(line);
    s->cv.notify_all();
  });
}

LogCapture::~LogCapture() { core::Logger::Get().SetCapture(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(s_->mu);
  return s_->lines;
}

bool LogCapture::WaitFor(const std::function<bool(const std::string&)>& match) const {
  std::unique_lock lock(s_->mu);
  // Each wake-up scans from the first line, so a line logged before the call counts too. `match`
  // runs with mu held and must not call Lines() or WaitFor() on the same capture. False means
  // kGuard passed without a match.
  return s_->cv.wait_for(lock, kGuard, [&] {
    for (const auto& l : s_->lines) {
      if (match(l)) return true;
    }
    return false;
  });
}

TestServer::TestServer(Setup setup) {
  hub = overlay::NewHub();
  if (setup.with_session) {
    korvane::Client c;
    c.Host = setup.korvane;
    auto client = std::make_shared<const korvane::Client>(std::move(c));
    session = std::make_shared<overlay::Session>(client, hub);
    // Runs before the session is handed to the server and before Run is spawned, so the hook can
    // change settings without racing the loop.
    if (setup.tune_session) setup.tune_session(*session);
  }
  srv = server::New(hub, session, dir.str("config.json"), setup.cfg);
  if (setup.with_shots) srv->Shots = std::make_shared<overlay::ShotLog>(dir.str("shots.db"));
  if (setup.tune) setup.tune(*srv);
  // Port 0 lets the system pick a free port, which is read back below, so parallel tests don't
  // collide.
  auto listeners = server::Listen(io_, 0);
  if (!listeners) throw std::runtime_error("listen: " + listeners.error().What());
  acceptors_ = std::make_shared<std::vector<tcp::acceptor>>(std::move(*listeners));
  port_ = acceptors_->front().local_endpoint().port();
  http_ = std::make_shared<server::HttpServer>(io_.get_executor(), srv->Handler());
  for (auto& a : *acceptors_) {
    // `a` refers to an element of the vector, so the lambda also captures the shared pointer that
    // keeps the vector alive while Serve runs.
    asio::co_spawn(
        io_,
        [http = http_, acceptors = acceptors_, &a]() -> asio::awaitable<void> {
          auto serving = http->Serve(a);
          (void)co_await std::move(serving);
        },
        asio::detached);
  }
  if (session) asio::co_spawn(io_, session->Run(run_), asio::detached);
  if (setup.with_shots) asio::co_spawn(io_, srv->RecordSession(run_), asio::detached);
  // Started last: until here the spawned coroutines are only queued, so the setup above needs no
  // locking. The work guard keeps run() from returning when the loop is briefly idle.
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

void TestServer::PushShot(const korvane::Shot& shot) {
  // OnLoop blocks until the lambda has run, which makes capturing by reference valid. Calling this
  // from the server's own thread would wait for itself forever.
  OnLoop([&] {
    hub->update([&](overlay::LiveState& s) {
      s.Shot = shot;
      s.Live = true;
      s.LastShotAt = std::chrono::system_clock::now();
    });
    return 0;
  });
}

// Shutdown is requested on the loop while its thread still runs. Only then is the loop stopped and
// the thread joined, so the resets that follow have no other thread to race with.
TestServer::~TestServer() {
  std::promise<void> stopped;
  asio::co_spawn(
      io_,
      // The run token belongs to the server's thread: it ends there.
      [run = run_, http = http_, &stopped]() -> asio::awaitable<void> {
        run.Cancel();
        auto stopping = http->Shutdown(std::chrono::milliseconds(200));
        co_await std::move(stopping);
        stopped.set_value();
      },
      asio::detached);
  stopped.get_future().wait_for(kGuard);
  // Needed because the work guard in the thread would otherwise keep run() going.
  io_.stop();
  thread_.join();
  // Their timers and sockets belong to the loop: they go first (what a pending handler still
  // holds goes as the loop drops its handlers).
  session.reset();
  // session and srv are declared before io_, so the default member order would destroy them after
  // it.
  srv.reset();
  http_.reset();
  acceptors_.reset();
}

namespace {

// Connects to 127.0.0.1:port.
asio::awaitable<beast::tcp_stream> connectTo(std::uint16_t port) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto connecting = stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::use_awaitable);
  co_await std::move(connecting);
  co_return stream;
}

}  // namespace

Response Do(std::uint16_t port, const Call& call) {
  asio::io_context io;
  // The lambda captures nothing and takes its inputs as parameters, which are copied into the
  // coroutine frame and so last across every suspension.
  return RunOn(io, [](std::uint16_t port, Call call) -> asio::awaitable<Response> {
    auto connecting = connectTo(port);
    auto stream = co_await std::move(connecting);
    http::request<http::string_body> req{call.method, call.target, call.version};
    if (call.host.empty()) {
      req.set(http::field::host, "localhost:" + std::to_string(port));
    } else if (call.host != "-") {
      req.set(http::field::host, call.host);
    }
    // insert, unlike set, keeps earlier fields of the same name, so a test can send duplicates.
    for (const auto& [name, value] : call.headers) req.insert(name, value);
    // A PUT or POST with an empty body still goes through prepare_payload and carries
    // "Content-Length: 0"; a GET without a body gets no length field.
    if (!call.body.empty() || call.method == http::verb::put || call.method == http::verb::post) {
      req.body() = call.body;
      req.prepare_payload();
    }
    auto writing = wire::Write(stream, req);
    auto [wec, wn] = co_await std::move(writing);
    if (wec) throw boost::system::system_error(wec, "write");
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 64 MiB, well above Beast's default limit for responses.
    parser.body_limit(64 << 20);
    // A HEAD answer may announce a length with no body behind it; without skip the parser would
    // wait for those bytes.
    if (call.method == http::verb::head) parser.skip(true);
    auto reading = wire::Read(stream, buf, parser);
    auto [rec, rn] = co_await std::move(reading);
    if (rec) throw boost::system::system_error(rec, "read");
    co_return parser.release();
  }(port, call));
}

std::string Raw(std::uint16_t port, std::string bytes) {
  asio::io_context io;
  return RunOn(io, [](std::uint16_t port, std::string bytes) -> asio::awaitable<std::string> {
    // Shared by the reading loop and the detached writer, so whichever finishes last releases it.
    auto sock = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    const tcp::endpoint at{asio::ip::make_address("127.0.0.1"), port};
    auto connect = sock->async_connect(at, asio::use_awaitable);
    co_await std::move(connect);
    // The server may stop reading (and answer) before everything is sent.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<tcp::socket> sock, std::string bytes) -> asio::awaitable<void> {
          auto send =
              asio::async_write(*sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
          (void)co_await std::move(send);
        }(sock, std::move(bytes)),
        asio::detached);
    std::string got;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto read = sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(read);
      got.append(buf.data(), n);
      // An orderly end and a reset both stop the loop, and what arrived before is still returned.
      if (ec) break;
    }
    boost::system::error_code ignored;
    sock->close(ignored);
    co_return got;
  }(port, std::move(bytes)));
}

Response Api(std::uint16_t port, http::verb method, std::string target, std::string body) {
  Call c;
  c.method = method;
  c.target = std::move(target);
  // The Origin equals the default Host that Do fills in, "localhost:" plus the port, so the
  // request looks same-origin.
  c.headers = {{"X-Overlay", "1"}, {"Origin", "http://localhost:" + std::to_string(port)}};
  c.body = std::move(body);
  return Do(port, c);
}

WsClient::WsClient(std::uint16_t port, std::string origin, std::string path) : ws_(io_) {
  RunOn(
      io_,
      [](WsClient* self, std::uint16_t port, std::string origin,
         std::string path) -> asio::awaitable<void> {
        auto connecting = beast::get_lowest_layer(self->ws_).async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        co_await std::move(connecting);
        self->ws_.set_option(
            websocket::stream_base::decorator([origin](websocket::request_type& r) {
              if (!origin.empty()) r.set(http::field::origin, origin);
            }));
        // Beast calls this only while a read is in progress, so pings pile up unseen until Read
        // runs. The payload is copied because the view is valid only during the call.
        self->ws_.control_callback([self](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::ping) self->pings.emplace_back(payload);
        });
        const std::string host = "localhost:" + std::to_string(port);
        auto handshaking = wire::Handshake(self->ws_, host, path);
        auto [hec] = co_await std::move(handshaking);
        if (hec) throw boost::system::system_error(hec, "handshake");
      }(this, port, std::move(origin), std::move(path)));
}

std::optional<std::string> WsClient::Read() {
  return RunOn(io_, [](WsClient* self) -> asio::awaitable<std::optional<std::string>> {
    beast::flat_buffer buf;
    auto reading = wire::Read(self->ws_, buf);
    auto [ec, n] = co_await std::move(reading);
    if (ec) {
      // Kept for ReadToEnd and the tests. A timeout doesn't come this way: RunOn throws instead.
      self->err = ec;
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buf.data());
  }(this));
}

std::optional<json::Value> WsClient::ReadUntil(
    const std::function<bool(const json::Value&)>& match) {
  for (;;) {
    auto text = Read();
    if (!text) return std::nullopt;
    // Values returned earlier may still point into their texts, and a deque's push_back leaves
    // existing elements where they are; a vector could move them.
    texts_.push_back(std::move(*text));
    auto v = json::Parse(texts_.back());
    if (!v) {
      ADD_FAILURE() << "not JSON: " << texts_.back();
      return std::nullopt;
    }
    if (match(*v)) return std::move(*v);
  }
}

void WsClient::Send(std::string text) {
  RunOn(io_, [](WsClient* self, std::string text) -> asio::awaitable<void> {
    self->ws_.text(true);
    // `text` is a coroutine parameter, so the buffer stays valid until the write completes.
    auto writing = wire::Write(self->ws_, asio::buffer(text));
    auto [ec, n] = co_await std::move(writing);
    if (ec) throw boost::system::system_error(ec, "write");
  }(this, std::move(text)));
}

beast::error_code WsClient::ReadToEnd() {
  while (Read()) {
  }
  return err;
}

RawWsClient::RawWsClient(std::uint16_t port, int rcvbuf) : sock_(io_) {
  RunOn(io_, [](RawWsClient* self, std::uint16_t port, int rcvbuf) -> asio::awaitable<void> {
    self->sock_.open(tcp::v4());
    // Set before connecting, because TCP settles its window scaling during the handshake.
    if (rcvbuf > 0) self->sock_.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    auto connecting = self->sock_.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await std::move(connecting);
    const std::string req = "GET /ws HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    auto writing = asio::async_write(self->sock_, asio::buffer(req), asio::use_awaitable);
    co_await std::move(writing);
    // Only the answer's head: whatever follows stays unread in the socket.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      // One byte per read stops exactly at the blank line; a larger read could swallow the first
      // frames.
      auto reading = asio::async_read(self->sock_, asio::buffer(&c, 1), asio::use_awaitable);
      co_await std::move(reading);
      head.push_back(c);
    }
    if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + head);
  }(this, port, rcvbuf));
}

bool RawWsClient::DrainToEnd() {
  try {
    return RunOn(io_, [](RawWsClient* self) -> asio::awaitable<bool> {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto reading =
            self->sock_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(reading);
        if (ec) co_return true;
      }
    }(this));
  } catch (const std::runtime_error&) {
    return false;
  }
}

const json::Value* Member(const json::Value& v, std::string_view name) {
  // A linear search, so the first of duplicate names wins. The pointer leads into `v` and is valid
  // only as long as its members are.
  for (const auto& [k, m] : v.members) {
    if (k == name) return &m;
  }
  return nullptr;
}

}  // namespace servertest
