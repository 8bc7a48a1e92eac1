/*
 * Tests the link to the Korvane by running a Session against a simulator on the loopback
 * interface, with both on the test's io_context. Events from the simulator change the Hub, a
 * subscriber coroutine records the published states in seen_, and LogCapture keeps the log lines;
 * the tests check these three. Nothing moves unless the test runs the loop, so a test acts and
 * then waits for a condition. Intervals of an hour switch a path off, so that only the path under
 * test can bring the result. Two table tests at the end cover the back-off and the date parser.
 */
#include "overlay/session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "log_capture.hpp"
#include "sim/sim.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using overlay::Duration;

namespace {

// A TCP relay to the simulator that can hold new connections back, so a request can be caught
// while it is under way. Runs on the test's io_context.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  Gate(asio::io_context& io, std::uint16_t target)
      : io_(io), acc_(io, {asio::ip::make_address("127.0.0.1"), 0}), target_(target) {}

  // Needs a shared_ptr that already owns the Gate, so this can't move into the constructor. The
  // accept loop takes that owner as a parameter and so keeps the Gate alive until it ends.
  void Start() { asio::co_spawn(io_, accept(shared_from_this()), asio::detached); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }
  // Affects only connections accepted from now on; those already relayed keep flowing, which lets
  // a websocket stay up while a new request is caught.
  void Hold() { hold_ = true; }
  std::size_t Held() const { return held_.size(); }
  void Release() {
    hold_ = false;
    for (auto& s : held_) relay(s);
    held_.clear();
  }
  void Stop() {
    boost::system::error_code ignored;
    // Closing the acceptor ends the accept loop through its error. Closing the open sockets ends
    // the pumps the same way, and the io_context can't run out of work before that.
    acc_.close(ignored);
    held_.clear();
    for (auto& w : open_) {
      if (auto s = w.lock()) s->close(ignored);
    }
  }

 private:
  using Sock = std::shared_ptr<tcp::socket>;

  asio::awaitable<void> accept(std::shared_ptr<Gate> self) {
    for (;;) {
      auto accepting = acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      auto [ec, sock] = co_await std::move(accepting);
      if (ec) co_return;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      // Held weakly, so Stop can reach the socket without the list keeping a finished connection
      // alive.
      open_.push_back(s);
      if (hold_) {
        held_.push_back(s);
      } else {
        relay(s);
      }
    }
  }

  void relay(Sock down) {
    asio::co_spawn(
        io_,
        [self = shared_from_this(), down]() -> asio::awaitable<void> {
          auto up = std::make_shared<tcp::socket>(self->io_);
          self->open_.push_back(up);
          auto connecting = up->async_connect({asio::ip::make_address("127.0.0.1"), self->target_},
                                              asio::as_tuple(asio::use_awaitable));
          auto [ec] = co_await std::move(connecting);
          if (ec) {
            down->close(ec);
            co_return;
          }
          // One pump for each direction; both hold the two sockets, which stay alive until the
          // last pump ends.
          asio::co_spawn(self->io_, pump(down, up), asio::detached);
          asio::co_spawn(self->io_, pump(up, down), asio::detached);
        },
        asio::detached);
  }

  static asio::awaitable<void> pump(Sock from, Sock to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto reading = from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(reading);
      if (ec) break;
      // Writes the n bytes in full before the next read, since both use the same buffer.
      auto writing =
          asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      auto [wec, m] = co_await std::move(writing);
      if (wec) break;
    }
    // The end of one direction closes both sockets, so the other pump's pending read fails and it
    // ends as well.
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  asio::io_context& io_;
  tcp::acceptor acc_;
  std::uint16_t target_;
  bool hold_ = false;
  std::vector<Sock> held_;
  std::vector<std::weak_ptr<tcp::socket>> open_;
};

korvane::Shot storedShot(std::string id, std::string date) {
  korvane::Shot s;
  s.ID = 7;
  s.ShotID = std::move(id);
  s.Date = std::move(date);
  s.IsSuccess = true;
  s.BallSpeed = 151.5;
  s.ClubName = "7I";
  return s;
}

std::string shotID(const overlay::State& s) { return s.Shot ? s.Shot->ShotID : "<none>"; }

