#include "sim/sim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cmath>
#include <numbers>

#include "core/embed.hpp"
#include "json/json.hpp"
#include "wire/wire.hpp"

// The clip is built into the simulator (cmake/embed.cmake).
extern const std::span<const core::EmbeddedFile> kSimFiles;

namespace sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using korvane::Shot;

std::string_view Clip() { return kSimFiles.front().data; }

namespace {

constexpr std::size_t kMaxHistory = 200;
// Bounds the header and the body of an HTTP request, and also a message from a subscriber.
constexpr std::size_t kRequestLimit = 64 * 1024;

// Typical figures of a good amateur's full swing with each club; shots scatter around them.
struct clubRef {
  const char* name;
  // Ball speed is not listed, as it follows from club_speed times smash: 113 * 1.48 is about 167
  // mph for the driver.
  double club_speed, smash, launch, spin, carry, height_ft, descent, aoa;
};
// The first entry has to stay the club with the longest carry: makeShot divides by its carry to
// get a reach of at most 1.
constexpr clubRef kClubs[] = {
    {"Driver", 113, 1.48, 10.9, 2686, 275, 96, 38, 1.0},
    {"3 Wood", 107, 1.48, 9.2, 3655, 243, 90, 43, -2.9},
    {"5 Wood", 103, 1.47, 9.4, 4350, 230, 93, 47, -3.3},
    {"Hybrid", 100, 1.46, 10.2, 4437, 225, 87, 47, -3.5},
    {"4 Iron", 96, 1.43, 11.0, 4836, 203, 84, 48, -3.4},
    {"5 Iron", 94, 1.41, 12.1, 5361, 194, 93, 49, -3.7},
    {"6 Iron", 92, 1.38, 14.1, 6231, 183, 90, 50, -4.1},
    {"7 Iron", 90, 1.33, 16.3, 7097, 172, 96, 50, -4.3},
    {"8 Iron", 87, 1.32, 18.1, 7998, 160, 93, 50, -4.5},
    {"9 Iron", 85, 1.28, 20.4, 8647, 148, 90, 51, -4.7},
    {"PW", 83, 1.23, 24.2, 9304, 136, 87, 52, -5.0},
    {"GW", 79, 1.20, 27.0, 9700, 118, 82, 52, -5.0},
    {"SW", 75, 1.17, 30.0, 10100, 100, 75, 53, -5.0},
};

// Keeps one decimal, as in 10.94 to 10.9.
double round1(double v) { return std::round(v * 10) / 10; }
double round2(double v) { return std::round(v * 100) / 100; }

// The current UTC time with milliseconds, such as 2024-05-01T09:03:07.042Z. Flooring to
// milliseconds is what makes the subsecond count fit the three digits.
std::string rfc3339Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<milliseconds>(now - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// Wraps a message as {"event": ..., "message": ...}. The message is inserted as it stands, so it
// must already be valid JSON; if the writer reports an error the result is an empty string.
std::string frame(std::string_view event, std::string_view message_json) {
  json::Writer w;
  w.BeginObject();
  w.Key("event");
  w.String(event);
  w.Key("message");
  w.RawText(message_json);
  w.EndObject();
  return std::move(w).Finish().value_or(std::string());
}

// The club measurements of a shot, as the club-data frame carries them.
struct clubUpdate {
  bool clubIsSuccess = false;
  double clubSpeed = 0, clubAoA = 0, clubPath = 0, clubImpact = 0, smashFactor = 0;
  std::string clubName;
};
// The quoted names are the keys clients see on the wire, so they must not follow a rename of the
// members.
constexpr auto jsonFields(std::type_identity<clubUpdate>) {
  return std::tuple{json::F("clubIsSuccess", &clubUpdate::clubIsSuccess),
                    json::F("clubSpeed", &clubUpdate::clubSpeed),
                    json::F("clubAoA", &clubUpdate::clubAoA),
                    json::F("clubPath", &clubUpdate::clubPath),
                    json::F("clubImpact", &clubUpdate::clubImpact),
                    json::F("smashFactor", &clubUpdate::smashFactor),
                    json::F("clubName", &clubUpdate::clubName)};
}

// Filled by position, so the order must match the members of clubUpdate. Five neighbours are
// doubles, and swapping two of them would still compile.
clubUpdate clubData(const Shot& s) {
  return {s.ClubIsSuccess, s.ClubSpeed, s.ClubAoA, s.ClubPath, s.ClubImpact, s.Smash, s.ClubName};
}

struct historyPage {
  std::vector<Shot> data;
};
constexpr auto jsonFields(std::type_identity<historyPage>) {
  return std::tuple{json::F("data", &historyPage::data)};
}

// Falls back to def when the parameter is absent or not wholly an unsigned number: "2x", "-1" and
// an empty value all give def.
std::size_t paramOr(const urls::url_view& u, std::string_view key, std::size_t def) {
  auto it = u.params().find(key);
  if (it == u.params().end()) return def;
  const std::string v = (*it).value;
  std::size_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size() ? out : def;
}

// A shot given in a request body, in the launch monitor's own JSON: one object.
core::Result<Shot> givenShot(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return core::Fail(v.error());
  if (v->kind != json::Kind::Object) return core::Fail("a shot is a JSON object");
  Shot s;
  if (auto r = json::Decode(*v, s); !r) return core::Fail(r.error());
  return s;
}

// Runs `fn` after `d` unless `stop` ends first.
asio::awaitable<void> delayed(core::Token stop, Duration d, std::function<void()> fn) {
  // (Not awaited inside the condition: GCC 12 miscompiles that.)
  auto sleeping = core::Sleep(stop, d);
  const bool slept = co_await std::move(sleeping);
  if (slept) fn();
}

// Rethrows what a task threw: a fault in the simulator must not go unnoticed.
struct rethrow {
  // The completion handler lives as long as its coroutine, so this pointer keeps the simulator
  // alive while any such task still uses it.
  std::shared_ptr<Simulator> keep;
  void operator()(std::exception_ptr e) const {
    if (e) std::rethrow_exception(e);
  }
};

}  // namespace

struct Simulator::conn {
  explicit conn(tcp::socket s)
      : ws(std::move(s)), wake(ws.get_executor()), resume(ws.get_executor()) {}

