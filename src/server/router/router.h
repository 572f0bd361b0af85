// The one HTTP handler the server serves: the route table, request logging, cache headers,
// the static files and the API's bearer-token check.
#pragma once

#include <string>

#include "db/database.h"
#include "log/logger.h"
#include "server/http/http.h"

namespace pelorn::router {

struct Options {
  // When not empty, the "/api/" routes require "Authorization: Bearer <api_token>".
  std::string api_token;
};

// `logger` and `database` must outlive the handler.
http::Handler New(log::Logger& logger, db::Database& database, std::string buildTime,
                  std::string sha1ver, std::string runtimeVersion, Options options = {});

}  // namespace pelorn::router
