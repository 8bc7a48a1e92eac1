// The shots the program records: the current session in memory (what the pages show, bounded),
// and every shot of every session in the shots database beside the settings (store::ShotStore),
// which has no bound. Each shot is held once, by its identity; a later state of the same shot
// (club data merged in) replaces it.
//
// A writer thread commits the changes: some 20 ms after a change, so that the pages are served
// first and a shot and its club data go out together, in one transaction that is on the disk when
// it ends. Nothing is written before there is a shot to keep: no shot, no file (nor folder).
//
// What can go wrong is kept from losing anything:
// - a database that is damaged, or not a database, is moved aside under a name no earlier copy
//   has, and a new one begins with the session in memory;
// - one that cannot be opened (another program holds it, no access) or that a later version of the
//   program wrote is never written over: the session is kept in memory and opening is tried again;
// - a write that fails (a full disk) is logged once, tried again with the next change or after a
//   pause, and its recovery logged; nothing waiting is dropped;
// - a file deleted or replaced while the program runs gets the session's shots again;
// - two programs may share the file: one shot is one row, and a new session started by the other
//   is followed, not undone.
// Session files of earlier versions ("session.jsonl") are taken in once and kept, renamed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "korvane/shot.hpp"
#include "overlay/hub.hpp"
#include "overlay/journal.hpp"
#include "store/shot_store.hpp"

namespace overlay {

// One shot of a session.
struct LoggedShot {
  korvane::Shot Shot;
  bool Live = false;            // pushed (true) or loaded from the launch monitor's history
  std::optional<TimePoint> At;  // when it happened, as the hub had it
  bool operator==(const LoggedShot&) const = default;
};

// The shots of a session, oldest first, shared read-only.
struct SessionShots {
  TimePoint Started;
  std::vector<std::shared_ptr<const LoggedShot>> Shots;
  std::uint64_t Version = 0;  // + 1 for every change
};

class ShotLog {
 public:
  static constexpr std::size_t kMaxShots = 2000;

  struct Options {
    std::size_t MaxShots = kMaxShots;  // of the session in memory
    // Changes gather this long before a commit.
    std::chrono::milliseconds Settle{20};
    // After a failure, the next try comes after a pause that doubles from the first to the last.
    std::chrono::milliseconds FirstPause{1000}, LongestPause{30000};
    // Check the whole file once it is open (in the background), this long after the start.
    bool Check = true;
    std::chrono::milliseconds CheckAfter{3000};
  };

  // Opens the shots database at `path` (a file that is not there is made with the first shot),
  // takes in the old session files beside it, and continues its current session. Never fails:
  // what went wrong is logged and said by Where().
  explicit ShotLog(std::string path);
  ShotLog(std::string path, Options opt);
  // Commits what is still waiting, then stops the writer.
  ~ShotLog();
  ShotLog(const ShotLog&) = delete;
  ShotLog& operator=(const ShotLog&) = delete;

  // Keeps the state's shot: a new one is added (the oldest in memory dropped beyond the bound), a
  // known one replaced when it changed. True when the session changed. Never waits for the disk.
  bool Record(const State& state);
  // Ends the session and starts a new, empty one. The shot of `current`, which belongs to the
  // session that ends, is not taken into the new one, even when it is shown again.
  void Clear(const State& current = {});
  SessionShots Shots() const;

  // Called after the session in memory changed by itself (another program started a new session
  // in the same file, or a file opened late continues an earlier session), on the writer's
  // thread.
  void OnReload(std::function<void()> notify);

  // Waits until every change made so far is committed, for at most `limit`; a store that is
  // failing is tried once more. False when the time ran out first or the store still fails.
  bool Flush(std::chrono::milliseconds limit = std::chrono::hours(24));

  // The database's path (fixed once constructed).
  const std::string& Path() const { return path_; }
  // Where the shots are kept, for the banner: the path, or why they are in memory for now.
  std::string Where() const;

