// UsagePage: the figures of /api/usage for a period picked by name (this month, last month,
// this quarter, UTC) or by its first and last day, and the vCPU-hours of each day from the same
// pass over the rows (inventory::ReadUsageByDay); its download links ask /api/usage the same
// query, so the page and the files always agree.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "components/views/usage.h"
#include "db/read_pool.h"
#include "inventory/params.h"
#include "inventory/time_text.h"
#include "inventory/usage_report.h"
#include "server/handler/event_time.h"
#include "server/handler/handler.h"
#include "server/handler/page.h"
#include "server/handler/read_request.h"

namespace pelorn::handler {

namespace {

namespace chrono = std::chrono;

// The position is the meaning: takePeriod switches on the index, and UsagePage pairs the names
// with its link labels by it. "custom" has to stay last, because the loop that makes the links
// stops one short of the end.
constexpr std::string_view kPeriodNames[] = {"this_month", "last_month", "this_quarter", "custom"};

constexpr chrono::days kMaxDays{3660};

// A half-open range of whole days, [first, end), so its length is end - first and adjoining
// periods share a boundary without counting a day twice.
struct Period {
  std::size_t choice = 0;  // index into kPeriodNames
  chrono::sys_days first;  // the first day counted
  chrono::sys_days end;    // the day after the last one
};

// The moment the day begins in UTC, in Unix seconds: 1970-01-02 gives 86400.
int64_t unixOf(chrono::sys_days day) {
  return chrono::duration_cast<chrono::seconds>(day.time_since_epoch()).count();
}

// The casts are needed because snprintf takes plain numbers, not the calendar types. The zero
// padding gives the form that takeDate reads and a date input expects.
std::string dateText(chrono::sys_days day) {
  const chrono::year_month_day d(day);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

// "YYYY-MM-DD", what an <input type="date"> sends.
Result<chrono::sys_days> takeDate(inventory::Params& p, std::string_view name) {
  const auto text = p.Take(name);
  if (!text) return inventory::ParamError(name, "required for a custom period");
  int y = 0;
  unsigned m = 0, d = 0;
  const char* s = text->data();
  const char* e = s + text->size();
  // Reads one number at s and moves s to where it ended. It succeeds only if the number fills all
  // len characters, so "1-" is refused as a two-character month.
  auto part = [&](auto& v, std::size_t len) {
    auto [end, ec] = std::from_chars(s, s + len > e ? e : s + len, v);
    const bool ok = ec == std::errc() && end == s + len;
    s = end;
    return ok;
  };
  // The order matters: the length is tested first, and each step runs only if the one before it
  // succeeded, so s always stands at the next expected part and stays within the text.
  const bool shaped =
      text->size() == 10 && part(y, 4) && *s++ == '-' && part(m, 2) && *s++ == '-' && part(d, 2);
  // The shape alone does not make a date: 2023-02-29 has the right one, but ok() refuses it. For a
  // misshapen text the value built here is never used.
  const chrono::year_month_day ymd{chrono::year(y), chrono::month(m), chrono::day(d)};
  if (!shaped || !ymd.ok()) return inventory::ParamError(name, "not a date (YYYY-MM-DD)");
  return chrono::sys_days(ymd);
}

// Takes the time as an argument so that the caller can use a single clock reading both to choose
// the month and as the request's "now".
Result<Period> takePeriod(inventory::Params& p, int64_t now) {
  const std::vector<std::string_view> names(std::begin(kPeriodNames), std::end(kPeriodNames));
  auto choice = inventory::TakeChoice(p, "period", names, 0);
  if (!choice) return choice.error();
  Period period;
  period.choice = *choice;
  const chrono::year_month_day today(
      chrono::floor<chrono::days>(chrono::sys_seconds(chrono::seconds(now))));
  // Month arithmetic on a year_month carries into the year: December 2024 plus one month is
  // January 2025, and January minus one is the December before.
  const chrono::year_month month = today.year() / today.month();
  switch (*choice) {
    case 0:
      period.first = chrono::sys_days(month / 1);
      period.end = chrono::sys_days((month + chrono::months(1)) / 1);
      break;
    case 1:
      period.first = chrono::sys_days((month - chrono::months(1)) / 1);
      period.end = chrono::sys_days(month / 1);
      break;
    case 2: {
      const unsigned m = static_cast<unsigned>(today.month());
      // The integer division rounds down to the quarter's first month: for August, (8 - 1) / 3 * 3
      // + 1 = 7, so the quarter runs from 1 July up to 1 October.
      const chrono::year_month quarter = today.year() / chrono::month((m - 1) / 3 * 3 + 1);
      period.first = chrono::sys_days(quarter / 1);
      period.end = chrono::sys_days((quarter + chrono::months(3)) / 1);
      break;
    }
    default: {
      auto from = takeDate(p, "from");
      if (!from) return from.error();
      auto to = takeDate(p, "to");
      if (!to) return to.error();
      if (*to < *from) return inventory::ParamError("to", "must not be before from");
      // A bar a day: beyond ten years the chart is no longer readable (the API takes any span).
      if (*to - *from >= kMaxDays) {
        return inventory::ParamError("to", "at most 3660 days after from");
      }
      period.first = *from;
      // The form's last day is itself counted, so the end is the day after it; the same date in
      // both fields gives a period of one day.
      period.end = *to + chrono::days(1);
    }
  }
  // Only a custom period reads the dates; a picked one leaves them to the form.
  if (*choice != 3) {
    (void)p.Take("from");
    (void)p.Take("to");
  }
  return period;
}

}  // namespace

// Settles period, grouping and filters first, then makes one read for both the group totals and
// the daily figures. The links are built from those same checked values and not from the request's
// text.
void Handler::UsagePage(http::ResponseWriter& w, const http::Request& r) const {
  const PageFrame frame{"Usage", core::Nav::Usage};
  auto params = readPageParams(*this, w, r, frame);
  if (!params) return;
  inventory::Params& p = *params;
  const int64_t now = unixNow();
  auto period = takePeriod(p, now);
  if (!period) return answerPageError(w, r, 400, frame, period.error().Text());
  const std::vector<std::string_view> groupings(inventory::kUsageGroupByNames.begin(),
                                                inventory::kUsageGroupByNames.end());
  auto group_by = inventory::TakeChoice(p, "group_by", groupings, 0);
  if (!group_by) return answerPageError(w, r, 400, frame, group_by.error().Text());
  // Has to come before TakeFilters, whose filters include a state, so that the parameter is
  // refused with this reason.
  if (p.Has("state")) {
    return answerPageError(w, r, 400, frame,
                           "parameter \"state\": not taken here: every VM alive in the period "
                           "counts");
  }
  auto filters = inventory::TakeFilters(p);
  if (!filters) return answerPageError(w, r, 400, frame, filters.error().Text());
  if (Status st = p.CheckAllTaken(); !st) {
    return answerPageError(w, r, 400, frame, st.error().Text());
  }

  inventory::UsageRequest req;
  // Filled by position: from, to, now. For March the first two are midnight UTC on 1 March and on
  // 1 April.
  req.period = {unixOf(period->first), unixOf(period->end), now};
  req.group_by = static_cast<inventory::UsageGroupBy>(*group_by);
  req.filters = *filters;
  inventory::UsageReport report;
  const Context ctx = pageContext(r);
  Status read = Reads->Read(ctx, [&](queries::DBTX& tx) -> Status {
    auto got = inventory::ReadUsageByDay(ctx, tx, req);
    if (!got) return got.error();
    report = std::move(*got);
    return Ok();
  });
  if (!read) return answerPageReadError(*this, w, r, frame, read.error(), "unable to read usage");

  views::UsagePage view;
  view.period = std::string(kPeriodNames[period->choice]);
  view.from_date = dateText(period->first);
  // The form shows the last day counted, while view.to keeps the exclusive end that the API
  // expects: for March, 31 March here and the start of 1 April there.
  view.to_date = dateText(period->end - chrono::days(1));
  view.from = inventory::FormatRfc3339(req.period.from);
  view.to = inventory::FormatRfc3339(req.period.to);
  view.group_by = std::string(groupings[*group_by]);
  // texts and labels are matched by index, so a new filter needs an entry at the same place in
  // both. Unset filters are passed on too, with an empty value, which keeps all six fields on the
  // form.
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"vcenter", &filters->vcenter}, {"datacenter", &filters->datacenter},
      {"cluster", &filters->cluster}, {"resource_pool", &filters->resource_pool},
      {"folder", &filters->folder},   {"q", &filters->q}};
  const char* labels[] = {"vCenter", "Datacenter", "Cluster", "Resource pool", "Folder", "Name"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    view.filters.push_back({texts[i].first, labels[i], texts[i].second->value_or("")});
  }
  if (filters->powered_on) view.power = *filters->powered_on ? "on" : "off";
  if (filters->is_template) view.is_template = *filters->is_template ? "true" : "false";
  // The values are given by position and must follow the order of the row's fields. A key without
  // a group is shown as "(none)".
  for (const auto& [key, hours] : report.groups) {
    view.rows.push_back({key.group.value_or("(none)"), hours.VmHours, hours.VcpuHours,
                         hours.RamGiBHours, hours.DiskGiBHours, hours.PoweredOnHours,
                         hours.OnVcpuHours, hours.OnRamGiBHours});
  }
  // The report's days carry no date of their own here: entry i is taken as the i-th day after the
  // first, so entry 2 of a period from 1 March is 3 March.
  for (std::size_t i = 0; i < report.days.size(); ++i) {
    view.days.emplace_back(dateText(period->first + chrono::days(i)), report.days[i].VcpuHours);
  }

