// The cache headers of the static-file route: browsers revalidate every asset of a development
// build and keep a release's assets for a year (their names change with the version); an
// entity tag from the content lets a revalidation end in 304 without the body.
#pragma once

#include <string>
#include <string_view>

#include "server/http/http.h"

namespace pelorn::middleware {

// "no-cache" for the version text "dev", otherwise "public, max-age=31536000".
std::string_view CacheControlFor(std::string_view version);

// The strong entity tag of a body: its SHA-256's first 64 bits in hex, quoted.
std::string ContentTag(std::string_view body);

// Whether an If-None-Match value names `etag` (weak comparison, RFC 9110 13.1.2): "*", or a
// comma-separated list holding the tag with or without "W/".
bool NoneMatchNames(std::string_view if_none_match, std::string_view etag);

// Turns a finished answer into a 304: the same header less Content-Type, Content-Length,
// Content-Encoding and Accept-Ranges, no body.
void AnswerNotModified(http::ResponseWriter& w);

// Sets "Cache-Control" to CacheControlFor(version::Value), then calls `next`. The header is set
// before `next` runs, so it is on every answer of the route unless `next` removes it. A whole
// 200 answer without an ETag then gets ContentTag of its body, and a GET or HEAD whose
// If-None-Match names it is answered 304.
http::Handler CacheMiddleware(http::Handler next);

}  // namespace pelorn::middleware
