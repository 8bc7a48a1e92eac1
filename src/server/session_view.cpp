#include "server/session_view.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>

#include "core/logger.hpp"
#include "platform/platform.hpp"
#include "server/server.hpp"
#include "server/view.hpp"

namespace server {

namespace {

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

// The session stream carries only the newest shots; the API gives them all.
constexpr std::size_t kStreamRows = 100;

const metrics::Def& def(std::string_view key) { return *metrics::Lookup(key); }

std::string clockTime(const std::optional<overlay::TimePoint>& at) {
  if (!at) return {};
  const auto t = platform::LocalTime(*at);
  return fmt::format("{:02d}:{:02d}:{:02d}", t.hour, t.minute, t.second);
}

config::MetricCfg metricCfg(const config::Config& settings, std::string_view key) {
  if (auto it = settings.Metrics.find(std::string(key)); it != settings.Metrics.end()) {
    return it->second;
  }
  return {};
}

SessionShot row(const korvane::Shot& shot, const std::optional<overlay::TimePoint>& at, bool live,
                const config::Config& settings, const std::vector<SessionColumn>& columns) {
  SessionShot r;
  r.ID = shot.ShotID;
  r.Time = clockTime(at);
  r.Source = live ? "live" : "history";
  r.Club = shot.ClubName;
  r.Misread = !shot.IsSuccess;
  r.Carry = shot.Carry;
  r.Total = shot.Total;
  r.Offline = shot.Offline;
  r.Height = shot.Height;
  r.ApexDistance = shot.ApexDistance;
  r.LaunchAngle = shot.VLA;
  r.LaunchDirection = shot.HLA;
  r.SpinAxis = shot.SpinAxis;
  r.DescentAngle = shot.DescAngle;
  r.FlightTime = shot.FlightTime;
  r.Cells.reserve(columns.size());
  for (const auto& c : columns) {
    const auto mc = metricCfg(settings, c.Key);
    r.Cells.push_back(metrics::Format(def(c.Key), &shot, mc.Label, mc.Decimals));
  }
  return r;
}

// `value` formatted as the metric `key` is (its decimals, unit and side), under `as_key`.
metrics::Display formatAs(std::string_view key, double value, const config::Config& settings,
                          bool sided) {
  korvane::Shot s;
  s.IsSuccess = true;
  s.Carry = value;
  s.Offline = value;
  const auto mc = metricCfg(settings, key);
  auto d = metrics::Format(def(sided ? "offline" : "carry"), &s, mc.Label,
                           mc.Decimals >= 0 ? mc.Decimals : def(key).Decimals);
  d.Key = std::string(key);
  return d;
}

struct running {
  std::int64_t n = 0;
  double mean = 0, m2 = 0;  // Welford's running mean and sum of squared deviations
  void add(double x) {
    ++n;
    const double delta = x - mean;
    mean += delta / static_cast<double>(n);
    m2 += delta * (x - mean);
  }
  double sd() const { return n > 1 ? std::sqrt(m2 / static_cast<double>(n - 1)) : 0; }
};

}  // namespace

SessionView sessionView(const overlay::SessionShots& shots, const overlay::State& current,
                        const config::Config& settings, std::size_t max_rows) {
  SessionView v;
  {
    const auto t = platform::LocalTime(shots.Started);
    v.Started =
        fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", t.year, t.month, t.day, t.hour, t.minute);
  }
  v.Count = static_cast<std::int64_t>(shots.Shots.size());
  for (const auto& d : metrics::Defs) {
    const auto mc = metricCfg(settings, d.Key);
    if (!mc.On) continue;
    v.Columns.push_back({std::string(d.Key), mc.Label.empty() ? std::string(d.Label) : mc.Label,
                         std::string(d.Unit)});
  }
  const std::size_t rows =
      max_rows == 0 ? shots.Shots.size() : std::min(max_rows, shots.Shots.size());
  v.Shots.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& s = *shots.Shots[shots.Shots.size() - 1 - i];
    v.Shots.push_back(row(s.Shot, s.At, s.Live, settings, v.Columns));
  }

