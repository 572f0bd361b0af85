// One PostgreSQL connection through libpq, and the rows a statement returned.
//
// Thread rule: a Conn has one user at a time (libpq's own rule for a connection); different
// Conns may be used from different threads at once. Rows are independent of their Conn and may
// outlive it.
//
// Errors: every failure is an Error whose text says what failed with the server's message and,
// for a statement, its SQLSTATE ("... (SQLSTATE 42P01)"). A connection that could not be made or
// broke gives errors caused by db::kUnreachable, a conflict with another transaction errors
// caused by kConflict. No error text holds the URL's
// password: connection failures name the redacted URL, and what libpq or the server says is
// scrubbed of the password before it is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "base/c_handle.h"
#include "base/result.h"
#include "db/pg/url.h"
#include "db/queries/queries.h"

namespace pelorn::db::pg {

// The cause of a statement's error when the server undid its transaction for a conflict with
// another one's (SQLSTATE 40001, a serialization failure, or 40P01, a deadlock): the same
// transaction run again may well succeed.
extern const Error kConflict;

using PgConnHandle = CHandle<PGconn, PQfinish>;
using PgResultHandle = CHandle<PGresult, PQclear>;

// The rows of one statement, every value in PostgreSQL's text form.
class Rows {
 public:
  int Count() const { return PQntuples(res_.get()); }
  int Columns() const { return PQnfields(res_.get()); }
  // The column's name as the statement gave it.
  std::string_view ColumnName(int col) const { return PQfname(res_.get(), col); }
  // The column's type as the server named it (INT8OID and so on, catalog/pg_type_d.h).
  Oid Type(int col) const { return PQftype(res_.get(), col); }
  bool IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
  // "" for NULL; valid while this object lives.
  std::string_view Text(int row, int col) const {
    return {PQgetvalue(res_.get(), row, col),
            static_cast<std::size_t>(PQgetlength(res_.get(), row, col))};
  }
  // The value read as a decimal integer; fails for NULL and for anything else.
  Result<int64_t> Int64(int row, int col) const;
  // The rows a write changed ("INSERT 0 3" gives 3); 0 for a statement that reports none.
  int64_t Affected() const;

 private:
  friend class Conn;
  explicit Rows(PgResultHandle res) : res_(std::move(res)) {}
  PgResultHandle res_;
};

class Conn {
 public:
  // Connects to `url` and checks that the server took the connection. Without a
  // connect_timeout in the URL, giving up on an unreachable server takes `timeout` at most
  // (whole seconds, 2 at least: libpq's own floor).
  static Result<std::unique_ptr<Conn>> Open(const DatabaseUrl& url,
                                            std::chrono::seconds timeout = kConnectTimeout);
  static constexpr std::chrono::seconds kConnectTimeout{10};

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement with its arguments bound to $1..$n (PQexecParams), in text form with the
  // server inferring their types; nullptr is NULL. The rows it returned (none for a write).
  Result<Rows> Exec(std::string_view sql, std::span<const queries::Arg> args = {});
  // Any number of statements separated by semicolons and no arguments (a migration's block):
  // run as one implicit transaction unless they manage their own.
  Status ExecScript(std::string_view sql);

  // Whether the connection is inside a transaction block (after BEGIN, before COMMIT or
  // ROLLBACK), a failed one included.
  bool InTransaction() const;
  // Whether the connection still stands: false once the server closed it or it broke.
  bool Healthy() const { return PQstatus(conn_.get()) == CONNECTION_OK; }
  // For a connection between statements: false when it broke, or when the server sent it
  // anything meanwhile, as a server that restarted or ended the session does before it closes
  // the socket (libpq notices only at the next statement, which then fails). Does not block.
  bool StillOpen();
  const DatabaseUrl& Url() const { return url_; }

 private:
  Conn(PgConnHandle conn, DatabaseUrl url) : conn_(std::move(conn)), url_(std::move(url)) {}
  // The rows of a statement that succeeded, else its error.
  Result<Rows> check(PgResultHandle res);

  PgConnHandle conn_;
  DatabaseUrl url_;
};

}  // namespace pelorn::db::pg
