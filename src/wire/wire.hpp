// Reads and writes of WebSocket and HTTP messages on the streams that the program, its tools and
// its tests share, each compiled once, here. A file that awaits one of these calls a plain
// function instead of building Beast's operation for itself: an operation with its buffers and
// completion is a large instantiation, and left in the callers it was compiled again in every
// file that used it.
//
// Each gives the Beast operation's own awaitable, with `as_tuple`: an error code, and the bytes
// moved where the operation counts them. Awaiting it is awaiting the operation, no frame between:
// a cancellation, a deadline of the stream or a closed socket ends it as it always did. Nothing
// starts before the await: the stream, the buffers and the messages it is given must outlive
// it (what it takes by value it keeps itself). One is a coroutine of its own, Handshake: Beast
// holds the host and the target as views until the handshake starts, so its frame keeps them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <string>
#include <tuple>

namespace wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// A WebSocket over a stream with deadlines, and over a bare socket.
using WsStream = websocket::stream<beast::tcp_stream>;
using WsSocket = websocket::stream<tcp::socket>;

using Moved = std::tuple<ErrorCode, std::size_t>;
using Done = std::tuple<ErrorCode>;

// ---- WebSocket ------------------------------------------------------------------------------

// One whole message into `buf` (async_read).
asio::awaitable<Moved> Read(WsStream& ws, beast::flat_buffer& buf);
asio::awaitable<Moved> Read(WsSocket& ws, beast::flat_buffer& buf);
// Some of a message (async_read_some).
asio::awaitable<Moved> ReadSome(WsStream& ws, asio::mutable_buffer buf);
// One message, text or binary as the stream is set (async_write).
asio::awaitable<Moved> Write(WsStream& ws, asio::const_buffer data);
asio::awaitable<Moved> Write(WsSocket& ws, asio::const_buffer data);
// The closing handshake (async_close).
asio::awaitable<Done> Close(WsStream& ws, websocket::close_reason reason);
// The client's opening handshake (async_handshake); a coroutine that keeps `host` and `target`.
asio::awaitable<Done> Handshake(WsStream& ws, std::string host, std::string target);
// The server's opening handshake on a request already read (async_accept(req)), or reading the
// request itself (async_accept()).
asio::awaitable<Done> Accept(WsStream& ws, const http::request<http::string_body>& req);
asio::awaitable<Done> Accept(WsSocket& ws, const http::request<http::string_body>& req);
asio::awaitable<Done> Accept(WsSocket& ws);

// ---- HTTP/1.1 over a stream with deadlines --------------------------------------------------

// A whole request (http::async_write).
asio::awaitable<Moved> Write(beast::tcp_stream& stream, const http::request<http::empty_body>& req);
asio::awaitable<Moved> Write(beast::tcp_stream& stream,
                             const http::request<http::string_body>& req);
// A whole message (http::async_read): a request, or an answer through a parser whose limits and
// options the caller has set.
asio::awaitable<Moved> Read(beast::tcp_stream& stream, beast::flat_buffer& buf,
                            http::request<http::string_body>& req);
asio::awaitable<Moved> Read(beast::tcp_stream& stream, beast::flat_buffer& buf,
                            http::response_parser<http::string_body>& parser);

// A message that would be gone before the await.
template <class Stream, class Body>
asio::awaitable<Moved> Write(Stream&, http::request<Body>&&) = delete;
template <class Body>
asio::awaitable<Done> Accept(WsStream&, http::request<Body>&&) = delete;
template <class Body>
asio::awaitable<Done> Accept(WsSocket&, http::request<Body>&&) = delete;

}  // namespace wire
