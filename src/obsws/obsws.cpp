/*
 * Finds the settings of OBS's WebSocket server and holds a conversation with it. Settings come
 * from a JSON file or, when that file is missing, from a section of an INI file, and both end up
 * as the same ObsConfig. Dial opens the socket, answers OBS's greeting with an identification and
 * hands back a Conn, whose requests go through send and recv. Those two share the stream and
 * broken_: once a read or write fails, the stored error is given to later calls and the way on is
 * a new Dial.
 */
#include "obsws/obsws.hpp"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "core/net.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace obsws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Optional fields tell a key that is absent from one that holds a value; fromJson puts the
// defaults in.
struct obsSettings {
  std::optional<int> server_port;
  std::optional<std::string> server_password;
  std::optional<json::Raw> server_enabled;  // raw: only an exact false switches the server off
};
constexpr auto jsonFields(std::type_identity<obsSettings>) {
  return std::tuple{json::F("server_port", &obsSettings::server_port),
                    json::F("server_password", &obsSettings::server_password),
                    json::F("server_enabled", &obsSettings::server_enabled)};
}

struct helloAuth {
  std::string challenge;
  std::string salt;
};
constexpr auto jsonFields(std::type_identity<helloAuth>) {
  return std::tuple{json::F("challenge", &helloAuth::challenge), json::F("salt", &helloAuth::salt)};
}

// Without `authentication` OBS asks for no password, and Dial identifies without one.
struct hello {
  std::optional<helloAuth> authentication;
};
constexpr auto jsonFields(std::type_identity<hello>) {
  return std::tuple{json::F("authentication", &hello::authentication)};
}

// The answer to a Hello. With no events subscribed, little arrives between a request and its
// response.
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

// `requestId` is compared with the id that Request made up; `responseData` stays raw so that its
// text can go to the caller as it came.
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

// Opens the WebSocket connection to `url`, offering the JSON subprotocol, by `deadline`: the
// name lookup's, and the stream's own for every step on the socket (set by the caller, since it
// bounds OBS's first messages too). `tok` ends the whole opening.
asio::awaitable<core::Result<void>> open(const core::Token& tok, Conn::Stream& ws,
                                         const std::string& url,
                                         std::chrono::steady_clock::time_point deadline) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme_id() != boost::urls::scheme::ws || u->host_address().empty()) {
    co_return core::Fail("not a ws:// address");
  }
  // host_address gives an IPv6 address without its brackets, as a name lookup wants it; the
  // handshake below uses encoded_host_and_port, which keeps them for the Host header.
  const std::string host = u->host_address();
  // A URL without a port means the scheme's usual 80, not kDefaultPort, so callers have to put
  // OBS's port into the URL.
  const std::string port = u->has_port() ? std::string(u->port()) : "80";
  std::string target(u->encoded_target());
  if (target.empty()) target = "/";

  auto resolving = core::Resolve(tok, host, port, deadline);
  auto endpoints = co_await std::move(resolving);
  if (!endpoints) co_return core::Fail(endpoints.error());
  auto connect =
      beast::get_lowest_layer(ws).async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
  auto [cec, ep] = co_await std::move(connect);
  if (cec) co_return core::Fail(core::OpError(tok, cec));
  // Requests and answers are small and go one at a time: don't let them wait for ACKs.
  boost::system::error_code ignored;
  // A failure here costs only speed, so it does not end the opening.
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);

  // The stream's deadline bounds every step, and later the callers' tokens; Beast's own timers
  // and pings stay off.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // Has to be set before the handshake, because Beast runs it while building the upgrade request.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
  }));
  auto handshake = wire::Handshake(ws, std::string(u->encoded_host_and_port()), target);
  auto [hec] = co_await std::move(handshake);
  if (hec) co_return core::Fail(core::OpError(tok, hec));
  co_return core::Result<void>{};
}

}  // namespace

std::string DefaultConfigPath() { return platform::ObsWebsocketConfigPath(); }

std::string DefaultGlobalIniPath() { return platform::ObsGlobalIniPath(); }

