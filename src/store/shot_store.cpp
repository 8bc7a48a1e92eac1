#include "store/shot_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "json/json.hpp"
#include "platform/platform.hpp"

namespace store {

namespace {

// Each step takes the file from the version before it to its own; a file is brought forward by
// the steps past its version, in one transaction.
constexpr std::string_view kMigrations[] = {
    // 1: sessions and shots.
    R"sql(
CREATE TABLE sessions(
  id INTEGER PRIMARY KEY,
  started INTEGER NOT NULL,
  ended INTEGER,
  shots INTEGER NOT NULL DEFAULT 0,
  last_shot INTEGER,
  left_out TEXT NOT NULL DEFAULT ''
);
CREATE TABLE shots(
  id INTEGER PRIMARY KEY,
  session INTEGER NOT NULL REFERENCES sessions(id),
  key TEXT NOT NULL UNIQUE,
  at INTEGER,
  live INTEGER NOT NULL,
  record TEXT NOT NULL,
  misread INTEGER NOT NULL,
  excluded INTEGER NOT NULL DEFAULT 0,
  club TEXT NOT NULL,
  carry REAL NOT NULL,
  total REAL NOT NULL,
  offline REAL NOT NULL,
  ball_speed REAL NOT NULL
);
CREATE INDEX shots_by_session ON shots(session, club);
CREATE INDEX shots_by_club ON shots(club, misread, excluded, carry, total, offline);
CREATE TABLE imports(name TEXT PRIMARY KEY, at INTEGER NOT NULL);
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// What a failure to open or read says about the file.
Opened classify(const core::Error& err) {
  switch (PrimaryOf(err)) {
    case kNotADb:
    case kCorrupt:
      return Opened::Damaged;
    default:
      return Opened::Held;  // locked, no access, an I/O error: the file may be fine
  }
}

SessionRow sessionRow(const Stmt& st) {
  SessionRow s;
  s.Id = st.Int(0);
  s.Started = st.Int(1);
  if (!st.IsNull(2)) s.Ended = st.Int(2);
  s.Shots = st.Int(3);
  if (!st.IsNull(4)) s.LastShot = st.Int(4);
  s.LeftOut = std::string(st.Text(5));
  return s;
}

// The columns sessionRow() reads, and the current session with them.
constexpr std::string_view kSessionColumns =
    "SELECT id, started, ended, shots, last_shot, left_out FROM sessions ";
constexpr std::string_view kCurrentSession =
    "SELECT id, started, ended, shots, last_shot, left_out FROM sessions "
    "WHERE ended IS NULL ORDER BY id DESC LIMIT 1";

}  // namespace

std::string ShotKey(const korvane::Shot& shot, std::optional<std::int64_t> at) {
  if (!shot.ShotID.empty()) return "s" + shot.ShotID;
  return fmt::format("t{}/{}", at.value_or(0), shot.ID);
}

std::string EncodeShot(const korvane::Shot& shot) { return json::Marshal(shot).value_or("{}"); }

core::Result<korvane::Shot> DecodeShot(std::string_view record) {
  korvane::Shot shot;
  if (auto ok = json::Unmarshal(record, shot); !ok) return core::Fail(ok.error());
  return shot;
}

bool ShotStore::failed(Opened status, core::Error why) {
  db_.Close();
  status_ = status;
  why_ = std::move(why);
  return false;
}

bool ShotStore::openFile(const std::string& path, Db::Mode mode, int busy_ms, int cache_kib,
                         identity& id) {
  auto db = Db::Open(path, mode);
  if (!db) return failed(classify(db.error()), db.error());
  db_ = std::move(*db);
  (void)db_.Exec(fmt::format("PRAGMA busy_timeout={}; PRAGMA cache_size=-{}", busy_ms,
                             std::max(cache_kib, 64)));
  const std::pair<std::string_view, std::int64_t*> reads[] = {
      {"PRAGMA application_id", &id.app},
      {"PRAGMA user_version", &id.version},
      {"SELECT count(*) FROM sqlite_schema", &id.tables}};
  for (const auto& [sql, into] : reads) {
    auto v = db_.Int(sql);
    if (!v) return failed(classify(v.error()), v.error());
    *into = *v;
  }
  if (id.version > kSchemaVersion) {
    return failed(Opened::Newer,
                  core::Error(fmt::format("written by a later version (schema {}, this program "
                                          "knows up to {})",
                                          id.version, kSchemaVersion)));
  }
  return true;
}

ShotStore ShotStore::Open(const std::string& path, bool create, int cache_kib, int wait_ms) {
  ShotStore s;
  std::error_code ec;
  const bool exists = std::filesystem::exists(platform::ToPath(path), ec);
  if (ec) {
    s.failed(Opened::Held, core::Error(ec));
    return s;
  }
  if (!exists && !create) return s;  // Absent
  identity id;
  if (!s.openFile(path, exists ? Db::Mode::ReadWrite : Db::Mode::Create, wait_ms, cache_kib, id)) {
    return s;
  }
  if (id.app != kApplicationId && (id.tables != 0 || id.version != 0)) {
    s.failed(Opened::Damaged, core::Error("not a shots database"));
    return s;
  }
  if (s.db_.ReadOnly()) {
    s.failed(Opened::Held, core::Error("the file is read-only"));
    return s;
  }
  auto set_up = [&]() -> core::Result<void> {
    // A commit is on the disk when it returns: the log of changes is synced at each one.
    for (const auto* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
      auto st = s.db_.Prepare(pragma);
      if (!st) return core::Fail(st.error());
      if (auto ran = st->Run(); !ran) return ran;
    }
    if (auto ok = s.migrate(); !ok) return ok;
    return s.prepare();
  }();
  if (!set_up) {
    s.failed(classify(set_up.error()), set_up.error());
    return s;
  }
  // Two programs on one folder take turns at writing.
  // The log of changes is folded into the file by its writer when it has a moment
  // (wal_checkpoint), not by the commit that fills it.
  (void)s.db_.Exec("PRAGMA busy_timeout=5000; PRAGMA wal_autocheckpoint=0");
  s.status_ = Opened::Ok;
  return s;
}

ShotStore ShotStore::OpenReading(const std::string& path, int cache_kib) {
  ShotStore s;
  std::error_code ec;
  if (!std::filesystem::exists(platform::ToPath(path), ec)) {
    if (ec) s.failed(Opened::Held, core::Error(ec));
    return s;  // Absent
  }
  identity id;
  if (!s.openFile(path, Db::Mode::ReadOnly, 2000, cache_kib, id)) return s;
  if (id.version == 0) {
    s.failed(Opened::Absent, core::Error("empty"));  // made, nothing in it yet
  } else if (id.app != kApplicationId) {
    s.failed(Opened::Damaged, core::Error("not a shots database"));
  } else {
    s.status_ = Opened::Ok;
  }
  return s;
}

core::Result<void> ShotStore::migrate() {
  auto version = db_.Int("PRAGMA user_version");
  if (!version) return core::Fail(version.error());
  if (*version >= kSchemaVersion) return {};
  auto tx = Tx::Begin(db_);
  if (!tx) return core::Fail(tx.error());
  // Read again under the write lock: another program may have done it meanwhile.
  version = db_.Int("PRAGMA user_version");
  if (!version) return core::Fail(version.error());
  for (auto v = *version; v < kSchemaVersion; ++v) {
    if (auto ok = db_.Exec(kMigrations[v]); !ok) return ok;
  }
  if (auto ok = db_.Exec(fmt::format("PRAGMA application_id={}; PRAGMA user_version={}",
                                     kApplicationId, kSchemaVersion));
      !ok) {
    return ok;
  }
  return tx->Commit();
}

core::Result<void> ShotStore::prepare() {
  auto make = [&](std::optional<Stmt>& into, std::string_view sql) -> core::Result<void> {
    auto st = db_.Prepare(sql);
    if (!st) return core::Fail(st.error());
    into = std::move(*st);
    return {};
  };
  if (auto ok = make(find_, "SELECT session FROM shots WHERE key = ?1"); !ok) return ok;
  if (auto ok = make(current_, kCurrentSession); !ok) return ok;
  if (auto ok = make(put_,
                     "INSERT INTO shots(session, key, at, live, record, misread, club, carry, "
                     "total, offline, ball_speed) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                     "?10, ?11) ON CONFLICT(key) DO UPDATE SET record = excluded.record, "
                     "misread = excluded.misread, club = excluded.club, carry = excluded.carry, "
                     "total = excluded.total, offline = excluded.offline, "
                     "ball_speed = excluded.ball_speed");
      !ok) {
    return ok;
  }
  return make(count_,
              "UPDATE sessions SET shots = shots + 1, last_shot = CASE WHEN ?2 IS NULL THEN "
              "last_shot WHEN last_shot IS NULL OR ?2 > last_shot THEN ?2 ELSE last_shot END "
              "WHERE id = ?1");
}

core::Result<std::optional<SessionRow>> ShotStore::Current() {
  auto st =
      db_.Prepare(std::string(kSessionColumns) + "WHERE ended IS NULL ORDER BY id DESC LIMIT 1");
  if (!st) return core::Fail(st.error());
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  if (!*row) return std::optional<SessionRow>();
  return std::optional<SessionRow>(sessionRow(*st));
}

core::Result<std::optional<SessionRow>> ShotStore::Session(std::int64_t id) {
  auto st = db_.Prepare(std::string(kSessionColumns) + "WHERE id = ?1");
  if (!st) return core::Fail(st.error());
  st->Bind(1, id);
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  if (!*row) return std::optional<SessionRow>();
  return std::optional<SessionRow>(sessionRow(*st));
}

core::Result<std::vector<StoredShot>> ShotStore::ShotsOf(std::int64_t session, std::size_t limit) {
  auto st = db_.Prepare(
      "SELECT key, at, live, record FROM (SELECT id, key, at, live, record FROM shots "
      "WHERE session = ?1 ORDER BY id DESC LIMIT ?2) ORDER BY id");
  if (!st) return core::Fail(st.error());
  st->Bind(1, session).Bind(2, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit));
  std::vector<StoredShot> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return core::Fail(row.error());
    if (!*row) break;
    auto shot = DecodeShot(st->Text(3));
    // A record this program cannot read is left in the file, not shown.
    if (!shot) continue;
    StoredShot s;
    s.Key = std::string(st->Text(0));
    if (!st->IsNull(1)) s.At = st->Int(1);
    s.Live = st->Int(2) != 0;
    s.Shot = std::move(*shot);
    out.push_back(std::move(s));
  }
  return out;
}

