#include "db/queries/queries.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/mp11/algorithm.hpp>

namespace pelorn::queries {

const Error kNoRows{"sql: no rows in result set"};

namespace {

// Each text starts with its name line; SQLite skips the comment, and the line shows in any
// trace of the statement.
constexpr std::string_view kCreateEvent =
    R"(-- name: CreateEvent :one
INSERT INTO "Events" (
    "CloudId", "Source", "EventTime", "ChainId", "VmId", "VmName", "EventKey", "DatacenterId", "DatacenterName", "ComputeResourceId", "ComputeResourceName", "UserName"
) VALUES (
    ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?
)
RETURNING Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName, ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName, EventType
)";

// CreateEvent unless an event with this CloudEvent source and id is stored already: then it
// stores nothing and returns no row. One statement, so that it costs about what CreateEvent does
// on the write path and two copies queued together, run one after the other on the one write
// connection, store one row. The placeholders are CreateEvent's, in its order (?1 the id, ?2
// the source); the lookup is a seek in "EventsDelivery".
constexpr std::string_view kCreateEventOnce =
    R"(-- name: CreateEventOnce :one
INSERT INTO "Events" (
    "CloudId", "Source", "EventTime", "ChainId", "VmId", "VmName", "EventKey", "DatacenterId", "DatacenterName", "ComputeResourceId", "ComputeResourceName", "UserName"
) SELECT
    ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12
WHERE NOT EXISTS (SELECT 1 FROM "Events" WHERE "Source" = ?2 AND "CloudId" = ?1)
RETURNING Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName, ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName, EventType
)";

// The first row stored with this CloudEvent source and id; a seek in "EventsDelivery", whose
// entries end with "Eid".
constexpr std::string_view kGetEventByDelivery =
    R"(-- name: GetEventByDelivery :one
SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName, ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName, EventType FROM "Events"
WHERE "Source" = ?1 AND "CloudId" = ?2
ORDER BY "Eid" ASC LIMIT 1
)";

constexpr std::string_view kCreateInventory =
    R"(-- name: CreateInventory :one
INSERT INTO "Inventory" (
    "Name", "Vcenter", "VmId", "EventKey", "CloudId", "CreationTime", "ResourcePool", "VmType", "IsTemplate", "Datacenter", "Cluster", "Folder", "ProvisionedDisk", "InitialVcpus", "InitialRam", "SrmPlaceholder", "PowerState"
) VALUES (
    ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?
)
RETURNING Iid, Name, Vcenter, VmId, EventKey, CloudId, CreationTime, DeletionTime, ResourcePool, VmType, Datacenter, Cluster, Folder, ProvisionedDisk, InitialVcpus, InitialRam, SrmPlaceholder, IsTemplate, PowerState
)";

constexpr std::string_view kCreateUpdate =
    R"(-- name: CreateUpdate :one
INSERT INTO "Updates" (
    "InventoryId", "EventKey", "EventId", "UpdateTime", "UpdateType", "NewVcpus", "NewRam", "NewResourcePool", "NewProvisionedDisk"
) VALUES (
    ?, ?, ?, ?, ?, ?, ?, ?, ?
)
RETURNING Uid, InventoryId, UpdateTime, UpdateType, NewVcpus, NewRam, NewResourcePool, EventKey, EventId, NewProvisionedDisk
)";

constexpr std::string_view kGetInventoryVmId =
    R"(-- name: GetInventoryVmId :one
SELECT Iid, Name, Vcenter, VmId, EventKey, CloudId, CreationTime, DeletionTime, ResourcePool, VmType, Datacenter, Cluster, Folder, ProvisionedDisk, InitialVcpus, InitialRam, SrmPlaceholder, IsTemplate, PowerState FROM "Inventory"
WHERE "VmId" = ?1 AND "Datacenter" = ?2
)";

constexpr std::string_view kInventoryMarkDeleted =
    R"(-- name: InventoryMarkDeleted :exec
UPDATE "Inventory"
SET "DeletionTime" = ?1
WHERE "VmId" = ?2 AND "Datacenter" = ?3
)";

