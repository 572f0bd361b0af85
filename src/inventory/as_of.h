// The SQL of "the inventory as of a moment", shared by every read route: the rows that exist
// then under the filters, each one's sizes after the updates up to then, and its name, power
// state and placement after the lifecycle changes ("Changes") up to then.
// Values only ever reach SQL as bound arguments; column names only from the fixed lists here.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "db/queries/queries.h"
#include "inventory/params.h"

namespace pelorn::inventory {

// A statement being built: its text and the arguments of its "?" in order. The texts bound
// are kept here, so the arguments stay valid as long as the statement does. Moving is fine;
// a copy would point into the original.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) = default;
  Statement& operator=(Statement&&) = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Appends SQL text, which must not hold a value from the request.
  Statement& Sql(std::string_view text);
  // Appends "?" bound to `v`.
  Statement& Bind(int64_t v);
  Statement& Bind(double v);
  Statement& Bind(std::string v);

  const std::string& Text() const { return text_; }
  const std::vector<queries::Arg>& Args() const { return args_; }

 private:
  std::string text_;
  std::vector<queries::Arg> args_;
  std::deque<std::string> texts_;  // a deque: its elements stay put as it grows
};

// The alias of the "Inventory" row in the SQL below.
inline constexpr std::string_view kRow = "i";

// The as-of columns. A size is the created value replaced by the latest update up to the
// moment that sets it (ties by "Uid"). Name, power, host, cluster, datacenter and folder are
// the row's value replaced by the newest "Changes" entry of that field up to the moment that
// names a new value (ties by "Cid"); the row has no host, so it is null before a change names
// one, and its power is the stored 1/0 as 'poweredOn'/'poweredOff'. The resource pool is the
// later of the two: the newest update setting it or the newest change of it (a change wins a
// tie of times, being the event's own account of the move).
enum class AsOfColumn {
  kVcpus,
  kRamMiB,
  kDiskGiB,
  kResourcePool,
  kName,
  kPower,
  kHost,
  kCluster,
  kDatacenter,
  kFolder,
};

// Appends the value of `column` for row `i` as of `as_of`: a correlated subquery that seeks
// the "UpdatesUsage" index (InventoryId, UpdateTime, Uid, the sizes) backwards from the moment,
// so it costs a few page reads per row it is evaluated for; a change field seeks "ChangesAsOf"
// (InventoryId, Field, ChangeTime) the same way. Use it in the select list of what is returned,
// not for rows that are only counted.
void AppendAsOfValue(Statement& st, AsOfColumn column, int64_t as_of);

// The "Changes"."Field" text of `column` ('power', 'name', 'resource_pool', ...); empty for
// the sizes, which no change sets.
constexpr std::string_view ChangeFieldName(AsOfColumn column) {
  switch (column) {
    case AsOfColumn::kResourcePool:
      return "resource_pool";
    case AsOfColumn::kName:
      return "name";
    case AsOfColumn::kPower:
      return "power";
    case AsOfColumn::kHost:
      return "host";
    case AsOfColumn::kCluster:
      return "cluster";
    case AsOfColumn::kDatacenter:
      return "datacenter";
    case AsOfColumn::kFolder:
      return "folder";
    default:
      return {};
  }
}

// Appends ` FROM "Inventory" AS i WHERE ...`: the rows that exist at `as_of` in `f.state`'s
// sense (a NULL CreationTime counts as created at the beginning of time) and pass the filters,
// which judge datacenter, cluster, resource pool, folder, name (q) and power by their values
// as of the moment; only those filters read "Updates" or "Changes". The caller may go on with
// " AND ...".
void AppendAsOfFrom(Statement& st, const Filters& f, int64_t as_of);

// The whole statement "SELECT count(*) ..." of the rows AppendAsOfFrom selects. Without text,
// power or template filters it reads only the creation and deletion indexes: every row, less
// those created after the moment, less those deleted by it.
Statement AsOfCount(const Filters& f, int64_t as_of);

}  // namespace pelorn::inventory
