/*
 * Keeps the link to the Korvane alive and turns its events into hub state. Run connects, waits out
 * a backoff after a loss and connects again, while the events it receives start separate tasks
 * that look for the shot's clip. The number gen_ ties these together: each new shot or installed
 * load raises it, and a task holding an older number may no longer publish. mu_ guards the
 * session's shared fields and is taken before the hub's lock where both are needed, so nothing
 * running under the hub's lock may take mu_.
 */
#include "overlay/session.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/logger.hpp"
#include "core/spawn.hpp"

namespace overlay {

using namespace std::chrono_literals;

// Doubles from one second: n = 0 gives 1s, n = 3 gives 8s, and from n = 5 on the 32s are cut to
// 30s. Limiting the loop to five rounds also keeps a large n from overflowing the duration.
Duration DefaultBackoff(int n) {
  Duration d = 1s;
  for (int i = 0; i < std::min(n, 5); ++i) d *= 2;
  return std::min<Duration>(d, 30s);
}

namespace {

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // `pos` moves only on success; after a failure `out` may hold part of a number and must not be
  // used.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Accepts a string only if all of it matches, with a mandatory zone, and returns the moment in
// UTC. For example, "2024-05-01T10:00:00.25+02:00" becomes 08:00:00.25 UTC on that day.
std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // ok() refuses days that the month does not have, such as 30 February. A leap second, written as
  // 60, is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The worth of the next digit in nanoseconds. For ".25" the loop adds 2 * 100,000,000 and 5 *
    // 10,000,000, giving 250,000,000. After nine digits the scale is 0, so further digits are
    // accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool minus = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (minus) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // The offset says how far local time is ahead of UTC, hence the subtraction. The cast drops what
  // is finer than the system clock's tick.
  const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + frac;
  return time_point_cast<system_clock::duration>(local - offset);
}

Session::Session(std::shared_ptr<const korvane::Client> client, std::shared_ptr<overlay::Hub> hub)
    : Hub(std::move(hub)), client_(std::move(client)) {
  // The other methods use client_ without a null check, so it must always point to a client.
  if (!client_) client_ = std::make_shared<const korvane::Client>();
}

void Session::defaults() {
  // Zero durations and an empty Backoff mean "not set"; values chosen by the owner before Run are
  // kept.
  if (ClipWait == Duration::zero()) ClipWait = 3s;
  if (ClipPoll == Duration::zero()) ClipPoll = 1s;
  if (ClipGiveUp == Duration::zero()) ClipGiveUp = 15s;
  if (!Backoff) Backoff = DefaultBackoff;
}

std::shared_ptr<const korvane::Client> Session::client() {
  std::lock_guard lock(mu_);
  return client_;
}

// False once a newer shot or load has taken over. The answer can be outdated as soon as the lock
// is released, so code that publishes compares again under mu_.
bool Session::current(std::int64_t gen) {
  std::lock_guard lock(mu_);
  return gen == gen_;
}

core::Token Session::runTokenOr(const core::Token& tok) {
  std::lock_guard lock(mu_);
  return runTokenOrLocked(tok);
}

// The caller holds mu_. Until Run has stored its token, the caller's own token stands in.
core::Token Session::runTokenOrLocked(const core::Token& tok) { return runCtx_ ? *runCtx_ : tok; }

void Session::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string what) {
  // The task holds the session, so dropping the last outside reference cannot pull it away.
  core::Spawn(
      ex,
      [self = weak_from_this().lock(), task = std::move(task)]() mutable -> asio::awaitable<void> {
        co_await std::move(task);
      },
      std::move(what));
}

namespace {
constexpr std::string_view kRunTask = "link to the Korvane";
}  // namespace

void Session::Start(const asio::any_io_executor& ex, core::Token run) {
  startRun(ex, std::move(run), false);
}

// The callback starts the next run with `again` set, which makes runAgain wait before it connects.
void Session::startRun(const asio::any_io_executor& ex, core::Token run, bool again) {
  auto self = shared_from_this();
  core::Spawn(ex, self->runAgain(run, again), std::string(kRunTask), [self, ex, run] {
    // The next run is set going first: nothing below can keep it from starting.
    self->startRun(ex, run, true);
    self->endFailedRun();
  });
}

void Session::endFailedRun() {
  std::optional<core::Token> conn;
  {
    std::lock_guard lock(mu_);
    conn = cancelConn_;
  }
  // What the end of a connection attempt does: its pings and start-up load end, and the pages
  // learn that the link is down.
  if (conn) conn->Cancel();
  Hub->update([](LiveState& s) { s.Connected = false; });
}

