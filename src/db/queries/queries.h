// The typed statements over the three tables and the service's own "Deliveries", "Ledger" and
// "Changes".
// Thread rule: one Queries serves all threads; its DBTX serialises the statements over the single
// connection.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "db/queries/records.h"

namespace pelorn::queries {

// "sql: no rows in result set": a one-row statement found nothing. Test with Is(), not text.
extern const Error kNoRows;

// A value bound to a placeholder: NULL, INTEGER, REAL or TEXT.
using Arg = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

// Reads the columns of the current row, left to right.
class RowReader {
 public:
  virtual void Read(int64_t& v) = 0;
  virtual void Read(std::string& v) = 0;
  virtual void Read(NullableString& v) = 0;
  virtual void Read(NullableInt64& v) = 0;
  virtual void Read(NullableFloat64& v) = 0;

 protected:
  ~RowReader() = default;
};

// The statement runner that the connection pool (and a transaction on it) satisfies. Every
// operation fails without touching the database when `ctx` is already done.
class DBTX {
 public:
  virtual ~DBTX() = default;
  virtual Status ExecContext(const Context& ctx, std::string_view sql,
                             std::span<const Arg> args) = 0;
  // Calls `on_row` for every result row while holding the connection; an error from it stops
  // the iteration and is returned.
  virtual Status QueryContext(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                              const std::function<Status(RowReader&)>& on_row) = 0;
  // Reads the first row with `on_row`; kNoRows when there is none.
  virtual Status QueryRowContext(const Context& ctx, std::string_view sql,
                                 std::span<const Arg> args,
                                 const std::function<void(RowReader&)>& on_row) = 0;
};

class Queries {
 public:
  explicit Queries(DBTX* db) : db_(db) {}

  Result<Events> CreateEvent(const Context& ctx, const CreateEventParams& arg) const;
  // CreateEvent unless a row with the same CloudId and Source is stored: then kNoRows, and
  // nothing is stored.
  Result<Events> CreateEventOnce(const Context& ctx, const CreateEventParams& arg) const;
  // The first row stored with this source and id (the lowest "Eid"); kNoRows when none is.
  Result<Events> GetEventByDelivery(const Context& ctx, const GetEventByDeliveryParams& arg) const;
  Result<Inventory> CreateInventory(const Context& ctx, const CreateInventoryParams& arg) const;
  Result<Updates> CreateUpdate(const Context& ctx, const CreateUpdateParams& arg) const;
  // kNoRows when no row matches (a NULL key matches nothing).
  Result<Inventory> GetInventoryVmId(const Context& ctx, const GetInventoryVmIdParams& arg) const;
  Status InventoryMarkDeleted(const Context& ctx, const InventoryMarkDeletedParams& arg) const;
  // InventoryMarkDeleted, giving the "Iid" of every row it stamped, in ascending order; empty
  // when none matched.
  Result<std::vector<int64_t>> InventoryMarkDeletedIids(
      const Context& ctx, const InventoryMarkDeletedParams& arg) const;
  Result<std::vector<Events>> ListUnprocessedEvents(const Context& ctx,
                                                    NullableInt64 eventtime) const;
  Status UpdateEventsProcessed(const Context& ctx, int64_t eid) const;
  // ListUnprocessedEvents a page at a time: the connection is held for one page only, and a
  // caller that reads the backlog page by page keeps one page in memory (ordered and bounded as
  // its params say; an empty page is the end).
  Result<std::vector<Events>> ListUnprocessedEventsPage(
      const Context& ctx, const ListUnprocessedEventsPageParams& arg) const;
  // The highest "Eid" stored so far, 0 for none: a run reads no event stored after it began.
  Result<int64_t> LastEventId(const Context& ctx) const;
  // The VM's oldest live row; kNoRows when it has none (a NULL VmId matches nothing).
  Result<Inventory> GetLiveInventory(const Context& ctx, const GetLiveInventoryParams& arg) const;
  // Stamps one page of events as given up, in one statement, and gives the rows it stamped in
  // ("EventTime", "Eid") order; a stamped event is never in a later page. An empty result is
  // the end.
  Result<std::vector<Events>> MarkEventsAgedOut(const Context& ctx,
                                                const MarkEventsAgedOutParams& arg) const;
  // How many unprocessed events were given up so far.
  Result<int64_t> CountAgedOutEvents(const Context& ctx) const;
  // The events the job still tries, counted; cheap however many are processed.
  Result<PendingEvents> CountPendingEvents(const Context& ctx) const;
  // How many events of the VM `arg.VmId` from the source `arg.Vcenter` the job still tries: a
  // created VM whose row the job has not written yet has one. Reads the pending events only.
  Result<int64_t> CountPendingEventsOfVm(const Context& ctx,
                                         const GetLiveInventoryParams& arg) const;
  // The answer an event delivery with this key was given; kNoRows when none was accepted yet.
  Result<Deliveries> GetDelivery(const Context& ctx, const GetDeliveryParams& arg) const;
  // Fails, storing nothing, when a delivery with the same key is stored already.
  Status CreateDelivery(const Context& ctx, const CreateDeliveryParams& arg) const;
  // Stamps the row with this "Iid" deleted when it is still live, giving the stamped row; kNoRows
  // when it is gone or was stamped already.
  Result<Inventory> InventoryMarkDeletedIid(const Context& ctx,
                                            const InventoryMarkDeletedIidParams& arg) const;
  // Every "Vcenter" text that live rows (no "DeletionTime") carry, each once.
  Result<std::vector<std::string>> ListLiveVcenters(const Context& ctx) const;
  // The stored entry, its "Lid" the next one.
  Result<Ledger> CreateLedgerEntry(const Context& ctx, const CreateLedgerEntryParams& arg) const;
  // Stores the entry unless its "NewValue" is what the property was: its "OldValue" when given,
  // else the "NewValue" of the row's newest entry for the field at or before "ChangeTime" (the
  // higher "Cid" among equal times), else `row_value`, the row's own column. Gives the
  // "OldValue" stored, that value (NULL when none of the three knows); kNoRows when the entry
  // would change nothing and nothing was stored. One statement: a seek in "ChangesAsOf".
  Result<NullableString> CreateChangeUnlessSame(const Context& ctx, const CreateChangeParams& arg,
                                                const NullableString& row_value) const;
  // The old and new value of the entry that the event delivery `arg.Source`, `arg.CloudId` stored
  // for the field at its time (the first, should there be more); kNoRows when it stored none. A
  // seek in "ChangesAsOf".
  Result<DeliveredChange> GetDeliveredChange(const Context& ctx,
                                             const GetDeliveredChangeParams& arg) const;

 private:
  Result<std::vector<Events>> listEvents(const Context& ctx, std::string_view sql,
                                         std::span<const Arg> args) const;
  DBTX* db_;
};

inline Queries New(DBTX* db) { return Queries(db); }

}  // namespace pelorn::queries
