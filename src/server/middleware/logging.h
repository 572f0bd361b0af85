// The request log: one DEBUG entry per request, written after the request was answered so that
// it follows the handler's own entries.
#pragma once

#include "log/logger.h"
#include "server/http/http.h"

namespace pelorn::middleware {

class LoggingMiddleware {
 public:
  // `logger` must outlive the middleware and every copy of it.
  LoggingMiddleware(log::Logger& logger, http::Handler handler);

  // Calls the next handler, then logs "Request recieved" with method, path, remote and the
  // elapsed time (monotonic clock). Nothing is formatted when DEBUG is off. A streamed answer is
  // logged when its handler returns, before its producer runs: the time is the handler's alone.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;
  void operator()(http::ResponseWriter& w, const http::Request& r) const { ServeHTTP(w, r); }

 private:
  log::Logger* logger_;
  http::Handler handler_;
};

}  // namespace pelorn::middleware
