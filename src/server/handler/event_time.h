// The event time conversion shared by the event handlers: an RFC 3339 text to whole Unix
// seconds, stored NULL when not after the epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "db/queries/records.h"
#include "log/logger.h"

namespace pelorn::handler {

// Whole seconds since 1970-01-01T00:00:00Z of `text`, which must be exactly
// YYYY-MM-DDTHH:MM:SS, an optional fraction ("." or "," and digits, dropped), then "Z" or
// +HH:MM / -HH:MM. The error reads like Go's time.Parse ("parsing time ... cannot parse ...").
Result<int64_t> parseRfc3339(std::string_view text);

// An event time further ahead of the clock than this is taken for a bad one.
inline constexpr std::chrono::seconds kMaxEventTimeAhead{5 * 60};

// The current time in whole Unix seconds.
int64_t unixNow();

// parseRfc3339 of `text`; when it does not parse, or lies more than kMaxEventTimeAhead after the
// current time, logs the WARN "unable to convert cloud event time to timestamp" with the reason
// and takes the current time instead. NULL when the result is 0 or less.
queries::NullableInt64 convertEventTime(std::string_view text, log::Logger& logger);

}  // namespace pelorn::handler
