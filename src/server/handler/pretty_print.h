// The diagnostic printer of the handlers: a value as tab-indented JSON on standard output,
// outside the logger, so it prints whatever the log level.
#pragma once

#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "base/source_location.h"
#include "log/value.h"

namespace pelorn::handler {

// A body of megabytes must not become megabytes of standard output; a real event (about 10 KB
// compact, its configSpec about 5 KB) still prints whole.
inline constexpr std::size_t kMaxPrintedBytes = 16 * 1024;

// Writes, with two separate writes to standard output (so blocks of concurrent requests may
// interleave between them):
//   "\n[PrettyPrint] MM-DD-YYYY HH:MM:SS -- FILE:LINE\n"
//   "[PrettyPrint] MM-DD-YYYY HH:MM:SS -- [\n\t<value as indented JSON>\n]\n"
// FILE:LINE is the caller's position. Records print in their JSON form, with <, > and &
// escaped; a log::Bytes value prints as a Base64 string. A value whose indented JSON is longer
// than kMaxPrintedBytes prints as that many bytes of it, then a line "... (N bytes)" with its
// full length (a body's bytes, a raw JSON text's as sent, a record's compact JSON). Write errors
// are ignored.
void prettyPrint(const log::Value& value, SourceLocation loc = SourceLocation::current());

// The two texts one call writes, for `values` at local time `now` (tests). Exactly two values
// print as "label: <second value as indented JSON>" when the first is a text; any other list as
// one indented JSON array.
struct PrettyPrintBlock {
  std::string header;
  std::string body;
};
PrettyPrintBlock formatPrettyPrint(std::span<const log::Value> values, const SourceLocation& loc,
                                   std::time_t now);

}  // namespace pelorn::handler