  // Reached from the reader, the writer and DropAll, so it has to bear repeated calls. The flag is
  // set first, so that a loop woken by the cancelled timers or the closed socket sees it and ends.
  void close() {
    closed = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    wake.cancel();
    resume.cancel();
  }

  wire::WsSocket ws;
  std::deque<std::pair<std::string, bool>> out;  // frames to send, binary flag
  asio::steady_timer wake;                       // cancelled when `out` gets a frame
  asio::steady_timer resume;                     // cancelled when pings are answered again
  bool closed = false;
};

Simulator::Simulator(asio::io_context& io, Options opt)
    : io_(io),
      opt_(opt),
      subscribed_(stop_.Child()),
      clip_mode_(opt.Clip),
      video_ready_(opt.VideoReady) {
  // A nonzero Seed makes the random draws repeatable, including generated shot IDs; 0 takes a
  // fresh seed.
  rng_.seed(opt.Seed ? opt.Seed : std::random_device{}());
}

// Opens, binds and listens before returning, each step only if the one before succeeded. The
// caller thus gets either an error or a simulator that clients can already connect to.
core::Result<std::shared_ptr<Simulator>> Simulator::Start(asio::io_context& io, Options opt) {
  std::shared_ptr<Simulator> s(new Simulator(io, opt));
  s->acceptor_ = std::make_unique<tcp::acceptor>(io);
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), opt.Port);
  s->acceptor_->open(ep.protocol(), ec);
  if (!ec) s->acceptor_->bind(ep, ec);
  if (!ec) s->acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::Fail(core::Wrap(fmt::format("listen on 127.0.0.1:{}: ", opt.Port),
                                 core::Error(std::error_code(ec.value(), ec.category()))));
  }
  // Read back from the socket, because with port 0 the system picks the number.
  s->port_ = s->acceptor_->local_endpoint().port();
  asio::co_spawn(io, s->acceptLoop(), rethrow{s});
  if (opt.ShotEvery > Duration::zero() || opt.FirstShot) {
    asio::co_spawn(io, s->autoShots(), rethrow{s});
  }
  return s;
}