// InventoryMarkDeleted's statement, with the rows it stamped; both are a seek in "InventoryVm".
constexpr std::string_view kInventoryMarkDeletedIids =
    R"(-- name: InventoryMarkDeletedIids :many
UPDATE "Inventory"
SET "DeletionTime" = ?1
WHERE "VmId" = ?2 AND "Datacenter" = ?3
RETURNING Iid
)";

constexpr std::string_view kListUnprocessedEvents =
    R"(-- name: ListUnprocessedEvents :many
SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName, ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName, EventType FROM "Events"
WHERE "Processed" = 0 AND "EventTime" > ?1
ORDER BY "EventTime" ASC
)";

// Served by the partial index "EventsPending" of the service's own migration set: each branch is
// a seek and at most `Limit` index entries, however long the backlog. The page's start is split
// in two because SQLite seeks a row value ("EventTime", "Eid") > (?, ?) on "EventTime" alone,
// which would scan a long run of equal times from its beginning on every page.
constexpr std::string_view kListUnprocessedEventsPage =
    R"(-- name: ListUnprocessedEventsPage :many
SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName, ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName, EventType FROM (
    SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName, ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName, EventType FROM "Events"
    WHERE "Processed" = 0 AND "EventTime" = ?1 AND "Eid" > ?2 AND "Eid" <= ?3
    ORDER BY "Eid" ASC LIMIT ?4)
UNION ALL
SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName, ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName, EventType FROM (
    SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName, ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName, EventType FROM "Events"
    WHERE "Processed" = 0 AND "EventTime" > ?1 AND "Eid" <= ?3
    ORDER BY "EventTime" ASC, "Eid" ASC LIMIT ?4)
ORDER BY "EventTime" ASC, "Eid" ASC
LIMIT ?4
)";

constexpr std::string_view kLastEventId =
    R"(-- name: LastEventId :one
SELECT COALESCE(MAX("Eid"), 0) FROM "Events"
)";

constexpr std::string_view kUpdateEventsProcessed =
    R"(-- name: UpdateEventsProcessed :exec
UPDATE "Events"
SET "Processed" = 1
WHERE "Eid" = ?1
)";

// Served by the partial index "InventoryLive" of the service's own migration set.
constexpr std::string_view kGetLiveInventory =
    R"(-- name: GetLiveInventory :one
SELECT Iid, Name, Vcenter, VmId, EventKey, CloudId, CreationTime, DeletionTime, ResourcePool, VmType, Datacenter, Cluster, Folder, ProvisionedDisk, InitialVcpus, InitialRam, SrmPlaceholder, IsTemplate, PowerState FROM "Inventory"
WHERE "Vcenter" = ?1 AND "VmId" = ?2 AND "DeletionTime" IS NULL
ORDER BY "Iid" ASC
LIMIT 1
)";

// The page is chosen through the partial index "EventsAgedOut" (a seek to the events not given
// up, then their times up to the cut-off); the stamp takes each one out of that range, so the
// next page starts from the front again and the given-up history is never read.
constexpr std::string_view kMarkEventsAgedOut =
    R"(-- name: MarkEventsAgedOut :many
UPDATE "Events" SET "AgedOutTime" = ?1
WHERE "Eid" IN (
    SELECT "Eid" FROM "Events"
    WHERE "Processed" = 0 AND "AgedOutTime" IS NULL AND "EventTime" <= ?2
    ORDER BY "EventTime" ASC, "Eid" ASC LIMIT ?3)
RETURNING Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName, ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName, EventType
)";

// Counted in the given-up part of "EventsAgedOut" alone.
constexpr std::string_view kCountAgedOutEvents =
    R"(-- name: CountAgedOutEvents :one
SELECT COUNT(*) FROM "Events"
WHERE "Processed" = 0 AND "AgedOutTime" IS NOT NULL
)";

// Read from the part of "EventsAgedOut" not given up, its entries alone: a seek, then the pending
// events however long the processed history (the plan's deferred table seek is never taken).
constexpr std::string_view kCountPendingEvents =
    R"(-- name: CountPendingEvents :one