// Holds the session under test with all it talks to, and the helpers that move the loop forward.
// The coroutines spawned by start keep a plain this, so TearDown must see them end before the
// fixture is destroyed.
class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The token is cancelled before the peers go away, so the lost connection falls into a run
    // that is already ending and is not retried.
    run_.Cancel();
    for (auto& s : sims_) s->Stop();
    for (auto& g : gates_) g->Stop();
    // Every task ends with the run token: the loop runs out of work on its own.
    EXPECT_TRUE(until([&] { return ran_out(); }));
  }

  std::shared_ptr<sim::Simulator> startSim(sim::Options opt = {}) {
    opt.ClubDelay = 20ms;
    auto s = sim::Simulator::Start(io_, opt);
    EXPECT_TRUE(s.has_value());
    sims_.push_back(*s);
    return *s;
  }

  std::shared_ptr<Gate> startGate(const sim::Simulator& target) {
    auto g = std::make_shared<Gate>(io_, target.port());
    g->Start();
    gates_.push_back(g);
    return g;
  }

  // A session with short clip timings and back-off; `tune` adjusts it before it runs. `as_program`
  // starts it as the program does, restarted after a failure.
  void start(std::string host, const std::function<void(overlay::Session&)>& tune = {},
             bool as_program = false) {
    korvane::Client c;
    c.Host = std::move(host);
    session_ = std::make_shared<overlay::Session>(std::make_shared<const korvane::Client>(c), hub_);
    session_->ClipWait = 30ms;
    session_->ClipPoll = 30ms;
    session_->ClipGiveUp = 1s;
    session_->Backoff = [](int) -> Duration { return 20ms; };
    // Comes after the values above, so a test's own settings win, and before the session starts,
    // so they hold from its first step.
    if (tune) tune(*session_);
    if (as_program) {
      session_->Start(io_.get_executor(), run_);
      run_ended_ = true;  // the loop running out of work says it ended
    } else {
      asio::co_spawn(
          io_,
          [this, s = session_]() -> asio::awaitable<void> {
            auto running = s->Run(run_);
            co_await std::move(running);
            run_ended_ = true;
          },
          asio::detached);
    }
    // The published states as a subscriber sees them (back-to-back publishes may merge).
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          auto sub = hub_->Subscribe();
          for (;;) {
            // Races the next state against the end of the run; index 0 means the mailbox won.
            // Without run_.Wait() this coroutine would wait for a publish that never comes, and
            // TearDown would not see the loop run out.
            auto taking = (sub.mailbox().Take() || run_.Wait());
            auto got = co_await std::move(taking);
            if (got.index() != 0 || !std::get<0>(got)) co_return;
            seen_.push_back(std::move(*std::get<0>(got)));
          }
        },
        asio::detached);
  }

  // Runs the loop until `pred` holds, for at most 10 s.
  template <class Pred>
  bool until(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that ran out of work stays stopped, and run_for would return at once without
      // a restart. Work added since then, such as a co_spawn from the test, now gets its turn.
      if (io_.stopped()) io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }
  // stopped() is true after run_for only when no work was left; reaching the 5 ms limit does not
  // stop the context. A timer or socket read still pending on io_ therefore keeps this false.
  bool ran_out() {
    io_.run_for(5ms);
    return io_.stopped() && run_ended_;
  }

  // Searches the recorded history, because a state may already have been replaced in the hub when
  // the test looks.
  bool sawState(const std::function<bool(const overlay::State&)>& pred) {
    return std::any_of(seen_.begin(), seen_.end(), pred);
  }
  // Waits until the hub holds shot `id` as pushed, still waiting for its clip.
  void waitForWaiting(const std::string& id) {
    ASSERT_TRUE(until([&] {
      return sawState([&](const overlay::State& s) {
        return shotID(s) == id && s.Live && s.ClipStatus == "waiting" && s.ClipID.empty();
      });
    })) << "no waiting state for "
        << id;
  }
  bool connectedTimes(int n) { return logs_.Count("connected to the Korvane at ") >= n; }

  core::Result<void> loadLatest() {
    std::optional<core::Result<void>> got;
    asio::co_spawn(io_, session_->LoadLatest(core::Token()),
                   [&](std::exception_ptr, core::Result<void> r) { got = std::move(r); });
    EXPECT_TRUE(until([&] { return got.has_value(); }));
    return got.value_or(core::Fail("LoadLatest did not finish"));
  }

  // Declared first and so destroyed last: lines logged while the other members go away still find
  // their capture.
  LogCapture logs_;
  asio::io_context io_;
  core::Token run_;
  bool run_ended_ = false;
  std::shared_ptr<overlay::Hub> hub_ = overlay::NewHub();
  std::shared_ptr<overlay::Session> session_;
  std::vector<overlay::State> seen_;
  std::vector<std::shared_ptr<sim::Simulator>> sims_;
  std::vector<std::shared_ptr<Gate>> gates_;
};

