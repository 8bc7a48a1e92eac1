#include "overlay/shot_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/logger.hpp"
#include "overlay/journal.hpp"
#include "platform/platform.hpp"

namespace overlay {

namespace {

namespace fs = std::filesystem;

// Waiting changes beyond this many (a store that fails for hours) are folded into one write of
// the session in memory.
constexpr std::size_t kMaxWaiting = 20000;
// Commits between two foldings of the log of changes into the file (some 5 pages each).
constexpr int kCommitsPerCheckpoint = 100;
// The writer's page cache: a commit touches a dozen pages; the rest stays with the system.
constexpr int kWriterCacheKiB = 64;

std::int64_t toNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
TimePoint fromNanos(std::int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}
std::int64_t nowNanos() { return toNanos(std::chrono::system_clock::now()); }

std::optional<std::int64_t> nanosOf(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return toNanos(*t);
}

store::StoredShot stored(const LoggedShot& s) {
  store::StoredShot out;
  out.At = nanosOf(s.At);
  out.Key = store::ShotKey(s.Shot, out.At);
  out.Live = s.Live;
  out.Shot = s.Shot;
  return out;
}

std::shared_ptr<const LoggedShot> logged(store::StoredShot s) {
  LoggedShot out;
  out.Shot = std::move(s.Shot);
  out.Live = s.Live;
  if (s.At) out.At = fromNanos(*s.At);
  return std::make_shared<const LoggedShot>(std::move(out));
}

bool fileThere(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// `base`, or `base` with "-2", "-3", ... after it: a name no file has yet.
std::string freeName(const std::string& base) {
  if (!fileThere(platform::ToPath(base))) return base;
  for (int n = 2;; ++n) {
    auto name = fmt::format("{}-{}", base, n);
    if (!fileThere(platform::ToPath(name)) || n > 100000) return name;
  }
}

// The old session files in `dir`: "session.jsonl", and "session-N.jsonl" that a run which could
// not use the first one wrote instead.
std::vector<std::string> journalsIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = platform::FromPath(it->path().filename());
    if (name == "session.jsonl" ||
        (name.starts_with("session-") && name.ends_with(".jsonl") && name.size() > 14 &&
         std::all_of(name.begin() + 8, name.end() - 6,
                     [](char c) { return c >= '0' && c <= '9'; }))) {
      out.push_back(platform::FromPath(it->path()));
    }
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace

std::string ShotLog::Key(const korvane::Shot& shot, const std::optional<TimePoint>& at) {
  return store::ShotKey(shot, nanosOf(at));
}

ShotLog::ShotLog(std::string path) : ShotLog(std::move(path), Options{}) {}

ShotLog::ShotLog(std::string path, Options opt)
    : path_(std::move(path)), opt_([&] {
        opt.MaxShots = std::max<std::size_t>(opt.MaxShots, 1);
        return opt;
      }()) {
  started_ = std::chrono::system_clock::now();
  importJournals();
  load();
  checkDue_ = store_ && opt_.Check;
  checkAt_ = std::chrono::steady_clock::now() + opt_.CheckAfter;
  writer_ = std::thread([this] { run(); });
}

ShotLog::~ShotLog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    wanted_ = true;  // a large file's check is not waited for
  }
  cv_.notify_all();
  writer_.join();
}

void ShotLog::importJournals() {
  const auto dir = platform::ToPath(path_).parent_path();
  std::vector<std::pair<std::string, Journal>> found;
  for (const auto& file : journalsIn(dir.empty() ? fs::path(".") : dir)) {
    auto j = ReadJournal(file);
    if (!j) {
      core::Logf("session file {} {}; left as it is", file,
                 j.error().Code() ? fmt::format("is unreadable ({})", j.error().What())
                                  : std::string("is not a session file"));
      continue;
    }
    found.emplace_back(file, std::move(*j));
  }
  // Oldest first: the latest session is the one that goes on.
  std::ranges::stable_sort(found, {}, [](const auto& f) { return f.second.Started; });
  for (auto& [file, j] : found) importJournal(file, j);
}

void ShotLog::importJournal(const std::string& file, const Journal& j) {
  auto fail = [&](const core::Error& e) {
    core::Logf("session file {} could not be taken into {} ({}); left as it is", file, path_,
               e.What());
  };
  if (!openStore(/*create=*/true)) {
    fail(core::Error(where_));
    return;
  }
  // The file's name and start tell it apart: a crash between the commit and the rename below
  // finds it taken in already, and only renames it.
  const auto mark =
      fmt::format("{} {}", platform::FromPath(platform::ToPath(file).filename()), j.Started);
  std::size_t taken = 0;
  auto done = [&]() -> core::Result<void> {
    auto tx = store::Tx::Begin(store_.Connection());
    if (!tx) return core::Fail(tx.error());
    auto seen = store_.Imported(mark);
    if (!seen) return core::Fail(seen.error());
    if (*seen) return {};
    auto current = store_.Current();
    if (!current) return core::Fail(current.error());
    std::int64_t last = j.Started;
    for (const auto& s : j.Shots) last = std::max(last, s.At.value_or(last));
    // It becomes the current session unless the file already has a later one.
    const bool later = *current && (*current)->Started > j.Started;
    if (*current && !later) {
      auto ended = store_.EndSession((*current)->Id, (*current)->LastShot.value_or(j.Started));
      if (!ended) return ended;
    }
    auto id = store_.StartSession(j.Started, j.LeftOut);
    if (!id) return core::Fail(id.error());
    for (const auto& s : j.Shots) {
      auto put = store_.Put(*id, s);
      if (!put) return core::Fail(put.error());
      if (*put == *id) ++taken;
    }
    if (later) {
      if (auto ended = store_.EndSession(*id, last); !ended) return ended;
    }
    if (auto marked = store_.MarkImported(mark, nowNanos()); !marked) return marked;
    return tx->Commit();
  }();
  if (!done) {
    fail(done.error());
    store_ = {};
    return;
  }
  const auto kept = freeName(file + ".imported");
  if (auto ec = platform::RenameReplace(platform::ToPath(file), platform::ToPath(kept))) {
    core::Logf("session file {}: its {} shot(s) are in {}, but it could not be renamed ({})", file,
               j.Shots.size(), path_, ec.message());
    return;
  }
  core::Logf("session file {}: {} shot(s) moved into {}; the file is kept as {}", file, taken,
             path_, kept);
  if (j.Damaged > 0) core::Logf("session file {}: {} damaged line(s) skipped", file, j.Damaged);
  if (j.Torn) core::Logf("session file {}: dropped a last line cut short", file);
}

bool ShotLog::openStore(bool create, bool may_wait) {
  if (store_) return true;
  if (create) {
    // The settings folder too appears with the first shot.
    const auto dir = platform::ToPath(path_).parent_path();
    if (!dir.empty()) (void)platform::MakeDirs(dir);
  }
  // The start never waits for another program's lock; the writer waits a moment for it (another
  // copy making the file or committing) before it counts the file as held.
  store_ = store::ShotStore::Open(path_, create, kWriterCacheKiB, may_wait ? 2000 : 0);
  const auto status = store_.Status();
  if (status == store::Opened::Damaged) {
    const auto why = store_.Why()->What();
    if (!moveAside(why)) return false;
    return create && openStore(create, may_wait);
  }
  std::lock_guard lock(mu_);
  held_ = status == store::Opened::Held;
  newer_ = status == store::Opened::Newer;
  switch (status) {
    case store::Opened::Ok:
      pagesSet_ = 0;
      where_ = path_;
      return true;
    case store::Opened::Held:
      where_ = fmt::format("memory for now: {} cannot be opened ({})", path_, store_.Why()->What());
      break;
    case store::Opened::Newer:
      where_ = fmt::format("memory: {} is left as it is, {}", path_, store_.Why()->What());
      break;
    default:
      where_ = path_;
      break;
  }
  return false;
}

bool ShotLog::moveAside(const std::string& why) {
  store_ = {};
  const auto bad = freeName(path_ + ".bad");
  if (auto ec = platform::RenameReplace(platform::ToPath(path_), platform::ToPath(bad))) {
    core::Logf(
        "shots database {} is damaged ({}); it could not be moved aside ({}), so it is left as "
        "it is and the session is kept in memory",
        path_, why, ec.message());
    std::lock_guard lock(mu_);
    held_ = true;
    where_ = fmt::format("memory for now: {} is damaged ({}) and could not be kept aside ({})",
                         path_, why, ec.message());
    return false;
  }
  // The log of changes not yet folded in belongs to the copy kept; the index of it is rebuilt.
  std::error_code ignored;
  (void)platform::RenameReplace(platform::ToPath(path_ + "-wal"), platform::ToPath(bad + "-wal"));
  fs::remove(platform::ToPath(path_ + "-shm"), ignored);
  core::Logf("shots database {} is damaged ({}); kept as {}, a new one begins", path_, why, bad);
  std::lock_guard lock(mu_);
  held_ = false;
  where_ = fmt::format("{} (a new one: the damaged one is kept as {})", path_, bad);
  return true;
}

void ShotLog::load() {
  if (!openStore(/*create=*/false)) return;
  // Only which session goes on: its shots are read by the writer, so that the program answers
  // its first requests without waiting for them.
  auto current = store_.Current();
  if (!current) {
    const int rc = store::PrimaryOf(current.error());
    if (rc == store::kCorrupt || rc == store::kNotADb) {
      moveAside(current.error().What());
    } else {
      store_ = {};
      std::lock_guard lock(mu_);
      held_ = true;
      where_ = fmt::format("memory for now: {} cannot be read ({})", path_, current.error().What());
    }
    return;
  }
  if (!*current) return;
  sessionId_ = (*current)->Id;
  started_ = fromNanos((*current)->Started);
  leftOut_ = (*current)->LeftOut;
  loadDue_ = true;
  ++queued_;  // a Flush waits for it too
}

std::deque<std::shared_ptr<const LoggedShot>>::iterator ShotLog::findLocked(
    const std::string& key) {
  // Most shots are new: the set answers those without a look at every stored shot.
  if (!keys_.contains(key)) return shots_.end();
  auto it = std::find_if(shots_.rbegin(), shots_.rend(),
                         [&](const auto& s) { return Key(s->Shot, s->At) == key; });
  return it == shots_.rend() ? shots_.end() : std::prev(it.base());
}

void ShotLog::pushLocked(std::shared_ptr<const LoggedShot> shot, std::string key) {
  shots_.push_back(std::move(shot));
  keys_.insert(std::move(key));
  if (shots_.size() > opt_.MaxShots) {
    keys_.erase(Key(shots_.front()->Shot, shots_.front()->At));
    shots_.pop_front();
  }
}

void ShotLog::enqueueLocked(op o) {
  ++queued_;
  wanted_.store(true, std::memory_order_relaxed);
  if (o.shot) {
    auto key = Key(o.shot->Shot, o.shot->At);
    if (auto it = waiting_.find(key); it != waiting_.end()) {
      ops_[it->second] = std::move(o);  // one row: only its last state counts
      return;
    }
    if (ops_.size() >= kMaxWaiting) {
      // What waits that long is folded into one write of the session in memory; what has left
      // memory meanwhile is in the waiting list no more.
      core::Logf(
          "shots database {}: more than {} changes wait; only the {} shot(s) of the "
          "session in memory are kept for it",
          path_, kMaxWaiting, shots_.size());
      ops_.clear();
      waiting_.clear();
      whole_ = true;
      return;
    }
    waiting_.emplace(std::move(key), ops_.size());
  } else {
    waiting_.clear();  // a shot after a new session is a row of its own
  }
  ops_.push_back(std::move(o));
}

bool ShotLog::Record(const State& state) {
  if (!state.Shot) return false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const auto key = Key(*state.Shot, state.LastShotAt);
    if (key == leftOut_) return false;
    auto it = findLocked(key);
    std::shared_ptr<const LoggedShot> kept;
    if (it != shots_.end()) {
      if ((*it)->Shot == *state.Shot) return false;
      // The same shot, changed (club data): its origin and time stay as first seen.
      kept = std::make_shared<const LoggedShot>(LoggedShot{*state.Shot, (*it)->Live, (*it)->At});
      *it = kept;
    } else {
      kept =
          std::make_shared<const LoggedShot>(LoggedShot{*state.Shot, state.Live, state.LastShotAt});
      pushLocked(kept, key);
    }
    ++version_;
    enqueueLocked(op{.shot = std::move(kept), .started = 0, .leftOut = {}});
    // A writer that is already gathering or writing takes this change with the others: only an
    // idle one needs waking (a wake-up is a system call and a thread switch per shot).
    wake = writerIdle_;
  }
  if (wake) cv_.notify_all();
  return true;
}

