// The read-only connections of the read routes: for a file, a few WAL readers beside the one
// write connection (db/pool.h), so that a long export never holds up an event's insert and a
// write never holds up a page. Thread rule: every operation may be called from any thread; a
// connection has one user at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "db/queries/queries.h"

namespace pelorn::db {

class ReadPool {
 public:
  // Enough for a few exports and pages at once; more readers would only share the same disk.
  static constexpr std::size_t kDefaultSize = 4;

  // The readers of an SQLite file: `data_source` ("file:" + path) is an SQLite URI, opened
  // read-only. Touches no file: a connection is opened when a read finds none idle and fewer than
  // `size` open, so the file must exist (and be in WAL mode) by the first read, not by now.
  static Result<std::unique_ptr<ReadPool>> New(std::string data_source,
                                               std::size_t size = kDefaultSize);
  virtual ~ReadPool() = default;  // closes quietly when Close() was not called

  // Waits for a connection until `ctx` ends, then runs `body` in one read transaction on it:
  // every statement of `body` sees the same snapshot of the data, so a count and the rows it
  // counts agree. `body` must not keep the DBTX past its return. The result is `body`'s error,
  // or the wait's, the open's or the transaction's; a write inside `body` fails. A connection
  // whose transaction could not be ended is closed rather than reused.
  virtual Status Read(const Context& ctx, const std::function<Status(queries::DBTX&)>& body) = 0;

  // Waits for the connections in use to come back, then closes them all. Later reads fail
  // with kDatabaseClosed; a second Close is a no-op.
  virtual Status Close() = 0;
};

}  // namespace pelorn::db