namespace {

constexpr std::string_view kReading = "reading OBS websocket settings: ";
constexpr std::string_view kEnableHint =
    "In OBS: Tools \u2192 WebSocket Server Settings \u2192 Enable WebSocket server";
// OBS's settings files are a few kilobytes.
constexpr std::size_t kSettingsLimit = 1 << 20;

// Hands back the bare error code, so that FindConfig can tell a missing file from one that can't
// be read.
std::expected<std::string, std::error_code> readSettings(const std::string& path) {
  return platform::ReadFile(platform::ToPath(path), kSettingsLimit);
}

core::Error openError(const std::string& path, std::error_code ec) {
  return core::Wrap(kReading, core::Error(fmt::format("open {}: {}", path, ec.message()), ec));
}

// Text that can't be parsed is an error, while absent keys leave ObsConfig's defaults.
core::Result<ObsConfig> fromJson(std::string_view text) {
  obsSettings s;
  if (auto r = json::Unmarshal(text, s); !r) return core::Fail(core::Wrap(kReading, r.error()));
  ObsConfig cfg;
  if (s.server_port && *s.server_port != 0) cfg.port = *s.server_port;
  cfg.password = s.server_password.value_or("");
  // Compares the JSON text itself: 0, null or the quoted string "false" leaves the server enabled.
  cfg.enabled = !(s.server_enabled && s.server_enabled->text == "false");
  return cfg;
}

// `key` must be in lower case, as iniSection stores its keys. An absent key is not false, so the
// setting keeps its default; nor is any value other than "false" (in any case) or "0".
bool iniFalse(const std::map<std::string, std::string>& sec, const std::string& key) {
  const auto it = sec.find(key);
  return it != sec.end() && (core::AsciiLower(it->second) == "false" || it->second == "0");
}

std::optional<ObsConfig> fromIni(std::string_view text) {
  const auto sec = iniSection(text, "OBSWebSocket");
  // A section header with no keys under it looks the same as no section at all: both give nothing.
  if (sec.empty()) return std::nullopt;
  ObsConfig cfg;
  if (const auto it = sec.find("serverport"); it != sec.end()) {
    int port = 0;
    const auto& v = it->second;
    // The whole value must be a number from 1 to 65535. "4455x" stops at the x, so `end` falls
    // short, and "70000" is out of range; both leave the default port instead of failing.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    if (ec == std::errc() && end == v.data() + v.size() && port > 0 && port <= 65535) {
      cfg.port = port;
    }
  }
  if (const auto it = sec.find("serverpassword"); it != sec.end()) cfg.password = it->second;
  // Without authentication OBS sends no challenge and the password plays no part.
  if (iniFalse(sec, "authrequired")) cfg.password.clear();
  cfg.enabled = !iniFalse(sec, "serverenabled");
  return cfg;
}

}  // namespace

