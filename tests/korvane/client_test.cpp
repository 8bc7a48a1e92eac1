#include "korvane/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>

#include "core/token.hpp"
#include "sim/sim.hpp"
#include "wire/wire.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using korvane::Event;
using korvane::Shot;

namespace {

constexpr std::size_t kMiB = 1 << 20;
// What a subscriber sees of one shot, in order.
const std::vector<std::string> kShotEvents = {"appStatus", "shot", "updateShotClubData",
                                              "impactVideoReady"};

// A minimal HTTP server whose answers are written out by hand: each request's target goes to
// `answer`, whose text is sent as it is; an empty text means never answering.
class RawServer {
 public:
  using Answer = std::function<std::string(const std::string& target)>;

  RawServer(asio::io_context& io, Answer answer)
      : st_(std::make_shared<state>(io, std::move(answer))) {
    st_->acceptor.open(tcp::v4());
    st_->acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    st_->acceptor.listen();
    asio::co_spawn(io, acceptLoop(st_), asio::detached);
  }
  ~RawServer() { Stop(); }

  std::string Host() const {
    return "127.0.0.1:" + std::to_string(st_->acceptor.local_endpoint().port());
  }
  const std::vector<std::string>& Targets() const { return st_->targets; }
  void Stop() {
    st_->acceptor.close();
    st_->stop.Cancel();
  }

