#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "wire/wire.hpp"

namespace wire {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<Moved> Write(beast::tcp_stream& stream,
                             const http::request<http::empty_body>& req) {
  auto op = http::async_write(stream, req, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Moved> Write(beast::tcp_stream& stream,
                             const http::request<http::string_body>& req) {
  auto op = http::async_write(stream, req, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Moved> Read(beast::tcp_stream& stream, beast::flat_buffer& buf,
                            http::request<http::string_body>& req) {
  auto op = http::async_read(stream, buf, req, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Moved> Read(beast::tcp_stream& stream, beast::flat_buffer& buf,
                            http::response_parser<http::string_body>& parser) {
  auto op = http::async_read(stream, buf, parser, kTuple);
  auto result = co_await std::move(op);
  co_return result;
}

}  // namespace wire