SELECT COUNT(*), MIN("EventTime") FROM "Events"
WHERE "Processed" = 0 AND "AgedOutTime" IS NULL
)";

// The pending part of "EventsAgedOut" first, as CountPendingEvents reads it; only those rows
// are looked at for the VM.
constexpr std::string_view kCountPendingEventsOfVm =
    R"(-- name: CountPendingEventsOfVm :one
SELECT COUNT(*) FROM "Events" INDEXED BY "EventsAgedOut"
WHERE "Processed" = 0 AND "AgedOutTime" IS NULL AND "Source" = ?1 AND "VmId" = ?2
)";

// Served by the index of the table's unique key.
constexpr std::string_view kGetDelivery =
    R"(-- name: GetDelivery :one
SELECT Did, Route, Source, CloudId, Status, Body, AcceptedTime FROM "Deliveries"
WHERE "Route" = ?1 AND "Source" = ?2 AND "CloudId" = ?3
)";

constexpr std::string_view kCreateDelivery =
    R"(-- name: CreateDelivery :exec
INSERT INTO "Deliveries" (
    "Route", "Source", "CloudId", "Status", "Body", "AcceptedTime"
) VALUES (
    ?, ?, ?, ?, ?, ?
)
)";

constexpr std::string_view kCreateLedgerEntry =
    R"(-- name: CreateLedgerEntry :one
INSERT INTO "Ledger" (
    "RecordedTime", "Kind", "EventTime", "CloudId", "Source", "EventKey", "ChainId", "VmId", "UserName", "EventId", "InventoryId", "UpdateId", "Origin"
) VALUES (
    ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?
)
RETURNING Lid, RecordedTime, Kind, EventTime, CloudId, Source, EventKey, ChainId, VmId, UserName, EventId, InventoryId, UpdateId, Origin
)";

// A seek by the rowid; a row stamped since it was read is left as it is.
constexpr std::string_view kInventoryMarkDeletedIid =
    R"(-- name: InventoryMarkDeletedIid :one
UPDATE "Inventory"
SET "DeletionTime" = ?1
WHERE "Iid" = ?2 AND "DeletionTime" IS NULL
RETURNING Iid, Name, Vcenter, VmId, EventKey, CloudId, CreationTime, DeletionTime, ResourcePool, VmType, Datacenter, Cluster, Folder, ProvisionedDisk, InitialVcpus, InitialRam, SrmPlaceholder, IsTemplate, PowerState
)";

// The distinct texts of the live rows, read from the "InventoryLive" index alone.
constexpr std::string_view kListLiveVcenters =
    R"(-- name: ListLiveVcenters :many
SELECT DISTINCT "Vcenter" FROM "Inventory" WHERE "DeletionTime" IS NULL
)";

// The placeholders are CreateChangeParams' members in order, then the row's value as ?11.
constexpr std::string_view kCreateChangeUnlessSame =
    R"(-- name: CreateChangeUnlessSame :one
INSERT INTO "Changes" (
    "InventoryId", "Field", "ChangeTime", "OldValue", "NewValue", "EventType", "UserName", "CloudId", "Source", "RecordedTime", "Origin"
) SELECT ?1, ?2, ?3, "Old", ?5, ?6, ?7, ?8, ?9, ?10, ?11 FROM (
    SELECT COALESCE(?4, (
        SELECT "NewValue" FROM "Changes"
        WHERE "InventoryId" = ?1 AND "Field" = ?2 AND "ChangeTime" <= ?3
        ORDER BY "ChangeTime" DESC, "Cid" DESC
        LIMIT 1), ?12) AS "Old")
WHERE "Old" IS NULL OR "Old" <> ?5
RETURNING OldValue
)";

constexpr std::string_view kGetDeliveredChange =
    R"(-- name: GetDeliveredChange :one
SELECT OldValue, NewValue FROM "Changes"
WHERE "InventoryId" = ?1 AND "Field" = ?2 AND "ChangeTime" = ?3 AND "Source" = ?4 AND "CloudId" = ?5
ORDER BY "Cid" ASC
LIMIT 1
)";