asio::awaitable<void> Session::runAgain(core::Token run, bool again) {
  // attempts_ is a member, so the count carries over from the failed run. With the default
  // backoff, a count of 3 means a wait of 8 seconds.
  if (again) {
    // A failed run counts as a failed connection attempt.
    auto backoff = core::Sleep(run, Backoff(attempts_));
    const bool waited = co_await std::move(backoff);
    if (!waited) co_return;
    ++attempts_;
  }
  auto running = Run(run);
  co_await std::move(running);
}

asio::awaitable<void> Session::Run(core::Token run) {
  defaults();
  const auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mu_);
    runCtx_ = run;
  }

  while (!run.Done()) {
    // A child token lets one connection be ended, by SetHost for instance, while the run goes on.
    const core::Token conn = run.Child();
    std::shared_ptr<const korvane::Client> c;
    {
      std::lock_guard lock(mu_);
      // Token and client are swapped in under one lock. A SetHost before this point supplies the
      // new client; one after it cancels this very attempt. Either way no connection stays on the
      // old host.
      cancelConn_ = conn;
      c = client_;
    }

    bool connected = false;
    // Captures locals by reference, which holds because this coroutine's frame lives on while
    // Subscribe is awaited.
    auto on_connect = [&] {
      connected = true;
      attempts_ = 0;
      core::Logf("connected to the Korvane at {}", c->Host);
      Hub->update([](LiveState& s) { s.Connected = true; });
      spawn(ex, loadIfNew(conn), "loading the latest shot");
    };
    std::function<void(korvane::Event)> handler = handle(conn, ex);
    auto subscribing = c->Subscribe(conn, on_connect, std::move(handler));
    const core::Error err = co_await std::move(subscribing);

    // Ends the keep-alive pinging and a start-up load still under way.
    conn.Cancel();
    Hub->update([](LiveState& s) { s.Connected = false; });
    if (run.Done()) co_return;

    if (connected) {
      core::Logf("lost the Korvane at {}: {}", c->Host, err);
    } else if (attempts_ == 0) {
      // Logged for the first failure in a row only, so a device that is switched off does not fill
      // the log with retries.
      core::Logf("can't reach the Korvane at {}: {} (retrying)", c->Host, err);
    }

    bool host_changed;
    {
      std::lock_guard lock(mu_);
      // Reading and clearing in one step makes each host change skip the backoff once.
      host_changed = std::exchange(hostChanged_, false);
    }
    if (host_changed) {
      attempts_ = 0;
      continue;
    }
    // (Never co_await inside a condition: GCC 12 miscompiles it.)
    auto backoff = core::Sleep(run, Backoff(attempts_));
    const bool waited = co_await std::move(backoff);
    if (!waited) co_return;
    ++attempts_;
  }
}

// The returned function holds a bare `this`, so it must not be called after the session is gone.
std::function<void(korvane::Event)> Session::handle(core::Token conn, asio::any_io_executor ex) {
  return [this, conn = std::move(conn), ex = std::move(ex)](korvane::Event ev) {
    if (ev.Kind == korvane::EventShot) {
      if (ev.Shot) onShot(conn, ex, std::move(*ev.Shot));
    } else if (ev.Kind == korvane::EventClubData) {
      onClubData(ev.Message);
    } else if (ev.Kind == korvane::EventVideoReady) {
      onVideoReady(conn, ex, ev.VideoID);
    }
  };
}

void Session::onShot(const core::Token& tok, const asio::any_io_executor& ex, korvane::Shot shot) {
  std::int64_t gen;
  std::optional<core::Token> fall;
  {
    std::lock_guard lock(mu_);
    // From here on, tasks of the previous shot fail their generation check, and cancelling its
    // fallback ends that wait early.
    gen = ++gen_;
    if (cancelFall_) cancelFall_->Cancel();
    // Derived from the run's token, so the search for the clip outlives a lost connection but ends
    // after ClipGiveUp.
    fall = runTokenOrLocked(tok).WithTimeout(ex, ClipGiveUp);
    cancelFall_ = fall;
  }
  // Copied first, because the shot is moved into the hub below.
  std::string id = shot.ShotID;
  Hub->update([&](LiveState& s) {
    s.Shot = std::move(shot);
    s.Live = true;
    // An empty ClipID is what lets publishClip accept a clip for this shot.
    s.ClipID.clear();
    s.ClipStatus = "waiting";
    s.LastShotAt = std::chrono::system_clock::now();
  });
  spawn(ex, fallback(*fall, gen, id), "clip " + id);
}

