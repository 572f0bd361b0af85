#include "db/commit_queue.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "db/database.h"

namespace pelorn::db {

using queries::Arg;


namespace {
// Batches one server runs in a row before it hands the queue on.
constexpr int kMaxRounds = 8;

// The statements of a RunTx body, straight on the connection that runs it.
class ConnTx final : public queries::DBTX {
 public:
  explicit ConnTx(Conn& conn) : conn_(conn) {}
  Status ExecContext(const Context& ctx, std::string_view sql, std::span<const Arg> args) override {
    return conn_.Exec(ctx, sql, args);
  }
  Status QueryContext(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                      const std::function<Status(queries::RowReader&)>& on_row) override {
    return conn_.Query(ctx, sql, args, on_row);
  }
  Status QueryRowContext(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                         const std::function<void(queries::RowReader&)>& on_row) override {
    return conn_.QueryRow(ctx, sql, args, on_row);
  }

 private:
  Conn& conn_;
};

// Runs `body` as one transaction: inside a group's, a savepoint, so that a failure undoes this
// body alone, as if it had come alone; otherwise a transaction of its own, with the write lock
// taken up front like LocalDB::InTx. The framing statements run whatever `ctx` says: a body
// begun is ended.
Status runTx(Conn& conn, const Context& ctx, const std::function<Status(queries::DBTX&)>& body) {
  const Context bg = Context::Background();
  const bool nested = conn.InTransaction();
  if (Status begun =
          nested ? conn.Exec(bg, "SAVEPOINT run_tx", {}) : conn.Exec(ctx, "BEGIN IMMEDIATE", {});
      !begun) {
    // A deadline that passed just after the BEGIN ran must not leave the transaction open.
    if (!nested && conn.InTransaction()) (void)conn.Exec(bg, "ROLLBACK", {});
    return begun;
  }
  ConnTx tx(conn);
  Status st = body(tx);
  // Some failures (an interrupted write, a full disk) make SQLite roll back the whole
  // transaction, savepoint and all; there is nothing left to end.
  if (!conn.InTransaction()) return st ? Status(Error("transaction rolled back")) : st;
  if (st) {
    st = conn.Exec(bg, nested ? "RELEASE run_tx" : "COMMIT", {});
    if (st || !conn.InTransaction()) return st;
  }
  if (nested) {
    (void)conn.Exec(bg, "ROLLBACK TO run_tx", {});
    (void)conn.Exec(bg, "RELEASE run_tx", {});
  } else {
    (void)conn.Exec(bg, "ROLLBACK", {});
  }
  return st;
}

}  // namespace

struct CommitQueue::Call {
  const Context& ctx;
  std::string_view sql;
  std::span<const Arg> args;
  const std::function<void(queries::RowReader&)>* on_row;  // nullptr: Exec
  const std::function<Status(queries::DBTX&)>* body = nullptr;  // set: RunTx, no sql
  Status result = Ok();
  // Given its result without running (its time ran out while the group waited for the lock).
  bool settled = false;
  // Out of the queue: taken into a batch, or failed with the others. Guarded by the queue's mu_.
  bool taken = false;

  // The owner waits on cv, on mu, for either. Once `done` is set under mu, whoever set it lets
  // go of the call: its owner may return, and the call go, at once.
  std::mutex mu{};
  std::condition_variable cv{};
  bool done = false;  // result is final
  bool turn = false;  // nobody serves the queue: this call's owner should

  void Run(Conn& conn) {
    if (settled) return;
    if (body) {
      result = runTx(conn, ctx, *body);
      return;
    }
    result = on_row ? conn.QueryRow(ctx, sql, args, *on_row) : conn.Exec(ctx, sql, args);
  }
  // A body runs row statements only, by its contract.
  bool Batchable(const Conn& conn) const { return body != nullptr || conn.Batchable(sql); }
  void Finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  }

  // Owners of the same batch still asleep, for this one to wake once it is awake itself: a
  // wake-up costs the waker tens of microseconds, which the server does not spend once per
  // call but once per batch, while the connection waits.
  std::vector<Call*> to_wake{};
  // Wakes the owners of `calls` (all done), handing each half of those left, so that a
  // batch's owners wake each other in a few rounds rather than one after another.
  static void WakeOwners(std::vector<Call*>& calls) {
    while (!calls.empty()) {
      Call* next = calls.back();
      calls.pop_back();
      const auto half = calls.begin() + static_cast<std::ptrdiff_t>(calls.size() / 2);
      next->to_wake.assign(half, calls.end());
      calls.erase(half, calls.end());
      next->Finish();
    }
  }
};

