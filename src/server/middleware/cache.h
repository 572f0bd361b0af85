// The cache header of the static-file route: browsers revalidate every asset of a development
// build and keep a release's assets for a year (their names change with the version).
#pragma once

#include <string_view>

#include "server/http/http.h"

namespace pelorn::middleware {

// "no-cache" for the version text "dev", otherwise "public, max-age=31536000".
std::string_view CacheControlFor(std::string_view version);

// Sets "Cache-Control" to CacheControlFor(version::Value), then calls `next`. The header is set
// before `next` runs, so it is on every answer of the route unless `next` removes it.
http::Handler CacheMiddleware(http::Handler next);

}  // namespace pelorn::middleware