void Session::onClubData(const std::string& payload) {
  std::optional<core::Error> err;
  Hub->update([&](LiveState& s) {
    if (!s.Shot) return;
    // The error is carried out of the callback so that logging happens after the hub's lock is
    // released.
    if (auto r = s.Shot->MergeClub(payload); !r) err = r.error();
  });
  if (err) core::Logf("club data: {}", *err);
}

void Session::onVideoReady(const core::Token& conn, const asio::any_io_executor& ex,
                           const std::string& id) {
  std::int64_t gen;
  {
    std::lock_guard lock(mu_);
    // Read before the snapshot: if a new shot arrives in between, the number is already old and
    // the download cannot publish its clip under that shot.
    gen = gen_;
  }
  const State snap = Hub->Snapshot();
  // Without a current shot, or with one that has no id, there is nothing to compare and the notice
  // is accepted.
  if (snap.Shot && !snap.Shot->ShotID.empty() && snap.Shot->ShotID != id) {
    core::Logf("ignoring clip {}: the current shot is {}", id, snap.Shot->ShotID);
    return;
  }
  // A repeated notice starts nothing while the clip is on its way or already shown: each
  // download holds up to a whole clip in memory.
  if (snap.ClipID == id) return;
  {
    std::lock_guard lock(mu_);
    // Only an early way out; the binding check is claimClip in fetchVideo.
    if (fetching_.contains(id)) return;
  }
  // Bound to the run, not the connection: the fetch survives a reconnect.
  spawn(ex, fetchVideo(runTokenOr(conn), gen, id), "clip " + id);
}

// Looks for the clip without relying on a notice. With the default times it first waits 3s, then
// pauses 1s between polls, until a clip is found, a newer shot arrives or the token's 15s are
// over. Whatever ended the search, a shot that is still current gets a closing publish.
asio::awaitable<void> Session::fallback(core::Token tok, std::int64_t gen, std::string id) {
  auto clipWait = core::Sleep(tok, ClipWait);
  bool go_on = co_await std::move(clipWait);
  while (go_on && current(gen)) {
    // A poll is skipped while a notice's download of the clip is under way.
    if (const auto claim = claimClip(id)) {
      // Asked for on each round, so a changed host is used from the next poll on.
      const auto c = client();
      auto fetching = c->FetchClip(tok, id);
      auto clip = co_await std::move(fetching);
      if (clip) {
        publishClip(gen, id, *clip);
        break;
      }
    }
    // The claim ended with the `if` above, so a notice can start its own download during this
    // pause.
    auto pollWait = core::Sleep(tok, ClipPoll);
    go_on = co_await std::move(pollWait);
  }

  // Held through the update, so no new shot can raise gen_ between the check and the publish and
  // be marked "missing" by mistake.
  std::lock_guard lock(mu_);
  if (gen != gen_) co_return;
  // Publishes even when the clip came meanwhile, so the pages see the final word.
  Hub->update([](LiveState& s) {
    if (!s.ClipID.empty()) return;
    s.ClipStatus = "missing";
    ++s.ClipSeq;
  });
}

// Makes up to three tries, with a pause of ClipPoll between them, and stops when a newer shot
// arrives. Giving up changes no state: marking the clip missing is left to the fallback.
asio::awaitable<void> Session::fetchVideo(core::Token tok, std::int64_t gen, std::string id) {
  constexpr int kAttempts = 3;
  for (int i = 0; i < kAttempts && current(gen); ++i) {
    // Another download of this clip (the fallback's poll, an earlier notice) is the one fetch.
    const auto claim = claimClip(id);
    // Held until the end of this round, pause included, so the fallback skips its polls meanwhile.
    if (!claim) co_return;
    const auto c = client();
    auto fetching = c->FetchClip(tok, id);
    auto clip = co_await std::move(fetching);
    if (clip) {
      publishClip(gen, id, *clip);
      co_return;
    }
    // A fetch cut short by the end of the run is no failure.
    if (tok.Done()) co_return;
    if (!core::Is(clip.error(), korvane::ErrNoClip)) core::Logf("clip {}: {}", id, clip.error());
    if (i + 1 == kAttempts) break;
    auto pollPause = core::Sleep(tok, ClipPoll);
    const bool waited = co_await std::move(pollPause);
    if (!waited) co_return;
  }
}

// Returns a guard that removes the id from fetching_ when it is dropped, or null if the id is
// already claimed. The pointer is never used as an object: it is non-null to signal success, and
// its deleter does the work. That deleter locks mu_, so a claim must not be dropped while mu_ is
// held. It also keeps the session alive.
std::shared_ptr<void> Session::claimClip(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!fetching_.insert(id).second) return nullptr;
  return std::shared_ptr<void>(this, [self = shared_from_this(), id](void*) {
    std::lock_guard lock(self->mu_);
    self->fetching_.erase(id);
  });
}

