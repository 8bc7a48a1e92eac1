#include "korvane/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/net.hpp"
#include "core/spawn.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "wire/wire.hpp"

namespace korvane {

using namespace boost::asio::experimental::awaitable_operators;

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

const core::Error ErrNoClip("no clip");

namespace {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

// Where a URL leads: what to resolve and connect to, and what to put in the request.
struct endpoint {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // the Host header
  std::string target;     // path and query
};

core::Result<endpoint> endpointOf(const urls::url_view& u) {
  endpoint e;
  if (u.host_type() == urls::host_type::ipv6) {
    e.host = u.host_ipv6_address().to_string();
  } else {
    e.host = u.host();
  }
  if (e.host.empty()) return core::Fail("no host in the address");
  e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  e.authority = u.encoded_host_and_port();
  e.target = u.encoded_target();
  if (e.target.empty()) e.target = "/";
  return e;
}

core::Result<urls::url> parseURL(const std::string& text) {
  auto u = urls::parse_uri(text);
  if (!u) return core::Fail(fmt::format("parse {}: {}", core::Quote(text), u.error().message()));
  return urls::url(*u);
}

// Resolves and connects `stream` by `deadline` (the stream's own, for the connect); ends as soon
// as `tok` ends.
asio::awaitable<core::Result<void>> dial(const core::Token& tok, beast::tcp_stream& stream,
                                         const endpoint& e,
                                         std::chrono::steady_clock::time_point deadline) {
  auto resolving = core::Resolve(tok, e.host, e.port, deadline);
  auto results = co_await std::move(resolving);
  if (!results) co_return core::Fail(results.error());
  stream.expires_at(deadline);
  auto connect = stream.async_connect(*results, asio::as_tuple(asio::use_awaitable));
  auto [ec, ep] = co_await std::move(connect);
  if (ec) co_return core::Fail(core::OpError(tok, ec));
  co_return core::Result<void>{};
}

struct historyPage {
  std::vector<Shot> data;
};
constexpr auto jsonFields(std::type_identity<historyPage>) {
  return std::tuple{json::F("data", &historyPage::data)};
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Tells when a body holds one whole JSON object, array or string, without parsing it.
class firstValue {
 public:
  // Feeds more bytes; true once the first value has ended.
  bool Feed(std::string_view s) {
    for (const char c : s) {
      if (done_) return true;
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (depth_ == 0) done_ = true;
        }
        continue;
      }
      switch (c) {
        case '"':
          in_string_ = true;
          break;
        case '{':
        case '[':
          ++depth_;
          break;
        case '}':
        case ']':
          if (--depth_ <= 0) done_ = true;
          break;
        default:
          break;
      }
    }
    return done_;
  }

 private:
  int depth_ = 0;
  bool in_string_ = false, escape_ = false, done_ = false;
};

}  // namespace

// ---- HTTP -----------------------------------------------------------------------------------

struct Response::Impl {
  Impl(const asio::any_io_executor& ex, core::Token t,
       std::chrono::steady_clock::time_point deadline)
      : tok(std::move(t)),
        deadline(deadline),
        stream(ex),
        stop(core::CloseOnDone(tok, stream.socket())) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the reader bounds what it takes
    // Beast sizes each socket read by the buffer's spare room (512 bytes at least); without
    // room for a chunk a 32 MiB clip costs 65,000 reads.
    buf.reserve(kChunk);
  }
  core::Token tok;
  // The request's time limit, body and redirects included: every step on the socket sets it as
  // the stream's deadline.
  std::chrono::steady_clock::time_point deadline;
  beast::tcp_stream stream;
  core::Token::Registration stop;
  std::string url;
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;

  core::Error fail(const boost::system::error_code& ec) const {
    return core::Wrap(fmt::format("Get {}: ", core::Quote(url)), core::OpError(tok, ec));
  }

  // Reads body bytes into `out` up to `limit`; stops early once `enough` says so.
  asio::awaitable<core::Result<void>> read(std::string& out, std::size_t limit,
                                           firstValue* enough) {
    if (auto n = parser.content_length()) out.reserve(std::min<std::uint64_t>(*n, limit));
    while (!parser.is_done() && out.size() < limit) {
      const std::size_t old = out.size();
      const std::size_t want = std::min(limit - old, kChunk);
      out.resize(old + want);
      parser.get().body().data = out.data() + old;
      parser.get().body().size = want;
      stream.expires_at(deadline);
      auto read = http::async_read_some(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(read);
      out.resize(old + want - parser.get().body().size);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return core::Fail(fail(ec));
      if (enough && enough->Feed(std::string_view(out).substr(old))) break;
    }
    co_return core::Result<void>{};
  }
};

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::Status() const { return impl_->parser.get().result_int(); }

