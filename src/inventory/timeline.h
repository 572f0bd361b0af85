// One inventory row's history: its creation, each of its update rows with what it changed from
// what to what (replayed from the created sizes), and its deletion, each with the user that the
// ledger recorded for it (null where the ledger has no entry, as for rows from before it).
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
  std::string_view field;  // "Vcpus", "RamMiB", "DiskGiB" or "ResourcePool"
  ColumnType type;
  Cell from;  // empty: not known before
  Cell to;
};

struct TimelineEntry {
  std::optional<int64_t> time;  // Unix seconds; null for a creation or update without one
  std::string_view kind;        // "created", "updated" or "deleted"
  std::vector<TimelineChange> changes;
  std::optional<std::string> user;
};

// The history of row `iid`, oldest first and in this order: "created" (its changes are the created
// sizes that are known, from nothing), one "updated" per update row in ("UpdateTime", "Uid") order
// with the sizes it set that differ from the ones before it, and "deleted" when the row has a
// deletion time. A null time counts as the beginning of time. The creation's user is the
// ledger's create or import entry for the row, an update's the entry of that update, the
// deletion's the delete entry for the row. queries::kNoRows when there is no such row.
Result<std::vector<TimelineEntry>> ReadTimeline(const Context& ctx, queries::DBTX& db, int64_t iid);

// `[{"Time": RFC 3339 or null, "Unix": seconds or null, "Kind": ..., "Changes": [{"Field": ...,
// "From": ..., "To": ...}, ...], "User": text or null}, ...]`.
void AppendTimelineJson(std::string& out, const std::vector<TimelineEntry>& entries);

}  // namespace pelorn::inventory
