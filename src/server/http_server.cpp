#include "server/http_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "platform/platform.hpp"

namespace server {

const core::Error ErrServerClosed("http: Server closed");

http::response<http::string_body> TextReply(http::status status, std::string_view message,
                                            unsigned version, bool keep_alive) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(message);
  res.body().push_back('\n');
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

Reply Refuse(const Request& req, http::status status, std::string_view message,
             std::initializer_list<std::pair<http::field, std::string_view>> headers) {
  auto res = TextReply(status, message, req.version(), req.keep_alive());
  for (const auto& [name, value] : headers) res.set(name, value);
  return ReplyTo(std::move(res), req);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

http::response<http::string_body> Redirect(const Request& req, http::status status,
                                           const std::string& location) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::location, location);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = "<a href=\"" + HtmlEscape(location) + "\">" +
               std::string(http::obsolete_reason(status)) + "</a>.\n\n";
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

struct HttpServer::Conn {
  Conn(tcp::socket s, core::Token t, std::shared_ptr<const void> place, std::size_t limit)
      : stream(std::move(s)), token(std::move(t)), slot(std::move(place)), buffer(limit) {
    // Reads are sized by the spare room: bodies come in reads of up to 16 KiB.
    buffer.reserve(std::min<std::size_t>(16 * 1024, limit));
  }
  beast::tcp_stream stream;
  core::Token token;
  std::shared_ptr<const void> slot;
  // Holds at most a header's worth: a chunked body's trailer is bounded by it too.
  beast::flat_buffer buffer;
  std::optional<http::request_parser<CappedBody>> parser;
  bool idle = true;
  bool replying = false;  // part of a reply may be on the wire: no refusal can follow
};

// The connections open at once, those taken over included. The last one to close wakes a
// shutdown that waits for them.
struct HttpServer::openCount {
  explicit openCount(asio::any_io_executor ex) : ex(std::move(ex)) {}

  void closed() {
    if (n.fetch_sub(1) != 1) return;
    std::weak_ptr<asio::steady_timer> w;
    {
      std::lock_guard lock(mu);
      w = drained;
    }
    asio::dispatch(ex, [w] {
      if (auto t = w.lock()) t->cancel();
    });
  }

  std::atomic<std::size_t> n{0};
  asio::any_io_executor ex;
  std::mutex mu;
  std::weak_ptr<asio::steady_timer> drained;  // the shutdown's wait, while it waits
};

struct HttpServer::Outcome {
  bool taken = false;
  std::optional<http::status> refuse;  // answered with this status, then closed
};

HttpServer::HttpServer(asio::any_io_executor ex, Handler handler)
    : HttpServer(std::move(ex), std::move(handler), Options{}) {}

namespace {

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec == asio::error::connection_reset;
}

// Room below the descriptor limit for the links to the launch monitor and OBS, clip
// downloads, font reads and file saves, beyond the descriptors already open (the listeners,
// the log and any the process inherited). With none to spare an accept fails until some
// connection ends, and a new request waits that long.
std::size_t connectionCap(std::size_t asked) {
  if (asked != 0) return asked;
  constexpr std::size_t kReserve = 128, kMost = 10000;
  const auto limit = platform::OpenFileLimit();
  if (!limit) return kMost;
  const auto open = std::min(platform::OpenDescriptorCount().value_or(0), *limit);
  const auto room = *limit - open;
  return std::clamp<std::size_t>(room > 2 * kReserve ? room - kReserve : room / 2, 1, kMost);
}

// Sent without waiting to a connection over the cap, which is then closed.
constexpr std::string_view kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 24\r\n"
    "Connection: close\r\n\r\n"
    "503 Service Unavailable\n";

void turnAway(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.non_blocking(true, ignored);
  sock.write_some(asio::buffer(kTooMany), ignored);
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor ex, Handler handler, Options opts)
    : ex_(std::move(ex)),
      handler_(std::move(handler)),
      opts_(opts),
      cap_(connectionCap(opts.max_connections)),
      open_(std::make_shared<openCount>(ex_)) {
  opts_.header_limit = std::clamp<std::size_t>(opts_.header_limit, 64, kMaxHeaderLimit);
}

void PrepareParser(http::request_parser<CappedBody>& parser, const HttpServer::Options& opts) {
  parser.header_limit(
      static_cast<std::uint32_t>(std::min(opts.header_limit, HttpServer::kMaxHeaderLimit)));
  parser.body_limit(opts.body_limit);
}

std::size_t ParseSome(http::request_parser<CappedBody>& parser, asio::const_buffer data,
                      beast::error_code& ec) {
  try {
    return parser.put(data, ec);
  } catch (const std::length_error&) {
    // Beast refuses to keep a field name or value of 64 KiB or more.
    ec = http::error::header_limit;
    return 0;
  }
}

std::optional<http::status> RefusalFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return http::status::request_header_fields_too_large;
  }
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message &&
      ec != http::error::need_more) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