void ShotLog::Clear(const State& current) {
  {
    std::lock_guard lock(mu_);
    shots_.clear();
    keys_.clear();
    leftOut_ = current.Shot ? Key(*current.Shot, current.LastShotAt) : std::string();
    started_ = std::chrono::system_clock::now();
    sessionId_.reset();
    ++version_;
    enqueueLocked(op{.shot = nullptr, .started = toNanos(started_), .leftOut = leftOut_});
  }
  cv_.notify_all();
}

SessionShots ShotLog::Shots() const {
  std::lock_guard lock(mu_);
  return SessionShots{started_, {shots_.begin(), shots_.end()}, version_};
}

void ShotLog::OnReload(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

std::string ShotLog::Where() const {
  std::lock_guard lock(mu_);
  return where_;
}

std::optional<std::int64_t> ShotLog::CurrentId() const {
  std::lock_guard lock(mu_);
  return sessionId_;
}

void ShotLog::LimitPages(std::int64_t pages) {
  std::lock_guard lock(mu_);
  pages_ = pages;
}

bool ShotLog::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (failing_) {
    retryNow_ = true;
    ++queued_;  // the retry is a write of its own to wait for
  }
  const auto target = queued_;
  ++hurry_;
  cv_.notify_all();
  const bool done = cv_.wait_for(lock, limit, [&] { return written_ >= target; });
  --hurry_;
  return done && !failing_;
}

