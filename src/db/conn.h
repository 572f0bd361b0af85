// One SQLite connection with its statement cache: the only place that talks to SQLite for the
// pool. Thread rule: one user at a time (the pool's lease holder), so it has no lock of its own
// and is opened without SQLite's mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "base/c_handle.h"
#include "base/context.h"
#include "base/result.h"
#include "db/queries/queries.h"

namespace pelorn::db {

using SqliteDb = CHandle<sqlite3, sqlite3_close_v2>;
using SqliteStmt = CHandle<sqlite3_stmt, sqlite3_finalize>;

// Readies SQLite for Conn::Open: initialized, with the file system layer whose lock-wait sleeps
// end at the running operation's deadline, and its heap bounded. Idempotent; the first failure
// is every later call's answer too.
Status InitSqlite();

class Conn {
 public:
  enum class Mode {
    kReadWrite,  // created when missing
    kReadOnly,   // the file must exist; every write fails with SQLite's "readonly database"
  };
  // Opens `data_source` as an SQLite URI. After InitSqlite.
  static Result<std::unique_ptr<Conn>> Open(const std::string& data_source,
                                            Mode mode = Mode::kReadWrite);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Every text may hold several statements, run in order; the arguments are bound to them in
  // turn. A text of one statement is prepared once and kept. `ctx` is checked before each
  // statement and, while one runs, every thousand virtual machine steps (interrupting it).
  Status Exec(const Context& ctx, std::string_view sql, std::span<const queries::Arg> args);
  // `on_row` sees each row of the last statement; its error ends the loop and is returned.
  Status Query(const Context& ctx, std::string_view sql, std::span<const queries::Arg> args,
               const std::function<Status(queries::RowReader&)>& on_row);
  // The first row of the last statement, or queries::kNoRows; a write runs to its end.
  Status QueryRow(const Context& ctx, std::string_view sql, std::span<const queries::Arg> args,
                  const std::function<void(queries::RowReader&)>& on_row);

  bool InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

  // The path SQLite opened; empty for a private temporary database.
  std::string FileName() const;

  // True for one kept statement that reads or writes rows and is not running now: such calls
  // may share a transaction with the ones queued beside them.
  bool Batchable(std::string_view sql) const;

  // Writes a consistent copy of the whole database to the file `path` (replaced when there) through
  // SQLite's online backup, in one pass that holds a read snapshot: writers of other connections
  // go on meanwhile. The copy is written under a temporary name beside `path` and renamed into
  // place once complete, so `path` never holds half a copy.
  Status BackupTo(const std::string& path);

  // Finalizes the kept statements and closes; SQLite's error when something still held it
  // (the handle is then freed once that lets go).
  Status Close();

 private:
  struct Cached {
    SqliteStmt stmt;
    bool in_use = false;
    bool batchable = false;
  };
  class Use;

  explicit Conn(SqliteDb db) : db_(std::move(db)) {}

  static int onProgress(void* conn);
  Error stepError(int rc, const Context& ctx) const;
  Result<Use> prepare(std::string_view& sql, bool whole_text);
  Status bind(sqlite3_stmt* s, std::span<const queries::Arg>& args, bool last, std::size_t given);
  Status run(const Context& ctx, std::string_view sql, std::span<const queries::Arg> args,
             const std::function<Status(sqlite3_stmt*)>& rows);

  SqliteDb db_;
  // After db_, so that the statements are finalized before the connection closes.
  std::map<std::string, Cached, std::less<>> cache_;
  // The context of the operation running now; read by the progress handler.
  const Context* ctx_ = nullptr;
};

}  // namespace pelorn::db