std::string Response::StatusText() const {
  const auto& res = impl_->parser.get();
  std::string reason(res.reason());
  if (reason.empty()) return std::to_string(res.result_int());
  return fmt::format("{} {}", res.result_int(), reason);
}

std::string Response::Header(std::string_view name) const {
  const auto& res = impl_->parser.get();
  auto it = res.find(name);
  return it == res.end() ? std::string() : std::string(it->value());
}

asio::awaitable<core::Result<std::string>> Response::ReadBody(std::size_t limit) {
  std::string out;
  auto reading = impl_->read(out, limit, nullptr);
  const auto read = co_await std::move(reading);
  if (!read) co_return core::Fail(read.error());
  co_return out;
}

asio::awaitable<core::Result<Response>> Client::get(core::Token tok, std::string path) const {
  const std::string host = Host;
  const Transport t = HTTP;
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + t.Timeout;

  auto first = parseURL("http://" + host + path);
  if (!first) co_return core::Fail(first.error());
  urls::url url = std::move(*first);
  for (int redirects = 0;; ++redirects) {
    auto e = endpointOf(url);
    if (!e) co_return core::Fail(e.error());
    Response res;
    res.impl_ = std::make_unique<Response::Impl>(ex, tok, deadline);
    auto& impl = *res.impl_;
    impl.url = std::string(url.buffer());

    auto dialing = dial(tok, impl.stream, *e, deadline);
    const auto dialed = co_await std::move(dialing);
    if (!dialed) {
      co_return core::Fail(
          core::Wrap(fmt::format("Get {}: ", core::Quote(impl.url)), dialed.error()));
    }
    http::request<http::empty_body> req{http::verb::get, e->target, 11};
    req.set(http::field::host, e->authority);
    req.set(http::field::user_agent, "korvane-overlay");
    req.set(http::field::connection, "close");
    impl.stream.expires_at(deadline);
    auto write = wire::Write(impl.stream, req);
    auto [wec, wn] = co_await std::move(write);
    if (wec) co_return core::Fail(impl.fail(wec));
    impl.stream.expires_at(deadline);
    auto read = http::async_read_header(impl.stream, impl.buf, impl.parser,
                                        asio::as_tuple(asio::use_awaitable));
    auto [rec, rn] = co_await std::move(read);
    if (rec) co_return core::Fail(impl.fail(rec));

    const std::string location = res.Header("Location");
    if (!isRedirect(res.Status()) || location.empty()) co_return res;
    if (redirects == kMaxRedirects) {
      co_return core::Fail(
          fmt::format("Get {}: stopped after {} redirects", core::Quote(impl.url), kMaxRedirects));
    }
    auto ref = urls::parse_uri_reference(location);
    if (!ref) {
      co_return core::Fail(fmt::format("Get {}: bad redirect location {}", core::Quote(impl.url),
                                       core::Quote(location)));
    }
    urls::url next;
    if (auto r = urls::resolve(url, *ref, next); !r) {
      co_return core::Fail(fmt::format("Get {}: bad redirect location {}", core::Quote(impl.url),
                                       core::Quote(location)));
    }
    if (next.scheme_id() != urls::scheme::http) {
      co_return core::Fail(fmt::format("Get {}: unsupported protocol scheme {}",
                                       core::Quote(next.buffer()), core::Quote(next.scheme())));
    }
    next.remove_fragment();
    url = std::move(next);
  }
}

