// The JSON side of the read routes: the error answer and the encoders of rows and values, in
// the service's own JSON writer (log/format.h). Also the export headers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "inventory/table.h"
#include "server/http/http.h"

namespace pelorn::inventory {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kCsvType = "text/csv; charset=utf-8";
inline constexpr std::string_view kXlsxType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// `{"error": text}` with `status`, as application/json, and "X-Content-Type-Options: nosniff".
void WriteError(http::ResponseWriter& w, unsigned status, std::string_view text);
// A whole JSON body with status 200.
void WriteJson(http::ResponseWriter& w, std::string_view body);
// Content-Type and `Content-Disposition: attachment; filename="<file_name>"` of an export;
// `file_name` must need no quoting (the routes build it from fixed text and a time stamp).
void SetAttachment(http::ResponseWriter& w, std::string_view type, std::string_view file_name);

// A JSON string (Go's escaping).
void AppendJsonString(std::string& out, std::string_view s);
// A cell by its column's type: text as a string, numbers as numbers, a time as an RFC 3339
// string, an empty cell as null.
void AppendJsonCell(std::string& out, ColumnType type, const Cell& cell);
// `{"Name": value, ...}` with the columns' names as keys, in their order.
void AppendJsonRow(std::string& out, std::span<const Column> columns, Row row);

}  // namespace pelorn::inventory
