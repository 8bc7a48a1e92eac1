/*
 * Checks how the hub hands its state to subscribers and keeps clips. A call of update, Touch or
 * Replay publishes the state to the mailbox of each current subscriber, where it replaces one not
 * yet taken; TryTake empties the mailbox and Take waits for the next publish. Clips go into a
 * small cache under the hub's mutex and are handed out as shared pointers. Several tests first
 * take the state left by Subscribe, so that what they read next comes from the step under test.
 */
#include "overlay/hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

korvane::Shot shotWithID(std::string id) {
  korvane::Shot s;
  s.ShotID = std::move(id);
  s.IsSuccess = true;
  return s;
}

overlay::ClipBytes bytes(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

TEST(Hub, NewSubscriberFindsTheCurrentStateAtOnce) {
  auto hub = overlay::NewHub();
  auto sub = hub->Subscribe();
  auto first = sub.mailbox().TryTake();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->Shot);
  EXPECT_EQ(first->ClipStatus, "");
  EXPECT_EQ(first->ClipSeq, 0);
  EXPECT_FALSE(first->LastShotAt.has_value());
  EXPECT_FALSE(sub.mailbox().TryTake().has_value());
}

TEST(Hub, SubscriberOnlySeesTheNewestState) {
  auto hub = overlay::NewHub();
  auto sub = hub->Subscribe();
  (void)sub.mailbox().TryTake();
  // Two publishes without a take between them: the mailbox has room for one state, so the take
  // below gives 2 and a further one nothing.
  hub->update([](overlay::LiveState& s) { s.ClipSeq = 1; });
  hub->update([](overlay::LiveState& s) { s.ClipSeq = 2; });
  auto got = sub.mailbox().TryTake();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ClipSeq, 2);
  EXPECT_FALSE(sub.mailbox().TryTake().has_value());

  // The next take waits for the next publish.
  asio::io_context io;
  std::optional<overlay::State> waited;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 5ms);
        // Fires while the coroutine is suspended in Take. Touch publishes without a change, so the
        // state that arrives still has ClipSeq 2.
        t.async_wait([&](auto) { hub->Touch(); });
        auto taking = sub.mailbox().Take();
        waited = co_await std::move(taking);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->ClipSeq, 2);
}

TEST(Hub, UnsubscribedMailboxGetsNothing) {
  auto hub = overlay::NewHub();
  auto sub = hub->Subscribe();
  (void)sub.mailbox().TryTake();
  sub.Unsubscribe();
  sub.Unsubscribe();  // again: nothing happens
  hub->Touch();
  EXPECT_FALSE(sub.mailbox().TryTake().has_value());
  { auto other = hub->Subscribe(); }  // destroyed: unsubscribed
  // Publishes once more after the subscription is gone; a mailbox still registered after its
  // destruction would be written to here.
  hub->Touch();
}

TEST(Hub, ClipCacheKeepsFiveNewestWithoutCopies) {
  auto hub = overlay::NewHub();
  std::vector<overlay::ClipBytes> stored;
  {
    // putClipLocked leaves the locking to its caller. The block ends before hub->Clip is called,
    // so the lock is not held then.
    std::lock_guard lock(hub->mu());
    for (int i = 0; i < 6; ++i) {
      stored.push_back(bytes("clip" + std::to_string(i)));
      hub->putClipLocked("id" + std::to_string(i), stored.back());
    }
  }
  EXPECT_FALSE(hub->Clip("id0").has_value());
  for (int i = 1; i < 6; ++i) {
    auto c = hub->Clip("id" + std::to_string(i));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->get(), stored[i].get());  // the very bytes stored, not a copy
  }
  EXPECT_FALSE(hub->Clip("").has_value());

  // Storing a cached id again moves it to the newest place with the new bytes; nothing drops.
  auto handed_out = *hub->Clip("id1");
  {
    // From oldest to newest the cache holds id1 to id5. Storing id1 again gives id2, id3, id4,
    // id5, id1, so id6 pushes out id2.
    std::lock_guard lock(hub->mu());
    hub->putClipLocked("id1", bytes("new"));
    hub->putClipLocked("id6", bytes("six"));  // drops the oldest, which is now id2
  }
  EXPECT_EQ(**hub->Clip("id1"), "new");
  EXPECT_FALSE(hub->Clip("id2").has_value());
  EXPECT_TRUE(hub->Clip("id3").has_value());
  EXPECT_EQ(*handed_out, "clip1");  // a clip handed out stays valid after it is replaced
}

TEST(Hub, ReplayCountsOnlyWithAShotButAlwaysPublishes) {
  auto hub = overlay::NewHub();
  auto sub = hub->Subscribe();
  (void)sub.mailbox().TryTake();
  hub->Replay();
  auto s = sub.mailbox().TryTake();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ClipSeq, 0);
  EXPECT_FALSE(s->Live);

  hub->update([](overlay::LiveState& st) {
    st.Shot = shotWithID("a");
    st.Live = false;  // a loaded shot
  });
  (void)sub.mailbox().TryTake();
  // Besides raising ClipSeq from 0 to 1, a replay turns a loaded shot live.
  hub->Replay();
  s = sub.mailbox().TryTake();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ClipSeq, 1);
  EXPECT_TRUE(s->Live);
}

TEST(Hub, SnapshotsDoNotFollowLaterChangesOfTheShot) {
  auto hub = overlay::NewHub();
  hub->update([](overlay::LiveState& s) { s.Shot = shotWithID("a"); });
  auto sub = hub->Subscribe();
  const auto before = hub->Snapshot();
  const auto first = sub.mailbox().TryTake();
  // Changes the hub's own Shot in place. The earlier snapshot and mailbox state keep 0 because
  // they hold a copy of the shot and not this object.
  hub->update([](overlay::LiveState& s) { s.Shot->ClubSpeed = 99; });
  EXPECT_EQ(before.Shot->ClubSpeed, 0);
  EXPECT_EQ(first->Shot->ClubSpeed, 0);
  const auto after = sub.mailbox().TryTake();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Shot->ClubSpeed, 99);

  // One publish shares one copy among its subscribers.
  auto sub2 = hub->Subscribe();
  (void)sub2.mailbox().TryTake();
  hub->Touch();
  EXPECT_EQ(sub.mailbox().TryTake()->Shot.get(), sub2.mailbox().TryTake()->Shot.get());
}

}  // namespace
