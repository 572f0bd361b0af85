#include <chrono>
#include <string>

#include "base/context.h"
#include "components/views/index.h"
#include "db/queries/queries.h"
#include "server/handler/handler.h"

namespace pelorn::handler {
namespace {

// The page waits this long for the one database connection at most; a busy database costs the
// count ("unknown"), not the page.
constexpr std::chrono::seconds kCountDeadline{2};

}  // namespace

// Errors are not logged: the only ones are a client that went away, a failed write and a count
// the database could not give now, which its own callers log.
void Handler::Home(http::ResponseWriter& w, const http::Request& r) const {
  views::EventsInfo events;
  const Context ctx =
      Context::WithDeadline(r.ctx, std::chrono::steady_clock::now() + kCountDeadline);
  if (auto aged_out = Database->Queries().CountAgedOutEvents(ctx)) events.AgedOut = *aged_out;

  std::string page;
  if (auto s = views::Index({BuildTime, SHA1Ver, RuntimeVersion}, events).Render(r.ctx, page); !s) {
    http::Error(w, "Failed to render template", 500);
    return;
  }
  // No Content-Type: the server's sniffing of the doctype gives text/html.
  w.Write(page);
}

}  // namespace pelorn::handler
