#include "server/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>

#include "core/logger.hpp"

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
  return Finish(std::move(res), req);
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
  Conn(tcp::socket s, core::Token t) : stream(std::move(s)), token(std::move(t)) {}
  beast::tcp_stream stream;
  core::Token token;
  bool idle = true;
};

HttpServer::HttpServer(asio::any_io_executor ex, Handler handler)
    : HttpServer(std::move(ex), std::move(handler), Options{}) {}

HttpServer::HttpServer(asio::any_io_executor ex, Handler handler, Options opts)
    : ex_(std::move(ex)), handler_(std::move(handler)), opts_(opts) {}

namespace {

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec == asio::error::connection_reset;
}

}  // namespace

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
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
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
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      drop();
      co_return core::Error(fmt::format("http: accept: {}", ec.message()), ec);
    }
    backoff = std::chrono::milliseconds(5);
    auto conn = std::make_shared<Conn>(std::move(sock), stop_.Child());
    {
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
    }
    asio::co_spawn(ex_, serveConn(conn), asio::detached);
  }
}

void HttpServer::forget(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  conns_.remove(conn);
}

asio::awaitable<void> HttpServer::serveConn(std::shared_ptr<Conn> conn) {
  beast::flat_buffer buffer;
  buffer.reserve(16 * 1024);  // reads are sized by the spare room: bodies in 16 KiB reads
  boost::system::error_code ignored;
  const auto local = conn->stream.socket().local_endpoint(ignored);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closing_) break;
      conn->idle = true;
    }
    http::request_parser<CappedBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts_.header_limit));
    parser.body_limit(opts_.body_limit);
    conn->stream.expires_after(opts_.read_header_timeout);
    auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        auto res = TextReply(http::status::bad_request, "400 Bad Request", 11, false);
        conn->stream.expires_after(std::chrono::seconds(5));
        co_await http::async_write(conn->stream, res, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    {
      std::lock_guard lock(mu_);
      conn->idle = false;
    }
    // A client that waits for leave to send its body (curl does above 1 KiB) gets it at once.
    if (parser.get().version() == 11 && !parser.is_done() &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const auto cont = asio::buffer(kContinue);
      conn->stream.expires_after(std::chrono::seconds(10));
      std::tie(ec, n) =
          co_await asio::async_write(conn->stream, cont, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    conn->stream.expires_never();
    std::tie(ec, n) = co_await http::async_read(conn->stream, buffer, parser,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) break;

    Exchange ex;
    ex.req = parser.release();
    ex.stream = &conn->stream;
    ex.token = conn->token;
    ex.local = local;
    std::optional<Reply> reply;
    try {
      reply = co_await handler_(ex);
    } catch (const std::exception& e) {
      core::Logf("http: handler failed: {}", e.what());
      reply.emplace(TextReply(http::status::internal_server_error, "internal error",
                              ex.req.version(), false));
    }
    if (ex.taken) {
      forget(conn);
      co_return;
    }
    if (!reply) break;
    const bool keep = reply->keep_alive();
    auto [wec, wn] = co_await beast::async_write(conn->stream, std::move(*reply),
                                                 asio::as_tuple(asio::use_awaitable));
    if (wec || !keep) break;
  }
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.close();
  forget(conn);
}

asio::awaitable<void> HttpServer::Shutdown(std::chrono::steady_clock::duration deadline) {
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
  asio::steady_timer t(ex_);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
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
