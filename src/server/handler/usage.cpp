// Usage: the VM-, vCPU-, RAM- and disk-hours of each group over a period [from, to), as JSON,
// CSV or XLSX (inventory/usage_report.h says which VMs count and how a resource pool move
// splits them). The sums are made on a read connection before anything is sent; the answer is
// then streamed, at most one row per group.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inventory/answer.h"
#include "inventory/csv.h"
#include "inventory/params.h"
#include "inventory/time_text.h"
#include "inventory/usage_report.h"
#include "inventory/xlsx.h"
#include "server/handler/handler.h"

namespace pelorn::handler {

namespace {

enum class Format { kJson, kCsv, kXlsx };

// The size of the JSON pieces handed to the stream.
constexpr std::size_t kPiece = 64 << 10;

struct UsageQuery {
  inventory::UsageRequest req;
  Format format = Format::kJson;
};

Result<int64_t> takeRequiredTime(inventory::Params& p, std::string_view name) {
  if (!p.Take(name)) return inventory::ParamError(name, "required");
  return inventory::TakeTime(p, name, 0);
}

Result<UsageQuery> parseUsage(const http::Request& r, int64_t now) {
  auto params = inventory::Params::Parse(r.raw_query);
  if (!params) return params.error();
  inventory::Params& p = *params;
  UsageQuery q;
  q.req.period.now = now;
  auto from = takeRequiredTime(p, "from");
  if (!from) return from.error();
  auto to = takeRequiredTime(p, "to");
  if (!to) return to.error();
  if (*from >= *to) return inventory::ParamError("to", "must be after from");
  q.req.period.from = *from;
  q.req.period.to = *to;
  const std::vector<std::string_view> group_by(inventory::kUsageGroupByNames.begin(),
                                               inventory::kUsageGroupByNames.end());
  auto g = inventory::TakeChoice(p, "group_by", group_by, 0);
  if (!g) return g.error();
  q.req.group_by = static_cast<inventory::UsageGroupBy>(*g);
  // The period already says which VMs count; a state would contradict it.
  if (p.Take("state")) {
    return inventory::ParamError("state", "not taken here: every VM alive in the period counts");
  }
  auto filters = inventory::TakeFilters(p);
  if (!filters) return filters.error();
  q.req.filters = std::move(*filters);
  const auto accept = r.msg.find(boost::beast::http::field::accept);
  const bool wants_csv =
      accept != r.msg.end() &&
      std::string_view(accept->value()).find("text/csv") != std::string_view::npos;
  auto format = inventory::TakeChoice(p, "format", {"json", "csv", "xlsx"}, wants_csv ? 1 : 0);
  if (!format) return format.error();
  q.format = static_cast<Format>(*format);
  if (Status st = p.CheckAllTaken(); !st) return st.error();
  return q;
}

std::string fileName(const inventory::UsageRequest& req, std::string_view extension) {
  return "usage-" + std::string(inventory::kUsageGroupByNames[static_cast<int>(req.group_by)]) +
         "-" + inventory::FormatStamp(req.period.from) + "-" +
         inventory::FormatStamp(req.period.to) + std::string(extension);
}

}  // namespace

void Handler::Usage(http::ResponseWriter& w, const http::Request& r) const {
  if (!Reads) return inventory::WriteError(w, 503, "the read connections are not configured");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto query = parseUsage(r, now);
  if (!query) return inventory::WriteError(w, 400, query.error().Text());
  const inventory::UsageRequest& req = query->req;

  std::vector<std::pair<inventory::UsageKey, inventory::UsageHours>> groups;
  const Status read = Reads->Read(r.ctx, [&](queries::DBTX& db) -> Status {
    auto got = inventory::ReadUsage(r.ctx, db, req);
    if (!got) return got.error();
    groups = std::move(*got);
    return Ok();
  });
  if (!read) {
    Logger->Error("unable to read usage", "error", read.error());
    return inventory::WriteError(w, 500, "unable to read usage: " + read.error().Text());
  }

  // The producer may run after this returns: it owns what it sends.
  const auto columns = inventory::UsageColumns(req.group_by);
  const auto group_by = req.group_by;
  auto rows =
      std::make_shared<const std::vector<std::pair<inventory::UsageKey, inventory::UsageHours>>>(
          std::move(groups));
  switch (query->format) {
    case Format::kJson: {
      std::string head = "{\"from\":";
      inventory::AppendJsonString(head, inventory::FormatRfc3339(req.period.from));
      head += ",\"to\":";
      inventory::AppendJsonString(head, inventory::FormatRfc3339(req.period.to));
      head += ",\"group_by\":";
      inventory::AppendJsonString(head, inventory::kUsageGroupByNames[static_cast<int>(group_by)]);
      head += ",\"groups\":[";
      w.Header().set(boost::beast::http::field::content_type, inventory::kJsonType);
      w.Stream([rows, columns, group_by, head](const http::ChunkWriter& out) {
        std::string buf = head;
        for (std::size_t i = 0; i < rows->size(); ++i) {
          if (i > 0) buf += ',';
          const auto& [key, hours] = (*rows)[i];
          inventory::AppendJsonRow(buf, columns, inventory::UsageCells(group_by, key, hours));
          if (buf.size() >= kPiece) {
            if (!out(buf)) return;
            buf.clear();
          }
        }
        buf += "]}\n";
        out(buf);
      });
      return;
    }
    case Format::kCsv: {
      inventory::SetAttachment(w, inventory::kCsvType, fileName(req, ".csv"));
      w.Stream([rows, columns, group_by](const http::ChunkWriter& out) {
        inventory::CsvWriter csv(out, columns);
        if (!csv.Header()) return;
        for (const auto& [key, hours] : *rows) {
          if (!csv.Write(inventory::UsageCells(group_by, key, hours))) return;
        }
        csv.Flush();
      });
      return;
    }
    case Format::kXlsx: {
      // Written whole before the header, so that a failure is still an error answer.
      auto made = inventory::XlsxWriter::New(columns, "Usage");
      Status written = made ? Ok() : Status(made.error());
      for (std::size_t i = 0; written && i < rows->size(); ++i) {
        const auto& [key, hours] = (*rows)[i];
        written = (*made)->Write(inventory::UsageCells(group_by, key, hours));
      }
      if (!written) {
        Logger->Error("unable to write usage workbook", "error", written.error());
        return inventory::WriteError(w, 500,
                                     "unable to write the workbook: " + written.error().Text());
      }
      inventory::SetAttachment(w, inventory::kXlsxType, fileName(req, ".xlsx"));
      std::shared_ptr<inventory::XlsxWriter> book = std::move(*made);
      w.Stream([book, logger = Logger](const http::ChunkWriter& out) {
        auto sent = book->Finish(out);
        if (!sent) logger->Error("unable to finish usage workbook", "error", sent.error());
      });
      return;
    }
  }
}

}  // namespace pelorn::handler
