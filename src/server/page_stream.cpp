#include "server/page_stream.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/string.hpp>

#include "core/spawn.hpp"
#include "server/handshake.hpp"
#include "wire/wire.hpp"

namespace server {

namespace websocket = beast::websocket;

void wakeTimer(const asio::any_io_executor& ex, std::weak_ptr<asio::steady_timer> timer) {
  asio::dispatch(ex, [timer = std::move(timer)] {
    if (auto t = timer.lock()) t->cancel();
  });
}

namespace {

// Ends a page's connection at once, both directions.
void closePage(WsStream& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).close();
}

// Tells a page that the server is going away (close status 1001) and waits for the page's close
// within the stream's closing-handshake limit; nothing when the stream is no longer open.
asio::awaitable<void> sayGoingAway(WsStream& ws) {
  if (!ws.is_open()) co_return;
  // The page's own close ends the reader's read, and with it this wait.
  auto closing = wire::Close(ws, websocket::close_code::going_away);
  co_await std::move(closing);
}

// Reads for the page: control frames are handled inside the read (pings answered, pongs seen
// by the control callback, a closing handshake completed); a data message is refused with 1008.
// Ends `stream_tok` when it stops for any reason.
asio::awaitable<void> readPage(std::shared_ptr<WsStream> ws, core::Token stream_tok) {
  try {
    char scratch[1];
    auto reading = wire::ReadSome(*ws, asio::buffer(scratch));
    auto [ec, n] = co_await std::move(reading);
    if (!ec) {
      const websocket::close_reason reason(websocket::close_code::policy_error,
                                           "unexpected data message");
      auto closing = wire::Close(*ws, reason);
      co_await std::move(closing);
    }
  } catch (const std::exception&) {
  }
  stream_tok.Cancel();
}

// What a page's loop waits for, shared with the callbacks that wake it. One of these, with its
// two timers, serves the stream's whole life: waiting costs no new timer, coroutine or token
// registration, and a new message for the page is one posted cancel.
//
// Beast's own timeout option has no deadline for one send, nor pings with numbered payloads on
// a fixed cadence whose pong must come within its own deadline; so the loop keeps these two
// rules itself, and leaves only the closing handshake's limit to Beast.
struct pageLoop {
  explicit pageLoop(const asio::any_io_executor& ex, std::weak_ptr<WsStream> ws)
      : wake(ex), deadline(ex), ws(std::move(ws)) {}

  // Cancelled by whatever the loop may be waiting for: a new message, the pong, the stream's end.
  asio::steady_timer wake;
  // Watches the send in flight: armed by the first send and left running, it re-arms itself
  // for the deadline of whatever send is in flight when it fires, and cancels a send that is
  // past its deadline. A send costs no timer operation.
  asio::steady_timer deadline;
  std::weak_ptr<WsStream> ws;
  bool accepted = false;  // the opening handshake is done
  bool sending = false;
  bool watching = false;                          // the deadline timer is armed
  std::chrono::steady_clock::time_point send_by;  // of the send in flight
  std::string pong_wanted;                        // the payload of the ping that waits for its pong
  bool pong_seen = false;

  // Cuts short whatever the connection is doing: the opening handshake, a send, the read.
  void cancelAll() {
    if (auto s = ws.lock()) beast::get_lowest_layer(*s).cancel();
  }

  // Notes the deadline of the send that is about to start.
  void startSend(std::chrono::steady_clock::time_point by, const std::shared_ptr<pageLoop>& self) {
    sending = true;
    send_by = by;
    if (!watching) watch(self);
  }
  void endSend() { sending = false; }

 private:
  void watch(const std::shared_ptr<pageLoop>& self) {
    watching = true;
    deadline.expires_at(send_by);
    deadline.async_wait([w = std::weak_ptr<pageLoop>(self)](const beast::error_code& ec) {
      auto s = w.lock();
      if (!s) return;
      s->watching = false;
      if (ec || !s->sending) return;
      if (std::chrono::steady_clock::now() >= s->send_by) {
        if (auto ws = s->ws.lock()) beast::get_lowest_layer(*ws).cancel();
      } else {
        s->watch(s);  // a later send with a later deadline
      }
    });
  }
};

// Sets the stream's options and makes its loop, which the control callback tells of the pong.
std::shared_ptr<pageLoop> prepareStream(const std::shared_ptr<WsStream>& ws,
                                        const asio::any_io_executor& ex) {
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::seconds(5);  // the closing handshake too
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;  // the loop pings on its own schedule
  ws->set_option(opt);
  ws->read_message_max(0);  // the reader takes one byte of any data message, then refuses it
  ws->auto_fragment(false);
  ws->text(true);
  beast::error_code no_delay_ignored;  // a message goes out whole, at once
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), no_delay_ignored);
  auto loop = std::make_shared<pageLoop>(ex, ws);
  // Runs inside the reader, on this stream's executor.
  ws->control_callback(
      [w = std::weak_ptr<pageLoop>(loop)](websocket::frame_type kind, beast::string_view payload) {
        auto s = w.lock();
        if (!s || kind != websocket::frame_type::pong || s->pong_wanted.empty()) return;
        if (payload == s->pong_wanted) {
          s->pong_seen = true;
          s->wake.cancel();
        }
      });
  return loop;
}

