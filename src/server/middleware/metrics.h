// The request count: every answered request reported to the monitor from this one place, by the
// route that took it, with its status and the time its handler took.
#pragma once

#include <functional>
#include <string_view>

#include "monitor/monitor.h"
#include "server/http/http.h"

namespace pelorn::middleware {

// Calls `next`, then monitor::Monitor::RequestDone with `route_of(r)` (a bounded set of names:
// the route table's patterns, never the raw path), the status `next` answered and the elapsed
// time (monotonic clock). A streamed answer is timed when its handler returns, before its
// producer runs, as the request log times it. `monitor` must outlive the returned handler;
// `route_of` is called before `next`, on the same thread.
http::Handler CountRequests(monitor::Monitor& monitor,
                            std::function<std::string_view(const http::Request&)> route_of,
                            http::Handler next);

}  // namespace pelorn::middleware
