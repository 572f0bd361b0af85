#include "server/admission.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <malloc.h>

namespace pelorn::server {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kIntake = static_cast<std::size_t>(handlerClass::kIntake);
constexpr std::size_t kSlow = static_cast<std::size_t>(handlerClass::kSlow);
constexpr std::size_t kRead = static_cast<std::size_t>(handlerClass::kRead);

}  // namespace

handlerGate::handlerGate(asio::io_context& workers, unsigned max_all, unsigned max_slow,
                         unsigned max_read)
    : workers_(workers) {
  setLimits(max_all, max_slow, max_read);
}

void handlerGate::setLimits(unsigned max_all, unsigned max_slow, unsigned max_read) {
  std::lock_guard lock(mu_);
  max_all_ = std::max(1u, max_all);
  max_[kIntake] = max_all_;
  max_[kSlow] = std::max(1u, max_slow);
  max_[kRead] = std::max(1u, max_read);
}

bool handlerGate::fitsLocked(std::size_t kind) const {
  return running_ < max_all_ && running_of_[kind] < max_[kind];
}

void handlerGate::runChain(std::size_t kind, std::function<void()> job) {
  for (;;) {
    try {
      job();
    } catch (...) {
      // The job answers its own failures; a slot must never be lost to one.
    }
    job = nullptr;  // may end a session, outside the lock
    std::lock_guard lock(mu_);
    --running_;
    --running_of_[kind];
    // The oldest front that fits; none: the slot stays free.
    std::size_t next = kHandlerClasses;
    for (std::size_t k = 0; k < kHandlerClasses; ++k) {
      if (queues_[k].empty() || !fitsLocked(k)) continue;
      if (next == kHandlerClasses || queues_[k].front().ticket < queues_[next].front().ticket) {
        next = k;
      }
    }
    if (next == kHandlerClasses) return;
    kind = next;
    job = std::move(queues_[kind].front().job);
    queues_[kind].pop_front();
    ++running_;
    ++running_of_[kind];
  }
}

std::uint64_t handlerGate::enqueue(handlerClass kind_of, std::function<void()> job) {
  const auto kind = static_cast<std::size_t>(kind_of);
  {
    std::lock_guard lock(mu_);
    // Behind a queue of its own kind it waits its turn, so that the queue stays fair; one with a
    // share also lets the others waiting go first.
    const bool queued_ahead = !queues_[kIntake].empty() || !queues_[kind].empty();
    if (queued_ahead || !fitsLocked(kind)) {
      const std::uint64_t ticket = next_ticket_++;
      queues_[kind].push_back({ticket, std::move(job)});
      return ticket;
    }
    ++running_;
    ++running_of_[kind];
  }
  // Posted outside the lock: waking a worker is the slow part, and every request passes here.
  asio::post(workers_,
             [this, kind, job = std::move(job)]() mutable { runChain(kind, std::move(job)); });
  return 0;
}

bool handlerGate::withdraw(std::uint64_t ticket) {
  std::function<void()> dropped;  // destroyed outside the lock: it may hold the last session
  std::lock_guard lock(mu_);
  for (auto& q : queues_) {
    const auto it =
        std::find_if(q.begin(), q.end(), [&](const waiter& w) { return w.ticket == ticket; });
    if (it == q.end()) continue;
    dropped = std::move(it->job);
    q.erase(it);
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

namespace {

// glibc's defaults for its per-thread cache: up to 7 blocks of each size asked for from 24 to
// 1032 bytes, 16 apart. Other settings only make the swap partial.
constexpr int kCachedPerSize = 7;
constexpr std::size_t kCachedSmallest = 24;
constexpr std::size_t kCachedLargest = 1032;
constexpr std::size_t kCachedStep = 16;

// Takes the calling thread's cached blocks, then as many fresh ones, carved side by side from
// the arena's consolidated free memory. Freed first, the fresh ones fill the cache again, so the
// taken ones go back to their arenas, where the trim can return their pages.
void swapThreadCache() {
  for (std::size_t size = kCachedSmallest; size <= kCachedLargest; size += kCachedStep) {
    // Volatile: a block never touched must still be taken and freed.
    void* volatile taken[kCachedPerSize];
    void* volatile fresh[kCachedPerSize];
    for (auto& p : taken) p = std::malloc(size);
    for (auto& p : fresh) p = std::malloc(size);
    for (auto& p : fresh) std::free(p);
    for (auto& p : taken) std::free(p);
  }
}

struct gathering {
  gathering(unsigned n, std::chrono::steady_clock::time_point t) : threads(n), until(t) {}
  std::mutex mu;
  std::condition_variable cv;
  const unsigned threads;
  const std::chrono::steady_clock::time_point until;
  unsigned came = 0;
  unsigned done = 0;
};

}  // namespace

void memoryRelief::tick(asio::io_context& ioc, unsigned threads) {
  if (!wanted_.exchange(false, std::memory_order_relaxed)) return;
  // Also merges the small freed blocks, so that the swap's fresh ones come from whole free
  // memory rather than from the holes between the cached ones.
  malloc_trim(0);
  if (!wave_.exchange(false, std::memory_order_relaxed) || threads == 0) return;
  auto g = std::make_shared<gathering>(threads, std::chrono::steady_clock::now() + kReliefGather);
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(ioc, [g] {
      {
        // A thread that came waits for the rest, so that no thread takes two of the jobs.
        std::unique_lock lock(g->mu);
        if (++g->came == g->threads) g->cv.notify_all();
        g->cv.wait_until(lock, g->until, [&] { return g->came == g->threads; });
      }
      swapThreadCache();
      bool last = false;
      {
        std::lock_guard lock(g->mu);
        last = ++g->done == g->threads;
      }
      if (last) malloc_trim(0);
    });
  }
}

}  // namespace pelorn::server
