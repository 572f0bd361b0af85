#include "db/pg/runner.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "db/pg/dialect.h"
#include "db/scan.h"

namespace pelorn::db::pg {
namespace {

// Only the service's fixed texts are worth keeping; past this many the rest is one-off text
// (tests, tools), dropped rather than kept forever. As the SQLite connection does.
constexpr std::size_t kMaxCached = 64;

// The type numbers of catalog/pg_type_d.h, fixed since PostgreSQL's first releases; that header
// is the server's, not libpq's.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// One row of the result, read as the SQLite reader reads it (db/conn.cpp): PostgreSQL gives every
// value as text, and the column's type says what SQLite would have stored, an integer, a REAL or
// a text, so that each converts and fails as it would there. NULL into a member that cannot hold
// it, a text that is no number into a number and a row read short or long fail with its texts.
class Reader final : public queries::RowReader {
 public:
  Reader(const Rows& rows, int row) : rows_(rows), row_(row), columns_(rows.Columns()) {}

  void Read(int64_t& v) override {
    if (const int i = next(); i >= 0) readInt(i, v);
  }
  void Read(std::string& v) override {
    if (const int i = next(); i >= 0) readText(i, v);
  }
  void Read(queries::NullableString& v) override {
    if (const int i = next(); i >= 0) {
      v = {};
      if (!rows_.IsNull(row_, i)) v.Valid = readText(i, v.String);
    }
  }
  void Read(queries::NullableInt64& v) override {
    if (const int i = next(); i >= 0) {
      v = {};
      if (!rows_.IsNull(row_, i)) v.Valid = readInt(i, v.Int64);
    }
  }
  void Read(queries::NullableFloat64& v) override {
    if (const int i = next(); i >= 0) {
      v = {};
      if (!rows_.IsNull(row_, i)) v.Valid = readFloat(i, v.Float64);
    }
  }

  // The first error of the row, including a row whose columns were not all read.
  std::optional<Error> Finish() { return columns_.Finish(); }

 private:
  int next() { return columns_.Next(); }

  void fail(int i, std::string_view why) { columns_.Fail(i, rows_.ColumnName(i), why); }

  // What SQLite would hold: an integer, a REAL or (anything else) a text. A boolean is an
  // integer there, 1 or 0.
  enum class Stored { kInteger, kReal, kBool, kText };
  Stored stored(int i) const {
    switch (rows_.Type(i)) {
      case kInt8Oid:
      case kInt4Oid:
      case kInt2Oid:
        return Stored::kInteger;
      case kFloat8Oid:
      case kFloat4Oid:
      case kNumericOid:
        return Stored::kReal;
      case kBoolOid:
        return Stored::kBool;
      default:
        return Stored::kText;
    }
  }

  bool readInt(int i, int64_t& v) {
    if (rows_.IsNull(row_, i)) {
      fail(i, scan::kNullToInt);
      return false;
    }
    const std::string_view t = rows_.Text(row_, i);
    switch (stored(i)) {
      case Stored::kBool:
        v = t == "t" ? 1 : 0;
        return true;
      case Stored::kReal: {
        double d = 0;
        if (scan::FloatFromText(std::string(t), d) && scan::WholeInt(d, v)) return true;
        fail(i, scan::kFloatToInt);
        return false;
      }
      default:
        if (scan::IntFromText(t, v)) return true;
        fail(i, scan::TextToInt(t));
        return false;
    }
  }

  bool readFloat(int i, double& v) {
    if (rows_.IsNull(row_, i)) {
      fail(i, scan::kNullToFloat);
      return false;
    }
    if (stored(i) == Stored::kBool) {
      v = rows_.Text(row_, i) == "t" ? 1 : 0;
      return true;
    }
    const std::string t(rows_.Text(row_, i));
    if (scan::FloatFromText(t, v)) return true;
    fail(i, scan::TextToFloat(t));
    return false;
  }

  bool readText(int i, std::string& v) {
    if (rows_.IsNull(row_, i)) {
      fail(i, scan::kNullToText);
      return false;
    }
    const std::string_view t = rows_.Text(row_, i);
    switch (stored(i)) {
      case Stored::kBool:
        v = t == "t" ? "1" : "0";
        return true;
      case Stored::kReal:
        // As the SQLite reader writes a REAL: the shortest text that reads back the same. A
        // numeric (a sum of integers, a quotient of one) is a number SQLite would hold as an
        // integer or a REAL, which this writes alike ("3", "0.5").
        if (double d = 0; scan::FloatFromText(std::string(t), d)) {
          char buf[32];
          v.assign(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
          return true;
        }
        v.assign(t);
        return true;
      default:
        v.assign(t);
        return true;
    }
  }

  const Rows& rows_;
  const int row_;
  scan::Columns columns_;
};

}  // namespace

const std::string& Runner::Translated(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  if (cache_.size() >= kMaxCached) cache_.clear();
  return cache_.emplace(std::string(sql), TranslateSqlite(sql)).first->second;
}

Result<Rows> Runner::run(const Context& ctx, std::string_view sql,
                         std::span<const queries::Arg> args) {
  if (auto e = ctx.Err()) return *e;
  const std::string& text = Translated(sql);
  const auto deadline = ctx.Deadline();
  if (!deadline) return conn_.Exec(text, args);

  // The server ends the statement at the deadline. Set for this statement only, at the cost of
  // two more round trips; a statement without a deadline pays nothing.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Context::kDeadlineExceeded;
  const std::string ms = std::to_string(left.count());
  const queries::Arg timeout[] = {std::string_view(ms)};
  if (auto set = conn_.Exec("SELECT set_config('statement_timeout', $1, false)", timeout); !set) {
    return set.error();
  }
  auto rows = conn_.Exec(text, args);
  // A failed transaction takes nothing more until its rollback, which undoes the setting too.
  if (rows || !conn_.InTransaction()) {
    if (auto reset = conn_.Exec("RESET statement_timeout"); !reset && rows) return reset.error();
  }
  if (!rows) {
    if (auto e = ctx.Err()) return *e;
  }
  return rows;
}

Status Runner::ExecContext(const Context& ctx, std::string_view sql,
                           std::span<const queries::Arg> args) {
  auto rows = run(ctx, sql, args);
  if (!rows) return rows.error();
  return Ok();
}

Status Runner::QueryContext(const Context& ctx, std::string_view sql,
                            std::span<const queries::Arg> args,
                            const std::function<Status(queries::RowReader&)>& on_row) {
  auto rows = run(ctx, sql, args);
  if (!rows) return rows.error();
  for (int r = 0; r < rows->Count(); ++r) {
    Reader reader(*rows, r);
    Status st = on_row(reader);
    if (auto e = reader.Finish()) return *e;
    if (!st) return st;
  }
  return Ok();
}

Status Runner::QueryRowContext(const Context& ctx, std::string_view sql,
                               std::span<const queries::Arg> args,
                               const std::function<void(queries::RowReader&)>& on_row) {
  auto rows = run(ctx, sql, args);
  if (!rows) return rows.error();
  if (rows->Count() == 0) return queries::kNoRows;
  Reader reader(*rows, 0);
  on_row(reader);
  if (auto e = reader.Finish()) return *e;
  return Ok();
}

}  // namespace pelorn::db::pg
