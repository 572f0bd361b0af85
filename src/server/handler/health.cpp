// Healthz and Readyz: what a load balancer or a service manager asks before sending work.
#include <chrono>
#include <string>

#include "db/database.h"
#include "server/handler/handler.h"

namespace pelorn::handler {

namespace {

// A check that waits longer than a prober's usual time-out would only be taken for a hang.
constexpr std::chrono::seconds kReadyWait{1};

void answer(http::ResponseWriter& w, std::string_view text) {
  w.Header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set(boost::beast::http::field::cache_control, "no-store");
  w.Write(text);
  w.Write("\n");
}

}  // namespace

void Handler::Healthz(http::ResponseWriter& w, const http::Request&) const { answer(w, "ok"); }

// Runs on the handler workers: it waits for the write connection, as an event's insert would.
void Handler::Readyz(http::ResponseWriter& w, const http::Request&) const {
  w.Header().set(boost::beast::http::field::cache_control, "no-store");
  if (Monitor != nullptr && !Monitor->Listening()) {
    http::Error(w, "not ready: the listener is not accepting connections", 503);
    return;
  }
  const Context ctx =
      Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now() + kReadyWait);
  if (auto writable = Database->CheckWritable(ctx); !writable) {
    http::Error(w, "not ready: " + writable.error().Text(), 503);
    return;
  }
  answer(w, "ready");
}

}  // namespace pelorn::handler