core::Result<std::vector<SessionRow>> ShotStore::Sessions() {
  std::vector<SessionRow> out;
  std::map<std::int64_t, std::size_t> index;
  {
    auto st = db_.Prepare(std::string(kSessionColumns) + "ORDER BY id DESC");
    if (!st) return core::Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return core::Fail(row.error());
      if (!*row) break;
      index[st->Int(0)] = out.size();
      out.push_back(sessionRow(*st));
    }
  }
  // Read from the index alone: no shot's record is touched.
  auto st = db_.Prepare(
      "SELECT session, club, min(id) AS first FROM shots GROUP BY session, club "
      "ORDER BY session, first");
  if (!st) return core::Fail(st.error());
  for (;;) {
    auto row = st->Step();
    if (!row) return core::Fail(row.error());
    if (!*row) break;
    if (auto it = index.find(st->Int(0)); it != index.end()) {
      out[it->second].Clubs.emplace_back(st->Text(1));
    }
  }
  return out;
}

namespace {

// spread(carry, total, offline): the count, means and sample standard deviations of three columns
// in one aggregate step per row (Welford's sums), as a blob of figures. SQL's own avg() of the
// values and of their squares costs six steps a row, and loses digits on long runs.
struct spreadState {
  std::int64_t n = 0;
  double mean[3] = {0, 0, 0}, m2[3] = {0, 0, 0};
};
struct spreadFigures {
  std::int64_t n = 0;
  double mean[3] = {0, 0, 0}, sd[3] = {0, 0, 0};
};

void spreadStep(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* st = static_cast<spreadState*>(sqlite3_aggregate_context(ctx, sizeof(spreadState)));
  if (st == nullptr || argc != 3) return;
  ++st->n;
  for (int i = 0; i < 3; ++i) {
    const double x = sqlite3_value_double(argv[i]);
    const double d = x - st->mean[i];
    st->mean[i] += d / static_cast<double>(st->n);
    st->m2[i] += d * (x - st->mean[i]);
  }
}

void spreadFinal(sqlite3_context* ctx) {
  auto* st = static_cast<spreadState*>(sqlite3_aggregate_context(ctx, 0));
  if (st == nullptr) {
    sqlite3_result_null(ctx);
    return;
  }
  spreadFigures out;
  out.n = st->n;
  for (int i = 0; i < 3; ++i) {
    out.mean[i] = st->mean[i];
    out.sd[i] = st->n > 1 ? std::sqrt(st->m2[i] / static_cast<double>(st->n - 1)) : 0.0;
  }
  sqlite3_result_blob(ctx, &out, sizeof out, SQLITE_TRANSIENT);
}

}  // namespace

