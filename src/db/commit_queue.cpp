#include "db/commit_queue.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "db/database.h"

namespace pelorn::db {

using queries::Arg;

struct CommitQueue::Call {
  enum class State { kQueued, kTaken, kDone };

  const Context& ctx;
  std::string_view sql;
  std::span<const Arg> args;
  const std::function<void(queries::RowReader&)>* on_row;  // nullptr: Exec
  Status result = Ok();
  // Given its result without running (its time ran out while the group waited for the lock).
  bool settled = false;
  // The members above belong to the server while the call is kTaken, to the owner otherwise.
  State state = State::kQueued;
  std::condition_variable cv{};  // the owner's wait, on mu_

  void Run(Conn& conn) {
    if (settled) return;
    result = on_row ? conn.QueryRow(ctx, sql, args, *on_row) : conn.Exec(ctx, sql, args);
  }
};

CommitQueue::CommitQueue(Lease& lease, std::function<Result<Conn*>()> open)
    : lease_(lease), open_(std::move(open)) {}

Status CommitQueue::Run(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                        const std::function<void(queries::RowReader&)>* on_row) {
  using State = Call::State;
  Call call{ctx, sql, args, on_row};
  std::unique_lock lock(mu_);
  if (closed_) return kDatabaseClosed;
  queue_.push_back(&call);
  const auto withdraw = [&](Error error) -> Status {
    std::erase(queue_, &call);
    wakeNextServer();
    return error;
  };
  for (;;) {
    if (call.state == State::kDone) return std::move(call.result);
    if (call.state == State::kQueued && !serving_) {
      // Nobody serves the queue: this caller does, taking its own call along.
      serving_ = true;
      lock.unlock();
      const Status taken = lease_.Take(ctx);
      lock.lock();
      if (taken) {
        serve(lock);
        continue;
      }
      serving_ = false;
      if (taken.error().Is(kDatabaseClosed)) {
        closed_ = true;
        failQueued(kDatabaseClosed);
      }
      if (call.state == State::kDone) return std::move(call.result);
      return withdraw(taken.error());
    }
    if (call.state == State::kQueued) {
      const bool ready = ctx.Wait(lock, call.cv, [&] {
        return call.state == State::kDone || (call.state == State::kQueued && !serving_);
      });
      // Taken back only while nobody has begun to run it.
      if (!ready && call.state == State::kQueued) return withdraw(*ctx.Err());
      continue;
    }
    // Being run: it finishes, whatever its context says meanwhile.
    call.cv.wait(lock, [&] { return call.state == State::kDone; });
  }
}

void CommitQueue::serve(std::unique_lock<std::mutex>& lock) {
  batch_.swap(queue_);
  for (Call* c : batch_) c->state = Call::State::kTaken;
  lock.unlock();
  if (!batch_.empty()) {
    if (auto conn = open_(); !conn) {
      for (Call* c : batch_) c->result = conn.error();
    } else {
      runBatch(**conn, batch_);
    }
  }
  lease_.Give();
  lock.lock();
  for (Call* c : batch_) {
    c->state = Call::State::kDone;
    c->cv.notify_one();  // under mu_: the owner may return, and its call go, once it has it
  }
  batch_.clear();
  serving_ = false;
  wakeNextServer();
}

void CommitQueue::wakeNextServer() {
  if (!serving_ && !queue_.empty()) queue_.front()->cv.notify_one();
}

void CommitQueue::failQueued(const Error& error) {
  for (Call* c : queue_) {
    c->result = error;
    c->state = Call::State::kDone;
    c->cv.notify_one();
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

}  // namespace pelorn::db
