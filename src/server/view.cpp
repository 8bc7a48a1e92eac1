#include "server/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "core/text.hpp"
#include "platform/platform.hpp"
#include "server/server.hpp"

namespace server {

namespace websocket = beast::websocket;

namespace {

// What the View shows of the state beside the metrics.
struct stateFacts {
  std::string ClipURL;
  std::string ShotTime;  // "HH:MM:SS" in local time, or empty
  std::string_view Source;
  bool Misread = false;
};

stateFacts factsOf(const overlay::State& state) {
  stateFacts f;
  if (!state.ClipID.empty()) f.ClipURL = "/clip/" + core::EscapePathSegment(state.ClipID) + ".mp4";
  if (const korvane::Shot* shot = state.Shot.get()) {
    f.Source = state.Live ? "live" : "history";
    f.Misread = !shot->IsSuccess;
    if (state.LastShotAt) {
      const auto t = platform::LocalTime(*state.LastShotAt);
      f.ShotTime = fmt::format("{:02d}:{:02d}:{:02d}", t.hour, t.minute, t.second);
    }
  }
  return f;
}

// The settings of one metric, or the defaults of one that has none.
config::MetricCfg metricSettings(const config::Config& settings, const std::string& key) {
  if (auto it = settings.Metrics.find(key); it != settings.Metrics.end()) return it->second;
  return {};
}

}  // namespace

View view(const overlay::State& state, const config::Config& settings) {
  View v;
  v.Live = state.Live;
  v.Connected = state.Connected;
  v.ClipSeq = state.ClipSeq;
  v.ClipStatus = state.ClipStatus;
  v.Korvane = settings.Korvane;
  v.MisreadTag = settings.MisreadTag;
  v.Video = VideoCfg{settings.Replays, settings.After, settings.Speed};
  auto facts = factsOf(state);
  v.ClipURL = std::move(facts.ClipURL);
  v.ShotTime = std::move(facts.ShotTime);
  v.Source = facts.Source;
  v.Misread = facts.Misread;
  v.Order.reserve(metrics::Defs.size());
  for (const auto& def : metrics::Defs) {
    const std::string key(def.Key);
    const config::MetricCfg mc = metricSettings(settings, key);
    v.Order.push_back(key);
    MetricView mv;
    static_cast<metrics::Display&>(mv) =
        metrics::Format(def, state.Shot.get(), mc.Label, mc.Decimals);
    mv.On = mc.On;
    mv.Style = settings.EffectiveStyle(key);
    v.Metrics.emplace(key, std::move(mv));
  }
  return v;
}

core::Result<ViewEncoder> ViewEncoder::For(const config::Config& settings) {
  // Each piece is the Writer's own text for its part, so the joined text is the Writer's too.
  std::optional<core::Error> failed;
  auto text = [&failed](const auto& value) {
    auto t = json::Marshal(value);
    if (!t) {
      if (!failed) failed = t.error();
      return std::string();
    }
    return std::move(*t);
  };
  auto member = [&text](std::string_view key, const auto& value) {
    std::string out;
    json::AppendQuoted(out, key);
    out += ':';
    out += text(value);
    return out;
  };

  ViewEncoder e;
  e.afterClipStatus_ = "," + member("korvane", settings.Korvane) + ",\"shotTime\":";
  e.afterMisread_ = "," + member("misreadTag", settings.MisreadTag) + ",\"metrics\":{";
  std::vector<const metrics::Def*> by_key;
  for (const auto& def : metrics::Defs) by_key.push_back(&def);
  // The View's metrics are an object ordered by key, byte by byte.
  std::sort(by_key.begin(), by_key.end(),
            [](const metrics::Def* a, const metrics::Def* b) { return a->Key < b->Key; });
  std::vector<std::string> order;
  for (const auto& def : metrics::Defs) order.emplace_back(def.Key);
  for (const metrics::Def* def : by_key) {
    const std::string key(def->Key);
    const config::MetricCfg mc = metricSettings(settings, key);
    metricText m{.def = def, .decimals = mc.Decimals, .open = {}, .unit = {}, .close = {}};
    if (!e.metrics_.empty()) m.open = ",";
    json::AppendQuoted(m.open, key);
    m.open += ":{" + member("key", key) + "," +
              member("label", mc.Label.empty() ? std::string(def->Label) : mc.Label) +
              ",\"value\":";
    m.unit = "," + member("unit", std::string(def->Unit)) + ",\"side\":";
    m.close = "," + member("on", mc.On) + "," + member("style", settings.EffectiveStyle(key)) + "}";
    e.metrics_.push_back(std::move(m));
  }
  e.tail_ = "}," + member("order", order) + "," +
            member("video", VideoCfg{settings.Replays, settings.After, settings.Speed}) + "}";
  if (failed) return core::Fail(*failed);
  // Room for the settings' part and the state's: a fixed-size reserve keeps every View one
  // allocation.
  e.sizeHint_ = e.afterClipStatus_.size() + e.afterMisread_.size() + e.tail_.size() + 256;
  for (const auto& m : e.metrics_) {
    e.sizeHint_ += m.open.size() + m.unit.size() + m.close.size() + 48;
  }
  return e;
}

std::string ViewEncoder::Encode(const overlay::State& state) const {
  std::string out;
  out.reserve(sizeHint_ + state.ClipID.size() * 3 + state.ClipStatus.size());
  auto boolean = [&out](bool b) { out += b ? "true" : "false"; };
  const auto facts = factsOf(state);
  out += "{\"live\":";
  boolean(state.Live);
  out += ",\"connected\":";
  boolean(state.Connected);
  out += ",\"clipURL\":";
  json::AppendQuoted(out, facts.ClipURL);
  out += ",\"clipSeq\":";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, state.ClipSeq).ptr);
  out += ",\"clipStatus\":";
  json::AppendQuoted(out, state.ClipStatus);
  out += afterClipStatus_;
  json::AppendQuoted(out, facts.ShotTime);
  out += ",\"source\":";
  json::AppendQuoted(out, facts.Source);
  out += ",\"misread\":";
  boolean(facts.Misread);
  out += afterMisread_;
  for (const auto& m : metrics_) {
    const auto r = metrics::Read(*m.def, state.Shot.get(), m.decimals);
    out += m.open;
    json::AppendQuoted(out, r.Value);
    out += m.unit;
    json::AppendQuoted(out, r.Side);
    out += ",\"missing\":";
    boolean(r.Missing);
    out += m.close;
  }
  out += tail_;
  return out;
}

