#include "inventory/timeline.h"

#include <utility>

#include "inventory/answer.h"
#include "inventory/time_text.h"

namespace pelorn::inventory {

namespace {

// The earliest ledger entry names who created or imported the row; a row is stamped deleted
// once, but a repeated delete may leave a second entry, and the first is the one that stamped.
constexpr std::string_view kRowSql =
    "SELECT i.\"CreationTime\", i.\"DeletionTime\", i.\"InitialVcpus\", i.\"InitialRam\", "
    "i.\"ProvisionedDisk\", i.\"ResourcePool\", "
    "(SELECT l.\"UserName\" FROM \"Ledger\" AS l WHERE l.\"InventoryId\" = i.\"Iid\" AND "
    "l.\"Kind\" IN ('create', 'import') ORDER BY l.\"Lid\" LIMIT 1), "
    "(SELECT l.\"UserName\" FROM \"Ledger\" AS l WHERE l.\"InventoryId\" = i.\"Iid\" AND "
    "l.\"Kind\" = 'delete' ORDER BY l.\"Lid\" LIMIT 1) "
    "FROM \"Inventory\" AS i WHERE i.\"Iid\" = ?";

constexpr std::string_view kUpdatesSql =
    "SELECT u.\"UpdateTime\", u.\"NewVcpus\", u.\"NewRam\", u.\"NewProvisionedDisk\", "
    "u.\"NewResourcePool\", (SELECT l.\"UserName\" FROM \"Ledger\" AS l WHERE l.\"UpdateId\" = "
    "u.\"Uid\" ORDER BY l.\"Lid\" LIMIT 1) "
    "FROM \"Updates\" AS u WHERE u.\"InventoryId\" = ? ORDER BY u.\"UpdateTime\", u.\"Uid\"";

std::optional<int64_t> value(const queries::NullableInt64& v) {
  return v.Valid ? std::optional<int64_t>(v.Int64) : std::nullopt;
}
std::optional<std::string> value(queries::NullableString& v) {
  return v.Valid ? std::optional<std::string>(std::move(v.String)) : std::nullopt;
}
Cell cell(const queries::NullableInt64& v) { return v.Valid ? Cell(v.Int64) : Cell(); }
Cell cell(const queries::NullableFloat64& v) { return v.Valid ? Cell(v.Float64) : Cell(); }
Cell cell(queries::NullableString& v) { return v.Valid ? Cell(std::move(v.String)) : Cell(); }

// The replayed sizes, in the order the changes are listed.
struct Field {
  std::string_view name;
  ColumnType type;
};
constexpr Field kFields[] = {{"Vcpus", ColumnType::kInteger},
                             {"RamMiB", ColumnType::kInteger},
                             {"DiskGiB", ColumnType::kReal},
                             {"ResourcePool", ColumnType::kText}};
constexpr std::size_t kFieldCount = std::size(kFields);

// Sets each field of `now` that `set` holds, listing those whose value differs in `entry`.
void apply(Cell (&now)[kFieldCount], Cell (&set)[kFieldCount], TimelineEntry& entry) {
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    if (std::holds_alternative<std::monostate>(set[f]) || set[f] == now[f]) continue;
    entry.changes.push_back({kFields[f].name, kFields[f].type, now[f], set[f]});
    now[f] = std::move(set[f]);
  }
}

void appendTime(std::string& out, const std::optional<int64_t>& t, bool rfc3339) {
  if (!t) {
    out += "null";
  } else if (rfc3339) {
    AppendJsonString(out, FormatRfc3339(*t));
  } else {
    out += std::to_string(*t);
  }
}

}  // namespace

Result<std::vector<TimelineEntry>> ReadTimeline(const Context& ctx, queries::DBTX& db,
                                                int64_t iid) {
  const queries::Arg args[] = {iid};
  queries::NullableInt64 created, deleted, vcpus, ram;
  queries::NullableFloat64 disk;
  queries::NullableString pool, created_by, deleted_by;
  Status row = db.QueryRowContext(ctx, kRowSql, args, [&](queries::RowReader& r) {
    r.Read(created);
    r.Read(deleted);
    r.Read(vcpus);
    r.Read(ram);
    r.Read(disk);
    r.Read(pool);
    r.Read(created_by);
    r.Read(deleted_by);
  });
  if (!row) return row.error();

  std::vector<TimelineEntry> entries;
  Cell now[kFieldCount];
  Cell initial[kFieldCount] = {cell(vcpus), cell(ram), cell(disk), cell(pool)};
  entries.push_back({value(created), "created", {}, value(created_by)});
  apply(now, initial, entries.back());

  Status updates = db.QueryContext(ctx, kUpdatesSql, args, [&](queries::RowReader& r) {
    queries::NullableInt64 time, new_vcpus, new_ram;
    queries::NullableFloat64 new_disk;
    queries::NullableString new_pool, user;
    r.Read(time);
    r.Read(new_vcpus);
    r.Read(new_ram);
    r.Read(new_disk);
    r.Read(new_pool);
    r.Read(user);
    Cell set[kFieldCount] = {cell(new_vcpus), cell(new_ram), cell(new_disk), cell(new_pool)};
    entries.push_back({value(time), "updated", {}, value(user)});
    apply(now, set, entries.back());
    return Ok();
  });
  if (!updates) return updates.error();

  if (deleted.Valid) entries.push_back({value(deleted), "deleted", {}, value(deleted_by)});
  return entries;
}

void AppendTimelineJson(std::string& out, const std::vector<TimelineEntry>& entries) {
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TimelineEntry& e = entries[i];
    if (i > 0) out += ',';
    out += "{\"Time\":";
    appendTime(out, e.time, true);
    out += ",\"Unix\":";
    appendTime(out, e.time, false);
    out += ",\"Kind\":";
    AppendJsonString(out, e.kind);
    out += ",\"Changes\":[";
    for (std::size_t c = 0; c < e.changes.size(); ++c) {
      const TimelineChange& ch = e.changes[c];
      if (c > 0) out += ',';
      out += "{\"Field\":";
      AppendJsonString(out, ch.field);
      out += ",\"From\":";
      AppendJsonCell(out, ch.type, ch.from);
      out += ",\"To\":";
      AppendJsonCell(out, ch.type, ch.to);
      out += '}';
    }
    out += "],\"User\":";
    if (e.user) {
      AppendJsonString(out, *e.user);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
}

}  // namespace pelorn::inventory
