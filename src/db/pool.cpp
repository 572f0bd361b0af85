#include "db/pool.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/c_handle.h"
#include "db/database.h"

namespace pelorn::db {

const Error kDatabaseClosed{"sql: database is closed"};
const Error kTxDone{"sql: transaction has already been committed or rolled back"};
const Error kBusy{"database is locked"};
const Error kFileGone{"database file removed or replaced"};

namespace {

using SqliteDb = CHandle<sqlite3, sqlite3_close_v2>;
using SqliteStmt = CHandle<sqlite3_stmt, sqlite3_finalize>;
using queries::Arg;

// How many virtual machine steps SQLite runs between two looks at the caller's context.
constexpr int kProgressSteps = 1000;
// The statement cache only ever holds the service's fixed texts; anything beyond this is
// one-off text (tests, tools) and is dropped rather than kept forever.
constexpr std::size_t kMaxCachedStatements = 64;
// SQLite's own heap (page cache, statements, schema) in bytes, beyond which it frees what it can.
constexpr sqlite3_int64 kSoftHeapLimit = 4 << 20;

// The operation the current thread runs on a connection. A connection has one user at a time,
// so its lock waits belong to whoever set this.
thread_local const Context* t_running = nullptr;

// SQLite waits for a lock held by another process (PRAGMA busy_timeout) by sleeping between
// tries. Those sleeps go through the file system layer below, and this one ends each at the
// running operation's deadline: past it a sleep returns at once, so the wait runs out its
// remaining tries in microseconds and fails with SQLITE_BUSY, instead of holding the caller
// (and everyone queued behind it) for the whole busy timeout.
constexpr const char* kVfsName = "pelorn-deadline";
sqlite3_vfs* g_base_vfs = nullptr;
sqlite3_vfs g_vfs{};

int deadlineSleep(sqlite3_vfs* /*vfs*/, int micros) {
  int sleep = micros;
  if (const Context* ctx = t_running) {
    if (ctx->Done()) return micros;
    if (const auto deadline = ctx->Deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                            *deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return micros;
      sleep = static_cast<int>(std::min<int64_t>(micros, left));
    }
  }
  g_base_vfs->xSleep(g_base_vfs, sleep);
  // As slept in full: SQLite counts the busy timeout in the sleeps it asked for.
  return micros;
}

Status registerDeadlineVfs() {
  static const Status registered = []() -> Status {
    g_base_vfs = sqlite3_vfs_find(nullptr);
    if (g_base_vfs == nullptr) return Error("sqlite: no default file system layer");
    g_vfs = *g_base_vfs;
    g_vfs.pNext = nullptr;
    g_vfs.zName = kVfsName;
    g_vfs.xSleep = deadlineSleep;
    if (const int rc = sqlite3_vfs_register(&g_vfs, 0); rc != SQLITE_OK) {
      return Error(sqlite3_errstr(rc));
    }
    return Ok();
  }();
  return registered;
}

// Where the next statement of `s` starts, past white space and comments (s.size() if none).
std::size_t skipBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (std::string_view(" \t\r\n\f\v").find(s[i]) != std::string_view::npos) {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      i = s.find('\n', i);
      if (i == std::string_view::npos) return s.size();
    } else if (s.substr(i, 2) == "/*") {
      i = s.find("*/", i + 2);
      if (i == std::string_view::npos) return s.size();
      i += 2;
    } else {
      return i;
    }
  }
  return s.size();
}

// True when `s` holds no further statement: only white space and comments.
bool isBlank(std::string_view s) { return skipBlank(s) == s.size(); }

// Statements that may share a transaction with the ones queued beside them: reads and row
// writes. Anything else (PRAGMA, BEGIN, schema changes, VACUUM) runs on its own, as sent.
bool readsOrWritesRows(std::string_view sql) {
  sql.remove_prefix(skipBlank(sql));
  std::size_t n = 0;
  while (n < sql.size() && std::isalpha(static_cast<unsigned char>(sql[n]))) ++n;
  std::string word(sql.substr(0, n));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" ||
         word == "REPLACE" || word == "WITH";
}

