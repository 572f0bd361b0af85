// Gzip for the pages and the static files: an answer goes out compressed when the client
// accepts gzip and the answer is text worth compressing. The /api/ routes are not wrapped: their
// bytes stay as they are. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/http/http.h"

namespace pelorn::middleware {

// Whether an Accept-Encoding value admits gzip (RFC 9110 12.5.3): "gzip" (or "x-gzip") with a
// q-value above 0, or else "*" with one; names are case-insensitive, a malformed q refuses.
// An absent or empty header admits nothing but the identity.
bool AcceptsGzip(std::string_view accept_encoding);

// Whether a finished answer of `status` and Content-Type `content_type` with a body of `size`
// bytes is compressed: 200 only (a byte range stays the identity's), one of text/html,
// text/css, application/javascript, text/javascript, application/json or image/svg+xml, and
// more than kGzipMinBytes.
inline constexpr std::size_t kGzipMinBytes = 1024;
bool Compressible(unsigned status, std::string_view content_type, std::size_t size);

// `data` in the gzip format; the error is zlib's text.
Result<std::string> Gzip(std::string_view data);

// Calls `next`, then, unless the answer is streamed or has a Content-Encoding already, adds
// "Vary: Accept-Encoding" and, for a client that accepts gzip and a Compressible answer,
// compresses the body with "Content-Encoding: gzip". An ETag `"x"` of the identity becomes
// `"x-gzip"` on the compressed answer, and a GET or HEAD whose If-None-Match names that tag is
// answered 304. HEAD gets the header GET gets (the server drops the body afterwards).
http::Handler GzipMiddleware(http::Handler next);

}  // namespace pelorn::middleware
