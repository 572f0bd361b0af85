// The one-connection pool over a SQLite file. Every statement, row set and transaction of the
// service runs on its single connection, one at a time: callers from any thread wait for it
// until their context ends (cancelled, or past its deadline) and give it back when done. A wait
// for a lock held by another process ends at the caller's deadline too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/context.h"
#include "base/result.h"
#include "db/commit_queue.h"
#include "db/conn.h"
#include "db/lease.h"
#include "db/queries/queries.h"

namespace pelorn::db {

// "sql: transaction has already been committed or rolled back".
extern const Error kTxDone;

class Tx;

class Pool final : public queries::DBTX {
 public:
  // Takes the data source ("file:" + path) as an SQLite URI opened read-write, created when
  // missing. Touches no file: the connection is opened by the first statement that needs it,
  // and opened again by the next one if that failed.
  static Result<std::unique_ptr<Pool>> New(std::string data_source);
  ~Pool() override;  // closes quietly when Close() was not called; never throws

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // queries::DBTX. Every statement text may hold several statements, run in order; the
  // arguments are bound to them in turn. Texts are prepared once and kept on the connection.
  Status ExecContext(const Context& ctx, std::string_view sql,
                     std::span<const queries::Arg> args) override;
  Status QueryContext(const Context& ctx, std::string_view sql, std::span<const queries::Arg> args,
                      const std::function<Status(queries::RowReader&)>& on_row) override;
  Status QueryRowContext(const Context& ctx, std::string_view sql,
                         std::span<const queries::Arg> args,
                         const std::function<void(queries::RowReader&)>& on_row) override;

  // Opens the connection if needed.
  Status PingContext(const Context& ctx);

  // A transaction that queues and shares commits with the one-statement calls: see
  // CommitQueue::RunTx for what `body` may do.
  Status GroupedTx(const Context& ctx, const std::function<Status(queries::DBTX&)>& body);

  // Takes the connection for a transaction started with `begin` ("BEGIN", "BEGIN IMMEDIATE").
  // The connection stays with the Tx until Commit, Rollback or its destruction (which rolls
  // back): a thread holding a Tx must not use the Pool itself meanwhile, or it waits forever.
  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx, std::string_view begin = "BEGIN");

  // Called once, on whichever thread noticed, when the database file turned out removed or
  // replaced while open; from then on every call fails with an error caused by kFileGone. Set
  // before the pool is shared.
  void OnFileGone(std::function<void(const std::string& path, const Error& error)> hook);

  // Waits for the connection to come back, then closes it. Later calls fail with
  // db::kDatabaseClosed; a second Close is a no-op.
  Status Close();

 private:
  friend class Tx;

  explicit Pool(std::string data_source);
  // Waits for the lease and opens the connection when it is not open yet; gives the lease
  // back when either fails.
  Result<Conn*> acquire(const Context& ctx);
  // Opens the connection when it is not open yet, and checks that the path still names the
  // file it opened; the caller holds the lease.
  Result<Conn*> open();
  // Fails, from the first time it notices and ever after, once the path no longer names the
  // opened file (removed, or replaced by another); calls the OnFileGone hook that first time.
  Status checkFile();

  const std::string data_source_;
  Lease lease_;
  // One-statement calls (ExecContext, QueryRowContext) go through the queue, sharing commits.
  CommitQueue queue_;

  // Owned by the lease holder; opened lazily.
  std::unique_ptr<Conn> conn_;
  // Which file conn_ opened, and the verdict once the path stopped naming it. Owned like conn_.
  struct FileId {
    dev_t dev;
    ino_t ino;
  };
  std::string file_path_;
  std::optional<FileId> file_id_;
  std::optional<Error> gone_;
  std::function<void(const std::string&, const Error&)> on_gone_;
};

// A transaction on the pool's connection; the statements run directly on it. Not thread-safe:
// one owner at a time.
class Tx final : public queries::DBTX {
 public:
  ~Tx() override;  // rolls back when neither Commit nor Rollback ran; never throws
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Status ExecContext(const Context& ctx, std::string_view sql,
                     std::span<const queries::Arg> args) override;
  Status QueryContext(const Context& ctx, std::string_view sql, std::span<const queries::Arg> args,
                      const std::function<Status(queries::RowReader&)>& on_row) override;
  Status QueryRowContext(const Context& ctx, std::string_view sql,
                         std::span<const queries::Arg> args,
                         const std::function<void(queries::RowReader&)>& on_row) override;

  // Both give the connection back to the pool, whatever their outcome; afterwards every
  // operation fails with kTxDone. A failed COMMIT leaves nothing half-open: it rolls back.
  Status Commit();
  Status Rollback();

 private:
  friend class Pool;
  Tx(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
  Status finish(std::string_view sql);

  Pool* pool_;
  Conn* conn_;  // nullptr once finished
};

}  // namespace pelorn::db
