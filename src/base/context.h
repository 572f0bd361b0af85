// Cancellation carrier passed first to every database and job operation: cheap to copy, safe to
// read and cancel from any thread. A cancel also wakes whoever waits on the context (Wait), so
// no waiter has to look at its context over and over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/result.h"

namespace pelorn {

class Context {
 public:
  // Never cancelled, no deadline.
  static Context Background();
  // A child that is cancelled when `cancel` runs or when the parent is.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also counts as cancelled once `deadline` has passed.
  static Context WithDeadline(const Context& parent,
                              std::chrono::steady_clock::time_point deadline);

  // Error() is set once Done(): kCanceled or kDeadlineExceeded.
  bool Done() const;
  std::optional<Error> Err() const;
  // The earliest deadline along the chain; none for a context that only a cancel can end.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Stopped once a cancel along the chain has run (a deadline does not stop it); one that
  // cannot stop (stop_possible() false) when nothing along the chain can be cancelled.
  std::stop_token StopToken() const { return state_->token; }

  // Waits on `cv`, with `lock` held as cv's waits require, until `ready()` holds or this
  // context ends: woken at the deadline, and at once by a cancel. True when ready; the caller
  // still holds `lock` either way. `ready` is called with `lock` held.
  template <class Ready>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready) const;

  static const Error kCanceled;          // "context canceled"
  static const Error kDeadlineExceeded;  // "context deadline exceeded"

 private:
  // A cancel of the parent stops this level's own source too.
  struct Forward {
    std::stop_source* to;
    void operator()() const noexcept { to->request_stop(); }
  };
  // Notifies under the waiter's mutex, so that a waiter between its last look and its sleep
  // cannot miss the wake-up.
  struct Wake {
    std::mutex* mu;
    std::condition_variable* cv;
    void operator()() const noexcept {
      std::lock_guard guard(*mu);
      cv->notify_all();
    }
  };
  struct State {
    std::shared_ptr<const State> parent;
    std::atomic<bool> cancelled{false};
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Only a level that can be cancelled has a source of its own; the others share their
    // parent's token.
    std::stop_source source{std::nostopstate};
    std::stop_token token;
    // After `source`, so that a cancel running now has finished before the source goes.
    std::optional<std::stop_callback<Forward>> forward;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <class Ready>
bool Context::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   Ready ready) const {
  const std::optional<std::chrono::steady_clock::time_point> deadline = Deadline();
  // Registered and dropped without the lock: a cancel already made runs Wake at once, and a
  // cancel running now is waited for by the callback's destruction, both taking the lock.
  std::optional<std::stop_callback<Wake>> wake;
  if (state_->token.stop_possible()) {
    lock.unlock();
    wake.emplace(state_->token, Wake{lock.mutex(), &cv});
    lock.lock();
  }
  bool got = false;
  for (;;) {
    if (ready()) {
      got = true;
      break;
    }
    if (Done()) break;
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
  if (wake) {
    lock.unlock();
    wake.reset();
    lock.lock();
  }
  return got;
}

}  // namespace pelorn