// Takes `text` apart line by line, with `inside` telling whether the last header seen was the
// wanted one. A section that appears twice is therefore merged into one map.
std::map<std::string, std::string> iniSection(std::string_view text, std::string_view section) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string want = core::AsciiLower(core::TrimSpace(section));
  std::map<std::string, std::string> out;
  bool inside = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a line feed; taking all that is left then ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::TrimSpace(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // In "[OBSWebSocket]" the bracket closes at index 13, so the name is the 12 characters from
      // index 1. A header with no "]" matches nothing, and the keys after it are skipped.
      inside = close != std::string_view::npos &&
               core::AsciiLower(core::TrimSpace(line.substr(1, close - 1))) == want;
      continue;
    }
    // Only the first "=" splits the line: "ServerPassword=a=b" gives the value "a=b".
    const auto eq = line.find('=');
    if (!inside || eq == std::string_view::npos) continue;
    const auto key = core::TrimSpace(line.substr(0, eq));
    if (!key.empty())
      out[core::AsciiLower(key)] = std::string(core::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

// A switched-off server is no error here, unlike in FindConfig: the caller has to look at
// `enabled`.
core::Result<ObsConfig> ReadConfig(const std::string& path) {
  auto text = readSettings(path);
  if (!text) return core::Fail(openError(path, text.error()));
  return fromJson(*text);
}

// A file that can't be opened is an error; a file without the section is a success that holds
// nothing.
core::Result<std::optional<ObsConfig>> ReadGlobalIni(const std::string& path) {
  auto text = readSettings(path);
  if (!text) return core::Fail(openError(path, text.error()));
  return fromIni(*text);
}

// The INI file is consulted only when the JSON file does not exist. A JSON file that can't be read
// or parsed ends the search with its error, so that settings from the other file don't quietly
// take its place.
core::Result<ObsConfig> FindConfig(const std::string& json_path, const std::string& ini_path) {
  const auto switched_off = [](const std::string& path) {
    return core::Fail(fmt::format(
        "OBS's WebSocket server is switched off. {}, then try again. (Switched off in {})",
        kEnableHint, path));
  };
  // OBS 30 and later: the websocket server's own settings file.
  std::error_code json_missing;
  if (auto text = readSettings(json_path)) {
    auto cfg = fromJson(*text);
    if (cfg && !cfg->enabled) return switched_off(json_path);
    return cfg;
  } else if (!platform::IsNotFound(text.error())) {
    return core::Fail(openError(json_path, text.error()));
  } else {
    // Kept for the final message, which names both files when neither holds settings.
    json_missing = text.error();
  }
  // OBS 28 and 29: a section of OBS's global settings.
  auto text = readSettings(ini_path);
  // A missing INI file is not reported yet; it joins the missing JSON file in the one error below.
  if (!text && !platform::IsNotFound(text.error())) {
    return core::Fail(openError(ini_path, text.error()));
  }
  const auto cfg = text ? fromIni(*text) : std::nullopt;
  if (!cfg) {
    // Neither file says anything: a reading error like any other, with what to do about it.
    const std::string ini_said = text ? fmt::format("no [OBSWebSocket] section in {}", ini_path)
                                      : fmt::format("no {}", ini_path);
    return core::Fail(core::Wrap(
        kReading,
        core::Error(fmt::format("open {}: {}, and {}. OBS's WebSocket server is not set up. {}, "
                                "then try again.",
                                json_path, json_missing.message(), ini_said, kEnableHint),
                    json_missing)));
  }
  if (!cfg->enabled) return switched_off(ini_path);
  return *cfg;
}

// Encodes the 32 raw bytes of the digest, not their hex form, which gives 44 characters.
std::string b64sha(std::string_view text) {
  const auto digest = platform::Sha256(text);
  return platform::Base64(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Hashes twice: first the password followed by the salt, then that result's Base64 text followed
// by the challenge. OBS computes the same, so the order of the parts and the Base64 step in
// between must stay as they are.
std::string authString(std::string_view password, std::string_view salt,
                       std::string_view challenge) {
  const std::string secret = b64sha(std::string(password) + std::string(salt));
  return b64sha(secret + std::string(challenge));
}

// Runs in a fixed order: open the socket, receive Hello (op 0), send Identify (op 1), receive
// Identified (op 2). The arguments are taken by value because the coroutine may run after the
// caller's temporaries are gone.
asio::awaitable<core::Result<Conn>> Dial(core::Token tok, std::string url, std::string password,
                                         std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Conn::Stream>(ex);
  // One deadline for the whole opening, up to OBS's answer to the identification: the stream's
  // own for every step on the socket, the name lookup's before it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Set before the opening starts, since the stream's operations are bounded by the expiry in
  // force when they begin.
  beast::get_lowest_layer(*ws).expires_at(deadline);
  // The stream lives on the heap, so moving `ws` into `conn` below leaves the socket being watched
  // where it is.
  const auto stop = core::CloseOnDone(tok, beast::get_lowest_layer(*ws).socket());

  auto opening = open(tok, *ws, url, deadline);
  const auto opened = co_await std::move(opening);
  if (!opened) {
    co_return core::Fail(core::Wrap(
        fmt::format("can't reach OBS at {} (is OBS running with its WebSocket server on?): ", url),
        opened.error()));
  }
  // Set before the first read, so that the Hello is bounded too.
  ws->read_message_max(kReadLimit);
  Conn conn(std::move(ws));

  auto greeting = conn.recv(tok);
  auto first = co_await std::move(greeting);
  if (!first || first->op != 0) {
    conn.drop();
    if (!first) co_return core::Fail(core::Wrap("OBS hello: ", first.error()));
    co_return core::Fail(fmt::format("OBS hello: unexpected op {}", first->op));
  }

  hello h;
  // A Hello whose data can't be read counts as one without a challenge. If OBS wants a password
  // after all, its answer to the identification shows it.
  if (!json::Unmarshal(first->d.text, h)) h = {};
  identify id;
  // A password given to Dial stays unused when OBS sends no challenge.
  if (h.authentication) {
    id.authentication = authString(password, h.authentication->salt, h.authentication->challenge);
  }
  auto data = json::Marshal(id);
  if (!data) {
    conn.drop();
    co_return core::Fail(data.error());
  }
  auto sending = conn.send(tok, 1, *data);
  const auto sent = co_await std::move(sending);
  if (!sent) {
    conn.drop();
    co_return core::Fail(sent.error());
  }

  auto answer = conn.recv(tok);
  auto identified = co_await std::move(answer);
  if (!identified || identified->op != 2) {
    conn.drop();
    // OBS turns down a wrong password by closing the connection, which reaches this point as a
    // failed read. The hint therefore goes in front of whatever error the read gave.
    constexpr std::string_view kRefused =
        "OBS refused the connection (wrong websocket password?): ";
    if (!identified) co_return core::Fail(core::Wrap(kRefused, identified.error()));
    co_return core::Fail(fmt::format("{}unexpected op {}", kRefused, identified->op));
  }
  conn.ws_->next_layer().expires_never();  // later requests have the caller's limits only
  co_return std::move(conn);
}

Conn::Conn(std::unique_ptr<Stream> ws) : ws_(std::move(ws)) {}

// A moved-from Conn has no stream left, and drop would dereference the null pointer.
Conn::~Conn() {
  if (ws_) drop();
}

// Needs a stream. An error already in `broken_` is kept, so later calls report the first cause and
// not merely that the connection is closed.
void Conn::drop() {
  beast::get_lowest_layer(*ws_).close();
  if (!broken_) broken_ = core::Error("connection to OBS is closed");
}

// `data` is put into the envelope as it stands, so it must already be valid JSON: Dial passes
// marshalled text and Request passes its writer's output. The references must stay valid until the
// awaitable has finished.
asio::awaitable<core::Result<void>> Conn::send(const core::Token& tok, int op,
                                               std::string_view data) {
  // An ended token stops here: a quick write may finish before its cancellation lands.
  if (tok.Done()) co_return core::Fail(tok.ErrOrCanceled());
  // The stream is null only after this Conn was moved from.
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
  // Nothing has been written yet, so this failure leaves `broken_` unset and the connection
  // usable.
  if (!text) co_return core::Fail(text.error());
  ws_->text(true);
  const auto stop = core::CloseOnDone(tok, beast::get_lowest_layer(*ws_).socket());
  auto write = wire::Write(*ws_, asio::buffer(*text));
  auto [ec, n] = co_await std::move(write);
  // Part of the message may already be on its way, so the stream can't be used for another one.
  if (ec) {
    broken_ = core::OpError(tok, ec);
    co_return core::Fail(*broken_);
  }
  co_return core::Result<void>{};
}

// Gives the next message whatever its op; judging the op is left to Dial and Request.
asio::awaitable<core::Result<msg>> Conn::recv(const core::Token& tok) {
  // An ended token stops here: a quick write may finish before its cancellation lands.
  if (tok.Done()) co_return core::Fail(tok.ErrOrCanceled());
  if (!ws_) co_return core::Fail("connection to OBS is closed");
  if (broken_) co_return core::Fail(*broken_);
  // A new buffer for each call loses nothing, because a read takes in exactly one whole message.
  beast::flat_buffer buf;
  const auto stop = core::CloseOnDone(tok, beast::get_lowest_layer(*ws_).socket());
  auto read = wire::Read(*ws_, buf);
  auto [ec, n] = co_await std::move(read);
  if (ec) {
    // Once the caller's token has ended, its error takes precedence over the close reason.
    if (ec == websocket::error::closed && !tok.Done()) {
      // OBS's reason is its own text: quoted, so that it can neither forge log lines nor reach
      // the console's controls.
      const auto& reason = ws_->reason();
      broken_ = core::Error(
          fmt::format("connection closed by OBS ({} {})", static_cast<int>(reason.code),
                      core::Quote(std::string_view(reason.reason.data(), reason.reason.size()))));
    } else {
      broken_ = core::OpError(tok, ec);
    }
    co_return core::Fail(*broken_);
  }
  msg m;
  // The message was read to its end, so bad JSON fails this call only and the next read starts at
  // a new message.
  if (auto r = json::Unmarshal(beast::buffers_to_string(buf.data()), m); !r) {
    co_return core::Fail(r.error());
  }
  co_return m;
}

// Marks the request with a random id and reads until the response with that id arrives. Apart from
// the connection failing, only `tok` ends the wait, since Dial took the stream's deadline off.
asio::awaitable<core::Result<std::string>> Conn::Request(core::Token tok, std::string type,
                                                         std::optional<std::string> data) {
  std::array<std::uint8_t, 8> random{};
  if (!platform::SecureRandom(random)) co_return core::Fail("no secure random source");
  std::string id;
  // Two hex digits for each byte, high half first: 0x3f becomes "3f", and eight bytes make an id
  // of 16 characters.
  for (const std::uint8_t b : random) {
    constexpr std::string_view kHex = "0123456789abcdef";
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  // The text is later inserted unescaped, so it is parsed first; if it is not JSON, nothing is
  // sent.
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
  // Op 6 is a request, and op 7 below is its response.
  auto sending = send(tok, 6, *d);
  const auto sent = co_await std::move(sending);
  if (!sent) co_return core::Fail(sent.error());

  for (;;) {
    auto receive = recv(tok);
    auto m = co_await std::move(receive);
    if (!m) co_return core::Fail(m.error());
    // Messages of other kinds are passed over, not kept for anyone.
    if (m->op != 7) continue;
    response resp;
    if (auto r = json::Unmarshal(m->d.text, resp); !r) co_return core::Fail(r.error());
    // A response to an earlier request can still be in the stream if that call gave up on a
    // message it couldn't parse.
    if (resp.requestId != id) continue;
    // OBS turning the request down does not touch `broken_`, so the connection can carry the next
    // one.
    if (!resp.status.result) {
      co_return core::Fail(
          fmt::format("OBS {} failed ({}): {}", type, resp.status.code, resp.status.comment));
    }
    co_return std::move(resp.responseData.text);
  }
}

// Not a coroutine itself: it returns the other overload's awaitable, which owns its copies of both
// arguments.
asio::awaitable<core::Result<void>> Conn::Close(std::chrono::steady_clock::duration limit) {
  return Close(core::Token(), limit);
}

// Succeeds only when the closing handshake completes. On a connection that has already failed or
// been closed it drops the socket and gives the stored error again.
asio::awaitable<core::Result<void>> Conn::Close(core::Token outer,
                                                std::chrono::steady_clock::duration limit) {
  if (!ws_) co_return core::Fail("connection to OBS is closed");
  // The caller's time is up: no handshake that could outlast it.
  if (!broken_ && outer.Done()) broken_ = outer.ErrOrCanceled();
  if (broken_) {
    drop();
    co_return core::Fail(*broken_);
  }
  // The stream's deadline bounds the handshake, a chatty OBS's reads between included: once it
  // passes the socket is closed, and so it is when the caller's token ends.
  beast::get_lowest_layer(*ws_).expires_after(limit);
  auto stop = core::CloseOnDone(outer, beast::get_lowest_layer(*ws_).socket());
  auto closing = wire::Close(*ws_, websocket::close_reason(websocket::close_code::normal));
  auto [ec] = co_await std::move(closing);
  // The handshake is over either way, so neither the token nor the deadline has anything left to
  // interrupt.
  stop.Release();
  beast::get_lowest_layer(*ws_).expires_never();
  const core::Error err = core::OpError(outer, ec);
  if (ec) {
    broken_ = err;
    drop();
    co_return core::Fail(err);
  }
  // `ws_` stays set after a good close, so this is what stops later calls; a second Close gives
  // this error too.
  broken_ = core::Error("connection to OBS is closed");
  co_return core::Result<void>{};
}

}  // namespace obsws
