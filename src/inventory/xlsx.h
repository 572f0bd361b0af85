// XLSX of the read routes' rows over libxlsxwriter: one sheet, a bold header row of the column
// names with an autofilter over the whole table and the panes frozen below it, then typed
// cells: numbers as numbers, texts as texts, a time (Unix seconds) as an Excel date-time in UTC
// shown "yyyy-mm-dd hh:mm:ss", an empty cell left blank. The workbook is written in
// libxlsxwriter's constant-memory mode to a temporary file, which Finish streams and removes.
// Not thread-safe: one writer per export.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "inventory/table.h"
#include "server/http/http.h"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace pelorn::inventory {

class XlsxWriter {
 public:
  // Creates the workbook in a new file of the temporary directory ($TMPDIR, else /tmp) and
  // writes the header row; `sheet` names the sheet (at most 31 characters, none of "[]:*?/\").
  // `columns` must outlive the writer.
  static Result<std::unique_ptr<XlsxWriter>> New(std::span<const Column> columns,
                                                 const std::string& sheet);
  ~XlsxWriter();  // removes the file whatever happened
  XlsxWriter(const XlsxWriter&) = delete;
  XlsxWriter& operator=(const XlsxWriter&) = delete;

  // One row below the ones written so far; fails past the sheet's 1,048,575 data rows. A text
  // longer than a cell holds (32,767 bytes) is cut there.
  Status Write(Row row);
  // Finishes the workbook (the autofilter over the rows written) and closes it; after it only
  // Send. The error when the file could not be written whole.
  Status Close();
  // Hands the closed file to `out` in pieces, then removes it. False when `out` refused a
  // piece (the client is gone) or the file could not be read to its end.
  bool Send(const http::ChunkWriter& out);

 private:
  XlsxWriter(std::span<const Column> columns, std::string path)
      : columns_(columns), path_(std::move(path)) {}

  std::span<const Column> columns_;
  std::string path_;
  std::string tmpdir_;
  lxw_workbook* book_ = nullptr;  // owned until Finish closes it
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* time_format_ = nullptr;
  uint32_t next_row_ = 1;
};

}  // namespace pelorn::inventory
