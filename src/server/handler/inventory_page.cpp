// InventoryPage and InventoryItemPage: the inventory in the browser. The list takes the query
// of GET /api/inventory (a GET form's encoding: "+" is a space, an empty field is no filter)
// and shows the same rows from the same statements, the filter bar's choices from the values the
// file holds and, in a request of their own unless "totals=show" asks for them in the page, the
// totals of the filtered set from the summary's statement.
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/views/inventory.h"
#include "db/read_pool.h"
#include "inventory/answer.h"
#include "inventory/as_of.h"
#include "inventory/items.h"
#include "inventory/paging.h"
#include "inventory/params.h"
#include "inventory/summary.h"
#include "inventory/time_text.h"
#include "inventory/timeline.h"
#include "server/handler/handler.h"
#include "server/handler/page.h"
#include "server/handler/read_request.h"

namespace pelorn::handler {

namespace {

using inventory::Cell;
using inventory::Statement;

// The form's text filters and choices, in the order the links write them.
constexpr std::string_view kFilterNames[] = {"vcenter",       "datacenter", "cluster",
                                             "resource_pool", "folder",     "q",
                                             "power",         "template",   "state"};

// A query string built from name and decoded value pairs, empty values left out.
class Query {
 public:
  Query& Add(std::string_view name, std::string_view value) {
    if (!value.empty()) inventory::AppendQuery(text_, name, value);
    return *this;
  }
  std::string On(std::string_view path) const {
    return std::string(path) + (text_.empty() ? "" : "?") + text_;
  }

