/*
 * Counts entries per level and text under one mutex, passes the first ones on to the wrapped
 * logger and holds back the rest as a number. A flush, explicit or from the destructor, turns each
 * number into one summary entry and forgets what was seen.
 */
#include "log/repeat_limiter.h"

#include <utility>

namespace pelorn::log {
namespace {

std::string keyOf(Level level, std::string_view msg) {
  // The level is one leading byte, so the same text at kWarn (4) and kError (8) is counted apart.
  std::string key(1, static_cast<char>(static_cast<int>(level)));
  key += msg;
  return key;
}

}  // namespace

RepeatLimiter::RepeatLimiter(Logger& out, std::size_t keep)
    : Logger(SameAs{out}), out_(out), keep_(keep) {}

RepeatLimiter::~RepeatLimiter() { Flush(); }

void RepeatLimiter::Write(Level level, const SourceLocation& loc, std::string_view msg,
                          std::span<const Attr> attrs) {
  {
    std::lock_guard lock(mu_);
    auto [it, added] = index_.try_emplace(keyOf(level, msg), seen_.size());
    if (added)
      seen_.push_back(Seen{.level = level, .text = std::string(msg), .first_suppressed = loc});
    Seen& seen = seen_[it->second];
    if (seen.written >= keep_) {
      // With keep_ 10, the eleventh entry sets the position and queues the index; later ones only
      // count.
      if (seen.suppressed++ == 0) {
        seen.first_suppressed = loc;
        suppressed_order_.push_back(it->second);
      }
      return;
    }
    ++seen.written;
  }
  // Written outside the lock: the channel below takes its own.
  out_.Write(level, loc, msg, attrs);
}

void RepeatLimiter::Flush() {
  std::vector<Seen> held;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i : suppressed_order_) held.push_back(seen_[i]);
    index_.clear();
    seen_.clear();
    suppressed_order_.clear();
  }
  for (const Seen& s : held) {
    const Attr attrs[] = {{"message", Value(s.text)}, {"count", Value(s.suppressed)}};
    out_.Write(s.level, s.first_suppressed, "suppressed repeated log lines", attrs);
  }
}

}  // namespace pelorn::log
