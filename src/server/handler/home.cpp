#include <string>

#include "components/views/index.h"
#include "server/handler/handler.h"

namespace pelorn::handler {

// The page runs on the connection's own thread and never waits: the count is the one the event
// job read last, not a query of the page's own. Errors are not logged: the only ones are a client
// that went away and a failed write.
void Handler::Home(http::ResponseWriter& w, const http::Request& r) const {
  views::EventsInfo events;
  if (AgedOutCount) events.AgedOut = AgedOutCount();

  std::string page;
  if (auto s = views::Index({BuildTime, SHA1Ver, RuntimeVersion}, events).Render(r.ctx, page); !s) {
    http::Error(w, "Failed to render template", 500);
    return;
  }
  // No Content-Type: the server's sniffing of the doctype gives text/html.
  w.Write(page);
}

}  // namespace pelorn::handler
