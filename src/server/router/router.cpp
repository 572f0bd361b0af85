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
  std::vector<std::string> out = {"/api/"};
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
  auto h = std::make_shared<const handler::Handler>(handler::Handler{
      &logger, &database, std::move(buildTime), std::move(sha1ver), std::move(runtimeVersion),
      std::move(options.aged_out_count), options.reads, options.monitor});

  auto route = [h](Operation op) -> http::Handler {
    return [h, op](http::ResponseWriter& w, const http::Request& r) { ((*h).*op)(w, r); };
  };
  auto guard = [&](http::Handler next) -> http::Handler {
    if (options.api_token.empty()) return next;
    return middleware::RequireBearerToken(logger, options.api_token, std::move(next));
  };
  auto api = [&](Operation op) { return guard(route(op)); };

  // The read routes change nothing: GET and HEAD only, anything else 405 naming both. They take
  // the pages' credentials too, for the pages' download links.
  auto read = [&](Operation op) -> http::Handler {
    http::Handler next = [h, op](http::ResponseWriter& w, const http::Request& r) {
      if (r.Method() != "GET" && r.Method() != "HEAD") {
        w.Header().set(boost::beast::http::field::allow, "GET, HEAD");
        inventory::WriteError(w, 405, "method not allowed: use GET or HEAD");
        return;
      }
      ((*h).*op)(w, r);
    };
    if (options.api_token.empty()) return next;
    return middleware::RequireReadToken(logger, options.api_token, std::move(next));
  };

  // The browser pages: the same token, which a browser can also send as the Basic password.
  auto page = [&](Operation op) -> http::Handler {
    http::Handler next = [h, op](http::ResponseWriter& w, const http::Request& r) {
      if (r.Method() != "GET" && r.Method() != "HEAD") {
        w.Header().set(boost::beast::http::field::allow, "GET, HEAD");
        http::Error(w, "method not allowed: use GET or HEAD", 405);
        return;
      }
      ((*h).*op)(w, r);
    };
    if (!options.api_token.empty()) {
      next = middleware::RequirePageToken(logger, options.api_token, std::move(next));
    }
    return middleware::GzipMiddleware(std::move(next));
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
  for (const auto& r : kReadRoutes) mux->Handle(r.path, read(r.op));
  for (const auto& r : kPages) mux->Handle(r.path, page(r.op));

  auto logging = std::make_shared<const middleware::LoggingMiddleware>(
      logger, [mux = std::shared_ptr<const ServeMux>(std::move(mux))](
                  http::ResponseWriter& w, const http::Request& r) { mux->ServeHTTP(w, r); });
  return [logging](http::ResponseWriter& w, const http::Request& r) { logging->ServeHTTP(w, r); };
}

}  // namespace pelorn::router
