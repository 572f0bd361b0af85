/*
 * Contexts form a chain of shared states in which each child keeps its parent alive. Err and
 * Deadline walk it from child to root, so a parent's end is seen below without being copied down.
 * Stop tokens carry cancels alone, to wake waiters.
 */
#include "base/context.h"

namespace pelorn {

const Error Context::kCanceled{"context canceled"};
const Error Context::kDeadlineExceeded{"context deadline exceeded"};

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->source = std::stop_source();
  s->token = s->source.get_token();
  if (parent.state_->token.stop_possible()) {
    // If the parent is already stopped, the callback runs right here and the child starts out
    // stopped.
    s->forward.emplace(parent.state_->token, Forward{&s->source});
  }
  Context child(s);
  return {child, [s] {
            // Set before request_stop, which runs the wake-ups: a woken waiter must already find
            // the flag in Err.
            s->cancelled.store(true, std::memory_order_release);
            s->source.request_stop();
          }};
}

Context Context::WithDeadline(const Context& parent,
                              std::chrono::steady_clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = deadline;
  s->token = parent.state_->token;
  return Context(s);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  const auto now = std::chrono::steady_clock::now();
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // The nearest level wins: a child past its deadline reports that even if its parent was
    // cancelled.
    if (s->cancelled.load(std::memory_order_acquire)) return kCanceled;
    if (s->deadline && now >= *s->deadline) return kDeadlineExceeded;
  }
  return std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

}  // namespace pelorn
