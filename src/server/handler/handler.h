// The one record behind the page and API operations. Built once by the router, read-only
// afterwards, so its operations run concurrently without locks.
#pragma once

#include <chrono>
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
#include "server/models/models.h"
#include "vcenter/credentials.h"
#include "vcenter/vcenter.h"

namespace pelorn::handler {

// The routes of the event operations, as the route table serves them; an accepted delivery is
// remembered under its route.
inline constexpr char kVmCreateRoute[] = "/api/event/vm/create";
inline constexpr char kVmModifyRoute[] = "/api/event/vm/modify";
inline constexpr char kVmDeleteRoute[] = "/api/event/vm/delete";
// Any vCenter VM event; its kind picks what it does (event_kinds.h).
inline constexpr char kEventRoute[] = "/api/event";
inline constexpr char kInventoryRoute[] = "/api/inventory";
inline constexpr char kSummaryRoute[] = "/api/summary";
inline constexpr char kEventsRoute[] = "/api/events";
inline constexpr char kUsageRoute[] = "/api/usage";
inline constexpr char kReconcileRoute[] = "/api/reconcile";
// A subtree: "/api/inventory/{Iid}".
inline constexpr char kInventoryItemRoute[] = "/api/inventory/";
// The browser pages; app.cpp runs them on the workers, since they read the database.
inline constexpr char kInventoryPage[] = "/inventory";
inline constexpr char kSummaryPage[] = "/summary";
inline constexpr char kUsagePage[] = "/usage";
inline constexpr char kEventsPage[] = "/events";
// A subtree: "/inventory/{Iid}".
inline constexpr char kInventoryItemPage[] = "/inventory/";
// What the service tells about itself: the Prometheus scrape, whether the process answers at all,
// whether it can take events now.
inline constexpr char kMetricsRoute[] = "/metrics";
inline constexpr char kHealthzRoute[] = "/healthz";
inline constexpr char kReadyzRoute[] = "/readyz";

struct Handler {
  log::Logger* Logger = nullptr;
  db::Database* Database = nullptr;
  std::string BuildTime;
  std::string SHA1Ver;
  std::string RuntimeVersion;
  // What the status page shows of the events given up (router::Options::aged_out_count).
  std::function<std::optional<int64_t>()> AgedOutCount;
  // The read-only connections of the read routes (router::Options::reads); without them those
  // routes answer 503.
  db::ReadPool* Reads = nullptr;
  // The vCenters' own logins for the modify route's lookups (router::Options::credentials).
  const vcenter::Credentials* Credentials = nullptr;
  // Called after a create event was stored anew, not for a repeated delivery
  // (router::Options::event_stored).
  std::function<void()> EventStored = nullptr;
  // What /metrics and the status page report (router::Options::monitor); may be null.
  monitor::Monitor* Monitor = nullptr;
  // The database's file (router::Options::database_path), for its size and the readiness check.
  std::string DatabasePath = {};
  // The API token (router::Options::api_token): when set, the status page shows the vCenters'
  // names and login errors only to a request that carries it as the pages take it.
  std::string ApiToken = {};
  // The reconciliation sweeps (router::Options::reconciler); without it /api/reconcile answers
  // 503.
  reconcile::Reconciler* Reconciler = nullptr;

