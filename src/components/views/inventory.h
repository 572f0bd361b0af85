// The inventory pages' bodies: the VM list as of a moment (filter bar, totals, table, paging,
// downloads) and one VM (placement, size, history, chart). The handler reads the database and
// hands over display texts and finished links; these only lay them out, escaping every text.
// Neither writes the document around it: the page layout does.
#pragma once

#include <string>
#include <vector>

#include "components/component.h"

namespace pelorn::views {

// One drop-down of the filter bar: the values the inventory holds and the one chosen (empty:
// any).
struct FilterChoice {
  std::string selected;
  std::vector<std::string> values;
};

// The filter bar's state as the request gave it, each text as decoded; empty means not set.
struct InventoryFilters {
  FilterChoice vcenter, datacenter, cluster, resource_pool;
  std::string folder, q;
  std::string power;      // "", "on" or "off"
  std::string template_;  // "", "true" or "false"
  std::string as_of;      // the picker's value ("2026-03-01T12:00:00"), empty for now
  std::string state;      // "present", "deleted" or "all"
  std::string sort;       // kept through the form as a hidden field; empty for the default
  std::string limit;      // likewise
};

struct InventoryHeading {
  std::string label;
  std::string href;       // the same query sorted by this column (flipped when it is the sort)
  std::string direction;  // "ascending", "descending" or empty: the aria-sort of the header
  bool numeric = false;
};

struct InventoryRow {
  std::string href;                // the VM's page
  std::vector<std::string> cells;  // in the headings' order; the first is the name
};

struct InventoryListView {
  InventoryFilters filters;
  std::string as_of;  // the moment shown, RFC 3339
  std::string error;  // set instead of the results when the query was refused
  // The totals of the whole filtered set, as display texts; or, when totals_href is set, a link
  // to the page that shows them, which htmx follows at once to put them in place.
  std::string vms, powered_on, vcpus, ram_gib, disk_gib;
  std::string totals_href;
  std::vector<InventoryHeading> headings;
  std::vector<InventoryRow> rows;
  std::string first_href, next_href;  // next_href empty on the last page
  std::string csv_href, xlsx_href;
};

// The results region (id "inventory-results"): totals, downloads, table and paging; what an
// htmx request swaps.
components::Component InventoryResults(InventoryListView view);
// The totals region (id "inventory-totals") alone: what the totals link's htmx request swaps.
components::Component InventoryTotals(InventoryListView view);
// The filter form (a GET form to /inventory that htmx turns into swaps of the results region)
// followed by the results.
components::Component InventoryList(InventoryListView view);

// One labelled value of the VM page's facts.
struct Fact {
  std::string label;
  std::string value;
};

struct TimelineItem {
  std::string time;                  // RFC 3339, or "unknown"
  std::string kind;                  // "created", "updated", "power", "renamed", "moved", "deleted"
  std::vector<std::string> changes;  // "vCPUs 2 → 4"
  std::string user;                  // empty when unknown
  std::string event_type;            // the vCenter event of a lifecycle change; empty otherwise
};

struct RelatedRow {
  std::string href;
  std::string label;
};

struct InventoryItemView {
  std::string name;
  std::vector<Fact> placement;  // vCenter, datacenter, cluster, host, resource pool, folder
  std::vector<Fact> size;       // vCPUs, RAM, disk, power, template, created, deleted
  std::vector<TimelineItem> timeline;
  std::vector<RelatedRow> related;
  // The chart's configuration as JSON (written into the canvas's data-chart, escaped).
  std::string chart_json;
  std::string inventory_href;  // back to the list
};

components::Component InventoryItem(InventoryItemView view);

}  // namespace pelorn::views
