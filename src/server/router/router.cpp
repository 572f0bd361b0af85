#include "server/router/router.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dist/dist.h"
#include "inventory/answer.h"
#include "server/handler/event_kinds.h"
#include "server/handler/handler.h"
#include "server/middleware/auth.h"
#include "server/middleware/cache.h"
#include "server/middleware/gzip.h"
#include "server/middleware/logging.h"
#include "server/middleware/metrics.h"
#include "server/router/file_server.h"
#include "server/router/mux.h"

namespace pelorn::router {

namespace {

using Operation = void (handler::Handler::*)(http::ResponseWriter&, const http::Request&) const;

// The routes that change nothing, in one place: the route table takes them from here, and so
// does whoever gives them slots of their own.
struct readRoute {
  const char* path;
  Operation op;
};
constexpr readRoute kReadRoutes[] = {
    {handler::kInventoryRoute, &handler::Handler::InventoryList},
    {handler::kSummaryRoute, &handler::Handler::Summary},
    {handler::kEventsRoute, &handler::Handler::EventsList},
    {handler::kInventoryItemRoute, &handler::Handler::InventoryItem},
    {handler::kUsageRoute, &handler::Handler::Usage},
};
// The browser pages read what the read routes read, so they share their slots.
constexpr readRoute kPages[] = {
    {handler::kEventsPage, &handler::Handler::EventsPage},
    {handler::kSummaryPage, &handler::Handler::SummaryPage},
    {handler::kInventoryPage, &handler::Handler::InventoryPage},
    {handler::kInventoryItemPage, &handler::Handler::InventoryItemPage},
    {handler::kUsagePage, &handler::Handler::UsagePage},
};

}  // namespace

std::vector<std::string> WorkerPrefixes() {
  std::vector<std::string> out = {"/api/", handler::kMetricsRoute, handler::kReadyzRoute};
  for (const auto& r : kPages) out.emplace_back(r.path);
  return out;
}

std::vector<std::string> ReadPaths() {
  std::vector<std::string> out;
  for (const auto& r : kReadRoutes) out.emplace_back(r.path);
  for (const auto& r : kPages) out.emplace_back(r.path);
  return out;
}

bool MayWaitOnPeer(const http::Request& r) {
  return r.path != handler::kEventRoute || handler::EventMayWaitOnVcenter(r);
}

http::Handler New(log::Logger& logger, db::Database& database, std::string buildTime,
                  std::string sha1ver, std::string runtimeVersion, Options options) {
  auto h = std::make_shared<const handler::Handler>(
      handler::Handler{&logger, &database, std::move(buildTime), std::move(sha1ver),
                       std::move(runtimeVersion), std::move(options.aged_out_count), options.reads,
                       options.credentials, std::move(options.event_stored), options.monitor,
                       std::move(options.database_path), options.api_token, options.reconciler});

  auto route = [h](Operation op) -> http::Handler {
    return [h, op](http::ResponseWriter& w, const http::Request& r) { ((*h).*op)(w, r); };
  };
  auto guard = [&](http::Handler next) -> http::Handler {
    if (options.api_token.empty()) return next;
    return middleware::RequireBearerToken(logger, options.api_token, std::move(next));
  };
  auto api = [&](Operation op) { return guard(route(op)); };

  // What changes nothing answers GET and HEAD only, anything else 405 naming both, in the words
  // of `refuse` (the read routes' JSON error, or plain text).
  using Refusal = void (*)(http::ResponseWriter&, unsigned, std::string_view);
  auto getOnly = [h](Operation op, Refusal refuse) -> http::Handler {
    return [h, op, refuse](http::ResponseWriter& w, const http::Request& r) {
      if (r.Method() != "GET" && r.Method() != "HEAD") {
        w.Header().set(boost::beast::http::field::allow, "GET, HEAD");
        refuse(w, 405, "method not allowed: use GET or HEAD");
        return;
      }
      ((*h).*op)(w, r);
    };
  };
  const Refusal plain = [](http::ResponseWriter& w, unsigned status, std::string_view text) {
    http::Error(w, text, status);
  };

  // The read routes take the pages' credentials too, for the pages' download links.
  auto read = [&](Operation op) -> http::Handler {
    http::Handler next = getOnly(op, &inventory::WriteError);
    if (options.api_token.empty()) return next;
    return middleware::RequireReadToken(logger, options.api_token, std::move(next));
  };

  // The browser pages: the same token, which a browser can also send as the Basic password.
  auto page = [&](Operation op) -> http::Handler {
    http::Handler next = getOnly(op, plain);
    if (!options.api_token.empty()) {
      next = middleware::RequirePageToken(logger, options.api_token, std::move(next));
    }
    return middleware::GzipMiddleware(std::move(next));
  };

  // What the service tells about itself, in plain text for probes and scrapers. /metrics and
  // /readyz take the read routes' credentials; /healthz is open to all, as a prober of the
  // process's life knows no token.
  auto probe = [&](Operation op, bool guarded) -> http::Handler {
    http::Handler next = getOnly(op, plain);
    if (guarded && !options.api_token.empty()) {
      next = middleware::RequireReadToken(logger, options.api_token, std::move(next));
    }
    return next;
  };

  auto mux = std::make_shared<ServeMux>();
  // Gzip outside the cache headers, so that the compressed variant's tag derives from the
  // identity's; the /api/ answers are sent as their handlers wrote them.
  mux->Handle("/assets/", middleware::GzipMiddleware(
                              middleware::CacheMiddleware(FileServer(dist::AssetsDir()))));
  mux->Handle("/", middleware::GzipMiddleware(route(&handler::Handler::Home)));
  mux->Handle(handler::kVmCreateRoute, api(&handler::Handler::VmCreate));
  mux->Handle(handler::kVmModifyRoute, api(&handler::Handler::VmModify));
  mux->Handle(handler::kVmDeleteRoute, api(&handler::Handler::VmDelete));
  mux->Handle(handler::kEventRoute, api(&handler::Handler::VmEvent));
  mux->Handle("/api/import/vm", api(&handler::Handler::VmImport));
  mux->Handle(handler::kReconcileRoute, api(&handler::Handler::Reconcile));
  for (const auto& r : kReadRoutes) mux->Handle(r.path, read(r.op));
  for (const auto& r : kPages) mux->Handle(r.path, page(r.op));
  mux->Handle(handler::kMetricsRoute, probe(&handler::Handler::Metrics, true));
  mux->Handle(handler::kHealthzRoute, probe(&handler::Handler::Healthz, false));
  mux->Handle(handler::kReadyzRoute, probe(&handler::Handler::Readyz, true));

  std::shared_ptr<const ServeMux> routes = std::move(mux);
  http::Handler served = [routes](http::ResponseWriter& w, const http::Request& r) {
    routes->ServeHTTP(w, r);
  };
  if (options.monitor != nullptr) {
    served = middleware::CountRequests(
        *options.monitor,
        [routes](const http::Request& r) -> std::string_view {
          const std::string_view pattern = routes->Pattern(r);
          // The status page's pattern takes every path that no other route takes: only "/"
          // itself counts as the page, so a scan of made-up paths shows as what it is.
          if (pattern.empty() || (pattern == "/" && r.path != "/")) return "other";
          return pattern;
        },
        std::move(served));
  }
  auto logging = std::make_shared<const middleware::LoggingMiddleware>(logger, std::move(served));
  return [logging](http::ResponseWriter& w, const http::Request& r) { logging->ServeHTTP(w, r); };
}

}  // namespace pelorn::router