std::string argCountText(std::size_t want, std::size_t got) {
  return "sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(got);
}

// Column values as database/sql would scan them into the record's member types.
class Reader final : public queries::RowReader {
 public:
  explicit Reader(sqlite3_stmt* s) : s_(s), columns_(sqlite3_column_count(s)) {}

  void Read(int64_t& v) override {
    if (const int i = next(); i >= 0) readInt(i, v);
  }
  void Read(std::string& v) override {
    if (const int i = next(); i >= 0) readText(i, v);
  }
  void Read(queries::NullableString& v) override {
    if (const int i = next(); i >= 0) {
      v = {};
      if (sqlite3_column_type(s_, i) != SQLITE_NULL) v.Valid = readText(i, v.String);
    }
  }
  void Read(queries::NullableInt64& v) override {
    if (const int i = next(); i >= 0) {
      v = {};
      if (sqlite3_column_type(s_, i) != SQLITE_NULL) v.Valid = readInt(i, v.Int64);
    }
  }
  void Read(queries::NullableFloat64& v) override {
    if (const int i = next(); i >= 0) {
      v = {};
      if (sqlite3_column_type(s_, i) != SQLITE_NULL) v.Valid = readFloat(i, v.Float64);
    }
  }

  // The first error of the row, including a row whose columns were not all read.
  std::optional<Error> Finish() {
    if (!err_ && read_ != columns_) mismatch();
    return err_;
  }

 private:
  int next() {
    if (err_) return -1;
    if (read_ >= columns_) {
      ++read_;
      mismatch();
      return -1;
    }
    return read_++;
  }

  void mismatch() {
    err_ = Error("sql: expected " + std::to_string(columns_) +
                 " destination arguments in Scan, not " + std::to_string(read_));
  }

  void fail(int i, const std::string& why) {
    const char* name = sqlite3_column_name(s_, i);
    err_ = Error("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                 (name ? name : "") + "\": " + why);
  }

  std::string_view bytes(int i) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    const int n = sqlite3_column_bytes(s_, i);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  }

  bool readInt(int i, int64_t& v) {
    switch (sqlite3_column_type(s_, i)) {
      case SQLITE_INTEGER:
        v = sqlite3_column_int64(s_, i);
        return true;
      case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(s_, i);
        if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18 &&
            d == static_cast<double>(static_cast<int64_t>(d))) {
          v = static_cast<int64_t>(d);
          return true;
        }
        fail(i, "converting driver.Value type float64 to a int64: invalid syntax");
        return false;
      }
      case SQLITE_NULL:
        fail(i, "converting NULL to int64 is unsupported");
        return false;
      default: {
        const std::string_view t = bytes(i);
        int64_t out = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) {
          v = out;
          return true;
        }
        fail(i, "converting driver.Value type string (\"" + std::string(t) +
                    "\") to a int64: invalid syntax");
        return false;
      }
    }
  }

  bool readFloat(int i, double& v) {
    switch (sqlite3_column_type(s_, i)) {
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        v = sqlite3_column_double(s_, i);
        return true;
      case SQLITE_NULL:
        fail(i, "converting NULL to float64 is unsupported");
        return false;
      default: {
        const std::string t(bytes(i));
        char* end = nullptr;
        const double d = std::strtod(t.c_str(), &end);
        if (!t.empty() && end == t.c_str() + t.size()) {
          v = d;
          return true;
        }
        fail(i, "converting driver.Value type string (\"" + t + "\") to a float64: invalid syntax");
        return false;
      }
    }
  }

  bool readText(int i, std::string& v) {
    switch (sqlite3_column_type(s_, i)) {
      case SQLITE_NULL:
        fail(i, "converting NULL to string is unsupported");
        return false;
      case SQLITE_INTEGER:
        v = std::to_string(sqlite3_column_int64(s_, i));
        return true;
      case SQLITE_FLOAT: {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(s_, i));
        v.assign(buf, r.ptr);
        return true;
      }
      default:
        v.assign(bytes(i));
        return true;
    }
  }

  sqlite3_stmt* s_;
  const int columns_;
  int read_ = 0;
  std::optional<Error> err_;
};

}  // namespace

