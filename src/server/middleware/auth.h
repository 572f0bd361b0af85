// The token check: with a token configured, an API request must present it in
// "Authorization: Bearer <token>", a page request there or as the password of HTTP Basic (so a
// browser prompts for it); others are refused with 401. Neither the token nor the presented
// header ever reaches a log line or a response.
#pragma once

#include <string>
#include <string_view>

#include "log/logger.h"
#include "server/http/http.h"

namespace pelorn::middleware {

// Calls `next` only for requests carrying `token` (compared in constant time); answers the others
// with 401 "Unauthorized" and logs a WARN entry with method, path and remote. `token` must not
// be empty. `logger` must outlive the returned handler.
http::Handler RequireBearerToken(log::Logger& logger, const std::string& token, http::Handler next);

// Whether the Authorization header value `header` carries `token` for a page: "Bearer <token>",
// or "Basic <base64 of user:token>" with any user (the password is everything after the first
// colon). Schemes are case-insensitive; malformed Base64 or credentials without a colon fail.
// Constant time in the token's content.
bool PageCredentialsMatch(std::string_view header, const std::string& token);

// Calls `next` only for requests whose Authorization header passes PageCredentialsMatch;
// answers the others 401 with `WWW-Authenticate: Basic realm="Pelorn", charset="UTF-8"` and a
// short HTML page, and logs a WARN entry with method, path and remote. `token` must not be
// empty. `logger` must outlive the returned handler.
http::Handler RequirePageToken(log::Logger& logger, const std::string& token, http::Handler next);

}  // namespace pelorn::middleware
