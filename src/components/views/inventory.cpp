/*
 * Lays out the VM list and the single-VM page as HTML fragments, from view structs whose texts and
 * links are already finished. Each public function moves its view into a closure that appends to
 * the output string when rendered. The list is nested: the filter form, then the results region,
 * with the totals inside it, and the two regions can also be rendered alone. That works because a
 * region carries the same element id either way, so an htmx request can find its counterpart on
 * the page and replace it without touching the form.
 */
#include "components/views/inventory.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/core/form.h"

namespace pelorn::views {

namespace {

using components::EscapeHtml;

// hx-* attributes that make a link or form swap only the results region and keep the URL (and
// so the back button) in step; without JavaScript the same element loads the whole page.
constexpr std::string_view kSwap =
    " hx-target=\"#inventory-results\" hx-select=\"#inventory-results\" hx-swap=\"outerHTML\""
    " hx-push-url=\"true\"";

// A drop-down of the values the inventory holds, "any" first.
void select(std::string& out, std::string_view name, std::string_view text, const FilterChoice& c) {
  std::vector<core::Choice> list{{"", "any"}};
  // With nothing chosen, the "any" entry already stands for the selection, so no extra entry is
  // needed.
  bool listed = c.selected.empty();
  for (const std::string& v : c.values) {
    list.push_back({v, v});
    listed = listed || v == c.selected;
  }
  // A value given in the URL but not held stays chosen, so the form does not quietly widen
  // the query on its next submission.
  if (!listed) list.push_back({c.selected, c.selected});
  // With values A and B held and C selected, the list is any, A, B, C with C chosen; with B
  // selected it stays any, A, B.
  core::AppendSelect(out, name, text, list, c.selected);
}

// Label and key are written raw and must be literals; the value is escaped. The key gives scripts
// and tests a fixed name for the figure, whatever the label says.
void total(std::string& out, std::string_view label, std::string_view value, std::string_view key) {
  out += "<div><dt>";
  out += label;
  out += "</dt><dd data-total=\"";
  out += key;
  out += "\">";
  EscapeHtml(value, out);
  out += "</dd></div>";
}

void renderTotals(const InventoryListView& v, std::string& out) {
  // Two shapes share one id: a link that loads the figures, or the figures themselves. The link
  // fires on load and is swapped for the element that comes back; without JavaScript it remains an
  // ordinary link. The response to that request has to come from a view with totals_href empty, or
  // it would bring in another self-loading link.
  if (!v.totals_href.empty()) {
    // The address is escaped by hand because it is pasted into a ready-made attribute string.
    const std::string fetch = " hx-get=\"" + EscapeHtml(v.totals_href) +
                              "\" hx-trigger=\"load\" hx-target=\"#inventory-totals\""
                              " hx-swap=\"outerHTML\"";
    out += "<p id=\"inventory-totals\" class=\"pl-lead\">";
    core::AppendLink(out, v.totals_href, "Totals of this set", fetch);
    out += "</p>";
    return;
  }
  out += "<dl id=\"inventory-totals\" class=\"pl-totals\" aria-label=\"Totals\">";
  total(out, "VMs", v.vms, "vms");
  total(out, "Powered on", v.powered_on, "powered_on");
  total(out, "vCPUs", v.vcpus, "vcpus");
  total(out, "RAM GiB", v.ram_gib, "ram_gib");
  total(out, "Disk GiB", v.disk_gib, "disk_gib");
  out += "</dl>";
}

void renderResults(const InventoryListView& v, std::string& out) {
  out += "<section id=\"inventory-results\" aria-live=\"polite\">";
  // Even a refused query yields a complete inventory-results section, so the swap finds its target
  // and the next request can replace the message.
  if (!v.error.empty()) {
    out += "<p role=\"alert\" class=\"pl-error\">";
    EscapeHtml(v.error, out);
    out += "</p></section>";
    return;
  }
  out += "<p class=\"pl-lead\">As of <time>";
  EscapeHtml(v.as_of, out);
  out += "</time> (UTC)</p>";
  renderTotals(v, out);
  out += "<p class=\"pl-links\">";
  core::AppendLink(out, v.csv_href, "Download CSV", " download");
  core::AppendLink(out, v.xlsx_href, "Download XLSX", " download");
  out +=
      "</p><div class=\"pl-scroll\"><table id=\"inventory-table\" class=\"pl-table\"><thead><tr>";
  for (const InventoryHeading& h : v.headings) {
    out += "<th scope=\"col\"";
    // An unsorted column gets no aria-sort at all; a sorted one gets both the attribute and an
    // arrow in its link text.
    if (!h.direction.empty()) {
      out += " aria-sort=\"";
      out += h.direction;
      out += '"';
    }
    out += '>';
    std::string text = h.label;
    if (h.direction == "ascending") text += " ▲";
    if (h.direction == "descending") text += " ▼";
    core::AppendLink(out, h.href, text, kSwap);
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
  for (const InventoryRow& row : v.rows) {
    out += "<tr>";
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      if (i == 0) {
        out += "<th scope=\"row\">";
        core::AppendLink(out, row.href, row.cells[i]);
        out += "</th>";
        continue;
      }
      // The index check covers a row with more cells than headings: the surplus is written as
      // plain text cells instead of reading past the end of headings.
      out += i < v.headings.size() && v.headings[i].numeric ? "<td class=\"pl-num\">" : "<td>";
      EscapeHtml(row.cells[i], out);
      out += "</td>";
    }
    out += "</tr>";
  }
  if (v.rows.empty()) {
    // One cell spanning the columns keeps the table's shape and its headings, so the sort links
    // stay usable when there are no rows.
    out += "<tr><td colspan=\"" + std::to_string(v.headings.size()) + "\">No VMs match.</td></tr>";
  }
  out += "</tbody></table></div><nav aria-label=\"Result pages\" class=\"pl-pager\">";
  core::AppendLink(out, v.first_href, "First", kSwap);
  if (!v.next_href.empty())
    core::AppendLink(out, v.next_href, "Next", std::string(kSwap) + " rel=\"next\"");
  out += "</nav></section>";
}

}  // namespace

components::Component InventoryResults(InventoryListView view) {
  return components::Component(
      [view = std::move(view)](const Context&, std::string& out) -> Status {
        renderResults(view, out);
        return Ok();
      });
}

components::Component InventoryTotals(InventoryListView view) {
  return components::Component(
      [view = std::move(view)](const Context&, std::string& out) -> Status {
        renderTotals(view, out);
        return Ok();
      });
}

components::Component InventoryList(InventoryListView view) {
  return components::Component([view = std::move(view)](const Context&,
                                                        std::string& out) -> Status {
    const InventoryFilters& f = view.filters;
    out += "<h1>Inventory</h1>";
    out +=
        "<form id=\"inventory-filters\" method=\"get\" action=\"/inventory\" role=\"search\""
        " class=\"pl-form\" hx-get=\"/inventory\""
        " hx-trigger=\"submit, change\"";
    // The form repeats in hx-get what its action already says: htmx uses the former on submit and
    // on a field's change, a browser without JavaScript uses the latter.
    out += kSwap;
    out += '>';
    select(out, "vcenter", "vCenter", f.vcenter);
    select(out, "datacenter", "Datacenter", f.datacenter);
    select(out, "cluster", "Cluster", f.cluster);
    select(out, "resource_pool", "Resource pool", f.resource_pool);
    core::AppendInput(out, "text", "folder", "Folder", f.folder);
    // Its own trigger: the table follows the typing after a pause, not each key.
    std::string typing =
        " placeholder=\"part of the name\" hx-get=\"/inventory\""
        " hx-trigger=\"input changed delay:300ms, search\""
        " hx-include=\"#inventory-filters\"";
    // The search box issues its own request, so it needs its own copy of the swap attributes as
    // well as hx-include, which adds the form's other fields; without that, typing a name would
    // drop the other filters.
    typing += kSwap;
    core::AppendInput(out, "search", "q", "Name", f.q, typing);
    core::AppendSelect(out, "power", "Power", {{"", "any"}, {"on", "on"}, {"off", "off"}}, f.power);
    core::AppendSelect(out, "template", "Template", {{"", "any"}, {"false", "no"}, {"true", "yes"}},
                       f.template_);
    core::AppendInput(out, "datetime-local", "as_of", "As of (UTC; empty: now)", f.as_of,
                      " step=\"1\"");
    core::AppendSelect(out, "state", "State",
                       {{"present", "present"}, {"deleted", "deleted"}, {"all", "all"}}, f.state);
    // A GET form sends just its own fields, so sort and limit, which have no visible control,
    // would be lost on submission if they weren't carried here.
    core::AppendHidden(out, "sort", f.sort);
    core::AppendHidden(out, "limit", f.limit);
    out += "<button type=\"submit\">Show</button></form>";
    renderResults(view, out);
    return Ok();
  });
}

components::Component InventoryItem(InventoryItemView view) {
  return components::Component(
      [view = std::move(view)](const Context&, std::string& out) -> Status {
        // Holds out by reference, so it is for use within this render alone. The title is written
        // raw and must be a literal; labels and values are escaped.
        auto facts = [&out](std::string_view title, const std::vector<Fact>& list) {
          out += "<section><h2>";
          out += title;
          out += "</h2><dl class=\"pl-facts\">";
          for (const Fact& f : list) {
            out += "<dt>";
            EscapeHtml(f.label, out);
            out += "</dt><dd>";
            EscapeHtml(f.value, out);
            out += "</dd>";
          }
          out += "</dl></section>";
        };
        out += "<p>";
        core::AppendLink(out, view.inventory_href, "← Inventory");
        out += "</p><h1>";
        EscapeHtml(view.name, out);
        out += "</h1><div class=\"pl-links\">";
        facts("Placement", view.placement);
        facts("Size", view.size);
        out +=
            "</div><section><h2>Size over its life</h2>"
            "<div class=\"pl-chart\"><canvas id=\"item-chart\" role=\"img\""
            " aria-label=\"vCPUs, RAM GiB and disk GiB over the VM's life\" data-chart=\"";
        // JSON is full of double quotes, and one left unescaped would end the data-chart
        // attribute. The browser turns the entities back into quotes when a script reads the
        // attribute.
        EscapeHtml(view.chart_json, out);
        out +=
            "\"></canvas></div></section><section><h2>History</h2>"
            "<ol id=\"timeline\">";
        for (const TimelineItem& t : view.timeline) {
          out += "<li data-kind=\"";
          EscapeHtml(t.kind, out);
          out += "\"><time>";
          EscapeHtml(t.time, out);
          out += "</time> <strong>";
          EscapeHtml(t.kind, out);
          out += "</strong>";
          // User, event type and changes are each added when present, so an entry ranges from a
          // bare time and kind to "created by someone (event)" with a nested list below it.
          if (!t.user.empty()) {
            out += " by ";
            EscapeHtml(t.user, out);
          }
          if (!t.event_type.empty()) {
            out += " <span class=\"pl-event\">(";
            EscapeHtml(t.event_type, out);
            out += ")</span>";
          }
          if (!t.changes.empty()) {
            out += "<ul>";
            for (const std::string& c : t.changes) {
              out += "<li>";
              EscapeHtml(c, out);
              out += "</li>";
            }
            out += "</ul>";
          }
          out += "</li>";
        }
        out += "</ol></section>";
        if (!view.related.empty()) {
          out += "<section><h2>Other rows of this VM</h2><ul>";
          for (const RelatedRow& r : view.related) {
            out += "<li>";
            core::AppendLink(out, r.href, r.label);
            out += "</li>";
          }
          out += "</ul></section>";
        }
        return Ok();
      });
}

}  // namespace pelorn::views
