/*
 * Carries a read request from its query string to its answer: parameters, format and cursor are
 * checked first, then rows flow from a statement through a sink into a CSV or XLSX writer. A sink
 * that returns false ends the read through kExportStopped, which the CSV export tells apart from
 * real database errors. XLSX finishes its read before answering, while CSV reads inside the stream
 * callback.
 */
#include "server/handler/read_request.h"

#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include "db/read_pool.h"
#include "inventory/answer.h"
#include "inventory/csv.h"
#include "inventory/items.h"
#include "inventory/xlsx.h"
#include "server/handler/request.h"

namespace pelorn::handler {

namespace {

// What a sink's false turns into, so that the read stops at once.
const Error kExportStopped("export stopped: the client is gone");

}  // namespace

std::optional<inventory::Params> readParams(const Handler& h, http::ResponseWriter& w,
                                            const http::Request& r) {
  if (h.Reads == nullptr) {
    inventory::WriteError(w, 503, "no read connections configured");
    return std::nullopt;
  }
  auto p = inventory::Params::Parse(r.raw_query);
  if (!p) {
    inventory::WriteError(w, 400, p.error().Text());
    return std::nullopt;
  }
  return std::move(*p);
}

Context pageContext(const http::Request& r) {
  // The steady clock keeps the deadline unaffected by changes to the wall clock.
  return Context::WithDeadline(r.ctx, std::chrono::steady_clock::now() + kDatabaseDeadline);
}

void answerReadError(const Handler& h, http::ResponseWriter& w, const Error& err,
                     log::Message failure) {
  const Unavailable cause = unavailableCause(err);
  if (cause != Unavailable::kFileGone) h.Logger->Error(failure, "error", err);
  if (cause == Unavailable::kNo) {
    inventory::WriteError(w, 500, err.Text());
    return;
  }
  w.Header().set(boost::beast::http::field::retry_after, "1");
  inventory::WriteError(w, 503,
                        cause == Unavailable::kUnreachable ? "database unreachable, retry later"
                                                           : "database busy, retry later");
}

std::optional<int64_t> rowId(std::string_view path, std::string_view route) {
  // `path` must be at least as long as `route`, since substr throws when the start lies past the
  // end.
  const std::string_view text = path.substr(route.size());
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole rest must be the number: "42" gives 42, while "42/" stops at the slash and is
  // refused, as are "", "0", "-1" and a value too large for int64_t.
  if (text.empty() || text.front() == '-' || text.front() == '+' || ec != std::errc() ||
      end != text.data() + text.size() || id <= 0) {
    return std::nullopt;
  }
  return id;
}

uint64_t listQuery(const inventory::Filters& f, const inventory::Sort& sort) {
  // The direction is part of the hashed text, so field 3 gives "|sort=3-" descending and
  // "|sort=3+" ascending, and a cursor made for one does not fit the other.
  return inventory::QueryHash(f.Key() + "|sort=" + std::to_string(sort.field) +
                              (sort.descending ? "-" : "+"));
}

Result<std::optional<inventory::Cursor>> takeCursor(const std::optional<std::string>& text,
                                                    uint64_t query, bool has_as_of,
                                                    int64_t& as_of) {
  // No cursor means the first page, and `as_of` stays as the caller set it.
  if (!text) return std::optional<inventory::Cursor>();
  auto c = inventory::DecodeCursor(*text);
  if (!c) return c.error();
  if (c->query != query) {
    return inventory::ParamError("cursor", "made for other filters or another sort");
  }
  if (has_as_of && as_of != c->as_of) {
    return inventory::ParamError("as_of", "differs from the cursor's moment");
  }
  // Later pages read at the moment the cursor carries: with `as_of` 100 by default and a cursor
  // made at 200, the list continues at 200. Had the request itself asked for 100, the check above
  // would have refused it.
  as_of = c->as_of;
  return std::optional<inventory::Cursor>(std::move(*c));
}

Result<Format> takeFormat(inventory::Params& p, const http::Request& r) {
  if (p.Has("format")) {
    // The choices must stay in the order of the Format enumerators, because the result is cast to
    // Format below.
    auto f = inventory::TakeChoice(p, "format", {"json", "csv", "xlsx"}, 0);
    if (!f) return f.error();
    return static_cast<Format>(*f);
  }
  const auto accept = r.msg.find(boost::beast::http::field::accept);
  // A plain substring search: "text/html, text/csv;q=0.5" also selects CSV, whatever the weights
  // say. XLSX can be had only through the parameter.
  if (accept != r.msg.end() && accept->value().find("text/csv") != std::string_view::npos) {
    return Format::kCsv;
  }
  return Format::kJson;
}

Status queryRows(queries::DBTX& tx, const Context& ctx, const inventory::Statement& st,
                 std::span<const inventory::Column> columns, const RowSink& sink) {
  // One vector is refilled for each row, so a sink should finish with its row before it returns.
  std::vector<inventory::Cell> row;
  return tx.QueryContext(ctx, st.Text(), st.Args(), [&](queries::RowReader& rr) -> Status {
    inventory::ReadCells(rr, columns, row);
    return sink(row) ? Ok() : Status(kExportStopped);
  });
}

void answerExport(const Handler& h, http::ResponseWriter& w, const http::Request& r, Format format,
                  std::span<const inventory::Column> columns, const std::string& file_stem,
                  RowSource source) {
  // Copied out of `h` and `r` because the stream callback may run after both references have
  // ended; the pool and the logger themselves must outlive the stream.
  db::ReadPool* reads = h.Reads;
  log::Logger* logger = h.Logger;
  const Context ctx = r.ctx;
  if (format == Format::kXlsx) {
    auto created = inventory::XlsxWriter::New(columns, "Sheet1");
    if (!created) return answerReadError(h, w, created.error(), "unable to write the workbook");
    std::shared_ptr<inventory::XlsxWriter> book = std::move(*created);
    Status wrote = reads->Read(ctx, [&](queries::DBTX& tx) {
      // Holds the writer's own error, since the source sees only the sink's false and reports a
      // general stop. When set, it wins over the source's status below.
      Status row_error = Ok();
      Status st = source(tx, ctx, [&](inventory::Row row) {
        row_error = book->Write(row);
        return static_cast<bool>(row_error);
      });
      return row_error ? st : row_error;
    });
    // Closed before any header is set, so a failure here can still be answered as an error.
    if (wrote) wrote = book->Close();
    if (!wrote) return answerReadError(h, w, wrote.error(), "unable to export the inventory");
    inventory::SetAttachment(w, inventory::kXlsxType, file_stem + ".xlsx");
    // The closure shares ownership of the workbook and keeps it alive until it has been sent. The
    // status is out by then, so a failed send is ignored.
    w.Stream([book](const http::ChunkWriter& out) { (void)book->Send(out); });
    return;
  }
  // Every format other than kXlsx ends up here, so a caller has to answer kJson itself.
  inventory::SetAttachment(w, inventory::kCsvType, file_stem + ".csv");
  w.Stream([reads, logger, ctx, columns, source](const http::ChunkWriter& out) {
    inventory::CsvWriter csv(out, columns);
    bool gone = false;  // whatever error the source makes of it, the client left
    Status st = reads->Read(ctx, [&](queries::DBTX& tx) -> Status {
      if (!csv.Header()) return kExportStopped;
      Status rows = source(tx, ctx, [&](inventory::Row row) {
        gone = !csv.Write(row);
        return !gone;
      });
      if (!rows) return rows;
      // Flushed only after a complete read; a failure here means the client left, just as with the
      // header.
      return csv.Flush() ? Ok() : kExportStopped;
    });
    // Only real read failures are logged: `gone` covers a client lost during the rows,
    // kExportStopped one lost at the header or the flush.
    if (!st && !gone && !st.error().Is(kExportStopped)) {
      logger->Error("unable to export the inventory", "error", st.error());
    }
  });
}

}  // namespace pelorn::handler
