// Reconcile: GET answers the last sweep of each vCenter, POST asks for a sweep of all of them
// now. The sweep itself runs on the scheduler's thread, never on the request's.
#include <chrono>
#include <string>

#include <boost/beast/http/field.hpp>

#include "inventory/answer.h"
#include "inventory/time_text.h"
#include "log/format.h"
#include "server/handler/handler.h"

namespace pelorn::handler {
namespace {

void appendSweep(std::string& out, const monitor::Sweep& s) {
  out += "{\"vcenter\":";
  inventory::AppendJsonString(out, s.vcenter);
  out += ",\"started\":";
  inventory::AppendJsonString(
      out, inventory::FormatRfc3339(std::chrono::system_clock::to_time_t(s.started)));
  out += ",\"took_seconds\":" + log::FormatJsonFloat(std::chrono::duration<double>(s.took).count());
  out += ",\"seen\":" + std::to_string(s.seen);
  out += ",\"added\":" + std::to_string(s.added);
  out += ",\"stamped\":" + std::to_string(s.stamped);
  out += ",\"updated\":" + std::to_string(s.updated);
  out += ",\"error\":";
  if (s.error.empty()) {
    out += "null";
  } else {
    inventory::AppendJsonString(out, s.error);
  }
  out += "}";
}

}  // namespace

void Handler::Reconcile(http::ResponseWriter& w, const http::Request& r) const {
  if (Reconciler == nullptr) {
    inventory::WriteError(w, 503, "reconciliation is not available");
    return;
  }
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    std::string body = "{\"running\":";
    body += Reconciler->Running() ? "true" : "false";
    body += ",\"sweeps\":[";
    bool first = true;
    for (const monitor::Sweep& s : Reconciler->LastSweeps()) {
      if (!first) body += ",";
      first = false;
      appendSweep(body, s);
    }
    body += "]}";
    inventory::WriteJson(w, body);
    return;
  }
  if (r.Method() != "POST") {
    w.Header().set(boost::beast::http::field::allow, "GET, HEAD, POST");
    inventory::WriteError(w, 405, "method not allowed: use GET, HEAD or POST");
    return;
  }
  // A sweep asked for while one runs is refused rather than queued: the running one already
  // reads what the vCenters hold now, and a queue would let clients pile sweeps up.
  switch (Reconciler->Request()) {
    case reconcile::Reconciler::Requested::kStarted:
      w.Header().set(boost::beast::http::field::content_type, inventory::kJsonType);
      w.WriteHeader(202);
      w.Write("{\"started\":true}\n");
      return;
    case reconcile::Reconciler::Requested::kRunning:
      inventory::WriteError(w, 409, "a reconciliation sweep is running already");
      return;
    case reconcile::Reconciler::Requested::kOff:
      inventory::WriteError(w, 409, "reconciliation is off: RECONCILE_INTERVAL is not set");
      return;
  }
}

}  // namespace pelorn::handler
