// Every shot of the current session, kept in a file beside the settings so that a restart
// continues the session. Each shot is held once, by its identity; a later state of the same shot
// (club data merged in) replaces it.
//
// The file is a header line and one line per change, each with a checksum of its own:
//
//     korvane-overlay session 1 <start time: nanoseconds since 1970> [<JSON text: a shot left out>]
//     <16 hex digits: the first 8 bytes of SHA-256 of the text> <JSON record>
//
// Lines are only appended (one write each) until the file holds far more lines than shots;
// then, and for a new session, the file is rewritten whole into a temporary file that replaces
// it. A crash can therefore tear at most the last line, which a load drops; the rest of the file
// is always whole. A writer thread does the writing, some 20 ms after a change, so that the
// pages are served first and a shot and its club data go out together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/token.hpp"
#include "korvane/shot.hpp"
#include "overlay/hub.hpp"

namespace overlay {

// One shot of the session.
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
  // A file larger than this is not a session file of ours.
  static constexpr std::size_t kMaxFile = 64u << 20;

  // Reads the session kept at `path` (a missing file starts a new session; an unreadable or
  // foreign one is moved aside to `path`.bad with a log line) and starts the writer thread.
  // Never fails: a file that cannot be written is logged and retried with the next change.
  explicit ShotLog(std::string path, std::size_t max_shots = kMaxShots);
  // Writes what is still queued, then stops the writer.
  ~ShotLog();
  ShotLog(const ShotLog&) = delete;
  ShotLog& operator=(const ShotLog&) = delete;

  // Keeps the state's shot: a new one is added (the oldest dropped beyond the bound), a known
  // one replaced when it changed. True when the session changed. Never waits for the disk.
  bool Record(const State& state);
  // Starts a new, empty session. The shot of `current`, which belongs to the session that ends,
  // is not taken into the new one, even when it is shown again (replayed, merged, loaded).
  void Clear(const State& current = {});
  SessionShots Shots() const;

  // Calls `notify` after every change (on the caller's thread, without the lock held).
  void OnChange(std::function<void()> notify);

  // Waits until every change made so far is in the file (or failed to get there), for at most
  // `limit`. False when the time ran out first.
  bool Flush(std::chrono::milliseconds limit = std::chrono::hours(24));

  const std::string& Path() const { return path_; }

  // The identity of a shot within a session: its shot id, or for a shot without one, its time
  // and numeric id.
  static std::string Key(const korvane::Shot& shot, const std::optional<TimePoint>& at);

 private:
  void load();
  void run();
  // Queues the line of `shot`; `replaces` is the state it follows, whose line it takes the
  // place of if that one still waits.
  void enqueueLocked(std::shared_ptr<const LoggedShot> shot, const LoggedShot* replaces = nullptr);
  // The stored shot with `key`, or shots_.end().
  std::deque<std::shared_ptr<const LoggedShot>>::iterator findLocked(const std::string& key);
  // Stores a new shot, the oldest going past the bound.
  void pushLocked(std::shared_ptr<const LoggedShot> shot, std::string key);
  // What a rewrite writes, taken under the lock and made into text without it.
  struct snapshot {
    TimePoint started;
    std::string excluded;
    std::vector<std::shared_ptr<const LoggedShot>> shots;
    std::string text() const;
  };
  snapshot snapshotLocked() const;
  bool writeWhole(const std::string& text);
  bool append(const std::string& lines);

  const std::string path_;
  const std::size_t max_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  TimePoint started_;
  std::string excluded_;  // the key of a shot of the previous session
  std::deque<std::shared_ptr<const LoggedShot>> shots_;
  std::unordered_set<std::string> keys_;  // the key of every shot in shots_
  std::uint64_t version_ = 0;
  std::function<void()> notify_;
  // Writer work: shots to append a line for, or the whole file to write anew.
  std::deque<std::shared_ptr<const LoggedShot>> pending_;
  bool rewrite_ = false;
  bool stop_ = false;
  int hurry_ = 0;            // callers waiting in Flush: the writer writes at once
  bool writerIdle_ = false;  // the writer waits for work, not for a burst to settle
  bool failed_ = false;      // the last write failed: the next change rewrites the file
  std::uint64_t queued_ = 0, written_ = 0;  // changes handed to the writer, and done by it
  std::size_t fileLines_ = 0;               // record lines in the file
  std::thread writer_;
};

}  // namespace overlay
