#include "obsws/obsws.hpp"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include "platform/platform.hpp"

namespace obsws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct obsSettings {
  std::optional<int> server_port;
  std::optional<std::string> server_password;
};
constexpr auto jsonFields(std::type_identity<obsSettings>) {
  return std::tuple{json::F("server_port", &obsSettings::server_port),
                    json::F("server_password", &obsSettings::server_password)};
}

struct helloAuth {
  std::string challenge;
  std::string salt;
};
constexpr auto jsonFields(std::type_identity<helloAuth>) {
  return std::tuple{json::F("challenge", &helloAuth::challenge), json::F("salt", &helloAuth::salt)};
}

struct hello {
  std::optional<helloAuth> authentication;
};
constexpr auto jsonFields(std::type_identity<hello>) {
  return std::tuple{json::F("authentication", &hello::authentication)};
}

struct identify {
  int rpcVersion = 1;
  int eventSubscriptions = 0;  // no events
  std::optional<std::string> authentication;
};
constexpr auto jsonFields(std::type_identity<identify>) {
  return std::tuple{json::F("rpcVersion", &identify::rpcVersion),
                    json::F("eventSubscriptions", &identify::eventSubscriptions),
                    json::F("authentication", &identify::authentication)};
}

struct requestStatus {
  bool result = false;
  std::int64_t code = 0;
  std::string comment;
};
constexpr auto jsonFields(std::type_identity<requestStatus>) {
  return std::tuple{json::F("result", &requestStatus::result),
                    json::F("code", &requestStatus::code),
                    json::F("comment", &requestStatus::comment)};
}

struct response {
  std::string requestId;
  requestStatus status;
  json::Raw responseData;
};
constexpr auto jsonFields(std::type_identity<response>) {
  return std::tuple{json::F("requestId", &response::requestId),
                    json::F("requestStatus", &response::status),
                    json::F("responseData", &response::responseData)};
}

// The error of a failed network operation: the token's own when it ended the operation.
core::Error ioError(const core::Token& tok, const boost::system::error_code& ec) {
  if (tok.Done()) return tok.ErrOrCanceled();
  return core::Error(ec.message());
}

// Opens the WebSocket connection to `url`, offering the JSON subprotocol.
asio::awaitable<core::Result<void>> open(const core::Token& tok, Conn::Stream& ws,
                                         const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme_id() != boost::urls::scheme::ws || u->host_address().empty()) {
    co_return core::Fail("not a ws:// address");
  }
  const std::string host = u->host_address();
  const std::string port = u->has_port() ? std::string(u->port()) : "80";
  std::string target(u->encoded_target());
  if (target.empty()) target = "/";

  tcp::resolver resolver(ws.get_executor());
  auto [rec, endpoints] =
      co_await core::Bind(tok, resolver.async_resolve(host, port, asio::deferred));
  if (rec) co_return core::Fail(ioError(tok, rec));
  auto [cec, ep] = co_await core::Bind(tok, [&](auto&& done) {
    return beast::get_lowest_layer(ws).async_connect(endpoints, std::forward<decltype(done)>(done));
  });
  if (cec) co_return core::Fail(ioError(tok, cec));
  // Requests and answers are small and go one at a time: don't let them wait for ACKs.
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);

  // The caller's token bounds every step; Beast's own timers and pings stay off.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
  }));
  auto [hec] = co_await core::Bind(
      tok, ws.async_handshake(std::string(u->encoded_host_and_port()), target, asio::deferred));
  if (hec) co_return core::Fail(ioError(tok, hec));
  co_return core::Result<void>{};
}

}  // namespace

std::string DefaultConfigPath() { return platform::ObsWebsocketConfigPath(); }

core::Result<ObsConfig> ReadConfig(const std::string& path) {
  constexpr std::string_view kPrefix = "reading OBS websocket settings: ";
  // obs-websocket's own settings file is a few hundred bytes.
  auto text = platform::ReadFile(platform::ToPath(path), 1 << 20);
  if (!text) {
    return core::Fail(core::Wrap(
        kPrefix,
        core::Error(fmt::format("open {}: {}", path, text.error().message()), text.error())));
  }
  obsSettings s;
  if (auto r = json::Unmarshal(*text, s); !r) return core::Fail(core::Wrap(kPrefix, r.error()));
  ObsConfig cfg;
  if (s.server_port && *s.server_port != 0) cfg.port = *s.server_port;
  cfg.password = s.server_password.value_or("");
  return cfg;
}