// One SQLite connection and the statements prepared on it. Used by one thread at a time (the
// pool's lease holder), so it has no lock of its own and is opened without SQLite's mutex.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const std::string& data_source) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        data_source.c_str(), &raw,
        SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
        kVfsName);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) return Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    std::unique_ptr<Conn> c(new Conn(std::move(db)));
    sqlite3_progress_handler(c->db_.get(), kProgressSteps, &Conn::onProgress, c.get());
    return c;
  }

  Status Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    return run(ctx, sql, args, nullptr);
  }

  Status Query(const Context& ctx, std::string_view sql, std::span<const Arg> args,
               const std::function<Status(queries::RowReader&)>& on_row) {
    return run(ctx, sql, args, [&](sqlite3_stmt* s) -> Status {
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        Reader r(s);
        Status st = on_row(r);
        if (auto e = r.Finish()) return *e;
        if (!st) return st;
      }
      if (rc != SQLITE_DONE) return stepError(rc, ctx);
      return Ok();
    });
  }

  Status QueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                  const std::function<void(queries::RowReader&)>& on_row) {
    return run(ctx, sql, args, [&](sqlite3_stmt* s) -> Status {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return queries::kNoRows;
      if (rc != SQLITE_ROW) return stepError(rc, ctx);
      Reader r(s);
      on_row(r);
      if (auto e = r.Finish()) return *e;
      // A write must run to SQLITE_DONE: SQLite checkpoints the write-ahead log only there, and
      // an INSERT ... RETURNING that is merely reset would let the log grow without bound.
      if (!sqlite3_stmt_readonly(s)) {
        int more;
        while ((more = sqlite3_step(s)) == SQLITE_ROW) {
        }
        if (more != SQLITE_DONE) return stepError(more, ctx);
      }
      return Ok();
    });
  }

  Status Prepare(std::string_view sql) {
    while (!isBlank(sql)) {
      auto s = prepare(sql, false);
      if (!s) return s.error();
    }
    return Ok();
  }

  bool InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

  // The path SQLite opened; empty for a private temporary database.
  std::string FileName() const {
    const char* f = sqlite3_db_filename(db_.get(), "main");
    return f ? f : "";
  }

  // True for one kept statement that reads or writes rows and is not running now.
  bool Batchable(std::string_view sql) const {
    const auto it = cache_.find(sql);
    return it != cache_.end() && it->second.batchable && !it->second.in_use;
  }

  Status Close() {
    cache_.clear();
    sqlite3* raw = db_.release();
    if (sqlite3_close(raw) == SQLITE_OK) return Ok();
    Error e(sqlite3_errmsg(raw));
    sqlite3_close_v2(raw);  // frees it once whatever still holds it lets go
    return e;
  }

 private:
  struct Cached {
    SqliteStmt stmt;
    bool in_use = false;
    bool batchable = false;
  };

  // A statement taken for one run: a cached one goes back reset and unbound, a one-off one is
  // finalized.
  class Use {
   public:
    Use(sqlite3_stmt* s, Cached* cached) : s_(s), cached_(cached) {}
    Use(Use&& o) noexcept : s_(std::exchange(o.s_, nullptr)), cached_(o.cached_) {}
    Use(const Use&) = delete;
    ~Use() {
      if (s_ == nullptr) return;
      if (cached_) {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        cached_->in_use = false;
      } else {
        sqlite3_finalize(s_);
      }
    }
    sqlite3_stmt* get() const { return s_; }

   private:
    sqlite3_stmt* s_;
    Cached* cached_;
  };

  explicit Conn(SqliteDb db) : db_(std::move(db)) {}

  static int onProgress(void* p) {
    const Context* ctx = static_cast<Conn*>(p)->ctx_;
    return ctx != nullptr && ctx->Done() ? 1 : 0;
  }

  Error stepError(int rc, const Context& ctx) const {
    if (rc == SQLITE_INTERRUPT) {
      if (auto e = ctx.Err()) return *e;
    }
    // A lock that another process held past the wait: the caller may tell it from a failure.
    if ((rc & 0xff) == SQLITE_BUSY) return Error::WithCause(sqlite3_errmsg(db_.get()), kBusy);
    return Error(sqlite3_errmsg(db_.get()));
  }

  // Prepares the first statement of `sql` and moves `sql` past it. A text that holds exactly
  // one statement is kept for the next call with the same text. Gives a null statement when
  // only comments remain.
  Result<Use> prepare(std::string_view& sql, bool whole_text) {
    if (whole_text) {
      if (auto it = cache_.find(sql); it != cache_.end() && !it->second.in_use) {
        it->second.in_use = true;
        sql = {};
        return Use(it->second.stmt.get(), &it->second);
      }
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                      whole_text ? SQLITE_PREPARE_PERSISTENT : 0, &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return Error(sqlite3_errmsg(db_.get()));
    }
    const std::string_view text = sql;
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (raw == nullptr || !whole_text || !isBlank(sql) || cache_.contains(text)) {
      return Use(raw, nullptr);
    }
    if (cache_.size() >= kMaxCachedStatements) {
      std::erase_if(cache_, [](const auto& kv) { return !kv.second.in_use; });
    }
    auto [it, _] =
        cache_.emplace(std::string(text), Cached{SqliteStmt(raw), true, readsOrWritesRows(text)});
    return Use(raw, &it->second);
  }

  // Binds the next arguments to `s`. The last statement of a text must take all that are left,
  // checked before anything runs, so that a wrong count changes nothing.
  Status bind(sqlite3_stmt* s, std::span<const Arg>& args, bool last, std::size_t given) {
    const auto want = static_cast<std::size_t>(sqlite3_bind_parameter_count(s));
    if (want > args.size() || (last && want != args.size())) {
      return Error(argCountText(given - args.size() + want, given));
    }
    for (std::size_t i = 0; i < want; ++i) {
      const int pos = static_cast<int>(i) + 1;
      const int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              return sqlite3_bind_null(s, pos);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(s, pos, v);
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(s, pos, v);
            } else {
              // A null data pointer would bind NULL; an empty text must stay an empty TEXT.
              return sqlite3_bind_text64(s, pos, v.data() ? v.data() : "", v.size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
            }
          },
          args[i]);
      if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db_.get()));
    }
    args = args.subspan(want);
    return Ok();
  }

  // Runs the statements of `sql` in order. `rows`, when given, consumes the last statement
  // (the one whose rows the caller wants); the others are stepped to their end.
  Status run(const Context& ctx, std::string_view sql, std::span<const Arg> args,
             const std::function<Status(sqlite3_stmt*)>& rows) {
    if (auto e = ctx.Err()) return *e;
    // A statement run from inside another one's row loop watches its own context, then hands
    // the watch back.
    struct Scope {
      Conn& c;
      const Context* outer;
      const Context* outer_running;
      Scope(Conn& conn, const Context& context)
          : c(conn), outer(conn.ctx_), outer_running(t_running) {
        c.ctx_ = &context;
        t_running = &context;
      }
      ~Scope() {
        c.ctx_ = outer;
        t_running = outer_running;
      }
    } scope(*this, ctx);

    const std::size_t given = args.size();
    bool whole_text = true;
    bool ran_rows = false;
    while (!isBlank(sql)) {
      auto use = prepare(sql, whole_text);
      whole_text = false;
      if (!use) return use.error();
      sqlite3_stmt* s = use->get();
      if (s == nullptr) break;
      if (Status st = bind(s, args, isBlank(sql), given); !st) return st;
      if (rows && isBlank(sql)) {
        ran_rows = true;
        if (Status st = rows(s); !st) return st;
        break;
      }
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return stepError(rc, ctx);
      if (auto e = ctx.Err()) return *e;
    }
    if (!args.empty()) return Error(argCountText(given - args.size(), given));
    if (rows && !ran_rows) return queries::kNoRows;
    return Ok();
  }

  SqliteDb db_;
  // After db_, so that the statements are finalized before the connection closes.
  std::map<std::string, Cached, std::less<>> cache_;
  // The context of the operation running now; read by the progress handler.
  const Context* ctx_ = nullptr;
};

