/*
 * Wraps SQLite's C handles in owning C++ types and turns its result codes into core::Result. A Db
 * opens the connection and prepares Stmt objects that work on the same handle; it also keeps three
 * transaction statements that Tx runs by index. Failures of opening, preparing and stepping go
 * through FailOf, which reads the connection's latest message, so it has to run before another
 * call on that connection replaces it. A Tx holds a pointer to its Db, so the Db must stay where
 * it is until the Tx is gone.
 */
#include "store/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace store {

namespace {

class category : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int rc) const override { return sqlite3_errstr(rc); }
};

}  // namespace

const std::error_category& SqliteCategory() {
  // Error categories compare by address, so Primary depends on there being this one instance.
  static const category c;
  return c;
}

int Primary(std::error_code ec) {
  // The low byte is the plain code: SQLITE_IOERR_FSYNC is 1034, and 1034 & 0xff is 10,
  // SQLITE_IOERR. A code of another category gives 0.
  return ec.category() == SqliteCategory() ? (ec.value() & 0xff) : 0;
}

int PrimaryOf(const core::Error& err) {
  for (const core::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const int rc = Primary(e->Code()); rc != 0) return rc;
  }
  return 0;
}

core::Result<Db> Db::Open(const std::string& path, Mode mode) {
  int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case Mode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case Mode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Mode::Create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails. Owning it before the check lets
  // Fail read its message and closes it on return.
  Db db(raw);
  if (rc != SQLITE_OK) return core::Fail(db.Fail("opening", rc));
  return db;
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
    // SQLite holds the bare address of the function; moving the unique_ptr leaves the function
    // where it is, so the handler stays valid.
    progress_ = std::move(other.progress_);
    for (int i = 0; i < 3; ++i) kept_[i] = std::exchange(other.kept_[i], nullptr);
  }
  return *this;
}

void Db::Close() {
  for (auto*& st : kept_) {
    if (st != nullptr) sqlite3_finalize(std::exchange(st, nullptr));
  }
  // Every other statement is finalised by its owner; close_v2 waits for any that is not.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

core::Result<void> Db::runKept(int which) {
  static constexpr const char* kSql[] = {"BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};
  // Prepared at first use; a failed prepare leaves the slot null, so the next call tries again.
  if (kept_[which] == nullptr) {
    const int rc =
        sqlite3_prepare_v3(db_, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &kept_[which], nullptr);
    if (rc != SQLITE_OK) return core::Fail(Fail("preparing", rc));
  }
  const int rc = sqlite3_step(kept_[which]);
  // Reset before the result is looked at, so the statement can run again after a failure too. The
  // reset repeats the step's error, so the message read below still belongs to it.
  sqlite3_reset(kept_[which]);
  if (rc != SQLITE_DONE) return core::Fail(Fail("running", rc));
  return {};
}

core::Error Db::FailOf(sqlite3* db, std::string_view what, int rc) {
  // The connection's extended code says more (SQLITE_IOERR_FSYNC, say), when it is this error's.
  int code = rc;
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    code = sqlite3_extended_errcode(db);
  }
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return core::Error(fmt::format("{}: {}", what, msg), std::error_code(code, SqliteCategory()));
}

core::Result<void> Db::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return core::Fail(Fail("running", rc));
  return {};
}

core::Result<Stmt> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // Only the first statement in `sql` is compiled. The length is passed, so no terminator is
  // needed.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return core::Fail(Fail("preparing", rc));
  return Stmt(db_, st);
}

core::Result<std::int64_t> Db::Int(std::string_view sql) {
  auto st = Prepare(sql);
  if (!st) return core::Fail(st.error());
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  // No row is an error here, while a NULL in the row reads as 0.
  if (!*row) return core::Fail(core::Error("no value"));
  return st->Int(0);
}

std::int64_t Db::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

void Db::OnProgress(int steps, std::function<bool()> stop) {
  progress_ = std::make_unique<std::function<bool()>>(std::move(stop));
  sqlite3_progress_handler(
      db_, steps, [](void* fn) { return (*static_cast<std::function<bool()>*>(fn))() ? 1 : 0; },
      progress_.get());
}

bool Db::ReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }

bool Db::Moved() const {
  int moved = 0;
  // When SQLite cannot tell, the file counts as not moved.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    db_ = other.db_;
    st_ = std::exchange(other.st_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

Stmt& Stmt::Bind(int i, std::int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, double v) {
  sqlite3_bind_double(st_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, std::string_view v) {
  // A view whose data pointer is null is bound as NULL, not as empty text.
  sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::Bind(int i, std::nullopt_t) {
  sqlite3_bind_null(st_, i);
  return *this;
}

core::Result<bool> Stmt::Step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::Fail(Db::FailOf(db_, "step", rc));
}

// Rows are stepped over and dropped. The statement is not reset, so Reset must come before the
// next Bind.
core::Result<void> Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return core::Fail(row.error());
    if (!*row) return {};
  }
}

void Stmt::Reset() {
  sqlite3_reset(st_);
  // sqlite3_reset keeps the bindings; once cleared, a parameter not bound again is NULL.
  sqlite3_clear_bindings(st_);
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(st_, col); }
std::string_view Stmt::Text(int col) const {
  // The text is fetched before its length, since fetching may convert the value. The view lasts
  // only until the next step, reset or finalise.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))};
}

std::string_view Stmt::Blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
  // An empty blob also comes back as a null pointer; IsNull tells it from NULL.
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))};
}

core::Result<Tx> Tx::Begin(Db& db) {
  if (auto ok = db.runKept(0); !ok) return core::Fail(ok.error());
  return Tx(&db);
}

Tx::~Tx() {
  // A failed commit may have rolled back already; a rollback outside a transaction is harmless.
  if (db_ != nullptr && !sqlite3_get_autocommit(db_->db_)) (void)db_->runKept(2);
}

core::Result<void> Tx::Commit() {
  auto ok = db_->runKept(1);
  // Let go only on success: a COMMIT refused as busy leaves the transaction open, to be committed
  // again or rolled back by the destructor.
  if (ok) db_ = nullptr;
  return ok;
}

}  // namespace store