bool HttpServer::admit() {
  std::lock_guard lock(mu_);
  const auto open = open_->n.load();
  if (open < cap_) {
    if (refused_ > 0) {
      core::Logf("http: accepting connections again ({} refused)", refused_);
      refused_ = 0;
    }
    return true;
  }
  // One line per burst, not one per connection.
  if (refused_++ == 0) {
    core::Logf("http: {} connections open, the most allowed: refusing new ones", open);
  }
  return false;
}

asio::awaitable<core::Error> HttpServer::Serve(tcp::acceptor& acceptor) {
  {
    std::lock_guard lock(mu_);
    if (closing_) co_return ErrServerClosed;
    acceptors_.push_back(&acceptor);
  }
  auto drop = [&] {
    std::lock_guard lock(mu_);
    acceptors_.remove(&acceptor);
  };
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto accepting = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec, sock] = co_await std::move(accepting);
    bool closing;
    {
      std::lock_guard lock(mu_);
      closing = closing_;
    }
    if (closing) {
      drop();
      co_return ErrServerClosed;
    }
    if (ec) {
      if (temporaryAcceptError(ec)) {
        // Out of descriptors or similar: wait a little and try again, as servers do.
        asio::steady_timer t(ex_, backoff);
        auto pause = t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(pause);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      drop();
      co_return core::Error(fmt::format("http: accept: {}", ec.message()), ec);
    }
    backoff = std::chrono::milliseconds(5);
    if (!admit()) {
      turnAway(sock);
      continue;
    }
    // Replies and stream messages go out whole as soon as they are written; Nagle's wait for
    // an acknowledgement would only hold back the tail of each.
    boost::system::error_code nodelay_ec;
    sock.set_option(tcp::no_delay(true), nodelay_ec);
    open_->n.fetch_add(1);
    std::shared_ptr<const void> slot(open_.get(), [open = open_](const void*) { open->closed(); });
    auto conn =
        std::make_shared<Conn>(std::move(sock), stop_.Child(), std::move(slot), opts_.header_limit);
    {
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
    }
    core::Spawn(ex_, serveConn(conn), "http connection");
  }
}

void HttpServer::forget(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  conns_.remove(conn);
}

namespace {

// Sends a reply that is a header alone and then `body`, taking the bytes straight from memory:
// each send hands the socket as much of both as its buffer has room for, at once; only a full
// buffer makes it wait, at most `stall` each time. False when the connection failed, stalled or
// was cancelled.
asio::awaitable<bool> sendDirect(beast::tcp_stream& stream, Reply& head, std::string_view body,
                                 std::chrono::steady_clock::duration stall) {
  auto& sock = stream.socket();
  boost::system::error_code ec;
  // Set once per connection: asking again would cost a system call on every reply.
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) co_return false;
  // Room for a header's every piece (a few per field) and the body: a header split over two
  // sends would go out as a packet of its own, and wake the reader, before the body.
  constexpr std::size_t kParts = 64;
  std::array<asio::const_buffer, kParts> parts;
  while (!head.is_done() || !body.empty()) {
    std::size_t n = 0, head_size = 0;
    bool head_whole = true;  // every part of the header is in this send
    if (!head.is_done()) {
      const auto pending = head.prepare(ec);
      if (ec) co_return false;
      for (const auto& b : pending) {
        if (n == kParts - 1) {
          head_whole = false;
          break;
        }
        parts[n++] = b;
        head_size += b.size();
      }
    }
    if (head_whole && !body.empty()) parts[n++] = asio::buffer(body);
    const std::span<const asio::const_buffer> sending(parts.data(), n);
    std::size_t sent = sock.send(sending, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // A reader that stops taking the reply only holds the connection so long.
      stream.expires_after(stall);
      auto wait = stream.async_write_some(sending, asio::as_tuple(asio::use_awaitable));
      auto [wec, n_sent] = co_await std::move(wait);
      stream.expires_never();
      ec = wec;
      sent = n_sent;
    }
    if (ec) co_return false;
    const std::size_t of_head = std::min(sent, head_size);
    if (of_head > 0) head.consume(of_head);
    body.remove_prefix(std::min(sent - of_head, body.size()));
  }
  co_return true;
}