Pool::Pool(std::string data_source) : data_source_(std::move(data_source)) {}

Pool::~Pool() { (void)Close(); }

Result<std::unique_ptr<Pool>> Pool::New(std::string data_source) {
  if (const int rc = sqlite3_initialize(); rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
  if (Status st = registerDeadlineVfs(); !st) return st.error();
  // The connection asks for a page cache without bound, which would keep every page ever
  // written in memory. Past this much SQLite recycles clean cached pages instead; they are
  // still in the operating system's file cache, so a page read again costs a copy, not a seek.
  sqlite3_soft_heap_limit64(kSoftHeapLimit);
  return std::unique_ptr<Pool>(new Pool(std::move(data_source)));
}

namespace {
template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

// A queue of callers each holding the connection for tens of microseconds: spinning through
// it (and yielding now and then, for machines with fewer cores than threads) costs less than
// a kernel wake-up per hand-over, which would otherwise bound the whole service's write rate.
constexpr int kSpins = 20000;
constexpr int kYieldEvery = 512;
// Contexts cannot wake a sleeper, so it looks at its own this often.
constexpr auto kSleepSlice = std::chrono::milliseconds(50);

void spinPause(int i) {
  if (i % kYieldEvery == 0) {
    std::this_thread::yield();
  } else {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}
}  // namespace

struct Pool::Call {
  enum State : int { kQueued, kTaken, kDone };

  const Context& ctx;
  std::string_view sql;
  std::span<const Arg> args;
  const std::function<void(queries::RowReader&)>* on_row;  // nullptr: ExecContext
  Status result = Ok();
  // Given its result without running (its time ran out while the group waited for the lock).
  bool settled = false;
  // Set to kDone last, with the result written: the owner may return at once. Sequentially
  // consistent, like the sleeper count read after it (see serveQueue()).
  std::atomic<int> state{kQueued};

  void Run(Conn& conn) {
    if (settled) return;
    result = on_row ? conn.QueryRow(ctx, sql, args, *on_row) : conn.Exec(ctx, sql, args);
  }
  void Finish() { state.store(kDone); }
};

bool Pool::tryTake() {
  bool expected = false;
  return busy_.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

Result<Conn*> Pool::acquire(const Context& ctx) {
  bool taken = false;
  for (int i = 1; i <= kSpins && !taken; ++i) {
    if (closed_.load(std::memory_order_relaxed)) break;
    if (!busy_.load(std::memory_order_relaxed)) taken = tryTake();
    if (!taken) spinPause(i);
  }
  if (!taken) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_.load()) return kDatabaseClosed;
      if (auto e = ctx.Err()) return *e;
      // Counted before the last try, so that a release in between either lets the try succeed
      // or sees the sleeper and wakes it.
      sleepers_.fetch_add(1);
      if (tryTake()) {
        sleepers_.fetch_sub(1);
        break;
      }
      cv_.wait_for(lock, kSleepSlice);
      sleepers_.fetch_sub(1);
    }
  }
  if (closed_.load()) {
    release();
    return kDatabaseClosed;
  }
  if (auto e = ctx.Err()) {
    release();
    return *e;
  }
  auto conn = open();
  if (!conn) release();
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

void Pool::release() {
  busy_.store(false);
  if (sleepers_.load() > 0) wakeSleepers();
}

void Pool::wakeSleepers() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

Status Pool::runQueued(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                       const std::function<void(queries::RowReader&)>* on_row) {
  Call call{ctx, sql, args, on_row};
  {
    std::lock_guard lock(queue_mu_);
    if (closed_.load()) return kDatabaseClosed;
    queue_.push_back(&call);
  }
  // Taken back only while nobody has begun to run it.
  const auto withdraw = [&]() -> bool {
    std::lock_guard lock(queue_mu_);
    if (call.state.load(std::memory_order_relaxed) != Call::kQueued) return false;
    std::erase(queue_, &call);
    return true;
  };
  const auto done = [&] { return call.state.load(std::memory_order_acquire) == Call::kDone; };
  // Whoever finds the connection free serves the queue, this call included unless another
  // holder has taken it along already.
  const auto serve = [&] {
    if (done() || busy_.load(std::memory_order_relaxed) || !tryTake()) return false;
    serveQueue();
    release();
    return true;
  };
  for (int i = 1; i <= kSpins; ++i) {
    if (done()) return std::move(call.result);
    if (!serve()) spinPause(i);
    if (i % kYieldEvery == 0 && ctx.Done() && withdraw()) return *ctx.Err();
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (done()) return std::move(call.result);
    if (ctx.Done() && withdraw()) return *ctx.Err();
    sleepers_.fetch_add(1);  // before the last look: see acquire()
    if (!done() && !busy_.load()) {
      sleepers_.fetch_sub(1);
      lock.unlock();
      serve();
      lock.lock();
      continue;
    }
    if (!done()) cv_.wait_for(lock, kSleepSlice);
    sleepers_.fetch_sub(1);
  }
}

void Pool::serveQueue() {
  {
    std::lock_guard lock(queue_mu_);
    batch_.swap(queue_);
    for (Call* c : batch_) c->state.store(Call::kTaken, std::memory_order_relaxed);
  }
  if (batch_.empty()) return;
  if (closed_.load()) {
    for (Call* c : batch_) c->result = kDatabaseClosed;
  } else if (auto conn = open(); !conn) {
    for (Call* c : batch_) c->result = conn.error();
  } else {
    runBatch(**conn, batch_);
  }
  for (Call* c : batch_) c->Finish();
  batch_.clear();
  if (sleepers_.load() > 0) wakeSleepers();
}

Status Pool::beginGroup(Conn& conn, std::span<Call*> group) {
  for (;;) {
    // The lock wait ends at the first deadline among the calls still waiting, so that nobody
    // is held past their own.
    std::optional<std::chrono::steady_clock::time_point> first;
    std::size_t waiting = 0;
    for (const Call* c : group) {
      if (c->settled) continue;
      ++waiting;
      if (const auto d = c->ctx.Deadline(); d && (!first || *d < *first)) first = d;
    }
    if (waiting == 0) return Ok();
    const Context begin_ctx =
        first ? Context::WithDeadline(Context::Background(), *first) : Context::Background();
    Status begun = conn.Exec(begin_ctx, "BEGIN IMMEDIATE", {});
    // Begun is begun, even when the first deadline passed just after.
    if (begun || conn.InTransaction()) return Ok();
    if (!begun.error().Is(kBusy) && !begun.error().Is(Context::kDeadlineExceeded)) return begun;
    // The first deadline came: those whose time is up leave, the others wait on.
    if (settleEnded(group)) continue;
    // A whole busy timeout went by: every call of the group would wait for the same lock again,
    // one after another. They all fail as the one wait did.
    for (Call* c : group) {
      if (c->settled) continue;
      c->result = begun.error();
      c->settled = true;
    }
    return Ok();
  }
}

bool Pool::settleEnded(std::span<Call*> group) {
  bool any = false;
  for (Call* c : group) {
    if (c->settled) continue;
    if (auto e = c->ctx.Err()) {
      c->result = *e;
      c->settled = true;
      any = true;
    }
  }
  return any;
}

void Pool::runBatch(Conn& conn, std::span<Call*> calls) {
  const Context bg = Context::Background();
  while (!calls.empty()) {
    std::size_t n = 0;
    while (n < calls.size() && conn.Batchable(calls[n]->sql)) ++n;
    if (n >= 2 && !conn.InTransaction()) settleEnded(calls.first(n));
    const bool begun =
        n >= 2 && !conn.InTransaction() && beginGroup(conn, calls.first(n)) && conn.InTransaction();
    if (!begun) {
      // Without a transaction of its own (the lock could not be had, or every call of the
      // group was settled while waiting for it) the first call runs alone, as it came.
      calls.front()->Run(conn);
      calls = calls.subspan(1);
      continue;
    }
    const auto group = calls.first(n);
    calls = calls.subspan(n);
    bool kept = true;
    for (Call* c : group) {
      c->Run(conn);
      // A failed statement undoes only itself, as it would alone; but some failures (an
      // interrupt of a write, a full disk) make SQLite roll back the whole transaction.
      if (!conn.InTransaction()) {
        kept = false;
        break;
      }
    }
    if (kept && conn.Exec(bg, "COMMIT", {})) continue;
    if (conn.InTransaction()) (void)conn.Exec(bg, "ROLLBACK", {});
    // Nothing of the group was kept: each runs again on its own, as if it had come alone (a
    // cancelled caller's statement then stops before it touches anything).
    for (Call* c : group) c->Run(conn);
  }
}

Status Pool::ExecContext(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return runQueued(ctx, sql, args, nullptr);
}

Status Pool::QueryContext(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                          const std::function<Status(queries::RowReader&)>& on_row) {
  auto conn = acquire(ctx);
  if (!conn) return conn.error();
  Defer give{[this] { release(); }};
  return (*conn)->Query(ctx, sql, args, on_row);
}

Status Pool::QueryRowContext(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                             const std::function<void(queries::RowReader&)>& on_row) {
  return runQueued(ctx, sql, args, &on_row);
}

Status Pool::PrepareContext(const Context& ctx, std::string_view sql) {
  auto conn = acquire(ctx);
  if (!conn) return conn.error();
  Defer give{[this] { release(); }};
  return (*conn)->Prepare(sql);
}

Status Pool::PingContext(const Context& ctx) {
  auto conn = acquire(ctx);
  if (!conn) return conn.error();
  release();
  return Ok();
}

Result<std::unique_ptr<Tx>> Pool::BeginTx(const Context& ctx, std::string_view begin) {
  auto conn = acquire(ctx);
  if (!conn) return conn.error();
  if (Status st = (*conn)->Exec(ctx, begin, {}); !st) {
    // A deadline that passed just after the BEGIN ran must not leave the transaction open.
    if ((*conn)->InTransaction()) (void)(*conn)->Exec(Context::Background(), "ROLLBACK", {});
    release();
    return st.error();
  }
  return std::unique_ptr<Tx>(new Tx(this, *conn));
}

Status Pool::Close() {
  std::unique_ptr<Conn> conn;
  {
    std::unique_lock lock(mu_);
    if (closed_.exchange(true)) return Ok();
    cv_.notify_all();  // waiters give up with kDatabaseClosed
    // Taking the connection ourselves also waits for its current user to give it back.
    sleepers_.fetch_add(1);
    while (!tryTake()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    sleepers_.fetch_sub(1);
    conn = std::move(conn_);
  }
  serveQueue();  // with the database closed: fails every call still queued
  return conn ? conn->Close() : Ok();
}

Tx::~Tx() {
  if (conn_ != nullptr) (void)Rollback();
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
  Defer give{[this] { pool_->release(); }};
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
