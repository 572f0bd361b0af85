// The rows that the read routes answer with, in one shape for all three forms: a fixed list of
// typed columns and rows of cells. JSON (answer.h), CSV (csv.h) and XLSX (xlsx.h) each render
// a cell by its column's type, so the forms carry the same values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace pelorn::inventory {

enum class ColumnType {
  kText,
  kInteger,
  kReal,
  // Unix seconds in the cell; written as RFC 3339 text in JSON and CSV, as a date in XLSX.
  kTime,
};

struct Column {
  std::string_view name;
  ColumnType type;
};

// Empty is NULL. A cell holds what its column's type says (kTime: int64_t), or nothing.
using Cell = std::variant<std::monostate, int64_t, double, std::string>;

using Row = std::span<const Cell>;

// A numeric cell's value as a double: 0 when it holds nothing or a text.
inline double AsNumber(const Cell& c) {
  if (const auto* i = std::get_if<int64_t>(&c)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&c)) return *d;
  return 0;
}

}  // namespace pelorn::inventory
