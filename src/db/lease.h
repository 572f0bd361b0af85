// The right to use the pool's one connection: one holder at a time, others wait on a condition
// variable until it is given back, their context ends (woken at its deadline, or at once by a
// cancel) or the lease is closed. Thread rule: any thread may take, give or close.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/result.h"

namespace pelorn::db {

class Lease {
 public:
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Waits until nobody holds the lease and takes it. Fails with kDatabaseClosed once closed,
  // then with `ctx`'s error once it has ended, in that order, even when the lease is free.
  Status Take(const Context& ctx);
  // From the holder only.
  void Give();
  // Refuses every later Take and wakes the waiting ones, then waits for the holder to give
  // the lease back and keeps it for good. False when already closed.
  bool Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
  bool closed_ = false;
};

}  // namespace pelorn::db
