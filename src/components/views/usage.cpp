/*
 * Writes the body of the usage page: the period and filters, a chart of vCPU-hours per day and a
 * table of hours per group. Usage takes ownership of the page data and appends the markup in that
 * order when rendered, with the chart element written even if the table turns out empty. Numbers
 * leave by two routes: table cells get rounded text with thousands separators, while the chart
 * gets plain JSON numbers that a script can parse. The body sits in one hx-boost wrapper, which
 * both ways out of the render have to close.
 */
#include "components/views/usage.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>
#include <string_view>

#include "base/json_text.h"
#include "components/core/form.h"

namespace pelorn::views {

std::string FormatHours(double hours) {
  char buf[64];
  // The sign is set aside and rounding comes first, so the grouping below counts the digits that
  // are really shown.
  std::snprintf(buf, sizeof buf, "%.1f", std::fabs(hours));
  std::string digits(buf);
  const auto dot = digits.find('.');
  // The sign is decided after rounding: -0.04 gives the digits 0.0 and prints as 0.0, while -0.06
  // prints as -0.1.
  std::string out = hours < 0 && digits != "0.0" ? "-" : "";
  for (std::size_t i = 0; i < dot; ++i) {
    // dot - i is the number of whole digits still to write: for 1234567.8 the point is at 7, so
    // commas go in at i = 1 and i = 4, giving 1,234,567.8. The test on i keeps 123.0 from starting
    // with a comma.
    if (i > 0 && (dot - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  out += digits.substr(dot);
  return out;
}

namespace {

constexpr std::array<core::Choice, 6> kGroupings = {{
    {"vm", "VM"},
    {"folder", "Folder"},
    {"resource_pool", "Resource pool"},
    {"cluster", "Cluster"},
    {"datacenter", "Datacenter"},
    {"vcenter", "vCenter"},
}};
constexpr std::array<core::Choice, 4> kPeriods = {{
    {"this_month", "This month"},
    {"last_month", "Last month"},
    {"this_quarter", "This quarter"},
    {"custom", "Custom"},
}};

void escaped(std::string& out, std::string_view text) { components::EscapeHtml(text, out); }

void number(std::string& out, double v) {
  core::AppendCell(out, FormatHours(v), core::kNumericCell);
}

void appendNumber(std::string& out, double v) {
  char buf[32];
  // JSON has no spelling for NaN or infinity, so those become 0. to_chars ignores the locale,
  // which keeps the decimal separator a point, and its shortest form of a double fits in 32
  // characters.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::isfinite(v) ? v : 0.0);
  out.append(buf, ec == std::errc() ? end : buf);
}

// The chart as pages.js reads it: a bar per day.
std::string chartJson(const UsagePage& page) {
  // Labels and values are two arrays matched by position, so both loops walk page.days in the same
  // order: days (D1, 2.5) and (D2, 4) give the labels D1, D2 and the data 2.5, 4.
  std::string json = R"({"type":"bar","labels":[)";
  for (std::size_t i = 0; i < page.days.size(); ++i) {
    if (i > 0) json += ',';
    json += '"' + page.days[i].first + '"';
  }
  json += R"(],"datasets":[{"label":"vCPU-hours per day","data":[)";
  for (std::size_t i = 0; i < page.days.size(); ++i) {
    if (i > 0) json += ',';
    appendNumber(json, page.days[i].second);
  }
  json += "]}]}";
  std::string compact;
  // If the assembled text can't be compacted, an empty object is returned instead, so a partial
  // result doesn't reach the attribute.
  if (!json::AppendCompact(compact, json, true)) return "{}";
  return compact;
}

}  // namespace

components::Component Usage(UsagePage page) {
  return components::Component(
      [page = std::move(page)](const Context&, std::string& out) -> Status {
        // hx-boost: the form and the links fetch the page and swap it in, the URL kept in step.
        out += "<div hx-boost=\"true\"><h1>Usage</h1><p class=\"pl-lead\">From ";
        escaped(out, page.from);
        out += " to ";
        escaped(out, page.to);
        out += " (UTC, the end excluded), up to now at most.</p>";
        out += "<nav class=\"pl-links\" aria-label=\"Periods\">";
        for (const auto& [label, href] : page.period_links) {
          core::AppendLink(out, href, label);
        }
        out += "</nav><form class=\"pl-form\" method=\"get\" action=\"/usage\">";
        core::AppendSelect(out, "period", "Period", kPeriods, page.period);
        core::AppendInput(out, "date", "from", "From (custom)", page.from_date);
        core::AppendInput(out, "date", "to", "Through (custom)", page.to_date);
        core::AppendSelect(out, "group_by", "Group by", kGroupings, page.group_by);
        // Name, label and value all come from the page data, so whoever fills it decides which
        // text filters the form has.
        for (const UsageField& f : page.filters)
          core::AppendInput(out, "text", f.name, f.label, f.value);
        static constexpr core::Choice kPower[] = {{"", "Any"}, {"on", "On"}, {"off", "Off"}};
        core::AppendSelect(out, "power", "Power", kPower, page.power);
        static constexpr core::Choice kTemplate[] = {
            {"", "Any"}, {"false", "VMs"}, {"true", "Templates"}};
        core::AppendSelect(out, "template", "Template", kTemplate, page.is_template);
        out += "<button type=\"submit\">Show</button></form>";

        out +=
            "<div class=\"pl-chart\"><canvas id=\"usage-chart\" role=\"img\" aria-label=\""
            "vCPU-hours per day\" data-chart=\"";
        // Escaped because the JSON's double quotes would otherwise end the attribute.
        escaped(out, chartJson(page));
        out += "\"></canvas></div>";

        out += "<nav class=\"pl-links\" aria-label=\"Downloads\">";
        // The wrapper boosts the links inside it, which would make htmx fetch the file and try to
        // swap it into the page; with that switched off here, the browser handles the download
        // itself.
        core::AppendLink(out, page.csv_href, "CSV", " hx-boost=\"false\"");
        core::AppendLink(out, page.xlsx_href, "XLSX", " hx-boost=\"false\"");
        out += "</nav>";

        // This exit closes the hx-boost wrapper along with the message, because the closing tags
        // after the table are not reached.
        if (page.rows.empty()) {
          out += "<p>No VM counted in this period.</p></div>";
          return Ok();
        }
        out +=
            "<div class=\"pl-scroll\"><table class=\"pl-table\" id=\"usage-table\"><thead><tr>"
            "<th scope=\"col\">Group</th><th scope=\"col\" class=\"pl-num\">VM-hours</th>"
            "<th scope=\"col\" class=\"pl-num\">vCPU-hours</th>"
            "<th scope=\"col\" class=\"pl-num\">GiB-RAM-hours</th>"
            "<th scope=\"col\" class=\"pl-num\">GiB-disk-hours</th>"
            "<th scope=\"col\" class=\"pl-num\">Powered-on hours</th>"
            "<th scope=\"col\" class=\"pl-num\">Powered-on vCPU-hours</th>"
            "<th scope=\"col\" class=\"pl-num\">Powered-on GiB-RAM-hours</th></tr></thead><tbody>";
        // Cells match the headings above by position alone, so a column added or moved there has
        // to change here too.
        for (const UsageRow& row : page.rows) {
          out += "<tr>";
          core::AppendCell(out, row.group);
          number(out, row.vm_hours);
          number(out, row.vcpu_hours);
          number(out, row.ram_gib_hours);
          number(out, row.disk_gib_hours);
          number(out, row.powered_on_hours);
          number(out, row.on_vcpu_hours);
          number(out, row.on_ram_gib_hours);
          out += "</tr>";
        }
        out += "</tbody></table></div></div>";
        return Ok();
      });
}

}  // namespace pelorn::views
