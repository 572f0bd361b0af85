/*
 * Wraps a handler: notes the time, runs the handler in the same call and logs one entry when it
 * returns. A handler that throws leaves no entry.
 */
#include "server/middleware/logging.h"

#include <chrono>
#include <utility>

namespace pelorn::middleware {

LoggingMiddleware::LoggingMiddleware(log::Logger& logger, http::Handler handler)
    : logger_(&logger), handler_(std::move(handler)) {}

void LoggingMiddleware::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  const auto start = std::chrono::steady_clock::now();
  handler_(w, r);
  logger_->Debug("Request recieved", "method", r.Method(), "path", r.path, "remote", r.remote,
                 "duration", std::chrono::steady_clock::now() - start);
}

}  // namespace pelorn::middleware
