// The one loop behind every page stream ("/ws", "/ws/session"): it takes the connection over,
// leaves the reading to a reader of its own, and sends the newest message waiting, with one
// deadline for each send and one wake-up for everything it waits for. The streams differ only in
// what they carry (a PageSource).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/token.hpp"
#include "server/http_server.hpp"
#include "wire/wire.hpp"

namespace server {

using WsStream = wire::WsStream;

// One message for a page, shared read-only by every page it goes to.
using PageMessage = std::shared_ptr<const std::string>;

// What one page's stream carries. Used by the stream's own loop only, except for the wake-up
// it is given, which may be called from any thread.
class PageSource {
 public:
  virtual ~PageSource() = default;
  // Starts the messages (once the page is connected); `wake` is to be called, quickly and
  // without blocking, whenever a new one waits.
  virtual void Start(std::function<void()> wake) = 0;
  // The newest message waiting, if any. A null one (a message that could not be made) is
  // skipped: the page keeps what it has, and the next message goes out as usual.
  virtual std::optional<PageMessage> TakeNewest() = 0;
  // Stops the messages; the stream is ending.
  virtual void Stop() = 0;
};

// Timings of every page stream; tests shorten them.
struct StreamTimings {
  std::chrono::steady_clock::duration ping = std::chrono::seconds(15);
  std::chrono::steady_clock::duration pong = std::chrono::seconds(10);
  std::chrono::steady_clock::duration send = std::chrono::seconds(10);
};

// Runs one page's stream on the connection of `exch`: the handshake and origin checks first (their
// refusal is the answer), then the stream takes the connection over and runs on its own until
// the page goes or the server begins to shut down (the exchange's `closing`; the page is then
// told it is going away), holding the connection's place in the server's count of open
// connections. Gives the answer, or nothing once taken over.
std::optional<Reply> takeOverPage(Exchange& exch, std::unique_ptr<PageSource> source,
                                  StreamTimings timings);

// Cancels the wait of a loop's long-lived wake-up timer from any thread: the cancel runs on
// the loop's executor `ex`, at once when the caller already runs there (a publish from the
// launch-monitor session does). Nothing once the timer is gone.
void wakeTimer(const asio::any_io_executor& ex, std::weak_ptr<asio::steady_timer> timer);

}  // namespace server
