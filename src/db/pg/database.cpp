#include "db/pg/database.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/migrate.h"
#include "db/migration_files.h"
#include "db/pg/conn.h"
#include "db/pg/migrate.h"
#include "db/pg/runner.h"

namespace pelorn::db::pg {
namespace {

// How often a transaction that conflicted with another instance's is run in all; conflicts are
// rare (two instances writing the same rows at the same moment), so a few tries settle them.
constexpr int kTries = 6;

// Set on each connection once it is open.
constexpr std::string_view kSessionSetup =
    "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL SERIALIZABLE";

// One open connection and the runner of the service's statements on it.
struct Session {
  std::unique_ptr<Conn> conn;
  Runner runner;
  explicit Session(std::unique_ptr<Conn> c) : conn(std::move(c)), runner(*conn) {}
};

// Up to `size` sessions to one database, opened when a caller finds none idle. A session whose
// connection broke is dropped when it is given back, or when it is found closed by the server
// as it is taken, so the next caller opens a new one.
class Sessions {
 public:
  Sessions(DatabaseUrl url, std::size_t size, std::string_view setup)
      : url_(std::move(url)), size_(size == 0 ? 1 : size), setup_(setup) {}

  // A session of the caller's own until `give`; kDatabaseClosed after Close, the context's
  // error when it ends first, an error caused by kUnreachable when none can be opened.
  Result<std::unique_ptr<Session>> Take(const Context& ctx) {
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_) return kDatabaseClosed;
        while (!idle_.empty()) {
          auto s = std::move(idle_.back());
          idle_.pop_back();
          // One the server closed while it waited here (a restart between two requests) would
          // fail the caller's statement although the server is back: a new one is opened
          // instead.
          if (s->conn->StillOpen()) return s;
          --open_;
        }
        if (open_ < size_) {
          ++open_;
          break;
        }
        if (!ctx.Wait(lock, cv_, [&] { return closed_ || !idle_.empty() || open_ < size_; })) {
          return *ctx.Err();
        }
      }
    }
    // A server that takes the connection but never answers holds the caller no longer than
    // its own deadline allows (whole seconds; /readyz gives one).
    std::chrono::seconds timeout = Conn::kConnectTimeout;
    if (const auto deadline = ctx.Deadline()) {
      timeout = std::min(timeout, std::chrono::ceil<std::chrono::seconds>(
                                      *deadline - std::chrono::steady_clock::now()));
    }
    auto conn = Conn::Open(url_, timeout);
    if (conn && !setup_.empty()) {
      if (auto set = (*conn)->Exec(setup_); !set) conn = set.error();
    }
    if (!conn) {
      std::lock_guard lock(mu_);
      --open_;
      cv_.notify_one();
      return conn.error();
    }
    return std::make_unique<Session>(std::move(*conn));
  }

  // Back for the next caller, unless its connection broke or it was left inside a transaction.
  void Give(std::unique_ptr<Session> s) {
    const bool keep = s->conn->Healthy() && !s->conn->InTransaction();
    if (!keep) s.reset();
    std::lock_guard lock(mu_);
    if (s && !closed_) {
      idle_.push_back(std::move(s));
    } else {
      --open_;
    }
    cv_.notify_one();
  }

  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    idle_.clear();
    cv_.notify_all();
  }

  const DatabaseUrl& Url() const { return url_; }

 private:
  const DatabaseUrl url_;
  const std::size_t size_;
  const std::string setup_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Session>> idle_;
  std::size_t open_ = 0;  // idle and in use
  bool closed_ = false;
};

// A session held for one call and given back whatever happens.
class Held {
 public:
  Held(Sessions& pool, std::unique_ptr<Session> s) : pool_(pool), s_(std::move(s)) {}
  ~Held() {
    if (s_) pool_.Give(std::move(s_));
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Session& operator*() { return *s_; }
  Session* operator->() { return s_.get(); }

 private:
  Sessions& pool_;
  std::unique_ptr<Session> s_;
};

// Runs `run` on a session of `pool`, again on a session taken anew after a conflict
// (kConflict), up to kTries in all, with a short pause before each try that differs per caller,
// so that two conflicting instances do not meet again at once.
Status withRetries(Sessions& pool, const Context& ctx, const std::function<Status(Session&)>& run) {
  thread_local std::minstd_rand random{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    Status st = Ok();
    {
      auto taken = pool.Take(ctx);
      if (!taken) return taken.error();
      Held s(pool, std::move(*taken));
      st = run(*s);
    }
    if (st || !st.error().Is(kConflict) || attempt == kTries || ctx.Done()) return st;
    const int most = 2 << attempt;  // ms
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + static_cast<int>(random() % most)));
  }
}