 private:
  struct state {
    state(asio::io_context& io, Answer a) : acceptor(io), answer(std::move(a)) {}
    tcp::acceptor acceptor;
    Answer answer;
    std::vector<std::string> targets;
    core::Token stop;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<state> st) {
    for (;;) {
      auto accepting = st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      auto [ec, sock] = co_await std::move(accepting);
      if (ec) co_return;
      asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<state> st, tcp::socket sock) {
    std::string head;
    auto reading = asio::async_read_until(sock, asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n",
                                          asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (ec) co_return;
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    st->targets.push_back(target);
    const std::string out = st->answer(target);
    if (out.empty()) {
      auto waiting = st->stop.Wait();  // hold the request until the server stops
      co_await std::move(waiting);
      co_return;
    }
    auto writing = asio::async_write(sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    co_await std::move(writing);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
  }

  std::shared_ptr<state> st_;
};

std::string httpAnswer(std::string_view status, std::string_view type, std::string_view body,
                       std::string_view extra = "") {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
  out += std::string(extra) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
  return out;
}

// A text frame of exactly `size` bytes that the client can parse (an unknown event).
std::string paddedFrame(std::size_t size) {
  const std::string head = R"({"event":"pad","message":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Options opt;
    opt.ClubDelay = 0s;
    opt.Clip = sim::ClipMode::Manual;
    opt.Seed = 7;
    sim_ = *sim::Simulator::Start(io_, opt);
    client_.Host = sim_->Host();
  }
  void TearDown() override {
    sim_->Stop();
    raw_.reset();
    io_.restart();
    io_.run_for(5s);  // let every task see the stop
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    std::optional<T> out;
    auto keep = [](asio::awaitable<T> a, std::optional<T>& o) -> asio::awaitable<void> {
      o.emplace(co_await std::move(a));
    };
    asio::co_spawn(io_, keep(std::move(aw), out), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      io_.stop();
    });
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  // Waits (briefly, on the loop) until `cond` holds.
  asio::awaitable<bool> eventually(std::function<bool()> cond) {
    core::Token tok;
    for (int i = 0; i < 400 && !cond(); ++i) {
      auto sleeping = core::Sleep(tok, 5ms);
      co_await std::move(sleeping);
    }
    co_return cond();
  }

  // Subscribes until the first clip notice and gives the names of the events seen; `id` gets
  // the id of the shot that came. `on_status` runs at the "appStatus" frame. A guard ends the
  // subscription after 30 s, so that a missing event fails rather than hangs.
  std::vector<std::string> eventsUntilClip(std::string& id,
                                           std::function<void()> on_status = nullptr) {
    std::vector<std::string> seen;
    core::Token tok;
    auto guard = [](core::Token t) -> asio::awaitable<void> {
      auto sleeping = core::Sleep(t, 30s);
      const bool slept = co_await std::move(sleeping);
      if (slept) t.Cancel();
    };
    asio::co_spawn(io_, guard(tok), asio::detached);
    run(client_.Subscribe(tok, nullptr, [&](Event ev) {
      seen.push_back(ev.Name);
      if (ev.Kind == korvane::EventAppStatus && on_status) on_status();
      if (ev.Kind == korvane::EventShot) id = ev.Shot->ShotID;
      if (ev.Kind == korvane::EventVideoReady) tok.Cancel();
    }));
    return seen;
  }

  // Replaces the simulator with one started with `opt`.
  void restartSim(const sim::Options& opt) {
    sim_->Stop();
    sim_ = *sim::Simulator::Start(io_, opt);
    client_.Host = sim_->Host();
  }

  RawServer& raw(RawServer::Answer a) {
    raw_ = std::make_unique<RawServer>(io_, std::move(a));
    client_.Host = raw_->Host();
    return *raw_;
  }

  // Cancels `tok` once `d` has passed on the loop.
  void cancelAfter(core::Token tok, std::chrono::milliseconds d) {
    auto task = [](core::Token t, std::chrono::milliseconds d) -> asio::awaitable<void> {
      auto sleeping = core::Sleep(core::Token(), d);
      co_await std::move(sleeping);
      t.Cancel();
    };
    asio::co_spawn(io_, task(std::move(tok), d), asio::detached);
  }

  // Subscribes with `tok` and ends it `d` after the connection opened, unless the subscription
  // ended before; `connected` tells whether it opened.
  core::Error subscribeFor(core::Token tok, std::chrono::milliseconds d, bool& connected) {
    return run(client_.Subscribe(
        tok,
        [&, tok] {
          connected = true;
          cancelAfter(tok, d);
        },
        [](Event) {}));
  }

  // A port nobody listens on.
  static std::string closedHost() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }

  asio::io_context io_;
  std::shared_ptr<sim::Simulator> sim_;
  std::unique_ptr<RawServer> raw_;
  korvane::Client client_;
};

TEST_F(ClientTest, SubscribeHandsEventsOverInOrder) {
  std::vector<std::string> seen;
  Shot pushed, received;
  core::Token tok;
  auto err = run(client_.Subscribe(
      tok, [&] { seen.push_back("connected"); },
      [&](Event ev) {
        seen.push_back(ev.Name);
        if (ev.Kind == korvane::EventAppStatus) {
          pushed = sim_->PushShot();
          sim_->MakeClipReady(pushed.ShotID);
        } else if (ev.Kind == korvane::EventShot) {
          received = *ev.Shot;
        } else if (ev.Kind == korvane::EventClubData) {
          EXPECT_TRUE(received.MergeClub(ev.Message));
        } else if (ev.Kind == korvane::EventVideoReady) {
          EXPECT_EQ(ev.VideoID, pushed.ShotID);
          tok.Cancel();
        }
      }));
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.What();
  EXPECT_EQ(seen, (std::vector<std::string>{"connected", "appStatus", "shot", "updateShotClubData",
                                            "impactVideoReady"}));
  EXPECT_EQ(received, pushed);  // the shot frame plus its club data make the whole shot
  EXPECT_TRUE(run(eventually([&] { return sim_->Subscribers() == 0; })));
}

TEST_F(ClientTest, SimulatorTimesClubDataAndClip) {
  sim::Options opt;
  opt.ClubDelay = 5ms;
  opt.ClipDelay = 10ms;
  restartSim(opt);

  std::string id;
  EXPECT_EQ(eventsUntilClip(id, [&] { sim_->PushShot(); }), kShotEvents);
  auto clip = run(client_.FetchClip(core::Token(), id));
  ASSERT_TRUE(clip.has_value()) << clip.error().What();

  // Without notices the clip still turns up, for whoever polls.
  sim_->SetVideoReady(false);
  id = sim_->PushShot().ShotID;
  EXPECT_TRUE(run(eventually([&] { return sim_->History().size() == 2; })));
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 400; ++i) {
      auto op = client_.FetchClip(core::Token(), id);
      auto r = co_await std::move(op);
      if (r) co_return true;
      EXPECT_TRUE(core::Is(r.error(), korvane::ErrNoClip));
      auto sleeping = core::Sleep(core::Token(), 5ms);
      co_await std::move(sleeping);
    }
    co_return false;
  }()));
}