core::Result<ShotLog::committed> ShotLog::commit(const batch& b) {
  const bool has_shots =
      !b.shots.empty() || std::ranges::any_of(b.ops, [](const op& o) { return o.shot != nullptr; });
  if (!store_ && !openStore(/*create=*/has_shots, /*may_wait=*/true)) {
    std::lock_guard lock(mu_);
    // A file is made only for a shot to keep.
    if (!has_shots && !held_ && !newer_) return committed{};
    return core::Fail(where_);
  }
  if (b.pages != pagesSet_) {
    (void)store_.Connection().Exec(
        fmt::format("PRAGMA max_page_count={}", b.pages > 0 ? b.pages : 0xfffffffe));
    pagesSet_ = b.pages;
  }
  auto tx = store::Tx::Begin(store_.Connection());
  if (!tx) return core::Fail(tx.error());
  auto current = store_.Current();
  if (!current) return core::Fail(current.error());
  committed out;
  std::int64_t shots_in_target = 0;
  auto start = [&](std::int64_t started, const std::string& left_out) -> core::Result<void> {
    auto id = store_.StartSession(started, left_out);
    if (!id) return core::Fail(id.error());
    out.session = *id;
    shots_in_target = 0;
    return {};
  };
  const bool starts_new = !b.ops.empty() && !b.ops.front().shot;
  if (*current) {
    out.session = (*current)->Id;
    shots_in_target = (*current)->Shots;
    // Another program started a new session in this file (or the file is not the one this
    // program opened): its session goes on, with this program's shots.
    out.adopted = !starts_new && b.session != (*current)->Id;
  } else if (!starts_new) {
    if (auto ok = start(b.started, b.leftOut); !ok) return core::Fail(ok.error());
  }
  for (const auto& o : b.ops) {
    if (o.shot) {
      auto put = store_.Put(out.session, stored(*o.shot));
      if (!put) return core::Fail(put.error());
      if (*put == out.session) ++shots_in_target;
      continue;
    }
    // A session without a shot is not kept: the new one takes its place.
    if (out.session != 0 && shots_in_target > 0) {
      if (auto ok = store_.EndSession(out.session, o.started); !ok) return core::Fail(ok.error());
    } else if (out.session != 0) {
      if (auto ok = store_.DropEmptySession(out.session); !ok) return core::Fail(ok.error());
    }
    if (auto ok = start(o.started, o.leftOut); !ok) return core::Fail(ok.error());
  }
  if (b.whole) {
    for (const auto& s : b.shots) {
      auto put = store_.Put(out.session, stored(*s));
      if (!put) return core::Fail(put.error());
    }
  }
  if (auto ok = tx->Commit(); !ok) return core::Fail(ok.error());
  return out;
}