std::shared_ptr<const std::string> Server::EncodedView(const overlay::State& state) {
  auto settings = Settings();
  std::shared_ptr<const ViewEncoder> encoder;
  {
    std::lock_guard lock(viewMu_);
    for (const auto& v : views_) {
      if (v.text && v.version == state.Version && v.settings == settings) return v.text;
    }
    if (encoderFor_ == settings) encoder = encoder_;
  }
  if (!encoder) {
    auto made = ViewEncoder::For(*settings);
    if (!made) return nullptr;
    encoder = std::make_shared<const ViewEncoder>(std::move(*made));
  }
  auto shared = std::make_shared<const std::string>(encoder->Encode(state));
  std::lock_guard lock(viewMu_);
  encoderFor_ = settings;
  encoder_ = std::move(encoder);
  views_[nextView_++ % views_.size()] = {state.Version, std::move(settings), shared};
  return shared;
}

namespace {

using WsStream = websocket::stream<beast::tcp_stream>;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when one of the comma-separated lists in the `name` headers holds `token`, in any case.
bool headerHasToken(const Request& req, http::field name, std::string_view token) {
  const auto [first, last] = req.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    for (;;) {
      const auto comma = rest.find(',');
      if (beast::iequals(trimSpace(rest.substr(0, comma)), token)) return true;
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
  return Finish(std::move(res), req);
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

void wakeTimer(const asio::any_io_executor& ex, std::weak_ptr<asio::steady_timer> timer) {
  asio::dispatch(ex, [timer = std::move(timer)] {
    if (auto t = timer.lock()) t->cancel();
  });
}

void closePage(WsStream& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).close();
}

// Reads for the page: control frames are handled inside the read (pings answered, pongs seen
// by the control callback, a closing handshake completed); a data message is refused with 1008.
// Ends `stream_tok` when it stops for any reason.
asio::awaitable<void> readPage(std::shared_ptr<WsStream> ws, core::Token stream_tok) {
  try {
    char scratch[1];
    auto [ec, n] =
        co_await ws->async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      const websocket::close_reason reason(websocket::close_code::policy_error,
                                           "unexpected data message");
      co_await ws->async_close(reason, asio::as_tuple(asio::use_awaitable));
    }
  } catch (const std::exception&) {
  }
  stream_tok.Cancel();
}

namespace {

// What a page's loop waits for, shared with the callbacks that wake it. One of these, with its
// two timers, serves the stream's whole life: waiting costs no new timer, coroutine or token
// registration, and a publish to the page is one posted cancel.
struct pageLoop {
  explicit pageLoop(const asio::any_io_executor& ex, std::weak_ptr<WsStream> ws)
      : wake(ex), deadline(ex), ws(std::move(ws)) {}

