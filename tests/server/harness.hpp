// A real server on loopback for the tests, and small HTTP and WebSocket clients for it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/logger.hpp"
#include "core/token.hpp"
#include "json/json.hpp"
#include "overlay/hub.hpp"
#include "overlay/session.hpp"
#include "server/http_server.hpp"
#include "server/listen.hpp"
#include "server/server.hpp"
#include "wire/wire.hpp"

namespace servertest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Every wait in these tests ends by a condition; this only keeps a broken build from hanging.
inline constexpr auto kGuard = std::chrono::seconds(20);

// Runs `fn` on `io` (which nobody else runs) until it is done; fails the test past kGuard.
template <class T>
T RunOn(asio::io_context& io, asio::awaitable<T> fn) {
  auto fut = asio::co_spawn(io, std::move(fn), asio::use_future);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (fut.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    io.run_one_for(50ms);
  }
  if (fut.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "client operation did not finish";
    // Ending the context's work makes the pending operation give up.
    io.stop();
    throw std::runtime_error("client operation did not finish");
  }
  return fut.get();
}

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str(std::string_view name = {}) const;

 private:
  std::filesystem::path path_;
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // Waits (bounded) for a line that `match` accepts.
  bool WaitFor(const std::function<bool(const std::string&)>& match) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

// The server under test, serving on its own thread.
class TestServer {
 public:
  struct Setup {
    config::Config cfg = config::Defaults();
    bool with_session = false;
    std::string korvane;  // the session's launch-monitor address, when there is one
    std::function<void(overlay::Session&)> tune_session;
    std::function<void(server::Server&)> tune;
    bool with_shots = false;  // keeps the shots in dir/shots.db
  };
  explicit TestServer(Setup setup);
  TestServer() : TestServer(Setup{}) {}
  ~TestServer();

  // Runs `fn` on the server's thread and gives its result.
  template <class F>
  auto OnLoop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

  // Publishes `shot` as the launch monitor's newest, live, on the server's thread.
  void PushShot(const korvane::Shot& shot);

  asio::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }
  std::string host() const { return "localhost:" + std::to_string(port_); }

  std::shared_ptr<overlay::Hub> hub;
  std::shared_ptr<overlay::Session> session;
  std::shared_ptr<server::Server> srv;
  TempDir dir;  // holds the settings file

 private:
  asio::io_context io_;
  std::shared_ptr<server::HttpServer> http_;
  std::shared_ptr<std::vector<tcp::acceptor>> acceptors_;
  core::Token run_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A table of cases that share one server.
template <class Case>
class SharedServerTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline TestServer* server_ = nullptr;
};

using Response = http::response<http::string_body>;

// One request on a fresh connection. `host` empty: "localhost:<port>". A HEAD is read as such.
struct Call {
  http::verb method = http::verb::get;
  std::string target = "/";
  std::string host;  // the Host header; "-" leaves it out
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  unsigned version = 11;
};
Response Do(std::uint16_t port, const Call& call);

// Sends `bytes` on a fresh connection while reading, and gives all that came back before the
// server closed the connection (reset included).
std::string Raw(std::uint16_t port, std::string bytes);

// A request to the mutating API with the headers the pages send.
Response Api(std::uint16_t port, http::verb method, std::string target, std::string body = {});

// A WebSocket client of "/ws"; every operation is bounded by kGuard.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port, std::string origin = {}, std::string path = "/ws");
  // The next message, or nothing once the stream ended (the error is in `err`).
  std::optional<std::string> Read();
  // Reads Views until `match` accepts one; nothing when the stream ends first.
  std::optional<json::Value> ReadUntil(const std::function<bool(const json::Value&)>& match);
  void Send(std::string text);
  // Reads until the stream ends and gives the error it ended with.
  beast::error_code ReadToEnd();

  wire::WsStream& ws() { return ws_; }
  beast::error_code err;
  std::vector<std::string> pings;  // ping payloads seen while reading

 private:
  asio::io_context io_;
  wire::WsStream ws_;
  std::deque<std::string> texts_;  // keeps the parsed texts alive for json::Value
};

// A connection that upgrades to "/ws" by hand and then only reads raw bytes when told to: it
// never answers a ping. `rcvbuf` shrinks its receive buffer (0: the default).
class RawWsClient {
 public:
  explicit RawWsClient(std::uint16_t port, int rcvbuf = 0);
  // Reads and drops bytes until the server closes the connection; false past kGuard.
  bool DrainToEnd();

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

// The member `name` of an object value, or nullptr.
const json::Value* Member(const json::Value& v, std::string_view name);

}  // namespace servertest
