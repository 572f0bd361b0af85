#include "server/admission.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <malloc.h>

namespace pelorn::server {

namespace asio = boost::asio;

handlerGate::handlerGate(asio::io_context& workers, unsigned max_all, unsigned max_slow)
    : workers_(workers), max_all_(std::max(1u, max_all)), max_slow_(std::max(1u, max_slow)) {}

void handlerGate::setLimits(unsigned max_all, unsigned max_slow) {
  std::lock_guard lock(mu_);
  max_all_ = std::max(1u, max_all);
  max_slow_ = std::max(1u, max_slow);
}

bool handlerGate::fitsLocked(bool slow) const {
  return running_ < max_all_ && (!slow || running_slow_ < max_slow_);
}

void handlerGate::runChain(bool slow, std::function<void()> job) {
  for (;;) {
    try {
      job();
    } catch (...) {
      // The job answers its own failures; a slot must never be lost to one.
    }
    job = nullptr;  // may end a session, outside the lock
    std::lock_guard lock(mu_);
    --running_;
    if (slow) --running_slow_;
    const bool slow_fits = !slow_queue_.empty() && fitsLocked(true);
    const bool fast_fits = !queue_.empty() && fitsLocked(false);
    if (!slow_fits && !fast_fits) return;
    slow = slow_fits && (!fast_fits || slow_queue_.front().ticket < queue_.front().ticket);
    auto& from = slow ? slow_queue_ : queue_;
    job = std::move(from.front().job);
    from.pop_front();
    ++running_;
    if (slow) ++running_slow_;
  }
}

std::uint64_t handlerGate::enqueue(bool slow, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Behind a queue of its own kind it waits its turn, so that the queue stays fair; a slow
    // one also lets the others waiting go first.
    const bool queued_ahead = !queue_.empty() || (slow && !slow_queue_.empty());
    if (queued_ahead || !fitsLocked(slow)) {
      const std::uint64_t ticket = next_ticket_++;
      (slow ? slow_queue_ : queue_).push_back({ticket, std::move(job)});
      return ticket;
    }
    ++running_;
    if (slow) ++running_slow_;
  }
  // Posted outside the lock: waking a worker is the slow part, and every request passes here.
  asio::post(workers_,
             [this, slow, job = std::move(job)]() mutable { runChain(slow, std::move(job)); });
  return 0;
}

bool handlerGate::withdraw(std::uint64_t ticket) {
  std::function<void()> dropped;  // destroyed outside the lock: it may hold the last session
  std::lock_guard lock(mu_);
  for (auto* q : {&queue_, &slow_queue_}) {
    const auto it =
        std::find_if(q->begin(), q->end(), [&](const waiter& w) { return w.ticket == ticket; });
    if (it == q->end()) continue;
    dropped = std::move(it->job);
    q->erase(it);
    return true;
  }
  return false;
}

bool bodyBudget::take(std::uint64_t bytes) {
  std::uint64_t used = used_.load();
  do {
    if (bytes > limit_.load() || used > limit_.load() - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

void bodyBudget::give(std::uint64_t bytes) { used_.fetch_sub(bytes); }

void memoryRelief::tick() {
  if (wanted_.exchange(false, std::memory_order_relaxed)) malloc_trim(0);
}

}  // namespace pelorn::server
