/*
 * Hands HTTP reads and writes to Beast and returns each operation's awaitable as it is, adding no
 * coroutine.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "wire/wire.hpp"

namespace wire {

namespace {
// With as_tuple a failure arrives as the error code in the result instead of being thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<Moved> Write(beast::tcp_stream& stream,
                             const http::request<http::empty_body>& req) {
  return http::async_write(stream, req, kTuple);
}

asio::awaitable<Moved> Write(beast::tcp_stream& stream,
                             const http::request<http::string_body>& req) {
  return http::async_write(stream, req, kTuple);
}

// Bytes received beyond this message stay in `buf`, so the next read on the stream must use the
// same buffer.
asio::awaitable<Moved> Read(beast::tcp_stream& stream, beast::flat_buffer& buf,
                            http::request<http::string_body>& req) {
  return http::async_read(stream, buf, req, kTuple);
}

asio::awaitable<Moved> Read(beast::tcp_stream& stream, beast::flat_buffer& buf,
                            http::response_parser<http::string_body>& parser) {
  return http::async_read(stream, buf, parser, kTuple);
}

}  // namespace wire
