#include "inventory/as_of.h"

namespace pelorn::inventory {

Statement& Statement::Sql(std::string_view text) {
  text_ += text;
  return *this;
}

Statement& Statement::Bind(int64_t v) {
  text_ += '?';
  args_.emplace_back(v);
  return *this;
}

Statement& Statement::Bind(double v) {
  text_ += '?';
  args_.emplace_back(v);
  return *this;
}

Statement& Statement::Bind(std::string v) {
  text_ += '?';
  args_.emplace_back(std::string_view(texts_.emplace_back(std::move(v))));
  return *this;
}

namespace {

// Appends the newest update up to `as_of` that sets `updated`, as a subquery yielding that value
// (no row when none does), or with `with_time` its value, time and a tag 0 (a change's is 1).
void appendUpdated(Statement& st, std::string_view updated, int64_t as_of, bool with_time) {
  // Ordered like the index, so that SQLite walks it backwards from the moment and stops at the
  // first update that sets the column: "Uid" is the rowid, the index's last key.
  st.Sql("SELECT u.\"")
      .Sql(updated)
      .Sql(with_time ? "\" AS v, u.\"UpdateTime\" AS t, 0 AS k" : "\"");
  st.Sql(" FROM \"Updates\" AS u WHERE u.\"InventoryId\" = i.\"Iid\" AND u.\"UpdateTime\" <= ");
  st.Bind(as_of).Sql(" AND u.\"").Sql(updated);
  st.Sql("\" IS NOT NULL ORDER BY u.\"UpdateTime\" DESC, u.\"Uid\" DESC LIMIT 1");
}

// The same for the newest "Changes" entry of `field` up to `as_of` that names a new value.
void appendChanged(Statement& st, std::string_view field, int64_t as_of, bool with_time) {
  st.Sql("SELECT c.\"NewValue\"").Sql(with_time ? " AS v, c.\"ChangeTime\" AS t, 1 AS k" : "");
  st.Sql(" FROM \"Changes\" AS c WHERE c.\"InventoryId\" = i.\"Iid\" AND c.\"Field\" = '");
  st.Sql(field).Sql("' AND c.\"ChangeTime\" <= ").Bind(as_of);
  st.Sql(" AND c.\"NewValue\" IS NOT NULL ORDER BY c.\"ChangeTime\" DESC, c.\"Cid\" DESC LIMIT 1");
}

}  // namespace

void AppendAsOfValue(Statement& st, AsOfColumn column, int64_t as_of) {
  switch (column) {
    case AsOfColumn::kVcpus:
    case AsOfColumn::kRamMiB:
    case AsOfColumn::kDiskGiB: {
      struct Names {
        std::string_view updated, initial;
      };
      static constexpr Names kNames[] = {
          {"NewVcpus", "InitialVcpus"},
          {"NewRam", "InitialRam"},
          {"NewProvisionedDisk", "ProvisionedDisk"},
      };
      const Names& n = kNames[static_cast<int>(column)];
      st.Sql("COALESCE((");
      appendUpdated(st, n.updated, as_of, false);
      st.Sql("), i.\"").Sql(n.initial).Sql("\")");
      return;
    }
    case AsOfColumn::kResourcePool:
      // Each side seeks its own index for one row; the later of the two wins, taken with
      // SQLite's bare column of a max() (the value of the row holding the maximum) rather than
      // an ORDER BY, which would sort the two rows in a temporary b-tree for every VM.
      st.Sql("COALESCE((SELECT v FROM (SELECT v, max(t * 2 + k) FROM (SELECT * FROM (");
      appendUpdated(st, "NewResourcePool", as_of, true);
      st.Sql(") UNION ALL SELECT * FROM (");
      appendChanged(st, ChangeFieldName(column), as_of, true);
      st.Sql(")))), i.\"ResourcePool\")");
      return;
    case AsOfColumn::kPower:
      st.Sql("COALESCE((");
      appendChanged(st, ChangeFieldName(column), as_of, false);
      st.Sql("), CASE i.\"PowerState\" WHEN 1 THEN 'poweredOn' WHEN 0 THEN 'poweredOff' END)");
      return;
    case AsOfColumn::kHost:
      st.Sql("(");
      appendChanged(st, ChangeFieldName(column), as_of, false);
      st.Sql(")");
      return;
    case AsOfColumn::kName:
    case AsOfColumn::kCluster:
    case AsOfColumn::kDatacenter:
    case AsOfColumn::kFolder: {
      const std::string_view stored = column == AsOfColumn::kName         ? "Name"
                                      : column == AsOfColumn::kCluster    ? "Cluster"
                                      : column == AsOfColumn::kDatacenter ? "Datacenter"
                                                                          : "Folder";
      st.Sql("COALESCE((");
      appendChanged(st, ChangeFieldName(column), as_of, false);
      st.Sql("), i.\"").Sql(stored).Sql("\")");
      return;
    }
  }
}

void AppendAsOfFrom(Statement& st, const Filters& f, int64_t as_of) {
  // COALESCE rather than "IS NULL OR": the OR would let SQLite reach for the creation index
  // and look up most rows one by one, where a pass over the table (or the name index of a
  // page) is what serves a filter. The counts that want that index ask for it in AsOfCount.
  st.Sql(" FROM \"Inventory\" AS i WHERE COALESCE(i.\"CreationTime\", -9223372036854775808) <= ");
  st.Bind(as_of);
  switch (f.state) {
    case State::kPresent:
      st.Sql(" AND (i.\"DeletionTime\" IS NULL OR i.\"DeletionTime\" > ").Bind(as_of).Sql(")");
      break;
    case State::kDeleted:
      st.Sql(" AND i.\"DeletionTime\" <= ").Bind(as_of);
      break;
    case State::kAll:
      break;
  }
  if (f.vcenter) st.Sql(" AND i.\"Vcenter\" = ").Bind(*f.vcenter);
  auto equal = [&](AsOfColumn column, const std::optional<std::string>& v) {
    if (!v) return;
    st.Sql(" AND ");
    AppendAsOfValue(st, column, as_of);
    st.Sql(" = ").Bind(*v);
  };
  equal(AsOfColumn::kDatacenter, f.datacenter);
  equal(AsOfColumn::kCluster, f.cluster);
  if (f.folder) {
    if (f.folder->starts_with('/')) {
      // The path itself or below it, in one comparison so the as-of path is looked up once:
      // "/a/b" || "/" starts with "/a/b/", and so does "/a/b/c/", but not "/a/bc/".
      st.Sql(" AND substr(");
      AppendAsOfValue(st, AsOfColumn::kFolder, as_of);
      st.Sql(" || '/', 1, ").Bind(static_cast<int64_t>(f.folder->size() + 1));
      st.Sql(") = ").Bind(*f.folder + "/");
    } else {
      // Whole segments anywhere: "/a/prod/b/" holds "/prod/", "/a/production/" does not.
      st.Sql(" AND instr(");
      AppendAsOfValue(st, AsOfColumn::kFolder, as_of);
      st.Sql(" || '/', ").Bind("/" + *f.folder + "/").Sql(") > 0");
    }
  }
  if (f.q) {
    // instr rather than LIKE: "%" and "_" in the text are plain characters without escaping.
    st.Sql(" AND instr(lower(");
    AppendAsOfValue(st, AsOfColumn::kName, as_of);
    st.Sql("), lower(").Bind(*f.q).Sql(")) > 0");
  }
  if (f.powered_on) {
    // Off is every known state but on: a suspended VM runs nothing either.
    st.Sql(" AND ");
    AppendAsOfValue(st, AsOfColumn::kPower, as_of);
    st.Sql(*f.powered_on ? " = 'poweredOn'" : " <> 'poweredOn'");
  }
  if (f.is_template) st.Sql(" AND i.\"IsTemplate\" = ").Bind(int64_t{*f.is_template ? 1 : 0});
  equal(AsOfColumn::kResourcePool, f.resource_pool);
}

Statement AsOfCount(const Filters& f, int64_t as_of) {
  Statement st;
  const bool unfiltered = !f.vcenter && !f.datacenter && !f.cluster && !f.resource_pool &&
                          !f.folder && !f.q && !f.powered_on && !f.is_template;
  if (!unfiltered) {
    st.Sql("SELECT count(*)");
    AppendAsOfFrom(st, f, as_of);
    return st;
  }
  // A row deleted by the moment but created after it is in the second count only.
  auto deletedBy = [&] {
    st.Sql("(SELECT count(*) FROM \"Inventory\" WHERE \"DeletionTime\" <= ").Bind(as_of);
    st.Sql(" AND (\"CreationTime\" IS NULL OR \"CreationTime\" <= ").Bind(as_of).Sql("))");
  };
  if (f.state == State::kDeleted) {
    st.Sql("SELECT ");
    deletedBy();
    return st;
  }
  st.Sql("SELECT (SELECT count(*) FROM \"Inventory\") - (SELECT count(*) FROM \"Inventory\"");
  st.Sql(" WHERE \"CreationTime\" > ").Bind(as_of).Sql(")");
  if (f.state == State::kPresent) {
    st.Sql(" - ");
    deletedBy();
  }
  return st;
}

}  // namespace pelorn::inventory
