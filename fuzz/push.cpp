// The launch monitor's push stream as the client reads it: a real client on loopback, whose
// peer completes the opening handshake and then sends the input's bytes as they are. Whatever
// the frames, the subscription ends with an error once the peer is gone, and nothing faults.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

#include "core/token.hpp"
#include "fuzz.hpp"
#include "korvane/client.hpp"
#include "wire/wire.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Answers one connection: the handshake, then `bytes`, then the end of its sending side; reads
// until the client has closed too.
asio::awaitable<void> peer(tcp::acceptor& acceptor, std::string bytes) {
  auto accept = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  auto [ec, sock] = co_await std::move(accept);
  if (ec) co_return;
  wire::WsSocket ws(std::move(sock));
  auto handshake = wire::Accept(ws);
  auto [hec] = co_await std::move(handshake);
  if (hec) co_return;
  auto& raw = ws.next_layer();
  auto send = asio::async_write(raw, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(send);
  boost::system::error_code ignored;
  raw.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink;
  for (;;) {
    auto read = raw.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    auto [rec, n] = co_await std::move(read);
    if (rec) break;
  }
}

}  // namespace

int FuzzOne(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  korvane::Client client;
  client.Host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  client.HTTP.ReadLimit = 1 << 16;  // long messages are refused sooner, same code
  std::size_t events = 0;
  std::optional<core::Error> ended;
  asio::co_spawn(io, peer(acceptor, std::string(reinterpret_cast<const char*>(data), size)),
                 asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sub = client.Subscribe(core::Token(), {}, [&](korvane::Event) { ++events; });
        ended = co_await std::move(sub);
      },
      asio::detached);
  io.restart();
  io.run();
  FUZZ_CHECK(ended.has_value());
  return 0;
}

std::vector<std::string> FuzzTokens() {
  return {std::string("\x81\x00", 2),
          std::string("\x82\x00", 2),
          std::string("\x88\x00", 2),
          std::string("\x89\x00", 2),
          std::string("\x8a\x00", 2),
          std::string("\x01\x00", 2),
          std::string("\x80\x00", 2),
          "\x81\x7e",
          "\x81\x7f",
          "{\"event\":\"shot\",\"message\":{}}",
          "\x88\x02\x03\xe8"};
}
