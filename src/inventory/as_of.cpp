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
  st.Sql(" FROM \"Inventory\" AS i WHERE (i.\"CreationTime\" IS NULL OR i.\"CreationTime\" <= ");
  st.Bind(as_of).Sql(")");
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

}  // namespace pelorn::inventory
