/*
 * Hands WebSocket operations to Beast for both stream types, returning the operation's awaitable
 * directly except in Handshake, which awaits it in its own frame.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "wire/wire.hpp"

namespace wire {

namespace {
// Errors, a close by the peer among them, come back in the tuple rather than as exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<Moved> Read(WsStream& ws, beast::flat_buffer& buf) {
  return ws.async_read(buf, kTuple);
}

asio::awaitable<Moved> Read(WsSocket& ws, beast::flat_buffer& buf) {
  return ws.async_read(buf, kTuple);
}

// May return before the message ends; the stream's is_message_done() tells whether more of it is
// to come.
asio::awaitable<Moved> ReadSome(WsStream& ws, asio::mutable_buffer buf) {
  return ws.async_read_some(buf, kTuple);
}

asio::awaitable<Moved> Write(WsStream& ws, asio::const_buffer data) {
  return ws.async_write(data, kTuple);
}

asio::awaitable<Moved> Write(WsSocket& ws, asio::const_buffer data) {
  return ws.async_write(data, kTuple);
}

asio::awaitable<Done> Close(WsStream& ws, websocket::close_reason reason) {
  return ws.async_close(reason, kTuple);
}

asio::awaitable<Done> Handshake(WsStream& ws, std::string host, std::string target) {
  auto op = ws.async_handshake(host, target, kTuple);
  // An awaitable can only be moved, and co_await consumes it.
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Done> Accept(WsStream& ws, const http::request<http::string_body>& req) {
  return ws.async_accept(req, kTuple);
}

asio::awaitable<Done> Accept(WsSocket& ws, const http::request<http::string_body>& req) {
  return ws.async_accept(req, kTuple);
}

asio::awaitable<Done> Accept(WsSocket& ws) { return ws.async_accept(kTuple); }

}  // namespace wire
