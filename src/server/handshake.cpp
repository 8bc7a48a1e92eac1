#include "server/handshake.hpp"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "server/server.hpp"

namespace server {

namespace {

// True when one of the comma-separated lists in the `name` headers holds `token`, in any case.
bool headerHasToken(const Request& req, http::field name, std::string_view token) {
  const auto [first, last] = req.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    for (;;) {
      const auto comma = rest.find(',');
      if (beast::iequals(core::TrimOws(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard Base64 of exactly 16 bytes: 22 digits and "==".
bool isKeyOf16Bytes(std::string_view key) {
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (std::size_t i = 0; i < 22; ++i) {
    if (!isBase64Char(key[i])) return false;
  }
  return true;
}

// 426 names the protocol to upgrade to, and the connection's own fate stays as it was.
Reply upgradeRequired(const Request& req, std::string_view message) {
  auto res = TextReply(http::status::upgrade_required, message, req.version(), req.keep_alive());
  const std::string connection(res[http::field::connection]);
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, connection.empty() ? "Upgrade" : "Upgrade, " + connection);
  return ReplyTo(std::move(res), req);
}

}  // namespace

// The opening handshake's own checks, made before anything is taken over.
std::optional<Reply> handshakeRefusal(const Request& req) {
  if (req.version() < 11) {
    return upgradeRequired(req, "websocket: the upgrade needs HTTP/1.1");
  }
  if (!headerHasToken(req, http::field::connection, "Upgrade")) {
    return upgradeRequired(req, "websocket: the Connection header does not ask for an upgrade");
  }
  if (!headerHasToken(req, http::field::upgrade, "websocket")) {
    return upgradeRequired(req, "websocket: the Upgrade header does not name websocket");
  }
  if (req.method() != http::verb::get) {
    return Refuse(req, http::status::method_not_allowed, "websocket: the upgrade must be a GET",
                  {{http::field::allow, "GET"}});
  }
  if (req[http::field::sec_websocket_version] != "13") {
    return Refuse(req, http::status::bad_request,
                  "websocket: unsupported Sec-WebSocket-Version (13 is supported)",
                  {{http::field::sec_websocket_version, "13"}});
  }
  const auto keys = req.count(http::field::sec_websocket_key);
  if (keys == 0) {
    return Refuse(req, http::status::bad_request, "websocket: missing Sec-WebSocket-Key");
  }
  if (keys > 1) {
    return Refuse(req, http::status::bad_request, "websocket: repeated Sec-WebSocket-Key");
  }
  if (!isKeyOf16Bytes(req[http::field::sec_websocket_key])) {
    return Refuse(req, http::status::bad_request,
                  "websocket: Sec-WebSocket-Key is not the Base64 form of 16 bytes");
  }
  return std::nullopt;
}

// A page may only open the stream from this program's own origin (letter case aside): other
// web pages and rebound DNS names are refused.
std::optional<Reply> originRefusal(const Request& req) {
  const std::string_view origin = req[http::field::origin];
  if (origin.empty()) return std::nullopt;
  const std::string_view host = req[http::field::host];
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) {
    return Refuse(req, http::status::forbidden,
                  fmt::format("failed to parse Origin header {}: {}", core::Quote(origin),
                              u.error().message()));
  }
  if (!u->has_authority() || u->encoded_host_and_port().empty()) {
    return Refuse(
        req, http::status::forbidden,
        fmt::format("request Origin {} is not a valid URL with a host", core::Quote(origin)));
  }
  // scheme://host[:port], perhaps with a path: user info or more after the port is no page's.
  const auto origin_host = originHost(origin);
  if (!origin_host) {
    return Refuse(req, http::status::forbidden,
                  fmt::format("request Origin {} is not of the form scheme://host[:port]",
                              core::Quote(origin)));
  }
  if (beast::iequals(*origin_host, host)) return std::nullopt;
  return Refuse(req, http::status::forbidden,
                fmt::format("request Origin {} is not authorized for Host {}",
                            core::Quote(*origin_host), core::Quote(host)));
}

}  // namespace server
