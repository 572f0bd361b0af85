// The typed statements (queries::Queries) and the read side's built statements over one
// PostgreSQL connection: each SQLite text is translated once (db/pg/dialect.h) and kept, and the
// rows are read with the conversions and error texts of the SQLite reader (db/conn.cpp), so that a
// caller sees the same records and the same failures from either backend.
//
// Thread rule: that of the Conn (one user at a time); the Runner adds no lock.
//
// Errors: every operation fails with ctx's error, without touching the database, when ctx is
// already done. A statement that ctx's deadline ended on the server fails with
// Context::kDeadlineExceeded; other failures are the Conn's errors (text with SQLSTATE, never the
// password) or the reader's ("sql: Scan error on column index 2, name \"VmId\": converting NULL
// to string is unsupported"). QueryRowContext gives queries::kNoRows for no row.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "db/pg/conn.h"
#include "db/queries/queries.h"

namespace pelorn::db::pg {

class Runner final : public queries::DBTX {
 public:
  // `conn` must outlive the Runner.
  explicit Runner(Conn& conn) : conn_(conn) {}

  // A deadline on ctx becomes the statement's statement_timeout, so that the server stops it
  // there; a cancel without a deadline is seen only before the statement starts.
  Status ExecContext(const Context& ctx, std::string_view sql,
                     std::span<const queries::Arg> args) override;
  // The rows are all fetched before the first on_row call; the connection is busy until the
  // last one returns.
  Status QueryContext(const Context& ctx, std::string_view sql, std::span<const queries::Arg> args,
                      const std::function<Status(queries::RowReader&)>& on_row) override;
  Status QueryRowContext(const Context& ctx, std::string_view sql,
                         std::span<const queries::Arg> args,
                         const std::function<void(queries::RowReader&)>& on_row) override;

  // The PostgreSQL text that `sql` runs as (translated, or kept from before).
  const std::string& Translated(std::string_view sql);

 private:
  Result<Rows> run(const Context& ctx, std::string_view sql, std::span<const queries::Arg> args);

  Conn& conn_;
  std::map<std::string, std::string, std::less<>> cache_;
};

}  // namespace pelorn::db::pg
