// Forwarders deliver at least once. An event delivery whose CloudEvent source and id were
// accepted on the same route before is a repeat: it is answered as the first delivery was and
// stores nothing. The first delivery's answer is remembered in the transaction that stores its
// row, so two concurrent copies store one row between them, and a delivery that stored nothing
// (a failed statement, a 4xx or 5xx answer) leaves nothing behind that would refuse it later.
// Every event that gets here has an id and a source (readAndDecode refuses the others). The
// check sits where the row is stored, so what an operation does before that (the modify
// route's vCenter lookup) still runs for a repeat; a delete that stamped no row is remembered
// like any other, its repeat being the same event. The create route does the same without
// this table (VmCreate): its one statement stores the row unless one with the same source and id
// is there, and that row is the record of the first delivery. So do the power, name and
// placement events of /api/event (lifecycleEvent): the "Changes" entries they store carry the
// source and id, and a repeat finds them; a record per delivery would cost each such event a
// second row and index entry, where it writes one or two.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/source_location.h"
#include "db/queries/queries.h"
#include "log/format.h"
#include "server/handler/handler.h"
#include "server/handler/request.h"
#include "server/http/http.h"
#include "server/models/models.h"

namespace pelorn::handler {

// What storeOnce found the delivery to be.
enum class Delivery {
  kFirst,   // stored; the caller answers it as ever
  kRepeat,  // answered already, with the first delivery's answer
};

// For a first delivery of `event` on `route`, runs `store`, which writes the delivery's rows
// and gives the body of its 200 answer, and remembers that answer in the same transaction. For
// a repeat it runs nothing: it logs "repeated delivery" at INFO and answers with the
// remembered status and body. Fails, having answered nothing and stored nothing, when a
// statement did. `store` is a Database::InGroupedTx body: statements only, its outcome kept in
// what it assigns.
Result<Delivery> storeOnce(
    const Handler& h, http::ResponseWriter& w, const Context& ctx, std::string_view route,
    const models::CloudEvent& event,
    const std::function<Result<std::string>(const queries::Queries&)>& store);

// answerInsert of the row that `insert` stores, for a first delivery; a repeat is answered as
// the first one was, showing the first delivery's row.
template <class Row>
void answerInsertOnce(const Handler& h, http::ResponseWriter& w, const Context& ctx,
                      std::string_view route, const models::CloudEvent& event,
                      const std::function<Result<Row>(const queries::Queries&)>& insert,
                      std::string_view done, SourceLocation loc = SourceLocation::current()) {
  std::optional<Row> stored;
  const auto delivery =
      storeOnce(h, w, ctx, route, event, [&](const queries::Queries& q) -> Result<std::string> {
        auto row = insert(q);
        if (!row) return row.error();
        stored = std::move(*row);
        // What answerInsert writes for this row.
        return std::string(done) + log::GoValue(*stored) + "\n";
      });
  if (delivery && *delivery == Delivery::kRepeat) return;
  answerInsert(h, w, delivery ? Result<Row>(std::move(*stored)) : Result<Row>(delivery.error()),
               done, loc);
}

}  // namespace pelorn::handler