// With a first-shot delay the automatic shots start with the first subscriber, not one
// interval after the start: a client that connects sees a shot (and its clip) at once.
TEST_F(ClientTest, SimulatorFirstAutomaticShotFollowsTheFirstSubscriber) {
  sim::Options opt;
  opt.ShotEvery = 1h;
  opt.FirstShot = 0s;
  opt.ClubDelay = 0s;
  opt.ClipDelay = 0s;
  restartSim(opt);

  std::string id;
  EXPECT_EQ(eventsUntilClip(id), kShotEvents);
  EXPECT_EQ(sim_->History().size(), 1u);
  auto clip = run(client_.FetchClip(core::Token(), id));
  ASSERT_TRUE(clip.has_value()) << clip.error().What();
}

TEST_F(ClientTest, CancellingEndsAnIdleSubscription) {
  bool connected = false;
  auto err = subscribeFor(core::Token(), 20ms, connected);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.What();
}

TEST_F(ClientTest, UnreachableHostFailsWithoutConnecting) {
  client_.Host = closedHost();
  bool connected = false;
  auto err = run(client_.Subscribe(
      core::Token(), [&] { connected = true; }, [](Event) {}));
  EXPECT_FALSE(connected);
  EXPECT_FALSE(err.What().empty());

  auto shot = run(client_.LatestShot(core::Token()));
  ASSERT_FALSE(shot.has_value());
  auto clip = run(client_.FetchClip(core::Token(), "x"));
  ASSERT_FALSE(clip.has_value());
  EXPECT_FALSE(core::Is(clip.error(), korvane::ErrNoClip));

  client_.Host = "bad host";
  EXPECT_FALSE(run(client_.LatestShot(core::Token())).has_value());
}