asio::awaitable<core::Result<std::optional<Shot>>> Client::LatestShot(core::Token tok) const {
  const std::size_t limit = HTTP.HistoryLimit;
  auto fetch = get(tok, "/api/shot/1?page=0&pageSize=1");
  auto res = co_await std::move(fetch);
  if (!res) co_return core::Fail(res.error());
  if (res->Status() != 200) co_return core::Fail("korvane history: " + res->StatusText());

  // Only the first JSON value counts: stop reading once it has ended.
  std::string body;
  firstValue first;
  auto reading = res->impl_->read(body, limit, &first);
  const auto read = co_await std::move(reading);
  if (!read) co_return core::Fail(core::Wrap("korvane history: ", read.error()));
  auto v = json::ParseFirst(body);
  if (!v) co_return core::Fail(core::Wrap("korvane history: ", v.error()));
  historyPage page;
  if (auto r = json::Decode(*v, page); !r) {
    co_return core::Fail(core::Wrap("korvane history: ", r.error()));
  }
  if (page.data.empty()) co_return std::optional<Shot>();
  co_return std::optional<Shot>(std::move(page.data.front()));
}

asio::awaitable<core::Result<ClipBytes>> Client::FetchClip(core::Token tok, std::string id) const {
  const std::size_t limit = HTTP.ClipLimit;
  if (id.empty()) co_return core::Fail(ErrNoClip);
  auto fetch = get(tok, "/static/video/" + core::EscapePathSegment(id) + "/marker_club_s.mp4");
  auto res = co_await std::move(fetch);
  if (!res) co_return core::Fail(res.error());
  if (res->Status() == 404) co_return core::Fail(ErrNoClip);
  // An error page that is not a video means no clip as well.
  if (!res->Header("Content-Type").starts_with("video/")) co_return core::Fail(ErrNoClip);
  if (res->Status() != 200) co_return core::Fail("korvane clip: " + res->StatusText());
  auto reading = res->ReadBody(limit);
  auto body = co_await std::move(reading);
  if (!body) co_return core::Fail(body.error());
  co_return std::make_shared<const std::string>(std::move(*body));
}

// ---- WebSocket ------------------------------------------------------------------------------

namespace {

// The push connection's socket, as the WebSocket layer sees it. The launch monitor's frames are
// JSON whose strings may hold invalid UTF-8, which the JSON reader replaces with U+FFFD; Beast
// would instead fail the whole connection on such a text frame. So every incoming text frame is
// relabelled as binary on its way in (frames are never compressed here); everything else
// passes through unchanged.
class pushSocket {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit pushSocket(const asio::any_io_executor& ex) : sock_(ex) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return sock_; }
  const beast::tcp_stream& next_layer() const noexcept { return sock_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            sock_.async_read_some(buffers, std::move(self));
            return;
          }
          std::size_t left = n;
          for (auto it = asio::buffer_sequence_begin(buffers);
               left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::mutable_buffer b = *it;
            const std::size_t take = std::min(left, b.size());
            scan(static_cast<unsigned char*>(b.data()), take);
            left -= take;
          }
          self.complete(ec, n);
        },
        token, sock_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return sock_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Walks `n` bytes just read: the handshake answer, then frame headers and payloads.
  void scan(unsigned char* p, std::size_t n) {
    static constexpr std::string_view kHeadEnd = "\r\n\r\n";
    while (n > 0) {
      switch (state_) {
        case state::http:
          // The handshake answer ends with an empty line; frames follow it.
          match_ = *p == kHeadEnd[match_] ? match_ + 1 : (*p == '\r' ? 1 : 0);
          if (match_ == kHeadEnd.size()) state_ = state::head;
          ++p, --n;
          break;
        case state::head: {
          if (have_ == 0 && (*p & 0x0f) == 0x1) *p = static_cast<unsigned char>((*p & 0xf0) | 0x2);
          head_[have_++] = *p;
          ++p, --n;
          if (have_ < 2) break;
          const unsigned len7 = head_[1] & 0x7f;
          const std::size_t need = 2 +
                                   (len7 == 126   ? 2
                                    : len7 == 127 ? 8
                                                  : 0) +
                                   ((head_[1] & 0x80) ? 4 : 0);
          if (have_ < need) break;
          std::uint64_t len = len7;
          if (len7 >= 126) {
            len = 0;
            for (std::size_t i = 2; i < (len7 == 126 ? 4u : 10u); ++i) len = len << 8 | head_[i];
          }
          have_ = 0;
          remain_ = len;
          if (remain_ > 0) state_ = state::payload;
          break;
        }
        case state::payload: {
          const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, n));
          p += skip, n -= skip;
          remain_ -= skip;
          if (remain_ == 0) state_ = state::head;
          break;
        }
      }
    }
  }

  enum class state { http, head, payload };
  beast::tcp_stream sock_;
  state state_ = state::http;
  std::size_t match_ = 0;
  unsigned char head_[14] = {};
  std::size_t have_ = 0;
  std::uint64_t remain_ = 0;
};