std::string b64sha(std::string_view text) {
  const auto digest = platform::Sha256(text);
  return platform::Base64(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string authString(std::string_view password, std::string_view salt,
                       std::string_view challenge) {
  const std::string secret = b64sha(std::string(password) + std::string(salt));
  return b64sha(secret + std::string(challenge));
}

asio::awaitable<core::Result<Conn>> Dial(core::Token tok, std::string url, std::string password,
                                         std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  const core::Token dtok = tok.WithTimeout(ex, limit);
  // Releases the deadline's timer on every way out.
  struct release {
    const core::Token& t;
    ~release() { t.Cancel(); }
  } release_dtok{dtok};

  auto ws = std::make_unique<Conn::Stream>(ex);
  if (auto r = co_await open(dtok, *ws, url); !r) {
    co_return core::Fail(core::Wrap(
        fmt::format("can't reach OBS at {} (is OBS running with its WebSocket server on?): ", url),
        r.error()));
  }
  ws->read_message_max(kReadLimit);
  Conn conn(std::move(ws));

  auto first = co_await conn.recv(dtok);
  if (!first || first->op != 0) {
    conn.drop();
    if (!first) co_return core::Fail(core::Wrap("OBS hello: ", first.error()));
    co_return core::Fail(fmt::format("OBS hello: unexpected op {}", first->op));
  }

  hello h;
  if (!json::Unmarshal(first->d.text, h)) h = {};
  identify id;
  if (h.authentication) {
    id.authentication = authString(password, h.authentication->salt, h.authentication->challenge);
  }
  auto data = json::Marshal(id);
  if (!data) {
    conn.drop();
    co_return core::Fail(data.error());
  }
  if (auto r = co_await conn.send(dtok, 1, *data); !r) {
    conn.drop();
    co_return core::Fail(r.error());
  }

  auto identified = co_await conn.recv(dtok);
  if (!identified || identified->op != 2) {
    conn.drop();
    constexpr std::string_view kRefused =
        "OBS refused the connection (wrong websocket password?): ";
    if (!identified) co_return core::Fail(core::Wrap(kRefused, identified.error()));
    co_return core::Fail(fmt::format("{}unexpected op {}", kRefused, identified->op));
  }
  co_return std::move(conn);
}

Conn::Conn(std::unique_ptr<Stream> ws) : ws_(std::move(ws)) {}

Conn::~Conn() {
  if (ws_) drop();
}

void Conn::drop() {
  beast::get_lowest_layer(*ws_).close();
  if (!broken_) broken_ = core::Error("connection to OBS is closed");
}

asio::awaitable<core::Result<void>> Conn::send(const core::Token& tok, int op,
                                               std::string_view data) {
  // An ended token stops here: a quick write may finish before its cancellation lands.
  if (tok.Done()) co_return core::Fail(tok.ErrOrCanceled());
  if (!ws_) co_return core::Fail("connection to OBS is closed");
  if (broken_) co_return core::Fail(*broken_);
  json::Writer w;
  w.BeginObject();
  w.Key("op");
  w.Int(op);
  w.Key("d");
  w.RawText(data);
  w.EndObject();
  auto text = std::move(w).Finish();
  if (!text) co_return core::Fail(text.error());
  ws_->text(true);
  auto [ec, n] = co_await core::Bind(tok, ws_->async_write(asio::buffer(*text), asio::deferred));
  if (ec) {
    broken_ = ioError(tok, ec);
    co_return core::Fail(*broken_);
  }
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<msg>> Conn::recv(const core::Token& tok) {
  // An ended token stops here: a quick write may finish before its cancellation lands.
  if (tok.Done()) co_return core::Fail(tok.ErrOrCanceled());
  if (!ws_) co_return core::Fail("connection to OBS is closed");
  if (broken_) co_return core::Fail(*broken_);
  beast::flat_buffer buf;
  auto [ec, n] = co_await core::Bind(tok, ws_->async_read(buf, asio::deferred));
  if (ec) {
    if (ec == websocket::error::closed && !tok.Done()) {
      const auto& reason = ws_->reason();
      broken_ =
          core::Error(fmt::format("connection closed by OBS ({} {})", static_cast<int>(reason.code),
                                  std::string_view(reason.reason.data(), reason.reason.size())));
    } else {
      broken_ = ioError(tok, ec);
    }
    co_return core::Fail(*broken_);
  }
  msg m;
  if (auto r = json::Unmarshal(beast::buffers_to_string(buf.data()), m); !r) {
    co_return core::Fail(r.error());
  }
  co_return m;
}

asio::awaitable<core::Result<std::string>> Conn::Request(core::Token tok, std::string type,
                                                         std::optional<std::string> data) {
  std::array<std::uint8_t, 8> random{};
  if (!platform::SecureRandom(random)) co_return core::Fail("no secure random source");
  std::string id;
  for (const std::uint8_t b : random) {
    constexpr std::string_view kHex = "0123456789abcdef";
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  if (data) {
    if (auto v = json::Parse(*data); !v) co_return core::Fail(v.error());
  }

  json::Writer w;
  w.BeginObject();
  w.Key("requestType");
  w.String(type);
  w.Key("requestId");
  w.String(id);
  if (data) {
    w.Key("requestData");
    w.RawText(*data);
  }
  w.EndObject();
  auto d = std::move(w).Finish();
  if (!d) co_return core::Fail(d.error());
  if (auto r = co_await send(tok, 6, *d); !r) co_return core::Fail(r.error());

  for (;;) {
    auto m = co_await recv(tok);
    if (!m) co_return core::Fail(m.error());
    if (m->op != 7) continue;
    response resp;
    if (auto r = json::Unmarshal(m->d.text, resp); !r) co_return core::Fail(r.error());
    if (resp.requestId != id) continue;
    if (!resp.status.result) {
      co_return core::Fail(
          fmt::format("OBS {} failed ({}): {}", type, resp.status.code, resp.status.comment));
    }
    co_return std::move(resp.responseData.text);
  }
}

asio::awaitable<core::Result<void>> Conn::Close(std::chrono::steady_clock::duration limit) {
  if (!ws_) co_return core::Fail("connection to OBS is closed");
  if (broken_) {
    drop();
    co_return core::Fail(*broken_);
  }
  const core::Token tok = core::Token().WithTimeout(ws_->get_executor(), limit);
  auto [ec] = co_await core::Bind(
      tok,
      ws_->async_close(websocket::close_reason(websocket::close_code::normal), asio::deferred));
  const core::Error err = ioError(tok, ec);
  tok.Cancel();
  if (ec) {
    broken_ = err;
    drop();
    co_return core::Fail(err);
  }
  broken_ = core::Error("connection to OBS is closed");
  co_return core::Result<void>{};
}

}  // namespace obsws