// Ping number `seq`, and its pong within `pong`; messages wait meanwhile. True when the pong
// came in time and the stream goes on.
asio::awaitable<bool> pingPage(WsStream& ws, const std::shared_ptr<pageLoop>& loop,
                               std::uint64_t seq, std::chrono::steady_clock::duration pong,
                               const core::Token& tok) {
  using Clock = std::chrono::steady_clock;
  const std::string payload = std::to_string(seq);
  const auto pong_by = Clock::now() + pong;
  loop->pong_wanted = payload;
  loop->pong_seen = false;
  websocket::ping_data data;
  data.assign(payload.data(), payload.size());
  loop->startSend(pong_by, loop);
  auto ping = ws.async_ping(data, asio::as_tuple(asio::use_awaitable));
  auto [pec] = co_await std::move(ping);
  loop->endSend();
  if (pec) co_return false;
  while (!loop->pong_seen && !tok.Done() && Clock::now() < pong_by) {
    loop->wake.expires_at(pong_by);
    auto wait = loop->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
  loop->pong_wanted.clear();
  co_return loop->pong_seen && !tok.Done();
}

// Sends every message of the source, newest first, and a ping every period, until the stream
// ends. The hot path (a message, a wait) makes no coroutine, timer or token.
asio::awaitable<void> sendAndPing(WsStream& ws, const std::shared_ptr<pageLoop>& loop,
                                  PageSource& source, const StreamTimings& timings,
                                  const core::Token& tok) {
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + timings.ping;
  std::uint64_t seq = 0;
  for (;;) {
    // A message already waiting goes first; every wait below starts only after this check, and
    // a message put later wakes it.
    if (auto msg = source.TakeNewest()) {
      if (!*msg) continue;
      loop->startSend(Clock::now() + timings.send, loop);
      // Beast's own call, compiled here at the program's level (src/wire is at the tests').
      auto send = ws.async_write(asio::buffer(**msg), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(send);
      loop->endSend();
      if (ec || tok.Done()) co_return;
      continue;
    }
    if (tok.Done()) co_return;
    const auto now = Clock::now();
    if (now < next_tick) {
      loop->wake.expires_at(next_tick);
      auto wait = loop->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
      continue;
    }
    // Like a ticker that drops the ticks nobody took.
    next_tick += timings.ping;
    if (next_tick < now) next_tick = now;
    auto ping = pingPage(ws, loop, ++seq, timings.pong, tok);
    const bool ponged = co_await std::move(ping);
    if (!ponged) co_return;
  }
}

// One open page: every message of its source, newest first, and a ping every period.
asio::awaitable<void> runStream(std::shared_ptr<WsStream> ws, Request req, core::Token parent,
                                std::unique_ptr<PageSource> source, StreamTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  auto loop = prepareStream(ws, ex);

  // The stream's token ends with the given one (the server is going away), or when the reader
  // stops (the page is gone); its end wakes the loop. A page that is gone has whatever the
  // connection is doing cut short; when the server is going away, a message under way goes out
  // whole, and the goodbye follows it.
  const core::Token tok = parent.Child();
  const auto on_end = tok.OnDone([parent, w = std::weak_ptr<pageLoop>(loop)] {
    if (auto s = w.lock()) {
      s->wake.cancel();
      if (!s->accepted || !parent.Done()) s->cancelAll();
    }
  });

  auto accept = ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
  auto [aec] = co_await std::move(accept);
  if (aec || tok.Done()) {
    closePage(*ws);
    co_return;
  }
  loop->accepted = true;
  core::Spawn(ex, readPage(ws, tok), "page reader");

  // The wake-up shares the loop's life: the weak pointer to it holds the loop, not a copy.
  source->Start([ex, w = std::weak_ptr<asio::steady_timer>(std::shared_ptr<asio::steady_timer>(
                         loop, &loop->wake))] { wakeTimer(ex, w); });
  auto sending = sendAndPing(*ws, loop, *source, timings, tok);
  co_await std::move(sending);

  loop->wake.cancel();
  source->Stop();
  if (parent.Done()) {
    auto goodbye = sayGoingAway(*ws);
    co_await std::move(goodbye);
  }
  closePage(*ws);
  tok.Cancel();
}

asio::awaitable<void> runPage(std::shared_ptr<WsStream> ws, Request req, core::Token tok,
                              std::unique_ptr<PageSource> source, StreamTimings timings,
                              std::shared_ptr<const void> slot) {
  try {
    auto run = runStream(ws, std::move(req), std::move(tok), std::move(source), timings);
    co_await std::move(run);
  } catch (...) {
    // The page is not left hanging; the failure itself is logged by the task's handler.
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    throw;
  }
}

}  // namespace

std::optional<Reply> takeOverPage(Exchange& exch, std::unique_ptr<PageSource> source,
                                  StreamTimings timings) {
  if (auto refused = handshakeRefusal(exch.req)) return refused;
  if (auto refused = originRefusal(exch.req)) return refused;
  auto ws = std::make_shared<WsStream>(std::move(*exch.stream));
  exch.taken = true;
  // The stream ends as soon as the server begins to shut down: the page is told it is going
  // away while the shutdown waits for it.
  core::Spawn(ws->get_executor(),
              runPage(ws, std::move(exch.req), exch.closing, std::move(source), timings,
                      std::move(exch.slot)),
              "page stream");
  return std::nullopt;
}

}  // namespace server