// Ends `tok` when the client closes the connection (or it fails) while its request is being
// handled, so that what the request started ends with it. Bytes from the client (its next
// request, sent ahead) end the watch: the client is still there. Once `watching` is false, a
// wake-up that comes late does nothing.
void watchClient(tcp::socket& sock, core::Token tok, std::shared_ptr<const bool> watching) {
  sock.async_wait(tcp::socket::wait_read, [&sock, tok, watching](boost::system::error_code ec) {
    if (!*watching || ec == asio::error::operation_aborted) return;
    if (!ec) {
      // A look at what came, leaving it for the reading of the next request.
      if (!sock.non_blocking()) sock.non_blocking(true, ec);
      char byte;
      if (!ec) sock.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        watchClient(sock, tok, watching);
        return;
      }
      if (!ec) return;
    }
    tok.Cancel();
  });
}

}  // namespace

asio::awaitable<beast::error_code> HttpServer::readPart(Conn& c, bool header_only) {
  auto& parser = *c.parser;
  auto& buffer = c.buffer;
  beast::error_code ec;
  while (header_only ? !parser.is_header_done() : !parser.is_done()) {
    if (buffer.size() > 0) {
      const auto used = ParseSome(parser, buffer.data(), ec);
      buffer.consume(used);
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
      ec = {};
    }
    const auto room = beast::read_size(buffer, 65536);
    if (room == 0) co_return http::error::buffer_overflow;
    // A header has one deadline in all; a body may only pause so long between reads.
    if (!header_only) c.stream.expires_after(opts_.read_timeout);
    auto op = c.stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
    auto [rec, n] = co_await std::move(op);
    buffer.commit(n);
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      if (ec) co_return ec;
      continue;
    }
    if (rec) co_return rec;
  }
  co_return ec;
}

asio::awaitable<beast::error_code> HttpServer::write(beast::tcp_stream& stream, Reply& reply) {
  while (!reply.is_done()) {
    beast::error_code ec;
    const auto buffers = reply.prepare(ec);
    if (ec) co_return ec;
    // A reader that stops taking the reply only holds the connection so long.
    stream.expires_after(opts_.write_timeout);
    auto op = stream.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
    auto [wec, n] = co_await std::move(op);
    if (wec) co_return wec;
    reply.consume(n);
  }
  stream.expires_never();
  co_return beast::error_code{};
}

// After a refusal the client may still be sending: reading on for a moment lets it see the
// answer instead of a reset.
asio::awaitable<void> HttpServer::drain(Conn& c) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> scratch;
  for (std::size_t total = 0; total < (1u << 20);) {
    auto op = c.stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    if (ec) break;
    total += n;
  }
}

