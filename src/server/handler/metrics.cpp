// Metrics: the Prometheus scrape. Runs on the handler workers: it reads the database.
#include "server/handler/gauges.h"
#include "server/handler/handler.h"
#include "server/handler/request.h"

namespace pelorn::handler {

void Handler::Metrics(http::ResponseWriter& w, const http::Request&) const {
  if (Monitor == nullptr) {
    http::Error(w, "metrics are not kept", 404);
    return;
  }
  const std::string text = Monitor->Scrape(readGauges(*this, databaseContext()));
  w.Header().set(boost::beast::http::field::content_type, monitor::Monitor::kContentType);
  w.Write(text);
}

}  // namespace pelorn::handler
