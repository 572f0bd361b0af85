/*
 * Times the wrapped handler and reports its route and status to the monitor once it returns.
 */
#include "server/middleware/metrics.h"

#include <chrono>
#include <utility>

namespace pelorn::middleware {

http::Handler CountRequests(monitor::Monitor& monitor,
                            std::function<std::string_view(const http::Request&)> route_of,
                            http::Handler next) {
  return [&monitor, route_of = std::move(route_of), next = std::move(next)](
             http::ResponseWriter& w, const http::Request& r) {
    const std::string_view route = route_of(r);
    const auto start = std::chrono::steady_clock::now();
    next(w, r);
    // Reached only when `next` returns normally; `route` is a view, so its text must still exist
    // here.
    monitor.RequestDone(route, w.Status(), std::chrono::steady_clock::now() - start);
  };
}

}  // namespace pelorn::middleware
