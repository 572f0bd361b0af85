// Go-style duration text ("1h2m0.5s", "90s", "-1.5m") for the polling setting.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace pelorn::utils {

// Accepts exactly what Go's time.ParseDuration accepts: an optional sign, then one or more
// decimal numbers each followed by a unit (ns, us, µs, μs, ms, s, m, h); the lone text "0" is
// zero. The error is Go's, quoting the input: `time: missing unit in duration "60"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace pelorn::utils