// Runs `body` in one transaction that `begin` starts, with withRetries' tries.
Status inTransaction(Sessions& pool, const Context& ctx, std::string_view begin,
                     const std::function<Status(Runner&)>& body) {
  return withRetries(pool, ctx, [&](Session& s) -> Status {
    Status st = Ok();
    if (auto begun = s.conn->Exec(begin); !begun) {
      st = begun.error();
    } else if (st = body(s.runner); st) {
      auto committed = s.conn->Exec("COMMIT");
      if (committed) return Ok();
      st = committed.error();
    }
    if (s.conn->InTransaction()) (void)s.conn->Exec("ROLLBACK");
    return st;
  });
}

// Statements one at a time, each a transaction of its own on whichever session is idle.
class AutoCommit final : public queries::DBTX {
 public:
  explicit AutoCommit(Sessions& pool) : pool_(pool) {}
  Status ExecContext(const Context& ctx, std::string_view sql,
                     std::span<const queries::Arg> args) override {
    return each(ctx, [&](Runner& r) { return r.ExecContext(ctx, sql, args); });
  }
  Status QueryContext(const Context& ctx, std::string_view sql, std::span<const queries::Arg> args,
                      const std::function<Status(queries::RowReader&)>& on_row) override {
    return each(ctx, [&](Runner& r) { return r.QueryContext(ctx, sql, args, on_row); });
  }
  Status QueryRowContext(const Context& ctx, std::string_view sql,
                         std::span<const queries::Arg> args,
                         const std::function<void(queries::RowReader&)>& on_row) override {
    return each(ctx, [&](Runner& r) { return r.QueryRowContext(ctx, sql, args, on_row); });
  }

 private:
  Status each(const Context& ctx, const std::function<Status(Runner&)>& run) {
    return withRetries(pool_, ctx, [&](Session& s) { return run(s.runner); });
  }
  Sessions& pool_;
};

class ServerDB final : public Database {
 public:
  ServerDB(log::Logger& logger, DatabaseUrl url, std::size_t connections)
      : logger_(logger),
        pool_(std::move(url), connections, kSessionSetup),
        auto_(pool_),
        queries_(queries::New(&auto_)) {}

  Status Close() override {
    std::fputs("Shutting database\n", stdout);
    std::fflush(stdout);
    pool_.Close();
    return Ok();
  }
  queries::DBTX& DB() override { return auto_; }
  log::Logger& Logger() override { return logger_; }
  queries::Queries& Queries() override { return queries_; }

  Status InTx(const Context& ctx, const std::function<Status(queries::Queries&)>& body) override {
    return inTransaction(pool_, ctx, "BEGIN", [&](Runner& r) {
      queries::Queries q = queries::New(&r);
      return body(q);
    });
  }
  // The server has no single writer to queue for: each body is a transaction of its own.
  Status InGroupedTx(const Context& ctx,
                     const std::function<Status(queries::Queries&)>& body) override {
    return InTx(ctx, body);
  }

  Status CheckWritable(const Context& ctx) override {
    auto taken = pool_.Take(ctx);
    if (!taken) return Error::Wrap("cannot write the database", taken.error());
    Held s(pool_, std::move(*taken));
    if (auto begun = s->conn->Exec("BEGIN"); !begun) {
      return Error::Wrap("cannot write the database", begun.error());
    }
    // A standby, or a database set read-only, refuses the write; it is rolled back either way.
    Status wrote = s->runner.ExecContext(ctx, R"(DELETE FROM "Events" WHERE 1 = 0)", {});
    (void)s->conn->Exec("ROLLBACK");
    if (!wrote) return Error::Wrap("cannot write the database", wrote.error());
    return Ok();
  }

  Status CheckUsable() override { return CheckWritable(Context::Background()); }

  Result<std::string> PrepareUpgrade() override {
    auto builtin = version(PgBuiltinMigrations(), "migrations", kVersionTable);
    if (!builtin) return builtin.error();
    auto own = version(PgPelornMigrations(), "migrations_pelorn", kPelornVersionTable);
    if (!own) return own.error();
    if (Status st = RefuseNewer(*builtin, *own); !st) return st.error();
    return std::string();
  }

  Status Migrate() override { return migrate(PgBuiltinMigrations(), "migrations", kVersionTable); }
  Status MigratePelorn() override {
    return migrate(PgPelornMigrations(), "migrations_pelorn", kPelornVersionTable);
  }