  std::vector<std::pair<ClubStats, std::pair<running, running>>> clubs;
  for (const auto& s : shots.Shots) {
    auto it = std::find_if(clubs.begin(), clubs.end(),
                           [&](const auto& c) { return c.first.Club == s->Shot.ClubName; });
    if (it == clubs.end()) {
      ClubStats fresh;
      fresh.Club = s->Shot.ClubName;
      clubs.push_back({std::move(fresh), {}});
      it = std::prev(clubs.end());
    }
    ++it->first.Shots;
    if (!s->Shot.IsSuccess) {
      ++it->first.Misreads;
      continue;
    }
    it->second.first.add(s->Shot.Carry);
    it->second.second.add(s->Shot.Offline);
  }
  for (auto& [stats, acc] : clubs) {
    const auto& [carry, offline] = acc;
    if (carry.n > 0) {
      stats.MeanCarryRaw = carry.mean;
      stats.MeanOfflineRaw = offline.mean;
      stats.SdCarryRaw = carry.sd();
      stats.SdOfflineRaw = offline.sd();
      stats.MeanCarry = formatAs("carry", carry.mean, settings, false);
      stats.MeanOffline = formatAs("offline", offline.mean, settings, true);
      stats.SdCarry = formatAs("carry", carry.sd(), settings, false);
      stats.SdOffline = formatAs("offline", offline.sd(), settings, false);
    } else {
      stats.MeanCarry = metrics::Format(def("carry"), nullptr, "", -1);
      stats.MeanOffline = metrics::Format(def("offline"), nullptr, "", -1);
      stats.SdCarry = stats.MeanCarry;
      stats.SdOffline = stats.MeanOffline;
    }
    v.Clubs.push_back(std::move(stats));
  }

  if (current.Shot) {
    v.Current = row(*current.Shot, current.LastShotAt, current.Live, settings, v.Columns);
  }
  v.Look = settings.Look;
  v.Units = {std::string(def("carry").Unit), std::string(def("height").Unit)};
  return v;
}

// ---- the session stream and its routes --------------------------------------------------

SessionMessage Server::sessionMessage(bool rebuild) {
  std::lock_guard lock(sessionMu_);
  if (sessionMsg_ && !rebuild) return sessionMsg_;
  // With no session page open the message is only built once one asks for it: a change costs
  // nothing more than forgetting the old one.
  if (rebuild && sessionSubs_.empty()) {
    sessionMsg_.reset();
    return sessionMsg_;
  }
  buildSessionMessageLocked();
  for (const auto& box : sessionSubs_) {
    box->TryTake();
    box->Put(sessionMsg_);
  }
  return sessionMsg_;
}

void Server::buildSessionMessageLocked() {
  overlay::SessionShots shots;
  if (Shots) shots = Shots->Shots();
  auto text = json::Marshal(sessionView(shots, Hub->Snapshot(), *Settings(), kStreamRows));
  if (text) sessionMsg_ = std::make_shared<const std::string>(std::move(*text));
}

asio::awaitable<void> Server::RecordSession(core::Token run) {
  // Every shot the hub shows is kept, even one that a busy page stream would skip.
  if (Shots) {
    Shots->Record(Hub->Snapshot());
    Hub->Watch([shots = Shots](const overlay::State& s) { shots->Record(s); });
  }
  // One timer for the whole run, woken by every publish and by the run's end: following the
  // hub costs no new coroutine or registration per state. The cancel runs on this loop's
  // executor, so it can only land while the loop waits or before it looks at the mailbox again.
  const auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(ex);
  auto poke = [ex, w = std::weak_ptr<asio::steady_timer>(wake)] { wakeTimer(ex, w); };
  auto sub = Hub->Subscribe();
  auto& box = sub.mailbox();
  sub.OnPut(poke);
  const auto on_end = run.OnDone(poke);
  while (!run.Done()) {
    if (box.TryTake()) {
      // Every state is sent on, changed session or not: a settings change comes as one too.
      sessionMessage(true);
      continue;
    }
    wake->expires_at(asio::steady_timer::time_point::max());
    auto wait = wake->async_wait(asio::as_tuple(asio::deferred));
    co_await std::move(wait);
  }
  sub.Unsubscribe();
  Hub->Watch(nullptr);
}

