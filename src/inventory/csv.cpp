/*
 * Turns rows of cells into CSV text in one buffer and passes that on to the chunk writer a piece
 * at a time. Header and Write both end in line(), which flushes once 64 KiB have gathered, so the
 * caller must finish with Flush to send the rest. After a refused piece ok_ stays false and later
 * output is dropped.
 */
#include "inventory/csv.h"

#include <type_traits>
#include <utility>

#include "inventory/time_text.h"
#include "log/format.h"

namespace pelorn::inventory {

namespace {

constexpr std::size_t kPiece = 64 << 10;

}  // namespace

void AppendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    // The field a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

CsvWriter::CsvWriter(http::ChunkWriter out, std::span<const Column> columns)
    : out_(std::move(out)), columns_(columns) {}

bool CsvWriter::Header() {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) buf_ += ',';
    AppendCsvField(buf_, columns_[i].name);
  }
  return line();
}

bool CsvWriter::Write(Row row) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) buf_ += ',';
    // A row shorter than the columns still gets its commas, so every line has as many fields as
    // the header.
    if (i >= row.size()) continue;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) {
            buf_ += columns_[i].type == ColumnType::kTime ? FormatRfc3339(v) : std::to_string(v);
          } else if constexpr (std::is_same_v<T, double>) {
            buf_ += log::FormatJsonFloat(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            AppendCsvField(buf_, v);
          }
        },
        row[i]);
  }
  return line();
}

bool CsvWriter::line() {
  buf_ += "\r\n";
  if (buf_.size() >= kPiece) return Flush();
  return ok_;
}

bool CsvWriter::Flush() {
  if (ok_ && !buf_.empty()) ok_ = out_(buf_);
  // Emptied after a refusal too, so the buffer cannot grow if the caller keeps writing.
  buf_.clear();
  return ok_;
}

}  // namespace pelorn::inventory
