#include <chrono>
#include <string>

#include "components/views/index.h"
#include "inventory/time_text.h"
#include "log/format.h"
#include "server/handler/event_time.h"
#include "server/handler/gauges.h"
#include "server/handler/handler.h"
#include "server/middleware/auth.h"

namespace pelorn::handler {

namespace {

std::string rfc3339(monitor::Clock::time_point t) {
  return inventory::FormatRfc3339(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}
std::string rfc3339(const std::optional<monitor::Clock::time_point>& t) {
  return t ? rfc3339(*t) : std::string();
}

views::ActivityInfo activity(const monitor::Monitor& m) {
  views::ActivityInfo a;
  if (auto run = m.LastJobRun()) {
    a.LastRun = views::JobRunInfo{.Started = rfc3339(run->started),
                                  .Took = log::FormatDuration(run->took),
                                  .Done = run->done,
                                  .Failed = run->failed,
                                  .Skipped = run->skipped};
  }
  for (const auto& v : m.Vcenters()) {
    a.Vcenters.push_back({.Host = v.host,
                          .LastLogin = rfc3339(v.last_login),
                          .LastErrorAt = rfc3339(v.last_error_at),
                          .LastError = v.last_error});
  }
  for (const auto& s : m.LastSweeps()) {
    a.Sweeps.push_back({.Vcenter = s.vcenter,
                        .Started = rfc3339(s.started),
                        .Took = log::FormatDuration(s.took),
                        .Seen = s.seen,
                        .Added = s.added,
                        .Stamped = s.stamped,
                        .Updated = s.updated,
                        .Error = s.error});
  }
  return a;
}

}  // namespace

// The page runs on the connection's own thread: the aged-out count is the one the event job read
// last, and the pending events are one index seek on a read connection, given up after
// kStatusReadWait when every read connection is busy (shown "unknown", logged by readGauges).
// Rendering errors are not logged: the only ones are a client that went away and a failed write.
void Handler::Home(http::ResponseWriter& w, const http::Request& r) const {
  const monitor::Gauges g = readGauges(
      *this, Context::WithDeadline(r.ctx, std::chrono::steady_clock::now() + kStatusReadWait));
  views::EventsInfo events{.AgedOut = g.events_aged_out, .Pending = g.events_pending};
  if (g.oldest_pending_age_seconds) {
    events.OldestPendingAgeSeconds = g.oldest_pending_age_seconds;
    events.OldestPendingTime = inventory::FormatRfc3339(unixNow() - *g.oldest_pending_age_seconds);
  }
  views::ActivityInfo facts = Monitor != nullptr ? activity(*Monitor) : views::ActivityInfo{};
  facts.DatabaseBytes = g.database_bytes;
  if (!ApiToken.empty()) {
    const auto auth = r.msg.find(boost::beast::http::field::authorization);
    facts.VcentersHidden =
        auth == r.msg.end() || !middleware::PageCredentialsMatch(auth->value(), ApiToken);
  }

  std::string page;
  if (auto s =
          views::Index({BuildTime, SHA1Ver, RuntimeVersion}, std::move(events), std::move(facts))
              .Render(r.ctx, page);
      !s) {
    http::Error(w, "Failed to render template", 500);
    return;
  }
  // No Content-Type: the server's sniffing of the doctype gives text/html.
  w.Write(page);
}

}  // namespace pelorn::handler
