#include "server/listen.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>

#include "platform/platform.hpp"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

core::Result<tcp::acceptor> listenOn(asio::io_context& io, const tcp::endpoint& ep) {
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  const auto addr = fmt::format(
      "{}", ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string());
  // Reads `ec` by reference, so call it before another operation overwrites the failure; a message
  // starts like "listen tcp [::1]:8080: ".
  auto fail = [&](const char* op) {
    return core::Fail(
        core::Error(fmt::format("{} tcp {}:{}: {}", op, addr, ep.port(), ec.message()),
                    std::error_code(ec.value(), std::system_category())));
  };
  if (acc.open(ep.protocol(), ec); ec) return fail("listen");
  // Has to precede bind, after which the option can no longer change.
  if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  std::error_code sec;
  platform::PrepareListener(acc, sec);
  if (acc.bind(ep, ec); ec) return fail("listen");
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  return acc;
}

}  // namespace

core::Result<std::vector<tcp::acceptor>> Listen(asio::io_context& io, int port) {
  auto v4 = listenOn(
      io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
  if (!v4) return core::Fail(v4.error());
  std::vector<tcp::acceptor> out;
  boost::system::error_code ec;
  // With `port` 0 the system picks a free port, so the real number is read back for ::1 to share.
  const auto bound = v4->local_endpoint(ec).port();
  out.push_back(std::move(*v4));
  // A failure here is dropped: a host without IPv6 still gets the one IPv4 acceptor.
  auto v6 = listenOn(io, tcp::endpoint(asio::ip::make_address_v6("::1"), bound));
  if (v6) out.push_back(std::move(*v6));
  return out;
}

}  // namespace server