// Whether the names between `open` and the next `close` after it in `sql`, each bare or in double
// quotes and apart by commas and blanks, are R's members in order. Binding and reading follow the
// member order, so a statement whose column list drifts from its record fails the build.
template <log::Described R>
constexpr bool columnsAre(std::string_view sql, std::string_view open, std::string_view close) {
  const auto isSeparator = [](char c) { return c == ',' || c == ' ' || c == '\n' || c == '"'; };
  const std::size_t from = sql.find(open);
  if (from == std::string_view::npos) return false;
  sql.remove_prefix(from + open.size());
  sql = sql.substr(0, sql.find(close));
  bool same = true;
  boost::mp11::mp_for_each<log::Members<R>>([&](auto d) {
    while (!sql.empty() && isSeparator(sql.front())) sql.remove_prefix(1);
    const std::string_view name = decltype(d)::name;
    same = same && sql.starts_with(name) &&
           (sql.size() == name.size() || isSeparator(sql[name.size()]));
    if (same) sql.remove_prefix(name.size());
  });
  for (char c : sql) same = same && isSeparator(c);
  return same;
}

static_assert(columnsAre<CreateEventParams>(kCreateEvent, "INSERT INTO \"Events\" (", ")"));
static_assert(columnsAre<Events>(kCreateEvent, "RETURNING ", "\n"));
static_assert(columnsAre<CreateEventParams>(kCreateEventOnce, "INSERT INTO \"Events\" (", ")"));
static_assert(columnsAre<Events>(kCreateEventOnce, "RETURNING ", "\n"));
static_assert(columnsAre<Events>(kGetEventByDelivery, "SELECT ", " FROM"));
static_assert(columnsAre<CreateInventoryParams>(kCreateInventory, "INSERT INTO \"Inventory\" (",
                                                ")"));
static_assert(columnsAre<Inventory>(kCreateInventory, "RETURNING ", "\n"));
static_assert(columnsAre<CreateUpdateParams>(kCreateUpdate, "INSERT INTO \"Updates\" (", ")"));
static_assert(columnsAre<Updates>(kCreateUpdate, "RETURNING ", "\n"));
static_assert(columnsAre<Inventory>(kGetInventoryVmId, "SELECT ", " FROM"));
static_assert(columnsAre<Events>(kListUnprocessedEvents, "SELECT ", " FROM"));
static_assert(columnsAre<Events>(kListUnprocessedEventsPage, "SELECT ", " FROM"));
static_assert(columnsAre<Inventory>(kGetLiveInventory, "SELECT ", " FROM"));
static_assert(columnsAre<Events>(kMarkEventsAgedOut, "RETURNING ", "\n"));
static_assert(columnsAre<Deliveries>(kGetDelivery, "SELECT ", " FROM"));
static_assert(columnsAre<CreateDeliveryParams>(kCreateDelivery, "INSERT INTO \"Deliveries\" (",
                                               ")"));
static_assert(columnsAre<CreateLedgerEntryParams>(kCreateLedgerEntry, "INSERT INTO \"Ledger\" (",
                                                  ")"));
static_assert(columnsAre<Ledger>(kCreateLedgerEntry, "RETURNING ", "\n"));
static_assert(columnsAre<Inventory>(kInventoryMarkDeletedIid, "RETURNING ", "\n"));
static_assert(columnsAre<CreateChangeParams>(kCreateChangeUnlessSame, "INSERT INTO \"Changes\" (",
                                             ")"));
static_assert(columnsAre<DeliveredChange>(kGetDeliveredChange, "SELECT ", " FROM"));

Arg bind(int64_t v) { return v; }
Arg bind(const std::string& v) { return std::string_view(v); }
Arg bind(const NullableString& v) {
  return v.Valid ? Arg(std::string_view(v.String)) : Arg(nullptr);
}
Arg bind(const NullableInt64& v) { return v.Valid ? Arg(v.Int64) : Arg(nullptr); }
Arg bind(const NullableFloat64& v) { return v.Valid ? Arg(v.Float64) : Arg(nullptr); }

