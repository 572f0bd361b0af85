// Grouped commits for one-statement calls. Calls that arrive while the connection is taken
// queue up; whoever takes it next runs everything queued by then, consecutive reads and row
// writes in one transaction: a commit per statement is most of an insert's cost, so under
// concurrent requests the queue commits many rows for the price of one. Each call still gets
// exactly the outcome it would have had alone. Thread rule: any thread may call Run and Close.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "db/conn.h"
#include "db/lease.h"
#include "db/queries/queries.h"

namespace pelorn::db {

class CommitQueue {
 public:
  // Runs the queue on the connection that `open` gives (opening it when needed) while `lease`
  // is taken; a failure of `open` is the answer of every call it would have run. Both must
  // outlive the queue.
  CommitQueue(Lease& lease, std::function<Result<Conn*>()> open);
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

  // Conn::Exec (`on_row` null) or Conn::QueryRow of one call, run on its own or with others.
  // A call still queued when `ctx` ends is taken back with its error; one already running
  // finishes. After Close, and for calls queued then, kDatabaseClosed.
  Status Run(const Context& ctx, std::string_view sql, std::span<const queries::Arg> args,
             const std::function<void(queries::RowReader&)>* on_row);

  // A transaction of several statements that queues and shares commits like the calls of Run:
  // `body` runs its statements on the connection, with the write lock taken, and they are kept
  // exactly when it succeeds (a savepoint of its own undoes it inside a group). `body` may
  // therefore run on another caller's thread, and more than once when a group has to be run
  // again call by call; only its last run counts. It must run row statements only (no
  // transaction control), keep its outcome in what it assigns, and write nothing else (no log).
  Status RunTx(const Context& ctx, const std::function<Status(queries::DBTX&)>& body);

  // Fails every call still queued, and every later one, with kDatabaseClosed. For when the
  // lease has been closed.
  void Close();

 private:
  struct Call;
  Status enqueue(Call& call);
  // With the lease taken and `lock` held, for the call `self` among them: runs everything
  // queued and marks each call done, then what queued meanwhile, a few rounds at most; then
  // gives the lease back and hands the queue on. Returns with `lock` held.
  void serve(std::unique_lock<std::mutex>& lock, Call& self);
  void runBatch(Conn& conn, std::span<Call*> calls);
  // Starts the transaction of a group of queued calls, waiting for the write lock no longer
  // than the first deadline among them. Calls whose time runs out meanwhile are settled with
  // their error; when the lock stays held for a whole busy timeout, all of them are, with it.
  static Status beginGroup(Conn& conn, std::span<Call*> group);
  // Gives the calls whose context has ended their error without running them; true when any.
  static bool settleEnded(std::span<Call*> group);
  // Fails the queued calls with `error` and wakes their owners; with mu_ held.
  void failQueued(const Error& error);
  // When nobody serves, asks the first queued call's owner to; with mu_ held.
  void wakeNextServer();

  Lease& lease_;
  const std::function<Result<Conn*>()> open_;

  // Each call has a mutex of its own for its outcome, so that waking the owners of a batch
  // neither holds up the queue nor makes them all contend for one lock; mu_ comes first when
  // both are taken.
  std::mutex mu_;
  std::vector<Call*> queue_;  // waiting to be run; their owners wait for them to be done
  bool serving_ = false;      // a queued call's owner has taken, or is taking, the lease
  bool closed_ = false;
};

}  // namespace pelorn::db