struct ClipCase {
  const char* name;
  sim::ClipMode mode;
  bool notices;
  Duration clipWait;  // 1 h: the fallback never polls
  Duration giveUp;
  const char* want;
};

class SessionClipTest : public SessionTest, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(SessionClipTest, PushedShotWaitsThenGetsItsClipOrGivesUp) {
  const ClipCase& tc = GetParam();
  auto dev = startSim({.Clip = tc.mode, .VideoReady = tc.notices});
  start(dev->Host(), [&](overlay::Session& s) {
    s.ClipWait = tc.clipWait;
    s.ClipGiveUp = tc.giveUp;
  });
  ASSERT_TRUE(until([&] { return hub_->Snapshot().Connected; }));

  const auto shot = dev->PushShot();
  waitForWaiting(shot.ShotID);
  // Read after the waiting state, so the later seq + 1 counts just the step from waiting to the
  // end status.
  const auto seq = hub_->Snapshot().ClipSeq;
  if (tc.mode == sim::ClipMode::Manual) {
    ASSERT_TRUE(dev->MakeClipReady(shot.ShotID));
  }

  ASSERT_TRUE(until([&] { return hub_->Snapshot().ClipStatus != "waiting"; }));
  const auto st = hub_->Snapshot();
  EXPECT_EQ(st.ClipStatus, tc.want);
  // Giving the clip up raises ClipSeq by one just as an arrived clip does.
  EXPECT_EQ(st.ClipSeq, seq + 1);
  EXPECT_EQ(shotID(st), shot.ShotID);
  if (std::string_view(tc.want) == "ok") {
    EXPECT_EQ(st.ClipID, shot.ShotID);
    auto clip = hub_->Clip(shot.ShotID);
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(**clip, sim::Clip());
  } else {
    EXPECT_EQ(st.ClipID, "");
    EXPECT_FALSE(hub_->Clip(shot.ShotID).has_value());
  }
}

