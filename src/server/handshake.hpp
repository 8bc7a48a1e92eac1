// The checks a page's WebSocket upgrade passes before the stream takes the connection over:
// the opening handshake's own, then the origin rule.
#pragma once

#include <optional>

#include "server/http_server.hpp"

namespace server {

// The refusal of an upgrade whose opening handshake is wrong, or nothing.
std::optional<Reply> handshakeRefusal(const Request& req);
// The refusal of an upgrade from another origin than the program's own, or nothing.
std::optional<Reply> originRefusal(const Request& req);

}  // namespace server
