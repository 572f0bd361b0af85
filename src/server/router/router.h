// The one HTTP handler the server serves: the route table, request logging, cache headers, gzip,
// the static files and the token check of the API and the browser pages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/read_pool.h"
#include "log/logger.h"
#include "monitor/monitor.h"
#include "server/http/http.h"

namespace pelorn::router {

struct Options {
  // When not empty, the "/api/" routes require "Authorization: Bearer <api_token>", and the
  // browser pages (all but "/" and "/assets/") that or HTTP Basic with it as the password.
  std::string api_token;
  // The count of events given up unprocessed that the status page shows, as the event job last
  // read it; nullopt (or no function) shows "unknown". Called on the I/O threads: it must not
  // wait.
  std::function<std::optional<int64_t>()> aged_out_count = nullptr;
  // The read-only connections that the read routes (/api/inventory, /api/summary, /api/events)
  // answer from, over the same file as `database`; must outlive the handler. Without them those
  // routes answer 503.
  db::ReadPool* reads = nullptr;
  // What /metrics and the status page report, and where requests are counted; must outlive the
  // handler. None: nothing is counted.
  monitor::Monitor* monitor = nullptr;
};

// The path prefixes of what New serves that waits on the database or a vCenter, as
// server::Limits::worker_prefixes takes them: the API and the browser pages. The status page and
// the assets are not among them.
std::vector<std::string> WorkerPrefixes();

// The paths of the read routes and the browser pages New serves, as server::Limits::read_paths
// takes them (ending in '/': the subtree), so that the slots their slow readers hold can be
// bounded apart.
std::vector<std::string> ReadPaths();

// For server::Limits::slow_request: whether a request to a slow path may wait on a vCenter after
// all. /api/event may only for the kinds that ask one; the modify route always may.
bool MayWaitOnPeer(const http::Request& r);

// `logger` and `database` must outlive the handler.
http::Handler New(log::Logger& logger, db::Database& database, std::string buildTime,
                  std::string sha1ver, std::string runtimeVersion, Options options = {});

}  // namespace pelorn::router
