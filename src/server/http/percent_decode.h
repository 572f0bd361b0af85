// Percent-decoding of request paths, shared by the server that reads them off the wire and by
// whatever builds a request in its place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorn::http {

// `text` with each "%XX" (two hexadecimal digits of either case) replaced by its byte and every
// other character kept, "+" included; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace pelorn::http