  Result<std::unique_ptr<Exclusive>> TryExclusive(std::string_view name) override;

 private:
  // Under the migration lock (pg::MigrateUp), on a session of the pool's.
  Status migrate(std::span<const MigrationFile> files, std::string_view dir,
                 std::string_view table) {
    auto taken = pool_.Take(Context::Background());
    if (!taken) return taken.error();
    Held s(pool_, std::move(*taken));
    return MigrateUp(*s->conn, files, dir, log::Plain(), table);
  }

  // The newest version `table` records and the newest of this build's files for it.
  Result<SetVersion> version(std::span<const MigrationFile> files, std::string_view dir,
                             std::string_view table) {
    auto found = CollectMigrations(files, dir);
    if (!found) return found.error();
    SetVersion v;
    for (const Migration& m : *found) v.newest_known = std::max(v.newest_known, m.version);
    auto taken = pool_.Take(Context::Background());
    if (!taken) return taken.error();
    Held s(pool_, std::move(*taken));
    const std::string quoted = "\"" + std::string(table) + "\"";
    const queries::Arg args[] = {std::string_view(quoted)};
    auto exists = s->conn->Exec("SELECT to_regclass($1) IS NOT NULL", args);
    if (!exists) return exists.error();
    if (exists->Text(0, 0) != "t") return v;
    auto newest = s->conn->Exec("SELECT COALESCE(MAX(version_id), 0) FROM " + quoted);
    if (!newest) return newest.error();
    auto n = newest->Int64(0, 0);
    if (!n) return n.error();
    v.recorded = *n;
    return v;
  }

  log::Logger& logger_;
  Sessions pool_;
  AutoCommit auto_;
  queries::Queries queries_;
};

// A session advisory lock, on a connection of its own that lives as long as the turn: a crashed
// instance's turn ends with its connection.
class Turn final : public Exclusive {
 public:
  Turn(std::unique_ptr<Conn> conn, int64_t key) : conn_(std::move(conn)), key_(key) {}
  ~Turn() override {
    const std::string key = std::to_string(key_);
    const queries::Arg args[] = {std::string_view(key)};
    (void)conn_->Exec("SELECT pg_advisory_unlock($1::bigint)", args);
  }

 private:
  std::unique_ptr<Conn> conn_;
  int64_t key_;
};

Result<std::unique_ptr<Exclusive>> ServerDB::TryExclusive(std::string_view name) {
  auto conn = Conn::Open(pool_.Url());
  if (!conn) return conn.error();
  const int64_t key = ExclusiveKey(name);
  const std::string text = std::to_string(key);
  const queries::Arg args[] = {std::string_view(text)};
  auto got = (*conn)->Exec("SELECT pg_try_advisory_lock($1::bigint)", args);
  if (!got) return got.error();
  if (got->Text(0, 0) != "t") return std::unique_ptr<Exclusive>();
  return std::unique_ptr<Exclusive>(std::make_unique<Turn>(std::move(*conn), key));
}

// Each Read a REPEATABLE READ, READ ONLY transaction.
class ServerReads final : public ReadPool {
 public:
  ServerReads(DatabaseUrl url, std::size_t size) : pool_(std::move(url), size, {}) {}
  Status Read(const Context& ctx, const std::function<Status(queries::DBTX&)>& body) override {
    return inTransaction(pool_, ctx, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                         [&](Runner& r) { return body(r); });
  }
  Status Close() override {
    pool_.Close();
    return Ok();
  }

 private:
  Sessions pool_;
};

}  // namespace

int64_t ExclusiveKey(std::string_view name) {
  // FNV-1a over the name, below the migration's key space by construction ("pelorn" in ASCII is
  // that key; a job's key has the top byte 0x01).
  uint64_t h = 1469598103934665603ull;
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>((h & 0x00ffffffffffffffull) | 0x0100000000000000ull);
}

Result<std::unique_ptr<Database>> Open(log::Logger& logger, const DatabaseUrl& url,
                                       std::size_t connections) {
  auto db = std::make_unique<ServerDB>(logger, url, connections);
  // One statement now, so that a wrong URL or password stops the start.
  if (Status st = db->DB().ExecContext(Context::Background(), "SELECT 1", {}); !st) {
    return st.error();
  }
  return std::unique_ptr<Database>(std::move(db));
}

std::unique_ptr<ReadPool> OpenReads(const DatabaseUrl& url, std::size_t connections) {
  return std::make_unique<ServerReads>(url, connections);
}

}  // namespace pelorn::db::pg