  void Home(http::ResponseWriter& w, const http::Request& r) const;      // home.cpp
  void VmCreate(http::ResponseWriter& w, const http::Request& r) const;  // vm_create.cpp
  void VmDelete(http::ResponseWriter& w, const http::Request& r) const;  // vm_delete.cpp
  void VmModify(http::ResponseWriter& w, const http::Request& r) const;  // vm_modify.cpp
  void VmImport(http::ResponseWriter& w, const http::Request& r) const;  // vm_import.cpp
  // The Prometheus text of Monitor with the gauges read now (GET and HEAD; the router refuses
  // others).
  void Metrics(http::ResponseWriter& w, const http::Request& r) const;  // metrics.cpp
  // 200 "ok" whenever the process answers; touches nothing.
  void Healthz(http::ResponseWriter& w, const http::Request& r) const;  // health.cpp
  // 200 "ready" when the listener accepts connections (as Monitor was told; no Monitor: taken
  // for granted) and the database can be written now (db::CheckWritable within a second); else
  // 503 with the reason in plain text.
  void Readyz(http::ResponseWriter& w, const http::Request& r) const;  // health.cpp
  // GET: the last sweep per vCenter; POST: a sweep of all vCenters now.
  void Reconcile(http::ResponseWriter& w, const http::Request& r) const;  // reconcile.cpp
  void VmEvent(http::ResponseWriter& w, const http::Request& r) const;    // vm_event.cpp
  // The read routes, answered from Reads (GET and HEAD; the router refuses other methods).
  void InventoryList(http::ResponseWriter& w, const http::Request& r) const;  // inventory_list.cpp
  void Summary(http::ResponseWriter& w, const http::Request& r) const;        // summary.cpp
  void EventsList(http::ResponseWriter& w, const http::Request& r) const;     // events_list.cpp
  void Usage(http::ResponseWriter& w, const http::Request& r) const;          // usage.cpp
  void InventoryItem(http::ResponseWriter& w, const http::Request& r) const;  // inventory_item.cpp
  // The browser pages, from Reads like the read routes (GET and HEAD; the router refuses others).
  void EventsPage(http::ResponseWriter& w, const http::Request& r) const;   // events_page.cpp
  void SummaryPage(http::ResponseWriter& w, const http::Request& r) const;  // summary_page.cpp
  void UsagePage(http::ResponseWriter& w, const http::Request& r) const;    // usage_page.cpp
  // The inventory's pages, from the same statements as the read routes; with the header
  // HX-Request the list answers its results region only.
  void InventoryPage(http::ResponseWriter& w, const http::Request& r) const;  // inventory_page.cpp
  void InventoryItemPage(http::ResponseWriter& w,
                         const http::Request& r) const;  // inventory_page.cpp

  // One parsed change line of a reconfiguration event.
  struct ChangeEntry {
    std::string type;
    std::string newValue;
  };
  std::vector<ChangeEntry> processConfigChanges(const std::string& configChanges) const;
  // One vCenter session for the event's VM, with the vCenter's own login when the credentials
  // name it, ended by `end_by` at the latest: `answered` sees what the vCenter said of the VM
  // (nullopt: it does not know it) while the session is open, so a folder walk may still ask; it
  // is not called when the lookup failed, which is logged here. The caller stores what it has.
  void lookUpVm(
      const models::CloudEvent& event, std::chrono::steady_clock::time_point end_by,
      const std::function<void(vcenter::Vcenter&, const std::optional<vcenter::VmProperties>&)>&
          answered) const;
  // The vCenter dialogue ends by `end_by` at the latest; past it the size is 0, as for any
  // failed lookup.
  double calculateNewDiskSize(models::CloudEventReceived event,
                              std::chrono::steady_clock::time_point end_by =
                                  std::chrono::steady_clock::time_point::max()) const;
  // VmModify's work, run on a copy whose Logger is the request's repetition limiter.
  void modifyEvent(http::ResponseWriter& w, const http::Request& r) const;
  // What the create, modify and delete routes do with an event once it is decoded; VmEvent
  // hands its events of those kinds here, so both routes answer and store alike.
  void createDecoded(http::ResponseWriter& w, const models::CloudEventReceived& received) const;
  void modifyDecoded(http::ResponseWriter& w, const models::CloudEventReceived& received) const;
  void deleteDecoded(http::ResponseWriter& w, const models::CloudEventReceived& received) const;
  // VmEvent's work, on a copy like modifyEvent's.
  void lifecycleEvent(http::ResponseWriter& w, const http::Request& r) const;
};

}  // namespace pelorn::handler
