/*
 * Builds a one-sheet workbook in a temporary file and streams it out in pieces. New reserves the
 * file, opens the workbook and writes the header; Write then adds one row per call, Close lets
 * libxlsxwriter assemble the file, and Send reads it back. A non-null book_ means the workbook is
 * still open, a non-empty path_ that the file is still to be removed, and the destructor acts on
 * both.
 */
#include "inventory/xlsx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>
#include <xlsxwriter.h>

namespace pelorn::inventory {

namespace {

// Excel's serial day of 1970-01-01 (its day 0 is 1899-12-30).
constexpr double kUnixEpochSerial = 25569.0;
// Compared with bytes, which are never fewer than characters, so a cut text also meets Excel's
// limit in characters.
constexpr std::size_t kMaxCellText = 32767;
constexpr lxw_row_t kMaxRows = 1048576;
constexpr std::size_t kPiece = 64 << 10;

Error lxwError(std::string_view what, lxw_error e) {
  return Error("xlsx: " + std::string(what) + ": " + lxw_strerror(e));
}

std::string tempDir() {
  const char* d = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the file would land in the root directory.
  return d != nullptr && *d != '\0' ? d : "/tmp";
}

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cutText(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte dropped, so while it is a continuation byte the cut moves back. With
  // max 4, "abc€" (6 bytes) starts at n = 4 inside the euro sign, steps to 3 and gives "abc".
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

double columnWidth(ColumnType t) {
  switch (t) {
    case ColumnType::kText:
      return 24;
    case ColumnType::kTime:
      // The shown date-time takes 19 characters.
      return 20;
    default:
      return 12;
  }
}

}  // namespace

Result<std::unique_ptr<XlsxWriter>> XlsxWriter::New(std::span<const Column> columns,
                                                    const std::string& sheet) {
  // mkstemp only reserves a name nobody else gets; libxlsxwriter opens it again by name.
  std::string path = tempDir() + "/pelorn-export-XXXXXX";
  // mkstemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return Error(std::string("xlsx: temporary file: ") + std::strerror(errno));
  ::close(fd);
  // From here the writer owns the file, so each early return below removes it through the
  // destructor.
  std::unique_ptr<XlsxWriter> w(new XlsxWriter(columns, name.data()));
  w->tmpdir_ = tempDir();

  lxw_workbook_options options{};
  // In this mode a row is flushed once a later one begins, so cells must arrive in row order, the
  // header first.
  options.constant_memory = LXW_TRUE;
  // Points into the writer's own string, which lives as long as the workbook.
  options.tmpdir = w->tmpdir_.data();
  options.use_zip64 = LXW_TRUE;
  w->book_ = workbook_new_opt(w->path_.c_str(), &options);
  if (w->book_ == nullptr) return Error("xlsx: cannot create the workbook");
  w->sheet_ = workbook_add_worksheet(w->book_, sheet.c_str());
  if (w->sheet_ == nullptr) return Error("xlsx: cannot add the sheet");
  lxw_format* bold = workbook_add_format(w->book_);
  format_set_bold(bold);
  w->time_format_ = workbook_add_format(w->book_);
  format_set_num_format(w->time_format_, "yyyy-mm-dd hh:mm:ss");

  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto col = static_cast<lxw_col_t>(i);
    (void)worksheet_set_column(w->sheet_, col, col, columnWidth(columns[i].type), nullptr);
    const std::string name_text(columns[i].name);
    if (lxw_error e = worksheet_write_string(w->sheet_, 0, col, name_text.c_str(), bold)) {
      return lxwError("header", e);
    }
  }
  (void)worksheet_freeze_panes(w->sheet_, 1, 0);
  return w;
}

XlsxWriter::~XlsxWriter() {
  // Closing writes the file at path_, so it has to come before the removal.
  if (book_ != nullptr) (void)workbook_close(book_);
  if (!path_.empty()) (void)std::remove(path_.c_str());
}

Status XlsxWriter::Write(Row row) {
  if (next_row_ >= kMaxRows) return Error("xlsx: more rows than a sheet holds");
  // The row number is used up even when a cell fails below.
  const lxw_row_t r = next_row_++;
  std::string text;
  // Cells beyond the shorter of the two are skipped, so a short row ends in blanks.
  for (std::size_t i = 0; i < columns_.size() && i < row.size(); ++i) {
    const auto col = static_cast<lxw_col_t>(i);
    const ColumnType type = columns_[i].type;
    lxw_error e = LXW_NO_ERROR;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) {
            if (type == ColumnType::kTime) {
              // Seconds become days: 129600 / 86400 + 25569 = 25570.5, noon on 1970-01-02.
              e = worksheet_write_number(sheet_, r, col,
                                         static_cast<double>(v) / 86400.0 + kUnixEpochSerial,
                                         time_format_);
            } else {
              e = worksheet_write_number(sheet_, r, col, static_cast<double>(v), nullptr);
            }
          } else if constexpr (std::is_same_v<T, double>) {
            e = worksheet_write_number(sheet_, r, col, v, nullptr);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // An empty text would be a blank cell in Excel anyway, and libxlsxwriter writes none.
            text.assign(cutText(v, kMaxCellText));
            e = worksheet_write_string(sheet_, r, col, text.c_str(), nullptr);
          }
        },
        row[i]);
    if (e != LXW_NO_ERROR) return lxwError("cell", e);
  }
  return Ok();
}

Status XlsxWriter::Close() {
  if (book_ == nullptr) return Error("xlsx: the workbook is closed already");
  // Without columns, size() - 1 would wrap around. After three rows next_row_ is 4, so the filter
  // ends at row 3.
  if (!columns_.empty()) {
    (void)worksheet_autofilter(sheet_, 0, 0, next_row_ - 1,
                               static_cast<lxw_col_t>(columns_.size() - 1));
  }
  // workbook_close frees the workbook even when it fails, so book_ is cleared first to keep the
  // destructor from closing it again.
  lxw_workbook* book = std::exchange(book_, nullptr);
  if (lxw_error e = workbook_close(book)) return lxwError("closing the workbook", e);
  return Ok();
}

bool XlsxWriter::Send(const http::ChunkWriter& out) {
  std::FILE* f = book_ == nullptr ? std::fopen(path_.c_str(), "rb") : nullptr;
  if (f == nullptr) return false;
  std::vector<char> buf(kPiece);
  bool taken = true;
  std::size_t n;
  while (taken && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    taken = out(std::string_view(buf.data(), n));
  }
  // fread returns 0 both at the end and on an error; ferror tells them apart.
  const bool whole = taken && std::ferror(f) == 0;
  std::fclose(f);
  (void)std::remove(path_.c_str());
  // Leaves the destructor nothing to remove and makes another Send return false.
  path_.clear();
  return whole;
}

}  // namespace pelorn::inventory