core::Result<std::vector<ClubFigures>> ShotStore::Clubs() {
  const int rc =
      sqlite3_create_function_v2(db_.get(), "ko_spread", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 nullptr, nullptr, spreadStep, spreadFinal, nullptr);
  if (rc != SQLITE_OK) return core::Fail(db_.Fail("adding ko_spread", rc));
  // Read from the index alone, club by club.
  auto st = db_.Prepare(
      "SELECT club, ko_spread(carry, total, offline) FROM shots "
      "WHERE misread = 0 AND excluded = 0 GROUP BY club");
  if (!st) return core::Fail(st.error());
  std::vector<ClubFigures> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return core::Fail(row.error());
    if (!*row) break;
    spreadFigures f;
    const auto blob = st->Blob(1);
    if (blob.size() != sizeof f) continue;
    std::memcpy(&f, blob.data(), sizeof f);
    out.push_back(ClubFigures{.Club = std::string(st->Text(0)),
                              .Shots = f.n,
                              .MeanCarry = f.mean[0],
                              .SdCarry = f.sd[0],
                              .MeanTotal = f.mean[1],
                              .SdTotal = f.sd[1],
                              .MeanOffline = f.mean[2],
                              .SdOffline = f.sd[2]});
  }
  std::ranges::stable_sort(out, std::greater<>{}, &ClubFigures::MeanCarry);
  return out;
}