asio::awaitable<HttpServer::Outcome> HttpServer::serveRequests(Conn& conn) {
  boost::system::error_code ignored;
  const auto local = conn.stream.socket().local_endpoint(ignored);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closing_) co_return Outcome{};
      conn.idle = true;
    }
    auto& parser = conn.parser.emplace();
    PrepareParser(parser, opts_);
    conn.stream.expires_after(opts_.read_header_timeout);
    auto read_header = readPart(conn, true);
    auto ec = co_await std::move(read_header);
    if (ec) co_return Outcome{false, RefusalFor(ec)};
    {
      std::lock_guard lock(mu_);
      conn.idle = false;
    }
    // Two Host fields leave the request's address in doubt.
    if (parser.get().count(http::field::host) > 1) {
      co_return Outcome{false, http::status::bad_request};
    }
    // A client that waits for leave to send its body (curl does above 1 KiB) gets it at once.
    if (parser.get().version() == 11 && !parser.is_done() &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      conn.stream.expires_after(opts_.write_timeout);
      auto op = asio::async_write(conn.stream, asio::buffer(kContinue),
                                  asio::as_tuple(asio::use_awaitable));
      auto [wec, n] = co_await std::move(op);
      if (wec) co_return Outcome{};
    }
    parser.eager(true);
    auto read_body = readPart(conn, false);
    ec = co_await std::move(read_body);
    if (ec) co_return Outcome{false, RefusalFor(ec)};
    conn.stream.expires_never();

    Exchange exch;
    exch.req = parser.release();
    exch.stream = &conn.stream;
    exch.token = conn.token.Child();
    exch.closing = closing_tok_;
    exch.local = local;
    exch.slot = conn.slot;
    // A WebSocket's own reader sees its page go; any other request is watched while it runs.
    auto watching = std::make_shared<bool>(!beast::websocket::is_upgrade(exch.req));
    if (*watching) watchClient(conn.stream.socket(), exch.token, watching);
    std::optional<Reply> reply;
    try {
      auto handle = handler_(exch);
      reply = co_await std::move(handle);
    } catch (const std::exception& e) {
      core::Logf("http: handler failed: {}", e.what());
      reply.emplace(TextReply(http::status::internal_server_error, "internal error",
                              exch.req.version(), false));
    }
    if (*watching) {
      *watching = false;
      if (!exch.taken) conn.stream.socket().cancel(ignored);
    }
    if (exch.taken) co_return Outcome{true, std::nullopt};
    if (!reply) co_return Outcome{};
    const bool keep = reply->keep_alive();
    conn.replying = true;
    if (exch.directBody) {
      auto sending = sendDirect(conn.stream, *reply, exch.directBody->bytes, opts_.write_timeout);
      const bool sent = co_await std::move(sending);
      if (!sent) co_return Outcome{};
    } else {
      auto send = write(conn.stream, *reply);
      const auto wec = co_await std::move(send);
      if (wec) co_return Outcome{};
    }
    conn.replying = false;
    if (!keep) co_return Outcome{};
  }
}

asio::awaitable<void> HttpServer::serveConn(std::shared_ptr<Conn> conn) {
  Outcome out;
  try {
    auto serve = serveRequests(*conn);
    out = co_await std::move(serve);
  } catch (const std::exception& e) {
    // Whatever went wrong stays with this connection.
    core::Logf("http: connection failed: {}", e.what());
    if (!conn->replying) out.refuse = http::status::bad_request;
  }
  if (out.taken) {
    forget(conn);
    co_return;
  }
  boost::system::error_code ignored;
  if (out.refuse) {
    try {
      const auto status = *out.refuse;
      Reply reply(TextReply(
          status,
          fmt::format("{} {}", static_cast<unsigned>(status), http::obsolete_reason(status)), 11,
          false));
      auto send = write(conn->stream, reply);
      const auto ec = co_await std::move(send);
      if (!ec) {
        auto rest = drain(*conn);
        co_await std::move(rest);
      }
    } catch (const std::exception& e) {
      core::Logf("http: connection failed: {}", e.what());
    }
  }
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.close();
  forget(conn);
}

asio::awaitable<void> HttpServer::Shutdown(std::chrono::steady_clock::duration deadline) {
  // Connections taken over say goodbye and end.
  closing_tok_.Cancel();
  std::list<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto* a : acceptors_) {
      boost::system::error_code ignored;
      a->close(ignored);
    }
    for (const auto& c : conns_) {
      if (c->idle) idle.push_back(c);
    }
  }
  for (const auto& c : idle) c->stream.cancel();
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Every connection counts, those taken over too: a page's stream ends with its goodbye. The
  // last one to close wakes the wait; the deadline ends it otherwise.
  auto drained = std::make_shared<asio::steady_timer>(ex_);
  {
    std::lock_guard lock(open_->mu);
    open_->drained = drained;
  }
  while (open_->n.load() > 0 && std::chrono::steady_clock::now() < until) {
    drained->expires_at(until);
    auto wait = drained->async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
  // Whatever is still running is told to stop.
  stop_.Cancel();
  std::list<std::shared_ptr<Conn>> rest;
  {
    std::lock_guard lock(mu_);
    rest = conns_;
  }
  for (const auto& c : rest) c->stream.cancel();
}

}  // namespace server
