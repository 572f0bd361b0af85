// The read-only connections of the read routes: a few WAL readers beside the one write
// connection (db/pool.h), so that a long export never holds up an event's insert and a write
// never holds up a page. Thread rule: every operation may be called from any thread; a
// connection has one user at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "db/conn.h"
#include "db/queries/queries.h"

namespace pelorn::db {

class ReadPool {
 public:
  // Enough for a few exports and pages at once; more readers would only share the same disk.
  static constexpr std::size_t kDefaultSize = 4;

  // Takes the data source ("file:" + path) as an SQLite URI, opened read-only. Touches no file:
  // a connection is opened when a read finds none idle and fewer than `size` open, so the file
  // must exist (and be in WAL mode) by the first read, not by now.
  static Result<std::unique_ptr<ReadPool>> New(std::string data_source,
                                               std::size_t size = kDefaultSize);
  ~ReadPool();  // closes quietly when Close() was not called

  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // Waits for a connection until `ctx` ends, then runs `body` in one read transaction on it:
  // every statement of `body` sees the same snapshot of the file, so a count and the rows it
  // counts agree. `body` must not keep the DBTX past its return. The result is `body`'s error,
  // or the wait's, the open's or the transaction's; a write inside `body` fails. A connection
  // whose transaction could not be ended is closed rather than reused.
  Status Read(const Context& ctx, const std::function<Status(queries::DBTX&)>& body);

  // Waits for the connections in use to come back, then closes them all. Later reads fail
  // with kDatabaseClosed; a second Close is a no-op.
  Status Close();

 private:
  ReadPool(std::string data_source, std::size_t size)
      : data_source_(std::move(data_source)), size_(size) {}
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

}  // namespace pelorn::db