// Notice has an hour before the fallback starts, so just the simulator's notice can bring the
// clip. Fallback gets no notice and finds the clip by polling after 30 ms. NoClip polls for a clip
// that never exists and gives up after 600 ms.
INSTANTIATE_TEST_SUITE_P(
    Clips, SessionClipTest,
    ::testing::Values(ClipCase{"Notice", sim::ClipMode::Manual, true, 1h, 1h, "ok"},
                      ClipCase{"Fallback", sim::ClipMode::Manual, false, 30ms, 10s, "ok"},
                      ClipCase{"NoClip", sim::ClipMode::Never, true, 30ms, 600ms, "missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, SecondShotMakesTheFirstShotsTasksStale) {
  auto dev = startSim({.Clip = sim::ClipMode::Never});
  start(dev->Host(), [](overlay::Session& s) { s.ClipGiveUp = 600ms; });
  ASSERT_TRUE(until([&] { return hub_->Snapshot().Connected; }));

  const auto first = dev->PushShot();
  waitForWaiting(first.ShotID);
  const auto seq = hub_->Snapshot().ClipSeq;
  const auto second = dev->PushShot();
  waitForWaiting(second.ShotID);

  ASSERT_TRUE(until([&] { return hub_->Snapshot().ClipStatus == "missing"; }));
  EXPECT_EQ(shotID(hub_->Snapshot()), second.ShotID);
  // The first shot was pushed earlier, so its time to give up passes before the second's. Had its
  // tasks still acted, the count would be seq + 2; they must see that another shot is current and
  // leave the state alone.
  EXPECT_EQ(hub_->Snapshot().ClipSeq, seq + 1);
  EXPECT_FALSE(sawState([&](const overlay::State& s) {
    return shotID(s) == first.ShotID && s.ClipStatus == "missing";
  }));
}

TEST_F(SessionTest, NoticeForAnotherShotIsLoggedAndIgnored) {
  auto dev = startSim({.Clip = sim::ClipMode::Manual});
  // With an hour on both timers the fallback stays out of it, and the notices are what can start a
  // download.
  start(dev->Host(), [](overlay::Session& s) { s.ClipWait = s.ClipGiveUp = 1h; });
  ASSERT_TRUE(until([&] { return hub_->Snapshot().Connected; }));

  const auto first = dev->PushShot();
  waitForWaiting(first.ShotID);
  const auto second = dev->PushShot();
  waitForWaiting(second.ShotID);

  ASSERT_TRUE(dev->MakeClipReady(first.ShotID));
  const std::string ignored =
      "ignoring clip " + first.ShotID + ": the current shot is " + second.ShotID;
  ASSERT_TRUE(until([&] { return logs_.Count(ignored) == 1; }));

  // The current shot still gets its own clip, and only that one is cached.
  ASSERT_TRUE(dev->MakeClipReady(second.ShotID));
  ASSERT_TRUE(until([&] { return hub_->Snapshot().ClipStatus == "ok"; }));
  EXPECT_EQ(hub_->Snapshot().ClipID, second.ShotID);
  EXPECT_FALSE(hub_->Clip(first.ShotID).has_value());
}

TEST_F(SessionTest, FloodOfNoticesDownloadsTheClipOnce) {
  // The simulator sends no notice of its own here, so the session gets just the forty sent below
  // and the marker after them.
  auto dev = startSim({.Clip = sim::ClipMode::Manual, .VideoReady = false});
  start(dev->Host(), [](overlay::Session& s) { s.ClipWait = s.ClipGiveUp = 1h; });
  ASSERT_TRUE(until([&] { return hub_->Snapshot().Connected; }));

  const auto shot = dev->PushShot();
  waitForWaiting(shot.ShotID);
  ASSERT_TRUE(dev->MakeClipReady(shot.ShotID));
  const auto before = dev->ClipRequests();
  const std::string notice =
      R"({"event":"impactVideoReady","message":{"id":")" + shot.ShotID + R"("}})";
  for (int i = 0; i < 40; ++i) dev->SendRaw(notice);
  // Events are handled in order: once this one is logged, every notice above has been seen.
  dev->SendRaw(R"({"event":"impactVideoReady","message":{"id":"other"}})");
  const std::string marker = "ignoring clip other: the current shot is " + shot.ShotID;

  // Waits for both: ok alone could come while notices are still queued, and a second download
  // would then go uncounted.
  ASSERT_TRUE(until([&] { return hub_->Snapshot().ClipStatus == "ok" && logs_.Count(marker); }));
  EXPECT_EQ(hub_->Snapshot().ClipID, shot.ShotID);
  EXPECT_EQ(dev->ClipRequests() - before, 1u);
}

TEST_F(SessionTest, ClubDataMergesIntoTheCurrentShot) {
  auto dev = startSim({.Clip = sim::ClipMode::Manual});
  start(dev->Host(), [](overlay::Session& s) { s.ClipWait = s.ClipGiveUp = 1h; });
  ASSERT_TRUE(until([&] { return hub_->Snapshot().Connected; }));

  auto given = storedShot("C-3", "2024-05-01T14:03:07Z");
  given.ClubIsSuccess = true;
  given.ClubSpeed = 94.5;
  given.ClubAoA = -3.2;
  given.Smash = 1.38;
  const auto shot = dev->PushShot(given);  // club members come in their own frame
  // Waits on ClubSpeed, because the shot is first published without its club members and a
  // comparison of the whole shot would come too early.
  ASSERT_TRUE(until([&] {
    auto st = hub_->Snapshot();
    return st.Shot && st.Shot->ClubSpeed == shot.ClubSpeed;
  }));
  EXPECT_EQ(*hub_->Snapshot().Shot, shot);

  // A payload that does not decode is logged; the shot stays as it was and is re-published.
  const auto published = seen_.size();
  dev->SendRaw(R"({"event":"updateShotClubData","message":{"clubSpeed":"fast"}})");
  ASSERT_TRUE(until([&] { return logs_.Count("club data: ") == 1; }));
  ASSERT_TRUE(until([&] { return seen_.size() > published; }));
  EXPECT_EQ(*hub_->Snapshot().Shot, shot);
}

TEST_F(SessionTest, LatestStoredShotLoadsOnConnectWhenNewAndOnRequestAlways) {
  auto dev = startSim({.Clip = sim::ClipMode::Manual});
  // 14:03:07.25 at +02:00 is 12:03:07.25 in UTC, the time LastShotAt is compared with below.
  const auto a = storedShot("A-1", "2024-05-01T14:03:07.25+02:00");
  dev->SetHistory({a});
  start(dev->Host());

  ASSERT_TRUE(until([&] { return shotID(hub_->Snapshot()) == "A-1"; }));
  auto st = hub_->Snapshot();
  EXPECT_EQ(*st.Shot, a);
  EXPECT_FALSE(st.Live);
  EXPECT_EQ(st.ClipStatus, "ok");
  EXPECT_EQ(st.ClipID, "A-1");
  EXPECT_EQ(st.ClipSeq, 1);
  EXPECT_EQ(st.LastShotAt, overlay::ParseRFC3339("2024-05-01T12:03:07.25Z"));
  ASSERT_TRUE(hub_->Clip("A-1").has_value());

  // Reconnecting finds the same shot: nothing is loaded. A request loads it anyway.
  dev->DropAll();
  ASSERT_TRUE(until([&] { return connectedTimes(2); }));
  ASSERT_TRUE(loadLatest().has_value());
  st = hub_->Snapshot();
  // 2 and not 3: the start-up load counted one, the reconnect none and the request one.
  EXPECT_EQ(st.ClipSeq, 2);
  EXPECT_FALSE(st.Live);
  EXPECT_EQ(st.ClipStatus, "ok");

  // A new stored shot is loaded on the next connect; an unreadable date gives no time.
  hub_->Replay();  // live again, ClipSeq 3
  dev->SetHistory({storedShot("B-2", "yesterday")});
  dev->DropAll();
  ASSERT_TRUE(until([&] { return shotID(hub_->Snapshot()) == "B-2"; }));
  st = hub_->Snapshot();
  // The replay made it 3 and the load on connect 4. The load also takes Live back to false.
  EXPECT_EQ(st.ClipSeq, 4);
  EXPECT_FALSE(st.Live);
  EXPECT_FALSE(st.LastShotAt.has_value());
}

TEST_F(SessionTest, NoStoredShotChangesNothing) {
  auto dev = startSim();
  start(dev->Host());
  ASSERT_TRUE(until([&] { return hub_->Snapshot().Connected; }));
  ASSERT_TRUE(loadLatest().has_value());
  const auto st = hub_->Snapshot();
  EXPECT_FALSE(st.Shot);
  EXPECT_EQ(st.ClipSeq, 0);
  EXPECT_EQ(st.ClipStatus, "");
}

TEST_F(SessionTest, ShotPushedDuringALoadWins) {
  auto dev = startSim({.Clip = sim::ClipMode::Manual});
  dev->SetHistory({storedShot("A-1", "2024-05-01T14:03:07Z")});
  auto gate = startGate(*dev);
  start(gate->Host(), [](overlay::Session& s) { s.ClipWait = s.ClipGiveUp = 1h; });
  ASSERT_TRUE(until([&] { return hub_->Snapshot().ClipSeq == 1; }));  // the start-up load

  // Catch the load's history request at the gate, push a shot meanwhile, then let it through.
  gate->Hold();
  std::optional<core::Result<void>> loaded;
  asio::co_spawn(io_, session_->LoadLatest(core::Token()),
                 [&](std::exception_ptr, core::Result<void> r) { loaded = std::move(r); });
  // The load's request has opened its connection but gets no answer yet, so the load is under way
  // when the shot is pushed. The push itself travels over the websocket that was relayed before
  // Hold.
  ASSERT_TRUE(until([&] { return gate->Held() == 1; }));
  const auto pushed = dev->PushShot();
  waitForWaiting(pushed.ShotID);
  gate->Release();
  ASSERT_TRUE(until([&] { return loaded.has_value(); }));

  EXPECT_TRUE(loaded->has_value());
  const auto st = hub_->Snapshot();
  EXPECT_EQ(shotID(st), pushed.ShotID);
  EXPECT_TRUE(st.Live);
  EXPECT_EQ(st.ClipStatus, "waiting");
  // Still the 1 of the start-up load: the late answer was dropped, and the load reports success
  // all the same.
  EXPECT_EQ(st.ClipSeq, 1);
}

TEST_F(SessionTest, SetHostReconnectsAtOnceToTheNewAddress) {
  auto old_dev = startSim();
  auto new_dev = startSim({.Clip = sim::ClipMode::Manual});
  start(old_dev->Host(), [](overlay::Session& s) {
    s.Backoff = [](int) -> Duration { return 1h; };  // only an immediate reconnect can pass
    s.ClipWait = s.ClipGiveUp = 1h;
  });
  ASSERT_TRUE(until([&] { return connectedTimes(1); }));
  const auto http = session_->client()->HTTP;

  session_->SetHost(new_dev->Host());
  ASSERT_TRUE(until([&] { return logs_.Count("connected to the Korvane at " + new_dev->Host()); }));
  EXPECT_EQ(logs_.Count("lost the Korvane at " + old_dev->Host() + ": "), 1);
  EXPECT_EQ(session_->client()->Host, new_dev->Host());
  EXPECT_EQ(session_->client()->HTTP.Timeout, http.Timeout);

  // A push from the new simulator shows that the websocket moved too, not just the address held by
  // the client.
  const auto shot = new_dev->PushShot();
  waitForWaiting(shot.ShotID);
}

TEST_F(SessionTest, LostConnectionIsLoggedAndRetriedFromTheFirstBackoff) {
  auto dev = startSim();
  std::vector<int> waits;
  start(dev->Host(), [&](overlay::Session& s) {
    s.Backoff = [&](int n) -> Duration {
      waits.push_back(n);
      return 20ms;
    };
  });
  ASSERT_TRUE(until([&] { return connectedTimes(1); }));
  EXPECT_TRUE(hub_->Snapshot().Connected);

  dev->DropAll();
  ASSERT_TRUE(until([&] { return connectedTimes(2); }));
  EXPECT_EQ(logs_.Count("lost the Korvane at " + dev->Host() + ": "), 1);
  EXPECT_EQ(logs_.Count("can't reach the Korvane"), 0);
  // One loss means one wait, numbered 0: an attempt that succeeded leaves no failures to count.
  EXPECT_EQ(waits, std::vector<int>{0});
  EXPECT_TRUE(sawState([](const overlay::State& s) { return !s.Connected; }));
  EXPECT_TRUE(until([&] { return hub_->Snapshot().Connected; }));
}

TEST_F(SessionTest, UnreachableAddressLogsOnceAndBacksOff) {
  std::string host;
  {
    tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    host = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }  // closed again: nothing listens there
  std::vector<int> waits;
  start(host, [&](overlay::Session& s) {
    s.Backoff = [&](int n) -> Duration {
      waits.push_back(n);
      return 1ms;
    };
  });
  ASSERT_TRUE(until([&] { return waits.size() >= 4; }));
  // The number rises with each failure in a row, which is what lets DefaultBackoff lengthen its
  // waits.
  EXPECT_EQ((std::vector<int>(waits.begin(), waits.begin() + 4)), (std::vector<int>{0, 1, 2, 3}));

  const auto lines = logs_.Lines();
  // Four attempts or more have failed by now, but the log gets one line, so an address that stays
  // away does not fill it.
  ASSERT_EQ(logs_.Count("can't reach the Korvane at "), 1);
  const auto line = *std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("can't reach the Korvane at ");
  });
  EXPECT_TRUE(line.starts_with("can't reach the Korvane at " + host + ": ")) << line;
  EXPECT_TRUE(line.ends_with(" (retrying)")) << line;
  EXPECT_EQ(logs_.Count("lost the Korvane"), 0);
  EXPECT_FALSE(hub_->Snapshot().Connected);

  // A load request reports the failure and changes nothing.
  const auto before = hub_->Snapshot();
  EXPECT_FALSE(loadLatest().has_value());
  EXPECT_EQ(hub_->Snapshot().ClipSeq, before.ClipSeq);
  EXPECT_FALSE(hub_->Snapshot().Shot);
}

