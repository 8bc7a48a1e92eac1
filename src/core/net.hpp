// How a connection meets the token and its deadlines. Deadlines are the stream's own
// (beast::tcp_stream's expiry, a WebSocket's timeout option); the token ends a connection by
// closing its socket, as a passing deadline does: every operation on it ends at once, and so
// does whatever Beast runs on it between them (a closing handshake's reads), where a one-shot
// cancellation could land between two operations and be missed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "core/error.hpp"
#include "core/token.hpp"

namespace core {

// Closes `sock` once `tok` ends (at once when it has already ended). The registration must go
// before the socket does.
[[nodiscard]] Token::Registration CloseOnDone(const Token& tok, asio::ip::tcp::socket& sock);

// Looks up host and port until `tok` ends or `deadline` passes (ErrDeadline). A resolver is not
// a socket and has no deadline of its own: either end cancels the lookup, which stops it unless
// the system's lookup has already begun.
asio::awaitable<Result<asio::ip::tcp::resolver::results_type>> Resolve(
    const Token& tok, const std::string& host, const std::string& port,
    std::chrono::steady_clock::time_point deadline);

}  // namespace core
