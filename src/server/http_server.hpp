// A small HTTP/1.1 server on Boost.Beast: one coroutine per connection, keep-alive, a time
// limit on reading request headers, inactivity limits on bodies and replies, a cap on open
// connections, graceful shutdown, and handlers that may take the connection over (the
// WebSocket stream does).
#pragma once

#include <atomic>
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

// A body the connection sends itself after the reply's header (which gives its length),
// straight from memory that `owner` keeps alive.
struct DirectBody {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// One request as a handler sees it.
struct Exchange {
  Request req;
  // The connection. A handler that takes it over (for a WebSocket) moves the stream out and
  // sets `taken`; the server then forgets the connection.
  beast::tcp_stream* stream = nullptr;
  bool taken = false;
  // Ends when the client closes the connection while the request is being handled, or when
  // the server's shutdown gives up on the connections still open. (A WebSocket upgrade is not
  // watched: the stream's own reader sees its page go.)
  core::Token token;
  // Ends as soon as the server begins to shut down, while replies under way may still finish
  // (`token` ends only when the shutdown's time is up). A handler that took the connection over
  // ends it then: the shutdown waits for that connection too.
  core::Token closing;
  // The address the request came to (for the Host fallback of handlers).
  tcp::endpoint local;
  // The connection's place in the server's count of open connections: a handler that takes
  // the connection over keeps it for as long as the connection lives.
  std::shared_ptr<const void> slot;
  // The request path, percent-decoded; the router sets it before calling a route.
  std::string path;
  // Set by a handler whose reply is a header alone, for the connection to send this body after.
  std::optional<DirectBody> directBody;
};

// Gives the reply, or nothing when the handler took the connection over.
using Handler = std::function<asio::awaitable<std::optional<Reply>>(Exchange&)>;

// The error every Serve gives once Shutdown has begun.
extern const core::Error ErrServerClosed;

class HttpServer {
 public:
  struct Options {
    // The whole request header, from the end of the previous request, must come within this.
    std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(10);
    // The longest pause while a request body arrives, and while a reply is being taken.
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    // Request line and fields, and also a chunked body's trailer. Beast keeps no field of
    // 64 KiB or more, so the limit stays below that: a longer header is refused with 431.
    std::size_t header_limit = kMaxHeaderLimit;
    std::uint64_t body_limit = 64ull << 20;  // longer bodies are refused with 413
    // Connections open at once, WebSocket streams included; more are refused with 503.
    // 0: somewhat below the process's descriptor limit.
    std::size_t max_connections = 0;
  };
  static constexpr std::size_t kMaxHeaderLimit = 0xffff;

  HttpServer(asio::any_io_executor ex, Handler handler);
  HttpServer(asio::any_io_executor ex, Handler handler, Options opts);

  // Accepts and serves connections until Shutdown; then gives ErrServerClosed. Any other
  // failure of the listener is given as the error.
  asio::awaitable<core::Error> Serve(tcp::acceptor& acceptor);

  // Stops accepting, closes idle connections and waits for active ones, those taken over
  // included (they are told by the exchange's `closing`), until `deadline` passes (then closes
  // those it still holds too).
  asio::awaitable<void> Shutdown(std::chrono::steady_clock::duration deadline);

 private:
  struct Conn;
  struct Outcome;
  asio::awaitable<void> serveConn(std::shared_ptr<Conn> conn);
  asio::awaitable<Outcome> serveRequests(Conn& conn);
  asio::awaitable<beast::error_code> readPart(Conn& conn, bool header_only);
  asio::awaitable<void> drain(Conn& conn);
  asio::awaitable<beast::error_code> write(beast::tcp_stream& stream, Reply& reply);
  void forget(const std::shared_ptr<Conn>& conn);
  bool admit();  // false when the connection cap is reached

  asio::any_io_executor ex_;
  Handler handler_;
  Options opts_;
  core::Token stop_;         // cancelled when the server is shut down for good
  core::Token closing_tok_;  // cancelled when the shutdown begins
  std::mutex mu_;
  bool closing_ = false;
  std::list<tcp::acceptor*> acceptors_;
  std::list<std::shared_ptr<Conn>> conns_;
  std::size_t cap_;
  struct openCount;
  std::shared_ptr<openCount> open_;  // outlives the server: taken streams count
  std::size_t refused_ = 0;          // since the cap was last reached
};

// A request parser set up as the server reads requests.
void PrepareParser(http::request_parser<CappedBody>& parser, const HttpServer::Options& opts);

// Hands `data` to `parser` as the server does, and gives the bytes it used. Never throws: a
// field too long to keep counts as a header over the limit.
std::size_t ParseSome(http::request_parser<CappedBody>& parser, asio::const_buffer data,
                      beast::error_code& ec);

// The status that refuses a request the parser failed on (431, 413 or 400), or nothing when
// the client is gone or went quiet and no answer is due.
std::optional<http::status> RefusalFor(const beast::error_code& ec);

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
Reply ReplyTo(http::response<Body>&& res, const Request& req) {
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> head{std::move(res.base())};
    return Reply(std::move(head));
  }
  return Reply(std::move(res));
}

}  // namespace server