TEST_F(ClientTest, TextFramesWithInvalidUtf8AreReadNotFatal) {
  // Bad bytes in a frame's strings become U+FFFD; the connection stays up for what follows.
  std::vector<std::string> seen;
  std::string shot_id, club;
  core::Token tok;
  auto err = run(client_.Subscribe(tok, nullptr, [&](Event ev) {
    seen.push_back(ev.Name);
    if (ev.Kind == korvane::EventAppStatus && ev.Status != "after") {
      sim_->SendRaw(
          "{\"event\":\"shot\",\"message\":{\"shotID\":\"caf\xe9\","
          "\"clubName\":\"Iron \xff\xfe\"}}");
      sim_->SendRaw(R"({"event":"appStatus","message":"after"})");
    } else if (ev.Kind == korvane::EventShot) {
      shot_id = ev.Shot->ShotID;
      club = ev.Shot->ClubName;
    } else {
      tok.Cancel();
    }
  }));
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.What();
  EXPECT_EQ(seen, (std::vector<std::string>{"appStatus", "shot", "appStatus"}));
  EXPECT_EQ(shot_id, "caf\xef\xbf\xbd");
  EXPECT_EQ(club, "Iron \xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(ClientTest, MessageLimit) {
  std::vector<std::size_t> sizes;
  auto err = run(client_.Subscribe(core::Token(), nullptr, [&](Event ev) {
    sizes.push_back(ev.Message.size());
    if (ev.Kind == korvane::EventAppStatus) {
      sim_->SendRaw("not a frame");  // dropped without a word
      sim_->SendRaw(paddedFrame(4 * kMiB));
      sim_->SendRaw(paddedFrame(4 * kMiB + 1));
      sim_->SendRaw(R"({"event":"appStatus","message":"never read"})");
    }
  }));
  ASSERT_EQ(sizes.size(), 2u) << err.What();
  EXPECT_EQ(sizes[1], 4 * kMiB - 26);  // the whole 4 MiB frame came through
  EXPECT_TRUE(run(eventually([&] { return sim_->LastCloseCode().has_value(); })));
  EXPECT_EQ(sim_->LastCloseCode(), 1009);
}

TEST_F(ClientTest, PingDeadline) {
  client_.HTTP.PingInterval = 10ms;
  client_.HTTP.PongTimeout = 1s;

  // Answered pings keep the connection open.
  core::Token tok;
  auto err = run(client_.Subscribe(
      tok, [&] { cancelAfter(tok, 150ms); }, [](Event) {}));
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.What();

  // A peer that stops answering is dropped once a pong is overdue.
  sim_->SetAnswerPings(false);
  client_.HTTP.PongTimeout = 50ms;
  bool connected = false;
  err = run(client_.Subscribe(
      core::Token(), [&] { connected = true; }, [](Event) {}));
  EXPECT_TRUE(connected);
  EXPECT_TRUE(core::Is(err, core::ErrDeadline)) << err.What();
  EXPECT_NE(err.What().find("ping"), std::string::npos) << err.What();
}

TEST_F(ClientTest, PeerClosingEndsSubscription) {
  auto err = run(client_.Subscribe(core::Token(), nullptr, [&](Event ev) { sim_->DropAll(); }));
  EXPECT_FALSE(err.What().empty());
}

TEST_F(ClientTest, CloseFromThePeerEndsTheLinkAtOnce) {
  // A launch monitor that sends a WebSocket Close but never ends TCP. Its reason is its own
  // text: quoted, a line feed or an escape sequence in it goes to the log as an escape.
  struct Case {
    std::uint16_t status;
    std::string reason;
    std::string error;
  };
  const Case cases[] = {
      {1000, "", "read: closed by the peer (status 1000)"},
      {1001, "going away", R"(read: closed by the peer (status 1001: "going away"))"},
      {1000, "bye\n12:00:00 connected to the Korvane at x",
       R"(read: closed by the peer (status 1000: "bye\n12:00:00 connected to the Korvane at x"))"},
      {4000, "\x1b[2J\a\"", R"(read: closed by the peer (status 4000: "\x1b[2J\a\""))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    tcp::acceptor acc(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    core::Token stop;
    std::string frame = {'\x88', static_cast<char>(2 + c.reason.size()),
                         static_cast<char>(c.status >> 8), static_cast<char>(c.status & 0xff)};
    frame += c.reason;
    auto peer = [](tcp::acceptor& acc, core::Token stop,
                   std::string frame) -> asio::awaitable<void> {
      auto accept = acc.async_accept(asio::as_tuple(asio::use_awaitable));
      auto [ec, sock] = co_await std::move(accept);
      if (ec) co_return;
      wire::WsSocket ws(std::move(sock));
      auto handshake = wire::Accept(ws);
      auto [aec] = co_await std::move(handshake);
      if (aec) co_return;
      auto write = asio::async_write(ws.next_layer(), asio::buffer(frame),
                                     asio::as_tuple(asio::use_awaitable));
      co_await std::move(write);
      auto stopped = stop.Wait();
      co_await std::move(stopped);
    };
    asio::co_spawn(io_, peer(acc, stop, frame), asio::detached);
    client_.Host = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());

    // Pings and the opening deadline are far away; only the Close can end the link in time.
    client_.HTTP.PingInterval = 1h;
    client_.HTTP.DialTimeout = 1h;
    bool connected = false;
    auto err = subscribeFor(core::Token(), 5s, connected);  // 5 s: a bound for the test only
    stop.Cancel();
    EXPECT_TRUE(connected);
    EXPECT_EQ(err.What(), c.error);
  }
}

TEST_F(ClientTest, AnUnansweredOpeningEndsAtTheDialDeadline) {
  // A launch monitor that takes the connection and the upgrade request, and never answers.
  auto& server = raw([](const std::string&) { return std::string(); });
  client_.HTTP.DialTimeout = 50ms;
  bool connected = false;
  auto err = run(client_.Subscribe(
      core::Token(), [&] { connected = true; }, [](Event) {}));
  EXPECT_FALSE(connected);
  EXPECT_TRUE(core::Is(err, core::ErrDeadline)) << err.What();
  EXPECT_TRUE(err.What().starts_with("dial \"ws://" + server.Host() + "/ws/subscribe\": "))
      << err.What();
  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/ws/subscribe"});
}

TEST_F(ClientTest, LatestShotFromSimulator) {
  EXPECT_EQ(run(client_.LatestShot(core::Token())).value(), std::nullopt);
  const Shot a = sim_->PushShot();
  const Shot b = sim_->PushShot();
  EXPECT_EQ(run(client_.LatestShot(core::Token())).value(), b);
  sim_->SetHistory({a});
  EXPECT_EQ(run(client_.LatestShot(core::Token())).value(), a);
}

TEST_F(ClientTest, LatestShotAnswers) {
  const struct {
    std::string answer;
    std::optional<std::string> shot_id;  // nothing: an error
    std::string error;
  } cases[] = {
      {httpAnswer("200 OK", "application/json", R"({"data":[]})"), "", ""},
      {httpAnswer("200 OK", "application/json", R"({})"), "", ""},
      {httpAnswer("200 OK", "application/json", R"({"data":null})"), "", ""},
      {httpAnswer("200 OK", "", R"({"DATA":[{"shotID":"A"},{"shotID":"B"}]})"), "A", ""},
      // Only the first value is read.
      {httpAnswer("200 OK", "application/json", R"({"data":[{"shotID":"A"}]} trailing {)"), "A",
       ""},
      {httpAnswer("500 Internal Server Error", "text/plain", "oops"), std::nullopt,
       "korvane history: 500 Internal Server Error"},
      {httpAnswer("404 Not Found", "application/json", R"({"data":[]})"), std::nullopt,
       "korvane history: 404 Not Found"},
      {httpAnswer("200 OK", "application/json", "not json"), std::nullopt, "korvane history: "},
      {httpAnswer("200 OK", "application/json", R"({"data":{}})"), std::nullopt,
       "korvane history: "},
      {httpAnswer("200 OK", "application/json", R"({"data":[{"ballSpeed":"x"}]})"), std::nullopt,
       "korvane history: "},
  };
  for (const auto& c : cases) {
    auto& server = raw([&](const std::string&) { return c.answer; });
    auto got = run(client_.LatestShot(core::Token()));
    ASSERT_EQ(server.Targets(), std::vector<std::string>{"/api/shot/1?page=0&pageSize=1"});
    if (c.shot_id) {
      ASSERT_TRUE(got.has_value()) << c.answer << ": " << got.error().What();
      EXPECT_EQ(got->has_value(), !c.shot_id->empty()) << c.answer;
      if (*got) {
        EXPECT_EQ((*got)->ShotID, *c.shot_id);
      }
    } else {
      ASSERT_FALSE(got.has_value()) << c.answer;
      EXPECT_TRUE(got.error().What().starts_with(c.error)) << got.error().What();
    }
  }
}

TEST_F(ClientTest, FetchClipFromSimulator) {
  const Shot s = sim_->PushShot();
  auto clip = run(client_.FetchClip(core::Token(), s.ShotID));
  ASSERT_FALSE(clip.has_value());
  EXPECT_TRUE(core::Is(clip.error(), korvane::ErrNoClip));

  ASSERT_TRUE(sim_->MakeClipReady(s.ShotID));
  clip = run(client_.FetchClip(core::Token(), s.ShotID));
  ASSERT_TRUE(clip.has_value()) << clip.error().What();
  EXPECT_EQ(**clip, sim::Clip());
}

TEST_F(ClientTest, FetchClipAnswers) {
  const struct {
    std::string answer;
    bool ok;
    bool no_clip;
    std::string error;
  } cases[] = {
      {httpAnswer("200 OK", "video/mp4", "MP4"), true, false, ""},
      {httpAnswer("200 OK", "Video/MP4", "MP4"), false, true, ""},
      {httpAnswer("200 OK", "", "MP4"), false, true, ""},
      {httpAnswer("404 Not Found", "video/mp4", ""), false, true, ""},
      {httpAnswer("503 Service Unavailable", "text/plain", "busy"), false, true, ""},
      {httpAnswer("503 Service Unavailable", "video/mp4", ""), false, false,
       "korvane clip: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    raw([&](const std::string&) { return c.answer; });
    auto got = run(client_.FetchClip(core::Token(), "id"));
    ASSERT_EQ(got.has_value(), c.ok) << c.answer;
    if (c.ok) {
      EXPECT_EQ(**got, "MP4");
    } else {
      EXPECT_EQ(core::Is(got.error(), korvane::ErrNoClip), c.no_clip) << got.error().What();
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().What(), c.error);
      }
    }
  }
}