  std::string rest;  // the grouping and the filters, shared by every link
  inventory::AppendQuery(rest, "group_by", view.group_by);
  inventory::AppendFilters(rest, *filters);  // "state" is refused above: always present
  // Stops before "custom", which cannot be a ready-made link because it needs two dates. The
  // others carry the period's name and not its dates, so a saved link moves on with the calendar.
  for (std::size_t i = 0; i + 1 < std::size(kPeriodNames); ++i) {
    std::string q;
    inventory::AppendQuery(q, "period", kPeriodNames[i]);
    static constexpr const char* kLabels[] = {"This month", "Last month", "This quarter"};
    view.period_links.emplace_back(kLabels[i], std::string(kUsagePage) + "?" + q + "&" + rest);
  }
  // The downloads get the exact moments instead of the period's name, which /api/usage does not
  // take. A file fetched after the month has turned therefore still covers the period this page
  // showed.
  std::string api;
  inventory::AppendQuery(api, "from", view.from);
  inventory::AppendQuery(api, "to", view.to);
  api += "&" + rest;
  view.csv_href = std::string(kUsageRoute) + "?" + api + "&format=csv";
  view.xlsx_href = std::string(kUsageRoute) + "?" + api + "&format=xlsx";
  answerPage(w, r, 200, frame, views::Usage(std::move(view)));
}

}  // namespace pelorn::handler
