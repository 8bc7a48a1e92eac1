#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "wire/wire.hpp"

namespace wire {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<Moved> Read(WsStream& ws, beast::flat_buffer& buf) {
  auto op = ws.async_read(buf, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Moved> Read(WsSocket& ws, beast::flat_buffer& buf) {
  auto op = ws.async_read(buf, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Moved> ReadSome(WsStream& ws, asio::mutable_buffer buf) {
  auto op = ws.async_read_some(buf, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Moved> Write(WsStream& ws, asio::const_buffer data) {
  auto op = ws.async_write(data, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Moved> Write(WsSocket& ws, asio::const_buffer data) {
  auto op = ws.async_write(data, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Done> Close(WsStream& ws, websocket::close_reason reason) {
  auto op = ws.async_close(reason, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Done> Handshake(WsStream& ws, std::string host, std::string target) {
  auto op = ws.async_handshake(host, target, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Done> Accept(WsStream& ws, const http::request<http::string_body>& req) {
  auto op = ws.async_accept(req, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Done> Accept(WsSocket& ws, const http::request<http::string_body>& req) {
  auto op = ws.async_accept(req, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Done> Accept(WsSocket& ws) {
  auto op = ws.async_accept(kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

}  // namespace wire