// What is left of a connection once the Close frames are exchanged: our side of TCP ends at
// once, then whatever the launch monitor still sends is read and dropped until it ends its side
// too, for at most a second, and the socket is closed. (Beast's own teardown waits for the peer
// without a limit: a launch monitor that keeps TCP open after its Close would hold the link
// "connected" until a ping failed. Closing without the wait could reset the connection before
// the peer has read our Close.)
asio::awaitable<void> drainAndClose(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(1));
  std::array<char, 4096> scratch;
  for (;;) {
    auto read = stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read);
    if (ec) break;
  }
  stream.close();
}

template <class Handler>
void async_teardown(beast::role_type, pushSocket& s, Handler&& handler) {
  asio::co_spawn(s.get_executor(), drainAndClose(s.next_layer()),
                 [h = std::forward<Handler>(handler)](std::exception_ptr e) mutable {
                   core::ReportFailure("closing the link to the Korvane")(std::move(e));
                   std::move(h)(boost::system::error_code{});
                 });
}

// One push connection, shared by the read loop and the ping task.
struct wsConn {
  explicit wsConn(const asio::any_io_executor& ex) : ws(ex), pong(ex) {}

  beast::tcp_stream& stream() { return beast::get_lowest_layer(ws); }
  void closeNow() {
    boost::system::error_code ignored;
    stream().socket().close(ignored);
  }

  websocket::stream<pushSocket> ws;
  asio::steady_timer pong;  // woken when the awaited pong arrives
  std::string want_pong;
  bool pong_seen = false;
  std::uint64_t ping_seq = 0;
  std::optional<core::Error> ping_err;  // why the ping task closed the connection
};

// Sends the next numbered ping and waits for its own pong.
asio::awaitable<boost::system::error_code> pingAndPong(wsConn& c) {
  c.want_pong = std::to_string(++c.ping_seq);
  c.pong_seen = false;
  auto ping = c.ws.async_ping(websocket::ping_data(c.want_pong.c_str()),
                              asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(ping);
  if (ec) co_return ec;
  while (!c.pong_seen) {
    c.pong.expires_at(asio::steady_timer::time_point::max());
    auto wait = c.pong.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
  }
  co_return boost::system::error_code{};
}

// One ping, answered by its pong within `limit`, the ping's own write included. This is the one
// deadline of the link that Beast's timeout option cannot say: its keep-alive pings go out only
// after half an idle timeout of silence, with an empty payload, and give up only after a whole
// idle timeout without any data at all; the launch monitor is pinged on a fixed cadence, whatever
// else arrives, and each ping needs its own pong in time. So a timer races the exchange.
asio::awaitable<core::Result<void>> pingOnce(const core::Token& tok, wsConn& c, Duration limit) {
  asio::steady_timer deadline(c.pong.get_executor(), limit);
  auto exchange = pingAndPong(c) || deadline.async_wait(asio::use_awaitable);
  auto done = co_await std::move(exchange);
  if (done.index() == 1) co_return core::Fail(core::Wrap("ping: ", core::ErrDeadline));
  if (auto ec = std::get<0>(done))
    co_return core::Fail(core::Wrap("ping: ", core::OpError(tok, ec)));
  co_return core::Result<void>{};
}

asio::awaitable<void> pingTask(core::Token tok, std::shared_ptr<wsConn> c, Transport t) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer ticker(ex);
  auto next = std::chrono::steady_clock::now() + t.PingInterval;
  for (;;) {
    ticker.expires_at(next);
    auto wait = core::Cancellable(tok, ticker.async_wait(asio::deferred));
    co_await std::move(wait);
    if (tok.Done()) co_return;
    // Like a ticker: a tick missed during a slow ping is dropped, not made up.
    next += t.PingInterval;
    if (next <= std::chrono::steady_clock::now())
      next = std::chrono::steady_clock::now() + t.PingInterval;
    auto ping = pingOnce(tok, *c, t.PongTimeout) || tok.Wait();
    auto r = co_await std::move(ping);
    if (r.index() == 1 || tok.Done()) co_return;
    if (auto& pinged = std::get<0>(r); !pinged) {
      c->ping_err = pinged.error();
      c->closeNow();
      co_return;
    }
  }
}

