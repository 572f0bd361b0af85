// One inventory row's history: its creation, each of its update rows with what it changed from
// what to what (replayed from the created sizes), each lifecycle change ("Changes": power,
// rename, move) and its deletion, each with the user that the ledger or the event recorded for
// it (null where neither has one, as for rows from before the ledger).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "db/queries/queries.h"
#include "inventory/table.h"

namespace pelorn::inventory {

struct TimelineChange {
  // "Vcpus", "RamMiB", "DiskGiB" or "ResourcePool" for an update; for a lifecycle change
  // "PowerState", "Name", "Host", "Cluster", "Datacenter", "ResourcePool" or "Folder".
  std::string_view field;
  ColumnType type;
  Cell from;  // empty: not known before
  Cell to;
};

struct TimelineEntry {
  std::optional<int64_t> time;  // Unix seconds; null for a creation or update without one
  // "created", "updated", "power", "renamed", "moved" (placement) or "deleted".
  std::string_view kind;
  std::vector<TimelineChange> changes;
  std::optional<std::string> user;
  std::optional<std::string> event_type;  // the event's kind, for a lifecycle change
};

// The history of row `iid`, oldest first and in this order: "created" (its changes are the created
// sizes that are known, from nothing), one "updated" per update row in ("UpdateTime", "Uid") order
// with the sizes it set that differ from the ones before it, and "deleted" when the row has a
// deletion time. Among the updates, in time order (an update before a change at the same time),
// one entry per lifecycle event: the "Changes" entries of one time, event type, user and event
// id, "power" for a power entry, "renamed" for a name, "moved" for the placement fields it
// moved (each a change). A change's From is the entry's old value, or where it names none the
// value before it (the row's, replayed). A null time counts as the beginning of time. The
// creation's user is the ledger's create or import entry for the row, an update's the entry of
// that update, a change's the event's, the deletion's the delete entry for the row.
// queries::kNoRows when there is no such row.
Result<std::vector<TimelineEntry>> ReadTimeline(const Context& ctx, queries::DBTX& db, int64_t iid);

// `[{"Time": RFC 3339 or null, "Unix": seconds or null, "Kind": ..., "Changes": [{"Field": ...,
// "From": ..., "To": ...}, ...], "User": text or null, "EventType": text or null}, ...]`.
void AppendTimelineJson(std::string& out, const std::vector<TimelineEntry>& entries);

}  // namespace pelorn::inventory
