#include "db/pool.h"

#include <cerrno>
#include <string>
#include <utility>

#include <sys/stat.h>

#include "db/database.h"

namespace pelorn::db {

using queries::Arg;

const Error kDatabaseClosed{"sql: database is closed"};
const Error kTxDone{"sql: transaction has already been committed or rolled back"};
const Error kBusy{"database is locked"};
const Error kFileGone{"database file removed or replaced"};
const Error kUnreachable{"database server unreachable"};

namespace {
template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;
}  // namespace

Pool::Pool(std::string data_source)
    : data_source_(std::move(data_source)), queue_(lease_, [this] { return open(); }) {}

Pool::~Pool() {
  // A destructor has nobody to tell: whatever Close could not do (and a failure to allocate on
  // the way) is dropped. The lease is closed first thing, so no caller is left waiting.
  try {
    (void)Close();
  } catch (...) {
  }
}

Result<std::unique_ptr<Pool>> Pool::New(std::string data_source) {
  if (Status st = InitSqlite(); !st) return st.error();
  return std::unique_ptr<Pool>(new Pool(std::move(data_source)));
}

Result<Conn*> Pool::acquire(const Context& ctx) {
  if (Status st = lease_.Take(ctx); !st) return st.error();
  auto conn = open();
  if (!conn) lease_.Give();
  return conn;
}

Result<Conn*> Pool::open() {
  if (!conn_) {
    auto c = Conn::Open(data_source_);
    if (!c) return c.error();
    conn_ = std::move(*c);
    // The file as opened now is the one every later statement writes to, through its open
    // descriptor, whatever the path comes to name.
    file_path_ = conn_->FileName();
    struct stat st {};
    if (!file_path_.empty() && ::stat(file_path_.c_str(), &st) == 0) {
      file_id_ = FileId{st.st_dev, st.st_ino};
    }
  }
  if (Status st = checkFile(); !st) return st.error();
  return conn_.get();
}

Status Pool::checkFile() {
  if (gone_) return *gone_;
  if (!file_id_) return Ok();
  struct stat st {};
  if (::stat(file_path_.c_str(), &st) != 0) {
    // Only an absent file is a verdict; anything else (a search permission) SQLite will tell.
    if (errno != ENOENT && errno != ENOTDIR) return Ok();
    gone_ =
        Error::WithCause("database file " + file_path_ + " was removed while in use", kFileGone);
  } else if (st.st_dev != file_id_->dev || st.st_ino != file_id_->ino) {
    gone_ = Error::WithCause(
        "database file " + file_path_ + " was replaced by another file while in use", kFileGone);
  } else {
    return Ok();
  }
  // Whatever is written from now on goes to a file nobody will open again: refuse it all.
  if (on_gone_) on_gone_(file_path_, *gone_);
  return *gone_;
}

void Pool::OnFileGone(std::function<void(const std::string&, const Error&)> hook) {
  on_gone_ = std::move(hook);
}

Status Pool::ExecContext(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return queue_.Run(ctx, sql, args, nullptr);
}

Status Pool::QueryContext(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                          const std::function<Status(queries::RowReader&)>& on_row) {
  auto conn = acquire(ctx);
  if (!conn) return conn.error();
  Defer give{[this] { lease_.Give(); }};
  return (*conn)->Query(ctx, sql, args, on_row);
}

Status Pool::QueryRowContext(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                             const std::function<void(queries::RowReader&)>& on_row) {
  return queue_.Run(ctx, sql, args, &on_row);
}

Status Pool::GroupedTx(const Context& ctx, const std::function<Status(queries::DBTX&)>& body) {
  return queue_.RunTx(ctx, body);
}

Status Pool::PingContext(const Context& ctx) {
  auto conn = acquire(ctx);
  if (!conn) return conn.error();
  lease_.Give();
  return Ok();
}

Result<std::unique_ptr<Tx>> Pool::BeginTx(const Context& ctx, std::string_view begin) {
  auto conn = acquire(ctx);
  if (!conn) return conn.error();
  if (Status st = (*conn)->Exec(ctx, begin, {}); !st) {
    // A deadline that passed just after the BEGIN ran must not leave the transaction open.
    if ((*conn)->InTransaction()) (void)(*conn)->Exec(Context::Background(), "ROLLBACK", {});
    lease_.Give();
    return st.error();
  }
  return std::unique_ptr<Tx>(new Tx(this, *conn));
}

Status Pool::Close() {
  // Taking the lease for good also waits for its current holder to give it back.
  if (!lease_.Close()) return Ok();
  queue_.Close();  // fails every call still queued
  std::unique_ptr<Conn> conn = std::move(conn_);
  return conn ? conn->Close() : Ok();
}

Tx::~Tx() {
  // The connection goes back to the pool whatever happens here (finish gives it back on every
  // path); a failure to roll back has nobody to be told to.
  if (conn_ == nullptr) return;
  try {
    (void)Rollback();
  } catch (...) {
  }
}

Status Tx::ExecContext(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (conn_ == nullptr) return kTxDone;
  return conn_->Exec(ctx, sql, args);
}

Status Tx::QueryContext(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                        const std::function<Status(queries::RowReader&)>& on_row) {
  if (conn_ == nullptr) return kTxDone;
  return conn_->Query(ctx, sql, args, on_row);
}

Status Tx::QueryRowContext(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                           const std::function<void(queries::RowReader&)>& on_row) {
  if (conn_ == nullptr) return kTxDone;
  return conn_->QueryRow(ctx, sql, args, on_row);
}

Status Tx::Commit() { return finish("COMMIT"); }

Status Tx::Rollback() { return finish("ROLLBACK"); }

Status Tx::finish(std::string_view sql) {
  if (conn_ == nullptr) return kTxDone;
  Conn* conn = std::exchange(conn_, nullptr);
  Defer give{[this] { pool_->lease_.Give(); }};
  // SQLite may already have rolled back by itself (an interrupt, some I/O errors); a ROLLBACK
  // then has nothing left to do, while a COMMIT must report that nothing was committed.
  if (sql == "ROLLBACK" && !conn->InTransaction()) return Ok();
  const Context bg = Context::Background();
  Status st = conn->Exec(bg, sql, {});
  // Never hand the connection back inside a transaction (a COMMIT that met SQLITE_BUSY).
  if (conn->InTransaction()) (void)conn->Exec(bg, "ROLLBACK", {});
  return st;
}

}  // namespace pelorn::db
