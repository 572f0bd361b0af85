// The time texts of the read routes: RFC 3339 in UTC for answers, RFC 3339 or Unix seconds in
// parameters, and the compact stamp of export file names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelorn::inventory {

// "2026-03-01T12:00:00Z": whole seconds, always UTC. Years outside 0000..9999 are written with
// as many digits as they need.
std::string FormatRfc3339(int64_t unix_seconds);
// "20260301T120000Z", for file names.
std::string FormatStamp(int64_t unix_seconds);

// Unix seconds from either form: decimal Unix seconds ("1772366400", "-5"), or RFC 3339 with
// "Z" or an offset ("2026-03-01T12:00:00Z", "2026-03-01T13:00:00+01:00"; "T"/"Z" in either
// case; a fraction of a second is cut off). Years 0001..9999 only. The error says what was
// expected, without the parameter's name or value.
Result<int64_t> ParseTime(std::string_view text);

}  // namespace pelorn::inventory
