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
// then, for a new session, and after any write that failed, the file is rewritten whole into a
// temporary file that replaces it. A crash can therefore tear at most the last line, which a load
// drops; the rest of the file is always whole. A writer thread does the writing, some 20 ms after
// a change, so that the pages are served first and a shot and its club data go out together.
// Nothing is written before the session has something to keep: no shot, no file (nor folder).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

  // Lets a test fail a step of a write: called on the writer thread before each step ("rename"
  // of a rewrite, "append"); an error it returns fails that step.
  using WriteFault = std::function<std::error_code(std::string_view step)>;

  // Reads the session kept at `path` (a missing file starts a new session; an unreadable or
  // foreign one is moved aside to `path`.bad with a log line, or, when it cannot be moved, left
  // alone while this session goes to a file of another name) and starts the writer thread.
  // Never fails: a file that cannot be written is logged once and retried, with the next change
  // and on its own after a pause.
  explicit ShotLog(std::string path, std::size_t max_shots = kMaxShots, WriteFault fault = {});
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

  // Waits until every change made so far is in the file, for at most `limit`; a file that is
  // failing is tried once more. False when the time ran out first or the file is still failing.
  bool Flush(std::chrono::milliseconds limit = std::chrono::hours(24));

  // Where this session is kept (fixed once constructed).
  const std::string& Path() const { return path_; }

  // The identity of a shot within a session: its shot id, or for a shot without one, its time
  // and numeric id.
  static std::string Key(const korvane::Shot& shot, const std::optional<TimePoint>& at);

 private:
  void load();
  // Loading's steps: an empty session; a file not read whole kept aside (`file`: where it is);
  // the shots of the lines after the header, with what was wrong with the others.
  void startFresh();
  void moveAside(const std::filesystem::path& file, std::string_view why);
  struct linesRead {
    std::size_t lines = 0, damaged = 0;
    bool torn = false;  // the last line, cut short
  };
  linesRead takeLines(std::string_view rest);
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
  // Each gives what went wrong, or nothing once the text is in the file.
  std::optional<std::string> writeWhole(const snapshot& whole);
  std::optional<std::string> append(const std::string& lines);
  std::error_code fault(std::string_view step) const {
    return fault_ ? fault_(step) : std::error_code();
  }

  std::string path_;
  const std::size_t max_;
  const WriteFault fault_;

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
  bool wholeNext_ = false;   // the file does not hold this session: the next write is a rewrite
  // The last write failed: the whole file is written again with the next change, on a Flush, or
  // once the pause runs out, and only the first failure and the recovery are logged.
  bool failing_ = false;
  bool retryNow_ = false;       // a Flush asks a failing writer to try at once
  std::uint64_t failedAt_ = 0;  // queued_ when the last write failed
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::milliseconds retryPause_{0};
  int failures_ = 0;                        // failed writes since the last good one
  std::uint64_t queued_ = 0, written_ = 0;  // changes handed to the writer, and done by it
  std::size_t fileLines_ = 0;               // record lines in the file
  std::thread writer_;
};

}  // namespace overlay
