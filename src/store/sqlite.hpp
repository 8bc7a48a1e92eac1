// A small C++ layer over SQLite: a connection, a prepared statement and a transaction, each an
// owning handle; failures come back as core::Error with SQLite's result code as their code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// SQLite's result codes as error codes (the extended code is kept; `Primary` gives the plain
// one).
const std::error_category& SqliteCategory();
int Primary(std::error_code ec);
// The primary result code an error carries (itself or through its causes); 0 for none.
int PrimaryOf(const core::Error& err);

// The plain result codes the store tells apart.
inline constexpr int kInterrupt = 9, kCorrupt = 11, kNotADb = 26;

class Stmt;

class Db {
 public:
  enum class Mode { ReadOnly, ReadWrite, Create };

  // Opens `path` (UTF-8). Nothing is created unless `mode` is Create.
  static core::Result<Db> Open(const std::string& path, Mode mode);

  Db() = default;
  Db(Db&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), progress_(std::move(other.progress_)) {
    for (int i = 0; i < 3; ++i) kept_[i] = std::exchange(other.kept_[i], nullptr);
  }
  Db& operator=(Db&& other) noexcept;
  ~Db() { Close(); }

  explicit operator bool() const { return db_ != nullptr; }
  void Close();

  // Runs statements that take no parameters and give no rows.
  core::Result<void> Exec(std::string_view sql);
  core::Result<Stmt> Prepare(std::string_view sql);
  // The single value of a one-row query ("PRAGMA user_version").
  core::Result<std::int64_t> Int(std::string_view sql);

  std::int64_t LastInsertId() const;
  // Asks `stop` every `steps` steps of a statement; true ends the statement (kInterrupt).
  void OnProgress(int steps, std::function<bool()> stop);
  bool ReadOnly() const;
  // True when the file this connection has open is no longer at its path (deleted, renamed or
  // replaced by another file).
  bool Moved() const;
  sqlite3* get() const { return db_; }

  // The connection's last error as an Error: "<what>: <SQLite's message>".
  core::Error Fail(std::string_view what, int rc) const { return FailOf(db_, what, rc); }
  static core::Error FailOf(sqlite3* db, std::string_view what, int rc);

 private:
  friend class Tx;
  explicit Db(sqlite3* db) : db_(db) {}
  // Runs one of the statements every transaction takes, prepared once (0: BEGIN IMMEDIATE,
  // 1: COMMIT, 2: ROLLBACK).
  core::Result<void> runKept(int which);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* kept_[3] = {nullptr, nullptr, nullptr};
  std::unique_ptr<std::function<bool()>> progress_;  // where SQLite's callback finds it
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept : db_(other.db_), st_(std::exchange(other.st_, nullptr)) {}
  Stmt& operator=(Stmt&& other) noexcept;
  ~Stmt();

  // Parameters count from 1, as in SQL.
  Stmt& Bind(int i, std::int64_t v);
  Stmt& Bind(int i, double v);
  Stmt& Bind(int i, std::string_view v);  // the text is copied
  Stmt& Bind(int i, std::nullopt_t);
  template <class T>
  Stmt& Bind(int i, const std::optional<T>& v) {
    return v ? Bind(i, *v) : Bind(i, std::nullopt);
  }

  // One step: true with a row to read, false when done.
  core::Result<bool> Step();
  // Steps to the end (a statement that gives no rows).
  core::Result<void> Run();
  // Ready to be bound and stepped again; the bindings are cleared.
  void Reset();

  bool IsNull(int col) const;
  std::int64_t Int(int col) const;
  double Real(int col) const;
  std::string_view Text(int col) const;
  std::string_view Blob(int col) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_ = nullptr;  // the connection's handle (a Db may move; its handle does not)
  sqlite3_stmt* st_ = nullptr;
};

// A write transaction (BEGIN IMMEDIATE: the write lock is taken at once, so a busy database
// fails here rather than in the middle); rolled back unless committed.
class Tx {
 public:
  static core::Result<Tx> Begin(Db& db);
  Tx(Tx&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  core::Result<void> Commit();

 private:
  explicit Tx(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

}  // namespace store