TEST_F(ClientTest, FetchClipRequest) {
  auto& server = raw([](const std::string&) { return httpAnswer("200 OK", "video/mp4", "x"); });
  auto got = run(client_.FetchClip(core::Token(), ""));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core::Is(got.error(), korvane::ErrNoClip));
  EXPECT_TRUE(server.Targets().empty());  // nothing was sent

  ASSERT_TRUE(run(client_.FetchClip(core::Token(), "a/b c?")).has_value());
  EXPECT_EQ(server.Targets(),
            std::vector<std::string>{"/static/video/a%2Fb%20c%3F/marker_club_s.mp4"});
}

TEST_F(ClientTest, FetchClipCutsALongBody) {
  client_.HTTP.Timeout = std::chrono::minutes(2);  // the cut is under test here, not the speed
  std::string body(40 * kMiB, '\0');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
  raw([&](const std::string&) { return httpAnswer("200 OK", "video/mp4", body); });
  auto got = run(client_.FetchClip(core::Token(), "big"));
  ASSERT_TRUE(got.has_value()) << got.error().What();
  ASSERT_EQ((*got)->size(), 32 * kMiB);
  EXPECT_TRUE(std::string_view(body).starts_with(**got));
}

TEST_F(ClientTest, Redirects) {
  std::string self;
  auto& server = raw([&](const std::string& target) -> std::string {
    if (target == "/static/video/r/marker_club_s.mp4") {
      return httpAnswer("302 Found", "", "", "Location: /hop1\r\n");
    }
    if (target == "/hop1") {
      return httpAnswer("301 Moved Permanently", "", "", "Location: http://" + self + "/hop2\r\n");
    }
    if (target == "/hop2") return httpAnswer("200 OK", "video/mp4", "moved");
    if (target == "/static/video/s/marker_club_s.mp4") {
      return httpAnswer("308 Permanent Redirect", "", "", "Location: https://" + self + "/\r\n");
    }
    return httpAnswer("307 Temporary Redirect", "", "", "Location: " + target + "\r\n");
  });
  self = server.Host();

  auto got = run(client_.FetchClip(core::Token(), "r"));
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(**got, "moved");

  got = run(client_.FetchClip(core::Token(), "loop"));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().What().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(server.Targets().size(), 3u + 11u);

  got = run(client_.FetchClip(core::Token(), "s"));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().What().find("unsupported protocol scheme"), std::string::npos);
}

TEST_F(ClientTest, RequestsEndWithTheirToken) {
  raw([](const std::string&) { return std::string(); });  // never answers

  core::Token tok;
  cancelAfter(tok, 20ms);
  auto got = run(client_.FetchClip(tok, "id"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled)) << got.error().What();

  client_.HTTP.Timeout = 30ms;
  auto shot = run(client_.LatestShot(core::Token()));
  ASSERT_FALSE(shot.has_value());
  EXPECT_TRUE(core::Is(shot.error(), core::ErrDeadline)) << shot.error().What();
}

}  // namespace