core::Result<void> ShotLog::reload(std::int64_t session) {
  auto row = store_.Session(session);
  if (!row) return core::Fail(row.error());
  if (!*row) return {};
  auto rows = store_.ShotsOf(session, opt_.MaxShots);
  if (!rows) return core::Fail(rows.error());
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // A new session asked for meanwhile wins over the one found.
    if (std::ranges::any_of(ops_, [](const op& o) { return !o.shot; })) return {};
    std::deque<std::shared_ptr<const LoggedShot>> waiting;
    for (const auto& o : ops_) waiting.push_back(o.shot);
    shots_.clear();
    keys_.clear();
    sessionId_ = session;
    started_ = fromNanos((*row)->Started);
    leftOut_ = (*row)->LeftOut;
    for (auto& s : *rows) {
      auto key = s.Key;
      if (key == leftOut_) continue;
      pushLocked(logged(std::move(s)), std::move(key));
    }
    // What waits to be written is newer than what was read.
    for (auto& s : waiting) {
      auto key = Key(s->Shot, s->At);
      if (key == leftOut_) continue;
      if (auto it = findLocked(key); it != shots_.end()) {
        *it = s;
      } else {
        pushLocked(s, std::move(key));
      }
    }
    ++version_;
    notify = notify_;
  }
  if (notify) notify();
  return {};
}

