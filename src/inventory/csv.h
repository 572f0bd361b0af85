// CSV of the read routes' rows (RFC 4180): a header row of the column names, then one line per
// row, CRLF line ends; a field holding a comma, a quote, CR or LF is quoted with its quotes
// doubled. Cells as in JSON (answer.h) but unquoted: an empty cell is an empty field, a time
// its RFC 3339 text.
#pragma once

#include <span>
#include <string>

#include "inventory/table.h"
#include "server/http/http.h"

namespace pelorn::inventory {

// Appends one field, quoted when it must be.
void AppendCsvField(std::string& out, std::string_view field);

// Buffers lines and hands them to `out` in pieces of some tens of kilobytes. Not thread-safe.
class CsvWriter {
 public:
  CsvWriter(http::ChunkWriter out, std::span<const Column> columns);

  // The header line; false once `out` refused a piece (the client is gone): stop then.
  bool Header();
  bool Write(Row row);
  // Hands over what is buffered; false as above.
  bool Flush();

 private:
  bool line();

  http::ChunkWriter out_;
  std::span<const Column> columns_;
  std::string buf_;
  bool ok_ = true;
};

}  // namespace pelorn::inventory
