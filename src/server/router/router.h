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
#include "reconcile/reconciler.h"
#include "server/http/http.h"
#include "vcenter/credentials.h"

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
  // handler. None: nothing is counted, /metrics answers 404 and /readyz takes the listener for up.
  monitor::Monitor* monitor = nullptr;
  // The vCenters' own logins, for the modify route's lookups; must outlive the handler. None:
  // every vCenter logs in with the VCENTER_* settings.
  const vcenter::Credentials* credentials = nullptr;
  // Called on the request's thread after the create route stored a new event (a repeated
  // delivery stores nothing and calls nothing), so that the event job can run soon; must not
  // wait. None: the events wait for the job's interval.
  std::function<void()> event_stored = nullptr;
  // The file `database` opened, for its size (/metrics, the status page) and /readyz's check that
  // it may be written; empty: neither looked at.
  std::string database_path = {};
  // The sweeps /api/reconcile reports and starts; must outlive the handler. None: 503.
  reconcile::Reconciler* reconciler = nullptr;
};

// The path prefixes of what New serves that waits on the database or a vCenter, as
// server::Limits::worker_prefixes takes them: the API, the browser pages, /metrics and /readyz.
// The status page (whose one read gives up quickly), /healthz and the assets are not among them.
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
