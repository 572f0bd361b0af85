// The bounds that keep one kind of load from starving the rest: handler slots (all handlers, and
// smaller shares for the routes that may wait long on a vCenter and for the read routes, whose
// answers a slow client may take minutes to read), the memory that request bodies in flight may
// take together, and the giving back of freed memory after a peak. Thread rule: every call is
// safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/http/http.h"
#include "utils/config.h"

namespace pelorn::server {

// How long a request may wait for a handler slot or for room for its body before it is
// answered 503.
inline constexpr std::chrono::seconds kAdmissionWait{3};

// The kinds of handler the gate tells apart. Every kind but kIntake has a share of the slots of
// its own, so that a pile-up of one kind (a hung vCenter, slow readers of exports) leaves the
// event intake and the other kinds their slots.
enum class handlerClass : unsigned {
  kIntake,  // everything without a share: the event intake, imports, deletes
  kSlow,    // may wait long on a peer (a vCenter)
  kRead,    // the read routes, which stream for as long as the client takes to read
};
inline constexpr std::size_t kHandlerClasses = 3;

// The bounds of one server.
struct Limits {
  unsigned max_handlers = utils::kDefaultMaxHandlers;
  unsigned max_slow_handlers = utils::kDefaultMaxSlowHandlers;
  // Paths whose handlers may wait long on a peer (a vCenter); they share max_slow_handlers.
  std::vector<std::string> slow_paths{};
  // Of the requests to slow_paths, those that may wait after all, told from the whole request
  // (its body read) before it takes a slot; the others are classed as if their path were in no
  // list. None: every one may. Called on the connection's strand: it must not wait.
  std::function<bool(const http::Request&)> slow_request{};
  unsigned max_read_handlers = utils::kDefaultMaxReadHandlers;
  // The read routes; they share max_read_handlers. Each is an exact path, or, ending in '/',
  // every path under it. A path in both lists is slow.
  std::vector<std::string> read_paths{};
  // When not empty, only paths starting with one of these go to the workers; the others (pages
  // and static files, which never wait on anything) run at once on the connection's strand,
  // sparing them two thread hand-overs. Empty: every request goes to the workers.
  std::vector<std::string> worker_prefixes{};
  std::uint64_t max_inflight_body_bytes = utils::kDefaultMaxInflightBodyBytes;
  std::size_t max_connections = utils::kDefaultMaxConnections;
  std::chrono::milliseconds admission_wait = kAdmissionWait;
};

// Runs handlers on `workers`, at most `max_all` at once, at most `max_slow` of them slow and at
// most `max_read` of them reads (each share at least 1), in the order they arrived except that
// one waiting for its share's slot lets the others pass.
class handlerGate {
 public:
  handlerGate(boost::asio::io_context& workers, unsigned max_all, unsigned max_slow,
              unsigned max_read);
  handlerGate(const handlerGate&) = delete;
  handlerGate& operator=(const handlerGate&) = delete;

  // Posts `job` to the workers now, or queues it until a slot is free. 0 when it was posted, else
  // the ticket that withdraw takes.
  std::uint64_t enqueue(handlerClass kind, std::function<void()> job);
  // True when the queued job was removed before it started (it will never run); false when it
  // has started or was never queued.
  bool withdraw(std::uint64_t ticket);
  // For tests and start-up: changes the bounds; jobs that run keep their slots.
  void setLimits(unsigned max_all, unsigned max_slow, unsigned max_read);

 private:
  struct waiter {
    std::uint64_t ticket;
    std::function<void()> job;
  };
  bool fitsLocked(std::size_t kind) const;
  // Runs `job`, then, on the same worker and in the same slot, whatever waits and fits: a slot
  // handed over costs no wake-up.
  void runChain(std::size_t kind, std::function<void()> job);

  boost::asio::io_context& workers_;
  std::mutex mu_;
  unsigned max_all_;
  // By handlerClass; kIntake's share is max_all_.
  std::array<unsigned, kHandlerClasses> max_{};
  unsigned running_ = 0;
  std::array<unsigned, kHandlerClasses> running_of_{};
  std::uint64_t next_ticket_ = 1;
  // By handlerClass, each in arrival order; tickets rise, so the oldest front came first.
  // Intake jobs wait only while the gate is full, so while none does, the others' waiters wait
  // for their share alone.
  std::array<std::deque<waiter>, kHandlerClasses> queues_;
};

// The bytes that request bodies in flight may take together.
class bodyBudget {
 public:
  explicit bodyBudget(std::uint64_t limit) : limit_(limit) {}
  // True when `bytes` were taken; false (nothing taken) when they would pass the limit.
  bool take(std::uint64_t bytes);
  void give(std::uint64_t bytes);
  void setLimit(std::uint64_t limit) { limit_.store(limit); }
  std::uint64_t limit() const { return limit_.load(); }

 private:
  std::atomic<std::uint64_t> limit_;
  std::atomic<std::uint64_t> used_{0};
};

// glibc keeps freed memory in its arenas; after a peak (a large body freed, most connections of
// a wave gone) it is handed back to the system, at most once per tick of the caller's timer.
// Each thread also keeps a few freed small blocks of every size to itself, out of the trim's
// reach: after a wave of connections they lie among its freed buffers, each keeping a page
// resident, hundreds of pages on every I/O thread. After a wave the I/O threads therefore swap
// theirs for fresh blocks side by side before the free memory is handed back.
class memoryRelief {
 public:
  void want() { wanted_.store(true, std::memory_order_relaxed); }
  // After a wave of connections: the I/O threads' small blocks as well.
  void wantAfterWave() {
    wave_.store(true, std::memory_order_relaxed);
    want();
  }
  // Hands freed memory back when asked for since the last call. After a wave it also has each of
  // the `threads` threads that run `ioc` (the caller among them) swap its blocks, once all of
  // them have come to it or after kReliefGather, and the last of them hands back what that freed.
  void tick(boost::asio::io_context& ioc, unsigned threads);

 private:
  std::atomic<bool> wanted_{false};
  std::atomic<bool> wave_{false};
};

// The longest an I/O thread waits for the others to come to a swap: one thread busy for longer
// swaps late, on its own.
inline constexpr std::chrono::milliseconds kReliefGather{50};

}  // namespace pelorn::server
