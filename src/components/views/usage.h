// The body of the /usage page: the period picker, the grouping and the list's filters as one
// GET form (it reads without JavaScript; htmx swaps the page in place where present), the hours
// of each group (also those while powered on) as a table, a bar chart of the vCPU-hours of each day, and the links to the
// same figures from /api/usage as CSV and XLSX.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "components/component.h"

namespace pelorn::views {

struct UsageRow {
  std::string group;  // "(none)" for the VMs without a value in the grouping column
  double vm_hours = 0;
  double vcpu_hours = 0;
  double ram_gib_hours = 0;
  double disk_gib_hours = 0;
  double powered_on_hours = 0;  // the same three while powered on
  double on_vcpu_hours = 0;
  double on_ram_gib_hours = 0;
};

// One field of the form as it was sent (empty: not chosen).
struct UsageField {
  std::string name;
  std::string label;
  std::string value;
};

struct UsagePage {
  std::string period;               // this_month, last_month, this_quarter or custom
  std::string from_date;            // YYYY-MM-DD, the first day counted
  std::string to_date;              // YYYY-MM-DD, the last day counted
  std::string from, to;             // the period as RFC 3339, [from, to)
  std::string group_by;             // one of the /api/usage group_by values
  std::vector<UsageField> filters;  // text filters: vcenter, datacenter, ... q
  std::string power;                // "", "on" or "off"
  std::string is_template;          // "", "true" or "false"
  std::vector<UsageRow> rows;
  std::vector<std::pair<std::string, double>> days;  // YYYY-MM-DD and its vCPU-hours
  // Links with the page's own query: each picker choice; the downloads from /api/usage.
  std::vector<std::pair<std::string, std::string>> period_links;  // label, href
  std::string csv_href;
  std::string xlsx_href;
};

// "12,345.7": one decimal, thousands separated, for reading; the downloads keep every digit.
std::string FormatHours(double hours);

// Every text escaped, hrefs too; the chart's data sits in the canvas's data-chart attribute.
components::Component Usage(UsagePage page);

}  // namespace pelorn::views
