// Cancellation carrier passed first to every database and job operation, like Go's
// context.Context: cheap to copy, safe to read and cancel from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

  static const Error kCanceled;          // "context canceled"
  static const Error kDeadlineExceeded;  // "context deadline exceeded"

 private:
  struct State {
    std::shared_ptr<const State> parent;
    std::atomic<bool> cancelled{false};
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pelorn
