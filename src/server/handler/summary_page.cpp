// SummaryPage: /api/summary's totals as a page. The same parameters (a picker's time too), so
// its export links are the API's with the page's own query, and each group links to the
// inventory page filtered to it.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "components/views/summary.h"
#include "db/read_pool.h"
#include "inventory/answer.h"
#include "inventory/summary.h"
#include "inventory/time_text.h"
#include "server/handler/event_time.h"
#include "server/handler/handler.h"
#include "server/handler/page.h"
#include "server/handler/read_request.h"

namespace pelorn::handler {

namespace {

// Turns the parsed filters back into the texts of the form, so that the page shows what it was
// asked. as_of is passed only when the request named a moment; otherwise the form's field stays
// unset and is not filled with the current time.
views::SummaryForm formOf(const inventory::Filters& f, std::string_view group_by,
                          std::optional<int64_t> as_of) {
  views::SummaryForm form;
  form.group_by = group_by;
  if (as_of) form.as_of = pickerTime(*as_of);
  // Each pair links a form field to its filter, and an unset filter becomes an empty text. The
  // first pair spells out its type so that the braces after it can be converted to the same one.
  for (auto [field, value] : {std::pair{&form.vcenter, &f.vcenter},
                              {&form.datacenter, &f.datacenter},
                              {&form.cluster, &f.cluster},
                              {&form.resource_pool, &f.resource_pool},
                              {&form.folder, &f.folder},
                              {&form.q, &f.q}}) {
    *field = value->value_or("");
  }
  // Three cases: on, off, and no filter, which leaves the form's own default in place. The
  // template filter below works the same way.
  if (f.powered_on) form.power = *f.powered_on ? "on" : "off";
  if (f.is_template) form.template_ = *f.is_template ? "true" : "false";
  if (f.state == inventory::State::kDeleted) form.state = "deleted";
  if (f.state == inventory::State::kAll) form.state = "all";
  return form;
}

// The filters of the group's own inventory: the page's, with the grouping field set to the
// group's value.
inventory::Filters groupFilters(inventory::Filters f, inventory::GroupBy by,
                                const std::string& value) {
  switch (by) {
    case inventory::GroupBy::kVcenter:
      f.vcenter = value;
      break;
    case inventory::GroupBy::kDatacenter:
      f.datacenter = value;
      break;
    case inventory::GroupBy::kCluster:
      f.cluster = value;
      break;
    case inventory::GroupBy::kResourcePool:
      f.resource_pool = value;
      break;
    case inventory::GroupBy::kFolder:
      f.folder = value;
      break;
    // The group's value is a text here but the filter is a bool: "on" gives true and any other
    // value false.
    case inventory::GroupBy::kPower:
      f.powered_on = value == "on";
      break;
  }
  return f;
}

// A cell that holds something other than an integer counts as 0, so the caller needs no case of
// its own for it.
int64_t integer(const inventory::Cell& c) {
  if (const auto* i = std::get_if<int64_t>(&c)) return *i;
  return 0;
}

}  // namespace

// Checks the whole query before reading, like Summary, but answers errors as pages. One pass over
// the rows then fills both the table and the chart.
void Handler::SummaryPage(http::ResponseWriter& w, const http::Request& r) const {
  const PageFrame frame{"Summary", core::Nav::Summary};
  auto params = readPageParams(*this, w, r, frame);
  if (!params) return;
  inventory::Params& p = *params;

  // Remembered separately because as_of below holds a time in either case, and the current time
  // used as a default could not be told from one the request gave.
  const bool pinned = p.Has("as_of");
  auto as_of = takePageTime(p, "as_of", unixNow());
  if (!as_of) return answerPageError(w, r, 400, frame, as_of.error().Text());
  auto filters = inventory::TakeFilters(p);
  if (!filters) return answerPageError(w, r, 400, frame, filters.error().Text());
  const auto& names = inventory::GroupByNames();
  auto by_index = inventory::TakeChoice(p, "group_by", names,
                                        static_cast<std::size_t>(inventory::GroupBy::kCluster));
  if (!by_index) return answerPageError(w, r, 400, frame, by_index.error().Text());
  if (Status st = p.CheckAllTaken(); !st) {
    return answerPageError(w, r, 400, frame, st.error().Text());
  }
  const auto by = static_cast<inventory::GroupBy>(*by_index);
  const std::string_view by_name = names[*by_index];

  // The moment as the API reads it back: RFC 3339 (a picker's text is not the API's).
  std::string moment;
  // Stays empty when no moment was asked for, so the links carry no as_of and are worked out for
  // the time they are followed.
  if (pinned) inventory::AppendQuery(moment, "as_of", inventory::FormatRfc3339(*as_of));

  views::SummaryPage view;
  view.form = formOf(*filters, by_name, pinned ? std::optional<int64_t>(*as_of) : std::nullopt);
  view.as_of_text = inventory::FormatRfc3339(*as_of);
  std::string query;
  inventory::AppendQuery(query, "group_by", by_name);
  // The moment is already a finished name and value, so it is joined by hand, and only when there
  // is one, to avoid a stray "&".
  if (!moment.empty()) query += "&" + moment;
  inventory::AppendFilters(query, *filters);
  view.csv_href = std::string(kSummaryRoute) + "?" + query + "&format=csv";
  view.xlsx_href = std::string(kSummaryRoute) + "?" + query + "&format=xlsx";

  const inventory::Statement st = inventory::SummaryStatement(*filters, *as_of, by);
  const auto columns = inventory::SummaryColumns();
  std::string labels;
  std::string vcpus;
  const Context ctx = pageContext(r);
  Status read = Reads->Read(ctx, [&](queries::DBTX& tx) {
    return queryRows(tx, ctx, st, columns, [&](inventory::Row row) {
      views::SummaryGroup g;
      // The first column is the group's value. Anything but a text there is shown as "(none)" and
      // gets no link, as groupFilters needs a text to filter by.
      const auto* value = std::get_if<std::string>(&row[0]);
      g.label = value ? *value : "(none)";
      if (value) {
        // Starts from the moment, so a group of a page pinned to a past time opens the inventory
        // as of that same time.
        std::string href = moment;
        inventory::AppendFilters(href, groupFilters(*filters, by, *value));
        g.href = std::string(kInventoryPage) + "?" + href;
      }
      g.vms = integer(row[1]);
      g.powered_on = integer(row[2]);
      g.vcpus = integer(row[3]);
      g.ram_gib = inventory::AsNumber(row[4]);
      g.disk_gib = inventory::AsNumber(row[5]);
      // Both lists grow by one entry per row, which keeps label and value at the same index.
      // Testing for empty works even after a group with an empty name, since its JSON string still
      // adds two quotes.
      if (!labels.empty()) labels += ',';
      inventory::AppendJsonString(labels, g.label);
      if (!vcpus.empty()) vcpus += ',';
      vcpus += std::to_string(g.vcpus);
      view.groups.push_back(std::move(g));
      return true;
    });
  });
  if (!read) {
    return answerPageReadError(*this, w, r, frame, read.error(), "unable to read the summary");
  }
  // Two groups "a" and "b" with 4 and 8 vCPUs give the labels ["a","b"] and the data [4,8];
  // without groups both arrays are empty.
  view.chart_json = "{\"type\":\"bar\",\"labels\":[" + labels +
                    "],\"datasets\":[{\"label\":\"vCPUs\",\"data\":[" + vcpus + "]}]}";
  answerPage(w, r, 200, frame, views::Summary(std::move(view)));
}

}  // namespace pelorn::handler