core::Result<std::int64_t> ShotStore::StartSession(std::int64_t started,
                                                   const std::string& left_out) {
  auto st = db_.Prepare("INSERT INTO sessions(started, left_out) VALUES(?1, ?2)");
  if (!st) return core::Fail(st.error());
  st->Bind(1, started).Bind(2, left_out);
  if (auto ok = st->Run(); !ok) return core::Fail(ok.error());
  return db_.LastInsertId();
}

core::Result<void> ShotStore::EndSession(std::int64_t id, std::int64_t ended) {
  auto st = db_.Prepare("UPDATE sessions SET ended = ?2 WHERE id = ?1 AND ended IS NULL");
  if (!st) return core::Fail(st.error());
  st->Bind(1, id).Bind(2, ended);
  return st->Run();
}

core::Result<void> ShotStore::DropEmptySession(std::int64_t id) {
  auto st = db_.Prepare(
      "DELETE FROM sessions WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM shots WHERE session = ?1)");
  if (!st) return core::Fail(st.error());
  st->Bind(1, id);
  return st->Run();
}

core::Result<std::int64_t> ShotStore::Put(std::int64_t session, const StoredShot& s) {
  find_->Reset();
  find_->Bind(1, s.Key);
  auto found = find_->Step();
  if (!found) return core::Fail(found.error());
  const bool known = *found;
  const std::int64_t where = known ? find_->Int(0) : session;
  find_->Reset();
  // A known shot stays in its session and keeps its time and origin; its record follows.
  put_->Reset();
  put_->Bind(1, session)
      .Bind(2, s.Key)
      .Bind(3, s.At)
      .Bind(4, static_cast<std::int64_t>(s.Live))
      .Bind(5, EncodeShot(s.Shot))
      .Bind(6, static_cast<std::int64_t>(!s.Shot.IsSuccess))
      .Bind(7, s.Shot.ClubName)
      .Bind(8, s.Shot.Carry)
      .Bind(9, s.Shot.Total)
      .Bind(10, s.Shot.Offline)
      .Bind(11, s.Shot.BallSpeed);
  if (auto ok = put_->Run(); !ok) return core::Fail(ok.error());
  if (known) return where;
  count_->Reset();
  count_->Bind(1, session).Bind(2, s.At);
  if (auto ok = count_->Run(); !ok) return core::Fail(ok.error());
  return session;
}

core::Result<bool> ShotStore::Imported(const std::string& name) {
  auto st = db_.Prepare("SELECT 1 FROM imports WHERE name = ?1");
  if (!st) return core::Fail(st.error());
  st->Bind(1, name);
  return st->Step();
}

core::Result<void> ShotStore::MarkImported(const std::string& name, std::int64_t at) {
  auto st = db_.Prepare("INSERT OR REPLACE INTO imports(name, at) VALUES(?1, ?2)");
  if (!st) return core::Fail(st.error());
  st->Bind(1, name).Bind(2, at);
  return st->Run();
}

core::Result<std::optional<std::string>> ShotStore::Check() {
  auto st = db_.Prepare("PRAGMA integrity_check(10)");
  if (!st) return core::Fail(st.error());
  std::string problems;
  for (;;) {
    auto row = st->Step();
    if (!row) return core::Fail(row.error());
    if (!*row) break;
    const auto line = st->Text(0);
    if (line == "ok") continue;
    if (!problems.empty()) problems += "; ";
    problems += line;
  }
  if (problems.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(problems));
}

}  // namespace store
