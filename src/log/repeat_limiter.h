// A logger for one piece of work (a request) that bounds how often the same message is written:
// a body of a million bad lines must not become a million log lines. Thread rule: like every
// channel, usable from several threads at once; it lives no longer than the work it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/source_location.h"
#include "log/logger.h"

namespace pelorn::log {

class RepeatLimiter final : public Logger {
 public:
  static constexpr std::size_t kDefaultKeep = 10;

  // Passes entries to `out`, which must outlive this, with its threshold and format. Of each
  // message (its text and level), the first `keep` entries are written; the rest are counted.
  explicit RepeatLimiter(Logger& out, std::size_t keep = kDefaultKeep);
  // Flush().
  ~RepeatLimiter() override;

  // For every message with entries held back, in the order their first one was: one entry at the
  // message's level and position, "suppressed repeated log lines" with the keys "message" (its
  // text) and "count" (how many were held back). The counts then start again from zero.
  void Flush();

  void Write(Level level, const SourceLocation& loc, std::string_view msg,
             std::span<const Attr> attrs) override;

 private:
  struct Seen {
    Level level;
    std::string text;
    std::size_t written = 0;
    int64_t suppressed = 0;
    SourceLocation first_suppressed;
  };

  Logger& out_;
  const std::size_t keep_;

  std::mutex mu_;
  // Keyed by level and text; the vector keeps the order of first suppression for Flush.
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Seen> seen_;
  std::vector<std::size_t> suppressed_order_;
};

}  // namespace pelorn::log
