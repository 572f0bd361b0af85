#include "db/conn.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "db/database.h"
#include "db/scan.h"

namespace pelorn::db {

namespace {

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

// Column values as the record's member types take them: text read as a number when it spells
// one, a number read as text, a whole float as an integer; anything else fails naming the column.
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
      if (sqlite3_value_type(value(i)) != SQLITE_NULL) v.Valid = readText(i, v.String);
    }
  }
  void Read(queries::NullableInt64& v) override {
    if (const int i = next(); i >= 0) {
      v = {};
      if (sqlite3_value_type(value(i)) != SQLITE_NULL) v.Valid = readInt(i, v.Int64);
    }
  }
  void Read(queries::NullableFloat64& v) override {
    if (const int i = next(); i >= 0) {
      v = {};
      if (sqlite3_value_type(value(i)) != SQLITE_NULL) v.Valid = readFloat(i, v.Float64);
    }
  }

  // The first error of the row, including a row whose columns were not all read.
  std::optional<Error> Finish() { return columns_.Finish(); }

 private:
  int next() {
    const int i = columns_.Next();
    if (i >= 0) value_ = sqlite3_column_value(s_, i);
    return i;
  }

  // The column that next() gave, read through its value: one call into SQLite per column
  // rather than one per question asked of it (a usage report asks some ten million).
  sqlite3_value* value(int) const { return value_; }

  void fail(int i, std::string_view why) {
    const char* name = sqlite3_column_name(s_, i);
    columns_.Fail(i, name ? name : "", why);
  }

  std::string_view bytes(int i) {
    const auto* p = static_cast<const char*>(sqlite3_value_blob(value(i)));
    const int n = sqlite3_value_bytes(value(i));
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  }

  bool readInt(int i, int64_t& v) {
    switch (sqlite3_value_type(value(i))) {
      case SQLITE_INTEGER:
        v = sqlite3_value_int64(value(i));
        return true;
      case SQLITE_FLOAT:
        if (scan::WholeInt(sqlite3_value_double(value(i)), v)) return true;
        fail(i, scan::kFloatToInt);
        return false;
      case SQLITE_NULL:
        fail(i, scan::kNullToInt);
        return false;
      default:
        if (scan::IntFromText(bytes(i), v)) return true;
        fail(i, scan::TextToInt(bytes(i)));
        return false;
    }
  }

  bool readFloat(int i, double& v) {
    switch (sqlite3_value_type(value(i))) {
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        v = sqlite3_value_double(value(i));
        return true;
      case SQLITE_NULL:
        fail(i, scan::kNullToFloat);
        return false;
      default: {
        const std::string t(bytes(i));
        if (scan::FloatFromText(t, v)) return true;
        fail(i, scan::TextToFloat(t));
        return false;
      }
    }
  }

  bool readText(int i, std::string& v) {
    switch (sqlite3_value_type(value(i))) {
      case SQLITE_NULL:
        fail(i, scan::kNullToText);
        return false;
      case SQLITE_INTEGER:
        v = std::to_string(sqlite3_value_int64(value(i)));
        return true;
      case SQLITE_FLOAT: {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_value_double(value(i)));
        v.assign(buf, r.ptr);
        return true;
      }
      default:
        v.assign(bytes(i));
        return true;
    }
  }

  sqlite3_stmt* s_;
  scan::Columns columns_;
  sqlite3_value* value_ = nullptr;
};

}  // namespace

Status InitSqlite() {
  if (const int rc = sqlite3_initialize(); rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
  if (Status st = registerDeadlineVfs(); !st) return st.error();
  // The connection asks for a page cache without bound, which would keep every page ever
  // written in memory. Past this much SQLite recycles clean cached pages instead; they are
  // still in the operating system's file cache, so a page read again costs a copy, not a seek.
  sqlite3_soft_heap_limit64(kSoftHeapLimit);
  return Ok();
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& data_source, Mode mode) {
  sqlite3* raw = nullptr;
  const int access =
      mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(data_source.c_str(), &raw,
                                 SQLITE_OPEN_URI | access | SQLITE_OPEN_NOMUTEX, kVfsName);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  std::unique_ptr<Conn> c(new Conn(std::move(db)));
  sqlite3_progress_handler(c->db_.get(), kProgressSteps, &Conn::onProgress, c.get());
  return c;
}

Status Conn::Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return run(ctx, sql, args, nullptr);
}

Status Conn::Query(const Context& ctx, std::string_view sql, std::span<const Arg> args,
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

Status Conn::QueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args,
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

Status Conn::BackupTo(const std::string& path) {
  const std::string partial = path + ".partial";
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(partial.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDb dest(raw);
  auto failed = [&](const std::string& what) {
    dest.reset();
    (void)std::remove(partial.c_str());
    return Error(what);
  };
  if (rc != SQLITE_OK) {
    return failed("cannot create " + partial + ": " +
                  (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_backup* backup = sqlite3_backup_init(dest.get(), "main", db_.get(), "main");
  if (!backup) return failed("cannot start the backup: " + std::string(sqlite3_errmsg(dest.get())));
  // One step of every page: the copy is of one moment, whatever other connections write.
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
    return failed("backup to " + partial + " failed: " + sqlite3_errmsg(dest.get()));
  }
  if (const int closed = sqlite3_close(dest.release()); closed != SQLITE_OK) {
    return failed("cannot close " + partial + ": " + sqlite3_errstr(closed));
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    return failed("cannot rename " + partial + " to " + path + ": " + std::strerror(errno));
  }
  return Ok();
}

std::string Conn::FileName() const {
  const char* f = sqlite3_db_filename(db_.get(), "main");
  return f ? f : "";
}

bool Conn::Batchable(std::string_view sql) const {
  const auto it = cache_.find(sql);
  return it != cache_.end() && it->second.batchable && !it->second.in_use;
}

Status Conn::Close() {
  cache_.clear();
  sqlite3* raw = db_.release();
  if (sqlite3_close(raw) == SQLITE_OK) return Ok();
  Error e(sqlite3_errmsg(raw));
  sqlite3_close_v2(raw);  // frees it once whatever still holds it lets go
  return e;
}

class Conn::Use {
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

int Conn::onProgress(void* p) {
  const Context* ctx = static_cast<Conn*>(p)->ctx_;
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

Error Conn::stepError(int rc, const Context& ctx) const {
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
Result<Conn::Use> Conn::prepare(std::string_view& sql, bool whole_text) {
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
Status Conn::bind(sqlite3_stmt* s, std::span<const Arg>& args, bool last, std::size_t given) {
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
Status Conn::run(const Context& ctx, std::string_view sql, std::span<const Arg> args,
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

}  // namespace pelorn::db