TEST_F(SessionTest, CancelledRunEndsEveryTaskAndLogsNothing) {
  auto dev = startSim({.Clip = sim::ClipMode::Manual, .VideoReady = false});
  start(dev->Host(), [](overlay::Session& s) {
    s.ClipWait = s.ClipPoll = s.ClipGiveUp = 1h;  // the fallback and the video fetch sleep
  });
  ASSERT_TRUE(until([&] { return hub_->Snapshot().Connected; }));
  const auto shot = dev->PushShot();
  waitForWaiting(shot.ShotID);
  // A notice before the clip is ready: the fetch finds nothing and waits to try again.
  dev->SendRaw(R"({"event":"impactVideoReady","message":{"id":")" + shot.ShotID + R"("}})");
  // Gives the fetch time to make its first try and begin its hour of sleep.
  io_.run_for(100ms);
  const auto lines_before = logs_.Lines().size();

  run_.Cancel();
  dev->Stop();
  // The sleepers have close to an hour to go, so the loop can run out within until's 10 s only if
  // the cancel wakes them.
  ASSERT_TRUE(until([&] { return ran_out(); }));
  EXPECT_FALSE(hub_->Snapshot().Connected);
  // Neither the closed connection nor the ended fetch may be logged as a failure when the run was
  // cancelled.
  EXPECT_EQ(logs_.Lines().size(), lines_before);
  // The fallback ended with the run and gave the clip up.
  EXPECT_EQ(hub_->Snapshot().ClipStatus, "missing");
}

