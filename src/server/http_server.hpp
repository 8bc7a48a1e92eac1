// A small HTTP/1.1 server on Boost.Beast: one coroutine per connection, keep-alive, a time
// limit on reading request headers, graceful shutdown, and handlers that may take the
// connection over (the WebSocket stream does).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/token.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A request body that keeps at most kKeep bytes; the rest is read and dropped, so a handler
// sees a long body cut at that size and the connection stays in step.
struct CappedBody {
  using value_type = std::string;
  static constexpr std::size_t kKeep = 1 << 20;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const auto room = kKeep - std::min(kKeep, body_.size());
        body_.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Request = http::request<CappedBody>;
using Reply = http::message_generator;

// One request as a handler sees it.
struct Exchange {
  Request req;
  // The connection. A handler that takes it over (for a WebSocket) moves the stream out and
  // sets `taken`; the server then forgets the connection.
  beast::tcp_stream* stream = nullptr;
  bool taken = false;
  // Ends when the server stops or the connection is closed.
  core::Token token;
  // The address the request came to (for the Host fallback of handlers).
  tcp::endpoint local;
  // The request path, percent-decoded; the router sets it before calling a route.
  std::string path;
};

// Gives the reply, or nothing when the handler took the connection over.
using Handler = std::function<asio::awaitable<std::optional<Reply>>(Exchange&)>;

// The error every Serve gives once Shutdown has begun.
extern const core::Error ErrServerClosed;

class HttpServer {
 public:
  struct Options {
    std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(10);
    std::size_t header_limit = 1 << 20;
    std::uint64_t body_limit = 64ull << 20;  // longer bodies close the connection
  };

  HttpServer(asio::any_io_executor ex, Handler handler);
  HttpServer(asio::any_io_executor ex, Handler handler, Options opts);

  // Accepts and serves connections until Shutdown; then gives ErrServerClosed. Any other
  // failure of the listener is given as the error.
  asio::awaitable<core::Error> Serve(tcp::acceptor& acceptor);

  // Stops accepting, closes idle connections and waits for active ones until `deadline`
  // passes (then closes them too).
  asio::awaitable<void> Shutdown(std::chrono::steady_clock::duration deadline);

 private:
  struct Conn;
  asio::awaitable<void> serveConn(std::shared_ptr<Conn> conn);
  void forget(const std::shared_ptr<Conn>& conn);

  asio::any_io_executor ex_;
  Handler handler_;
  Options opts_;
  core::Token stop_;  // cancelled when the server is shut down for good
  std::mutex mu_;
  bool closing_ = false;
  std::list<tcp::acceptor*> acceptors_;
  std::list<std::shared_ptr<Conn>> conns_;
};

// A plain-text reply: the status, "text/plain; charset=utf-8", "X-Content-Type-Options"
// "nosniff", and the message followed by one line feed.
http::response<http::string_body> TextReply(http::status status, std::string_view message,
                                            unsigned version, bool keep_alive);

// A plain-text refusal of `req` (see TextReply) with any extra headers; HEAD gets no body.
Reply Refuse(const Request& req, http::status status, std::string_view message,
             std::initializer_list<std::pair<http::field, std::string_view>> headers = {});

// Text made safe to stand in HTML, attribute values included.
std::string HtmlEscape(std::string_view s);

// A redirect to `location` (already escaped for a URL) with a short HTML body linking to it.
http::response<http::string_body> Redirect(const Request& req, http::status status,
                                           const std::string& location);

// The reply for `req`: to a HEAD request the same status and headers without the body.
template <class Body>
Reply Finish(http::response<Body>&& res, const Request& req) {
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> head{std::move(res.base())};
    return Reply(std::move(head));
  }
  return Reply(std::move(res));
}

}  // namespace server