core::Error readError(const core::Token& tok, const wsConn& c,
                      const boost::system::error_code& ec) {
  if (tok.Done()) return core::Wrap("read: ", tok.ErrOrCanceled());
  if (c.ping_err) return core::Wrap("read: connection closed after a failed ", *c.ping_err);
  if (ec == websocket::error::closed) {
    // The peer's reason is its own text: quoted, so that it can neither forge log lines nor
    // reach the console's controls.
    const auto& why = c.ws.reason();
    return core::Error(
        fmt::format("read: closed by the peer (status {}{}{})", static_cast<int>(why.code),
                    why.reason.empty() ? "" : ": ",
                    why.reason.empty() ? "" : core::Quote({why.reason.data(), why.reason.size()})));
  }
  return core::Wrap("read: ", core::OpError(tok, ec));
}

}  // namespace

namespace {

// Opens the push connection: resolve, connect and the WebSocket handshake, all by one deadline,
// the stream's own (Beast's handshake timeout could bound the handshake alone).
asio::awaitable<core::Result<void>> openLink(const core::Token& tok, wsConn& c,
                                             const std::string& host, const Transport& t) {
  const auto deadline = std::chrono::steady_clock::now() + t.DialTimeout;
  auto url = parseURL("ws://" + host + "/ws/subscribe");
  if (!url) co_return core::Fail(url.error());
  auto e = endpointOf(*url);
  if (!e) co_return core::Fail(e.error());
  const std::string where = fmt::format("dial {}: ", core::Quote(std::string(url->buffer())));
  auto dialing = dial(tok, c.stream(), *e, deadline);
  const auto dialed = co_await std::move(dialing);
  if (!dialed) co_return core::Fail(core::Wrap(where, dialed.error()));

  // We ping ourselves (pingTask); Beast's own timer only bounds a closing handshake it starts
  // itself (after a message that is too big).
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = t.DialTimeout;
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  c.ws.set_option(opt);
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  c.ws.set_option(pmd);
  c.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::user_agent, "korvane-overlay"); }));
  c.stream().expires_at(deadline);
  auto handshake =
      c.ws.async_handshake(e->authority, e->target, asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(handshake);
  if (ec) co_return core::Fail(core::Wrap(where, core::OpError(tok, ec)));
  // A quick handshake may finish in the same turn as the token's end.
  if (tok.Done()) co_return core::Fail(core::Wrap(where, tok.ErrOrCanceled()));
  c.stream().expires_never();  // the link's reads wait as long as the pings say it lives
  co_return core::Result<void>{};
}

}  // namespace

asio::awaitable<core::Error> Client::Subscribe(core::Token tok, std::function<void()> on_connect,
                                               std::function<void(Event)> handler) const {
  const std::string host = Host;
  const Transport t = HTTP;
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<wsConn>(ex);
  const auto stop = core::CloseOnDone(tok, c->stream().socket());

  auto opening = openLink(tok, *c, host, t);
  const auto opened = co_await std::move(opening);
  if (!opened) co_return opened.error();

  c->ws.read_message_max(t.ReadLimit);
  c->ws.control_callback(
      [weak = std::weak_ptr<wsConn>(c)](websocket::frame_type kind, beast::string_view payload) {
        auto c = weak.lock();
        if (!c || kind != websocket::frame_type::pong || payload != c->want_pong) return;
        c->pong_seen = true;
        c->pong.cancel();
      });
  if (on_connect) on_connect();

  const core::Token ping_tok = tok.Child();
  core::Spawn(ex, pingTask(ping_tok, c, t), "pinging the Korvane");

  std::optional<core::Error> err;
  beast::flat_buffer buf;
  while (!err) {
    auto read = c->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read);
    if (ec) {
      err = readError(tok, *c, ec);
      continue;
    }
    auto ev = Parse(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
    buf.consume(buf.size());
    if (ev) handler(std::move(*ev));
    // What the event set going (the pages' sends of a new shot) runs before the next frame is
    // read: a frame that follows at once, like a shot's club data, waits behind it.
    auto yield = asio::post(ex, asio::deferred);
    co_await std::move(yield);
  }
  ping_tok.Cancel();
  c->closeNow();
  co_return *err;
}

}  // namespace korvane
