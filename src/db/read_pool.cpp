#include "db/read_pool.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "db/conn.h"
#include "db/database.h"

namespace pelorn::db {

namespace {

// Set on each connection once it is open. A reader waits for a lock only while another process
// recovers the write-ahead log; query_only refuses writes even through a URI that asked for
// more. SQLite's heap is kept small (InitSqlite), so a scan of the whole inventory would read
// every page again through a system call and a copy; mapped, the pages come straight from the
// operating system's file cache, which they share with the write connection, and count
// against no heap.
constexpr std::string_view kReaderPragmas[] = {
    "PRAGMA busy_timeout = 5000;",
    "PRAGMA query_only = true;",
    "PRAGMA temp_store = MEMORY;",
    "PRAGMA mmap_size = 1073741824;",
};

// The statements of one Read run straight on its connection.
class ReadTx final : public queries::DBTX {
 public:
  explicit ReadTx(Conn& conn) : conn_(conn) {}
  Status ExecContext(const Context& ctx, std::string_view sql,
                     std::span<const queries::Arg> args) override {
    return conn_.Exec(ctx, sql, args);
  }
  Status QueryContext(const Context& ctx, std::string_view sql, std::span<const queries::Arg> args,
                      const std::function<Status(queries::RowReader&)>& on_row) override {
    return conn_.Query(ctx, sql, args, on_row);
  }
  Status QueryRowContext(const Context& ctx, std::string_view sql,
                         std::span<const queries::Arg> args,
                         const std::function<void(queries::RowReader&)>& on_row) override {
    return conn_.QueryRow(ctx, sql, args, on_row);
  }

 private:
  Conn& conn_;
};

// The readers of one SQLite file.
class FileReadPool final : public ReadPool {
 public:
  FileReadPool(std::string data_source, std::size_t size)
      : data_source_(std::move(data_source)), size_(size) {}
  ~FileReadPool() override { (void)Close(); }
  FileReadPool(const FileReadPool&) = delete;
  FileReadPool& operator=(const FileReadPool&) = delete;

  Status Read(const Context& ctx, const std::function<Status(queries::DBTX&)>& body) override;
  Status Close() override;

 private:
  Result<std::unique_ptr<Conn>> take(const Context& ctx);
  void give(std::unique_ptr<Conn> conn);

  const std::string data_source_;
  const std::size_t size_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;  // idle and in use
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<ReadPool>> ReadPool::New(std::string data_source, std::size_t size) {
  if (Status st = InitSqlite(); !st) return st.error();
  if (size == 0) size = 1;
  return std::unique_ptr<ReadPool>(new FileReadPool(std::move(data_source), size));
}

Result<std::unique_ptr<Conn>> FileReadPool::take(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return kDatabaseClosed;
      if (auto e = ctx.Err()) return *e;
      if (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      if (open_ < size_) {
        ++open_;
        break;
      }
      (void)ctx.Wait(lock, cv_, [this] { return closed_ || !idle_.empty() || open_ < size_; });
    }
  }
  // Opened outside the lock: the first open reads the schema, which may wait on the file.
  auto opened = Conn::Open(data_source_, Conn::Mode::kReadOnly);
  Status st = opened ? Status(Ok()) : Status(opened.error());
  for (std::size_t i = 0; st && i < std::size(kReaderPragmas); ++i) {
    st = (*opened)->Exec(ctx, kReaderPragmas[i], {});
  }
  if (!st) {
    if (opened) (void)(*opened)->Close();
    give(nullptr);
    return st.error();
  }
  return std::move(*opened);
}

void FileReadPool::give(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    if (conn && !closed_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  if (conn) (void)conn->Close();  // closed meanwhile: nobody takes it again
  cv_.notify_all();
}

Status FileReadPool::Read(const Context& ctx, const std::function<Status(queries::DBTX&)>& body) {
  auto taken = take(ctx);
  if (!taken) return taken.error();
  std::unique_ptr<Conn> conn = std::move(*taken);
  Status st = conn->Exec(ctx, "BEGIN", {});
  if (st) {
    ReadTx tx(*conn);
    st = body(tx);
    // The snapshot ends here either way; a read transaction has nothing to keep, and the end
    // must run even when `ctx` has ended meanwhile.
    if (conn->InTransaction()) {
      Status end = conn->Exec(Context::Background(), st ? "COMMIT" : "ROLLBACK", {});
      if (st && !end) st = end;
    }
  }
  // A connection left inside a transaction would pin its snapshot (and the log behind it).
  if (conn->InTransaction()) {
    (void)conn->Close();
    conn.reset();
  }
  give(std::move(conn));
  return st;
}

Status FileReadPool::Close() {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::unique_lock lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_ == idle_.size(); });
    closing = std::move(idle_);
    open_ = 0;
  }
  Status result = Ok();
  for (auto& c : closing) {
    if (Status st = c->Close(); !st && result) result = st;
  }
  return result;
}

}  // namespace pelorn::db
