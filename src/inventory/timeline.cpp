/*
 * Builds the history of one VM and writes it as JSON. ReadTimeline loads the inventory row, its
 * updates and its lifecycle changes, then merges the last two by time while replaying them over
 * running values, so that an entry can show what a field held before. The replay depends on that
 * order: an update lists only what differs from the values reached so far. The created entry comes
 * first and the deleted one, if there is one, last, whatever their times.
 */
#include "inventory/timeline.h"

#include <cstdint>
#include <utility>

#include "inventory/answer.h"
#include "inventory/as_of.h"
#include "inventory/time_text.h"

namespace pelorn::inventory {

namespace {

// The earliest ledger entry names who created or imported the row; a row is stamped deleted
// once, but a repeated delete may leave a second entry, and the first is the one that stamped.
constexpr std::string_view kRowSql =
    "SELECT i.\"CreationTime\", i.\"DeletionTime\", i.\"InitialVcpus\", i.\"InitialRam\", "
    "i.\"ProvisionedDisk\", i.\"ResourcePool\", i.\"Name\", i.\"Cluster\", i.\"Datacenter\", "
    "i.\"Folder\", CASE i.\"PowerState\" WHEN 1 THEN 'poweredOn' WHEN 0 THEN 'poweredOff' END, "
    "(SELECT l.\"UserName\" FROM \"Ledger\" AS l WHERE l.\"InventoryId\" = i.\"Iid\" AND "
    "l.\"Kind\" IN ('create', 'import') ORDER BY l.\"Lid\" LIMIT 1), "
    "(SELECT l.\"UserName\" FROM \"Ledger\" AS l WHERE l.\"InventoryId\" = i.\"Iid\" AND "
    "l.\"Kind\" = 'delete' ORDER BY l.\"Lid\" LIMIT 1) "
    "FROM \"Inventory\" AS i WHERE i.\"Iid\" = ?";

// The merge in ReadTimeline needs this order and takes a null UpdateTime as the earliest, which
// matches SQLite's placing of NULL first. Uid settles updates of the same second.
constexpr std::string_view kUpdatesSql =
    "SELECT u.\"UpdateTime\", u.\"NewVcpus\", u.\"NewRam\", u.\"NewProvisionedDisk\", "
    "u.\"NewResourcePool\", (SELECT l.\"UserName\" FROM \"Ledger\" AS l WHERE l.\"UpdateId\" = "
    "u.\"Uid\" ORDER BY l.\"Lid\" LIMIT 1) "
    "FROM \"Updates\" AS u WHERE u.\"InventoryId\" = ? ORDER BY u.\"UpdateTime\", u.\"Uid\"";

// ReadTimeline joins only neighbouring rows into one entry, so this order also decides which
// changes end up together.
constexpr std::string_view kChangesSql =
    "SELECT c.\"ChangeTime\", c.\"Field\", c.\"OldValue\", c.\"NewValue\", c.\"EventType\", "
    "c.\"UserName\", c.\"CloudId\" FROM \"Changes\" AS c WHERE c.\"InventoryId\" = ? "
    "ORDER BY c.\"ChangeTime\", c.\"Cid\"";

// The lifecycle fields: the "Changes" field, its name in the timeline and the kind of entry.
struct ChangeField {
  std::string_view stored, name, kind;
};
// The position in this table is the field's index in the replay: the initializer of `current` and
// kPoolChange follow it and must change with it. Fields that share the kind "moved" can be joined
// in one entry, so a move to another host and cluster reads as one event.
constexpr ChangeField kChangeFields[] = {
    {ChangeFieldName(AsOfColumn::kPower), "PowerState", "power"},
    {ChangeFieldName(AsOfColumn::kName), "Name", "renamed"},
    {ChangeFieldName(AsOfColumn::kHost), "Host", "moved"},
    {ChangeFieldName(AsOfColumn::kCluster), "Cluster", "moved"},
    {ChangeFieldName(AsOfColumn::kDatacenter), "Datacenter", "moved"},
    {ChangeFieldName(AsOfColumn::kResourcePool), "ResourcePool", "moved"},
    {ChangeFieldName(AsOfColumn::kFolder), "Folder", "moved"},
};
constexpr std::size_t kChangeFieldCount = std::size(kChangeFields);
constexpr std::size_t kPoolChange = 5;

std::optional<int64_t> value(const queries::NullableInt64& v) {
  return v.Valid ? std::optional<int64_t>(v.Int64) : std::nullopt;
}
// Moves the text out, so a column that was read can be handed on only once, here or to cell().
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
// The arrays `now`, `initial` and `set` use this order, and the resource pool is addressed
// elsewhere as now[3].
constexpr Field kFields[] = {{"Vcpus", ColumnType::kInteger},
                             {"RamMiB", ColumnType::kInteger},
                             {"DiskGiB", ColumnType::kReal},
                             {"ResourcePool", ColumnType::kText}};
constexpr std::size_t kFieldCount = std::size(kFields);

// Sets each field of `now` that `set` holds, listing those whose value differs in `entry`.
void apply(Cell (&now)[kFieldCount], Cell (&set)[kFieldCount], TimelineEntry& entry) {
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    // A null in `set` means the field was not touched, so an update cannot clear a value. With 2
    // vCPUs and 4096 MiB so far, an update to 4 and 4096 lists only Vcpus, from 2 to 4.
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

void appendText(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    AppendJsonString(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

Result<std::vector<TimelineEntry>> ReadTimeline(const Context& ctx, queries::DBTX& db,
                                                int64_t iid) {
  const queries::Arg args[] = {iid};
  queries::NullableInt64 created, deleted, vcpus, ram;
  queries::NullableFloat64 disk;
  queries::NullableString pool, name, cluster, datacenter, folder, power, created_by, deleted_by;
  Status row = db.QueryRowContext(ctx, kRowSql, args, [&](queries::RowReader& r) {
    // The reads follow the column order of kRowSql one for one.
    r.Read(created);
    r.Read(deleted);
    r.Read(vcpus);
    r.Read(ram);
    r.Read(disk);
    r.Read(pool);
    r.Read(name);
    r.Read(cluster);
    r.Read(datacenter);
    r.Read(folder);
    r.Read(power);
    r.Read(created_by);
    r.Read(deleted_by);
  });
  if (!row) return row.error();

  std::vector<TimelineEntry> entries;
  // Starts with all values null, so the created entry lists each size the row holds as a change
  // from null.
  Cell now[kFieldCount];
  Cell initial[kFieldCount] = {cell(vcpus), cell(ram), cell(disk), cell(pool)};
  entries.push_back({value(created), "created", {}, value(created_by), std::nullopt});
  apply(now, initial, entries.back());

  // The updates and the change entries, each in time order, are merged below so that the
  // replay sees them in the order they happened.
  struct PendingUpdate {
    // Its list of changes stays empty until the merge, because what counts as changed depends on
    // the values reached by then.
    TimelineEntry entry;
    Cell set[kFieldCount];
  };
  std::vector<PendingUpdate> pending;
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
    pending.push_back({{value(time), "updated", {}, value(user), std::nullopt},
                       {cell(new_vcpus), cell(new_ram), cell(new_disk), cell(new_pool)}});
    return Ok();
  });
  if (!updates) return updates.error();

  struct PendingChange {
    int64_t time = 0;
    std::size_t field = 0;
    Cell from, to;
    std::optional<std::string> event_type, user, cloud_id;
  };
  std::vector<PendingChange> changes;
  Status read_changes = db.QueryContext(ctx, kChangesSql, args, [&](queries::RowReader& r) {
    PendingChange c;
    std::string field;
    queries::NullableString old_value, new_value, event_type, user, cloud_id;
    r.Read(c.time);
    r.Read(field);
    r.Read(old_value);
    r.Read(new_value);
    r.Read(event_type);
    r.Read(user);
    r.Read(cloud_id);
    // One past the table's last index marks a field that was not found.
    c.field = kChangeFieldCount;
    for (std::size_t f = 0; f < kChangeFieldCount; ++f) {
      if (kChangeFields[f].stored == field) c.field = f;
    }
    // A field this build does not know is not shown rather than shown wrongly.
    if (c.field == kChangeFieldCount) return Ok();
    c.from = cell(old_value);
    c.to = cell(new_value);
    c.event_type = value(event_type);
    c.user = value(user);
    c.cloud_id = value(cloud_id);
    changes.push_back(std::move(c));
    return Ok();
  });
  if (!read_changes) return read_changes.error();

  // The lifecycle values as the row holds them; the pool is now[3], shared with the updates.
  Cell current[kChangeFieldCount] = {cell(power),      cell(name), Cell(),      cell(cluster),
                                     cell(datacenter), Cell(),     cell(folder)};
  // Gives a reference, so the loop below both reads the old value and stores the new one through
  // it. If a change moves the VM to pool "B" and a later update also sets "B", that update lists
  // no pool change.
  auto replay = [&](std::size_t f) -> Cell& { return f == kPoolChange ? now[3] : current[f]; };

  std::size_t u = 0;
  // Each pass uses up one update or at least one change, so the loop ends. Updates at 100 and 200
  // with changes at 100 and 150 come out as update 100, change 100, change 150, update 200.
  for (std::size_t c = 0; c < changes.size() || u < pending.size();) {
    // A null update time is the beginning of time; an update goes before a change of its time.
    if (u < pending.size() &&
        (c == changes.size() || pending[u].entry.time.value_or(INT64_MIN) <= changes[c].time)) {
      entries.push_back(std::move(pending[u].entry));
      apply(now, pending[u].set, entries.back());
      ++u;
      continue;
    }
    const PendingChange& first = changes[c];
    TimelineEntry& e = entries.emplace_back();
    e.time = first.time;
    e.kind = kChangeFields[first.field].kind;
    // Copied, not moved: the loop below goes on comparing later rows with `first`.
    e.user = first.user;
    e.event_type = first.event_type;
    for (; c < changes.size(); ++c) {
      PendingChange& ch = changes[c];
      // Rows join the entry while time, event type, user, cloud id and kind all agree. Host,
      // Cluster and Name rows of one event give a "moved" entry with two changes and then a
      // "renamed" one. The first row matches itself, so `c` advances at least once.
      if (ch.time != first.time || ch.event_type != first.event_type || ch.user != first.user ||
          ch.cloud_id != first.cloud_id || kChangeFields[ch.field].kind != e.kind) {
        break;
      }
      Cell& was = replay(ch.field);
      // A change stored without its old value shows the replayed one, which must be copied before
      // the next line overwrites it. A null new value is listed but leaves the running value as it
      // was. Unlike in apply(), a change is listed even when both sides are equal.
      Cell from = std::holds_alternative<std::monostate>(ch.from) ? was : std::move(ch.from);
      if (!std::holds_alternative<std::monostate>(ch.to)) was = ch.to;
      e.changes.push_back(
          {kChangeFields[ch.field].name, ColumnType::kText, std::move(from), std::move(ch.to)});
    }
  }

  // Added after the merge without comparing times, so it closes the list even if an update or a
  // change carries a later time.
  if (deleted.Valid) {
    entries.push_back({value(deleted), "deleted", {}, value(deleted_by), std::nullopt});
  }
  return entries;
}

void AppendTimelineJson(std::string& out, const std::vector<TimelineEntry>& entries) {
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TimelineEntry& e = entries[i];
    if (i > 0) out += ',';
    // The same moment is written twice, as RFC 3339 text and as Unix seconds; both are null when
    // the time is unknown.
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
      // Both sides are rendered by the type kept with the change, since a cell alone does not say
      // which column type it belongs to.
      AppendJsonCell(out, ch.type, ch.from);
      out += ",\"To\":";
      AppendJsonCell(out, ch.type, ch.to);
      out += '}';
    }
    out += "],\"User\":";
    appendText(out, e.user);
    out += ",\"EventType\":";
    appendText(out, e.event_type);
    out += '}';
  }
  out += ']';
}

}  // namespace pelorn::inventory
