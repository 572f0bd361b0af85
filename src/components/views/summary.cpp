/*
 * Turns a set of per-group totals into the body of the summary page, and provides the decimal
 * formatting that the status page uses as well. The form is written first and stays outside the
 * results section, so a change in a field requests the page again and replaces that section alone,
 * leaving the reader's input in place. The section then holds the group count, the downloads, the
 * table and the chart, or a short message in place of the last two when no group matched.
 */
#include "components/views/summary.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "components/core/form.h"
#include "components/core/layout.h"

namespace pelorn::views {

std::string FormatGiB(double gib) {
  char buf[64];
  // Two fixed decimals put a point in the text, so the trimming below stops there: 1.50 becomes
  // 1.5, 4.00 becomes "4." and then 4, and 100.00 keeps its own zeros as 100.
  std::snprintf(buf, sizeof buf, "%.2f", gib);
  std::string text = buf;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  // A tiny negative such as -0.001 is printed as -0.00 and trimmed to -0; the sign is dropped so
  // that it shows as plain 0.
  return text == "-0" ? "0" : text;
}

namespace {

void form(std::string& out, const SummaryForm& f) {
  out +=
      "<form class=\"pl-form\" method=\"get\" action=\"/summary\" hx-get=\"/summary\" "
      "hx-target=\"#pl-results\" hx-select=\"#pl-results\" hx-swap=\"outerHTML\" "
      "hx-push-url=\"true\" hx-trigger=\"change, submit\">";
  core::AppendSelect(out, "group_by", "Group by",
                     {{"vcenter", "vCenter"},
                      {"datacenter", "Datacenter"},
                      {"cluster", "Cluster"},
                      {"resource_pool", "Resource pool"},
                      {"folder", "Folder"},
                      {"power", "Power"}},
                     f.group_by);
  core::AppendInput(out, "datetime-local", "as_of", "As of (UTC)", f.as_of, " step=\"1\"");
  core::AppendInput(out, "text", "vcenter", "vCenter", f.vcenter);
  core::AppendInput(out, "text", "datacenter", "Datacenter", f.datacenter);
  core::AppendInput(out, "text", "cluster", "Cluster", f.cluster);
  core::AppendInput(out, "text", "resource_pool", "Resource pool", f.resource_pool);
  core::AppendInput(out, "text", "folder", "Folder", f.folder);
  core::AppendInput(out, "search", "q", "Name contains", f.q);
  core::AppendSelect(out, "power", "Power", {{"", "Any"}, {"on", "On"}, {"off", "Off"}}, f.power);
  core::AppendSelect(out, "template", "Template", {{"", "Any"}, {"false", "No"}, {"true", "Yes"}},
                     f.template_);
  // The list offers Present under the empty value, so the explicit spelling "present" is mapped to
  // it; otherwise no option would match the form's state.
  core::AppendSelect(out, "state", "VMs", {{"", "Present"}, {"deleted", "Deleted"}, {"all", "All"}},
                     f.state == "present" ? std::string() : f.state);
  out += "<button type=\"submit\">Show</button></form>";
}

}  // namespace

components::Component Summary(SummaryPage page) {
  return components::Component([page = std::move(page)](const Context&,
                                                        std::string& out) -> Status {
    out += "<h1>Summary</h1>";
    form(out, page.form);
    out += "<section id=\"pl-results\" aria-live=\"polite\"><p class=\"pl-lead\">";
    out += std::to_string(page.groups.size());
    out += page.groups.size() == 1 ? " group" : " groups";
    out += " as of ";
    components::EscapeHtml(page.as_of_text, out);
    out += ".</p><div class=\"pl-links\">";
    core::AppendLink(out, page.csv_href, "Download CSV", " download");
    core::AppendLink(out, page.xlsx_href, "Download XLSX", " download");
    out += "</div>";
    // Returns early, so the section opened above is closed along with the message. The downloads
    // are already written by then, and the chart is skipped with the table.
    if (page.groups.empty()) {
      out += "<p>No VM matches.</p></section>";
      return Ok();
    }
    out +=
        "<div class=\"pl-scroll\"><table class=\"pl-table\" id=\"pl-summary\"><thead><tr>"
        "<th scope=\"col\">Group</th><th scope=\"col\" class=\"pl-num\">VMs</th>"
        "<th scope=\"col\" class=\"pl-num\">Powered on</th>"
        "<th scope=\"col\" class=\"pl-num\">vCPUs</th>"
        "<th scope=\"col\" class=\"pl-num\">RAM GiB</th>"
        "<th scope=\"col\" class=\"pl-num\">Disk GiB</th></tr></thead><tbody>";
    for (const SummaryGroup& g : page.groups) {
      out += "<tr><th scope=\"row\">";
      // Without an address the label stands as plain text, which has to be escaped here because it
      // is appended directly.
      if (g.href.empty()) {
        components::EscapeHtml(g.label, out);
      } else {
        core::AppendLink(out, g.href, g.label);
      }
      out += "</th>";
      core::AppendCell(out, std::to_string(g.vms), core::kNumericCell);
      core::AppendCell(out, std::to_string(g.powered_on), core::kNumericCell);
      core::AppendCell(out, std::to_string(g.vcpus), core::kNumericCell);
      core::AppendCell(out, FormatGiB(g.ram_gib), core::kNumericCell);
      core::AppendCell(out, FormatGiB(g.disk_gib), core::kNumericCell);
      out += "</tr>";
    }
    out += "</tbody></table></div><h2>vCPUs per group</h2>";
    core::AppendChart(out, "pl-summary-chart", "Bar chart of the vCPUs per group", page.chart_json);
    out += "</section>";
    return Ok();
  });
}

}  // namespace pelorn::views
