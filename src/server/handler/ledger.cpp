/*
 * Fills ledger entries in memory, one sort from a decoded cloud event and the other from an
 * inventory row, both stamped with the time of the call. Nothing is stored here: the caller gets
 * the entry by value and can still set fields on it.
 */
#include "server/handler/ledger.h"

#include <string>

#include "server/handler/event_time.h"

namespace pelorn::handler {

queries::CreateLedgerEntryParams eventLedgerEntry(std::string_view kind,
                                                  const models::CloudEvent& event,
                                                  queries::NullableInt64 event_time) {
  const models::EventData& data = event.Data;
  queries::CreateLedgerEntryParams entry;
  entry.RecordedTime = unixNow();
  entry.Kind = std::string(kind);
  entry.EventTime = event_time;
  entry.CloudId = queries::StringOrNull(event.ID);
  entry.Source = queries::StringOrNull(event.Source);
  // The explicit true marks the text as present, so a key or chain of 0 is kept as "0" and not as
  // null.
  entry.EventKey = {std::to_string(data.Key), true};
  entry.ChainId = {std::to_string(data.ChainID), true};
  entry.VmId = queries::StringOrNull(data.VM.VM.Value);
  entry.UserName = queries::StringOrNull(data.UserName);
  return entry;
}

queries::CreateLedgerEntryParams importLedgerEntry(const queries::Inventory& row) {
  queries::CreateLedgerEntryParams entry;
  entry.RecordedTime = unixNow();
  entry.Kind = "import";
  entry.EventTime = row.CreationTime;
  entry.CloudId = row.CloudId;
  entry.Source = queries::StringOrNull(row.Vcenter);
  entry.EventKey = row.EventKey;
  entry.VmId = row.VmId;
  entry.InventoryId = {row.Iid, true};
  return entry;
}

}  // namespace pelorn::handler
