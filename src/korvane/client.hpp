// The launch monitor's network interface: pushed events over a WebSocket, the newest stored
// shot and a shot's impact clip over plain HTTP.
//
// Every call takes a core::Token and ends promptly once the token ends. Each call copies what it
// needs from the Client before its first suspension, so a Client may be replaced (and the old
// one destroyed) while calls made with it are still under way. Calls run on the executor of the
// awaiting coroutine; the program's single-threaded io_context is assumed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/token.hpp"
#include "korvane/events.hpp"
#include "korvane/shot.hpp"

namespace korvane {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// Clip bytes, shared read-only so they can be cached and handed on without a copy.
using ClipBytes = std::shared_ptr<const std::string>;

// FetchClip's answer when the launch monitor has no clip for the shot (yet). Recognise it with
// core::Is, also inside wrapped errors.
extern const core::Error ErrNoClip;

// Time limits and sizes of the launch-monitor link. The defaults are the product's; tests
// shorten them. A Client for a new address copies this from the old one.
struct Transport {
  Duration Timeout = std::chrono::seconds(10);      // one HTTP request, body and redirects included
  Duration DialTimeout = std::chrono::seconds(10);  // opening the WebSocket
  Duration PingInterval = std::chrono::seconds(15);  // between keep-alive pings
  Duration PongTimeout = std::chrono::seconds(10);   // for one ping to be answered
  std::size_t ReadLimit = 4 << 20;                   // largest pushed message
  std::size_t HistoryLimit = 4 << 20;                // largest history body read
  std::size_t ClipLimit = 32 << 20;                  // a clip is cut here, without an error
};

// An HTTP answer whose body has not been read yet. Its connection is closed when it goes away.
class Response {
 public:
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned Status() const;
  // The code and the reason phrase as received, e.g. "503 Service Unavailable".
  std::string StatusText() const;
  // The first value of a header, empty when missing.
  std::string Header(std::string_view name) const;
  // Reads the body up to `limit` bytes: a longer body is cut there without an error. Bound to
  // the request's token and time limit.
  asio::awaitable<core::Result<std::string>> ReadBody(std::size_t limit);

  struct Impl;

 private:
  friend struct Client;
  std::unique_ptr<Impl> impl_;
};

struct Client {
  // "host", "host:port" or "[v6]:port", put into URLs unchanged (port 80 when none is given).
  std::string Host;
  // The HTTP client setting: every request opens a new connection with these limits.
  Transport HTTP;

  // Opens the push connection to ws://Host/ws/subscribe and reads events until it fails; always
  // ends with an error. When opening fails, returns that error without calling `on_connect`.
  // Otherwise `on_connect` (may be empty) runs once before any event, then `handler` gets every
  // decoded event in arrival order, on this coroutine; the next message is read only after the
  // handler returns. Messages Parse rejects are dropped. A keep-alive ping task runs meanwhile;
  // a ping not answered in time closes the connection. Cancelling `tok` ends the subscription.
  // On return the ping task has been told to stop and the connection is closed (at once, with
  // no closing handshake).
  asio::awaitable<core::Error> Subscribe(core::Token tok, std::function<void()> on_connect,
                                         std::function<void(Event)> handler) const;

  // The newest stored shot, or nothing when the launch monitor has none.
  asio::awaitable<core::Result<std::optional<Shot>>> LatestShot(core::Token tok) const;

  // The impact clip of shot `id`. ErrNoClip when there is none (yet): empty id, 404, or an
  // answer that is not a video. A clip longer than HTTP.ClipLimit is cut there.
  asio::awaitable<core::Result<ClipBytes>> FetchClip(core::Token tok, std::string id) const;

  // Internal to this module: GET http://Host + path, following redirects (at most 10). Any
  // status is a success; the body is left to the caller.
  asio::awaitable<core::Result<Response>> get(core::Token tok, std::string path) const;
};

}  // namespace korvane
