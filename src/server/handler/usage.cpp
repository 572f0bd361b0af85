// Usage: the VM-, vCPU-, RAM- and disk-hours of each group over a period [from, to), and the
// hours, vCPU- and RAM-hours while powered on, as JSON, or as a CSV or XLSX attachment named
// after the grouping and the period (inventory/usage_report.h says which VMs count and how a
// move splits them).
// The sums are made in one pass over the rows before the first group is written; the answer
// holds at most one row per group.
#include <string>
#include <utility>
#include <vector>

#include "db/read_pool.h"
#include "inventory/answer.h"
#include "inventory/params.h"
#include "inventory/time_text.h"
#include "inventory/usage_report.h"
#include "server/handler/handler.h"
#include "server/handler/read_request.h"

namespace pelorn::handler {

namespace {

Result<int64_t> takeRequiredTime(inventory::Params& p, std::string_view name) {
  if (!p.Has(name)) return inventory::ParamError(name, "required");
  return inventory::TakeTime(p, name, 0);
}

Result<inventory::UsageRequest> takeUsage(inventory::Params& p) {
  inventory::UsageRequest req;
  req.period.now = unixNow();
  auto from = takeRequiredTime(p, "from");
  if (!from) return from.error();
  auto to = takeRequiredTime(p, "to");
  if (!to) return to.error();
  if (*from >= *to) return inventory::ParamError("to", "must be later than from");
  req.period.from = *from;
  req.period.to = *to;
  const std::vector<std::string_view> names(inventory::kUsageGroupByNames.begin(),
                                            inventory::kUsageGroupByNames.end());
  auto group_by = inventory::TakeChoice(p, "group_by", names, 0);
  if (!group_by) return group_by.error();
  req.group_by = static_cast<inventory::UsageGroupBy>(*group_by);
  // The period says which VMs count; a state as of one moment would contradict it.
  if (p.Has("state")) {
    return inventory::ParamError("state", "not taken here: every VM alive in the period counts");
  }
  auto filters = inventory::TakeFilters(p);
  if (!filters) return filters.error();
  req.filters = std::move(*filters);
  return req;
}

std::string_view groupByName(inventory::UsageGroupBy g) {
  return inventory::kUsageGroupByNames[static_cast<std::size_t>(g)];
}

}  // namespace

void Handler::Usage(http::ResponseWriter& w, const http::Request& r) const {
  auto params = readParams(*this, w, r);
  if (!params) return;
  inventory::Params& p = *params;
  auto req = takeUsage(p);
  if (!req) return inventory::WriteError(w, 400, req.error().Text());
  auto format = takeFormat(p, r);
  if (!format) return inventory::WriteError(w, 400, format.error().Text());
  if (Status st = p.CheckAllTaken(); !st) return inventory::WriteError(w, 400, st.error().Text());

  const auto columns = inventory::UsageColumns(req->group_by);
  if (*format != Format::kJson) {
    const std::string stem = "usage-" + std::string(groupByName(req->group_by)) + "-" +
                             inventory::FormatStamp(req->period.from) + "-" +
                             inventory::FormatStamp(req->period.to);
    answerExport(*this, w, r, *format, columns, stem,
                 [req = *req](queries::DBTX& tx, const Context& ctx, const RowSink& sink) {
                   auto groups = inventory::ReadUsage(ctx, tx, req);
                   if (!groups) return Status(groups.error());
                   for (const auto& [key, hours] : *groups) {
                     // A refused row ends the export; the writer knows why.
                     if (!sink(inventory::UsageCells(req.group_by, key, hours))) break;
                   }
                   return Ok();
                 });
    return;
  }

  std::vector<std::pair<inventory::UsageKey, inventory::UsageHours>> groups;
  const Context ctx = pageContext(r);
  Status read = Reads->Read(ctx, [&](queries::DBTX& tx) -> Status {
    auto got = inventory::ReadUsage(ctx, tx, *req);
    if (!got) return got.error();
    groups = std::move(*got);
    return Ok();
  });
  if (!read) return answerReadError(*this, w, read.error(), "unable to read the usage");

  std::string body = "{\"from\":";
  inventory::AppendJsonString(body, inventory::FormatRfc3339(req->period.from));
  body += ",\"to\":";
  inventory::AppendJsonString(body, inventory::FormatRfc3339(req->period.to));
  body += ",\"group_by\":";
  inventory::AppendJsonString(body, groupByName(req->group_by));
  body += ",\"groups\":[";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) body += ',';
    const auto& [key, hours] = groups[i];
    inventory::AppendJsonRow(body, columns, inventory::UsageCells(req->group_by, key, hours));
  }
  body += "]}\n";
  inventory::WriteJson(w, body);
}

}  // namespace pelorn::handler
