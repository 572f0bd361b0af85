// The body of the /summary page: the form (grouping, moment, the list's filters), the totals
// per group with each group linking to the inventory it sums, a bar chart of the vCPUs per
// group, and the exports of the same query.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "components/component.h"

namespace pelorn::views {

// The form's fields as the request gave them ("" for absent), shown back so that the page
// keeps its state.
struct SummaryForm {
  std::string group_by;  // one of the grouping names
  std::string as_of;     // the picker's value, "2026-03-01T12:00:05"
  std::string vcenter, datacenter, cluster, resource_pool, folder, q;
  std::string power;      // "", "on", "off"
  std::string template_;  // "", "true", "false"
  std::string state;      // "", "present", "deleted", "all"
};

struct SummaryGroup {
  std::string label;  // the group value, or "(none)"
  std::string href;   // the inventory of the group; empty when it cannot be filtered on
  int64_t vms = 0;
  int64_t powered_on = 0;
  int64_t vcpus = 0;
  double ram_gib = 0;
  double disk_gib = 0;
};

struct SummaryPage {
  SummaryForm form;
  std::string as_of_text;  // RFC 3339, for the caption
  std::vector<SummaryGroup> groups;
  std::string chart_json;  // core::AppendChart's data
  std::string csv_href, xlsx_href;
};

// "4", "1.5", "0.33": two decimals at most, trailing zeros dropped.
std::string FormatGiB(double gib);

// Every value escaped.
components::Component Summary(SummaryPage page);

}  // namespace pelorn::views