ShotLog::checked ShotLog::check() {
  checked out;
  struct release {
    ~release() { platform::ReleaseFreeMemory(); }  // its cache, once the file is closed
  } const released;
  auto db = store::Db::Open(path_, store::Db::Mode::ReadOnly);
  if (!db) return out;
  (void)db->Exec("PRAGMA cache_size=-256");
  // A change to commit, or the end, interrupts it: it is run again when the writer is idle.
  db->OnProgress(1000, [this] { return wanted_.load(std::memory_order_relaxed); });
  auto st = db->Prepare("PRAGMA quick_check(10)");
  if (!st) return out;
  for (;;) {
    auto row = st->Step();
    if (!row) {
      const int rc = store::PrimaryOf(row.error());
      if (rc == store::kCorrupt || rc == store::kNotADb) {
        out.problems = row.error().What();
      } else {
        out.interrupted = rc == store::kInterrupt;
      }
      break;
    }
    if (!*row) break;
    if (st->Text(0) == "ok") continue;
    if (!out.problems.empty()) out.problems += "; ";
    out.problems += st->Text(0);
  }
  return out;
}

void ShotLog::run() {
  using Clock = std::chrono::steady_clock;
  platform::LowerThreadPriority();  // the disk can wait for a moment; a page's View cannot
  std::unique_lock lock(mu_);
  for (;;) {
    auto work = [&] { return !ops_.empty() || whole_; };
    if (loadDue_) {
      // First of all, the shots of the session that goes on (with what came meanwhile).
      loadDue_ = false;
      const auto id = sessionId_;
      const auto upto = queued_;
      lock.unlock();
      auto loaded = id ? reload(*id) : core::Result<void>();
      platform::ReleaseFreeMemory();  // what reading them took beyond what is kept
      lock.lock();
      const int rc = loaded ? 0 : store::PrimaryOf(loaded.error());
      if (rc == store::kCorrupt || rc == store::kNotADb) damaged_ = loaded.error().What();
      written_ = std::max(written_, upto);
      cv_.notify_all();
      continue;
    }
    // Once the file is open, the whole of it is checked, while nothing else is to be done.
    if (checkDue_ && !stop_ && !work() && damaged_.empty()) {
      if (Clock::now() < checkAt_) {
        // Not in the way of the start: the pages and the first shots come first.
        cv_.wait_until(lock, checkAt_, [&] { return stop_ || work() || !damaged_.empty(); });
        continue;
      }
      wanted_ = false;
      lock.unlock();
      const auto found = check();
      lock.lock();
      checkDue_ = found.interrupted;
      if (!found.problems.empty()) damaged_ = found.problems;
      continue;
    }
    writerIdle_ = true;
    auto ready = [&] {
      if (stop_ || !damaged_.empty()) return true;
      if (held_ && Clock::now() >= retryAt_) return true;  // opening is tried again
      if (!work()) return false;
      return !failing_ || retryNow_ || queued_ > failedAt_ || Clock::now() >= retryAt_;
    };
    if (failing_ || held_) {
      cv_.wait_until(lock, retryAt_, ready);
    } else {
      cv_.wait(lock, ready);
    }
    writerIdle_ = false;
    if (!ready()) continue;
    if (stop_ && !work()) break;
    if (!damaged_.empty()) {
      // The check found the file damaged: it is kept aside, and the session in memory starts
      // the new one.
      const auto why = std::exchange(damaged_, {});
      lock.unlock();
      store_ = {};
      const bool moved = moveAside(why);
      lock.lock();
      if (moved) {
        whole_ = true;
        sessionId_.reset();
      }
      continue;
    }
    // The pages get the shot first, and a burst of changes (a shot and its club data) goes out
    // in one commit.
    cv_.wait_for(lock, opt_.Settle, [&] { return stop_ || hurry_ > 0; });
    retryNow_ = false;
    lock.unlock();
    // A file deleted or replaced under the program gets the whole session again.
    bool moved = false;
    if (store_ && store_.Connection().Moved()) {
      store_ = {};
      moved = true;
    }
    lock.lock();
    if (moved) {
      core::Logf(
          "shots database {} was deleted or replaced while the program ran; the "
          "session's {} shot(s) in memory go to the file there now",
          path_, shots_.size());
      whole_ = true;
      sessionId_.reset();
    }
    batch b;
    b.ops = std::move(ops_);
    ops_.clear();
    waiting_.clear();
    b.whole = std::exchange(whole_, false);
    if (b.whole) b.shots.assign(shots_.begin(), shots_.end());
    b.session = sessionId_;
    b.started = toNanos(started_);
    b.leftOut = leftOut_;
    b.pages = pages_;
    const auto upto = queued_;
    const bool was_held = held_;
    lock.unlock();
    auto done = commit(b);
    std::optional<std::int64_t> adopt;
    if (done && done->adopted) adopt = done->session;
    // Shown as it is when it cannot be read; the next commit tries again.
    if (adopt) (void)reload(*adopt);
    lock.lock();
    if (done) {
      if (done->session != 0 && std::ranges::none_of(ops_, [](const op& o) { return !o.shot; })) {
        sessionId_ = done->session;
      }
      if (was_held && store_) {
        core::Logf("shots database {}: opened; the session goes on there", path_);
      } else if (failing_) {
        core::Logf("shots database {}: written again after {} failed attempt(s)", path_, failures_);
      }
      failing_ = false;
      failures_ = 0;
      retryPause_ = std::chrono::milliseconds(0);
    } else {
      const auto& err = done.error();
      const int rc = store::PrimaryOf(err);
      // Put back in front of what came meanwhile: nothing waiting is dropped.
      std::deque<op> again = std::move(b.ops);
      for (auto& o : ops_) again.push_back(std::move(o));
      ops_ = std::move(again);
      waiting_.clear();
      for (std::size_t i = ops_.size(); i-- > 0;) {
        if (!ops_[i].shot) break;
        waiting_.try_emplace(Key(ops_[i].shot->Shot, ops_[i].shot->At), i);
      }
      whole_ = whole_ || b.whole;
      if (rc == store::kCorrupt || rc == store::kNotADb) {
        damaged_ = err.What();
      } else {
        // What the connection holds after a failed write is not trusted: it is opened afresh.
        lock.unlock();
        store_ = {};
        lock.lock();
        if (!failing_ && !held_ && !newer_) {
          core::Logf("shots database {}: {}", path_, err.What());
        } else if (!failing_ && (held_ || newer_) && !was_held) {
          core::Logf("shots database {}: the session is kept in {}", path_, where_);
        }
        if (!failing_)
          retryPause_ = opt_.FirstPause;
        else
          retryPause_ = std::min(retryPause_ * 2, opt_.LongestPause);
        failing_ = true;
        ++failures_;
        failedAt_ = queued_;
        retryAt_ = Clock::now() + retryPause_;
      }
    }
    written_ = std::max(written_, upto);
    cv_.notify_all();
    if (!done && stop_ && damaged_.empty()) break;  // stopping: one last try was made
    // The log of changes is folded into the file between commits, never in one's way: only
    // when no change waits, and after enough of them.
    if (done && store_ && ++commits_ >= kCommitsPerCheckpoint && ops_.empty() && !whole_) {
      commits_ = 0;
      lock.unlock();
      (void)store_.Connection().Exec("PRAGMA wal_checkpoint(PASSIVE)");
      lock.lock();
    }
  }
}

core::Result<std::vector<store::SessionRow>> ShotLog::Sessions() {
  (void)Flush(std::chrono::seconds(2));
  auto db = store::ShotStore::OpenReading(path_);
  if (db.Status() == store::Opened::Absent) return std::vector<store::SessionRow>{};
  if (!db) return core::Fail(core::Wrap("shots database: ", *db.Why()));
  return db.Sessions();
}

core::Result<std::optional<SessionShots>> ShotLog::Session(std::int64_t id) {
  (void)Flush(std::chrono::seconds(2));
  auto db = store::ShotStore::OpenReading(path_);
  if (db.Status() == store::Opened::Absent) return std::optional<SessionShots>();
  if (!db) return core::Fail(core::Wrap("shots database: ", *db.Why()));
  auto row = db.Session(id);
  if (!row) return core::Fail(row.error());
  if (!*row) return std::optional<SessionShots>();
  auto rows = db.ShotsOf(id);
  if (!rows) return core::Fail(rows.error());
  SessionShots out;
  out.Started = fromNanos((*row)->Started);
  out.Shots.reserve(rows->size());
  for (auto& s : *rows) out.Shots.push_back(logged(std::move(s)));
  return std::optional<SessionShots>(std::move(out));
}

}  // namespace overlay