std::string Simulator::Host() const { return fmt::format("127.0.0.1:{}", port_); }

// Ends once the simulator is stopped or the acceptor is closed. Each connection gets its own
// coroutine, so a slow client does not hold up the next accept.
asio::awaitable<void> Simulator::acceptLoop() {
  for (;;) {
    auto accepting = acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec, sock] = co_await std::move(accepting);
    if (ec) {
      if (stop_.Done() || !acceptor_->is_open()) co_return;
      continue;  // a failed accept (too many files, say) must not end the server
    }
    asio::co_spawn(io_, serve(std::move(sock)), rethrow{shared_from_this()});
  }
}

// With FirstShot of 1 s and ShotEvery of 5 s, shots come 1, 6 and 11 s after the first client
// subscribes. Without FirstShot the interval counts from the start; without ShotEvery there is
// just the first shot.
asio::awaitable<void> Simulator::autoShots() {
  if (opt_.FirstShot) {
    auto subscribed = subscribed_.Wait();
    co_await std::move(subscribed);
    auto first = core::Sleep(stop_, *opt_.FirstShot);
    const bool slept = co_await std::move(first);
    if (!slept) co_return;
    PushShot();
  }
  if (opt_.ShotEvery == Duration::zero()) co_return;
  for (;;) {
    auto sleeping = core::Sleep(stop_, opt_.ShotEvery);
    const bool slept = co_await std::move(sleeping);
    if (!slept) co_return;
    PushShot();
  }
}

