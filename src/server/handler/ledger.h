// The "Ledger" entries of the intake routes: who changed what, written by the route in the
// transaction of the rows it wrote or stamped (the job writes the entries of created VMs).
#pragma once

#include <string_view>

#include "db/queries/records.h"
#include "server/models/models.h"

namespace pelorn::handler {

// The entry of `kind` ('modify', 'delete') that `event` leaves on a row carrying `event_time`,
// recorded now: the event's id, source, key, chain, VM and user, the key and chain as decimal
// texts the way the create route stores them, so that entries of every kind compare. The row's
// ids are left for the caller.
queries::CreateLedgerEntryParams eventLedgerEntry(std::string_view kind,
                                                  const models::CloudEvent& event,
                                                  queries::NullableInt64 event_time);

// The 'import' entry of the row an import stored, recorded now: what the row has (its vCenter as
// the source), no event and no user.
queries::CreateLedgerEntryParams importLedgerEntry(const queries::Inventory& row);

}  // namespace pelorn::handler
