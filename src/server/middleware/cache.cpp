#include "server/middleware/cache.h"

#include <utility>

#include "version/version.h"

namespace pelorn::middleware {

std::string_view CacheControlFor(std::string_view version) {
  // One year of 365 days: what a release's versioned asset names can afford.
  return version == "dev" ? "no-cache" : "public, max-age=31536000";
}

http::Handler CacheMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    w.Header().set(boost::beast::http::field::cache_control, CacheControlFor(version::Value));
    next(w, r);
  };
}

}  // namespace pelorn::middleware
