// The API's bearer token: with a token configured, a request must present it in
// "Authorization: Bearer <token>" or is refused with 401. Neither the token nor the presented
// header ever reaches a log line.
#pragma once

#include <string>

#include "log/logger.h"
#include "server/http/http.h"

namespace pelorn::middleware {

// Calls `next` only for requests carrying `token` (compared in constant time); answers the others
// with 401 "Unauthorized" and logs a WARN entry with method, path and remote. `token` must not
// be empty. `logger` must outlive the returned handler.
http::Handler RequireBearerToken(log::Logger& logger, const std::string& token, http::Handler next);

}  // namespace pelorn::middleware
