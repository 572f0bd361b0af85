// The request path shared by the read routes (inventory, summary, events): the parameters,
// the context of their reads, the answer to a failed read, and the CSV and XLSX exports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "db/queries/queries.h"
#include "inventory/as_of.h"
#include "inventory/paging.h"
#include "inventory/params.h"
#include "inventory/table.h"
#include "log/logger.h"
#include "server/handler/event_time.h"
#include "server/handler/handler.h"
#include "server/http/http.h"

namespace pelorn::handler {

// The parsed query string; nullopt when the request has been answered already: 503 when the
// service has no read connections, 400 for a malformed query string.
std::optional<inventory::Params> readParams(const Handler& h, http::ResponseWriter& w,
                                            const http::Request& r);

// The context of one page's reads: the request's, ended after kDatabaseDeadline as well.
Context pageContext(const http::Request& r);

// Answers a failed read after logging `failure` at ERROR with the error: 503 with Retry-After
// when the database is busy or the read ran past its deadline, else 500. JSON either way.
void answerReadError(const Handler& h, http::ResponseWriter& w, const Error& err,
                     log::Message failure);

// The row id after `route` (a subtree) in `path`: decimal digits only, above 0.
std::optional<int64_t> rowId(std::string_view path, std::string_view route);

// The hash that a list's cursor pins: its filters and its sort.
uint64_t listQuery(const inventory::Filters& f, const inventory::Sort& sort);
// The cursor of a list's next page, checked against the list's `query` and moment: nullopt
// without `text`. A cursor's moment replaces `as_of` unless `has_as_of` (then they must agree).
Result<std::optional<inventory::Cursor>> takeCursor(const std::optional<std::string>& text,
                                                    uint64_t query, bool has_as_of,
                                                    int64_t& as_of);

enum class Format { kJson, kCsv, kXlsx };
// `format` = json, csv or xlsx; when absent, CSV for "Accept: text/csv", else JSON.
Result<Format> takeFormat(inventory::Params& p, const http::Request& r);

// Hands rows one at a time to an export; false when the export stops (the client is gone).
using RowSink = std::function<bool(inventory::Row)>;
// Runs the export's statement on `tx`, handing each row to the sink; the sink's false ends it.
using RowSource = std::function<Status(queries::DBTX& tx, const Context& ctx, const RowSink&)>;

// Runs `st` on `tx`, reading each row by `columns` and handing it to `sink`; a false from the
// sink stops the read with an error that answerExport knows as the end.
Status queryRows(queries::DBTX& tx, const Context& ctx, const inventory::Statement& st,
                 std::span<const inventory::Column> columns, const RowSink& sink);

// Answers the rows of `source` as an attachment "<file_stem>.csv" or ".xlsx". CSV is streamed
// as it is read, in one read transaction; its failures after the header can only be logged.
// XLSX is written whole first (a failure is answered 500), then streamed. `columns` must be
// static: the stream may run after the handler returned.
void answerExport(const Handler& h, http::ResponseWriter& w, const http::Request& r, Format format,
                  std::span<const inventory::Column> columns, const std::string& file_stem,
                  RowSource source);

}  // namespace pelorn::handler
