/*
 * Builds JSON from rows, cells and error texts, and sends it through a ResponseWriter. Row and
 * cell text is appended to the caller's string, while the writers set headers first, then status,
 * then body. Strings, member names included, share one quoting routine.
 */
#include "inventory/answer.h"

#include <type_traits>

#include "inventory/time_text.h"
#include "log/format.h"

namespace pelorn::inventory {

void WriteError(http::ResponseWriter& w, unsigned status, std::string_view text) {
  auto& h = w.Header();
  // Drops what an abandoned download may have set, such as SetAttachment's file name, which would
  // misdescribe the error body.
  h.erase(boost::beast::http::field::content_length);
  h.erase(boost::beast::http::field::content_disposition);
  h.set(boost::beast::http::field::content_type, kJsonType);
  h.set("X-Content-Type-Options", "nosniff");
  std::string body = "{\"error\":";
  AppendJsonString(body, text);
  body += "}\n";
  w.WriteHeader(status);
  w.Write(body);
}

void WriteJson(http::ResponseWriter& w, std::string_view body) {
  w.Header().set(boost::beast::http::field::content_type, kJsonType);
  w.WriteHeader(200);
  w.Write(body);
}

void SetAttachment(http::ResponseWriter& w, std::string_view type, std::string_view file_name) {
  w.Header().set(boost::beast::http::field::content_type, type);
  w.Header().set(boost::beast::http::field::content_disposition,
                 "attachment; filename=\"" + std::string(file_name) + "\"");
}

void AppendJsonString(std::string& out, std::string_view s) {
  log::AppendJsonString(out, s, false);
}

// The held value picks the form; the column type matters only for integers: 5 is quoted time text
// under kTime, otherwise bare 5.
void AppendJsonCell(std::string& out, ColumnType type, const Cell& cell) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (type == ColumnType::kTime) {
            AppendJsonString(out, FormatRfc3339(v));
          } else {
            out += std::to_string(v);
          }
        } else if constexpr (std::is_same_v<T, double>) {
          out += log::FormatJsonFloat(v);
        } else {
          // Text, even when empty, stays a quoted string; only monostate gives null.
          AppendJsonString(out, v);
        }
      },
      cell);
}

void AppendJsonRow(std::string& out, std::span<const Column> columns, Row row) {
  out += '{';
  // Stops at the shorter span: three columns with two cells give two members.
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, columns[i].name);
    out += ':';
    AppendJsonCell(out, columns[i].type, row[i]);
  }
  out += '}';
}

}  // namespace pelorn::inventory
