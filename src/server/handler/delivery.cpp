/*
 * Looks up a delivery by route, source and id and, when none is found, stores its rows and its
 * answer in one transaction; the response is touched only after that transaction returns, so a
 * body that runs again cannot answer twice.
 */
#include "server/handler/delivery.h"

#include <cstdint>
#include <utility>

#include "db/database.h"
#include "server/handler/event_time.h"

namespace pelorn::handler {

Result<Delivery> storeOnce(
    const Handler& h, http::ResponseWriter& w, const Context& ctx, std::string_view route,
    const models::CloudEvent& event,
    const std::function<Result<std::string>(const queries::Queries&)>& store) {
  const queries::GetDeliveryParams key{
      .Route = std::string(route), .Source = event.Source, .CloudId = event.ID};
  // Read once, outside the body, so that every run records the same accepted time.
  const int64_t now = unixNow();
  // The body may run more than once: each run starts from nothing.
  std::optional<queries::Deliveries> earlier;
  const Status tx = h.Database->InGroupedTx(ctx, [&](const queries::Queries& q) -> Status {
    earlier.reset();
    auto found = q.GetDelivery(ctx, key);
    if (found) {
      earlier = std::move(*found);
      return Ok();
    }
    // Only a missing row means a first delivery; any other lookup error must end here, or a repeat
    // could be stored again.
    if (!found.error().Is(queries::kNoRows)) return found.error();
    auto body = store(q);
    if (!body) return body.error();
    return q.CreateDelivery(ctx, {.Route = key.Route,
                                  .Source = key.Source,
                                  .CloudId = key.CloudId,
                                  .Status = 200,
                                  .Body = std::move(*body),
                                  .AcceptedTime = now});
  });
  if (!tx) return tx.error();
  // Still empty after success means that the last run stored the rows; `w` is untouched, so the
  // caller must answer.
  if (!earlier) return Delivery::kFirst;
  h.Logger->Info("repeated delivery", "source", event.Source, "id", event.ID, "route", route);
  w.WriteHeader(static_cast<unsigned>(earlier->Status));
  w.Write(earlier->Body);
  return Delivery::kRepeat;
}

}  // namespace pelorn::handler