asio::awaitable<std::optional<Reply>> Server::getSession(Exchange& ex) {
  overlay::SessionShots shots;
  if (Shots) shots = Shots->Shots();
  co_return writeJSON(ex.req, http::status::ok,
                      sessionView(shots, Hub->Snapshot(), Config(), /*max_rows=*/0));
}

asio::awaitable<std::optional<Reply>> Server::newSession(Exchange& ex) {
  if (!Shots) co_return Refuse(ex.req, http::status::service_unavailable, "no session file");
  // The shot on show belongs to the session that ends here.
  Shots->Clear(Hub->Snapshot());
  core::Log("started a new session");
  Hub->Touch();
  co_return Finish(http::response<http::empty_body>{http::status::no_content, ex.req.version()},
                   ex.req);
}

namespace {

using WsStream = websocket::stream<beast::tcp_stream>;

// One open page: the current session message at once, then every new one.
asio::awaitable<void> runSessionStream(std::shared_ptr<Server> srv, std::shared_ptr<WsStream> ws,
                                       Request req, core::Token parent) {
  auto ex = co_await asio::this_coro::executor;
  const auto timings = srv->Stream;
  // The WebSocket layer pings when the page has been silent for half the idle time and gives
  // up on a page that stays silent for all of it.
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::seconds(5);
  opt.idle_timeout = timings.ping + timings.pong;
  opt.keep_alive_pings = true;
  ws->set_option(opt);
  ws->read_message_max(0);
  ws->auto_fragment(false);

  auto accept = core::Cancellable(parent, ws->async_accept(req, asio::deferred));
  auto [aec] = co_await std::move(accept);
  if (aec) {
    closePage(*ws);
    co_return;
  }
  const core::Token tok = parent.Child();
  asio::co_spawn(ex, readPage(ws, tok), asio::detached);

  auto box = srv->subscribeSession();
  for (;;) {
    std::optional<SessionMessage> msg = box->TryTake();
    if (!msg) {
      if (tok.Done()) break;
      auto race = box->Take() || tok.Wait();
      auto got = co_await std::move(race);
      if (got.index() == 1) break;
      msg = std::move(std::get<0>(got));
      if (!msg) continue;
    }
    if (!*msg) continue;
    const auto send_tok = tok.WithTimeout(ex, timings.send);
    ws->text(true);
    auto send = core::Cancellable(send_tok, ws->async_write(asio::buffer(**msg), asio::deferred));
    auto [ec, n] = co_await std::move(send);
    send_tok.Cancel();
    if (ec) break;
  }
  srv->unsubscribeSession(box);
  closePage(*ws);
  tok.Cancel();
}

}  // namespace

std::shared_ptr<core::Mailbox<SessionMessage>> Server::subscribeSession() {
  auto box = std::make_shared<core::Mailbox<SessionMessage>>();
  std::lock_guard lock(sessionMu_);
  sessionSubs_.insert(box);
  if (!sessionMsg_) buildSessionMessageLocked();
  box->Put(sessionMsg_);
  return box;
}

void Server::unsubscribeSession(const std::shared_ptr<core::Mailbox<SessionMessage>>& box) {
  std::lock_guard lock(sessionMu_);
  sessionSubs_.erase(box);
}

asio::awaitable<std::optional<Reply>> Server::feedSession(Exchange& ex) {
  co_return takeOverPage(
      ex, [srv = shared_from_this()](std::shared_ptr<WsStream> ws, Request req, core::Token tok) {
        return runSessionStream(srv, std::move(ws), std::move(req), std::move(tok));
      });
}

}  // namespace server