  // History, read on the caller's thread (blocking: call it on a pool). What was recorded so far
  // is committed first.
  core::Result<std::vector<store::SessionRow>> Sessions();
  // One session's shots, all of them; nothing when there is no such session.
  core::Result<std::optional<SessionShots>> Session(std::int64_t id);
  // The database's id of the current session; nothing before it is in the database.
  std::optional<std::int64_t> CurrentId() const;

  // The identity of a shot within the store: its shot id, or for a shot without one, its time
  // and numeric id.
  static std::string Key(const korvane::Shot& shot, const std::optional<TimePoint>& at);

  // For tests: the database fills up at this many pages (a full disk); 0 lifts the limit.
  void LimitPages(std::int64_t pages);

 private:
  struct op {
    std::shared_ptr<const LoggedShot> shot;  // a shot to keep, or
    std::int64_t started = 0;                // a new session that starts then
    std::string leftOut;
  };
  struct batch {
    std::deque<op> ops;
    bool whole = false;  // every shot in memory goes in as well
    std::vector<std::shared_ptr<const LoggedShot>> shots;
    std::optional<std::int64_t> session;
    std::int64_t started = 0;
    std::string leftOut;
    std::int64_t pages = 0;
  };
  struct committed {
    std::int64_t session = 0;
    bool adopted = false;  // the file's current session was not the one this program had
  };

  void load();
  void importJournals();
  void importJournal(const std::string& file, const Journal& j);
  // Opens the store if it is not open; false (with `where_` saying why) when it cannot be.
  // `may_wait`: another program's lock is waited out for a moment (the writer, not the start).
  bool openStore(bool create, bool may_wait = false);
  // Keeps a damaged file aside; false when it could not be moved.
  bool moveAside(const std::string& why);
  core::Result<committed> commit(const batch& b);
  // Reads the session's shots into memory, with the changes still waiting on top.
  core::Result<void> reload(std::int64_t session);
  void run();
  struct checked {
    std::string problems;      // what is wrong; empty when nothing was found
    bool interrupted = false;  // by a change to commit, or the end: to be run again
  };
  checked check();
  void enqueueLocked(op o);
  std::deque<std::shared_ptr<const LoggedShot>>::iterator findLocked(const std::string& key);
  void pushLocked(std::shared_ptr<const LoggedShot> shot, std::string key);

  const std::string path_;
  const Options opt_;

  // The writer thread's alone once it runs (the constructor's before).
  store::ShotStore store_;
  std::int64_t pagesSet_ = 0;
  int commits_ = 0;  // since the last checkpoint

  mutable std::mutex mu_;
  std::condition_variable cv_;
  TimePoint started_;
  std::string leftOut_;  // the key of a shot of the previous session
  std::optional<std::int64_t> sessionId_;
  std::deque<std::shared_ptr<const LoggedShot>> shots_;
  std::unordered_set<std::string> keys_;  // the key of every shot in shots_
  std::uint64_t version_ = 0;
  std::function<void()> notify_;
  // Writer work: in order, shots to keep and sessions to start; a later state of a shot still
  // waiting takes its place.
  std::deque<op> ops_;
  std::unordered_map<std::string, std::size_t> waiting_;  // key -> its place in ops_
  bool whole_ = false;
  std::string where_;    // for the banner
  std::string damaged_;  // what the check found wrong, for the writer to act on
  bool held_ = false;    // the store cannot be opened now: tried again after the pause
  bool newer_ = false;   // the file is a later version's: never written
  std::int64_t pages_ = 0;
  bool stop_ = false;
  int hurry_ = 0;
  bool writerIdle_ = false;
  bool failing_ = false;
  bool retryNow_ = false;
  std::uint64_t failedAt_ = 0;
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::milliseconds retryPause_{0};
  int failures_ = 0;
  std::uint64_t queued_ = 0, written_ = 0;
  bool loadDue_ = false;  // the session that goes on: its shots are still to be read
  bool checkDue_ = false;
  std::chrono::steady_clock::time_point
      checkAt_;                      // the file opened at start is still to be checked
  std::atomic<bool> wanted_{false};  // the writer has a change to commit: a check gives way
  std::thread writer_;
};

}  // namespace overlay