// Returns true only if this call put the clip on show. The bytes and the state change go in under
// one hub lock, so a page that learns the new ClipID can already find its bytes in the cache.
bool Session::publishClip(std::int64_t gen, const std::string& id, const ClipBytes& bytes) {
  std::lock_guard lock(mu_);
  if (gen != gen_) return false;
  bool published = false;
  {
    std::lock_guard hub_lock(Hub->mu());
    auto& s = Hub->stateLocked();
    // A second clip for the same shot (notice and fallback both found it) is dropped.
    if (s.ClipID.empty()) {
      Hub->putClipLocked(id, bytes);
      s.ClipID = id;
      s.ClipStatus = "ok";
      ++s.ClipSeq;
      Hub->publishLocked();
      published = true;
    }
  }
  // Ends the fallback's remaining waits.
  if (published && cancelFall_) cancelFall_->Cancel();
  return published;
}

// Fetches the shot and its clip with no lock held, then installs both in one step if gen_ has not
// moved since the start. Any error returns before the state is touched.
asio::awaitable<core::Result<void>> Session::load(core::Token tok, bool onlyIfNew) {
  std::int64_t g0;
  std::shared_ptr<const korvane::Client> c;
  {
    std::lock_guard lock(mu_);
    g0 = gen_;
    c = client_;
  }

  auto asking = c->LatestShot(tok);
  auto latest = co_await std::move(asking);
  if (!latest) co_return core::Fail(latest.error());
  // The device has no shot yet: a success that leaves the state as it is.
  if (!*latest) co_return core::Result<void>{};
  korvane::Shot shot = std::move(**latest);

  if (onlyIfNew) {
    // After a reconnect the latest shot is often the one on show; leaving it alone keeps its Live
    // flag and clip.
    const State snap = Hub->Snapshot();
    if (snap.Shot && snap.Shot->ShotID == shot.ShotID) co_return core::Result<void>{};
  }

  ClipBytes clip;
  auto fetching = c->FetchClip(tok, shot.ShotID);
  auto fetched = co_await std::move(fetching);
  if (fetched) {
    clip = *fetched;
  } else if (!core::Is(fetched.error(), korvane::ErrNoClip)) {
    // A shot without a clip is still installed, as "missing"; any other error gives up the load.
    co_return core::Fail(fetched.error());
  }
  // Stays empty for a date that does not parse, and LastShotAt is then absent.
  const std::optional<TimePoint> at = ParseRFC3339(shot.Date);

  std::lock_guard lock(mu_);
  // A shot pushed (or another load installed) meanwhile wins.
  if (gen_ != g0) co_return core::Result<void>{};
  // Makes tasks for the replaced shot obsolete, as well as any other load still under way.
  ++gen_;
  if (cancelFall_) cancelFall_->Cancel();

  std::lock_guard hub_lock(Hub->mu());
  auto& s = Hub->stateLocked();
  std::string id = shot.ShotID;
  s.Shot = std::move(shot);
  s.Live = false;
  s.LastShotAt = at;
  s.ClipID.clear();
  s.ClipStatus = "missing";
  if (clip) {
    Hub->putClipLocked(id, clip);
    s.ClipID = std::move(id);
    s.ClipStatus = "ok";
  }
  ++s.ClipSeq;
  Hub->publishLocked();
  co_return core::Result<void>{};
}

asio::awaitable<void> Session::loadIfNew(core::Token tok) {
  auto loading = load(tok, true);
  auto r = co_await std::move(loading);
  // An error after the connection has ended is expected and not logged.
  if (!r && !tok.Done()) core::Logf("loading the latest shot: {}", r.error());
}

asio::awaitable<core::Result<void>> Session::LoadLatest(core::Token tok) {
  // Keeps the session alive across the waits; loadIfNew gets the same protection from spawn.
  auto keep = weak_from_this().lock();
  auto loading = load(std::move(tok), false);
  auto r = co_await std::move(loading);
  co_return r;
}

void Session::SetHost(std::string host) {
  std::optional<core::Token> conn;
  {
    std::lock_guard lock(mu_);
    // A new object instead of a change in place, because running downloads share the old client
    // and must finish with a stable one.
    auto next = std::make_shared<korvane::Client>();
    next->Host = std::move(host);
    next->HTTP = client_->HTTP;
    client_ = std::move(next);
    hostChanged_ = true;
    conn = cancelConn_;
  }
  // Outside the lock: ending the connection wakes the run loop.
  if (conn) conn->Cancel();
}

}  // namespace overlay
