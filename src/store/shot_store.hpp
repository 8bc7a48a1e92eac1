// The shots database: every session and every shot the program has recorded, in one SQLite file.
//
//   sessions  id, started, ended (NULL for the current one), shots, last_shot, left_out
//   shots     id, session, key (unique: one shot is one row), at, live, record (the shot as
//             JSON), misread, excluded, club, carry, total, offline, ball_speed
//   imports   name: the old session files already taken in
//
// Times are nanoseconds since 1970 (UTC). Distances are the launch monitor's: yards. The file
// has a version (PRAGMA user_version) and is brought forward by migrations; a file of a later
// version is left alone. One connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "korvane/shot.hpp"
#include "store/sqlite.hpp"

namespace store {

inline constexpr int kSchemaVersion = 1;
// Marks a file as this program's shots database (PRAGMA application_id): "KoSh".
inline constexpr std::int64_t kApplicationId = 0x4b6f5368;

struct StoredShot {
  std::string Key;  // the shot's identity
  std::optional<std::int64_t> At;
  bool Live = false;
  korvane::Shot Shot;
};

struct SessionRow {
  std::int64_t Id = 0;
  std::int64_t Started = 0;
  std::optional<std::int64_t> Ended;
  std::int64_t Shots = 0;
  std::optional<std::int64_t> LastShot;
  std::string LeftOut;             // the key of the shot on show when it began (not its own)
  std::vector<std::string> Clubs;  // in the order each was first used (Sessions() only)
};

// What opening found.
enum class Opened {
  Ok,
  Absent,   // no file (nothing was created)
  Damaged,  // not a database, not ours, or damaged
  Held,     // cannot be opened or written now (locked, no access): try again later
  Newer,    // written by a later version of the program: never written by this one
};

struct ClubFigures {
  std::string Club;
  std::int64_t Shots = 0;
  double MeanCarry = 0, SdCarry = 0, MeanTotal = 0, SdTotal = 0, MeanOffline = 0, SdOffline = 0;
};

class ShotStore {
 public:
  // The store at `path`; with `create`, a missing file is made (with its folder's parent
  // existing). `cache_kib` bounds the connection's page cache; `wait_ms` is how long a file that
  // another connection has locked (two programs on one folder) is waited for before it counts as
  // held.
  static ShotStore Open(const std::string& path, bool create, int cache_kib = 256, int wait_ms = 0);
  // For reading alone (history): never writes, never creates.
  static ShotStore OpenReading(const std::string& path, int cache_kib = 256);

  Opened Status() const { return status_; }
  // Why opening did not give Ok (empty otherwise).
  const core::Error* Why() const { return why_ ? &*why_ : nullptr; }
  explicit operator bool() const { return status_ == Opened::Ok; }
  Db& Connection() { return db_; }

  // The open session with the highest id.
  core::Result<std::optional<SessionRow>> Current();
  // The newest `limit` shots of a session, oldest first (all at 0).
  core::Result<std::vector<StoredShot>> ShotsOf(std::int64_t session, std::size_t limit = 0);
  core::Result<std::optional<SessionRow>> Session(std::int64_t id);
  // Every session, newest first, with its clubs.
  core::Result<std::vector<SessionRow>> Sessions();
  // Per club, over every shot that was read and not excluded: count, means and spreads (sample
  // standard deviation).
  core::Result<std::vector<ClubFigures>> Clubs();

  // Writing; each inside a transaction of the caller's (Tx::Begin(Connection())).
  core::Result<std::int64_t> StartSession(std::int64_t started, const std::string& left_out);
  core::Result<void> EndSession(std::int64_t id, std::int64_t ended);
  // Removes a session that has no shot (one that another takes the place of).
  core::Result<void> DropEmptySession(std::int64_t id);
  // Keeps a shot: a new key goes into `session`; a known one is updated where it is. Gives the
  // session it is in.
  core::Result<std::int64_t> Put(std::int64_t session, const StoredShot& shot);
  core::Result<bool> Imported(const std::string& name);
  core::Result<void> MarkImported(const std::string& name, std::int64_t at);

  // PRAGMA integrity_check: nothing when the file is sound, else what is wrong.
  core::Result<std::optional<std::string>> Check();

 private:
  struct identity {
    std::int64_t app = 0, version = 0, tables = 0;
  };
  // Opens the file and reads what it says it is; false (the status set) when it fails.
  bool openFile(const std::string& path, Db::Mode mode, int busy_ms, int cache_kib, identity& id);
  bool failed(Opened status, core::Error why);
  core::Result<void> prepare();
  core::Result<void> migrate();

  Db db_;
  Opened status_ = Opened::Absent;
  std::optional<core::Error> why_;
  // Prepared once for the write path.
  std::optional<Stmt> find_, put_, count_, current_;
};

// The identity of a shot: its shot id, or for a shot without one, its time and numeric id.
std::string ShotKey(const korvane::Shot& shot, std::optional<std::int64_t> at);

// The shot as the database keeps it, and back.
std::string EncodeShot(const korvane::Shot& shot);
core::Result<korvane::Shot> DecodeShot(std::string_view record);

}  // namespace store