// A run that ends by an exception (here the hub's watcher, on the connect) is logged and started
// again after the back-off, and the link works as before.
TEST_F(SessionTest, FailedRunIsLoggedAndRestartedAfterTheBackoff) {
  auto dev = startSim();
  // Shared with the watcher, which throws on the first connect and lets the second through.
  auto broke = std::make_shared<bool>(false);
  hub_->Watch([broke](const overlay::State& s) {
    if (s.Connected && !*broke) {
      *broke = true;
      throw std::runtime_error("the hub's watcher broke");
    }
  });
  std::vector<int> waits;
  start(
      dev->Host(),
      [&](overlay::Session& s) {
        s.Backoff = [&](int n) -> Duration {
          waits.push_back(n);
          return 20ms;
        };
      },
      /*as_program=*/true);
  ASSERT_TRUE(until([&] { return connectedTimes(2); }));
  EXPECT_EQ(logs_.Count("link to the Korvane: the hub's watcher broke"), 1);
  const auto lines = logs_.Lines();
  // Count matches a prefix; this finds the line as a whole, so nothing may follow the exception's
  // text.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "link to the Korvane: the hub's watcher broke"),
            lines.end());
  EXPECT_EQ(waits, std::vector<int>{0});
  EXPECT_TRUE(until([&] { return hub_->Snapshot().Connected; }));

  const auto shot = dev->PushShot();
  waitForWaiting(shot.ShotID);
}

