/*
 * Builds the SELECT and the count over "Events" for one value of "Processed". A single column
 * table supplies both the SQL names and the types of the results, which match it by position, so
 * the select list has to keep the table's order. Both statements end inside their WHERE clause, so
 * a caller can add further conditions on the alias e.
 */
#include "inventory/events.h"

namespace pelorn::inventory {

namespace {

constexpr Column kColumns[] = {
    {"Eid", ColumnType::kInteger},
    {"CloudId", ColumnType::kText},
    {"Source", ColumnType::kText},
    {"EventTime", ColumnType::kInteger},
    {"ChainId", ColumnType::kText},
    {"VmId", ColumnType::kText},
    {"EventKey", ColumnType::kText},
    {"DatacenterName", ColumnType::kText},
    {"ComputeResourceName", ColumnType::kText},
    {"UserName", ColumnType::kText},
    {"Processed", ColumnType::kInteger},
    {"DatacenterId", ColumnType::kText},
    {"ComputeResourceId", ColumnType::kText},
    {"VmName", ColumnType::kText},
    {"EventType", ColumnType::kText},
    {"AgedOutTime", ColumnType::kInteger},
    {"Received", ColumnType::kTime},
    {"Time", ColumnType::kTime},
    {"AgedOut", ColumnType::kTime},
    {"AgeSeconds", ColumnType::kInteger},
};
// EventField's positions are numbered by hand; these checks stop the build when a column is
// inserted and a listed position shifts.
static_assert(std::size(kColumns) == kEventFieldCount);
static_assert(kColumns[kEventTimeStored].name == std::string_view("EventTime"));
static_assert(kColumns[kEventSource].name == std::string_view("Source"));
static_assert(kColumns[kEventUserName].name == std::string_view("UserName"));
static_assert(kColumns[kEventVmName].name == std::string_view("VmName"));
static_assert(kColumns[kEventType].name == std::string_view("EventType"));
static_assert(kColumns[kEventTime].name == std::string_view("Time"));
static_assert(kColumns[kEventAgeSeconds].name == std::string_view("AgeSeconds"));

}  // namespace

std::span<const Column> EventColumns() { return kColumns; }

void AppendEventSelect(Statement& st, int64_t now, bool processed) {
  st.Sql("SELECT ");
  // The first 16 entries are stored columns, selected by name. The last four have no column of
  // their own and are written out below, in the table's order.
  for (std::size_t f = 0; f < kEventFieldCount - 4; ++f) {
    st.Sql(f > 0 ? ", " : "").Sql("e.\"").Sql(kColumns[f].name).Sql("\"");
  }
  // With `now` 1000 and an EventTime of 940 the age is 60; a NULL EventTime gives a NULL age.
  st.Sql(", NULL, e.\"EventTime\", e.\"AgedOutTime\", ").Bind(now).Sql(" - e.\"EventTime\"");
  st.Sql(" FROM \"Events\" AS e WHERE e.\"Processed\" = ").Bind(int64_t{processed ? 1 : 0});
}

void AppendEventCount(Statement& st, bool processed) {
  st.Sql("SELECT count(*) FROM \"Events\" AS e WHERE e.\"Processed\" = ");
  st.Bind(int64_t{processed ? 1 : 0});
}

}  // namespace pelorn::inventory
