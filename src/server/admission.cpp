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

void handlerGate::startLocked(bool slow, std::function<void()> job) {
  ++running_;
  if (slow) ++running_slow_;
  asio::post(workers_, [this, slow, job = std::move(job)] {
    // The job catches what its handler throws; the slot is freed whatever happens.
    struct release {
      handlerGate* g;
      bool slow;
      ~release() { g->finished(slow); }
    } r{this, slow};
    job();
  });
}

std::uint64_t handlerGate::enqueue(bool slow, std::function<void()> job) {
  std::lock_guard lock(mu_);
  // Behind a queue of its own kind it waits its turn, so that the queue stays fair.
  const bool queued_ahead =
      std::any_of(queue_.begin(), queue_.end(), [&](const waiter& w) { return !w.slow || slow; });
  if (!queued_ahead && fitsLocked(slow)) {
    startLocked(slow, std::move(job));
    return 0;
  }
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back({ticket, slow, std::move(job)});
  return ticket;
}

bool handlerGate::withdraw(std::uint64_t ticket) {
  std::function<void()> dropped;  // destroyed outside the lock: it may hold the last session
  std::lock_guard lock(mu_);
  const auto it = std::find_if(queue_.begin(), queue_.end(),
                               [&](const waiter& w) { return w.ticket == ticket; });
  if (it == queue_.end()) return false;
  dropped = std::move(it->job);
  queue_.erase(it);
  return true;
}

void handlerGate::finished(bool slow) {
  std::lock_guard lock(mu_);
  --running_;
  if (slow) --running_slow_;
  for (auto it = queue_.begin(); it != queue_.end() && running_ < max_all_;) {
    if (!fitsLocked(it->slow)) {
      ++it;
      continue;
    }
    startLocked(it->slow, std::move(it->job));
    it = queue_.erase(it);
  }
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
