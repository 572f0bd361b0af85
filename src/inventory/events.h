// The created-VM events as the job sees them: every "Events" column under its own name with
// its stored value, then
//   Received    null: the service keeps no time of receipt for an event;
//   Time        EventTime as RFC 3339;
//   AgedOut     AgedOutTime (when the job gave the event up) as RFC 3339;
//   AgeSeconds  how long ago the event happened, from `now`.
#pragma once

#include <cstdint>
#include <span>

#include "inventory/as_of.h"
#include "inventory/table.h"

namespace pelorn::inventory {

enum EventField : std::size_t {
  kEventEid,
  kEventSource = 2,
  kEventTimeStored = 3,  // "EventTime"
  kEventUserName = 9,
  kEventVmName = 13,
  kEventType = 14,
  kEventTime = 17,
  kEventAgeSeconds = 19,
  kEventFieldCount = 20,
};

std::span<const Column> EventColumns();

// Appends "SELECT <every field> FROM "Events" AS e WHERE e."Processed" = <processed>".
void AppendEventSelect(Statement& st, int64_t now, bool processed);
// Appends "SELECT count(*) FROM ..." of the same rows.
void AppendEventCount(Statement& st, bool processed);

}  // namespace pelorn::inventory