// A parameter record's members are its statement's placeholders, in order.
template <log::Described P>
std::array<Arg, log::kMemberCount<P>> bindAll(const P& params) {
  std::array<Arg, log::kMemberCount<P>> args;
  std::size_t i = 0;
  log::ForEachField(params, [&](std::string_view, std::string_view, const auto& member) {
    args[i++] = bind(member);
  });
  return args;
}

// A row record's members are the statement's result columns, in order.
template <log::Described Row>
void scan(RowReader& r, Row& row) {
  log::ForEachField(row, [&](std::string_view, std::string_view, auto& member) { r.Read(member); });
}

// One-row statements hand back a record only when the whole row was read.
template <class Row>
Result<Row> queryOne(DBTX* db, const Context& ctx, std::string_view sql,
                     std::span<const Arg> args) {
  Row row;
  auto st = db->QueryRowContext(ctx, sql, args, [&](RowReader& r) { scan(r, row); });
  if (!st) return st.error();
  return row;
}

}  // namespace

Result<Events> Queries::CreateEvent(const Context& ctx, const CreateEventParams& arg) const {
  return queryOne<Events>(db_, ctx, kCreateEvent, bindAll(arg));
}

Result<Events> Queries::CreateEventOnce(const Context& ctx, const CreateEventParams& arg) const {
  return queryOne<Events>(db_, ctx, kCreateEventOnce, bindAll(arg));
}

Result<Events> Queries::GetEventByDelivery(const Context& ctx,
                                           const GetEventByDeliveryParams& arg) const {
  return queryOne<Events>(db_, ctx, kGetEventByDelivery, bindAll(arg));
}

Result<Inventory> Queries::CreateInventory(const Context& ctx,
                                           const CreateInventoryParams& arg) const {
  return queryOne<Inventory>(db_, ctx, kCreateInventory, bindAll(arg));
}

Result<Updates> Queries::CreateUpdate(const Context& ctx, const CreateUpdateParams& arg) const {
  return queryOne<Updates>(db_, ctx, kCreateUpdate, bindAll(arg));
}

Result<Inventory> Queries::GetInventoryVmId(const Context& ctx,
                                            const GetInventoryVmIdParams& arg) const {
  return queryOne<Inventory>(db_, ctx, kGetInventoryVmId, bindAll(arg));
}

Status Queries::InventoryMarkDeleted(const Context& ctx,
                                     const InventoryMarkDeletedParams& arg) const {
  return db_->ExecContext(ctx, kInventoryMarkDeleted, bindAll(arg));
}

Result<std::vector<int64_t>> Queries::InventoryMarkDeletedIids(
    const Context& ctx, const InventoryMarkDeletedParams& arg) const {
  std::vector<int64_t> iids;
  auto st =
      db_->QueryContext(ctx, kInventoryMarkDeletedIids, bindAll(arg), [&](RowReader& r) -> Status {
        r.Read(iids.emplace_back());
        return Ok();
      });
  if (!st) return st.error();
  // RETURNING gives its rows in no particular order.
  std::sort(iids.begin(), iids.end());
  return iids;
}

Result<std::vector<Events>> Queries::listEvents(const Context& ctx, std::string_view sql,
                                                std::span<const Arg> args) const {
  std::vector<Events> items;
  auto st = db_->QueryContext(ctx, sql, args, [&](RowReader& r) -> Status {
    scan(r, items.emplace_back());
    return Ok();
  });
  if (!st) return st.error();
  return items;
}

Result<std::vector<Events>> Queries::ListUnprocessedEvents(const Context& ctx,
                                                           NullableInt64 eventtime) const {
  const Arg args[] = {bind(eventtime)};
  return listEvents(ctx, kListUnprocessedEvents, args);
}

Result<std::vector<Events>> Queries::ListUnprocessedEventsPage(
    const Context& ctx, const ListUnprocessedEventsPageParams& arg) const {
  return listEvents(ctx, kListUnprocessedEventsPage, bindAll(arg));
}

Result<int64_t> Queries::LastEventId(const Context& ctx) const {
  int64_t eid = 0;
  auto st = db_->QueryRowContext(ctx, kLastEventId, {}, [&](RowReader& r) { r.Read(eid); });
  if (!st) return st.error();
  return eid;
}