  // Cancelled by whatever the loop may be waiting for: a new state, the pong, the token's end.
  asio::steady_timer wake;
  // Watches the send in flight: armed by the first send and left running, it re-arms itself
  // for the deadline of whatever send is in flight when it fires, and cancels a send that is
  // past its deadline. A send costs no timer operation.
  asio::steady_timer deadline;
  std::weak_ptr<WsStream> ws;
  bool sending = false;
  bool watching = false;                          // the deadline timer is armed
  std::chrono::steady_clock::time_point send_by;  // of the send in flight
  std::string pong_wanted;                        // the payload of the ping that waits for its pong
  bool pong_seen = false;

  void cancelSend() {
    if (!sending) return;
    if (auto s = ws.lock()) beast::get_lowest_layer(*s).cancel();
  }

  // Notes the deadline of the send that is about to start.
  void startSend(std::chrono::steady_clock::time_point by, const std::shared_ptr<pageLoop>& self) {
    sending = true;
    send_by = by;
    if (!watching) watch(self);
  }
  void endSend() { sending = false; }

 private:
  void watch(const std::shared_ptr<pageLoop>& self) {
    watching = true;
    deadline.expires_at(send_by);
    deadline.async_wait([w = std::weak_ptr<pageLoop>(self)](const beast::error_code& ec) {
      auto s = w.lock();
      if (!s) return;
      s->watching = false;
      if (ec || !s->sending) return;
      if (std::chrono::steady_clock::now() >= s->send_by) {
        s->cancelSend();
      } else {
        s->watch(s);  // a later send with a later deadline
      }
    });
  }
};

// One open page: a View for every state the hub publishes, a ping every period.
asio::awaitable<void> runStream(std::shared_ptr<Server> srv, std::shared_ptr<WsStream> ws,
                                Request req, core::Token parent) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  const auto timings = srv->Stream;

  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::seconds(5);  // the closing handshake too
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;  // the loop below pings on its own schedule
  ws->set_option(opt);
  ws->read_message_max(0);  // the reader takes one byte of any data message, then refuses it
  ws->auto_fragment(false);
  ws->text(true);
  beast::error_code no_delay_ignored;  // a View goes out whole, at once
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), no_delay_ignored);
  auto loop = std::make_shared<pageLoop>(ex, ws);
  // Runs inside the reader, on this stream's executor.
  ws->control_callback(
      [w = std::weak_ptr<pageLoop>(loop)](websocket::frame_type kind, beast::string_view payload) {
        auto s = w.lock();
        if (!s || kind != websocket::frame_type::pong || s->pong_wanted.empty()) return;
        if (payload == s->pong_wanted) {
          s->pong_seen = true;
          s->wake.cancel();
        }
      });

  auto accept = core::Cancellable(parent, ws->async_accept(req, asio::deferred));
  auto [aec] = co_await std::move(accept);
  if (aec) {
    closePage(*ws);
    co_return;
  }

  const core::Token tok = parent.Child();
  // The stream's end wakes the loop and cuts a send short.
  const auto on_end = tok.OnDone([ex, w = std::weak_ptr<pageLoop>(loop)] {
    asio::post(ex, [w] {
      if (auto s = w.lock()) {
        s->wake.cancel();
        s->cancelSend();
      }
    });
  });
  asio::co_spawn(ex, readPage(ws, tok), asio::detached);

  auto sub = srv->Hub->Subscribe();
  auto& box = sub.mailbox();
  // The wake-up shares the loop's life: the weak pointer to it holds the loop, not a copy.
  sub.OnPut([ex, w = std::weak_ptr<asio::steady_timer>(std::shared_ptr<asio::steady_timer>(
                     loop, &loop->wake))] { wakeTimer(ex, w); });
  auto next_tick = Clock::now() + timings.ping;
  std::uint64_t seq = 0;

  for (;;) {
    // A state already waiting goes first; every wait below starts only after this check, and
    // a state put later wakes it.
    if (auto state = box.TryTake()) {
      const auto text = srv->EncodedView(*state);
      if (!text) break;
      loop->startSend(Clock::now() + timings.send, loop);
      auto send = ws->async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(send);
      loop->endSend();
      if (ec || tok.Done()) break;
      continue;
    }
    if (tok.Done()) break;
    const auto now = Clock::now();
    if (now < next_tick) {
      loop->wake.expires_at(next_tick);
      auto wait = loop->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
      continue;
    }
    // Like a ticker that drops the ticks nobody took.
    next_tick += timings.ping;
    if (next_tick < now) next_tick = now;

    // A ping, and its pong within the deadline; Views wait meanwhile.
    const std::string payload = std::to_string(++seq);
    const auto pong_by = Clock::now() + timings.pong;
    loop->pong_wanted = payload;
    loop->pong_seen = false;
    websocket::ping_data data;
    data.assign(payload.data(), payload.size());
    loop->startSend(pong_by, loop);
    auto ping = ws->async_ping(data, asio::as_tuple(asio::use_awaitable));
    auto [pec] = co_await std::move(ping);
    loop->endSend();
    if (pec) break;
    while (!loop->pong_seen && !tok.Done() && Clock::now() < pong_by) {
      loop->wake.expires_at(pong_by);
      auto wait = loop->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
    }
    loop->pong_wanted.clear();
    if (!loop->pong_seen || tok.Done()) break;
  }

  loop->wake.cancel();
  sub.Unsubscribe();
  closePage(*ws);
  tok.Cancel();
}

}  // namespace

namespace {

asio::awaitable<void> runPage(PageStream stream, std::shared_ptr<WsStream> ws, Request req,
                              core::Token tok, std::shared_ptr<const void> slot) {
  try {
    auto run = stream(ws, std::move(req), std::move(tok));
    co_await std::move(run);
  } catch (const std::exception&) {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
}

}  // namespace

std::optional<Reply> takeOverPage(Exchange& ex, PageStream stream) {
  if (auto refused = handshakeRefusal(ex.req)) return refused;
  if (auto refused = originRefusal(ex.req)) return refused;
  auto ws = std::make_shared<WsStream>(std::move(*ex.stream));
  ex.taken = true;
  asio::co_spawn(ws->get_executor(),
                 runPage(std::move(stream), ws, std::move(ex.req), ex.token, std::move(ex.slot)),
                 asio::detached);
  return std::nullopt;
}

asio::awaitable<std::optional<Reply>> Server::feed(Exchange& ex) {
  co_return takeOverPage(
      ex, [srv = shared_from_this()](std::shared_ptr<WsStream> ws, Request req, core::Token tok) {
        return runStream(srv, std::move(ws), std::move(req), std::move(tok));
      });
}

}  // namespace server