// The wait is 2^n seconds while that stays below 30: n = 4 gives 16 s, and n = 5 would give 32 s
// and is cut to 30. n = 100 checks that a long row of failures does not overflow the doubling.
TEST(DefaultBackoff, DoublesFromOneSecondUpToThirty) {
  const std::pair<int, Duration> table[] = {{0, 1s},  {1, 2s},  {2, 4s},  {3, 8s},
                                            {4, 16s}, {5, 30s}, {6, 30s}, {100, 30s}};
  for (const auto& [n, want] : table) EXPECT_EQ(overlay::DefaultBackoff(n), want) << n;
}

TEST(ParseRFC3339, ReadsDateTimesAndRejectsEverythingElse) {
  using namespace std::chrono;
  const auto base = sys_days(2024y / May / 1) + 14h + 3min + 7s;
  // An offset is subtracted to get UTC: +02:00 moves base back two hours, and -00:30 moves it
  // forward 30 minutes. A fraction needs a digit after its point, an offset needs its colon, and
  // nothing may follow the zone. Dates are checked against the calendar: February 29 is valid in
  // 2024 and refused in 2023. Hour 24 and minute 60 are out of range.
  const std::pair<const char*, std::optional<system_clock::time_point>> table[] = {
      {"2024-05-01T14:03:07Z", base},
      {"2024-05-01t14:03:07z", base},
      {"2024-05-01T14:03:07.25+02:00", base - 2h + 250ms},
      {"2024-05-01T14:03:07.123456789-00:30", base + 30min + 123456789ns},
      {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29)},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-05-01 14:03:07Z", std::nullopt},
      {"2024-05-01T14:03:07", std::nullopt},
      {"2024-05-01T14:03:07.Z", std::nullopt},
      {"2024-05-01T14:03:07+0200", std::nullopt},
      {"2024-05-01T14:03:07Z ", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T14:60:00Z", std::nullopt},
      {"2024-5-01T14:03:07Z", std::nullopt},
  };
  for (const auto& [text, want] : table) EXPECT_EQ(overlay::ParseRFC3339(text), want) << text;
}

}  // namespace