asio::awaitable<void> Simulator::serve(tcp::socket accepted) {
  auto ex = accepted.get_executor();
  // Shared only so that the stop callback can hold a weak pointer: it may run after this coroutine
  // has ended, and then finds no socket to close.
  auto sp = std::make_shared<tcp::socket>(std::move(accepted));
  auto& sock = *sp;
  auto stop_reg = stop_.OnDone([weak = std::weak_ptr<tcp::socket>(sp), ex] {
    // Posted to the socket's executor, so the close does not run in the middle of whatever
    // cancelled the token.
    asio::post(ex, [weak] {
      boost::system::error_code ignored;
      if (auto s = weak.lock()) s->close(ignored);
    });
  });
  // Outlives the single request, since a read may already have taken in bytes of the next one.
  beast::flat_buffer buf;
  for (;;) {
    // A parser handles one message only, so every round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestLimit);
    parser.header_limit(kRequestLimit);
    auto reading = http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (ec) break;
    auto req = parser.release();
    auto u = urls::parse_origin_form(req.target());

    if (websocket::is_upgrade(req)) {
      if (!u || u->path() != "/ws/subscribe") {
        http::response<http::string_body> res{http::status::not_found, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "not found\n";
        res.prepare_payload();
        auto writing = http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
        co_await std::move(writing);
        break;
      }
      // The socket moves into the conn here, and from then on it is closed through conn::close.
      // The callback above would only find the moved-from socket.
      stop_reg.Release();
      auto c = std::make_shared<conn>(std::move(sock));
      websocket::stream_base::timeout opt{};
      opt.handshake_timeout = std::chrono::seconds(30);
      // Subscribers may stay silent for as long as they like, and the simulator sends no
      // keep-alive pings of its own.
      opt.idle_timeout = websocket::stream_base::none();
      opt.keep_alive_pings = false;
      c->ws.set_option(opt);
      c->ws.read_message_max(kRequestLimit);
      auto accepting = wire::Accept(c->ws, req);
      auto [aec] = co_await std::move(accepting);
      if (!aec) {
        auto serving = subscriber(std::move(c));
        co_await std::move(serving);
      }
      // Skips the shutdown below, since the socket now belongs to the conn.
      co_return;
    }

    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    auto answer = [&](http::status st, std::string_view type, std::string body) {
      res.result(st);
      res.set(http::field::content_type, type);
      res.body() = std::move(body);
    };
    const auto segs = u ? u->segments() : urls::segments_view();
    std::vector<std::string> parts(segs.begin(), segs.end());
    if (!u) {
      answer(http::status::bad_request, "text/plain; charset=utf-8", "bad request target\n");
    } else if (req.method() == http::verb::get && parts.size() == 3 && parts[0] == "api" &&
               parts[1] == "shot") {
      // Pages count from 0 and the newest shot comes first. With 25 shots, page=2 and pageSize=10
      // give from 20 and to 25; page=5 gives 25 for both and so an empty list.
      const std::size_t page = paramOr(*u, "page", 0), size = paramOr(*u, "pageSize", 10);
      historyPage hp;
      {
        std::lock_guard lock(mu_);
        const std::size_t from =
            std::min(history_.size(), page * std::min<std::size_t>(size, 1000));
        const std::size_t to = std::min(history_.size(), from + size);
        hp.data.assign(history_.begin() + from, history_.begin() + to);
      }
      answer(http::status::ok, "application/json", json::Marshal(hp).value_or("{}"));
    } else if (req.method() == http::verb::get && parts.size() == 4 && parts[0] == "static" &&
               parts[1] == "video" && parts[3] == "marker_club_s.mp4") {
      bool ready;
      std::shared_ptr<const std::string> clip;
      {
        std::lock_guard lock(mu_);
        // Counts requests answered with 404 too, so a test can see a client polling for a clip
        // that is not ready.
        ++clip_requests_;
        ready = clip_mode_ != ClipMode::Never && ready_.contains(parts[2]);
        // Copying the pointer under the lock keeps these bytes alive even if SetClip replaces the
        // clip while the answer is built.
        clip = clip_;
      }
      if (ready) {
        // No clip set means the built-in one.
        answer(http::status::ok, "video/mp4", clip ? *clip : std::string(Clip()));
      } else {
        answer(http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n");
      }
    } else if (req.method() == http::verb::post && u->path() == "/shot") {
      // Without a body a made-up shot; with one exactly that shot, so a test knows every figure.
      if (req.body().empty()) {
        answer(http::status::ok, "application/json", json::Marshal(PushShot()).value_or("{}"));
      } else if (auto given = givenShot(req.body()); !given) {
        answer(http::status::bad_request, "text/plain; charset=utf-8",
               fmt::format("bad shot: {}\n", given.error().What()));
      } else {
        const Shot pushed = PushShot(std::move(*given));
        answer(http::status::ok, "application/json", json::Marshal(pushed).value_or("{}"));
      }
    } else {
      answer(http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n");
    }
    res.prepare_payload();
    auto writing = http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    auto [wec, wn] = co_await std::move(writing);
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

asio::awaitable<void> Simulator::subscriber(std::shared_ptr<conn> c) {
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that guards the insertion. A client whose upgrade finishes after
    // DropAll has emptied the set would otherwise stay connected after a stop.
    if (stop_.Done()) co_return;
    conns_.insert(c);
  }
  // Queued with no suspension since the insertion, so no broadcast can get in before it and
  // "appStatus" is the first frame of every subscriber.
  c->out.emplace_back(frame("appStatus", R"("ready")"), false);
  // Serves as a one-time signal: autoShots waits for it before the first shot.
  subscribed_.Cancel();
  asio::co_spawn(io_, writer(c), rethrow{shared_from_this()});

  // Reading is what answers pings (and notices a close); a paused reader answers nothing.
  beast::flat_buffer buf;
  while (!c->closed) {
    if (!answer_pings_) {
      // A timer that never expires stands in for a condition variable: SetAnswerPings(true) or
      // close() cancels it, and the loop then checks both conditions again.
      c->resume.expires_at(asio::steady_timer::time_point::max());
      auto waiting = c->resume.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
      continue;
    }
    auto reading = wire::Read(c->ws, buf);
    auto [ec, n] = co_await std::move(reading);
    if (ec) {
      // Only a WebSocket close supplies a code. A connection that is simply cut leaves the last
      // recorded code as it was.
      if (ec == websocket::error::closed) {
        std::lock_guard lock(mu_);
        last_close_ = static_cast<int>(c->ws.reason().code);
      }
      break;
    }
    // What clients send is read and thrown away.
    buf.consume(buf.size());
  }
  {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
  // Also wakes the writer, which holds its own reference to the conn and would otherwise wait
  // forever.
  c->close();
}

// The only place that writes frames after the handshake, which keeps them in order and never has
// two message writes under way on one stream.
asio::awaitable<void> Simulator::writer(std::shared_ptr<conn> c) {
  while (!c->closed) {
    if (c->out.empty()) {
      // No wake-up gets lost between the check for an empty queue and this wait, because nothing
      // suspends in between and frames are queued on the same loop.
      c->wake.expires_at(asio::steady_timer::time_point::max());
      auto waiting = c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
      continue;
    }
    // Moved into the coroutine, where the text stays alive until the asynchronous write has
    // finished.
    auto [msg, binary] = std::move(c->out.front());
    c->out.pop_front();
    // The setting sticks to the stream, so it is made anew for every message.
    c->ws.binary(binary);
    auto writing = wire::Write(c->ws, asio::buffer(msg));
    auto [ec, n] = co_await std::move(writing);
    if (ec) break;
  }
  // After a failed write this makes the pending read fail too, and the reader then removes the
  // connection from the set.
  c->close();
}

// May be called off the loop's thread, as the queues are touched only in the posted handler. It
// goes to the clients subscribed when that handler runs, each with its own copy.
void Simulator::broadcast(std::string f, bool binary) {
  asio::post(io_, [self = shared_from_this(), f = std::move(f), binary] {
    std::lock_guard lock(self->mu_);
    for (const auto& c : self->conns_) {
      if (c->closed) continue;
      c->out.emplace_back(f, binary);
      c->wake.cancel();
    }
  });
}

// The action is dropped if the simulator stops before the delay is over.
void Simulator::after(Duration d, std::function<void()> fn) {
  asio::co_spawn(io_, delayed(stop_, d, std::move(fn)), rethrow{shared_from_this()});
}

// Each club is kept for 3 to 6 shots, misread ones included. All figures derive from a few random
// draws, so a weak strike is slower, lower and shorter at once; changing the order of the draws
// changes what a given Seed produces.
Shot Simulator::makeShot() {
  // Called with mu_ held.
  auto& rng = rng_;
  auto normal = [&](double mean, double sd) { return std::normal_distribution<>(mean, sd)(rng); };
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<>(lo, hi)(rng);
  };
  if (clubShotsLeft_ <= 0) {
    club_ = std::uniform_int_distribution<std::size_t>(0, std::size(kClubs) - 1)(rng);
    clubShotsLeft_ = std::uniform_int_distribution<int>(3, 6)(rng);
  }
  --clubShotsLeft_;
  const auto& ref = kClubs[club_];
  constexpr double kDeg = std::numbers::pi / 180;

  Shot s;
  s.ClubName = ref.name;
  // Now and then the launch monitor misreads a shot.
  if (uniform(0, 1) < 1.0 / 15) return s;

  const double strength = uniform(0.8, 1.02);
  const double club_speed = ref.club_speed * strength * normal(1, 0.02);
  // The upper clamp keeps the ratio plausible: a driver reaches at most 1.48 * 1.015, about 1.50.
  const double smash = ref.smash * std::clamp(normal(1, 0.025), 0.85, 1.015);
  const double ball = club_speed * smash;
  // Ball speed relative to the club's typical one. Height goes with its square and carry with its
  // power of 1.3: at 0.9 the height falls to 81 % and the carry to about 87 %, before the other
  // factors.
  const double ratio = ball / (ref.club_speed * ref.smash);
  const double launch = std::max(1.0, ref.launch + normal(0, 1.5));
  const double height_ft = ref.height_ft * ratio * ratio * (1 + (launch - ref.launch) * 0.04);
  const double carry = ref.carry * std::pow(ratio, 1.3) * normal(1, 0.02);
  const double descent = ref.descent + (launch - ref.launch) * 0.8 + normal(0, 1);
  // Longer clubs scatter wider, and this golfer's long clubs fade a little.
  const double reach = ref.carry / kClubs[0].carry;
  // The driver has reach 1, so hla spreads by 3 and axis by 5.5 around 3. For SW reach is 100/275,
  // about 0.36, and the spreads shrink to about 1.7 and 3.0.
  const double hla = normal(0, 1 + 2 * reach), axis = normal(3 * reach, 1.5 + 4 * reach);

  s.IsSuccess = true;
  s.ClubIsSuccess = true;
  s.BallSpeed = round1(ball);
  s.VLA = round1(launch);
  s.HLA = round1(hla);
  s.SpinRate = std::round(ref.spin * normal(1, 0.08) * (1 + (launch - ref.launch) * 0.01));
  s.SpinAxis = round1(axis);
  s.Carry = round1(carry);
  // A flatter descent rolls further: 38 degrees adds 18 * 0.006, or 10.8 %, and from 56 degrees on
  // there is no roll.
  s.Total = round1(carry * (1 + std::max(0.0, 56 - descent) * 0.006));
  // Start direction plus curve: a carry of 200 with hla 1 and axis 4 ends 3.5 + 6.0 = 9.5 off the
  // line.
  s.Offline = round1(carry * std::tan(hla * kDeg) + carry * 0.0075 * axis);
  s.Height = round1(height_ft);
  s.ApexDistance = round1(carry * normal(0.57, 0.02));
  s.DescAngle = round1(descent);
  // The root is the time to rise to the apex and fall back without drag, with feet turned into
  // metres, and 1.35 stretches it. An apex of 96 ft gives 4.88 s, stretched to 6.59 s.
  s.FlightTime = round2(1.35 * std::sqrt(8 * height_ft * 0.3048 / 9.81));
  s.ClubSpeed = round1(club_speed);
  s.ClubAoA = round1(ref.aoa + normal(0, 1.2));
  s.ClubPath = round1(normal(0, 3));
  s.ClubImpact = round1(normal(0, 8));
  s.Smash = round2(ball / club_speed);
  return s;
}

// The lock ends before the other overload is called, because that one takes mu_ itself.
Shot Simulator::PushShot() {
  Shot s;
  {
    std::lock_guard lock(mu_);
    s = makeShot();
  }
  return PushShot(std::move(s));
}

// Fills in only a missing ID, ShotID and Date, so a given shot keeps its own. Returns the
// completed shot with its club data, although the first frame leaves that out.
Shot Simulator::PushShot(Shot s) {
  ClipMode mode;
  {
    std::lock_guard lock(mu_);
    if (s.ID == 0) s.ID = next_id_;
    // Later IDs stay above every ID pushed so far: after a given ID of 20 the next made-up shot
    // gets 21.
    next_id_ = std::max(next_id_, s.ID) + 1;
    if (s.ShotID.empty()) {
      std::uniform_int_distribution<std::uint64_t> d;
      const std::uint64_t a = d(rng_), b = d(rng_);
      // Shaped like a random (version 4) UUID: the third group starts with a fixed 4, and the mask
      // and 0x8000 make the fourth start with 8, 9, a or b.
      s.ShotID = fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff,
                             a & 0xfff, 0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
    }
    if (s.Date.empty()) s.Date = rfc3339Now();
    history_.push_front(s);
    if (history_.size() > kMaxHistory) history_.pop_back();
    mode = clip_mode_;
  }

  // The shot frame carries the ball data; the club measurements follow in their own frame.
  Shot ball = s;
  ball.ClubIsSuccess = false;
  ball.ClubSpeed = ball.ClubAoA = ball.ClubPath = ball.ClubImpact = ball.Smash = 0;
  broadcast(frame("shot", json::Marshal(ball).value_or("null")));
  std::string club = frame("updateShotClubData", json::Marshal(clubData(s)).value_or("{}"));
  if (opt_.ClubDelay <= Duration::zero()) {
    broadcast(std::move(club));  // right behind the shot frame
  } else {
    after(opt_.ClubDelay,
          [self = shared_from_this(), club = std::move(club)] { self->broadcast(club); });
  }
  // In the other modes nothing is scheduled, and a clip becomes ready only through a call to
  // MakeClipReady.
  if (mode == ClipMode::Delayed) {
    after(opt_.ClipDelay, [self = shared_from_this(), id = s.ShotID] { self->MakeClipReady(id); });
  }
  return s;
}

// Looks at the mode and the history when it runs, not when the shot was pushed. It returns false
// if clips were turned off meanwhile or the shot has dropped out of the history.
bool Simulator::MakeClipReady(const std::string& id) {
  bool notice;
  {
    std::lock_guard lock(mu_);
    if (clip_mode_ == ClipMode::Never) return false;
    if (std::none_of(history_.begin(), history_.end(),
                     [&](const Shot& s) { return s.ShotID == id; })) {
      return false;
    }
    ready_.insert(id);
    notice = video_ready_;
  }
  // Sent after the lock is released and after the ID is marked, so a client that reacts to the
  // notice at once finds the clip.
  if (notice) {
    json::Writer w;
    w.BeginObject();
    w.Key("id");
    w.String(id);
    w.EndObject();
    broadcast(frame("impactVideoReady", std::move(w).Finish().value_or("{}")));
  }
  return true;
}

// Never hides clips that are already marked as ready, but does not forget them: they are served
// again once the mode changes back.
void Simulator::SetClipMode(ClipMode mode) {
  std::lock_guard lock(mu_);
  clip_mode_ = mode;
}

// An empty string brings back the built-in clip.
void Simulator::SetClip(std::string bytes) {
  std::lock_guard lock(mu_);
  clip_ = bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes));
}

void Simulator::SetVideoReady(bool on) {
  std::lock_guard lock(mu_);
  video_ready_ = on;
}

std::vector<Shot> Simulator::History() const {
  std::lock_guard lock(mu_);
  return {history_.begin(), history_.end()};
}

void Simulator::SetHistory(std::vector<Shot> newest_first) {
  std::lock_guard lock(mu_);
  history_.assign(newest_first.begin(), newest_first.end());
  // Shots set this way have their clips ready at once, without any frame being sent.
  for (const auto& s : history_) ready_.insert(s.ShotID);
}

void Simulator::SendRaw(std::string f, bool binary) { broadcast(std::move(f), binary); }

void Simulator::SetAnswerPings(bool on) {
  // Set before the waiting readers are woken, so that they find pings allowed when they check
  // again.
  answer_pings_ = on;
  if (!on) return;
  asio::post(io_, [self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    for (const auto& c : self->conns_) c->resume.cancel();
  });
}

std::size_t Simulator::Subscribers() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::size_t Simulator::ClipRequests() const {
  std::lock_guard lock(mu_);
  return clip_requests_;
}

std::optional<int> Simulator::LastCloseCode() const {
  std::lock_guard lock(mu_);
  return last_close_;
}

void Simulator::DropAll() {
  asio::post(io_, [self = shared_from_this()] {
    std::set<std::shared_ptr<conn>> all;
    {
      std::lock_guard lock(self->mu_);
      // Taken out under the lock and closed after it. The readers later erase themselves from the
      // set, which does nothing for an entry already gone.
      all.swap(self->conns_);
    }
    for (const auto& c : all) c->close();
  });
}

// DropAll is posted after the token is cancelled, so a subscriber either is in the set when it is
// emptied or sees the ended token and never joins.
void Simulator::Stop() {
  // The token belongs to the loop's thread: it ends there, like everything else it stops.
  asio::post(io_, [self = shared_from_this()] {
    self->stop_.Cancel();
    boost::system::error_code ignored;
    self->acceptor_->close(ignored);
  });
  DropAll();
}

}  // namespace sim
