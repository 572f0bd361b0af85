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

void AppendAsOfValue(Statement& st, AsOfColumn column, int64_t as_of) {
  struct Names {
    std::string_view updated, initial;
  };
  static constexpr Names kNames[] = {
      {"NewVcpus", "InitialVcpus"},
      {"NewRam", "InitialRam"},
      {"NewProvisionedDisk", "ProvisionedDisk"},
      {"NewResourcePool", "ResourcePool"},
  };
  const Names& n = kNames[static_cast<int>(column)];
  // Ordered like the index, so that SQLite walks it backwards from the moment and stops at the
  // first update that sets the column: "Uid" is the rowid, the index's last key.
  st.Sql("COALESCE((SELECT u.\"").Sql(n.updated);
  st.Sql("\" FROM \"Updates\" AS u WHERE u.\"InventoryId\" = i.\"Iid\" AND u.\"UpdateTime\" <= ");
  st.Bind(as_of).Sql(" AND u.\"").Sql(n.updated);
  st.Sql("\" IS NOT NULL ORDER BY u.\"UpdateTime\" DESC, u.\"Uid\" DESC LIMIT 1), i.\"");
  st.Sql(n.initial).Sql("\")");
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
  auto equal = [&st](std::string_view column, const std::optional<std::string>& v) {
    if (v) st.Sql(" AND i.\"").Sql(column).Sql("\" = ").Bind(*v);
  };
  equal("Vcenter", f.vcenter);
  equal("Datacenter", f.datacenter);
  equal("Cluster", f.cluster);
  if (f.folder) {
    if (f.folder->starts_with('/')) {
      st.Sql(" AND (i.\"Folder\" = ").Bind(*f.folder);
      st.Sql(" OR substr(i.\"Folder\", 1, ").Bind(static_cast<int64_t>(f.folder->size() + 1));
      st.Sql(") = ").Bind(*f.folder + "/").Sql(")");
    } else {
      // Whole segments anywhere: "/a/prod/b/" holds "/prod/", "/a/production/" does not.
      st.Sql(" AND instr(i.\"Folder\" || '/', ").Bind("/" + *f.folder + "/").Sql(") > 0");
    }
  }
  if (f.q) {
    // instr rather than LIKE: "%" and "_" in the text are plain characters without escaping.
    st.Sql(" AND instr(lower(i.\"Name\"), lower(").Bind(*f.q).Sql(")) > 0");
  }
  if (f.powered_on) st.Sql(" AND i.\"PowerState\" = ").Bind(int64_t{*f.powered_on ? 1 : 0});
  if (f.is_template) st.Sql(" AND i.\"IsTemplate\" = ").Bind(int64_t{*f.is_template ? 1 : 0});
  if (f.resource_pool) {
    st.Sql(" AND ");
    AppendAsOfValue(st, AsOfColumn::kResourcePool, as_of);
    st.Sql(" = ").Bind(*f.resource_pool);
  }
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
