// Opening the loopback listeners.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <vector>

#include "core/error.hpp"

namespace server {

// Listens on 127.0.0.1:port, then on [::1] with the port actually bound. The IPv6 listener is
// left out, silently, when it cannot be opened. Errors keep the system code (see IsAddrInUse).
core::Result<std::vector<boost::asio::ip::tcp::acceptor>> Listen(boost::asio::io_context& io,
                                                                 int port);

}  // namespace server
