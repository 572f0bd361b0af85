#include "db/lease.h"

#include "db/database.h"

namespace pelorn::db {

Status Lease::Take(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return kDatabaseClosed;
    if (auto e = ctx.Err()) return *e;
    if (!taken_) {
      taken_ = true;
      return Ok();
    }
    (void)ctx.Wait(lock, cv_, [this] { return closed_ || !taken_; });
  }
}

void Lease::Give() {
  {
    std::lock_guard lock(mu_);
    taken_ = false;
  }
  // Every waiter, not one: one whose context has just ended would leave without passing the
  // lease on. Waiters are few: queued statements wait in the commit queue, not here.
  cv_.notify_all();
}

bool Lease::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !taken_; });
  taken_ = true;
  return true;
}

}  // namespace pelorn::db
