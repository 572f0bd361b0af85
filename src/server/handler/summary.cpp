// Summary: the totals of the VMs as of a moment per group (inventory/summary.h), under the
// same filters as the list; JSON, CSV or XLSX. group_by defaults to cluster, the grouping
// that capacity questions start from.
#include "inventory/summary.h"

#include <memory>
#include <string>
#include <vector>

#include "db/read_pool.h"
#include "inventory/answer.h"
#include "inventory/time_text.h"
#include "server/handler/handler.h"
#include "server/handler/read_request.h"

namespace pelorn::handler {

// Each parameter is taken and checked in turn, and the first bad one is answered with 400 and its
// reason, so the database is asked nothing until the whole query has been accepted.
void Handler::Summary(http::ResponseWriter& w, const http::Request& r) const {
  auto params = readParams(*this, w, r);
  if (!params) return;
  inventory::Params& p = *params;

  auto as_of = inventory::TakeTime(p, "as_of", unixNow());
  if (!as_of) return inventory::WriteError(w, 400, as_of.error().Text());
  auto filters = inventory::TakeFilters(p);
  if (!filters) return inventory::WriteError(w, 400, filters.error().Text());
  const auto& names = inventory::GroupByNames();
  // The result is an index into names that is later cast to GroupBy, so the order of the names
  // must match the enum.
  auto by = inventory::TakeChoice(p, "group_by", names,
                                  static_cast<std::size_t>(inventory::GroupBy::kCluster));
  if (!by) return inventory::WriteError(w, 400, by.error().Text());
  auto format = takeFormat(p, r);
  if (!format) return inventory::WriteError(w, 400, format.error().Text());
  // Has to follow every take, takeFormat's included: a parameter still untaken here is refused.
  if (Status st = p.CheckAllTaken(); !st) return inventory::WriteError(w, 400, st.error().Text());

  // Shared because the export callback keeps its own pointer to the statement, which therefore
  // lives as long as the callback or any copy of it.
  auto st = std::make_shared<inventory::Statement>(
      inventory::SummaryStatement(*filters, *as_of, static_cast<inventory::GroupBy>(*by)));
  const auto columns = inventory::SummaryColumns();
  if (*format != Format::kJson) {
    answerExport(*this, w, r, *format, columns,
                 "summary-" + std::string(names[*by]) + "-" + inventory::FormatStamp(*as_of),
                 [st, columns](queries::DBTX& tx, const Context& ctx, const RowSink& sink) {
                   return queryRows(tx, ctx, *st, columns, sink);
                 });
    return;
  }

  std::string body = "{\"as_of\":";
  inventory::AppendJsonString(body, inventory::FormatRfc3339(*as_of));
  body += ",\"group_by\":";
  inventory::AppendJsonString(body, names[*by]);
  body += ",\"groups\":[";
  // Puts a comma before every row but the first; without rows the answer holds an empty "groups"
  // array.
  bool first = true;
  const Context ctx = pageContext(r);
  Status read = Reads->Read(ctx, [&](queries::DBTX& tx) {
    return queryRows(tx, ctx, *st, columns, [&](inventory::Row row) {
      if (!first) body += ',';
      first = false;
      inventory::AppendJsonRow(body, columns, row);
      return true;
    });
  });
  // The body is only written once the read has succeeded, so a failure halfway through the rows
  // still gets a proper error answer instead of cut-off JSON.
  if (!read) return answerReadError(*this, w, read.error(), "unable to read the summary");
  body += "]}\n";
  inventory::WriteJson(w, body);
}

}  // namespace pelorn::handler