Result<Inventory> Queries::GetLiveInventory(const Context& ctx,
                                            const GetLiveInventoryParams& arg) const {
  return queryOne<Inventory>(db_, ctx, kGetLiveInventory, bindAll(arg));
}

Result<std::vector<Events>> Queries::MarkEventsAgedOut(const Context& ctx,
                                                       const MarkEventsAgedOutParams& arg) const {
  auto rows = listEvents(ctx, kMarkEventsAgedOut, bindAll(arg));
  // RETURNING gives its rows in no particular order.
  if (rows) {
    std::sort(rows->begin(), rows->end(), [](const Events& a, const Events& b) {
      return std::pair(a.EventTime.Int64, a.Eid) < std::pair(b.EventTime.Int64, b.Eid);
    });
  }
  return rows;
}

Result<int64_t> Queries::CountAgedOutEvents(const Context& ctx) const {
  int64_t count = 0;
  auto st =
      db_->QueryRowContext(ctx, kCountAgedOutEvents, {}, [&](RowReader& r) { r.Read(count); });
  if (!st) return st.error();
  return count;
}

Result<PendingEvents> Queries::CountPendingEvents(const Context& ctx) const {
  return queryOne<PendingEvents>(db_, ctx, kCountPendingEvents, {});
}

Result<int64_t> Queries::CountPendingEventsOfVm(const Context& ctx,
                                                const GetLiveInventoryParams& arg) const {
  int64_t count = 0;
  auto st = db_->QueryRowContext(ctx, kCountPendingEventsOfVm, bindAll(arg),
                                 [&](RowReader& r) { r.Read(count); });
  if (!st) return st.error();
  return count;
}

Result<Deliveries> Queries::GetDelivery(const Context& ctx, const GetDeliveryParams& arg) const {
  return queryOne<Deliveries>(db_, ctx, kGetDelivery, bindAll(arg));
}

Status Queries::CreateDelivery(const Context& ctx, const CreateDeliveryParams& arg) const {
  return db_->ExecContext(ctx, kCreateDelivery, bindAll(arg));
}

Result<Ledger> Queries::CreateLedgerEntry(const Context& ctx,
                                          const CreateLedgerEntryParams& arg) const {
  return queryOne<Ledger>(db_, ctx, kCreateLedgerEntry, bindAll(arg));
}

Result<NullableString> Queries::CreateChangeUnlessSame(const Context& ctx,
                                                       const CreateChangeParams& arg,
                                                       const NullableString& row_value) const {
  const auto entry = bindAll(arg);
  std::array<Arg, entry.size() + 1> args;
  std::copy(entry.begin(), entry.end(), args.begin());
  args.back() = bind(row_value);
  NullableString old;
  auto st =
      db_->QueryRowContext(ctx, kCreateChangeUnlessSame, args, [&](RowReader& r) { r.Read(old); });
  if (!st) return st.error();
  return old;
}

Result<DeliveredChange> Queries::GetDeliveredChange(const Context& ctx,
                                                   const GetDeliveredChangeParams& arg) const {
  return queryOne<DeliveredChange>(db_, ctx, kGetDeliveredChange, bindAll(arg));
}

Status Queries::UpdateEventsProcessed(const Context& ctx, int64_t eid) const {
  const Arg args[] = {eid};
  return db_->ExecContext(ctx, kUpdateEventsProcessed, args);
}

Result<Inventory> Queries::InventoryMarkDeletedIid(const Context& ctx,
                                                   const InventoryMarkDeletedIidParams& arg) const {
  return queryOne<Inventory>(db_, ctx, kInventoryMarkDeletedIid, bindAll(arg));
}

Result<std::vector<std::string>> Queries::ListLiveVcenters(const Context& ctx) const {
  std::vector<std::string> out;
  auto st = db_->QueryContext(ctx, kListLiveVcenters, {}, [&](RowReader& r) -> Status {
    r.Read(out.emplace_back());
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

}  // namespace pelorn::queries