CommitQueue::CommitQueue(Lease& lease, std::function<Result<Conn*>()> open)
    : lease_(lease), open_(std::move(open)) {}

Status CommitQueue::Run(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                        const std::function<void(queries::RowReader&)>* on_row) {
  Call call{ctx, sql, args, on_row};
  return enqueue(call);
}

Status CommitQueue::RunTx(const Context& ctx, const std::function<Status(queries::DBTX&)>& body) {
  Call call{ctx, {}, {}, nullptr, &body};
  return enqueue(call);
}

Status CommitQueue::enqueue(Call& call) {
  const Context& ctx = call.ctx;
  std::unique_lock lock(mu_);
  if (closed_) return kDatabaseClosed;
  queue_.push_back(&call);
  for (;;) {
    if (!call.taken && !serving_) {
      // Nobody serves the queue: this caller does, taking its own call along.
      serving_ = true;
      lock.unlock();
      const Status taken = lease_.Take(ctx);
      lock.lock();
      if (taken) {
        serve(lock, call);
        return std::move(call.result);
      }
      serving_ = false;
      if (taken.error().Is(kDatabaseClosed)) {
        closed_ = true;
        failQueued(kDatabaseClosed);
      }
      if (call.taken) return std::move(call.result);  // failed with the others just now
      std::erase(queue_, &call);
      wakeNextServer();
      return taken.error();
    }
    lock.unlock();
    bool ended;
    {
      std::unique_lock own(call.mu);
      ended = !ctx.Wait(own, call.cv, [&] { return call.done || call.turn; });
      if (call.done) {
        own.unlock();
        Call::WakeOwners(call.to_wake);
        return std::move(call.result);
      }
      call.turn = false;
    }
    lock.lock();
    if (!ended) continue;
    // Taken back only while nobody has begun to run it.
    if (!call.taken) {
      std::erase(queue_, &call);
      wakeNextServer();
      return *ctx.Err();
    }
    // Being run: it finishes, whatever its context says meanwhile.
    lock.unlock();
    {
      std::unique_lock own(call.mu);
      call.cv.wait(own, [&] { return call.done; });
    }
    Call::WakeOwners(call.to_wake);
    return std::move(call.result);
  }
}

void CommitQueue::serve(std::unique_lock<std::mutex>& lock, Call& self) {
  std::vector<Call*> batch;
  for (int round = 1;; ++round) {
    batch.swap(queue_);
    for (Call* c : batch) c->taken = true;
    lock.unlock();
    if (!batch.empty()) {
      if (auto conn = open_()) {
        runBatch(**conn, batch);
      } else {
        for (Call* c : batch) c->result = conn.error();
      }
    }
    std::erase(batch, &self);
    if (!batch.empty()) {
      Call* first = batch.back();
      batch.pop_back();
      first->to_wake = std::move(batch);
      first->Finish();
    }
    batch = {};
    lock.lock();
    // What queued up meanwhile runs next on this thread, which holds the connection already:
    // handing the queue to a sleeping owner would leave the connection idle for a wake-up.
    // Bounded, since this caller's own answer waits meanwhile.
    if (queue_.empty() || round == kMaxRounds) break;
  }
  lease_.Give();
  serving_ = false;
  wakeNextServer();
}

void CommitQueue::wakeNextServer() {
  if (serving_ || queue_.empty()) return;
  Call& next = *queue_.front();
  std::lock_guard own(next.mu);
  next.turn = true;
  next.cv.notify_one();
}

void CommitQueue::failQueued(const Error& error) {
  for (Call* c : queue_) {
    c->taken = true;
    c->result = error;
    c->Finish();
  }
  queue_.clear();
}

void CommitQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  failQueued(kDatabaseClosed);
}

Status CommitQueue::beginGroup(Conn& conn, std::span<Call*> group) {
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

bool CommitQueue::settleEnded(std::span<Call*> group) {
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

void CommitQueue::runBatch(Conn& conn, std::span<Call*> calls) {
  const Context bg = Context::Background();
  while (!calls.empty()) {
    std::size_t n = 0;
    while (n < calls.size() && calls[n]->Batchable(conn)) ++n;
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

}  // namespace pelorn::db