 private:
  std::string text_;
};

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string text(const Cell& c, inventory::ColumnType type) {
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  if (const auto* i = std::get_if<int64_t>(&c)) {
    return type == inventory::ColumnType::kTime ? inventory::FormatRfc3339(*i) : std::to_string(*i);
  }
  if (const auto* d = std::get_if<double>(&c)) return number(*d);
  return {};
}

std::string ramGiB(const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return {};
  return number(inventory::AsNumber(c) / 1024);
}

std::string flag(const Cell& c, std::string_view yes, std::string_view no) {
  const auto* i = std::get_if<int64_t>(&c);
  if (i == nullptr) return "unknown";
  return std::string(*i != 0 ? yes : no);
}

// The list's columns: the item field each shows (and sorts by), its heading; name, placement
// and power as of the moment shown. The name sorts by the stored one, the list's default order,
// which the name index serves in either direction.
struct Shown {
  std::size_t field;
  std::string_view label;
  bool numeric;
  std::size_t sort_field = field;
};
constexpr Shown kShown[] = {
    {inventory::kItemNameAsOf, "Name", false, inventory::kItemName},
    {inventory::kItemVcenter, "vCenter", false},
    {inventory::kItemDatacenterAsOf, "Datacenter", false},
    {inventory::kItemClusterAsOf, "Cluster", false},
    {inventory::kItemResourcePoolAsOf, "Resource pool", false},
    {inventory::kItemFolderAsOf, "Folder", false},
    {inventory::kItemPowerStateAsOf, "Power", false},
    {inventory::kItemIsTemplate, "Template", false},
    {inventory::kItemVcpus, "vCPUs", true},
    {inventory::kItemRamMiB, "RAM GiB", true},
    {inventory::kItemDiskGiB, "Disk GiB", true},
    {inventory::kItemCreated, "Created", false},
    {inventory::kItemDeleted, "Deleted", false},
};

std::string cellText(std::size_t field, const Cell& c) {
  switch (field) {
    case inventory::kItemPowerState:
      return flag(c, "on", "off");
    case inventory::kItemPowerStateAsOf: {
      const auto* state = std::get_if<std::string>(&c);
      if (state == nullptr) return "unknown";
      if (*state == "poweredOn") return "on";
      if (*state == "poweredOff") return "off";
      return *state;
    }
    case inventory::kItemIsTemplate:
      return flag(c, "yes", "no");
    case inventory::kItemRamMiB:
      return ramGiB(c);
    default:
      return text(c, inventory::ItemColumns()[field].type);
  }
}

std::string itemHref(int64_t iid) { return std::string(kInventoryItemPage) + std::to_string(iid); }

bool partial(const http::Request& r) {
  // A history restore after a cache miss wants the whole page back.
  return r.msg.find("HX-Request") != r.msg.end() &&
         r.msg.find("HX-History-Restore-Request") == r.msg.end();
}

constexpr inventory::Column kValueColumn[] = {{"Value", inventory::ColumnType::kText}};

struct indexedColumn {
  std::string_view table, column;
};

// The distinct non-null values of the columns, in byte order: per column a recursive walk whose
// every step is the smallest value above the last, which an index on the column answers with
// one seek (the WHERE also lets a partial index on the non-null values serve).
std::string distinctValues(std::initializer_list<indexedColumn> columns) {
  std::string with = "WITH RECURSIVE ";
  std::string select;
  std::size_t n = 0;
  for (const indexedColumn& c : columns) {
    const std::string name = "v" + std::to_string(n++);
    const std::string min = "SELECT MIN(\"" + std::string(c.column) + "\") FROM \"" +
                            std::string(c.table) + "\" WHERE \"" + std::string(c.column) + "\"";
    if (n > 1) {
      with += ", ";
      select += " UNION ";
    }
    with += name + "(x) AS (" + min + " IS NOT NULL UNION ALL SELECT (" + min + " > x) FROM " +
            name + " WHERE x IS NOT NULL)";
    select += "SELECT x FROM " + name + " WHERE x IS NOT NULL";
  }
  return with + " " + select + " ORDER BY 1";
}

}  // namespace

void Handler::InventoryPage(http::ResponseWriter& w, const http::Request& r) const {
  const PageFrame frame{"Inventory", core::Nav::Inventory};
  if (Reads == nullptr) {
    return answerPageError(w, r, 503, frame, "The service has no read connections configured.");
  }
  views::InventoryListView view;
  views::InventoryFilters& form = view.filters;
  // "totals=show": the totals are read with the rows; an htmx request with it wants only them.
  bool totals_now = false;
  bool totals_only = false;
  auto answer = [&](unsigned status) {
    w.Header().set(boost::beast::http::field::vary, "HX-Request");
    if (partial(r)) {
      std::string out;
      const components::Component part = totals_only && view.error.empty()
                                             ? views::InventoryTotals(std::move(view))
                                             : views::InventoryResults(std::move(view));
      if (!part.Render(r.ctx, out)) {
        return http::Error(w, "Failed to render template", 500);
      }
      w.Header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
      w.WriteHeader(status);
      return w.Write(out);
    }
    answerPage(w, r, status, frame, views::InventoryList(std::move(view)));
  };
  auto refuse = [&](const Error& e) {
    view.error = e.Text();
    answer(400);
  };
  form.state = "present";

  auto params = inventory::Params::ParseForm(r.raw_query);
  if (!params) return refuse(params.error());
  inventory::Params& p = *params;
  // The form shows what was asked even when it is refused, so that it can be corrected.
  auto peek = [&p](std::string_view name) {
    inventory::Params copy = p;
    return copy.Take(name).value_or("");
  };
  form.vcenter.selected = peek("vcenter");
  form.datacenter.selected = peek("datacenter");
  form.cluster.selected = peek("cluster");
  form.resource_pool.selected = peek("resource_pool");
  form.folder = peek("folder");
  form.q = peek("q");
  form.power = peek("power");
  form.template_ = peek("template");
  if (p.Has("state")) form.state = peek("state");
  form.sort = peek("sort");
  form.limit = peek("limit");

  const bool as_of_given = p.Has("as_of");
  if (as_of_given) form.as_of = peek("as_of");
  auto as_of = takePageTime(p, "as_of", unixNow());
  if (!as_of) return refuse(as_of.error());
  auto filters = inventory::TakeFilters(p);
  if (!filters) return refuse(filters.error());
  auto sort = inventory::TakeSort(p, inventory::ItemColumns(), "Name");
  if (!sort) return refuse(sort.error());
  auto limit = inventory::TakeInt(p, "limit", 1, inventory::kMaxLimit, inventory::kDefaultLimit);
  if (!limit) return refuse(limit.error());
  const std::optional<std::string> cursor_text = p.Take("cursor");
  if (const std::optional<std::string> totals = p.Take("totals")) {
    if (*totals != "show") return refuse(inventory::ParamError("totals", "must be show"));
    totals_now = true;
    totals_only = partial(r);
  }
  if (Status st = p.CheckAllTaken(); !st) return refuse(st.error());
  const uint64_t query = listQuery(*filters, *sort);
  auto after = takeCursor(cursor_text, query, as_of_given, *as_of);
  if (!after) return refuse(after.error());

  const int64_t t = *as_of;
  if (as_of_given) form.as_of = pickerTime(t);
  Statement items = inventory::ItemsStatement(*filters, t, *sort, *after);
  // One row beyond the page tells whether another page follows.
  items.Sql(" LIMIT ").Bind(*limit + 1);
  const Statement totals = inventory::SummaryStatement(*filters, t, inventory::GroupBy::kVcenter);
  // The drop-downs offer every value the file holds, whatever the moment and state: a walk from
  // one distinct value to the next along each column's index, a seek per value.
  const std::string choices[4] = {
      distinctValues({{"Inventory", "Vcenter"}}),
      distinctValues({{"Inventory", "Datacenter"}}),
      distinctValues({{"Inventory", "Cluster"}}),
      distinctValues({{"Inventory", "ResourcePool"}, {"Updates", "NewResourcePool"}}),
  };
  views::FilterChoice* lists[] = {&form.vcenter, &form.datacenter, &form.cluster,
                                  &form.resource_pool};

  double sums[5] = {};
  std::optional<inventory::Cursor> next;
  const Context ctx = pageContext(r);
  Status read = Reads->Read(ctx, [&](queries::DBTX& tx) -> Status {
    if (totals_now) {
      Status st = queryRows(tx, ctx, totals, inventory::SummaryColumns(), [&](inventory::Row row) {
        for (std::size_t i = 0; i < 5; ++i) sums[i] += inventory::AsNumber(row[i + 1]);
        return true;
      });
      if (!st || totals_only) return st;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      Statement st_choices;
      st_choices.Sql(choices[i]);
      Status st = queryRows(tx, ctx, st_choices, kValueColumn, [&](inventory::Row row) {
        if (const auto* s = std::get_if<std::string>(&row[0]); s && !s->empty()) {
          lists[i]->values.push_back(*s);
        }
        return true;
      });
      if (!st) return st;
    }
    std::vector<Cell> row;
    inventory::Cursor last;
    int64_t n = 0;
    return tx.QueryContext(ctx, items.Text(), items.Args(), [&](queries::RowReader& rr) {
      inventory::ReadItem(rr, row);
      if (n++ == *limit) {
        next = last;
        return Ok();
      }
      const int64_t iid = std::get<int64_t>(row[inventory::kItemIid]);
      views::InventoryRow& shown = view.rows.emplace_back();
      shown.href = itemHref(iid);
      for (const Shown& s : kShown) shown.cells.push_back(cellText(s.field, row[s.field]));
      last = {t, query, row[sort->field], iid};
      return Ok();
    });
  });
  if (!read) {
    return answerPageReadError(*this, w, r, frame, read.error(), "unable to read the inventory");
  }

  view.as_of = inventory::FormatRfc3339(t);
  view.vms = std::to_string(static_cast<int64_t>(sums[0]));
  view.powered_on = std::to_string(static_cast<int64_t>(sums[1]));
  view.vcpus = std::to_string(static_cast<int64_t>(sums[2]));
  view.ram_gib = number(sums[3]);
  view.disk_gib = number(sums[4]);
  if (totals_only) return answer(200);

  // The links keep the query as asked; the exports pin the moment shown.
  auto filtersQuery = [&](std::string_view sort_text, bool picker) {
    Query q;
    for (std::string_view name : kFilterNames) {
      if (name == "state" && !p.Has("state")) continue;
      q.Add(name, peek(name));
    }
    q.Add("as_of", picker ? form.as_of : inventory::FormatRfc3339(t));
    q.Add("sort", sort_text);
    return q;
  };
  const std::string_view sort_name = inventory::ItemColumns()[sort->field].name;
  for (const Shown& s : kShown) {
    views::InventoryHeading& h = view.headings.emplace_back();
    h.label = s.label;
    h.numeric = s.numeric;
    const std::string_view name = inventory::ItemColumns()[s.sort_field].name;
    std::string flipped(name);
    if (s.sort_field == sort->field) {
      h.direction = sort->descending ? "descending" : "ascending";
      if (!sort->descending) flipped = "-" + flipped;
    }
    h.href = filtersQuery(flipped, true).Add("limit", form.limit).On(kInventoryPage);
  }
  const std::string sort_text =
      form.sort.empty() ? "" : (sort->descending ? "-" : "") + std::string(sort_name);
  view.first_href = filtersQuery(sort_text, true).Add("limit", form.limit).On(kInventoryPage);
  if (next) {
    view.next_href = filtersQuery(sort_text, true)
                         .Add("limit", form.limit)
                         .Add("cursor", inventory::EncodeCursor(*next))
                         .On(kInventoryPage);
  }
  // The totals pass over every VM of the set (0.1 to 0.4 s at 100,000), the page only over its
  // own rows: unless asked, the totals follow the page, of the same moment.
  if (!totals_now) {
    view.totals_href = filtersQuery("", false).Add("totals", "show").On(kInventoryPage);
  }
  view.csv_href = filtersQuery(sort_text, false).Add("format", "csv").On(kInventoryRoute);
  view.xlsx_href = filtersQuery(sort_text, false).Add("format", "xlsx").On(kInventoryRoute);
  answer(200);
}

void Handler::InventoryItemPage(http::ResponseWriter& w, const http::Request& r) const {
  PageFrame frame{"Inventory", core::Nav::Inventory};
  auto params = readPageParams(*this, w, r, frame);
  if (!params) return;
  if (Status st = params->CheckAllTaken(); !st) {
    return answerPageError(w, r, 400, frame, st.error().Text());
  }
  const auto iid = rowId(r.path, kInventoryItemPage);
  if (!iid) {
    return answerPageError(w, r, 400, frame,
                           "Not a row id: the address wants a whole number above 0 after "
                           "/inventory/.");
  }

  const int64_t now = unixNow();
  const Statement item = inventory::ItemStatement(*iid, now);
  const Statement related = inventory::RelatedStatement(*iid, now);
  std::vector<Cell> row;
  std::vector<inventory::TimelineEntry> timeline;
  views::InventoryItemView view;
  bool found = false;
  const Context ctx = pageContext(r);
  Status read = Reads->Read(ctx, [&](queries::DBTX& tx) -> Status {
    Status st = tx.QueryRowContext(ctx, item.Text(), item.Args(),
                                   [&](queries::RowReader& rr) { inventory::ReadItem(rr, row); });
    if (!st) return st.error().Is(queries::kNoRows) ? Ok() : st;
    found = true;
    auto t = inventory::ReadTimeline(ctx, tx, *iid);
    if (!t) return t.error();
    timeline = std::move(*t);
    std::vector<Cell> other;
    return tx.QueryContext(ctx, related.Text(), related.Args(), [&](queries::RowReader& rr) {
      inventory::ReadItem(rr, other);
      const int64_t id = std::get<int64_t>(other[inventory::kItemIid]);
      std::string label = "Row " + std::to_string(id) + ", created " +
                          cellText(inventory::kItemCreated, other[inventory::kItemCreated]);
      if (!std::holds_alternative<std::monostate>(other[inventory::kItemDeleted])) {
        label += ", deleted " + cellText(inventory::kItemDeleted, other[inventory::kItemDeleted]);
      }
      view.related.push_back({itemHref(id), std::move(label)});
      return Ok();
    });
  });
  if (!read) {
    return answerPageReadError(*this, w, r, frame, read.error(),
                               "unable to read the inventory row");
  }
  if (!found) {
    return answerPageError(w, r, 404, frame, "No inventory row " + std::to_string(*iid) + ".");
  }

  auto fact = [&row](std::string_view label, std::size_t field) {
    return views::Fact{std::string(label), cellText(field, row[field])};
  };
  view.name = cellText(inventory::kItemNameAsOf, row[inventory::kItemNameAsOf]);
  view.inventory_href = kInventoryPage;
  view.placement = {fact("vCenter", inventory::kItemVcenter),
                    fact("Datacenter", inventory::kItemDatacenterAsOf),
                    fact("Cluster", inventory::kItemClusterAsOf),
                    fact("Host", inventory::kItemHostAsOf),
                    fact("Resource pool", inventory::kItemResourcePoolAsOf),
                    fact("Folder", inventory::kItemFolderAsOf)};
  view.size = {
      fact("vCPUs", inventory::kItemVcpus),         fact("RAM GiB", inventory::kItemRamMiB),
      fact("Disk GiB", inventory::kItemDiskGiB),    fact("Power", inventory::kItemPowerStateAsOf),
      fact("Template", inventory::kItemIsTemplate), fact("Created", inventory::kItemCreated),
      fact("Deleted", inventory::kItemDeleted)};

  // The chart replays the sizes: one point per entry, each with the sizes after it.
  std::string labels, vcpus, ram, disk;
  Cell now_vcpus, now_ram, now_disk;
  auto point = [](std::string& out, const Cell& c, double scale) {
    if (!out.empty()) out += ',';
    out +=
        std::holds_alternative<std::monostate>(c) ? "null" : number(inventory::AsNumber(c) / scale);
  };
  for (const inventory::TimelineEntry& e : timeline) {
    views::TimelineItem& item_view = view.timeline.emplace_back();
    item_view.time = e.time ? inventory::FormatRfc3339(*e.time) : "unknown";
    item_view.kind = e.kind;
    item_view.user = e.user.value_or("");
    item_view.event_type = e.event_type.value_or("");
    for (const inventory::TimelineChange& c : e.changes) {
      std::string_view label = c.field;
      const bool ram_field = c.field == "RamMiB";
      if (c.field == "Vcpus") label = "vCPUs";
      if (ram_field) label = "RAM GiB";
      if (c.field == "DiskGiB") label = "Disk GiB";
      if (c.field == "ResourcePool") label = "Resource pool";
      if (c.field == "PowerState") label = "Power";
      auto shown = [&](const Cell& v) {
        std::string t = std::holds_alternative<std::monostate>(v) ? std::string()
                        : ram_field                               ? ramGiB(v)
                                                                  : text(v, c.type);
        return t.empty() ? std::string("–") : t;
      };
      const std::string from = shown(c.from);
      const std::string to = shown(c.to);
      // A VM created outside any pool has an empty one: nothing a reader would call a change.
      if (from != to) item_view.changes.push_back(std::string(label) + " " + from + " → " + to);
      if (c.field == "Vcpus") now_vcpus = c.to;
      if (ram_field) now_ram = c.to;
      if (c.field == "DiskGiB") now_disk = c.to;
    }
    if (!labels.empty()) labels += ',';
    inventory::AppendJsonString(labels, item_view.time);
    point(vcpus, now_vcpus, 1);
    point(ram, now_ram, 1024);
    point(disk, now_disk, 1);
  }
  auto dataset = [](std::string_view label, const std::string& data) {
    std::string out = "{\"label\":";
    inventory::AppendJsonString(out, label);
    return out + ",\"stepped\":true,\"data\":[" + data + "]}";
  };
  view.chart_json = "{\"type\":\"line\",\"labels\":[" + labels + "],\"datasets\":[" +
                    dataset("vCPUs", vcpus) + "," + dataset("RAM GiB", ram) + "," +
                    dataset("Disk GiB", disk) + "]}";
  frame.title = view.name;
  answerPage(w, r, 200, frame, views::InventoryItem(std::move(view)));
}

}  // namespace pelorn::handler
