// A shot from the launch-monitor simulator travels through the session and the hub to a page.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/text.hpp"
#include "harness.hpp"
#include "metrics/metrics.hpp"
#include "sim/sim.hpp"

namespace servertest {
namespace {

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Options opt;
    opt.ClubDelay = 20ms;
    opt.ClipDelay = 50ms;
    auto started = sim::Simulator::Start(sim_io_, opt);
    ASSERT_TRUE(started);
    sim_ = *started;
    sim_thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(sim_io_);
      sim_io_.run();
    });
    server_ = std::make_unique<TestServer>(TestServer::Setup{
        .with_session = true, .korvane = sim_->Host(), .tune_session = [](overlay::Session& s) {
          s.ClipWait = 30ms;
          s.ClipPoll = 30ms;
          s.Backoff = [](int) -> overlay::Duration { return 20ms; };
        }});
  }
  void TearDown() override {
    server_.reset();
    if (sim_) sim_->Stop();
    sim_io_.stop();
    if (sim_thread_.joinable()) sim_thread_.join();
  }

  static std::string str(const json::Value* v) { return v ? v->str : ""; }
  static std::string metricValue(const json::Value& view, std::string_view key) {
    return str(Member(*Member(*Member(view, "metrics"), key), "value"));
  }

  asio::io_context sim_io_;
  std::shared_ptr<sim::Simulator> sim_;
  std::thread sim_thread_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(EndToEnd, PushedShotReachesThePageWithItsClip) {
  WsClient page(server_->port());
  ASSERT_TRUE(page.ReadUntil([](const json::Value& v) {
    const auto* c = Member(v, "connected");
    return c && c->boolean;
  }));
  // "connected" comes once our side of the link is open; the simulator may take a moment
  // longer to count the subscriber, and a shot pushed before that only reaches the history.
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (sim_->Subscribers() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(sim_->Subscribers(), 1u);
  korvane::Shot pushed;
  pushed.IsSuccess = true;
  pushed.BallSpeed = 151.26;
  const auto shot = sim_->PushShot(pushed);

  auto live =
      page.ReadUntil([](const json::Value& v) { return str(Member(v, "source")) == "live"; });
  ASSERT_TRUE(live);
  EXPECT_EQ(metricValue(*live, "ballSpeed"), "151.3");
  EXPECT_EQ(str(Member(*live, "shotTime")).size(), 8u);

  auto ok =
      page.ReadUntil([](const json::Value& v) { return str(Member(v, "clipStatus")) == "ok"; });
  ASSERT_TRUE(ok);
  const std::string url = str(Member(*ok, "clipURL"));
  EXPECT_EQ(url, "/clip/" + core::EscapePathSegment(shot.ShotID) + ".mp4");
  const auto clip = Do(server_->port(), Call{.target = url});
  EXPECT_EQ(clip.result_int(), 200);
  EXPECT_EQ(clip.body(), sim::Clip());
}

TEST_F(EndToEnd, LoadLatestInstallsTheStoredShot) {
  WsClient page(server_->port());
  ASSERT_TRUE(page.Read());
  // Nothing stored yet: no error, nothing changes.
  EXPECT_EQ(Api(server_->port(), http::verb::post, "/api/load-latest").result_int(), 204);
  EXPECT_FALSE(server_->hub->Snapshot().Shot);

  auto stored = sim_->PushShot();
  // Once its clip is ready, loading it again brings the clip along.
  ASSERT_TRUE(
      page.ReadUntil([](const json::Value& v) { return str(Member(v, "clipStatus")) == "ok"; }));
  EXPECT_EQ(Api(server_->port(), http::verb::post, "/api/load-latest").result_int(), 204);
  auto loaded =
      page.ReadUntil([](const json::Value& v) { return str(Member(v, "source")) == "history"; });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(str(Member(*loaded, "clipURL")),
            "/clip/" + core::EscapePathSegment(stored.ShotID) + ".mp4");
}

}  // namespace
}  // namespace servertest
